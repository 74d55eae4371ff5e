// Keeps a client's subscriptions alive: a URI handed to the keeper is
// subscribed again and again, in the background, until the service
// acknowledges it, and again whenever the connection to the service is lost
// (the service stopped or restarted). So a neighbour that starts late or
// restarts is followed as soon as it serves again.

#ifndef HOX_CLIENT_SUBSCRIPTION_KEEPER_H_
#define HOX_CLIENT_SUBSCRIPTION_KEEPER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hox/client/hox_client.h"

namespace hox {

// One thread per keeper, started by the first Keep. The pause between two
// tries of one URI starts at kFirstPause and doubles up to kLongestPause; a
// lost subscription is tried again at once.
class SubscriptionKeeper {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{100};
  static constexpr std::chrono::milliseconds kLongestPause{5000};
  // How long Stop waits for the service to confirm the end of what is
  // kept before a keeper that may close the connection closes it.
  static constexpr std::chrono::milliseconds kUnsubscribeWait{700};

  // Run on the keeper's thread after each try: the URI and whether the
  // service acknowledged it.
  using AttemptCallback = std::function<void(const std::string& uri, bool subscribed)>;

  // `client` must outlive the keeper. `name` goes into the log lines. With
  // `interrupt_on_stop`, Stop closes the client's connection so that a try
  // waiting for an answer ends at once; only for a client that is the sole
  // user of its port in this process.
  SubscriptionKeeper(HoxClient* client, const std::string& name, bool interrupt_on_stop = false);
  // Stops the thread.
  ~SubscriptionKeeper();

  SubscriptionKeeper(const SubscriptionKeeper&) = delete;
  SubscriptionKeeper& operator=(const SubscriptionKeeper&) = delete;

  // Keeps `uri` subscribed. `subscribed` says whether the caller has just
  // subscribed it with success; else the keeper tries at once. Any thread.
  void Keep(const std::string& uri, bool subscribed);
  // Stops keeping `uri` (the caller unsubscribes it). Any thread.
  void Forget(const std::string& uri);
  // Unsubscribes at the service what it has acknowledged (waiting at most
  // kUnsubscribeWait when the keeper may close the connection, else the
  // library's answer time), then ends the tries at once and joins the
  // thread; nothing is tried after it. Any thread but the keeper's own.
  void Stop();

  // Whether `uri` is kept and currently acknowledged. Any thread.
  bool IsSubscribed(const std::string& uri) const;

  // Set before the first Keep.
  AttemptCallback on_attempt_;

 private:
  struct Wanted {
    bool subscribed = false;
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds pause = kFirstPause;
    // Counts lost connections, so that a loss during a try is not hidden by
    // the try's success.
    unsigned losses = 0;
  };

  void Run();
  void OnLost(const std::string& uri);
  void UnsubscribeAtTheService(const std::vector<std::string>& uris);

  HoxClient* const client_;
  const std::string name_;
  const bool interrupt_on_stop_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::map<std::string, Wanted> wanted_;
  bool stopping_ = false;
  bool exited_ = false;  // the thread has left its loop
  std::thread thread_;
};

}  // namespace hox

#endif  // HOX_CLIENT_SUBSCRIPTION_KEEPER_H_
