/* Log lines of the command service (module "support") and its request
 * summary lines. */
#ifndef YOM_HTTP_TRANS_LOG_H
#define YOM_HTTP_TRANS_LOG_H

#include "yom_commonlib.h"

#define YOM_SVC_LOG(level, fmt, ...) \
    DoLog("support", (level), 0, __FUNCTION__, __FILE__, __LINE__, fmt, ##__VA_ARGS__)
#define YOM_SVC_ANALYSE(fmt, ...) \
    IntelligentAnalyseDoStubToLog("native_sdk", "HTTP", 2, 0, __FUNCTION__, __FILE__, __LINE__, fmt, ##__VA_ARGS__)

#endif /* YOM_HTTP_TRANS_LOG_H */
