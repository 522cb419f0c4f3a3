/*
 * JSON helpers of the command service: the styled text form of answers,
 * wiping secrets inside parsed values, and the scrubbing of request copies
 * that go back to the caller.
 */
#ifndef YOM_JSON_UTIL_H
#define YOM_JSON_UTIL_H

#include "yom_os_adapter.h"

#include <json/json.h>

#include <string>

/* Overwrites the bytes of a string value with zeros (the value stays a
 * string of the same length). Other values are left alone. */
void YomWipeJsonText(Json::Value &value);
/* When holder[key] is a string: wipes its text, then replaces it by the
 * number 0. Const lookups only, so a missing member is not created. */
void YomReplaceSecret(Json::Value &holder, const char *key);
/* Every "password" of an "auth_info" object and every "client_key_pwd",
 * anywhere in the value, wiped and replaced by 0. */
void YomScrubSecrets(Json::Value &root);
/* Header entries {"name", "value"} whose name is "Authorization",
 * "Proxy-Authorization" or "Cookie" (any case) get the value 0. */
void YomScrubCredentialHeaders(Json::Value &root);
/* The text Json::Value::toStyledString gives, by one writer kept for each
 * thread instead of a writer built for every call. */
std::string YomStyledText(const Json::Value &value);
/* Overwrites the characters of the text (its capacity is not touched). */
void YomWipeString(std::string &text);
/* Parses a whole text; false (never an exception) when it cannot be parsed.
 * The parser's error text is wiped. */
bool YomParseJson(const char *begin, const char *end, Json::Value &root);

#endif /* YOM_JSON_UTIL_H */
