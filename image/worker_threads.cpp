// Threads that share a piece of work with the calling thread.
#include "image/worker_threads.h"

#include <csignal>
#include <cstddef>

// Starting and joining share one worker_threads record: starting fills its ids from index 0 and
// counts them, and joining waits for that many and sets the count back to 0, so a second join does
// nothing.
enum : size_t { worker_stack_size = 256 * 1024 };

int available_cores()
{
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) != 0)
        return 1;
    const int count = CPU_COUNT(&cores);
    return count > 0 ? count : 1;
}

int start_worker_threads(worker_threads* threads, int count, void* (*work)(void*), void* context)
{
    threads->count = 0;
    if (count > most_worker_threads)
        count = most_worker_threads;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return 0;
    if (pthread_attr_setstacksize(&attributes, worker_stack_size) == 0) {
        sigset_t every_signal, previous;
        sigfillset(&every_signal);
        // A new thread inherits its creator's signal mask, so the signals are blocked before the
        // first pthread_create, and the caller's own mask is put back once the last thread has
        // started.
        pthread_sigmask(SIG_SETMASK, &every_signal, &previous);
        while (threads->count < count &&
               pthread_create(&threads->id[threads->count], &attributes, work, context) == 0)
            threads->count++;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    pthread_attr_destroy(&attributes);
    return threads->count;
}

void join_worker_threads(worker_threads* threads)
{
    for (int i = 0; i < threads->count; i++)
        pthread_join(threads->id[i], nullptr);
    threads->count = 0;
}
