// A serial queue: one worker thread runs submitted work in order. Sync() runs the work on
// the queue and waits for it. The queue lives for the life of the process.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tolvar {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  void Sync(const std::function<void()>& work);
  const std::string& label() const { return label_; }

 private:
  void Run();
  std::string label_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  std::thread thread_;
};

}  // namespace tolvar
