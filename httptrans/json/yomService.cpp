/*
 * Routes each response to the synchronous call open on the current thread or, failing that, to the
 * asynchronous channel, and builds the JSON answers that take this route. Open calls form a
 * per-thread linked list of stack objects, innermost first, which SendMsg searches for its own
 * service. The answer builders echo fields of the request, add the result and pass through
 * SendJson, which turns the object into text, sends it and wipes the text.
 */
#include "yomService.h"

#include "yomJsonUtil.h"

#include <json/json.h>

#include <string>

namespace {

/* Innermost open synchronous call of this thread (any service). */
thread_local yomService::SyncCallScope *t_syncCall = nullptr;

} // namespace

yomService::yomService() = default;

yomService::~yomService() = default;

bool yomService::InSyncCall() const
{
    // Walks outward through the nested calls, as the innermost one may belong to another service.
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
        // Scopes of other services are passed over: if a call on A opens one on B, a response from
        // A made inside B's call still reaches A's scope.
        if (&scope->m_service != this) {
            continue;
        }
        if (scope->m_answer != nullptr) {
            return false;
        }
        // If the copy fails, m_answer stays null and a later response in the same call can still
        // fill it.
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
    // m_outer took the previous head in the initialiser list, before it is replaced here.
    t_syncCall = this;
}

yomService::SyncCallScope::~SyncCallScope()
{
    // Restoring the outer scope is right only if scopes close in reverse order on the thread that
    // opened them.
    t_syncCall = m_outer;
    MsgText::WipeAndRelease(m_answer);
}

char *yomService::SyncCallScope::TakeAnswer()
{
    char *answer = m_answer;
    // Clearing the pointer keeps the destructor from releasing a text the caller now owns. It also
    // lets a further response be stored, so take the answer after the handler has finished.
    m_answer = nullptr;
    return answer;
}

/* ---- answer framing ---- */

namespace {

void AddEcho(Json::Value &answer, const Json::Value *request, const char *fallbackName, bool rspAlways)
{
    if (request == nullptr) {
        if (fallbackName != nullptr) {
            answer["description"] = fallbackName;
        }
        return;
    }
    const Json::Value &req = *request;
    // jsoncpp throws when a non-object such as an array is looked up by name, so those requests
    // read as having no fields.
    const bool isObject = req.isObject();
    const Json::Value &description = isObject ? req["description"] : Json::Value::nullSingleton();
    if (description.isString()) {
        answer["description"] = description;
    } else if (fallbackName != nullptr) {
        answer["description"] = fallbackName;
    }
    const Json::Value &cmd = isObject ? req["cmd"] : Json::Value::nullSingleton();
    if (rspAlways) {
        // A missing or null cmd gives rsp 0, while a string, array or object makes asUInt throw.
        answer["rsp"] = cmd.asUInt();
    } else if (cmd.isUInt()) {
        answer["rsp"] = cmd.asUInt();
    }
    const Json::Value &sno = isObject ? req["sno"] : Json::Value::nullSingleton();
    // A sno of 7 is echoed; -1 and the string "7" are dropped.
    if (sno.isUInt()) {
        answer["sno"] = sno.asUInt();
    }
}

} // namespace

bool yomService::SendJson(const Json::Value &object)
{
    std::string text = YomStyledText(object);
    const bool sent = SendMsg(text.c_str(), static_cast<uint32_t>(text.size()));
    // SendMsg works on its own copy, so the text can be wiped whether or not it was sent.
    YomWipeString(text);
    return sent;
}

void yomService::SendRsp(uint32_t result, const Json::Value *request, const char *name)
{
    Json::Value answer(Json::objectValue);
    AddEcho(answer, request, name, true);
    // The cast makes large codes negative: 4294967295 goes out as -1.
    answer["result"] = static_cast<Json::Int>(result);
    (void)SendJson(answer);
}

void yomService::SendRspWithParam(uint32_t result, const Json::Value *param, const Json::Value *request,
                                  const char *name)
{
    Json::Value answer(Json::objectValue);
    AddEcho(answer, request, name, false);
    answer["result"] = static_cast<Json::Int>(result);
    if (param != nullptr) {
        answer["param"] = *param;
    }
    (void)SendJson(answer);
}

void yomService::SendRspForText(uint32_t result, const char *requestText, const char *reason)
{
    if (requestText == nullptr) {
        return;
    }
    Json::Value request;
    if (!YomParseJson(requestText, requestText + strlen(requestText), request)) {
        return;
    }
    Json::Value answer(Json::objectValue);
    AddEcho(answer, &request, nullptr, false);
    answer["result"] = static_cast<Json::Int>(result);
    answer["reason"] = (reason != nullptr) ? reason : "";
    // The answer already holds its own copies of the echoed fields; this clears secrets from the
    // parsed request before it is destroyed.
    YomScrubSecrets(request);
    (void)SendJson(answer);
}

void yomService::SendParamErrorRsp(const std::exception &error, Json::Value *request)
{
    const char *what = error.what();
    if (what == nullptr || what[0] == '\0') {
        return;
    }
    Json::Value answer(Json::objectValue);
    if (request != nullptr) {
        // Changes the caller's object, and must precede the copy below so that src_req carries no
        // passwords.
        YomScrubSecrets(*request);
    }
    AddEcho(answer, request, nullptr, false);
    answer["result"] = 1;
    answer["reason"] = std::string("some param is not correct! ") + what;
    if (request != nullptr) {
        // Header values are scrubbed in a copy, so the caller's request keeps its own.
        Json::Value copy = *request;
        YomScrubCredentialHeaders(copy);
        answer["src_req"] = copy;
    }
    (void)SendJson(answer);
}
