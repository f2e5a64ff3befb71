// Named locks: the name documents the lock; locks get default attributes.
#include "container/core/named_lock.h"

extern "C" int named_mutex_init(pthread_mutex_t* mutex, const char* /*name*/) {
  return pthread_mutex_init(mutex, nullptr);
}

extern "C" void named_mutex_destroy(pthread_mutex_t* mutex) { pthread_mutex_destroy(mutex); }

extern "C" int named_rwlock_init(pthread_rwlock_t* lock, const char* /*name*/) {
  return pthread_rwlock_init(lock, nullptr);
}

extern "C" void named_rwlock_destroy(pthread_rwlock_t* lock) { pthread_rwlock_destroy(lock); }
