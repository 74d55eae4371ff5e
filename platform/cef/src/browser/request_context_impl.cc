/*
 * Keeps a table of registered preferences, each with a default and an optional set value, and
 * answers the context's queries from it. Reset fills the table and is the only place that
 * registers a name, so SetPreference can change known entries but not add new ones. Values are
 * copied on the way in and on the way out, so callers never share an object with the table. One
 * mutex covers the table and the log of writes; the methods that need it lock it themselves, so
 * none of them may call another while holding it.
 */
#include "browser/request_context_impl.h"

#include "browser/cookie_manager_impl.h"
#include "include/cef_parser.h"

namespace {

constexpr char kAcceptLanguages[] = "intl.accept_languages";
constexpr char kDefaultAcceptLanguages[] = "en-US,en";

CefRefPtr<CefValue> StringValue(const std::string& text) {
  CefRefPtr<CefValue> value = CefValue::Create();
  value->SetString(text);
  return value;
}

}  // namespace

RequestContextImpl::RequestContextImpl() { Reset(); }

// The static local is initialised once even when several threads make the first call together.
CefRefPtr<RequestContextImpl> RequestContextImpl::Global() {
  // Built on first use and kept for the life of the process (one reference
  // never given back), so that no browser outlives it.
  static RequestContextImpl* global = [] {
    auto* context = new RequestContextImpl();
    context->AddRef();
    return context;
  }();
  return global;
}

CefRefPtr<CefRequestContext> CefRequestContext::GetGlobalContext() {
  return RequestContextImpl::Global().get();
}

bool RequestContextImpl::IsSame(CefRefPtr<CefRequestContext> other) {
  // Identity is compared, not content; a null `other` gives false.
  return other.get() == static_cast<CefRequestContext*>(this);
}

bool RequestContextImpl::IsGlobal() { return true; }

CefRefPtr<CefCookieManager> RequestContextImpl::GetDefaultCookieManager(
    CefRefPtr<CefCompletionCallback> callback) {
  return CefCookieManager::GetGlobalManager(callback);
}

bool RequestContextImpl::HasPreference(const CefString& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return preferences_.count(name.ToString()) != 0;
}

// Returns null for an unregistered name, otherwise the set value or, when there is none, the
// default.
CefRefPtr<CefValue> RequestContextImpl::GetPreference(const CefString& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = preferences_.find(name.ToString());
  if (it == preferences_.end()) return nullptr;
  const Preference& preference = it->second;
  return (preference.value ? preference.value : preference.default_value)->Copy();
}

CefRefPtr<CefDictionaryValue> RequestContextImpl::GetAllPreferences(bool include_defaults) {
  CefRefPtr<CefDictionaryValue> all = CefDictionaryValue::Create();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : preferences_) {
    // An entry still at its default is left out unless the caller asked for defaults.
    if (entry.second.value) {
      all->SetValue(entry.first, entry.second.value->Copy());
    } else if (include_defaults) {
      all->SetValue(entry.first, entry.second.default_value->Copy());
    }
  }
  return all;
}

bool RequestContextImpl::CanSetPreference(const CefString& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = preferences_.find(name.ToString());
  return it != preferences_.end() && !it->second.locked;
}

bool RequestContextImpl::SetPreference(const CefString& name, CefRefPtr<CefValue> value,
                                       CefString& error) {
  const std::string key = name.ToString();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = preferences_.find(key);
  if (it == preferences_.end()) {
    error = "Trying to modify an unregistered preference";
    return false;
  }
  Preference& preference = it->second;
  if (preference.locked) {
    error = "Trying to modify a preference that is not user modifiable";
    return false;
  }
  // The default fixes the type: "intl.accept_languages" takes a string and refuses a number. A
  // null value skips the check because it means going back to the default.
  if (value && value->GetType() != preference.default_value->GetType()) {
    error = "Trying to set a preference to the wrong type";
    return false;
  }
  preference.value = value ? value->Copy() : nullptr;
  CefRefPtr<CefValue> stored = preference.value ? preference.value : preference.default_value;
  // Going back to the default is logged too, with the default's JSON, so a null for the languages
  // records "en-US,en" in quotes.
  writes_.emplace_back(key, CefWriteJSON(stored, JSON_WRITER_DEFAULT).ToString());
  return true;
}

// No lock is taken here, as GetPreference takes it and the mutex is not recursive. The result is
// used without a null check because Reset registers this name.
std::string RequestContextImpl::AcceptLanguages() {
  return GetPreference(kAcceptLanguages)->GetString().ToString();
}

std::vector<std::pair<std::string, std::string>> RequestContextImpl::Writes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

void RequestContextImpl::SetLocked(const std::string& name, bool locked) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = preferences_.find(name);
  if (it != preferences_.end()) it->second.locked = locked;
}

// Clearing and registering share one lock, so no other thread finds the table without the
// languages entry.
void RequestContextImpl::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  preferences_.clear();
  writes_.clear();
  preferences_[kAcceptLanguages].default_value = StringValue(kDefaultAcceptLanguages);
}
