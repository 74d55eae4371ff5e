/*
 * Finds the service's UTC element, follows it and turns the dates and times it sends into a time
 * stamp; it also reads the customer time on request. Following takes two stages on one worker
 * thread: a first round subscribes to the resource, whose entries onData and parseUri turn into
 * URIs, and a later startTimeServiceSubscribe subscribes to the stored element, whose messages
 * reach makeDateTime through onDataTime and parseData. mMutex guards the round counter, the client
 * and the URIs, and is not held while a subscribe, unsubscribe or request runs. Handlers run
 * behind mGate, which the destructor closes before it ends the subscriptions.
 */
#include "MLTimeServiceSubscribe.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <frame/time_scale.h>
#include <hoxc/HoxClient.h>
#include <hoxc/HoxClientRequest.h>
#include <hoxc/HoxServerResponse.h>
#include <hoxc/WsClientMessageCallback.h>

#include "MLHoxSubscription.h"
#include "MLLog.h"

namespace {

const char kTimeComponent[] = "TimeServiceSubscribe";
const char kTimeServiceName[] = "Time";
const char kTimeResourceUri[] = "/Time/times/";
const char kTimeTypeKey[] = "type";
const char kTimeUriKey[] = "uri";
const char kDate[] = "date";
const char kTime[] = "time";
const char kUnix[] = "unix";
const char kUtc[] = "UTC";
const char kCustomerTime[] = "CustomerTime";
constexpr int kTimeAttempts = 20;
constexpr std::chrono::milliseconds kTimePause(100);

typedef ZIB::WsClientMessageCallback<MLTimeServiceSubscribe> TimeCallback;

// The time service's address on the vehicle network, where the customer
// time is read.
std::string CustomerTimeHost() {
  // An empty variable counts as unset, so both cases give "::1".
  const char* host = getenv("MIRRORLINK_TIME_SERVICE_HOST");
  return (host != nullptr && *host != '\0') ? host : "::1";
}

// One decimal field of a date or time; scanning stops at the first field
// that does not match, leaving it and the later ones 0.
bool ScanField(const char*& p, int& out) {
  char* end = nullptr;
  const long value = strtol(p, &end, 10);
  // end == p means that no digit was read. The limits keep the value within int and also reject an
  // overflow, for which strtol returns the largest or smallest long. A sign is accepted, so
  // callers must check the range of a field themselves.
  if (end == p || value < -100000 || value > 100000) return false;
  out = static_cast<int>(value);
  p = end;
  return true;
}

// Scans up to `count` fields joined by `separators`; the number scanned.
int ScanFields(const std::string& text, const char* separators, int* const* fields, int count) {
  // For "2024-05-17" with "--" the fields become 2024, 5 and 17 and the result is 3; "2024-05"
  // gives 2, because the end of the text is not the second separator. A separator is consumed
  // before its field, so it is not taken for a minus sign.
  const char* p = text.c_str();
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      if (*p != separators[i - 1]) return i;
      ++p;
    }
    if (!ScanField(p, *fields[i])) return i;
  }
  return count;
}

}  // namespace

MLTimeServiceSubscribe* MLTimeServiceSubscribe::m_pInstance = nullptr;

MLTimeServiceSubscribe* MLTimeServiceSubscribe::getInstance() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][TimeServiceSubscribe::getInstance]\n");
  if (m_pInstance == nullptr) {
    m_pInstance = new MLTimeServiceSubscribe();
    m_pInstance->startTimeServiceSubscribe();
  }
  return m_pInstance;
}

long MLTimeServiceSubscribe::getCustomerTime() {
  // Without the subscriber no customer-time element is known yet.
  return m_pInstance == nullptr ? 0 : m_pInstance->readCustomerTime();
}

MLTimeServiceSubscribe::MLTimeServiceSubscribe() = default;

MLTimeServiceSubscribe::~MLTimeServiceSubscribe() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Set under the lock, so that run cannot miss it between testing its wait condition and going
    // to sleep.
    mStopping = true;
  }
  mWake.notify_all();
  if (mThread.joinable()) mThread.join();
  // Callbacks hold a plain pointer to this object: end them before it goes,
  // once no handler is running or can start anew.
  mGate.close();
  MLHoxSubscription::endSubscriptions(kTimeComponent, subscribeClient(), timeServiceUri(), kTimeResourceUri);
}

void MLTimeServiceSubscribe::startTimeServiceSubscribe() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][TimeServiceSubscribe::startTimeServiceSubscribe]\n");
  std::lock_guard<std::mutex> lock(mMutex);
  ++mRounds;
  // The existing thread takes up the new round after the current one: a call during a running
  // round raises mRounds from 1 to 2, and run goes round again once the first is counted down.
  if (mThread.joinable()) {
    mWake.notify_all();
    return;
  }
  try {
    // The new thread first waits for mMutex, held here until the function returns, and then finds
    // the round already counted.
    mThread = std::thread(&MLTimeServiceSubscribe::run, this);
  } catch (const std::system_error& e) {
    // Takes back the round that no thread will run. mThread is still not joinable, so the next
    // call tries to create the thread again.
    --mRounds;
    ML_LOG(ML_LOG_ERROR, "[ML#][TimeServiceSubscribe] Fail to create initTimeServiceSubscribe thread !! - %s\n",
           e.what());
  }
}

void MLTimeServiceSubscribe::run() {
  std::unique_lock<std::mutex> lock(mMutex);
  while (!mStopping) {
    if (mRounds == 0) {
      mWake.wait(lock, [this] { return mStopping || mRounds > 0; });
      continue;
    }
    for (int i = 0; i < kTimeAttempts && !mStopping; ++i) {
      // The mutex must be free here: createSubscriber locks it through timeServiceUri and
      // subscribeClient, and std::mutex is not recursive. Handlers that run meanwhile need it as
      // well.
      lock.unlock();
      const bool subscribed = createSubscriber();
      lock.lock();
      if (subscribed) break;
      // Frees the mutex during the pause and ends early only for mStopping; the notification of a
      // new round does not shorten it.
      mWake.wait_for(lock, frame::scaled(kTimePause), [this] { return mStopping; });
    }
    // A round is counted down whether an attempt was accepted or all 20 failed, so a failed round
    // is not repeated without another start.
    if (mRounds > 0) --mRounds;
  }
}

int MLTimeServiceSubscribe::pendingRounds() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRounds;
}

Poco::SharedPtr<ZIB::WsSubscribeClient> MLTimeServiceSubscribe::subscribeClient() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mWsSubscribeClient;
}

std::string MLTimeServiceSubscribe::timeServiceUri() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mTimeServiceUri;
}

std::string MLTimeServiceSubscribe::customerTimeUri() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCustomerTimeUri;
}

bool MLTimeServiceSubscribe::createSubscriber() {
  const std::string element = timeServiceUri();
  ML_LOG(ML_LOG_NORMAL, "[ML#][TimeServiceSubscribe::createSubscriber] mTimeServiceUri: %s\n", element.c_str());
  if (subscribeClient().isNull()) {
    // Connecting happens outside the lock. On failure the stored client stays null, so the next
    // attempt connects again.
    Poco::SharedPtr<ZIB::WsSubscribeClient> client = MLHoxSubscription::connect(kTimeComponent, kTimeServiceName);
    std::lock_guard<std::mutex> lock(mMutex);
    mWsSubscribeClient = client;
  }
  Poco::SharedPtr<ZIB::WsSubscribeClient> client = subscribeClient();
  if (client.isNull()) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][TimeServiceSubscribe::createSubscriber] - mWsSubscribeClient is Null\n");
    return false;
  }
  // The known URI decides both the target and the handler: element messages go to onDataTime,
  // resource messages to onData. Both kinds share mIsSubscribed, as one replaces the other. The
  // callback holds a plain pointer to this object.
  if (!element.empty()) {
    Poco::SharedPtr<ZIB::AbsWsSubscribeMessageCallback> callback(new TimeCallback(
        this, &MLTimeServiceSubscribe::onDataTime, &MLTimeServiceSubscribe::onSuccess, &MLTimeServiceSubscribe::onFail));
    return MLHoxSubscription::subscribe(kTimeComponent, client, element, callback, mIsSubscribed);
  }
  Poco::SharedPtr<ZIB::AbsWsSubscribeMessageCallback> callback(new TimeCallback(
      this, &MLTimeServiceSubscribe::onData, &MLTimeServiceSubscribe::onSuccess, &MLTimeServiceSubscribe::onFail));
  return MLHoxSubscription::subscribe(kTimeComponent, client, kTimeResourceUri, callback, mIsSubscribed);
}

void MLTimeServiceSubscribe::doUnsubscribe(const std::string& uri) {
  MLHoxSubscription::unsubscribe(kTimeComponent, subscribeClient(), uri, false, mIsSubscribed);
}

void MLTimeServiceSubscribe::stopTimeServiceSubscribe() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][TimeServiceSubscribe::stopTimeServiceSubscribe]\n");
  if (!mIsSubscribed) return;
  const std::string element = timeServiceUri();
  // While the UTC element is unknown, the resource is the only thing that can have been
  // subscribed. Neither URI is forgotten here, so a later start goes straight to a known element.
  doUnsubscribe(element.empty() ? kTimeResourceUri : element);
}

void MLTimeServiceSubscribe::onData(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage& message) {
  // Held until the handler returns, so the destructor waits for the whole run, including an
  // unsubscribe made by parseUri.
  const MLHoxSubscription::HandlerGate::Pass pass(mGate);
  if (!pass) return;
  ML_LOG(ML_LOG_DETAIL, "[ML#][TimeServiceSubscribe] %s\n", message.getText().c_str());
  try {
    Poco::JSON::Array::Ptr array = MLHoxSubscription::objectOf(message)->getArray(ZIB::WsClientMessage::FIELD_DATA);
    if (array.isNull()) {
      ML_LOG(ML_LOG_ERROR, "[ML#][TimeServiceSubscribe::onData] - There is no data field.***********\n");
      return;
    }
    // The loop goes on after a UTC entry has ended the resource subscription, so a CustomerTime
    // entry later in the same array is still stored.
    for (std::size_t i = 0; i < array->size(); ++i) parseUri(array->getObject(static_cast<unsigned>(i)));
  } catch (const std::exception& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][TimeServiceSubscribe::onData] malformed message ignored: %s\n", e.what());
  }
}

void MLTimeServiceSubscribe::parseUri(const Poco::SharedPtr<Poco::JSON::Object>& element) {
  if (element.isNull() || !element->has(kTimeTypeKey)) {
    ML_LOG(ML_LOG_ERROR, "[ML#][TimeServiceSubscribe::onData] - data is empty.***********\n");
    return;
  }
  const std::string type = element->get(kTimeTypeKey).convert<std::string>();
  if (!element->has(kTimeUriKey)) return;
  const std::string uri = element->get(kTimeUriKey).convert<std::string>();
  if (type == kUtc) {
    {
      // The inner block releases the mutex before doUnsubscribe, which takes it again through
      // subscribeClient and would otherwise deadlock.
      std::lock_guard<std::mutex> lock(mMutex);
      mTimeServiceUri = uri;
    }
    // The element is followed from the next start on.
    doUnsubscribe(kTimeResourceUri);
  } else if (type == kCustomerTime) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCustomerTimeUri = uri;
  }
}

void MLTimeServiceSubscribe::onDataTime(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage& message) {
  const MLHoxSubscription::HandlerGate::Pass pass(mGate);
  if (!pass) return;
  ML_LOG(ML_LOG_DETAIL, "[ML#][TimeServiceSubscribe] %s\n", message.getText().c_str());
  try {
    parseData(MLHoxSubscription::objectOf(message)->getObject(ZIB::WsClientMessage::FIELD_DATA));
  } catch (const std::exception& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][TimeServiceSubscribe::onDataTime] malformed message ignored: %s\n", e.what());
  }
}

void MLTimeServiceSubscribe::parseData(const Poco::SharedPtr<Poco::JSON::Object>& data) {
  if (data.isNull() || !data->has(kTimeTypeKey)) {
    ML_LOG(ML_LOG_ERROR, "[ML#][TimeServiceSubscribe::onDataTime] - data is empty.***********\n");
    return;
  }
  if (data->get(kTimeTypeKey).convert<std::string>() != kUtc) return;
  // The stamp comes from date and time; the "unix" value is only logged. Even so, one that does
  // not convert throws before makeDateTime is reached, and the stamp stays as it was. A missing
  // date or time becomes an empty string, which sets the stamp to 0.
  const long long unixTime = data->has(kUnix) ? data->get(kUnix).convert<Poco::Int64>() : 0;
  const std::string date = data->has(kDate) ? data->get(kDate).convert<std::string>() : "";
  const std::string time = data->has(kTime) ? data->get(kTime).convert<std::string>() : "";
  makeDateTime(date, time);
  ML_LOG(ML_LOG_DETAIL, "[ML#][TimeServiceSubscribe::onDataTime] - date %s, time %s, unixTime %lld\n", date.c_str(),
         time.c_str(), unixTime);
}

void MLTimeServiceSubscribe::makeDateTime(const std::string& date, const std::string& time) {
  if (date.empty() || time.empty()) {
    mTimeStamp = 0;
    return;
  }
  struct tm scanned {};
  // Scanned only to fit the format, and without effect on the stamp: "12:30:45.5+02:00" counts as
  // 12:30:45 UTC. A fraction such as 123456 exceeds ScanField's limit and stops the scan after
  // three fields, which is still enough.
  int fraction = 0, offsetHours = 0, offsetMinutes = 0;
  int* const dateFields[] = {&scanned.tm_year, &scanned.tm_mon, &scanned.tm_mday};
  int* const timeFields[] = {&scanned.tm_hour, &scanned.tm_min, &scanned.tm_sec,
                             &fraction,        &offsetHours,     &offsetMinutes};
  // A date and a time of the whole day are needed; fraction and offset may
  // be missing. Anything less would make a wrong time, not a missing one.
  if (ScanFields(date, "--", dateFields, 3) < 3 || ScanFields(time, "::.+:", timeFields, 6) < 3 ||
      scanned.tm_mon < 1 || scanned.tm_mon > 12 || scanned.tm_mday < 1 || scanned.tm_mday > 31 ||
      scanned.tm_hour < 0 || scanned.tm_hour > 23 || scanned.tm_min < 0 || scanned.tm_min > 59 ||
      scanned.tm_sec < 0 || scanned.tm_sec > 60) {
    ML_LOG(ML_LOG_ERROR, "[ML#][TimeServiceSubscribe::onDataTime] - malformed date or time: %s %s\n",
           date.c_str(), time.c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  mDateTime = scanned;
  struct tm copy = mDateTime;
  // struct tm counts months from 0 and years from 1900, whereas mDateTime keeps the numbers as
  // scanned. "1970-01-02" and "00:00:10" become year 70, month 0, day 2, and the stamp is 86400 +
  // 10 = 86410. A second of 60 is carried by timegm into the next minute.
  copy.tm_mon -= 1;
  copy.tm_year -= 1900;
  copy.tm_isdst = 0;
  // The element's date and time are UTC: convert them as UTC, whatever the
  // process's zone.
  mTimeStamp = static_cast<long long>(timegm(&copy));
}

void MLTimeServiceSubscribe::onSuccess(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage& message) {
  const MLHoxSubscription::HandlerGate::Pass pass(mGate);
  if (!pass) return;
  MLHoxSubscription::logSuccess(kTimeComponent, message);
}

void MLTimeServiceSubscribe::onFail(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage& message) {
  const MLHoxSubscription::HandlerGate::Pass pass(mGate);
  if (!pass) return;
  MLHoxSubscription::logFailure(kTimeComponent, message);
}

long MLTimeServiceSubscribe::customerTimeOf(const Poco::SharedPtr<Poco::JSON::Object>& body) {
  Poco::JSON::Object::Ptr data;
  if (!body.isNull()) data = body->getObject("data");
  // A null body ends here too, since data is then never filled. The exception separates an
  // unusable answer from one whose object merely lacks "unix", which gives 0.
  if (data.isNull()) throw Poco::NullPointerException("the answer has no \"data\" object");
  return data->has(kUnix) ? static_cast<long>(data->get(kUnix).convert<Poco::Int64>()) : 0;
}

long MLTimeServiceSubscribe::readCustomerTime() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][TimeServiceSubscribe] %s\n", "getCustomerTime");
  long result = 0;
  // A copy taken under the lock, so that the blocking request below runs without mMutex and does
  // not hold up the handlers or the subscription thread.
  const std::string uri = customerTimeUri();
  if (!uri.empty()) {
    try {
      ZIB::HoxClient client(CustomerTimeHost(), kCustomerTimePort, false, false, "", true);
      ZIB::HoxClientGetRequest request(uri);
      ZIB::HoxServerResponse response(request);
      client.send(request, response);
      ML_LOG(ML_LOG_ERROR, "[ML#][TimeServiceSubscribe][data] : %d, %s\n", response.getStatus(),
             response.getReason().c_str());
      // Another status leaves the result at 0 without the body being parsed. An exception from the
      // request or from customerTimeOf also ends as 0, so callers cannot tell these cases from an
      // element that is not known.
      if (response.getStatus() == 200) {
        result = customerTimeOf(response.getBodyAsJSON());
      }
    } catch (const std::exception& e) {
      ML_LOG(ML_LOG_ERROR, "[ML#][TimeServiceSubscribe][exception] : %s\n", e.what());
      result = 0;
    }
  }
  ML_LOG(ML_LOG_NORMAL, "[ML#][TimeServiceSubscribe] %s, customerTime: %ld\n", "getCustomerTime", result);
  return result;
}
