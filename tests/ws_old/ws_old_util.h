// Helpers of the older adapter's and the facade's end-to-end tests: a
// started older adapter, its link slots read under its mutex, and the
// callback recorder, creation records and fixture of the current adapter's
// tests.
#pragma once

#include "../ws_current/ws_current_util.h"
#include "websocket_adapt_old_internal.h"

namespace ws_old {

using namespace ws_current;

// Reads the older adapter's state under its mutex.
template <typename Fn>
auto LockedOld(Fn fn) -> decltype(fn())
{
    WsMutexGuard lock(g_wsMutex_old.get());
    return fn();
}

inline uint32_t UsedSlots()
{
    return LockedOld([] {
        uint32_t n = 0;
        for (const tagWS_LINK_INFO &l : g_wsLinkTable_old) {
            n += l.bUsed;
        }
        return n;
    });
}

inline bool LinkInUse(uint32_t id)
{
    return LockedOld([id] { return WSClient_GetLinkById_old(id) != nullptr; });
}

class WsOldTest : public WsOneAdapterTest<WebsocketAdaptOld> {
protected:
    WebsocketAdaptOld &o_ = adapter_;
};

}  // namespace ws_old
