/* Block timers, the libwebsockets log sink and the forwarding to the
 * caller's log function. The log lines carry the adapters' function names,
 * which both adapters share. */
#include "ws_watch.h"

#include <cctype>
#include <cstring>

namespace {

/* Stops, frees and forgets the timer. Caller holds the timer's mutex. */
void DropTimer(WsBlockTimer *pstTimer)
{
    if (pstTimer->pstTimer != nullptr) {
        (void)KWOS_StopRelTimer_Safe(pstTimer->pstTimer);
        (void)KWOS_FreeRelTimer(pstTimer->pstTimer);
        pstTimer->pstTimer = nullptr;
    }
}

/* (Re)starts the timer with a period. Caller holds the timer's mutex. */
void StartTimer(WsBlockTimer *pstTimer, unsigned int uiPeriod)
{
    DropTimer(pstTimer);
    if (uiPeriod >= WS_BLOCK_CLOSE_DETECT_TIME) {
        WSL_LOG_AS("StartLwsServiceBlockTimer", YOM_LOG_INFO,
                   "close block detect timerTime:%u, BLOCK_CLOSE_DETECT_TIME:%u", uiPeriod,
                   WS_BLOCK_CLOSE_DETECT_TIME);
        return;
    }
    unsigned int uiEffective = uiPeriod < WS_BLOCK_MIN_PERIOD ? WS_BLOCK_MIN_PERIOD : uiPeriod;
    pstTimer->pstTimer = KWOS_CreateRelTimerM(pstTimer->pfnCallback, 0, "StartLwsServiceBlockTimer");
    if (pstTimer->pstTimer == nullptr) {
        WSL_LOG_AS("StartLwsServiceBlockTimer", YOM_LOG_ERROR, "KWOS_CreateRelTimer fail");
        return;
    }
    WSL_LOG_AS("StartLwsServiceBlockTimer", YOM_LOG_INFO, "start lws_service blocked timer. timerTime:%u",
               uiEffective);
    int iRet = KWOS_StartRelTimer(pstTimer->pstTimer, uiEffective, pstTimer->uiValue);
    if (iRet != 0) {
        WSL_LOG_AS("StartLwsServiceBlockTimer", YOM_LOG_ERROR, "KWOS_StartRelTimer fail[%d]", iRet);
        DropTimer(pstTimer);
    }
}

/* Closes the loop's open block task, if any. */
void CloseTask(WsBlockTimer *pstTimer)
{
    if (pstTimer->uiFlag.exchange(0) != 0) {
        (void)DeleteBlockTask(WS_BLOCK_TASK_TYPE, pstTimer->pcTaskName);
    }
}

/* Blanks, CR and LF cut from both ends. */
std::string Trimmed(const char *pcText)
{
    std::string text(pcText);
    const char *pcBlanks = " \t\r\n";
    size_t uiBegin = text.find_first_not_of(pcBlanks);
    if (uiBegin == std::string::npos) {
        return std::string();
    }
    size_t uiEnd = text.find_last_not_of(pcBlanks);
    return text.substr(uiBegin, uiEnd - uiBegin + 1);
}

/* Registers the text after a marker, to the end of the line. */
bool RegisterAfter(const char *pcLine, const char *pcMarker)
{
    const char *pcAt = std::strstr(pcLine, pcMarker);
    if (pcAt == nullptr) {
        return false;
    }
    std::string word = Trimmed(pcAt + std::strlen(pcMarker));
    if (!word.empty()) {
        LogStream::AddSensitiveWord(word, YOM_MASK_SENSITIVE);
    }
    return true;
}

} // namespace

/* The loop's timer starts with the period configured now. */
void WsBlock_Begin(WsBlockTimer *pstTimer, const unsigned int *puiPeriod)
{
    WsMutexGuard lock(pstTimer->mutex.get());
    pstTimer->bActive = true;
    StartTimer(pstTimer, WsBlock_Period(puiPeriod));
}

/* The loop's timer goes with the loop, and so does its last open task. */
void WsBlock_End(WsBlockTimer *pstTimer)
{
    WsMutexGuard lock(pstTimer->mutex.get());
    pstTimer->bActive = false;
    DropTimer(pstTimer);
    CloseTask(pstTimer);
}

/* A new period reaches a running loop's timer. */
void WsBlock_Restart(WsBlockTimer *pstTimer, unsigned int uiPeriod)
{
    WsMutexGuard lock(pstTimer->mutex.get());
    if (pstTimer->bActive) {
        StartTimer(pstTimer, uiPeriod);
    }
}

/* The loop reached another turn: its open task is closed in time. */
void WsBlock_LoopTurn(WsBlockTimer *pstTimer)
{
    CloseTask(pstTimer);
}

/* Timer expiry: a task the next loop turn has to close within m_blockTs. */
void WsBlock_Expire(WsBlockTimer *pstTimer)
{
    uint64_t ullTs = WsBlock_BlockTime(pstTimer->pullBlockTs);
    if (pstTimer->piCallCount->fetch_add(1) % 16 == 0) {
        if (pstTimer->iWssType < 0) {
            WSL_LOG_AS("LwsServiceBlockedCallback", YOM_LOG_INFO, "in m_blockTs:%llu",
                       static_cast<unsigned long long>(ullTs));
        } else {
            WSL_LOG_AS("LwsServiceBlockedCallback", YOM_LOG_INFO, "in m_blockTs:%llu, wssType:%d",
                       static_cast<unsigned long long>(ullTs), pstTimer->iWssType);
        }
    }
    uint32_t uiMs = ullTs > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ullTs);
    (void)AddBlockTask(WS_BLOCK_TASK_TYPE, pstTimer->pcTaskName, uiMs);
    pstTimer->uiFlag.store(1);
}

/* Whether a timer is running for a loop. */
bool WsBlock_HasTimer(WsBlockTimer *pstTimer)
{
    WsMutexGuard lock(pstTimer->mutex.get());
    return pstTimer->pstTimer != nullptr;
}

unsigned int WsBlock_SetPeriod(unsigned int *puiTimerTime, unsigned int uiPeriod)
{
    return __atomic_exchange_n(puiTimerTime, uiPeriod, __ATOMIC_SEQ_CST);
}

uint64_t WsBlock_SetBlockTime(uint64_t *pullBlockTs, uint64_t ullTs)
{
    uint64_t ullOld = WsBlock_BlockTime(pullBlockTs);
    if (ullTs == 0) {
        return ullOld;
    }
    __atomic_store_n(pullBlockTs, ullTs < WS_BLOCK_MIN_TS ? WS_BLOCK_MIN_TS : ullTs, __ATOMIC_SEQ_CST);
    return ullOld;
}

uint64_t WsBlock_BlockTime(const uint64_t *pullBlockTs)
{
    return __atomic_load_n(pullBlockTs, __ATOMIC_SEQ_CST);
}

unsigned int WsBlock_Period(const unsigned int *puiTimerTime)
{
    return __atomic_load_n(puiTimerTime, __ATOMIC_SEQ_CST);
}

/* ---- log sink ---- */

void WsLogSinkAddrs::Set(int32_t iKey, const char *pcAddress)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_addrs[iKey] = pcAddress != nullptr ? pcAddress : "";
}

bool WsLogSinkAddrs::AnyIn(const char *pcLine)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &entry : m_addrs) {
        if (!entry.second.empty() && std::strstr(pcLine, entry.second.c_str()) != nullptr) {
            return true;
        }
    }
    return false;
}

std::string WsLogSink_Scrub(const char *pcLine)
{
    static const char *const s_apcNames[] = {"authorization", "x-auth-token"};
    std::string line(pcLine);
    std::string lower(line);
    for (char &c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const char *pcName : s_apcNames) {
        size_t uiNameLen = std::strlen(pcName);
        for (size_t uiAt = lower.find(pcName); uiAt != std::string::npos; uiAt = lower.find(pcName, uiAt + 1)) {
            size_t uiPos = uiAt + uiNameLen;
            while (uiPos < lower.size() && lower[uiPos] == ' ') {
                ++uiPos;
            }
            if (uiPos >= lower.size() || lower[uiPos] != ':') {
                continue;
            }
            ++uiPos;
            size_t uiEnd = lower.find_first_of("\r\n", uiPos);
            if (uiEnd == std::string::npos) {
                uiEnd = lower.size();
            }
            if (uiEnd > uiPos) {
                line.replace(uiPos, uiEnd - uiPos, uiEnd - uiPos, '*');
                lower.replace(uiPos, uiEnd - uiPos, uiEnd - uiPos, '*');
            }
        }
    }
    return line;
}

int WsLogSink_Line(WsLogSinkAddrs *pstAddrs, int iLevel, const char *pcLine)
{
    if (pcLine == nullptr) {
        return -1;
    }
    bool bAddress = RegisterAfter(pcLine, "source ads ");
    if (!bAddress && !(pstAddrs != nullptr && pstAddrs->AnyIn(pcLine))) {
        std::string text = WsLogSink_Scrub(pcLine);
        WSL_LOG_AS("WSClient_Log", YOM_LOG_INFO, "websocket lib level: %d, log: %s", iLevel, text.c_str());
        return 0;
    }
    (void)RegisterAfter(pcLine, " ipv4 ");
    std::string text = WsLogSink_Scrub(pcLine);
    DoLog("support", YOM_LOG_INFO, 1, "WSClient_Log", __FILE__, __LINE__, "websocket lib level: %d, log: %s", iLevel,
          text.c_str());
    return 1;
}

/* ---- forwarding to the caller ---- */

void WsSdkLog_Forward(std::atomic<YomWsLogFn> *pfnLog, const char *pcFormat, va_list ap)
{
    char acBuf[WS_SDK_LOG_LEN] = {0};
    if (pfnLog->load() == nullptr) {
        return;
    }
    (void)memset_s(acBuf, sizeof(acBuf), 0, sizeof(acBuf));
    int iRet = vsnprintf_s(acBuf, sizeof(acBuf), sizeof(acBuf) - 1, pcFormat, ap);
    if (iRet < 0) {
        WSL_LOG_AS("web_socket_log_to_sdk", YOM_LOG_ERROR, "secure func return error: %d", iRet);
    }
    YomWsLogFn pfnNow = pfnLog->load();
    if (pfnNow != nullptr) {
        pfnNow(acBuf);
    }
}

/* ---- who holds libwebsockets' log sink ---- */

namespace {

std::mutex &SinkHoldMutex()
{
    static std::mutex mutex;
    return mutex;
}

uint32_t g_uiSinkHolds = 0; /* under SinkHoldMutex() */

/* libwebsockets' own defaults, given back by the last drop. */
constexpr int kLwsDefaultLogLevel = LLL_ERR | LLL_WARN | LLL_NOTICE;
constexpr int kOurLogLevel = LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_INFO;

}  // namespace

void WsLogSink_Hold(WsLwsLogSinkFn pfnSink)
{
    std::lock_guard<std::mutex> lock(SinkHoldMutex());
    ++g_uiSinkHolds;
    lws_set_log_level(kOurLogLevel, pfnSink);
}

void WsLogSink_Drop(void)
{
    std::lock_guard<std::mutex> lock(SinkHoldMutex());
    if (g_uiSinkHolds == 0) {
        return;
    }
    if (--g_uiSinkHolds == 0) {
        lws_set_log_level(kLwsDefaultLogLevel, lwsl_emit_stderr);
    }
}

uint32_t WsLogSink_Holds(void)
{
    std::lock_guard<std::mutex> lock(SinkHoldMutex());
    return g_uiSinkHolds;
}
