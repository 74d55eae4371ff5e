// ZolbBrowser: accept-language lists, the header a server receives, the
// navigator preference, clearing, and cookies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_host_fixture.h"
#include "include/cef_cookie.h"
#include "include/cef_request.h"
#include "test_http_server.h"

namespace {

using cef_engine_script::GetHostRecord;
using ::testing::ElementsAre;

class ZolbBrowserLanguagesTest : public EngineHostTest {
 protected:
  TestHttpServer server_;
};

// Counts the cookies of the global store.
class CountingVisitor : public CefCookieVisitor {
 public:
  // Returning true asks for the next cookie; false would end the visit after the first one.
  bool Visit(const CefCookie& cookie, int, int, bool&) override {
    names.push_back(CefString(&cookie.name).ToString());
    return true;
  }
  std::vector<std::string> names;

 private:
  IMPLEMENT_REFCOUNTING(CountingVisitor);
};

// The names are read as soon as VisitAllCookies returns, so this helper depends on the visits
// being finished by then. The reference held here keeps the visitor alive until its names are
// copied out.
std::vector<std::string> StoredCookieNames() {
  CefRefPtr<CountingVisitor> visitor = new CountingVisitor();
  CefCookieManager::GetGlobalManager(nullptr)->VisitAllCookies(visitor.get());
  return visitor->names;
}

// A failed ASSERT_TRUE leaves only this helper, not the calling test, which goes on with the
// failure recorded.
void SetCookie(const std::string& url, const std::string& name, const std::string& value) {
  CefCookie cookie;
  CefString n(name), v(value);
  cef_string_utf16_set(n.c_str(), n.length(), &cookie.name, 1);
  cef_string_utf16_set(v.c_str(), v.length(), &cookie.value, 1);
  ASSERT_TRUE(CefCookieManager::GetGlobalManager(nullptr)->SetCookie(url, cookie, nullptr));
}

// The code is the part before the first '-' or '_', with its case kept: "zh-Hant-TW" gives "zh"
// and "DE_de" gives "DE". The accept list is the locale followed by the code, but a locale that is
// already a bare code is not repeated, so "fr" stays "fr". An empty locale gives an empty list.
TEST(ZolbBrowserLanguageTable, LanguageCodeAndAcceptLists) {
  struct Case {
    const char* locale;
    const char* code;
    const char* accept;
  };
  const Case cases[] = {
      {"de_DE", "de", "de_DE,de"},      {"fr", "fr", "fr"},
      {"en-GB", "en", "en-GB,en"},      {"en_US", "en", "en_US,en"},
      {"zh-Hant-TW", "zh", "zh-Hant-TW,zh"}, {"", "", ""},
      {"DE_de", "DE", "DE_de,DE"},      {"pt_BR", "pt", "pt_BR,pt"},
  };
  CefRefPtr<ZolbBrowser> browser = new ZolbBrowser("/browser/instances/1");
  for (const Case& c : cases) {
    EXPECT_EQ(ZolbBrowser::ExtractLanguageCode(c.locale), c.code) << "locale '" << c.locale << "'";
    EXPECT_EQ(browser->MakeAcceptLanguages(c.locale), c.accept) << "locale '" << c.locale << "'";
    // One browser serves all rows, so each call must fully replace the value of the row before,
    // also when the new one is empty.
    browser->setAcceptLanguage(c.locale);
    EXPECT_EQ(browser->GetAcceptLanguage(), c.accept) << "locale '" << c.locale << "'";
  }
}

// Every header named exactly "Accept-Language" is dropped, then one with the current list is added
// unless that list is empty. The match is case-sensitive: a lower-case "accept-language" stays
// beside the added one.
TEST(ZolbBrowserLanguageTable, RequestHeaderRewriting) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    const char* locale;
    Headers before;
    Headers after;  // in the map's order (names sorted, case-sensitive)
  };
  const Case cases[] = {
      {"replaced", "de_DE", {{"Accept-Language", "en-US,en"}, {"X", "1"}},
       {{"Accept-Language", "de_DE,de"}, {"X", "1"}}},
      {"added", "fr", {{"X", "1"}}, {{"Accept-Language", "fr"}, {"X", "1"}}},
      {"removed when empty", "", {{"Accept-Language", "a"}, {"Accept-Language", "b"}, {"X", "1"}},
       {{"X", "1"}}},
      {"nothing added when empty", "", {{"X", "1"}}, {{"X", "1"}}},
      {"other case kept, exact one added", "fr", {{"accept-language", "en"}},
       {{"Accept-Language", "fr"}, {"accept-language", "en"}}},
  };
  for (const Case& c : cases) {
    CefRefPtr<ZolbBrowser> browser = new ZolbBrowser("/browser/instances/1");
    browser->setAcceptLanguage(c.locale);
    CefRefPtr<CefRequest> request = CefRequest::Create();
    CefRequest::HeaderMap map;
    // The header map can hold a name more than once, which the row with two "Accept-Language"
    // entries needs.
    for (const auto& h : c.before) map.emplace(h.first, h.second);
    request->SetHeaderMap(map);
    // Browser, frame and callback are null here, so the rewriting must manage with the request and
    // the stored language alone.
    EXPECT_EQ(browser->OnBeforeResourceLoad(nullptr, nullptr, request, nullptr), RV_CONTINUE)
        << c.name;
    request->GetHeaderMap(map);
    Headers after;
    for (const auto& h : map) after.emplace_back(h.first.ToString(), h.second.ToString());
    EXPECT_EQ(after, c.after) << c.name;
  }
}

// Follows one language setting through all the places it reaches: the header on the wire, the
// browser settings and the engine preference. The request count is checked before each index, so
// every header is read from the load just made.
TEST_F(ZolbBrowserLanguagesTest, ServerReceivesTheAcceptLanguageAndThePreferenceFollows) {
  server_.Serve("/p", {200, "text/html", "<title>p</title>", {}});
  CefRefPtr<ZolbBrowser> browser = new ZolbBrowser("/browser/instances/7");
  browser->setAcceptLanguage("de_DE");  // before Init: into the settings too
  browser->Init(server_.Url("/p"), 3, 800, 480);
  Flush();
  ASSERT_EQ(server_.Requests().size(), 1u);
  // ElementsAre with one value also proves that the engine's own header was replaced and not sent
  // alongside.
  EXPECT_THAT(server_.Requests()[0].Values("Accept-Language"), ElementsAre("de_DE,de"));
  CefBrowserSettings settings = cef_engine_script::GetSettings(browser->GetBrowser());
  EXPECT_EQ(CefString(&settings.accept_language_list).ToString(), "de_DE,de");
  auto writes = cef_engine_script::GetPreferenceWrites();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().name, "intl.accept_languages");
  // The preference is recorded as JSON, so the quotes are part of the expected text.
  EXPECT_EQ(writes.back().json, "\"de_DE,de\"");

  // Changed while running: the preference and the next request follow.
  browser->ChangeAcceptLanguage("fr");
  Flush();
  EXPECT_EQ(cef_engine_script::GetPreferenceWrites().back().json, "\"fr\"");
  browser->LoadUrl(server_.Url("/p"));
  Flush();
  ASSERT_EQ(server_.Requests().size(), 2u);
  EXPECT_THAT(server_.Requests()[1].Values("Accept-Language"), ElementsAre("fr"));

  // Emptied: the engine's own header is taken away and none is added.
  browser->setAcceptLanguage("");
  browser->LoadUrl(server_.Url("/p"));
  Flush();
  ASSERT_EQ(server_.Requests().size(), 3u);
  EXPECT_TRUE(server_.Requests()[2].Values("Accept-Language").empty());
  EXPECT_TRUE(server_.Requests()[2].Values("accept-language").empty());
}

TEST_F(ZolbBrowserLanguagesTest, LockedPreferenceIsLeftAlone) {
  cef_engine_script::SetPreferenceLocked("intl.accept_languages", true);
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  // Counted after the start, so writes made while the browser was starting do not matter; only a
  // write caused by the new language would change the number.
  size_t writes = cef_engine_script::GetPreferenceWrites().size();
  browser->setAcceptLanguage("it_IT");
  Flush();
  EXPECT_EQ(cef_engine_script::GetPreferenceWrites().size(), writes);
  EXPECT_FALSE(logs()->LogContains(" Lang Preference ready."));
  // The lock is set in the engine script and not in the browser object, so it is lifted here to
  // keep it from reaching later tests.
  cef_engine_script::SetPreferenceLocked("intl.accept_languages", false);
}

TEST_F(ZolbBrowserLanguagesTest, ClearingHistoryCacheAndStorage) {
  server_.Serve("/a", {200, "text/html", "<title>a</title>", {}});
  server_.Serve("/b", {200, "text/html", "<title>b</title>", {}});
  CefRefPtr<ZolbBrowser> browser = StartBrowser(server_.Url("/a"));
  browser->LoadUrl(server_.Url("/b"));
  Flush();
  CefRefPtr<CefBrowser> engine = browser->GetBrowser();
  // There must be history to clear, or the check after the clearing would pass without any effect.
  ASSERT_TRUE(engine->CanGoBack());

  browser->deleteHistory();  // from the test thread: posted
  browser->DeleteBrowserCache();
  browser->DeleteBrowserStorage();
  Flush();
  // The three calls lead to five clears, and the list also fixes their order.
  EXPECT_THAT(GetHostRecord(engine).clears,
              ElementsAre("ClearNavigationHistory", "ClearVisitedLink", "ClearCache",
                          "ClearLocalStorage", "ClearIndexedDB"));
  EXPECT_FALSE(engine->CanGoBack());
  // Clearing the history drops the way back but leaves the current page loaded.
  EXPECT_EQ(engine->GetMainFrame()->GetURL().ToString(), server_.Url("/b"));
}

TEST_F(ZolbBrowserLanguagesTest, ClearingWithoutBrowserOnlyReports) {
  // Init is not called, so the object has no engine browser. Each delete call must then report
  // this and return without using one.
  CefRefPtr<ZolbBrowser> browser = new ZolbBrowser("/browser/instances/7");
  browser->deleteHistory();
  browser->deleteCache();
  browser->deleteStorage();
  Flush();
  for (const char* text : {"deleteHistory - NO Browser.", "deleteCache - NO Browser.",
                           "deleteStorage - NO Browser."}) {
    EXPECT_TRUE(logs()->TraceContains(text)) << text;
  }
  EXPECT_TRUE(logs()->LogContains(" No browser"));
}

TEST_F(ZolbBrowserLanguagesTest, DeleteCookiesEmptiesTheWholeStore) {
  // Two different hosts show that the deletion is not limited to one site. The 1 in the log line
  // below is not the number of cookies, since two were stored.
  SetCookie("http://one.example/", "a", "1");
  SetCookie("http://two.example/", "b", "2");
  ASSERT_EQ(StoredCookieNames().size(), 2u);
  CefRefPtr<ZolbBrowser> browser = new ZolbBrowser("/browser/instances/7");
  browser->deleteCookies();
  Flush();
  EXPECT_TRUE(StoredCookieNames().empty());
  EXPECT_TRUE(logs()->TraceContains("DeleteCookies result = 1"));
}

TEST_F(ZolbBrowserLanguagesTest, CookiesOfResponsesFollowDisableCookie) {
  server_.Serve("/c", {200, "text/html", "<title>c</title>",
                       {{"Set-Cookie", "session=abc; Path=/"}, {"Set-Cookie", "theme=dark"}}});
  struct Case {
    bool disable;
    size_t stored;
  };
  // Without the switch both cookies are stored; with it none are, and the browser's cookie setting
  // is STATE_DISABLED.
  for (const Case c : {Case{false, 2}, Case{true, 0}}) {
    // Starts each row with a fresh engine, so the two cookies of the first row are not counted in
    // the second. The command line has to be set before StartBrowser, which creates the browser
    // with its settings.
    cef_engine_script::ResetEngine();
    SetCommandLine(c.disable ? std::vector<std::string>{"--disable-cookie"}
                             : std::vector<std::string>{});
    CefRefPtr<ZolbBrowser> browser = StartBrowser(server_.Url("/c"));
    EXPECT_EQ(browser->CanSetCookie(CefCookie()), !c.disable) << "disable " << c.disable;
    EXPECT_EQ(cef_engine_script::GetSettings(browser->GetBrowser()).cookies,
              c.disable ? STATE_DISABLED : STATE_DEFAULT)
        << "disable " << c.disable;
    EXPECT_EQ(StoredCookieNames().size(), c.stored) << "disable " << c.disable;
    // The row without the switch runs first, so its check cannot trip over the line that the other
    // row logs.
    EXPECT_EQ(logs()->TraceContains(" has disable cookie : 1 "), c.disable);
  }
  // A stored cookie goes back to its server.
  SetCommandLine({});
  cef_engine_script::ResetEngine();
  CefRefPtr<ZolbBrowser> browser = StartBrowser(server_.Url("/c"));
  // The first load stores the cookies and this second one sends them back.
  browser->LoadUrl(server_.Url("/c"));
  Flush();
  // The server has logged the loads of the loop as well, so the last request is taken. Both
  // cookies arrive in a single header, joined by "; ".
  EXPECT_THAT(server_.Requests().back().Values("Cookie"), ElementsAre("session=abc; theme=dark"));
}

}  // namespace
