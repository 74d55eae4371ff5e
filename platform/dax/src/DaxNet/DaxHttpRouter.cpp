/*
 * Routes an HTTP request by its path, first to a device site whose root covers it, then to the
 * resource handler with the longest matching root. A site answers with its stored XML, a SOAP
 * action, an event subscription or the service's own files and posts; a handler supplies a client
 * whose bytes are streamed in chunks. Handle counts the request on the entry it uses, and removal
 * takes the entry out of the map and waits for that count to reach 0, so the service or context
 * stays in use only until removal returns. One mutex guards the maps, the counts and the lists of
 * active clients, and is not held while services, callbacks or reads run.
 */
#include "DaxHttpRouter.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/URI.h>

#include <string.h>
#include <strings.h>

#include <atomic>
#include <istream>
#include <ostream>
#include <vector>

#include "DaxDLNA.h"
#include "DaxDLNAService.h"
#include "DaxHttpRange.h"
#include "DaxLogEx.h"
#include "DaxSoapReader.h"
#include "DaxXmlDocument.h"
#include "DaxInterfaces.h"

namespace {

const DaxLogEx::Description kHttpRouterLogDescription = {"Velmora/engine/http", "DaxHTTPServer", 0};
const DaxLogEx::Logger s_httpRouterLog(kHttpRouterLogDescription);

/// Bytes read from a resource per step of a response.
constexpr uint32_t kHttpRouterChunkBytes = 64 * 1024;
/// The longest a resource may take to open or to give the next bytes: as
/// long as the server waits for a silent client.
constexpr uint32_t kHttpRouterWaitMs = 10000;

/// The response status of a handler's failure.
Poco::Net::HTTPResponse::HTTPStatus StatusOfHandlerError(VelmoraError err) {
  using S = Poco::Net::HTTPResponse;
  switch (err) {
    case DAXERR_NOT_FOUND:
    case DAXERR_NOT_FOUND_OBJECT: return S::HTTP_NOT_FOUND;
    case DAXERR_INVALID_ARG: return S::HTTP_BAD_REQUEST;
    case DAXERR_TIMEOUT: return S::HTTP_GATEWAY_TIMEOUT;
    case DAXERR_BUSY: return S::HTTP_SERVICE_UNAVAILABLE;
    default: return S::HTTP_INTERNAL_SERVER_ERROR;
  }
}

/// The response status when a resource cannot be opened or read.
Poco::Net::HTTPResponse::HTTPStatus StatusOfResourceError(VelmoraError err) {
  using S = Poco::Net::HTTPResponse;
  // A read that succeeds with no bytes, or with more than were asked for, is passed in as
  // DAXERR_CORRUPT and so becomes 502 too.
  switch (err) {
    case DAXERR_NOT_FOUND:  // cache only, and nothing cached
    case DAXERR_NOT_FOUND_OBJECT: return S::HTTP_NOT_FOUND;
    case DAXERR_TIMEOUT: return S::HTTP_GATEWAY_TIMEOUT;
    case DAXERR_CANCELLED: return S::HTTP_SERVICE_UNAVAILABLE;
    case DAXERR_NOT_CONNECTED:
    case DAXERR_CORRUPT: return S::HTTP_BAD_GATEWAY;
    case 67: return S::HTTP_INSUFFICIENT_STORAGE;  // no room in the quota
    default: return S::HTTP_INTERNAL_SERVER_ERROR;
  }
}

// Usable only before anything was sent. Fields already set on the response go out with it, so a
// caller must erase those that do not fit an error.
void SendHttpRouterStatus(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status) {
  response.setStatusAndReason(status);
  response.setContentLength(0);
  response.send();
}

/// True when path is root or lies under it.
bool PathIsUnder(const std::string& path, const std::string& root) {
  // Root "/a" covers "/a" and "/a/b" but not "/ab", where the next character is 'b'. Root "/a/"
  // covers "/a/b" through the last test, but not "/a".
  if (path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root.back() == '/';
}

const char* UPnPErrorDescription(int code) {
  switch (code) {
    case 401: return "Invalid Action";
    case 402: return "Invalid Args";
    default: return "Action Failed";
  }
}

}  // namespace

struct DaxHttpRouter::Site {
  DaxHttpDeviceSite site;
  // Requests now using the entry; read and changed only under m_mutex, here and in Handler.
  int running = 0;
};

struct DaxHttpRouter::Handler {
  std::string root;
  void* context = nullptr;
  DaxHTTPClientCallback callback = nullptr;
  uint32_t mode = 0;
  int running = 0;
  // Set under m_mutex but also read without it in the streaming loop, hence atomic.
  std::atomic<bool> closing{false};
  std::vector<IDaxVfsHttpClient*> active;  // resources being streamed, under m_mutex
};

// The router is never deleted, so a request still running while the process shuts down keeps a
// valid mutex and maps.
DaxHttpRouter& DaxHttpRouter::Instance() {
  static DaxHttpRouter* router = new DaxHttpRouter;
  return *router;
}

template <class Entry>
void DaxHttpRouter::Release(Entry& entry) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Removals of different entries wait on the same condition, so all are woken and each checks its
  // own count.
  if (--entry.running == 0) m_idle.notify_all();
}

/// Counts one request on an entry while it lives.
template <class Entry>
struct DaxHttpRouter::Use {
  DaxHttpRouter* router;
  std::shared_ptr<Entry> entry;
  // The entry is null when no root matched, and nothing was counted then. The destructor takes
  // m_mutex, so a Use must not end while its thread holds that lock.
  ~Use() {
    if (entry) router->Release(*entry);
  }
};

// Keeps a copy of site under its root; a root in use is refused with DAXERR_NOT_AVAILABLE. The
// service it refers to must stay alive until RemoveDevice has returned.
VelmoraError DaxHttpRouter::AddDevice(const DaxHttpDeviceSite& site) {
  try {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sites.count(site.root)) return DAXERR_NOT_AVAILABLE;
    auto entry = std::make_shared<Site>();
    entry->site = site;
    m_sites[site.root] = entry;
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

// Blocks until the last request on the site has ended. It must not be called from such a request,
// whose own count would keep it waiting forever. An unknown root returns at once, as does a second
// removal while the first still waits.
void DaxHttpRouter::RemoveDevice(const std::string& root) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto it = m_sites.find(root);
  if (it == m_sites.end()) return;
  std::shared_ptr<Site> entry = it->second;
  // Erased before the wait, so that no new request can find the site and raise the count again.
  // The local shared_ptr keeps the count readable, and the wait gives up the mutex so that Release
  // can lower it.
  m_sites.erase(it);
  m_idle.wait(lock, [&] { return entry->running == 0; });
}

// The callback may run on several request threads at once with the same context, which must stay
// valid until RemoveHandler returns.
VelmoraError DaxHttpRouter::AddHandler(const std::string& root, void* context, DaxHTTPClientCallback callback,
                                       uint32_t mode) {
  try {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handlers.count(root)) return DAXERR_NOT_AVAILABLE;
    auto entry = std::make_shared<Handler>();
    entry->root = root;
    entry->context = context;
    entry->callback = callback;
    entry->mode = mode;
    m_handlers[root] = entry;
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

VelmoraError DaxHttpRouter::RemoveHandler(const std::string& root) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto it = m_handlers.find(root);
  if (it == m_handlers.end()) return DAXERR_NOT_FOUND;
  std::shared_ptr<Handler> entry = it->second;
  m_handlers.erase(it);
  // Set under the lock that guards active. A request has either listed its client already, which
  // is cancelled below, or finds closing set when it tries to list it and answers 503.
  entry->closing = true;
  // Streams waiting for bytes end now rather than at their time-out.
  for (IDaxVfsHttpClient* client : entry->active) client->Cancel();
  m_idle.wait(lock, [&] { return entry->running == 0; });
  return DAX_OK;
}

void DaxHttpRouter::Send(const DaxHTTPHeaders& headers, const DaxCharArray& body,
                         Poco::Net::HTTPServerResponse& response) {
  int code = headers.GetStatusCode();
  if (code < 100 || code > 599) {
    code = 500;
  }
  const char* line = headers.GetStatusLine();
  const char* reason = strchr(line, ' ');
  // In "HTTP/1.1 404 Not Found" the first space starts " 404 Not Found"; skipping five characters
  // leaves "Not Found". With "HTTP/1.1 200" only four characters remain, so Poco's standard text
  // is used.
  reason = reason && strlen(reason) > 4 ? reason + 5 : "";
  response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(code),
                              *reason ? std::string(reason) : Poco::Net::HTTPResponse::getReasonForStatus(
                                                                    static_cast<Poco::Net::HTTPResponse::HTTPStatus>(code)));
  bool has_length = false;
  // The handler's fields go out as it wrote them; fields Poco set already
  // (Date) give way to the handler's own.
  for (uint32_t i = 0; i < headers.Count(); ++i) response.erase(headers.NameAt(i));
  // Adding is a pass of its own after all the erasing, so a field that the handler gave twice goes
  // out twice instead of the second erasing the first.
  for (uint32_t i = 0; i < headers.Count(); ++i) {
    if (strcasecmp(headers.NameAt(i), "Content-Length") == 0) {
      // The length framing the body is the body's own, whatever was written.
      has_length = true;
      response.add(headers.NameAt(i), std::to_string(body.length()));
      continue;
    }
    // These two govern the framing and life of the connection, which belong to the server; a
    // chunked encoding named here would contradict the Content-Length sent.
    if (strcasecmp(headers.NameAt(i), "Transfer-Encoding") == 0 || strcasecmp(headers.NameAt(i), "Connection") == 0)
      continue;
    response.add(headers.NameAt(i), headers.ValueAt(i));
  }
  if (!has_length) response.setContentLength(body.length());
  std::ostream& out = response.send();
  if (body.length()) out.write(body.data(), body.length());
}

void DaxHttpRouter::Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                           const std::string& origin) {
  std::string path;
  try {
    // Poco returns the path percent-decoded and without the query, so roots are compared in
    // decoded form. HandleResource passes on the raw URI instead.
    path = Poco::URI(request.getURI()).getPath();
  } catch (const Poco::Exception&) {
    return SendHttpRouterStatus(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
  }
  if (path.empty() || path[0] != '/') return SendHttpRouterStatus(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);

  Use<Site> site{this, nullptr};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_sites)
      if (PathIsUnder(path, entry.first)) {
        site.entry = entry.second;
        // Counted under the same lock as the lookup, so that a removal cannot come between finding
        // the site and using it.
        ++site.entry->running;
        break;
      }
  }
  if (site.entry) {
    bool pass_on = false;
    HandleDevice(*site.entry, path, request, response, &pass_on);
    // A request passed on keeps its count on the site until Handle returns, so RemoveDevice waits
    // for the handler's stream as well.
    if (!pass_on) return;
  }

  Use<Handler> handler{this, nullptr};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t best = 0;
    for (auto& entry : m_handlers) {
      const Handler& h = *entry.second;
      bool match = h.mode == DAX_HTTP_MATCH_EXACT ? path == h.root : PathIsUnder(path, h.root);
      // For "/m/v/1", root "/m/v" beats "/m" because 4 is above 2, whatever the map's order. An
      // exact handler competes only when the path equals its root.
      if (match && h.root.size() > best) {
        best = h.root.size();
        handler.entry = entry.second;
      }
    }
    if (handler.entry) ++handler.entry->running;
  }
  if (!handler.entry) return SendHttpRouterStatus(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
  const std::string& method = request.getMethod();
  // Checked after the lookup, so an unknown path gives 404 for every method and 405 means that a
  // handler exists.
  if (method != Poco::Net::HTTPRequest::HTTP_GET && method != Poco::Net::HTTPRequest::HTTP_HEAD)
    return SendHttpRouterStatus(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
  HandleResource(*handler.entry, request, response, origin);
}

void DaxHttpRouter::HandleDevice(Site& entry, const std::string& path, Poco::Net::HTTPServerRequest& request,
                                 Poco::Net::HTTPServerResponse& response, bool* pass_on) {
  const DaxHttpDeviceSite& site = entry.site;
  const std::string& method = request.getMethod();
  bool get = method == Poco::Net::HTTPRequest::HTTP_GET || method == Poco::Net::HTTPRequest::HTTP_HEAD;
  if (path == site.description_path || path == site.scpd_path) {
    if (!get) return SendHttpRouterStatus(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
    const std::string& xml = path == site.description_path ? site.description_xml : site.scpd_xml;
    response.setContentType("text/xml; charset=\"utf-8\"");
    response.setContentLength(static_cast<std::streamsize>(xml.size()));
    response.send() << xml;
    return;
  }
  if (path == site.control_path) {
    if (method != Poco::Net::HTTPRequest::HTTP_POST)
      return SendHttpRouterStatus(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
    return HandleControl(entry, request, response);
  }
  if (path == site.event_path) {
    if (method != "SUBSCRIBE" && method != "UNSUBSCRIBE")
      return SendHttpRouterStatus(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
    return DaxDLNAServiceAccess::HandleEventRequest(site.service, request, response);
  }
  DaxHTTPHeaders headers;
  DaxCharArray body(1024);
  VelmoraError err = DAXERR_NOT_IMPLEMENTED;
  if (get) {
    err = site.service->OnFile(path.c_str(), &headers, &body);
    // Nothing has been sent yet, so Handle can still offer the path to the resource handlers.
    if (err == DAXERR_NOT_IMPLEMENTED) {
      *pass_on = true;
      return;
    }
  } else if (method == Poco::Net::HTTPRequest::HTTP_POST) {
    // The same body limit as the control URL.
    if (request.getContentLength64() > DaxXmlDocument::kMaxBytes) {
      response.setKeepAlive(false);
      return SendHttpRouterStatus(response, Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE);
    }
    std::string text;
    std::istream& in = request.stream();
    char buffer[8192];
    // The last short read sets the fail bit but still has bytes in gcount: a body of 10000 bytes
    // arrives as 8192 and then 1808, and the next read of 0 ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      text.append(buffer, static_cast<size_t>(in.gcount()));
      // Counted while reading too, since a chunked body announces no length that the check above
      // could refuse.
      if (text.size() > DaxXmlDocument::kMaxBytes) {
        response.setKeepAlive(false);
        return SendHttpRouterStatus(response, Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE);
      }
    }
    err = site.service->OnPost(path.c_str(), text.data(), static_cast<uint32_t>(text.size()), &headers, &body);
  }
  // Methods other than GET, HEAD and POST called nothing and end here as well. A POST the service
  // declines is not passed on, as handlers take only GET and HEAD.
  if (err == DAXERR_NOT_IMPLEMENTED) return SendHttpRouterStatus(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
  if (err || !*headers.GetStatusLine())
    return SendHttpRouterStatus(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
  Send(headers, body, response);
}

// Failures found here are answered as a UPnP error body through Send, not as a bare status, so
// that a control point can read the code.
void DaxHttpRouter::HandleControl(Site& entry, Poco::Net::HTTPServerRequest& request,
                                  Poco::Net::HTTPServerResponse& response) {
  DaxHTTPHeaders headers;
  DaxCharArray body(1024);
  int upnp_error = 0;
  std::string text;
  // A body over the limit is refused unread, and the connection closed, so
  // that the client cannot make the server take it in.
  if (request.hasContentLength() && request.getContentLength64() > DaxXmlDocument::kMaxBytes) {
    DAXLOG(s_httpRouterLog, DaxLogEx::LEVEL_WARNING, "control request of %lld bytes refused unread",
           static_cast<long long>(request.getContentLength64()));
    upnp_error = 402;
  } else {
    std::istream& in = request.stream();
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      text.append(buffer, static_cast<size_t>(in.gcount()));
      if (text.size() > DaxXmlDocument::kMaxBytes) {
        DAXLOG(s_httpRouterLog, DaxLogEx::LEVEL_WARNING, "control request over %u bytes refused",
               DaxXmlDocument::kMaxBytes);
        upnp_error = 402;
        break;
      }
    }
  }
  if (upnp_error) {
    // At this point an error can only mean an oversized body. Part of it is unread, so the
    // connection cannot carry another request.
    response.setKeepAlive(false);
  } else {
    IDaxPool* arguments = nullptr;
    if (DaxCreatePool(&arguments)) {
      upnp_error = 501;
    } else {
      DaxSoapRequest soap;
      upnp_error = DaxSoapReadRequest(text.data(), static_cast<uint32_t>(text.size()),
                                      request.get("SOAPACTION", "").c_str(), &soap, arguments);
      if (upnp_error) {
        DAXLOG(s_httpRouterLog, DaxLogEx::LEVEL_WARNING, "unreadable control request (%zu bytes): UPnP error %d",
               text.size(), upnp_error);
      } else {
        DaxDLNAAction action;
        action.arguments = arguments;
        if (action.name.assign(soap.action) || action.service_type.assign(soap.service_type)) {
          upnp_error = 501;
        } else {
          entry.site.service->OnAction(&action, &headers, &body);
          // The status line is the sign that the action was answered; an empty one turns into
          // error 501.
          if (!*headers.GetStatusLine()) upnp_error = 501;
        }
      }
      // The parser fills this pool and the action reads its arguments from it, so it is released
      // only after OnAction has returned.
      arguments->Release();
    }
  }
  if (upnp_error) {
    // Drops whatever an action left behind, so that the error body is not mixed with a partial
    // answer.
    headers.RemoveAll();
    body.clear();
    DaxDLNA::FormatUPnPErrorResponse(std::to_string(upnp_error).c_str(), UPnPErrorDescription(upnp_error), 0,
                                     &headers, &body);
  }
  Send(headers, body, response);
}

void DaxHttpRouter::HandleResource(Handler& handler, Poco::Net::HTTPServerRequest& request,
                                   Poco::Net::HTTPServerResponse& response, const std::string& origin) {
  using Response = Poco::Net::HTTPResponse;
  std::string url = origin + request.getURI();
  const std::string& method = request.getMethod();
  IDaxVfsHttpClient* client = nullptr;
  bool handled = false;
  VelmoraError err = handler.callback(handler.context, url.c_str(), method.c_str(), &client, &handled);
  // Success without a client means that the handler has nothing at this URL: it is logged as
  // DAXERR_NOT_MINE and answered with 404. A client returned along with an error is still
  // released.
  if (err || !client) {
    DAXLOG(s_httpRouterLog, DaxLogEx::LEVEL_INFO, "%s %s: no resource: %e", method.c_str(), request.getURI().c_str(),
           err ? err : DAXERR_NOT_MINE);
    if (client) client->Release();
    return SendHttpRouterStatus(response, err ? StatusOfHandlerError(err) : Response::HTTP_NOT_FOUND);
  }
  // Kept in the handler's list while streamed, so that removing the
  // handler can cancel its waits.
  struct ActiveClient {
    DaxHttpRouter* router;
    Handler* handler;
    IDaxVfsHttpClient* client;
    bool listed;
    // Runs on every way out, including the exceptions below. The client leaves the list under the
    // lock before it is released, so RemoveHandler never cancels a released one; the release
    // itself happens outside the lock.
    ~ActiveClient() {
      if (listed) {
        std::lock_guard<std::mutex> lock(router->m_mutex);
        auto& list = handler->active;
        for (size_t i = 0; i < list.size(); ++i)
          if (list[i] == client) {
            list.erase(list.begin() + static_cast<long>(i));
            break;
          }
      }
      client->Release();
    }
  } active{this, &handler, client, false};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!handler.closing) {
      handler.active.push_back(client);
      active.listed = true;
    }
  }
  if (!active.listed) return SendHttpRouterStatus(response, Response::HTTP_SERVICE_UNAVAILABLE);

  // Called without the mutex, so that RemoveHandler can take it and cancel the client during the
  // wait.
  err = client->Open(kHttpRouterWaitMs);
  if (err) {
    DAXLOG(s_httpRouterLog, DaxLogEx::LEVEL_INFO, "%s %s: resource cannot be opened: %e", method.c_str(),
           request.getURI().c_str(), err);
    return SendHttpRouterStatus(response, StatusOfResourceError(err));
  }
  uint64_t size = client->GetSize();
  bool size_known = size != DAX_HTTP_SIZE_UNKNOWN;
  const char* type = client->GetContentType();
  response.setContentType(type && *type ? type : "application/octet-stream");
  response.set("Accept-Ranges", size_known ? "bytes" : "none");

  uint64_t first = 0;
  // For an unknown size this holds the marker value, so each later use as a length is guarded by
  // size_known.
  uint64_t count = size;
  // Without a known size a Range header is ignored, matching the "none" announced above. An answer
  // of kWhole leaves first, count and the default 200 as they are.
  if (size_known && request.has("Range")) {
    DaxHttpRangeAnswer range = DaxHttpParseRange(request.get("Range"), size);
    if (range.kind == DaxHttpRangeAnswer::kUnsatisfiable) {
      response.setStatusAndReason(Response::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
      response.set("Content-Range", "bytes */" + std::to_string(size));
      response.setContentLength(0);
      response.send();
      return;
    }
    if (range.kind == DaxHttpRangeAnswer::kPartial) {
      first = range.first;
      // Last is inclusive, hence the 1: "bytes=-200" of 1000 bytes gives 800 to 999, a count of
      // 200 and "bytes 800-999/1000".
      count = range.last - range.first + 1;
      response.setStatusAndReason(Response::HTTP_PARTIAL_CONTENT);
      response.set("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                        std::to_string(size));
    }
  }
  // A first read before the status goes out: a resource that cannot give
  // its first byte gets an error status instead of a cut-off 200.
  std::vector<char> buffer(kHttpRouterChunkBytes);
  size_t got = 0;
  if (!(size_known && count == 0) && method != Poco::Net::HTTPRequest::HTTP_HEAD) {
    size_t want = size_known && count < kHttpRouterChunkBytes ? static_cast<size_t>(count) : kHttpRouterChunkBytes;
    err = client->ReadAt(buffer.data(), first, want, &got, kHttpRouterWaitMs);
    // An unknown size that ends at once is an empty resource and gets a normal empty body. With a
    // known size bytes were expected, so the same code is a failure.
    if (err == DAXERR_END_OF_FILE && !size_known) {
      got = 0;
    } else if (err || got == 0 || got > want) {
      DAXLOG(s_httpRouterLog, DaxLogEx::LEVEL_INFO, "%s: first read at %llu failed: %e", request.getURI().c_str(),
             static_cast<unsigned long long>(first), err ? err : DAXERR_CORRUPT);
      // Set above for a 206; it would describe a range that the error response does not carry.
      response.erase("Content-Range");
      return SendHttpRouterStatus(response, StatusOfResourceError(err ? err : DAXERR_CORRUPT));
    }
  }
  if (size_known) response.setContentLength64(static_cast<Poco::Int64>(count));
  else response.setChunkedTransferEncoding(true);
  std::ostream& out = response.send();
  // HEAD leaves with the fields a GET would get, after opening the resource but without reading
  // from it.
  if (method == Poco::Net::HTTPRequest::HTTP_HEAD) return;

  uint64_t offset = first;
  // For an unknown size this is never lowered, so only the end of the resource stops the loop.
  uint64_t left = size_known ? count : UINT64_MAX;
  bool ended = got == 0;
  while (!ended) {
    // Each turn sends what the previous read gave, beginning with the read made before the status.
    // A count of 100000 goes out as 65536 and then 34464 bytes if the reads are full; a shorter
    // read just adds turns.
    out.write(buffer.data(), static_cast<std::streamsize>(got));
    if (!out) throw Poco::IOException("client gone");
    offset += got;
    if (size_known) left -= got;
    // Tested before closing, so a body that is complete ends normally even when its handler is
    // being removed.
    if (left == 0) break;
    // Lets RemoveHandler return after the current chunk instead of waiting for the whole resource
    // to be sent.
    if (handler.closing) throw Poco::IOException("resource handler removed");
    size_t want = left < kHttpRouterChunkBytes ? static_cast<size_t>(left) : kHttpRouterChunkBytes;
    got = 0;
    err = client->ReadAt(buffer.data(), offset, want, &got, kHttpRouterWaitMs);
    // The normal end of a chunked body; with a known size the same code falls through to the
    // failure below.
    if (err == DAXERR_END_OF_FILE && !size_known) break;
    if (err || got == 0 || got > want) {
      // The status is out: the only way left to tell the client is to end
      // the connection short of the length announced.
      DAXLOG(s_httpRouterLog, DaxLogEx::LEVEL_WARNING, "%s: read at %llu failed: %e", request.getURI().c_str(),
             static_cast<unsigned long long>(offset), err ? err : DAXERR_CORRUPT);
      throw Poco::IOException("resource read failed");
    }
  }
}
