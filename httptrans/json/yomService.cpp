#include "yomService.h"

namespace {

/* Innermost open synchronous call of this thread (any service). */
thread_local yomService::SyncCallScope *t_syncCall = nullptr;

} // namespace

yomService::yomService() = default;

yomService::~yomService() = default;

bool yomService::InSyncCall() const
{
    for (yomService::SyncCallScope *scope = t_syncCall; scope != nullptr; scope = scope->m_outer) {
        if (&scope->m_service == this) {
            return true;
        }
    }
    return false;
}

bool yomService::SendMsg(const char *text, uint32_t length)
{
    for (SyncCallScope *scope = t_syncCall; scope != nullptr; scope = scope->m_outer) {
        if (&scope->m_service != this) {
            continue;
        }
        if (scope->m_answer != nullptr) {
            return false;
        }
        scope->m_answer = MsgText::Make(text, length);
        return scope->m_answer != nullptr;
    }
    return m_asyncChannel.PushSendMsg(text, length);
}

bool yomService::ImportRecvMsg(const char *text, uint32_t length)
{
    return m_asyncChannel.ImportRecvMsg(text, length);
}

bool yomService::ExportSendMsg(char **out)
{
    return m_asyncChannel.ExportSendMsg(out);
}

/* ---- SyncCallScope ---- */

yomService::SyncCallScope::SyncCallScope(yomService &service)
    : m_service(service), m_outer(t_syncCall), m_answer(nullptr)
{
    t_syncCall = this;
}

yomService::SyncCallScope::~SyncCallScope()
{
    t_syncCall = m_outer;
    MsgText::WipeAndRelease(m_answer);
}

char *yomService::SyncCallScope::TakeAnswer()
{
    char *answer = m_answer;
    m_answer = nullptr;
    return answer;
}
