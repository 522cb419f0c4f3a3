/* The response header list. */
#ifndef HTTPLIST_H
#define HTTPLIST_H

#include "httptrans/http_types.h"

#include <stddef.h>

/* Appends a node with copies of name and value behind the last one; the
 * head (the new node for an empty list), or NULL on failure. On failure the
 * given list is untouched, so callers keep their own head:
 *     HttpHeadlist *n = HTTP_HeadlistAppend(head, name, value);
 *     if (n != NULL) head = n;                                             */
HttpHeadlist *HTTP_HeadlistAppend(HttpHeadlist *pstHead, const char *pcName, const char *pcValue);
/* The same for texts given by length (they need no NUL); *ppstNode, when
 * given, is the new node. Name and value are stored in the node's own
 * allocation, so one free releases all three. */
HttpHeadlist *HTTP_HeadlistAppendN(HttpHeadlist *pstHead, const char *pcName, size_t ulNameLen,
                                   const char *pcValue, size_t ulValueLen, HttpHeadlist **ppstNode);
void HTTP_HeadlistFreeAll(HttpHeadlist *pstHead);

#endif /* HTTPLIST_H */
