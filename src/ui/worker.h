// One background thread that runs tasks in order: the place for work that may block (the portal
// call of a join) so that the I/O threads never wait on it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace varnolt::ui {

class Worker {
 public:
  using Task = std::function<void(std::stop_token)>;

  Worker() = default;
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues the task; the thread is started with the first one. When no thread can be started the
  // task runs here and now, which is slower but still correct.
  void Post(Task task);

  // Asks the running task to stop through its token, drops the tasks not yet started and waits
  // for the thread. Tasks posted afterwards are dropped unrun. Idempotent.
  void Stop();

 private:
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Task> tasks_;
  bool stopped_ = false;
  std::jthread thread_;  // last: stopped and joined before the queue goes away
};

}  // namespace varnolt::ui
