/*
 * Opens outgoing HTTP connections and runs a request and its response over them, in such a way
 * that one call from another thread can end them all. DecodeURL turns a URL into a numeric
 * address, RequestStart connects to it, Request does the exchange and Release ends the connection.
 * The tracker's Impl holds the time-outs, the cancelled flag and the set of live connections; each
 * connection points back to it, so the tracker must outlive its connections. The flag is never
 * cleared: after Cancel a tracker starts nothing more.
 */
#include "DaxHTTPConnectionTracker.h"

#include <string.h>
#include <strings.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <istream>
#include <mutex>
#include <new>
#include <set>
#include <string>

namespace {

// Waits on a peer are cut into slices this long so that a Cancel is seen
// within twice that even where closing the socket wakes nobody (a connect
// in progress).
constexpr int kTrackerCancelSliceMs = 40;

}  // namespace

struct DaxHTTPConnectionTracker::Impl {
  // The time-outs are atomic and stay outside the mutex: a setter may run beside an exchange,
  // which has read its values already, so the change counts from the next RequestStart or Request.
  std::atomic<uint32_t> connect_ms{30000};
  std::atomic<uint32_t> receive_ms{30000};
  std::atomic<uint32_t> send_ms{30000};
  std::mutex mutex;  // guards cancelled and live
  bool cancelled = false;
  // Holds plain pointers it does not own. Release takes a connection out before freeing it, so
  // that Cancel never walks onto a deleted one.
  std::set<DaxHTTPConnection::Impl*> live;
};

struct DaxHTTPConnection::Impl {
  DaxHTTPConnectionTracker::Impl* tracker;
  // Copies of a Poco socket share one implementation, so a shutdown through this handle also
  // reaches the copies that RequestStart and the session in Request work with.
  Poco::Net::StreamSocket socket;
};

namespace {

// Registers a connection with its tracker so that Cancel can shut its
// socket down; false when the tracker is cancelled already.
bool TrackerAdmit(DaxHTTPConnectionTracker::Impl* tracker, DaxHTTPConnection::Impl* connection) {
  // Test and insert share one lock: a Cancel comes either before them, and the connection is
  // refused, or after them, and finds it in the set.
  std::lock_guard<std::mutex> lock(tracker->mutex);
  if (tracker->cancelled) return false;
  tracker->live.insert(connection);
  return true;
}

// Waits for a Cancel that is walking the set. Erasing a connection that was never admitted does
// nothing, which the refusal path of RequestStart relies on.
void TrackerForget(DaxHTTPConnectionTracker::Impl* tracker, DaxHTTPConnection::Impl* connection) {
  std::lock_guard<std::mutex> lock(tracker->mutex);
  tracker->live.erase(connection);
}

bool TrackerCancelled(DaxHTTPConnectionTracker::Impl* tracker) {
  std::lock_guard<std::mutex> lock(tracker->mutex);
  return tracker->cancelled;
}

bool ParsePortText(const char* text, size_t length, uint16_t* port) {
  // At most five digits keep value below 100000, so it cannot overflow. "00080" reads as 80; "0"
  // and "65536" are refused below.
  if (length == 0 || length > 5) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

VelmoraError DaxHTTPConnectionTracker::Create(DaxHTTPConnectionTracker** out) {
  if (!out) return DAXERR_INVALID_ARG;
  *out = nullptr;
  Impl* impl = new (std::nothrow) Impl;
  if (!impl) return DAXERR_OUT_OF_MEMORY;
  DaxHTTPConnectionTracker* tracker = new (std::nothrow) DaxHTTPConnectionTracker(impl);
  if (!tracker) {
    delete impl;
    return DAXERR_OUT_OF_MEMORY;
  }
  *out = tracker;
  return DAX_OK;
}

DaxHTTPConnectionTracker::~DaxHTTPConnectionTracker() { delete m_impl; }

// Cancel wakes blocked exchanges but does not wait for their threads, so every connection must
// have been released before this call.
void DaxHTTPConnectionTracker::Delete() {
  Cancel();
  delete this;
}

void DaxHTTPConnectionTracker::SetConnectTimeout(uint32_t ms) {
  // Zero leaves the present value in force, here and in the two setters below.
  if (ms) m_impl->connect_ms = ms;
}
void DaxHTTPConnectionTracker::SetReceiveTimeout(uint32_t ms) {
  if (ms) m_impl->receive_ms = ms;
}
void DaxHTTPConnectionTracker::SetSendTimeout(uint32_t ms) {
  if (ms) m_impl->send_ms = ms;
}

// Flag and walk sit under one lock, so no connection can join or be freed halfway. Sockets are
// shut down here and not closed: closing stays with Release, on the side of the thread that uses
// the connection.
void DaxHTTPConnectionTracker::Cancel() {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  m_impl->cancelled = true;
  for (DaxHTTPConnection::Impl* connection : m_impl->live) {
    try {
      // A shut-down socket ends a blocked receive or send at once.
      connection->socket.shutdown();
    } catch (const Poco::Exception&) {
      // Not connected yet: the connect loop sees the flag.
    }
  }
}

VelmoraError DaxHTTPConnectionTracker::DecodeURL(const char* url, DaxSocketAddress* address, DaxString* host,
                                                 DaxString* path) {
  if (!url || !address || !host || !path) return DAXERR_INVALID_ARG;
  // Only plain http: the head unit sends its requests nowhere else.
  if (strncasecmp(url, "http://", 7) != 0) return DAXERR_INVALID_ARG;
  const char* authority = url + 7;
  size_t authority_length = strcspn(authority, "/?#");
  const char* rest = authority + authority_length;
  // An '@' would put user data in front of the host; such URLs are refused instead of being split
  // further.
  if (authority_length == 0 || memchr(authority, '@', authority_length)) return DAXERR_INVALID_ARG;
  for (size_t i = 0; i < authority_length; ++i)
    if (static_cast<unsigned char>(authority[i]) <= ' ' || authority[i] == 0x7f) return DAXERR_INVALID_ARG;

  std::string literal;
  // Stays 80 when the authority names no port.
  uint16_t port = 80;
  const char* port_text = nullptr;
  if (authority[0] == '[') {
    const char* close = static_cast<const char*>(memchr(authority, ']', authority_length));
    if (!close) return DAXERR_INVALID_ARG;
    literal.assign(authority + 1, close);
    const char* after = close + 1;
    if (after < rest) {
      if (*after != ':') return DAXERR_INVALID_ARG;
      port_text = after + 1;
    }
  } else {
    const char* colon = static_cast<const char*>(memchr(authority, ':', authority_length));
    literal.assign(authority, colon ? colon : rest);
    if (colon) port_text = colon + 1;
  }
  // A colon with nothing behind it arrives here as length 0 and is refused; it does not fall back
  // to 80.
  if (port_text && !ParsePortText(port_text, static_cast<size_t>(rest - port_text), &port)) return DAXERR_INVALID_ARG;
  if (strcasecmp(literal.c_str(), "localhost") == 0) literal = "127.0.0.1";
  Poco::Net::IPAddress ip;
  // Besides "localhost", mapped above, just numeric addresses pass; any other host name ends here.
  if (!Poco::Net::IPAddress::tryParse(literal, ip)) return DAXERR_INVALID_ARG;
  std::string numeric = ip.toString();
  if (numeric.size() >= sizeof(address->host)) return DAXERR_INVALID_ARG;

  if (*rest == '#') rest = "";
  std::string path_text;
  const char* fragment = strchr(rest, '#');
  path_text.assign(rest, fragment ? fragment : rest + strlen(rest));
  for (char c : path_text)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return DAXERR_INVALID_ARG;
  // The rest starts with '/', '?' or '#' or is empty, so these two cases are the ones that lack
  // the leading slash a request target needs.
  if (path_text.empty() || path_text[0] == '?') path_text.insert(0, "/");

  // Every step that can fail works on local strings, so an error leaves all three outputs as the
  // caller had them.
  DaxString host_text;
  DaxString path_out;
  VelmoraError err = host_text.append(authority, authority_length);
  if (!err) err = path_out.assign(path_text.c_str());
  if (err) return err;
  memcpy(address->host, numeric.c_str(), numeric.size() + 1);
  address->port = port;
  host->swap(host_text);
  path->swap(path_out);
  return DAX_OK;
}

// Connects without blocking and waits in short slices, looking at the cancelled flag between them.
// On success the caller owns the connection and must end it with Release; on failure the output,
// if given, is null unless flags were set.
VelmoraError DaxHTTPConnectionTracker::RequestStart(DaxHTTPConnection** out, const DaxSocketAddress& address,
                                                    uint32_t flags) {
  if (!out || flags) return DAXERR_INVALID_ARG;
  *out = nullptr;
  // The parser below reads up to a terminator, so one must lie within the array.
  if (!memchr(address.host, '\0', sizeof(address.host))) return DAXERR_INVALID_ARG;
  Poco::Net::IPAddress ip;
  if (!Poco::Net::IPAddress::tryParse(address.host, ip) || address.port == 0) return DAXERR_INVALID_ARG;

  DaxHTTPConnection::Impl* impl = new (std::nothrow) DaxHTTPConnection::Impl{m_impl, Poco::Net::StreamSocket()};
  if (!impl) return DAXERR_OUT_OF_MEMORY;
  DaxHTTPConnection* connection = new (std::nothrow) DaxHTTPConnection(impl);
  if (!connection) {
    delete impl;
    return DAXERR_OUT_OF_MEMORY;
  }
  // Admission comes before connecting so that Cancel can reach the socket during the whole wait.
  if (!TrackerAdmit(m_impl, impl)) {
    connection->Release();
    return DAXERR_CANCELLED;
  }
  VelmoraError result = DAX_OK;
  try {
    Poco::Net::SocketAddress peer(ip, address.port);
    Poco::Net::StreamSocket socket(peer.family());
    {
      // Cancel shuts down the socket of every live connection from another
      // thread: the handle is replaced under its lock, or Cancel could meet
      // the unconnected socket's implementation while it is let go.
      std::lock_guard<std::mutex> lock(m_impl->mutex);
      impl->socket = socket;
    }
    socket.connectNB(peer);
    uint32_t waited_ms = 0;
    const uint32_t limit_ms = m_impl->connect_ms;
    for (;;) {
      if (TrackerCancelled(m_impl)) {
        result = DAXERR_CANCELLED;
        break;
      }
      // Both a finished and a failed connect end the poll; the socket's pending error, zero on
      // success, tells them apart.
      if (socket.poll(Poco::Timespan(0, kTrackerCancelSliceMs * 1000),
                      Poco::Net::Socket::SELECT_WRITE | Poco::Net::Socket::SELECT_ERROR)) {
        result = socket.impl()->socketError() == 0 ? DAX_OK : DAXERR_NOT_CONNECTED;
        break;
      }
      // Slices are counted, not clock time: a limit of 30000 ms passes after 750 empty polls, and
      // a limit of 100 ms ends at the third, at 120.
      waited_ms += kTrackerCancelSliceMs;
      if (waited_ms >= limit_ms) {
        result = DAXERR_TIMEOUT;
        break;
      }
    }
    // The connect left the socket non-blocking, but Request counts on sends and receives that
    // block up to their time-outs.
    if (!result) socket.setBlocking(true);
  } catch (const Poco::Net::ConnectionRefusedException&) {
    result = DAXERR_NOT_CONNECTED;
  } catch (const Poco::Exception&) {
    result = DAXERR_NOT_CONNECTED;
  } catch (const std::bad_alloc&) {
    result = DAXERR_OUT_OF_MEMORY;
  }
  if (result) {
    connection->Release();
    return result;
  }
  *out = connection;
  return DAX_OK;
}

DaxHTTPConnection::~DaxHTTPConnection() { delete m_impl; }

// Leaves the set first, so that no Cancel touches the socket while it is closed and freed. The
// object is gone afterwards, so no Request may still be running on it.
void DaxHTTPConnection::Release() {
  TrackerForget(m_impl->tracker, m_impl);
  try {
    m_impl->socket.close();
  } catch (const Poco::Exception&) {
  }
  delete this;
}

namespace {

// The first line "METHOD target VERSION" of a request the caller wrote.
bool SplitRequestLine(const char* line, std::string* method, std::string* target, std::string* version) {
  const char* first = strchr(line, ' ');
  if (!first) return false;
  const char* second = strchr(first + 1, ' ');
  // Exactly two blanks are accepted: "GET /a HTTP/1.1" splits, "GET /a b HTTP/1.1" does not.
  if (!second || strchr(second + 1, ' ')) return false;
  method->assign(line, first);
  target->assign(first + 1, second);
  version->assign(second + 1);
  return !method->empty() && !target->empty() && !version->empty();
}

// Replaces whatever the record held and rebuilds the first line, such as "HTTP/1.1 200 OK", in the
// form GetStatusCode reads.
VelmoraError CopyResponseHeaders(const Poco::Net::HTTPResponse& response, DaxHTTPHeaders* headers) {
  headers->RemoveAll();
  DaxString line;
  VelmoraError err = line.format("%s %d %s", response.getVersion().c_str(), static_cast<int>(response.getStatus()),
                                 response.getReason().c_str());
  if (!err) err = headers->SetStatusLine(line.c_str());
  for (auto it = response.begin(); !err && it != response.end(); ++it) {
    err = headers->Add(it->first.c_str(), it->second.c_str());
    // A field the record refuses (a line break in it) is the peer's
    // problem, not ours: it is dropped.
    if (err == DAXERR_INVALID_ARG) err = DAX_OK;
  }
  return err;
}

}  // namespace

// The headers are input and output: they bring the request line and fields, and carry the
// response's once its head has been read. After an error response_body may already hold part of
// the body.
VelmoraError DaxHTTPConnection::Request(DaxHTTPHeaders* headers, DaxStreamArray* request_body,
                                        DaxStreamArray* response_body, uint32_t flags) {
  if (!headers || flags) return DAXERR_INVALID_ARG;
  DaxHTTPConnectionTracker::Impl* tracker = m_impl->tracker;
  if (TrackerCancelled(tracker)) return DAXERR_CANCELLED;
  VelmoraError result = DAX_OK;
  try {
    std::string method, target, version;
    if (!SplitRequestLine(headers->GetStatusLine(), &method, &target, &version)) return DAXERR_INVALID_ARG;
    Poco::Net::HTTPRequest request(method, target, version);
    for (uint32_t i = 0; i < headers->Count(); ++i) request.add(headers->NameAt(i), headers->ValueAt(i));
    const uint32_t body_length = request_body ? request_body->length() : 0;
    // A Content-Length the caller set itself is kept.
    if (request_body && !request.has("Content-Length")) request.setContentLength(body_length);

    // The session is given a connected socket, so the time-outs go on the
    // socket itself (a session applies its own only when it connects).
    m_impl->socket.setSendTimeout(Poco::Timespan(0, static_cast<long>(tracker->send_ms.load()) * 1000));
    m_impl->socket.setReceiveTimeout(Poco::Timespan(0, static_cast<long>(tracker->receive_ms.load()) * 1000));
    Poco::Net::HTTPClientSession session(m_impl->socket);
    session.setKeepAlive(false);
    std::ostream& out = session.sendRequest(request);
    if (body_length) out.write(request_body->data(), body_length);
    out.flush();

    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    // With badbit set here, an exception thrown while the body is read passes through to the
    // handlers below instead of being swallowed by the stream. The normal end of the body sets
    // other bits and throws nothing.
    in.exceptions(std::ios::badbit);
    result = CopyResponseHeaders(response, headers);
    uint64_t total = 0;
    char chunk[16384];
    // The last read may come up short and still deliver data: 20000 bytes arrive as 16384 and
    // 3616, and the ended stream then stops the loop.
    while (!result && in) {
      in.read(chunk, sizeof(chunk));
      std::streamsize got = in.gcount();
      if (got <= 0) break;
      total += static_cast<uint64_t>(got);
      // Tested before the write, so the chunk that crosses the limit is not handed on.
      if (total > DaxHTTPConnection::kMaxResponseBody) {
        // Nothing more is read from a peer that sends this much: the rest
        // of the body stays unread and the connection is dropped.
        m_impl->socket.shutdown();
        result = DAXERR_CORRUPT;
        break;
      }
      // Without a response_body the data is still read and counted, then dropped.
      if (response_body) result = response_body->Write(chunk, static_cast<uint32_t>(got));
    }
    if (!result && response.hasContentLength() &&
        total != static_cast<uint64_t>(response.getContentLength64()))
      result = DAXERR_NOT_CONNECTED;  // the peer closed inside the body
  } catch (const Poco::TimeoutException&) {
    // Poco::Exception is a base of this type and of the next one, so both handlers must stand
    // before the general one to keep their own error codes.
    result = DAXERR_TIMEOUT;
  } catch (const Poco::Net::MessageException&) {
    result = DAXERR_CORRUPT;
  } catch (const Poco::Exception&) {
    result = DAXERR_NOT_CONNECTED;
  } catch (const std::bad_alloc&) {
    result = DAXERR_OUT_OF_MEMORY;
  } catch (const std::exception&) {
    result = DAXERR_NOT_CONNECTED;
  }
  // Whatever a cancelled exchange ended with, it ended because of Cancel.
  if (result && TrackerCancelled(tracker)) result = DAXERR_CANCELLED;
  return result;
}
