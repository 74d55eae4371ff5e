#include "fifo_read_handler.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "include/base/cef_logging.h"
#include "include/cef_parser.h"
#include "include/cef_values.h"

namespace fifo {

const char FifoReadHandler::kDefaultFifoPathForInstances[] = "/tmp/fifo_io";
const char FifoReadHandler::kDefaultFifoPathForBrowserService[] =
    "/tmp/fifo_io_bs";
const char FifoReadHandler::kProcessId[] = "processId";
const char FifoReadHandler::kProcessStatus[] = "processStatus";
const char FifoReadHandler::kProcessStatusStart[] = "start";
const char FifoReadHandler::kProcessStatusActive[] = "active";
const char FifoReadHandler::kProcessStatusShutdown[] = "shutdown";

namespace {

const char kEndMarker[] = "-END-";
const std::size_t kEndMarkerLength = sizeof(kEndMarker) - 1;
const char kDataMarker[] = "{\"data\":";
const char kCloseMarker[] = "}}";

// Only the service's user and group may write page state or process status:
// another user must not be able to feed the service forged reports.
const mode_t kFifoMode = 0660;

std::string ErrnoText(int error) {
  return std::string(std::strerror(error));
}

}  // namespace

FifoReadHandler::FifoReadHandler() {
  std::memset(buffer_, 0, sizeof(buffer_));
  LOG(INFO) << "FifoReadHandler";
}

FifoReadHandler::~FifoReadHandler() {
  LOG(INFO) << "~FifoReadHandler";
  if (running_.load() || reader_.joinable()) Stop();
  if (fd_ >= 0 && !reader_.joinable()) {
    LOG(INFO) << "~FifoReadHandler" << " close fd";
    close(fd_);
    fd_ = -1;
  }
  if (watch_fd_ >= 0) inotify_rm_watch(inotify_fd_, watch_fd_);
  if (inotify_fd_ >= 0) close(inotify_fd_);
}

int FifoReadHandler::Init(const std::string& path) {
  LOG(INFO) << "Init";
  path_ = path;

  struct stat existing;
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISFIFO(existing.st_mode)) {
      // Someone else's file (or a link planted in /tmp) is never removed or
      // written through; the service goes on without this pipe.
      LOG(ERROR) << "Init refused: " << path
                 << " exists and is not a named pipe";
      return -1;
    }
    // An old pipe is recreated so that owner and mode are ours.
    if (unlink(path.c_str()) != 0) {
      LOG(ERROR) << "Init refused: cannot replace the named pipe " << path
                 << ": " << ErrnoText(errno);
      return -1;
    }
  }

  const int mknod_ret = mknod(path.c_str(), S_IFIFO | kFifoMode, 0);
  LOG(INFO) << "mknod's ret: " << mknod_ret << " Path: " << path;
  if (mknod_ret != 0) {
    LOG(ERROR) << "Init: cannot create the named pipe " << path << ": "
               << ErrnoText(errno);
    return -1;
  }

  // O_RDWR keeps a writer end open of our own, so reads block instead of
  // returning end-of-file whenever the last browser process closes the pipe.
  fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) {
    LOG(ERROR) << "OPEN ERROR " << path << ": " << ErrnoText(errno);
    return -1;
  }
  struct stat opened;
  if (fstat(fd_, &opened) != 0 || !S_ISFIFO(opened.st_mode)) {
    // The path was swapped between creation and open.
    LOG(ERROR) << "OPEN ERROR " << path << " is not the pipe we created";
    close(fd_);
    fd_ = -1;
    return -1;
  }
  // The process umask may have taken group bits away at creation.
  fchmod(fd_, kFifoMode);
  return 0;
}

int FifoReadHandler::Start() {
  if (reader_.joinable()) return 0;
  running_.store(true);
  try {
    reader_ = std::thread(&FifoReadHandler::InternalThreadEntry, this);
  } catch (const std::system_error& e) {
    running_.store(false);
    LOG(ERROR) << "Start: cannot start the reader thread: " << e.what();
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  return 0;
}

int FifoReadHandler::Stop() {
  LOG(INFO) << "Stop";
  running_.store(false);
  if (fd_ >= 0) {
    // A zero byte wakes a reader blocked in read(); the reader's text ends at
    // it, so it never reaches the cutting.
    const char wake = '\0';
    if (write(fd_, &wake, 1) != 1) {
      // The reader still wakes within kPollMillis and sees the flag clear,
      // so it can be joined all the same.
      LOG(ERROR) << "Stop" << " failed to write to fifo";
    }
  }
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) {
    reader_.join();
    LOG(INFO) << "Stop " << static_cast<const void*>(this)
              << " thread end :" << 0;
    on_data_changed_ = nullptr;
  }
  LOG(INFO) << "Stop" << " Out";
  return 0;
}

void FifoReadHandler::CreateWatcher() {
  LOG(INFO) << "CreateWatcher";
  inotify_fd_ = inotify_init1(IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    perror("inotify_init fail");
    return;
  }
  watch_fd_ = inotify_add_watch(inotify_fd_, path_.c_str(), IN_MODIFY);
}

void FifoReadHandler::InternalThreadEntry() {
  LOG(INFO) << "InternalThreadEntry " << static_cast<const void*>(this);
  while (running_.load()) {
    onFifoMsgFilled();
    if (!running_.load()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kReadPauseMillis));
  }
  LOG(INFO) << "InternalThreadEntry " << static_cast<const void*>(this)
            << " out";
}

void FifoReadHandler::onFifoMsgFilled() {
  std::memset(buffer_, 0, sizeof(buffer_));
  if (fd_ < 0) return;
  // Waiting in poll rather than in read lets the thread notice a Stop even
  // when its wake-up byte could not be written.
  struct pollfd readable = {fd_, POLLIN, 0};
  if (poll(&readable, 1, kPollMillis) <= 0) return;
  const ssize_t count = read(fd_, buffer_, kReadBufferSize - 1);
  if (!running_.load() || count <= 0) return;
  buffer_[count] = '\0';
  // A zero byte inside the data (the wake-up byte of Stop) ends the text.
  const std::string text(buffer_, strnlen(buffer_, static_cast<size_t>(count)));
  if (text.empty()) return;
  LOG(INFO) << " READ BUF: " << text << " Leng: " << count;
  MsgParse(text);
}

void FifoReadHandler::MsgParse(const std::string& text) {
  LOG(INFO) << "MsgParse";
  LOG(INFO) << "MSG: " << text;
  std::string joined;
  joined.swap(pending_);
  joined += text;

  std::size_t start = 0;
  std::size_t end = joined.find(kEndMarker, start);
  while (end != std::string::npos) {
    DeliverPiece(joined.substr(start, end - start));
    start = end + kEndMarkerLength;
    end = joined.find(kEndMarker, start);
  }

  pending_ = joined.substr(start);
  if (pending_.size() > kMaxPendingBytes) {
    LOG(ERROR) << "MsgParse dropped " << pending_.size()
               << " bytes without \"-END-\"";
    pending_.clear();
  }
}

namespace {

bool IsJsonObject(const std::string& text) {
  CefRefPtr<CefValue> value = CefParseJSON(text, JSON_PARSER_RFC);
  return value && value->GetType() == VTYPE_DICTIONARY;
}

}  // namespace

std::string FifoReadHandler::Resynchronise(const std::string& piece) {
  // A writer that died in mid-message leaves its torn start in front of the
  // next writer's whole message; the two are read as one text, which no
  // reader understands. A message starts at {"data":, so the text from the
  // next start on is tried alone, until one reads or none is left.
  std::size_t start = 0;
  while (!IsJsonObject(piece.substr(start))) {
    const std::size_t next = piece.find(kDataMarker, start + 1);
    if (next == std::string::npos) return piece;  // reported as it is
    LOG(ERROR) << "MsgParse dropped " << next - start
               << " bytes of a torn message in front of the next message";
    start = next;
  }
  return piece.substr(start);
}

void FifoReadHandler::DeliverPiece(const std::string& framed) {
  const std::string piece = Resynchronise(framed);
  if (piece.find(kDataMarker) == std::string::npos ||
      piece.find(kCloseMarker) == std::string::npos) {
    LOG(ERROR) << ">>Abnormal string<<";
    return;
  }
  if (!on_data_changed_) {
    LOG(INFO) << "on_data_changed_ is nullptr";
    return;
  }
  const std::string key;
  on_data_changed_(key, piece);
}

}  // namespace fifo
