/*
 * One-call forwarders between the handle interface and the engine, the
 * per-handle trace records and the secure-file adapters (declared with the
 * exported ones in httptrans/httpapi.h).
 */
#ifndef HTTPMANAGERADAPT_H
#define HTTPMANAGERADAPT_H

#include "httptrans/httpapi.h"

/* ---- engine start and stop ---- */
uint32_t HTTP_ManagerInitAdapt(uint32_t uiCount);
uint32_t HTTP_ManagerUnInitAdapt(void);
uint32_t HTTP_ManagerForcedUnInitAdapt(void);

/* ---- blocks ---- */
uint32_t HTTP_AllocSessionCBAdapt(void *pUserData, uint32_t uiTimeOut, uint32_t uiTryConnectTimeout,
                                  uint32_t uiLowSpeedLimit, uint32_t uiLowSpeedTime, uint32_t *puiHandle);
uint32_t HTTP_AllocSessionCBByHandleAdapt(void *pUserData, uint32_t uiTimeOut, uint32_t uiTryConnectTimeout,
                                          uint32_t uiHandle);
uint32_t HTTP_AllocMultiSessionCBAdapt(uint32_t uiCount, const uint32_t *puiHandles, void *pfnNotify,
                                       void *pUserData, uint32_t *puiMultiHandle);
void HTTP_FreeSessionCBAdapt(uint32_t uiHandle);
void HTTP_FreeMultiSessionCBAdapt(uint32_t uiMultiHandle);
void HTTP_FreeSynSendRespDataAdapt(HttpRespData *pstRspData);
uint32_t HTTP_MultiSessionCBGetHandleAdapt(uint32_t uiMultiHandle, uint32_t *puiMemberNum,
                                           uint32_t **ppuiMemberHandles, void **ppvNotify, void **ppvUserData);
uint32_t HTTP_SessionCBCheckHandleValidAdapt(uint32_t uiHandle);
uint32_t HTTP_SessionCBCheckHandleOperationalAdapt(uint32_t uiHandle);
uint32_t HTTP_SeesionCBCancelAdapt(uint32_t uiHandle);

/* ---- request set-up ---- */
uint32_t HTTP_SessionCBDupHostAdapt(uint32_t uiHandle, const char *pcHost, uint32_t uiPort);
uint32_t HTTP_SessionCBDupTLSAdapt(uint32_t uiHandle, uint32_t uiTlsMode, const tagHTTP_S_HANDLE_TLS *pstTls);
uint32_t HTTP_SessionCBDupAuthAdapt(uint32_t uiHandle, uint32_t uiAuthMode, const tagHTTP_S_HANDLE_AUTH *pstAuth);
uint32_t HTTP_SessionCBDupProxyAdapt(uint32_t uiHandle, const tagHTTP_S_HANDLE_PROXY *pstProxy);
uint32_t HTTP_SessionCBDupReverseProxyAdapt(uint32_t uiHandle, const char *pcIp, uint32_t uiPort);
uint32_t HTTP_SessionCBDupUrlAdapt(uint32_t uiHandle, const char *pcUrl);
uint32_t HTTP_SessionCBDupBodyAdapt(uint32_t uiHandle, const tagHTTP_S_BODY *pstBody);
uint32_t HTTP_SessionCBAddHeadAdapt(uint32_t uiHandle, const char *pcName, const char *pcValue);
uint32_t HTTP_SessionCBSetMethodAdapt(uint32_t uiHandle, const char *pcMethod);
uint32_t HTTP_SessionCBSetQosAdapt(uint32_t uiHandle, uint32_t uiQos);
uint32_t HTTP_SessionCBSetMultiPartAdapt(uint32_t uiHandle, const char *pcName, const char *pcContents);
uint32_t HTTP_SessionCBSetFormOptionsAdapt(uint32_t uiHandle, const tagHTTP_S_NAME_VALUE *pstOptions,
                                           uint32_t uiCount);

/* ---- sends and file transfers ---- */
uint32_t HTTP_SessionCBReqSynSendAdapt(uint32_t uiHandle, HttpRespData **ppstRsp, char *pcLocalIp,
                                       uint32_t uiLocalIpSize, char *pcRemoteIp, uint32_t uiRemoteIpSize);
uint32_t HTTP_SessionCBReqAsynSendAdapt(uint32_t uiHandle, httpRspNotifyFunc pfnRspNotify);
uint32_t HTTP_SessionCBUploadFileAdapt(uint32_t uiHandle, const char *pcPath, const char *pcFormKey,
                                       httpProgressNotify pfnProgress, httpRspNotifyFunc pfnRspNotify);
uint32_t HTTP_SessionCBUploadFilePartAdapt(uint32_t uiHandle, const char *pcPath,
                                           const tagHTTP_S_PART_INFO *pstPartInfo, httpProgressNotify pfnProgress,
                                           httpRspNotifyFunc pfnRspNotify);
uint32_t HTTP_SessionCBGetFiletransInfoAdapt(uint32_t uiHandle, uint64_t *pullTotal, uint64_t *pullNow);
uint32_t HTTP_SessionCBRestoreToReuseAdapt(uint32_t uiHandle);

/* ---- per-handle settings ---- */
uint32_t HTTP_SessionCBSetFileModeAdapt(uint32_t uiHandle, const char *pcMode);
uint32_t HTTP_SessionCBSetDownloadModeAdapt(uint32_t uiHandle, uint32_t bKeepDownload);
uint32_t HTTP_SessionCBSetPartFileLengthAdapt(uint32_t uiHandle, uint64_t ullLength);
uint32_t HTTP_SessionCBSetPartDownloadInfoAdapt(uint32_t uiHandle, uint64_t ullStart, uint64_t ullEnd);
uint32_t HTTP_SessionCBSetCurlNotRepointAdapt(uint32_t uiHandle, uint32_t bNotRepoint);
uint32_t HTTP_SessionCBStartCurlLogAdapt(uint32_t uiHandle, uint32_t bCurlLog);

/* ---- process-wide settings ---- */
uint32_t HTTP_RegisterVerifyCallbackAdapt(httpVerifyFunc pfnVerify);
uint32_t HTTP_SetSystemTrustCAsAdapt(const char *const *ppazSystemTrustcas, int32_t iCount);
uint32_t HTTP_SetSystemVerifyAdapt(uint32_t uiFlag);
/* Stand-in until the CRL chain brings its host registry: does nothing. */
void HTTP_AddCrlCheckUrlAdapt(const char *pcUrl);

/* ---- trace records (each under the trace mutex) ---- */

/* New record with this id for the handle, replacing an older one. 0; 3
 * NULL id, 4 handle outside the table. */
uint32_t HTTP_SetTraceInfoRequestId(uint32_t uiHandle, const char *pcRequestId);
/* The URL into the handle's record (left empty when it does not fit). 0;
 * 3 NULL URL, 4 no record. */
uint32_t HTTP_SetTraceInfoUrl(uint32_t uiHandle, const char *pcUrl);
/* Copy of the record. 0; 3 NULL out, 4 no record. */
uint32_t HTTP_GetTraceInfo(uint32_t uiHandle, HttpTraceInfo *pstTraceInfo);

#endif /* HTTPMANAGERADAPT_H */
