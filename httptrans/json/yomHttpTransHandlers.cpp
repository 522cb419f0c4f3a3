/* The ten command handlers and the parser of "config_param". */
#include "yomHttpTransCmd.h"

#include "yomHttpTransLog.h"
#include "yomJsonUtil.h"
#include "httpcommon.h"
#include "httpmanager.h"
#include "httptrans/yom_http.h"

#include <json/json.h>

#include <stdio.h>

#include <string>

// Turns JSON requests into engine calls. A handler zeroes a parameter record on its stack, ties a
// Scratch to it, and lets the Fill helpers copy or point the request's members into the record.
// Texts that do not fit and refused headers are counted in one errSum, checked before the engine
// runs, while a member of the wrong type mostly throws, which Dispatch turns into the
// parameter-error answer. The engine's result and handle then go into the answer. Texts, buffers
// and the record last only until the handler returns, when Scratch wipes and frees them.
uint32_t HttpTransParseConfigParam(tagHTTP_S_CONFIG_PARAM *pstConfig, Json::Value *pConfig);
void HttpTransFreeConfigParam(tagHTTP_S_CONFIG_PARAM *pstConfig);
uint64_t HttpTransGetFileSize(const char *pcPath);

namespace {

// These answer numbers follow the same rule as MakeCmdId, the command number or-ed with 0x150000:
// command 3 gives 0x150003 and command 7 gives 0x150007. They must stay in step with that method,
// because the commands that build their own answer record do not call it here.
constexpr Json::Int kRspAsynSend = 0x150003;
constexpr Json::Int kRspUpload = 0x150004;
constexpr Json::Int kRspSynSend = 0x150007;

/* Const member lookup: a missing member reads as null and is not created
 * (a created null would show up in the "src_req" copy). */
const Json::Value &Get(const Json::Value &value, const char *key)
{
    // A null holder also yields null, so lookups can be chained through a missing "param" without
    // a check between them. A holder that is a text or a number throws instead, and Dispatch
    // catches that.
    return value[key];
}

bool Present(const Json::Value &value)
{
    // An explicit JSON null counts as absent, the same as a member that was never sent.
    return !value.isNull();
}

/* The member read as text (throws unless it is a string) copied into a
 * fixed field; non-zero when it does not fit. */
uint32_t CopyText(char *dest, size_t destSize, const Json::Value &value)
{
    const char *text = value.asCString();
    // The terminating zero needs a byte too: a field of 8 bytes takes at most 7 characters. The
    // result is added to errSum, so several misfits in one request are counted and refused
    // together.
    return (strcpy_s(dest, destSize, text) == 0) ? 0u : 1u;
}

/* The member read as text, as a pointer into the request (which outlives
 * the call it is handed to). */
char *TextOf(const Json::Value &value)
{
    return const_cast<char *>(value.asCString());
}

std::string LogUrl(const char *url)
{
    char out[YOM_HTTP_URL_LEN] = {0};
    http_GetLogUrl(url, out, sizeof(out));
    return out;
}

std::string MaskedPath(const char *path)
{
    char out[1024] = {0};
    // When the path is null or the masking reports an error, only "***" is returned, so the
    // unmasked path never reaches the log by this route.
    if (path == nullptr || FilterWord(path, YOM_MASK_PATH, out, sizeof(out)) != 0) {
        return "***";
    }
    return out;
}

/* Everything a handler allocates for the request record it builds;
 * released (secrets wiped, the record too) on every way out, an exception
 * included. */
struct Scratch {
    tagHTTP_S_HEADER *header = nullptr;
    uint32_t headerNum = 0;
    char *fileBody = nullptr;
    tagHTTP_S_NAME_VALUE *formOptions = nullptr;
    tagHTTP_S_AUTH_INFO auth;
    // Points at the connection block inside the record, not at an allocation of its own. Only the
    // blocks hanging off it are freed.
    tagHTTP_S_CONFIG_PARAM *config = nullptr;
    void *record = nullptr;
    size_t recordSize = 0;

    /* The record starts zeroed. */
    Scratch(void *rec, size_t recSize) : record(rec), recordSize(recSize)
    {
        (void)memset_s(&auth, sizeof(auth), 0, sizeof(auth));
        (void)memset_s(record, recordSize, 0, recordSize);
    }
    // The order matters: the connection block lies inside the record, so its blocks are freed
    // while the record still holds their pointers. Wiping the record first would zero those
    // pointers and leak the blocks. The record must therefore be declared before its Scratch, so
    // that it still exists when this destructor runs.
    ~Scratch()
    {
        if (header != nullptr) {
            // The size comes from headerNum, which FillHeaders sets right after the allocation and
            // before the copying, so a copy that throws halfway still has the whole array wiped.
            const size_t size = sizeof(tagHTTP_S_HEADER) * headerNum;
            (void)memset_s(header, size, 0, size);
            KWOS_MEM_FREE_D(header);
        }
        if (fileBody != nullptr) {
            KWOS_MEM_FREE_D(fileBody);
        }
        if (formOptions != nullptr) {
            KWOS_MEM_FREE_D(formOptions);
        }
        if (config != nullptr) {
            HttpTransFreeConfigParam(config);
        }
        (void)memset_s(&auth, sizeof(auth), 0, sizeof(auth));
        if (record != nullptr) {
            (void)memset_s(record, recordSize, 0, recordSize);
        }
    }
    // A copy would free the same buffers a second time.
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
};

// These values are sent to the caller unchanged as the "result" of the answer, so renumbering them
// changes the protocol. The upload and download handlers send the same 3 and 7 as literals.
enum FillResult { kFillOk = 0, kFillParam = 3, kFillMemory = 7 };

/* More "header" entries than any real request carries; the array is
 * refused before anything is allocated for it. */
constexpr Json::ArrayIndex kMaxHeaders = 256;

/* One "header" entry passes when its "name" and "value" fit their fields
 * without a line break. A member that is not a text throws, as every text
 * member of a request does. */
bool HeaderEntryFits(const Json::Value &entry)
{
    const char *nameText = Get(entry, "name").asCString();
    const char *valueText = Get(entry, "value").asCString();
    // The limits include the terminating zero: a name of YOM_HTTP_HEADER_NAME_LEN - 1 characters
    // passes and one character more is refused. strnlen stops at the limit, so an overlong text is
    // not walked to its end.
    return strnlen(nameText, YOM_HTTP_HEADER_NAME_LEN) < YOM_HTTP_HEADER_NAME_LEN &&
           strnlen(valueText, YOM_HTTP_HEADER_VALUE_LEN) < YOM_HTTP_HEADER_VALUE_LEN &&
           !http_HasLineBreak(nameText) && !http_HasLineBreak(valueText);
}

/* "header": n entries {"name", "value"}. Every entry is checked before
 * anything is allocated: too many entries, an entry that does not fit or a
 * line break (the wire would be split) count in errSum and nothing is
 * allocated; kFillMemory when the copies cannot be allocated. */
FillResult FillHeaders(const Json::Value &headers, Scratch &scratch, uint32_t &errSum)
{
    // size() is 0 for a text or a number as well as for an empty array, so such a "header" counts
    // as no headers and is not an error.
    if (!Present(headers) || headers.size() == 0) {
        return kFillOk;
    }
    if (headers.size() > kMaxHeaders) {
        // kFillOk here does not mean that the headers were accepted. With 257 entries the function
        // adds 1 to errSum and still returns kFillOk, so a caller has to test errSum as well
        // before it uses the record.
        errSum += 1;
        return kFillOk;
    }
    const Json::ArrayIndex count = headers.size();
    uint32_t refused = 0;
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        if (!HeaderEntryFits(headers[i])) {
            refused += 1;
        }
    }
    if (refused != 0) {
        // Each refused entry counts once: two bad entries out of five add 2 to errSum, and none of
        // the five is copied.
        errSum += refused;
        return kFillOk;
    }
    scratch.header = static_cast<tagHTTP_S_HEADER *>(KWOS_MEM_MALLOC_S(sizeof(tagHTTP_S_HEADER) * count));
    if (scratch.header == nullptr) {
        return kFillMemory;
    }
    scratch.headerNum = count;
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        const Json::Value &entry = headers[i];
        errSum += CopyText(scratch.header[i].name, sizeof(scratch.header[i].name), Get(entry, "name"));
        errSum += CopyText(scratch.header[i].value, sizeof(scratch.header[i].value), Get(entry, "value"));
    }
    return kFillOk;
}

/* "auth_info": user, password (wiped and replaced by 0 once copied), mode. */
void FillAuth(Json::Value &holder, Scratch &scratch, tagHTTP_S_AUTH_INFO **target, uint32_t &errSum)
{
    const Json::Value &constHolder = holder;
    if (!Present(Get(constHolder, "auth_info"))) {
        return;
    }
    // The non-const view is needed because the password is overwritten in the request itself. It
    // is taken only after the const lookup has found the member, so operator[] cannot create an
    // empty "auth_info".
    Json::Value &auth = holder["auth_info"];
    const Json::Value &constAuth = auth;
    errSum += CopyText(scratch.auth.username, sizeof(scratch.auth.username), Get(constAuth, "username"));
    errSum += CopyText(scratch.auth.password, sizeof(scratch.auth.password), Get(constAuth, "password"));
    // Must come after the copy, since it destroys the source. It also runs when the password did
    // not fit, so the request keeps no clear text in either case. A missing "mode" below reads as
    // 0, while a missing user name or password throws.
    YomReplaceSecret(auth, "password");
    scratch.auth.mode = Get(constAuth, "mode").asUInt();
    *target = &scratch.auth;
}

/* The steps every transfer command builds its record with; each reads one
 * member into the fields of the record it is given. */

/* "header" as FillHeaders reads it, into the record's header fields. */
FillResult FillHeaderFields(const Json::Value &headers, Scratch &scratch, tagHTTP_S_HEADER **header,
                            uint32_t *headerNum, uint32_t &errSum)
{
    // On kFillMemory the record's header fields are left as they were. When the entries were
    // refused, the record gets a null array and a count of 0, and errSum carries the refusal.
    const FillResult fill = FillHeaders(headers, scratch, errSum);
    if (fill == kFillOk) {
        *header = scratch.header;
        *headerNum = scratch.headerNum;
    }
    return fill;
}

/* "config_param" of the holder, when present, into the record's connection
 * block; true when it was there. */
bool FillConfig(Json::Value &holder, Scratch &scratch, tagHTTP_S_CONFIG_PARAM *config, uint32_t &errSum)
{
    const Json::Value &constHolder = holder;
    if (!Present(Get(constHolder, "config_param"))) {
        return false;
    }
    // Registered before parsing starts, because the parser can throw or give up after it has
    // allocated some of the blocks. The destructor of Scratch then frees whatever was attached by
    // that point.
    scratch.config = config;
    errSum += HttpTransParseConfigParam(config, &holder["config_param"]);
    return true;
}

/* Body of the request from a file: one read of the whole file. */
bool LoadBodyFile(const char *path, Scratch &scratch, char **body, uint32_t *bodyLen)
{
    FILE *fp = HTTP_FOpen(path, "rb");
    if (fp == nullptr) {
        return false;
    }
    bool ok = false;
    if (fseek(fp, 0, SEEK_END) == 0) {
        const long length = ftell(fp);
        // An empty file is refused, and so is a failed ftell, which returns -1. The upper bound
        // keeps the length within the 32-bit bodyLen where long has 64 bits.
        if (length > 0 && static_cast<unsigned long>(length) <= 0xFFFFFFFFul && fseek(fp, 0, SEEK_SET) == 0) {
            char *buf = static_cast<char *>(KWOS_MEM_MALLOC_S(static_cast<size_t>(length)));
            if (buf != nullptr) {
                if (fread(buf, 1, static_cast<size_t>(length), fp) == static_cast<size_t>(length)) {
                    // Scratch takes ownership only after a complete read; a short read frees the
                    // buffer below. The buffer holds exactly the file's bytes with no terminating
                    // zero, so the body has to be used together with its length.
                    scratch.fileBody = buf;
                    *body = buf;
                    *bodyLen = static_cast<uint32_t>(length);
                    ok = true;
                } else {
                    KWOS_MEM_FREE_D(buf);
                }
            }
        }
    }
    (void)fclose(fp);
    return ok;
}

/* The request head of commands 3 and 7; kFillOk or the answer's result. */
FillResult FillRequestHead(Json::Value &root, tagHTTP_S_REQ_PARAM *head, Scratch &scratch, bool isAsyn)
{
    const Json::Value &constRoot = root;
    const Json::Value &constParam = Get(constRoot, "param");
    // When "param" is missing, the null value itself stands in for the request, and the test below
    // refuses both cases with one result.
    const Json::Value &constReq = Present(constParam) ? Get(constParam, "req_param") : constParam;
    if (!Present(constParam) || !Present(constReq) || !Get(constReq, "url").isString() ||
        !Get(constReq, "type").isIntegral()) {
        if (isAsyn) {
            YOM_SVC_LOG(2, "YomHttpTransSynSend yom_http_syn_send start. req_param err");
        }
        return kFillParam;
    }
    Json::Value &param = root["param"];
    Json::Value &req = param["req_param"];
    uint32_t errSum = CopyText(head->url, sizeof(head->url), Get(constReq, "url"));
    // The test above also lets through whole numbers that do not fit an int. For 3000000000
    // asInt() throws, and the request gets the parameter-error answer of Dispatch instead of
    // result 3.
    head->type = static_cast<uint32_t>(Get(constReq, "type").asInt());
    const Json::Value &body = Get(constReq, "body");
    if (body.isString()) {
        head->body = TextOf(body);
        // The length runs to the first zero character, so a body with an embedded zero is cut
        // there.
        head->body_len = static_cast<uint32_t>(strlen(head->body));
    }
    const Json::Value &filePath = Get(constReq, "file_path");
    if (filePath.isString() && filePath.asCString()[0] != '\0') {
        // A non-empty "file_path" wins over "body": with a 3-character body and a file of 10
        // bytes, both the pointer and the length are replaced and body_len is 10. A file that
        // cannot be read, or is empty, fails the whole request and does not fall back to "body".
        if (!LoadBodyFile(filePath.asCString(), scratch, &head->body, &head->body_len)) {
            if (isAsyn) {
                YOM_SVC_LOG(2, "YomHttpTransSynSend yom_http_syn_send start. bodyLoadFromFile err file %s",
                            MaskedPath(filePath.asCString()).c_str());
            }
            return kFillParam;
        }
    }
    if (FillHeaderFields(Get(constReq, "header"), scratch, &head->header, &head->header_num, errSum) != kFillOk) {
        if (isAsyn) {
            YOM_SVC_LOG(2, "malloc memory error.");
        }
        return kFillMemory;
    }
    FillAuth(req, scratch, &head->auth_info, errSum);
    if (FillConfig(param, scratch, &head->config_param, errSum) && isAsyn) {
        YOM_SVC_LOG(2, "YomHttpTransSynSend yom_http_syn_send start. err_no %d", static_cast<int>(errSum));
    }
    // The one place where the misfits counted by the URL, header, login and connection steps lead
    // to a refusal. A new step that adds to errSum belongs above this test.
    if (errSum != 0) {
        if (isAsyn) {
            YOM_SVC_LOG(2, "YomHttpTransSynSend yom_http_syn_send start. err_no %d", static_cast<int>(errSum));
        }
        return kFillParam;
    }
    return kFillOk;
}

void AddSno(Json::Value &answer, const Json::Value &root)
{
    const Json::Value &sno = Get(root, "sno");
    // Only a whole number from 0 to 4294967295 is echoed. For -1, for the text "7" or for a
    // missing member the answer has no "sno" at all.
    if (sno.isUInt()) {
        answer["sno"] = sno.asUInt();
    }
}

/* The answer of a command that answers with a record of its own: its
 * description, its answer number and the request's "sno". */
Json::Value NewAnswer(const char *description, Json::Int rsp, const Json::Value &root)
{
    Json::Value answer(Json::objectValue);
    answer["description"] = description;
    answer["rsp"] = rsp;
    AddSno(answer, root);
    return answer;
}

// For the log only: 0 stands for a missing or unusable "sno" as well as for a real 0.
uint32_t SnoForLog(const Json::Value &root)
{
    const Json::Value &sno = Get(root, "sno");
    return sno.isUInt() ? sno.asUInt() : 0u;
}

/* Creates the file of a download in parts when it is missing, without ever
 * truncating it, so that no part starts on a file another part truncates.
 * True when this call created it. */
bool CreateMissingFile(const char *path)
{
    if (HTTP_FileExists(path) != 0) {
        // False covers both a file that was already there and one that could not be created. The
        // caller uses the result only to decide whether the file is its own to remove, and in both
        // cases it is not.
        return false;
    }
    FILE *fp = HTTP_FOpen(path, "ab");
    if (fp == nullptr) {
        return false;
    }
    (void)fclose(fp);
    return true;
}

} // namespace

/* ---- connection block ---- */

uint32_t HttpTransParseConfigParam(tagHTTP_S_CONFIG_PARAM *pstConfig, Json::Value *pConfig)
{
    // Returns the number of texts that did not fit, or 1 at once when an allocation fails, in
    // which case the later members stay unread. Callers see only a non-zero count, so a memory
    // failure in here is answered as a parameter error. The caller keeps ownership of the blocks
    // attached so far.
    Json::Value &config = *pConfig;
    const Json::Value &constConfig = config;
    uint32_t errSum = 0;

    if (Present(Get(constConfig, "tls_param"))) {
        Json::Value &tls = config["tls_param"];
        const Json::Value &constTls = tls;
        tagHTTP_S_TLS_PARAM *pstTls =
            static_cast<tagHTTP_S_TLS_PARAM *>(KWOS_MEM_MALLOC_S(sizeof(tagHTTP_S_TLS_PARAM)));
        if (pstTls == nullptr) {
            return 1;
        }
        // Attached before any member is read, because each read below can throw and the block is
        // then reachable only through pstConfig. The cipher and proxy blocks follow the same
        // order.
        pstConfig->tls_param = pstTls;
        errSum += CopyText(pstTls->ca_cert_path, sizeof(pstTls->ca_cert_path), Get(constTls, "ca_cert_path"));
        errSum += CopyText(pstTls->client_cert_path, sizeof(pstTls->client_cert_path),
                           Get(constTls, "client_cert_path"));
        errSum +=
            CopyText(pstTls->client_key_path, sizeof(pstTls->client_key_path), Get(constTls, "client_key_path"));
        // The key password is optional, but the three paths above are not: a missing path throws,
        // while an empty text is accepted.
        if (Present(Get(constTls, "client_key_pwd"))) {
            errSum +=
                CopyText(pstTls->client_key_pwd, sizeof(pstTls->client_key_pwd), Get(constTls, "client_key_pwd"));
            YomReplaceSecret(tls, "client_key_pwd");
        }
        pstTls->tls_mode = Get(constTls, "tls_mode").asUInt();
        pstTls->vertfy_server_mode = Get(constTls, "vertfy_server_mode").asUInt();
    }

    const Json::Value &ciphers = Get(constConfig, "cipherlist");
    if (Present(ciphers) && ciphers.size() > 0) {
        tagHTTP_S_CIPHER_LIST *pstList =
            static_cast<tagHTTP_S_CIPHER_LIST *>(KWOS_MEM_MALLOC_S(sizeof(tagHTTP_S_CIPHER_LIST)));
        if (pstList == nullptr) {
            return 1;
        }
        pstConfig->cipherlist = pstList;
        // Entries beyond YOM_HTTP_CIPHER_MAX are dropped without an error, which keeps the loop
        // inside the fixed cipher_id array.
        const Json::ArrayIndex count = ciphers.size() < YOM_HTTP_CIPHER_MAX ? ciphers.size() : YOM_HTTP_CIPHER_MAX;
        pstList->cipher_num = count;
        for (Json::ArrayIndex i = 0; i < count; ++i) {
            pstList->cipher_id[i] = ciphers[i].asUInt();
        }
    }

    if (Present(Get(constConfig, "proxy_param"))) {
        Json::Value &proxy = config["proxy_param"];
        const Json::Value &constProxy = proxy;
        tagHTTP_S_PROXY_PARAM *pstProxy =
            static_cast<tagHTTP_S_PROXY_PARAM *>(KWOS_MEM_MALLOC_S(sizeof(tagHTTP_S_PROXY_PARAM)));
        if (pstProxy == nullptr) {
            return 1;
        }
        pstConfig->proxy_param = pstProxy;
        errSum += CopyText(pstProxy->ip, sizeof(pstProxy->ip), Get(constProxy, "ip"));
        pstProxy->port = Get(constProxy, "port").asUInt();
        const Json::Value &constAuth = Get(constProxy, "auth_info");
        // A proxy login without a "username" is skipped as a whole. Once a user name is present, a
        // missing "password" throws.
        if (Present(constAuth) && Present(Get(constAuth, "username"))) {
            errSum += CopyText(pstProxy->username, sizeof(pstProxy->username), Get(constAuth, "username"));
            errSum += CopyText(pstProxy->password, sizeof(pstProxy->password), Get(constAuth, "password"));
            YomReplaceSecret(proxy["auth_info"], "password");
        }
    }

    // Missing timeouts read as 0. Negative ones are accepted and wrap in the cast, so -1 becomes
    // 4294967295.
    pstConfig->tcp_timeout = static_cast<uint32_t>(Get(constConfig, "tcp_timeout").asInt());
    pstConfig->req_timeout = static_cast<uint32_t>(Get(constConfig, "req_timeout").asInt());
    const Json::Value &limit = Get(constConfig, "low_speed_limit");
    const Json::Value &time = Get(constConfig, "low_speed_time");
    // The two low-speed values are taken as a pair. If either is missing or not an int, neither is
    // stored and the record keeps the zeros it started with.
    if (limit.isInt() && time.isInt()) {
        pstConfig->low_speed_limit = static_cast<uint32_t>(limit.asInt());
        pstConfig->low_speed_time = static_cast<uint32_t>(time.asInt());
    }
    return errSum;
}

// Frees the blocks attached to the connection block, but not the block itself, which is part of a
// request record. The TLS and proxy blocks are wiped first because they hold passwords; the cipher
// list has only numbers. The pointers are set to null, so a second call finds nothing to free.
void HttpTransFreeConfigParam(tagHTTP_S_CONFIG_PARAM *pstConfig)
{
    if (pstConfig == nullptr) {
        return;
    }
    if (pstConfig->tls_param != nullptr) {
        (void)memset_s(pstConfig->tls_param, sizeof(tagHTTP_S_TLS_PARAM), 0, sizeof(tagHTTP_S_TLS_PARAM));
        KWOS_MEM_FREE_D(pstConfig->tls_param);
        pstConfig->tls_param = nullptr;
    }
    if (pstConfig->cipherlist != nullptr) {
        KWOS_MEM_FREE_D(pstConfig->cipherlist);
        pstConfig->cipherlist = nullptr;
    }
    if (pstConfig->proxy_param != nullptr) {
        (void)memset_s(pstConfig->proxy_param, sizeof(tagHTTP_S_PROXY_PARAM), 0, sizeof(tagHTTP_S_PROXY_PARAM));
        KWOS_MEM_FREE_D(pstConfig->proxy_param);
        pstConfig->proxy_param = nullptr;
    }
}

// Gives 0 for a null path, a missing file and a failed query alike, so a caller cannot tell these
// from an empty file.
uint64_t HttpTransGetFileSize(const char *pcPath)
{
    KWOS_STAT_S st;
    (void)memset_s(&st, sizeof(st), 0, sizeof(st));
    if (pcPath == nullptr || KWOS_Stat(pcPath, &st) != 0) {
        return 0;
    }
    return st.ullSize;
}

/* ---- commands ---- */

void yomHttpTransService::YomHttpTransInit(Json::Value *request)
{
    // The target is set before the engine starts, so a notification sent during the start already
    // finds it. weak_from_this().lock() gives an empty pointer when no shared_ptr owns the object,
    // where shared_from_this() would throw. The target stays set even if yom_http_init reports an
    // error.
    YomHttpTransSetNotifyTarget(weak_from_this().lock());
    SendRsp(yom_http_init(), request, "yom_http_init");
}

void yomHttpTransService::YomHttpTransUninit(Json::Value *request)
{
    // Cleared before the engine is stopped, so YomHttpTransNotifyTarget yields null for anything
    // that asks during the stop. The engine's own result is dropped and the answer carries 0. The
    // forced variant below keeps the same order.
    YomHttpTransClearNotifyTarget();
    (void)yom_http_uninit();
    SendRsp(0, request, "yom_http_uninit");
}

void yomHttpTransService::YomHttpTransForcedUninit(Json::Value *request)
{
    YomHttpTransClearNotifyTarget();
    (void)yom_http_forced_uninit();
    SendRsp(0, request, "yom_http_forced_uninit");
}

void yomHttpTransService::YomHttpTransReleaseHandle(Json::Value *request)
{
    const Json::Value &param = Get(*request, "param");
    // A missing "param" or "handle" reads as 0, and that 0 is passed to the engine. A text or a
    // negative number throws.
    const uint32_t handle = Get(param, "handle").asUInt();
    SendRsp(yom_http_release_handle(handle), request, "yom_http_release_handle");
}

void yomHttpTransService::YomHttpTransSetLogParams(Json::Value *request)
{
    const Json::Value &param = Get(*request, "param");
    const uint32_t level = Get(param, "log_level").asUInt();
    const uint32_t count = Get(param, "file_count").asUInt();
    // Level and count default to 0 when missing, but "log_path" has to be a text: without it this
    // line throws and the log settings are not touched.
    const char *path = Get(param, "log_path").asCString();
    SendRsp(yom_http_setlog(level, count, path), request, "yom_http_set_log_params");
}

void yomHttpTransService::YomHttpTransSynSend(Json::Value *request)
{
    tagHTTP_S_SYN_REQ_PARAM syn;
    Scratch scratch(&syn, sizeof(syn));
    Json::Value answer = NewAnswer("yom_http_syn_send", kRspSynSend, *request);

    const FillResult fill = FillRequestHead(*request, &syn.req_param, scratch, false);
    if (fill != kFillOk) {
        // An early refusal carries only the description, "rsp", "sno" and the result; there is no
        // "param" member to read.
        answer["result"] = static_cast<Json::Int>(fill);
        (void)SendJson(answer);
        return;
    }
    const uint32_t sno = SnoForLog(*request);
    YOM_SVC_LOG(2, "YomHttpTransSynSend yom_http_syn_send start. sno = %u", sno);
    const uint32_t result = yom_http_syn_send_ex(&syn, 0);
    YOM_SVC_ANALYSE("[reqid:%s][resp:%s] status = %d.", syn.req_param.request_id,
                    LogUrl(syn.req_param.url).c_str(), static_cast<int>(syn.resp_code));
    YOM_SVC_LOG(2, "YomHttpTransSynSend yom_http_syn_send end.   sno = %u, ret = %d, resp_code = %d", sno,
                static_cast<int>(result), static_cast<int>(syn.resp_code));

    answer["result"] = static_cast<Json::Int>(result);
    try {
        // built in place: nothing of the answer is copied
        Json::Value &param = answer["param"];
        param = Json::Value(Json::objectValue);
        // The member is left out when there is no body, so a reader can tell that from an empty
        // one. The body is taken as a zero-terminated text.
        if (syn.recv_body != nullptr) {
            param["recv_body"] = syn.recv_body;
        }
        param["resp_code"] = static_cast<Json::Int>(syn.resp_code);
        param["out_header_num"] = static_cast<Json::UInt>(syn.out_header_num);
        if (syn.out_header != nullptr) {
            Json::Value &headers = param["out_header"];
            headers = Json::Value(Json::arrayValue);
            for (uint32_t i = 0; i < syn.out_header_num; ++i) {
                Json::Value &entry = headers.append(Json::Value(Json::objectValue));
                entry["header_name"] = syn.out_header[i].name;
                entry["header_value"] = syn.out_header[i].value;
            }
        }
        param["out_real_auth_name"] = syn.out_real_auth_name;
    } catch (...) {
        // Scratch does not own the received body and headers, and its destructor would wipe their
        // pointers with the record, so they are freed here before the exception goes on. Nothing
        // has been sent yet at this point, so the error answer made by Dispatch remains the only
        // one.
        KWOS_MEM_FREE_SET_NULL(&syn.recv_body);
        KWOS_MEM_FREE_SET_NULL(&syn.out_header);
        throw;
    }
    KWOS_MEM_FREE_SET_NULL(&syn.recv_body);
    KWOS_MEM_FREE_SET_NULL(&syn.out_header);
    (void)SendJson(answer);
}

void yomHttpTransService::YomHttpTransAsynSend(Json::Value *request)
{
    tagHTTP_S_ASYN_REQ_PARAM asyn;
    Scratch scratch(&asyn, sizeof(asyn));
    Json::Value answer = NewAnswer("yom_http_asyn_send", kRspAsynSend, *request);

    const FillResult fill = FillRequestHead(*request, &asyn.req_param, scratch, true);
    if (fill != kFillOk) {
        answer["handle"] = static_cast<Json::UInt>(YOM_HTTP_INVALID_HANDLE);
        answer["result"] = static_cast<Json::Int>(fill);
        (void)SendJson(answer);
        return;
    }
    asyn.rsp_notify = httpRspNotify;
    asyn.user_data = nullptr;
    uint32_t handle = YOM_HTTP_INVALID_HANDLE;
    const uint32_t result = yom_http_asyn_send(&asyn, &handle);
    if (result != 0) {
        // Makes the handle in the answer depend on the result alone: after any error it is
        // YOM_HTTP_INVALID_HANDLE, whatever is in the variable after the call. Upload and download
        // do the same.
        handle = YOM_HTTP_INVALID_HANDLE;
    }
    YOM_SVC_ANALYSE("[asyn:httpRspNotify][handle:%d][reqid:%s][req:%s][req_timeout:%d][tcp_timeout:%d] init.",
                    static_cast<int>(handle), asyn.req_param.request_id, LogUrl(asyn.req_param.url).c_str(),
                    static_cast<int>(asyn.req_param.config_param.req_timeout),
                    static_cast<int>(asyn.req_param.config_param.tcp_timeout));
    YOM_SVC_LOG(2, "YomHttpAsyn yom_http_asyn_send start. sno = %u, ret = %d, handle = %d", SnoForLog(*request),
                static_cast<int>(result), static_cast<int>(handle));
    answer["handle"] = static_cast<Json::UInt>(handle);
    answer["result"] = static_cast<Json::Int>(result);
    (void)SendJson(answer);
}

void yomHttpTransService::YomHttpTransUploadFile(Json::Value *request)
{
    tagHTTP_S_UPLOAD_PARAM up;
    Scratch scratch(&up, sizeof(up));
    Json::Value answer = NewAnswer("yom_http_upload_file", kRspUpload, *request);
    auto answerWith = [&](uint32_t result, uint32_t handle) {
        answer["handle"] = static_cast<Json::UInt>(handle);
        answer["result"] = static_cast<Json::Int>(result);
        (void)SendJson(answer);
    };

    const Json::Value &constRoot = *request;
    const Json::Value &constParam = Get(constRoot, "param");
    // "url" is only tested for presence, so a number there passes this test and throws at TextOf,
    // while a number as "file_path" is answered here with result 3.
    if (!Present(constParam) || !Present(Get(constParam, "url")) || !Get(constParam, "file_path").isString() ||
        !Get(constParam, "req_type").isIntegral()) {
        answerWith(3, YOM_HTTP_INVALID_HANDLE);
        return;
    }
    Json::Value &param = (*request)["param"];
    // From here on the record points into the request's own texts. These members must not be
    // reassigned or removed before the engine call returns; the steps below overwrite only
    // password members, which were copied first.
    up.url = TextOf(Get(constParam, "url"));
    up.file_path = TextOf(Get(constParam, "file_path"));
    if (Get(constParam, "file_form_key").isString()) {
        up.file_form_key = TextOf(Get(constParam, "file_form_key"));
    }
    up.req_type = static_cast<uint32_t>(Get(constParam, "req_type").asInt());
    uint32_t errSum = 0;
    (void)FillConfig(param, scratch, &up.config_param, errSum);
    if (FillHeaderFields(Get(constParam, "header"), scratch, &up.header, &up.header_num, errSum) != kFillOk) {
        YOM_SVC_LOG(2, "stParam.header is nullptr");
        answerWith(7, YOM_HTTP_INVALID_HANDLE);
        return;
    }
    up.rsp_notify = httpRspNotify;
    up.progress_notify = HttpTransProgressNotify;
    up.user_data = nullptr;
    FillAuth(param, scratch, &up.auth_info, errSum);
    const Json::Value &multPart = Get(constParam, "mult_part");
    if (Present(multPart)) {
        // Once "mult_part" is present, both "key" and "content" have to be texts, otherwise the
        // read throws. Bad "form_options" entries, in contrast, are skipped.
        up.mult_part.name = TextOf(Get(multPart, "key"));
        up.mult_part.value = TextOf(Get(multPart, "content"));
    }
    const Json::Value &options = Get(constParam, "form_options");
    if (options.isArray() && options.size() > 0) {
        const Json::ArrayIndex count = options.size();
        scratch.formOptions =
            static_cast<tagHTTP_S_NAME_VALUE *>(KWOS_MEM_MALLOC_S(sizeof(tagHTTP_S_NAME_VALUE) * count));
        if (scratch.formOptions == nullptr) {
            answerWith(7, YOM_HTTP_INVALID_HANDLE);
            return;
        }
        // The array has room for all entries, but the usable ones are packed at the front: of
        // three entries with the second lacking "content", the first and third land in slots 0 and
        // 1 and the count is 2.
        uint32_t stored = 0;
        for (Json::ArrayIndex i = 0; i < count; ++i) {
            const Json::Value &option = options[i];
            if (!option.isObject()) {
                continue;
            }
            const Json::Value &key = Get(option, "key");
            const Json::Value &content = Get(option, "content");
            if (key.isString() && content.isString()) {
                scratch.formOptions[stored].name = TextOf(key);
                scratch.formOptions[stored].value = TextOf(content);
                ++stored;
            }
        }
        up.form_options = scratch.formOptions;
        up.form_options_num = stored;
    }
    if (errSum != 0) {
        answerWith(3, YOM_HTTP_INVALID_HANDLE);
        return;
    }
    uint32_t handle = YOM_HTTP_INVALID_HANDLE;
    const uint32_t result = yom_http_upload_file(&up, &handle);
    if (result != 0) {
        handle = YOM_HTTP_INVALID_HANDLE;
    }
    YOM_SVC_LOG(2, "YomHttpAsyn yom_http_upload_file start. sno = %u, ret = %d, handle = %d",
                SnoForLog(*request), static_cast<int>(result), static_cast<int>(handle));
    answerWith(result, handle);
}

void yomHttpTransService::YomHttpTransDownloadFile(Json::Value *request)
{
    static const char kName[] = "yom_http_download_file";
    tagHTTP_S_DOWNLOAD_PARAM down;
    Scratch scratch(&down, sizeof(down));

    const Json::Value &constRoot = *request;
    const Json::Value &constParam = Get(constRoot, "param");
    const Json::Value &parts = Get(constParam, "part_download_info");
    // Chosen before any check, so refusals also name the handle the way the caller expects it:
    // "multi_handle" for a download in parts, "handle" otherwise. A missing "param" counts as the
    // latter.
    const char *handleKey = Present(parts) ? "multi_handle" : "handle";
    auto answerWith = [&](uint32_t result, uint32_t handle) {
        Json::Value out(Json::objectValue);
        out[handleKey] = static_cast<Json::UInt>(handle);
        SendRspWithParam(result, &out, request, kName);
    };

    if (!Get(constParam, "url").isString()) {
        answerWith(3, YOM_HTTP_INVALID_HANDLE);
        return;
    }
    Json::Value &param = (*request)["param"];
    down.url = TextOf(Get(constParam, "url"));
    const Json::Value &body = Get(constParam, "body");
    if (body.isString()) {
        down.body = TextOf(body);
        down.body_len = static_cast<uint32_t>(strlen(down.body));
    }
    uint32_t errSum = 0;
    if (FillHeaderFields(Get(constParam, "header"), scratch, &down.header, &down.header_num, errSum) != kFillOk) {
        YOM_SVC_LOG(2, "stParam.header is nullptr");
        answerWith(7, YOM_HTTP_INVALID_HANDLE);
        return;
    }
    if (!Get(constParam, "file_path").isString()) {
        answerWith(3, YOM_HTTP_INVALID_HANDLE);
        return;
    }
    down.file_path = TextOf(Get(constParam, "file_path"));
    (void)FillConfig(param, scratch, &down.config_param, errSum);
    down.rsp_notify = httpRspNotify;
    down.progress_notify = HttpTransProgressNotify;
    FillAuth(param, scratch, &down.auth_info, errSum);
    const Json::Value &keep = Get(constParam, "keep_download");
    if (keep.isUInt()) {
        down.keep_download = keep.asUInt();
    }
    if (down.keep_download == 1) {
        // Only the value 1 looks at the file: with 4096 bytes already on disk present_length
        // becomes 4096. Other values leave it at 0.
        down.present_length = HttpTransGetFileSize(down.file_path);
    }
    if (errSum != 0) {
        answerWith(3, YOM_HTTP_INVALID_HANDLE);
        return;
    }

    if (!Present(parts)) {
        uint32_t handle = YOM_HTTP_INVALID_HANDLE;
        const uint32_t result = yom_http_download_file(&down, &handle);
        if (result != 0) {
            handle = YOM_HTTP_INVALID_HANDLE;
        }
        YOM_SVC_LOG(2, "YomHttpAsyn yom_http_download_file start. sno = %u, ret = %d, handle = %d",
                    SnoForLog(*request), static_cast<int>(result), static_cast<int>(handle));
        answerWith(result, handle);
        return;
    }

    tagHTTP_S_MULTI_DOWNLOAD_PARAM multi;
    (void)memset_s(&multi, sizeof(multi), 0, sizeof(multi));
    // The second record borrows everything: the copied connection block holds the same TLS, cipher
    // and proxy pointers as "down", and scratch stays their only owner. They must not be freed
    // through "multi", which is only wiped at the end.
    multi.url = down.url;
    multi.auth_info = down.auth_info;
    (void)memcpy_s(&multi.config_param, sizeof(multi.config_param), &down.config_param,
                   sizeof(down.config_param));
    multi.file_path = down.file_path;
    multi.part_num = Get(parts, "part_num").asUInt();
    multi.part_size = Get(parts, "part_size").asUInt();
    multi.begin_offset = Get(parts, "begin_offset").asUInt();
    multi.end_offset = Get(parts, "end_offset").asUInt();
    multi.multi_notify = HttpTransMultiRspNotify;
    // Both offsets are inclusive: 0 to 1023 gives 1024 bytes, and an end below the beginning gives
    // 0. Missing offsets both read as 0 and so give a total of 1.
    const uint64_t total =
        (multi.end_offset >= multi.begin_offset) ? multi.end_offset - multi.begin_offset + 1 : 0;
    // Created after the last member has been read, because those reads can throw and no destructor
    // releases the cell.
    multi.user_data = YomHttpTransNewMultiCell(total);
    if (multi.user_data == nullptr) {
        answerWith(7, YOM_HTTP_INVALID_HANDLE);
        return;
    }
    const bool created = CreateMissingFile(multi.file_path);
    uint32_t multiHandle = YOM_HTTP_INVALID_HANDLE;
    const uint32_t result = yom_http_multi_download(&multi, &multiHandle);
    if (result != 0) {
        multiHandle = YOM_HTTP_INVALID_HANDLE;
        /* No part reports the end of a download that did not start. */
        (void)YomHttpTransReleaseMultiCell(multi.user_data);
        // Only a file made by this call is removed again; one that existed before the request
        // stays, with its contents.
        if (created) {
            (void)HTTP_Remove(multi.file_path);
        }
    }
    (void)memset_s(&multi, sizeof(multi), 0, sizeof(multi));
    answerWith(result, multiHandle);
}

void yomHttpTransService::YomHttpTransGetRemoteInfo(Json::Value *request)
{
    static const char kName[] = "yom_http_get_remote_info";
    tagHTTP_S_REMOTE_INFO_PARAM info;
    Scratch scratch(&info, sizeof(info));

    const Json::Value &constParam = Get(*request, "param");
    // A missing or non-text "url" throws here. Past this line "param" is known to be an object, so
    // the non-const lookup below finds it and creates nothing.
    info.url = TextOf(Get(constParam, "url"));
    Json::Value &param = (*request)["param"];
    uint32_t errSum = 0;
    (void)FillConfig(param, scratch, &info.config_param, errSum);
    FillAuth(param, scratch, &info.auth_info, errSum);
    uint32_t size = 0;
    char modifyTime[128] = {0};
    // With misfits counted the engine is not called and the answer has result 3 without a "param".
    // Otherwise size and time are sent even when the engine reports an error, so a reader has to
    // check the result first.
    const uint32_t result = (errSum != 0) ? 3u : yom_http_get_remote_info(&info, &size, modifyTime, sizeof(modifyTime));
    Json::Value out(Json::objectValue);
    if (errSum == 0) {
        out["file_size"] = static_cast<Json::UInt>(size);
        out["modify_time"] = modifyTime;
        SendRspWithParam(result, &out, request, kName);
    } else {
        SendRsp(result, request, kName);
    }
}
