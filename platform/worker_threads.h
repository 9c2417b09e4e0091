// Threads that share a piece of work with the calling thread.
#ifndef PLATFORM_WORKER_THREADS_H
#define PLATFORM_WORKER_THREADS_H

#include <pthread.h>
#include <sched.h>

enum { most_worker_threads = CPU_SETSIZE };

// Started threads, each on a stack of its own that is given back when it is joined.
struct worker_threads {
    pthread_t id[most_worker_threads];
    void* stack[most_worker_threads];
    int count;
};

// The cores this process may run on, at least 1.
int available_cores();

// Starts up to count threads running work(context), with every signal blocked
// in them so that signals reach the calling thread alone. Returns how many
// started: a thread that cannot be started leaves its share to those that
// could, down to the calling thread alone.
// Each thread runs on a small stack (256 KiB rather than the stack limit,
// often 8 MiB of address space), so work keeps its buffers off the stack. The
// stacks are mapped here and unmapped by join_worker_threads, rather than kept
// by the C library for later threads, so that the address space of threads
// that have ended is free again for the calling thread.
int start_worker_threads(worker_threads* threads, int count, void* (*work)(void*), void* context);

// Starts up to count more threads as start_worker_threads does, beside those
// started; how many more started.
int add_worker_threads(worker_threads* threads, int count, void* (*work)(void*), void* context);

// Waits for every started thread to end and gives their stacks back.
void join_worker_threads(worker_threads* threads);

#endif
