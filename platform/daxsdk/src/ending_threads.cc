#include "ending_threads.h"

#include <utility>

#include <headunit/ending_thread_registry.h>

namespace velmora {

void AdoptEndingThread(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended) {
  // A static of this library: its destructor runs when the library is
  // unloaded (or at exit), before its code goes.
  static headunit::EndingThreadRegistry threads;
  threads.Adopt(std::move(thread), std::move(ended));
}

}  // namespace velmora
