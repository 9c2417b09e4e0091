// Threads that share a piece of work with the calling thread.
#ifndef PLATFORM_WORKER_THREADS_H
#define PLATFORM_WORKER_THREADS_H

#include <pthread.h>

// The cores this process may run on, at least 1.
int available_cores();

// Starts up to count threads running work(context), with every signal blocked
// in them so that signals reach the calling thread alone; their ids go to
// threads. Returns how many started: a thread that cannot be started leaves
// its share to those that could, down to the calling thread alone.
// The threads run on small stacks (256 KiB rather than the stack limit, often
// 8 MiB of address space each), so work keeps its buffers off the stack. All
// workers' stacks are of one size, so that the stacks of threads that have
// ended, which the C library keeps, serve the next ones.
int start_worker_threads(pthread_t* threads, int count, void* (*work)(void*), void* context);

#endif
