// Accounted memory of the container library.
//
// Every block the library allocates goes through these wrappers, which keep one
// process-wide count of the bytes currently held (starting at 0, updated atomically with
// atomic_add64). Every block is freed through acct_free with the size it was allocated
// with, never with the plain allocator. Allocation failure returns NULL; callers report it
// as 12 (ENOMEM). Safe from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Allocates size bytes; on success adds size to the count.
void* acct_malloc(size_t size);

// Allocates count x size zeroed bytes; on success adds count x size to the count.
// NULL when the product overflows.
void* acct_calloc(size_t count, size_t size);

// Resizes block (allocated with old_size) to new_size; on success adds
// new_size - old_size (signed) to the count. On failure returns NULL, leaves block valid
// and the count unchanged.
void* acct_realloc(void* block, size_t old_size, size_t new_size);

// Frees block (allocated with size) and subtracts size; a NULL block does nothing.
void acct_free(void* block, size_t size);

// The number of bytes currently held through the wrappers (a statistic).
uint64_t acct_allocated_bytes(void);

#ifdef __cplusplus
}
#endif
