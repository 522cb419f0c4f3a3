// The links both adapters open, written once as a TEST_P over the two: what
// differs between them is read from here (the ids a fresh adapter gives, the
// link state under the lock that guards it, the texts of their logs).
#pragma once

#include "ws_adapters_util.h"

#include <algorithm>

namespace ws_adapters {

class WsLinksTest : public WsAdaptersTest {
protected:
    // The id of the first link of a type in a fresh adapter: the current
    // adapter's fixed id of the type, the older adapter's first slot.
    uint32_t FirstId(tagWs_Type type) const { return Old() ? 1000u : 2000u + static_cast<uint32_t>(type); }

    // A startup with the record as given, NULL included.
    uint32_t StartupOf(const tagWS_CREATE_INFO *info, uint32_t *id)
    {
        return Old() ? o_.yom_websocket_startup(info, id) : a_.yom_websocket_startup(info, id);
    }

    // Links in use, of either type.
    uint32_t UsedLinks() const
    {
        if (Old()) {
            return ws_old::UsedSlots();
        }
        uint32_t n = 0;
        for (tagWs_Type type : {WSS_PVX, WSS_CTRL}) {
            n += Locked(type, [](tagWS_TYPE_INFO &t) { return t.stLink.bUsed; });
        }
        return n;
    }

    // Makes the one message queued for a type before its link look ms older.
    void AgeThePendingMessage(tagWs_Type type, uint64_t ms) const
    {
        if (Old()) {
            ws_old::LockedOld([type, ms] {
                EXPECT_EQ(1u, g_pendingMsgList_old[type].size());
                g_pendingMsgList_old[type].front().ullEnqueueMs -= ms;
                return 0;
            });
            return;
        }
        Locked(type, [ms](tagWS_TYPE_INFO &t) {
            EXPECT_EQ(1u, t.pendingMsgList.size());
            t.pendingMsgList.front().ullEnqueueMs -= ms;
            return 0;
        });
    }

    // The type's service loop has ended: the current adapter's thread of the
    // type, the older adapter's shared context.
    bool LoopEnded(tagWs_Type type) const
    {
        if (Old()) {
            return ws_old::LockedOld([] { return g_stContext == nullptr; });
        }
        return g_wsTypeInfo[type].hThread.load() == 0;
    }

    // What a startup before the type's init logs.
    const char *NoContextLine() const { return Old() ? "g_stContext is null" : "stContext is null"; }

    // A recv callback with that text has come.
    static bool Received(const std::string &text)
    {
        return yom_test::WaitFor([&] {
            std::vector<std::string> t = Texts(Calls().Of("recv"));
            return std::find(t.begin(), t.end(), text) != t.end();
        });
    }
};

}  // namespace ws_adapters
