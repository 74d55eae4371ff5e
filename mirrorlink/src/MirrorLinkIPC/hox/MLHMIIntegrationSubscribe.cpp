/*
 * Keeps the latest day or night mode pushed by the HMI integration service and passes each
 * recognised mode on to MLCoreManager. getInstance starts a thread in which run repeats
 * createSubscriber until one attempt is accepted; from then on the client calls onChanged, which
 * updates dayNightMode. The flags shared between the threads are atomics, while wsClient is a
 * plain pointer, so the destructor joins the thread before it touches the client.
 */
#include "MLHMIIntegrationSubscribe.h"

#include <chrono>
#include <exception>
#include <system_error>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <frame/time_scale.h>
#include <hoxc/HoxClientException.h>
#include <hoxc/WsEventHandler.h>
#include <hoxc/WsSubscribeCondition.h>

#include "MLCoreManager.h"
#include "MLHoxSubscription.h"
#include "MLLog.h"

namespace {

const char kDayNightUri[] = "/hmiintegration/dayNight/";
const char kName[] = "name";
const char kDayMode[] = "daymode";
const char kNightMode[] = "nightmode";
constexpr int kHmiIntegrationAttempts = 20;
constexpr std::chrono::milliseconds kHmiIntegrationPause(100);

}  // namespace

MLHMIIntegrationSubscribe* MLHMIIntegrationSubscribe::ms_pHmiIntegrationClient = nullptr;

MLHMIIntegrationSubscribe* MLHMIIntegrationSubscribe::getInstance() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][HMIIntegrationSubscribe::getInstance]\n");
  if (ms_pHmiIntegrationClient == nullptr) {
    ms_pHmiIntegrationClient = new MLHMIIntegrationSubscribe("::1", 49270);
    ms_pHmiIntegrationClient->start();
    // The singleton lives as long as the process and nothing joins its
    // thread: detached, it ends on its own after its attempts.
    if (ms_pHmiIntegrationClient->mThread.joinable()) ms_pHmiIntegrationClient->mThread.detach();
  }
  return ms_pHmiIntegrationClient;
}

MLHMIIntegrationSubscribe::MLHMIIntegrationSubscribe(const std::string& host, int port)
    : mHost(host), mPort(port) {}

MLHMIIntegrationSubscribe::~MLHMIIntegrationSubscribe() {
  // The order matters: the flag makes run stop at its next loop test, and after the join
  // createSubscriber no longer uses wsClient. Nothing wakes the sleep in run, so the join may wait
  // out an attempt and a pause.
  mStopping = true;
  join();
  if (isSubscribed) doUnsubscribe(kDayNightUri);
  // Released here and not left to member destruction: dayNightMode and the other atomics are
  // declared after wsClient and would be destroyed before it, while onChanged could still write to
  // them.
  wsClient.reset();
}

void MLHMIIntegrationSubscribe::start() {
  try {
    // Assigning to a std::thread that is still joinable terminates the process, so a second start
    // needs a join first. If the thread cannot be created, mThread stays empty, hence the joinable
    // tests elsewhere.
    mThread = std::thread(&MLHMIIntegrationSubscribe::run, this);
  } catch (const std::system_error& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][HMIIntegrationSubscribe] Fail to create initIntegrationSubscribe thread !! - %s\n",
           e.what());
  }
}

void MLHMIIntegrationSubscribe::join() {
  if (mThread.joinable()) mThread.join();
}

void MLHMIIntegrationSubscribe::run() {
  // A pause follows each failed attempt, the last included: 20 failures mean 20 pauses of 100 ms,
  // 2 seconds in all before scaling, and then the thread ends.
  for (int i = 0; i < kHmiIntegrationAttempts && !mStopping; ++i) {
    if (createSubscriber()) return;
    std::this_thread::sleep_for(frame::scaled(kHmiIntegrationPause));
  }
}

bool MLHMIIntegrationSubscribe::createSubscriber() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][HMIIntegrationSubscribe::createSubscriber]\n");
  ++mAttempts;
  // A client once built is kept after a failed subscription, so the next attempt only repeats
  // doSubscribe. If building it throws a Poco exception, wsClient stays null and the next attempt
  // builds it again.
  if (!wsClient) {
    try {
      ZIB::WsEventHandler<MLHMIIntegrationSubscribe> handler(this, &MLHMIIntegrationSubscribe::onChanged,
                                                             &MLHMIIntegrationSubscribe::onClosed);
      wsClient.reset(new ZIB::WsClient(mHost, static_cast<Poco::UInt16>(mPort), handler, false, false, "", true));
    } catch (const Poco::Exception&) {
      ML_LOG(ML_LOG_ERROR,
             "[ML#][HMIIntegrationSubscribe] Init MLHMIIntegrationSubscribe got Exception while createSubscribe");
      return false;
    }
  }
  return doSubscribe(kDayNightUri);
}

bool MLHMIIntegrationSubscribe::doSubscribe(const std::string& uri) {
  try {
    const bool subscribed =
        wsClient->subscribe(ZIB::WsSubscribeCondition(uri, 0, 0, ZIB::WsClient::NO_AUTH_TOKEN, false));
    // Written only when the call has answered; after an exception the flag keeps its value and the
    // false returned below makes run try again.
    isSubscribed = subscribed;
    ML_LOG(ML_LOG_NORMAL, "[ML#][HMIIntegrationSubscribe::doSubscribe] isSubscribed: %d\n", subscribed ? 1 : 0);
    return subscribed;
  } catch (const ZIB::HoxClientException& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][HMIIntegrationSubscribe][HoxClientException] : %s\n", e.what());
  } catch (const std::exception& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][HMIIntegrationSubscribe][exception] : %s\n", e.what());
  }
  return false;
}

void MLHMIIntegrationSubscribe::doUnsubscribe(const std::string& uri) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][HMIIntegrationSubscribe::doUnsubscribe] \n");
  try {
    if (wsClient) wsClient->unsubscribe(uri);
  } catch (const ZIB::HoxClientException& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][HMIIntegrationSubscribe][HoxClientException] : %s\n", e.what());
  } catch (const std::exception& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][HMIIntegrationSubscribe][exception] : %s\n", e.what());
  }
}

void MLHMIIntegrationSubscribe::onChanged(const ZIB::WsClient&, const ZIB::WsClientMessage& message) {
  std::string value;
  try {
    Poco::JSON::Object::Ptr body = MLHoxSubscription::objectOf(message);
    Poco::JSON::Object::Ptr data;
    // The data field may be an array, of which only the first entry counts, or a plain object.
    // With [{"name":"nightmode"}] the value becomes "nightmode" and the mode 1; an empty array
    // gives null data, caught by the test below.
    Poco::JSON::Array::Ptr array = body->getArray(ZIB::WsClientMessage::FIELD_DATA);
    if (!array.isNull())
      data = array->getObject(0);
    else
      data = body->getObject(ZIB::WsClientMessage::FIELD_DATA);
    if (data.isNull() || !data->has(kName)) {
      ML_LOG(ML_LOG_ERROR, "[ML#][HMIIntegrationSubscribe::onChanged] - data is empty.***********\n");
      return;
    }
    value = data->get(kName).convert<std::string>();
  } catch (const std::exception& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][HMIIntegrationSubscribe::onChanged] malformed message ignored: %s\n", e.what());
    return;
  }
  ML_LOG(ML_LOG_NORMAL, "[ML#][HMIIntegrationSubscribe::onChanged] - %s\n", value.c_str());
  // Names other than these two change nothing. dayNightMode is set before the manager is called,
  // so code reached from that call already reads the new mode.
  if (value == kDayMode) {
    dayNightMode = 0;
    MLCoreManager::getInstance()->actDayNightMode(0);
  } else if (value == kNightMode) {
    dayNightMode = 1;
    MLCoreManager::getInstance()->actDayNightMode(1);
  }
}

void MLHMIIntegrationSubscribe::onClosed(const ZIB::WsClient&) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][HMIIntegrationSubscribe::onClosed] HOX websocket closed\n");
}
