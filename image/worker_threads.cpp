// Threads that share a piece of work with the calling thread.
#include "image/worker_threads.h"

#include <csignal>
#include <sched.h>

int available_cores()
{
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) != 0)
        return 1;
    const int count = CPU_COUNT(&cores);
    return count > 0 ? count : 1;
}

int start_worker_threads(pthread_t* threads, int count, void* (*work)(void*), void* context)
{
    sigset_t every_signal, previous;
    sigfillset(&every_signal);
    pthread_sigmask(SIG_SETMASK, &every_signal, &previous);
    int started = 0;
    while (started < count && pthread_create(&threads[started], nullptr, work, context) == 0)
        started++;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}
