// Reader of one named pipe through which browser processes report to the
// browser service. The handler creates the pipe, reads it on a thread of its
// own, cuts what it reads into framed messages and hands each message to
// on_data_changed_.
//
// Framing: a message is a JSON text that contains {"data": and }} and is
// followed by the five characters "-END-". Writers put several messages into
// the pipe in quick succession, so one read may hold several messages, and a
// long message may be split across reads; the bytes behind the last "-END-"
// of a read are kept and joined with the next read. A writer that dies in
// mid-message leaves a torn start that the next read joins to another
// writer's message: when the framed text is no JSON object, the text from
// the next {"data": on is read alone, so the whole message behind the torn
// one is not lost.

#ifndef CEFSIMPLE_HOX_FIFO_READ_HANDLER_H_
#define CEFSIMPLE_HOX_FIFO_READ_HANDLER_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace fifo {

class FifoReadHandler {
 public:
  // Receives each framed message. The first text is always empty (kept for
  // the owners' bound member functions), the second is the message without
  // its "-END-". Called on the reader thread only.
  using DataChangedCallback =
      std::function<void(const std::string& key, const std::string& message)>;

  static const char kDefaultFifoPathForInstances[];       // "/tmp/fifo_io"
  static const char kDefaultFifoPathForBrowserService[];  // "/tmp/fifo_io_bs"
  static const char kProcessId[];             // "processId"
  static const char kProcessStatus[];         // "processStatus"
  static const char kProcessStatusStart[];    // "start"
  static const char kProcessStatusActive[];   // "active"
  static const char kProcessStatusShutdown[]; // "shutdown"

  // Size of the one read buffer; a read takes at most kReadBufferSize - 1
  // bytes.
  static constexpr std::size_t kReadBufferSize = 1024;
  // Bytes without any "-END-" that the handler keeps waiting for the end of
  // a message. A writer that never frames its output cannot make the service
  // grow without bound: past this size the pending bytes are dropped.
  static constexpr std::size_t kMaxPendingBytes = 64 * 1024;
  // Pause of the reader thread after each read, so that messages written in
  // quick succession arrive together.
  static constexpr int kReadPauseMillis = 30;
  // Longest wait for data before the reader looks at its running flag again.
  static constexpr int kPollMillis = 250;

  FifoReadHandler();
  // Stops the reader thread if it runs, then closes the pipe.
  ~FifoReadHandler();

  FifoReadHandler(const FifoReadHandler&) = delete;
  FifoReadHandler& operator=(const FifoReadHandler&) = delete;

  // Creates the named pipe at path, writable only by the service's own user
  // and group (0660), and opens it for reading. An existing pipe at the path
  // is replaced; any other kind of file there (regular file, symbolic link,
  // directory) is refused and left alone. Returns 0 on success, -1 when the
  // pipe could not be created or opened (the reason is logged); the handler
  // then reads nothing. Call before Start, from the owning thread.
  int Init(const std::string& path);

  // Starts the reader thread. Returns 0 on success, else an errno value.
  int Start();

  // Stops the reader thread and waits for it; afterwards on_data_changed_ is
  // empty and never called again. The pipe stays open until destruction.
  // Returns 0. Not to be called from on_data_changed_ (the reader cannot
  // join itself; it only leaves its loop then).
  int Stop();

  // Watches the pipe path for modifications with inotify. Nothing reads the
  // watch; kept for tools that want to observe the pipe.
  void CreateWatcher();

  // Cuts one read's text, joined with what the previous read left pending,
  // into messages and hands each complete one to on_data_changed_. Runs on
  // the reader thread; public so that the framing can be exercised without a
  // pipe.
  void MsgParse(const std::string& text);

  // Bytes received after the last "-END-", waiting for the rest of their
  // message. Reader thread only.
  const std::string& pending() const { return pending_; }

  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

  // Set by the owner before Start; read by the reader thread.
  DataChangedCallback on_data_changed_;

 private:
  void InternalThreadEntry();
  // One blocking read of the pipe, cut into messages.
  void onFifoMsgFilled();
  void DeliverPiece(const std::string& framed);
  // The framed text itself when it reads as a JSON object, else the part
  // from the first later {"data": that does; unchanged when none does.
  static std::string Resynchronise(const std::string& piece);

  char buffer_[kReadBufferSize];
  std::string pending_;
  std::string path_;
  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> running_{false};
  int inotify_fd_ = -1;
  int watch_fd_ = -1;
};

}  // namespace fifo

#endif  // CEFSIMPLE_HOX_FIFO_READ_HANDLER_H_
