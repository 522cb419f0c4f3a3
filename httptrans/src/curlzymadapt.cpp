/* The thin layer between the engine and libcurl's easy interface. Options
 * are set by the callers; this layer only adds traces and the watchdog. */
#include "curlzymadapt.h"

#include "httpcommon.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

const char kAuthName[] = "Authorization";

/* True when the entry's header name is exactly "Authorization", whatever
 * the letter case; blanks may stand before the colon. */
bool IsAuthorizationEntry(const char *pcEntry)
{
    const size_t ulNameLen = sizeof(kAuthName) - 1;
    if (strncasecmp(pcEntry, kAuthName, ulNameLen) != 0) {
        return false;
    }
    const char *p = pcEntry + ulNameLen;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    return *p == ':';
}

}  // namespace

CURL *Adapt_InitHandle(void)
{
    return curl_easy_init();
}

void Adapt_CleanupHandle(CURL *pstCurl)
{
    curl_easy_cleanup(pstCurl);
    HTTP_LOG(3, "CleanupHandle");
}

void Adapt_RestHandle(CURL *pstCurl)
{
    /* curl_easy_reset has no NULL check of its own. */
    if (pstCurl != NULL) {
        curl_easy_reset(pstCurl);
    }
    HTTP_LOG(3, "RestHandle");
}

CURLcode Adapt_Perform(CURL *pstCurl)
{
    (void)AddStuckTask(2, "curl_easy_perform", 0, 0, 0);
    CURLcode iRet = curl_easy_perform(pstCurl);
    (void)DeleteStuckTask(2, "curl_easy_perform");
    HTTP_LOG(3, "Perform, iRet:%d", static_cast<int>(iRet));
    return iRet;
}

struct curl_slist *Adapt_SlistAppend(struct curl_slist *pstList, const char *pcText)
{
    return curl_slist_append(pstList, pcText);
}

void Adapt_SlistFree(struct curl_slist *pstList)
{
    curl_slist_free_all(pstList);
    HTTP_LOG(3, "SlistFree");
}

void Adapt_FormFree(struct curl_httppost *pstForm)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    curl_formfree(pstForm);
#pragma GCC diagnostic pop
    HTTP_LOG(3, "FormFree");
}

const char *Adapt_Version(void)
{
    const char *pcVersion = curl_version();
    HTTP_LOG(3, "Version:%s", pcVersion);
    return pcVersion;
}

int32_t Adapt_GlobalInit(void)
{
    return 0;
}

void Adapt_GlobalCleanup(void)
{
}

const char *Adapt_SlistGetHeaderValue(const struct curl_slist *pstList, const char *pcName)
{
    if (pstList == NULL || pcName == NULL) {
        return NULL;
    }
    size_t ulNameLen = KWOS_StrLen(pcName);
    for (const struct curl_slist *pstNode = pstList; pstNode != NULL; pstNode = pstNode->next) {
        if (pstNode->data == NULL) {
            continue;
        }
        if (KWOS_StriNCmp(pstNode->data, pcName, ulNameLen) == 0) {
            return pstNode->data + ulNameLen;
        }
    }
    return NULL;
}

struct curl_slist *Adapt_SlistReplaceAuthorization(struct curl_slist *pstList, const char *pcText)
{
    if (pstList == NULL || pcText == NULL) {
        return NULL;
    }
    /* The new text goes to the wire as one header line. */
    if (strpbrk(pcText, "\r\n") != NULL) {
        HTTP_LOG(0, "header text contains CR or LF");
        return NULL;
    }
    for (struct curl_slist *pstNode = pstList; pstNode != NULL; pstNode = pstNode->next) {
        if (pstNode->data == NULL || !IsAuthorizationEntry(pstNode->data)) {
            continue;
        }
        char *pcCopy = HTTP_strdup(pcText);
        if (pcCopy == NULL) {
            /* Keep the old text: libcurl must never meet an entry without one. */
            return NULL;
        }
        /* The old line carries credentials. */
        size_t ulOldLen = strlen(pstNode->data);
        if (ulOldLen > 0) {
            (void)memset_s(pstNode->data, ulOldLen, 0, ulOldLen);
        }
        free(pstNode->data);
        pstNode->data = pcCopy;
        return pstNode;
    }
    return NULL;
}
