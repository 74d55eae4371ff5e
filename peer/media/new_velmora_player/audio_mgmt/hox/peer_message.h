// The media peer's WebSocket subscriptions to one service port of the head
// unit, on the service-interface client library.
#ifndef PEER_MEDIA_NEW_VELMORA_PLAYER_AUDIO_MGMT_HOX_PEER_MESSAGE_H_
#define PEER_MEDIA_NEW_VELMORA_PLAYER_AUDIO_MGMT_HOX_PEER_MESSAGE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Poco/SharedPtr.h>

#include <hoxc/WsClientMessage.h>
#include <hoxc/WsSubscribeClient.h>

namespace hox {

// Subscribes URIs of one service and hands every data message, as the JSON
// text of the whole message, to `message_handler_`. Keeps the list of what it
// subscribed so that `Stop` takes every subscription back, once.
//
// Deliveries run on the library's delivery thread. The library's callback
// objects reach this object through a shared link that `Stop` cuts: once
// `Stop` (or the destructor) has returned, no delivery reaches this object or
// its handler, whether or not the library confirmed the unsubscriptions. A
// delivery under way on another thread is waited for; `Stop` called from
// within a delivery does not wait for itself.
class Message {
 public:
  // A new object for `port`; failures come as a plain std::exception.
  static std::unique_ptr<Message> Create(uint16_t port);

  // Takes the port's subscribe client from the library's factory; any
  // failure is thrown as a plain std::exception.
  explicit Message(uint16_t port);
  // Stop, then frees the members.
  virtual ~Message();

  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // Subscribes `uri` (another subscription when it is subscribed already)
  // and records it. Any failure, also after Stop, is thrown as a plain
  // std::exception and nothing is recorded. Owner's thread.
  void Subscribe(const std::string& uri);
  // Ends the library's subscriptions of `uri`; never throws; the record is
  // kept. Owner's thread.
  void Unsubscribe(const std::string& uri);
  // Unsubscribes every recorded URI in order, then empties the record.
  void UnsubscribeAll();
  // The first call unsubscribes everything, cuts the deliveries and drops the
  // client; later calls do nothing.
  void Stop();
  // Has no effect.
  static void Disconnect(uint16_t port);

  // Library callbacks (delivery thread). Data messages with a "type" and an
  // "event" go to the handler when their type is "data"; anything that is
  // not a JSON object, lacks those members or holds them in a form that
  // cannot be read is logged and dropped. Nothing is thrown to the library.
  void onMessage(ZIB::WsSubscribeClient& client, const ZIB::WsClientMessage& message);
  void onSuccess(ZIB::WsSubscribeClient& client, const ZIB::WsClientMessage& message);
  void onFail(ZIB::WsSubscribeClient& client, const ZIB::WsClientMessage& message);

  // What was subscribed, in call order, duplicates kept.
  const std::vector<std::string>& subscribed_uris() const { return subscribed_uris_; }

 private:
  class Link;
  class Callback;

  Poco::SharedPtr<ZIB::WsSubscribeClient> ws_client_;

 public:
  // The owner's handler of data messages; set before the first Subscribe and
  // not changed while subscriptions run.
  std::function<void(std::string)> message_handler_;

 private:
  std::vector<std::string> subscribed_uris_;
  uint16_t port_;
  std::atomic<bool> stopped_;
  std::shared_ptr<Link> link_;
};

// The beginning of `text` for a log line: at most 160 bytes, with control
// characters written as '?', and "..." when cut.
std::string Excerpt(const std::string& text);

}  // namespace hox

#endif  // PEER_MEDIA_NEW_VELMORA_PLAYER_AUDIO_MGMT_HOX_PEER_MESSAGE_H_
