// PageFetcher: fetches one resource for a browser: http over Poco's HTTP
// client (following redirects), file:// from disk and about:blank; the
// browser's request handler sees and may change every request, and decides
// on the cookies of every response.
#ifndef CEF_SRC_BROWSER_PAGE_FETCHER_H_
#define CEF_SRC_BROWSER_PAGE_FETCHER_H_

#include <functional>
#include <mutex>
#include <string>

#include <Poco/Net/StreamSocket.h>

#include "browser/request_impl.h"
#include "browser/response_impl.h"
#include "include/internal/cef_types_wrappers.h"

// What a fetch brought.
struct FetchedResource {
  // ERR_NONE when a response (of any status) arrived; then `error_text` is
  // empty. Otherwise the network error, e.g. ERR_CONNECTION_REFUSED with
  // "net::ERR_CONNECTION_REFUSED".
  cef_errorcode_t error = ERR_NONE;
  std::string error_text;
  // The address the response came from (after redirects).
  std::string url;
  // The HTTP status; 0 for local content (file://, about:).
  int status = 0;
  std::string body;
  // The last request sent and its response (null response on an error).
  CefRefPtr<RequestImpl> request;
  CefRefPtr<ResponseImpl> response;
};

// Lets another thread stop a fetch at once: the fetching thread attaches
// the socket it waits on, and Cancel shuts that socket down, which wakes a
// blocked connect, send or receive. The fetch then ends with ERR_ABORTED.
class FetchCancel {
 public:
  // Any thread.
  void Cancel();
  bool IsCancelled();
  // The fetching thread: the socket to shut down on Cancel. False (nothing
  // attached) when the fetch is cancelled already.
  bool Attach(const Poco::Net::StreamSocket& socket);
  // Before the socket is closed: Cancel must not touch it any more.
  void Detach();

 private:
  // Guards the members below.
  std::mutex mutex_;
  bool cancelled_ = false;
  bool attached_ = false;
  Poco::Net::StreamSocket socket_;
};

class PageFetcher {
 public:
  // What the browser decides about a fetch. Each hook may be empty.
  struct Hooks {
    // Sees each request before it is sent (the redirected ones too).
    std::function<cef_return_value_t(CefRefPtr<CefRequest> request)> before_request;
    // Whether a cookie a response sets may be stored.
    std::function<bool(const CefCookie& cookie)> can_set_cookie;
    // A request has ended.
    std::function<void(CefRefPtr<CefRequest> request, CefRefPtr<CefResponse> response,
                       cef_urlrequest_status_t status, int64 received)>
        complete;
  };

  // `accept_languages` is the initial "Accept-Language" header (none when
  // empty).
  PageFetcher(std::string accept_languages, Hooks hooks);

  // Fetches `url`, blocking the calling thread until the response, an error
  // or `cancel` (may be null). The connection gives up after 10 s without
  // progress; bodies beyond 16 MiB are cut. The hooks run on the calling
  // thread.
  FetchedResource Fetch(const std::string& url, FetchCancel* cancel = nullptr);

 private:
  FetchedResource FetchHttp(const std::string& url, FetchCancel* cancel);
  FetchedResource FetchFile(const std::string& url);
  // A request for `url` with the engine's headers, shown to the handler.
  // Null when the handler cancelled it.
  CefRefPtr<RequestImpl> PrepareRequest(const std::string& url);
  void StoreCookies(const std::string& url, CefRefPtr<ResponseImpl> response);

  const std::string accept_languages_;
  const Hooks hooks_;
};

#endif  // CEF_SRC_BROWSER_PAGE_FETCHER_H_
