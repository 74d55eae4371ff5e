/*
 * Stores the status, MIME type and headers of a response under one mutex, with getters that return
 * copies. Whoever fills the response must call SetReadOnly last, because later setter calls change
 * nothing and report nothing.
 */
#include "browser/response_impl.h"

#include <strings.h>

CefRefPtr<CefResponse> CefResponse::Create() { return new ResponseImpl(); }

bool ResponseImpl::IsReadOnly() {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_only_;
}

int ResponseImpl::GetStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void ResponseImpl::SetStatus(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!read_only_) status_ = status;
}

CefString ResponseImpl::GetStatusText() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_text_;
}

void ResponseImpl::SetStatusText(const CefString& statusText) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!read_only_) status_text_ = statusText;
}

CefString ResponseImpl::GetMimeType() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mime_type_;
}

void ResponseImpl::SetMimeType(const CefString& mimeType) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!read_only_) mime_type_ = mimeType;
}

CefString ResponseImpl::GetHeader(const CefString& name) {
  std::string wanted = name.ToString();
  std::lock_guard<std::mutex> lock(mutex_);
  // When a name occurs more than once, the first match in map order is returned; a caller that
  // needs every "Set-Cookie" value has to use GetHeaderMap.
  for (const auto& header : headers_) {
    // HTTP header names are case-insensitive.
    if (strcasecmp(header.first.ToString().c_str(), wanted.c_str()) == 0) return header.second;
  }
  // A missing header looks the same as one with an empty value.
  return CefString();
}

void ResponseImpl::GetHeaderMap(HeaderMap& headerMap) {
  std::lock_guard<std::mutex> lock(mutex_);
  headerMap = headers_;
}

void ResponseImpl::SetHeaderMap(const HeaderMap& headerMap) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!read_only_) headers_ = headerMap;
}

void ResponseImpl::SetReadOnly() {
  std::lock_guard<std::mutex> lock(mutex_);
  read_only_ = true;
}
