// A count that one side raises as its work gets done and others wait to see reach a value.
#include "platform/rising_count.h"

void open_rising_count(rising_count* count)
{
    pthread_mutex_init(&count->lock, nullptr);
    pthread_cond_init(&count->raised, nullptr);
    count->value = 0;
    count->lowest_wanted = UINT64_MAX;
    count->abandoned = false;
}

// Waiters are woken only once the lowest value one of them waits for is
// reached; those still short of theirs name it again before they sleep.
void raise_count(rising_count* count, uint64_t value)
{
    pthread_mutex_lock(&count->lock);
    if (value > count->value)
        count->value = value;
    if (count->value >= count->lowest_wanted) {
        count->lowest_wanted = UINT64_MAX;
        pthread_cond_broadcast(&count->raised);
    }
    pthread_mutex_unlock(&count->lock);
}

bool wait_for_count(rising_count* count, uint64_t wanted)
{
    pthread_mutex_lock(&count->lock);
    while (count->value < wanted && !count->abandoned) {
        if (wanted < count->lowest_wanted)
            count->lowest_wanted = wanted;
        pthread_cond_wait(&count->raised, &count->lock);
    }
    const bool reached = count->value >= wanted;
    pthread_mutex_unlock(&count->lock);
    return reached;
}

void abandon_count(rising_count* count)
{
    pthread_mutex_lock(&count->lock);
    count->abandoned = true;
    pthread_cond_broadcast(&count->raised);
    pthread_mutex_unlock(&count->lock);
}

void close_rising_count(rising_count* count)
{
    pthread_cond_destroy(&count->raised);
    pthread_mutex_destroy(&count->lock);
}
