// A pool of worker threads that run tasks once each, in the order queued.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ara/com/internal/task.h"
#include "ara_common/logging/ara_com_logger.h"

namespace ara {
namespace com {
namespace internal {

class ThreadPool {
 public:
  // Starts `workers` threads (at least one).
  ThreadPool(const std::string& name, std::size_t workers);
  // Drops queued tasks, waits for running ones and joins the workers.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Takes ownership; a worker runs the task once and deletes it. A task that
  // throws out of Run is logged and dropped; the worker goes on. False (and
  // the task deleted) once the pool is shutting down.
  bool AddTask(Task* task);

  // Drops the queued tasks of `owner` and waits until a task of `owner` that
  // is running has returned, unless the caller is that task itself, so that
  // the owner may be destroyed right after.
  void RemoveTasks(const void* owner);

  const std::string& GetName() const { return name_; }
  std::size_t GetWorkerCount() const { return workers_.size(); }

 private:
  // What a worker runs: the task (null when idle) and its owner.
  struct Running {
    std::thread::id thread;
    const Task* task = nullptr;
    const void* owner = nullptr;
  };

  void Work(std::size_t index);

  std::string name_;
  ara_common::logging::AraComLogger logger_;
  std::mutex mutex_;  // guards queue_, running_, stopping_
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Task*> queue_;
  // One slot per worker, sized before the workers start.
  std::vector<Running> running_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace internal
}  // namespace com
}  // namespace ara
