// Threads whose owner ended on them: joined later, at the latest when this
// library is unloaded, so that none runs code of the library after it.
#ifndef DAXSDK_SRC_ENDING_THREADS_H
#define DAXSDK_SRC_ENDING_THREADS_H

#include <atomic>
#include <memory>
#include <thread>

namespace velmora {

/// Takes over a thread that its owner's destructor met running on that very
/// thread (a last reference released in a callback): the thread ends by
/// itself once the callback returns, and sets `ended` as its last act. It is
/// joined by a later call, once `ended` is set, or at the latest by the
/// library's unloading (its static destructors), so no thread of this
/// library outlives its code and none is left unjoined. Any thread.
void AdoptEndingThread(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended);

}  // namespace velmora

#endif
