#include "restore/daemon/serial_queue.h"

namespace tolvar {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { Run(); });
  thread_.detach();
}

void SerialQueue::Run() {
  for (;;) {
    std::function<void()> w;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return !work_.empty(); });
      w = std::move(work_.front());
      work_.pop_front();
    }
    w();
  }
}

void SerialQueue::Sync(const std::function<void()>& work) {
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    work_.push_back([&] {
      work();
      std::lock_guard<std::mutex> d(done_mu);
      done = true;
      done_cv.notify_one();
    });
  }
  cv_.notify_one();
  std::unique_lock<std::mutex> d(done_mu);
  done_cv.wait(d, [&] { return done; });
}

}  // namespace tolvar
