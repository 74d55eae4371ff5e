// DownloadRun: one download of a browser, from the fetch through the
// download handler's choice of a path to the written file.
#ifndef CEF_SRC_BROWSER_DOWNLOAD_IMPL_H_
#define CEF_SRC_BROWSER_DOWNLOAD_IMPL_H_

#include <memory>
#include <mutex>
#include <string>

#include "browser/browser_impl.h"
#include "include/cef_download_handler.h"
#include "include/test/cef_engine_script.h"

class DownloadRun : public CefBase {
 public:
  // UI thread: fetches `url` on the IO thread, then (UI thread) hands the
  // download to the client's download handler; the rest follows when the
  // handler answers (at once or through a later task). A failed fetch or a
  // missing handler drops it.
  static void Start(CefRefPtr<BrowserImpl> browser, std::string url,
                    cef_engine_script::DownloadEnd end);

  // UI thread: writes the download to `path` (empty: the temporary
  // directory with the suggested name) and reports its progress and end.
  void Proceed(std::string path);

 private:
  class Item;
  class BeforeCallback;
  class ItemCallback;

  // IO thread: the fetch of Start.
  static void Fetch(CefRefPtr<BrowserImpl> browser, std::string url,
                    cef_engine_script::DownloadEnd end, std::shared_ptr<PageFetcher> fetcher);
  // UI thread: the fetched download goes to the handler.
  static void Offer(CefRefPtr<BrowserImpl> browser, std::string url,
                    cef_engine_script::DownloadEnd end, std::shared_ptr<FetchedResource> fetched);

  DownloadRun(CefRefPtr<BrowserImpl> browser, cef_engine_script::DownloadEnd end);
  // Out of line: the nested classes are complete only in the source.
  ~DownloadRun() override;
  // Tells the handler about the item's current state.
  void Update();

  const CefRefPtr<BrowserImpl> browser_;
  const cef_engine_script::DownloadEnd end_;
  CefRefPtr<Item> item_;
  CefRefPtr<ItemCallback> item_callback_;
  std::string body_;

  IMPLEMENT_REFCOUNTING(DownloadRun);
};

#endif  // CEF_SRC_BROWSER_DOWNLOAD_IMPL_H_
