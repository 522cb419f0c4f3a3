/*
 * Base of the JSON command service object: owns the asynchronous message
 * channel and routes every response either to that channel or to the
 * synchronous call that is running the handler on this thread.
 *
 * Routing: a response made while a SyncCallScope of this service is open on
 * the calling thread becomes that call's answer; every other response goes
 * to the outbound queue of the asynchronous channel. The choice is per
 * thread and per call, so handlers running at the same time on other
 * threads (the service thread, HttpTransSendCmd callers, other synchronous
 * calls) are never redirected, and each synchronous call gets its own
 * answer. Notifications bypass the routing and push straight onto
 * AsyncChannel().
 */
#ifndef YOM_SERVICE_H
#define YOM_SERVICE_H

#include "yomMsgChannel.h"

#include <stdint.h>

#include <exception>

namespace Json {
class Value;
}

class yomService {
public:
    yomService();
    virtual ~yomService();
    yomService(const yomService &) = delete;
    yomService &operator=(const yomService &) = delete;

    /* Parses and dispatches one request text; answers go through SendMsg. */
    virtual void ProcessRecvMsg(const char *text) = 0;
    /* Runs a parsed request on the caller's thread and returns its answer
     * (caller releases it with MsgText::Release), or NULL. */
    virtual char *SyncCmdCall(Json::Value *request) = 0;
    virtual uint32_t MakeCmdId(uint16_t cmd) = 0;

    /* The one way responses enter an outbound queue (see the routing rule).
     * True when the text was queued or taken as the call's answer. */
    bool SendMsg(const char *text, uint32_t length);
    /* Channel operations on the asynchronous channel. */
    bool ImportRecvMsg(const char *text, uint32_t length);
    bool ExportSendMsg(char **out);

    /*
     * Answer framing. Each writes one JSON object in jsoncpp's styled form
     * and hands it to SendMsg; the temporary text is wiped. result goes out
     * as a signed number. "description" is the request's own when it is a
     * string (SendRsp and SendRspWithParam fall back to name); "sno" and,
     * except for SendRsp, "rsp" are echoed only when they count as unsigned.
     * Allocation failures throw (the dispatch guards handlers).
     */
    void SendRsp(uint32_t result, const Json::Value *request, const char *name);
    void SendRspWithParam(uint32_t result, const Json::Value *param, const Json::Value *request,
                          const char *name);
    /* Parses requestText; nothing is sent when it cannot be parsed. */
    void SendRspForText(uint32_t result, const char *requestText, const char *reason);
    /* The answer with result 1 to a request whose members could not be read.
     * The request's passwords are wiped and replaced by 0 first, and the copy
     * in "src_req" carries no credential header values. Nothing is sent for
     * an exception without a message. */
    void SendParamErrorRsp(const std::exception &error, Json::Value *request);
    /* Writes the object and hands it to SendMsg. */
    bool SendJson(const Json::Value &object);

    MsgChannel &AsyncChannel() { return m_asyncChannel; }
    /* Whether responses made on this thread now go to a synchronous call of
     * this service. */
    bool InSyncCall() const;

    /*
     * Open for the duration of one synchronous call, on the thread that runs
     * the handler. Scopes nest; the innermost scope of this service takes
     * the answer. A call keeps its first answer only: a further response in
     * the same call is refused (each handler answers once, and a stray
     * second answer must never reach a later call).
     */
    class SyncCallScope {
    public:
        explicit SyncCallScope(yomService &service);
        /* Wipes and releases an answer nobody took. */
        ~SyncCallScope();
        SyncCallScope(const SyncCallScope &) = delete;
        SyncCallScope &operator=(const SyncCallScope &) = delete;

        /* The answer made during the call (the caller owns it from here,
         * release with MsgText::Release), or NULL. */
        char *TakeAnswer();

    private:
        friend class yomService;
        yomService &m_service;
        SyncCallScope *m_outer;
        char *m_answer;
    };

private:
    MsgChannel m_asyncChannel;
};

#endif /* YOM_SERVICE_H */
