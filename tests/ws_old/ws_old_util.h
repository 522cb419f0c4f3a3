// Helpers of the older adapter's and the facade's end-to-end tests: a
// started older adapter, its link slots read under its mutex, and the
// callback recorder and creation records of the current adapter's tests.
#pragma once

#include "../ws_current/ws_current_util.h"
#include "websocket_adapt_old_internal.h"

namespace ws_old {

using namespace ws_current;

// Reads the older adapter's state under its mutex.
template <typename Fn>
auto LockedOld(Fn fn) -> decltype(fn())
{
    WsMutexGuard lock(g_wsMutex_old.get());
    return fn();
}

inline uint32_t UsedSlots()
{
    return LockedOld([] {
        uint32_t n = 0;
        for (const tagWS_LINK_INFO &l : g_wsLinkTable_old) {
            n += l.bUsed;
        }
        return n;
    });
}

inline bool LinkInUse(uint32_t id)
{
    return LockedOld([id] { return WSClient_GetLinkById_old(id) != nullptr; });
}

// A fresh recorder, setting 143 absent and the test CA trusted through
// setting 53 from caDir (made here).
inline void FreshLinkSettings(const std::string &caDir)
{
    YomClearGlobalCfg(CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD);
    Calls().Clear();
    Hook() = nullptr;
    mkdir(caDir.c_str(), 0755);
    yom_test::writeFile(caDir + "/root.pem", yom_test::readFile(Pki::get().rootCa()));
    yom_test::writeFile(caDir + "/intermediate.pem", yom_test::readFile(Pki::get().intermediateCa()));
    SetTls(1, caDir);
}

// Trusts the test CA through setting 53; uninitialises both types at the end.
class WsOldTest : public ws_ground::WsGroundTest {
protected:
    void SetUp() override
    {
        ws_ground::WsGroundTest::SetUp();
        caDir_ = Dir().file("ca");
        FreshLinkSettings(caDir_);
    }
    void TearDown() override
    {
        // The loop ends first: it may be calling the hook.
        o_.yom_websocket_uninit(WSS_PVX);
        o_.yom_websocket_uninit(WSS_CTRL);
        Hook() = nullptr;
        ws_ground::WsGroundTest::TearDown();
    }
    void InitBoth()
    {
        ASSERT_EQ(0u, o_.yom_websocket_init(WSS_PVX));
        ASSERT_EQ(0u, o_.yom_websocket_init(WSS_CTRL));
    }
    uint32_t Start(const tagWS_CREATE_INFO &info)
    {
        EXPECT_EQ(0u, o_.yom_websocket_init(info.wssType));
        uint32_t id = 0;
        EXPECT_EQ(0u, o_.yom_websocket_startup(&info, &id));
        return id;
    }
    void Send(const std::string &text, uint32_t id, tagWs_Type type)
    {
        o_.yom_websocket_send_msg(YomWsMsgString(text.c_str(), text.size()), id, type);
    }
    bool ServerEnded(const WsServer &server, size_t n = 1)
    {
        return server.waitFor([n](const WsServer &s) { return s.ends().size() >= n; });
    }
    static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

    WebsocketAdaptOld o_;
    std::string caDir_;
};

}  // namespace ws_old
