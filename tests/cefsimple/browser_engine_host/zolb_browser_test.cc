// ZolbBrowser: life span, loading and its reports, viewport, visibility,
// focus, touch and the render-process report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include "engine_host_fixture.h"
#include "test_http_server.h"

namespace {

using cef_engine_script::GetDocument;
using cef_engine_script::GetExecutedJavaScript;
using cef_engine_script::FEPUIRequest;
using cef_engine_script::GetHostRecord;
using cef_engine_script::RaiseOpenFEPUI;
using ::testing::ElementsAre;

// Has to equal the uri StartBrowser uses when a test passes none: the expected events are built
// from this constant, while the reported ones carry the browser's own uri.
const char kUri[] = "/browser/instances/7";
// Compared with the frame's whole document, so a change of a single byte in the page that
// ZolbBrowser loads after a failure shows up here.
const char kErrorPage[] = "<html><body bgcolor=\"black\"></body></html>";

// Builds one expected listener entry: "state:idle" becomes "/browser/instances/7 state:idle".
std::string Ev(const std::string& event) { return std::string(kUri) + " " + event; }

// The style sheet between the script's two double quotes.
std::string StyleSheetOf(const std::string& script) {
  // Searching from both ends keeps the single quotes inside the sheet out of it. With no double
  // quote at all both searches give npos, the arithmetic wraps, and the whole script comes back
  // instead of an error.
  size_t open = script.find('"');
  size_t close = script.rfind('"');
  // For a"bc" the quotes are at 1 and 4, so this takes 4 - 1 - 1 = 2 characters from index 2: bc.
  return script.substr(open + 1, close - open - 1);
}

class ZolbBrowserTest : public EngineHostTest {
 protected:
  // googletest builds a new fixture object for each test, so the pages served and the requests
  // counted belong to one test only.
  TestHttpServer server_;
};

TEST_F(ZolbBrowserTest, LocalPageLoadReportsStatesInOrderWithTitle) {
  // The odd spacing in the title is deliberate: the outer blanks must go and the inner run must
  // shrink to one, which gives "Head Unit Start" both in the event and from GetTitle.
  server_.Serve("/start", {200, "text/html",
                           "<html><head><title>  Head   Unit Start </title></head>"
                           "<body>hello</body></html>", {}});
  CefRefPtr<ZolbBrowser> browser = StartBrowser(server_.Url("/start"));

  // ElementsAre accepts exactly this list, so a lost, repeated or reordered report fails. The
  // title has to arrive before "complete".
  EXPECT_THAT(listener_.Events(),
              ElementsAre(Ev("state:idle"), Ev("state:loading"), Ev("state:loading"),
                          Ev("title:Head Unit Start"), Ev("state:complete")));
  EXPECT_EQ(browser->GetTitle(), "Head Unit Start");
  EXPECT_EQ(browser->GetUrl(), server_.Url("/start"));
  // The final loading-state change leaves the history state.
  EXPECT_EQ(browser->GetState(), ZolbBrowser::BACKWARD_DISABLED_S);
  // A single request shows that the page was fetched once and that nothing loaded it again behind
  // the listener's back.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(ZolbBrowserTest, EveryFrameRunsTheFontScriptAfterALoad) {
  // The two iframes differ in tag case and in quote style, and both spellings must produce a
  // frame. With the main frame that makes the three identifiers asserted below.
  server_.Serve("/framed", {200, "text/html",
                            "<html><title>framed</title><iframe name=\"a\" src=\"/a\"></iframe>"
                            "<IFRAME src='/b'></IFRAME></html>", {}});
  CefRefPtr<ZolbBrowser> browser = StartBrowser(server_.Url("/framed"));
  CefRefPtr<CefBrowser> engine = browser->GetBrowser();
  std::vector<int64> frames;
  engine->GetFrameIdentifiers(frames);
  ASSERT_EQ(frames.size(), 3u) << "the main frame and two embedded frames";
  for (int64 id : frames) {
    auto scripts = GetExecutedJavaScript(engine->GetFrame(id));
    // Exactly one script per frame: none would leave that frame without the fonts, two would mean
    // that a load end was handled twice.
    ASSERT_EQ(scripts.size(), 1u) << "frame " << id;
    EXPECT_EQ(scripts[0].script_url, "");
    EXPECT_EQ(scripts[0].start_line, 1);
  }
}

// The black page is a load of its own (start, loading state, end with
// status 0): the frame shows it under the failed address, every load end
// ran the font script, and the listeners keep the state of the failure.
TEST_F(ZolbBrowserTest, NotFoundShowsBlackPageUnderSameUrlAndStillInjectsFonts) {
  // The failing page has frames of its own on purpose. Had its document stayed in place, the frame
  // count below would be 3 and not 1.
  server_.Serve("/missing", {404, "text/html",
                             "<html><title>gone</title><iframe name=\"a\" src=\"/a\"></iframe>"
                             "<IFRAME src='/b'></IFRAME></html>", {}});
  CefRefPtr<ZolbBrowser> browser = StartBrowser(server_.Url("/missing"));

  CefRefPtr<CefBrowser> engine = browser->GetBrowser();
  CefRefPtr<CefFrame> main = engine->GetMainFrame();
  EXPECT_EQ(GetDocument(main), kErrorPage);
  // The address must stay the one that was asked for, although the document shown under it is no
  // longer the server's.
  EXPECT_EQ(main->GetURL().ToString(), server_.Url("/missing"));
  // The page's own title, then the black page's (which has none: its address).
  EXPECT_THAT(listener_.Events(),
              ElementsAre(Ev("state:idle"), Ev("state:loading"), Ev("state:loading"),
                          Ev("title:gone"), Ev("title:" + server_.Url("/missing"))));
  // A page that arrived with status 404 still ends its load, so this guards against treating any
  // finished load as a success.
  EXPECT_NE(browser->GetState(), ZolbBrowser::COMPLETE_S);
  EXPECT_TRUE(logs()->LogContains("OnLoadEnd() httpStatusCode=404"));
  EXPECT_TRUE(logs()->LogContains("OnLoadEnd() httpStatusCode=0"));

  // The black page embeds no frames; the main frame ran the script after
  // the 404 and again after the black page.
  std::vector<int64> frames;
  engine->GetFrameIdentifiers(frames);
  ASSERT_EQ(frames.size(), 1u);
  auto scripts = GetExecutedJavaScript(main);
  ASSERT_EQ(scripts.size(), 2u);
  for (const auto& script : scripts) {
    EXPECT_EQ(script.code.size(), 1131u);
    EXPECT_EQ(script.script_url, "");
    EXPECT_EQ(script.start_line, 1);
  }
}

TEST_F(ZolbBrowserTest, FontStyleScriptIsTheHeadUnitsStyleSheet) {
  server_.Serve("/", {200, "text/html", "<title>x</title>", {}});
  CefRefPtr<ZolbBrowser> browser = StartBrowser(server_.Url("/"));
  auto scripts = GetExecutedJavaScript(browser->GetBrowser()->GetMainFrame());
  ASSERT_EQ(scripts.size(), 1u);
  const std::string& script = scripts[0].code;
  // The sizes fit together: 74 characters up to and including the opening quote, 1011 of style
  // sheet and 46 from the closing quote on make 1131. A change to the sheet alone must move this
  // number and the 1011 below by the same amount.
  EXPECT_EQ(script.size(), 1131u);
  // The sheet sits inside a double-quoted JavaScript string, which a raw line break would end with
  // a syntax error.
  EXPECT_EQ(script.find('\n'), std::string::npos);
  // rfind with position 0 can match only at the very start, so this is a "starts with" test.
  EXPECT_EQ(script.rfind("      var node = document.createElement('style');       node.innerHTML = \"", 0), 0u);
  EXPECT_EQ(script.substr(script.size() - 46), "\";       document.head.appendChild(node);     ");
  const std::string sheet = StyleSheetOf(script);
  EXPECT_EQ(sheet.size(), 1011u);
  // Each face must be taken from a font installed under that name; the loop names the missing face
  // when one is not found.
  for (const char* face : {"QD Text CarUI Light", "QD Text CarUI Regular", "QD Text CarUI Bold",
                           "QD Text CarUI World Regular", "QD Text CarUI World Bold",
                           "QD Text CarUI World Light"}) {
    EXPECT_NE(sheet.find(std::string("src: local('") + face + "');"), std::string::npos) << face;
  }
}

TEST_F(ZolbBrowserTest, UnreachableServerReportsNotFoundWithBlackPage) {
  std::string url;
  {
    // A port that was just free: nothing listens there any more.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    // Port 0 lets the system pick a free port, which can be read only while the socket is open.
    // The end of this block closes the socket, and url is declared outside so that it outlives it.
    url = "http://127.0.0.1:" + std::to_string(socket.address().port()) + "/x";
  }
  CefRefPtr<ZolbBrowser> browser = StartBrowser(url);
  // The black page's own load leaves "notFound" standing; it has no title,
  // so its address is its title.
  EXPECT_THAT(listener_.Events(),
              ElementsAre(Ev("state:idle"), Ev("state:loading"), Ev("state:loading"),
                          Ev("state:notFound"), Ev("title:" + url)));
  // GetState moves on to the history state without a listener event, which is why it differs from
  // the last state reported above.
  EXPECT_EQ(browser->GetState(), ZolbBrowser::BACKWARD_DISABLED_S);
  EXPECT_EQ(GetDocument(browser->GetBrowser()->GetMainFrame()), kErrorPage);
  EXPECT_EQ(browser->GetBrowser()->GetMainFrame()->GetURL().ToString(), url);
  EXPECT_TRUE(logs()->LogContains(" ErrorText: net::ERR_CONNECTION_REFUSED"));
  EXPECT_TRUE(logs()->TraceContains("LoadError - failed url = " + url + ", uri: " + kUri));
}

TEST_F(ZolbBrowserTest, AbortedLoadIsIgnoredAndStatusZeroOnlyInjects) {
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  CefRefPtr<CefBrowser> engine = browser->GetBrowser();
  CefRefPtr<CefFrame> main = engine->GetMainFrame();
  // Drops the reports of the first load, so that whatever is recorded from here on comes from the
  // two direct calls below.
  listener_.Clear();
  // The handler methods are called directly, but on the UI thread, where the engine would call
  // them. The assertion makes sure that the block really ran before its effects are checked.
  ASSERT_TRUE(cef_engine_script::RunOnUIThread([&] {
    browser->OnLoadError(engine, main, ERR_ABORTED, "net::ERR_ABORTED", "http://x/");
    browser->OnLoadEnd(engine, main, 0);
  }));
  Flush();
  EXPECT_TRUE(listener_.Events().empty());
  EXPECT_TRUE(logs()->LogContains("ERR_ABORTED. RETURN"));
  EXPECT_TRUE(logs()->LogContains("OnLoadEnd() httpStatusCode=0"));
  // The about:blank document was empty from the start, so an empty one here means that nothing
  // replaced it.
  EXPECT_EQ(GetDocument(main), "") << "no error page for an aborted load";
  EXPECT_EQ(GetExecutedJavaScript(main).size(), 2u) << "the first load and the status-0 end";
}

TEST_F(ZolbBrowserTest, LoadUrlFromAnotherThreadNavigatesAndHistoryMoves) {
  server_.Serve("/one", {200, "text/html", "<title>one</title>", {}});
  server_.Serve("/two", {200, "text/html", "<title>two</title>", {}});
  CefRefPtr<ZolbBrowser> browser = StartBrowser(server_.Url("/one"));
  // Called from the test thread, so the navigation is complete only after the Flush; reading title
  // or address before it could still give "one".
  browser->LoadUrl(server_.Url("/two"));
  Flush();
  EXPECT_EQ(browser->GetTitle(), "two");
  EXPECT_EQ(browser->GetUrl(), server_.Url("/two"));
  // The second page has the first one behind it. After a single load the same call gives
  // BACKWARD_DISABLED_S.
  EXPECT_EQ(browser->GetState(), ZolbBrowser::BACKWARD_ENABLED_S);
}

TEST_F(ZolbBrowserTest, LoadUrlBeforeInitDoesNothing) {
  CefRefPtr<ZolbBrowser> browser = new ZolbBrowser(kUri);
  // Init is never called here, so the listener is added by hand; without it the empty event list
  // below would prove nothing.
  browser->AddBrowserListener(&listener_);
  browser->LoadUrl(server_.Url("/"));
  Flush();
  EXPECT_TRUE(listener_.Events().empty());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ZolbBrowserTest, ViewportRulesMinimumSizeAndHeightBeforeWidth) {
  struct Case {
    int width;
    int height;
    bool resized;
  };
  // Each side is tested on its own at the limit: 39 in either one refuses the whole size even when
  // the other is 500, while 40 in both is accepted.
  const Case cases[] = {{39, 500, false}, {500, 39, false}, {39, 39, false},
                        {40, 40, true},   {1280, 720, true}};
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  for (const Case& c : cases) {
    listener_.Clear();
    // The record keeps every resize since the browser was created, so each case compares with the
    // count just before it.
    size_t resizes_before = GetHostRecord(browser->GetBrowser()).resizes.size();
    browser->SetViewportSize(c.width, c.height);  // from the test thread: posted
    Flush();
    auto record = GetHostRecord(browser->GetBrowser());
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
    if (c.resized) {
      ASSERT_EQ(record.resizes.size(), resizes_before + 1) << name;
      EXPECT_EQ(record.resizes.back(), std::make_pair(c.width, c.height)) << name;
      // Both dimensions are reported even if only one changed, and the height comes first: 40x40
      // gives height:40, then width:40.
      EXPECT_THAT(listener_.Events(),
                  ElementsAre(Ev("height:" + std::to_string(c.height)),
                              Ev("width:" + std::to_string(c.width))))
          << name;
    } else {
      EXPECT_EQ(record.resizes.size(), resizes_before) << name;
      EXPECT_TRUE(listener_.Events().empty()) << name;
    }
  }
  // The delegate's viewport ignores the position.
  listener_.Clear();
  browser->SetViewport(5, 6, 320, 240);
  Flush();
  EXPECT_THAT(listener_.Events(), ElementsAre(Ev("height:240"), Ev("width:320")));
}

TEST_F(ZolbBrowserTest, FocusOnCreationAndVisibility) {
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  CefRefPtr<CefBrowser> engine = browser->GetBrowser();
  EXPECT_TRUE(GetHostRecord(engine).focused);
  EXPECT_FALSE(GetHostRecord(engine).hidden);
  // Visibility is checked without a Flush: the host must have the new value by the time SetVisible
  // returns, unlike the posted SetViewportSize.
  browser->SetVisible(false);
  EXPECT_TRUE(GetHostRecord(engine).hidden);
  browser->SetVisible(true);
  EXPECT_FALSE(GetHostRecord(engine).hidden);
  EXPECT_EQ(cef_engine_script::GetWindowInfo(engine).displayable_id, 3);
  EXPECT_EQ(cef_engine_script::GetWindowInfo(engine).width, 800);
  EXPECT_EQ(cef_engine_script::GetWindowInfo(engine).height, 480);
}

TEST_F(ZolbBrowserTest, CloseReportsClosedAndLaterCallsDoNothing) {
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  // Keeps the engine's browser alive for the checks below, since GetBrowser returns null once the
  // close has gone through.
  CefRefPtr<CefBrowser> engine = browser->GetBrowser();
  listener_.Clear();
  browser->closeBrowser(false);
  Flush();
  EXPECT_THAT(listener_.Events(), ElementsAre(Ev("closed")));
  EXPECT_FALSE(browser->GetBrowser());
  EXPECT_EQ(browser->GetState(), ZolbBrowser::CLOSED_S);
  EXPECT_TRUE(GetHostRecord(engine).closed);

  listener_.Clear();
  browser->closeBrowser(true);
  browser->SetVisible(false);
  // 100x100 is above the minimum size, so only the closed browser can be the reason that no resize
  // is recorded.
  browser->SetViewportSize(100, 100);
  browser->LoadUrl("about:blank");
  Flush();
  EXPECT_TRUE(listener_.Events().empty());
  auto record = GetHostRecord(engine);
  // The record holds the force flag of each close request. One false entry is the first call; the
  // later closeBrowser(true) never reached the host.
  EXPECT_EQ(record.close_requests, std::vector<bool>{false});
  EXPECT_FALSE(record.hidden);
  EXPECT_TRUE(record.resizes.empty());
}

TEST_F(ZolbBrowserTest, ListenerRegistrationCountsAndOrder) {
  RecordingListener second;
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  // Registrations are counted, not merged: a listener added twice hears everything twice, and one
  // removal takes away only one of the two.
  browser->AddBrowserListener(&listener_);  // now registered twice
  browser->AddBrowserListener(&second);
  listener_.Clear();
  browser->SetViewportSize(100, 200);
  Flush();
  // Height and width go together to one registration before the next one gets its turn; otherwise
  // the order would be height, height, width, width.
  EXPECT_THAT(listener_.Events(), ElementsAre(Ev("height:200"), Ev("width:100"),
                                              Ev("height:200"), Ev("width:100")));
  EXPECT_THAT(second.Events(), ElementsAre(Ev("height:200"), Ev("width:100")));

  browser->RemoveBrowserListener(&listener_);
  RecordingListener never_added;
  // Removing a listener that was never added must leave the others registered, which the second
  // resize confirms.
  browser->RemoveBrowserListener(&never_added);
  listener_.Clear();
  second.Clear();
  browser->SetViewportSize(300, 400);
  Flush();
  EXPECT_THAT(listener_.Events(), ElementsAre(Ev("height:400"), Ev("width:300")));
  EXPECT_THAT(second.Events(), ElementsAre(Ev("height:400"), Ev("width:300")));
  // `second` is a local registered by address, so it is taken out before it goes out of scope.
  browser->RemoveBrowserListener(&second);
}

TEST_F(ZolbBrowserTest, ListenerWithDefaultsGetsStatesButNoTitle) {
  // This type can be instantiated, so the callbacks it leaves out, the title's among them, have
  // defaults in hox::BrowserListener. Making one of those pure virtual would stop this test from
  // compiling.
  struct StatesOnly : hox::BrowserListener {
    std::vector<std::string> states;
    void OnBrowserStateChanged(const std::string&, const std::string& state) override {
      states.push_back(state);
    }
    void OnViewportHeightChanged(const std::string&, int) override {}
  } states_only;
  server_.Serve("/t", {200, "text/html", "<title>t</title>", {}});
  CefRefPtr<ZolbBrowser> browser = new ZolbBrowser(kUri);
  // Must come before Init, or the first report, "idle", could be missed.
  browser->AddBrowserListener(&states_only);
  browser->Init(server_.Url("/t"), 1, 800, 480);
  Flush();
  EXPECT_THAT(states_only.states, ElementsAre("idle", "loading", "loading", "complete"));
  browser->RemoveBrowserListener(&states_only);
}

TEST_F(ZolbBrowserTest, InstanceIdsCountUpPerInit) {
  CefRefPtr<ZolbBrowser> first = StartBrowser("about:blank", "/browser/instances/1");
  CefRefPtr<ZolbBrowser> second = StartBrowser("about:blank", "/browser/instances/2");
  int first_id = cef_engine_script::GetSettings(first->GetBrowser()).instance_id;
  int second_id = cef_engine_script::GetSettings(second->GetBrowser()).instance_id;
  EXPECT_GE(first_id, 0);
  // Only the distance between the two ids is fixed. The first value is left open, because earlier
  // tests in the same process may already have used some.
  EXPECT_EQ(second_id, first_id + 1);
  auto settings = cef_engine_script::GetSettings(first->GetBrowser());
  EXPECT_EQ(settings.touch_events, STATE_ENABLED);
  EXPECT_EQ(settings.fep_ui, STATE_ENABLED);
  EXPECT_EQ(settings.cookies, STATE_DEFAULT);
}

TEST_F(ZolbBrowserTest, RenderProcessReportOnStandardError) {
  struct Case {
    cef_termination_status_t status;
    const char* reason;
    const char* log;
  };
  const Case cases[] = {
      {TS_PROCESS_CRASHED, "crashed", " TS_PROCESS_CRASHED"},
      {TS_PROCESS_WAS_KILLED, "killed", " TS_PROCESS_WAS_KILLED"},
      {TS_NORMAL_TERMINATION, "", " TS_NORMAL_TERMINATION"},
      {TS_ABNORMAL_TERMINATION, "abnormal", " abnormal"},
  };
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // Raised inside the capture, so that the text compared is this one report and nothing printed
    // while the browser started.
    cef_engine_script::RaiseRenderProcessTerminated(browser->GetBrowser(), c.status);
    const std::string written = ::testing::internal::GetCapturedStderr();
    // A crash gives
    // {"cmd":"closed","params":{"engineId":"/browser/instances/7","reason":"crashed"}} and a line
    // break. A normal termination is reported as well, with an empty reason.
    EXPECT_EQ(written, std::string("{\"cmd\":\"closed\",\"params\":{\"engineId\":\"") + kUri +
                           "\",\"reason\":\"" + c.reason + "\"}}\n")
        << "status " << c.status;
    EXPECT_TRUE(logs()->LogContains(c.log)) << "status " << c.status;
  }
  EXPECT_TRUE(browser->GetBrowser()) << "nothing is restarted or closed";
}

TEST_F(ZolbBrowserTest, ConsoleMessageGoesToStandardErrorWithZeroBytesAsSpaces) {
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  ::testing::internal::CaptureStderr();
  // The explicit length of 10 (4 + 1 + 5) carries the zero byte into the string; without it the
  // text would stop at "left". Source name and line number do not appear in the output.
  bool consumed = cef_engine_script::RaiseConsoleMessage(
      browser->GetBrowser(), std::string("left\0right", 10), "page.js", 12);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "left right\n");
  EXPECT_TRUE(consumed);
}

TEST_F(ZolbBrowserTest, ScrollOffsetRepeatsAreReportedOnlyOnceSizesAreKnown) {
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  auto updates = [this] {
    int n = 0;
    // Adds 1 for each log line that holds the text, so the result is a running total since the
    // test began.
    for (const auto& line : logs()->Logs()) n += line.find(" NOTIFY_SCROLL_UPDATE_S") != std::string::npos;
    return n;
  };
  CefScrollOffset no_sizes;
  no_sizes.x = 5;
  CefScrollOffset sized;
  sized.y = 10;
  sized.content_width = 800;
  sized.content_height = 2000;
  struct Step {
    const CefScrollOffset* offset;
    int reports_after;
  };
  // The offset without content sizes is reported both times (1, 2). The one with sizes is reported
  // once and its repeat is dropped (3, 3). Going back to the first offset is a change and counts
  // again (4).
  const Step steps[] = {{&no_sizes, 1}, {&no_sizes, 2}, {&sized, 3}, {&sized, 3}, {&no_sizes, 4}};
  int step_number = 0;
  for (const Step& step : steps) {
    cef_engine_script::RaiseScrollOffset(browser->GetBrowser(), *step.offset);
    EXPECT_EQ(updates(), step.reports_after) << "step " << step_number++;
  }
  EXPECT_EQ(browser->GetState(), ZolbBrowser::NOTIFY_SCROLL_UPDATE_S);
}

TEST_F(ZolbBrowserTest, TouchEventsReachTheHostByType) {
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  CefTouchEvent event;
  event.id = 9;
  event.count = 2;
  event.points[0].id = 1;
  event.points[0].x = 10.5f;
  event.points[0].y = 20.25f;
  event.points[1].id = 2;
  // Six types go in and four come out: the empty one and "tap" must not reach the host.
  for (const char* type : {"touchstart", "touchmove", "touchend", "touchcancel", "", "tap"}) {
    browser->OnTouchEvent(event, type);
  }
  Flush();
  auto record = GetHostRecord(browser->GetBrowser());
  // Asserted, not just expected, because the loop below indexes four entries.
  ASSERT_EQ(record.touches.size(), 4u) << "unknown types are not sent";
  const char* expected[] = {"touchstart", "touchmove", "touchend", "touchcancel"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(record.touches[i].type, expected[i]);
    EXPECT_EQ(record.touches[i].event.id, 9);
    EXPECT_EQ(record.touches[i].event.count, 2u);
    EXPECT_FLOAT_EQ(record.touches[i].event.points[0].y, 20.25f);
  }
  // The log keeps the fractions, and its two blanks in a row are where the empty type stands. The
  // trace line below cuts 10.5 and 20.25 down to 10 and 20.
  EXPECT_TRUE(logs()->LogContains(" touch(0) [1]  (10.5,20.25) 9")) << "empty type is logged";
  EXPECT_TRUE(logs()->TraceContains("touch(0) [1] touchstart (10,20) 9"));
}

TEST_F(ZolbBrowserTest, TouchWithoutBrowserIsLogged) {
  CefRefPtr<ZolbBrowser> browser = new ZolbBrowser(kUri);
  // No Flush follows, so the missing browser has to be noticed and logged on the calling thread.
  browser->OnTouchEvent(CefTouchEvent(), "touchstart");
  EXPECT_TRUE(logs()->LogContains("browser is nullptr"));
}

TEST_F(ZolbBrowserTest, InitGivesTheEngineTheInstancesKeyboardHandler) {
  CefRefPtr<ZolbBrowser> unstarted = new ZolbBrowser(kUri);
  EXPECT_FALSE(unstarted->GetFEPUIHandler());
  // No browser service listens on this port: the handler cannot create a
  // speller and declines the request.
  setenv("BROWSER_SERVICE_PORT", "1", 1);
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  CefRefPtr<CefFEPUIHandler> handler = browser->GetFEPUIHandler();
  ASSERT_TRUE(handler);
  // Checks the concrete type, since a handler of some other class would pass the null check above
  // just as well.
  EXPECT_TRUE(dynamic_cast<hox::HoxFEPUIHandler*>(handler.get()));
  CefRefPtr<FEPUIRequest> request =
      RaiseOpenFEPUI(browser->GetBrowser(), FEP_UI_TYPE_TEXT, "abc", nullptr);
  EXPECT_FALSE(request->handled());
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("BROWSER_SERVICE_PORT");
}

TEST_F(ZolbBrowserTest, PopupsAreRefused) {
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  CefWindowInfo info;
  CefRefPtr<CefClient> client;
  CefBrowserSettings settings;
  bool no_js = false;
  // Returning true from OnBeforePopup is how a CEF client cancels the popup. The user gesture flag
  // is true here, so even a popup the user asked for is refused.
  EXPECT_TRUE(browser->OnBeforePopup(browser->GetBrowser(), nullptr, "http://popup/", "",
                                     WOD_NEW_POPUP, true, CefPopupFeatures(), info, client,
                                     settings, &no_js));
  EXPECT_TRUE(logs()->LogContains("http://popup/"));
}

TEST_F(ZolbBrowserTest, LoadStartIsTracedOnlyWithBlinkStatisticsOutput) {
  // Counts the trace lines that begin with "LoadStart <"; the same text further along in a line
  // does not count.
  auto LoadStartTraces = [this] {
    size_t n = 0;
    for (const auto& line : logs()->Traces()) n += line.rfind("LoadStart <", 0) == 0;
    return n;
  };
  struct Case {
    const char* value;  // null: unset
    bool traced;
  };
  // What counts is whether the variable is set, not its value: the empty string turns the trace on
  // just as "1" does.
  for (const Case c : {Case{nullptr, false}, Case{"", true}, Case{"1", true}}) {
    if (c.value) {
      setenv("BLINK_STATISTICS_OUTPUT", c.value, 1);
    } else {
      unsetenv("BLINK_STATISTICS_OUTPUT");
    }
    // Traces pile up over the three passes, so each one looks at the difference: 1 when traced, 0
    // when not.
    const size_t before = LoadStartTraces();
    CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
    EXPECT_EQ(LoadStartTraces() - before, c.traced ? 1u : 0u)
        << "BLINK_STATISTICS_OUTPUT " << (c.value ? c.value : "unset");
    cef_engine_script::ResetEngine();
    Flush();
  }
  // The last pass leaves the variable at "1", which would otherwise carry over into later tests.
  unsetenv("BLINK_STATISTICS_OUTPUT");
}

TEST_F(ZolbBrowserTest, OnlyTheMainFramesAddressCounts) {
  server_.Serve("/framed", {200, "text/html",
                            "<title>f</title><iframe name=\"inner\" src=\"/inner\"></iframe>", {}});
  CefRefPtr<ZolbBrowser> browser = StartBrowser(server_.Url("/framed"));
  CefRefPtr<CefBrowser> engine = browser->GetBrowser();
  // The explicit CefString selects the lookup by frame name, here the iframe's name attribute, and
  // not the one by identifier used elsewhere.
  CefRefPtr<CefFrame> inner = engine->GetFrame(CefString("inner"));
  ASSERT_TRUE(inner);
  EXPECT_FALSE(inner->IsMain());
  // The same call is made twice, first for the inner frame and then for the main one. Only the
  // second may change the address and the state, so the frame alone makes the difference.
  ASSERT_TRUE(cef_engine_script::RunOnUIThread(
      [&] { browser->OnAddressChange(engine, inner, "http://elsewhere/"); }));
  EXPECT_EQ(browser->GetUrl(), server_.Url("/framed"));
  EXPECT_EQ(browser->GetState(), ZolbBrowser::BACKWARD_DISABLED_S);
  ASSERT_TRUE(cef_engine_script::RunOnUIThread(
      [&] { browser->OnAddressChange(engine, engine->GetMainFrame(), "http://main/"); }));
  EXPECT_EQ(browser->GetUrl(), "http://main/");
  EXPECT_EQ(browser->GetState(), ZolbBrowser::ADDRESS_CHANGED_S);
}

}  // namespace
