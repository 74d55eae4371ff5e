// One WebSocket connection of a client to the server.
#ifndef HOX_SRC_WS_CONNECTION_CONTEXT_H
#define HOX_SRC_WS_CONNECTION_CONTEXT_H

#include <Poco/Net/WebSocket.h>
#include <Poco/SharedPtr.h>

#include "WsFrame.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace ZIB {

class HoxServerCore;
class WsSubscription;

/// Reads a client's subscribe and unsubscribe messages on a thread of its
/// own, and sends it acknowledgements and publications in order. A frame
/// that finds nothing waiting before it is written to the socket at once by
/// the thread that queues it, without blocking; what the socket does not
/// take at once waits in a bounded queue for a writer thread of its own, so
/// that a slow client holds up nobody else. A queued publication that a
/// newer one of the same subscription finds still waiting takes its place,
/// unless that would show the client the state it had just before the
/// waiting one twice in a row: then it waits behind it, so that a return to
/// an earlier state is seen as a change (at most kMaxWaitingPerSubscription
/// frames of one subscription wait). A client that takes no frame for 5 seconds, or lets its queue
/// fill up, loses the connection. The server core owns the context; a
/// malformed message gets an error message and never ends the connection.
class WsConnectionContext {
 public:
  /// Largest message accepted from a client (1 MiB).
  static const int kMaxMessageSize;

  WsConnectionContext(HoxServerCore& core, const Poco::Net::WebSocket& socket, const std::string& peer);
  ~WsConnectionContext();

  WsConnectionContext(const WsConnectionContext&) = delete;
  WsConnectionContext& operator=(const WsConnectionContext&) = delete;

  /// Starts the reader thread.
  void start();
  /// Waits until the frames queued so far have gone to the socket, at most
  /// until `deadline`; false when some still wait. Any thread.
  bool drain(std::chrono::steady_clock::time_point deadline);
  /// Asks the connection to close without waiting: the reader sends the
  /// client a Close frame ("going away"), waits a little for the client's
  /// own, then closes the TCP connection. Any thread.
  void requestStop();
  /// Closes the connection as requestStop does and joins its threads.
  void stop();
  /// Whether the reader has ended (the core then reaps the context).
  bool finished() const;

  /// Most frames waiting for one client (4096) and their most bytes (64 MiB).
  static const std::size_t kMaxQueuedFrames;
  static const std::size_t kMaxQueuedBytes;
  /// Most frames of one subscription waiting at once (4).
  static const std::size_t kMaxWaitingPerSubscription;

  /// A lane of its own for one subscription: a number this connection never
  /// hands out again, so that a later subscription (which may live where an
  /// ended one lived) never joins the frames still waiting of an earlier
  /// one. Any thread.
  std::uint64_t openLane();
  /// Sends or queues one text frame; never blocks on the client. With a
  /// lane (not kNoLane), the frames of the same lane still waiting are
  /// coalesced as the class describes; the client then sees, of the lane's
  /// frames, the last one queued, never one text twice in a row that was
  /// queued only once, and a return to the text it had before a waiting
  /// one. The frame's parts are written as they are (a body shared with
  /// other connections is never copied). False when the connection is
  /// broken, or its queue was full (then the connection is closed). Any
  /// thread.
  bool enqueue(std::uint64_t lane, WsFramePtr frame);
  /// Lets go of what the connection keeps of a lane once none of its frames
  /// waits; the caller queues no frame in the lane afterwards. Any thread.
  void forget(std::uint64_t lane);
  /// The lane of frames that are never coalesced (answers, errors).
  static const std::uint64_t kNoLane = 0;
  const std::string& peer() const;

 private:
  void readLoop();
  // Waits up to 100 ms for something to read (or an error).
  bool readable();
  void writeLoop();
  // What a write of a frame came to.
  enum class Sent { kAll, kPart, kNothing, kFailed };
  // Writes a frame as far as the socket takes it now (all, a part or
  // nothing); what is left stays the frame in flight. Needs _sendMutex and
  // no frame in flight.
  Sent writeWithoutWaiting(int opcode, const WsFramePtr& payload);
  // Writes what is left of the frame in flight without waiting. Needs _sendMutex.
  Sent writeInFlight();
  // Writes what is left of the frame in flight, waiting for the client up
  // to `waitMs` at a time; false when it takes nothing that long or the
  // socket fails. Needs _sendMutex.
  bool finishInFlight(int waitMs);
  // Drops the frame in flight. Needs _sendMutex.
  void forgetInFlight();
  // Writes the rest of the frame in flight, then the given frame (if any),
  // waiting as finishInFlight does; false (and the connection broken) when
  // that fails. Takes _sendMutex.
  bool sendWaiting(int opcode, const WsFramePtr& payload);
  // Sends the connection's one Close frame behind the rest of a frame in
  // flight, waiting at most `waitMs` for the socket; nothing is sent after
  // it. The queue is dropped: the connection is closing. False when it
  // could not be sent (or was sent before). Reader thread.
  bool sendClose(const std::string& payload, int waitMs);
  // After the server's Close: reads and drops the client's frames until its
  // Close comes, the stream ends or `waitMs` pass. Reader thread.
  void awaitClose(int waitMs);
  // Ends the TCP connection both ways (the client sees its end at once)
  // without any frame; wakes a writer waiting for the client.
  void breakConnection();
  void handleMessage(const std::string& text);
  void subscribe(const std::string& event, const Poco::Dynamic::Var& message);
  void unsubscribe(const std::string& event);
  void answer(const std::string& type, const std::string& event, int code, const std::string& text);
  void endSubscriptions();

  HoxServerCore& _core;
  Poco::Net::WebSocket _socket;
  const std::string _peer;
  // One writer at a time on the socket; guards the frame in flight and
  // _closeSent. A closing reader waits for it only a short time, for a
  // writer may be stuck on a client that takes nothing.
  std::mutex _sendMutex;
  bool _closeSent = false;  // the server's Close went out: no frame follows it
  // The part of a frame the socket has not taken yet: it goes out before
  // any other frame.
  std::string _inFlightHeader;
  WsFramePtr _inFlightPayload;
  std::size_t _inFlightSent = 0;  // bytes of header and payload written
  std::atomic<bool> _stopping;
  std::atomic<bool> _finished;
  std::atomic<bool> _broken;
  std::mutex _subscriptionsMutex;  // guards _subscriptions
  std::map<std::string, Poco::SharedPtr<WsSubscription>> _subscriptions;  // by event
  std::thread _reader;
  const std::string* _message = nullptr;  // the message being handled (reader thread only)

  struct Queued {
    std::uint64_t lane;
    WsFramePtr frame;
  };
  // What the connection keeps of one lane's frames.
  struct Lane {
    WsFramePtr taken;         // the last frame the writer took: what the client got before those waiting
    std::size_t waiting = 0;  // frames of the lane in _queue
    bool forgotten = false;   // erased once nothing waits
  };
  std::mutex _queueMutex;  // guards _queue, _queuedBytes, _lanes, _lastLane, _writerBusy, _inFlightLeft
  std::condition_variable _queueChanged;
  std::deque<Queued> _queue;
  std::size_t _queuedBytes;
  std::unordered_map<std::uint64_t, Lane> _lanes;
  std::uint64_t _lastLane = kNoLane;  // the last lane handed out
  bool _writerBusy = false;    // the writer sends a frame it took from the queue
  bool _inFlightLeft = false;  // a frame written at once is not through yet
  // Keeps a frame of a lane the writer took as what its client got last. Needs _queueMutex.
  void takenFromQueue(const Queued& queued);
  std::thread _writer;
};

}  // namespace ZIB

#endif
