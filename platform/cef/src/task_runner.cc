/*
 * Runs posted tasks in due order, on a caller's thread through Run or on the runner's own threads
 * through StartThreads. Post fills a queue under the runner's mutex and signals; Loop takes tasks
 * off it and executes them with the mutex released. Close ends both kinds of loop. A separate
 * registry, under its own mutex, maps thread ids to runners, and a list of shutdown hooks is kept
 * beside it.
 */
#include "task_runner.h"

#include <exception>

#include "include/base/cef_logging.h"

namespace {

// The thread id whose loop runs on this thread.
// Kept as int: "none" lies outside the enumeration's values.
thread_local int t_current = task_runners::kThreadIdCount;

// Guards g_runners.
std::mutex g_registry_mutex;
std::shared_ptr<TaskRunner> g_runners[task_runners::kThreadIdCount];

}  // namespace

// Own threads keep a reference while they loop, so a runner with started threads gets here only
// after an explicit Close.
TaskRunner::~TaskRunner() { Close(); }

bool TaskRunner::Post(CefRefPtr<CefTask> task, int64_t delay_ms) {
  if (!task) return false;
  if (delay_ms < 0) delay_ms = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    // The time is read under the lock, so due times never go backwards
    // against the sequence: undelayed tasks keep their post order.
    Entry entry{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms),
                next_sequence_++, task};
    queue_.push(std::move(entry));
  }
  // A loop sleeping towards a later due time looks at the top again on waking, so a task due
  // sooner is not held up.
  wake_.notify_one();
  return true;
}

void TaskRunner::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (running_ || !threads_.empty()) {
    LOG(ERROR) << "The message loop of thread " << id_ << " runs already";
    return;
  }
  running_ = true;
  Loop(lock, true);
  // Cleared only after the loop, so a Quit that came before Run still ends that Run.
  quit_ = false;
  running_ = false;
}

void TaskRunner::Loop(std::unique_lock<std::mutex>& lock, bool quittable) {
  // Put back at the end, because a task of one runner may call Run of another on the same thread.
  int previous = t_current;
  t_current = id_;
  while (!(quittable && quit_) && !closed_) {
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto due = queue_.top().due;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    // Taken and removed under one lock, so threads running side by side never execute the same
    // entry twice.
    CefRefPtr<CefTask> task = queue_.top().task;
    queue_.pop();
    lock.unlock();
    try {
      task->Execute();
    } catch (const std::exception& e) {
      // A task's failure must not take the thread (and every later task) down.
      LOG(ERROR) << "Task on thread " << id_ << " threw: " << e.what();
    } catch (...) {
      LOG(ERROR) << "Task on thread " << id_ << " threw";
    }
    // Dropped outside the lock: the destructor may post again.
    task = nullptr;
    lock.lock();
  }
  t_current = previous;
}

void TaskRunner::Quit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

void TaskRunner::StartThreads(int count) {
  // Throws unless a shared_ptr already owns the runner.
  std::shared_ptr<TaskRunner> self = shared_from_this();
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < count; ++i) {
    threads_.emplace_back([self] {
      std::unique_lock<std::mutex> loop_lock(self->mutex_);
      self->Loop(loop_lock, false);
    });
  }
}

void TaskRunner::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Emptied under the lock, so a second Close finds nothing to join. The joins need the lock
    // free, as each loop must retake it to see closed_.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  std::priority_queue<Entry, std::vector<Entry>, Later> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(queue_);
  }
  // `dropped` releases the tasks here, outside the lock.
}

namespace task_runners {

bool Register(CefThreadId id, std::shared_ptr<TaskRunner> runner) {
  if (!IsValid(id)) return false;
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  if (g_runners[id]) return false;
  g_runners[id] = std::move(runner);
  return true;
}

std::shared_ptr<TaskRunner> Unregister(CefThreadId id) {
  if (!IsValid(id)) return nullptr;
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  std::shared_ptr<TaskRunner> runner;
  runner.swap(g_runners[id]);
  return runner;
}

std::shared_ptr<TaskRunner> Find(CefThreadId id) {
  if (!IsValid(id)) return nullptr;
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  return g_runners[id];
}

int Current() { return t_current; }

namespace {
std::mutex g_hooks_mutex;
std::vector<std::function<void()>>& Hooks() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static auto* hooks = new std::vector<std::function<void()>>();
  return *hooks;
}
}  // namespace

void AddShutdownHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  Hooks().push_back(std::move(hook));
}

void RunShutdownHooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    // Hooks run from a copy without the lock, so a hook may add another; that one waits for the
    // next call.
    hooks = Hooks();
  }
  for (auto& hook : hooks) hook();
}

}  // namespace task_runners
