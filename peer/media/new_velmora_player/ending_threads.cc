#include "ending_threads.h"

#include <mutex>
#include <utility>
#include <vector>

namespace peer {
namespace media {

namespace {

struct EndingThread {
  std::thread thread;
  std::shared_ptr<const std::atomic<bool>> ended;
};

// A static of this library: its destructor runs when the library is
// unloaded (or at exit), before its code goes.
class EndingThreads {
 public:
  ~EndingThreads() {
    std::vector<EndingThread> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.swap(threads_);
    }
    for (EndingThread& ending : all) ending.thread.join();
  }

  void Adopt(EndingThread adopted) {
    std::vector<EndingThread> finished;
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
      threads_.push_back(std::move(adopted));
    }
    // Past their last act: each join waits for a return only.
    for (EndingThread& ending : finished) ending.thread.join();
  }

 private:
  std::mutex mutex_;  // guards threads_
  std::vector<EndingThread> threads_;
};

EndingThreads& TheEndingThreads() {
  static EndingThreads threads;
  return threads;
}

}  // namespace

void AdoptEndingThread(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended) {
  TheEndingThreads().Adopt(EndingThread{std::move(thread), std::move(ended)});
}

}  // namespace media
}  // namespace peer
