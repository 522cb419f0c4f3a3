/* The CRL side of the yom_http_* interface: where the chain lives, the
 * download driver that keeps it current, and the hosts checked once. */
#include "http_tls_crt_cert.h"
#include "httpcommon.h"
#include "httpmanager.h"
#include "httptrans/httpapi.h"
#include "httptrans/yom_http.h"
#include "httptrans/yom_http_crl.h"
#include "httptrans/yom_http_types.h"

#include <string.h>

#include <string>


namespace {

// User data of each level's download: a cell holding the level. The cells
// never change, so a late callback always finds its level.
const uintptr_t g_crlDownloadCell[HTTP_CRL_LEVEL_NUM] = {0, 1};

const uint32_t kCrlConnectTimeout = 15;

// dir + "/" (unless dir ends with '/') + name into a zeroed field; the sum of
// the bounded calls' results.
int http_BuildCfgPath(char *pcField, size_t ulSize, const char *pcDir, const char *pcName)
{
    int iRet = (int)memset_s(pcField, ulSize, 0, ulSize);
    iRet += (int)strcpy_s(pcField, ulSize, pcDir);
    size_t ulLen = strnlen(pcField, ulSize);
    if (ulLen != 0 && pcField[ulLen - 1] != '/') {
        iRet += (int)strcat_s(pcField, ulSize, "/");
    }
    iRet += (int)strcat_s(pcField, ulSize, pcName);
    if (iRet != 0) {
        pcField[0] = '\0';
    }
    return iRet;
}

// Starts one level's download; the caller owns the level's download flag.
// The level's files stay where they are until the new CRL has arrived: it is
// written under a temporary name and renamed into place by the callback.
void http_StartCrlLevelDownload(const tagHTTP_S_CONFIG_PARAM *pstConfig, uint32_t uiLevel)
{
    int iSec = 0;
    char acUrl[HTTP_CRL_URL_LEN] = {0};
    if (http_get_crl_download_url(uiLevel, acUrl, sizeof(acUrl)) != 0) {
        http_set_crl_download_flag(uiLevel, 0);
        return;
    }
    char acTmp[HTTP_CRL_DIR_LEN] = {0};
    http_get_crl_download_path(uiLevel, acTmp, sizeof(acTmp));
    if (acTmp[0] == '\0') {
        http_set_crl_download_flag(uiLevel, 0);
        return;
    }

    // The caller's TLS settings, but no CRL step for the CRL download itself.
    tagHTTP_S_TLS_PARAM stTls;
    iSec += (int)memcpy_s(&stTls, sizeof(stTls), pstConfig->tls_param, sizeof(stTls));
    stTls.skip_crl_check = 1;

    tagHTTP_S_DOWNLOAD_PARAM stParam;
    iSec += (int)memset_s(&stParam, sizeof(stParam), 0, sizeof(stParam));
    stParam.url = acUrl;
    stParam.auth_info = NULL;
    stParam.config_param.tls_param = &stTls;
    stParam.config_param.cipherlist = NULL;
    stParam.config_param.proxy_param = pstConfig->proxy_param;
    stParam.config_param.tcp_timeout = kCrlConnectTimeout;
    stParam.file_path = acTmp;
    stParam.rsp_notify = yom_http_crl_cert_download_rsp_notify;
    stParam.user_data = const_cast<uintptr_t *>(&g_crlDownloadCell[uiLevel]);

    HTTP_LOG(2, "download crl cert %s start", http_get_crl_cert_name(uiLevel));
    uint32_t uiHandle = 0;
    uint32_t uiRet = yom_http_download_file(&stParam, &uiHandle);
    if (uiRet != HTTP_OK) {
        http_crl_download_finished(uiLevel, false);
        http_set_crl_download_flag(uiLevel, 0);
        HTTP_LOG(0, "yom_http_download_file return error uiRet:%u", uiRet);
    }
    // the copy holds the key password
    iSec += (int)memset_s(&stTls, sizeof(stTls), 0, sizeof(stTls));
    iSec += (int)memset_s(&stParam, sizeof(stParam), 0, sizeof(stParam));
    http_set_crl_read_flag(0, uiLevel, 0);
    http_set_crl_read_flag(1, uiLevel, 0);
    if (iSec != 0) {
        HTTP_LOG(0, "sec func error,secRet:%u", (unsigned)iSec);
    }
}

}  // namespace

extern "C" void yom_http_update_config_file_path(const char *pcConfigDir, const char *pcDataDir)
{
    if (pcConfigDir == NULL || pcDataDir == NULL || pcConfigDir[0] == '\0' || pcDataDir[0] == '\0') {
        return;
    }
    int iSec = 0;
    if (strcmp(pcConfigDir, g_configFilePath) != 0) {
        iSec += http_BuildCfgPath(g_configFilePath, sizeof(g_configFilePath), pcConfigDir, HTTP_CRL_CONFIG_FILE);
    }
    if (strcmp(pcDataDir, g_crlDir) != 0) {
        iSec += http_BuildCfgPath(g_crlDir, sizeof(g_crlDir), pcDataDir, HTTP_CRL_DIR_NAME);
    }
    if (iSec != 0) {
        HTTP_LOG(0, "sec func error,secRet:%d", iSec);
        return;
    }
    if (!KWOS_IsFileExist(g_crlDir) && KWOS_MkDir(g_crlDir, 0700) != 0) {
        HTTP_LOG(0, "mkdir failed[%s]", LogStream::FilterWord(g_crlDir, YOM_MASK_PATH).c_str());
    }
}

extern "C" uint32_t yom_http_download_crl_cert(const tagHTTP_S_CONFIG_PARAM *pstConfig, uint32_t bForce)
{
    if (pstConfig == NULL || pstConfig->tls_param == NULL ||
        (pstConfig->tls_param->tls_mode != 1 && pstConfig->tls_param->tls_mode != 3) || !http_crl_basic_check()) {
        return HTTP_ERR_FAILED;
    }
    if (http_get_crls_download_flag() != 0) {
        return HTTP_OK;
    }
    for (uint32_t uiIndex = 0; uiIndex < HTTP_CRL_LEVEL_NUM; uiIndex++) {
        uint32_t uiLevel = http_get_crl_chain_level(uiIndex);
        if (bForce == 0 && http_is_crl_cert_valid(uiLevel, 0) != 0) {
            continue;
        }
        // Tested and set in one step: a second caller never downloads into
        // the same files. The session mutex (taken first, as everywhere) is
        // held from the flag until the download's block carries it, so a
        // block freed meanwhile (http_crl_block_freed) never clears the flag
        // of a download that is just starting. The level's mutex is let go
        // before the download starts.
        HttpSessionLock stLock;
        if (!http_try_set_crl_download_flag(uiLevel)) {
            continue;
        }
        http_StartCrlLevelDownload(pstConfig, uiLevel);
    }
    return HTTP_OK;
}

uint32_t yom_http_crl_cert_download_rsp_notify(uint32_t uiHandle, uint32_t uiResult, HttpRespData *pstRspData,
                                               void *pvUserData)
{
    if (pvUserData == NULL) {
        HTTP_LOG(2, "userinfo null");
        return HTTP_ERR_FAILED;
    }
    uint32_t uiLevel = (uint32_t)*static_cast<const uintptr_t *>(pvUserData);
    if (uiLevel >= HTTP_CRL_LEVEL_NUM) {
        HTTP_LOG(0, "param error");
        return HTTP_ERR_FAILED;
    }
    const char *pcName = http_get_crl_cert_name(uiLevel);
    HTTP_LOG(2, "crl cert %s download rsp", pcName);
    if (pstRspData != NULL) {
        HTTP_LOG(2, "handle : %lu, encode : %d, status code : %d", (unsigned long)uiHandle, (int)uiResult,
                 (int)pstRspData->ulStatusCode);
    } else {
        HTTP_LOG(2, "handle : %lu, encode : %d", (unsigned long)uiHandle, (int)uiResult);
    }
    uint32_t uiRet = HTTP_ERR_FAILED;
    if (uiResult == HTTP_OK && pstRspData != NULL && pstRspData->ulStatusCode >= 200 &&
        pstRspData->ulStatusCode <= 206) {
        HTTP_LOG(2, "download crl cert %s success", pcName);
        uiRet = HTTP_OK;
    } else {
        HTTP_LOG(2, "download crl cert %s failed", pcName);
    }
    http_crl_download_finished(uiLevel, uiRet == HTTP_OK);
    http_set_crl_download_flag(uiLevel, 0);
    (void)HTTPAPI_ReleaseHandle(uiHandle);
    return uiRet;
}

void http_crl_block_freed(httpRspNotifyFunc pfnNotify, const void *pvUserData)
{
    if (pfnNotify != yom_http_crl_cert_download_rsp_notify) {
        return;
    }
    for (uint32_t uiLevel = 0; uiLevel < HTTP_CRL_LEVEL_NUM; uiLevel++) {
        if (pvUserData == &g_crlDownloadCell[uiLevel]) {
            // After the callback this finds the level done already; without
            // it the partial download goes and the old files stay in use.
            http_crl_download_finished(uiLevel, false);
            http_set_crl_download_flag(uiLevel, 0);
        }
    }
}

extern "C" void yom_http_add_crl_check_url(const char *pcUrl)
{
    HTTP_AddCrlCheckUrl(pcUrl);
}
