/* The response header list. */
#ifndef HTTPLIST_H
#define HTTPLIST_H

#include "httptrans/http_types.h"

/* Appends a node with copies of name and value behind the last one; the
 * head (the new node for an empty list), or NULL on failure. On failure the
 * given list is untouched, so callers keep their own head:
 *     HttpHeadlist *n = HTTP_HeadlistAppend(head, name, value);
 *     if (n != NULL) head = n;                                             */
HttpHeadlist *HTTP_HeadlistAppend(HttpHeadlist *pstHead, const char *pcName, const char *pcValue);
void HTTP_HeadlistFreeAll(HttpHeadlist *pstHead);

#endif /* HTTPLIST_H */
