// The payload of one WebSocket text frame as a connection writes it.
#ifndef HOX_SRC_WS_FRAME_H
#define HOX_SRC_WS_FRAME_H

#include <cstddef>
#include <memory>
#include <string>

namespace ZIB {

/// A frame's payload in three parts: a subscriber's own head and tail around
/// a body that every subscriber of one publication shares (a list's text
/// runs to tens of kilobytes). The connection hands the parts to the socket
/// as they are, so no subscriber holds a copy of the body. Immutable once
/// queued; any thread may read it.
struct WsFrame {
  std::string head;
  std::shared_ptr<const std::string> body;  // null: the frame has none
  std::string tail;

  /// A frame of one text.
  static std::shared_ptr<const WsFrame> of(std::string text);

  std::size_t size() const;
  /// Whether both frames carry the same bytes.
  bool sameText(const WsFrame& other) const;
  /// The payload joined into one text.
  std::string text() const;
};

using WsFramePtr = std::shared_ptr<const WsFrame>;

}  // namespace ZIB

#endif
