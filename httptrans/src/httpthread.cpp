/* Worker threads of the engine: pthreads, detached once their handle is
 * closed, which the engine does right after the start. */
#include "httpcommon.h"

#include <pthread.h>
#include <stdlib.h>

static_assert(sizeof(pthread_t) <= sizeof(HTTP_THREAD_HANDLE), "a pthread_t must fit a thread handle");

namespace {

struct ThreadStart {
    HTTP_THREAD_FUNC pfnThread;
    void *pvArg;
};

void *ThreadTrampoline(void *pvStart)
{
    ThreadStart stStart = *static_cast<ThreadStart *>(pvStart);
    free(pvStart);
    (void)stStart.pfnThread(stStart.pvArg);
    return NULL;
}

}  // namespace

extern "C" HTTP_THREAD_HANDLE HTTP_ThreadCreate(HTTP_THREAD_FUNC pfnThread, void *pvArg)
{
    ThreadStart *pstStart = NULL;
    if (pfnThread != NULL) {
        pstStart = static_cast<ThreadStart *>(malloc(sizeof(ThreadStart)));
    }
    if (pstStart == NULL) {
        HTTP_LOG(0, " _beginthreadex return null !");
        return 0;
    }
    pstStart->pfnThread = pfnThread;
    pstStart->pvArg = pvArg;

    /* Started joinable: the thread stays valid until its handle is closed,
     * so detaching it then can never meet a thread that is already gone. */
    pthread_t tid;
    if (pthread_create(&tid, NULL, ThreadTrampoline, pstStart) != 0) {
        free(pstStart);
        HTTP_LOG(0, " _beginthreadex return null !");
        return 0;
    }
    return static_cast<HTTP_THREAD_HANDLE>(tid);
}

extern "C" void HTTP_ThreadCloseHandle(HTTP_THREAD_HANDLE *phThread)
{
    if (phThread == NULL || *phThread == 0) {
        return;
    }
    (void)pthread_detach(static_cast<pthread_t>(*phThread));
    *phThread = 0;
}
