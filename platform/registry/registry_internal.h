// Iterator helpers shared by the registry's own files (not for callers).
#pragma once

#include <stddef.h>

#include "platform/registry/registry.h"

extern "C" {
// A new iterator over the items of `it` (from its start) whose keep[i] is true.
rg_iterator_t RgIteratorCreateSubset(rg_iterator_t it, const bool* keep, size_t count);
// Number of items of an iterator.
size_t RgIteratorCount(rg_iterator_t it);
}
