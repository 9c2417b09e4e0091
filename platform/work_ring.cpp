// A ring of jobs that the calling thread hands out in order and whichever thread is free runs.
#include "platform/work_ring.h"

#include <cstring>

// Jobs are numbered from 0 as handed_out rises and are taken in that order, so those from taken up
// to handed_out still await a thread. The calling thread opens the ring, hands out jobs, waits for
// them and closes it, while the threads loop in run_jobs; both sides run jobs through
// run_next_job. The lock guards the counters and the busy marks, but is let go while a job runs.
static void run_next_job(work_ring* ring, int worker);
static void* run_jobs(void* context);

void open_work_ring(work_ring* ring, uint8_t* busy, size_t slots, bool calling_thread_runs_jobs,
                    ring_job run, void* context)
{
    ring->calling_thread_runs_jobs = calling_thread_runs_jobs;
    ring->run = run;
    ring->context = context;
    ring->slots = slots;
    ring->busy = busy;
    memset(busy, 0, slots);
    pthread_mutex_init(&ring->lock, nullptr);
    pthread_cond_init(&ring->job_ready, nullptr);
    pthread_cond_init(&ring->job_done, nullptr);
    ring->handed_out = 0;
    ring->taken = 0;
    ring->workers_claimed = 0;
    ring->closed = false;
    ring->stopping.store(false);
    ring->threads.count = 0;
}

int start_ring_threads(work_ring* ring, int count)
{
    return start_worker_threads(&ring->threads, count, run_jobs, ring);
}

// The count of threads is read by the calling thread alone, which starts them.
int add_ring_threads(work_ring* ring, int count)
{
    return add_worker_threads(&ring->threads, count, run_jobs, ring);
}

void hand_out_job(work_ring* ring)
{
    pthread_mutex_lock(&ring->lock);
    // With 4 slots, job 5 marks busy[1], as job 1 did; handed out before job 1 has run, the two
    // would share one mark.
    ring->busy[ring->handed_out++ % ring->slots] = 1;
    pthread_cond_signal(&ring->job_ready);
    pthread_mutex_unlock(&ring->lock);
}

void wait_for_job(work_ring* ring, uint64_t job)
{
    // With no threads nobody else would clear the mark, so the calling thread must run jobs or
    // sleep forever.
    const bool runs_jobs = ring->calling_thread_runs_jobs || ring->threads.count == 0;
    pthread_mutex_lock(&ring->lock);
    while (ring->busy[job % ring->slots]) {
        // The oldest untaken job is run, which need not be the one waited for, so the mark is
        // tested again after each.
        if (runs_jobs && ring->taken < ring->handed_out)
            run_next_job(ring, 0);
        else
            pthread_cond_wait(&ring->job_done, &ring->lock);
    }
    pthread_mutex_unlock(&ring->lock);
}

bool ring_stopping(const work_ring* ring)
{
    return ring->stopping.load(std::memory_order_relaxed);
}

void close_work_ring(work_ring* ring, bool abandon)
{
    pthread_mutex_lock(&ring->lock);
    ring->closed = true;
    if (abandon)
        ring->stopping.store(true);
    pthread_cond_broadcast(&ring->job_ready);
    while (!abandon && ring->taken < ring->handed_out)
        run_next_job(ring, 0);
    pthread_mutex_unlock(&ring->lock);
    // Joined only after the unlock, since the threads need the lock to see the end and leave.
    join_worker_threads(&ring->threads);
    pthread_cond_destroy(&ring->job_done);
    pthread_cond_destroy(&ring->job_ready);
    pthread_mutex_destroy(&ring->lock);
}

// Under the lock: takes the next job, runs it without the lock and marks it run.
static void run_next_job(work_ring* ring, int worker)
{
    // Advanced under the lock, so no two threads get the same job.
    const uint64_t job = ring->taken++;
    pthread_mutex_unlock(&ring->lock);
    ring->run(ring->context, job, worker);
    pthread_mutex_lock(&ring->lock);
    ring->busy[job % ring->slots] = 0;
    pthread_cond_broadcast(&ring->job_done);
}

static void* run_jobs(void* context)
{
    work_ring* ring = static_cast<work_ring*>(context);
    pthread_mutex_lock(&ring->lock);
    // Counts from 1, as 0 stands for the calling thread.
    const int worker = ++ring->workers_claimed;
    for (;;) {
        // Tested before the jobs, so stopping skips those left, whereas closed counts only once
        // none is left.
        if (ring->stopping.load())
            break;
        if (ring->taken < ring->handed_out)
            run_next_job(ring, worker);
        else if (ring->closed)
            break;
        else
            pthread_cond_wait(&ring->job_ready, &ring->lock);
    }
    pthread_mutex_unlock(&ring->lock);
    return nullptr;
}
