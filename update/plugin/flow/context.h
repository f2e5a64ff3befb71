// Creation of the update context (step "alloc_context").
//
// CreateUpdateContext returns a zero-filled record with every member made (the progress
// queue "com.tavix.suvel.progress", the lists, sets and dictionaries, the trace), `error`
// NULL with `perrorinfo` pointing at it, the progress function suvelProgressCallback with
// the record as its context, every phase rate 1.0 and `fault_point` 0; or NULL after
// logging which member could not be made, leaving nothing behind. The record is never
// freed.
#pragma once

#include "update/plugin/support/update_context.h"

namespace suvel {

suvel_update_context* CreateUpdateContext();
// The context the last run's "alloc_context" made, or NULL.
suvel_update_context* CurrentUpdateContext();

// Test hook: the named member ("record", "progress_queue", "prepared_set", ...) fails to be
// made; NULL or "" clears it.
void FailContextMemberForTest(const char* member);

}  // namespace suvel
