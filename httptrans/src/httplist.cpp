/* The response header list. */
#include "httplist.h"

#include "httpcommon.h"

#include <stdlib.h>
#include <string.h>

// The texts lie directly behind the struct: name "Age" and value "10" take 4 and 3 bytes there,
// NULs included. Finding the end walks the whole list, so an append takes longer as the list
// grows.
HttpHeadlist *HTTP_HeadlistAppendN(HttpHeadlist *pstHead, const char *pcName, size_t ulNameLen,
                                   const char *pcValue, size_t ulValueLen, HttpHeadlist **ppstNode)
{
    if (pcName == NULL || pcValue == NULL || ulNameLen > SIZE_MAX / 2 - sizeof(HttpHeadlist) ||
        ulValueLen > SIZE_MAX / 2) {
        return NULL;
    }
    // node, name and value in one block: one allocation, one free
    char *pcBlock = static_cast<char *>(malloc(sizeof(HttpHeadlist) + ulNameLen + 1 + ulValueLen + 1));
    if (pcBlock == NULL) {
        HTTP_LOG(0, "malloc failed!!!");
        return NULL;
    }
    // The struct has to come first, because malloc aligns the start of the block and free() needs
    // that same address.
    HttpHeadlist *pstNode = reinterpret_cast<HttpHeadlist *>(pcBlock);
    char *pcText = pcBlock + sizeof(HttpHeadlist);
    memcpy(pcText, pcName, ulNameLen);
    pcText[ulNameLen] = '\0';
    pstNode->pcName = pcText;
    pcText += ulNameLen + 1;
    memcpy(pcText, pcValue, ulValueLen);
    pcText[ulValueLen] = '\0';
    pstNode->pcValue = pcText;
    pstNode->pstNext = NULL;
    if (ppstNode != NULL) {
        *ppstNode = pstNode;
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

HttpHeadlist *HTTP_HeadlistAppend(HttpHeadlist *pstHead, const char *pcName, const char *pcValue)
{
    // Must come before the strlen calls, which cannot take NULL.
    if (pcName == NULL || pcValue == NULL) {
        return NULL;
    }
    return HTTP_HeadlistAppendN(pstHead, pcName, strlen(pcName), pcValue, strlen(pcValue), NULL);
}

void HTTP_HeadlistFreeAll(HttpHeadlist *pstHead)
{
    while (pstHead != NULL) {
        // Read before the free, because the link lies in the block being released.
        HttpHeadlist *pstNext = pstHead->pstNext;
        free(pstHead);  // name and value live in the node's block
        pstHead = pstNext;
    }
}
