// What a startup refuses before anything reaches the wire, and what it sends
// when it takes the record, on both adapters against the TLS WebSocket test
// server: paths, ports, and header lines against the room libwebsockets
// leaves them in its handshake buffer.
#include "ws_adapters_util.h"

namespace {

using namespace ws_adapters;

class WsStartupChecksTest : public WsAdaptersTest {
protected:
    // Starts a link of the record, waits for its handshake and shuts it
    // down; the head the server read ("" when it read none).
    std::string HeadOf(const tagWS_CREATE_INFO &info, const WsServer &server, std::string *requestId = nullptr)
    {
        size_t before = server.handshakes().size();
        size_t established = Calls().Count("established");
        uint32_t id = 0;
        EXPECT_EQ(0u, Startup(info, &id));
        EXPECT_TRUE(Calls().WaitCount("established", established + 1));
        std::vector<yom_test::RecordedRequest> hs = server.handshakes();
        EXPECT_EQ(before + 1, hs.size());
        if (requestId != nullptr && Calls().Count("established") > established) {
            *requestId = Calls().Of("established").back().requestId;
        }
        EXPECT_EQ(0u, Shutdown(info.wssType, id, 0));
        return hs.size() > before ? hs.back().head : std::string();
    }
};

// The custom lines of a type as the server must read them.
std::string Lines(const tagWS_CREATE_INFO &info, const std::string &requestId, const std::string &jwt)
{
    std::string id = requestId;
    std::string ua = info.acUserAgent, dev = info.acDeviceId, tok = info.acToken;
    if (info.wssType == WSS_PVX) {
        return "X-Auth-Token: " + tok + "\r\nX-Request-ID: " + id + "\r\nUser-Agent: " + ua +
               "\r\nX-Device-Id: " + dev + "\r\nX-JWT-Authorization: " + jwt + "\r\nx-request-unified-link: 1\r\n";
    }
    return "Authorization: " + tok + "\r\nX-Request-ID: " + id + "\r\nUser-Agent: " + ua + "\r\nX-Device-Id: " + dev +
           "\r\nX-Connection-Type: " + std::to_string(info.uiConnectionType) + "\r\nX-JWT-Authorization: " + jwt +
           "\r\nUser-Agent-Ext: " + info.acUserAgentExt + "\r\n";
}

// Bytes of libwebsockets' own lines in front of the custom ones.
size_t OwnLinesLen(const std::string &head, const tagWS_CREATE_INFO &info)
{
    size_t at = head.find(info.wssType == WSS_PVX ? "\r\nX-Auth-Token: " : "\r\nAuthorization: ");
    return at == std::string::npos ? 0 : at + 2;
}

TEST_P(WsStartupChecksTest, PathsAndPortsThatWouldShapeTheRequestAreRefusedAndAnEmptyPathIsSlash)
{
    WsServer server;
    InitBoth();
    struct Case {
        const char *name;
        const char *path;
        int64_t port; // -1: the server's
        uint32_t result;
    } cases[] = {
        {"empty path", "", -1, 0},
        {"path without slash", "p", -1, 1},
        {"path with a space", "/a b", -1, 1},
        {"path with a tab", "/a\tb", -1, 1},
        {"path with DEL", "/a\x7f", -1, 1},
        {"port 0", "/ws", 0, 1},
        {"port 65536", "/ws", 65536, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tagWS_CREATE_INFO info = CreateInfo(WSS_CTRL, server.port());
        strcpy(info.acPath, c.path);
        if (c.port >= 0) {
            info.uiPort = static_cast<uint32_t>(c.port);
        }
        int accepted = server.accepted();
        if (c.result != 0) {
            uint32_t id = 7;
            EXPECT_EQ(1u, Startup(info, &id));
            EXPECT_EQ(7u, id);
            Settle();
            EXPECT_EQ(accepted, server.accepted());
            continue;
        }
        std::string head = HeadOf(info, server);
        EXPECT_EQ(0u, head.rfind("GET / HTTP/1.1\r\n", 0)) << head;
        EXPECT_EQ("/", server.handshakes().back().target);
    }
    EXPECT_EQ(0u, Calls().Count("close"));
}

// The room is found on the wire: a first handshake shows libwebsockets' own
// lines, the log shows the room it handed the writer. A JWT that fills it
// exactly goes out whole; one byte more is refused at startup.
TEST_P(WsStartupChecksTest, HeaderLinesThatFitGoOutWholeAndLongerOnesAreRefused)
{
    WsServer server;
    InitBoth();
    struct Case {
        const char *name;
        tagWs_Type type;
        const char *requestId; // "": drawn, 8 characters
    } cases[] = {
        {"WSS_PVX, drawn id", WSS_PVX, ""},
        {"WSS_CTRL, drawn id", WSS_CTRL, ""},
        {"WSS_CTRL, given id", WSS_CTRL, "r1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tagWS_CREATE_INFO info = CreateInfo(c.type, server.port());
        strcpy(info.acPath, "/some/longer/path?with=query");
        strcpy(info.acRequestId, c.requestId);
        info.jwtToken = "probe";
        std::string id;
        std::string probe = HeadOf(info, server, &id);
        size_t own = OwnLinesLen(probe, info);
        ASSERT_NE(0u, own) << probe;
        EXPECT_EQ(probe.substr(own), Lines(info, id, "probe") + "\r\n");
        size_t room = 12288 - 12 - own;
        EXPECT_TRUE(LogHas(" len:" + std::to_string(room) + " msgType:")) << "room " << room;

        // Exactly the room.
        std::string idLen(c.requestId[0] != '\0' ? strlen(c.requestId) : 8, 'x');
        std::string jwt(room - Lines(info, idLen, "").size(), 'J');
        info.jwtToken = jwt.c_str();
        std::string head = HeadOf(info, server, &id);
        EXPECT_EQ(own, OwnLinesLen(head, info));
        EXPECT_TRUE(head.substr(own) == Lines(info, id, jwt) + "\r\n") << head.size() << " bytes";
        yom_test::RecordedRequest last = server.handshakes().back();
        EXPECT_EQ(jwt, last.header("X-JWT-Authorization"));
        EXPECT_EQ(info.acUserAgent, last.header("User-Agent"));
        EXPECT_EQ(info.acToken, last.header(c.type == WSS_PVX ? "X-Auth-Token" : "Authorization"));

        // One byte more, and far more: refused, nothing connects.
        int accepted = server.accepted();
        for (size_t extra : {size_t(1), size_t(64 * 1024)}) {
            std::string longer = jwt + std::string(extra, 'J');
            info.jwtToken = longer.c_str();
            uint32_t linkId = 7;
            EXPECT_EQ(1u, Startup(info, &linkId)) << extra;
            EXPECT_EQ(7u, linkId);
        }
        Settle();
        EXPECT_EQ(accepted, server.accepted());
    }
    EXPECT_EQ(0u, Calls().Count("close"));
    EXPECT_FALSE(LogHas("JJJJJJJJ"));
}

INSTANTIATE_TEST_SUITE_P(Adapters, WsStartupChecksTest, ::testing::ValuesIn(kAdapters), AdapterName);

}  // namespace
