/*
 * Carries one stream connection, TCP or local, on a thread of its own and reports results through
 * completions. After Create and start, the caller's connect, read and write record an operation in
 * Loop under its mutex and wake the thread through an eventfd. The thread then advances what is
 * pending without blocking, collects finished operations and runs their completions with the mutex
 * released. One read and one write may be pending at a time; Delete ends the thread and cancels
 * what is left.
 */
#include "DDPTransport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::atomic<uint32_t> g_transport_threads{0};

// A completion taken out of the loop's state, run without the lock.
struct Finished {
  enum Kind { kConnect, kIo } kind;
  DDPConnectCompletion connect;
  DDPIoCompletion io;
  VelmoraError error;
  size_t count;
};

// Must be called without the loop's mutex: a completion may call read, write or close, which lock
// it, and std::mutex cannot be locked twice by one thread.
void RunFinished(std::vector<Finished>& finished) {
  for (Finished& f : finished) {
    if (f.kind == Finished::kConnect) {
      f.connect(f.error);
    } else {
      f.io(f.error, f.count);
    }
  }
  // The completions (and what they hold) go here, still outside the lock.
  finished.clear();
}

}  // namespace

// State shared by the callers and the loop thread, guarded by mutex. It is apart from
// DDPTransportThread so that it can outlive that object when the last reference goes inside a
// completion.
struct DDPTransportThread::Loop {
  // One read or write under way. data points to the caller's memory, which has to stay valid until
  // the completion runs; done counts the bytes moved so far.
  struct Op {
    bool pending = false;
    uint8_t* data = nullptr;
    size_t count = 0;
    size_t done = 0;
    DDPIoCompletion completion;
  };

  std::mutex mutex;
  int epoll_fd = -1;
  int wake_fd = -1;
  int socket_fd = -1;
  uint32_t socket_type = 0;
  uint32_t family = 0;
  bool created = false;
  bool deleted = false;
  bool stopping = false;
  bool running = false;
  bool orphaned = false;  // the object went on this thread: the loop frees itself
  std::thread thread;
  std::thread::id thread_id;

  // Stays set from connect() until finish_connect(), also while a known result waits to be
  // delivered, and holds reads and writes back meanwhile.
  bool connecting = false;
  bool connected = false;
  bool connect_result = false;  // a connect completion waits to run
  VelmoraError connect_error = 0;
  DDPConnectCompletion connect_done;
  bool close_requested = false;
  // What a read or write meets while there is no connection: 30 before a
  // connection and after it broke, 14 after close.
  VelmoraError end_error = DAXERR_NOT_CONNECTED;
  bool registered = false;
  uint32_t registered_events = 0;
  Op reading;
  Op writing;

  // The eventfd keeps its count until it is read, so a wake that comes just before epoll_wait is
  // not lost, and several wakes fold into one.
  void wake() {
    if (wake_fd < 0) return;
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd, &one, sizeof one);
    (void)ignored;
  }

  // Clears op before the completion runs, so that the completion may issue the next read or write.
  // The count reported is what was moved, on an error too.
  void finish_op(Op& op, VelmoraError error, std::vector<Finished>& out) {
    Finished f{Finished::kIo, DDPConnectCompletion(), static_cast<DDPIoCompletion&&>(op.completion), error, op.done};
    op = Op();
    out.push_back(static_cast<Finished&&>(f));
  }

  void finish_connect(VelmoraError error, std::vector<Finished>& out) {
    Finished f{Finished::kConnect, static_cast<DDPConnectCompletion&&>(connect_done), DDPIoCompletion(), error, 0};
    connect_done = nullptr;
    connect_result = false;
    connecting = false;
    out.push_back(static_cast<Finished&&>(f));
  }

  void close_socket() {
    if (socket_fd < 0) return;
    // Taken out of the epoll set while the descriptor is still open; after the close its number
    // may belong to another file.
    if (registered && epoll_fd >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, socket_fd, nullptr);
    registered = false;
    registered_events = 0;
    ::close(socket_fd);
    socket_fd = -1;
    connected = false;
  }

  // Everything pending ends with error (close and Delete).
  void fail_all(VelmoraError error, std::vector<Finished>& out) {
    close_socket();
    end_error = error;
    if (connecting || connect_result) finish_connect(error, out);
    if (reading.pending) finish_op(reading, error, out);
    if (writing.pending) finish_op(writing, error, out);
  }

  // One step of every pending operation, without blocking.
  void progress(std::vector<Finished>& out) {
    // Handled first, so that nothing more is sent or received once close() was called.
    if (close_requested) {
      close_requested = false;
      fail_all(DAXERR_CANCELLED, out);
    }
    if (connecting && !connect_result && socket_fd >= 0) {
      // A connect under way makes the socket writable when it ends, well or badly; SO_ERROR then
      // tells which. The zero timeout keeps the loop from blocking under the lock.
      pollfd p{socket_fd, POLLOUT, 0};
      if (poll(&p, 1, 0) > 0) {
        int so_error = 0;
        socklen_t length = sizeof so_error;
        if (getsockopt(socket_fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) so_error = errno;
        if (so_error == 0) {
          connected = true;
          connect_result = true;
          connect_error = DAX_OK;
        } else {
          close_socket();
          end_error = DAXERR_NOT_CONNECTED;
          connect_result = true;
          connect_error = DAXERR_NOT_CONNECTED;
        }
      }
    }
    // Puts the connect completion ahead of any read or write finished in the same step. After a
    // failed connect, operations that waited for it end below with end_error.
    if (connect_result) finish_connect(connect_error, out);
    if (connecting) return;  // reads and writes wait for the connection
    if (writing.pending) {
      if (!connected) {
        finish_op(writing, end_error, out);
      } else {
        // Sends until all is taken or the socket is full; the rest waits for the next EPOLLOUT.
        // MSG_NOSIGNAL turns a broken connection into an error return, where SIGPIPE would by
        // default end the process.
        while (writing.done < writing.count) {
          ssize_t n = ::send(socket_fd, writing.data + writing.done, writing.count - writing.done,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            writing.done += static_cast<size_t>(n);
          } else if (n < 0 && errno == EINTR) {
            continue;
          } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
          } else {
            finish_op(writing, DAXERR_NOT_CONNECTED, out);
            break;
          }
        }
        // The pending check matters after an error above: finish_op has reset the operation, so
        // done and count are both 0 and would pass for a finished write. A write of 0 bytes ends
        // here at once.
        if (writing.pending && writing.done == writing.count) finish_op(writing, DAX_OK, out);
      }
    }
    if (reading.pending) {
      if (!connected) {
        finish_op(reading, end_error, out);
      } else {
        // A read finishes only when the full count has arrived: for 10 bytes, a recv of 4 leaves
        // done at 4, and a later one of 6 completes it. If the peer closes in between, it ends
        // with DAXERR_END_OF_FILE and the 4 bytes as its count.
        while (reading.done < reading.count) {
          ssize_t n = ::recv(socket_fd, reading.data + reading.done, reading.count - reading.done, MSG_DONTWAIT);
          if (n > 0) {
            reading.done += static_cast<size_t>(n);
          } else if (n == 0) {
            finish_op(reading, DAXERR_END_OF_FILE, out);
            break;
          } else if (errno == EINTR) {
            continue;
          } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
          } else {
            finish_op(reading, DAXERR_NOT_CONNECTED, out);
            break;
          }
        }
        if (reading.pending && reading.done == reading.count) finish_op(reading, DAX_OK, out);
      }
    }
  }

  // The socket is in the epoll set only while something waits on it, so a
  // peer that hung up does not wake an idle loop again and again.
  void update_interest() {
    if (socket_fd < 0 || epoll_fd < 0) return;
    uint32_t events = 0;
    if (connecting || (connected && writing.pending)) events |= EPOLLOUT;
    if (connected && reading.pending) events |= EPOLLIN;
    // epoll reports EPOLLHUP and EPOLLERR even for an empty event mask, so the socket is removed
    // from the set, not merely set to no events.
    if (events == 0) {
      if (registered) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, socket_fd, nullptr);
      registered = false;
      registered_events = 0;
      return;
    }
    if (registered && events == registered_events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = socket_fd;
    if (epoll_ctl(epoll_fd, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket_fd, &ev) == 0) {
      registered = true;
      registered_events = events;
    }
  }

  // Body of the loop thread: step under the lock, run completions without it, and sleep only when
  // a step finished nothing. stopping is looked at before each step, so a completion that destroys
  // the transport is the last round.
  void run() {
    g_transport_threads.fetch_add(1);
    std::vector<Finished> finished;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) break;
        progress(finished);
        update_interest();
      }
      if (!finished.empty()) {
        RunFinished(finished);
        continue;  // a completion may have issued the next operation
      }
      // Which descriptor woke the loop is not examined, because progress() tries everything
      // pending anyway.
      epoll_event events[4];
      int n = epoll_wait(epoll_fd, events, 4, -1);
      if (n < 0 && errno != EINTR) break;
      uint64_t drained = 0;
      // Resets the wake count. The eventfd is non-blocking, so this returns at once when only the
      // socket was ready. A wake arriving after this read costs one more round and loses nothing,
      // as callers change the state before they wake.
      ssize_t ignored = ::read(wake_fd, &drained, sizeof drained);
      (void)ignored;
    }
    bool free_self = false;
    {
      // An orphaned loop has no Delete() to come, so it cancels what is pending and closes the
      // descriptors itself. Otherwise both are left to Delete(), which joins this thread first.
      std::lock_guard<std::mutex> lock(mutex);
      free_self = orphaned;
      if (free_self) {
        fail_all(DAXERR_CANCELLED, finished);
        if (wake_fd >= 0) ::close(wake_fd);
        if (epoll_fd >= 0) ::close(epoll_fd);
        wake_fd = epoll_fd = -1;
      }
    }
    RunFinished(finished);
    g_transport_threads.fetch_sub(1);
    if (free_self) delete this;
  }

  // Call with mutex held: start() sets running and thread_id under it.
  bool on_loop_thread() const { return running && std::this_thread::get_id() == thread_id; }
};

DDPTransportThread::DDPTransportThread() : m_loop(new (std::nothrow) Loop) {}

DDPTransportThread::~DDPTransportThread() {
  if (m_loop) {
    std::unique_lock<std::mutex> lock(m_loop->mutex);
    if (m_loop->on_loop_thread()) {
      // The last reference went inside a completion: the thread cannot join
      // itself, so it ends after this completion and frees the loop.
      m_loop->stopping = true;
      m_loop->orphaned = true;
      m_loop->thread.detach();
      m_loop->wake();
      return;
    }
  }
  // The lock above has to be released by now, because Delete() takes the same mutex.
  Delete();
  delete m_loop;
}

// Accepts just two pairs: TCP with the inet family, or a local stream with the local family. Only
// the epoll set and the eventfd are made here; the socket comes with connect(). Nothing is stored
// in the loop until every step has succeeded, so a failed call may be repeated.
VelmoraError DDPTransportThread::Create(uint32_t socket_type, uint32_t family) {
  if (!m_loop) return DAXERR_OUT_OF_MEMORY;
  bool inet = socket_type == DAX_SOCKET_TYPE_TCP && family == DAX_SOCKET_FAMILY_INET;
  bool local = socket_type == DAX_SOCKET_TYPE_LOCAL_STREAM && family == DAX_SOCKET_FAMILY_LOCAL;
  if (!inet && !local) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(m_loop->mutex);
  if (m_loop->created || m_loop->deleted) return DAXERR_NOT_AVAILABLE;
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return DAXERR_OUT_OF_MEMORY;
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    ::close(epoll_fd);
    return DAXERR_OUT_OF_MEMORY;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    ::close(wake_fd);
    ::close(epoll_fd);
    return DAXERR_OUT_OF_MEMORY;
  }
  m_loop->epoll_fd = epoll_fd;
  m_loop->wake_fd = wake_fd;
  m_loop->socket_type = socket_type;
  m_loop->family = family;
  m_loop->created = true;
  return DAX_OK;
}

VelmoraError DDPTransportThread::start() {
  if (!m_loop) return DAXERR_OUT_OF_MEMORY;
  std::lock_guard<std::mutex> lock(m_loop->mutex);
  if (!m_loop->created || m_loop->deleted || m_loop->running) return DAXERR_NOT_AVAILABLE;
  try {
    // Started with the lock held, so the thread cannot take its first step before thread_id and
    // running are set.
    m_loop->thread = std::thread([loop = m_loop] { loop->run(); });
  } catch (...) {
    return DAXERR_OUT_OF_MEMORY;
  }
  m_loop->thread_id = m_loop->thread.get_id();
  m_loop->running = true;
  return DAX_OK;
}

// Ends the thread and then cancels whatever it left pending; those completions run on the calling
// thread. It works without start() too, and a repeated call finds nothing left to do. Inside a
// completion it is refused, since the thread would have to join itself.
VelmoraError DDPTransportThread::Delete() {
  if (!m_loop) return DAX_OK;
  std::vector<Finished> finished;
  {
    std::lock_guard<std::mutex> lock(m_loop->mutex);
    if (m_loop->on_loop_thread()) return DAXERR_NOT_AVAILABLE;
    m_loop->stopping = true;
    m_loop->wake();
  }
  // Joined without the lock, which the loop needs to see stopping and leave.
  if (m_loop->thread.joinable()) m_loop->thread.join();
  {
    std::lock_guard<std::mutex> lock(m_loop->mutex);
    m_loop->running = false;
    m_loop->fail_all(DAXERR_CANCELLED, finished);
    if (m_loop->wake_fd >= 0) ::close(m_loop->wake_fd);
    if (m_loop->epoll_fd >= 0) ::close(m_loop->epoll_fd);
    m_loop->wake_fd = -1;
    m_loop->epoll_fd = -1;
    m_loop->deleted = true;
  }
  RunFinished(finished);
  return DAX_OK;
}

// An error return means the completion will not run; once the call returns DAX_OK, the outcome
// comes through the completion, even when the socket could not be made. While a socket is still
// open a new connect is refused, also after the peer has ended the connection, so close() has to
// come first.
VelmoraError DDPTransportThread::connect(const DaxSockAddr& address, DDPConnectCompletion completion) {
  if (!m_loop) return DAXERR_OUT_OF_MEMORY;
  if (!completion) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(m_loop->mutex);
  if (!m_loop->created || m_loop->deleted) return DAXERR_NOT_AVAILABLE;
  if (address.family() != m_loop->family) return DAXERR_INVALID_ARG;
  if (m_loop->socket_fd >= 0 || m_loop->connecting || m_loop->connect_result) return DAXERR_NOT_AVAILABLE;
  sockaddr_storage storage{};
  socklen_t length = 0;
  int domain = 0;
  if (address.family() == DAX_SOCKET_FAMILY_INET) {
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port());
    in->sin_addr.s_addr = address.ip().network_order();
    length = sizeof *in;
    domain = AF_INET;
  } else {
    sockaddr_un* un = reinterpret_cast<sockaddr_un*>(&storage);
    un->sun_family = AF_UNIX;
    // set_local kept the path within sun_path, terminator included.
    memcpy(un->sun_path, address.path(), strlen(address.path()) + 1);
    length = sizeof *un;
    domain = AF_UNIX;
  }
  m_loop->connect_done = static_cast<DDPConnectCompletion&&>(completion);
  m_loop->connecting = true;
  // An earlier close() may have left DAXERR_CANCELLED here, which must not be reported for the new
  // connection.
  m_loop->end_error = DAXERR_NOT_CONNECTED;
  int fd = ::socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    m_loop->connect_result = true;
    m_loop->connect_error = DAXERR_NOT_CONNECTED;
    m_loop->wake();
    return DAX_OK;
  }
  if (domain == AF_INET) {
    int one = 1;
    // Sends small messages at once; otherwise TCP may hold them back until earlier data is
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length);
  // Even a connect that succeeds at once is only noted here, so the completion runs on the loop
  // thread and not inside this call.
  if (rc == 0) {
    m_loop->socket_fd = fd;
    m_loop->connected = true;
    m_loop->connect_result = true;
    m_loop->connect_error = DAX_OK;
  } else if (errno == EINPROGRESS || errno == EAGAIN) {
    m_loop->socket_fd = fd;
  } else {
    ::close(fd);
    m_loop->connect_result = true;
    m_loop->connect_error = DAXERR_NOT_CONNECTED;
  }
  m_loop->wake();
  return DAX_OK;
}

// Allowed from Create() on: before start() or while connecting, the read just waits. A null buffer
// is accepted only for a count of 0.
VelmoraError DDPTransportThread::read(void* buffer, size_t count, DDPIoCompletion completion) {
  if (!m_loop) return DAXERR_OUT_OF_MEMORY;
  if ((!buffer && count) || !completion) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(m_loop->mutex);
  if (!m_loop->created || m_loop->deleted || m_loop->reading.pending) return DAXERR_NOT_AVAILABLE;
  m_loop->reading.pending = true;
  m_loop->reading.data = static_cast<uint8_t*>(buffer);
  m_loop->reading.count = count;
  m_loop->reading.done = 0;
  m_loop->reading.completion = static_cast<DDPIoCompletion&&>(completion);
  m_loop->wake();
  return DAX_OK;
}

VelmoraError DDPTransportThread::write(const void* bytes, size_t count, DDPIoCompletion completion) {
  if (!m_loop) return DAXERR_OUT_OF_MEMORY;
  if ((!bytes && count) || !completion) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(m_loop->mutex);
  if (!m_loop->created || m_loop->deleted || m_loop->writing.pending) return DAXERR_NOT_AVAILABLE;
  m_loop->writing.pending = true;
  // The const is cast away only because Op serves both directions; progress() passes writing.data
  // to send, which does not change it.
  m_loop->writing.data = const_cast<uint8_t*>(static_cast<const uint8_t*>(bytes));
  m_loop->writing.count = count;
  m_loop->writing.done = 0;
  m_loop->writing.completion = static_cast<DDPIoCompletion&&>(completion);
  m_loop->wake();
  return DAX_OK;
}

// With the loop running this only leaves a request, and the pending completions come later on the
// loop thread with DAXERR_CANCELLED. Without it they run here, before the call returns.
void DDPTransportThread::close() {
  if (!m_loop) return;
  std::vector<Finished> finished;
  {
    std::lock_guard<std::mutex> lock(m_loop->mutex);
    if (m_loop->running && !m_loop->stopping) {
      // The loop closes the socket, so that no system call of its own meets
      // a descriptor closed (and perhaps reused) under it.
      m_loop->close_requested = true;
      m_loop->wake();
      return;
    }
    m_loop->fail_all(DAXERR_CANCELLED, finished);
  }
  RunFinished(finished);
}

// Ends the traffic but keeps the descriptor, which close() still has to release. A waiting read
// meets the end of the stream and finishes with DAXERR_END_OF_FILE, not DAXERR_CANCELLED as after
// close(). The lock keeps the loop from closing the descriptor during the call.
void DDPTransportThread::shutdown() {
  if (!m_loop) return;
  std::lock_guard<std::mutex> lock(m_loop->mutex);
  if (m_loop->socket_fd >= 0) ::shutdown(m_loop->socket_fd, SHUT_RDWR);
  m_loop->wake();
}

uint32_t DDPTransportThread::RunningThreads() { return g_transport_threads.load(); }
