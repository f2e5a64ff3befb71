// The connection's concurrency object: its kind, its queue mode and the queues they imply.
//
// zandor_concurrency_new (kind, queue mode) makes one: kind 1 holds the process-wide
// concurrent queue, queue modes 1 and 2 a serial queue labelled "m_core_api_serial_queue"
// (started on first use). ZDconn_create makes one of kind 0 and mode 0 (no queues); a host
// that wants CPU operations serialised on the connection's queue replaces the connection's
// object with another before it explores the chain. zandor_concurrency_delete waits for the
// work already queued, then releases the serial queue and the object.
//
// The SoC forwarding layer runs CPU operations through zandor_concurrency_run: in mode 1 the
// caller waits for the operation on the serial queue; in mode 2 an operation queued with
// wait = false is left to run there while the caller goes on. Queued operations take the
// command lock like any thread without a batch attitude.
#pragma once

#include <stdint.h>

#include <functional>

#include "probe/core/conn.h"

extern "C" {

int zandor_concurrency_kind(zandor_concurrency_t* c);
int zandor_concurrency_queue_mode(zandor_concurrency_t* c);
// CPU operations the forwarding layer has sent through the serial queue.
uint64_t zandor_concurrency_calls(zandor_concurrency_t* c);
// Waits until every operation queued so far has run (nothing when there is no queue).
void zandor_concurrency_drain(zandor_concurrency_t* c);

// Whether the calling thread has a batch open (count above 0) on the connection.
bool zandor_batch_attitude_open(ZDconn_t* conn);

}  // extern "C"

// Runs op on the connection's serial queue: waiting for it (and returning its result) when
// wait is true, else queuing it and returning 0 at once. Each call is counted. Without a
// serial queue op runs on the calling thread.
int zandor_concurrency_run(ZDconn_t* conn, bool wait, std::function<int()> op);
