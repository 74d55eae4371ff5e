#include "WsFrame.h"

namespace ZIB {

WsFramePtr WsFrame::of(std::string text) {
  auto frame = std::make_shared<WsFrame>();
  frame->head = std::move(text);
  return frame;
}

std::size_t WsFrame::size() const { return head.size() + (body ? body->size() : 0) + tail.size(); }

bool WsFrame::sameText(const WsFrame& other) const {
  if (this == &other) return true;
  if (size() != other.size()) return false;
  if (head == other.head && tail == other.tail) {
    // Frames of one subscription differ in the body only; a shared body is
    // the same text without reading it.
    if (body == other.body) return true;
    if (!body || !other.body) return true;  // equal sizes: both bodies empty
    return *body == *other.body;
  }
  return text() == other.text();
}

std::string WsFrame::text() const {
  std::string joined;
  joined.reserve(size());
  joined += head;
  if (body) joined += *body;
  joined += tail;
  return joined;
}

}  // namespace ZIB
