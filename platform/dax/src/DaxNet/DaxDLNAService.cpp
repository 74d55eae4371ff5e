/*
 * Runs UPnP eventing (GENA) for a service: takes SUBSCRIBE, renewal and UNSUBSCRIBE requests and
 * sends NOTIFY messages. HTTP threads enter through HandleRequest and change the subscriber map;
 * one eventing thread, Loop, turns signals into message bodies and queues them for the ready
 * subscribers; each subscriber has a sender thread that posts its queue in order. A subscriber's
 * mutex may be taken while the eventing mutex is held, not the other way round. Threads are joined
 * with the eventing mutex free, since they may need it to finish. Create comes before Start, and
 * Stop or Delete ends the threads.
 */
#include "DaxDLNAService.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DaxDLNA.h"
#include "DaxGenaHeaders.h"
#include "DaxHttpRouter.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kDlnaServiceLogDescription = {"Velmora/engine/dlna", "DaxDLNAService", 0};
const DaxLogEx::Logger s_dlnaServiceLog(kDlnaServiceLogDescription);

/// A subscriber gets this long to take one message.
constexpr int kGenaSendTimeoutSeconds = 5;
/// Subscriptions one service keeps at once.
constexpr size_t kGenaMaxSubscriptions = 32;
/// Defaults when the service record leaves its numbers at 0.
constexpr uint32_t kGenaDefaultFailedSends = 3;
constexpr uint32_t kGenaDefaultQueuedMessages = 2000;
/// A first message refused for an unknown SID is tried again this often,
/// for as long as one send may take: a busy subscriber can need seconds to
/// read the answer to its SUBSCRIBE.
constexpr std::chrono::milliseconds kGenaFirstMessageRetryDelay(100);
constexpr std::chrono::seconds kGenaFirstMessageRetryWindow(kGenaSendTimeoutSeconds);
/// The eventing thread looks for expired subscriptions this often.
constexpr std::chrono::seconds kGenaExpiryCheck(2);

using GenaClock = std::chrono::steady_clock;

}  // namespace

/// One subscription with its own queue and sender thread.
struct DaxGenaSubscriber {
  std::string sid;
  std::vector<std::string> callbacks;
  GenaClock::time_point expiry;  // under the eventing mutex
  bool ready = false;            // its SUBSCRIBE answer is out; under the eventing mutex
  std::atomic<bool> dead{false};  // its sends failed too often, or its queue overflowed

  std::mutex mutex;                                   // guards queue and stop
  std::condition_variable wake;
  std::deque<std::shared_ptr<const std::string>> queue;
  bool stop = false;
  // Joined by whoever takes the subscriber out of the map; as removal happens under the eventing
  // mutex, that is one thread only.
  std::thread thread;
};

struct DaxDLNAService::Eventing {
  DaxDLNAService* owner = nullptr;
  uint32_t max_failed_sends = kGenaDefaultFailedSends;
  uint32_t max_queued_messages = kGenaDefaultQueuedMessages;

  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  bool created = false;  // between Create and Delete
  bool running = false;
  bool stopping = false;
  bool signalled = false;  // an event waits for a message
  bool fresh = false;      // a new subscriber waits for its first message
  bool hold = false;       // tests: no message while set
  bool reap = false;       // a subscriber died
  std::map<std::string, std::shared_ptr<DaxGenaSubscriber>> subscribers;
  std::thread thread;

  void Loop();
  void SenderLoop(std::shared_ptr<DaxGenaSubscriber> s);
  bool AnyReady() const;
  void EndSubscribers(std::vector<std::shared_ptr<DaxGenaSubscriber>>& ended);
  void HandleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
};

namespace {

/// How a NOTIFY went.
enum class GenaSendResult { kSent, kFailed, kUnknownSid };

// The callback URLs are tried in turn and the first 200 ends the call. A 412 from one of them is
// remembered even if a later one fails in another way, so that the caller can still retry a first
// message.
GenaSendResult SendGenaNotifyOnce(const DaxGenaSubscriber& s, const std::string& body, uint32_t seq) {
  GenaSendResult result = GenaSendResult::kFailed;
  for (const std::string& callback : s.callbacks) {
    try {
      Poco::URI uri(callback);
      Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
      session.setTimeout(Poco::Timespan(kGenaSendTimeoutSeconds, 0));
      session.setKeepAlive(false);
      std::string target = uri.getPathEtc().empty() ? "/" : uri.getPathEtc();
      Poco::Net::HTTPRequest request("NOTIFY", target, Poco::Net::HTTPMessage::HTTP_1_1);
      request.setHost(uri.getHost(), uri.getPort());
      request.setContentType("text/xml; charset=\"utf-8\"");
      request.set("NT", "upnp:event");
      request.set("NTS", "upnp:propchange");
      request.set("SID", s.sid);
      request.set("SEQ", std::to_string(seq));
      request.setContentLength(static_cast<std::streamsize>(body.size()));
      session.sendRequest(request) << body;
      Poco::Net::HTTPResponse response;
      std::istream& in = session.receiveResponse(response);
      char sink[512];
      // Reads the answer's body in 512-byte blocks and stops after 64 KiB, which is 128 full
      // blocks, even if the body goes on.
      size_t drained = 0;
      while (drained < 64 * 1024 && in.read(sink, sizeof sink)) drained += sizeof sink;
      if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK) return GenaSendResult::kSent;
      if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_PRECONDITION_FAILED)
        result = GenaSendResult::kUnknownSid;
      DAXLOG(s_dlnaServiceLog, DaxLogEx::LEVEL_INFO, "NOTIFY %s to %s: status %d", s.sid.c_str(), callback.c_str(),
             static_cast<int>(response.getStatus()));
    } catch (const Poco::Exception& e) {
      DAXLOG(s_dlnaServiceLog, DaxLogEx::LEVEL_INFO, "NOTIFY %s to %s failed: %s", s.sid.c_str(), callback.c_str(),
             e.displayText().c_str());
    }
  }
  return result;
}

/// Sends one message. A subscriber may get its first message before it has
/// read the answer to its SUBSCRIBE and refuse it for an unknown SID (412):
/// that message is tried again every 100 ms for up to 5 s, or until the
/// subscriber is stopped. A subscriber that loses its first message sees
/// SEQ 1 next and, as GUPnP does, subscribes again.
bool SendGenaNotify(DaxGenaSubscriber& s, const std::string& body, uint32_t seq) {
  const GenaClock::time_point give_up = GenaClock::now() + kGenaFirstMessageRetryWindow;
  for (;;) {
    GenaSendResult result = SendGenaNotifyOnce(s, body, seq);
    if (result == GenaSendResult::kSent) return true;
    // Only a first message (seq 0) refused with 412 gets another try. With 100 ms between tries,
    // the 5 s window allows about 50 of them.
    if (result != GenaSendResult::kUnknownSid || seq != 0 || GenaClock::now() >= give_up) return false;
    std::unique_lock<std::mutex> lock(s.mutex);
    // Waiting on the subscriber's own condition lets a stop cut the delay short. A newly queued
    // message wakes it as well, but the predicate looks at stop alone and goes back to waiting.
    if (s.wake.wait_for(lock, kGenaFirstMessageRetryDelay, [&] { return s.stop; })) return false;
  }
}

// stop is set under the mutex, so the sender cannot test it, miss the change and then sleep
// through the notify. The lock is dropped before the join because the sender needs it to wake up.
// The join can last as long as a NOTIFY in progress; messages still queued are given up. Neither
// the sender itself nor a holder of the eventing mutex may call this.
void StopDaxGenaSubscriber(DaxGenaSubscriber& s) {
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stop = true;
  }
  s.wake.notify_all();
  if (s.thread.joinable()) s.thread.join();
}

void SendGenaStatus(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status) {
  response.setStatusAndReason(status);
  response.setContentLength(0);
  response.send();
}

}  // namespace

// Takes its own shared_ptr, so the subscriber outlives its removal from the map while the thread
// runs. failures counts failures in a row: with a limit of 3, two failures, a success and a
// failure leave it at 1.
void DaxDLNAService::Eventing::SenderLoop(std::shared_ptr<DaxGenaSubscriber> s) {
  uint32_t failures = 0;
  uint32_t seq = 0;
  for (;;) {
    std::shared_ptr<const std::string> body;
    {
      std::unique_lock<std::mutex> lock(s->mutex);
      s->wake.wait(lock, [&] { return s->stop || !s->queue.empty(); });
      if (s->stop) return;
      body = s->queue.front();
      s->queue.pop_front();
    }
    bool sent = SendGenaNotify(*s, *body, seq);
    // SEQ counts messages, sent or not, so that a subscriber sees a gap;
    // after 4294967295 it goes back to 1 (0 marks the first message only).
    seq = seq == 0xFFFFFFFFu ? 1 : seq + 1;
    if (sent) {
      failures = 0;
      continue;
    }
    if (++failures < max_failed_sends) continue;
    DAXLOG(s_dlnaServiceLog, DaxLogEx::LEVEL_WARNING, "subscriber %s dropped after %u failed sends", s->sid.c_str(),
           failures);
    // The thread cannot join itself, so it marks the subscriber dead, asks Loop to reap it and
    // returns. dead is set before reap so that Loop finds it when it wakes.
    s->dead = true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      reap = true;
    }
    wake.notify_all();
    return;
  }
}

// The caller holds the eventing mutex. While no subscriber is ready, a signal stays pending
// instead of being spent on a message nobody gets.
bool DaxDLNAService::Eventing::AnyReady() const {
  for (const auto& entry : subscribers)
    if (entry.second->ready && !entry.second->dead) return true;
  return false;
}

// Expects subscribers already taken out of the map and the eventing mutex free. OnUnsubscribe
// follows the join, so the owner hears of the end after the last NOTIFY to that SID.
void DaxDLNAService::Eventing::EndSubscribers(std::vector<std::shared_ptr<DaxGenaSubscriber>>& ended) {
  for (auto& s : ended) {
    StopDaxGenaSubscriber(*s);
    owner->OnUnsubscribe(s->sid.c_str());
  }
  ended.clear();
}

void DaxDLNAService::Eventing::Loop() {
  std::unique_lock<std::mutex> lock(mutex);
  std::vector<std::shared_ptr<DaxGenaSubscriber>> ended;
  while (!stopping) {
    // The timeout lets expired subscriptions be found without a notify. hold keeps back messages,
    // but neither a stop nor the reaping.
    wake.wait_for(lock, kGenaExpiryCheck,
                  [&] { return stopping || reap || (!hold && (fresh || (signalled && AnyReady()))); });
    if (stopping) break;
    GenaClock::time_point now = GenaClock::now();
    for (auto it = subscribers.begin(); it != subscribers.end();) {
      if (it->second->dead || it->second->expiry <= now) {
        ended.push_back(it->second);
        it = subscribers.erase(it);
      } else {
        ++it;
      }
    }
    reap = false;
    // Ending subscribers joins threads, so the lock is released meanwhile. The state may have
    // changed by the time it is taken again, hence the restart from the top; fresh and signalled
    // have not been cleared and are served on a later round.
    if (!ended.empty()) {
      lock.unlock();
      EndSubscribers(ended);
      lock.lock();
      continue;
    }
    if (hold || !(fresh || (signalled && AnyReady()))) continue;
    fresh = false;
    signalled = false;
    lock.unlock();
    // The body is built without the lock: signals that come meanwhile set
    // signalled again and fold into the next message.
    DaxCharArray body(1024);
    owner->OnNotifySubscribers(&body);
    std::shared_ptr<const std::string> message;
    try {
      message = std::make_shared<const std::string>(body.data() ? body.data() : "", body.length());
    } catch (const std::bad_alloc&) {
      DAXLOG(s_dlnaServiceLog, DaxLogEx::LEVEL_ERROR, "event message of %u bytes lost: %e", body.length(),
             DAXERR_OUT_OF_MEMORY);
    }
    lock.lock();
    if (!message) continue;
    // A fresh subscriber leads to a message for each ready one, not just for the newcomer. ready
    // and dead are tested here because they may have changed while the lock was free.
    for (auto& entry : subscribers) {
      DaxGenaSubscriber& s = *entry.second;
      if (!s.ready || s.dead) continue;
      std::lock_guard<std::mutex> queue_lock(s.mutex);
      // With the default limit, a subscriber that has 2000 messages waiting does not get the next
      // one: it is marked dead, and reap makes the next wait return at once.
      if (s.queue.size() >= max_queued_messages) {
        DAXLOG(s_dlnaServiceLog, DaxLogEx::LEVEL_WARNING, "subscriber %s dropped: %zu messages behind",
               s.sid.c_str(), s.queue.size());
        s.dead = true;
        reap = true;
        continue;
      }
      s.queue.push_back(message);
      s.wake.notify_all();
    }
  }
  // The remaining subscribers are taken out while stopping is still set and the lock is held.
  // HandleRequest adds none while stopping is set, so none is left behind without a join.
  for (auto& entry : subscribers) ended.push_back(entry.second);
  subscribers.clear();
  lock.unlock();
  EndSubscribers(ended);
}

void DaxDLNAService::Eventing::HandleRequest(Poco::Net::HTTPServerRequest& request,
                                             Poco::Net::HTTPServerResponse& response) {
  using Status = Poco::Net::HTTPResponse;
  const std::string sid = request.get("SID", "");
  const bool has_nt = request.has("NT");
  const bool has_callback = request.has("CALLBACK");
  const bool subscribe = request.getMethod() == "SUBSCRIBE";
  bool serving;
  {
    std::lock_guard<std::mutex> lock(mutex);
    serving = running && !stopping;
  }
  if (!serving) return SendGenaStatus(response, Status::HTTP_SERVICE_UNAVAILABLE);
  // A renewal or an UNSUBSCRIBE names its subscription by SID alone; NT and CALLBACK belong to a
  // new one, so the mix is refused.
  if (!sid.empty() && (has_nt || has_callback)) return SendGenaStatus(response, Status::HTTP_BAD_REQUEST);

  if (!subscribe) {
    if (sid.empty()) return SendGenaStatus(response, Status::HTTP_PRECONDITION_FAILED);
    std::vector<std::shared_ptr<DaxGenaSubscriber>> ended;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = subscribers.find(sid);
      if (it != subscribers.end()) {
        ended.push_back(it->second);
        subscribers.erase(it);
      }
    }
    if (ended.empty()) return SendGenaStatus(response, Status::HTTP_PRECONDITION_FAILED);
    // The answer goes out before EndSubscribers, whose join may wait for a NOTIFY still under way.
    SendGenaStatus(response, Status::HTTP_OK);
    EndSubscribers(ended);
    return;
  }

  uint32_t timeout = DaxGenaParseTimeout(request.get("TIMEOUT", ""));
  auto send_granted = [&](const std::string& granted_sid) {
    response.setStatusAndReason(Status::HTTP_OK);
    response.set("SID", granted_sid);
    response.set("TIMEOUT", "Second-" + std::to_string(timeout));
    response.set("SERVER", DaxHTTPHeaders::ProductTokens());
    response.setContentLength(0);
    // Flushed so that the answer is written out before ready is set and the first NOTIFY can
    // follow.
    response.send().flush();
  };
  if (!sid.empty()) {
    bool known;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = subscribers.find(sid);
      // A subscription past its expiry may stay in the map until the next sweep, but counts as
      // unknown already, so a late renewal cannot revive it. The new expiry runs from now: with
      // 100 s left and 300 s granted, it ends in 300 s, not 400.
      known = it != subscribers.end() && !it->second->dead && it->second->expiry > GenaClock::now();
      if (known) it->second->expiry = GenaClock::now() + std::chrono::seconds(timeout);
    }
    if (!known) return SendGenaStatus(response, Status::HTTP_PRECONDITION_FAILED);
    return send_granted(sid);
  }

  std::vector<std::string> callbacks;
  if (request.get("NT", "") != "upnp:event" || !DaxGenaParseCallback(request.get("CALLBACK", ""), &callbacks))
    return SendGenaStatus(response, Status::HTTP_PRECONDITION_FAILED);
  DaxString uuid;
  if (upnp_generate_random_uuid(&uuid)) return SendGenaStatus(response, Status::HTTP_INTERNAL_SERVER_ERROR);
  auto s = std::make_shared<DaxGenaSubscriber>();
  s->sid = std::string("uuid:") + uuid.c_str();
  s->callbacks = callbacks;
  s->expiry = GenaClock::now() + std::chrono::seconds(timeout);
  // Dead and expired entries are left out, so they do not block a newcomer while they wait to be
  // swept.
  size_t live = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : subscribers)
      if (!entry.second->dead && entry.second->expiry > GenaClock::now()) ++live;
  }
  if (live >= kGenaMaxSubscriptions) {
    DAXLOG(s_dlnaServiceLog, DaxLogEx::LEVEL_WARNING, "SUBSCRIBE refused: %zu subscriptions already", live);
    return SendGenaStatus(response, Status::HTTP_SERVICE_UNAVAILABLE);
  }
  if (owner->OnSubscribe(s->sid.c_str(), callbacks.front().c_str()))
    return SendGenaStatus(response, Status::HTTP_INTERNAL_SERVER_ERROR);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Tested again, since a Stop or other SUBSCRIBE requests may have run after the first tests.
    // This bound, 2 * 32 = 64, counts map entries, dead and expired ones included.
    serving = running && !stopping && subscribers.size() < kGenaMaxSubscriptions * 2;
    if (serving) {
      // The thread starts and the entry is stored under one lock, so Loop's last sweep finds the
      // thread and joins it. The entry is not ready yet and gets no message.
      s->thread = std::thread(&Eventing::SenderLoop, this, s);
      subscribers[s->sid] = s;
    }
  }
  if (!serving) return SendGenaStatus(response, Status::HTTP_SERVICE_UNAVAILABLE);
  DAXLOG(s_dlnaServiceLog, DaxLogEx::LEVEL_INFO, "subscription %s for %s, %u s", s->sid.c_str(),
         callbacks.front().c_str(), timeout);
  send_granted(s->sid);
  // The first message follows the answer, so the subscriber knows its SID
  // when it arrives.
  {
    std::lock_guard<std::mutex> lock(mutex);
    s->ready = true;
    fresh = true;
  }
  wake.notify_all();
  owner->OnSubscribeResponseComplete(s->sid.c_str());
}

void DaxDLNAServiceAccess::HandleEventRequest(DaxDLNAService* service, Poco::Net::HTTPServerRequest& request,
                                              Poco::Net::HTTPServerResponse& response) {
  if (!service->m_eventing) {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
    response.setContentLength(0);
    response.send();
    return;
  }
  service->m_eventing->HandleRequest(request, response);
}

bool DaxDLNAServiceAccess::IsCreated(DaxDLNAService* service) {
  if (!service || !service->m_eventing) return false;
  std::lock_guard<std::mutex> lock(service->m_eventing->mutex);
  return service->m_eventing->created;
}

DaxDLNAService::DaxDLNAService() : m_eventing(nullptr) {}

DaxDLNAService::~DaxDLNAService() {
  Delete();
  delete m_eventing;
}

VelmoraError DaxDLNAService::Create() {
  // The eventing state lives as long as the service: a signal that races
  // Delete finds it stopped, never freed.
  if (!m_eventing) {
    m_eventing = new (std::nothrow) Eventing;
    if (!m_eventing) return DAXERR_OUT_OF_MEMORY;
    m_eventing->owner = this;
  }
  std::lock_guard<std::mutex> lock(m_eventing->mutex);
  if (m_eventing->created) return DAXERR_NOT_AVAILABLE;
  m_eventing->created = true;
  return DAX_OK;
}

VelmoraError DaxDLNAService::Delete() {
  if (!m_eventing) return DAX_OK;
  // Stop locks the same mutex, which is not recursive, so it must come before the lock below.
  Stop();
  std::lock_guard<std::mutex> lock(m_eventing->mutex);
  m_eventing->created = false;
  m_eventing->hold = false;
  return DAX_OK;
}

VelmoraError DaxDLNAService::Start() {
  if (!m_eventing) return DAXERR_NOT_AVAILABLE;
  const DaxDLNAServiceRecord* record = GetServiceRecord();
  std::lock_guard<std::mutex> lock(m_eventing->mutex);
  if (!m_eventing->created) return DAXERR_NOT_AVAILABLE;
  if (m_eventing->running) return DAX_OK;
  // A record value of 0 leaves the current number in place. SenderLoop reads max_failed_sends
  // without a lock, so it must be set before the threads exist.
  if (record && record->max_failed_sends) m_eventing->max_failed_sends = record->max_failed_sends;
  if (record && record->max_queued_messages) m_eventing->max_queued_messages = record->max_queued_messages;
  try {
    m_eventing->stopping = false;
    m_eventing->thread = std::thread(&Eventing::Loop, m_eventing);
  } catch (const std::system_error&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  m_eventing->running = true;
  return DAX_OK;
}

VelmoraError DaxDLNAService::Stop() {
  if (!m_eventing) return DAX_OK;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(m_eventing->mutex);
    if (!m_eventing->running) return DAX_OK;
    m_eventing->stopping = true;
    // The thread is moved out and joined without the mutex, which Loop needs to leave its wait.
    // running stays true until the join is done, so a Start in the meantime does not create a
    // second thread.
    thread.swap(m_eventing->thread);
  }
  m_eventing->wake.notify_all();
  thread.join();
  std::lock_guard<std::mutex> lock(m_eventing->mutex);
  m_eventing->running = false;
  m_eventing->stopping = false;
  // Signals from before the stop are discarded, so a later Start does not send them.
  m_eventing->signalled = false;
  m_eventing->fresh = false;
  return DAX_OK;
}

VelmoraError DaxDLNAService::OnSubscribe(const char*, const char*) { return DAX_OK; }
void DaxDLNAService::OnSubscribeResponseComplete(const char*) {}
void DaxDLNAService::OnUnsubscribe(const char*) {}
VelmoraError DaxDLNAService::OnFile(const char*, DaxHTTPHeaders*, DaxCharArray*) { return DAXERR_NOT_IMPLEMENTED; }
VelmoraError DaxDLNAService::OnPost(const char*, const char*, uint32_t, DaxHTTPHeaders*, DaxCharArray*) {
  return DAXERR_NOT_IMPLEMENTED;
}

VelmoraError DaxDLNAService::SignalSubscribed(uint32_t signal) {
  if (!m_eventing) return DAXERR_NOT_AVAILABLE;
  {
    std::lock_guard<std::mutex> lock(m_eventing->mutex);
    if (!m_eventing->created) return DAXERR_NOT_AVAILABLE;
    // Values other than 2 are accepted without effect. Signals raised before the next message fold
    // into one, and a signal given between Create and Start is kept until the eventing thread
    // runs.
    if (signal != 2) return DAX_OK;
    m_eventing->signalled = true;
  }
  m_eventing->wake.notify_all();
  return DAX_OK;
}

// While held, signals gather in one flag, so letting go sends one message for them, not one each.
void DaxDLNAService::HoldEventingForTest(bool hold) {
  if (!m_eventing) return;
  {
    std::lock_guard<std::mutex> lock(m_eventing->mutex);
    m_eventing->hold = hold;
  }
  m_eventing->wake.notify_all();
}
