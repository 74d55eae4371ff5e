/*
 * Keeps one WebSocket subscription to a speed blocking alive and turns its activation flag into
 * the access mode. A worker thread subscribes to the resource; the first matching element that
 * names a URI makes the data handler swap that subscription for one on the element itself. Later
 * element messages are only parsed and applied. A refused element or an error message clears the
 * held flag and wakes the worker, which begins again from the resource. Worker and delivery thread
 * share the client, the URI and the held flag under one mutex, which is not held across
 * subscription calls.
 */
#include "MLDisplaySpeedSubscribe.h"

#include <chrono>
#include <exception>
#include <system_error>

#include <Poco/JSON/Array.h>
#include <frame/time_scale.h>
#include <hoxc/WsClientMessageCallback.h>

#include "MLCoreManager.h"
#include "MLHoxSubscription.h"
#include "MLLog.h"

namespace {

const char kDisplaySpeedComponent[] = "DisplaySpeedSubscribe";
const char kDisplaySpeedServiceName[] = "DisplaySpeed";
const char kDisplaySpeedResourceUri[] = "/DisplaySpeed/speedBlockings/";
const char kIsCodedStrict[] = "isCodedStrict";
const char kIsActivated[] = "isActivated";
const char kThreshold[] = "threshold";
const char kDisplaySpeedTypeKey[] = "type";
const char kDisplaySpeedUriKey[] = "uri";
const char kBlockingType[] = "driverDistractionPreventionModerate";

// The first attempts follow the service's start closely; later ones are
// spaced out, since the service may be gone for a long time.
constexpr int kQuickAttempts = 20;
constexpr std::chrono::milliseconds kQuickPause(100);
constexpr std::chrono::milliseconds kSlowPause(2000);

typedef ZIB::WsClientMessageCallback<MLDisplaySpeedSubscribe> DisplaySpeedCallback;

// An absent key yields the fallback, but a present value that does not convert throws, and the
// handlers then drop the message.
template <typename T>
T Member(const Poco::JSON::Object& object, const char* key, T missing) {
  return object.has(key) ? object.get(key).convert<T>() : missing;
}

}  // namespace

MLDisplaySpeedSubscribe* MLDisplaySpeedSubscribe::m_pInstance = nullptr;

MLDisplaySpeedSubscribe* MLDisplaySpeedSubscribe::getInstance() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][DisplaySpeedSubscribe::getInstance]\n");
  if (m_pInstance == nullptr) {
    m_pInstance = new MLDisplaySpeedSubscribe();
    m_pInstance->start();
  }
  return m_pInstance;
}

MLDisplaySpeedSubscribe::MLDisplaySpeedSubscribe() = default;

MLDisplaySpeedSubscribe::~MLDisplaySpeedSubscribe() {
  {
    // Setting the flag under the mutex keeps the worker from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard<std::mutex> lock(mMutex);
    mStopping = true;
  }
  mWake.notify_all();
  // Not joinable when start was never called or could not create the thread. The worker sees the
  // stop flag only between attempts, so the join lasts until a running attempt returns.
  if (mThread.joinable()) mThread.join();
  // Callbacks hold a plain pointer to this object: end them before it goes,
  // once no handler is running or can start anew.
  mGate.close();
  MLHoxSubscription::endSubscriptions(kDisplaySpeedComponent, subscribeClient(), speedBlockingUri(), kDisplaySpeedResourceUri);
}

// Must not be called while the thread is joinable, since assigning over a joinable std::thread
// terminates the process. If creation fails, nothing subscribes until start is called again.
void MLDisplaySpeedSubscribe::start() {
  try {
    mThread = std::thread(&MLDisplaySpeedSubscribe::run, this);
  } catch (const std::system_error& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][DisplaySpeedSubscribe] Fail to create initDisplaySpeedSubscribe thread !! - %s\n",
           e.what());
  }
}

void MLDisplaySpeedSubscribe::run() {
  int failures = 0;
  std::unique_lock<std::mutex> lock(mMutex);
  while (!mStopping) {
    if (mHeld) {
      // Resetting here lets a loss after a long hold begin with the quick pauses again.
      failures = 0;
      mWake.wait(lock, [this] { return mStopping || !mHeld; });
      continue;
    }
    // createSubscriber takes the same non-recursive mutex, so holding it here would deadlock.
    lock.unlock();
    const bool held = createSubscriber();
    lock.lock();
    if (held) {
      mHeld = true;
      continue;
    }
    ++failures;
    // Equality rather than a lower bound logs this once per run of failures.
    if (failures == kQuickAttempts)
      ML_LOG(ML_LOG_ERROR, "[ML#][DisplaySpeedSubscribe] no subscription after %d attempts, trying every %d ms\n",
             kQuickAttempts, static_cast<int>(kSlowPause.count()));
    // Failures 1 to 19 each wait the quick pause, failure 20 and later the slow one, both after
    // scaling. The condition tests only the stop flag, so a wake-up from startAgain does not
    // shorten the pause.
    mWake.wait_for(lock, frame::scaled(failures < kQuickAttempts ? kQuickPause : kSlowPause),
                   [this] { return mStopping; });
  }
}

bool MLDisplaySpeedSubscribe::createSubscriber() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][DisplaySpeedSubscribe::createSubscriber]\n");
  ++mAttempts;
  Poco::SharedPtr<ZIB::WsSubscribeClient> client = MLHoxSubscription::connect(kDisplaySpeedComponent, kDisplaySpeedServiceName);
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // A failed connect leaves an earlier client in place and the attempt goes on with it; only
    // having no client at all ends it here.
    if (!client.isNull()) mWsSubscribeClient = client;
    if (mWsSubscribeClient.isNull()) return false;
    // Cleared before subscribing, so a URI stored by a quickly arriving message is not wiped
    // afterwards.
    mSpeedBlockingUri.clear();
  }
  Poco::SharedPtr<ZIB::AbsWsSubscribeMessageCallback> callback(
      new DisplaySpeedCallback(this, &MLDisplaySpeedSubscribe::onData, &MLDisplaySpeedSubscribe::onSuccess,
                   &MLDisplaySpeedSubscribe::onFail));
  return doSubscribe(kDisplaySpeedResourceUri, callback);
}

bool MLDisplaySpeedSubscribe::doSubscribe(const std::string& uri,
                                          Poco::SharedPtr<ZIB::AbsWsSubscribeMessageCallback> callback) {
  return MLHoxSubscription::subscribe(kDisplaySpeedComponent, subscribeClient(), uri, callback, mIsSubscribed);
}

void MLDisplaySpeedSubscribe::doUnsubscribe(const std::string& uri) {
  MLHoxSubscription::unsubscribe(kDisplaySpeedComponent, subscribeClient(), uri, true, mIsSubscribed);
}

// Returns a counted reference, which keeps the client alive for the caller even if the worker
// replaces the member meanwhile.
Poco::SharedPtr<ZIB::WsSubscribeClient> MLDisplaySpeedSubscribe::subscribeClient() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mWsSubscribeClient;
}

std::string MLDisplaySpeedSubscribe::speedBlockingUri() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSpeedBlockingUri;
}

// Only resets state and notifies; the new subscription is made on the worker thread, not inside
// the calling handler.
void MLDisplaySpeedSubscribe::startAgain(const char* why) {
  ML_LOG(ML_LOG_ERROR, "[ML#][DisplaySpeedSubscribe] %s: subscribing %s again\n", why, kDisplaySpeedResourceUri);
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mSpeedBlockingUri.clear();
    mHeld = false;
  }
  mIsSubscribed = false;
  mWake.notify_all();
}

void MLDisplaySpeedSubscribe::onData(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage& message) {
  const MLHoxSubscription::HandlerGate::Pass pass(mGate);
  if (!pass) return;
  ML_LOG(ML_LOG_NORMAL, "[ML#][DisplaySpeedSubscribe] %s\n", message.getText().c_str());
  bool found = false;
  try {
    Poco::JSON::Object::Ptr object = MLHoxSubscription::objectOf(message);
    Poco::JSON::Array::Ptr array = object->getArray(ZIB::WsClientMessage::FIELD_DATA);
    if (!array.isNull()) {
      // Stops at the first element that matches and names a URI: if the second of three does, the
      // third is not parsed.
      for (std::size_t i = 0; i < array->size() && !found; ++i) found = parseData(array->getObject(i));
    } else {
      found = parseData(object->getObject(ZIB::WsClientMessage::FIELD_DATA));
    }
  } catch (const std::exception& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][DisplaySpeedSubscribe::onData] malformed message ignored: %s\n", e.what());
    return;
  }
  // Without a match the resource subscription stays, so a later message can still supply the
  // element.
  if (!found) return;
  doUnsubscribe(kDisplaySpeedResourceUri);
  const std::string uri = speedBlockingUri();
  // Empty when the URI was cleared after parseData stored it; there is then no element to follow.
  if (uri.empty()) return;
  Poco::SharedPtr<ZIB::AbsWsSubscribeMessageCallback> callback(
      new DisplaySpeedCallback(this, &MLDisplaySpeedSubscribe::onSpeedData, &MLDisplaySpeedSubscribe::onSuccess,
                   &MLDisplaySpeedSubscribe::onFail));
  // The resource was already unsubscribed above, so a refusal would otherwise leave nothing to
  // follow.
  if (!doSubscribe(uri, callback)) startAgain("the blocking element was refused");
}

void MLDisplaySpeedSubscribe::onSpeedData(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage& message) {
  const MLHoxSubscription::HandlerGate::Pass pass(mGate);
  if (!pass) return;
  ML_LOG(ML_LOG_NORMAL, "[ML#][DisplaySpeedSubscribe] %s\n", message.getText().c_str());
  try {
    // The result is not needed, as the element is already being followed. A missing data object
    // arrives as null and parseData rejects it.
    parseData(MLHoxSubscription::objectOf(message)->getObject(ZIB::WsClientMessage::FIELD_DATA));
  } catch (const std::exception& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][DisplaySpeedSubscribe::onSpeedData] malformed message ignored: %s\n", e.what());
  }
}

// The presence of isCodedStrict marks a usable element; its value is only logged.
bool MLDisplaySpeedSubscribe::parseData(const Poco::SharedPtr<Poco::JSON::Object>& element) {
  if (element.isNull() || !element->has(kIsCodedStrict)) {
    ML_LOG(ML_LOG_ERROR, "[ML#][DisplaySpeedSubscribe::onData] - data is empty.***********\n");
    return false;
  }
  // These conversions come before any state change, so a throw leaves the stored URI and the
  // access mode as they were.
  const bool isCodedStrict = element->get(kIsCodedStrict).convert<bool>();
  const bool isActivated = Member<bool>(*element, kIsActivated, false);
  const int threshold = Member<int>(*element, kThreshold, 0);
  const std::string type = Member<std::string>(*element, kDisplaySpeedTypeKey, "");
  const std::string uri = Member<std::string>(*element, kDisplaySpeedUriKey, "");
  ML_LOG(ML_LOG_NORMAL, "[ML#][DisplaySpeedSubscribe::onData] - isCodedStrict %d, isActivated %d, threshold %d, type %s\n",
         isCodedStrict ? 1 : 0, isActivated ? 1 : 0, threshold, type.c_str());
  if (type != kBlockingType) return false;
  bool result = false;
  if (!uri.empty()) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSpeedBlockingUri = uri;
    result = true;
  }
  // Runs for a matching element even without a URI: with isActivated true it passes 1, yet the
  // method returns false. A missing isActivated counts as false and passes 0. The mutex is already
  // released here.
  MLCoreManager::getInstance()->actAccessMode(isActivated ? 1 : 0);
  return result;
}

void MLDisplaySpeedSubscribe::onSuccess(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage& message) {
  const MLHoxSubscription::HandlerGate::Pass pass(mGate);
  if (!pass) return;
  MLHoxSubscription::logSuccess(kDisplaySpeedComponent, message);
}

// Messages of types other than TYPE_ERROR are only logged and leave the subscription held.
void MLDisplaySpeedSubscribe::onFail(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage& message) {
  const MLHoxSubscription::HandlerGate::Pass pass(mGate);
  if (!pass) return;
  MLHoxSubscription::logFailure(kDisplaySpeedComponent, message);
  // An error message ends the subscription it is about (a lost connection,
  // a deleted element): without a new one the access mode would freeze.
  if (message.getType() == ZIB::WsClientMessage::TYPE_ERROR) startAgain("the subscription ended");
}
