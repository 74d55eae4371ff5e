// ZolbBrowser: languages, storage and cookies; downloads, keys and files.
#include "zolb_browser_ext.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "hox/client/hox_log.h"
#include "include/base/cef_bind.h"
#include "include/base/cef_logging.h"
#include "include/cef_command_line.h"
#include "include/cef_cookie.h"
#include "include/cef_request_context.h"
#include "include/cef_stream.h"
#include "include/cef_task.h"
#include "include/wrapper/cef_closure_task.h"
#include "zolb_browser.h"
#include "zunder/qd_log.h"

// Streams `this`, so it only compiles inside non-static members. The expression is left open: a
// call site appends its text with << and closes it with the semicolon.
#define ZOLB_LOG(severity, operation) \
  LOG(severity) << hox::LogPrefix("ZolbBrowser", operation) << " " << static_cast<const void*>(this)

// The first argument has to be the printf format. Text that comes from elsewhere goes through
// "%s", so that a percent sign in it is printed instead of being read as a conversion.
#define ZOLB_TRACE(...) \
  qd_log_print(__FILE__, __FUNCTION__, __LINE__, QD_LOG_LEVEL_NORMAL, 0xA00, 0x300, __VA_ARGS__)

namespace zolb {

// A const at namespace scope is local to its file by default; the extern declaration in the header
// included above gives this one external linkage.
const char kStartUrl[] = "about:blank";

std::string DownloadLinkPath(int displayable_id) {
  // The prefix takes 16 characters and an int at most 11, so with the terminator 28 of the 64
  // bytes are used at the longest. Display 2 gives "/tmp/wedowntemp_2".
  char path[64];
  std::snprintf(path, sizeof(path), "/tmp/wedowntemp_%d", displayable_id);
  return path;
}

DownloadLinkStatus ReadDownloadLink(const std::string& link_path, std::string* target,
                                    uid_t* owner) {
  // Emptied before anything can fail, so each early or failing way out leaves no stale target with
  // the caller.
  target->clear();
  // O_PATH | O_NOFOLLOW opens the link itself; owner and target then come
  // from the same object, whatever happens to the name meanwhile.
  int fd = open(link_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return DownloadLinkStatus::kMissing;
  struct stat info;
  DownloadLinkStatus status = DownloadLinkStatus::kMissing;
  // O_PATH also opens plain files and directories, so the type has to be checked here. Anything
  // but a link keeps kMissing and leaves `owner` unwritten.
  if (fstat(fd, &info) == 0 && S_ISLNK(info.st_mode)) {
    // Written before the ownership test, so that a caller told kForeign can still report whose
    // link it was.
    if (owner) *owner = info.st_uid;
    // The links live in a directory everybody may write to: only a link of
    // our own user (or of root) may decide where our downloads are written.
    if (info.st_uid != geteuid() && info.st_uid != 0) {
      status = DownloadLinkStatus::kForeign;
    } else {
      char buffer[1024];
      // The empty name makes readlinkat read the link that `fd` itself refers to, with no second
      // lookup of the path. It adds no terminator, so one byte of the buffer is held back for the
      // '\0' set below.
      ssize_t length = readlinkat(fd, "", buffer, sizeof(buffer) - 1);
      if (length >= 0) {
        buffer[length] = '\0';
        *target = buffer;
        status = DownloadLinkStatus::kFollowed;
      }
    }
  }
  close(fd);
  return status;
}

}  // namespace zolb

namespace {

// Prints every cookie it is shown: names, places and flags, never values,
// which are secrets of the sites.
class SimpleCookieVisitor : public CefCookieVisitor {
 public:
  // The engine calls this once per cookie with a zero-based `count`: the first of three prints as
  // 1/3. With no cookies stored it is not called at all. The delete flag is left alone, so
  // printing removes nothing.
  bool Visit(const CefCookie& cookie, int count, int total, bool& /*deleteCookie*/) override {
    const int n = count + 1;
    const std::string name = CefString(&cookie.name).ToString();
    const std::string domain = CefString(&cookie.domain).ToString();
    const std::string path = CefString(&cookie.path).ToString();
    qd_log_print(__FILE__, "PrintCookie", __LINE__, QD_LOG_LEVEL_NORMAL, 0xA00, 0x300,
                 "%s(%d/%d): %s(%s) %s(%s) %s(%s) %s(%d) %s(%d) ", "Cookie", n, total, "name",
                 name.c_str(), "domain", domain.c_str(), "path", path.c_str(), "secure",
                 cookie.secure, "httponly", cookie.httponly);
    LOG(INFO) << hox::LogPrefix("", "PrintCookie") << "Cookie(" << n << "/" << total << "): "
              << "name(" << name << ") "
              << "domain(" << domain << ") "
              << "path(" << path << ") "
              << "secure(" << cookie.secure << ") "
              << "httponly(" << cookie.httponly << ") ";
    // True asks for the next cookie; false would end the walk after this one.
    return true;
  }

 private:
  IMPLEMENT_REFCOUNTING(SimpleCookieVisitor);
};

}  // namespace

// Languages -----------------------------------------------------------------------

std::string ZolbBrowser::ExtractLanguageCode(const std::string& language) {
  // Without a separator find_first_of gives npos and substr returns the whole text. "de_DE" and
  // "de-DE" both give "de", "zh-Hant-TW" gives "zh", and "en" stays "en".
  return language.substr(0, language.find_first_of("_-"));
}

// Puts the full tag first and its bare language after it as the fallback: "de-DE" becomes
// "de-DE,de". A tag without a region, or an empty one, equals its own code and is returned
// unchanged, so it is not listed twice.
std::string ZolbBrowser::MakeAcceptLanguages(const std::string& language) {
  ZOLB_LOG(INFO, "MakeAcceptLanguages") << " language: " << language;
  const std::string code = ExtractLanguageCode(language);
  if (code == language) return language;
  return language + "," + code;
}

void ZolbBrowser::setAcceptLanguage(const std::string& language) {
  ZOLB_TRACE("lang = %s", language.c_str());
  ZOLB_TRACE("Add language");
  const std::string languages = MakeAcceptLanguages(language);
  {
    // Replaced as a whole under the lock: a request being prepared on the
    // engine's request thread sees the old list or the new one.
    std::lock_guard<std::mutex> lock(accept_language_mutex_);
    acceptLanguage_ = languages;
  }
  ZOLB_LOG(INFO, "setAcceptLanguage") << " acceptLanguage_: " << languages;
  // The lock has to be released by now: on the UI thread SetNavigatorLanguages runs directly and
  // takes the same non-recursive mutex through GetAcceptLanguage. Without a browser the list is
  // only stored, and OnBeforeResourceLoad still picks it up.
  CefRefPtr<CefBrowser> browser = GetBrowser();
  if (browser) SetNavigatorLanguages(browser);
}

// Returns a copy made under the lock, so the caller can use it after another thread has replaced
// the list.
std::string ZolbBrowser::GetAcceptLanguage() {
  std::lock_guard<std::mutex> lock(accept_language_mutex_);
  return acceptLanguage_.ToString();
}

void ZolbBrowser::ChangeAcceptLanguage(const std::string& language) {
  setAcceptLanguage(language);
}

// Brings the engine's own language preference in line with the stored list, while
// OnBeforeResourceLoad handles the request header. It gives up quietly when the browser, its host
// or a settable preference is absent.
void ZolbBrowser::SetNavigatorLanguages(CefRefPtr<CefBrowser> browser) {
  ZOLB_LOG(INFO, "SetNavigatorLanguages") << " browser:" << static_cast<const void*>(browser.get());
  // Preferences may only be changed on the UI thread, so a call from elsewhere posts itself there
  // and returns before anything is set.
  if (!CefCurrentlyOn(TID_UI)) {
    CefPostTask(TID_UI, base::Bind(&ZolbBrowser::SetNavigatorLanguages, this, browser));
    return;
  }
  // The browser may have gone while the task was queued, so this object's current one is checked
  // as well as the one passed in.
  CefRefPtr<CefBrowser> current = GetBrowser();
  if (!current || !current->GetHost() || !browser || !browser->GetHost()) return;
  CefRefPtr<CefRequestContext> context = browser->GetHost()->GetRequestContext();
  ZOLB_LOG(INFO, "SetNavigatorLanguages") << " context:" << static_cast<const void*>(context.get());
  if (!context) return;
  const char kPreference[] = "intl.accept_languages";
  if (!context->HasPreference(kPreference) || !context->CanSetPreference(kPreference)) return;

  ZOLB_LOG(INFO, "SetNavigatorLanguages") << " Lang Preference ready.";
  CefRefPtr<CefValue> value = context->GetPreference(kPreference);
  if (!value) value = CefValue::Create();
  // Read when the task runs, not when it was posted: after two quick changes both tasks write the
  // newer list.
  value->SetString(GetAcceptLanguage());
  CefString error;
  if (!context->SetPreference(kPreference, value, error)) {
    ZOLB_TRACE("%s : %s", error.ToString().c_str(), kPreference);
    ZOLB_LOG(INFO, "SetNavigatorLanguages") << " SetNavigatorLanguages: " << error.ToString();
  }
}

// Makes the Accept-Language header match the stored list: replaced or added when there is a list,
// removed when the list is empty. The request goes on at once, so the callback is not needed.
CefRequestHandler::ReturnValue ZolbBrowser::OnBeforeResourceLoad(
    CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
    CefRefPtr<CefRequest> request, CefRefPtr<CefRequestCallback> /*callback*/) {
  const CefString header_name("Accept-Language");
  const CefString languages(GetAcceptLanguage());
  CefRequest::HeaderMap headers;
  // The map is a copy of the request's headers. The edits take effect only through SetHeaderMap,
  // which puts back the complete set, so the other headers have to stay in it.
  request->GetHeaderMap(headers);
  auto found = headers.find(header_name);
  if (found != headers.end()) {
    if (!languages.empty()) {
      found->second = languages;
    } else {
      headers.erase(header_name);
    }
  } else if (!languages.empty()) {
    headers.emplace(header_name, languages);
  }
  request->SetHeaderMap(headers);
  return RV_CONTINUE;
}

// Storage and cookies -------------------------------------------------------------

void ZolbBrowser::deleteHistory() {
  ZOLB_TRACE("%s", "deleteHistory");
  ZOLB_LOG(INFO, "deleteHistory");
  // Hops to the UI thread by posting the same method, as the other delete methods do. The bound
  // `this` keeps the object referenced until the task has run, and the browser is looked up only
  // after the hop. The lines above the check are logged once per pass.
  if (!CefCurrentlyOn(TID_UI)) {
    CefPostTask(TID_UI, base::Bind(&ZolbBrowser::deleteHistory, this));
    return;
  }
  CefRefPtr<CefBrowser> browser = GetBrowser();
  CefRefPtr<CefBrowserHost> host = browser ? browser->GetHost() : nullptr;
  if (!host) {
    ZOLB_TRACE("%s", "deleteHistory - NO Browser.");
    ZOLB_LOG(ERROR, "deleteHistory") << " No browser";
    return;
  }
  host->ClearNavigationHistory();
  host->ClearVisitedLink();
}

void ZolbBrowser::deleteCache() {
  ZOLB_TRACE("%s", "deleteCache");
  ZOLB_LOG(INFO, "deleteCache");
  if (!CefCurrentlyOn(TID_UI)) {
    CefPostTask(TID_UI, base::Bind(&ZolbBrowser::deleteCache, this));
    return;
  }
  CefRefPtr<CefBrowser> browser = GetBrowser();
  CefRefPtr<CefBrowserHost> host = browser ? browser->GetHost() : nullptr;
  if (!host) {
    ZOLB_TRACE("%s", "deleteCache - NO Browser.");
    ZOLB_LOG(ERROR, "deleteCache") << " No browser";
    return;
  }
  host->ClearCache();
}

void ZolbBrowser::DeleteBrowserCache() { deleteCache(); }

// Clears local storage and IndexedDB only; cookies, cache and history have their own methods. The
// call returns before the clearing when it comes from another thread.
void ZolbBrowser::deleteStorage() {
  ZOLB_TRACE("%s", "deleteStorage");
  if (!CefCurrentlyOn(TID_UI)) {
    CefPostTask(TID_UI, base::Bind(&ZolbBrowser::deleteStorage, this));
    return;
  }
  CefRefPtr<CefBrowser> browser = GetBrowser();
  CefRefPtr<CefBrowserHost> host = browser ? browser->GetHost() : nullptr;
  if (!host) {
    ZOLB_TRACE("%s", "deleteStorage - NO Browser.");
    ZOLB_LOG(ERROR, "deleteStorage") << " No browser";
    return;
  }
  ZOLB_LOG(INFO, "deleteStorage");
  host->ClearLocalStorage();
  host->ClearIndexedDB();
}

void ZolbBrowser::DeleteBrowserStorage() { deleteStorage(); }

void ZolbBrowser::deleteCookies() {
  ZOLB_LOG(INFO, "deleteCookies");
  if (!CefCurrentlyOn(TID_UI)) {
    CefPostTask(TID_UI, base::Bind(&ZolbBrowser::deleteCookies, this));
    return;
  }
  // Works on the engine's global manager, not on the one stored by RegisterCookieManager.
  CefRefPtr<CefCookieManager> manager = CefCookieManager::GetGlobalManager(nullptr);
  if (!manager) return;
  // An empty address and name: every cookie of every host.
  bool result = manager->DeleteCookies(CefString(), CefString(), nullptr);
  // The result only says whether the request was accepted. Deletion goes on asynchronously, and
  // with a null callback its end is not reported.
  ZOLB_TRACE("%s = %d", "DeleteCookies result", result ? 1 : 0);
}

void ZolbBrowser::RegisterCookieManager(CefRefPtr<CefCookieManager> manager) {
  ZOLB_LOG(INFO, "RegisterCookieManager");
  // Holds a reference until the next call replaces it; a null manager clears it.
  cookie_manager_ = manager;
}

CefRefPtr<CefCookieManager> ZolbBrowser::GetCookieManager() {
  ZOLB_LOG(INFO, "GetCookieManager");
  return cookie_manager_;
}

// Decides for the whole process, not per cookie: the answer depends only on the "disable-cookie"
// switch, and is true when there is no command line.
bool ZolbBrowser::CanSetCookie(const CefCookie& /*cookie*/) {
  CefRefPtr<CefCommandLine> command_line = CefCommandLine::GetGlobalCommandLine();
  return !(command_line && command_line->HasSwitch("disable-cookie"));
}

// Downloads -----------------------------------------------------------------------

void ZolbBrowser::OnBeforeDownload(CefRefPtr<CefBrowser> /*browser*/,
                                   CefRefPtr<CefDownloadItem> /*download_item*/,
                                   const CefString& /*suggested_name*/,
                                   CefRefPtr<CefBeforeDownloadCallback> callback) {
  ZOLB_LOG(INFO, "OnBeforeDownload");
  const std::string link = zolb::DownloadLinkPath(window_info_.displayable_id);
  std::string target;
  uid_t owner = 0;
  if (zolb::ReadDownloadLink(link, &target, &owner) == zolb::DownloadLinkStatus::kForeign) {
    ZOLB_LOG(ERROR, "OnBeforeDownload")
        << " download refused: link " << link << " belongs to uid " << owner
        << ", not to this process's user (uid " << geteuid() << ") or root";
    // Returning without calling Continue leaves the download cancelled, which is the engine's
    // default.
    return;
  }
  // After kMissing the target is empty, and the engine then picks its default temporary directory
  // and the suggested name. False suppresses the "Save As" dialog.
  callback->Continue(target, false);
}

void ZolbBrowser::OnDownloadUpdated(CefRefPtr<CefBrowser> /*browser*/,
                                    CefRefPtr<CefDownloadItem> download_item,
                                    CefRefPtr<CefDownloadItemCallback> /*callback*/) {
  const std::string path = download_item->GetFullPath().ToString();
  ZOLB_TRACE("%s : %s = %s", "OnDownloadUpdated", "path", path.c_str());
  ZOLB_LOG(INFO, "OnDownloadUpdated") << " path: " << path;
  // Updates arrive repeatedly during a download, so the link is removed only once the download has
  // ended. unlink takes away the link itself; the file it names stays. A link that is already gone
  // makes the call fail without effect.
  if (download_item->IsComplete() || download_item->IsCanceled() || !download_item->IsValid()) {
    unlink(zolb::DownloadLinkPath(window_info_.displayable_id).c_str());
  }
}

// Keys ------------------------------------------------------------------------------

void ZolbBrowser::CloseBrowserNow(CefRefPtr<CefBrowser> browser, bool force_close) {
  CefRefPtr<CefBrowserHost> host = browser ? browser->GetHost() : nullptr;
  if (host) host->CloseBrowser(force_close);
}

// True consumes the key, so the page does not see it; false lets it travel on. F1, F2 and F4 are
// consumed, while F9, Back and F12 act here and still reach the page.
bool ZolbBrowser::OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event,
                                CefEventHandle /*os_event*/, bool* /*is_keyboard_shortcut*/) {
  ZOLB_LOG(INFO, "OnPreKeyEvent");
  // One key press produces several events; acting on the raw key-down alone keeps a handler from
  // running again for the character or the release.
  if (event.type != KEYEVENT_RAWKEYDOWN) return false;
  switch (event.windows_key_code) {
    case zolb::kKeyF1:
      ZOLB_LOG(INFO, "OnPreKeyEvent") << " ZolbBrowser::OnPreKeyEvent: F1: "
                                      << "Close the browser completely";
      if (!is_closing_) {
        // Posted instead of called, so the browser is not torn down while its own key event is
        // still being handled. F2 posts the same forced close but does not look at `is_closing_`.
        CefPostTask(TID_UI, base::Bind(&ZolbBrowser::CloseBrowserNow, browser, true));
      }
      return true;
    case zolb::kKeyF2:
      ZOLB_TRACE("%s: %s: %s", "ZolbBrowser::OnPreKeyEvent", "F2", "Close the browser window");
      ZOLB_LOG(INFO, "OnPreKeyEvent") << " ZolbBrowser::OnPreKeyEvent: F2: "
                                      << "Close the browser window";
      CefPostTask(TID_UI, base::Bind(&ZolbBrowser::CloseBrowserNow, browser, true));
      return true;
    case zolb::kKeyF4: {
      CefRefPtr<CefCookieManager> manager = CefCookieManager::GetGlobalManager(nullptr);
      // The visit is asynchronous; the visitor is reference-counted and is freed when the engine
      // drops it.
      if (manager) manager->VisitAllCookies(new SimpleCookieVisitor());
      return true;
    }
    case zolb::kKeyF9:
    case zolb::kKeyBack:
      ZOLB_LOG(INFO, "OnPreKeyEvent") << " BACK key pressed";
      if (browser && browser->CanGoBack()) {
        ZOLB_LOG(INFO, "OnPreKeyEvent") << " ... going one back in the history";
        browser->GoBack();
      } else {
        ZOLB_LOG(INFO, "OnPreKeyEvent") << " ... CAN NOT go back in the history";
      }
      return false;
    case zolb::kKeyF12: {
      ZOLB_LOG(INFO, "OnPreKeyEvent") << " ZolbBrowser::OnPreKeyEvent: F12: "
                                      << "Reload start url";
      if (!browser) return false;
      std::string url;
      CefRefPtr<CefCommandLine> command_line = CefCommandLine::GetGlobalCommandLine();
      // A missing switch and one without a value both give an empty string, and both lead to the
      // start page.
      if (command_line) url = command_line->GetSwitchValue("url").ToString();
      if (url.empty()) url = zolb::kStartUrl;
      CefRefPtr<CefFrame> frame = browser->GetMainFrame();
      if (frame) frame->LoadURL(url);
      return false;
    }
    default:
      return false;
  }
}

// Files -----------------------------------------------------------------------------

bool ZolbBrowser::FileExist(std::string path) {
  ZOLB_LOG(INFO, "FileExist") << " path: " << path;
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

bool ZolbBrowser::FileCopy(std::string source, std::string destination) {
  ZOLB_LOG(INFO, "FileCopy") << " " << source << " -> " << destination;
  CefRefPtr<CefStreamReader> reader = CefStreamReader::CreateForFile(source);
  CefRefPtr<CefStreamWriter> writer = CefStreamWriter::CreateForFile(destination);
  if (!reader) {
    ZOLB_LOG(ERROR, "FileCopy") << "FileCopy, Fail to open source file-> " << source;
    return false;
  }
  if (!writer) return false;

  // The length is found by seeking to the end and asking for the position; both streams then have
  // to go back to the start before copying.
  reader->Seek(0, SEEK_END);
  const int32_t size = static_cast<int32_t>(reader->Tell());
  reader->Seek(0, SEEK_SET);
  writer->Seek(0, SEEK_SET);

  constexpr int32_t kChunk = 32768;
  std::vector<char> buffer(kChunk);
  int32_t done = 0;
  while (done < size) {
    // The last chunk is cut to what is left: 70000 bytes are copied as 32768, 32768 and 4464.
    const size_t want = static_cast<size_t>(std::min(size - done, kChunk));
    const size_t got = reader->Read(buffer.data(), 1, want);
    // A source that yields nothing before `size` is reached would otherwise keep this loop running
    // for ever.
    if (got == 0) break;
    writer->Write(buffer.data(), 1, got);
    done += static_cast<int32_t>(got);
  }
  reader->Seek(0, SEEK_END);
  writer->Seek(0, SEEK_END);
  // Write results are not checked one by one; a short copy shows up here as differing end
  // positions. Only lengths are compared, not contents.
  return writer->Tell() == reader->Tell();
}

// Deletes depth first, since rmdir accepts only an empty directory. Returns 0 when the whole tree
// is gone and -1 otherwise. It stops at the first failure, and what was deleted before that stays
// deleted. Each level keeps its directory open while it works on a subdirectory.
int ZolbBrowser::RemoveDirectory(std::string path) {
  ZOLB_LOG(INFO, "RemoveDirectory") << " path: " << path;
  DIR* directory = opendir(path.c_str());
  ZOLB_LOG(INFO, "RemoveDirectory") << " open dir.";
  // Stays -1 when the directory cannot be opened.
  int result = -1;
  bool walked_to_end = false;
  if (directory) {
    ZOLB_LOG(INFO, "RemoveDirectory") << " Enter while";
    result = 0;
    walked_to_end = true;
    while (struct dirent* entry = readdir(directory)) {
      const std::string name = entry->d_name;
      // These name the directory itself and its parent; descending into them would recurse without
      // end or leave the tree.
      if (name == "." || name == "..") continue;
      const std::string entry_path = path + "/" + name;
      struct stat info;
      // lstat: a symbolic link is removed as a link, never followed.
      if (lstat(entry_path.c_str(), &info) != 0) {
        result = -1;
      } else if (S_ISDIR(info.st_mode)) {
        ZOLB_LOG(WARNING, "RemoveDirectory") << "delete delete_file_path :" << entry_path;
        result = RemoveDirectory(entry_path);
      } else {
        ZOLB_LOG(WARNING, "RemoveDirectory") << "delete delete_file_path :" << entry_path;
        result = unlink(entry_path.c_str());
      }
      if (result != 0) {
        // Tells a broken-off walk from a complete one, so that rmdir is not tried on a directory
        // that still has entries and `result` keeps the failure.
        walked_to_end = false;
        break;
      }
    }
    closedir(directory);
    if (walked_to_end) result = rmdir(path.c_str());
  }
  if (!directory || !walked_to_end) {
    ZOLB_LOG(ERROR, "RemoveDirectory") << "Failed to delete directory";
  }
  ZOLB_LOG(INFO, "RemoveDirectory") << " RemoveDirectory done.";
  return result;
}

#undef ZOLB_LOG
#undef ZOLB_TRACE
