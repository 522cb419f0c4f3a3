// A caller of the shared library that sees only the umbrella header: the
// WebSocket records and classes compile on their own, keep their layout, and
// their exported members work through the dynamic symbol table.
#include <yom_httptrans.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

// The proxy block is compared with memcmp against a memset buffer, so padding bytes count too: a
// constructor has to clear the whole block, not just assign its members.
TEST(WsPublicHeader, ObjectsStartWithoutProxyAndAuthMode4)
{
    WebsocketAdapt cur;
    WebsocketAdaptOld old;
    WebsocketAdaptCompatibility facade;
    tagHTTP_S_ENCRYPTED_PROXY_PARAM zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(0, memcmp(&zero, &cur.stProxyParam, sizeof(zero)));
    EXPECT_EQ(0, memcmp(&zero, &old.stProxyParam, sizeof(zero)));
    EXPECT_EQ(4u, cur.authMode);
    EXPECT_EQ(4u, old.authMode);
    EXPECT_EQ(0u, facade.m_useNewWssAdapt);
    EXPECT_EQ(4u, facade.m_newWssAdapt.authMode);
    EXPECT_EQ(4u, facade.m_oldWssAdapt.authMode);
}

TEST(WsPublicHeader, LayoutOfTheExportedRecordsAndObjects)
{
    EXPECT_EQ(516u, sizeof(tagWS_TLS_INFO));
    EXPECT_EQ(1568u, sizeof(tagWS_CREATE_INFO));
    EXPECT_EQ(1504u, offsetof(tagWS_CREATE_INFO, jwtToken));
    EXPECT_EQ(96u, sizeof(tagWS_BASIC_INFO));
    // An offset of 88 in a 96-byte record leaves exactly 8 bytes from this member to the end, so
    // nothing can be appended without failing the size check above.
    EXPECT_EQ(88u, offsetof(tagWS_BASIC_INFO, ullConnectStartRunTime));
    EXPECT_EQ(872u, sizeof(WebsocketAdapt));
    EXPECT_EQ(872u, sizeof(WebsocketAdaptOld));
    // 1748 is 4 + 872 + 872: the selector and both adapters held by value, with no padding between
    // or after them.
    EXPECT_EQ(1748u, sizeof(WebsocketAdaptCompatibility));
}

TEST(WsPublicHeader, ExportedStaticsAndForwarders)
{
    EXPECT_EQ(20000u, WebsocketAdapt::m_timerTime);
    EXPECT_EQ(10000u, WebsocketAdapt::m_blockTs);
    EXPECT_EQ(20000u, WebsocketAdaptOld::m_timerTime);
    EXPECT_EQ(10000u, WebsocketAdaptOld::m_blockTs);
    // The defaults have to be read before this call, because the new value stays in the static
    // member for the rest of the process. The older adapter has a static of its own and keeps
    // 10000.
    WebsocketAdapt::yom_update_block_time(6000);
    EXPECT_EQ(6000u, WebsocketAdapt::m_blockTs);
    EXPECT_EQ(10000u, WebsocketAdaptOld::m_blockTs);
    std::vector<std::string> names = WebsocketAdapt::get_blocked_notify_check_name();
    EXPECT_EQ((std::vector<std::string>{"lws_service_mng", "lws_service_ctrl"}), names);
    char seq[9];
    // The filler is not alphanumeric, so a position the generator skips fails the loop below. A
    // length of 8 in a 9-byte buffer also proves that the terminator was written.
    memset(seq, '#', sizeof(seq));
    EXPECT_EQ(0u, yom_websocket_gen_sequence(seq, sizeof(seq)));
    EXPECT_EQ(8u, strlen(seq));
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(seq[i])));
    }
    // Null is passed on purpose; these four calls have no result to check and pass by returning.
    yom_websocket_reg_log_fn(nullptr);
    yom_websocket_unreg_log_fn();
    yom_websocket_reg_log_fn_old(nullptr);
    yom_websocket_unreg_log_fn_old();
}

TEST(WsPublicHeader, InitAndUninitThroughTheSharedLibrary)
{
    WebsocketAdapt cur;
    WebsocketAdaptOld old;
    // The adapters take different types and are both up at once, so the calls below run with a
    // live service in each.
    EXPECT_EQ(0u, cur.yom_websocket_init(WSS_CTRL));
    EXPECT_EQ(0u, old.yom_websocket_init(WSS_PVX));
    tagHTTP_S_PROXY_PARAM none;
    memset(&none, 0, sizeof(none));
    cur.yom_websocket_set_create_info(&none, 0, nullptr, WSS_CTRL);
    old.yom_websocket_set_create_info(&none, 0, nullptr, WSS_PVX);
    WebsocketAdapt::yom_load_client_verify_certs();
    WebsocketAdaptOld::yom_load_client_verify_certs();
    WebsocketAdapt::yom_start_lws_service_block_timer(30000);
    WebsocketAdaptOld::yom_start_lws_service_block_timer(30000);
    cur.yom_websocket_uninit(WSS_CTRL);
    old.yom_websocket_uninit(WSS_PVX);
    // 2 lies just past the two valid types and must give the error result 1, even on an object
    // that has already been through a full init and uninit.
    EXPECT_EQ(1u, cur.yom_websocket_init(static_cast<tagWs_Type>(2)));
}
