// Shared test set-up of the browser engine host: the engine's UI thread,
// captured log and trace lines, a recording browser listener, and a fixture
// that leaves the engine as it found it.
#ifndef TESTS_CEFSIMPLE_BROWSER_ENGINE_HOST_ENGINE_HOST_FIXTURE_H_
#define TESTS_CEFSIMPLE_BROWSER_ENGINE_HOST_ENGINE_HOST_FIXTURE_H_

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "browser_listener.h"
#include "include/test/cef_engine_script.h"
#include "zolb_browser.h"

// Collects the engine's log lines and the platform traces instead of
// writing them to standard error, so that tests see standard error exactly.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  std::vector<std::string> Logs();
  std::vector<std::string> Traces();
  // Whether some log or trace line contains `text`.
  bool LogContains(const std::string& text);
  bool TraceContains(const std::string& text);
  // Whether any captured line (log or trace) contains `text`.
  bool AnyContains(const std::string& text);

 private:
  static void Sink(void* context, int level, int category, int subcategory,
                   const char* function, const char* text);

  std::mutex mutex_;  // guards logs_ and traces_
  std::vector<std::string> logs_;
  std::vector<std::string> traces_;
  int previous_threshold_ = 0;
};

// Records every listener call as a line: "state:<s>", "height:<h>",
// "width:<w>", "title:<t>", "closed"; each prefixed by the instance and " ".
class RecordingListener : public hox::BrowserListener {
 public:
  void OnBrowserStateChanged(const std::string& uri, const std::string& state) override;
  void OnViewportHeightChanged(const std::string& uri, int height) override;
  void OnViewportWidthChanged(const std::string& uri, int width) override;
  void OnPageTitleChanged(const std::string& uri, const std::string& title) override;
  void OnBrowserClosed(const std::string& uri) override;

  std::vector<std::string> Events();
  void Clear();

 private:
  void Add(const std::string& uri, const std::string& event);
  std::mutex mutex_;  // guards events_
  std::vector<std::string> events_;
};

// Brings the UI thread up for the whole test program.
class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

class EngineHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes `arguments` (after the program name) the process's command line.
  void SetCommandLine(const std::vector<std::string>& arguments);
  // A ZolbBrowser for `uri` with `listener_` registered, initialised with
  // `url` on display 3 at 800 x 480, with the engine's work done.
  CefRefPtr<ZolbBrowser> StartBrowser(const std::string& url,
                                      const std::string& uri = "/browser/instances/7");
  // Waits for the UI thread's work, failing the test on time-out.
  void Flush();

  LogCapture* logs() { return logs_.get(); }
  RecordingListener listener_;

 private:
  std::unique_ptr<LogCapture> logs_;
};

#endif  // TESTS_CEFSIMPLE_BROWSER_ENGINE_HOST_ENGINE_HOST_FIXTURE_H_
