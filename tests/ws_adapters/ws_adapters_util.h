// Cases both WebSocket adapters share, written once as a TEST_P over the
// two: one fixture that drives whichever adapter the parameter names, with
// the callback recorder, creation records and trusted test CA of the
// adapters' own suites.
#pragma once

#include "../ws_old/ws_old_util.h"

namespace ws_adapters {

using namespace ws_current;

// One adapter as the tests drive it.
struct Adapter {
    const char *name;
    bool old;
};

inline void PrintTo(const Adapter &a, std::ostream *os)
{
    *os << a.name;
}

inline const Adapter kAdapters[] = {{"current", false}, {"older", true}};

inline std::string AdapterName(const ::testing::TestParamInfo<Adapter> &info)
{
    return info.param.name;
}

// Trusts the test CA through setting 53; uninitialises both types at the end.
class WsAdaptersTest : public ws_ground::WsGroundTest, public ::testing::WithParamInterface<Adapter> {
protected:
    void SetUp() override
    {
        ws_ground::WsGroundTest::SetUp();
        caDir_ = Dir().file("ca");
        ws_old::FreshLinkSettings(caDir_);
    }
    void TearDown() override
    {
        // The loops end first: they may be calling the hook.
        Uninit(WSS_PVX);
        Uninit(WSS_CTRL);
        Hook() = nullptr;
        ws_ground::WsGroundTest::TearDown();
    }

    bool Old() const { return GetParam().old; }
    uint32_t Init(tagWs_Type t) { return Old() ? o_.yom_websocket_init(t) : a_.yom_websocket_init(t); }
    void Uninit(tagWs_Type t)
    {
        if (Old()) {
            o_.yom_websocket_uninit(t);
        } else {
            a_.yom_websocket_uninit(t);
        }
    }
    void InitBoth()
    {
        ASSERT_EQ(0u, Init(WSS_PVX));
        ASSERT_EQ(0u, Init(WSS_CTRL));
    }
    uint32_t Startup(const tagWS_CREATE_INFO &info, uint32_t *id)
    {
        return Old() ? o_.yom_websocket_startup(&info, id) : a_.yom_websocket_startup(&info, id);
    }
    // Init, startup; the link id.
    uint32_t Start(const tagWS_CREATE_INFO &info)
    {
        EXPECT_EQ(0u, Init(info.wssType));
        uint32_t id = 0;
        EXPECT_EQ(0u, Startup(info, &id));
        return id;
    }
    void Send(const std::string &text, uint32_t id, tagWs_Type type)
    {
        YomWsMsgString msg(text.c_str(), text.size());
        if (Old()) {
            o_.yom_websocket_send_msg(msg, id, type);
        } else {
            a_.yom_websocket_send_msg(msg, id, type);
        }
    }
    uint32_t Shutdown(tagWs_Type type, uint32_t id, uint32_t byServer)
    {
        return Old() ? o_.yom_websocket_shutdown(type, id, byServer) : a_.yom_websocket_shutdown(type, id, byServer);
    }
    void SetCreateInfo(const tagHTTP_S_PROXY_PARAM *proxy, tagWs_Type type)
    {
        if (Old()) {
            o_.yom_websocket_set_create_info(proxy, 0, nullptr, type);
        } else {
            a_.yom_websocket_set_create_info(proxy, 0, nullptr, type);
        }
    }
    bool ServerEnded(const WsServer &server, size_t n = 1)
    {
        return server.waitFor([n](const WsServer &s) { return s.ends().size() >= n; });
    }
    static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

    // Runs fn on the link of that id under the lock that guards it; false
    // when no link in use carries the id.
    bool WithLink(tagWs_Type type, uint32_t id, const std::function<void(tagWS_LINK_INFO &)> &fn)
    {
        if (Old()) {
            WsMutexGuard lock(g_wsMutex_old.get());
            tagWS_LINK_INFO *link = WSClient_GetLinkById_old(id);
            if (link == nullptr) {
                return false;
            }
            fn(*link);
            return true;
        }
        WsMutexGuard lock(g_wsTypeInfo[type].linkMutex.get());
        tagWS_LINK_INFO &link = g_wsTypeInfo[type].stLink;
        if (link.bUsed != 1 || link.uiLinkId != id) {
            return false;
        }
        fn(link);
        return true;
    }
    bool LinkInUse(tagWs_Type type, uint32_t id)
    {
        return WithLink(type, id, [](tagWS_LINK_INFO &) {});
    }

    WebsocketAdapt a_;
    WebsocketAdaptOld o_;
    std::string caDir_;
};

}  // namespace ws_adapters
