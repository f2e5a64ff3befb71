// The connection's concurrency object (see concurrency.h).
#include "probe/core/concurrency.h"

#include <atomic>
#include <memory>
#include <new>

#include "platform/dispatch/dispatch.h"

struct zandor_concurrency_s {
  int kind = 0;
  int queue_mode = 0;
  orv::dispatch::Queue* global = nullptr;
  std::unique_ptr<orv::dispatch::SerialQueue> serial;
  std::atomic<uint64_t> calls{0};
};

extern "C" {

zandor_concurrency_t* zandor_concurrency_new(int kind, int queue_mode) {
  auto* c = new (std::nothrow) zandor_concurrency_s();
  if (c == nullptr) return nullptr;
  c->kind = kind;
  c->queue_mode = queue_mode;
  // The global queue is always running; holding it is all "resumed at creation" needs.
  if (kind == 1) c->global = &orv::dispatch::global_queue();
  if (queue_mode == 1 || queue_mode == 2) {
    c->serial.reset(new (std::nothrow) orv::dispatch::SerialQueue("m_core_api_serial_queue"));
    if (c->serial == nullptr) {
      delete c;
      return nullptr;
    }
  }
  return c;
}

void zandor_concurrency_delete(zandor_concurrency_t* c) {
  // The serial queue's destructor waits for the work already queued.
  delete c;
}

int zandor_concurrency_kind(zandor_concurrency_t* c) { return c != nullptr ? c->kind : 0; }
int zandor_concurrency_queue_mode(zandor_concurrency_t* c) {
  return c != nullptr ? c->queue_mode : 0;
}
uint64_t zandor_concurrency_calls(zandor_concurrency_t* c) {
  return c != nullptr ? c->calls.load() : 0;
}

void zandor_concurrency_drain(zandor_concurrency_t* c) {
  if (c != nullptr && c->serial != nullptr) c->serial->sync([] {});
}

}  // extern "C"

int zandor_concurrency_run(ZDconn_t* conn, bool wait, std::function<int()> op) {
  zandor_concurrency_t* c = conn != nullptr ? conn->concurrency : nullptr;
  if (c == nullptr || c->serial == nullptr) return op();
  c->calls++;
  if (wait) {
    int rc = 0;
    c->serial->sync([&] { rc = op(); });
    return rc;
  }
  c->serial->async([op = std::move(op)] { op(); });
  return 0;
}
