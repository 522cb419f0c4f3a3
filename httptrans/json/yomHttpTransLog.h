/* Log lines of the command service (module "support") and its request
 * summary lines. */
#ifndef YOM_HTTP_TRANS_LOG_H
#define YOM_HTTP_TRANS_LOG_H

#include "yom_commonlib.h"

/* The arguments are only evaluated when the level is written. */
#define YOM_SVC_LOG(level, fmt, ...) \
    YOM_LOG_WHEN((level), DoLog("support", (level), 0, __FUNCTION__, __FILE__, __LINE__, fmt, ##__VA_ARGS__))
#define YOM_SVC_ANALYSE(fmt, ...)                                                                                  \
    YOM_LOG_WHEN(2, IntelligentAnalyseDoStubToLog("native_sdk", "HTTP", 2, 0, __FUNCTION__, __FILE__, __LINE__, fmt, \
                                                  ##__VA_ARGS__))

#endif /* YOM_HTTP_TRANS_LOG_H */
