// The state of a session block, read the way the engine reads it.
#pragma once

#include "httpmanager.h"

namespace yom_test {

inline EN_HTTP_SESSION_STATE StateOf(uint32_t uiHandle)
{
    HttpSessionLock stLock;
    HttpSessionCB* pstCB = http_GetSessionCB(uiHandle);
    return (pstCB != nullptr) ? pstCB->enState : EN_HTTP_SESSION_IDLE;
}

}  // namespace yom_test
