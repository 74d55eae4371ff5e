// The delivery thread of a WebSocket client.
#ifndef HOXC_SRC_WS_DELIVERY_H
#define HOXC_SRC_WS_DELIVERY_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ZIB {

/// Marks the tasks of one subscription; once cancelled they are skipped.
struct WsDeliveryToken {
  std::atomic<bool> cancelled{false};
};

/// Runs callbacks one at a time, in the order posted, on a thread of its
/// own, so that the socket reader never waits for a callback and a callback
/// may block (synchronous REST calls, sleeps) without stalling the
/// connection. An exception leaving a task is caught and logged.
class WsDelivery {
 public:
  explicit WsDelivery(const std::string& name);
  /// Drops the tasks not yet run and joins the thread (when the destructor
  /// runs on it, as when a callback drops the last reference, the thread is
  /// joined later, before the library is unloaded: adoptEndingThread).
  ~WsDelivery();

  WsDelivery(const WsDelivery&) = delete;
  WsDelivery& operator=(const WsDelivery&) = delete;

  /// Queues a task; with a token it is skipped once the token is cancelled.
  void post(std::function<void()> task, std::shared_ptr<WsDeliveryToken> token = nullptr);
  /// Whether the caller runs on the delivery thread.
  bool onDeliveryThread() const;
  /// Waits until no task of `token` runs (returns at once on the delivery
  /// thread itself).
  void waitIdle(const std::shared_ptr<WsDeliveryToken>& token);
  /// For a cancelled token: drops its tasks not yet run, releasing what
  /// they hold (a subscriber's callback) on the caller's thread, then waits
  /// as waitIdle. Once it returns the delivery thread holds nothing of the
  /// token's: a callback whose code goes with its owner (a library unloaded
  /// after its last call) is not released there later.
  void cancel(const std::shared_ptr<WsDeliveryToken>& token);

 private:
  struct Task {
    std::function<void()> run;
    std::shared_ptr<WsDeliveryToken> token;
  };
  // Shared with the thread, so that the thread may outlive this object
  // when it was detached.
  struct State {
    std::string name;
    std::mutex mutex;  // guards everything below
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Task> tasks;
    std::shared_ptr<WsDeliveryToken> running;  // token of the task under way
    bool busy = false;
    bool stop = false;
  };
  static void loop(std::shared_ptr<State> state);

  std::shared_ptr<State> _state;
  // Set by the thread as its last act.
  std::shared_ptr<std::atomic<bool>> _ended = std::make_shared<std::atomic<bool>>(false);
  std::thread _thread;
};

}  // namespace ZIB

#endif
