/* The loopback CONNECT relay: registrations, the acceptor and one thread per
 * connection (read the CONNECT, check it, make the real CONNECT, answer,
 * copy bytes both ways). */
#include "ws_relay.h"

#include "ws_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kHeadMax = 4096;           /* libwebsockets' CONNECT fits 256 bytes */
constexpr size_t kTokenMax = 128;           /* Base64 of the longest credentials libwebsockets sends */
constexpr size_t kHostMax = 255;
constexpr size_t kPumpBufLen = 16384;
constexpr int kReapMs = 250;                /* the acceptor joins finished connections this often */
constexpr uint32_t kRoutineMarginMs = 1000; /* the answer reaches libwebsockets before its wait ends */
constexpr uint32_t kRoutineMinMs = 500;
/* A link not established by its handshake limit is given up: a CONNECT that
 * takes longer serves nobody, and a stop waits for it at most that long. */
constexpr uint64_t kRoutineMaxMs = (WS_HANDSHAKE_LIMIT_SEC - 1u) * 1000u;
constexpr size_t kCredLen = WS_RELAY_USER_LEN + 1 + WS_RELAY_PASSWORD_LEN; /* "user:password" */

const char kAnswer200[] = "HTTP/1.1 200 Connection established\r\n\r\n";
const char kAnswer400[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kAnswer403[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kAnswer407[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"yom-relay\"\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";
const char kAnswer502[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct RelayTarget {
    std::string host;
    uint32_t port;
    uint32_t count;
};

struct RelayReg {
    bool bUsed = false;
    char acCred[kCredLen + 1] = {}; /* "user:password" */
    tagHTTP_S_ENCRYPTED_PROXY_PARAM stProxy{};
    uint32_t uiRoutineMs = 0;
    std::vector<RelayTarget> targets;
};

struct RelayConn {
    int iClient = -1;
    int iWake = -1; /* of its run */
    KWOS_THREAD_T hThread = 0;
    std::atomic<bool> bDone{false};
};

/* One start of the relay: its sockets and its threads. A stopped run is
 * woken and set aside until its threads are joined. */
struct RelayRun {
    int iListen = -1;
    int iWake = -1; /* readable once the run is stopping: every thread of it polls it */
    KWOS_THREAD_T hAcceptor = 0;
    std::atomic<bool> bEnded{false};             /* the acceptor has joined its connections */
    std::list<std::unique_ptr<RelayConn>> conns; /* the acceptor's alone */
};

/* What a connection thread needs of its registration, copied under the lock. */
struct RelayGrant {
    uint32_t uiAdapter = 0;
    int32_t iType = 0;
    tagHTTP_S_ENCRYPTED_PROXY_PARAM stProxy{};
    uint32_t uiRoutineMs = 0;
};

/* Forgets a registration, its secrets wiped. */
void WipeReg(RelayReg *pstReg)
{
    (void)memset_s(pstReg->acCred, sizeof(pstReg->acCred), 0, sizeof(pstReg->acCred));
    (void)memset_s(&pstReg->stProxy, sizeof(pstReg->stProxy), 0, sizeof(pstReg->stProxy));
    pstReg->targets.clear();
    pstReg->uiRoutineMs = 0;
    pstReg->bUsed = false;
}

void StopRun();
void JoinStopped(bool bAll);

struct RelayState {
    /* The run and the stopped runs; held only for moments (never across a
     * join), never by the relay's threads. */
    WsMutex life;
    WsMutex join;  /* one full join at a time, so each returns with every stopped run joined */
    WsMutex mutex; /* the registrations */
    RelayReg regs[WS_RELAY_ADAPTERS][WS_TYPE_COUNT];
    uint32_t uiRegCount = 0;
    std::unique_ptr<RelayRun> run;                  /* the running relay, or none */
    std::vector<std::unique_ptr<RelayRun>> stopped; /* woken, threads still to be joined */
    std::atomic<uint16_t> usPort{0};

    RelayState() = default;
    /* A library unloaded with the relay still running leaves no thread in
     * unmapped code. */
    ~RelayState()
    {
        {
            WsMutexGuard stLife(life.get());
            StopRun();
        }
        JoinStopped(true);
    }
    RelayState(const RelayState &) = delete;
    RelayState &operator=(const RelayState &) = delete;
};

/* The one relay of the process. */
RelayState &State()
{
    static RelayState s_stState;
    return s_stState;
}

/* ---- the CONNECT ---- */

enum HeadResult { HEAD_OK, HEAD_CLOSED, HEAD_TIMEOUT, HEAD_TOO_LONG, HEAD_STOP };

/* Reads up to and through the blank line of the CONNECT into pcHead
 * (kHeadMax + 1 bytes, NUL-terminated) before the deadline; bytes behind it
 * go to *pstrExtra. */
HeadResult ReadHead(int iClient, int iWake, char *pcHead, size_t *puiHeadLen, std::string *pstrExtra)
{
    const uint64_t ullDeadline = KWOS_GetSysRunTimeEx() + WS_RELAY_CONNECT_WAIT_MS;
    size_t uiLen = 0;
    for (;;) {
        const char *pcEnd = static_cast<const char *>(memmem(pcHead, uiLen, "\r\n\r\n", 4));
        if (pcEnd != nullptr) {
            *puiHeadLen = static_cast<size_t>(pcEnd - pcHead) + 4;
            pstrExtra->assign(pcHead + *puiHeadLen, uiLen - *puiHeadLen);
            pcHead[*puiHeadLen] = '\0';
            return HEAD_OK;
        }
        if (uiLen >= kHeadMax) {
            return HEAD_TOO_LONG;
        }
        uint64_t ullNow = KWOS_GetSysRunTimeEx();
        if (ullNow >= ullDeadline) {
            return HEAD_TIMEOUT;
        }
        pollfd astFds[2] = {{iClient, POLLIN, 0}, {iWake, POLLIN, 0}};
        int iRet = poll(astFds, 2, static_cast<int>(ullDeadline - ullNow));
        if (iRet < 0 && errno != EINTR) {
            return HEAD_CLOSED;
        }
        if (astFds[1].revents != 0) {
            return HEAD_STOP;
        }
        if (iRet <= 0 || astFds[0].revents == 0) {
            continue;
        }
        ssize_t iRead = recv(iClient, pcHead + uiLen, kHeadMax - uiLen, 0);
        if (iRead == 0 || (iRead < 0 && errno != EAGAIN && errno != EINTR)) {
            return HEAD_CLOSED;
        }
        if (iRead > 0) {
            uiLen += static_cast<size_t>(iRead);
        }
    }
}

/* Leading and trailing blanks of [pcBegin, pcEnd) dropped. */
void TrimBlanks(const char **ppcBegin, const char **ppcEnd)
{
    while (*ppcBegin < *ppcEnd && (**ppcBegin == ' ' || **ppcBegin == '\t')) {
        ++*ppcBegin;
    }
    while (*ppcEnd > *ppcBegin && ((*ppcEnd)[-1] == ' ' || (*ppcEnd)[-1] == '\t')) {
        --*ppcEnd;
    }
}

/* The request line "CONNECT host:port HTTP/1.x": host and port. */
bool ParseRequestLine(const char *pcLine, const char *pcEnd, std::string *pstrHost, uint32_t *puiPort)
{
    static const char kMethod[] = "CONNECT ";
    const size_t uiMethod = sizeof(kMethod) - 1;
    if (static_cast<size_t>(pcEnd - pcLine) <= uiMethod || std::memcmp(pcLine, kMethod, uiMethod) != 0) {
        return false;
    }
    const char *pcAuth = pcLine + uiMethod;
    const char *pcSpace = static_cast<const char *>(std::memchr(pcAuth, ' ', static_cast<size_t>(pcEnd - pcAuth)));
    if (pcSpace == nullptr) {
        return false;
    }
    std::string strVersion(pcSpace + 1, pcEnd);
    if (strVersion != "HTTP/1.1" && strVersion != "HTTP/1.0") {
        return false;
    }
    std::string strAuth(pcAuth, pcSpace);
    size_t uiColon = strAuth.rfind(':');
    if (uiColon == std::string::npos || uiColon == 0 || uiColon > kHostMax || uiColon + 1 == strAuth.size() ||
        strAuth.size() - uiColon - 1 > 5) {
        return false;
    }
    uint32_t uiPort = 0;
    for (size_t i = uiColon + 1; i < strAuth.size(); ++i) {
        if (strAuth[i] < '0' || strAuth[i] > '9') {
            return false;
        }
        uiPort = uiPort * 10 + static_cast<uint32_t>(strAuth[i] - '0');
    }
    if (uiPort == 0 || uiPort > 65535) {
        return false;
    }
    *pstrHost = strAuth.substr(0, uiColon);
    *puiPort = uiPort;
    return true;
}

/* The decoded credentials of the first Proxy-Authorization header with the
 * Basic scheme (name and scheme compared without regard to case) into pucCred
 * (kTokenMax bytes, zeroed by the caller); their length, 0 when there are
 * none. */
size_t ParseCredentials(const char *pcLine, const char *pcHeadEnd, unsigned char *pucCred)
{
    static const char kName[] = "proxy-authorization";
    while (pcLine < pcHeadEnd) {
        const char *pcEol = static_cast<const char *>(memmem(pcLine, static_cast<size_t>(pcHeadEnd - pcLine), "\r\n", 2));
        if (pcEol == nullptr || pcEol == pcLine) {
            return 0;
        }
        const char *pcColon = static_cast<const char *>(std::memchr(pcLine, ':', static_cast<size_t>(pcEol - pcLine)));
        const char *pcName = pcLine;
        const char *pcNameEnd = pcColon != nullptr ? pcColon : pcLine;
        TrimBlanks(&pcName, &pcNameEnd);
        if (pcColon != nullptr && static_cast<size_t>(pcNameEnd - pcName) == sizeof(kName) - 1 &&
            strncasecmp(pcName, kName, sizeof(kName) - 1) == 0) {
            const char *pcValue = pcColon + 1;
            const char *pcValueEnd = pcEol;
            TrimBlanks(&pcValue, &pcValueEnd);
            if (pcValueEnd - pcValue <= 6 || strncasecmp(pcValue, "basic", 5) != 0 ||
                (pcValue[5] != ' ' && pcValue[5] != '\t')) {
                return 0;
            }
            const char *pcToken = pcValue + 5;
            TrimBlanks(&pcToken, &pcValueEnd);
            size_t uiToken = static_cast<size_t>(pcValueEnd - pcToken);
            if (uiToken == 0 || uiToken > kTokenMax || uiToken % 4 != 0) {
                return 0;
            }
            int iLen = EVP_DecodeBlock(pucCred, reinterpret_cast<const unsigned char *>(pcToken), static_cast<int>(uiToken));
            if (iLen <= 0) {
                return 0;
            }
            size_t uiLen = static_cast<size_t>(iLen);
            for (const char *p = pcValueEnd; p > pcToken && p[-1] == '=' && uiLen > 0; --p) {
                --uiLen;
            }
            return uiLen;
        }
        pcLine = pcEol + 2;
    }
    return 0;
}

/* The registration whose credentials these are, every registration
 * compared in full so that the time taken tells nothing; false for none. */
bool MatchCredentials(RelayState &stState, const unsigned char *pucCred, size_t uiLen, uint32_t *puiAdapter,
                      int32_t *piType)
{
    bool bFound = false;
    for (uint32_t a = 0; a < WS_RELAY_ADAPTERS; ++a) {
        for (int32_t t = 0; t < WS_TYPE_COUNT; ++t) {
            const RelayReg &stReg = stState.regs[a][t];
            bool bSame = CRYPTO_memcmp(pucCred, stReg.acCred, kCredLen) == 0;
            if (stReg.bUsed && uiLen == kCredLen && bSame) {
                bFound = true;
                *puiAdapter = a;
                *piType = t;
            }
        }
    }
    return bFound;
}

/* The entry of host:port (the host compared without regard to case). */
template <typename Targets>
auto FindTarget(Targets &targets, const char *pcHost, uint32_t uiPort) -> decltype(targets.begin())
{
    auto it = targets.begin();
    while (it != targets.end() && (it->port != uiPort || strcasecmp(it->host.c_str(), pcHost) != 0)) {
        ++it;
    }
    return it;
}

/* Whether a link of the registration is connecting to host:port. */
bool HasTarget(const RelayReg &stReg, const std::string &strHost, uint32_t uiPort)
{
    return FindTarget(stReg.targets, strHost.c_str(), uiPort) != stReg.targets.end();
}

/* A type's registration when it has one; the caller holds the mutex. */
RelayReg *UsedReg(uint32_t uiAdapter, int32_t iWssType)
{
    RelayReg &stReg = State().regs[uiAdapter][iWssType];
    return stReg.bUsed ? &stReg : nullptr;
}

enum Verdict { VERDICT_GRANTED, VERDICT_BAD_REQUEST, VERDICT_NO_CREDENTIALS, VERDICT_OTHER_TARGET };

/* Checks a CONNECT head; on success fills the grant and the target. The
 * head holds credentials: the caller wipes it. */
Verdict Judge(const char *pcHead, size_t uiHeadLen, RelayGrant *pstGrant, std::string *pstrHost, uint32_t *puiPort)
{
    if (std::memchr(pcHead, '\0', uiHeadLen) != nullptr) {
        return VERDICT_BAD_REQUEST;
    }
    const char *pcHeadEnd = pcHead + uiHeadLen;
    const char *pcEol = static_cast<const char *>(memmem(pcHead, uiHeadLen, "\r\n", 2));
    if (pcEol == nullptr || !ParseRequestLine(pcHead, pcEol, pstrHost, puiPort)) {
        return VERDICT_BAD_REQUEST;
    }
    unsigned char aucCred[kTokenMax] = {0};
    size_t uiCred = ParseCredentials(pcEol + 2, pcHeadEnd, aucCred);
    RelayState &stState = State();
    WsMutexGuard stGuard(stState.mutex.get());
    bool bFound = MatchCredentials(stState, aucCred, uiCred, &pstGrant->uiAdapter, &pstGrant->iType);
    (void)memset_s(aucCred, sizeof(aucCred), 0, sizeof(aucCred));
    if (!bFound) {
        return VERDICT_NO_CREDENTIALS;
    }
    const RelayReg &stReg = stState.regs[pstGrant->uiAdapter][pstGrant->iType];
    if (!HasTarget(stReg, *pstrHost, *puiPort)) {
        return VERDICT_OTHER_TARGET;
    }
    pstGrant->stProxy = stReg.stProxy;
    pstGrant->uiRoutineMs = stReg.uiRoutineMs;
    return VERDICT_GRANTED;
}

/* ---- the tunnel ---- */

/* One send of a whole short answer; false when it did not all go. */
bool SendAnswer(int iFd, const char *pcText, size_t uiLen)
{
    return send(iFd, pcText, uiLen, MSG_NOSIGNAL) == static_cast<ssize_t>(uiLen);
}

/* One direction of a tunnel: bytes read from one socket, waiting to be
 * written to the other. */
struct PumpDir {
    int iFrom;
    int iTo;
    std::vector<char> buf;
    size_t uiLen = 0;
    size_t uiOff = 0;
    bool Empty() const { return uiOff == uiLen; }
};

/* Moves what can be moved in one direction after a poll; false when its
 * source has ended or either socket failed. */
bool PumpStep(PumpDir *pstDir, short sFromEvents, short sToEvents)
{
    if (!pstDir->Empty() && (sToEvents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        ssize_t iSent = send(pstDir->iTo, pstDir->buf.data() + pstDir->uiOff, pstDir->uiLen - pstDir->uiOff, MSG_NOSIGNAL);
        if (iSent < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        if (iSent > 0) {
            pstDir->uiOff += static_cast<size_t>(iSent);
        }
    }
    if (pstDir->Empty() && (sFromEvents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        ssize_t iRead = recv(pstDir->iFrom, pstDir->buf.data(), pstDir->buf.size(), 0);
        if (iRead == 0 || (iRead < 0 && errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        if (iRead > 0) {
            pstDir->uiLen = static_cast<size_t>(iRead);
            pstDir->uiOff = 0;
        }
    }
    return true;
}

/* Copies bytes both ways until either side ends or fails, or the relay
 * stops. strPending goes to the upstream first. */
void Pump(int iClient, int iUpstream, int iWake, const std::string &strPending)
{
    PumpDir astDir[2] = {{iClient, iUpstream, std::vector<char>(kPumpBufLen)},
                         {iUpstream, iClient, std::vector<char>(kPumpBufLen)}};
    if (!strPending.empty()) {
        astDir[0].buf.assign(strPending.begin(), strPending.end());
        astDir[0].buf.resize(std::max(kPumpBufLen, strPending.size()));
        astDir[0].uiLen = strPending.size();
    }
    for (;;) {
        pollfd astFds[3] = {{iClient, 0, 0}, {iUpstream, 0, 0}, {iWake, POLLIN, 0}};
        for (int d = 0; d < 2; ++d) {
            /* a direction reads its source only once it has written all it read */
            pollfd &stFrom = astFds[d];
            pollfd &stTo = astFds[1 - d];
            if (astDir[d].Empty()) {
                stFrom.events |= POLLIN;
            } else {
                stTo.events |= POLLOUT;
            }
        }
        if (poll(astFds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (astFds[2].revents != 0) {
            return;
        }
        if (!PumpStep(&astDir[0], astFds[0].revents, astFds[1].revents) ||
            !PumpStep(&astDir[1], astFds[1].revents, astFds[0].revents)) {
            return;
        }
    }
}

/* The real CONNECT through the type's proxy: the tunnel's socket, or -1
 * with the failure logged. */
int ConnectThroughProxy(const RelayGrant &stGrant, const std::string &strHost, uint32_t uiPort)
{
    tagHTTP_S_PROXY_PARAM stPlain;
    if (WsProxy_Decrypt(&stGrant.stProxy, &stPlain) != 0) {
        WsProxy_Wipe(&stPlain);
        WSL_LOG(YOM_LOG_ERROR, "relay: the proxy of adapter %u type %d cannot be decrypted", stGrant.uiAdapter,
                stGrant.iType);
        return -1;
    }
    std::string strProxyIp(stPlain.ip, strnlen(stPlain.ip, sizeof(stPlain.ip)));
    uint32_t uiProxyPort = stPlain.port;
    WsProxy_Wipe(&stPlain);
    int iSocket = -1;
    int iStatus = 0;
    int iRet = yom_http_proxy_connect(strProxyIp.c_str(), uiProxyPort, strHost.c_str(), uiPort, stGrant.uiRoutineMs,
                                      &iSocket, &iStatus);
    if (iRet != YOM_PROXY_CONNECT_OK) {
        WSL_LOG(YOM_LOG_ERROR, "relay: CONNECT for adapter %u type %d failed: result %d, proxy status %d",
                stGrant.uiAdapter, stGrant.iType, iRet, iStatus);
        return -1;
    }
    return iSocket;
}

/* One client connection from its first byte to its close. */
void ServeConnection(int iClient, int iWake)
{
    char acHead[kHeadMax + 1] = {0};
    size_t uiHeadLen = 0;
    std::string strExtra;
    HeadResult enHead = ReadHead(iClient, iWake, acHead, &uiHeadLen, &strExtra);
    if (enHead != HEAD_OK) {
        (void)memset_s(acHead, sizeof(acHead), 0, sizeof(acHead));
        if (enHead == HEAD_TOO_LONG) {
            (void)SendAnswer(iClient, kAnswer400, sizeof(kAnswer400) - 1);
        }
        WSL_LOG(YOM_LOG_WARN, "relay: connection closed before a whole CONNECT (%s)",
                enHead == HEAD_TIMEOUT ? "time-out" : enHead == HEAD_TOO_LONG ? "too long" : "closed");
        return;
    }
    RelayGrant stGrant;
    std::string strHost;
    uint32_t uiPort = 0;
    Verdict enVerdict = Judge(acHead, uiHeadLen, &stGrant, &strHost, &uiPort);
    (void)memset_s(acHead, sizeof(acHead), 0, sizeof(acHead));
    switch (enVerdict) {
        case VERDICT_GRANTED: break;
        case VERDICT_BAD_REQUEST:
            WSL_LOG(YOM_LOG_WARN, "relay: refused a request that is not a CONNECT");
            (void)SendAnswer(iClient, kAnswer400, sizeof(kAnswer400) - 1);
            return;
        case VERDICT_NO_CREDENTIALS:
            WSL_LOG(YOM_LOG_WARN, "relay: refused a CONNECT without valid credentials");
            (void)SendAnswer(iClient, kAnswer407, sizeof(kAnswer407) - 1);
            return;
        case VERDICT_OTHER_TARGET:
            WSL_LOG(YOM_LOG_WARN, "relay: refused a CONNECT of adapter %u type %d to a target none of its links "
                    "is connecting to", stGrant.uiAdapter, stGrant.iType);
            (void)SendAnswer(iClient, kAnswer403, sizeof(kAnswer403) - 1);
            return;
    }
    WSL_LOG(YOM_LOG_INFO, "relay: CONNECT of adapter %u type %d taken, calling the proxy", stGrant.uiAdapter,
            stGrant.iType);
    int iUpstream = ConnectThroughProxy(stGrant, strHost, uiPort);
    (void)memset_s(&stGrant.stProxy, sizeof(stGrant.stProxy), 0, sizeof(stGrant.stProxy));
    if (iUpstream < 0) {
        (void)SendAnswer(iClient, kAnswer502, sizeof(kAnswer502) - 1);
        return;
    }
    /* libwebsockets reads the answer with one recv and drops whatever else
     * that read brings: the whole answer in one write, nothing behind it. */
    if (SendAnswer(iClient, kAnswer200, sizeof(kAnswer200) - 1)) {
        WSL_LOG(YOM_LOG_INFO, "relay: tunnel of adapter %u type %d established", stGrant.uiAdapter, stGrant.iType);
        Pump(iClient, iUpstream, iWake, strExtra);
        WSL_LOG(YOM_LOG_INFO, "relay: tunnel of adapter %u type %d ended", stGrant.uiAdapter, stGrant.iType);
    }
    (void)close(iUpstream);
}

/* Thread of one accepted connection. */
void *ConnectionThread(void *pvConn)
{
    RelayConn *pstConn = static_cast<RelayConn *>(pvConn);
    (void)KWOS_PthreadSetName("websocketrelay");
    ServeConnection(pstConn->iClient, pstConn->iWake);
    (void)close(pstConn->iClient);
    pstConn->bDone.store(true);
    return nullptr;
}

/* Joins the connection threads that have ended (all of them with bAll). */
void ReapConnections(RelayRun *pstRun, bool bAll)
{
    for (auto it = pstRun->conns.begin(); it != pstRun->conns.end();) {
        if (bAll || (*it)->bDone.load()) {
            (void)KWOS_PthreadJoin((*it)->hThread);
            it = pstRun->conns.erase(it);
        } else {
            ++it;
        }
    }
}

/* Starts a thread for one accepted connection, or closes it when the relay
 * has as many as it takes. */
void TakeConnection(RelayRun *pstRun, int iClient)
{
    if (pstRun->conns.size() >= WS_RELAY_CONNECTIONS_MAX) {
        WSL_LOG(YOM_LOG_WARN, "relay: %u connections already, one more closed", WS_RELAY_CONNECTIONS_MAX);
        (void)close(iClient);
        return;
    }
    std::unique_ptr<RelayConn> pstConn(new RelayConn());
    pstConn->iClient = iClient;
    pstConn->iWake = pstRun->iWake;
    if (KWOS_PthreadCreate(&pstConn->hThread, nullptr, ConnectionThread, pstConn.get()) != 0) {
        WSL_LOG(YOM_LOG_ERROR, "relay: no thread for a connection");
        (void)close(iClient);
        return;
    }
    pstRun->conns.push_back(std::move(pstConn));
}

/* Accepts connections and joins the finished ones until the relay stops. */
void *AcceptorThread(void *pvRun)
{
    (void)KWOS_PthreadSetName("websocketrelay");
    RelayRun *pstRun = static_cast<RelayRun *>(pvRun);
    for (;;) {
        pollfd astFds[2] = {{pstRun->iListen, POLLIN, 0}, {pstRun->iWake, POLLIN, 0}};
        int iRet = poll(astFds, 2, kReapMs);
        if (astFds[1].revents != 0 || (iRet < 0 && errno != EINTR)) {
            break;
        }
        ReapConnections(pstRun, false);
        if (iRet > 0 && astFds[0].revents != 0) {
            int iClient = accept4(pstRun->iListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (iClient >= 0) {
                TakeConnection(pstRun, iClient);
            } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                /* out of descriptors, say: wait a little instead of spinning */
                pollfd stWake = {pstRun->iWake, POLLIN, 0};
                (void)poll(&stWake, 1, kReapMs);
            }
        }
    }
    ReapConnections(pstRun, true);
    pstRun->bEnded.store(true);
    return nullptr;
}

/* ---- start and stop ---- */

/* Closes a descriptor once. */
void CloseFd(int *piFd)
{
    if (*piFd >= 0) {
        (void)close(*piFd);
        *piFd = -1;
    }
}

/* Listens on 127.0.0.1 and starts the acceptor, the life mutex held. 0, or
 * 1 with nothing left. */
uint32_t StartRun()
{
    RelayState &stState = State();
    if (stState.run) {
        return 0;
    }
    std::unique_ptr<RelayRun> pstRun(new RelayRun());
    pstRun->iListen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    pstRun->iWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uiAddrLen = sizeof(stAddr);
    if (pstRun->iListen < 0 || pstRun->iWake < 0 ||
        bind(pstRun->iListen, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)) != 0 ||
        listen(pstRun->iListen, static_cast<int>(WS_RELAY_CONNECTIONS_MAX)) != 0 ||
        getsockname(pstRun->iListen, reinterpret_cast<sockaddr *>(&stAddr), &uiAddrLen) != 0 ||
        KWOS_PthreadCreate(&pstRun->hAcceptor, nullptr, AcceptorThread, pstRun.get()) != 0) {
        WSL_LOG(YOM_LOG_ERROR, "relay: cannot start: %d", errno);
        CloseFd(&pstRun->iListen);
        CloseFd(&pstRun->iWake);
        return 1;
    }
    stState.usPort.store(ntohs(stAddr.sin_port));
    stState.run = std::move(pstRun);
    WSL_LOG(YOM_LOG_INFO, "relay listening on 127.0.0.1:%u", static_cast<unsigned>(ntohs(stAddr.sin_port)));
    return 0;
}

/* Stops the running relay, the life mutex held, without waiting: its port
 * stops listening, every thread of it is woken (a connection in its CONNECT
 * or its tunnel ends at once, one waiting for the real CONNECT when that
 * returns, within its time-out) and the run waits to be joined. */
void StopRun()
{
    RelayState &stState = State();
    if (!stState.run) {
        return;
    }
    uint64_t ullOne = 1;
    (void)!write(stState.run->iWake, &ullOne, sizeof(ullOne));
    /* The descriptor stays open until the acceptor is joined: closed now, its
     * number could be reused under the acceptor's poll. */
    (void)shutdown(stState.run->iListen, SHUT_RDWR);
    stState.usPort.store(0);
    stState.stopped.push_back(std::move(stState.run));
    WSL_LOG(YOM_LOG_INFO, "relay stopped");
}

/* Takes the stopped runs out (with bAll; else only those whose threads have
 * ended, which takes no time), joins them and closes their sockets. */
void JoinRuns(bool bAll)
{
    RelayState &stState = State();
    std::vector<std::unique_ptr<RelayRun>> runs;
    {
        WsMutexGuard stLife(stState.life.get());
        for (auto it = stState.stopped.begin(); it != stState.stopped.end();) {
            if (bAll || (*it)->bEnded.load()) {
                runs.push_back(std::move(*it));
                it = stState.stopped.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::unique_ptr<RelayRun> &pstRun : runs) {
        (void)KWOS_PthreadJoin(pstRun->hAcceptor);
        CloseFd(&pstRun->iListen);
        CloseFd(&pstRun->iWake);
    }
}

/* JoinRuns; a full join holds the join mutex, so that it returns only with
 * every stopped run joined, also one another call took out. */
void JoinStopped(bool bAll)
{
    if (!bAll) {
        JoinRuns(false);
        return;
    }
    WsMutexGuard stJoin(State().join.get());
    JoinRuns(true);
}

/* An adapter and a type a registration can have. */
bool RegArgsOk(uint32_t uiAdapter, int32_t iWssType)
{
    return uiAdapter < WS_RELAY_ADAPTERS && WsService_TypeOk(iWssType);
}

/* Wipes a user and password drawn for a registration. */
void WipeCredentials(char *pcUser, size_t uiUserSize, char *pcPassword, size_t uiPasswordSize)
{
    (void)memset_s(pcUser, uiUserSize, 0, uiUserSize);
    (void)memset_s(pcPassword, uiPasswordSize, 0, uiPasswordSize);
}

/* A host as a connect record gives it: 1 to 255 bytes, no blank or control. */
bool HostOk(const char *pcHost)
{
    if (pcHost == nullptr) {
        return false;
    }
    size_t uiLen = strnlen(pcHost, kHostMax + 1);
    if (uiLen == 0 || uiLen > kHostMax) {
        return false;
    }
    for (size_t i = 0; i < uiLen; ++i) {
        unsigned char c = static_cast<unsigned char>(pcHost[i]);
        if (c <= ' ' || c == 0x7F) {
            return false;
        }
    }
    return true;
}

} // namespace

uint32_t WsRelay_Register(uint32_t uiAdapter, int32_t iWssType, const tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstProxy,
                          uint32_t uiLwsWaitSec, char *pcText, size_t uiSize)
{
    if (!RegArgsOk(uiAdapter, iWssType) || pstProxy == nullptr || pcText == nullptr || uiSize < WS_RELAY_TEXT_LEN) {
        WSL_LOG(YOM_LOG_ERROR, "param is invalid");
        return 1;
    }
    char acUser[WS_RELAY_USER_LEN + 1] = {0};
    char acPassword[WS_RELAY_PASSWORD_LEN + 1] = {0};
    if (KWOS_Gen_Sequence(acUser, sizeof(acUser)) != 0 || KWOS_Gen_Sequence(acPassword, sizeof(acPassword)) != 0) {
        WipeCredentials(acUser, sizeof(acUser), acPassword, sizeof(acPassword));
        WSL_LOG(YOM_LOG_ERROR, "relay: no random credentials");
        return 1;
    }
    RelayState &stState = State();
    JoinStopped(false);
    WsMutexGuard stLife(stState.life.get());
    if (StartRun() != 0) {
        WipeCredentials(acUser, sizeof(acUser), acPassword, sizeof(acPassword));
        return 1;
    }
    uint64_t ullWaitMs = static_cast<uint64_t>(uiLwsWaitSec != 0 ? uiLwsWaitSec : WS_RELAY_LWS_WAIT_SEC) * 1000u;
    uint64_t ullRoutineMs = ullWaitMs > kRoutineMinMs + kRoutineMarginMs ? ullWaitMs - kRoutineMarginMs : kRoutineMinMs;
    {
        WsMutexGuard stGuard(stState.mutex.get());
        RelayReg &stReg = stState.regs[uiAdapter][iWssType];
        if (!stReg.bUsed) {
            stReg.bUsed = true;
            ++stState.uiRegCount;
        }
        (void)memset_s(stReg.acCred, sizeof(stReg.acCred), 0, sizeof(stReg.acCred));
        (void)sprintf_s(stReg.acCred, sizeof(stReg.acCred), "%s:%s", acUser, acPassword);
        stReg.stProxy = *pstProxy;
        stReg.uiRoutineMs = static_cast<uint32_t>(std::min(ullRoutineMs, kRoutineMaxMs));
    }
    (void)memset_s(pcText, uiSize, 0, uiSize);
    (void)sprintf_s(pcText, uiSize, "%s:%s@127.0.0.1:%u", acUser, acPassword,
                    static_cast<unsigned>(stState.usPort.load()));
    WipeCredentials(acUser, sizeof(acUser), acPassword, sizeof(acPassword));
    WSL_LOG(YOM_LOG_INFO, "relay: adapter %u type %d registered", uiAdapter, iWssType);
    return 0;
}

uint32_t WsRelay_SetProxy(uint32_t uiAdapter, int32_t iWssType, const tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstProxy)
{
    if (!RegArgsOk(uiAdapter, iWssType) || pstProxy == nullptr) {
        return 1;
    }
    WsMutexGuard stGuard(State().mutex.get());
    RelayReg *pstReg = UsedReg(uiAdapter, iWssType);
    if (pstReg == nullptr) {
        return 1;
    }
    pstReg->stProxy = *pstProxy;
    return 0;
}

void WsRelay_Release(uint32_t uiAdapter, int32_t iWssType)
{
    if (!RegArgsOk(uiAdapter, iWssType)) {
        return;
    }
    RelayState &stState = State();
    JoinStopped(false);
    WsMutexGuard stLife(stState.life.get());
    WsMutexGuard stGuard(stState.mutex.get());
    RelayReg *pstReg = UsedReg(uiAdapter, iWssType);
    if (pstReg == nullptr) {
        return;
    }
    WipeReg(pstReg);
    --stState.uiRegCount;
    WSL_LOG(YOM_LOG_INFO, "relay: adapter %u type %d unregistered", uiAdapter, iWssType);
    if (stState.uiRegCount == 0) {
        stGuard.Unlock(); /* the connection threads take it */
        StopRun();
    }
}

void WsRelay_Unregister(uint32_t uiAdapter, int32_t iWssType)
{
    WsRelay_Release(uiAdapter, iWssType);
    WsRelay_Join();
}

void WsRelay_Join(void)
{
    JoinStopped(true);
}

uint32_t WsRelay_SetTarget(uint32_t uiAdapter, int32_t iWssType, const char *pcHost, uint32_t uiPort)
{
    if (!RegArgsOk(uiAdapter, iWssType) || !HostOk(pcHost) || uiPort == 0 || uiPort > 65535) {
        return 1;
    }
    WsMutexGuard stGuard(State().mutex.get());
    RelayReg *pstReg = UsedReg(uiAdapter, iWssType);
    if (pstReg == nullptr) {
        return 1;
    }
    auto it = FindTarget(pstReg->targets, pcHost, uiPort);
    if (it != pstReg->targets.end()) {
        ++it->count;
        return 0;
    }
    if (pstReg->targets.size() >= WS_RELAY_TARGETS_MAX) {
        return 1;
    }
    pstReg->targets.push_back(RelayTarget{pcHost, uiPort, 1});
    return 0;
}

void WsRelay_ClearTarget(uint32_t uiAdapter, int32_t iWssType, const char *pcHost, uint32_t uiPort)
{
    if (!RegArgsOk(uiAdapter, iWssType) || !HostOk(pcHost)) {
        return;
    }
    WsMutexGuard stGuard(State().mutex.get());
    std::vector<RelayTarget> &targets = State().regs[uiAdapter][iWssType].targets;
    auto it = FindTarget(targets, pcHost, uiPort);
    if (it != targets.end() && --it->count == 0) {
        targets.erase(it);
    }
}

bool WsRelay_Running(void)
{
    return State().usPort.load() != 0;
}

uint16_t WsRelay_Port(void)
{
    return State().usPort.load();
}

void WsRelay_Stop(void)
{
    RelayState &stState = State();
    WsMutexGuard stLife(stState.life.get());
    {
        WsMutexGuard stGuard(stState.mutex.get());
        for (auto &row : stState.regs) {
            for (RelayReg &stReg : row) {
                WipeReg(&stReg);
            }
        }
        stState.uiRegCount = 0;
    }
    StopRun();
    stLife.Unlock();
    JoinStopped(true);
}
