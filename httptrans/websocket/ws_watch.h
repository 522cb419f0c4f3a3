/* Block detection of the WebSocket service loops, the libwebsockets log
 * sink and the forwarding of lines to the caller's log function, shared by
 * both adapters. */
#ifndef WS_WATCH_H
#define WS_WATCH_H

#include "ws_service.h"

#include <atomic>
#include <cstdarg>
#include <map>
#include <mutex>
#include <string>

#define WS_BLOCK_CLOSE_DETECT_TIME 100000000u /* a period this long switches the timer off */
#define WS_BLOCK_MIN_PERIOD 10000u            /* shortest timer period, ms */
#define WS_BLOCK_MIN_TS 5000u                 /* shortest time a loop is given, ms */
#define WS_BLOCK_TASK_TYPE 1u
#define WS_SDK_LOG_LEN 512

/* One service loop's block timer. Every expiry opens a watchdog block task
 * that the loop closes on its next turn, so a loop held up past the block
 * time leaves its task open and the watchdog reports it. Start, restart and
 * stop are serialised under the timer's own mutex, so a caller's restart
 * never meets the loop's own start or stop. */
struct WsBlockTimer {
    WsMutex mutex;
    KWOS_REL_TIMER_S *pstTimer = nullptr;   /* under mutex */
    bool bActive = false;                   /* a loop runs with it (under mutex) */
    std::atomic<uint32_t> uiFlag{0};        /* a block task is open */
    const char *pcTaskName;                 /* watchdog task name */
    int32_t iWssType;                       /* logged; -1 for the one loop of the older adapter */
    KWOS_REL_TIMER_CB pfnCallback;          /* the adapter's timer callback */
    uintptr_t uiValue;                      /* handed to the callback */
    uint64_t *pullBlockTs;                  /* the adapter's m_blockTs */
    std::atomic<int32_t> *piCallCount;      /* the adapter's callback counter */

    WsBlockTimer(const char *pcName, int32_t iType, KWOS_REL_TIMER_CB pfnCb, uintptr_t uiVal, uint64_t *pullTs,
                 std::atomic<int32_t> *piCount)
        : pcTaskName(pcName), iWssType(iType), pfnCallback(pfnCb), uiValue(uiVal), pullBlockTs(pullTs),
          piCallCount(piCount)
    {
    }
    WsBlockTimer(const WsBlockTimer &) = delete;
    WsBlockTimer &operator=(const WsBlockTimer &) = delete;
};

/* The loop starts: its timer runs with *puiPeriod (read now). */
void WsBlock_Begin(WsBlockTimer *pstTimer, const unsigned int *puiPeriod);
/* The loop ends: the timer is stopped and freed, and a task it opened in
 * the loop's last turn is closed. */
void WsBlock_End(WsBlockTimer *pstTimer);
/* A caller's new period: restarts the timer only while a loop runs. */
void WsBlock_Restart(WsBlockTimer *pstTimer, unsigned int uiPeriod);
/* The loop's half, at the start of every turn: closes an open task. */
void WsBlock_LoopTurn(WsBlockTimer *pstTimer);
/* The timer's half, on the timer thread: opens a task. */
void WsBlock_Expire(WsBlockTimer *pstTimer);
/* True while the loop owns a running timer (for tests and logs). */
bool WsBlock_HasTimer(WsBlockTimer *pstTimer);

/* The exported setters' rules on the plain statics, read and written
 * atomically. Both return the previous value. */
unsigned int WsBlock_SetPeriod(unsigned int *puiTimerTime, unsigned int uiPeriod);
uint64_t WsBlock_SetBlockTime(uint64_t *pullBlockTs, uint64_t ullTs);
uint64_t WsBlock_BlockTime(const uint64_t *pullBlockTs);
unsigned int WsBlock_Period(const unsigned int *puiTimerTime);

/* The proxy addresses an adapter keeps, copied for the log sink under a
 * lock of their own (the sink runs under the context mutexes, so it must
 * never wait for one of them). Keyed by connection type, in key order. */
class WsLogSinkAddrs {
public:
    void Set(int32_t iKey, const char *pcAddress);
    bool AnyIn(const char *pcLine);

private:
    std::mutex m_mutex;
    std::map<int32_t, std::string> m_addrs;
};

/* One line of libwebsockets: registers the addresses it names as sensitive
 * words (the text after "source ads " and after " ipv4 ", trimmed of CR, LF
 * and blanks), masks the values of credential headers, and logs it once.
 * Returns the address flag it was logged with, or -1 for a NULL line. */
int WsLogSink_Line(WsLogSinkAddrs *pstAddrs, int iLevel, const char *pcLine);

/* The line with the values of Authorization, Proxy-Authorization,
 * X-Auth-Token and X-JWT-Authorization headers masked. */
std::string WsLogSink_Scrub(const char *pcLine);

/* Formats one line (at most 511 characters) and hands it to the caller's
 * log function when one is registered. */
void WsSdkLog_Forward(std::atomic<YomWsLogFn> *pfnLog, const char *pcFormat, va_list ap);

/* libwebsockets keeps one log sink for the whole process. Every initialised
 * connection type of either adapter holds it with ours (a hold per type,
 * taken by a successful init, dropped by its uninit); when the last hold
 * goes, libwebsockets gets its own level and sink back, so a library
 * unloaded after its uninits leaves nothing of it registered there. */
typedef void (*WsLwsLogSinkFn)(int iLevel, const char *pcLine);
void WsLogSink_Hold(WsLwsLogSinkFn pfnSink);
void WsLogSink_Drop(void);
/* Number of holds (for tests). */
uint32_t WsLogSink_Holds(void);

#endif /* WS_WATCH_H */
