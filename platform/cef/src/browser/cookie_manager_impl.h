// CookieManagerImpl: the global cookie store, kept in memory. Browsers add
// the cookies of responses and send the matching ones with requests.
#ifndef CEF_SRC_BROWSER_COOKIE_MANAGER_IMPL_H_
#define CEF_SRC_BROWSER_COOKIE_MANAGER_IMPL_H_

#include <mutex>
#include <string>
#include <vector>

#include "include/cef_cookie.h"

class CookieManagerImpl : public CefCookieManager {
 public:
  // The process-wide store of the global request context.
  static CefRefPtr<CookieManagerImpl> Global();

  bool VisitAllCookies(CefRefPtr<CefCookieVisitor> visitor) override;
  bool VisitUrlCookies(const CefString& url, bool includeHttpOnly,
                       CefRefPtr<CefCookieVisitor> visitor) override;
  bool SetCookie(const CefString& url, const CefCookie& cookie,
                 CefRefPtr<CefSetCookieCallback> callback) override;
  bool DeleteCookies(const CefString& url, const CefString& cookie_name,
                     CefRefPtr<CefDeleteCookiesCallback> callback) override;
  bool FlushStore(CefRefPtr<CefCompletionCallback> callback) override;

  // The "Cookie" header value for a request to `url` (empty: none).
  std::string CookieHeaderFor(const std::string& url);
  // Parses one "Set-Cookie" header received from `url` into `cookie`; false
  // when it is malformed (no name) or names a domain the URL may not set
  // (another host, or a bare top-level domain).
  static bool ParseSetCookie(const std::string& header, const std::string& url,
                             CefCookie* cookie);
  // Stores `cookie`, replacing one of the same name, domain and path.
  void Store(const CefCookie& cookie);
  // Forgets every cookie.
  void Reset();

 private:
  CookieManagerImpl() = default;

  // Cookies a request to `url` would send.
  std::vector<CefCookie> Matching(const std::string& url, bool include_http_only);
  // Visits `cookies`, deleting those the visitor marks.
  void Visit(const std::vector<CefCookie>& cookies, CefRefPtr<CefCookieVisitor> visitor);
  // Removes cookies equal in name, domain and path to `cookie`; the number.
  int RemoveLocked(const CefCookie& cookie);

  // Guards cookies_.
  std::mutex mutex_;
  std::vector<CefCookie> cookies_;  // in the order they were stored

  IMPLEMENT_REFCOUNTING(CookieManagerImpl);
};

#endif  // CEF_SRC_BROWSER_COOKIE_MANAGER_IMPL_H_
