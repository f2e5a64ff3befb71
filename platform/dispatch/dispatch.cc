/*
 * Runs closures on worker threads and builds semaphores and timers around them, with a C wrapper
 * at the end. An item given to async() is queued under the queue's mutex and run by a worker that
 * has dropped that mutex, so items may submit more work. Timers wait in one shared thread, which
 * does not run them but passes each to its target queue when due. One atomic state, shared by a
 * Timer and its pending entry, settles the race between firing and cancelling.
 */
#include "platform/dispatch/dispatch.h"

#include <chrono>
#include <exception>
#include <map>

namespace orv::dispatch {
namespace {

using namespace std::chrono_literals;

class GlobalQueue final : public Queue {
 public:
  void async(Work work) override {
    std::unique_lock<std::mutex> lock(mu_);
    work_.push_back(std::move(work));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    std::thread(&GlobalQueue::worker, this).detach();
  }
  const std::string& label() const override { return label_; }

 private:
  void worker() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (work_.empty()) {
        idle_++;
        bool got = cv_.wait_for(lock, 5s, [&] { return !work_.empty(); });
        idle_--;
        if (!got) return;
      }
      Work w = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      w();
      lock.lock();
    }
  }

  const std::string label_ = "global";
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Work> work_;
  int idle_ = 0;
};

// One thread fires every timer in deadline order.
class TimerThread {
 public:
  static TimerThread& get() {
    static TimerThread* t = new TimerThread;  // lives as long as the process
    return *t;
  }
  // at is an absolute time on the clk clock. Equal deadlines keep their order of insertion. The
  // notify matters when the new entry is due before the one being slept on.
  void add(clk::Duration at, Queue* q, Work w, std::shared_ptr<std::atomic<int>> state) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.emplace(at, Item{q, std::move(w), std::move(state)});
    cv_.notify_one();
  }

 private:
  struct Item {
    Queue* queue;
    Work work;
    std::shared_ptr<std::atomic<int>> state;
  };
  TimerThread() { std::thread(&TimerThread::run, this).detach(); }
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (items_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = items_.begin();
      clk::Duration left = it->first - clk::now();
      if (left.count() > 0) {
        // Device time left becomes host time: 20 s at scale 1000 gives 20,000,001 ns. The extra
        // nanosecond keeps a tiny remainder from becoming a zero wait, and the loop measures again
        // after waking.
        auto host = std::chrono::nanoseconds(
            static_cast<int64_t>(static_cast<double>(left.count()) / orv_time_scale()) + 1);
        cv_.wait_for(lock, host);
        continue;
      }
      Item item = std::move(it->second);
      items_.erase(it);
      int pending = 0;
      // Only one of this exchange and the one in Timer::cancel() can move the state away from 0. A
      // cancelled entry stays in the map until its deadline, then is dropped here without touching
      // its queue.
      if (item.state->compare_exchange_strong(pending, 1)) item.queue->async(std::move(item.work));
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<clk::Duration, Item> items_;
};

}  // namespace

void Queue::sync(const Work& work) {
  Semaphore done(0);
  async([&] {
    work();
    done.signal();
  });
  done.wait();
}

Queue& global_queue() {
  static GlobalQueue* q = new GlobalQueue;  // never destroyed: workers may outlive main
  return *q;
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == thread_.get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

void SerialQueue::async(Work work) {
  std::lock_guard<std::mutex> lock(mu_);
  work_.push_back(std::move(work));
  // The first item starts the thread. Under mu_, two first callers cannot both start one, and
  // sync() reads a settled thread id.
  if (!thread_.joinable()) {
    thread_ = std::thread(&SerialQueue::run, this);
  }
  cv_.notify_one();
}

void SerialQueue::sync(const Work& work) {
  bool own_thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Before the first item thread_ holds the default id, which equals that of no running thread,
    // so the call takes the queued path.
    own_thread = std::this_thread::get_id() == thread_.get_id();
  }
  if (own_thread) {
    work();  // called from one of our own items: run it now rather than wait for ourselves
    return;
  }
  Queue::sync(work);
}

void SerialQueue::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || !work_.empty(); });
    if (work_.empty()) return;  // stopping and drained
    Work w = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    w();
    lock.lock();
  }
}

void Semaphore::signal() {
  std::lock_guard<std::mutex> lock(mu_);
  count_++;
  // Notifying under the lock keeps a waiter from returning, and destroying a semaphore on its
  // stack as Queue::sync does, before notify_one is done.
  cv_.notify_one();
}

bool Semaphore::wait(const clk::Deadline& deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // The count is tested before the deadline, so a wait with a zero time-out still takes a unit
  // that is already there.
  while (count_ <= 0) {
    if (!deadline.finite()) {
      cv_.wait(lock);
      continue;
    }
    if (deadline.expired()) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(deadline.host_timeout_ms()));
  }
  count_--;
  return true;
}

bool Timer::cancel() {
  if (!state_) return false;
  int pending = 0;
  // False also covers a second cancel. Fired means handed to the queue: after a false result the
  // item may still be waiting there or running.
  return state_->compare_exchange_strong(pending, 2);
}

Timer after(clk::Duration delay, Queue& queue, Work work) {
  Timer t;
  t.state_ = std::make_shared<std::atomic<int>>(0);
  TimerThread::get().add(clk::now() + delay, &queue, std::move(work), t.state_);
  return t;
}

}  // namespace orv::dispatch

// ---- C interface

struct orv_queue {
  orv::dispatch::Queue* q;
  std::unique_ptr<orv::dispatch::SerialQueue> owned;
};

struct orv_semaphore {
  explicit orv_semaphore(long n) : s(n) {}
  orv::dispatch::Semaphore s;
};

extern "C" {

orv_queue_t orv_queue_get_global(void) {
  static orv_queue* g = new orv_queue{&orv::dispatch::global_queue(), nullptr};
  return g;
}

orv_queue_t orv_queue_create_serial(const char* label) {
  auto* q = new (std::nothrow) orv_queue{nullptr, nullptr};
  if (!q) return nullptr;
  try {
    q->owned = std::make_unique<orv::dispatch::SerialQueue>(label ? label : "");
  } catch (...) {
    delete q;
    return nullptr;
  }
  q->q = q->owned.get();
  return q;
}

void orv_queue_release(orv_queue_t q) {
  // owned is empty for the global queue, so releasing that one does nothing.
  if (q && q->owned) delete q;
}

const char* orv_queue_get_label(orv_queue_t q) { return q ? q->q->label().c_str() : ""; }

void orv_async_f(orv_queue_t q, void* ctx, orv_function_t fn) {
  if (q && fn) q->q->async([ctx, fn] { fn(ctx); });
}

void orv_sync_f(orv_queue_t q, void* ctx, orv_function_t fn) {
  if (q && fn) q->q->sync([ctx, fn] { fn(ctx); });
}

void orv_after_f(int64_t ns, orv_queue_t q, void* ctx, orv_function_t fn) {
  // The returned Timer is dropped, so this call cannot be cancelled; the pending entry keeps the
  // shared state alive.
  if (q && fn) orv::dispatch::after(std::chrono::nanoseconds(ns), *q->q, [ctx, fn] { fn(ctx); });
}

orv_semaphore_t orv_semaphore_create(long count) {
  if (count < 0) return nullptr;
  return new (std::nothrow) orv_semaphore(count);
}

void orv_semaphore_release(orv_semaphore_t s) { delete s; }

void orv_semaphore_signal(orv_semaphore_t s) {
  if (s) s->s.signal();
}

long orv_semaphore_wait(orv_semaphore_t s, int64_t ns) {
  if (!s) return -1;
  auto d = ns < 0 ? orv::clk::Deadline::never()
                  : orv::clk::Deadline::after(std::chrono::nanoseconds(ns));
  return s->s.wait(d) ? 0 : 1;
}

}  // extern "C"
