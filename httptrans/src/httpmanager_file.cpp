/* File transfers: downloads into a local file, raw PUT and multipart POST
 * uploads, part uploads; their set-ups, data callbacks and endings. */
#include "httpmanager_file.h"

#include "curlzymadapt.h"
#include "httpcommon.h"
#include "httptrans/httpapi.h"
#include "yom_commonlib.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <unordered_map>

namespace {

const char kDefaultFormKey[] = "file";

/* ---- per-transfer bookkeeping ---- */

// What one file transfer learns while it runs; keyed by handle, guarded by
// the session mutex, reset by every set-up.
struct HttpFileTransState {
    bool bWindow = false;        // a byte window was asked for
    uint64_t ullWinStart = 0;    // as asked
    uint64_t ullWinEnd = 0;      // as asked; 0 open-ended
    bool bHeadChecked = false;   // the answer's head was examined at the first body byte
    bool bWindowFault = false;   // the server did not deliver the window
    bool bFileFault = false;     // seek or flush of the file failed
    bool bMadeFile = false;      // this transfer created the file or emptied it: only then may a release delete it
    uint64_t ullWritten = 0;     // file bytes written
    uint64_t ullRangeLast = 0;   // last byte of the answer's Content-Range
    uint64_t ullReadLeft = 0;    // upload bytes still to give libcurl
};

// Never destroyed: detached workers may still end transfers at exit.
std::unordered_map<uint32_t, HttpFileTransState> &http_FileStates(void)
{
    static auto *s_pMap = new std::unordered_map<uint32_t, HttpFileTransState>();
    return *s_pMap;
}

HttpFileTransState &http_FileState(const HttpSessionCB *pstCB)
{
    return http_FileStates()[pstCB->uiHandle];
}

void http_ResetFileState(const HttpSessionCB *pstCB)
{
    http_FileStates()[pstCB->uiHandle] = HttpFileTransState();
}

/* ---- secure files ----
 * Secure-file mode goes through the handle interface's entry points, which
 * in this build yield no file and fail every other operation. */

void *http_ZymFopen(const char *pcPath, const char *pcMode)
{
    return HTTPAPI_FileFopen(pcPath, pcMode);
}

int32_t http_ZymFgeterrno(void)
{
    return (int32_t)HTTPAPI_FileFgeterrno();
}

// 0 with the size, which the status record carries in its fifth 32-bit word.
int32_t http_ZymFstat(const char *pcPath, uint64_t *pullSize)
{
    uint32_t auiStat[32] = {0};
    uint32_t uiRet = HTTPAPI_FileFstat(pcPath, auiStat);
    if (uiRet == 0) {
        *pullSize = auiStat[4];
    }
    return (int32_t)uiRet;
}

int32_t http_ZymFclose(void *pvFile)
{
    return (int32_t)HTTPAPI_FileFclose(pvFile);
}

/* ---- helpers ---- */

const long kDownloadBufferSize = 128L * 1024L;

// Heads of lines that log readers know by one name each: every refused
// option of this file, and the failed worker start of an upload.
const HttpLogSite kOptFailSite = {"http_LogOptFail", __FILE__, __LINE__};
const HttpLogSite kUploadStartSite = {"http_StartUploadThread", __FILE__, __LINE__};

// Sets one option of a file transfer; a refusal is logged with its label
// and the set-up goes on.
template <typename T>
void http_FileSetOpt(CURL *pstCurl, CURLoption enOpt, T value, const char *pcLabel)
{
    (void)http_SetOptAt(pstCurl, enOpt, value, pcLabel, kOptFailSite);
}

bool http_IsSuccessStatus(uint32_t uiStatus)
{
    return uiStatus >= 200 && uiStatus <= 299;
}

// Whether opening the path with this mode (NULL: "wb") makes the file this
// transfer's: it was not there yet, or the mode empties it. Asked before the
// open; a file that was there before and is updated in place is never ours.
bool http_OpenMakesFile(const char *pcPath, const char *pcMode)
{
    if (pcMode == NULL || strchr(pcMode, 'w') != NULL) {
        return true;
    }
    struct stat stInfo;
    return stat(pcPath, &stInfo) != 0 && errno == ENOENT;
}

// Append modes write at the end whatever the seek said, so a byte window
// cannot be placed with them.
bool http_IsAppendMode(const char *pcMode)
{
    return pcMode != NULL && strchr(pcMode, 'a') != NULL;
}

// Opens the download file as the writer does: the handle's mode, else "wb".
// When the mode fails (an "rb+" resume of a file that is not there yet) the
// file is created without truncation and opened for update, so that parts
// of one file never truncate each other. *pbMade as http_OpenMakesFile.
FILE *http_OpenDownloadFile(HttpSessionCB *pstCB, bool *pbMade)
{
    *pbMade = http_OpenMakesFile(pstCB->pcPath, pstCB->pFileMode);
    if (pstCB->pFileMode == NULL) {
        HTTP_LOG(2, "pstHttpSessionCB->pFileMode = wb handle=%u", pstCB->uiHandle);
        return HTTP_FOpen(pstCB->pcPath, "wb");
    }
    HTTP_LOG(2, "pstHttpSessionCB->pFileMode =%s handle=%u", pstCB->pFileMode, pstCB->uiHandle);
    FILE *pFile = HTTP_FOpen(pstCB->pcPath, pstCB->pFileMode);
    if (pFile != NULL) {
        return pFile;
    }
    FILE *pCreate = HTTP_FOpen(pstCB->pcPath, "ab");
    if (pCreate == NULL) {
        return NULL;
    }
    (void)fclose(pCreate);
    return HTTP_FOpen(pstCB->pcPath, "rb+");
}

// Last "Content-Range" of the answer, parsed as "bytes FIRST-LAST/COMPLETE";
// *pbComplete says whether COMPLETE is a number (it is "*" when unknown).
bool http_GetContentRange(const HttpRespData *pstRsp, uint64_t *pullFirst, uint64_t *pullLast,
                          uint64_t *pullComplete, bool *pbComplete)
{
    const char *pcValue = NULL;
    for (const HttpHeadlist *pstHead = pstRsp->pstRspHeadList; pstHead != NULL; pstHead = pstHead->pstNext) {
        if (pstHead->pcName != NULL && pstHead->pcValue != NULL && strcasecmp(pstHead->pcName, "Content-Range") == 0) {
            pcValue = pstHead->pcValue;
        }
    }
    if (pcValue == NULL) {
        return false;
    }
    while (*pcValue == ' ' || *pcValue == '\t') {
        pcValue++;
    }
    if (strncasecmp(pcValue, "bytes", 5) != 0) {
        return false;
    }
    pcValue += 5;
    while (*pcValue == ' ' || *pcValue == '\t') {
        pcValue++;
    }
    auto fnNumber = [](const char **ppc, uint64_t *pull) -> bool {
        const char *pc = *ppc;
        uint64_t ull = 0;
        if (*pc < '0' || *pc > '9') {
            return false;
        }
        for (; *pc >= '0' && *pc <= '9'; pc++) {
            uint64_t ullDigit = (uint64_t)(*pc - '0');
            if (ull > (UINT64_MAX - ullDigit) / 10u) {
                return false;
            }
            ull = ull * 10u + ullDigit;
        }
        *ppc = pc;
        *pull = ull;
        return true;
    };
    if (!fnNumber(&pcValue, pullFirst) || *pcValue != '-') {
        return false;
    }
    pcValue++;
    if (!fnNumber(&pcValue, pullLast) || *pcValue != '/') {
        return false;
    }
    pcValue++;
    *pbComplete = fnNumber(&pcValue, pullComplete);
    if (!*pbComplete && *pcValue != '*') {
        return false;
    }
    return *pullLast >= *pullFirst;
}

// At the first body byte of a 2xx answer to a windowed download: only a 206
// whose range starts at the window's start and ends inside it will do.
bool http_CheckWindowHead(HttpSessionCB *pstCB, HttpFileTransState &stState)
{
    if (pstCB->stRspData.ulStatusCode != 206) {
        HTTP_LOG(0, "byte window asked, answer %u is not 206, file left as it was. handle=%u",
                 pstCB->stRspData.ulStatusCode, pstCB->uiHandle);
        return false;
    }
    uint64_t ullFirst = 0;
    uint64_t ullLast = 0;
    uint64_t ullComplete = 0;
    bool bComplete = false;
    if (!http_GetContentRange(&pstCB->stRspData, &ullFirst, &ullLast, &ullComplete, &bComplete)) {
        HTTP_LOG(0, "206 without a usable Content-Range. handle=%u", pstCB->uiHandle);
        return false;
    }
    // An open end asks for the rest of the resource: a range that stops
    // short of its complete length would leave a shorter file.
    if (stState.ullWinEnd == 0 && bComplete && (ullComplete == 0 || ullLast != ullComplete - 1u)) {
        HTTP_LOG(0, "Content-Range %llu-%llu/%llu does not reach the end. handle=%u", (unsigned long long)ullFirst,
                 (unsigned long long)ullLast, (unsigned long long)ullComplete, pstCB->uiHandle);
        return false;
    }
    bool bEmpty = stState.ullWinEnd != 0 && stState.ullWinStart > stState.ullWinEnd;
    if (bEmpty || ullFirst != stState.ullWinStart || (stState.ullWinEnd != 0 && ullLast > stState.ullWinEnd)) {
        HTTP_LOG(0, "Content-Range %llu-%llu is not the window %llu-%llu. handle=%u", (unsigned long long)ullFirst,
                 (unsigned long long)ullLast, (unsigned long long)stState.ullWinStart,
                 (unsigned long long)stState.ullWinEnd, pstCB->uiHandle);
        return false;
    }
    stState.ullRangeLast = ullLast;
    return true;
}

// Writes one chunk into the download window at the running position; the
// bytes past the window's end are refused.
size_t http_WriteWindow(HttpSessionCB *pstCB, HttpFileTransState &stState, const char *pcData, size_t ulLen)
{
    uint64_t ullPos = pstCB->ullRangeStart;
    uint64_t ullEnd = pstCB->ullRangeEnd;
    uint64_t ullRoom = UINT64_MAX;
    if (ullEnd != 0) {
        ullRoom = (ullPos > ullEnd) ? 0 : ((ullEnd - ullPos == UINT64_MAX) ? UINT64_MAX : ullEnd - ullPos + 1);
    }
    size_t ulTake = (ullRoom < (uint64_t)ulLen) ? (size_t)ullRoom : ulLen;
    if (ulTake == ulLen) {
        HTTP_LOG(3, "We write bytes from %llu to %llu. handle=%u", (unsigned long long)ullPos,
                 (unsigned long long)(ullPos + ulLen), pstCB->uiHandle);
    } else {
        HTTP_LOG(3, "We write bytes from %llu to %llu. handle=%u", (unsigned long long)ullPos,
                 (unsigned long long)ullEnd, pstCB->uiHandle);
    }
    size_t ulWritten = 0;
    if (ulTake > 0) {
        if (ullPos > (uint64_t)INT64_MAX || fseeko(pstCB->pFile, (off_t)ullPos, SEEK_SET) != 0) {
            HTTP_LOG(0, "seek to %llu failed. handle=%u", (unsigned long long)ullPos, pstCB->uiHandle);
            stState.bFileFault = true;
            return 0;
        }
        ulWritten = fwrite(pcData, 1, ulTake, pstCB->pFile);
        pstCB->ullRangeStart = ullPos + ulWritten;
        stState.ullWritten += ulWritten;
    }
    if (fflush(pstCB->pFile) != 0) {
        HTTP_LOG(0, "fflush failed, errno %d. handle=%u", errno, pstCB->uiHandle);
        stState.bFileFault = true;
        return 0;
    }
    if (ulTake < ulLen) {
        HTTP_LOG(0, "answer runs past the window end %llu. handle=%u", (unsigned long long)ullEnd, pstCB->uiHandle);
        stState.bWindowFault = true;
    }
    return ulWritten;
}

// Closes the download file; a flush or close failure is a file error.
bool http_CloseDownloadFile(HttpSessionCB *pstCB)
{
    if (pstCB->pFile == NULL) {
        return true;
    }
    bool bOk = true;
    if (pstCB->bUseZymFile != 0) {
        (void)http_ZymFclose(pstCB->pFile);
        HTTP_LOG(2, "HTTPAPI_FileFclose end");
    } else {
        if (fflush(pstCB->pFile) != 0) {
            bOk = false;
        }
        if (fclose(pstCB->pFile) != 0) {
            bOk = false;
        }
        if (!bOk) {
            HTTP_LOG(0, "download file not flushed or closed, errno %d. handle=%u", errno, pstCB->uiHandle);
        }
    }
    pstCB->pFile = NULL;
    return bOk;
}

// Upload file: the block's path opened with its mode or "rb"; the size of
// the open file in *pullSize. NULL (logged) when it cannot be opened.
FILE *http_OpenUploadFile(HttpSessionCB *pstCB, uint64_t *pullSize, const char *pcFailLine)
{
    const char *pcMode = (pstCB->pFileMode != NULL) ? pstCB->pFileMode : "rb";
    FILE *pFile = HTTP_FOpen(pstCB->pcPath, pcMode);
    if (pFile == NULL) {
        HTTP_LOG(0, "%s handle=%u", pcFailLine, pstCB->uiHandle);
        return NULL;
    }
    struct stat stInfo;
    if (fstat(fileno(pFile), &stInfo) != 0 || !S_ISREG(stInfo.st_mode)) {
        HTTP_LOG(0, "Couldnt open file. handle=%u", pstCB->uiHandle);
        (void)fclose(pFile);
        return NULL;
    }
    *pullSize = (uint64_t)stInfo.st_size;
    return pFile;
}

/* ---- common start of the set-ups ---- */

// State CREATE_THREAD, TLS and the options of http_SetUpHeadOptions. A TLS
// failure puts the block back to PROCEEDING with the request kept; a
// refused header list restores it.
uint32_t http_FileTransSetUpHead(HttpSessionCB *pstCB, bool bUpload, bool bUserAgent)
{
    pstCB->enState = EN_HTTP_SESSION_CREATE_THREAD;
    HTTP_LOG(2, "tlsMode: %u, auth mode: %u", pstCB->uiTlsMode, pstCB->enAuthMode);
    uint32_t uiRet = http_SetCurlTlsInfo(pstCB);
    if (uiRet != HTTP_OK) {
        HTTP_LOG(0, "setCurlTlsInfo fail, ret: %u ! handle=%u", uiRet, pstCB->uiHandle);
        pstCB->enState = EN_HTTP_SESSION_PROCEEDING;
        return uiRet;
    }
    return http_SetUpHeadOptions(pstCB, HTTP_SETUP_FILE, bUpload, bUserAgent, HTTP_LOG_SITE);
}

// Wire options, the transfer guards with the file progress, proxy and
// reverse proxy.
uint32_t http_FileTransSetUpTail(HttpSessionCB *pstCB)
{
    http_SetCurlWireOptions(pstCB);
    http_SetCurlTransferGuards(pstCB);
    http_SetCurlFileTransProgressOpt(pstCB);
    return http_SetUpProxies(pstCB, HTTP_SETUP_FILE, HTTP_LOG_SITE);
}

// The upload method decides the transfer type; 3 for any other method.
uint32_t http_UploadTypeByMethod(HttpSessionCB *pstCB)
{
    if (pstCB->pcMethod != NULL && strcmp(pstCB->pcMethod, "PUT") == 0) {
        pstCB->uiTransType = HTTP_TRANS_TYPE_PUT;
        return HTTP_OK;
    }
    if (pstCB->pcMethod != NULL && strcmp(pstCB->pcMethod, "POST") == 0) {
        pstCB->uiTransType = HTTP_TRANS_TYPE_FORM;
        return HTTP_OK;
    }
    HTTP_LOG(0, "upload file method not right, pstHttpSessionCB->pcMethod : %s handle=%u",
             (pstCB->pcMethod != NULL) ? pstCB->pcMethod : "(null)", pstCB->uiHandle);
    return HTTP_ERR_PARAM;
}

// The read side of a PUT body: libcurl reads the block's open file through
// the reader and announces ullSize bytes.
void http_SetCurlReadOpts(HttpSessionCB *pstCB, uint64_t ullSize)
{
    CURL *pstCurl = pstCB->pEasyCurl;
    http_FileSetOpt(pstCurl, CURLOPT_UPLOAD, 1L, "set CURLOPT_UPLOAD fail!");
    if (pstCB->bUseZymFile != 0) {
        http_FileSetOpt(pstCurl, CURLOPT_READFUNCTION, http_ReadZymFile, "set CURLOPT_READFUNCTION fail!");
    } else {
        http_FileSetOpt(pstCurl, CURLOPT_READFUNCTION, http_ReadFile, "set CURLOPT_READFUNCTION fail!");
    }
    http_FileSetOpt(pstCurl, CURLOPT_READDATA, (void *)pstCB, "set CURLOPT_READDATA fail!");
    http_FileSetOpt(pstCurl, CURLOPT_INFILESIZE_LARGE, (curl_off_t)ullSize, "set CURLOPT_INFILESIZE_LARGE fail!");
    http_FileState(pstCB).ullReadLeft = ullSize;
}

// Starts the worker of a set-up file transfer; when it does not start, the
// block is restored (its file closed) and 19 answered, the failure logged at
// stAt. bPart: a part upload, whose failure line names no handle.
uint32_t http_StartFileTransThread(HttpSessionCB *pstCB, bool bPart, const HttpLogSite &stAt)
{
    uint32_t uiHandle = pstCB->uiHandle;
    uint32_t uiRet = http_StartAsynSendThread(pstCB);
    if (uiRet != HTTP_OK) {
        if (bPart) {
            HTTP_LOG_AT(stAt, 0, "create thread fail!");
        } else {
            HTTP_LOG_AT(stAt, 0, "create thread fail! handle=%u", uiHandle);
        }
    }
    return uiRet;
}

// Both uploads: method, common start, the file of a PUT (a whole file or
// one part of it), callbacks and the worker.
uint32_t http_UploadSetUp(HttpSessionCB *pstCB, bool bPart)
{
    uint32_t uiHandle = pstCB->uiHandle;
    HTTP_LOG(2, "EN_HTTP_SESSION_PROCEEDING, create thread to send request! handle=%u", uiHandle);
    uint32_t uiRet = http_UploadTypeByMethod(pstCB);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    http_ResetFileState(pstCB);
    uiRet = http_FileTransSetUpHead(pstCB, true, !bPart);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }

    if (pstCB->uiTransType == HTTP_TRANS_TYPE_PUT) {
        uint64_t ullSize = 0;
        if (pstCB->bUseZymFile != 0) {
            // Parts of secure files are not sought: their seek takes 32-bit
            // offsets, and this build's entry points yield no file anyway.
            void *pvFile = NULL;
            if (http_ZymFstat(pstCB->pcPath, &ullSize) != 0) {
                HTTP_LOG(0, "HTTPAPI_FileFstat fail.handle=%u", uiHandle);
            } else if (bPart ||
                       (pvFile = http_ZymFopen(pstCB->pcPath,
                                               (pstCB->pFileMode != NULL) ? pstCB->pFileMode : "rb")) == NULL) {
                HTTP_LOG(0, "Could not open file. handle=%u", uiHandle);
            }
            if (pvFile == NULL) {
                http_SessionCBRestoreToReuse(pstCB);
                return HTTP_ERR_FILE;
            }
            pstCB->pFile = static_cast<FILE *>(pvFile);
            HTTP_LOG(2, "Local file size: %lld bytes. handle=%u", (long long)ullSize, uiHandle);
            http_SetCurlReadOpts(pstCB, ullSize);
        } else {
            FILE *pFile = http_OpenUploadFile(pstCB, &ullSize, "Couldnt open file.");
            if (pFile == NULL) {
                http_SessionCBRestoreToReuse(pstCB);
                return HTTP_ERR_FILE;
            }
            pstCB->pFile = pFile;
            uint64_t ullSend = ullSize;
            if (bPart) {
                HTTP_LOG(2, "pstHttpSessionCB->uiPartId = %u' handle=%u", pstCB->uiPartId, uiHandle);
                HTTP_LOG(2, "pstHttpSessionCB->uiPartSize = %u' handle=%u", pstCB->uiPartSize, uiHandle);
                HTTP_LOG(2, "pstHttpSessionCB->uiThisPartSize = %u' handle=%u", pstCB->uiThisPartSize, uiHandle);
                // 64-bit offsets: parts may lie anywhere in the file, never past it.
                uint64_t ullOffset = (uint64_t)(pstCB->uiPartId - 1u) * (uint64_t)pstCB->uiPartSize;
                uint64_t ullPartEnd = ullOffset + (uint64_t)pstCB->uiThisPartSize;
                if (pstCB->uiPartId == 0 || ullPartEnd > ullSize || ullOffset > (uint64_t)INT64_MAX ||
                    fseeko(pFile, (off_t)ullOffset, SEEK_SET) != 0) {
                    HTTP_LOG(0, "part %u (offset %llu, %u bytes) not inside the file of %llu bytes. handle=%u",
                             pstCB->uiPartId, (unsigned long long)ullOffset, pstCB->uiThisPartSize,
                             (unsigned long long)ullSize, uiHandle);
                    http_SessionCBRestoreToReuse(pstCB);
                    return HTTP_ERR_FILE;
                }
                ullSend = pstCB->uiThisPartSize;
            } else {
                HTTP_LOG(2, "Local file size: %lld bytes. handle=%u", (long long)ullSize, uiHandle);
            }
            http_SetCurlReadOpts(pstCB, ullSend);
        }
    }

    http_SetCurlRspCallbacks(pstCB);
    uiRet = http_FileTransSetUpTail(pstCB);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    return http_StartFileTransThread(pstCB, bPart, kUploadStartSite);
}

// The asynchronous dispatch of a file transfer, with the frame of the
// entry points.
uint32_t http_FileTransDispatch(uint32_t uiHandle, uint32_t uiSendType, const char *pcPath, const char *pcFormKey,
                                httpProgressNotify pfnProgress, httpRspNotifyFunc pfnRspNotify)
{
    HttpAsynSendPara stPara;
    (void)memset_s(&stPara, sizeof(stPara), 0, sizeof(stPara));
    stPara.uiSendType = uiSendType;
    stPara.pcPath = pcPath;
    stPara.pcFormKey = pcFormKey;
    stPara.pfnProgress = pfnProgress;
    stPara.pfnRspNotify = pfnRspNotify;
    uint32_t uiRet = http_SessionCBReqAsynSend(uiHandle, &stPara);
    if (uiRet != HTTP_OK) {
        HTTP_LOG(0, "http_SessionCBReqASynSend fail, handle: %u!", uiHandle);
    }
    return uiRet;
}

}  // namespace

/* ---- entry points ---- */

uint32_t HTTP_SessionCBDownloadFile(uint32_t uiHandle, const char *pcPath, httpProgressNotify pfnProgress,
                                    httpRspNotifyFunc pfnRspNotify)
{
    HTTP_LOG_ENTER();
    uint32_t uiRet = http_FileTransDispatch(uiHandle, HTTP_SEND_TYPE_DOWNLOAD, pcPath, NULL, pfnProgress,
                                            pfnRspNotify);
    HTTP_LOG_LEAVE();
    return uiRet;
}

uint32_t HTTP_SessionCBUploadFile(uint32_t uiHandle, const char *pcPath, const char *pcFormKey,
                                  httpProgressNotify pfnProgress, httpRspNotifyFunc pfnRspNotify)
{
    HTTP_LOG_ENTER();
    uint32_t uiRet =
        http_FileTransDispatch(uiHandle, HTTP_SEND_TYPE_UPLOAD, pcPath, pcFormKey, pfnProgress, pfnRspNotify);
    HTTP_LOG_LEAVE();
    return uiRet;
}

uint32_t HTTP_SessionCBUploadFilePart(uint32_t uiHandle, const char *pcPath, const tagHTTP_S_PART_INFO *pstPart,
                                      httpProgressNotify pfnProgress, httpRspNotifyFunc pfnRspNotify)
{
    HTTP_LOG_ENTER();
    if (pstPart == NULL || pstPart->uiPartId == 0) {
        HTTP_LOG(0, "part info missing or part number 0, handle: %u", uiHandle);
        HTTP_LOG_LEAVE();
        return HTTP_ERR_PARAM;
    }
    {
        // The whole dispatch holds the mutex again; the part fields only
        // matter once the set-up reads them there.
        HttpSessionLock stLock;
        HttpSessionCB *pstCB = NULL;
        uint32_t uiRet = http_GetAllocatedSessionCB(uiHandle, &pstCB);
        if (uiRet != HTTP_OK) {
            HTTP_LOG_LEAVE();
            return uiRet;
        }
        if (pstCB->enState != EN_HTTP_SESSION_PROCEEDING) {
            // Its fields may belong to a transfer that is being started.
            HTTP_LOG(0, "handle not on proceeding state, handle : %u", uiHandle);
            HTTP_LOG_LEAVE();
            return HTTP_ERR_STATE;
        }
        pstCB->uiPartId = pstPart->uiPartId;
        pstCB->uiPartSize = pstPart->uiPartSize;
        pstCB->uiThisPartSize = pstPart->uiThisPartSize;
        HTTP_LOG(2, "handle = %u", uiHandle);
        HTTP_LOG(2, "uiPartId = %u", pstPart->uiPartId);
        HTTP_LOG(2, "uiPartSize = %u", pstPart->uiPartSize);
        HTTP_LOG(2, "uiThisPartSize = %u", pstPart->uiThisPartSize);
    }
    uint32_t uiRet =
        http_FileTransDispatch(uiHandle, HTTP_SEND_TYPE_UPLOAD_PART, pcPath, NULL, pfnProgress, pfnRspNotify);
    HTTP_LOG_LEAVE();
    return uiRet;
}

/* ---- dispatcher steps ---- */

uint32_t http_SetFiletransPara(HttpSessionCB *pstCB, const HttpAsynSendPara *pstPara)
{
    if (pstPara->pcPath == NULL) {
        HTTP_LOG(0, "file path null ! handle=%u", pstCB->uiHandle);
        return HTTP_ERR_PARAM;
    }
    char *pcPath = HTTP_strdup(pstPara->pcPath);
    char *pcFormKey = NULL;
    if (pcPath == NULL || (pstPara->pcFormKey != NULL && (pcFormKey = HTTP_strdup(pstPara->pcFormKey)) == NULL)) {
        HTTP_LOG(0, "malloc failed!");
        free(pcPath);
        return HTTP_ERR_MEMORY;
    }
    free(pstCB->pcPath);
    pstCB->pcPath = pcPath;
    free(pstCB->pcFormKey);
    pstCB->pcFormKey = pcFormKey;
    pstCB->pfnProgress = pstPara->pfnProgress;
    pstCB->pfnRspNotify = pstPara->pfnRspNotify;
    return HTTP_OK;
}

uint32_t http_DownloadFileProFun(HttpSessionCB *pstCB)
{
    uint32_t uiHandle = pstCB->uiHandle;
    HTTP_LOG(2, "EN_HTTP_SESSION_PROCEEDING, create thread to send request! handle==%u", uiHandle);
    if ((pstCB->ullRangeStart != 0 || pstCB->ullRangeEnd != 0) && http_IsAppendMode(pstCB->pFileMode)) {
        HTTP_LOG(0, "byte window with append mode %s refused. handle=%u", pstCB->pFileMode, uiHandle);
        return HTTP_ERR_PARAM;
    }
    http_ResetFileState(pstCB);
    uint32_t uiRet = http_FileTransSetUpHead(pstCB, false, true);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    CURL *pstCurl = pstCB->pEasyCurl;
    if (pstCB->bUseZymFile != 0) {
        http_FileSetOpt(pstCurl, CURLOPT_WRITEFUNCTION, http_WriteZymFile, "CURLOPT_WRITEFUNCTION  fail!");
    } else {
        http_FileSetOpt(pstCurl, CURLOPT_WRITEFUNCTION, http_WriteFile, "CURLOPT_WRITEFUNCTION  fail!");
    }
    http_FileSetOpt(pstCurl, CURLOPT_WRITEDATA, (void *)pstCB, "CURLOPT_WRITEDATA  fail!");
    // Reads larger than libcurl's 16 KiB: fewer receive calls and fewer
    // writes, each of which takes the session mutex, for the same bytes.
    http_FileSetOpt(pstCurl, CURLOPT_BUFFERSIZE, kDownloadBufferSize, "CURLOPT_BUFFERSIZE  fail!");
    http_FileSetOpt(pstCurl, CURLOPT_HEADERFUNCTION, http_RspCallBackWriteHead, "CURLOPT_HEADERFUNCTION  fail!");
    http_FileSetOpt(pstCurl, CURLOPT_HEADERDATA, (void *)pstCB, "CURLOPT_WRITEHEADER  fail!");

    // The window: "s-e" (both inclusive), "s-" open-ended, none for 0-0. A
    // start after the end is an empty window: nothing is asked for and no
    // 2xx answer can deliver it.
    uint64_t ullStart = pstCB->ullRangeStart;
    uint64_t ullEnd = pstCB->ullRangeEnd;
    HttpFileTransState &stState = http_FileState(pstCB);
    stState.bWindow = (ullStart != 0 || ullEnd != 0);
    stState.ullWinStart = ullStart;
    stState.ullWinEnd = ullEnd;
    char acRange[256] = {0};
    int iLen = 0;
    if (ullEnd != 0 && ullStart <= ullEnd) {
        iLen = sprintf_s(acRange, sizeof(acRange), "%llu-%llu", (unsigned long long)ullStart,
                         (unsigned long long)ullEnd);
    } else if (ullEnd == 0 && ullStart != 0) {
        iLen = sprintf_s(acRange, sizeof(acRange), "%llu-", (unsigned long long)ullStart);
    }
    if (iLen < 0) {
        HTTP_LOG(0, "secure func return err:%u", (unsigned)iLen);
    } else if (acRange[0] != '\0') {
        http_FileSetOpt(pstCurl, CURLOPT_RANGE, acRange, "CURLOPT_RANGE  fail!");
    }

    uiRet = http_FileTransSetUpTail(pstCB);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    if (pstCB->bNotRepoint == 1) {
        HTTP_LOG(2, "curl_easy_setopt NOT SET CURLOPT_FOLLOWLOCATION handle=%u", uiHandle);
    } else {
        CURLcode enRes = curl_easy_setopt(pstCurl, CURLOPT_FOLLOWLOCATION, 1L);
        HTTP_LOG(2, "curl_easy_setopt CURLOPT_FOLLOWLOCATION %d !handle=%u", (int)enRes, uiHandle);
    }
    return http_StartFileTransThread(pstCB, false, HTTP_LOG_SITE);
}

uint32_t http_UploadFileProFun(HttpSessionCB *pstCB)
{
    return http_UploadSetUp(pstCB, false);
}

uint32_t http_UploadFilePartProFun(HttpSessionCB *pstCB)
{
    return http_UploadSetUp(pstCB, true);
}

/* ---- data callbacks ---- */

size_t http_WriteFile(char *pcData, size_t size, size_t count, void *pvSessionCB)
{
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = static_cast<HttpSessionCB *>(pvSessionCB);
    if (pstCB == NULL) {
        HTTP_LOG(0, "NULL == file !");
        return 0;
    }
    if (HTTP_GetInitStatus() == HTTP_INIT_STATUS_UNINITIALISING) {
        HTTP_LOG(0, "http sdk unitializing !");
        return 0;
    }
    if (!http_IsSuccessStatus(pstCB->stRspData.ulStatusCode)) {
        HTTP_LOG(2, "status code not in success range, record the rsp body!handle=%u", pstCB->uiHandle);
        HttpRespData *pstRsp = &pstCB->stRspData;
        stLock.Unlock();
        return http_RspCallBackWriteBody(pcData, size, count, pstRsp);
    }
    if (pcData == NULL || (count != 0 && size > SIZE_MAX / count)) {
        return 0;
    }
    size_t ulLen = size * count;
    HttpFileTransState &stState = http_FileState(pstCB);
    if (stState.bWindow && !stState.bHeadChecked) {
        stState.bHeadChecked = true;
        if (!http_CheckWindowHead(pstCB, stState)) {
            stState.bWindowFault = true;
        }
    }
    if (stState.bWindowFault || stState.bFileFault) {
        return 0;
    }
    if (pstCB->pFile == NULL) {
        if (pstCB->pcPath == NULL) {
            HTTP_LOG(0, "NULL == pstHttpSessionCB->pcPath. handle=%u", pstCB->uiHandle);
            return 0;
        }
        bool bMade = false;
        pstCB->pFile = http_OpenDownloadFile(pstCB, &bMade);
        if (pstCB->pFile == NULL) {
            HTTP_LOG(0, "Couldn't open file. handle=%u", pstCB->uiHandle);
            return 0;
        }
        stState.bMadeFile = bMade;
    }
    // The open file, its window and counts belong to this worker while it
    // transfers, and a release or stop meanwhile only marks the block. The
    // write runs with the session mutex let go, so that the parts of one
    // download, and all other transfers, do not wait for each other's writes.
    stLock.Unlock();
    if (!stState.bWindow) {
        size_t ulItems = fwrite(pcData, size, count, pstCB->pFile);
        stState.ullWritten += (uint64_t)ulItems * size;
        return ulItems;
    }
    return http_WriteWindow(pstCB, stState, pcData, ulLen);
}

size_t http_WriteZymFile(char *pcData, size_t size, size_t count, void *pvSessionCB)
{
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = static_cast<HttpSessionCB *>(pvSessionCB);
    if (pstCB == NULL) {
        HTTP_LOG(0, "NULL == file !");
        return 0;
    }
    if (HTTP_GetInitStatus() == HTTP_INIT_STATUS_UNINITIALISING) {
        HTTP_LOG(0, "http sdk unitializing !");
        return 0;
    }
    if (!http_IsSuccessStatus(pstCB->stRspData.ulStatusCode)) {
        HTTP_LOG(2, "status code not in success range, record the rsp body!");
        HttpRespData *pstRsp = &pstCB->stRspData;
        stLock.Unlock();
        return http_RspCallBackWriteBody(pcData, size, count, pstRsp);
    }
    if (pstCB->pFile == NULL) {
        if (pstCB->pcPath == NULL) {
            HTTP_LOG(0, "NULL == pstHttpSessionCB->pcPath, handle=%u", pstCB->uiHandle);
            return 0;
        }
        bool bMade = http_OpenMakesFile(pstCB->pcPath, pstCB->pFileMode);
        void *pvFile =
            http_ZymFopen(pstCB->pcPath, (pstCB->pFileMode != NULL) ? pstCB->pFileMode : "wb");
        if (pvFile == NULL) {
            HTTP_LOG(0, "Couldn't open file. handle=%u", pstCB->uiHandle);
            HTTP_LOG(0, "HTTPAPI_FileFgeterrno '%d'", (int)http_ZymFgeterrno());
            return 0;
        }
        pstCB->pFile = static_cast<FILE *>(pvFile);
        http_FileState(pstCB).bMadeFile = bMade;
    }
    if (size > UINT32_MAX || count > UINT32_MAX) {
        return 0;
    }
    uint32_t uiItems = HTTPAPI_FileFwrite(pcData, (uint32_t)size, (uint32_t)count, pstCB->pFile);
    HTTP_LOG(3, "We zym write %d bytes from file. handle=%u", (int)uiItems, pstCB->uiHandle);
    return uiItems;
}

size_t http_ReadFile(char *pcData, size_t size, size_t count, void *pvSessionCB)
{
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = static_cast<HttpSessionCB *>(pvSessionCB);
    if (pstCB == NULL || pstCB->pFile == NULL || pcData == NULL) {
        HTTP_LOG(0, "NULL == file or ptr!");
        return CURL_READFUNC_ABORT;
    }
    if (HTTP_GetInitStatus() == HTTP_INIT_STATUS_UNINITIALISING) {
        HTTP_LOG(0, "http sdk unitializing !");
        return CURL_READFUNC_ABORT;
    }
    if (count != 0 && size > SIZE_MAX / count) {
        return CURL_READFUNC_ABORT;
    }
    HttpFileTransState &stState = http_FileState(pstCB);
    size_t ulWant = size * count;
    if ((uint64_t)ulWant > stState.ullReadLeft) {
        ulWant = (size_t)stState.ullReadLeft;
    }
    if (ulWant == 0) {
        return 0;
    }
    size_t ulGot = fread(pcData, 1, ulWant, pstCB->pFile);
    if (ulGot < ulWant) {
        // The announced length can no longer be sent: a read error, or the
        // file shrank under the transfer.
        HTTP_LOG(0, "upload read failed (%s) after %llu bytes left. handle=%u",
                 ferror(pstCB->pFile) ? "error" : "early end", (unsigned long long)stState.ullReadLeft,
                 pstCB->uiHandle);
        return CURL_READFUNC_ABORT;
    }
    stState.ullReadLeft -= ulGot;
    HTTP_LOG(2, "We read %lld bytes from file.", (long long)ulGot);
    return ulGot;
}

size_t http_ReadZymFile(char *pcData, size_t size, size_t count, void *pvSessionCB)
{
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = static_cast<HttpSessionCB *>(pvSessionCB);
    if (pstCB == NULL || pstCB->pFile == NULL) {
        HTTP_LOG(0, "NULL == file !");
        return CURL_READFUNC_ABORT;
    }
    if (HTTP_GetInitStatus() == HTTP_INIT_STATUS_UNINITIALISING) {
        HTTP_LOG(0, "http sdk unitializing !");
        return CURL_READFUNC_ABORT;
    }
    HttpFileTransState &stState = http_FileState(pstCB);
    uint64_t ullWant = (count != 0 && size > SIZE_MAX / count) ? 0 : (uint64_t)(size * count);
    if (ullWant > stState.ullReadLeft) {
        ullWant = stState.ullReadLeft;
    }
    if (ullWant > UINT32_MAX) {
        ullWant = UINT32_MAX;
    }
    if (ullWant == 0 || pcData == NULL) {
        return 0;
    }
    uint32_t uiGot = HTTPAPI_FileFread(pcData, 1, (uint32_t)ullWant, pstCB->pFile);
    if ((uint64_t)uiGot != ullWant) {
        HTTP_LOG(0, "secure file read failed. handle=%u", pstCB->uiHandle);
        return CURL_READFUNC_ABORT;
    }
    stState.ullReadLeft -= uiGot;
    return uiGot;
}

/* ---- worker steps ---- */

struct curl_httppost *http_BuildUploadForm(HttpSessionCB *pstCB, const char *pcFileName)
{
    uint32_t uiHandle = pstCB->uiHandle;
    const char *pcKey =
        (pstCB->pcFormKey != NULL && pstCB->pcFormKey[0] != '\0') ? pstCB->pcFormKey : kDefaultFormKey;
    // Paths are UTF-8 and used as they are.
    char acPath[MAX_PATH_MEM_LEN + 1] = {0};
    if (pstCB->pcPath != NULL && strcpy_s(acPath, sizeof(acPath), pstCB->pcPath) != 0) {
        HTTP_LOG(0, "secure func return err:%u", 1u);
    }
    struct curl_httppost *pstForm = NULL;
    struct curl_httppost *pstLast = NULL;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    CURLFORMcode enForm = curl_formadd(&pstForm, &pstLast, CURLFORM_COPYNAME, pcKey, CURLFORM_FILE, acPath,
                                       CURLFORM_FILENAME, pcFileName, CURLFORM_END);
    if (enForm != CURL_FORMADD_OK) {
        HTTP_LOG(0, "curl_formadd fail, retCode :%d handle=%u", (int)enForm, uiHandle);
    }
    enForm = curl_formadd(&pstForm, &pstLast, CURLFORM_COPYNAME, pstCB->pcMultiPartName, CURLFORM_COPYCONTENTS,
                          pstCB->pcMultiPartContents, CURLFORM_END);
    if (enForm != CURL_FORMADD_OK) {
        HTTP_LOG(0, "curl_formadd fail, retCode :%d handle=%u", (int)enForm, uiHandle);
    }
    if (pstCB->pstFormOptions != NULL && pstCB->uiFormOptionNum != 0) {
        for (uint32_t i = 0; i < pstCB->uiFormOptionNum; i++) {
            enForm = curl_formadd(&pstForm, &pstLast, CURLFORM_COPYNAME, pstCB->pstFormOptions[i].pcKey,
                                  CURLFORM_COPYCONTENTS, pstCB->pstFormOptions[i].pcValue, CURLFORM_END);
            if (enForm != CURL_FORMADD_OK) {
                HTTP_LOG(0, "curl_formadd fail, retCode :%d handle=%u", (int)enForm, uiHandle);
            }
        }
    }
    CURLcode enRes = curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_HTTPPOST, pstForm);
#pragma GCC diagnostic pop
    if (enRes != CURLE_OK) {
        HTTP_LOG(0, "CURLOPT_HTTPPOST fail, retCode :%d handle=%u", (int)enRes, uiHandle);
        Adapt_FormFree(pstForm);
        return NULL;
    }
    return pstForm;
}

uint32_t http_FileTransEnd(HttpSessionCB *pstCB, CURLcode enRes, bool *pbOpenedFile)
{
    uint32_t uiHandle = pstCB->uiHandle;
    *pbOpenedFile = false;
    if (pstCB->uiTransType != HTTP_TRANS_TYPE_DOWNLOAD) {
        if (pstCB->bUseZymFile != 0 && pstCB->pFile != NULL) {
            (void)http_ZymFclose(pstCB->pFile);
            pstCB->pFile = NULL;
            HTTP_LOG(2, "HTTPAPI_FileFclose end");
        } else {
            http_CloseSessionFile(pstCB);
            HTTP_LOG(2, "HTTP_Safefclose end. handle=%u", uiHandle);
        }
        if (pstCB->uiTransType == HTTP_TRANS_TYPE_PUT || pstCB->uiTransType == HTTP_TRANS_TYPE_FORM) {
            http_FileStates().erase(uiHandle);
        }
        return HTTP_OK;
    }

    HttpFileTransState stState = http_FileState(pstCB);
    http_FileStates().erase(uiHandle);
    // Only a success or the writer's own refusal is settled here; aborts,
    // cancels and network failures keep their result.
    bool bSettle = (enRes == CURLE_OK || enRes == CURLE_WRITE_ERROR);
    bool b2xx = http_IsSuccessStatus(pstCB->stRspData.ulStatusCode);
    uint32_t uiRet = HTTP_OK;
    if (bSettle && stState.bFileFault) {
        uiRet = HTTP_ERR_FILE;
    } else if (bSettle && stState.bWindowFault) {
        uiRet = HTTP_ERR_CURL_BASE + (uint32_t)CURLE_RANGE_ERROR;
    } else if (enRes == CURLE_OK && b2xx && stState.bWindow) {
        uint64_t ullLast = (stState.ullWinEnd != 0) ? stState.ullWinEnd : stState.ullRangeLast;
        bool bExact = pstCB->stRspData.ulStatusCode == 206 && stState.bHeadChecked && stState.ullWritten != 0 &&
                      ullLast >= stState.ullWinStart && stState.ullWritten - 1u == ullLast - stState.ullWinStart;
        if (!bExact) {
            HTTP_LOG(0, "window %llu-%llu not delivered: status %u, %llu bytes written. handle=%u",
                     (unsigned long long)stState.ullWinStart, (unsigned long long)stState.ullWinEnd,
                     pstCB->stRspData.ulStatusCode, (unsigned long long)stState.ullWritten, uiHandle);
            uiRet = HTTP_ERR_CURL_BASE + (uint32_t)CURLE_RANGE_ERROR;
        }
    } else if (enRes == CURLE_OK && b2xx && pstCB->pFile == NULL) {
        // An empty body still makes its file, unless nobody waits for it.
        bool bMade = false;
        if (http_SessionCBShouldAbort(pstCB) != 0) {
            HTTP_LOG(1, "empty body of a released or cancelled download, no file made. handle=%u", uiHandle);
        } else if (pstCB->bUseZymFile != 0) {
            bMade = pstCB->pcPath != NULL && http_OpenMakesFile(pstCB->pcPath, pstCB->pFileMode);
            void *pvFile = (pstCB->pcPath == NULL)
                               ? NULL
                               : http_ZymFopen(pstCB->pcPath, (pstCB->pFileMode != NULL) ? pstCB->pFileMode : "wb");
            if (pvFile == NULL) {
                HTTP_LOG(0, "Couldn't open file. handle=%u", uiHandle);
                uiRet = HTTP_ERR_FILE;
            } else {
                // Closed with the others below.
                pstCB->pFile = static_cast<FILE *>(pvFile);
                stState.bMadeFile = bMade;
            }
        } else if (pstCB->pcPath == NULL || (pstCB->pFile = http_OpenDownloadFile(pstCB, &bMade)) == NULL) {
            HTTP_LOG(0, "Couldn't open file. handle=%u", uiHandle);
            uiRet = HTTP_ERR_FILE;
        } else {
            stState.bMadeFile = bMade;
        }
    }
    if (uiRet == HTTP_OK && enRes == CURLE_OK && b2xx && pstCB->bUseZymFile == 0 && pstCB->pFile != NULL &&
        stState.ullWritten != 0 && stState.ullWinEnd == 0 && !http_IsAppendMode(pstCB->pFileMode)) {
        // The body is the file from the window's start on: a longer old file
        // must not keep its tail. A closed window is one part of a file that
        // other parts fill, so it never cuts.
        uint64_t ullEnd = stState.ullWinStart + stState.ullWritten;
        if (fflush(pstCB->pFile) != 0 || ullEnd > (uint64_t)INT64_MAX ||
            ftruncate(fileno(pstCB->pFile), (off_t)ullEnd) != 0) {
            HTTP_LOG(0, "download file not cut to %llu bytes, errno %d. handle=%u", (unsigned long long)ullEnd,
                     errno, uiHandle);
            uiRet = HTTP_ERR_FILE;
        }
    }

    bool bZym = pstCB->bUseZymFile != 0 && pstCB->pFile != NULL;
    if (!http_CloseDownloadFile(pstCB) && uiRet == HTTP_OK && bSettle) {
        uiRet = HTTP_ERR_FILE;
    }
    if (!bZym) {
        HTTP_LOG(2, "HTTP_Safefclose end. handle=%u", uiHandle);
    }
    *pbOpenedFile = stState.bMadeFile;
    return uiRet;
}
