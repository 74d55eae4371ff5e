/*
 * Keeps the cookies in one vector behind mutex_ and decides which of them a request may carry.
 * Cookies come in through SetCookie, or as a response header that ParseSetCookie turns into a
 * record for Store. They go out through Matching, which serves both CookieHeaderFor and
 * VisitUrlCookies. Name, domain and path together identify a cookie, so storing one with the same
 * three replaces the old one. Visitors and completion callbacks run with mutex_ released, because
 * it is not recursive and a handler may call back into the store.
 */
#include "browser/cookie_manager_impl.h"

#include <strings.h>

#include <algorithm>
#include <ctime>

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include "include/cef_task.h"
#include "include/wrapper/cef_closure_task.h"
#include "include/base/cef_bind.h"

namespace {

// Scheme and host are kept in lower case so that later comparisons can be plain string equality.
struct UrlParts {
  bool valid = false;
  std::string scheme;
  std::string host;
  std::string path;
};

UrlParts SplitUrl(const std::string& url) {
  UrlParts parts;
  try {
    Poco::URI uri(url);
    parts.scheme = Poco::toLower(uri.getScheme());
    parts.host = Poco::toLower(uri.getHost());
    parts.path = uri.getPath().empty() ? "/" : uri.getPath();
    parts.valid = !parts.host.empty();
  } catch (const Poco::Exception&) {
  }
  return parts;
}

// Whether a cookie of `domain` belongs to `host`: the same host, or for a
// domain cookie (leading ".") the domain itself or a sub-domain of it.
bool DomainMatches(const std::string& domain, const std::string& host) {
  if (domain.empty()) return false;
  if (domain[0] != '.') return domain == host;
  const std::string bare = domain.substr(1);
  if (host == bare) return true;
  return host.size() > domain.size() &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0;
}

// RFC 6265 path match.
bool PathMatches(const std::string& cookie_path, const std::string& request_path) {
  if (cookie_path.empty() || request_path.compare(0, cookie_path.size(), cookie_path) != 0) {
    return false;
  }
  // A prefix counts only when it ends at a segment border: "/docs" covers "/docs" and "/docs/a"
  // but not "/docsets".
  return request_path.size() == cookie_path.size() || cookie_path.back() == '/' ||
         request_path[cookie_path.size()] == '/';
}

// The default path of a cookie set by a response to `path`.
std::string DefaultPath(const std::string& path) {
  // "/a/b.html" gives "/a"; "/index.html" gives "/", as its only slash is the first character.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The current time in UTC. std::tm counts years from 1900 and months from 0, while cef_time_t
// holds the full year and months from 1.
cef_time_t Now() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  cef_time_t time{};
  time.year = utc.tm_year + 1900;
  time.month = utc.tm_mon + 1;
  time.day_of_week = utc.tm_wday;
  time.day_of_month = utc.tm_mday;
  time.hour = utc.tm_hour;
  time.minute = utc.tm_min;
  time.second = utc.tm_sec;
  return time;
}

// Replaces a string member of a record by a copy of `text`.
void SetMember(cef_string_t* member, const std::string& text) {
  CefString converted(text);
  // The last argument asks for a copy; without it the member would point into `converted`, which
  // is gone on return.
  cef_string_utf16_set(converted.c_str(), converted.length(), member, 1);
}

// Value and flags are left out on purpose: a cookie with a new value must still count as the same
// one to replace it.
bool SameCookie(const CefCookie& a, const CefCookie& b) {
  return CefString(&a.name) == CefString(&b.name) &&
         CefString(&a.domain) == CefString(&b.domain) &&
         CefString(&a.path) == CefString(&b.path);
}

}  // namespace

CefRefPtr<CookieManagerImpl> CookieManagerImpl::Global() {
  // Kept for the life of the process, as the global context is.
  static CookieManagerImpl* global = [] {
    // The extra reference is never released, so the count cannot fall to zero when callers drop
    // theirs.
    auto* manager = new CookieManagerImpl();
    manager->AddRef();
    return manager;
  }();
  return global;
}

CefRefPtr<CefCookieManager> CefCookieManager::GetGlobalManager(
    CefRefPtr<CefCompletionCallback> callback) {
  if (callback) {
    // The store is always ready; the callback still arrives on the UI thread
    // as it would once a store on disk had been opened.
    if (!CefPostTask(TID_UI, base::Bind(&CefCompletionCallback::OnComplete, callback))) {
      // With no UI thread to take the task, the callback runs on the caller's thread instead of
      // being lost.
      callback->OnComplete();
    }
  }
  return CookieManagerImpl::Global().get();
}

// Works on a copy taken under the lock, so the visitor may change the store while it is being
// called. An empty store still returns true, without a call to the visitor.
bool CookieManagerImpl::VisitAllCookies(CefRefPtr<CefCookieVisitor> visitor) {
  if (!visitor) return false;
  std::vector<CefCookie> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot = cookies_;
  }
  Visit(snapshot, visitor);
  return true;
}

// An address without a host matches nothing, which also returns true without a visit.
bool CookieManagerImpl::VisitUrlCookies(const CefString& url, bool includeHttpOnly,
                                        CefRefPtr<CefCookieVisitor> visitor) {
  if (!visitor) return false;
  Visit(Matching(url.ToString(), includeHttpOnly), visitor);
  return true;
}

// Index and total are those of the snapshot and do not shrink when cookies are deleted on the way.
void CookieManagerImpl::Visit(const std::vector<CefCookie>& cookies,
                              CefRefPtr<CefCookieVisitor> visitor) {
  const int total = static_cast<int>(cookies.size());
  for (int i = 0; i < total; ++i) {
    bool delete_cookie = false;
    bool go_on = visitor->Visit(cookies[i], i, total, delete_cookie);
    // Handled before go_on, so a visitor can delete a cookie and stop in the same call. Removal
    // goes by identity, not index, because cookies_ may have changed since the snapshot; a cookie
    // already gone removes nothing.
    if (delete_cookie) {
      std::lock_guard<std::mutex> lock(mutex_);
      RemoveLocked(cookies[i]);
    }
    if (!go_on) break;
  }
}

bool CookieManagerImpl::SetCookie(const CefString& url, const CefCookie& cookie,
                                  CefRefPtr<CefSetCookieCallback> callback) {
  UrlParts parts = SplitUrl(url.ToString());
  bool ok = parts.valid && cookie.name.length > 0;
  if (ok) {
    CefCookie stored(cookie);
    // The host is stored without a leading dot, which makes this a cookie for that host alone. A
    // missing path becomes "/", not the DefaultPath that response cookies get.
    if (stored.domain.length == 0) SetMember(&stored.domain, parts.host);
    if (stored.path.length == 0) SetMember(&stored.path, "/");
    Store(stored);
  }
  if (callback) callback->OnComplete(ok);
  return ok;
}

bool CookieManagerImpl::DeleteCookies(const CefString& url, const CefString& cookie_name,
                                      CefRefPtr<CefDeleteCookiesCallback> callback) {
  int deleted = 0;
  if (url.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cookie_name.empty()) {
      deleted = static_cast<int>(cookies_.size());
      cookies_.clear();
    } else {
      auto end = std::remove_if(cookies_.begin(), cookies_.end(), [&](const CefCookie& c) {
        return CefString(&c.name) == cookie_name;
      });
      // Counted before the erase, which invalidates `end`.
      deleted = static_cast<int>(cookies_.end() - end);
      cookies_.erase(end, cookies_.end());
    }
  } else {
    UrlParts parts = SplitUrl(url.ToString());
    if (!parts.valid) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto end = std::remove_if(cookies_.begin(), cookies_.end(), [&](const CefCookie& c) {
      return DomainMatches(CefString(&c.domain).ToString(), parts.host) &&
             (cookie_name.empty() || CefString(&c.name) == cookie_name);
    });
    deleted = static_cast<int>(cookies_.end() - end);
    cookies_.erase(end, cookies_.end());
  }
  if (callback) callback->OnComplete(deleted);
  return true;
}

// Nothing is written anywhere, so the callback runs at once, on the caller's thread.
bool CookieManagerImpl::FlushStore(CefRefPtr<CefCompletionCallback> callback) {
  if (callback) callback->OnComplete();
  return true;
}

std::vector<CefCookie> CookieManagerImpl::Matching(const std::string& url,
                                                   bool include_http_only) {
  std::vector<CefCookie> result;
  UrlParts parts = SplitUrl(url);
  if (!parts.valid) return result;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const CefCookie& cookie : cookies_) {
    if (!DomainMatches(CefString(&cookie.domain).ToString(), parts.host)) continue;
    if (!PathMatches(CefString(&cookie.path).ToString(), parts.path)) continue;
    // SplitUrl has lowered the scheme, so an exact comparison is enough.
    if (cookie.secure && parts.scheme != "https") continue;
    if (cookie.httponly && !include_http_only) continue;
    result.push_back(cookie);
  }
  return result;
}

// Includes HttpOnly cookies, since the header goes to the server and not to a script. Two matches
// give "a=1; b=2", in the order they were stored.
std::string CookieManagerImpl::CookieHeaderFor(const std::string& url) {
  std::string header;
  for (const CefCookie& cookie : Matching(url, true)) {
    if (!header.empty()) header += "; ";
    header += CefString(&cookie.name).ToString() + "=" + CefString(&cookie.value).ToString();
  }
  return header;
}

// `cookie` is written only on success; on false the caller's record is untouched.
bool CookieManagerImpl::ParseSetCookie(const std::string& header, const std::string& url,
                                       CefCookie* cookie) {
  UrlParts parts = SplitUrl(url);
  if (!parts.valid) return false;
  std::vector<std::string> fields;
  size_t start = 0;
  // The "<=" makes the loop run once even for an empty header, so fields[0] below exists. A
  // closing ";" adds an empty field, which matches no attribute.
  while (start <= header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    fields.push_back(Poco::trim(header.substr(start, end - start)));
    start = end + 1;
  }
  // Only the first "=" separates, so "t=a=b" has the value "a=b".
  size_t equals = fields[0].find('=');
  if (equals == std::string::npos || equals == 0) return false;
  std::string name = Poco::trim(fields[0].substr(0, equals));
  std::string value = Poco::trim(fields[0].substr(equals + 1));
  std::string domain = parts.host;
  std::string path = DefaultPath(parts.path);
  bool secure = false, http_only = false;
  for (size_t i = 1; i < fields.size(); ++i) {
    std::string attribute = fields[i];
    std::string attribute_value;
    size_t eq = attribute.find('=');
    if (eq != std::string::npos) {
      attribute_value = Poco::trim(attribute.substr(eq + 1));
      attribute = Poco::trim(attribute.substr(0, eq));
    }
    if (strcasecmp(attribute.c_str(), "Domain") == 0 && !attribute_value.empty()) {
      std::string wanted = Poco::toLower(attribute_value);
      if (wanted[0] != '.') wanted = "." + wanted;
      // A response may set cookies only for its own host or a domain above
      // it, and never for a bare top-level domain such as ".com".
      if (!DomainMatches(wanted, parts.host)) return false;
      // The search skips the leading dot: ".example.com" has another at position 8, ".localhost"
      // has none, and then the whole cookie is refused, not just the attribute.
      if (wanted.find('.', 1) == std::string::npos) return false;
      domain = wanted;
    } else if (strcasecmp(attribute.c_str(), "Path") == 0 && !attribute_value.empty() &&
               attribute_value[0] == '/') {
      // A path that does not start with "/" never gets here and leaves the default in place.
      path = attribute_value;
    } else if (strcasecmp(attribute.c_str(), "Secure") == 0) {
      secure = true;
    } else if (strcasecmp(attribute.c_str(), "HttpOnly") == 0) {
      http_only = true;
    }
  }
  CefCookie parsed;
  SetMember(&parsed.name, name);
  SetMember(&parsed.value, value);
  SetMember(&parsed.domain, domain);
  SetMember(&parsed.path, path);
  parsed.secure = secure;
  parsed.httponly = http_only;
  parsed.creation = Now();
  parsed.last_access = parsed.creation;
  *cookie = parsed;
  return true;
}

// Removal and insertion share one lock, so no reader finds the cookie missing or twice. A replaced
// cookie moves to the end of the order.
void CookieManagerImpl::Store(const CefCookie& cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  RemoveLocked(cookie);
  cookies_.push_back(cookie);
}

void CookieManagerImpl::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  cookies_.clear();
}

// The caller must hold mutex_. `cookie` must not be an element of cookies_, because remove_if
// moves elements while still comparing against it.
int CookieManagerImpl::RemoveLocked(const CefCookie& cookie) {
  auto end = std::remove_if(cookies_.begin(), cookies_.end(),
                            [&](const CefCookie& c) { return SameCookie(c, cookie); });
  int removed = static_cast<int>(cookies_.end() - end);
  cookies_.erase(end, cookies_.end());
  return removed;
}
