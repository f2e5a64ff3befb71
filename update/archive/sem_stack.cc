// SemStack (see sem_stack.h).
#include "update/archive/sem_stack.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "update/archive/stream/buffers.h"

extern "C" {

// A capacity below 1 is raised to 1. Each failure undoes the steps before it and leaves `values`
// null, which makes a later SemStackDestroy do nothing.
int SemStackInit(SemStack* s, int capacity) {
  memset(s, 0, sizeof *s);
  if (capacity < 1) capacity = 1;
  s->values = static_cast<int*>(calloc(static_cast<size_t>(capacity), sizeof(int)));
  if (!s->values) {
    fputs("SemStackInit: malloc failed\n", stderr);
    return -1;
  }
  s->capacity = capacity;
  if (pthread_mutex_init(&s->mutex, nullptr) != 0) {
    fputs("SemStackInit: pthread_mutex_init failed\n", stderr);
    free(s->values);
    s->values = nullptr;
    return -1;
  }
  if (pthread_cond_init(&s->cond, nullptr) != 0) {
    fputs("SemStackInit: pthread_cond_init failed\n", stderr);
    pthread_mutex_destroy(&s->mutex);
    free(s->values);
    s->values = nullptr;
    return -1;
  }
  return 0;
}

int SemStackPush(SemStack* s, int value) {
  if (pthread_mutex_lock(&s->mutex) != 0) {
    fputs("SemStackPush: pthread_mutex_lock failed\n", stderr);
    return -1;
  }
  int rc = 0;
  if (s->count >= s->capacity) {
    fputs("SemStackPush: stack is full\n", stderr);
    rc = -1;
  } else {
    // The slot is filled before the count grows. Only the step from 0 to 1 broadcasts, because
    // poppers sleep only while the count is 0; all of them wake, and those that find the stack
    // empty again go back to sleep.
    s->values[s->count] = value;
    // The count changes only under the mutex; SemSpinWait reads it without, so its writes
    // are atomic.
    if (__atomic_fetch_add(&s->count, 1, __ATOMIC_RELEASE) == 0 &&
        pthread_cond_broadcast(&s->cond) != 0) {
      fputs("SemStackPush: pthread_cond_broadcast failed\n", stderr);
      rc = -1;
    }
  }
  if (pthread_mutex_unlock(&s->mutex) != 0) {
    fputs("SemStackPush: pthread_mutex_unlock failed\n", stderr);
    rc = -1;
  }
  return rc;
}

// Takes the newest value: with a count of 3 the count drops to 2 and values[2] is returned.
int SemStackPop(SemStack* s, int* value) {
  SemSpinWait(&s->count);
  if (pthread_mutex_lock(&s->mutex) != 0) {
    fputs("SemStackPop: pthread_mutex_lock failed\n", stderr);
    return -1;
  }
  // A loop, not a single test: another popper may have taken the value first, and a condition wait
  // can also return without a broadcast.
  while (s->count == 0) {
    if (pthread_cond_wait(&s->cond, &s->mutex) != 0) {
      fputs("SemStackPop: pthread_cond_wait failed\n", stderr);
      pthread_mutex_unlock(&s->mutex);
      return -1;
    }
  }
  *value = s->values[__atomic_sub_fetch(&s->count, 1, __ATOMIC_RELAXED)];
  if (pthread_mutex_unlock(&s->mutex) != 0) {
    fputs("SemStackPop: pthread_mutex_unlock failed\n", stderr);
    return -1;
  }
  return 0;
}

void SemStackDestroy(SemStack* s) {
  // A null `values` marks a stack that failed to initialize or is already destroyed, so a second
  // call returns here. No thread may still be using the stack.
  if (!s->values) return;
  pthread_cond_destroy(&s->cond);
  pthread_mutex_destroy(&s->mutex);
  free(s->values);
  s->values = nullptr;
}

}  // extern "C"
