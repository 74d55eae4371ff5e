/*
 * Gives the tests a running engine and a record of what it does. The environment starts the UI
 * thread before the first test and stops it after the last; between them each test's SetUp()
 * installs a LogCapture and resets the command line, and TearDown() resets the engine. Log lines,
 * traces and listener calls may arrive on other threads, so they are stored under a mutex and read
 * as copies.
 */
#include "engine_host_fixture.h"

#include "include/base/cef_logging.h"
#include "include/cef_app.h"
#include "zunder/qd_log.h"

LogCapture::LogCapture() {
  // Both hooks are process-wide and hold `this`, so only one LogCapture may exist at a time and it
  // must not move.
  cef::logging::SetLogMessageHandler(
      [this](int, const char*, int, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        logs_.push_back(message);
      });
  qd_log_set_sink(&LogCapture::Sink, this);
  // Read before the next line overwrites it, so that the destructor can put it back.
  previous_threshold_ = qd_log_threshold();
  qd_log_set_threshold(0);  // per-touch details included
}

LogCapture::~LogCapture() {
  // The hooks are cleared before the members they write to are destroyed.
  cef::logging::SetLogMessageHandler(nullptr);
  qd_log_set_sink(nullptr, nullptr);
  qd_log_set_threshold(previous_threshold_);
}

void LogCapture::Sink(void* context, int, int, int, const char*, const char* text) {
  auto* self = static_cast<LogCapture*>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->traces_.push_back(text);
}

std::vector<std::string> LogCapture::Logs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return logs_;
}

std::vector<std::string> LogCapture::Traces() {
  std::lock_guard<std::mutex> lock(mutex_);
  return traces_;
}

bool LogCapture::LogContains(const std::string& text) {
  // Logs() takes the lock itself, so it must not be held here; the search runs on a copy.
  for (const auto& line : Logs()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::TraceContains(const std::string& text) {
  for (const auto& line : Traces()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::AnyContains(const std::string& text) {
  return LogContains(text) || TraceContains(text);
}

void RecordingListener::OnBrowserStateChanged(const std::string& uri, const std::string& state) {
  Add(uri, "state:" + state);
}
void RecordingListener::OnViewportHeightChanged(const std::string& uri, int height) {
  Add(uri, "height:" + std::to_string(height));
}
void RecordingListener::OnViewportWidthChanged(const std::string& uri, int width) {
  Add(uri, "width:" + std::to_string(width));
}
void RecordingListener::OnPageTitleChanged(const std::string& uri, const std::string& title) {
  Add(uri, "title:" + title);
}
void RecordingListener::OnBrowserClosed(const std::string& uri) { Add(uri, "closed"); }

void RecordingListener::Add(const std::string& uri, const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  // For instance 7 a height of 480 becomes "/browser/instances/7 height:480".
  events_.push_back(uri + " " + event);
}

std::vector<std::string> RecordingListener::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void RecordingListener::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

void EngineEnvironment::SetUp() { ASSERT_TRUE(CefInitializeUIThread(true)); }

void EngineEnvironment::TearDown() { CefShutdownUIThread(); }

void EngineHostTest::SetUp() {
  logs_ = std::make_unique<LogCapture>();
  SetCommandLine({});
}

void EngineHostTest::TearDown() {
  // The order matters: the reset may leave work on the UI thread, Flush() waits for it, and only
  // then does the capture go, so late lines still land in it.
  cef_engine_script::ResetEngine();
  Flush();
  logs_.reset();
}

void EngineHostTest::SetCommandLine(const std::vector<std::string>& arguments) {
  // The program name takes the first place, so an empty list still gives an argc of 1.
  std::vector<const char*> argv{"browser_process"};
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  CefInitGlobalCommandLine(static_cast<int>(argv.size()), argv.data());
}

CefRefPtr<ZolbBrowser> EngineHostTest::StartBrowser(const std::string& url,
                                                    const std::string& uri) {
  CefRefPtr<ZolbBrowser> browser = new ZolbBrowser(uri);
  // Registered before Init() so that the listener misses no event of the creation.
  browser->AddBrowserListener(&listener_);
  browser->Init(url, 3, 800, 480);
  Flush();
  // EXPECT, not ASSERT, because gtest's ASSERT macros need a function that returns void; callers
  // can still get a browser wrapper without an engine browser.
  EXPECT_TRUE(browser->GetBrowser()) << "the engine created no browser";
  return browser;
}

void EngineHostTest::Flush() {
  // A failed ASSERT leaves only this function; the caller goes on.
  ASSERT_TRUE(cef_engine_script::FlushUIThread()) << "the UI thread did not get through its work";
}

// gtest owns the environment once it is registered.
static ::testing::Environment* const g_engine_environment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment());
