// Fletcher-64 without the processor-specific path, for tests and benchmarks that check it
// against the path fletcher64 picks on this machine. Same contract as fletcher64.
#pragma once

#include <stddef.h>
#include <stdint.h>

uint64_t fletcher64_portable(const void* data, size_t byte_len, uint64_t init);
