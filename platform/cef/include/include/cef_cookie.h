// CefCookieManager: the cookie store of a request context; CefCookieVisitor
// walks it. The store lives in memory for the life of the process.
#ifndef CEF_INCLUDE_CEF_COOKIE_H_
#define CEF_INCLUDE_CEF_COOKIE_H_

#include "include/cef_base.h"
#include "include/cef_callback.h"
#include "include/internal/cef_types_wrappers.h"

class CefCookieVisitor;
class CefSetCookieCallback;
class CefDeleteCookiesCallback;

class CefCookieManager : public virtual CefBase {
 public:
  // The manager of the global request context; `callback` (may be null)
  // runs on the UI thread once the store is ready. Any thread.
  CEF_EXPORT static CefRefPtr<CefCookieManager> GetGlobalManager(
      CefRefPtr<CefCompletionCallback> callback);

  // Calls `visitor` once per stored cookie, in the order the cookies were
  // stored; false when there is no visitor. The visit runs on the calling
  // thread before this returns, over a snapshot of the store.
  virtual bool VisitAllCookies(CefRefPtr<CefCookieVisitor> visitor) = 0;
  // As VisitAllCookies, for the cookies that a request to `url` would send
  // (`includeHttpOnly` false leaves out the HTTP-only ones).
  virtual bool VisitUrlCookies(const CefString& url, bool includeHttpOnly,
                               CefRefPtr<CefCookieVisitor> visitor) = 0;
  // Stores `cookie` for `url` (its domain and path default to the URL's
  // host and "/"); false for an invalid URL or an unnamed cookie. The
  // callback (may be null) learns the outcome.
  virtual bool SetCookie(const CefString& url, const CefCookie& cookie,
                         CefRefPtr<CefSetCookieCallback> callback) = 0;
  // Deletes the cookies of `url` named `cookie_name`; an empty name
  // deletes all of the URL's cookies, and an empty URL with an empty name
  // deletes every cookie of every host. False for an invalid URL. The
  // callback (may be null) learns how many were deleted.
  virtual bool DeleteCookies(const CefString& url, const CefString& cookie_name,
                             CefRefPtr<CefDeleteCookiesCallback> callback) = 0;
  // Writes the store to disk (nothing to write here); the callback (may be
  // null) runs afterwards.
  virtual bool FlushStore(CefRefPtr<CefCompletionCallback> callback) = 0;
};

class CefCookieVisitor : public virtual CefBase {
 public:
  // One cookie: `count` is its 0-based position among `total`. Set
  // `deleteCookie` to delete it; return false to end the visit.
  virtual bool Visit(const CefCookie& cookie, int count, int total,
                     bool& deleteCookie) = 0;
};

class CefSetCookieCallback : public virtual CefBase {
 public:
  virtual void OnComplete(bool success) = 0;
};

class CefDeleteCookiesCallback : public virtual CefBase {
 public:
  virtual void OnComplete(int num_deleted) = 0;
};

#endif  // CEF_INCLUDE_CEF_COOKIE_H_
