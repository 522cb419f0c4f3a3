/* Log lines of the command service (module "support") and its request
 * summary lines. */
#ifndef YOM_HTTP_TRANS_LOG_H
#define YOM_HTTP_TRANS_LOG_H

#include "yom_commonlib.h"

/* The arguments are only evaluated when the level is written. */
#define YOM_SVC_LOG(level, fmt, ...)                                                              \
    do {                                                                                          \
        if (YomLogWanted(level) != 0) {                                                           \
            (void)DoLog("support", (level), 0, __FUNCTION__, __FILE__, __LINE__, fmt, ##__VA_ARGS__); \
        }                                                                                         \
    } while (0)
#define YOM_SVC_ANALYSE(fmt, ...)                                                                 \
    do {                                                                                          \
        if (YomLogWanted(2) != 0) {                                                               \
            (void)IntelligentAnalyseDoStubToLog("native_sdk", "HTTP", 2, 0, __FUNCTION__, __FILE__, __LINE__, fmt, \
                                                ##__VA_ARGS__);                                   \
        }                                                                                         \
    } while (0)

#endif /* YOM_HTTP_TRANS_LOG_H */
