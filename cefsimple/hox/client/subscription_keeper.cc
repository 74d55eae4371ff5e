#include "hox/client/subscription_keeper.h"

#include <algorithm>
#include <set>
#include <vector>

#include "hox/client/hox_log.h"

namespace hox {

constexpr std::chrono::milliseconds SubscriptionKeeper::kFirstPause;
constexpr std::chrono::milliseconds SubscriptionKeeper::kLongestPause;
constexpr std::chrono::milliseconds SubscriptionKeeper::kUnsubscribeWait;

SubscriptionKeeper::SubscriptionKeeper(HoxClient* client, const std::string& name,
                                       bool interrupt_on_stop)
    : client_(client), name_(name), interrupt_on_stop_(interrupt_on_stop) {
  client_->SetSubscriptionLostCallback([this](const std::string& uri) { OnLost(uri); });
}

SubscriptionKeeper::~SubscriptionKeeper() { Stop(); }

void SubscriptionKeeper::Keep(const std::string& uri, bool subscribed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  Wanted& wanted = wanted_[uri];
  wanted.subscribed = subscribed;
  wanted.pause = kFirstPause;
  wanted.due = std::chrono::steady_clock::now();
  if (!thread_.joinable()) thread_ = std::thread(&SubscriptionKeeper::Run, this);
  changed_.notify_all();
}

void SubscriptionKeeper::Forget(const std::string& uri) {
  std::lock_guard<std::mutex> lock(mutex_);
  wanted_.erase(uri);
  changed_.notify_all();
}

bool SubscriptionKeeper::IsSubscribed(const std::string& uri) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = wanted_.find(uri);
  return found != wanted_.end() && found->second.subscribed;
}

void SubscriptionKeeper::Stop() {
  // No lost subscription may reach this object from now on.
  client_->SetSubscriptionLostCallback(nullptr);
  std::thread thread;
  // What the service has acknowledged, as the client knows it (the
  // keeper's own mark may lag behind an answer that just came).
  const std::set<std::string> client_subscribed = client_->GetSubscribedUris();
  std::vector<std::string> acknowledged;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      for (const auto& entry : wanted_) {
        if (client_subscribed.count(entry.first) != 0) acknowledged.push_back(entry.first);
      }
    }
    stopping_ = true;
    changed_.notify_all();
    thread.swap(thread_);
  }
  UnsubscribeAtTheService(acknowledged);
  if (!thread.joinable()) return;
  if (interrupt_on_stop_) {
    // A try may be connecting just now, after a first close: close again
    // until the thread has left.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!exited_) {
      lock.unlock();
      client_->Disconnect();
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return exited_; });
    }
  }
  thread.join();
}

void SubscriptionKeeper::UnsubscribeAtTheService(const std::vector<std::string>& uris) {
  if (uris.empty()) return;
  // The service learns that nobody follows these any more, rather than
  // finding out from a closed connection. Bounded: a service that takes
  // the request but does not answer holds up a shutdown only so long, and
  // then the connection is closed (where this keeper may close it).
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::thread unsubscriber([&] {
    for (const std::string& uri : uris) {
      const bool ended = client_->Unsubscribe(uri);
      LOG(INFO) << LogPrefix("SubscriptionKeeper", "Stop") << " " << name_ << " " << uri
                << (ended ? " unsubscribed" : " not unsubscribed");
    }
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    done_changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!done_changed.wait_for(lock, kUnsubscribeWait, [&] { return done; }) && interrupt_on_stop_) {
      lock.unlock();
      client_->Disconnect();  // a waiting unsubscribe returns at once
    }
  }
  unsubscriber.join();
}

void SubscriptionKeeper::OnLost(const std::string& uri) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = wanted_.find(uri);
  if (found == wanted_.end()) return;
  LOG(INFO) << LogPrefix("SubscriptionKeeper", "OnLost") << " " << name_ << " " << uri
            << ": subscribing again";
  found->second.subscribed = false;
  ++found->second.losses;
  found->second.pause = kFirstPause;
  found->second.due = std::chrono::steady_clock::now();
  changed_.notify_all();
}

void SubscriptionKeeper::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> due;
    auto next = std::chrono::steady_clock::time_point::max();
    for (const auto& entry : wanted_) {
      if (entry.second.subscribed) continue;
      if (entry.second.due <= now) due.push_back(entry.first);
      else next = std::min(next, entry.second.due);
    }
    if (due.empty()) {
      if (next == std::chrono::steady_clock::time_point::max()) changed_.wait(lock);
      else changed_.wait_until(lock, next);
      continue;
    }
    for (const std::string& uri : due) {
      if (stopping_) break;
      auto before = wanted_.find(uri);
      if (before == wanted_.end()) continue;
      const unsigned losses = before->second.losses;
      lock.unlock();
      const bool subscribed = client_->Subscribe(uri);
      if (on_attempt_) on_attempt_(uri, subscribed);
      lock.lock();
      auto found = wanted_.find(uri);
      if (found == wanted_.end()) continue;  // forgotten meanwhile
      if (subscribed && found->second.losses != losses) continue;  // lost again: due now
      if (subscribed) {
        found->second.subscribed = true;
        found->second.pause = kFirstPause;
        LOG(INFO) << LogPrefix("SubscriptionKeeper", "Run") << " " << name_ << " " << uri
                  << " subscribed";
      } else {
        found->second.due = std::chrono::steady_clock::now() + found->second.pause;
        found->second.pause = std::min(kLongestPause, found->second.pause * 2);
      }
    }
  }
  exited_ = true;
  changed_.notify_all();
}

}  // namespace hox
