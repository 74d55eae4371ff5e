// ZolbBrowser across the engine's and the owner's threads, with the engine
// fetching on its IO thread: the browser closed while touches, visibility
// and language changes arrive from other threads; touches and keys handled
// while a page waits for its server; a close during that wait; the
// accept-language list and cookies used by requests on the IO thread while
// other threads change them. Also run under ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine_host_fixture.h"
#include "include/cef_cookie.h"
#include "net/silent_server.h"
#include "test_http_server.h"

namespace {

using ::testing::AnyOf;
using ::testing::Contains;

const char kUri[] = "/browser/instances/7";

std::string Ev(const std::string& event) { return std::string(kUri) + " " + event; }

CefTouchEvent OnePointTouch(float x, float y) {
  CefTouchEvent event;
  event.count = 1;
  event.points[0].id = 1;
  event.points[0].x = x;
  event.points[0].y = y;
  return event;
}

// Runs `work` over and over on a thread of its own until Stop.
class Repeater {
 public:
  explicit Repeater(std::function<void(int)> work)
      : thread_([this, work] {
          for (int round = 0; !stop_; ++round) {
            work(round);
            ++rounds_;
          }
        }) {}
  ~Repeater() { Stop(); }
  int rounds() const { return rounds_; }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

// Waits, without sleeping, until `rounds` of each repeater have run.
void WaitForRounds(const std::vector<Repeater*>& repeaters, int rounds) {
  for (Repeater* repeater : repeaters) {
    const int target = repeater->rounds() + rounds;
    while (repeater->rounds() < target) std::this_thread::yield();
  }
}

class ZolbBrowserThreadsTest : public EngineHostTest {
 protected:
  TestHttpServer server_;
};

// The owner's threads read the browser while the UI thread closes it: each
// either reaches the open browser or finds none, never a browser going away.
TEST_F(ZolbBrowserThreadsTest, TouchesVisibilityAndLanguageMeetAClose) {
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  // Threads that post to the UI thread wait for it each round, so that the
  // queue never outgrows the UI thread.
  Repeater touches([&browser](int round) {
    browser->OnTouchEvent(OnePointTouch(static_cast<float>(round % 800), 10), "touchstart");
    cef_engine_script::RunOnUIThread(nullptr);
  });
  Repeater visibility([&browser](int round) { browser->SetVisible(round % 2 == 0); });
  Repeater language([&browser](int round) {
    browser->setAcceptLanguage(round % 2 ? "de_DE" : "fr");
    cef_engine_script::RunOnUIThread(nullptr);
  });
  WaitForRounds({&touches, &visibility, &language}, 20);

  browser->closeBrowser(true);
  Flush();
  WaitForRounds({&touches, &visibility, &language}, 20);
  touches.Stop();
  visibility.Stop();
  language.Stop();
  Flush();

  EXPECT_THAT(listener_.Events(), Contains(Ev("closed")));
  EXPECT_FALSE(browser->GetBrowser());
  EXPECT_TRUE(logs()->LogContains("browser is nullptr")) << "touches after the close";
}

// A page whose server never answers holds no one up: touches reach the
// engine and keys are handled meanwhile, and a close ends the load at once.
TEST_F(ZolbBrowserThreadsTest, TouchesAndKeysGoOnWhileAPageWaitsAndACloseEndsTheWait) {
  SilentServer silent;
  server_.Serve("/", {200, "text/html", "<title>first</title>", {}});
  CefRefPtr<ZolbBrowser> browser = StartBrowser(server_.Url("/"));
  CefRefPtr<CefBrowser> engine = browser->GetBrowser();
  listener_.Clear();
  browser->LoadUrl(silent.Url("/never"));
  ASSERT_TRUE(cef_engine_script::RunOnUIThread(nullptr));
  ASSERT_TRUE(cef_engine_script::RunOnUIThread(nullptr));
  EXPECT_TRUE(engine->IsLoading());
  EXPECT_THAT(listener_.Events(), Contains(Ev("state:loading")));

  browser->OnTouchEvent(OnePointTouch(12, 34), "touchstart");
  ASSERT_TRUE(cef_engine_script::RunOnUIThread(nullptr, 2000));
  const auto touches = cef_engine_script::GetHostRecord(engine).touches;
  ASSERT_EQ(touches.size(), 1u) << "the touch waited behind the page";
  EXPECT_EQ(touches[0].type, "touchstart");

  CefKeyEvent back;
  back.type = KEYEVENT_RAWKEYDOWN;
  back.windows_key_code = 0x08;
  bool handled = true;
  ASSERT_TRUE(cef_engine_script::RunOnUIThread(
      [&] { handled = browser->OnPreKeyEvent(engine, back, nullptr, nullptr); }, 2000));
  EXPECT_FALSE(handled);
  EXPECT_TRUE(logs()->LogContains(" BACK key pressed"));
  EXPECT_TRUE(engine->IsLoading()) << "the page still waits";

  browser->closeBrowser(true);
  // Well before the fetch's own time-out of 10 s.
  ASSERT_TRUE(cef_engine_script::FlushUIThread(5000));
  EXPECT_FALSE(engine->IsLoading());
  EXPECT_EQ(listener_.Events().back(), Ev("closed"));
  EXPECT_FALSE(browser->GetBrowser());
}

// Requests are prepared on the IO thread while another thread changes the
// language: each carries one whole list. Cookies their responses set are
// stored from the IO thread while the UI thread deletes them.
TEST_F(ZolbBrowserThreadsTest, RequestsSeeWholeLanguageListsAndStoreCookiesWhileOthersChangeThem) {
  server_.Serve("/", {200, "text/html", "<title>t</title>", {{"Set-Cookie", "visit=1"}}});
  CefRefPtr<ZolbBrowser> browser = StartBrowser(server_.Url("/"));
  browser->setAcceptLanguage("fr");
  {
    Repeater language([&browser](int round) {
      browser->setAcceptLanguage(round % 2 ? "de_DE" : "fr");
      cef_engine_script::RunOnUIThread(nullptr);
    });
    Repeater cookies([&browser](int) {
      browser->deleteCookies();
      cef_engine_script::RunOnUIThread(nullptr);
    });
    for (int i = 0; i < 20; ++i) {
      browser->LoadUrl(server_.Url("/"));
      Flush();
    }
  }
  Flush();
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 21u);
  for (size_t i = 1; i < requests.size(); ++i) {
    const auto values = requests[i].Values("Accept-Language");
    ASSERT_EQ(values.size(), 1u) << "request " << i;
    EXPECT_THAT(values[0], AnyOf("de_DE,de", "fr")) << "request " << i;
  }

  // Without the deleting thread the cookie of a response stays for the next
  // request.
  for (int i = 0; i < 2; ++i) {
    browser->LoadUrl(server_.Url("/"));
    Flush();
  }
  EXPECT_EQ(server_.Requests().back().Values("Cookie"), std::vector<std::string>{"visit=1"});
}

}  // namespace
