/*
 * The JSON command service object, its command table and the notification
 * routines that the command handlers give the HTTP engine.
 *
 * Life of the one service object: it is held by shared ownership. The
 * process-wide slot, the notification target (a weak reference) and every
 * entry point or notification that is using it hold a reference, so the
 * service thread can drop the object at its end while another thread is
 * still inside it: the object goes when the last user lets go. No lock is
 * held while the object is used, so the engine's session mutex (held around
 * notifications) and the shutdown's join never wait for each other.
 */
#ifndef YOM_HTTP_TRANS_CMD_H
#define YOM_HTTP_TRANS_CMD_H

#include "yomService.h"

#include "httptrans/http_engine.h"

#include <memory>

class yomHttpTransService : public yomService, public std::enable_shared_from_this<yomHttpTransService> {
public:
    yomHttpTransService();
    ~yomHttpTransService() override;

    /* Parses and dispatches a request text; no answer for a text that is not
     * a JSON object or whose command lies outside 1..10. Never throws. */
    void ProcessRecvMsg(const char *text) override;
    /* Runs the request on this thread and returns its answer, or NULL. The
     * request value is emptied in every case. Never throws. */
    char *SyncCmdCall(Json::Value *request) override;
    uint32_t MakeCmdId(uint16_t cmd) override;

    /* The command handlers; each sends exactly one answer. */
    void YomHttpTransInit(Json::Value *request);
    void YomHttpTransUninit(Json::Value *request);
    void YomHttpTransAsynSend(Json::Value *request);
    void YomHttpTransUploadFile(Json::Value *request);
    void YomHttpTransReleaseHandle(Json::Value *request);
    void YomHttpTransSetLogParams(Json::Value *request);
    void YomHttpTransSynSend(Json::Value *request);
    void YomHttpTransForcedUninit(Json::Value *request);
    void YomHttpTransDownloadFile(Json::Value *request);
    void YomHttpTransGetRemoteInfo(Json::Value *request);

private:
    /* Reads "cmd" and runs its handler; exceptions become the parameter-error
     * answer. */
    void Dispatch(Json::Value &root);
};

typedef void (yomHttpTransService::*YomHttpTransCmdHandler)(Json::Value *request);
struct YomHttpTransCmdEntry {
    uint32_t cmd;
    YomHttpTransCmdHandler handler;
};
/* Commands 1 to 10 in order (entry n - 1 is command n), then {11, NULL}. */
extern const YomHttpTransCmdEntry g_httpTransCmdTable[11];

/* The service object of the process (made by the entry points), or NULL. */
std::shared_ptr<yomHttpTransService> YomHttpTransGetService();

/* Notification target: commands 1, 2 and 8 set and clear it; the service
 * thread clears it when its object goes. */
std::shared_ptr<yomHttpTransService> YomHttpTransNotifyTarget();
void YomHttpTransSetNotifyTarget(const std::shared_ptr<yomHttpTransService> &service);
void YomHttpTransClearNotifyTarget();
/* Clears the target only when it is this object. */
void YomHttpTransClearNotifyTargetIf(const yomHttpTransService *service);

/* Notification routines (engine worker threads, session mutex held). */
uint32_t httpRspNotify(uint32_t uiHandle, uint32_t uiResult, HttpRespData *pstRspData, void *pvUserData);
void HttpTransProgressNotify(uint32_t uiHandle, uint64_t ullTotal, uint64_t ullNow, void *pvUserData);
uint32_t HttpTransMultiRspNotify(uint32_t uiMultiHandle, void *pvUserData, uint32_t uiState);

/*
 * User data of a download in parts: a registered cell holding the download's
 * total. The user data handed to the engine is the cell's number, not its
 * address, so a late or repeated report about a cell already released finds
 * nothing instead of freed memory; releasing is done exactly once.
 */
void *YomHttpTransNewMultiCell(uint64_t total);
/* False when the cell is not (or no longer) registered. */
bool YomHttpTransMultiCellTotal(void *cell, uint64_t *total);
/* True when this call released the cell. */
bool YomHttpTransReleaseMultiCell(void *cell);
/* Cells still registered (tests). */
size_t YomHttpTransMultiCellCount();

#endif /* YOM_HTTP_TRANS_CMD_H */
