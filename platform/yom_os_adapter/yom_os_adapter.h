/*
 * yom_os_adapter: the operating-system layer (KWOS_*), the UTF-8 to wide
 * conversion and the bounded string and memory functions.
 *
 * Include this header before any jsoncpp header: jsoncpp's SecureAllocator
 * calls memset_s and needs its C11 declaration in scope.
 */
#ifndef YOM_OS_ADAPTER_H
#define YOM_OS_ADAPTER_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#define YOM_OS_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- bounded string and memory functions (C11 Annex K argument forms) ---- */
#ifndef YOM_ERRNO_T_DEFINED
#define YOM_ERRNO_T_DEFINED
typedef int errno_t;
typedef size_t rsize_t;
#endif
#ifndef RSIZE_MAX
#define RSIZE_MAX (SIZE_MAX >> 1)
#endif

/* Every function returns 0 on success. A copy that does not fit leaves the
 * destination empty (first byte NUL) and returns non-zero; none aborts. */
YOM_OS_API errno_t memcpy_s(void *dest, rsize_t destsz, const void *src, rsize_t count);
/* Never optimised away. */
YOM_OS_API errno_t memset_s(void *dest, rsize_t destsz, int ch, rsize_t count);
YOM_OS_API errno_t strcpy_s(char *dest, rsize_t destsz, const char *src);
YOM_OS_API errno_t strncpy_s(char *dest, rsize_t destsz, const char *src, rsize_t count);
YOM_OS_API errno_t strcat_s(char *dest, rsize_t destsz, const char *src);
/* Length written, or a negative value (destination left empty). */
YOM_OS_API int sprintf_s(char *dest, rsize_t destsz, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
YOM_OS_API int sscanf_s(const char *buffer, const char *format, ...);
YOM_OS_API errno_t wcscpy_s(wchar_t *dest, rsize_t destsz, const wchar_t *src);
YOM_OS_API errno_t wcsncpy_s(wchar_t *dest, rsize_t destsz, const wchar_t *src, rsize_t count);

#ifdef __cplusplus
}
/* vsnprintf_s has two forms, so it keeps C++ linkage. */
/* Annex K form: length written, or a negative value (destination empty). */
YOM_OS_API int vsnprintf_s(char *dest, rsize_t destsz, const char *format, va_list ap)
    __attribute__((format(printf, 3, 0)));
/* Counted form: writes at most count characters; truncation gives -1 and
 * keeps the truncated, NUL-terminated text. */
YOM_OS_API int vsnprintf_s(char *dest, rsize_t destsz, rsize_t count, const char *format, va_list ap)
    __attribute__((format(printf, 4, 0)));
extern "C" {
#endif

/* ---- memory ---- */
/* Zero-filled block or NULL. */
YOM_OS_API void *KWOS_MemMallocS(size_t size, uint32_t flags, uint32_t line, const char *file);
YOM_OS_API void *KWOS_MemMallocD(size_t size, uint32_t line, const char *file);
YOM_OS_API void KWOS_MemFreeD(void *block, uint32_t line, const char *file);
YOM_OS_API void KWOS_MemFreeSetNullD(void **block, uint32_t line, const char *file);

/* ---- strings ---- */
YOM_OS_API size_t KWOS_StrLen(const char *s); /* 0 for NULL */
YOM_OS_API int KWOS_StrCmp(const char *a, const char *b);
YOM_OS_API int KWOS_StriCmp(const char *a, const char *b);
YOM_OS_API int KWOS_StriNCmp(const char *a, const char *b, size_t n);
YOM_OS_API char *KWOS_StrStr(const char *haystack, const char *needle);
YOM_OS_API char *KWOS_StrChr(const char *s, int c);
YOM_OS_API int KWOS_MemCmp(const void *a, const void *b, size_t n);
/* Released with free(). */
YOM_OS_API char *KWOS_StrDup(const char *s);
YOM_OS_API int32_t KWOS_StrToInt(const char *s);
/* buf holds at least 11 bytes; non-zero on success. */
YOM_OS_API uint32_t KWOS_IntToStr(int32_t value, char *buf);
YOM_OS_API const char *KWOS_StrError(int errnum);
/* New wide copy of a UTF-8 text, released with KWOS_MemFreeD; NULL for a
 * NULL, empty or malformed text. */
YOM_OS_API wchar_t *YOM_Utf8ToUnicodeW(const char *utf8);

/* ---- files (UTF-8 paths, used as they are) ---- */
typedef struct {
    uint64_t ullSize;   /* file size in bytes */
    uint32_t uiMode;    /* st_mode */
    uint64_t ullMtime;  /* last modification, seconds since 1970 */
} KWOS_STAT_S;

/* Refuses a directory. */
YOM_OS_API FILE *KWOS_Fopen(const char *path, const char *mode);
YOM_OS_API size_t KWOS_Fread(void *buf, size_t size, size_t count, FILE *fp);
YOM_OS_API int KWOS_Fclose(FILE *fp);
YOM_OS_API int KWOS_GetFileSize(const char *path, uint64_t *size);
YOM_OS_API int KWOS_IsFileExist(const char *path);
YOM_OS_API int KWOS_MkDir(const char *path, uint32_t mode);
YOM_OS_API int KWOS_Remove(const char *path);
/* Mode 0 drops the group and other write bits of a regular file. */
YOM_OS_API int KWOS_Chmod(const char *path, uint32_t mode);
YOM_OS_API int KWOS_Stat(const char *path, KWOS_STAT_S *st);
YOM_OS_API int KWOS_GetLastErr(void);
YOM_OS_API int KWOS_GetLastSocketErr(void);
/* Lexical canonical form ("." dropped, ".." resolved, no links followed) of
 * at most 780 bytes; 0 on success. */
YOM_OS_API int KWOS_CanonicalizePath(const char *path, char *out, size_t outSize);

/* ---- directories ---- */
typedef struct {
    char d_name[256];
    uint32_t uiType; /* 1 regular file, 2 directory, 0 other */
} KWOS_DIRENT_S;
typedef struct KWOS_DIR_S KWOS_DIR_S;
YOM_OS_API KWOS_DIR_S *KWOS_OpenDir(const char *path);
/* 0 while it hands out an entry; non-zero at the end or on error. */
YOM_OS_API int KWOS_ReadDir_S(KWOS_DIR_S *dir, KWOS_DIRENT_S *entry, KWOS_DIRENT_S **result);
YOM_OS_API int KWOS_CloseDir(KWOS_DIR_S *dir);

/* ---- clocks ---- */
YOM_OS_API uint64_t KWOS_GetSystemTime(void);     /* wall clock, ms since 1970 */
YOM_OS_API uint32_t KWOS_GetSysTimeSec(void);     /* wall clock, seconds */
YOM_OS_API uint32_t KWOS_GetSysRunTime(void);     /* monotonic ms */
YOM_OS_API uint64_t KWOS_GetSysRunTimeEx(void);   /* monotonic ms */
YOM_OS_API void KWOS_SleepMs(uint32_t ms);

/* ---- threads ---- */
typedef uintptr_t KWOS_THREAD_T;
typedef void *(*KWOS_THREAD_FN)(void *);
/* 0 on success with a non-zero handle written. */
YOM_OS_API int KWOS_PthreadCreate(KWOS_THREAD_T *handle, void *attr, KWOS_THREAD_FN routine, void *arg);
/* Handle 0 is an error. */
YOM_OS_API int KWOS_PthreadJoin(KWOS_THREAD_T handle);
YOM_OS_API KWOS_THREAD_T KWOS_PthreadSelf(void);
YOM_OS_API int KWOS_PthreadDetach(KWOS_THREAD_T handle);
/* Names longer than 15 bytes are cut to 15. */
YOM_OS_API int KWOS_PthreadSetName(const char *name);

/* ---- mutexes (recursive) ---- */
typedef struct {
    pthread_mutex_t mutex;
    int inited;
} KWOS_MUTEX_S;
YOM_OS_API int KWOS_MutexInitRecursive(KWOS_MUTEX_S *m, void *attr);
YOM_OS_API int KWOS_MutexLock(KWOS_MUTEX_S *m);
/* 0 when taken at once, EBUSY when another thread holds it. */
YOM_OS_API int KWOS_MutexTryLock(KWOS_MUTEX_S *m);
YOM_OS_API int KWOS_MutexUnLock(KWOS_MUTEX_S *m);
YOM_OS_API int KWOS_MutexDestroy(KWOS_MUTEX_S *m);

/* ---- relative timers ---- */
typedef void (*KWOS_REL_TIMER_CB)(uintptr_t value);
typedef struct KWOS_REL_TIMER_S KWOS_REL_TIMER_S;
YOM_OS_API KWOS_REL_TIMER_S *KWOS_CreateRelTimerM(KWOS_REL_TIMER_CB cb, uint32_t flags, const char *name);
/* The callback runs with value once per period on a timer thread. */
YOM_OS_API int KWOS_StartRelTimer(KWOS_REL_TIMER_S *timer, uint32_t periodMs, uintptr_t value);
/* No callback runs after it returns (a callback may call it on its own timer). */
YOM_OS_API int KWOS_StopRelTimer_Safe(KWOS_REL_TIMER_S *timer);
YOM_OS_API int KWOS_FreeRelTimer(KWOS_REL_TIMER_S *timer);

#ifdef __cplusplus
}
#endif

#define KWOS_MEM_MALLOC_S(size) KWOS_MemMallocS((size), 0, __LINE__, __FILE__)
#define KWOS_MEM_MALLOC_D(size) KWOS_MemMallocD((size), __LINE__, __FILE__)
#define KWOS_MEM_FREE_D(p) KWOS_MemFreeD((p), __LINE__, __FILE__)
#define KWOS_MEM_FREE_SET_NULL(pp) KWOS_MemFreeSetNullD((void **)(pp), __LINE__, __FILE__)

#endif /* YOM_OS_ADAPTER_H */
