/* The WebSocket client: the TLS setting record, the two adapters
 * (WebsocketAdapt: a context and a service thread per connection type;
 * WebsocketAdaptOld: one context and one service loop for both types), the
 * compatibility facade that chooses between them, the log-function
 * registrations and the sequence forwarder.
 *
 * The classes are plain (no base class, no virtual function) and their
 * objects are built by the caller, so their field layout is part of the
 * interface. C++ only, apart from tagWS_TLS_INFO. A caller needs jsoncpp's
 * include directory (the message type uses its secure allocator) and links
 * -lyom_httptrans -lyom_os_adapter (which defines memset_s). */
#ifndef YOM_WEBSOCKET_H
#define YOM_WEBSOCKET_H

#include <stddef.h>
#include <stdint.h>

#include "httptrans/yom_http_types.h"

/* Global setting 53: the TLS parameters of the WebSocket links (516 bytes). */
#define YOM_WS_TLS_CA_PATH_LEN 512
typedef struct tagWS_TLS_INFO {
    char caPath[YOM_WS_TLS_CA_PATH_LEN]; /* directory of trusted "*.pem" CA files */
    uint32_t IsVerify; /* 1: CA files of caPath and verify; 0: no verification; other: verify */
} tagWS_TLS_INFO;

#if defined(__x86_64__)
YOM_STATIC_ASSERT(sizeof(tagWS_TLS_INFO) == 516, "tagWS_TLS_INFO layout: size");
YOM_STATIC_ASSERT(offsetof(tagWS_TLS_INFO, IsVerify) == 512, "tagWS_TLS_INFO layout: IsVerify");
#endif

#ifdef __cplusplus

/* jsoncpp's SecureAllocator calls memset_s unqualified: its C11
 * declaration (the one yom_os_adapter defines) comes first. */
#ifndef YOM_ERRNO_T_DEFINED
#define YOM_ERRNO_T_DEFINED
typedef int errno_t;
typedef size_t rsize_t;
#endif
extern "C" errno_t memset_s(void *dest, rsize_t destsz, int ch, rsize_t count);

#include <json/allocator.h>

#include <string>
#include <vector>

#include "httptrans/yom_websocket_types.h"

#define YOM_WS_API __attribute__((visibility("default")))

/* Message text of the send functions (jsoncpp's string with its secure
 * allocator: the storage is wiped before it is released). */
typedef std::basic_string<char, std::char_traits<char>, Json::SecureAllocator<char>> YomWsMsgString;

/* The caller's log function: one forwarded line per call. */
typedef void (*YomWsLogFn)(const char *pcLine);

/* Current adapter: per connection type one link (id type + 2000), one
 * libwebsockets context, one service thread ("websocket" + type name). */
class YOM_WS_API WebsocketAdapt {
public:
    /* No proxy, authMode 4. */
    WebsocketAdapt();
    ~WebsocketAdapt();

    /* Starts the type's service thread and waits (at most 5 s) until its
     * context and vhost exist. 0, or 1 (type other than 0 and 1, no context
     * in time, a stop of the type that does not finish in time). */
    uint32_t yom_websocket_init(tagWs_Type wssType);
    /* Connects one link; writes its id. 0 or 1. */
    uint32_t yom_websocket_startup(const tagWS_CREATE_INFO *pstInfo, uint32_t *puiLinkId);
    /* Queues one text message for a link. */
    void yom_websocket_send_msg(const YomWsMsgString &msg, uint32_t uiLinkId, tagWs_Type wssType);
    /* Deletes a link; bCloseByServer: the caller answers its onClose. 0 or 1. */
    uint32_t yom_websocket_shutdown(tagWs_Type wssType, uint32_t uiLinkId, uint32_t bCloseByServer);
    /* Stops the type's service thread and waits (at most 5 s) for its
     * context to go; from the service thread itself it only asks. */
    void yom_websocket_uninit(tagWs_Type wssType);
    /* The proxy of a type (uiReserved and pcReserved are not used). A proxy
     * that libwebsockets cannot take is refused and stores nothing; the
     * type's startups then answer 1 until one that fits is set. */
    void yom_websocket_set_create_info(const tagHTTP_S_PROXY_PARAM *pstProxy, unsigned int uiReserved,
                                       char *pcReserved, tagWs_Type wssType);

    /* Loads the configured CA files and CRLs again into the live TLS contexts. */
    static void yom_load_client_verify_certs();
    /* Period of the block timers in ms (below 10000: 10000; 100000000 or
     * more: off); restarts the timers of the running service threads. */
    static void yom_start_lws_service_block_timer(unsigned int uiTimerTime);
    /* Time in ms a service loop is given to close a block task (0: no
     * change; below 5000: 5000). */
    static void yom_update_block_time(uint64_t ullTs);
    /* The watchdog names of this adapter's block tasks, type 0 then 1. */
    static std::vector<std::string> get_blocked_notify_check_name();

    static unsigned int m_timerTime; /* ms, 20000 */
    static uint64_t m_blockTs;       /* ms, 10000 */

    tagHTTP_S_ENCRYPTED_PROXY_PARAM stProxyParam; /* last proxy given, password encrypted */
    uint32_t authMode;                            /* proxy authentication mode (setting 20) */
};

/* Older adapter: ten link slots (ids 1000 + slot), one context with a vhost
 * per type, one service loop, one global mutex. */
class YOM_WS_API WebsocketAdaptOld {
public:
    WebsocketAdaptOld();
    ~WebsocketAdaptOld();

    uint32_t yom_websocket_init(tagWs_Type wssType);
    uint32_t yom_websocket_startup(const tagWS_CREATE_INFO *pstInfo, uint32_t *puiLinkId);
    void yom_websocket_send_msg(const YomWsMsgString &msg, uint32_t uiLinkId, tagWs_Type wssType);
    uint32_t yom_websocket_shutdown(tagWs_Type wssType, uint32_t uiLinkId, uint32_t bCloseByServer);
    void yom_websocket_uninit(tagWs_Type wssType);
    void yom_websocket_set_create_info(const tagHTTP_S_PROXY_PARAM *pstProxy, unsigned int uiReserved,
                                       char *pcReserved, tagWs_Type wssType);

    static void yom_load_client_verify_certs();
    static void yom_start_lws_service_block_timer(unsigned int uiTimerTime);
    static void yom_update_block_time(uint64_t ullTs);

    static unsigned int m_timerTime; /* ms, 20000 */
    static uint64_t m_blockTs;       /* ms, 10000 */

    tagHTTP_S_ENCRYPTED_PROXY_PARAM stProxyParam;
    uint32_t authMode;
};

/* Chooses an adapter by global setting 143 (0: the older one) and forwards;
 * the proxy goes to both. */
class YOM_WS_API WebsocketAdaptCompatibility {
public:
    WebsocketAdaptCompatibility();
    ~WebsocketAdaptCompatibility();

    void yom_websocket_choose_wss_type(tagWs_Type wssType);
    uint32_t yom_websocket_init(tagWs_Type wssType);
    uint32_t yom_websocket_startup(const tagWS_CREATE_INFO *pstInfo, uint32_t *puiLinkId);
    void yom_websocket_send_msg(const YomWsMsgString &msg, uint32_t uiLinkId, tagWs_Type wssType);
    uint32_t yom_websocket_shutdown(tagWs_Type wssType, uint32_t uiLinkId, uint32_t bCloseByServer);
    void yom_websocket_uninit(tagWs_Type wssType);
    void yom_websocket_set_create_info(const tagHTTP_S_PROXY_PARAM *pstProxy, unsigned int uiReserved,
                                       char *pcReserved, tagWs_Type wssType);

    uint32_t m_useNewWssAdapt; /* 0 none chosen, 1 WebsocketAdapt, 2 WebsocketAdaptOld */
    WebsocketAdapt m_newWssAdapt;
    WebsocketAdaptOld m_oldWssAdapt;

private:
    void ChooseWssAdaptType(tagWs_Type wssType);
};

/* The log function of each adapter's forwarded lines. */
extern "C" YOM_WS_API void yom_websocket_reg_log_fn(YomWsLogFn pfnLog);
extern "C" YOM_WS_API void yom_websocket_unreg_log_fn(void);
extern "C" YOM_WS_API void yom_websocket_reg_log_fn_old(YomWsLogFn pfnLog);
extern "C" YOM_WS_API void yom_websocket_unreg_log_fn_old(void);

/* A fresh sequence text of uiSize - 1 characters; 0 on success. */
extern "C" YOM_WS_API uint32_t yom_websocket_gen_sequence(char *pcBuf, uint32_t uiSize);

#if defined(__x86_64__)
static_assert(sizeof(WebsocketAdapt) == 872, "WebsocketAdapt layout: size");
static_assert(offsetof(WebsocketAdapt, stProxyParam) == 0, "WebsocketAdapt layout: stProxyParam");
static_assert(offsetof(WebsocketAdapt, authMode) == 868, "WebsocketAdapt layout: authMode");
static_assert(sizeof(WebsocketAdaptOld) == 872, "WebsocketAdaptOld layout: size");
static_assert(offsetof(WebsocketAdaptOld, stProxyParam) == 0, "WebsocketAdaptOld layout: stProxyParam");
static_assert(offsetof(WebsocketAdaptOld, authMode) == 868, "WebsocketAdaptOld layout: authMode");
static_assert(sizeof(WebsocketAdaptCompatibility) == 1748, "WebsocketAdaptCompatibility layout: size");
static_assert(offsetof(WebsocketAdaptCompatibility, m_useNewWssAdapt) == 0,
              "WebsocketAdaptCompatibility layout: m_useNewWssAdapt");
static_assert(offsetof(WebsocketAdaptCompatibility, m_newWssAdapt) == 4,
              "WebsocketAdaptCompatibility layout: m_newWssAdapt");
static_assert(offsetof(WebsocketAdaptCompatibility, m_oldWssAdapt) == 876,
              "WebsocketAdaptCompatibility layout: m_oldWssAdapt");
#endif

#endif /* __cplusplus */

#endif /* YOM_WEBSOCKET_H */
