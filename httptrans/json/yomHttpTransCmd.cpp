#include "yomHttpTransCmd.h"

#include "yomJsonUtil.h"
#include "httptrans/yom_http_trans_service.h"

#include <json/json.h>

#include <atomic>
#include <mutex>
#include <new>

namespace {

/* Guards g_service and g_notifyService; held only to copy or swap them. */
std::mutex g_serviceMutex;
std::shared_ptr<yomHttpTransService> g_service;
std::weak_ptr<yomHttpTransService> g_notifyService;

/* Serialises startup and shutdown (a startup in the middle of a shutdown
 * would clear the stop flag under it and the join would never end). */
std::mutex g_lifecycleMutex;
KWOS_THREAD_T g_serviceThread = 0;
std::atomic<uint32_t> g_serviceStopFlag{0};
std::atomic<uint32_t> g_serviceSleepMs{5};

constexpr uint32_t kIdleSleepMs = 5;
constexpr uint32_t kSlowIdleSleepMs = 200;

/* The service object, made when there is none; NULL when memory runs out. */
std::shared_ptr<yomHttpTransService> GetOrMakeService()
{
    {
        std::lock_guard<std::mutex> lock(g_serviceMutex);
        if (g_service) {
            return g_service;
        }
    }
    /* Made outside the lock: a failed shared_ptr deletes the object. */
    std::shared_ptr<yomHttpTransService> made;
    try {
        yomHttpTransService *raw = new (std::nothrow) yomHttpTransService();
        if (raw != nullptr) {
            made.reset(raw);
        }
    } catch (...) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_serviceMutex);
    if (!g_service) {
        g_service = made;
        made.reset();
    }
    /* A lost race leaves "made" to go after the lock is released. */
    std::shared_ptr<yomHttpTransService> result = g_service;
    return result;
}

void *HttpTransServiceThread(void *)
{
    (void)KWOS_PthreadSetName("yom_http");
    while (g_serviceStopFlag.load(std::memory_order_acquire) == 0) {
        std::shared_ptr<yomHttpTransService> service = YomHttpTransGetService();
        char *msg = nullptr;
        if (service && service->AsyncChannel().PopRecvMsg(&msg)) {
            if (g_serviceStopFlag.load(std::memory_order_acquire) != 0) {
                MsgText::WipeAndRelease(msg);
                break;
            }
            service->ProcessRecvMsg(msg);
            MsgText::WipeAndRelease(msg);
            continue;
        }
        service.reset();
        KWOS_SleepMs(g_serviceSleepMs.load(std::memory_order_acquire));
    }
    std::shared_ptr<yomHttpTransService> last;
    {
        std::lock_guard<std::mutex> lock(g_serviceMutex);
        last.swap(g_service);
        if (last && g_notifyService.lock().get() == last.get()) {
            g_notifyService.reset();
        }
    }
    /* Users still inside the object keep it until they leave. */
    last.reset();
    return nullptr;
}

} // namespace

/* ---- service object ---- */

const YomHttpTransCmdEntry g_httpTransCmdTable[11] = {
    {1, &yomHttpTransService::YomHttpTransInit},
    {2, &yomHttpTransService::YomHttpTransUninit},
    {3, &yomHttpTransService::YomHttpTransAsynSend},
    {4, &yomHttpTransService::YomHttpTransUploadFile},
    {5, &yomHttpTransService::YomHttpTransReleaseHandle},
    {6, &yomHttpTransService::YomHttpTransSetLogParams},
    {7, &yomHttpTransService::YomHttpTransSynSend},
    {8, &yomHttpTransService::YomHttpTransForcedUninit},
    {9, &yomHttpTransService::YomHttpTransDownloadFile},
    {10, &yomHttpTransService::YomHttpTransGetRemoteInfo},
    {11, nullptr},
};

yomHttpTransService::yomHttpTransService() = default;

/* A weak target expires with its object; nothing to clear here (the last
 * reference may drop while g_serviceMutex is held elsewhere). */
yomHttpTransService::~yomHttpTransService() = default;

uint32_t yomHttpTransService::MakeCmdId(uint16_t cmd)
{
    return (static_cast<uint32_t>(cmd) & 0xFFFFu) | 0x150000u;
}

void yomHttpTransService::Dispatch(Json::Value &root)
{
    try {
        const Json::Value &constRoot = root;
        const uint32_t cmd = constRoot["cmd"].asUInt() & 0xFFFFu;
        if (cmd < 1 || cmd > 10) {
            return;
        }
        (this->*g_httpTransCmdTable[cmd - 1].handler)(&root);
    } catch (const std::exception &error) {
        try {
            SendParamErrorRsp(error, &root);
        } catch (...) {
            /* no memory for the answer: the request goes unanswered */
        }
    } catch (...) {
    }
}

void yomHttpTransService::ProcessRecvMsg(const char *text)
{
    if (text == nullptr) {
        return;
    }
    try {
        Json::Value root;
        if (YomParseJson(text, text + strlen(text), root) && root.isObject()) {
            Dispatch(root);
        }
        YomScrubSecrets(root);
        root = Json::Value();
    } catch (...) {
    }
}

char *yomHttpTransService::SyncCmdCall(Json::Value *request)
{
    if (request == nullptr) {
        return nullptr;
    }
    char *answer = nullptr;
    try {
        SyncCallScope scope(*this);
        if (request->isObject()) {
            Dispatch(*request);
        }
        answer = scope.TakeAnswer();
    } catch (...) {
    }
    try {
        YomScrubSecrets(*request);
        /* clear() throws on strings and numbers; assigning null does not */
        *request = Json::Value();
    } catch (...) {
    }
    return answer;
}

/* ---- process-wide object and notification target ---- */

std::shared_ptr<yomHttpTransService> YomHttpTransGetService()
{
    std::lock_guard<std::mutex> lock(g_serviceMutex);
    return g_service;
}

std::shared_ptr<yomHttpTransService> YomHttpTransNotifyTarget()
{
    std::lock_guard<std::mutex> lock(g_serviceMutex);
    return g_notifyService.lock();
}

void YomHttpTransSetNotifyTarget(const std::shared_ptr<yomHttpTransService> &service)
{
    std::lock_guard<std::mutex> lock(g_serviceMutex);
    g_notifyService = service;
}

void YomHttpTransClearNotifyTarget()
{
    std::lock_guard<std::mutex> lock(g_serviceMutex);
    g_notifyService.reset();
}

void YomHttpTransClearNotifyTargetIf(const yomHttpTransService *service)
{
    /* Declared first so that a last reference it may hold is dropped after
     * the lock, never under it. */
    std::shared_ptr<yomHttpTransService> current;
    std::lock_guard<std::mutex> lock(g_serviceMutex);
    current = g_notifyService.lock();
    if (!current || current.get() == service) {
        g_notifyService.reset();
    }
}

/* ---- exported entry points ---- */

extern "C" uint32_t HttpTransServiceStartup(void)
{
    std::lock_guard<std::mutex> lock(g_lifecycleMutex);
    g_serviceStopFlag.store(0, std::memory_order_release);
    if (g_serviceThread != 0) {
        return 0;
    }
    (void)GetOrMakeService();
    KWOS_THREAD_T thread = 0;
    const int ret = KWOS_PthreadCreate(&thread, nullptr, HttpTransServiceThread, nullptr);
    if (ret == 0) {
        g_serviceThread = thread;
    }
    return static_cast<uint32_t>(ret);
}

extern "C" uint32_t ServiceStartup(void)
{
    return HttpTransServiceStartup();
}

extern "C" uint32_t HttpTransServiceShutDown(void)
{
    std::lock_guard<std::mutex> lock(g_lifecycleMutex);
    g_serviceStopFlag.store(1, std::memory_order_release);
    const int ret = KWOS_PthreadJoin(g_serviceThread);
    g_serviceThread = 0;
    return static_cast<uint32_t>(ret);
}

extern "C" uint32_t ServiceShutDown(void)
{
    return HttpTransServiceShutDown();
}

extern "C" uint32_t HttpTrSetRunMode(uint32_t uiMode)
{
    const uint32_t sleepMs = (uiMode != 0) ? kSlowIdleSleepMs : kIdleSleepMs;
    g_serviceSleepMs.store(sleepMs, std::memory_order_release);
    return sleepMs;
}

extern "C" uint32_t SetRunMode(uint32_t uiMode)
{
    return HttpTrSetRunMode(uiMode);
}

extern "C" void HttpTransRecvMsgImport(const char *pcMsg, uint32_t uiLen)
{
    std::shared_ptr<yomHttpTransService> service = YomHttpTransGetService();
    if (service) {
        (void)service->AsyncChannel().ImportRecvMsg(pcMsg, uiLen);
    }
}

extern "C" void RecvMsgImport(const char *pcMsg, uint32_t uiLen)
{
    HttpTransRecvMsgImport(pcMsg, uiLen);
}

extern "C" bool HttpTransSendMsgExport(char **ppcMsg)
{
    std::shared_ptr<yomHttpTransService> service = YomHttpTransGetService();
    if (!service) {
        return false;
    }
    return service->AsyncChannel().ExportSendMsg(ppcMsg);
}

extern "C" bool SendMsgExport(char **ppcMsg)
{
    return HttpTransSendMsgExport(ppcMsg);
}

extern "C" void HttpTransFreeMsg(char *pcMsg)
{
    MsgText::Release(pcMsg);
}

extern "C" void HttpTransSendCmd(const char *pcMsg)
{
    std::shared_ptr<yomHttpTransService> service = GetOrMakeService();
    if (service) {
        service->ProcessRecvMsg(pcMsg);
    }
}

extern "C" void ProcessRecvMsg(const char *pcMsg)
{
    HttpTransSendCmd(pcMsg);
}

extern "C" char *HttpTransCallCmd(HttpTransJsonValue *pstReq)
{
    (void)HttpTransServiceStartup();
    std::shared_ptr<yomHttpTransService> service = YomHttpTransGetService();
    if (!service) {
        // No service to run it (a shutdown came in between): the request is
        // still emptied, its secrets wiped, as every call promises.
        if (pstReq != nullptr) {
            try {
                YomScrubSecrets(*pstReq);
                *pstReq = Json::Value();
            } catch (...) {
            }
        }
        return nullptr;
    }
    return service->SyncCmdCall(pstReq);
}

extern "C" char *SyncCmdCall(HttpTransJsonValue *pstReq)
{
    return HttpTransCallCmd(pstReq);
}
