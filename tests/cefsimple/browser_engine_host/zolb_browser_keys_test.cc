// ZolbBrowser: the hardware keys and the cookie listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_host_fixture.h"
#include "include/cef_cookie.h"
#include "test_http_server.h"
#include "zolb_browser_ext.h"

namespace {

using cef_engine_script::GetHostRecord;

// Raw key-down is the default because that is the event type the browser acts on; the table in
// KeyResults passes key-up and char events to show that they are ignored.
CefKeyEvent Key(int code, cef_key_event_type_t type = KEYEVENT_RAWKEYDOWN) {
  CefKeyEvent event;
  event.type = type;
  event.windows_key_code = code;
  return event;
}

class ZolbBrowserKeysTest : public EngineHostTest {
 protected:
  // OnPreKeyEvent on the UI thread, as the engine would call it.
  bool Press(CefRefPtr<ZolbBrowser> browser, const CefKeyEvent& event) {
    // Both flags are written by the lambda and read right after the call, so this depends on
    // RunOnUIThread having run it before returning. Every press also checks that the key was not
    // reported as a keyboard shortcut.
    bool handled = false;
    bool shortcut = false;
    EXPECT_TRUE(cef_engine_script::RunOnUIThread([&] {
      handled = browser->OnPreKeyEvent(browser->GetBrowser(), event, nullptr, &shortcut);
    }));
    EXPECT_FALSE(shortcut);
    return handled;
  }

  TestHttpServer server_;
};

// Among these rows only F4 is reported as handled. F9, BACK and F12 do their work but return
// false, which leaves the event to the engine's normal handling as well.
TEST_F(ZolbBrowserKeysTest, KeyResults) {
  struct Case {
    const char* name;
    CefKeyEvent event;
    bool handled;
  };
  const Case cases[] = {
      {"F4", Key(zolb::kKeyF4), true},
      {"F9", Key(zolb::kKeyF9), false},
      {"BACK", Key(zolb::kKeyBack), false},
      {"F12", Key(zolb::kKeyF12), false},
      {"A", Key('A'), false},
      {"F1 key-up", Key(zolb::kKeyF1, KEYEVENT_KEYUP), false},
      {"F2 char", Key(zolb::kKeyF2, KEYEVENT_CHAR), false},
  };
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  for (const Case& c : cases) {
    EXPECT_EQ(Press(browser, c.event), c.handled) << c.name;
  }
  // Key actions may be posted, so the queue is emptied before checking that no row asked for a
  // close.
  Flush();
  EXPECT_TRUE(GetHostRecord(browser->GetBrowser()).close_requests.empty());
  EXPECT_TRUE(browser->GetBrowser()) << "no key of the table closed the browser";
}

TEST_F(ZolbBrowserKeysTest, F1ClosesUnlessClosingAndF2AlwaysCloses) {
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  // This reference is held separately because browser->GetBrowser() is null after the close, while
  // the host record still has to be read.
  CefRefPtr<CefBrowser> engine = browser->GetBrowser();
  // The engine asked already: closing is under way.
  ASSERT_TRUE(cef_engine_script::RunOnUIThread([&] { browser->DoClose(engine); }));
  // F1 is still reported as handled while a close is under way, although it does nothing more.
  EXPECT_TRUE(Press(browser, Key(zolb::kKeyF1)));
  Flush();
  EXPECT_TRUE(GetHostRecord(engine).close_requests.empty()) << "F1 posts no second close";

  EXPECT_TRUE(Press(browser, Key(zolb::kKeyF2)));
  Flush();
  // One entry with the value true: exactly one close request, and a forced one. F2 sends it even
  // though DoClose has already run.
  EXPECT_EQ(GetHostRecord(engine).close_requests, std::vector<bool>{true});
  EXPECT_FALSE(browser->GetBrowser());
  EXPECT_TRUE(logs()->TraceContains("ZolbBrowser::OnPreKeyEvent: F2: Close the browser window"));
}

TEST_F(ZolbBrowserKeysTest, F1ForcesTheCloseOfAnOpenBrowser) {
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  CefRefPtr<CefBrowser> engine = browser->GetBrowser();
  // Drops the events of the start, so the comparison below sees only what the key press causes.
  listener_.Clear();
  EXPECT_TRUE(Press(browser, Key(zolb::kKeyF1)));
  Flush();
  EXPECT_EQ(GetHostRecord(engine).close_requests, std::vector<bool>{true});
  EXPECT_EQ(listener_.Events(), std::vector<std::string>{"/browser/instances/7 closed"});
  EXPECT_TRUE(logs()->LogContains("F1: Close the browser completely"));
}

// On the first page there is nothing to go back to, so the key only logs that. After /2 is loaded,
// the same action returns to /1.
TEST_F(ZolbBrowserKeysTest, BackGoesBackOnlyWhenThereIsHistory) {
  server_.Serve("/1", {200, "text/html", "<title>1</title>", {}});
  server_.Serve("/2", {200, "text/html", "<title>2</title>", {}});
  CefRefPtr<ZolbBrowser> browser = StartBrowser(server_.Url("/1"));
  EXPECT_FALSE(Press(browser, Key(zolb::kKeyBack)));
  Flush();
  EXPECT_TRUE(logs()->LogContains(" ... CAN NOT go back in the history"));

  browser->LoadUrl(server_.Url("/2"));
  Flush();
  // Makes sure the second page has really loaded; otherwise title "1" at the end would prove
  // nothing.
  ASSERT_EQ(browser->GetTitle(), "2");
  EXPECT_FALSE(Press(browser, Key(zolb::kKeyF9)));  // F9 is BACK
  Flush();
  EXPECT_TRUE(logs()->LogContains(" ... going one back in the history"));
  EXPECT_EQ(browser->GetTitle(), "1");
  EXPECT_EQ(browser->GetUrl(), server_.Url("/1"));
}

TEST_F(ZolbBrowserKeysTest, F12LoadsTheUrlSwitchOrTheStartAddress) {
  server_.Serve("/home", {200, "text/html", "<title>home</title>", {}});
  server_.Serve("/other", {200, "text/html", "<title>other</title>", {}});
  CefRefPtr<ZolbBrowser> browser = StartBrowser(server_.Url("/other"));
  EXPECT_FALSE(Press(browser, Key(zolb::kKeyF12)));
  Flush();
  EXPECT_EQ(browser->GetUrl(), zolb::kStartUrl);

  // The switch is set after the browser has started and still takes effect, so F12 reads the
  // command line at the key press and not at the start.
  SetCommandLine({"--url=" + server_.Url("/home")});
  EXPECT_FALSE(Press(browser, Key(zolb::kKeyF12)));
  Flush();
  EXPECT_EQ(browser->GetUrl(), server_.Url("/home"));
  EXPECT_EQ(browser->GetTitle(), "home");
}

TEST_F(ZolbBrowserKeysTest, F4ListsCookiesWithoutTheirValues) {
  const char* names[] = {"first", "second", "third"};
  for (const char* name : names) {
    CefCookie cookie;
    CefString n(name), v(std::string("secret-of-") + name);
    // The last argument 1 asks for a copy. The cookie then owns its text and does not point into n
    // and v, which end with each pass of the loop.
    cef_string_utf16_set(n.c_str(), n.length(), &cookie.name, 1);
    cef_string_utf16_set(v.c_str(), v.length(), &cookie.value, 1);
    ASSERT_TRUE(CefCookieManager::GetGlobalManager(nullptr)->SetCookie(
        "http://cookies.example/", cookie, nullptr));
  }
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  EXPECT_TRUE(Press(browser, Key(zolb::kKeyF4)));
  for (int n = 1; n <= 3; ++n) {
    // Positions count from 1 while names[] counts from 0: n = 2 expects "Cookie(2/3): name(second)
    // ".
    const std::string position = "Cookie(" + std::to_string(n) + "/3): ";
    const std::string name = std::string("name(") + names[n - 1] + ") ";
    EXPECT_TRUE(logs()->TraceContains(position + name + "domain(cookies.example) path(/) "
                                      "secure(0) httponly(0) "))
        << position;
    EXPECT_TRUE(logs()->LogContains(position + name + "domain(cookies.example) path(/) "
                                    "secure(0) httponly(0) "))
        << position;
  }
  // Each value was stored with this prefix, so a single search over the logs covers all three
  // cookies.
  EXPECT_FALSE(logs()->AnyContains("secret-of-")) << "cookie values never reach the logs";
  EXPECT_EQ(CefCookieManager::GetGlobalManager(nullptr)->VisitAllCookies(nullptr), false);
}

}  // namespace
