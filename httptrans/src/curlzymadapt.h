/* The thin layer between the engine and libcurl's easy interface. */
#ifndef CURLZYMADAPT_H
#define CURLZYMADAPT_H

#include <curl/curl.h>
#include <stdint.h>

CURL *Adapt_InitHandle(void);
void Adapt_CleanupHandle(CURL *pstCurl);
void Adapt_RestHandle(CURL *pstCurl);
/* Performs the transfer inside a watchdog record. */
CURLcode Adapt_Perform(CURL *pstCurl);
struct curl_slist *Adapt_SlistAppend(struct curl_slist *pstList, const char *pcText);
void Adapt_SlistFree(struct curl_slist *pstList);
void Adapt_FormFree(struct curl_httppost *pstForm);
const char *Adapt_Version(void);
/* libcurl's global state is set up once at library load; these do nothing. */
int32_t Adapt_GlobalInit(void);
void Adapt_GlobalCleanup(void);
/* Caseless: the rest of the first entry that begins with pcName (from its
 * colon on), or NULL. */
const char *Adapt_SlistGetHeaderValue(const struct curl_slist *pstList, const char *pcName);
/* Replaces the text of the first "Authorization" entry (name at the start,
 * caseless); the entry, or NULL. Keeps the old text when no copy can be made. */
struct curl_slist *Adapt_SlistReplaceAuthorization(struct curl_slist *pstList, const char *pcText);

#endif /* CURLZYMADAPT_H */
