// Named locks of the container library.
//
// Every mutex and reader-writer lock of the library is initialised with a constant name
// ("object-cache-lock", "object-lock", "tx-mgr-lock", "nx-omap-lock", "omap-lock",
// "spaceman-lock", "spaceman-ip-lock", "spaceman-free-lock", ...). The name is accepted and
// ignored: locks are created with default attributes. Results are the system's error
// numbers (0 on success).
#pragma once

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

int named_mutex_init(pthread_mutex_t* mutex, const char* name);
void named_mutex_destroy(pthread_mutex_t* mutex);
int named_rwlock_init(pthread_rwlock_t* lock, const char* name);
void named_rwlock_destroy(pthread_rwlock_t* lock);

#ifdef __cplusplus
}
#endif
