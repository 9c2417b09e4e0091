// Threads that share a piece of work with the calling thread.
#include "platform/worker_threads.h"

#include <csignal>
#include <cstddef>
#include <sys/mman.h>
#include <unistd.h>

// Each thread runs on its own mapping, made by map_stack, and id and stack hold the same thread's
// entries at the same index. start_worker_threads clears the count and leaves the rest to
// add_worker_threads, which needs a count already set; join_worker_threads unmaps the stacks and
// resets it. No lock guards the count, so these calls must not overlap.
enum : size_t { worker_stack_size = 256 * 1024 };

int available_cores()
{
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) != 0)
        return 1;
    const int count = CPU_COUNT(&cores);
    return count > 0 ? count : 1;
}

// A stack with a guard page below it, or null when it cannot be mapped.
static void* map_stack(size_t guard)
{
    void* mapped = mmap(nullptr, guard + worker_stack_size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    // Stacks grow downwards, so an overflow faults in this lowest page instead of overwriting
    // other memory.
    if (mprotect(mapped, guard, PROT_NONE) != 0) {
        munmap(mapped, guard + worker_stack_size);
        return nullptr;
    }
    return mapped;
}

int start_worker_threads(worker_threads* threads, int count, void* (*work)(void*), void* context)
{
    threads->count = 0;
    return add_worker_threads(threads, count, work, context);
}

int add_worker_threads(worker_threads* threads, int count, void* (*work)(void*), void* context)
{
    const int before = threads->count;
    // From here count is the total to reach: 3 running and 2 more give 5, and with 4 places left a
    // request for 10 starts 4. Subtracting avoids overflow for a large count.
    count = count < most_worker_threads - before ? before + count : most_worker_threads;
    const size_t guard = (size_t)sysconf(_SC_PAGESIZE);
    sigset_t every_signal, previous;
    sigfillset(&every_signal);
    // A new thread inherits its creator's mask, so signals are blocked before the loop and
    // restored after it.
    pthread_sigmask(SIG_SETMASK, &every_signal, &previous);
    while (threads->count < count) {
        void* stack = map_stack(guard);
        if (!stack)
            break;
        pthread_attr_t attributes;
        bool started = false;
        if (pthread_attr_init(&attributes) == 0) {
            started = pthread_attr_setstack(&attributes, (char*)stack + guard, worker_stack_size) == 0 &&
                      pthread_create(&threads->id[threads->count], &attributes, work, context) == 0;
            pthread_attr_destroy(&attributes);
        }
        if (!started) {
            munmap(stack, guard + worker_stack_size);
            break;
        }
        // The base with the guard page is kept, as munmap needs the whole mapping.
        threads->stack[threads->count++] = stack;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return threads->count - before;
}

void join_worker_threads(worker_threads* threads)
{
    const size_t guard = (size_t)sysconf(_SC_PAGESIZE);
    for (int i = 0; i < threads->count; i++) {
        // A thread uses its stack until it ends, so the join comes before the unmapping.
        pthread_join(threads->id[i], nullptr);
        munmap(threads->stack[i], guard + worker_stack_size);
    }
    threads->count = 0;
}
