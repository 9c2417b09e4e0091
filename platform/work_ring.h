// A ring of jobs that the calling thread hands out in order and whichever thread is free runs.
#ifndef PLATFORM_WORK_RING_H
#define PLATFORM_WORK_RING_H

#include "platform/worker_threads.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

// Runs job number job. worker is 0 on the calling thread; each worker thread
// claims its number, 1 up, as it first takes the ring's lock: in lock order,
// not in the order the threads were started.
typedef void (*ring_job)(void* context, uint64_t job, int worker);

struct work_ring {
    ring_job run;
    void* context;
    size_t slots;    // the most jobs handed out and not yet waited for
    uint8_t* busy;   // job k handed out and not yet run: busy[k % slots]; the caller's
    bool calling_thread_runs_jobs;  // while it waits, even when threads run them

    // Shared with the threads, under lock.
    pthread_mutex_t lock;
    pthread_cond_t job_ready;  // a job was handed out, or the ring ends
    pthread_cond_t job_done;
    uint64_t handed_out;  // changed by the calling thread alone
    uint64_t taken;
    int workers_claimed;
    bool closed;                 // no job will come: the threads end once none is left
    std::atomic<bool> stopping;  // the threads end at once, and jobs that read it stop early

    worker_threads threads;
};

// Sets up a ring for up to slots jobs in flight, with busy (slots bytes, kept
// by the caller until the ring is closed) to mark them; its threads not
// started. Where calling_thread_runs_jobs is not set, the calling thread runs
// jobs only while no thread could be started.
void open_work_ring(work_ring* ring, uint8_t* busy, size_t slots, bool calling_thread_runs_jobs,
                    ring_job run, void* context);

// Starts up to count threads that run the ring's jobs; how many started.
int start_ring_threads(work_ring* ring, int count);

// Starts up to count more of them beside those started; how many more started.
int add_ring_threads(work_ring* ring, int count);

// Hands out the next job. The caller has waited for the job slots before it.
void hand_out_job(work_ring* ring);

// Waits until job has run, running jobs that no thread has taken meanwhile
// where the calling thread runs jobs.
void wait_for_job(work_ring* ring, uint64_t job);

// Whether the ring is being stopped: a long job may end early.
bool ring_stopping(const work_ring* ring);

// Ends the threads and releases the ring. With abandon, the threads end at once
// and jobs not taken are never run; without, every job handed out is run
// first, the calling thread taking its share.
void close_work_ring(work_ring* ring, bool abandon);

#endif
