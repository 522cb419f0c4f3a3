// The compatibility facade: the adapter chosen by setting 143, forwarding,
// and links through either adapter.
#include "../ws_old/ws_old_util.h"

namespace {

using namespace ws_old;
using yom_test::WaitFor;

class WsFacadeTest : public ws_ground::WsGroundTest {
protected:
    void SetUp() override
    {
        ws_ground::WsGroundTest::SetUp();
        YomClearGlobalCfg(CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD);
        Calls().Clear();
        Hook() = nullptr;
        caDir_ = Dir().file("ca");
        mkdir(caDir_.c_str(), 0755);
        yom_test::writeFile(caDir_ + "/root.pem", yom_test::readFile(Pki::get().rootCa()));
        yom_test::writeFile(caDir_ + "/intermediate.pem", yom_test::readFile(Pki::get().intermediateCa()));
        SetTls(1, caDir_);
    }
    void TearDown() override
    {
        Hook() = nullptr;
        for (WebsocketAdaptCompatibility *f : {&f_, &g_}) {
            f->m_newWssAdapt.yom_websocket_uninit(WSS_PVX);
            f->m_newWssAdapt.yom_websocket_uninit(WSS_CTRL);
            f->m_oldWssAdapt.yom_websocket_uninit(WSS_PVX);
            f->m_oldWssAdapt.yom_websocket_uninit(WSS_CTRL);
        }
        YomClearGlobalCfg(CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD);
        ws_ground::WsGroundTest::TearDown();
    }
    static void Use143(int32_t value) { ASSERT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD, value)); }
    static void Send(WebsocketAdaptCompatibility &f, const std::string &text, uint32_t id, tagWs_Type type)
    {
        f.yom_websocket_send_msg(YomWsMsgString(text.c_str(), text.size()), id, type);
    }
    static bool OldRuns(tagWs_Type t) { return g_wsThread_old[t].load() != 0 && g_bForceExit[t].load() == 0; }
    static bool NewRuns(tagWs_Type t) { return g_wsTypeInfo[t].hThread.load() != 0; }
    static bool Received(const std::string &text)
    {
        return WaitFor([&] {
            std::vector<std::string> t = Texts(Calls().Of("recv"));
            return std::find(t.begin(), t.end(), text) != t.end();
        });
    }

    WebsocketAdaptCompatibility f_;
    WebsocketAdaptCompatibility g_;
    std::string caDir_;
};

}  // namespace
