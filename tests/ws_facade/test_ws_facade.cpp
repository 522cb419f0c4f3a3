// The compatibility facade: the adapter chosen by setting 143, forwarding,
// and links through either adapter.
#include "../ws_old/ws_old_util.h"

#include <algorithm>

namespace {

using namespace ws_old;
using yom_test::WaitFor;

yom_test::CallRecorder<std::string> &Order()
{
    static yom_test::CallRecorder<std::string> lines;
    return lines;
}

class WsFacadeTest : public ws_ground::WsGroundTest {
protected:
    void SetUp() override
    {
        ws_ground::WsGroundTest::SetUp();
        caDir_ = Dir().file("ca");
        FreshLinkSettings(caDir_);
    }
    void TearDown() override
    {
        for (WebsocketAdaptCompatibility *f : {&f_, &g_}) {
            f->m_newWssAdapt.yom_websocket_uninit(WSS_PVX);
            f->m_newWssAdapt.yom_websocket_uninit(WSS_CTRL);
            f->m_oldWssAdapt.yom_websocket_uninit(WSS_PVX);
            f->m_oldWssAdapt.yom_websocket_uninit(WSS_CTRL);
        }
        Hook() = nullptr;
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

TEST_F(WsFacadeTest, Setting143ChoosesTheAdapterAndTwoObjectsKeepTheirLinks)
{
    WsServer server;
    // Absent: the older adapter, slot ids.
    ASSERT_EQ(0u, f_.yom_websocket_init(WSS_PVX));
    EXPECT_EQ(2u, f_.m_useNewWssAdapt);
    EXPECT_TRUE(OldRuns(WSS_PVX));
    EXPECT_FALSE(NewRuns(WSS_PVX));
    EXPECT_TRUE(LogHas("WSS_PVX(0): enableWssIndependentThread:0, oldWssAdapt:0, m_useNewWssAdapt:2"));
    // 1: the current adapter, fixed ids; a second object serves the other type.
    Use143(1);
    ASSERT_EQ(0u, g_.yom_websocket_init(WSS_CTRL));
    EXPECT_EQ(1u, g_.m_useNewWssAdapt);
    EXPECT_TRUE(NewRuns(WSS_CTRL));
    EXPECT_FALSE(OldRuns(WSS_CTRL));
    uint32_t idOld = 0;
    uint32_t idNew = 0;
    tagWS_CREATE_INFO pvx = CreateInfo(WSS_PVX, server.port());
    tagWS_CREATE_INFO ctrl = CreateInfo(WSS_CTRL, server.port());
    ASSERT_EQ(0u, f_.yom_websocket_startup(&pvx, &idOld));
    ASSERT_EQ(0u, g_.yom_websocket_startup(&ctrl, &idNew));
    EXPECT_EQ(1000u, idOld);
    EXPECT_EQ(2001u, idNew);
    ASSERT_TRUE(Calls().WaitCount("established", 2));
    Send(f_, "through old", idOld, WSS_PVX);
    Send(g_, "through new", idNew, WSS_CTRL);
    ASSERT_TRUE(Received("through old"));
    ASSERT_TRUE(Received("through new"));
    for (const Seen &s : Calls().Of("recv")) {
        EXPECT_EQ(s.text == "through old" ? 1000u : 2001u, s.linkId) << s.text;
    }
    EXPECT_EQ(0u, f_.yom_websocket_shutdown(WSS_PVX, idOld, 0));
    EXPECT_EQ(0u, g_.yom_websocket_shutdown(WSS_CTRL, idNew, 0));
    EXPECT_FALSE(LinkInUse(idOld));
    EXPECT_EQ(0u, g_wsTypeInfo[WSS_CTRL].stLink.bUsed);
    ASSERT_TRUE(server.waitFor([](const WsServer &s) { return s.ends().size() >= 2; }));
    // Uninit forwards without reading the setting again.
    Use143(0);
    g_.yom_websocket_uninit(WSS_CTRL);
    EXPECT_EQ(1u, g_.m_useNewWssAdapt);
    EXPECT_FALSE(NewRuns(WSS_CTRL));
}

TEST_F(WsFacadeTest, CallsBeforeAnyChoiceAnswer1AndASendChoosesFirst)
{
    WsServer server;
    tagWS_CREATE_INFO info = CreateInfo(WSS_CTRL, server.port());
    uint32_t id = 9;
    EXPECT_EQ(1u, f_.yom_websocket_startup(&info, &id));
    EXPECT_TRUE(LogHas("WSS_CTRL(1): not invalid wss adapter!"));
    EXPECT_EQ(1u, f_.yom_websocket_startup(nullptr, &id));
    EXPECT_EQ(1u, f_.yom_websocket_shutdown(WSS_PVX, 1000, 0));
    f_.yom_websocket_uninit(WSS_PVX);
    EXPECT_EQ(4u, LogCount("not invalid wss adapter!"));
    EXPECT_EQ(9u, id);
    EXPECT_EQ(0u, f_.m_useNewWssAdapt);
    EXPECT_FALSE(OldRuns(WSS_PVX) || OldRuns(WSS_CTRL) || NewRuns(WSS_PVX) || NewRuns(WSS_CTRL));

    // A send before any init chooses by the setting and keeps the message.
    Use143(1);
    Send(f_, "kept", 2001, WSS_CTRL);
    EXPECT_EQ(1u, f_.m_useNewWssAdapt);
    EXPECT_EQ(5u, LogCount("not invalid wss adapter!"));
    EXPECT_EQ(1u, Locked(WSS_CTRL, [](tagWS_TYPE_INFO &t) { return t.pendingMsgList.size(); }));
    ASSERT_EQ(0u, f_.yom_websocket_init(WSS_CTRL));
    ASSERT_EQ(0u, f_.yom_websocket_startup(&info, &id));
    EXPECT_EQ(2001u, id);
    ASSERT_TRUE(Received("kept"));

    // The same with the older adapter chosen.
    Use143(0);
    Send(g_, "kept old", 1000, WSS_PVX);
    EXPECT_EQ(2u, g_.m_useNewWssAdapt);
    EXPECT_EQ(1u, LockedOld([] { return g_pendingMsgList_old[WSS_PVX].size(); }));
    ASSERT_EQ(0u, g_.yom_websocket_init(WSS_PVX));
    tagWS_CREATE_INFO pvx = CreateInfo(WSS_PVX, server.port());
    ASSERT_EQ(0u, g_.yom_websocket_startup(&pvx, &id));
    EXPECT_EQ(1000u, id);
    ASSERT_TRUE(Received("kept old"));
}

// Changing the setting between calls: the adapter left behind is
// uninitialised for the type of the choosing call only.
TEST_F(WsFacadeTest, ASwitchAtRunTimeUninitialisesOnlyThatTypeInTheAdapterLeft)
{
    WsServer server;
    ASSERT_EQ(0u, f_.yom_websocket_init(WSS_PVX));
    uint32_t idOld = 0;
    tagWS_CREATE_INFO pvx = CreateInfo(WSS_PVX, server.port());
    ASSERT_EQ(0u, f_.yom_websocket_startup(&pvx, &idOld));
    ASSERT_TRUE(Calls().WaitCount("established", 1));

    Use143(1);
    ASSERT_EQ(0u, f_.yom_websocket_init(WSS_CTRL));
    EXPECT_EQ(1u, f_.m_useNewWssAdapt);
    EXPECT_TRUE(NewRuns(WSS_CTRL));
    EXPECT_TRUE(LogHas("WSS_CTRL(1): enableWssIndependentThread:1, oldWssAdapt:2, m_useNewWssAdapt:1"));
    // The first type keeps its link in the older adapter...
    EXPECT_TRUE(OldRuns(WSS_PVX));
    EXPECT_TRUE(LinkInUse(idOld));
    f_.m_oldWssAdapt.yom_websocket_send_msg(YomWsMsgString("old lives"), idOld, WSS_PVX);
    ASSERT_TRUE(Received("old lives"));
    // ...but its calls now go to the current adapter, where it has no context.
    uint32_t id = 0;
    EXPECT_EQ(1u, f_.yom_websocket_startup(&pvx, &id));
    EXPECT_TRUE(LogHas("stContext is null"));
    EXPECT_TRUE(server.ends().empty());

    // Choosing again for that type with the setting unchanged leaves it be;
    // back to 0 and once more to 1 leaves the older adapter for it.
    f_.yom_websocket_choose_wss_type(WSS_PVX);
    EXPECT_TRUE(OldRuns(WSS_PVX));
    Use143(0);
    f_.yom_websocket_choose_wss_type(WSS_PVX);
    EXPECT_EQ(2u, f_.m_useNewWssAdapt);
    EXPECT_TRUE(NewRuns(WSS_CTRL));  // only the current adapter's PVX, which it never had, was uninitialised
    Use143(1);
    f_.yom_websocket_choose_wss_type(WSS_PVX);
    EXPECT_EQ(1u, f_.m_useNewWssAdapt);
    EXPECT_FALSE(OldRuns(WSS_PVX));
    EXPECT_FALSE(LinkInUse(idOld));
    ASSERT_TRUE(server.waitFor([](const WsServer &s) { return s.ends().size() >= 1; }));
    EXPECT_TRUE(NewRuns(WSS_CTRL));
}

TEST_F(WsFacadeTest, TheProxyGoesToBothAdaptersOlderFirstEvenBeforeAChoice)
{
    WsServer server;
    yom_test::ConnectProxy proxy;
    tagHTTP_S_PROXY_PARAM p = Proxy("127.0.0.1", static_cast<uint32_t>(proxy.port()));
    // Each adapter's caller log tells who got the call, in order.
    yom_websocket_reg_log_fn_old([](const char *line) { Order().Add(std::string("old: ") + line); });
    yom_websocket_reg_log_fn([](const char *line) { Order().Add(std::string("new: ") + line); });
    f_.yom_websocket_set_create_info(&p, 0, nullptr, WSS_CTRL);
    yom_websocket_unreg_log_fn_old();
    yom_websocket_unreg_log_fn();
    EXPECT_EQ(0u, f_.m_useNewWssAdapt);
    EXPECT_TRUE(LogHas("WSS_CTRL(1): set create info"));
    ASSERT_EQ(2u, Order().Count());
    EXPECT_EQ("old: yom_websocket_set_create_info called. 1", Order().At(0));
    EXPECT_EQ("new: yom_websocket_set_create_info called. 1", Order().At(1));
    EXPECT_EQ(static_cast<uint32_t>(proxy.port()),
              LockedOld([] { return g_wsAdaptConfigMap_old[WSS_CTRL].stProxyParam.port; }));
    EXPECT_EQ(static_cast<uint32_t>(proxy.port()), g_wsTypeInfo[WSS_CTRL].stAdaptCfg.stProxyParam.port);
    EXPECT_STREQ("127.0.0.1", f_.m_oldWssAdapt.stProxyParam.ip);
    EXPECT_STREQ("127.0.0.1", f_.m_newWssAdapt.stProxyParam.ip);
    // Through either adapter the link goes by the proxy.
    for (int32_t setting : {0, 1}) {
        SCOPED_TRACE(setting);
        Use143(setting);
        Calls().Clear();
        ASSERT_EQ(0u, f_.yom_websocket_init(WSS_CTRL));
        uint32_t id = 0;
        tagWS_CREATE_INFO info = CreateInfo(WSS_CTRL, server.port());
        ASSERT_EQ(0u, f_.yom_websocket_startup(&info, &id));
        ASSERT_TRUE(Calls().WaitCount("established", 1));
        EXPECT_EQ(static_cast<size_t>(setting + 1), proxy.requests().size());
        EXPECT_EQ(0u, f_.yom_websocket_shutdown(WSS_CTRL, id, 0));
    }
}

}  // namespace
