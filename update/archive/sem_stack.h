// SemStack: a blocking stack of integers (the idle worker numbers of the directory archiver
// and the search). Push stores a value (a full stack reports "SemStackPush: stack is full\n"
// and fails) and wakes the waiters when the stack was empty; Pop waits while the stack is
// empty and takes the top value. Every failing call writes its fixed line to standard error;
// results are 0 or -1.
#pragma once
#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SemStack {
  int count;
  int capacity;
  int* values;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
} SemStack;

int SemStackInit(SemStack* stack, int capacity);
int SemStackPush(SemStack* stack, int value);
int SemStackPop(SemStack* stack, int* value);
void SemStackDestroy(SemStack* stack);

#ifdef __cplusplus
}
#endif
