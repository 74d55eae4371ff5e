// Buffers for texts that are made anew again and again at much the same
// size, such as a resource's whole list (tens of kilobytes after every
// change). A text taken from the pool is written into the buffer of one
// that nobody holds any more, so that a change neither allocates nor frees
// that much: glibc hands a freed block of that size at the top of a heap
// back to the kernel, which flushes the TLB of every CPU the service's
// threads ran on, and the next text faults the pages in again (both show
// in the latency of a list publication).
//
// The texts handed out are shared and may outlive the pool (a connection
// keeps the last frame it sent): a text let go after the pool is gone is
// freed as any other.

#ifndef CEFSIMPLE_HOX_SERVICE_TEXT_POOL_H_
#define CEFSIMPLE_HOX_SERVICE_TEXT_POOL_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hox {

class TextPool : public std::enable_shared_from_this<TextPool> {
 public:
  // Buffers kept for reuse at most; one let go beyond them is freed.
  static constexpr std::size_t kMaxSpare = 4;
  // How much larger than twice the room asked a spare buffer may be and
  // still be reused (64 kB).
  static constexpr std::size_t kSlack = 64 * 1024;

  // Made only shared: the texts it hands out keep a weak reference to it.
  static std::shared_ptr<TextPool> Make() { return std::shared_ptr<TextPool>(new TextPool()); }

  // An empty text with room for `capacity` bytes, in a buffer let go before
  // when there is one. A spare buffer far larger than asked (a list that
  // has since shrunk) is freed instead, so that the spares follow the
  // texts' size down as well as up. Any thread.
  std::shared_ptr<std::string> Take(std::size_t capacity) {
    std::unique_ptr<std::string> text;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!spare_.empty()) {
        text = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (text && text->capacity() > 2 * capacity + kSlack) text.reset();
    if (!text) text.reset(new std::string());
    text->clear();
    text->reserve(capacity);
    std::weak_ptr<TextPool> pool = shared_from_this();
    return std::shared_ptr<std::string>(text.release(), [pool](std::string* done) {
      std::unique_ptr<std::string> owned(done);
      if (std::shared_ptr<TextPool> alive = pool.lock()) alive->Keep(std::move(owned));
    });
  }

  // Buffers waiting for reuse; for tests.
  std::size_t SpareCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return spare_.size();
  }

 private:
  TextPool() = default;

  void Keep(std::unique_ptr<std::string> text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.size() < kMaxSpare) spare_.push_back(std::move(text));
  }

  mutable std::mutex mutex_;  // guards spare_
  std::vector<std::unique_ptr<std::string>> spare_;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_TEXT_POOL_H_
