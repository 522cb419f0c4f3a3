// The WebSocket handshake header writer: a creation record built from the
// input goes through WsLink_CheckCreateInfo first, as a startup does; a
// record it takes is reserved and filled into a link, and its header lines
// are written into exactly the room given (a heap block of that size, so
// any write past it shows). What reaches the buffer must be the type's
// lines, each "Name: value" ended by CR LF, with no other CR or LF, the
// values those of the record (the second token never), within the room;
// or nothing at all, and -1, when they do not fit. The check must refuse a
// path or port that would shape the request, and lines that would not fit
// what libwebsockets' own request lines leave of its 12288-byte buffer.
//
// Input: type selector, two bytes of room, four bytes of connection type,
// then each text field as a length byte (255: the whole field without a
// terminator) and its bytes, then the two tokens as a presence-and-length
// byte pair each and their bytes, then four bytes of port (443 when the
// input ends before them).
#include "ws_link.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail()
{
    __builtin_trap();
}

void Check(bool bOk)
{
    if (!bOk) {
        Fail();
    }
}

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    bool Has(size_t uiBytes) const { return m_size - m_pos >= uiBytes; }
    // A text field: the length byte, then that many bytes (fewer at the end).
    void Field(char *pcField, size_t uiSize)
    {
        uint8_t uiLen = Byte();
        size_t uiWant = uiLen == 255 ? uiSize : (uiLen < uiSize ? uiLen : uiSize - 1);
        for (size_t k = 0; k < uiWant; ++k) {
            pcField[k] = static_cast<char>(m_pos < m_size ? m_data[m_pos++] : 'x');
        }
    }
    // A token text: null, or the bytes given (NUL-terminated after them).
    bool Token(std::string *pOut)
    {
        uint8_t uiHead = Byte();
        if ((uiHead & 1u) == 0) {
            return false;
        }
        size_t uiLen = (static_cast<size_t>(uiHead >> 1) << 8) | Byte();
        pOut->clear();
        for (size_t k = 0; k < uiLen && m_pos < m_size; ++k) {
            pOut->push_back(static_cast<char>(m_data[m_pos++]));
        }
        return true;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

bool Terminated(const char *pcField, size_t uiSize)
{
    return memchr(pcField, '\0', uiSize) != nullptr;
}

bool HasBreak(const char *pcText)
{
    return strchr(pcText, '\r') != nullptr || strchr(pcText, '\n') != nullptr;
}

// Empty, or "/" first and no space or control character.
bool PathOk(const char *pcPath)
{
    if (pcPath[0] == '\0') {
        return true;
    }
    if (pcPath[0] != '/') {
        return false;
    }
    for (const char *pc = pcPath; *pc != '\0'; ++pc) {
        unsigned char uc = static_cast<unsigned char>(*pc);
        if (uc <= 0x20 || uc == 0x7f) {
            return false;
        }
    }
    return true;
}

// libwebsockets 4.1.6's own lines of the upgrade request, as on the wire.
std::string OwnLines(const char *pcPath, const char *pcServer)
{
    std::string strServer = pcServer;
    return std::string("GET ") + (pcPath[0] != '\0' ? pcPath : "/") + " HTTP/1.1\r\n" +
           "Pragma: no-cache\r\nCache-Control: no-cache\r\n" + "Host: " + strServer + "\r\n" +
           "Origin: http://" + strServer + "\r\n" + "Upgrade: websocket\r\nConnection: Upgrade\r\n" +
           "Sec-WebSocket-Key: " + std::string(24, 'k') + "\r\n" +
           "Sec-WebSocket-Protocol: yom_service_protocol\r\nSec-WebSocket-Version: 13\r\n";
}

uint32_t FixedSequence(char *pcBuf, uint32_t uiSize)
{
    return KWOS_Gen_Sequence(pcBuf, uiSize);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader rd(data, size);
    tagWS_CREATE_INFO stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    static const int32_t kTypes[] = {0, 1, 2, -1, 0x7fffffff};
    uint8_t uiSel = rd.Byte();
    stInfo.wssType = static_cast<tagWs_Type>(kTypes[uiSel % 5]);
    size_t uiRoom = (static_cast<size_t>(rd.Byte()) << 8) | rd.Byte();
    uiRoom %= 4097;
    for (int k = 0; k < 4; ++k) {
        stInfo.uiConnectionType = (stInfo.uiConnectionType << 8) | rd.Byte();
    }
    rd.Field(stInfo.acServer, sizeof(stInfo.acServer));
    rd.Field(stInfo.acPath, sizeof(stInfo.acPath));
    rd.Field(stInfo.acToken, sizeof(stInfo.acToken));
    rd.Field(stInfo.acUserAgent, sizeof(stInfo.acUserAgent));
    rd.Field(stInfo.acDeviceId, sizeof(stInfo.acDeviceId));
    rd.Field(stInfo.acRequestId, sizeof(stInfo.acRequestId));
    rd.Field(stInfo.acUserAgentExt, sizeof(stInfo.acUserAgentExt));
    rd.Field(stInfo.acSpare, sizeof(stInfo.acSpare));
    std::string strJwt, strTts;
    bool bJwt = rd.Token(&strJwt);
    bool bTts = rd.Token(&strTts);
    stInfo.jwtToken = bJwt ? strJwt.c_str() : nullptr;
    stInfo.ttsToken = bTts ? strTts.c_str() : nullptr;
    stInfo.uiPort = 443;
    if (rd.Has(4)) {
        stInfo.uiPort = 0;
        for (int k = 0; k < 4; ++k) {
            stInfo.uiPort = (stInfo.uiPort << 8) | rd.Byte();
        }
    }
    const std::string strJwtSent = bJwt ? std::string(strJwt.c_str()) : std::string();
    // The type's lines with a request id.
    auto linesWith = [&stInfo, &strJwtSent](const std::string &strRequestId) {
        std::vector<std::pair<std::string, std::string>> aLines;
        if (stInfo.wssType == WSS_PVX) {
            aLines = {{"X-Auth-Token", stInfo.acToken},       {"X-Request-ID", strRequestId},
                      {"User-Agent", stInfo.acUserAgent},     {"X-Device-Id", stInfo.acDeviceId},
                      {"X-JWT-Authorization", strJwtSent},    {"x-request-unified-link", "1"}};
        } else if (stInfo.wssType == WSS_CTRL) {
            aLines = {{"Authorization", stInfo.acToken},
                      {"X-Request-ID", strRequestId},
                      {"User-Agent", stInfo.acUserAgent},
                      {"X-Device-Id", stInfo.acDeviceId},
                      {"X-Connection-Type", std::to_string(static_cast<int>(stInfo.uiConnectionType))},
                      {"X-JWT-Authorization", strJwtSent},
                      {"User-Agent-Ext", stInfo.acUserAgentExt}};
        } else {
            aLines = {{"Authorization", stInfo.acToken},   {"X-Request-ID", strRequestId},
                      {"User-Agent", stInfo.acUserAgent}, {"X-Device-Id", stInfo.acDeviceId},
                      {"X-JWT-Authorization", strJwtSent}};
        }
        std::string strLines;
        for (const auto &stLine : aLines) {
            strLines += stLine.first + ": " + stLine.second + "\r\n";
        }
        return strLines;
    };

    // What the check must decide, from the record alone.
    bool bFit = true;
    const std::pair<const char *, size_t> astText[] = {
        {stInfo.acServer, sizeof(stInfo.acServer)},       {stInfo.acPath, sizeof(stInfo.acPath)},
        {stInfo.acToken, sizeof(stInfo.acToken)},         {stInfo.acUserAgent, sizeof(stInfo.acUserAgent)},
        {stInfo.acDeviceId, sizeof(stInfo.acDeviceId)},   {stInfo.acRequestId, sizeof(stInfo.acRequestId)},
        {stInfo.acUserAgentExt, sizeof(stInfo.acUserAgentExt)},
    };
    for (const auto &stText : astText) {
        bFit = bFit && Terminated(stText.first, stText.second) && !HasBreak(stText.first);
    }
    bFit = bFit && Terminated(stInfo.acSpare, sizeof(stInfo.acSpare));
    bFit = bFit && (stInfo.jwtToken == nullptr || !HasBreak(stInfo.jwtToken));
    bFit = bFit && PathOk(stInfo.acPath) && stInfo.uiPort >= 1 && stInfo.uiPort <= 65535;
    if (bFit) {
        // A request id not given is drawn with 8 characters.
        std::string strId = stInfo.acRequestId[0] != '\0' ? std::string(stInfo.acRequestId) : std::string(8, 'r');
        bFit = OwnLines(stInfo.acPath, stInfo.acServer).size() + linesWith(strId).size() <= 12288 - 12;
    }
    uint32_t uiCheck = WsLink_CheckCreateInfo(&stInfo);
    Check(uiCheck == (bFit ? 0u : 1u));
    if (uiCheck != 0) {
        return 0;
    }

    tagWS_LINK_INFO stLink;
    Check(WsLink_Reserve(&stLink, 2000u + (uiSel & 1u)) == 0);
    uint32_t uiMallocFailed = 0;
    Check(WsLink_Fill(&stLink, &stInfo, &uiMallocFailed) == 0);
    Check(uiMallocFailed == 0);

    std::vector<char> buf(uiRoom == 0 ? 1 : uiRoom, '\x7f');
    char *pcStart = buf.data();
    char *pcPos = pcStart;
    int iRet = WsLink_WriteHandshakeHeaders(&stLink, &pcPos, uiRoom, FixedSequence);

    // The request id: the record's, or a fresh one of 8 characters.
    std::string strRequestId = stInfo.acRequestId;
    if (strRequestId.empty()) {
        strRequestId = stLink.acRequestId;
        Check(strRequestId.size() == YOM_WS_REQUEST_ID_LEN - 1);
    } else {
        Check(strRequestId == stLink.acRequestId);
    }
    const std::string strExpected = linesWith(strRequestId);
    bool bRoom = strExpected.size() <= uiRoom;
    Check(iRet == ((stInfo.acUserAgent[0] == '\0' || !bRoom) ? -1 : 0));

    size_t uiWritten = static_cast<size_t>(pcPos - pcStart);
    Check(pcPos >= pcStart && uiWritten <= uiRoom);
    if (!bRoom) {
        Check(uiWritten == 0); // nothing half-written
    } else {
        Check(uiWritten == strExpected.size());
        Check(memcmp(pcStart, strExpected.data(), uiWritten) == 0);
        Check(uiWritten == uiRoom || pcStart[uiWritten] == '\0');
        // Every line "Name: value" CR LF, no CR or LF inside.
        size_t uiLineStart = 0;
        for (size_t k = 0; k < uiWritten; ++k) {
            if (pcStart[k] == '\r' || pcStart[k] == '\n') {
                Check(pcStart[k] == '\r' && k + 1 < uiWritten && pcStart[k + 1] == '\n');
                std::string strLine(pcStart + uiLineStart, k - uiLineStart);
                size_t uiColon = strLine.find(": ");
                Check(uiColon != std::string::npos && uiColon > 0);
                ++k;
                uiLineStart = k + 1;
            }
        }
        Check(uiLineStart == uiWritten);
    }
    WsLink_Release(&stLink);
    return 0;
}
