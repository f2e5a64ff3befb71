// A device stacked on another that gathers consecutive block writes into one run before they
// reach it: a program that copies many small files into a container (each file's blocks land
// right after the previous file's) hands the device one large write instead of one per file.
//
// gather_dev_wrap stacks the gatherer on `inner` (which it then owns: closing the gatherer
// closes it) with a run of at most cap_bytes (at least one block; 1 MiB is a good size).
// A write without a crypto context that continues the run is copied into it; any other write
// sends the run on first (a write of half the run's size or more, or one with a crypto context,
// then goes straight through). A read that touches the run, a barrier, a trim, a block size
// change and the close send the run on first, so that every read sees what was written and a
// barrier still orders everything written before it. A write whose range lies outside the
// device is refused at once with the inner device's error (6), as before.
//
// A run that fails to reach the inner device is lost with its error, which the call that sent
// it returns and every later write and barrier returns too: no checkpoint can follow a lost
// write. gather_dev_flush sends the run on and returns that error (0 when all went through);
// a program calls it before it reports that a copy succeeded. Calls on one handle are
// serialised by a lock.
#pragma once

#include <stddef.h>

#include "container/core/dev.h"

#ifdef __cplusplus
extern "C" {
#endif

int gather_dev_wrap(dev_handle_t* inner, size_t cap_bytes, dev_handle_t** out);
int gather_dev_flush(dev_handle_t* dev);

#ifdef __cplusplus
}
#endif
