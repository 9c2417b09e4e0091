// Threads that share a piece of work with the calling thread.
#include "platform/worker_threads.h"

#include <csignal>
#include <cstddef>
#include <sched.h>

int available_cores()
{
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) != 0)
        return 1;
    const int count = CPU_COUNT(&cores);
    return count > 0 ? count : 1;
}

enum : size_t { worker_stack_size = 256 * 1024 };

int start_worker_threads(pthread_t* threads, int count, void* (*work)(void*), void* context)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return 0;
    int started = 0;
    if (pthread_attr_setstacksize(&attributes, worker_stack_size) == 0) {
        sigset_t every_signal, previous;
        sigfillset(&every_signal);
        pthread_sigmask(SIG_SETMASK, &every_signal, &previous);
        while (started < count &&
               pthread_create(&threads[started], &attributes, work, context) == 0)
            started++;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    pthread_attr_destroy(&attributes);
    return started;
}
