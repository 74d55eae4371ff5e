/*
 * Turns a URL into a body with its request and response, or into a net:: error, blocking the
 * calling thread meanwhile. Fetch picks the path by scheme; for http, each hop builds a request,
 * lets the before_request hook refuse it, connects, reads the reply, stores its cookies, reports
 * to the complete hook and then follows a Location. FetchCancel is shared with the thread that
 * cancels: an Attachment lends it the socket for one exchange, so Cancel can interrupt a blocked
 * read, while the connect loop polls the flag.
 */
#include "browser/page_fetcher.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include "browser/cookie_manager_impl.h"

namespace {

// Counts redirects, not requests: hops 0 to 10 allow eleven requests.
constexpr int kMaxRedirects = 10;
// 16u << 20 is 16,777,216 bytes, or 16 MiB.
constexpr size_t kMaxBody = 16u << 20;
// Ten seconds, applied to the connect as a whole and then to the session's single socket
// operations, not to the whole fetch.
const Poco::Timespan kTimeout(10, 0);
constexpr char kUserAgent[] = "Mozilla/5.0 (X11; Linux aarch64) HeadUnitWebEngine/1.0";

std::atomic<uint64> g_next_request_id{1};

FetchedResource Failure(cef_errorcode_t error, const char* name, const std::string& url) {
  FetchedResource result;
  result.error = error;
  result.error_text = std::string("net::") + name;
  result.url = url;
  return result;
}

// Reads at most kMaxBody bytes of `in`; the rest is drained and dropped.
std::string ReadBody(std::istream& in) {
  std::string body;
  char buffer[16384];
  // The last short chunk fails the read but still leaves its size in gcount: 40000 bytes arrive as
  // 16384, 16384 and 7232.
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    // Cannot wrap, since body never grows past kMaxBody; at the cap, room is 0 and nothing more is
    // appended.
    size_t room = kMaxBody - body.size();
    body.append(buffer, std::min(room, static_cast<size_t>(in.gcount())));
  }
  return body;
}

// Connects `socket` to `address`, giving up after kTimeout; a cancellation
// ends the wait within one slice. Throws as Poco's blocking connect does.
void Connect(Poco::Net::StreamSocket& socket, const Poco::Net::SocketAddress& address,
             FetchCancel* cancel) {
  const Poco::Timespan slice(0, 50 * 1000);
  socket.connectNB(address);
  Poco::Timespan waited;
  while (!socket.poll(slice, Poco::Net::Socket::SELECT_WRITE | Poco::Net::Socket::SELECT_ERROR)) {
    if (cancel && cancel->IsCancelled()) throw Poco::Net::NetException("cancelled");
    // 200 slices of 50 ms reach the ten seconds.
    waited += slice;
    if (waited >= kTimeout) throw Poco::TimeoutException("connect");
  }
  // A failed connect also ends the poll, so the socket's own error has to decide.
  const int error = socket.impl()->socketError();
  if (error == ECONNREFUSED) throw Poco::Net::ConnectionRefusedException(address.toString());
  if (error != 0) throw Poco::Net::NetException(address.toString(), error);
  // connectNB left the socket non-blocking, while the session relies on blocking calls.
  socket.setBlocking(true);
}

// Keeps the socket attached to the cancellation for the life of a scope.
class Attachment {
 public:
  Attachment(FetchCancel* cancel, const Poco::Net::StreamSocket& socket) : cancel_(cancel) {
    // If this throws, the destructor does not run, and no Detach is needed because a refused
    // Attach stored nothing.
    if (cancel_ && !cancel_->Attach(socket)) throw Poco::Net::NetException("cancelled");
  }
  ~Attachment() {
    if (cancel_) cancel_->Detach();
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  FetchCancel* const cancel_;
};

}  // namespace

// Neither Attach nor Detach clears cancelled_, so a cancelled object refuses later sockets too.
void FetchCancel::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  if (!attached_) return;
  try {
    // Shutdown wakes a receive blocked on the fetching thread but leaves the descriptor open, so
    // that thread still does the closing.
    socket_.shutdown();
  } catch (const Poco::Exception&) {
    // Not connected yet: the connect loop sees the flag.
  }
}

bool FetchCancel::IsCancelled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

// Check and store happen under the lock that Cancel takes, so a cancellation either comes first
// and makes this return false, or comes later and finds the socket to shut down.
bool FetchCancel::Attach(const Poco::Net::StreamSocket& socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return false;
  // Poco sockets share their implementation, so this copy refers to the same connection.
  socket_ = socket;
  attached_ = true;
  return true;
}

void FetchCancel::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  attached_ = false;
  // Gives up the shared reference, so this copy does not keep the connection open.
  socket_ = Poco::Net::StreamSocket();
}

PageFetcher::PageFetcher(std::string accept_languages, Hooks hooks)
    : accept_languages_(std::move(accept_languages)), hooks_(std::move(hooks)) {}

FetchedResource PageFetcher::Fetch(const std::string& url, FetchCancel* cancel) {
  if (url == "about:blank") {
    FetchedResource result;
    result.url = url;
    return result;
  }
  std::string scheme = Poco::toLower(url.substr(0, url.find(':')));
  if (url.find(':') == std::string::npos) return Failure(ERR_INVALID_URL, "ERR_INVALID_URL", url);
  if (scheme == "http") return FetchHttp(url, cancel);
  if (scheme == "file") return FetchFile(url);
  return Failure(ERR_UNKNOWN_URL_SCHEME, "ERR_UNKNOWN_URL_SCHEME", url);
}

CefRefPtr<RequestImpl> PageFetcher::PrepareRequest(const std::string& url) {
  CefRefPtr<RequestImpl> request = new RequestImpl(g_next_request_id.fetch_add(1));
  request->SetURL(url);
  CefRequest::HeaderMap headers;
  headers.emplace("User-Agent", kUserAgent);
  if (!accept_languages_.empty()) headers.emplace("Accept-Language", accept_languages_);
  // Looked up for each hop, so a cookie set by a redirect response can go out with the next
  // request.
  std::string cookies = CookieManagerImpl::Global()->CookieHeaderFor(url);
  if (!cookies.empty()) headers.emplace("Cookie", cookies);
  // Set before the hook runs so that it can see and change the headers; FetchHttp reads them back
  // afterwards.
  request->SetHeaderMap(headers);
  // The engine does not wait for handlers that answer later: an
  // asynchronous answer counts as permission to go on.
  if (hooks_.before_request && hooks_.before_request(request.get()) == RV_CANCEL) {
    request->SetReadOnly();
    return nullptr;
  }
  request->SetReadOnly();
  return request;
}

FetchedResource PageFetcher::FetchHttp(const std::string& first_url, FetchCancel* cancel) {
  std::string url = first_url;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    if (cancel && cancel->IsCancelled()) return Failure(ERR_ABORTED, "ERR_ABORTED", url);
    Poco::URI uri;
    try {
      uri = Poco::URI(url);
    } catch (const Poco::Exception&) {
      return Failure(ERR_INVALID_URL, "ERR_INVALID_URL", url);
    }
    if (uri.getHost().empty()) return Failure(ERR_INVALID_URL, "ERR_INVALID_URL", url);

    CefRefPtr<RequestImpl> request = PrepareRequest(url);
    // Refused by the before_request hook; the complete hook is not called for this hop.
    if (!request) {
      FetchedResource aborted = Failure(ERR_ABORTED, "ERR_ABORTED", url);
      return aborted;
    }

    FetchedResource result;
    result.url = url;
    result.request = request;
    CefRefPtr<ResponseImpl> response = new ResponseImpl();
    // Declared first, so that it closes the socket last: after the
    // attachment below has taken the socket away from the cancellation.
    std::unique_ptr<Poco::Net::HTTPClientSession> owned_session;
    // The specific handlers must come before the one for Poco::Exception, their base class, or
    // their failures would all become ERR_FAILED.
    try {
      const Poco::Net::SocketAddress address(uri.getHost(), uri.getPort());
      Poco::Net::StreamSocket socket(address.family());
      // Attached before connecting: a cancellation during the connect is
      // seen by the connect loop, one after it by the blocked receive.
      Attachment attachment(cancel, socket);
      Connect(socket, address, cancel);
      owned_session.reset(new Poco::Net::HTTPClientSession(socket));
      Poco::Net::HTTPClientSession& session = *owned_session;
      session.setTimeout(kTimeout);
      std::string target = uri.getPathEtc();
      // A URL with only a host has an empty path, but the HTTP request line needs one.
      if (target.empty()) target = "/";
      Poco::Net::HTTPRequest http_request(request->GetMethod().ToString(), target,
                                          Poco::Net::HTTPMessage::HTTP_1_1);
      http_request.setHost(uri.getHost(), uri.getPort());
      CefRequest::HeaderMap headers;
      request->GetHeaderMap(headers);
      for (const auto& header : headers) {
        http_request.add(header.first.ToString(), header.second.ToString());
      }
      session.sendRequest(http_request);
      Poco::Net::HTTPResponse http_response;
      std::istream& in = session.receiveResponse(http_response);
      result.body = ReadBody(in);
      result.status = static_cast<int>(http_response.getStatus());

      CefResponse::HeaderMap response_headers;
      for (const auto& header : http_response) {
        response_headers.emplace(header.first, header.second);
      }
      response->SetStatus(result.status);
      response->SetStatusText(http_response.getReason());
      std::string mime = http_response.getContentType();
      // Keeps the type without its parameters: "text/html; charset=utf-8" gives "text/html".
      response->SetMimeType(Poco::trim(mime.substr(0, mime.find(';'))));
      response->SetHeaderMap(response_headers);
    } catch (const Poco::Net::ConnectionRefusedException&) {
      result = Failure(ERR_CONNECTION_REFUSED, "ERR_CONNECTION_REFUSED", url);
    } catch (const Poco::Net::HostNotFoundException&) {
      result = Failure(ERR_NAME_NOT_RESOLVED, "ERR_NAME_NOT_RESOLVED", url);
    } catch (const Poco::Net::NoAddressFoundException&) {
      result = Failure(ERR_NAME_NOT_RESOLVED, "ERR_NAME_NOT_RESOLVED", url);
    } catch (const Poco::TimeoutException&) {
      result = Failure(ERR_TIMED_OUT, "ERR_TIMED_OUT", url);
    } catch (const Poco::Net::NoMessageException&) {
      result = Failure(ERR_EMPTY_RESPONSE, "ERR_EMPTY_RESPONSE", url);
    } catch (const Poco::Net::ConnectionResetException&) {
      result = Failure(ERR_CONNECTION_RESET, "ERR_CONNECTION_RESET", url);
    } catch (const Poco::Exception&) {
      result = Failure(ERR_FAILED, "ERR_FAILED", url);
    } catch (const std::exception&) {
      result = Failure(ERR_FAILED, "ERR_FAILED", url);
    }
    // A socket that was shut down can fail in several ways, so an error after a cancellation
    // becomes ERR_ABORTED; a response that was already complete is kept.
    if (result.error != ERR_NONE && cancel && cancel->IsCancelled()) {
      result = Failure(ERR_ABORTED, "ERR_ABORTED", url);
    }
    response->SetReadOnly();

    if (result.error != ERR_NONE) {
      if (hooks_.complete) hooks_.complete(request.get(), response.get(), UR_FAILED, 0);
      // Failure built a fresh result without the request.
      result.request = request;
      return result;
    }
    StoreCookies(url, response);
    result.response = response;
    if (hooks_.complete) {
      hooks_.complete(request.get(), response.get(), UR_SUCCESS,
                      static_cast<int64>(result.body.size()));
    }

    std::string location = response->GetHeader("Location").ToString();
    bool redirect = result.status == 301 || result.status == 302 || result.status == 303 ||
                    result.status == 307 || result.status == 308;
    // A redirect status without a Location is returned as an ordinary response.
    if (!redirect || location.empty()) return result;
    try {
      // Resolves relative targets against the current URL: /a/b with Location c gives /a/c.
      Poco::URI next(uri, location);
      url = next.toString();
    } catch (const Poco::Exception&) {
      return Failure(ERR_INVALID_URL, "ERR_INVALID_URL", location);
    }
  }
  // Reached when the eleventh response still redirects; url is then the target that was not
  // fetched.
  return Failure(ERR_TOO_MANY_REDIRECTS, "ERR_TOO_MANY_REDIRECTS", url);
}

FetchedResource PageFetcher::FetchFile(const std::string& url) {
  std::string path;
  try {
    // getPath undoes percent escapes: /tmp/a%20b in the URL opens "/tmp/a b".
    path = Poco::URI(url).getPath();
  } catch (const Poco::Exception&) {
    return Failure(ERR_INVALID_URL, "ERR_INVALID_URL", url);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failure(ERR_FILE_NOT_FOUND, "ERR_FILE_NOT_FOUND", url);
  // File results carry no request or response, and no hooks are called for them.
  FetchedResource result;
  result.url = url;
  result.body = ReadBody(in);
  return result;
}

void PageFetcher::StoreCookies(const std::string& url, CefRefPtr<ResponseImpl> response) {
  CefResponse::HeaderMap headers;
  response->GetHeaderMap(headers);
  for (const auto& header : headers) {
    // Header names are compared without regard to case, and several Set-Cookie headers are handled
    // one by one.
    if (strcasecmp(header.first.ToString().c_str(), "Set-Cookie") != 0) continue;
    CefCookie cookie;
    if (!CookieManagerImpl::ParseSetCookie(header.second.ToString(), url, &cookie)) continue;
    // The hook can veto a cookie; without a hook, each cookie that parses is stored.
    if (hooks_.can_set_cookie && !hooks_.can_set_cookie(cookie)) continue;
    CookieManagerImpl::Global()->Store(cookie);
  }
}
