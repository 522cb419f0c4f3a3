// The shared link operations on link records of the test's own: creation
// record checks, reservation, filling and deletion, receive assembly with its
// cap, handshake header lines, heartbeat texts and the message queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

#include "peers.h"
#include "ws_peers.h"
#include "ws_link.h"

using namespace yom_test;

namespace {

// Runs the WsLink_ functions directly on stack records and checks return codes, fields and exact
// bytes. Most records start from validInfo, get a field or two changed, and then go to the
// creation check or through Reserved. A link's life runs in one order: reserve (buffer and
// generation), fill (settings and token copies), use, release. fixedSequence stands in for
// KWOS_Gen_Sequence where a generated id must be predictable. The last test feeds blocks released
// by the lists into the global g_released, which must be cleared before each measured run.
tagWS_CREATE_INFO validInfo(tagWs_Type type = WSS_PVX) {
  tagWS_CREATE_INFO info;
  // The zeroing leaves jwtToken, ttsToken and the callbacks null and gives the text fields their
  // terminators, so a test sets only what it wants to differ.
  memset(&info, 0, sizeof(info));
  info.uiHeartBeatInterval = 10;
  info.uiPort = 443;
  strcpy(info.acServer, "ws.example");
  strcpy(info.acPath, "/v1/link");
  strcpy(info.acToken, "tok-secret-1");
  strcpy(info.acUserAgent, "agent/1.0");
  strcpy(info.acDeviceId, "dev-7");
  strcpy(info.acRequestId, "req12345");
  strcpy(info.acUserAgentExt, "ext/2");
  info.wssType = type;
  info.uiConnectionType = 3;
  info.isHandleHeartBeatTimeOut = 1;
  strcpy(info.acSpare, "spare");
  info.uiSpare = 9;
  return info;
}

// Generator with a known answer: size counts the terminator, so size 9 yields "abcdefgh" and size
// 31 yields the alphabet followed by "abcd". Writing the test as i + 1 < size, not i < size - 1,
// keeps a size of 0 from wrapping to a huge bound.
uint32_t fixedSequence(char* buf, uint32_t size) {
  memset(buf, 0, size);
  for (uint32_t i = 0; i + 1 < size; ++i) buf[i] = static_cast<char>('a' + i % 26);
  return 0;
}

// Holds a reserved and filled link for one scope. Reserve has to precede Fill, and the destructor
// releases the receive buffer and token copies even when an ASSERT leaves the test early. The
// constructor uses EXPECT because ASSERT returns from the function, which googletest does not
// allow in a constructor.
struct Reserved {
  tagWS_LINK_INFO link;
  explicit Reserved(const tagWS_CREATE_INFO& info, uint32_t id = 2000) {
    EXPECT_EQ(0u, WsLink_Reserve(&link, id));
    EXPECT_EQ(0u, WsLink_Fill(&link, &info, nullptr));
  }
  ~Reserved() { WsLink_Release(&link); }
};

// ------------------------------------------------------------ creation record

TEST(WsLinkCheck, ValidRecordWithNullTokensAndCallbacksIsAccepted) {
  tagWS_CREATE_INFO info = validInfo();
  EXPECT_EQ(0u, WsLink_CheckCreateInfo(&info));
  EXPECT_EQ(1u, WsLink_CheckCreateInfo(nullptr));
}

TEST(WsLinkCheck, LineBreaksInAnyWireTextAreRefused) {
  struct Case {
    const char* name;
    size_t offset;
  } cases[] = {
      {"acServer", offsetof(tagWS_CREATE_INFO, acServer)},
      {"acPath", offsetof(tagWS_CREATE_INFO, acPath)},
      {"acToken", offsetof(tagWS_CREATE_INFO, acToken)},
      {"acUserAgent", offsetof(tagWS_CREATE_INFO, acUserAgent)},
      {"acDeviceId", offsetof(tagWS_CREATE_INFO, acDeviceId)},
      {"acRequestId", offsetof(tagWS_CREATE_INFO, acRequestId)},
      {"acUserAgentExt", offsetof(tagWS_CREATE_INFO, acUserAgentExt)},
  };
  // The offset table lets one loop overwrite each field in turn. The record is rebuilt for each
  // bad text, so a refusal is due to that one field and not to leftovers from the case before.
  for (const Case& c : cases) {
    for (const char* bad : {"a\rb", "a\nb", "\r\n"}) {
      tagWS_CREATE_INFO info = validInfo();
      char* field = reinterpret_cast<char*>(&info) + c.offset;
      strcpy(field, bad);
      EXPECT_EQ(1u, WsLink_CheckCreateInfo(&info)) << c.name;
    }
  }
  tagWS_CREATE_INFO info = validInfo();
  // This token goes out inside a header line, so a line break in it would end X-JWT-Authorization
  // and make the rest a header of its own. The check therefore has to follow the pointer and not
  // just scan the fixed arrays.
  info.jwtToken = "eyJ\r\nX-Evil: 1";
  EXPECT_EQ(1u, WsLink_CheckCreateInfo(&info));
  info.jwtToken = "eyJ.abc.def";
  info.ttsToken = "never\r\nsent";  // kept, never written to the wire
  EXPECT_EQ(0u, WsLink_CheckCreateInfo(&info));
}

TEST(WsLinkCheck, TextFieldWithoutTerminatorInsideItsFieldIsRefused) {
  struct Case {
    const char* name;
    size_t offset;
    size_t size;
  } cases[] = {
      {"acServer", offsetof(tagWS_CREATE_INFO, acServer), YOM_WS_SERVER_LEN},
      {"acPath", offsetof(tagWS_CREATE_INFO, acPath), YOM_WS_PATH_LEN},
      {"acToken", offsetof(tagWS_CREATE_INFO, acToken), YOM_WS_TOKEN_LEN},
      {"acUserAgent", offsetof(tagWS_CREATE_INFO, acUserAgent), YOM_WS_USER_AGENT_LEN},
      {"acDeviceId", offsetof(tagWS_CREATE_INFO, acDeviceId), YOM_WS_DEVICE_ID_LEN},
      {"acRequestId", offsetof(tagWS_CREATE_INFO, acRequestId), YOM_WS_REQUEST_ID_LEN},
      {"acUserAgentExt", offsetof(tagWS_CREATE_INFO, acUserAgentExt), YOM_WS_USER_AGENT_EXT_LEN},
      {"acSpare", offsetof(tagWS_CREATE_INFO, acSpare), YOM_WS_SPARE_LEN},
  };
  for (const Case& c : cases) {
    tagWS_CREATE_INFO info = validInfo();
    // Fills the whole field with no zero byte. The record has further members behind it, so an
    // unbounded string scan could run on and find a zero there; the check has to stop at the
    // field's own size.
    memset(reinterpret_cast<char*>(&info) + c.offset, 'x', c.size);
    EXPECT_EQ(1u, WsLink_CheckCreateInfo(&info)) << c.name;
    // Putting the terminator in the last byte gives the longest legal text, size - 1 characters,
    // which must pass.
    memset(reinterpret_cast<char*>(&info) + c.offset + c.size - 1, 0, 1);
    // A non-empty path must begin with '/', so the 'x' fill alone would be refused for a reason
    // this test is not about.
    if (c.offset == offsetof(tagWS_CREATE_INFO, acPath)) info.acPath[0] = '/';
    EXPECT_EQ(0u, WsLink_CheckCreateInfo(&info)) << c.name << " filled to its last byte";
  }
}

// An empty path passes because it is sent as "/"; any other must start with '/' and hold no space,
// control byte or 0x7f, since these would break up the request line. Bytes above 0x7f pass, as
// "/\xc3\xa9" shows, so they must not be compared as negative chars. Ports run from 1 to 65535,
// both ends included.
TEST(WsLinkCheck, PathsThatWouldShapeTheRequestLineAndPortsOutOfRangeAreRefused) {
  struct Case {
    const char* path;
    uint32_t port;
    uint32_t result;
  } cases[] = {
      {"", 443, 0},         {"/", 443, 0},          {"/a?b=c&d=%20", 443, 0}, {"/\xc3\xa9", 443, 0},
      {"/ws", 1, 0},        {"/ws", 65535, 0},      {"p", 443, 1},            {"ws/", 443, 1},
      {"/a b", 443, 1},     {"/a\tb", 443, 1},      {"/a\x01", 443, 1},       {"/a\x7f", 443, 1},
      {" /", 443, 1},       {"/ws", 0, 1},          {"/ws", 65536, 1},        {"/ws", 0xFFFFFFFFu, 1},
  };
  for (const Case& c : cases) {
    tagWS_CREATE_INFO info = validInfo();
    strcpy(info.acPath, c.path);
    info.uiPort = c.port;
    EXPECT_EQ(c.result, WsLink_CheckCreateInfo(&info)) << "path \"" << c.path << "\" port " << c.port;
  }
  EXPECT_STREQ("/", WsLink_RequestPath(""));
  EXPECT_STREQ("/ws", WsLink_RequestPath("/ws"));
}

// libwebsockets' own lines for "/v1/link" on "ws.example": request line 23,
// Pragma 18, Cache-Control 25, Host 18, Origin 27, Upgrade 20, Connection 21,
// Sec-WebSocket-Key 45, -Protocol 46, -Version 27: 270 bytes of 12276.
TEST(WsLinkCheck, HeaderLinesMustFitTheRoomLibwebsocketsLeavesThem) {
  // 12276 - 270 = 12006 bytes remain for the link's own header lines. A longer path or host takes
  // room away from them byte for byte.
  EXPECT_EQ(12006u, WsLink_HandshakeRoom("/v1/link", "ws.example"));
  // "/" is 7 bytes shorter than "/v1/link", which gives 12006 + 7 = 12013.
  EXPECT_EQ(12013u, WsLink_HandshakeRoom("", "ws.example"));  // sent as "/"
  // A path longer than the entire space must give 0. A plain unsigned subtraction would wrap and
  // report an enormous room.
  EXPECT_EQ(0u, WsLink_HandshakeRoom(std::string(20000, 'p').c_str(), "ws.example"));
  // For type 0 the lines are 28 (token) + 24 (request id) + 23 (user agent) + 20 (device id) + 23
  // (JWT line with no value) + 27 (unified link) = 145 bytes. An empty request id counts as 8
  // characters because one is drawn later; "r1" is 6 shorter than "req12345", hence 139.
  struct Case {
    int32_t type;
    const char* requestId;
    size_t linesWithoutJwt;  // as the writer writes them, a drawn id of 8 characters
  } cases[] = {
      {0, "req12345", 145}, {0, "", 145}, {0, "r1", 139}, {1, "req12345", 164}, {5, "", 119},
  };
  for (const Case& c : cases) {
    tagWS_CREATE_INFO info = validInfo();
    info.wssType = static_cast<tagWs_Type>(c.type);
    strcpy(info.acRequestId, c.requestId);
    // The token takes up exactly what is left: for type 0 that is 12006 - 145 = 11861 characters,
    // which is accepted. One more 'J' below makes 12007 bytes and must be refused. The size is
    // thus settled at creation, before a handshake is attempted.
    std::string jwt(12006 - c.linesWithoutJwt, 'J');
    info.jwtToken = jwt.c_str();
    EXPECT_EQ(0u, WsLink_CheckCreateInfo(&info)) << c.type << " " << c.requestId;
    jwt += 'J';
    info.jwtToken = jwt.c_str();
    EXPECT_EQ(1u, WsLink_CheckCreateInfo(&info)) << c.type << " " << c.requestId;
    jwt.assign(1 << 20, 'J');
    info.jwtToken = jwt.c_str();
    EXPECT_EQ(1u, WsLink_CheckCreateInfo(&info)) << c.type << " " << c.requestId;
  }
}

// ------------------------------------------------------ reserve, fill, delete

TEST(WsLinkRecord, ReserveGivesAFreshBufferAndNewGeneration) {
  // A new record already has wssType -1, and Reserve leaves it so; the type arrives with Fill.
  // Between the two calls a link is in use but has no type yet.
  tagWS_LINK_INFO link;
  EXPECT_EQ(-1, static_cast<int32_t>(link.wssType));
  uint32_t before = link.uiGeneration;
  ASSERT_EQ(0u, WsLink_Reserve(&link, 2001));
  EXPECT_EQ(1u, link.bUsed);
  EXPECT_EQ(2001u, link.uiLinkId);
  ASSERT_NE(nullptr, link.pcRecvBuf);
  EXPECT_EQ(65536u, link.uiRecvBufSize);
  EXPECT_EQ(0u, link.uiRecvLen);
  EXPECT_NE(0u, link.uiConnectStartSec);
  EXPECT_EQ(-1, static_cast<int32_t>(link.wssType));
  // The generation identifies one reservation of a record. Code that remembers it can later ask
  // WsLink_IsCurrent whether the record still belongs to the same link.
  EXPECT_NE(before, link.uiGeneration);
  EXPECT_TRUE(WsLink_IsCurrent(&link, link.uiGeneration));
  WsLink_Release(&link);
}

TEST(WsLinkRecord, FillCopiesTheRecordAndOwnsTokenCopies) {
  tagWS_CREATE_INFO info = validInfo(WSS_CTRL);
  std::string jwt = "eyJhbGciOi.payload.sig";
  std::string tts = "tts-token-text";
  info.jwtToken = jwt.c_str();
  info.ttsToken = tts.c_str();
  info.onRecv = [](const tagWS_BASIC_INFO*, const char*) {};
  Reserved r(info);
  tagWS_LINK_INFO& link = r.link;
  EXPECT_EQ(10u, link.uiHeartBeatInterval);
  EXPECT_EQ(WSS_CTRL, link.wssType);
  EXPECT_EQ(3u, link.uiConnectionType);
  EXPECT_STREQ("tok-secret-1", link.acToken);
  EXPECT_STREQ("agent/1.0", link.acUserAgent);
  EXPECT_STREQ("dev-7", link.acDeviceId);
  EXPECT_STREQ("req12345", link.acRequestId);
  EXPECT_STREQ("ext/2", link.acUserAgentExt);
  EXPECT_STREQ("ws.example", link.acServer);
  EXPECT_STREQ("spare", link.acSpare);
  EXPECT_EQ(9u, link.uiSpare);
  EXPECT_EQ(1u, link.isHandleHeartBeatTimeOut);
  EXPECT_EQ(info.onRecv, link.onRecv);
  ASSERT_NE(nullptr, link.jwtToken);
  ASSERT_NE(nullptr, link.ttsToken);
  // Different pointers with equal text show that the link has its own copies, so the caller may
  // free or change its token strings once Fill has returned.
  EXPECT_NE(jwt.c_str(), link.jwtToken);
  EXPECT_EQ(jwt, link.jwtToken);
  EXPECT_EQ(tts, link.ttsToken);

  // The basic info is what callbacks such as onRecv take as their first argument. The expected id
  // 2000 is the default of Reserved.
  tagWS_BASIC_INFO basic;
  WsLink_BasicInfo(&link, &basic);
  EXPECT_EQ(2000u, basic.uiLinkId);
  EXPECT_EQ(WSS_CTRL, basic.wssType);
  EXPECT_STREQ("req12345", basic.acRequestId);
  EXPECT_STREQ("ws.example", basic.acServer);
  EXPECT_EQ(link.ullConnectStartRunTime, basic.ullConnectStartRunTime);
}

TEST(WsLinkRecord, ReleaseWipesSecretsFreesAndEndsTheReservation) {
  tagWS_CREATE_INFO info = validInfo();
  info.jwtToken = "jwt";
  info.ttsToken = "tts";
  tagWS_LINK_INFO link;
  ASSERT_EQ(0u, WsLink_Reserve(&link, 2000));
  ASSERT_EQ(0u, WsLink_Fill(&link, &info, nullptr));
  // Gives the link a queued message and a half-received one, so that Release has something to
  // clear in both directions.
  link.sendBufferList.push_back(tagWS_MSG_ENTRY{WsMsgString("queued"), 0, 2000});
  ASSERT_EQ(WS_APPEND_STORED, WsLink_AppendMsg(&link, "partial", 7, false));
  uint32_t gen = link.uiGeneration;

  WsLink_Release(&link);
  // gen was read before the release, so this shows that the release itself ends the reservation,
  // without waiting for someone else to reserve the record.
  EXPECT_FALSE(WsLink_IsCurrent(&link, gen));
  EXPECT_EQ(0u, link.bUsed);
  EXPECT_EQ(0u, link.uiLinkId);
  EXPECT_EQ(nullptr, link.pcRecvBuf);
  EXPECT_EQ(nullptr, link.jwtToken);
  EXPECT_EQ(nullptr, link.ttsToken);
  EXPECT_EQ(0u, link.uiRecvBufSize);
  EXPECT_TRUE(link.sendBufferList.empty());
  EXPECT_EQ(-1, static_cast<int32_t>(link.wssType));
  EXPECT_EQ(nullptr, link.onClose);
  // Checks the whole array, not just its first byte: cutting the string short with a terminator
  // would leave the rest of the token in memory.
  for (char c : link.acToken) ASSERT_EQ(0, c);
  for (char c : link.acRequestId) ASSERT_EQ(0, c);
  for (char c : link.acUserAgentExt) ASSERT_EQ(0, c);
  WsLink_Release(&link);  // a free link again: harmless
  EXPECT_EQ(0u, link.bUsed);
}

// Record address and link id are the same both times, so neither can tell the two links apart.
// Only the generation does, and a holder of the first value must be turned away although the link
// is in use again.
TEST(WsLinkRecord, ANewReservationOfTheSameRecordIsNotTheOldOne) {
  tagWS_LINK_INFO link;
  ASSERT_EQ(0u, WsLink_Reserve(&link, 1003));
  uint32_t first = link.uiGeneration;
  WsLink_Release(&link);
  ASSERT_EQ(0u, WsLink_Reserve(&link, 1003));
  EXPECT_FALSE(WsLink_IsCurrent(&link, first));
  EXPECT_TRUE(WsLink_IsCurrent(&link, link.uiGeneration));
  WsLink_Release(&link);
}

// ------------------------------------------------------------------ receive

TEST(WsLinkReceive, BufferGrowsOnlyWhenTheMessageAndItsTerminatorDoNotFit) {
  struct Case {
    size_t size;
    // The buffer starts at 65536 and doubles until size + 1 fits. 65535 bytes need 65536 and stay;
    // 65536 need 65537 and move to 131072; 200000 pass 131072 and end at 262144.
    uint32_t capacity;
  } cases[] = {{1, 65536}, {65535, 65536}, {65536, 131072}, {131071, 131072}, {200000, 262144}};
  for (const Case& c : cases) {
    tagWS_LINK_INFO link;
    ASSERT_EQ(0u, WsLink_Reserve(&link, 2000));
    std::string msg = wsPattern(c.size);
    ASSERT_EQ(WS_APPEND_STORED, WsLink_AppendMsg(&link, msg.data(), msg.size(), true));
    EXPECT_EQ(c.capacity, link.uiRecvBufSize) << c.size;
    EXPECT_EQ(c.size, link.uiRecvLen);
    // The comparison string is built up to the first zero byte, so it also fails if the terminator
    // is missing or misplaced.
    EXPECT_EQ(msg, std::string(link.pcRecvBuf)) << c.size;
    WsLink_Release(&link);
  }
}

TEST(WsLinkReceive, FragmentsAssembleAndAnEmptyFinalFragmentEndsTheMessage) {
  tagWS_LINK_INFO link;
  ASSERT_EQ(0u, WsLink_Reserve(&link, 2000));
  ASSERT_EQ(WS_APPEND_STORED, WsLink_AppendMsg(&link, "ab", 2, false));
  ASSERT_EQ(WS_APPEND_STORED, WsLink_AppendMsg(&link, "c", 1, false));
  // A final fragment may carry no bytes. It must still be accepted and leave "abc" terminated, not
  // be treated as an error or as nothing received.
  ASSERT_EQ(WS_APPEND_STORED, WsLink_AppendMsg(&link, "", 0, true));
  EXPECT_STREQ("abc", link.pcRecvBuf);
  // Reset prepares the same buffer for the next message. It sets the length to 0 and also clears
  // the old text, which the loop below checks on the first eight bytes.
  WsLink_ResetRecv(&link);
  EXPECT_EQ(0u, link.uiRecvLen);
  for (size_t i = 0; i < 8; ++i) ASSERT_EQ(0, link.pcRecvBuf[i]);
  ASSERT_EQ(WS_APPEND_STORED, WsLink_AppendMsg(&link, "xyz", 3, true));
  EXPECT_STREQ("xyz", link.pcRecvBuf);
  WsLink_Release(&link);
}

TEST(WsLinkReceive, MessagesUpTo16MiBAreKeptAndLongerOnesAreTooBig) {
  tagWS_LINK_INFO link;
  ASSERT_EQ(0u, WsLink_Reserve(&link, 2000));
  std::string chunk(1024 * 1024, 'q');
  // Sixteen chunks of 1 MiB reach the cap exactly. Plain doubling would go on to 32 MiB to make
  // room for the terminator, but growth is limited to the cap plus one byte.
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(WS_APPEND_STORED, WsLink_AppendMsg(&link, chunk.data(), chunk.size(), i == 15)) << i;
  EXPECT_EQ(16u * 1024 * 1024, link.uiRecvLen);
  EXPECT_EQ(16u * 1024 * 1024 + 1, link.uiRecvBufSize);  // never beyond what the cap needs
  EXPECT_EQ(0, link.pcRecvBuf[link.uiRecvLen]);
  WsLink_ResetRecv(&link);

  // Fills the link to the cap again, this time with the message still open, so the next single
  // byte is the first one over it.
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(WS_APPEND_STORED, WsLink_AppendMsg(&link, chunk.data(), chunk.size(), false)) << i;
  EXPECT_EQ(WS_APPEND_TOO_BIG, WsLink_AppendMsg(&link, "x", 1, true));
  EXPECT_EQ(16u * 1024 * 1024, link.uiRecvLen);  // nothing stored by the refused fragment
  WsLink_Release(&link);
}

TEST(WsLinkReceive, LengthsThatWouldWrapAreTooBigNotStored) {
  tagWS_LINK_INFO link;
  ASSERT_EQ(0u, WsLink_Reserve(&link, 2000));
  ASSERT_EQ(WS_APPEND_STORED, WsLink_AppendMsg(&link, "abc", 3, false));
  char byte = 'z';
  // With 3 bytes stored, adding SIZE_MAX - 1 wraps to 1, and adding 0xFFFFFFFF in 32 bits wraps to
  // 2; both would look small enough. The limit must be checked before the sum and before any copy,
  // because only one byte really exists at the address passed.
  EXPECT_EQ(WS_APPEND_TOO_BIG, WsLink_AppendMsg(&link, &byte, SIZE_MAX - 1, false));
  EXPECT_EQ(WS_APPEND_TOO_BIG, WsLink_AppendMsg(&link, &byte, 0xFFFFFFFFu, false));
  EXPECT_EQ(3u, link.uiRecvLen);
  EXPECT_EQ(65536u, link.uiRecvBufSize);
  WsLink_Release(&link);
  // A released link has no buffer, and this separate result lets the caller tell that from a
  // message that is too long.
  EXPECT_EQ(WS_APPEND_NO_LINK, WsLink_AppendMsg(&link, "a", 1, true));
}

// -------------------------------------------------------- handshake headers

std::string headersOf(tagWS_LINK_INFO* link, size_t room, int* result = nullptr) {
  std::string buf(room + 16, '#');
  char* pos = &buf[0];
  int rc = WsLink_WriteHandshakeHeaders(link, &pos, room, fixedSequence);
  if (result) *result = rc;
  return std::string(&buf[0], pos);
}

TEST(WsLinkHandshake, HeaderLinesOfEachTypeAreWrittenExactly) {
  // Type 0 sends the token as X-Auth-Token and ends with the unified-link line, while 1 and 5 use
  // Authorization. Type 1 adds X-Connection-Type and User-Agent-Ext. The comparison is exact, so
  // order and letter case of the names count too.
  struct Case {
    int32_t type;
    const char* expected;
  } cases[] = {
      {0,
       "X-Auth-Token: tok-secret-1\r\nX-Request-ID: req12345\r\nUser-Agent: agent/1.0\r\nX-Device-Id: dev-7\r\n"
       "X-JWT-Authorization: jwt.t\r\nx-request-unified-link: 1\r\n"},
      {1,
       "Authorization: tok-secret-1\r\nX-Request-ID: req12345\r\nUser-Agent: agent/1.0\r\nX-Device-Id: dev-7\r\n"
       "X-Connection-Type: 3\r\nX-JWT-Authorization: jwt.t\r\nUser-Agent-Ext: ext/2\r\n"},
      {5,
       "Authorization: tok-secret-1\r\nX-Request-ID: req12345\r\nUser-Agent: agent/1.0\r\nX-Device-Id: dev-7\r\n"
       "X-JWT-Authorization: jwt.t\r\n"},
  };
  for (const Case& c : cases) {
    tagWS_CREATE_INFO info = validInfo();
    info.wssType = static_cast<tagWs_Type>(c.type);
    info.jwtToken = "jwt.t";
    info.ttsToken = "TTS-NEVER-SENT";
    Reserved r(info);
    int rc = -2;
    std::string out = headersOf(&r.link, 4096, &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(c.expected, out) << c.type;
    EXPECT_EQ(std::string::npos, out.find("TTS-NEVER-SENT"));
  }
}

TEST(WsLinkHandshake, EmptyRequestIdIsDrawnOnceAndNullJwtIsSentEmpty) {
  tagWS_CREATE_INFO info = validInfo(WSS_PVX);
  info.acRequestId[0] = '\0';
  Reserved r(info);
  std::string first = headersOf(&r.link, 4096);
  // The drawn id is stored in the link and not just written out, which is what lets a later
  // handshake reuse it.
  EXPECT_STREQ("abcdefgh", r.link.acRequestId);
  EXPECT_NE(std::string::npos, first.find("\r\nX-Request-ID: abcdefgh\r\n"));
  EXPECT_NE(std::string::npos, first.find("\r\nX-JWT-Authorization: \r\n"));
  // The second handshake of the same link keeps its id, whatever the source says now.
  r.link.acRequestId[0] = 'Z';
  std::string second = headersOf(&r.link, 4096);
  EXPECT_NE(std::string::npos, second.find("X-Request-ID: Zbcdefgh\r\n"));

  tagWS_CREATE_INFO drawn = validInfo(WSS_CTRL);
  drawn.acRequestId[0] = '\0';
  Reserved d(drawn);
  char* pos = nullptr;
  std::string buf(4096, '\0');
  pos = &buf[0];
  // Repeats the draw with the real generator. Its value cannot be predicted, so only length and
  // character set are checked; the 8 characters are also what the creation check reckons with for
  // an empty id.
  ASSERT_EQ(0, WsLink_WriteHandshakeHeaders(&d.link, &pos, buf.size(), KWOS_Gen_Sequence));
  ASSERT_EQ(8u, strlen(d.link.acRequestId));
  for (char c : std::string(d.link.acRequestId)) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << c;
}

TEST(WsLinkHandshake, HeadersThatDoNotFitLeaveThePositionAndFailAsDoesAMissingUserAgent) {
  tagWS_CREATE_INFO info = validInfo(WSS_PVX);
  Reserved r(info);
  int rc = -2;
  // In 40 bytes the first line (28) would fit but not the second (28 + 24 = 52). The position must
  // not move even past the line that fits, so a caller never sends half a set of headers.
  EXPECT_EQ("", headersOf(&r.link, 40, &rc));
  EXPECT_EQ(-1, rc);

  tagWS_CREATE_INFO noAgent = validInfo(WSS_PVX);
  noAgent.acUserAgent[0] = '\0';
  Reserved n(noAgent);
  // This failure differs from lack of room: the lines are written and the position has moved, yet
  // the result is -1. A caller must go by the result, not by whether there is output.
  std::string out = headersOf(&n.link, 4096, &rc);
  EXPECT_EQ(-1, rc);
  EXPECT_NE(std::string::npos, out.find("User-Agent: \r\n"));
}

TEST(WsLinkHandshake, LinesThatFillTheRoomExactlyAreWrittenWholeAndOneByteLessRoomFails) {
  for (int32_t type : {0, 1, 5}) {
    tagWS_CREATE_INFO info = validInfo();
    info.wssType = static_cast<tagWs_Type>(type);
    std::string jwt(9000, 'J');
    info.jwtToken = jwt.c_str();
    Reserved r(info);
    // A first run with ample room gives the exact size for each type, for example 145 + 9000 =
    // 9145 bytes for type 0. The runs below then use that size, one byte less, and zero.
    std::string whole = headersOf(&r.link, 12000);
    ASSERT_NE(std::string::npos, whole.find("X-JWT-Authorization: " + jwt + "\r\n")) << type;
    // A buffer of exactly the room: no byte written past it, no terminator needed.
    std::string buf(whole.size(), '#');
    char* pos = &buf[0];
    EXPECT_EQ(0, WsLink_WriteHandshakeHeaders(&r.link, &pos, whole.size(), fixedSequence)) << type;
    EXPECT_EQ(whole, std::string(&buf[0], pos)) << type;
    int rc = -2;
    EXPECT_EQ("", headersOf(&r.link, whole.size() - 1, &rc)) << type;
    EXPECT_EQ(-1, rc) << type;
    EXPECT_EQ("", headersOf(&r.link, 0, &rc)) << type;
    EXPECT_EQ(-1, rc) << type;
  }
}

TEST(WsLinkHandshake, TokensAreLoggedByLengthOnly) {
  TempDir dir("yomwslog");
  std::string logFile = dir.file("support.txt");
  ASSERT_EQ(0, UpdateLogConfig("support", logFile.c_str(), 1, 3));
  tagWS_CREATE_INFO info = validInfo(WSS_CTRL);
  strcpy(info.acToken, "AUTH-TOKEN-SECRET");
  info.jwtToken = "JWT-TOKEN-SECRET";
  info.ttsToken = "TTS-TOKEN-SECRET";
  {
    // The inner scope makes the link's release run before the log is read, so reservation,
    // filling, header writing and release are all covered by the search for secrets.
    Reserved r(info);
    (void)headersOf(&r.link, 4096);
  }
  (void)UpdateLogConfig("support", "", 1, 3);
  std::string log = readFile(logFile);
  // Both token texts are 16 characters long. Finding the lengths proves that logging was active,
  // without which the search for secrets below would pass on an empty file.
  EXPECT_NE(std::string::npos, log.find("jwtToken length: 16")) << log;
  EXPECT_NE(std::string::npos, log.find("ttsToken length: 16")) << log;
  for (const char* secret : {"AUTH-TOKEN-SECRET", "JWT-TOKEN-SECRET", "TTS-TOKEN-SECRET"})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

// ---------------------------------------------------------------- heartbeat

TEST(WsLinkHeartbeat, TextsOfBothTypes) {
  char buf[WS_HEARTBEAT_TEXT_LEN];
  ASSERT_EQ(0, WsLink_HeartbeatText(WSS_PVX, buf, sizeof(buf), fixedSequence));
  EXPECT_STREQ("{\"action\":\"PING\"}", buf);
  ASSERT_EQ(0, WsLink_HeartbeatText(WSS_CTRL, buf, sizeof(buf), fixedSequence));
  // The sequence is 30 characters here, so fixedSequence was asked for 31 bytes including the
  // terminator.
  EXPECT_STREQ("{\"action\":\"HeartBeat\",\"sequence\":\"abcdefghijklmnopqrstuvwxyzabcd\"}", buf);

  ASSERT_EQ(0, WsLink_HeartbeatText(WSS_CTRL, buf, sizeof(buf), KWOS_Gen_Sequence));
  std::string a = buf;
  ASSERT_EQ(0, WsLink_HeartbeatText(WSS_CTRL, buf, sizeof(buf), KWOS_Gen_Sequence));
  EXPECT_NE(a, std::string(buf));  // a new sequence each time
  EXPECT_EQ(a.size(), strlen(buf));

  // The text takes 66 characters and a terminator, far more than 20 bytes, and the call reports -1
  // for it.
  EXPECT_EQ(-1, WsLink_HeartbeatText(WSS_CTRL, buf, 20, fixedSequence));  // does not fit: skipped
}

// ------------------------------------------------------------------- queues

tagWS_MSG_ENTRY entry(const char* text, uint64_t ms, uint32_t id) { return tagWS_MSG_ENTRY{WsMsgString(text), ms, id}; }

TEST(WsLinkQueue, PendingEntriesLiveNineWholeSecondsOnTheMonotonicClock) {
  WsMsgList list;
  list.push_back(entry("old", 1000, 2000));
  list.push_back(entry("edge", 5000, 2000));
  list.push_back(entry("new", 14000, 2000));
  // Ages are cut to whole seconds before the comparison: 9.999 s counts as 9 and stays, while one
  // millisecond later the same entry counts as 10 and goes.
  WsLink_PurgePendingAt(&list, 14999);  // old is 13.999 s, edge 9.999 s
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("edge", std::string(list.front().msg.c_str()));
  WsLink_PurgePendingAt(&list, 15000);  // edge is 10 s old
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("new", std::string(list.front().msg.c_str()));
}

// Entries are appended in time order, so the purge can stop at the first one still young enough.
// Here the order is broken on purpose: the second entry is 24 s old but survives behind one of 5
// s.
TEST(WsLinkQueue, PurgeStopsAtTheFirstFreshEntry) {
  WsMsgList list;
  list.push_back(entry("fresh", 20000, 1));
  list.push_back(entry("stale-behind", 1000, 1));
  WsLink_PurgePendingAt(&list, 25000);
  EXPECT_EQ(2u, list.size());
}

TEST(WsLinkQueue, APendingEntryIsTakenOnlyByTheLinkItWasSentFor) {
  // Stamping the pending entries with the current time keeps age from playing a part; only the
  // link id decides.
  uint64_t now = WsLink_NowMs();
  WsMsgList pending;
  pending.push_back(entry("for-1001", now, 1001));
  pending.push_back(entry("for-1002-a", now, 1002));
  pending.push_back(entry("for-1002-b", now, 1002));
  WsMsgString out;
  EXPECT_FALSE(WsLink_TakePending(&pending, 1005, &out));
  ASSERT_TRUE(WsLink_TakePending(&pending, 1002, &out));
  EXPECT_EQ("for-1002-a", std::string(out.c_str()));
  ASSERT_EQ(2u, pending.size());
  EXPECT_EQ("for-1001", std::string(pending.front().msg.c_str()));

  tagWS_LINK_INFO link;
  ASSERT_EQ(0u, WsLink_Reserve(&link, 1002));
  link.sendBufferList.push_back(entry("own-1", 0, 1002));
  link.sendBufferList.push_back(entry("own-2", 0, 1002));
  std::vector<std::string> order;
  while (WsLink_TakeNext(&link, &pending, &out)) order.push_back(out.c_str());
  EXPECT_EQ((std::vector<std::string>{"for-1002-b", "own-1", "own-2"}), order);
  EXPECT_EQ(1u, pending.size());  // the entry for 1001 waits for its own link
  // A null pending list is allowed; with the link's own list empty too there is nothing to take.
  EXPECT_FALSE(WsLink_TakeNext(&link, nullptr, &out));
  WsLink_Release(&link);
}

TEST(WsLinkQueue, AppendPendingDropsExpiredEntriesFirst) {
  WsMsgList pending;
  pending.push_back(entry("expired", 0, 2000));
  uint64_t before = WsLink_NowMs();
  // The expired entry is stamped 0, so it is old enough to drop only if the clock already stands
  // past ten seconds.
  ASSERT_GT(before, 10000u);
  WsLink_AppendPending(&pending, WsLink_NewEntry(WsMsgString("fresh"), 2001));
  ASSERT_EQ(1u, pending.size());
  EXPECT_EQ("fresh", std::string(pending.front().msg.c_str()));
  EXPECT_EQ(2001u, pending.front().uiLinkId);
  EXPECT_GE(pending.front().ullEnqueueMs, before);
  EXPECT_LE(pending.front().ullEnqueueMs, WsLink_NowMs());
}

// ------------------------------------------------------------- node wiping

// The blocks a list hands back to its base allocator, as they are then.
std::vector<std::string> g_released;

// Base allocator of the test: keeps a copy of each block's bytes as it is
// handed back, before releasing it.
template <typename T>
struct InspectingAllocator {
  using value_type = T;
  InspectingAllocator() = default;
  // A list allocates nodes, not bare entries, so it converts the allocator given to it into one
  // for its node type. Here T then becomes that node type, and the recorded block covers the link
  // pointers as well as the entry.
  template <typename U>
  InspectingAllocator(const InspectingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    std::string bytes(n * sizeof(T), '\0');
    memcpy(&bytes[0], static_cast<const void*>(p), bytes.size());  // the storage, still ours
    g_released.push_back(bytes);
    std::allocator<T>().deallocate(p, n);
  }
};
template <typename T, typename U>
bool operator==(const InspectingAllocator<T>&, const InspectingAllocator<U>&) { return true; }
template <typename T, typename U>
bool operator!=(const InspectingAllocator<T>&, const InspectingAllocator<U>&) { return false; }

// The wiping test below builds list types of its own around an inspecting base. This check ties
// its outcome to the list type the links really use.
static_assert(std::is_same<WsMsgList::List::allocator_type, WsWipingAllocator<tagWS_MSG_ENTRY>>::value,
              "the message lists wipe their nodes");

// Every way an entry leaves a list: taken (its text swapped out, then the
// node erased), purged from the front, cleared at deletion, destroyed with
// the list.
template <typename List>
void LeaveEveryWay(const char* text) {
  List list;
  for (int i = 0; i < 4; ++i) list.push_back(tagWS_MSG_ENTRY{WsMsgString(text), 0, 2000});
  WsMsgString out;
  out.swap(list.front().msg);
  list.erase(list.begin());
  list.pop_front();
  {
    List moved;
    moved.splice(moved.end(), list, list.begin());
    moved.clear();
  }
  EXPECT_EQ(WsMsgString(text), out);
}

TEST(WsLinkQueue, ListNodesAreWipedBeforeReleaseEveryWayAnEntryLeaves) {
  // A longer text would sit in a separate heap block of the string, and searching the list nodes
  // would then say nothing about whether they are wiped.
  const char kShort[] = "sso-secret-15ch";  // 15 bytes: kept inside the string object
  static_assert(sizeof(kShort) - 1 == 15, "short enough to live in the node");
  auto holds = [&](const std::string& block) { return block.find(kShort) != std::string::npos; };

  // Without the wipe the text is still in the released nodes: what the test looks for.
  g_released.clear();
  LeaveEveryWay<std::list<tagWS_MSG_ENTRY, InspectingAllocator<tagWS_MSG_ENTRY>>>(kShort);
  ASSERT_EQ(4u, g_released.size());
  // One node showing the text is enough, because this run only proves that the search can find it.
  // If it could not, the zero check below would mean little.
  EXPECT_TRUE(std::any_of(g_released.begin(), g_released.end(), holds));

  g_released.clear();
  LeaveEveryWay<std::list<tagWS_MSG_ENTRY, WsWipingAllocator<tagWS_MSG_ENTRY, InspectingAllocator<tagWS_MSG_ENTRY>>>>(
      kShort);
  ASSERT_EQ(4u, g_released.size());
  for (const std::string& block : g_released)
    EXPECT_EQ(std::string(block.size(), '\0'), block) << "a released node kept bytes";
}

}  // namespace
