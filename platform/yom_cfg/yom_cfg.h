/*
 * yom_cfg: global settings by number, kept in memory. Integer settings and
 * record settings share one number space.
 */
#ifndef YOM_CFG_H
#define YOM_CFG_H

#include <stdint.h>

#define YOM_CFG_API __attribute__((visibility("default")))

#define CFG_ID_PROXY_AUTH_MODE 20
#define CFG_ID_IGNORE_REVOCATION 36
#define CFG_ID_WS_TLS_INFO 53
#define CFG_ID_WSS_TIMEOUT 131
#define CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD 143

#ifdef __cplusplus
extern "C" {
#endif

/* The integer setting, or def when it is not set. */
YOM_CFG_API int32_t YomGetGlobalInt32CfgWithDefVal(uint32_t id, int32_t def);
/* 0 on success. */
YOM_CFG_API int32_t YomSetGlobalInt32Cfg(uint32_t id, int32_t value);
/* Copies a record setting into buf (at most size bytes); 0 when it exists,
 * non-zero (buf untouched) when it does not. */
YOM_CFG_API int32_t YomGetGlobalCfg(uint32_t id, void *buf, uint32_t size);
YOM_CFG_API int32_t YomSetGlobalCfg(uint32_t id, const void *buf, uint32_t size);
/* Forgets a setting of either kind. */
YOM_CFG_API void YomClearGlobalCfg(uint32_t id);

#ifdef __cplusplus
}
#endif

#endif /* YOM_CFG_H */
