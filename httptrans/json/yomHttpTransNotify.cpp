/*
 * Turns callbacks of the HTTP engine into JSON messages and pushes them to the registered service.
 * A finished request, a progress step and a change in a multi-part download each build a param
 * object, which PushNotify wraps and sends. Multi-part downloads also share a locked table of
 * cells that maps an id to the expected total. The id travels through the engine as the user data
 * pointer, so a cell must exist before its callback can report anything, and it is dropped once
 * the download ends.
 */
#include "yomHttpTransCmd.h"

#include "yomHttpTransLog.h"
#include "yomJsonUtil.h"
#include "httptrans/yom_http.h"

#include <json/json.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace {

constexpr Json::Int kNotifyResponse = 0x150021;
constexpr Json::Int kNotifyProgress = 0x150022;
constexpr Json::Int kNotifyMulti = 0x150023;

/* Notifications bypass the answer routing: always the asynchronous channel
 * of the registered service, dropped when there is none. */
void PushNotify(const char *description, Json::Int notify, const Json::Value &param)
{
    // The shared pointer keeps the service alive until the push has returned, even if it is
    // unregistered meanwhile.
    std::shared_ptr<yomHttpTransService> target = YomHttpTransNotifyTarget();
    if (!target) {
        return;
    }
    Json::Value object(Json::objectValue);
    object["description"] = description;
    object["notify"] = notify;
    object["param"] = param;
    std::string text = YomStyledText(object);
    (void)target->AsyncChannel().PushSendMsg(text.c_str(), static_cast<uint32_t>(text.size()));
    // The text may hold response data, so it is wiped here; the push must be done with this buffer
    // when it returns.
    YomWipeString(text);
}

// Guards both g_cells and g_nextCell.
std::mutex g_cellMutex;
std::unordered_map<uintptr_t, uint64_t> g_cells;
// Starts at 1 because id 0 would become a null pointer, which stands for "no cell".
uintptr_t g_nextCell = 1;

} // namespace

uint32_t httpRspNotify(uint32_t uiHandle, uint32_t uiResult, HttpRespData *pstRspData, void *pvUserData)
{
    (void)pvUserData;
    // Catching everything keeps exceptions out of the engine and lets the handle release below run
    // even when no message could be built.
    try {
        Json::Value param(Json::objectValue);
        param["handle"] = static_cast<Json::UInt>(uiHandle);
        // Sent as signed: a result of 0xFFFFFFFF arrives as -1.
        param["ret"] = static_cast<Json::Int>(uiResult);
        if (pstRspData != nullptr) {
            YOM_SVC_LOG(2, "YomHttpAsyn httpRspNotify end. enCode = %d, ulStatusCode = %d, handle = %d",
                        static_cast<int>(uiResult), static_cast<int>(pstRspData->ulStatusCode),
                        static_cast<int>(uiHandle));
            YOM_SVC_ANALYSE("[resp][handle:%d] status = %d.", static_cast<int>(uiHandle),
                            static_cast<int>(pstRspData->ulStatusCode));
            Json::Value body(Json::objectValue);
            body["rsp_code"] = static_cast<Json::UInt>(pstRspData->ulStatusCode);
            if (pstRspData->pcBody != nullptr && pstRspData->ulBodyLen != 0) {
                body["rsp_msg"] = pstRspData->pcBody;
            }
            if (pstRspData->pstRspHeadList != nullptr) {
                // An array keeps the order of the headers and repeated names, which an object
                // would merge.
                Json::Value headers(Json::arrayValue);
                for (const HttpHeadlist *node = pstRspData->pstRspHeadList; node != nullptr;
                     node = node->pstNext) {
                    Json::Value entry(Json::objectValue);
                    // Json::Value cannot take a null char pointer, so a missing name or value
                    // becomes an empty string.
                    entry["name"] = (node->pcName != nullptr) ? node->pcName : "";
                    entry["value"] = (node->pcValue != nullptr) ? node->pcValue : "";
                    headers.append(entry);
                }
                body["header"] = headers;
            }
            param["rsp_body"] = body;
        } else {
            YOM_SVC_ANALYSE("[resp][handle:%d]pstHttpRsp is null. status = %d.", static_cast<int>(uiHandle),
                            static_cast<int>(uiResult));
        }
        PushNotify("HTTP_TRANS_RESPONSE_NOTIFY", kNotifyResponse, param);
    } catch (...) {
        /* no memory for the text: the notification is dropped */
    }
    /* From inside the callback the release takes effect once it returns. */
    (void)yom_http_release_handle(uiHandle);
    return 0;
}

void HttpTransProgressNotify(uint32_t uiHandle, uint64_t ullTotal, uint64_t ullNow, void *pvUserData)
{
    (void)pvUserData;
    try {
        Json::Value param(Json::objectValue);
        param["handle"] = static_cast<Json::UInt>(uiHandle);
        /* The progress text carries 32-bit counters: above 4 GiB they wrap. */
        param["total"] = static_cast<Json::UInt>(ullTotal & 0xFFFFFFFFull);
        // Both counters wrap separately: at 2 GiB of 5 GiB, now is 2147483648 and total is
        // 1073741824.
        param["now"] = static_cast<Json::UInt>(ullNow & 0xFFFFFFFFull);
        PushNotify("HTTP_TRANS_PROGRESS_NOTIFY", kNotifyProgress, param);
    } catch (...) {
    }
}

// pvUserData is a cell id, not an address. State 2 keeps the cell and handle for further calls;
// any other state ends the download and drops the cell.
uint32_t HttpTransMultiRspNotify(uint32_t uiMultiHandle, void *pvUserData, uint32_t uiState)
{
    if (pvUserData == nullptr) {
        return 0;
    }
    uint64_t total = 0;
    // Once the cell is gone, a late callback ends here without a message or a second release.
    if (!YomHttpTransMultiCellTotal(pvUserData, &total)) {
        return 0;
    }
    // Must be read before the handle is released below; now stays 0 if the engine writes nothing.
    uint64_t now = 0;
    (void)yom_http_multi_transinfo(uiMultiHandle, &now);
    try {
        Json::Value param(Json::objectValue);
        param["handle"] = static_cast<Json::UInt>(uiMultiHandle);
        param["ret"] = static_cast<Json::Int>(uiState);
        param["now"] = static_cast<Json::UInt64>(now);
        param["total"] = static_cast<Json::UInt64>(total);
        PushNotify("HTTP_MULTI_TRANS_RESPONSE_NOTIFY", kNotifyMulti, param);
    } catch (...) {
    }
    if (uiState != 2) {
        /* After a failure (1) the engine has released the multi handle
         * itself; releasing it again could hit a handle made since. */
        if (uiState == 0) {
            (void)yom_http_release_multi_handle(uiMultiHandle);
        }
        (void)YomHttpTransReleaseMultiCell(pvUserData);
    }
    return 0;
}

/* ---- cells of downloads in parts ---- */

void *YomHttpTransNewMultiCell(uint64_t total)
{
    std::lock_guard<std::mutex> lock(g_cellMutex);
    try {
        uintptr_t id = g_nextCell++;
        // Skips 0 when the counter wraps round.
        if (id == 0) {
            id = g_nextCell++;
        }
        g_cells.emplace(id, total);
        // The pointer only carries the number and must never be dereferenced or freed.
        return reinterpret_cast<void *>(id);
    } catch (...) {
        return nullptr;
    }
}

// Pass a null total to test only whether the cell exists; on false, *total is left untouched.
bool YomHttpTransMultiCellTotal(void *cell, uint64_t *total)
{
    std::lock_guard<std::mutex> lock(g_cellMutex);
    auto it = g_cells.find(reinterpret_cast<uintptr_t>(cell));
    if (it == g_cells.end()) {
        return false;
    }
    if (total != nullptr) {
        *total = it->second;
    }
    return true;
}

// Returns true only for the call that removed the cell; null, unknown or already released ids give
// false and change nothing.
bool YomHttpTransReleaseMultiCell(void *cell)
{
    std::lock_guard<std::mutex> lock(g_cellMutex);
    return g_cells.erase(reinterpret_cast<uintptr_t>(cell)) != 0;
}

size_t YomHttpTransMultiCellCount()
{
    std::lock_guard<std::mutex> lock(g_cellMutex);
    return g_cells.size();
}
