/*
 * Bounded string and memory functions with the C11 Annex K argument forms.
 *
 * None of them aborts: a violated constraint (NULL pointer, size 0 or above
 * RSIZE_MAX, overlap, a result that does not fit) empties the destination
 * where that is possible and is reported through the result.
 */
#include "yom_os_adapter.h"

#include <errno.h>
#include <string.h>

namespace {

const rsize_t kWideMax = RSIZE_MAX / sizeof(wchar_t);

bool Overlaps(const void *a, size_t aLen, const void *b, size_t bLen)
{
    const char *pa = static_cast<const char *>(a);
    const char *pb = static_cast<const char *>(b);
    return pa < pb + bLen && pb < pa + aLen;
}

size_t WideLen(const wchar_t *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n] != L'\0') {
        ++n;
    }
    return n;
}

/* Annex K makes %n a constraint violation for the printf family: it writes
 * through a pointer taken from the arguments. */
bool HasPercentN(const char *format)
{
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%') {
            continue;
        }
        /* flags, width, precision, argument index and length modifiers */
        while (*p != '\0' && strchr("-+ #0'123456789.*$hlLqjzt", *p) != nullptr) {
            ++p;
        }
        if (*p == 'n') {
            return true;
        }
        if (*p == '\0') {
            break;
        }
    }
    return false;
}

int FormatBounded(char *dest, rsize_t destsz, const char *format, va_list ap)
{
    if (dest == nullptr || destsz == 0 || destsz > RSIZE_MAX) {
        return -1;
    }
    if (format == nullptr || HasPercentN(format)) {
        dest[0] = '\0';
        return -1;
    }
    int n = vsnprintf(dest, destsz, format, ap);
    if (n < 0 || static_cast<rsize_t>(n) >= destsz) {
        dest[0] = '\0';
        return -1;
    }
    return n;
}

/* sscanf_s: Annex K gives %s, %c and %[ an extra size argument, which
 * vsscanf would not consume. Such formats are refused rather than
 * translated; suppressed conversions (%*s) take no argument and pass. */
bool HasUnsizedStringConversion(const char *format)
{
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%') {
            continue;
        }
        bool suppressed = false;
        while (*p != '\0' && strchr("*0123456789$hlLqjzt'm", *p) != nullptr) {
            if (*p == '*') {
                suppressed = true;
            }
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        if (!suppressed && (*p == 's' || *p == 'c' || *p == '[' || *p == 'S' || *p == 'C')) {
            return true;
        }
        if (*p == '[') {
            /* skip the scan set so that its characters are not read as text */
            ++p;
            if (*p == '^') {
                ++p;
            }
            if (*p == ']') {
                ++p;
            }
            while (*p != '\0' && *p != ']') {
                ++p;
            }
            if (*p == '\0') {
                break;
            }
        }
    }
    return false;
}

} // namespace

extern "C" {

errno_t memcpy_s(void *dest, rsize_t destsz, const void *src, rsize_t count)
{
    if (dest == nullptr || destsz == 0 || destsz > RSIZE_MAX) {
        return EINVAL;
    }
    if (src == nullptr || count > RSIZE_MAX) {
        memset(dest, 0, destsz);
        return EINVAL;
    }
    if (count > destsz) {
        memset(dest, 0, destsz);
        return ERANGE;
    }
    if (count == 0) {
        return 0;
    }
    if (Overlaps(dest, count, src, count)) {
        /* Clearing would destroy the source too; leave both as they are. */
        return EINVAL;
    }
    memcpy(dest, src, count);
    return 0;
}

errno_t memset_s(void *dest, rsize_t destsz, int ch, rsize_t count)
{
    if (dest == nullptr || destsz > RSIZE_MAX) {
        return EINVAL;
    }
    errno_t rc = 0;
    if (count > RSIZE_MAX) {
        rc = EINVAL;
        count = destsz;
    } else if (count > destsz) {
        rc = EOVERFLOW;
        count = destsz;
    }
    memset(dest, ch, count);
    /* The barrier may read all memory through dest, so no optimiser drops
     * the stores, even when the call is inlined before a free(). */
    __asm__ __volatile__("" : : "r"(dest) : "memory");
    return rc;
}

errno_t strcpy_s(char *dest, rsize_t destsz, const char *src)
{
    if (dest == nullptr || destsz == 0 || destsz > RSIZE_MAX) {
        return EINVAL;
    }
    if (src == nullptr) {
        dest[0] = '\0';
        return EINVAL;
    }
    size_t len = strnlen(src, destsz);
    if (len >= destsz) {
        dest[0] = '\0';
        return ERANGE;
    }
    if (Overlaps(dest, destsz, src, len + 1)) {
        dest[0] = '\0';
        return EINVAL;
    }
    memcpy(dest, src, len + 1);
    return 0;
}

errno_t strncpy_s(char *dest, rsize_t destsz, const char *src, rsize_t count)
{
    if (dest == nullptr || destsz == 0 || destsz > RSIZE_MAX) {
        return EINVAL;
    }
    if (src == nullptr || count > RSIZE_MAX) {
        dest[0] = '\0';
        return EINVAL;
    }
    size_t len = strnlen(src, count);
    if (len >= destsz) {
        dest[0] = '\0';
        return ERANGE;
    }
    if (len > 0 && Overlaps(dest, destsz, src, len)) {
        dest[0] = '\0';
        return EINVAL;
    }
    memcpy(dest, src, len);
    dest[len] = '\0';
    return 0;
}

errno_t strcat_s(char *dest, rsize_t destsz, const char *src)
{
    if (dest == nullptr || destsz == 0 || destsz > RSIZE_MAX) {
        return EINVAL;
    }
    if (src == nullptr) {
        dest[0] = '\0';
        return EINVAL;
    }
    size_t have = strnlen(dest, destsz);
    if (have == destsz) {
        /* destination not terminated inside its size */
        dest[0] = '\0';
        return EINVAL;
    }
    size_t room = destsz - have;
    size_t add = strnlen(src, room);
    if (add >= room) {
        dest[0] = '\0';
        return ERANGE;
    }
    if (Overlaps(dest, destsz, src, add + 1)) {
        dest[0] = '\0';
        return EINVAL;
    }
    memcpy(dest + have, src, add + 1);
    return 0;
}

int sprintf_s(char *dest, rsize_t destsz, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = FormatBounded(dest, destsz, format, ap);
    va_end(ap);
    return n;
}

int sscanf_s(const char *buffer, const char *format, ...)
{
    if (buffer == nullptr || format == nullptr || HasUnsizedStringConversion(format)) {
        return EOF;
    }
    va_list ap;
    va_start(ap, format);
    int n = vsscanf(buffer, format, ap);
    va_end(ap);
    return n;
}

errno_t wcscpy_s(wchar_t *dest, rsize_t destsz, const wchar_t *src)
{
    if (dest == nullptr || destsz == 0 || destsz > kWideMax) {
        return EINVAL;
    }
    if (src == nullptr) {
        dest[0] = L'\0';
        return EINVAL;
    }
    size_t len = WideLen(src, destsz);
    if (len >= destsz) {
        dest[0] = L'\0';
        return ERANGE;
    }
    if (Overlaps(dest, destsz * sizeof(wchar_t), src, (len + 1) * sizeof(wchar_t))) {
        dest[0] = L'\0';
        return EINVAL;
    }
    memcpy(dest, src, (len + 1) * sizeof(wchar_t));
    return 0;
}

errno_t wcsncpy_s(wchar_t *dest, rsize_t destsz, const wchar_t *src, rsize_t count)
{
    if (dest == nullptr || destsz == 0 || destsz > kWideMax) {
        return EINVAL;
    }
    if (src == nullptr || count > kWideMax) {
        dest[0] = L'\0';
        return EINVAL;
    }
    size_t len = WideLen(src, count);
    if (len >= destsz) {
        dest[0] = L'\0';
        return ERANGE;
    }
    if (len > 0 && Overlaps(dest, destsz * sizeof(wchar_t), src, len * sizeof(wchar_t))) {
        dest[0] = L'\0';
        return EINVAL;
    }
    memcpy(dest, src, len * sizeof(wchar_t));
    dest[len] = L'\0';
    return 0;
}

} // extern "C"

int vsnprintf_s(char *dest, rsize_t destsz, const char *format, va_list ap)
{
    return FormatBounded(dest, destsz, format, ap);
}

int vsnprintf_s(char *dest, rsize_t destsz, rsize_t count, const char *format, va_list ap)
{
    if (dest == nullptr || destsz == 0 || destsz > RSIZE_MAX) {
        return -1;
    }
    if (format == nullptr || HasPercentN(format)) {
        dest[0] = '\0';
        return -1;
    }
    rsize_t limit = count < destsz - 1 ? count : destsz - 1;
    int n = vsnprintf(dest, limit + 1, format, ap);
    if (n < 0) {
        dest[0] = '\0';
        return -1;
    }
    if (static_cast<rsize_t>(n) > limit) {
        return -1; /* truncated text kept, NUL-terminated by vsnprintf */
    }
    return n;
}
