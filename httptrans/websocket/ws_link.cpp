/* Link record operations shared by both WebSocket adapters. */
#include "ws_link.h"

#include <libwebsockets.h>

#include <stdio.h>
#include <string.h>

namespace {

/* Length of a text inside a fixed field, or the field size when it holds no
 * terminator. */
size_t FieldLen(const char *pcField, size_t uiSize)
{
    // Bounded by the field size, since strlen would run past a field without a terminator. A
    // result equal to uiSize is how WsLink_CheckCreateInfo recognises such a field.
    const void *pvNul = memchr(pcField, '\0', uiSize);
    return pvNul == nullptr ? uiSize : (size_t)((const char *)pvNul - pcField);
}

bool HasLineBreak(const char *pcText, size_t uiLen)
{
    // Either character alone counts: a line break inside a value would end its header line and
    // make the rest a line of its own.
    return memchr(pcText, '\r', uiLen) != nullptr || memchr(pcText, '\n', uiLen) != nullptr;
}

/* A path libwebsockets puts on the request line as it stands: "/..." without
 * a space (which would end the target) or a control character. */
bool PathFitsRequestLine(const char *pcPath)
{
    if (pcPath[0] == '\0') {
        return true; /* sent as "/" */
    }
    if (pcPath[0] != '/') {
        return false;
    }
    // Read as unsigned char, because bytes from 0x80 up would be negative in a signed char and be
    // refused as control characters.
    for (const unsigned char *puc = (const unsigned char *)pcPath; *puc != '\0'; ++puc) {
        if (*puc <= ' ' || *puc == 0x7f) {
            return false;
        }
    }
    return true;
}

/* The texts of the custom handshake lines. */
struct HeaderFields {
    // Chooses the set of lines. The texts are borrowed, and those the chosen set prints must not
    // be null since they go to %s; the callers put "" for a missing jwtToken. iConnectionType and
    // pcUserAgentExt are used for WSS_CTRL only.
    int32_t iWssType;
    const char *pcToken;
    const char *pcRequestId;
    const char *pcUserAgent;
    const char *pcDeviceId;
    int iConnectionType;
    const char *pcJwt;
    const char *pcUserAgentExt;
};

/* The custom handshake lines of a type, as snprintf writes them (pcBuf null
 * and uiSize 0 only measure): their length, or negative. */
int FormatHeaderLines(char *pcBuf, size_t uiSize, const HeaderFields &stF)
{
    // Measuring and writing share these formats so that the length checked is the length written.
    // A line added here must not be added anywhere else.
    if (stF.iWssType == WSS_PVX) {
        return snprintf(pcBuf, uiSize,
                        "X-Auth-Token: %s\r\nX-Request-ID: %s\r\nUser-Agent: %s\r\nX-Device-Id: %s\r\n"
                        "X-JWT-Authorization: %s\r\nx-request-unified-link: 1\r\n",
                        stF.pcToken, stF.pcRequestId, stF.pcUserAgent, stF.pcDeviceId, stF.pcJwt);
    }
    if (stF.iWssType == WSS_CTRL) {
        return snprintf(pcBuf, uiSize,
                        "Authorization: %s\r\nX-Request-ID: %s\r\nUser-Agent: %s\r\nX-Device-Id: %s\r\n"
                        "X-Connection-Type: %d\r\nX-JWT-Authorization: %s\r\nUser-Agent-Ext: %s\r\n",
                        stF.pcToken, stF.pcRequestId, stF.pcUserAgent, stF.pcDeviceId, stF.iConnectionType,
                        stF.pcJwt, stF.pcUserAgentExt);
    }
    // All types other than the two above get this set, including values outside the known ones.
    return snprintf(pcBuf, uiSize,
                    "Authorization: %s\r\nX-Request-ID: %s\r\nUser-Agent: %s\r\nX-Device-Id: %s\r\n"
                    "X-JWT-Authorization: %s\r\n",
                    stF.pcToken, stF.pcRequestId, stF.pcUserAgent, stF.pcDeviceId, stF.pcJwt);
}

/* Whether lines of that length fit the room; libwebsockets ends the request
 * in its own reserve behind it, so no terminator needs room. */
bool HeaderLinesFit(int iLen, size_t uiRoom)
{
    // The sign is tested first: a negative snprintf result cast to size_t would look like a huge
    // length. Equality is allowed, so 300 bytes fit a room of 300.
    return iLen >= 0 && (size_t)iLen <= uiRoom;
}

/* Writes the lines (iLen bytes, which fit uiRoom) at pcPos without a
 * terminator past the room. 0, or -1 when no memory was had. */
int WriteHeaderLines(char *pcPos, size_t uiRoom, int iLen, const HeaderFields &stF)
{
    // One byte or more to spare holds snprintf's terminator. With a room of 300, 299 bytes are
    // written in place and 300 take the detour through a temporary buffer of 301.
    if ((size_t)iLen < uiRoom) {
        (void)FormatHeaderLines(pcPos, uiRoom, stF);
        return 0;
    }
    /* They fill the room exactly: snprintf would cut the last byte for its terminator. */
    size_t uiSize = (size_t)iLen + 1;
    char *pcTmp = (char *)KWOS_MEM_MALLOC_S(uiSize);
    if (pcTmp == nullptr) {
        return -1;
    }
    (void)FormatHeaderLines(pcTmp, uiSize, stF);
    // Copies the lines without the terminator; the temporary buffer held the tokens and is wiped
    // before it is freed.
    memcpy(pcPos, pcTmp, (size_t)iLen);
    (void)memset_s(pcTmp, uiSize, 0, uiSize);
    KWOS_MEM_FREE_D(pcTmp);
    return 0;
}

/* Wiped and released copy of a token. */
void FreeToken(char **ppcToken)
{
    if (*ppcToken == nullptr) {
        return;
    }
    // The length has to be taken before the wipe, which would leave a string of length 0. The
    // pointer ends up null, so a second call does nothing.
    size_t uiLen = strlen(*ppcToken);
    (void)memset_s(*ppcToken, uiLen + 1, 0, uiLen + 1);
    KWOS_MEM_FREE_SET_NULL(ppcToken);
}

/* Owned copy of a token into *ppcDst; the bounded copy's result, or 0 with
 * *puiMallocFailed set when no memory was had. */
uint32_t CopyToken(char **ppcDst, const char *pcSrc, uint32_t *puiMallocFailed)
{
    *ppcDst = nullptr;
    // The old pointer has been overwritten by now without being freed, so the caller must release
    // a former token first, as WsLink_Fill does. A null source leaves a null copy, which the
    // header writer sends as an empty value.
    if (pcSrc == nullptr) {
        return 0;
    }
    size_t uiSize = KWOS_StrLen(pcSrc) + 1;
    char *pcCopy = (char *)KWOS_MEM_MALLOC_S(uiSize);
    if (pcCopy == nullptr) {
        WSL_LOG(0, "malloc failed");
        *puiMallocFailed = 1;
        return 0;
    }
    uint32_t uiRet = (uint32_t)strcpy_s(pcCopy, uiSize, pcSrc);
    *ppcDst = pcCopy;
    return uiRet;
}

/* Wiped and released receive buffer. */
void FreeRecvBuf(tagWS_LINK_INFO *pstLink)
{
    // Needs uiRecvLen to know how much to wipe, so it must run before ClearLinkState sets that to
    // 0. While the buffer is lent to a callback the pointer is null and nothing is freed here.
    if (pstLink->pcRecvBuf != nullptr) {
        (void)memset_s(pstLink->pcRecvBuf, pstLink->uiRecvBufSize, 0, pstLink->uiRecvLen);
        KWOS_MEM_FREE_SET_NULL(&pstLink->pcRecvBuf);
    }
}

/* What both a reservation and a deletion clear: counters, callbacks, the
 * token, request id and user-agent extension, the queue, and the state of
 * the previous connection; the generation moves on. */
void ClearLinkState(tagWS_LINK_INFO *pstLink)
{
    // Frees nothing: the receive buffer and both tokens have to be released before this is called.
    // acUserAgent, acDeviceId and acSpare keep their old texts until WsLink_Fill overwrites them.
    pstLink->wsi = nullptr;
    pstLink->uiRecvLen = 0;
    pstLink->uiLastHeartBeatTime = 0;
    pstLink->uiHeartBeatInterval = 0;
    pstLink->uiHeartBeatMissCount = 0;
    pstLink->uiRecvCount = 0;
    pstLink->onRecv = nullptr;
    pstLink->onClose = nullptr;
    pstLink->onEstablished = nullptr;
    (void)memset_s(pstLink->acToken, sizeof(pstLink->acToken), 0, sizeof(pstLink->acToken));
    (void)memset_s(pstLink->acRequestId, sizeof(pstLink->acRequestId), 0, sizeof(pstLink->acRequestId));
    (void)memset_s(pstLink->acUserAgentExt, sizeof(pstLink->acUserAgentExt), 0, sizeof(pstLink->acUserAgentExt));
    pstLink->sendBufferList.clear();
    pstLink->wssType = static_cast<tagWs_Type>(-1);
    // This step makes WsLink_IsCurrent fail for a handler that is waiting for its callback to
    // return. Release and reservation each advance it, so a reused record is two steps on: 7, then
    // 8 when freed, then 9.
    pstLink->uiGeneration++;
    pstLink->bCloseReported = 0;
    pstLink->bPeerClosed = 0;
    pstLink->bRedirected = 0;
    pstLink->bDiscarding = 0;
    pstLink->uiSendQueueFull = 0;
    pstLink->uiRelayPort = 0;
}

} // namespace

/* Refuses a creation record whose texts could reach the wire malformed. */
uint32_t WsLink_CheckCreateInfo(const tagWS_CREATE_INFO *pstInfo)
{
    if (pstInfo == nullptr) {
        WSL_LOG(0, "param is invalid");
        return 1;
    }
    // One row per fixed text field. A new field of the creation record needs a row here, with
    // bWire set if its text goes into the request.
    struct Field {
        const char *pcName;
        const char *pcText;
        size_t uiSize;
        bool bWire; /* reaches the handshake */
    };
    const Field astFields[] = {
        {"acServer", pstInfo->acServer, sizeof(pstInfo->acServer), true},
        {"acPath", pstInfo->acPath, sizeof(pstInfo->acPath), true},
        {"acToken", pstInfo->acToken, sizeof(pstInfo->acToken), true},
        {"acUserAgent", pstInfo->acUserAgent, sizeof(pstInfo->acUserAgent), true},
        {"acDeviceId", pstInfo->acDeviceId, sizeof(pstInfo->acDeviceId), true},
        {"acRequestId", pstInfo->acRequestId, sizeof(pstInfo->acRequestId), true},
        {"acUserAgentExt", pstInfo->acUserAgentExt, sizeof(pstInfo->acUserAgentExt), true},
        {"acSpare", pstInfo->acSpare, sizeof(pstInfo->acSpare), false},
    };
    for (const Field &stField : astFields) {
        size_t uiLen = FieldLen(stField.pcText, stField.uiSize);
        // Checked before anything reads the field as a string; the path test and the measuring
        // further down rely on it.
        if (uiLen == stField.uiSize) {
            WSL_LOG(0, "%s is not terminated inside its %zu bytes", stField.pcName, stField.uiSize);
            return 1;
        }
        if (stField.bWire && HasLineBreak(stField.pcText, uiLen)) {
            WSL_LOG(0, "%s holds CR or LF", stField.pcName);
            return 1;
        }
    }
    // jwtToken is a plain pointer without a field size, so it has to be terminated by the caller.
    // ttsToken is not looked at because no handshake line carries it.
    if (pstInfo->jwtToken != nullptr && HasLineBreak(pstInfo->jwtToken, strlen(pstInfo->jwtToken))) {
        WSL_LOG(0, "jwtToken holds CR or LF");
        return 1;
    }
    if (!PathFitsRequestLine(pstInfo->acPath)) {
        WSL_LOG(0, "acPath does not begin with / or holds a space or control character");
        return 1;
    }
    // uiPort is wider than a port number, so values above 65535 can arrive and have to be refused
    // rather than cut.
    if (pstInfo->uiPort == 0 || pstInfo->uiPort > 65535) {
        WSL_LOG(0, "uiPort %u is not 1 to 65535", pstInfo->uiPort);
        return 1;
    }
    /* Measured as the writer writes them, with a drawn request id when none is given. */
    static const char kDrawnId[YOM_WS_REQUEST_ID_LEN] = "00000000";
    // Only lengths matter here. An empty acRequestId is replaced by kDrawnId because the writer
    // will draw an id, and measuring an empty one would come out too short.
    HeaderFields stFields = {pstInfo->wssType,
                             pstInfo->acToken,
                             pstInfo->acRequestId[0] != '\0' ? pstInfo->acRequestId : kDrawnId,
                             pstInfo->acUserAgent,
                             pstInfo->acDeviceId,
                             (int)pstInfo->uiConnectionType,
                             pstInfo->jwtToken != nullptr ? pstInfo->jwtToken : "",
                             pstInfo->acUserAgentExt};
    // The same measuring and fitting test runs again in WsLink_WriteHandshakeHeaders; doing it
    // here refuses an oversized record before a connection is started.
    int iLen = FormatHeaderLines(nullptr, 0, stFields);
    size_t uiRoom = WsLink_HandshakeRoom(pstInfo->acPath, pstInfo->acServer);
    if (!HeaderLinesFit(iLen, uiRoom)) {
        WSL_LOG(0, "handshake header lines do not fit: %d bytes, room %zu", iLen, uiRoom);
        return 1;
    }
    return 0;
}

/* Takes a free link for a new connection. */
uint32_t WsLink_Reserve(tagWS_LINK_INFO *pstLink, uint32_t uiLinkId)
{
    // Allocated before the record is touched, so when memory runs out the link is left as it was
    // and 1 is returned.
    char *pcBuf = (char *)KWOS_MEM_MALLOC_S(WS_RECV_BUF_INIT);
    if (pcBuf == nullptr) {
        return 1;
    }
    /* Normally a free link owns nothing any more. */
    FreeRecvBuf(pstLink);
    FreeToken(&pstLink->jwtToken);
    FreeToken(&pstLink->ttsToken);
    // After the three releases, which need the old length and pointers, and before the new values
    // are set, which it would clear. The callbacks stay null until WsLink_Fill.
    ClearLinkState(pstLink);
    pstLink->pcRecvBuf = pcBuf;
    pstLink->uiRecvBufSize = WS_RECV_BUF_INIT;
    pstLink->bUsed = 1;
    pstLink->uiLinkId = uiLinkId;
    // Starts the handshake limit. The value is at least 1, so the link counts as connecting until
    // WsEvent_Established sets it to 0.
    pstLink->uiConnectStartSec = WsLink_MonotonicSec();
    (void)memset_s(pstLink->acServer, sizeof(pstLink->acServer), 0, sizeof(pstLink->acServer));
    return 0;
}

/* Copies what the link keeps of a creation record. */
uint32_t WsLink_Fill(tagWS_LINK_INFO *pstLink, const tagWS_CREATE_INFO *pstInfo, uint32_t *puiMallocFailed)
{
    uint32_t uiMallocFailed = 0;
    pstLink->uiHeartBeatInterval = pstInfo->uiHeartBeatInterval;
    pstLink->onRecv = pstInfo->onRecv;
    pstLink->onClose = pstInfo->onClose;
    pstLink->onEstablished = pstInfo->onEstablished;
    pstLink->wssType = pstInfo->wssType;
    pstLink->uiConnectionType = pstInfo->uiConnectionType;
    // Adds up the results of all copies, so 0 means every one of them succeeded; a failure does
    // not stop the later ones. strcpy_s needs terminated sources, which WsLink_CheckCreateInfo
    // makes sure of.
    uint32_t uiRet = 0;
    uiRet += (uint32_t)strcpy_s(pstLink->acToken, sizeof(pstLink->acToken), pstInfo->acToken);
    uiRet += (uint32_t)strcpy_s(pstLink->acUserAgent, sizeof(pstLink->acUserAgent), pstInfo->acUserAgent);
    uiRet += (uint32_t)strcpy_s(pstLink->acDeviceId, sizeof(pstLink->acDeviceId), pstInfo->acDeviceId);
    uiRet += (uint32_t)strcpy_s(pstLink->acRequestId, sizeof(pstLink->acRequestId), pstInfo->acRequestId);
    uiRet += (uint32_t)strcpy_s(pstLink->acUserAgentExt, sizeof(pstLink->acUserAgentExt), pstInfo->acUserAgentExt);
    uiRet += (uint32_t)strcpy_s(pstLink->acServer, sizeof(pstLink->acServer), pstInfo->acServer);
    uiRet += (uint32_t)strcpy_s(pstLink->acSpare, sizeof(pstLink->acSpare), pstInfo->acSpare);
    pstLink->isHandleHeartBeatTimeOut = pstInfo->isHandleHeartBeatTimeOut;
    pstLink->uiSpare = pstInfo->uiSpare;
    pstLink->ullConnectStartRunTime = KWOS_GetSysRunTimeEx();
    // Released first because CopyToken overwrites the pointers without freeing what they held.
    FreeToken(&pstLink->jwtToken);
    FreeToken(&pstLink->ttsToken);
    uiRet += CopyToken(&pstLink->jwtToken, pstInfo->jwtToken, &uiMallocFailed);
    uiRet += CopyToken(&pstLink->ttsToken, pstInfo->ttsToken, &uiMallocFailed);
    // A token lost to lack of memory shows only here, not in the returned sum. Callers that do not
    // care may pass null.
    if (puiMallocFailed != nullptr) {
        *puiMallocFailed = uiMallocFailed;
    }
    return uiRet;
}

/* Frees a link's own memory and marks it free. */
void WsLink_Release(tagWS_LINK_INFO *pstLink)
{
    // Order matters: the wipe uses uiRecvLen, which ClearLinkState resets, and the tokens are no
    // longer needed once the link is marked free.
    FreeRecvBuf(pstLink);
    FreeToken(&pstLink->jwtToken);
    FreeToken(&pstLink->ttsToken);
    ClearLinkState(pstLink);
    pstLink->bUsed = 0;
    pstLink->uiLinkId = 0;
    pstLink->uiRecvBufSize = 0;
    pstLink->uiConnectStartSec = 0;
}

bool WsLink_IsCurrent(const tagWS_LINK_INFO *pstLink, uint32_t uiGeneration)
{
    // bUsed alone is not enough: if a callback deletes the link and a new one takes the record, it
    // is in use again but the generation differs. The id would not tell them apart either, since a
    // slot can give the same id again.
    return pstLink->bUsed == 1 && pstLink->uiGeneration == uiGeneration;
}

uint32_t WsLink_MonotonicSec(void)
{
    uint32_t uiSec = (uint32_t)(KWOS_GetSysRunTimeEx() / 1000u);
    // 0 is kept for "no handshake running" in uiConnectStartSec, so a reading within the first
    // second, such as 400 ms, becomes 1.
    return uiSec == 0 ? 1 : uiSec;
}

// Fills a copy that stays valid when the link is cleared during a callback. A failed string copy
// is only logged; the caller still gets the other fields.
void WsLink_BasicInfo(const tagWS_LINK_INFO *pstLink, tagWS_BASIC_INFO *pstBasic)
{
    (void)memset_s(pstBasic, sizeof(*pstBasic), 0, sizeof(*pstBasic));
    pstBasic->uiLinkId = pstLink->uiLinkId;
    pstBasic->wssType = pstLink->wssType;
    int iRet = strcpy_s(pstBasic->acRequestId, sizeof(pstBasic->acRequestId), pstLink->acRequestId);
    iRet += strcpy_s(pstBasic->acServer, sizeof(pstBasic->acServer), pstLink->acServer);
    pstBasic->ullConnectStartRunTime = pstLink->ullConnectStartRunTime;
    if (iRet != 0) {
        WSL_LOG_AS("ConstructBasicInfo", 0, "strcpy_s failed ret:%d", iRet);
    }
}

/* Stores one received fragment; sizes are computed wide so nothing wraps. */
WsAppendResult WsLink_AppendMsg(tagWS_LINK_INFO *pstLink, const void *pvData, size_t uiLen, bool bFinal)
{
    // Also the case while the buffer is lent to onRecv: the pointer is null then and no fragment
    // can be stored.
    if (pstLink->pcRecvBuf == nullptr || pstLink->uiRecvBufSize == 0) {
        return WS_APPEND_NO_LINK;
    }
    // uiLen is compared on its own first, so the sum behind it cannot wrap. A message of exactly
    // WS_RECV_MSG_MAX bytes is still accepted.
    if (uiLen > WS_RECV_MSG_MAX || (uint64_t)pstLink->uiRecvLen + uiLen > WS_RECV_MSG_MAX) {
        WSL_LOG_AS("WSClient_AppendMsg", 0, "message too big, len:%u+%zu", pstLink->uiRecvLen, uiLen);
        return WS_APPEND_TOO_BIG;
    }
    uint64_t ullFilled = (uint64_t)pstLink->uiRecvLen + uiLen;
    /* Room for the bytes and the terminator. */
    if (ullFilled + 1 > pstLink->uiRecvBufSize) {
        uint64_t ullCap = pstLink->uiRecvBufSize;
        // Doubles until the terminator fits as well: from a buffer of 4096, a fill of 10000 needs
        // 10001 and goes through 8192 to 16384. Doubling keeps the number of copies low for
        // messages in many fragments.
        while (ullCap < ullFilled + 1) {
            ullCap *= 2;
        }
        // The cap still holds the data, because ullFilled is at most WS_RECV_MSG_MAX and the extra
        // byte is for the terminator.
        if (ullCap > (uint64_t)WS_RECV_MSG_MAX + 1) {
            ullCap = (uint64_t)WS_RECV_MSG_MAX + 1;
        }
        char *pcNew = (char *)KWOS_MEM_MALLOC_S((size_t)ullCap);
        // The old buffer and its content are untouched here. The too-big result makes
        // WsEvent_Receive end the connection instead of going on with a message that has a gap.
        if (pcNew == nullptr) {
            WSL_LOG_AS("WSClient_AppendMsg", 0, "malloc falied len:%u", (uint32_t)ullCap);
            return WS_APPEND_TOO_BIG;
        }
        // Copied into a new block rather than reallocated, so that the old block can be wiped
        // before it is freed.
        if (pstLink->uiRecvLen != 0) {
            memcpy(pcNew, pstLink->pcRecvBuf, pstLink->uiRecvLen);
        }
        (void)memset_s(pstLink->pcRecvBuf, pstLink->uiRecvBufSize, 0, pstLink->uiRecvLen);
        KWOS_MEM_FREE_D(pstLink->pcRecvBuf);
        pstLink->pcRecvBuf = pcNew;
        pstLink->uiRecvBufSize = (uint32_t)ullCap;
    }
    // An empty fragment may come with a null pvData, which memcpy must not be given.
    if (uiLen != 0) {
        memcpy(pstLink->pcRecvBuf + pstLink->uiRecvLen, pvData, uiLen);
    }
    pstLink->uiRecvLen = (uint32_t)ullFilled;
    // Written only at the end of the message and not counted in uiRecvLen, so the next fragment of
    // an unfinished message joins on directly.
    if (bFinal) {
        pstLink->pcRecvBuf[pstLink->uiRecvLen] = '\0';
    }
    return WS_APPEND_STORED;
}

/* Bytes past uiRecvLen are already zero, so only the filled part is wiped. */
void WsLink_ResetRecv(tagWS_LINK_INFO *pstLink)
{
    if (pstLink->pcRecvBuf != nullptr && pstLink->uiRecvLen != 0) {
        // One byte more than the data, to cover the terminator; the limit below keeps the wipe
        // inside the buffer. The buffer itself stays with the link for the next message.
        size_t uiWipe = (size_t)pstLink->uiRecvLen + 1;
        if (uiWipe > pstLink->uiRecvBufSize) {
            uiWipe = pstLink->uiRecvBufSize;
        }
        (void)memset_s(pstLink->pcRecvBuf, pstLink->uiRecvBufSize, 0, uiWipe);
    }
    pstLink->uiRecvLen = 0;
}

tagWS_RECV_LOAN WsLink_LendRecv(tagWS_LINK_INFO *pstLink)
{
    tagWS_RECV_LOAN stLoan;
    stLoan.pcBuf = pstLink->pcRecvBuf;
    stLoan.uiLen = pstLink->uiRecvLen;
    // From here the loan owns the buffer, and a release or new reservation of the link cannot free
    // it. uiRecvBufSize stays as it is, since WsLink_ReturnRecv brings the same buffer back.
    pstLink->pcRecvBuf = nullptr;
    return stLoan;
}

void WsLink_ReturnRecv(tagWS_LINK_INFO *pstLink, tagWS_RECV_LOAN *pstLoan, bool bCurrent)
{
    if (pstLoan->pcBuf == nullptr) {
        return;
    }
    // In the same reservation nothing can have put another buffer in place, because an append
    // without a buffer is refused and WsLink_Reserve changes the generation. Otherwise the
    // record's size and length may belong to a new link, so the loan is wiped by its own length
    // plus terminator and freed.
    if (bCurrent) {
        pstLink->pcRecvBuf = pstLoan->pcBuf;
        pstLink->uiRecvLen = pstLoan->uiLen;
        WsLink_ResetRecv(pstLink);
    } else {
        (void)memset_s(pstLoan->pcBuf, pstLoan->uiLen + 1, 0, pstLoan->uiLen + 1);
        KWOS_MEM_FREE_SET_NULL(&pstLoan->pcBuf);
    }
    // Makes a second return of the same loan do nothing.
    pstLoan->pcBuf = nullptr;
}

const char *WsLink_RequestPath(const char *pcPath)
{
    // An empty path counts as one byte in WsLink_HandshakeRoom for this reason.
    return pcPath[0] != '\0' ? pcPath : "/";
}

/* libwebsockets' own lines, in the form its client handshake writes them. */
size_t WsLink_HandshakeRoom(const char *pcPath, const char *pcServer)
{
    // Base64 makes 4 characters of every 3 bytes begun: 16 bytes are 6 groups, so 24 characters.
    static const size_t kKeyLen = 24; /* Base64 of 16 random bytes */
    size_t uiServer = strlen(pcServer);
    // The server name is counted twice, for the Host and the Origin line. The strings have to
    // match what libwebsockets sends; if its request lines change, the room worked out here is
    // wrong.
    size_t uiLines = strlen("GET ") + strlen(WsLink_RequestPath(pcPath)) + strlen(" HTTP/1.1\r\n") +
                     strlen("Pragma: no-cache\r\n") + strlen("Cache-Control: no-cache\r\n") +
                     strlen("Host: \r\n") + uiServer + strlen("Origin: http://\r\n") + uiServer +
                     strlen("Upgrade: websocket\r\n") + strlen("Connection: Upgrade\r\n") +
                     strlen("Sec-WebSocket-Key: \r\n") + kKeyLen +
                     strlen("Sec-WebSocket-Protocol: " WS_PROTOCOL_NAME "\r\n") +
                     strlen("Sec-WebSocket-Version: 13\r\n");
    size_t uiBuf = WS_SERV_BUF_SIZE - WS_HANDSHAKE_RESERVED;
    // Answers 0 instead of wrapping to a huge room when a long path and server name use up the
    // buffer by themselves.
    return uiLines < uiBuf ? uiBuf - uiLines : 0;
}

/* Custom handshake lines of the link's type. */
int WsLink_WriteHandshakeHeaders(tagWS_LINK_INFO *pstLink, char **ppcPos, size_t uiRoom, WsSequenceFn pfnSeq)
{
    static const char *const kFunc = "CallBackClientAppendHandshakeHeader";
    // The drawn id is stored in the link, not just sent, so the callbacks report through
    // WsLink_BasicInfo the same id the server was given.
    if (pstLink->acRequestId[0] == '\0') {
        char acSeq[YOM_WS_REQUEST_ID_LEN] = {0};
        (void)pfnSeq(acSeq, sizeof(acSeq));
        int iRet = strcpy_s(pstLink->acRequestId, sizeof(pstLink->acRequestId), acSeq);
        if (iRet != 0) {
            WSL_LOG_AS(kFunc, 0, "secure func return err:%d", iRet);
        }
    }
    WSL_LOG_AS(kFunc, 2, "X-Request-ID:%s link_id:%u len:%u msgType:%d", pstLink->acRequestId,
               pstLink->uiLinkId, (uint32_t)uiRoom, (int)pstLink->wssType);
    if (pstLink->jwtToken != nullptr) {
        WSL_LOG_AS(kFunc, 2, "jwtToken length: %d", (int)strlen(pstLink->jwtToken));
    } else {
        WSL_LOG_AS(kFunc, 2, "jwtToken is null,use empty");
    }
    if (pstLink->ttsToken != nullptr) {
        WSL_LOG_AS(kFunc, 2, "ttsToken length: %d", (int)strlen(pstLink->ttsToken));
    } else {
        WSL_LOG_AS(kFunc, 0, "ttsToken is null,use empty");
    }
    HeaderFields stFields = {pstLink->wssType,
                             pstLink->acToken,
                             pstLink->acRequestId,
                             pstLink->acUserAgent,
                             pstLink->acDeviceId,
                             (int)pstLink->uiConnectionType,
                             pstLink->jwtToken != nullptr ? pstLink->jwtToken : "",
                             pstLink->acUserAgentExt};
    int iResult = 0;
    // Measured before a byte is written, so lines that do not fit leave the buffer and the write
    // position unchanged.
    int iLen = FormatHeaderLines(nullptr, 0, stFields);
    if (!HeaderLinesFit(iLen, uiRoom)) {
        /* Never an upgrade without its credentials: the connection fails. */
        WSL_LOG_AS(kFunc, 0, "header lines do not fit: %d bytes, room %u", iLen, (uint32_t)uiRoom);
        iResult = -1;
    } else if (WriteHeaderLines(*ppcPos, uiRoom, iLen, stFields) != 0) {
        WSL_LOG_AS(kFunc, 0, "malloc failed, len:%d", iLen);
        iResult = -1;
    } else {
        *ppcPos += iLen;
    }
    // Tested last and on its own: the lines may already stand in the buffer, but the -1 makes
    // libwebsockets drop the handshake, so they are not sent.
    if (pstLink->acUserAgent[0] == '\0') {
        WSL_LOG_AS(kFunc, 0, "acUserAgent len is 0");
        iResult = -1;
    }
    return iResult;
}

int WsLink_HeartbeatText(int32_t iWssType, char *pcBuf, size_t uiSize, WsSequenceFn pfnSeq)
{
    if (uiSize == 0) {
        return -1;
    }
    (void)memset_s(pcBuf, uiSize, 0, uiSize);
    // This type's beat is a fixed text without a sequence, so pfnSeq is not called for it.
    if (iWssType == WSS_PVX) {
        return strcpy_s(pcBuf, uiSize, "{\"action\":\"PING\"}") == 0 ? 0 : -1;
    }
    char acSeq[WS_SEQUENCE_LEN] = {0};
    (void)pfnSeq(acSeq, sizeof(acSeq));
    // sprintf_s answers a negative number when the text does not fit, and the heartbeat step then
    // skips this beat.
    return sprintf_s(pcBuf, uiSize, "{\"action\":\"HeartBeat\",\"sequence\":\"%s\"}", acSeq) < 0 ? -1 : 0;
}

/* One text frame through lws_write, with the room libwebsockets needs in front. */
int WsLink_SendText(struct lws *wsi, const char *pcData, size_t uiLen)
{
    static const char *const kFunc = "sendMsgToWs";
    // No empty frame is sent, and 0 lets the connection go on.
    if (uiLen == 0) {
        WSL_LOG_AS(kFunc, 0, "uiLen is 0");
        return 0;
    }
    // lws_write puts the frame header into the LWS_PRE bytes before the pointer it is given, so
    // these must belong to the same block.
    size_t uiSize = uiLen + LWS_PRE;
    unsigned char *pucBuf = (unsigned char *)KWOS_MEM_MALLOC_S(uiSize);
    // 0 although nothing was sent: the callers close the connection on any other value, and only a
    // failed write is meant to do that.
    if (pucBuf == nullptr) {
        WSL_LOG_AS(kFunc, 0, "malloc failed, len:%u", (uint32_t)uiLen);
        return 0;
    }
    int iRet = memcpy_s(pucBuf + LWS_PRE, uiLen, pcData, uiLen);
    if (iRet != 0) {
        WSL_LOG_AS(kFunc, 0, "memcpy failed ret:%d", iRet);
        KWOS_MEM_FREE_D(pucBuf);
        return 0;
    }
    int n = lws_write(wsi, pucBuf + LWS_PRE, uiLen, LWS_WRITE_TEXT);
    (void)memset_s(pucBuf, uiSize, 0, uiSize);
    KWOS_MEM_FREE_D(pucBuf);
    if (n < 0) {
        WSL_LOG_AS(kFunc, 0, "n:%d", n);
        return -1;
    }
    // A frame written in part cannot be taken up again from here, so it is treated like a failed
    // write and ends the connection.
    if ((size_t)n < uiLen) {
        WSL_LOG_AS(kFunc, 0, "n:%d uiLen:%d", n, (int)uiLen);
        return -1;
    }
    return 0;
}

uint64_t WsLink_NowMs(void)
{
    return KWOS_GetSysRunTimeEx();
}

tagWS_MSG_ENTRY WsLink_NewEntry(const WsMsgString &strMsg, uint32_t uiLinkId)
{
    tagWS_MSG_ENTRY stEntry;
    stEntry.msg = strMsg;
    // Stamped with the same clock that WsLink_PurgePending reads; ages would mean nothing if the
    // two differed.
    stEntry.ullEnqueueMs = WsLink_NowMs();
    stEntry.uiLinkId = uiLinkId;
    return stEntry;
}

void WsLink_PurgePendingAt(WsMsgList *pList, uint64_t ullNowMs)
{
    // Entries are added at the back with rising times, so the first one young enough ends the
    // search. An entry whose age is exactly WS_PENDING_MAX_AGE_MS has expired.
    while (!pList->empty()) {
        const tagWS_MSG_ENTRY &stFront = pList->front();
        /* An entry from the future (cannot happen on this clock) counts as expired. */
        if (stFront.ullEnqueueMs <= ullNowMs && ullNowMs - stFront.ullEnqueueMs < WS_PENDING_MAX_AGE_MS) {
            break;
        }
        pList->pop_front();
    }
}

void WsLink_PurgePending(WsMsgList *pList)
{
    WsLink_PurgePendingAt(pList, WsLink_NowMs());
}

void WsLink_AppendPending(WsMsgList *pList, tagWS_MSG_ENTRY &&stEntry)
{
    WsLink_PurgePending(pList);
    // Must come before the loop below, which would otherwise throw out the whole queue for a
    // message that can never fit.
    if (stEntry.msg.size() > WS_QUEUE_MAX_BYTES) {
        WSL_LOG(YOM_LOG_ERROR, "pending message of %zu bytes over %u: dropped", stEntry.msg.size(),
                WS_QUEUE_MAX_BYTES);
        return;
    }
    uint32_t uiDropped = 0;
    // The newest message wins. With a limit of 100 bytes, two entries of 40 and a new one of 30
    // make 110, so the oldest goes and 70 remain. The dropped entries may belong to other links of
    // the type.
    while (!pList->empty() && pList->bytes() + stEntry.msg.size() > WS_QUEUE_MAX_BYTES) {
        pList->pop_front();
        uiDropped++;
    }
    if (uiDropped != 0) {
        WSL_LOG(YOM_LOG_ERROR, "pending queue over %u bytes: %u oldest dropped", WS_QUEUE_MAX_BYTES, uiDropped);
    }
    pList->push_back(std::move(stEntry));
}

bool WsLink_QueueOnLink(tagWS_LINK_INFO *pstLink, tagWS_MSG_ENTRY &&stEntry)
{
    // Unlike the pending queue, a full link queue keeps the old messages and refuses the new one.
    // Once set, uiSendQueueFull refuses all later sends even after the queue has drained;
    // ClearLinkState resets it.
    if (pstLink->uiSendQueueFull == 0 &&
        pstLink->sendBufferList.bytes() + stEntry.msg.size() <= WS_QUEUE_MAX_BYTES) {
        pstLink->sendBufferList.push_back(std::move(stEntry));
        return true;
    }
    // The flag also limits the log to one line per reservation. The refused entry has not been
    // moved from.
    if (pstLink->uiSendQueueFull == 0) {
        WSL_LOG(YOM_LOG_ERROR, "send queue of linkid:%u over %u bytes: sends dropped", pstLink->uiLinkId,
                WS_QUEUE_MAX_BYTES);
        pstLink->uiSendQueueFull = 1;
    }
    return false;
}

bool WsLink_TakePending(WsMsgList *pList, uint32_t uiLinkId, WsMsgString *pOut)
{
    WsLink_PurgePending(pList);
    for (auto it = pList->begin(); it != pList->end(); ++it) {
        // Takes the first match from the front, so one link's messages keep their order; entries
        // for other links are passed over and stay where they are.
        if (it->uiLinkId == uiLinkId) {
            pOut->swap(it->msg);
            pList->erase(it);
            return true;
        }
    }
    return false;
}

bool WsLink_TakeNext(tagWS_LINK_INFO *pstLink, WsMsgList *pPending, WsMsgString *pOut)
{
    // Pending messages go before the link's own list, whatever their times. The own list is not
    // touched until no pending entry bears this id.
    if (pPending != nullptr && WsLink_TakePending(pPending, pstLink->uiLinkId, pOut)) {
        return true;
    }
    if (pstLink->sendBufferList.empty()) {
        return false;
    }
    pOut->swap(pstLink->sendBufferList.front().msg);
    pstLink->sendBufferList.pop_front();
    return true;
}
