// A small container for tests of the object cache and the transaction manager: formats a
// device the way the library's format does (container object, checkpoint rings, space
// manager, reaper, object map, first checkpoint, block 0) using the peer doubles, and tears
// it down again. Linked only by tests (library velk_core_doubles).
#pragma once

#include <cstdint>

#include "container/core/dev.h"
#include "container/core/nx.h"

struct test_geometry {
  uint32_t desc_blocks = 16;
  uint32_t data_blocks = 32;
  bool test_tree = true;  // an ephemeral tree root at nx_test_oid
};

// 0 and *out, or the first error. The container owns dev from then on.
int test_container_format(dev_handle_t* dev, const test_geometry& g, nx_t** out);
// Unmounts (final checkpoint unless the device fails) and frees everything, closing dev.
void test_container_close(nx_t* nx);
// Frees everything without writing (what a crash leaves), closing dev.
void test_container_abandon(nx_t* nx);
