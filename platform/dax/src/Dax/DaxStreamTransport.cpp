/*
 * Moves bytes over one descriptor while letting another thread cancel the waiting. Send and Recv
 * first block in Wait, which polls the descriptor together with an eventfd, and then try the
 * transfer once, going back to Wait when it would block or was interrupted. Abort sets m_aborted
 * and makes the eventfd readable; neither is reset here, so the transport stays cancelled. Attach
 * must have succeeded before data can flow. The data ports share the same flag and eventfd, and
 * their calls are forwarded to an optional DaxDataPorts object.
 */
#include "DaxStreamTransport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <new>

namespace {

/// Bytes read per Recv: more than any iAP packet the probe or a link
/// expects at once, small enough to stay on the stack's side of the heap.
constexpr uint32_t kRecvBytes = 16384;

}  // namespace

DaxStreamTransport::DaxStreamTransport() : m_fd(-1), m_abort_event(-1), m_aborted(false) {}

DaxStreamTransport::~DaxStreamTransport() {
  // The data ports hold the abort descriptor and a pointer to m_aborted, so they go before the
  // descriptor is closed.
  m_dataports.reset();
  if (m_fd >= 0) ::close(m_fd);
  if (m_abort_event >= 0) ::close(m_abort_event);
}

VelmoraError DaxStreamTransport::Attach(int fd) {
  int flags = fcntl(fd, F_GETFL);
  // Non-blocking mode matters because poll may report readiness that is gone by the time of the
  // read or write; a blocking call would then hang where Abort cannot wake it.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(fd);
    return DAXERR_OUT_OF_MEMORY;
  }
  m_abort_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_abort_event < 0) {
    ::close(fd);
    return DAXERR_OUT_OF_MEMORY;
  }
  // Stored last: on the failures above m_fd is still -1, and the destructor does not close fd
  // again.
  m_fd = fd;
  return DAX_OK;
}

void DaxStreamTransport::PutText(ctli_params* value, const char* text) {
  // One byte is kept back for the terminator, and a null text becomes an empty one.
  size_t length = text ? strnlen(text, kCtliParamsSize - 1) : 0;
  if (length) memcpy(value->text, text, length);
  value->text[length] = '\0';
}

VelmoraError DaxStreamTransport::Wait(short events) {
  for (;;) {
    // Checked before polling so that a call started after Abort returns without waiting.
    if (m_aborted.load()) return DAXERR_CANCELLED;
    struct pollfd fds[2] = {{m_fd, events, 0}, {m_abort_event, POLLIN, 0}};
    // No timeout: the wait ends through the descriptor, the eventfd or an error.
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return DAXERR_NOT_CONNECTED;
    }
    if (m_aborted.load() || (fds[1].revents & POLLIN)) return DAXERR_CANCELLED;
    if (fds[0].revents & POLLNVAL) return DAXERR_NOT_CONNECTED;
    // Readable, writable, or hung up / failed: the read or write that
    // follows tells which.
    if (fds[0].revents) return DAX_OK;
  }
}

// May send only part of the data. The caller must look at *sent and call again with the rest.
VelmoraError DaxStreamTransport::Send(const uint8_t* data, size_t size, size_t* sent) {
  if (!sent || (!data && size)) return DAXERR_INVALID_ARG;
  *sent = 0;
  // An empty send succeeds at once, without waiting and even after Abort.
  if (size == 0) return DAX_OK;
  for (;;) {
    VelmoraError err = Wait(POLLOUT);
    if (err) return err;
    // A closed socket peer must not raise SIGPIPE in the engine: send()
    // with MSG_NOSIGNAL on sockets, write() on the pseudo-terminal.
    ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL);
    // send() fails with ENOTSOCK on a descriptor that is not a socket, which is how the
    // pseudo-terminal is recognised on each call.
    if (n < 0 && errno == ENOTSOCK) n = ::write(m_fd, data, size);
    if (n > 0) {
      *sent = static_cast<size_t>(n);
      return DAX_OK;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return DAXERR_NOT_CONNECTED;
  }
}

VelmoraError DaxStreamTransport::Recv(DaxArray<uint8_t>& chunk) {
  for (;;) {
    VelmoraError err = Wait(POLLIN);
    if (err) return err;
    // The array is grown to the full read size first and cut to the bytes received afterwards. A
    // failed read leaves it empty.
    if (chunk.resize(kRecvBytes) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    ssize_t n = ::read(m_fd, chunk.data(), kRecvBytes);
    if (n > 0) {
      chunk.resize(static_cast<uint32_t>(n));
      return DAX_OK;
    }
    chunk.resize(0);
    // Zero bytes from a readable stream means the other side closed it.
    if (n == 0) return DAXERR_NOT_CONNECTED;
    if (errno == EAGAIN || errno == EINTR) continue;
    // EIO is a pseudo-terminal whose other side hung up; every other
    // failure of an established stream ends it as well.
    return DAXERR_NOT_CONNECTED;
  }
}

VelmoraError DaxStreamTransport::Abort() {
  // The flag is set before the eventfd is written, so a thread woken by the write already sees it.
  m_aborted.store(true);
  uint64_t one = 1;
  // An eventfd takes exactly eight bytes. The result can be ignored: the descriptor is
  // non-blocking, and a write refused because the counter is full means it is already readable.
  ssize_t ignored = ::write(m_abort_event, &one, sizeof one);
  (void)ignored;
  return DAX_OK;
}

// The connected socket is handed to the caller, who must close it. It stays in blocking mode and
// is not tied to Abort.
VelmoraError DaxStreamTransport::OpenAudio(int* fd) {
  if (!fd) return DAXERR_INVALID_ARG;
  if (m_audio_socket.empty()) return DAXERR_NOT_IMPLEMENTED;
  struct sockaddr_un where;
  memset(&where, 0, sizeof where);
  where.sun_family = AF_UNIX;
  if (m_audio_socket.size() >= sizeof where.sun_path) return DAXERR_INVALID_ARG;
  memcpy(where.sun_path, m_audio_socket.c_str(), m_audio_socket.size());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return DAXERR_OUT_OF_MEMORY;
  while (::connect(s, reinterpret_cast<const struct sockaddr*>(&where), sizeof where) != 0) {
    if (errno != EINTR) {
      ::close(s);
      return DAXERR_NOT_CONNECTED;
    }
  }
  *fd = s;
  return DAX_OK;
}

VelmoraError DaxStreamTransport::OpenDataPorts(const char* directory, const char* list) {
  if (!directory || !*directory || !list || !*list) return DAXERR_INVALID_ARG;
  // Built in a local pointer and moved to the member only once Open succeeds, so a failure keeps
  // any data ports opened earlier.
  std::unique_ptr<DaxDataPorts> ports(new (std::nothrow) DaxDataPorts(m_abort_event, &m_aborted));
  if (!ports) return DAXERR_OUT_OF_MEMORY;
  VelmoraError err = ports->Open(directory, list);
  if (err) return err;
  m_dataports = std::move(ports);
  return DAX_OK;
}

VelmoraError DaxStreamTransport::DataPort_Select(ctli_dataport_transit* entries, uint32_t count) {
  return m_dataports ? m_dataports->Select(entries, count) : DAXERR_NOT_IMPLEMENTED;
}

VelmoraError DaxStreamTransport::DataPort_Send(uint16_t port, const void* data, size_t size, size_t* sent) {
  return m_dataports ? m_dataports->Send(port, data, size, sent) : DAXERR_NOT_IMPLEMENTED;
}

VelmoraError DaxStreamTransport::DataPort_Recv(uint16_t port, void* buffer, size_t size, size_t* received) {
  return m_dataports ? m_dataports->Recv(port, buffer, size, received) : DAXERR_NOT_IMPLEMENTED;
}

VelmoraError DaxStreamTransport::DataPort_Cancel(uint16_t port) {
  return m_dataports ? m_dataports->Cancel(port) : DAXERR_NOT_IMPLEMENTED;
}

VelmoraError DaxStreamTransport::DataPort_Enable(uint16_t port) {
  return m_dataports ? m_dataports->Enable(port) : DAXERR_NOT_IMPLEMENTED;
}
