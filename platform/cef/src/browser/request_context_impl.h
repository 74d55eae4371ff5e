// RequestContextImpl: the global request context, with its preference store
// and cookie manager.
#ifndef CEF_SRC_BROWSER_REQUEST_CONTEXT_IMPL_H_
#define CEF_SRC_BROWSER_REQUEST_CONTEXT_IMPL_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "include/cef_request_context.h"

class RequestContextImpl : public CefRequestContext {
 public:
  // The process-wide global context.
  static CefRefPtr<RequestContextImpl> Global();

  bool IsSame(CefRefPtr<CefRequestContext> other) override;
  bool IsGlobal() override;
  CefRefPtr<CefCookieManager> GetDefaultCookieManager(
      CefRefPtr<CefCompletionCallback> callback) override;
  bool HasPreference(const CefString& name) override;
  CefRefPtr<CefValue> GetPreference(const CefString& name) override;
  CefRefPtr<CefDictionaryValue> GetAllPreferences(bool include_defaults) override;
  bool CanSetPreference(const CefString& name) override;
  bool SetPreference(const CefString& name, CefRefPtr<CefValue> value,
                     CefString& error) override;

  // The languages for the "Accept-Language" header of new requests.
  std::string AcceptLanguages();

  // Every successful SetPreference: name and value as JSON, in order.
  std::vector<std::pair<std::string, std::string>> Writes();
  // Makes `name` refuse changes, or accept them again.
  void SetLocked(const std::string& name, bool locked);
  // Back to the defaults; forgets the writes and locks.
  void Reset();

 private:
  RequestContextImpl();

  struct Preference {
    CefRefPtr<CefValue> default_value;
    CefRefPtr<CefValue> value;  // null: the default
    bool locked = false;
  };

  // Guards the members below.
  std::mutex mutex_;
  std::map<std::string, Preference> preferences_;
  std::vector<std::pair<std::string, std::string>> writes_;

  IMPLEMENT_REFCOUNTING(RequestContextImpl);
};

#endif  // CEF_SRC_BROWSER_REQUEST_CONTEXT_IMPL_H_
