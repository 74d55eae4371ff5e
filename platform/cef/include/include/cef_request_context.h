// CefRequestContext: the preferences, cookies and caches shared by the
// browsers that use it. The global context serves every browser created
// without one of its own.
#ifndef CEF_INCLUDE_CEF_REQUEST_CONTEXT_H_
#define CEF_INCLUDE_CEF_REQUEST_CONTEXT_H_

#include "include/cef_base.h"
#include "include/cef_values.h"

class CefCookieManager;
class CefCompletionCallback;

// Preferences known to every context, with their defaults:
//   "intl.accept_languages"  string  "en-US,en"  languages of the
//                                      "Accept-Language" request header
class CefRequestContext : public virtual CefBase {
 public:
  // The global context. Any thread.
  CEF_EXPORT static CefRefPtr<CefRequestContext> GetGlobalContext();

  // Whether `other` is this very context.
  virtual bool IsSame(CefRefPtr<CefRequestContext> other) = 0;
  // Whether this is the global context.
  virtual bool IsGlobal() = 0;
  // The cookie manager of the context; `callback` (may be null) runs once
  // the manager's store is ready.
  virtual CefRefPtr<CefCookieManager> GetDefaultCookieManager(
      CefRefPtr<CefCompletionCallback> callback) = 0;

  // Whether a preference named `name` exists. UI thread.
  virtual bool HasPreference(const CefString& name) = 0;
  // A copy of the preference's value, or null when it does not exist. UI
  // thread.
  virtual CefRefPtr<CefValue> GetPreference(const CefString& name) = 0;
  // A copy of every preference, keyed by name. UI thread.
  virtual CefRefPtr<CefDictionaryValue> GetAllPreferences(bool include_defaults) = 0;
  // Whether the preference exists and may be changed. UI thread.
  virtual bool CanSetPreference(const CefString& name) = 0;
  // Stores `value` (null: back to the default). False, with the reason in
  // `error`, when the preference does not exist, may not be changed, or
  // `value` is of another type than the preference. UI thread.
  virtual bool SetPreference(const CefString& name, CefRefPtr<CefValue> value,
                             CefString& error) = 0;
};

#endif  // CEF_INCLUDE_CEF_REQUEST_CONTEXT_H_
