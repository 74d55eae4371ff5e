/*
 * Runs queued tasks on a fixed set of worker threads. AddTask puts a task at the back of the
 * queue; Work, the loop of each worker, takes it from the front, runs it and deletes it. One mutex
 * guards the queue, the stop flag and the running_ slots, from which RemoveTasks sees whose tasks
 * are in progress.
 */
#include "ara/com/internal/thread_pool.h"

#include <pthread.h>

#include <exception>

namespace ara {
namespace com {
namespace internal {

ThreadPool::ThreadPool(const std::string& name, std::size_t workers)
    : name_(name), logger_("vcom", "Logger for ara::com", "ThreadPool") {
  if (workers == 0) workers = 1;
  // Sized before the first thread starts, because each worker writes to its own slot and a later
  // resize could move the slots.
  running_.resize(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this, i] { Work(i); });
    // Thread names are at most 15 characters.
    std::string thread_name = ("vcomPool" + name_).substr(0, 15);
    pthread_setname_np(workers_.back().native_handle(), thread_name.c_str());
  }
}

ThreadPool::~ThreadPool() {
  std::deque<Task*> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Emptied in the same locked step as the flag, so a worker finishes at most the task in hand
    // and then returns.
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  for (Task* task : dropped) delete task;
}

// Takes ownership even when it refuses: after false the task is already deleted.
bool ThreadPool::AddTask(Task* task) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      queue_.push_back(task);
      queued = true;
    }
  }
  if (!queued) {
    delete task;
    return false;
  }
  // Woken with the mutex free, so that the worker does not wake only to wait
  // for it.
  wake_.notify_one();
  return true;
}

void ThreadPool::RemoveTasks(const void* owner) {
  std::deque<Task*> dropped;
  std::unique_lock<std::mutex> lock(mutex_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if ((*it)->GetOwner() == owner) {
      dropped.push_back(*it);
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  const std::thread::id self = std::this_thread::get_id();
  finished_.wait(lock, [&] {
    for (const Running& entry : running_) {
      // A task may call this on its own worker; that slot is skipped, as waiting for itself would
      // never end.
      if (entry.owner == owner && entry.task != nullptr && entry.thread != self) return false;
    }
    return true;
  });
  lock.unlock();
  for (Task* task : dropped) delete task;
}

void ThreadPool::Work(std::size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  running_[index].thread = std::this_thread::get_id();
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    Task* task = queue_.front();
    queue_.pop_front();
    running_[index].task = task;
    running_[index].owner = task->GetOwner();
    lock.unlock();
    try {
      task->Run();
    } catch (const std::exception& error) {
      logger_.LogError("Work", 61, [&](ara::log::LogStream& s) {
        s << "Task of pool '" << name_ << "' threw: " << error.what() << ". Task dropped.";
      });
    } catch (...) {
      logger_.LogError("Work", 65, [&](ara::log::LogStream& s) {
        s << "Task of pool '" << name_ << "' threw an unknown exception. Task dropped.";
      });
    }
    // Deleted before the slot is cleared, so that a RemoveTasks waiting on another thread also
    // waits for the task's destructor.
    delete task;
    lock.lock();
    running_[index].task = nullptr;
    running_[index].owner = nullptr;
    finished_.notify_all();
  }
}

}  // namespace internal
}  // namespace com
}  // namespace ara
