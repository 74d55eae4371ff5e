/*
 * Wraps the library's subscribe and unsubscribe calls so that exceptions end as log lines and the
 * caller's atomic flag follows the outcome. A subscriber obtains its client from connect, passes
 * it to subscribe and unsubscribe, and lets its handlers use objectOf, logSuccess and logFailure
 * on what arrives. Apart from HandlerGate nothing here keeps state. A destructor closes the gate
 * first and calls endSubscriptions after that, so that no handler can subscribe anew in between.
 */
#include "MLHoxSubscription.h"

#include <exception>

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <hoxc/HoxClientException.h>
#include <hoxc/HoxClientConnectOption.h>
#include <hoxc/WsSubscribeClientFactory.h>
#include <hoxc/WsSubscribeCondition.h>

#include "MLLog.h"

namespace MLHoxSubscription {

void HandlerGate::close() {
  std::unique_lock<std::mutex> lock(mMutex);
  mClosed = true;
  // The wait releases the mutex, which lets leave count down. A handler calling this would be
  // counted in mInside itself, so the count could not reach 0 and the wait would not end.
  mLeft.wait(lock, [this] { return mInside == 0; });
}

bool HandlerGate::enter() {
  std::lock_guard<std::mutex> lock(mMutex);
  // The test and the count share one lock, so close sees a handler either as refused or as
  // counted, with no state between.
  if (mClosed) return false;
  ++mInside;
  return true;
}

void HandlerGate::leave() {
  std::lock_guard<std::mutex> lock(mMutex);
  // Notified while the mutex is held: the waiter in close cannot return, and its owner cannot
  // destroy the gate, until this call is done with mLeft. With two handlers inside, the first
  // takes mInside from 2 to 1 silently and the second wakes close.
  if (--mInside == 0) mLeft.notify_all();
}

Poco::SharedPtr<ZIB::WsSubscribeClient> connect(const char* component, const char* service) {
  try {
    return ZIB::WsSubscribeClientFactory::instance().get(service, 0, ZIB::HoxClientConnectOption::DEFAULT_HOST, false,
                                                         ZIB::HoxClientConnectOption::DEFAULT_USER);
  } catch (const std::exception&) {
    ML_LOG(ML_LOG_ERROR, "[ML#][%s] Init ML%s got Exception while createSubscribe\n", component, component);
  }
  return nullptr;
}

bool subscribe(const char* component, Poco::SharedPtr<ZIB::WsSubscribeClient> client, const std::string& uri,
               Poco::SharedPtr<ZIB::AbsWsSubscribeMessageCallback> callback, std::atomic<bool>& subscribed) {
  // The first message may arrive, and end the subscription, before the call
  // returns: the flag is raised before it, a refusal lowers it and an
  // exception gives back the value it had.
  const bool before = subscribed.exchange(true);
  // This is what the caller gets after an exception: if a subscription was already held, a failed
  // call still returns true.
  bool result = before;
  bool answered = false;
  try {
    // Thrown inside the try so that a missing client takes the same path as a library failure:
    // logged, with the flag restored below.
    if (client.isNull()) throw Poco::NullPointerException("no subscription client");
    result = client->subscribe(
        ZIB::WsSubscribeCondition(uri, 0, 0, ZIB::WsSubscribeCondition::NO_AUTH_TOKEN, false), callback);
    answered = true;
    // An accepted answer does not write the flag. If the first message's handler has already
    // unsubscribed, the flag is false by now and must stay so, although the result is true.
    if (!result) subscribed = false;
  } catch (const ZIB::WsClientException& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][%s][WsClientException] : %s\n", component, e.what());
  } catch (const Poco::Net::NetException& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][%s][Poco::Net::NetException] : %s\n", component, e.what());
  } catch (const Poco::NullPointerException& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][%s][Poco::NullPointerException] : %s\n", component, e.what());
  } catch (const std::exception& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][%s][exception] : %s\n", component, e.what());
  }
  if (!answered) subscribed = before;
  ML_LOG(ML_LOG_NORMAL, "[ML#][%s][Event %s] - mIsSubscribed %d\n", component, uri.c_str(), result ? 1 : 0);
  return result;
}

void unsubscribe(const char* component, Poco::SharedPtr<ZIB::WsSubscribeClient> client,
                 const std::string& uri, bool withUri, std::atomic<bool>& subscribed) {
  if (withUri)
    ML_LOG(ML_LOG_ERROR, "[ML#][%s] %s - %s\n", component, "doUnsubscribe", uri.c_str());
  else
    ML_LOG(ML_LOG_NORMAL, "[ML#][%s] %s\n", component, "doUnsubscribe");
  try {
    if (client.isNull()) throw Poco::NullPointerException("no subscription client");
    client->unsubscribe(uri);
    // Reached only if unsubscribe did not throw; after a failure the flag still reads subscribed,
    // so a later stop can try again.
    subscribed = false;
  } catch (const ZIB::HoxClientException& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][%s][HoxClientException] : %s\n", component, e.what());
  } catch (const std::exception& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][%s][exception] : %s\n", component, e.what());
  }
}

void endSubscriptions(const char* component, Poco::SharedPtr<ZIB::WsSubscribeClient> client,
                      const std::string& element, const std::string& resource) {
  // A destructor may run before any client was obtained; unlike unsubscribe, this case is not
  // logged as an error.
  if (client.isNull()) return;
  try {
    if (!element.empty()) client->unsubscribe(element);
    client->unsubscribe(resource);
  } catch (const std::exception& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][%s][exception] : %s\n", component, e.what());
  }
}

Poco::JSON::Object::Ptr objectOf(const ZIB::WsClientMessage& message) {
  Poco::JSON::Object::Ptr object = message.getJSON();
  // Handlers dereference the result at once; the exception takes a message without an object to
  // their catch block instead.
  if (object.isNull()) throw Poco::NullPointerException("message is no JSON object");
  return object;
}

void logSuccess(const char* component, const ZIB::WsClientMessage& message) {
  const std::string& type = message.getType();
  if (type == ZIB::WsClientMessage::TYPE_SUBSCRIBE)
    ML_LOG(ML_LOG_SAMPLE, "[ML#][%s] Subscribe OK!\n", component);
  else if (type == ZIB::WsClientMessage::TYPE_UNSUBSCRIBE)
    ML_LOG(ML_LOG_SAMPLE, "[ML#][%s] Unsubscribe OK!\n", component);
  else
    ML_LOG(ML_LOG_SAMPLE, "[ML#][%s] Unknown type: %s\n", component, type.c_str());
}

void logFailure(const char* component, const ZIB::WsClientMessage& message) {
  const std::string& type = message.getType();
  if (type == ZIB::WsClientMessage::TYPE_SUBSCRIBE)
    ML_LOG(ML_LOG_ERROR, "[ML#][%s] Subscribe Fail!\n", component);
  else if (type == ZIB::WsClientMessage::TYPE_UNSUBSCRIBE)
    ML_LOG(ML_LOG_SAMPLE, "[ML#][%s] Unsubscribe Fail!\n", component);
  else
    ML_LOG(ML_LOG_SAMPLE, "[ML#][%s] Unknown type: %s\n", component, type.c_str());
  Poco::JSON::Object::Ptr object = message.getJSON();
  if (object.isNull()) return;
  // has only shows that a field is present, while convert can still throw on its value. The catch
  // keeps such a message from throwing into the library's callback.
  try {
    if (object->has(ZIB::WsClientMessage::FIELD_ERR_CODE))
      ML_LOG(ML_LOG_ERROR, "[ML#][%s] Error code: %s\n", component,
             object->get(ZIB::WsClientMessage::FIELD_ERR_CODE).convert<std::string>().c_str());
    if (object->has(ZIB::WsClientMessage::FIELD_ERR_MSG))
      ML_LOG(ML_LOG_ERROR, "[ML#][%s] Error message: %s\n", component,
             object->get(ZIB::WsClientMessage::FIELD_ERR_MSG).convert<std::string>().c_str());
  } catch (const std::exception& e) {
    ML_LOG(ML_LOG_ERROR, "[ML#][%s] malformed failure message: %s\n", component, e.what());
  }
}

}  // namespace MLHoxSubscription
