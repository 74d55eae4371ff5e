#include "engine_loop.h"

namespace media_host {

void EngineLoop::Post(Task task, int delay_ms) {
  const Clock::time_point due = Clock::now() + std::chrono::milliseconds(delay_ms > 0 ? delay_ms : 0);
  std::lock_guard<std::mutex> lock(mutex_);
  if (quit_) return;
  tasks_.emplace(std::make_pair(due, next_sequence_++), std::move(task));
  changed_.notify_all();
}

int EngineLoop::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    if (tasks_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = tasks_.begin();
    if (first->first.first > Clock::now()) {
      changed_.wait_until(lock, first->first.first);
      continue;
    }
    Task task = std::move(first->second);
    tasks_.erase(first);
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes on this thread, outside the lock
    lock.lock();
  }
  // Dropped outside the lock: a task may hold what posts again.
  auto dropped = std::move(tasks_);
  tasks_.clear();
  const int exit_code = exit_code_;
  lock.unlock();
  dropped.clear();
  return exit_code;
}

void EngineLoop::Quit(int exit_code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (quit_) return;
  quit_ = true;
  exit_code_ = exit_code;
  changed_.notify_all();
}

}  // namespace media_host
