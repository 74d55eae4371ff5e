/*
 * Opens a connected stream socket, wraps it in a transport and reports that transport's
 * parameters. Both open functions check their arguments, connect a blocking socket, allocate the
 * object and pass both to Finish, which attaches the descriptor and hands the transport to the
 * caller. Ownership of the descriptor moves along that path: the open function closes it when
 * connecting fails, and from Finish on it is closed there, by Attach or by the transport's
 * destructor.
 */
#include "DaxSocketTransport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <new>

namespace {

/// Connects fd to address, retrying on EINTR: 0 or 30.
VelmoraError ConnectTo(int fd, const struct sockaddr* address, socklen_t length) {
  // The descriptor is still blocking here, because Attach sets O_NONBLOCK only later; connect
  // therefore waits for the outcome instead of returning EINPROGRESS.
  while (::connect(fd, address, length) != 0) {
    if (errno != EINTR) return DAXERR_NOT_CONNECTED;
  }
  return DAX_OK;
}

}  // namespace

VelmoraError DaxSocketTransport::Finish(DaxSocketTransport* transport, int fd, DaxTransport** out) {
  if (!transport) {
    ::close(fd);
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraError err = transport->Attach(fd);
  if (err) {
    // Attach has already closed fd and left m_fd at -1, so deleting the transport does not close
    // it a second time.
    delete transport;
    return err;
  }
  *out = transport;
  return DAX_OK;
}

VelmoraError DaxSocketTransport::OpenBluetooth(const uint8_t address[6], const char* adapter, const char* socket_path,
                                               DaxTransport** out) {
  if (!address || !socket_path || !out) return DAXERR_INVALID_ARG;
  struct sockaddr_un where;
  memset(&where, 0, sizeof where);
  where.sun_family = AF_UNIX;
  size_t length = strlen(socket_path);
  // The path must be shorter than sun_path: the memset above supplies the terminating zero that
  // memcpy does not copy.
  if (length == 0 || length >= sizeof where.sun_path) return DAXERR_INVALID_ARG;
  memcpy(where.sun_path, socket_path, length);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return DAXERR_OUT_OF_MEMORY;
  if (ConnectTo(fd, reinterpret_cast<const struct sockaddr*>(&where), sizeof where) != DAX_OK) {
    ::close(fd);
    return DAXERR_NOT_CONNECTED;
  }
  DaxSocketTransport* transport = new (std::nothrow) DaxSocketTransport(CTLI_PROTOCOL_BLUETOOTH);
  // A failed allocation is not handled here; Finish receives the null pointer, closes fd and
  // returns the error.
  if (transport) {
    memcpy(transport->m_address, address, sizeof transport->m_address);
    transport->m_adapter = adapter ? adapter : "";
  }
  return Finish(transport, fd, out);
}

VelmoraError DaxSocketTransport::OpenWifi(uint16_t port, DaxTransport** out) {
  // Port 0 names no listener to connect to, so it is refused before a socket is made.
  if (!out || port == 0) return DAXERR_INVALID_ARG;
  struct sockaddr_in where;
  memset(&where, 0, sizeof where);
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return DAXERR_OUT_OF_MEMORY;
  if (ConnectTo(fd, reinterpret_cast<const struct sockaddr*>(&where), sizeof where) != DAX_OK) {
    ::close(fd);
    return DAXERR_NOT_CONNECTED;
  }
  return Finish(new (std::nothrow) DaxSocketTransport(CTLI_PROTOCOL_WIFI), fd, out);
}

VelmoraError DaxSocketTransport::GetParam(CTLI_PARAM id, ctli_params* value) {
  if (!value) return DAXERR_INVALID_ARG;
  // The protocol is answered for both kinds of transport; everything below this block is for
  // Bluetooth only.
  if (id == CTLI_PARAM_PROTOCOL) {
    value->u32 = m_protocol;
    return DAX_OK;
  }
  if (m_protocol != CTLI_PROTOCOL_BLUETOOTH) return DAXERR_NOT_IMPLEMENTED;
  if (id == CTLI_PARAM_BLUETOOTH_BT_ADDRESS) {
    memcpy(value->bytes, m_address, sizeof m_address);
    return DAX_OK;
  }
  // An adapter name that was null or empty at opening is reported as not implemented rather than
  // as empty text.
  if (id == CTLI_PARAM_BLUETOOTH_ADAPTER_NAME && !m_adapter.empty()) {
    PutText(value, m_adapter.c_str());
    return DAX_OK;
  }
  return DAXERR_NOT_IMPLEMENTED;
}
