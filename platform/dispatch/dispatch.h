// Work queues, counting semaphores and one-shot timers.
//
// - global_queue(): the process-wide concurrent queue. Work items start at once on a
//   worker thread: an idle worker takes the item, otherwise a new worker is started, so an
//   item that blocks (a connection handler waiting on its socket) never holds up others.
//   Idle workers end after a few seconds. Callers bound their own concurrency (a
//   semaphore), as they would with any concurrent queue.
// - SerialQueue: items run one at a time, in submission order, on the queue's own thread
//   (started on first use). sync() waits for its item; called from a work item of the same
//   queue it runs the item inline instead of deadlocking. The label is for diagnostics.
//   Destroying a queue waits for the items already submitted.
// - Semaphore: counting semaphore; wait() takes one unit, blocking until one is signalled
//   or the device-time deadline passes (false on time-out).
// - after(): runs an item on a queue once the device-time delay (platform clock, so a
//   test's ORVANE_TIME_SCALE shortens it) has passed; the returned Timer can cancel it
//   before it fires. The queue must outlive its pending timers (cancel them first).
// Work items are std::function; an exception escaping one ends the process (as in any
// C-style queue), so items catch their own. The C interface below wraps the same objects
// for code that passes a context pointer and a function.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock/clock.h"
extern "C" {
#endif

typedef struct orv_queue* orv_queue_t;
typedef struct orv_semaphore* orv_semaphore_t;
typedef void (*orv_function_t)(void* context);

// The global concurrent queue (never released).
orv_queue_t orv_queue_get_global(void);
// A new serial queue; release it with orv_queue_release (after its pending work ran).
orv_queue_t orv_queue_create_serial(const char* label);
void orv_queue_release(orv_queue_t queue);
const char* orv_queue_get_label(orv_queue_t queue);
void orv_async_f(orv_queue_t queue, void* context, orv_function_t work);
void orv_sync_f(orv_queue_t queue, void* context, orv_function_t work);
// Runs work on queue after device_delay_ns nanoseconds of device time.
void orv_after_f(int64_t device_delay_ns, orv_queue_t queue, void* context, orv_function_t work);

orv_semaphore_t orv_semaphore_create(long count);
void orv_semaphore_release(orv_semaphore_t sem);
void orv_semaphore_signal(orv_semaphore_t sem);
// 0 when a unit was taken; non-zero after device_timeout_ns (negative: wait forever).
long orv_semaphore_wait(orv_semaphore_t sem, int64_t device_timeout_ns);

#ifdef __cplusplus
}

namespace orv::dispatch {

using Work = std::function<void()>;

class Queue {
 public:
  virtual ~Queue() = default;
  virtual void async(Work work) = 0;
  virtual void sync(const Work& work);
  virtual const std::string& label() const = 0;
};

Queue& global_queue();

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  void async(Work work) override;
  void sync(const Work& work) override;
  const std::string& label() const override { return label_; }

 private:
  void run();
  std::string label_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Work> work_;
  bool stop_ = false;
  std::thread thread_;
};

class Semaphore {
 public:
  explicit Semaphore(long count) : count_(count) {}
  void signal();
  bool wait(const clk::Deadline& deadline = clk::Deadline::never());

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_;
};

class Timer {
 public:
  // True when the timer was cancelled before it fired.
  bool cancel();

 private:
  friend Timer after(clk::Duration, Queue&, Work);
  std::shared_ptr<std::atomic<int>> state_;  // 0 pending, 1 fired, 2 cancelled
};

Timer after(clk::Duration device_delay, Queue& queue, Work work);

}  // namespace orv::dispatch
#endif
