// A count that one side raises as its work gets done and others wait to see reach a value.
#ifndef PLATFORM_RISING_COUNT_H
#define PLATFORM_RISING_COUNT_H

#include <cstdint>
#include <pthread.h>

struct rising_count {
    pthread_mutex_t lock;
    pthread_cond_t raised;
    uint64_t value;          // only ever grows
    uint64_t lowest_wanted;  // the least value a waiter waits for; UINT64_MAX when none waits
    bool abandoned;          // it will rise no further: every wait ends
};

void open_rising_count(rising_count* count);

// Raises the count to value, where that is above it, waking those waiting for it.
void raise_count(rising_count* count, uint64_t value);

// Waits until the count reaches wanted: true then, false once it is abandoned first.
bool wait_for_count(rising_count* count, uint64_t wanted);

// Ends every wait that the count has not met and every wait to come.
void abandon_count(rising_count* count);

// Releases the count; nobody waits on it any more.
void close_rising_count(rising_count* count);

#endif
