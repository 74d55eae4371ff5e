// zolb_try: a browser process to try by hand. It drives one ZolbBrowser on
// the scriptable web engine, prints what the browser's listeners hear on
// standard output, and takes commands on standard input, one per line:
//
//   load <url>            LoadUrl
//   viewport <w> <h>      SetViewport
//   visible <0|1>         SetVisible
//   lang <locale>         ChangeAcceptLanguage
//   key <code>            a key-down of that Windows key code (112 = F1)
//   touch <type> <x> <y>  one touch point (type: touchstart, touchmove, ...)
//   clear <history|cache|storage|cookies>
//   download <url>        a download the page asked for
//   crash                 the render process crashes
//   console <text>        the page writes to its console
//   close                 closeBrowser(false)
//   quit                  (or end of input) closes the browser and ends
//
// Commands are read once the start page has loaded.
// Usage: zolb_try <url> [engine switches such as --disable-cookie]
// Engine log lines and traces go to standard error.
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "include/base/cef_bind.h"
#include "include/cef_app.h"
#include "include/test/cef_engine_script.h"
#include "include/wrapper/cef_closure_task.h"
#include "zolb_browser.h"

namespace {

class PrintingListener : public hox::BrowserListener {
 public:
  void OnBrowserStateChanged(const std::string& uri, const std::string& state) override {
    Print(uri, "state " + state);
  }
  void OnViewportHeightChanged(const std::string& uri, int height) override {
    Print(uri, "height " + std::to_string(height));
  }
  void OnViewportWidthChanged(const std::string& uri, int width) override {
    Print(uri, "width " + std::to_string(width));
  }
  void OnPageTitleChanged(const std::string& uri, const std::string& title) override {
    Print(uri, "title " + title);
  }
  void OnBrowserClosed(const std::string& uri) override { Print(uri, "closed"); }

 private:
  static void Print(const std::string& uri, const std::string& text) {
    std::cout << uri << " " << text << std::endl;
  }
};

// Runs one command line; false for "quit". Called on the reader thread.
bool RunCommand(CefRefPtr<ZolbBrowser> browser, const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command.empty()) return true;
  if (command == "quit") return false;
  if (command == "load") {
    std::string url;
    in >> url;
    browser->LoadUrl(url);
  } else if (command == "viewport") {
    int width = 0, height = 0;
    in >> width >> height;
    browser->SetViewport(0, 0, width, height);
  } else if (command == "visible") {
    int visible = 1;
    in >> visible;
    browser->SetVisible(visible != 0);
  } else if (command == "lang") {
    std::string locale;
    in >> locale;
    browser->ChangeAcceptLanguage(locale);
  } else if (command == "key") {
    CefKeyEvent event;
    event.type = KEYEVENT_RAWKEYDOWN;
    in >> event.windows_key_code;
    cef_engine_script::RunOnUIThread([browser, event] {
      bool shortcut = false;
      bool handled = browser->OnPreKeyEvent(browser->GetBrowser(), event, nullptr, &shortcut);
      std::cout << "key " << event.windows_key_code << (handled ? " handled" : " not handled")
                << std::endl;
    });
  } else if (command == "touch") {
    std::string type;
    CefTouchEvent event;
    event.count = 1;
    event.points[0].state = 1;
    in >> type >> event.points[0].x >> event.points[0].y;
    browser->OnTouchEvent(event, type);
  } else if (command == "clear") {
    std::string what;
    in >> what;
    if (what == "history") browser->deleteHistory();
    else if (what == "cache") browser->DeleteBrowserCache();
    else if (what == "storage") browser->DeleteBrowserStorage();
    else if (what == "cookies") browser->deleteCookies();
    else std::cout << "clear what? history, cache, storage or cookies" << std::endl;
  } else if (command == "download") {
    std::string url;
    in >> url;
    cef_engine_script::RaiseDownload(browser->GetBrowser(), url,
                                     cef_engine_script::DownloadEnd::kComplete);
  } else if (command == "crash") {
    cef_engine_script::RaiseRenderProcessTerminated(browser->GetBrowser(), TS_PROCESS_CRASHED);
  } else if (command == "console") {
    std::string text;
    std::getline(in >> std::ws, text);
    cef_engine_script::RaiseConsoleMessage(browser->GetBrowser(), text, "zolb_try", 1);
  } else if (command == "close") {
    browser->closeBrowser(false);
  } else {
    std::cout << "unknown command: " << command << std::endl;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  static const char usage[] = "usage: zolb_try <url> [engine switches such as --disable-cookie]\n"
                              "       zolb_try --help\n";
  for (int i = 1; i < argc; ++i) {
    // The usage on standard output and nothing started.
    if (std::string(argv[i]) == "--help") {
      std::cout << usage;
      return 0;
    }
  }
  // Every other switch is the web engine's (it takes any), so none is
  // unknown here.
  if (argc < 2 || argv[1][0] == '-') {
    std::cerr << usage;
    return 2;
  }
  CefInitGlobalCommandLine(argc, argv);
  if (!CefInitializeUIThread(false)) return 1;

  PrintingListener listener;
  CefRefPtr<ZolbBrowser> browser = new ZolbBrowser("/browser/instances/1");
  browser->AddBrowserListener(&listener);
  browser->Init(argv[1], 1, 800, 480);

  // The main thread runs the engine's UI loop; this one reads the commands
  // and ends the loop at "quit" or at the end of the input.
  std::thread reader([browser] {
    // Commands apply to the browser, so they wait until it exists and its
    // start page has loaded.
    cef_engine_script::FlushUIThread();
    std::string line;
    while (std::getline(std::cin, line) && RunCommand(browser, line)) {
    }
    browser->closeBrowser(true);
    cef_engine_script::FlushUIThread();
    CefQuitMessageLoop();
  });
  CefRunMessageLoop();
  reader.join();
  browser->RemoveBrowserListener(&listener);
  browser = nullptr;
  CefShutdownUIThread();
  return 0;
}
