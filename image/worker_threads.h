// Threads that share a piece of work with the calling thread.
#ifndef IMAGE_WORKER_THREADS_H
#define IMAGE_WORKER_THREADS_H

#include <pthread.h>
#include <sched.h>

enum { most_worker_threads = CPU_SETSIZE };

// Started threads.
struct worker_threads {
    pthread_t id[most_worker_threads];
    int count;
};

// The cores this process may run on, at least 1.
int available_cores();

// Starts up to count threads running work(context), with every signal blocked
// in them so that signals reach the calling thread alone. Returns how many
// started: a thread that cannot be started leaves its share to those that
// could, down to the calling thread alone.
// The threads run on small stacks (256 KiB rather than the stack limit, often
// 8 MiB of address space each), so work keeps its buffers off the stack. All
// workers' stacks are of one size, so that the stacks of threads that have
// ended, which the C library keeps, serve the next ones.
int start_worker_threads(worker_threads* threads, int count, void* (*work)(void*), void* context);

// Waits for every started thread to end.
void join_worker_threads(worker_threads* threads);

#endif
