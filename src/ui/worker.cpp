#include "src/ui/worker.h"

#include <system_error>

namespace varnolt::ui {

void Worker::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

void Worker::Post(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;  // the task, and whatever it holds, goes when this returns
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
      } catch (const std::system_error&) {
        // Out of threads: fall through and run it on the caller's.
      }
    }
    if (thread_.joinable()) {
      tasks_.push_back(std::move(task));
      cv_.notify_one();
      return;
    }
  }
  task(std::stop_token());
}

void Worker::Run(std::stop_token stop) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [this] { return !tasks_.empty(); })) {
        std::deque<Task> dropped = std::move(tasks_);
        lock.unlock();  // a dropped task may hold the last reference to a connection
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task(stop);
  }
}

}  // namespace varnolt::ui
