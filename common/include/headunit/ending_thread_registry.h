// Threads whose owner ended on them, joined later and at the latest when the
// library that keeps the registry is unloaded, so that none runs code of the
// library after it. One registry per library: each library defines its own
// adopting function holding an `EndingThreadRegistry` as a static of that
// function (its destructor runs when that library is unloaded, or at exit).
// The class is hidden, so every library has its own copy of the code and no
// library's calls bind to another library's copy (which would keep that one
// loaded, or join into the wrong registry).
#ifndef HEADUNIT_ENDING_THREAD_REGISTRY_H
#define HEADUNIT_ENDING_THREAD_REGISTRY_H

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace headunit {

class __attribute__((visibility("hidden"))) EndingThreadRegistry {
 public:
  EndingThreadRegistry() = default;
  EndingThreadRegistry(const EndingThreadRegistry&) = delete;
  EndingThreadRegistry& operator=(const EndingThreadRegistry&) = delete;

  ~EndingThreadRegistry() {
    std::vector<Entry> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.swap(threads_);
    }
    for (Entry& ending : all) ending.thread.join();
  }

  /// Takes over a thread that its owner met running on that very thread (a
  /// last reference released in a callback): the thread ends by itself once
  /// the callback returns, and sets `ended` as its last act. Threads adopted
  /// earlier whose `ended` is set are joined here. Any thread.
  void Adopt(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended) {
    std::vector<Entry> finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->ended->load()) {
          finished.push_back(std::move(*it));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
      threads_.push_back(Entry{std::move(thread), std::move(ended)});
    }
    // Past their last act: each join waits for a return only.
    for (Entry& ending : finished) ending.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<const std::atomic<bool>> ended;
  };

  std::mutex mutex_;  // guards threads_
  std::vector<Entry> threads_;
};

}  // namespace headunit

#endif
