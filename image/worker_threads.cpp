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

static int start_threads(pthread_t* threads, int count, const pthread_attr_t* attributes,
                         void* (*work)(void*), void* context)
{
    sigset_t every_signal, previous;
    sigfillset(&every_signal);
    pthread_sigmask(SIG_SETMASK, &every_signal, &previous);
    int started = 0;
    while (started < count && pthread_create(&threads[started], attributes, work, context) == 0)
        started++;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

int start_worker_threads(pthread_t* threads, int count, void* (*work)(void*), void* context)
{
    return start_threads(threads, count, nullptr, work, context);
}

int start_worker_threads_with_stack(pthread_t* threads, int count, size_t stack_size,
                                    void* (*work)(void*), void* context)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return 0;
    int started = 0;
    if (pthread_attr_setstacksize(&attributes, stack_size) == 0)
        started = start_threads(threads, count, &attributes, work, context);
    pthread_attr_destroy(&attributes);
    return started;
}
