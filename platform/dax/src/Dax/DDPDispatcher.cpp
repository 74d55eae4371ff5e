/*
 * Runs tasks one at a time, in the order queued, on a thread of its own. Create starts the thread,
 * execute queues a task and wakes it, stop drops what still waits and halt joins the thread. The
 * state shared with the thread lives in Queue under its mutex. DDPThreadingDispatcher passes its
 * calls on to such a dispatcher.
 */
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "DDPTransport.h"

namespace {
std::atomic<uint32_t> g_dispatcher_threads{0};
}  // namespace

struct DDPSingleThreadDispatcher::Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<DDPTask> tasks;
  std::thread thread;
  std::thread::id thread_id;
  bool created = false;
  bool stopped = false;

  void run() {
    g_dispatcher_threads.fetch_add(1);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopped || !tasks.empty(); });
      // Checked before the queue, so after stop() no further task starts.
      if (stopped) break;
      DDPTask task(static_cast<DDPTask&&>(tasks.front()));
      tasks.pop_front();
      // The task runs without the lock, so it may itself call execute() or stop().
      lock.unlock();
      task();
      task.reset();  // what the task holds goes before the next one runs
      lock.lock();
    }
    lock.unlock();
    g_dispatcher_threads.fetch_sub(1);
  }
};

DDPSingleThreadDispatcher::DDPSingleThreadDispatcher() : m_queue(new (std::nothrow) Queue) {}

DDPSingleThreadDispatcher::~DDPSingleThreadDispatcher() {
  stop();
  halt();
  delete m_queue;
}

VelmoraError DDPSingleThreadDispatcher::Create() {
  if (!m_queue) return DAXERR_OUT_OF_MEMORY;
  std::lock_guard<std::mutex> lock(m_queue->mutex);
  if (m_queue->created || m_queue->stopped) return DAXERR_NOT_AVAILABLE;
  try {
    // The lock is held here, so the new thread waits at the mutex in run() until thread_id and
    // created are set.
    m_queue->thread = std::thread([queue = m_queue] { queue->run(); });
  } catch (...) {
    return DAXERR_OUT_OF_MEMORY;
  }
  m_queue->thread_id = m_queue->thread.get_id();
  m_queue->created = true;
  return DAX_OK;
}

VelmoraError DDPSingleThreadDispatcher::execute(DDPTask task) {
  if (!m_queue) return DAXERR_OUT_OF_MEMORY;
  if (!task) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(m_queue->mutex);
  if (!m_queue->created || m_queue->stopped) return DAXERR_NOT_AVAILABLE;
  try {
    m_queue->tasks.push_back(static_cast<DDPTask&&>(task));
  } catch (...) {
    return DAXERR_OUT_OF_MEMORY;
  }
  m_queue->wake.notify_one();
  return DAX_OK;
}

// Does not wait: a task already running goes on to its end, and halt() waits for that.
void DDPSingleThreadDispatcher::stop() {
  if (!m_queue) return;
  std::deque<DDPTask> dropped;
  {
    std::lock_guard<std::mutex> lock(m_queue->mutex);
    m_queue->stopped = true;
    dropped.swap(m_queue->tasks);
    m_queue->wake.notify_all();
  }
  // Dropped outside the lock: a task's references may run destructors that
  // queue again (and are refused).
}

VelmoraError DDPSingleThreadDispatcher::halt() {
  if (!m_queue) return DAX_OK;
  if (m_queue->thread.joinable()) {
    // A thread cannot join itself, so a task that calls halt() is refused.
    if (std::this_thread::get_id() == m_queue->thread_id) return DAXERR_NOT_AVAILABLE;
    m_queue->thread.join();
  }
  return DAX_OK;
}

uint32_t DDPSingleThreadDispatcher::RunningThreads() { return g_dispatcher_threads.load(); }

DDPThreadingDispatcher::DDPThreadingDispatcher() {}

DDPThreadingDispatcher::~DDPThreadingDispatcher() {}

VelmoraError DDPThreadingDispatcher::Create() { return m_queue.Create(); }

VelmoraError DDPThreadingDispatcher::post(DDPTask task) { return m_queue.execute(static_cast<DDPTask&&>(task)); }

void DDPThreadingDispatcher::stop() { m_queue.stop(); }

VelmoraError DDPThreadingDispatcher::halt() { return m_queue.halt(); }
