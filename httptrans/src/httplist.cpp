/* The response header list. */
#include "httplist.h"

#include "httpcommon.h"

#include <stdlib.h>

HttpHeadlist *HTTP_HeadlistAppend(HttpHeadlist *pstHead, const char *pcName, const char *pcValue)
{
    HttpHeadlist *pstNode = static_cast<HttpHeadlist *>(calloc(1, sizeof(HttpHeadlist)));
    if (pstNode == NULL) {
        HTTP_LOG(0, "malloc failed!!!");
        return NULL;
    }
    pstNode->pcName = HTTP_strdup(pcName);
    pstNode->pcValue = HTTP_strdup(pcValue);
    if (pstNode->pcName == NULL || pstNode->pcValue == NULL) {
        free(pstNode->pcName);
        free(pstNode->pcValue);
        free(pstNode);
        return NULL;
    }

    if (pstHead == NULL) {
        return pstNode;
    }
    HttpHeadlist *pstLast = pstHead;
    while (pstLast->pstNext != NULL) {
        pstLast = pstLast->pstNext;
    }
    pstLast->pstNext = pstNode;
    return pstHead;
}

void HTTP_HeadlistFreeAll(HttpHeadlist *pstHead)
{
    while (pstHead != NULL) {
        HttpHeadlist *pstNext = pstHead->pstNext;
        free(pstHead->pcName);
        free(pstHead->pcValue);
        free(pstHead);
        pstHead = pstNext;
    }
}
