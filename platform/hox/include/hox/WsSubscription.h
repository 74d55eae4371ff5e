// One WebSocket subscription as a resource sees it.
#ifndef HOX_WS_SUBSCRIPTION_H
#define HOX_WS_SUBSCRIPTION_H

#include <hox/HoxPagingParam.h>
#include <hox/HoxQueryOption.h>

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ZIB {

class HoxElement;
class WsResource;
class WsConnectionContext;

/// A subscriber's interest in a resource's list or in one element, with the
/// query options of its URI. A resource's onPublishElement and
/// onPublishList send it data with sendElement or sendElementList; each
/// becomes one message {"type":"data","event":<event>,"data":...}.
///
/// The library makes subscriptions; a subscription made without a
/// connection (tests) keeps the messages it would have sent.
class WsSubscription {
 public:
  /// A subscription of `event` (the URI as subscribed, possibly followed by
  /// "#" and a tag) to `resource`, without connection.
  WsSubscription(const std::string& event, WsResource* resource);
  virtual ~WsSubscription();

  /// The event text echoed in every message: the subscribed URI as given.
  const std::string& getEvent() const;
  /// The subscribed URI: the event without a "#" tag (path and query).
  const std::string& getURI() const;
  /// The subscribed path, without query.
  const std::string& getPath() const;
  /// The options of the URI's query.
  const HoxQueryOption& getQueryOption() const;
  /// The id of the element the URI names; empty for a list subscription.
  const std::string& getElementId() const;
  bool isElementSubscription() const;
  WsResource* getResource() const;

  /// Sends the element (toJSON at level 0 with the subscription's option).
  void sendElement(const HoxElement* element);
  void sendElement(const HoxElement& element);
  /// Sends the list in the given order; with paging only that page (then
  /// "paging" is added), with null paging the whole list or the page the
  /// subscription asked for.
  void sendElementList(const std::vector<const HoxElement*>& elements, const HoxPagingParam* paging);
  template <class Container>
  void sendElementList(const Container& elements, const HoxPagingParam* paging) {
    std::vector<const HoxElement*> list;
    for (const auto& element : elements) list.push_back(element);
    sendElementList(list, paging);
  }
  /// Sends data text made before (such as a resource's kept list text) as
  /// sendElementList sends a list: "data", and "paging" when not empty.
  void sendPreparedData(std::shared_ptr<const std::string> data, const std::string& paging = std::string());
  /// Sends a prepared message object (the library's acknowledgements and failures).
  void sendMessage(const Poco::JSON::Object& message);

  /// Whether the subscription still lives (not unsubscribed, connection open).
  bool isActive() const;
  /// Ends the subscription; nothing is sent afterwards.
  void deactivate();

  /// Messages kept by a subscription without connection, oldest first.
  std::vector<std::string> sentMessages() const;

  /// The library's: binds the subscription to its connection.
  void attach(WsConnectionContext* connection);
  /// The library's: the subscription keeps the data it is given instead of
  /// sending it, so that data made once serves every subscriber of the
  /// same query.
  void captureOnly();
  /// The library's: the data kept by a capturing subscription (null when it
  /// was given none) and its paging text.
  std::shared_ptr<const std::string> capturedData() const;
  std::string capturedPaging() const;
  /// The library's: sends data as a "data" message with this
  /// subscription's event. `change` is the change count (HoxObject) of the
  /// change the data is sent for (0: send always); the data shows every
  /// change up to `coveredFrom`, maybe up to `coveredTo`. Data for a change
  /// that an earlier message already showed is left out, so a subscriber
  /// never gets one state twice for two changes.
  void deliver(const std::shared_ptr<const std::string>& data, const std::string& paging, unsigned long long change,
               unsigned long long coveredFrom, unsigned long long coveredTo);
  /// The library's: data for changes is left out until initialDataWritten,
  /// since the initial data, written after those changes, shows them; so a
  /// subscriber never gets its first state twice. Publisher thread or before
  /// the subscription is known to it.
  void awaitInitialData();
  /// The library's: ends awaitInitialData; the publisher calls it when it
  /// writes the initial data.
  void initialDataWritten();

 private:
  std::string _event;
  std::string _uri;
  std::string _path;
  HoxQueryOption _option;
  std::string _elementId;
  std::string _dataTail;  // what a data message without paging has after its data
  WsResource* _resource;
  WsConnectionContext* _connection;
  std::uint64_t _lane = 0;  // its frames' lane on _connection
  mutable std::mutex _mutex;  // guards the members below and every send through _connection
  bool _active;
  bool _capture;
  bool _awaitingInitial;  // data for changes is left out
  std::vector<std::string> _sent;
  std::shared_ptr<const std::string> _lastData;  // captured, or the last sent
  std::string _lastPaging;
  unsigned long long _covered;       // changes up to it are shown by a sent message
  unsigned long long _maybeCovered;  // changes up to it may be
};

}  // namespace ZIB

#endif
