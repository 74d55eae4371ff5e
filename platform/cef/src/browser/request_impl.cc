/*
 * Holds the request's URL, method and headers behind a mutex; getters hand out copies made under
 * the lock. Setters replace a whole field, and after SetReadOnly they silently do nothing. Nothing
 * here makes a request writable again.
 */
#include "browser/request_impl.h"

RequestImpl::RequestImpl(uint64 identifier) : identifier_(identifier), method_("GET") {}

// Requests made through the public factory all carry the id 0.
CefRefPtr<CefRequest> CefRequest::Create() { return new RequestImpl(0); }

bool RequestImpl::IsReadOnly() {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_only_;
}

CefString RequestImpl::GetURL() {
  std::lock_guard<std::mutex> lock(mutex_);
  return url_;
}

void RequestImpl::SetURL(const CefString& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!read_only_) url_ = url;
}

CefString RequestImpl::GetMethod() {
  std::lock_guard<std::mutex> lock(mutex_);
  return method_;
}

void RequestImpl::SetMethod(const CefString& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!read_only_) method_ = method;
}

void RequestImpl::GetHeaderMap(HeaderMap& headerMap) {
  std::lock_guard<std::mutex> lock(mutex_);
  headerMap = headers_;
}

void RequestImpl::SetHeaderMap(const HeaderMap& headerMap) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!read_only_) headers_ = headerMap;
}

// Needs no lock, as the id is const.
uint64 RequestImpl::GetIdentifier() { return identifier_; }

void RequestImpl::SetReadOnly() {
  std::lock_guard<std::mutex> lock(mutex_);
  read_only_ = true;
}
