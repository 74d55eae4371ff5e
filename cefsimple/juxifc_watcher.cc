/*
 * Turns bytes from a descriptor into lists of parsed commands. A concrete watch() waits in
 * WaitReadable, does a single read and passes the bytes to FrameAndParse, which cuts them with the
 * framer and parses each completed text. The framer keeps its state between calls, so one read may
 * complete several commands or none. Every wait polls the source together with a private wake
 * pipe, which is how interrupt() reaches a thread blocked on a silent source.
 */
#include "juxifc_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "hox/client/hox_log.h"
#include "include/base/cef_logging.h"
#include "include/cef_parser.h"
#include "zunder/qd_log.h"

#define JUX_TRACE(...) \
  qd_log_print(__FILE__, __FUNCTION__, __LINE__, QD_LOG_LEVEL_NORMAL, 0xA00, 0x300, __VA_ARGS__)

namespace {

bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',';
}

bool Opens(char c) { return c == '{' || c == '['; }

}  // namespace

// Framer --------------------------------------------------------------------------

const size_t JuxIfcCommandFramer::kMaxValueBytes;

JuxIfcCommandFramer::JuxIfcCommandFramer() { Reset(); }

void JuxIfcCommandFramer::Reset() {
  pending_.clear();
  depth_ = 0;
  in_string_ = false;
  escaped_ = false;
  in_junk_ = false;
  skipping_ = false;
}

// A byte-wise state machine whose state outlives the call. Given {"a": it returns nothing and
// keeps the text; a later 1} brings the depth back to 0 and returns {"a":1}.
std::vector<std::string> JuxIfcCommandFramer::Append(const char* data, size_t length) {
  std::vector<std::string> values;
  for (size_t i = 0; i < length; ++i) {
    const char c = data[i];
    if (in_junk_) {
      // Text outside any value ends at the next value or line.
      if (Opens(c) || c == '\n') {
        // A newline is used up here, but an opening bracket falls through to the depth 0 branch
        // and starts the next value: abc{"a":1} yields abc, then {"a":1}.
        values.push_back(pending_);
        Reset();
        if (c == '\n') continue;
      } else {
        pending_ += c;
        if (pending_.size() > kMaxValueBytes) {
          values.push_back(pending_);
          Reset();
        }
        continue;
      }
    }
    if (depth_ == 0) {
      if (IsSeparator(c) || c == '\0') continue;
      pending_ += c;
      if (Opens(c)) {
        depth_ = 1;
      } else {
        in_junk_ = true;
      }
      continue;
    }
    // While skipping, bytes still drive the string and bracket state below but are not stored, so
    // a dropped value of any length takes no further memory.
    if (!skipping_) pending_ += c;
    if (in_string_) {
      if (escaped_) {
        // Clearing the flag after one byte keeps pairs right: in "a\\" the second backslash is
        // itself escaped, so the quote after it ends the string.
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (Opens(c)) {
      ++depth_;
    } else if (c == '}' || c == ']') {
      // Both bracket kinds share one counter, so {"a":[1]} runs 1, 2, 1, 0. A mismatched pair such
      // as {] also counts as closed and is left for the JSON parser to judge.
      if (--depth_ == 0) {
        if (skipping_) {
          LOG(ERROR) << hox::LogPrefix("JuxIfcCommandFramer", "Append")
                     << " end of the dropped command; reading commands again";
        } else {
          values.push_back(pending_);
        }
        Reset();
        continue;
      }
    }
    // Tested after the closing bracket is handled: a value that closes on byte 65537 is still
    // returned, while one still open at that byte is dropped.
    if (!skipping_ && pending_.size() > kMaxValueBytes) {
      LOG(ERROR) << hox::LogPrefix("JuxIfcCommandFramer", "Append")
                 << " command longer than " << kMaxValueBytes
                 << " bytes dropped; skipping to its end";
      // The nesting, string and escape state stay: they find the end.
      pending_.clear();
      skipping_ = true;
    }
  }
  return values;
}

// Watcher base --------------------------------------------------------------------

const size_t JuxIfcWatcher::kReadBufferSize;

JuxIfcWatcher::JuxIfcWatcher() {
  // Non-blocking mode matters at both ends: interrupt() must not stall on a full pipe, and the
  // draining loop in WaitReadable ends when a read finds the pipe empty.
  if (pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // poll() ignores negative descriptors, so without a pipe the watcher can still wait for its
    // source.
    wake_fds_[0] = wake_fds_[1] = -1;
    LOG(ERROR) << hox::LogPrefix("JuxIfcWatcher", "JuxIfcWatcher") << " no wake pipe: errno "
               << errno;
  }
}

JuxIfcWatcher::~JuxIfcWatcher() {
  if (wake_fds_[0] >= 0) close(wake_fds_[0]);
  if (wake_fds_[1] >= 0) close(wake_fds_[1]);
}

void JuxIfcWatcher::interrupt() {
  if (wake_fds_[1] < 0) return;
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing is lost.
  ssize_t written = write(wake_fds_[1], &byte, 1);
  (void)written;
}

bool JuxIfcWatcher::WaitReadable(int fd, int timeout_ms) {
  pollfd fds[2] = {{wake_fds_[0], POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    const int ready = poll(fds, 2, timeout_ms);
    // A signal restarts the wait with the whole time-out again.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // The wake pipe is looked at first, so an interruption wins when both are ready; the unread
    // input stays in the source for a later call.
    if (fds[0].revents & POLLIN) {
      char drained[64];
      // Emptying the pipe merges several interruptions into one. A byte left behind would make the
      // next wait return at once. A byte written before the wait began is still found here, so an
      // early interrupt() is not lost.
      while (read(wake_fds_[0], drained, sizeof(drained)) > 0) {
      }
      return false;
    }
    // End of a pipe (POLLHUP) and errors count as readable: the read tells.
    return fds[1].revents != 0;
  }
}

// The list is never null here, only empty when no value was completed or none parsed.
CefRefPtr<CefListValue> JuxIfcWatcher::FrameAndParse(const char* data, size_t length) {
  CefRefPtr<CefListValue> list = CefListValue::Create();
  for (const std::string& text : framer_.Append(data, length)) {
    JUX_TRACE("json_string = %s", text.c_str());
    LOG(INFO) << hox::LogPrefix("JuxIfcWatcher", "watch") << " json_string = " << text;
    CefRefPtr<CefValue> value = CefParseJSON(CefString(text), JSON_PARSER_ALLOW_TRAILING_COMMAS);
    if (!value) {
      JUX_TRACE("JSON Parse Fail");
      LOG(ERROR) << hox::LogPrefix("JuxIfcWatcher", "watch") << " JSON Parse Fail";
      // A text that fails to parse costs only itself; the values framed before and after it still
      // reach the list.
      continue;
    }
    JUX_TRACE("CefValueType = %d", static_cast<int>(value->GetType()));
    // Writing at the index equal to the size appends: the first value goes to 0, the next to 1.
    list->SetValue(list->GetSize(), value);
  }
  return list;
}

// Proxy ---------------------------------------------------------------------------

JuxIfcWatcherProxy::JuxIfcWatcherProxy() : watcher_(new JuxIfcWatcherStdin()) {}

JuxIfcWatcherProxy::JuxIfcWatcherProxy(JuxIfcWatcher* watcher) : watcher_(watcher) {}

JuxIfcWatcherProxy::~JuxIfcWatcherProxy() { delete watcher_; }

CefRefPtr<CefListValue> JuxIfcWatcherProxy::watch() {
  return watcher_ ? watcher_->watch() : nullptr;
}

// The thread sleeps on the held watcher's wake pipe, not on the one the proxy inherits, so the
// call must be passed on to end the wait.
void JuxIfcWatcherProxy::interrupt() {
  if (watcher_) watcher_->interrupt();
}

// Standard input ------------------------------------------------------------------

JuxIfcWatcherStdin::JuxIfcWatcherStdin(int fd) : fd_(fd), at_end_(false) {}

JuxIfcWatcherStdin::~JuxIfcWatcherStdin() = default;

CefRefPtr<CefListValue> JuxIfcWatcherStdin::watch() {
  // A pipe or file at its end stays readable for ever: waiting on it again
  // would spin, so only an interruption ends this wait.
  if (at_end_) {
    WaitReadable(-1, -1);
    return nullptr;
  }
  if (!WaitReadable(fd_, -1)) return nullptr;

  char buffer[kReadBufferSize];
  const ssize_t count = read(fd_, buffer, sizeof(buffer));
  const bool tty = isatty(fd_) != 0;
  if (count == 0) {
    // A terminal's end of input (Ctrl-D) is one line's worth; it may go on.
    if (!tty) at_end_ = true;
    return nullptr;
  }
  if (count < 0) {
    if (errno != EINTR && errno != EAGAIN) {
      LOG(ERROR) << hox::LogPrefix("JuxIfcWatcherStdin", "watch") << " read failed: errno "
                 << errno;
      if (!tty) at_end_ = true;
    }
    return nullptr;
  }
  // The text is bounded by the count read: the buffer has no terminating
  // zero when the read filled it.
  const std::string text(buffer, static_cast<size_t>(count));
  if (tty) {
    JUX_TRACE("From stdin(tty) : %s", text.c_str());
  } else {
    JUX_TRACE("From stdin(file or a pipe) : %s", text.c_str());
    LOG(INFO) << hox::LogPrefix("JuxIfcWatcherStdin", "watch")
              << " From stdin(file or a pipe) : " << text;
  }
  return FrameAndParse(buffer, static_cast<size_t>(count));
}

// Command FIFO --------------------------------------------------------------------

const char JuxIfcWatcherPipe::kDefaultPath[] = "/data/qvn/webappmgr/cmd_fifo";

// On Linux, opening a FIFO for both reading and writing returns without waiting for a writer. A
// failed open is not final, since watch() tries again.
JuxIfcWatcherPipe::JuxIfcWatcherPipe(const std::string& path) : path_(path) {
  fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) JUX_TRACE("Error Opening fifo");
}

JuxIfcWatcherPipe::~JuxIfcWatcherPipe() {
  if (fd_ >= 0) {
    JUX_TRACE("Close fifo");
    LOG(INFO) << hox::LogPrefix("JuxIfcWatcherPipe", "~JuxIfcWatcherPipe")
              << " Destruction JuxIFWatcher : Close cmd_fifo";
    close(fd_);
  }
}

// After a failed reopen it returns an empty reference instead of looping here, so the command
// thread gets to test its run flag between tries.
CefRefPtr<CefListValue> JuxIfcWatcherPipe::watch() {
  if (fd_ < 0) {
    JUX_TRACE("Retry opneing fifo");
    LOG(INFO) << hox::LogPrefix("JuxIfcWatcherPipe", "watch") << " Retry opneing fifo";
    fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      JUX_TRACE("Error Reopening fifo");
      LOG(ERROR) << hox::LogPrefix("JuxIfcWatcherPipe", "watch") << " Error Reopening fifo";
      // The writer side has not made the FIFO yet; retrying at once would
      // only burn the processor.
      WaitReadable(-1, 1000);
      return nullptr;
    }
  }
  if (!WaitReadable(fd_, -1)) return nullptr;
  char buffer[kReadBufferSize];
  const ssize_t count = read(fd_, buffer, sizeof(buffer));
  if (count <= 0) return nullptr;
  // A command longer than one read, say 5000 bytes, needs at least three passes: the first two
  // return empty lists, and the third completes it.
  return FrameAndParse(buffer, static_cast<size_t>(count));
}

#undef JUX_TRACE
