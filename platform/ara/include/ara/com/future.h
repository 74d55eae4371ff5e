// The result of an asynchronous call: ara::com::Promise (the producer side)
// and ara::com::Future (the consumer side) over one standard shared state,
// plus the continuation holder they share. A continuation registered through
// the future runs on the thread that stores the result, right after it is
// stored; registered after that, it runs at once on the registering thread.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

namespace ara {
namespace com {

template <typename T>
class Future;

namespace internal {

// What a future runs once its result is there: the value run after a value
// was stored, the exception run after an exception. It reads the outcome from
// the future it was given.
class ContinuationBase {
 public:
  virtual ~ContinuationBase() = default;
  virtual void OnValue() = 0;
  virtual void OnException() = 0;
};

// Shared by a promise and its future; destroys the continuation with the
// last of the two.
template <typename T>
class FutureContinuation {
 public:
  // From the promise, right after its result was stored (any thread).
  void Settle(bool value) {
    ContinuationBase* run = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outcome_ = value ? Outcome::kValue : Outcome::kException;
      run = continuation_.get();
    }
    if (run != nullptr) value ? run->OnValue() : run->OnException();
  }

  // From the future: keeps `continuation`, and runs it here when the result
  // was already stored.
  void Register(std::unique_ptr<ContinuationBase> continuation) {
    ContinuationBase* run = nullptr;
    Outcome outcome;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      continuation_ = std::move(continuation);
      run = continuation_.get();
      outcome = outcome_;
    }
    if (outcome == Outcome::kValue) run->OnValue();
    if (outcome == Outcome::kException) run->OnException();
  }

 private:
  enum class Outcome { kNone, kValue, kException };
  // Guards both members, so that a registration racing the settlement runs
  // the continuation exactly once.
  std::mutex mutex_;
  Outcome outcome_ = Outcome::kNone;
  std::unique_ptr<ContinuationBase> continuation_;
};

}  // namespace internal

// The consumer side. Move-only; after get() or then() it no longer refers to
// a result (valid() is false).
template <typename T>
class Future {
 public:
  Future() = default;
  Future(std::future<T>&& future, std::shared_ptr<internal::FutureContinuation<T>> continuation)
      : future_(std::move(future)), continuation_(std::move(continuation)) {}
  Future(Future&&) noexcept = default;
  Future& operator=(Future&&) noexcept = default;

  // Waits for the result and returns the value or rethrows the stored
  // exception (std::future_error broken_promise when the promise was dropped).
  T get() { return future_.get(); }
  bool valid() const { return future_.valid(); }
  void wait() const { future_.wait(); }
  template <typename Rep, typename Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period>& timeout) const {
    return future_.wait_for(timeout);
  }
  bool is_ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // Registers `callback(Future<T>)`, called with a future that holds the
  // result: on the thread that stores it, or at once on this thread when it is
  // stored already. A promise dropped without a result calls nothing.
  template <typename Callback>
  void then(Callback&& callback) {
    class Continuation : public internal::ContinuationBase {
     public:
      Continuation(std::future<T>&& future, Callback&& callback)
          : future_(std::move(future)), callback_(std::forward<Callback>(callback)) {}
      void OnValue() override { Run(); }
      void OnException() override { Run(); }

     private:
      void Run() { callback_(Future<T>(std::move(future_), nullptr)); }
      std::future<T> future_;
      typename std::decay<Callback>::type callback_;
    };
    std::shared_ptr<internal::FutureContinuation<T>> holder = std::move(continuation_);
    if (!holder) throw std::future_error(std::future_errc::no_state);
    holder->Register(std::make_unique<Continuation>(std::move(future_), std::forward<Callback>(callback)));
  }

 private:
  // Declared first, destroyed last: the holder goes before the shared state.
  std::future<T> future_;
  std::shared_ptr<internal::FutureContinuation<T>> continuation_;
};

// The producer side. Move-only; a moved-from promise is empty. Dropped
// without a result while its future lives, it leaves the future ready with
// std::future_error broken_promise and runs no continuation.
template <typename T>
class Promise {
 public:
  Promise() = default;
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&&) noexcept = default;

  // Once per promise: std::future_error future_already_retrieved (or
  // no_state) otherwise. The holder is replaced only once the standard future
  // was taken, so a refused second call leaves the first future's
  // continuation connected.
  Future<T> get_future() {
    std::future<T> future = promise_.get_future();
    continuation_ = std::make_shared<internal::FutureContinuation<T>>();
    return Future<T>(std::move(future), continuation_);
  }

  // Stores a copy (std::future_error promise_already_satisfied the second
  // time), then runs the continuation's value run on this thread.
  void set_value(const T& value) {
    promise_.set_value(value);
    if (continuation_) continuation_->Settle(true);
  }
  void set_exception(std::exception_ptr error) {
    promise_.set_exception(error);
    if (continuation_) continuation_->Settle(false);
  }

 private:
  // Declared first, destroyed last: the holder goes before the standard
  // promise breaks an unsettled state.
  std::promise<T> promise_;
  std::shared_ptr<internal::FutureContinuation<T>> continuation_;
};

}  // namespace com
}  // namespace ara
