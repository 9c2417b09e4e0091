// Threads that share a piece of work with the calling thread.
#ifndef IMAGE_WORKER_THREADS_H
#define IMAGE_WORKER_THREADS_H

#include <cstddef>
#include <pthread.h>

// The cores this process may run on, at least 1.
int available_cores();

// Starts up to count threads running work(context), with every signal blocked
// in them so that signals reach the calling thread alone; their ids go to
// threads. Returns how many started: a thread that cannot be started leaves
// its share to those that could, down to the calling thread alone.
int start_worker_threads(pthread_t* threads, int count, void* (*work)(void*), void* context);

// As start_worker_threads, each thread on a stack of stack_size bytes rather
// than the process's default (the stack limit, often 8 MiB of address space
// each), for work that keeps its buffers off the stack.
int start_worker_threads_with_stack(pthread_t* threads, int count, size_t stack_size,
                                    void* (*work)(void*), void* context);

#endif
