/*
 * Runs many subscriptions over one WebSocket connection, opened on demand by subscribe. Calling
 * threads register an entry, send the request and wait on _answered; the reader thread matches
 * frames to entries by their event, marks answers done and posts callbacks to the delivery thread.
 * _mutex guards the maps and connection pointers. It is released around connecting, sending,
 * closing and cancelling, because the reader needs it to take in messages. When the connection
 * ends, the entries are dropped and waiting callers are woken.
 */
#include "WsSubscriptionCore.h"

#include <hoxc/HoxClientException.h>
#include <hoxc/WsSubscribeClient.h>

#include "HoxcLog.h"

#include <Poco/JSON/Object.h>

#include <chrono>
#include <sstream>
#include <vector>

namespace ZIB {

namespace {

std::string compact(const Poco::JSON::Object& object) {
  std::ostringstream text;
  object.stringify(text);
  return text.str();
}

std::string requestText(const std::string& type, const std::string& event) {
  Poco::JSON::Object message;
  message.set(WsClientMessage::FIELD_TYPE, type);
  message.set(WsClientMessage::FIELD_EVENT, event);
  return compact(message);
}

// Gives a lost connection the shape of a service error, so a subscriber learns of it through its
// ordinary message callback.
WsClientMessage lostMessage(const std::string& event, const std::string& reason) {
  Poco::JSON::Object::Ptr message = new Poco::JSON::Object;
  message->set(WsClientMessage::FIELD_TYPE, WsClientMessage::TYPE_ERROR);
  message->set(WsClientMessage::FIELD_STATUS, WsClientMessage::STATUS_ERR);
  message->set(WsClientMessage::FIELD_EVENT, event);
  message->set(WsClientMessage::FIELD_ERR_CODE, 503);
  message->set(WsClientMessage::FIELD_ERR_MSG, reason);
  return WsClientMessage(message);
}

}  // namespace

WsSubscriptionCore::WsSubscriptionCore(const HoxClientConnectOption& option, Hooks hooks)
    : _option(option),
      _name("ws " + option.toString()),
      _hooks(std::move(hooks)),
      _delivery(_name),
      _nextTag(0),
      _answerTimeout(WsSubscribeClient::DEFAULT_ANSWER_TIMEOUT) {}

WsSubscriptionCore::~WsSubscriptionCore() { close(); }

const HoxClientConnectOption& WsSubscriptionCore::option() const { return _option; }

// Entered with the lock held and left with it held, also when it throws, but released in between;
// state read before the call may be out of date afterwards.
void WsSubscriptionCore::ensureConnected(std::unique_lock<std::mutex>& lock) {
  // One connect at a time; the others wait for its outcome.
  _answered.wait(lock, [this] { return !_connecting; });
  if (_connection && _connection->isOpen()) return;
  // A lost connection is joined outside the lock: its reader may be waiting
  // for the lock in onLost.
  std::shared_ptr<WsConnection> lost = std::move(_connection);
  lock.unlock();
  // When this is the last reference, the old reader has finished its onLost before a new
  // subscription is registered. A late onLost would sweep the new entry away.
  lost.reset();
  lock.lock();
  // Another thread may have begun or finished connecting while the lock was free, so the wait and
  // the check are repeated.
  _answered.wait(lock, [this] { return !_connecting; });
  if (_connection && _connection->isOpen()) return;
  auto connection = std::make_shared<WsConnection>(
      _option, [this](const std::string& text) { onFrame(text); },
      [this](const std::string& reason, bool closedByUs) { onLost(reason, closedByUs); });
  // Opened without the lock, so that close() can reach it and end it at
  // once (a service that takes the connection but never upgrades it).
  _connecting = connection;
  const Poco::Timespan timeout = _answerTimeout;
  lock.unlock();
  try {
    connection->open(timeout);
  } catch (...) {
    lock.lock();
    // Cleared and announced before the exception goes on; otherwise threads waiting for this
    // connect would sleep on.
    _connecting.reset();
    _answered.notify_all();
    throw;
  }
  lock.lock();
  _connecting.reset();
  _answered.notify_all();
  // The threads just woken need the lock to continue, so they find _connection already set.
  _connection = std::move(connection);
  HOXC_INFO("%s: connected", _name.c_str());
  // Queued before the caller registers its subscription, so onOpened runs ahead of that
  // subscription's messages.
  if (_hooks.onOpened) _delivery.post(_hooks.onOpened);
}

// For messages whose failure changes nothing for the caller: a Poco exception is logged and goes
// no further.
void WsSubscriptionCore::sendQuietly(const std::string& text) {
  try {
    std::unique_lock<std::mutex> lock(_mutex);
    std::shared_ptr<WsConnection> connection = _connection;
    lock.unlock();
    if (connection) connection->send(text);
  } catch (const Poco::Exception& error) {
    HOXC_INFO("%s: %s", _name.c_str(), error.displayText().c_str());
  }
}

// Needs the lock held and gives it up while waiting. Waiters share _answered, so the predicate
// looks at this caller's own answer. True means an outcome is known, even a refusal; false means
// the time ran out.
bool WsSubscriptionCore::waitForAnswer(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Answer>& answer) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(_answerTimeout.totalMicroseconds());
  return _answered.wait_until(lock, deadline, [&] { return answer->done; });
}

// Returns false when the service refuses, stays silent or is lost during the wait; a failed
// connect or send throws. The answer timeout limits the opening of the connection and then,
// counted afresh, the wait for the answer.
bool WsSubscriptionCore::subscribe(const WsSubscribeCondition& condition, Deliver deliver) {
  std::unique_lock<std::mutex> lock(_mutex);
  ensureConnected(lock);
  // The tag keeps subscriptions to one URI apart: the first two for "/a" on a new core become
  // "/a#1" and "/a#2".
  const std::string event = condition.getURI() + "#" + std::to_string(++_nextTag);
  auto answer = std::make_shared<Answer>();
  auto token = std::make_shared<WsDeliveryToken>();
  // Registered before sending, because the reader may receive the answer before send() returns.
  _subscribeAnswers[event] = answer;
  _subscriptions[event] = Subscription{condition.getURI(), std::move(deliver), token};

  Poco::JSON::Object message;
  message.set(WsClientMessage::FIELD_TYPE, WsClientMessage::TYPE_SUBSCRIBE);
  message.set(WsClientMessage::FIELD_EVENT, event);
  if (condition.getOffset() != 0) message.set("offset", condition.getOffset());
  if (condition.getLimit() != 0) message.set("limit", condition.getLimit());
  if (!condition.getAuthToken().empty()) message.set("token", condition.getAuthToken());
  if (condition.isSkipInitialData()) message.set("skipInitialData", true);
  // This share keeps the connection object alive if close() takes _connection away during the
  // send.
  std::shared_ptr<WsConnection> connection = _connection;
  // Sent without the lock, so that the reader can go on taking the
  // service's messages while we wait for the socket.
  lock.unlock();
  try {
    connection->send(compact(message));
  } catch (...) {
    lock.lock();
    _subscribeAnswers.erase(event);
    _subscriptions.erase(event);
    throw;
  }
  lock.lock();
  const bool answered = waitForAnswer(lock, answer);
  _subscribeAnswers.erase(event);
  if (!answered) {
    HOXC_ERROR("%s: no answer to subscribe %s", _name.c_str(), event.c_str());
    token->cancelled = true;
    _subscriptions.erase(event);
    lock.unlock();
    // Needs the lock released: it may destroy the subscriber's callback and wait for one that is
    // running.
    _delivery.cancel(token);
    // The service may have accepted the request after all, so it is told to stop. Nobody waits for
    // that answer.
    sendQuietly(requestText(WsClientMessage::TYPE_UNSUBSCRIBE, event));
    return false;
  }
  return answer->ok;
}

// Ends every subscription to the URI, or a single one when given its full event such as "/a#2".
// The local entries go at once, so even a false result after a timeout or refusal leaves nothing
// subscribed here.
bool WsSubscriptionCore::unsubscribe(const std::string& uri) {
  std::unique_lock<std::mutex> lock(_mutex);
  std::vector<std::string> events;
  std::vector<std::shared_ptr<WsDeliveryToken>> tokens;
  for (auto it = _subscriptions.begin(); it != _subscriptions.end();) {
    if (it->second.uri == uri || it->first == uri) {
      it->second.token->cancelled = true;
      tokens.push_back(it->second.token);
      events.push_back(it->first);
      it = _subscriptions.erase(it);
    } else {
      ++it;
    }
  }
  if (events.empty()) return false;

  bool ok = true;
  std::shared_ptr<WsConnection> connection = _connection;
  // Without an open connection there is nobody to tell, and removing the local entries is enough
  // for success.
  if (connection && connection->isOpen()) {
    std::vector<std::shared_ptr<Answer>> answers;
    for (const std::string& event : events) {
      auto answer = std::make_shared<Answer>();
      _unsubscribeAnswers[event] = answer;
      answers.push_back(answer);
    }
    lock.unlock();
    for (std::size_t i = 0; i < events.size(); ++i) {
      try {
        connection->send(requestText(WsClientMessage::TYPE_UNSUBSCRIBE, events[i]));
      } catch (const Poco::Exception& error) {
        // The connection is going; its end ends the subscription as well.
        HOXC_INFO("%s: %s", _name.c_str(), error.displayText().c_str());
        // The reader also writes answers under this lock. No notify is needed, since this same
        // thread checks the answer afterwards.
        std::lock_guard<std::mutex> relock(_mutex);
        answers[i]->done = true;
        answers[i]->ok = true;
      }
    }
    lock.lock();
    for (const auto& answer : answers) {
      // Each answer gets a full timeout of its own: three silent events at 10 seconds can take 30
      // seconds.
      if (!waitForAnswer(lock, answer)) ok = false;
      else if (!answer->ok) ok = false;
    }
    for (const std::string& event : events) _unsubscribeAnswers.erase(event);
  }
  lock.unlock();
  // Waits for a callback still running, so none runs after the return. Called from within a
  // callback it does not wait for itself.
  for (const auto& token : tokens) _delivery.cancel(token);
  return ok;
}

void WsSubscriptionCore::close() {
  std::shared_ptr<WsConnection> connection;
  std::shared_ptr<WsConnection> connecting;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Taken out under the lock but closed after it, because close() joins the reader, which needs
    // the lock in onLost. With _connection empty, a later subscribe connects anew.
    connection = std::move(_connection);
    connecting = _connecting;
  }
  // A connect under way ends at once; its subscribe fails.
  if (connecting) connecting->close();
  if (connection) connection->close();
}

std::size_t WsSubscriptionCore::count() const {
  std::lock_guard<std::mutex> lock(_mutex);
  // Includes subscriptions whose answer is still awaited.
  return _subscriptions.size();
}

bool WsSubscriptionCore::isConnected() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _connection && _connection->isOpen();
}

void WsSubscriptionCore::setAnswerTimeout(const Poco::Timespan& timeout) {
  std::lock_guard<std::mutex> lock(_mutex);
  _answerTimeout = timeout;
}

// Runs on the reader thread and must not block, so callbacks are queued here and never called
// directly.
void WsSubscriptionCore::onFrame(const std::string& text) {
  const WsClientMessage message(text);
  const std::string& type = message.getType();
  const std::string& event = message.getEvent();
  std::lock_guard<std::mutex> lock(_mutex);
  if (message.getJSON().isNull()) {
    HOXC_ERROR("%s: message that is no JSON object dropped: %.200s", _name.c_str(), text.c_str());
    return;
  }
  std::string status;
  try {
    Poco::JSON::Object::Ptr object = message.getJSON();
    if (object->has(WsClientMessage::FIELD_STATUS)) status = object->getValue<std::string>(WsClientMessage::FIELD_STATUS);
  } catch (const Poco::Exception&) {
    status.clear();
  }

  auto subscription = _subscriptions.find(event);
  if (type == WsClientMessage::TYPE_SUBSCRIBE) {
    auto answer = _subscribeAnswers.find(event);
    if (answer != _subscribeAnswers.end()) {
      answer->second->done = true;
      // Only "ok" counts as acceptance; a missing or unreadable status is a refusal.
      answer->second->ok = status == WsClientMessage::STATUS_OK;
      _answered.notify_all();
    }
    if (subscription != _subscriptions.end()) {
      Deliver deliver = subscription->second.deliver;
      // The subscriber also receives the answer itself, including a refusal: the queued task holds
      // its own copy of the callback, so erasing the entry does not lose it.
      _delivery.post([deliver, message] { deliver(message); }, subscription->second.token);
      if (status != WsClientMessage::STATUS_OK) _subscriptions.erase(subscription);
      return;
    }
  } else if (type == WsClientMessage::TYPE_UNSUBSCRIBE) {
    auto answer = _unsubscribeAnswers.find(event);
    if (answer != _unsubscribeAnswers.end()) {
      answer->second->done = true;
      answer->second->ok = status == WsClientMessage::STATUS_OK;
      _answered.notify_all();
    }
  } else if (subscription != _subscriptions.end()) {
    Deliver deliver = subscription->second.deliver;
    _delivery.post([deliver, message] { deliver(message); }, subscription->second.token);
    if (type == WsClientMessage::TYPE_ERROR) {
      // The service ended the subscription (such as 410, element deleted).
      auto answer = _subscribeAnswers.find(event);
      if (answer != _subscribeAnswers.end()) {
        answer->second->done = true;
        answer->second->ok = false;
        _answered.notify_all();
      }
      _subscriptions.erase(subscription);
    }
    return;
  }
  // Reached by messages without a subscription, such as a late subscribe answer, and by
  // unsubscribe answers, even those a caller was waiting for.
  if (_hooks.onOther) {
    Deliver other = _hooks.onOther;
    _delivery.post([other, message] { other(message); });
  } else if (type != WsClientMessage::TYPE_UNSUBSCRIBE) {
    HOXC_DEBUG("%s: message for no subscription dropped: %.200s", _name.c_str(), text.c_str());
  }
}

// Called once per connection, on its reader thread. Waiting subscribes fail and waiting
// unsubscribes succeed.
void WsSubscriptionCore::onLost(const std::string& reason, bool closedByUs) {
  std::map<std::string, Subscription> ended;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    ended.swap(_subscriptions);
    for (auto& answer : _subscribeAnswers) {
      answer.second->done = true;
      answer.second->ok = false;
    }
    for (auto& answer : _unsubscribeAnswers) {
      answer.second->done = true;
      answer.second->ok = true;  // the subscription is gone with the connection
    }
    _answered.notify_all();
  }
  HOXC_INFO("%s: %s", _name.c_str(), reason.c_str());
  // Subscribers get the error message only for a loss from outside; after our own close just the
  // hook is told.
  if (!closedByUs) {
    for (auto& entry : ended) {
      Deliver deliver = entry.second.deliver;
      const WsClientMessage message = lostMessage(entry.first, reason);
      _delivery.post([deliver, message] { deliver(message); }, entry.second.token);
    }
  }
  if (_hooks.onLost) {
    auto hook = _hooks.onLost;
    // Queued after the subscribers' error messages, so the hook runs last.
    _delivery.post([hook, reason, closedByUs] { hook(reason, closedByUs); });
  }
}

}  // namespace ZIB
