/*
 * yom_os_adapter: the KWOS_* services on Linux (POSIX and pthreads).
 */
#include "yom_os_adapter.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

// KWOS_PthreadCreate and KWOS_PthreadSelf cast a pthread_t into KWOS_THREAD_T, and join and detach
// cast it back, so a narrower handle type would lose bits of the thread id.
static_assert(sizeof(pthread_t) <= sizeof(KWOS_THREAD_T), "thread handle must hold a pthread_t");

namespace {

// Longest canonical path KWOS_CanonicalizePath hands out, not counting the NUL.
const size_t kMaxCanonLen = 780;
// Linux accepts thread names of at most 15 bytes plus the NUL and refuses longer ones, so names
// are cut to this length first.
const size_t kThreadNameMax = 15;

uint64_t ClockMs(clockid_t clk)
{
    struct timespec ts;
    clock_gettime(clk, &ts);
    // Seconds are widened to 64 bits before the multiplication, and the nanoseconds are cut down
    // to whole milliseconds: 5 s and 1999999 ns give 5001.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Splits milliseconds so that tv_nsec stays below one second, as nanosleep and
// pthread_cond_timedwait demand: 1500 becomes 1 s and 500000000 ns.
struct timespec MsToTimespec(uint64_t ms)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000u);
    ts.tv_nsec = static_cast<long>((ms % 1000u) * 1000000u);
    return ts;
}

// Names the calling thread; name must not be null, and bytes past kThreadNameMax are dropped.
void SetSelfName(const char *name)
{
    char buf[kThreadNameMax + 1];
    size_t len = strnlen(name, kThreadNameMax);
    memcpy(buf, name, len);
    buf[len] = '\0';
    (void)pthread_setname_np(pthread_self(), buf);
}

/* Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. */
bool DecodeUtf8(const unsigned char *s, wchar_t *out, size_t *outLen)
{
    size_t n = 0;
    // Each turn reads one lead byte, which fixes the number of continuation bytes and the smallest
    // code point that may use that length. C3 A9, for example, gives 3 from the lead, then (3 <<
    // 6) | 0x29 = 0xE9. The caller must give out one element per input byte plus one; on failure
    // it is left without a terminator.
    while (*s != 0) {
        uint32_t c = *s;
        uint32_t cp;
        int more;
        uint32_t min;
        if (c < 0x80) {
            cp = c;
            more = 0;
            min = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            more = 1;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            more = 2;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            more = 3;
            min = 0x10000;
        } else {
            // Stray continuation bytes 80 to BF, C0 and C1 (which could start only overlong forms)
            // and everything from F5 up end here.
            return false;
        }
        ++s;
        for (int i = 0; i < more; ++i, ++s) {
            if ((*s & 0xC0) != 0x80) {
                return false; /* also stops at the NUL */
            }
            cp = (cp << 6) | (*s & 0x3F);
        }
        // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below the 0x800
        // minimum for three bytes, and F4 90 80 80 gives 0x110000.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        out[n++] = static_cast<wchar_t>(cp);
    }
    out[n] = L'\0';
    *outLen = n;
    return true;
}

} // namespace

// Owns the open stream; KWOS_CloseDir closes it and deletes this wrapper together.
struct KWOS_DIR_S {
    DIR *dir;
};

// State shared between a timer's own thread and the callers of start, stop and free. After
// creation, the fields that change are read and written under lock; cb and name stay as they were
// set.
struct KWOS_REL_TIMER_S {
    KWOS_REL_TIMER_CB cb;
    char name[kThreadNameMax + 1];
    pthread_mutex_t lock;
    pthread_cond_t cond; /* on CLOCK_MONOTONIC */
    pthread_t thread;
    // False until the first start; the thread then sleeps on cond without a deadline.
    bool running;
    // Ends the thread's loop; set by KWOS_FreeRelTimer.
    bool quit;
    bool freeOnExit;    /* freed from its own callback: the thread cleans up */
    // True while cb runs with the lock released, which is what KWOS_StopRelTimer_Safe waits on.
    bool inCallback;
    uint64_t generation; /* bumped by every start and stop */
    // The generation under which the latest callback began. A stop compares it with its own number
    // to tell an older callback from one that belongs to a later start.
    uint64_t cbGeneration;
    uint32_t periodMs;
    uintptr_t value;
    // Absolute CLOCK_MONOTONIC time of the next callback, so changes to the wall clock do not move
    // it.
    uint64_t nextDueMs;
};

namespace {

// Needs a timer whose lock and cond are both initialised and which no thread uses any more.
void DestroyTimer(KWOS_REL_TIMER_S *t)
{
    pthread_cond_destroy(&t->cond);
    pthread_mutex_destroy(&t->lock);
    delete t;
}

// Body of the one thread each timer has. It holds the lock except while waiting or inside the
// callback, and rechecks quit, running and the due time after every wake, so spurious wakes and
// early signals do no harm.
void *TimerThread(void *arg)
{
    KWOS_REL_TIMER_S *t = static_cast<KWOS_REL_TIMER_S *>(arg);
    if (t->name[0] != '\0') {
        SetSelfName(t->name);
    }
    pthread_mutex_lock(&t->lock);
    while (!t->quit) {
        if (!t->running) {
            pthread_cond_wait(&t->cond, &t->lock);
            continue;
        }
        uint64_t now = ClockMs(CLOCK_MONOTONIC);
        if (now < t->nextDueMs) {
            // The deadline is absolute and on the clock chosen for cond at creation, so a wake
            // before the due time simply waits for the remainder.
            struct timespec ts = MsToTimespec(t->nextDueMs);
            pthread_cond_timedwait(&t->cond, &t->lock, &ts);
            continue; /* state may have changed while waiting */
        }
        // Copies taken under the lock: a start during the callback may change value and
        // generation, and gen later shows whether that happened.
        uint64_t gen = t->generation;
        uintptr_t value = t->value;
        KWOS_REL_TIMER_CB cb = t->cb;
        t->inCallback = true;
        t->cbGeneration = gen;
        // The lock is not recursive, so it must be released here for the callback to be able to
        // start, stop or free its own timer.
        pthread_mutex_unlock(&t->lock);
        cb(value);
        pthread_mutex_lock(&t->lock);
        t->inCallback = false;
        // Wakes a stop that is waiting for this callback to finish.
        pthread_cond_broadcast(&t->cond);
        // A changed generation means the timer was stopped or restarted meanwhile; a restart has
        // already set nextDueMs, which must not be moved again.
        if (t->running && t->generation == gen) {
            // Counting from the due time rather than from now avoids drift. With a period of 100
            // and a due time of 1000, a callback ending at 1030 leads to 1100; one ending at 1250
            // leads to 1350 through the check below.
            t->nextDueMs += t->periodMs;
            now = ClockMs(CLOCK_MONOTONIC);
            if (t->nextDueMs <= now) {
                /* the callback overran its period: no burst to catch up */
                t->nextDueMs = now + t->periodMs;
            }
        }
    }
    bool freeIt = t->freeOnExit;
    pthread_mutex_unlock(&t->lock);
    // When another thread frees the timer, the flag stays false and that thread destroys the timer
    // after joining this one.
    if (freeIt) {
        DestroyTimer(t);
    }
    return nullptr;
}

} // namespace

extern "C" {

/* ---- memory ---- */

void *KWOS_MemMallocS(size_t size, uint32_t flags, uint32_t line, const char *file)
{
    (void)flags;
    (void)line;
    (void)file;
    // The block is zeroed. A request for 0 bytes gets 1, so null means that memory ran out and not
    // that the size was zero.
    return calloc(1, size == 0 ? 1 : size);
}

// Same handling of size 0 as KWOS_MemMallocS, but the contents are left uninitialised.
void *KWOS_MemMallocD(size_t size, uint32_t line, const char *file)
{
    (void)line;
    (void)file;
    return malloc(size == 0 ? 1 : size);
}

void KWOS_MemFreeD(void *block, uint32_t line, const char *file)
{
    (void)line;
    (void)file;
    free(block);
}

// Frees the block and clears the caller's pointer, so a second call on the same variable does
// nothing.
void KWOS_MemFreeSetNullD(void **block, uint32_t line, const char *file)
{
    (void)line;
    (void)file;
    if (block == nullptr) {
        return;
    }
    free(*block);
    *block = nullptr;
}

/* ---- strings ---- */

size_t KWOS_StrLen(const char *s)
{
    return s == nullptr ? 0 : strlen(s);
}

int KWOS_StrCmp(const char *a, const char *b)
{
    // Null sorts before any text and equals another null: (null, "a") gives -1, ("a", null) gives
    // 1. The other compare functions here use the same order.
    if (a == nullptr || b == nullptr) {
        return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
    }
    return strcmp(a, b);
}

int KWOS_StriCmp(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) {
        return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
    }
    return strcasecmp(a, b);
}

int KWOS_StriNCmp(const char *a, const char *b, size_t n)
{
    // Tested before the null checks, so comparing zero characters gives equal even when one
    // pointer is null.
    if (n == 0) {
        return 0;
    }
    if (a == nullptr || b == nullptr) {
        return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
    }
    return strncasecmp(a, b, n);
}

char *KWOS_StrStr(const char *haystack, const char *needle)
{
    if (haystack == nullptr || needle == nullptr) {
        return nullptr;
    }
    return const_cast<char *>(strstr(haystack, needle));
}

char *KWOS_StrChr(const char *s, int c)
{
    if (s == nullptr) {
        return nullptr;
    }
    return const_cast<char *>(strchr(s, c));
}

int KWOS_MemCmp(const void *a, const void *b, size_t n)
{
    // Equal pointers, two nulls included, end here, so the null check below sees at most one null
    // and its result is not 0.
    if (n == 0 || a == b) {
        return 0;
    }
    if (a == nullptr || b == nullptr) {
        return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
    }
    return memcmp(a, b, n);
}

// The copy comes from malloc, so KWOS_MemFreeD can release it.
char *KWOS_StrDup(const char *s)
{
    return s == nullptr ? nullptr : strdup(s);
}

// Reads leading decimal digits and clamps to the int32_t range: "12abc" gives 12, "abc" gives 0
// and "3000000000" gives INT32_MAX. A result of 0 therefore does not tell a bad text from a real
// zero.
int32_t KWOS_StrToInt(const char *s)
{
    if (s == nullptr) {
        return 0;
    }
    // strtol sets errno on overflow; restoring it keeps this call invisible to code that reads
    // errno later.
    int saved = errno;
    long v = strtol(s, nullptr, 10);
    errno = saved;
    if (v > INT32_MAX) {
        return INT32_MAX;
    }
    if (v < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

// buf must have room for 11 bytes. Returns the text's length, or 0 with an empty buf when it does
// not fit, which happens for every negative value of ten digits.
uint32_t KWOS_IntToStr(int32_t value, char *buf)
{
    if (buf == nullptr) {
        return 0;
    }
    /* 11 bytes hold ten characters and the NUL; "-2147483648" does not fit */
    int n = snprintf(buf, 11, "%d", value);
    if (n < 0 || n >= 11) {
        buf[0] = '\0';
        return 0;
    }
    return static_cast<uint32_t>(n);
}

const char *KWOS_StrError(int errnum)
{
    // One buffer per thread: threads do not overwrite each other's text, but a later call on the
    // same thread may replace an earlier result.
    static thread_local char buf[256];
    /* GNU form: returns either buf or an immutable text */
    return strerror_r(errnum, buf, sizeof(buf));
}

// Returns a new text to be released with KWOS_MemFreeD. Null stands for a null or empty input, for
// invalid UTF-8 and for lack of memory alike.
wchar_t *YOM_Utf8ToUnicodeW(const char *utf8)
{
    if (utf8 == nullptr || utf8[0] == '\0') {
        return nullptr;
    }
    size_t len = strlen(utf8);
    /* one code point per byte at most */
    wchar_t *out = static_cast<wchar_t *>(KWOS_MemMallocS((len + 1) * sizeof(wchar_t), 0, __LINE__, __FILE__));
    if (out == nullptr) {
        return nullptr;
    }
    size_t n = 0;
    if (!DecodeUtf8(reinterpret_cast<const unsigned char *>(utf8), out, &n)) {
        KWOS_MemFreeD(out, __LINE__, __FILE__);
        return nullptr;
    }
    return out;
}

/* ---- files ---- */

FILE *KWOS_Fopen(const char *path, const char *mode)
{
    if (path == nullptr || mode == nullptr || path[0] == '\0' || mode[0] == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    FILE *fp = fopen(path, mode);
    if (fp == nullptr) {
        return nullptr;
    }
    struct stat st;
    // On Linux fopen can open a directory for reading and only the later reads fail, so the open
    // stream is checked and a directory is refused at once with EISDIR.
    if (fstat(fileno(fp), &st) != 0) {
        // fclose may change errno, so the cause of the first failure is kept across it.
        int err = errno;
        fclose(fp);
        errno = err;
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        fclose(fp);
        errno = EISDIR;
        return nullptr;
    }
    return fp;
}

size_t KWOS_Fread(void *buf, size_t size, size_t count, FILE *fp)
{
    if (buf == nullptr || fp == nullptr) {
        return 0;
    }
    return fread(buf, size, count, fp);
}

int KWOS_Fclose(FILE *fp)
{
    if (fp == nullptr) {
        errno = EINVAL;
        return EOF;
    }
    return fclose(fp);
}

// Follows symbolic links; *size is written only on success.
int KWOS_GetFileSize(const char *path, uint64_t *size)
{
    if (path == nullptr || size == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

// Directories count as existing. A dangling link gives 0, and so does a path whose parent
// directories may not be searched.
int KWOS_IsFileExist(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    return access(path, F_OK) == 0 ? 1 : 0;
}

int KWOS_MkDir(const char *path, uint32_t mode)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return mkdir(path, static_cast<mode_t>(mode));
}

int KWOS_Remove(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return remove(path);
}

// A non-zero mode is applied as given, to any kind of file. Mode 0 means tightening instead and
// takes regular files only.
int KWOS_Chmod(const char *path, uint32_t mode)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (mode != 0) {
        return chmod(path, static_cast<mode_t>(mode));
    }
    /* Mode 0: nobody but the owner may write; the owner's access stays. */
    struct stat st;
    if (stat(path, &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // Clears the group and other write bits and keeps the rest, including set-id and sticky: 0666
    // becomes 0644 and 0775 becomes 0755.
    mode_t keep = st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    return chmod(path, keep);
}

int KWOS_Stat(const char *path, KWOS_STAT_S *st)
{
    if (path == nullptr || st == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat s;
    if (stat(path, &s) != 0) {
        return -1;
    }
    st->ullSize = static_cast<uint64_t>(s.st_size);
    // Holds the file type bits as well as the permissions.
    st->uiMode = static_cast<uint32_t>(s.st_mode);
    st->ullMtime = static_cast<uint64_t>(s.st_mtime);
    return 0;
}

int KWOS_GetLastErr(void)
{
    return errno;
}

int KWOS_GetLastSocketErr(void)
{
    return errno;
}

// Resolves ".", ".." and repeated slashes purely in the text, without looking at the file system,
// so symbolic links are not followed: "/a//b/../c" becomes "/a/c". Returns 0, or -1 with errno
// set.
int KWOS_CanonicalizePath(const char *path, char *out, size_t outSize)
{
    if (out != nullptr && outSize > 0) {
        // Cleared first so that failures leave an empty text; for this reason out must not be the
        // same buffer as path.
        out[0] = '\0';
    }
    if (path == nullptr || out == nullptr || outSize == 0 || path[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    /* The text may shrink on the way (a/../b), so work in a buffer of the
     * input's size and check the limit at the end. */
    const size_t len = strlen(path);
    char *w = static_cast<char *>(malloc(len + 3));
    if (w == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    const bool absolute = path[0] == '/';
    size_t wl = 0;
    if (absolute) {
        w[wl++] = '/';
    }
    // Start of the removable part: 1 for an absolute path, which protects the leading '/',
    // otherwise 0.
    const size_t base = wl;
    // Counts the components a ".." may still remove; without it, "../.." would wrongly cancel
    // itself out.
    size_t names = 0; /* components after any leading ".." */
    const char *p = path;
    while (*p != '\0') {
        while (*p == '/') {
            ++p;
        }
        const char *start = p;
        while (*p != '\0' && *p != '/') {
            ++p;
        }
        size_t clen = static_cast<size_t>(p - start);
        // An empty component comes from a trailing slash; it is skipped like ".".
        if (clen == 0 || (clen == 1 && start[0] == '.')) {
            continue;
        }
        if (clen == 2 && start[0] == '.' && start[1] == '.') {
            if (names > 0) {
                size_t i = wl;
                while (i > base && w[i - 1] != '/') {
                    --i;
                }
                // Drops the last name and the slash before it, if there is one: "a/b" goes from
                // length 3 to 1, while a lone "a" goes to base.
                wl = i > base ? i - 1 : i;
                --names;
            } else if (!absolute) {
                /* cannot be resolved in the text: kept */
                if (wl > base) {
                    w[wl++] = '/';
                }
                w[wl++] = '.';
                w[wl++] = '.';
            }
            /* above the root of an absolute path: stays at the root */
            continue;
        }
        if (wl > base) {
            w[wl++] = '/';
        }
        memcpy(w + wl, start, clen);
        wl += clen;
        ++names;
    }
    // A relative path whose names all cancelled out, such as "a/..", means the current directory.
    if (wl == 0) {
        w[wl++] = '.';
    }
    /* a trailing '/' still asks for a directory */
    if (path[len - 1] == '/' && w[wl - 1] != '/') {
        w[wl++] = '/';
    }
    int rc = 0;
    // wl does not count the NUL, so a text of exactly 780 characters passes this test but needs an
    // outSize of at least 781.
    if (wl > kMaxCanonLen) {
        errno = ENAMETOOLONG;
        rc = -1;
    } else if (wl + 1 > outSize) {
        errno = ERANGE;
        rc = -1;
    } else {
        memcpy(out, w, wl);
        out[wl] = '\0';
    }
    free(w);
    return rc;
}

/* ---- directories ---- */

KWOS_DIR_S *KWOS_OpenDir(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    KWOS_DIR_S *d = new (std::nothrow) KWOS_DIR_S;
    if (d == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    d->dir = opendir(path);
    if (d->dir == nullptr) {
        // Kept because delete may change errno before the caller reads it.
        int err = errno;
        delete d;
        errno = err;
        return nullptr;
    }
    return d;
}

// Returns 0 with *result pointing at entry, -1 at the end of the directory, or a positive errno
// value on failure. "." and ".." are reported like other entries.
int KWOS_ReadDir_S(KWOS_DIR_S *dir, KWOS_DIRENT_S *entry, KWOS_DIRENT_S **result)
{
    if (result != nullptr) {
        *result = nullptr;
    }
    if (dir == nullptr || entry == nullptr || result == nullptr) {
        return EINVAL;
    }
    // readdir returns null both at the end and on an error and sets errno only for the error, so
    // it has to start from 0.
    errno = 0;
    struct dirent *de = readdir(dir->dir);
    if (de == nullptr) {
        return errno != 0 ? errno : -1;
    }
    size_t len = strnlen(de->d_name, sizeof(entry->d_name) - 1);
    memcpy(entry->d_name, de->d_name, len);
    entry->d_name[len] = '\0';
    unsigned char type = de->d_type;
    // Some file systems do not fill in d_type. The link itself is examined, not its target, so a
    // symbolic link gets uiType 0 on either route.
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd(dir->dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            type = S_ISREG(st.st_mode) ? DT_REG : (S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN);
        }
    }
    // 1 is a regular file, 2 a directory and 0 anything else or unknown.
    entry->uiType = type == DT_REG ? 1u : (type == DT_DIR ? 2u : 0u);
    *result = entry;
    return 0;
}

int KWOS_CloseDir(KWOS_DIR_S *dir)
{
    if (dir == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int rc = closedir(dir->dir);
    delete dir;
    return rc;
}

/* ---- clocks ---- */

uint64_t KWOS_GetSystemTime(void)
{
    return ClockMs(CLOCK_REALTIME);
}

uint32_t KWOS_GetSysTimeSec(void)
{
    return static_cast<uint32_t>(ClockMs(CLOCK_REALTIME) / 1000u);
}

// The millisecond count is cut to 32 bits and wraps to 0 after about 49.7 days. Unsigned
// subtraction still gives correct intervals shorter than that; KWOS_GetSysRunTimeEx does not wrap
// this way.
uint32_t KWOS_GetSysRunTime(void)
{
    return static_cast<uint32_t>(ClockMs(CLOCK_MONOTONIC));
}

uint64_t KWOS_GetSysRunTimeEx(void)
{
    return ClockMs(CLOCK_MONOTONIC);
}

void KWOS_SleepMs(uint32_t ms)
{
    struct timespec req = MsToTimespec(ms);
    struct timespec rem;
    // A signal handler can cut the sleep short; it then goes on with the time left rather than
    // starting over.
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) {
        req = rem;
    }
}

/* ---- threads ---- */

int KWOS_PthreadCreate(KWOS_THREAD_T *handle, void *attr, KWOS_THREAD_FN routine, void *arg)
{
    (void)attr;
    if (handle == nullptr || routine == nullptr) {
        return EINVAL;
    }
    *handle = 0;
    pthread_t tid;
    // The new thread is joinable, so the caller owes it one KWOS_PthreadJoin or
    // KWOS_PthreadDetach. It may run before *handle is filled in, so the routine should ask
    // KWOS_PthreadSelf for its own handle.
    int rc = pthread_create(&tid, nullptr, routine, arg);
    if (rc != 0) {
        return rc;
    }
    *handle = static_cast<KWOS_THREAD_T>(tid);
    return 0;
}

// Waits for the thread and discards its return value. Handle 0, which a failed create leaves
// behind, is refused.
int KWOS_PthreadJoin(KWOS_THREAD_T handle)
{
    if (handle == 0) {
        return EINVAL;
    }
    return pthread_join(static_cast<pthread_t>(handle), nullptr);
}

KWOS_THREAD_T KWOS_PthreadSelf(void)
{
    return static_cast<KWOS_THREAD_T>(pthread_self());
}

int KWOS_PthreadDetach(KWOS_THREAD_T handle)
{
    if (handle == 0) {
        return EINVAL;
    }
    return pthread_detach(static_cast<pthread_t>(handle));
}

int KWOS_PthreadSetName(const char *name)
{
    if (name == nullptr) {
        return EINVAL;
    }
    char buf[kThreadNameMax + 1];
    size_t len = strnlen(name, kThreadNameMax);
    memcpy(buf, name, len);
    buf[len] = '\0';
    return pthread_setname_np(pthread_self(), buf);
}

/* ---- mutexes ---- */

int KWOS_MutexInitRecursive(KWOS_MUTEX_S *m, void *attr)
{
    (void)attr;
    if (m == nullptr) {
        return EINVAL;
    }
    // inited is read before anything sets it, so the structure must be zeroed before its first
    // use. Initialising twice is harmless, but two threads must not do it at the same time.
    if (m->inited) {
        return 0; /* already holds a recursive mutex */
    }
    pthread_mutexattr_t a;
    int rc = pthread_mutexattr_init(&a);
    if (rc != 0) {
        return rc;
    }
    // Lets the owning thread lock again; it must unlock as many times as it locked.
    rc = pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) {
        rc = pthread_mutex_init(&m->mutex, &a);
    }
    pthread_mutexattr_destroy(&a);
    if (rc == 0) {
        m->inited = 1;
    }
    return rc;
}

int KWOS_MutexLock(KWOS_MUTEX_S *m)
{
    if (m == nullptr || !m->inited) {
        return EINVAL;
    }
    return pthread_mutex_lock(&m->mutex);
}

int KWOS_MutexTryLock(KWOS_MUTEX_S *m)
{
    if (m == nullptr || !m->inited) {
        return EINVAL;
    }
    return pthread_mutex_trylock(&m->mutex);
}

int KWOS_MutexUnLock(KWOS_MUTEX_S *m)
{
    if (m == nullptr || !m->inited) {
        return EINVAL;
    }
    return pthread_mutex_unlock(&m->mutex);
}

int KWOS_MutexDestroy(KWOS_MUTEX_S *m)
{
    if (m == nullptr || !m->inited) {
        return EINVAL;
    }
    int rc = pthread_mutex_destroy(&m->mutex);
    // If the destroy fails, the mutex stays marked as usable; after a success it can be
    // initialised again.
    if (rc == 0) {
        m->inited = 0;
    }
    return rc;
}

/* ---- relative timers ---- */

KWOS_REL_TIMER_S *KWOS_CreateRelTimerM(KWOS_REL_TIMER_CB cb, uint32_t flags, const char *name)
{
    (void)flags;
    if (cb == nullptr) {
        return nullptr;
    }
    // The parentheses zero all fields, so the timer begins stopped, with an empty name and
    // generation 0.
    KWOS_REL_TIMER_S *t = new (std::nothrow) KWOS_REL_TIMER_S();
    if (t == nullptr) {
        return nullptr;
    }
    t->cb = cb;
    if (name != nullptr) {
        size_t len = strnlen(name, kThreadNameMax);
        memcpy(t->name, name, len);
        t->name[len] = '\0';
    }
    if (pthread_mutex_init(&t->lock, nullptr) != 0) {
        delete t;
        return nullptr;
    }
    pthread_condattr_t ca;
    bool condOk = false;
    if (pthread_condattr_init(&ca) == 0) {
        // nextDueMs is a monotonic time, while a condition variable measures against
        // CLOCK_REALTIME by default; without this setting the waits would end at the wrong moment.
        condOk = pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&t->cond, &ca) == 0;
        pthread_condattr_destroy(&ca);
    }
    if (!condOk) {
        pthread_mutex_destroy(&t->lock);
        delete t;
        return nullptr;
    }
    // Started last, since the thread uses lock and cond at once. It idles until
    // KWOS_StartRelTimer.
    if (pthread_create(&t->thread, nullptr, TimerThread, t) != 0) {
        DestroyTimer(t);
        return nullptr;
    }
    return t;
}

// Starts the timer or restarts it with a new period and value. The first callback comes one full
// period from now, then they repeat until a stop or free. It may be called from the callback
// itself.
int KWOS_StartRelTimer(KWOS_REL_TIMER_S *timer, uint32_t periodMs, uintptr_t value)
{
    if (timer == nullptr || periodMs == 0) {
        return EINVAL;
    }
    pthread_mutex_lock(&timer->lock);
    timer->periodMs = periodMs;
    timer->value = value;
    timer->running = true;
    timer->generation++;
    timer->nextDueMs = ClockMs(CLOCK_MONOTONIC) + periodMs;
    pthread_cond_broadcast(&timer->cond);
    pthread_mutex_unlock(&timer->lock);
    return 0;
}

// When called from another thread, it returns only after a callback already under way has ended,
// so the caller must not hold a lock which that callback needs.
int KWOS_StopRelTimer_Safe(KWOS_REL_TIMER_S *timer)
{
    if (timer == nullptr) {
        return EINVAL;
    }
    pthread_mutex_lock(&timer->lock);
    timer->running = false;
    // If a callback began under generation 1, this stop becomes 2 and waits because 1 < 2. Should
    // another thread restart the timer as 3, callbacks of that run do not hold this stop up.
    uint64_t stopGen = ++timer->generation;
    pthread_cond_broadcast(&timer->cond);
    if (!pthread_equal(pthread_self(), timer->thread)) {
        /* wait out a callback that began before this stop */
        while (timer->inCallback && timer->cbGeneration < stopGen) {
            // Waiting releases the lock, which the timer thread needs to mark its callback as
            // finished.
            pthread_cond_wait(&timer->cond, &timer->lock);
        }
    }
    /* From its own callback: marked stopped; nothing runs after it returns. */
    pthread_mutex_unlock(&timer->lock);
    return 0;
}

// Ends the thread and releases the timer. From another thread it waits for a running callback, so
// the same rule about held locks applies as for a stop, and the pointer is invalid once it
// returns.
int KWOS_FreeRelTimer(KWOS_REL_TIMER_S *timer)
{
    if (timer == nullptr) {
        return EINVAL;
    }
    pthread_mutex_lock(&timer->lock);
    timer->running = false;
    timer->quit = true;
    timer->generation++;
    pthread_cond_broadcast(&timer->cond);
    if (pthread_equal(pthread_self(), timer->thread)) {
        /* Freed from its own callback: the thread cannot join itself, so it
         * releases the timer once the callback has returned. */
        timer->freeOnExit = true;
        // Nobody will join this thread, so detaching lets the system reclaim it when it exits.
        pthread_detach(timer->thread);
        pthread_mutex_unlock(&timer->lock);
        return 0;
    }
    pthread_mutex_unlock(&timer->lock);
    // The lock was released first because the thread must take it to see quit; only after the join
    // is nothing using the timer.
    pthread_join(timer->thread, nullptr);
    DestroyTimer(timer);
    return 0;
}

} // extern "C"
