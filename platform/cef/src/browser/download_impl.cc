/*
 * Carries a download through a chain of tasks. Start checks for a handler and prepares the
 * fetcher, Fetch loads the whole body on the IO thread, Offer puts the result before the handler
 * on the UI thread, and Proceed writes the file once the handler has answered through
 * BeforeCallback. Item holds the state handlers read, and Update reports its changes. The load
 * count raised in Start has to be lowered once, by Offer or, when Offer cannot be posted, by
 * Fetch.
 */
#include "browser/download_impl.h"

#include <atomic>
#include <filesystem>
#include <fstream>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "include/base/cef_bind.h"
#include "include/base/cef_logging.h"
#include "include/cef_task.h"
#include "include/wrapper/cef_closure_task.h"

namespace {

std::atomic<uint32> g_next_download_id{1};

// The file name a server suggests in Content-Disposition, else the last
// segment of the address, else "download"; never a path.
std::string SuggestedName(const std::string& url, const std::string& disposition) {
  std::string name;
  size_t key = disposition.find("filename=");
  if (key != std::string::npos) {
    // 9 is the length of "filename=". From `attachment; filename="a.pdf"; size=3` this takes the
    // rest, cuts it at the ";" and strips the quotes, leaving a.pdf.
    name = disposition.substr(key + 9);
    size_t end = name.find(';');
    if (end != std::string::npos) name.resize(end);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
  }
  if (name.empty()) {
    // An address that does not parse leaves the name empty, which ends in "download" below.
    try {
      name = Poco::URI(url).getPath();
    } catch (const Poco::Exception&) {
    }
  }
  // Only the last segment: a suggested name must not lead out of the
  // download folder.
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // An address ending in "/" has an empty last segment, and "." and ".." are folders, so none of
  // these can name a file.
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

}  // namespace

// The state of the download as handlers see it.
class DownloadRun::Item : public CefDownloadItem {
 public:
  Item(uint32 id, std::string url, std::string suggested, std::string mime, int64 total)
      : id_(id), url_(std::move(url)), suggested_(std::move(suggested)),
        mime_(std::move(mime)), total_(total) {}

 private:
  // Runs `f` under the lock and returns its result by value, so a string is copied before the lock
  // is released. `f` must not call another locking member.
  template <typename F>
  auto Locked(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f();
  }

 public:

  bool IsValid() override { return Locked([this] { return valid_; }); }
  bool IsInProgress() override { return Locked([this] { return in_progress_; }); }
  bool IsComplete() override { return Locked([this] { return complete_; }); }
  bool IsCanceled() override { return Locked([this] { return canceled_; }); }
  int64 GetCurrentSpeed() override { return 0; }
  int GetPercentComplete() override {
    // An empty body has no percentage and gives -1, even when complete. Multiplying first matters
    // in integer arithmetic: 50 of 200 gives 25, where dividing first would give 0.
    return Locked([this] { return total_ > 0 ? static_cast<int>(received_ * 100 / total_) : -1; });
  }
  // Members fixed at construction are read without the lock.
  int64 GetTotalBytes() override { return total_; }
  int64 GetReceivedBytes() override { return Locked([this] { return received_; }); }
  CefString GetFullPath() override { return Locked([this] { return path_; }); }
  uint32 GetId() override { return id_; }
  CefString GetURL() override { return url_; }
  CefString GetSuggestedFileName() override { return suggested_; }
  CefString GetMimeType() override { return mime_; }

  void SetPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
  }
  // Sets all flags under one lock. Proceed uses three ends: written (true, false, true), cancelled
  // (false, true, true) and failed to write (false, false, false).
  void Finish(bool complete, bool canceled, bool valid) {
    std::lock_guard<std::mutex> lock(mutex_);
    in_progress_ = false;
    complete_ = complete;
    canceled_ = canceled;
    valid_ = valid;
    if (complete) received_ = total_;
  }

 private:
  const uint32 id_;
  const std::string url_;
  const std::string suggested_;
  const std::string mime_;
  const int64 total_;
  // Guards the members below.
  std::mutex mutex_;
  std::string path_;
  int64 received_ = 0;
  bool valid_ = true;
  bool in_progress_ = true;
  bool complete_ = false;
  bool canceled_ = false;

  IMPLEMENT_REFCOUNTING(Item);
};

// Continue of the handler's answer; only the first call counts.
class DownloadRun::BeforeCallback : public CefBeforeDownloadCallback {
 public:
  explicit BeforeCallback(CefRefPtr<DownloadRun> run) : run_(run) {}

  void Continue(const CefString& download_path, bool /*show_dialog*/) override {
    CefRefPtr<DownloadRun> run;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Emptying run_ under the lock is what makes a second Continue find null. It also ends this
      // callback's hold on the run.
      run.swap(run_);
    }
    if (!run) return;
    // Whichever thread the handler answers from, the rest of the download runs on the UI thread.
    CefPostTask(TID_UI, base::Bind(&DownloadRun::Proceed, run, download_path.ToString()));
  }

 private:
  std::mutex mutex_;  // guards run_
  CefRefPtr<DownloadRun> run_;

  IMPLEMENT_REFCOUNTING(BeforeCallback);
};

// Cancel of a running download; pausing is not offered.
class DownloadRun::ItemCallback : public CefDownloadItemCallback {
 public:
  // Only sets a flag, atomic because a handler may call from another thread. Proceed reads it
  // once, before it opens the file.
  void Cancel() override { canceled_ = true; }
  void Pause() override {}
  void Resume() override {}
  bool canceled() const { return canceled_; }

 private:
  std::atomic<bool> canceled_{false};

  IMPLEMENT_REFCOUNTING(ItemCallback);
};

DownloadRun::DownloadRun(CefRefPtr<BrowserImpl> browser, cef_engine_script::DownloadEnd end)
    : browser_(browser), end_(end), item_callback_(new ItemCallback()) {}

void DownloadRun::Start(CefRefPtr<BrowserImpl> browser, std::string url,
                        cef_engine_script::DownloadEnd end) {
  CefRefPtr<CefClient> client = browser->Client();
  CefRefPtr<CefDownloadHandler> handler = client ? client->GetDownloadHandler() : nullptr;
  if (!handler) {
    LOG(WARNING) << "download of " << url << " dropped: the client has no download handler";
    return;
  }
  auto fetcher = std::make_shared<PageFetcher>(browser->MakeFetcher(browser->GetMainFrame()));
  // Counted before the task is posted, so WaitForNoLoads cannot see zero while the fetch is still
  // queued.
  BrowserImpl::EngineWorkBegun();
  if (!CefPostTask(TID_IO, base::Bind(&DownloadRun::Fetch, browser, url, end, fetcher))) {
    Fetch(browser, url, end, fetcher);  // no IO thread: the fetch blocks this one
  }
}

void DownloadRun::Fetch(CefRefPtr<BrowserImpl> browser, std::string url,
                        cef_engine_script::DownloadEnd end, std::shared_ptr<PageFetcher> fetcher) {
  // Shared, so that binding the task copies a pointer and not the body.
  auto fetched = std::make_shared<FetchedResource>(fetcher->Fetch(url));
  if (!CefPostTask(TID_UI, base::Bind(&DownloadRun::Offer, browser, url, end, fetched))) {
    BrowserImpl::EngineWorkDone();  // the UI thread is gone
  }
}

void DownloadRun::Offer(CefRefPtr<BrowserImpl> browser, std::string url,
                        cef_engine_script::DownloadEnd end,
                        std::shared_ptr<FetchedResource> fetched_resource) {
  // Lowers the load count on each way out, and after OnBeforeDownload has returned. Proceed,
  // posted later, is not covered by the count.
  struct Done {
    ~Done() { BrowserImpl::EngineWorkDone(); }
  } done;
  CefRefPtr<CefClient> client = browser->Client();
  CefRefPtr<CefDownloadHandler> handler = client ? client->GetDownloadHandler() : nullptr;
  if (!handler) return;  // closed meanwhile
  FetchedResource& fetched = *fetched_resource;
  // A status of 0, as file: addresses have, passes as success.
  if (fetched.error != ERR_NONE || fetched.status >= 400) {
    LOG(WARNING) << "download of " << url << " failed: "
                 << (fetched.error != ERR_NONE ? fetched.error_text
                                               : std::to_string(fetched.status));
    return;
  }
  std::string disposition;
  std::string mime;
  if (fetched.response) {
    disposition = fetched.response->GetHeader("Content-Disposition").ToString();
    mime = fetched.response->GetMimeType().ToString();
  }
  CefRefPtr<DownloadRun> run = new DownloadRun(browser, end);
  // Must come before the Item is built, which takes its total size from run->body_.
  run->body_ = std::move(fetched.body);
  std::string suggested = SuggestedName(fetched.url, disposition);
  run->item_ = new Item(g_next_download_id.fetch_add(1), fetched.url, suggested, mime,
                        static_cast<int64>(run->body_.size()));
  // From here the callback holds the run. A handler that drops it without calling Continue lets
  // the run and its body go, and no update follows.
  handler->OnBeforeDownload(browser.get(), run->item_.get(), suggested,
                            new BeforeCallback(run));
}

void DownloadRun::Proceed(std::string path) {
  if (browser_->IsClosed()) return;
  if (path.empty()) {
    // The suggested name has been cut to a single segment, so the file lands directly in the
    // temporary folder.
    path = (std::filesystem::temp_directory_path() / item_->GetSuggestedFileName().ToString())
               .string();
  }
  item_->SetPath(path);
  Update();  // in progress, nothing received yet

  // Comes after the first Update, which gives the handler item_callback_: a cancel made during
  // that call is seen here, before any file is touched. A scripted cancel takes the same path.
  if (end_ == cef_engine_script::DownloadEnd::kCancel) item_callback_->Cancel();
  if (item_callback_->canceled()) {
    item_->Finish(false, true, true);
    Update();
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Noted now because is_open() is false again after close().
  const bool opened = out.is_open();
  out.write(body_.data(), static_cast<std::streamsize>(body_.size()));
  out.close();
  // Tested after close(), which flushes, so data that fails to reach the disk only then is caught
  // too. A failed open also ends here, as the stream keeps its error state.
  if (!out) {
    LOG(ERROR) << "download to " << path << " failed: the file cannot be written";
    std::error_code ignored;
    // A partly written file is no download; a file never opened is not ours.
    if (opened) std::filesystem::remove(path, ignored);
    item_->Finish(false, false, false);
  } else {
    item_->Finish(true, false, true);
  }
  Update();
}

// Defined here, where Item and ItemCallback are complete types.
DownloadRun::~DownloadRun() = default;

// Asks for the client each time, as it becomes null once the browser closes; from then on updates
// are dropped.
void DownloadRun::Update() {
  CefRefPtr<CefClient> client = browser_->Client();
  CefRefPtr<CefDownloadHandler> handler = client ? client->GetDownloadHandler() : nullptr;
  if (handler) handler->OnDownloadUpdated(browser_.get(), item_.get(), item_callback_.get());
}
