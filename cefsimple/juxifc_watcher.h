// Watchers of the web-app manager's command text: standard input or the
// command FIFO. A watcher reads what arrived, cuts it into whole JSON values
// (objects written back to back, whatever lies between them) and parses
// them into a list of commands for the command thread.
//
// Threads: watch() runs on the command thread only; interrupt() may come
// from any thread.
#ifndef CEFSIMPLE_JUXIFC_WATCHER_H_
#define CEFSIMPLE_JUXIFC_WATCHER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "include/cef_values.h"

// Cuts a byte stream into top-level JSON values. A value split across reads
// is joined; text inside strings (a "}{" included) is left as it is. Blanks,
// line ends and commas between values are separators; any other text between
// values comes out as a value of its own, which then fails to parse.
class JuxIfcCommandFramer {
 public:
  // A value still open after this many bytes is dropped: a writer that never
  // closes its object must not grow the process without bound. The rest of
  // the dropped value is skipped up to the bracket that closes it (strings
  // and escapes followed as before), so that no text inside it, such as a
  // command quoted in one of its strings, is ever taken for a command.
  static const size_t kMaxValueBytes = 64 * 1024;

  JuxIfcCommandFramer();
  // Takes `length` bytes and returns the values they completed, in order.
  std::vector<std::string> Append(const char* data, size_t length);
  // Whether part of a value is waiting for more bytes.
  bool HasPending() const { return !pending_.empty() || skipping_; }

 private:
  void Reset();

  std::string pending_;
  int64_t depth_;       // open brackets of the value in pending_ (or skipped)
  bool in_string_;      // inside a JSON string of that value
  bool escaped_;        // the previous byte was a backslash in a string
  bool in_junk_;        // pending_ holds text that is no value
  bool skipping_;       // the rest of a dropped value is being skipped
};

// A source of commands.
class JuxIfcWatcher {
 public:
  JuxIfcWatcher();
  virtual ~JuxIfcWatcher();
  JuxIfcWatcher(const JuxIfcWatcher&) = delete;
  JuxIfcWatcher& operator=(const JuxIfcWatcher&) = delete;

  // Waits for text and answers the commands it completed: a list (possibly
  // empty), or an empty reference when nothing was read (end of input, an
  // interruption, a failed read). Command thread.
  virtual CefRefPtr<CefListValue> watch() = 0;
  // Makes the watch() that waits now, or the next one, return at once with
  // an empty reference. Any thread.
  virtual void interrupt();

 protected:
  // Waits until `fd` is readable (true), or until interrupt() or, with a
  // non-negative `timeout_ms`, the time-out (false). A negative `fd` waits
  // for the interruption alone.
  bool WaitReadable(int fd, int timeout_ms);
  // Frames `length` bytes read from a source and parses the values they
  // completed.
  CefRefPtr<CefListValue> FrameAndParse(const char* data, size_t length);

  // Size of one read.
  static const size_t kReadBufferSize = 2048;

 private:
  JuxIfcCommandFramer framer_;
  int wake_fds_[2];  // interrupt() writes a byte to [1]; WaitReadable reads [0]
};

// Hands the command thread the commands of the watcher it holds.
class JuxIfcWatcherProxy : public JuxIfcWatcher {
 public:
  // Holds a standard-input watcher.
  JuxIfcWatcherProxy();
  // Holds `watcher` and deletes it with itself.
  explicit JuxIfcWatcherProxy(JuxIfcWatcher* watcher);
  ~JuxIfcWatcherProxy() override;

  CefRefPtr<CefListValue> watch() override;
  void interrupt() override;

 private:
  JuxIfcWatcher* watcher_;
};

// Reads standard input: lines typed on a terminal, or the bytes of a pipe or
// file. At the end of a pipe or file it waits for interrupt() instead of
// reading again.
class JuxIfcWatcherStdin : public JuxIfcWatcher {
 public:
  // `fd` is standard input unless a test gives another descriptor.
  explicit JuxIfcWatcherStdin(int fd = 0);
  ~JuxIfcWatcherStdin() override;
  CefRefPtr<CefListValue> watch() override;

 private:
  const int fd_;
  bool at_end_;  // a pipe or file ended; command thread only
};

// Reads the command FIFO, held open for reading and writing so that it never
// ends while writers come and go. The writer side creates the FIFO.
class JuxIfcWatcherPipe : public JuxIfcWatcher {
 public:
  static const char kDefaultPath[];  // "/data/qvn/webappmgr/cmd_fifo"

  explicit JuxIfcWatcherPipe(const std::string& path = kDefaultPath);
  ~JuxIfcWatcherPipe() override;
  // Opens the FIFO again while it is not open, waiting a second between
  // tries.
  CefRefPtr<CefListValue> watch() override;

 private:
  const std::string path_;
  int fd_;
};

#endif  // CEFSIMPLE_JUXIFC_WATCHER_H_
