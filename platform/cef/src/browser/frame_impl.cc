/*
 * Holds one frame's state and forwards its load requests to the browser; the engine puts the
 * resulting address and document back through SetContent. One mutex guards the changing state, so
 * client and engine calls may come from different threads. After Detach the frame forwards no
 * loads and records no scripts, but its last address, document and scripts stay readable.
 */
#include "browser/frame_impl.h"

#include "browser/browser_impl.h"

FrameImpl::FrameImpl(BrowserImpl* browser, int64 identifier, const std::string& name,
                     CefRefPtr<FrameImpl> parent)
    : identifier_(identifier), name_(name), parent_(parent), browser_(browser) {}

bool FrameImpl::IsValid() {
  std::lock_guard<std::mutex> lock(mutex_);
  return browser_ != nullptr;
}

void FrameImpl::LoadURL(const CefString& url) {
  CefRefPtr<BrowserImpl> browser;
  {
    // The reference taken under the lock keeps the browser alive for the call below, which runs
    // unlocked so that the browser can call back into this frame.
    std::lock_guard<std::mutex> lock(mutex_);
    browser = browser_;
  }
  if (browser) browser->PostNavigation(this, url.ToString(), BrowserImpl::HistoryStep::kNew);
}

void FrameImpl::LoadString(const CefString& string_val, const CefString& url) {
  CefRefPtr<BrowserImpl> browser;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    browser = browser_;
  }
  if (browser) browser->PostShowString(this, string_val.ToString(), url.ToString());
}

void FrameImpl::ExecuteJavaScript(const CefString& code, const CefString& script_url,
                                  int start_line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!browser_) return;
  // The code is only recorded, for Scripts to return; nothing runs it here.
  scripts_.push_back({code.ToString(), script_url.ToString(), start_line});
}

bool FrameImpl::IsMain() { return !parent_; }

// Focus is not tracked: the main frame counts as focused.
bool FrameImpl::IsFocused() { return IsMain(); }

CefString FrameImpl::GetName() { return name_; }

int64 FrameImpl::GetIdentifier() { return identifier_; }

CefRefPtr<CefFrame> FrameImpl::GetParent() { return parent_.get(); }

CefString FrameImpl::GetURL() {
  std::lock_guard<std::mutex> lock(mutex_);
  return url_;
}

CefRefPtr<CefBrowser> FrameImpl::GetBrowser() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<CefBrowser*>(browser_);
}

void FrameImpl::SetContent(const std::string& url, const std::string& document) {
  std::lock_guard<std::mutex> lock(mutex_);
  url_ = url;
  document_ = document;
}

std::string FrameImpl::Document() {
  std::lock_guard<std::mutex> lock(mutex_);
  return document_;
}

std::vector<cef_engine_script::ExecutedScript> FrameImpl::Scripts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return scripts_;
}

void FrameImpl::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  browser_ = nullptr;
}
