// The browser part of the web engine: what the engine itself promises
// besides the callback sequences that the browser host's tests show:
// request rewriting and cancelling, redirects, cookies from responses,
// preferences, file streams, the local schemes, LoadString as a load, and
// the engine's threads: fetches and request callbacks on the IO thread, the
// UI thread free while a server keeps a page waiting, and a stop, a new
// load or a close ending that wait at once. Also run under ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include "include/base/cef_logging.h"
#include "include/cef_app.h"
#include "include/cef_client.h"
#include "include/cef_cookie.h"
#include "include/cef_parser.h"
#include "include/cef_stream.h"
#include "include/cef_task.h"
#include "include/test/cef_engine_script.h"
#include "net/silent_server.h"

namespace {

using ::testing::ElementsAre;

// Answers every path from a table of replies; records what it received.
class Server {
 public:
  // The defaults give an empty 200 reply. Headers are a list of pairs and not a map, because one
  // reply may repeat Set-Cookie.
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  Server() {
    // Port 0 lets the system pick a free port, which is read back for Url, so test programs
    // running side by side do not collide.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    port_ = socket.address().port();
    // The HTTPServer takes ownership of the factory and the parameters. The factory and its
    // handlers keep a plain pointer back to this object, so the Server must outlive their use of
    // it.
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(this), socket,
                                                      new Poco::Net::HTTPServerParams());
    server_->start();
  }
  // With true, open connections are cut instead of being waited for. This body runs before the
  // members are destroyed, so mutex_ and the tables still exist while the server stops.
  ~Server() { server_->stopAll(true); }

  // May be called while the server runs, since handlers look replies up under the same lock. The
  // key is compared with the whole request URI, query included.
  void Set(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[path] = std::move(reply);
  }
  std::string Url(const std::string& path) const {
    // Needs no lock: port_ is set in the constructor and not changed afterwards.
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }
  // Each request overwrites this, and one without a Cookie header leaves it empty.
  std::string LastCookieHeader() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_cookie_;
  }

 private:
  class Handler : public Poco::Net::HTTPRequestHandler {
   public:
    explicit Handler(Server* server) : server_(server) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
      // A path without an entry answers 404 with an empty body; an entry replaces the whole reply,
      // status included.
      Reply reply;
      reply.status = 404;
      {
        // The lock covers the recording and the copy of the reply. Sending happens after it is
        // released, so a slow client does not hold up Set or Paths.
        std::lock_guard<std::mutex> lock(server_->mutex_);
        server_->paths_.push_back(request.getURI());
        server_->last_cookie_ = request.get("Cookie", "");
        auto it = server_->replies_.find(request.getURI());
        if (it != server_->replies_.end()) reply = it->second;
      }
      response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
      // add keeps earlier headers of the same name, so several Set-Cookie lines all reach the
      // client.
      for (const auto& header : reply.headers) response.add(header.first, header.second);
      // The length tells the client where the body ends, also when it is 0, as for the redirects.
      response.setContentLength(static_cast<std::streamsize>(reply.body.size()));
      response.send() << reply.body;
    }

   private:
    Server* server_;
  };
  class Factory : public Poco::Net::HTTPRequestHandlerFactory {
   public:
    explicit Factory(Server* server) : server_(server) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
      // The server deletes the handler after its request, so whatever a test wants to read later
      // has to be kept in Server.
      return new Handler(server_);
    }

   private:
    Server* server_;
  };

  std::mutex mutex_;  // guards replies_, paths_ and last_cookie_
  std::map<std::string, Reply> replies_;
  std::vector<std::string> paths_;
  std::string last_cookie_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
  unsigned short port_ = 0;
};

// A client that records the engine's calls as lines and can cancel
// requests to paths containing "blocked". It also notes each callback made
// on the wrong thread: load and display callbacks belong on the UI thread,
// the request callbacks on the IO thread.
class RecordingClient : public CefClient,
                        public CefLifeSpanHandler,
                        public CefLoadHandler,
                        public CefDisplayHandler,
                        public CefRequestHandler {
 public:
  // One object takes all four handler roles, so the lines of the different callbacks share one
  // list and keep their order.
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }

  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override {
    browser_ = browser;
    Add("created");
  }
  void OnBeforeClose(CefRefPtr<CefBrowser>) override {
    Add("closed");
    // From here on browser_ is null, and Load and StartLoad can no longer be used with this
    // client.
    browser_ = nullptr;
  }
  void OnLoadStart(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>) override {
    OnThread(TID_UI, "OnLoadStart");
    Add("start");
  }
  void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int status) override {
    OnThread(TID_UI, "OnLoadEnd");
    Add("end " + std::to_string(status));
  }
  void OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, ErrorCode code,
                   const CefString& text, const CefString&) override {
    OnThread(TID_UI, "OnLoadError");
    Add("error " + std::to_string(code) + " " + text.ToString());
  }
  void OnLoadingStateChange(CefRefPtr<CefBrowser>, bool loading, bool back, bool forward) override {
    OnThread(TID_UI, "OnLoadingStateChange");
    // The digits stand for loading, can go back and can go forward: "loading 010" is a finished
    // load with an earlier page behind it.
    Add(std::string("loading ") + (loading ? "1" : "0") + (back ? "1" : "0") + (forward ? "1" : "0"));
  }
  void OnAddressChange(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& url) override {
    OnThread(TID_UI, "OnAddressChange");
    Add("address " + url.ToString());
  }
  void OnTitleChange(CefRefPtr<CefBrowser>, const CefString& title) override {
    OnThread(TID_UI, "OnTitleChange");
    Add("title " + title.ToString());
  }
  void OnResourceLoadComplete(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                              CefRefPtr<CefResponse>, URLRequestStatus, int64) override {
    // Adds no event line: this call comes on the IO thread, so its place among the UI thread's
    // lines, which tests compare in exact order, would not be fixed.
    OnThread(TID_IO, "OnResourceLoadComplete");
  }
  ReturnValue OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                   CefRefPtr<CefRequest> request,
                                   CefRefPtr<CefRequestCallback>) override {
    OnThread(TID_IO, "OnBeforeResourceLoad");
    std::string url = request->GetURL().ToString();
    if (url.find("blocked") != std::string::npos) return RV_CANCEL;
    // GetHeaderMap fills a local map, so the added header reaches the request through
    // SetHeaderMap. Leaving that call out would lose it.
    CefRequest::HeaderMap headers;
    request->GetHeaderMap(headers);
    headers.emplace("X-Client", "zolb");
    request->SetHeaderMap(headers);
    return RV_CONTINUE;
  }
  bool CanSetCookie(const CefCookie& cookie) override {
    OnThread(TID_IO, "CanSetCookie");
    // The answer false keeps the cookie from being stored; the cookie test sends one named
    // "refused" to see that.
    return CefString(&cookie.name).ToString() != "refused";
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Callbacks made on the wrong thread, and how many request callbacks
  // were made.
  std::vector<std::string> WrongThreads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wrong_threads_;
  }
  // Includes CanSetCookie, because OnThread counts every callback expected on TID_IO.
  int RequestCallbacks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_callbacks_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Just the event lines go; the wrong-thread notes and the callback count keep adding up over
    // the client's life.
    events_.clear();
  }
  CefRefPtr<CefBrowser> browser_;  // UI thread

 private:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  void OnThread(CefThreadId expected, const char* callback) {
    // Asks about both threads, so that an engine which claims to be on the UI and the IO thread at
    // once is caught too.
    const bool right = CefCurrentlyOn(expected) &&
                       !CefCurrentlyOn(expected == TID_UI ? TID_IO : TID_UI);
    std::lock_guard<std::mutex> lock(mutex_);
    if (expected == TID_IO) ++request_callbacks_;
    if (!right) wrong_threads_.push_back(callback);
  }
  std::mutex mutex_;  // guards the members below
  std::vector<std::string> events_;
  std::vector<std::string> wrong_threads_;
  int request_callbacks_ = 0;

  IMPLEMENT_REFCOUNTING(RecordingClient);
};

class CookieNames : public CefCookieVisitor {
 public:
  bool Visit(const CefCookie& cookie, int, int, bool& remove) override {
    std::string name = CefString(&cookie.name).ToString();
    names.push_back(name + "@" + CefString(&cookie.domain).ToString() +
                    CefString(&cookie.path).ToString());
    remove = name == remove_name;
    return true;
  }
  std::vector<std::string> names;
  std::string remove_name;

 private:
  IMPLEMENT_REFCOUNTING(CookieNames);
};

std::vector<std::string> Cookies(const std::string& remove = "") {
  CefRefPtr<CookieNames> visitor = new CookieNames();
  visitor->remove_name = remove;
  // The names are read right after this call without a wait, so the helper relies on the visits
  // being over when it returns.
  CefCookieManager::GetGlobalManager(nullptr)->VisitAllCookies(visitor.get());
  return visitor->names;
}

class BrowserEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cef::logging::SetMinLogLevel(cef::logging::LOG_ERROR);
    // One UI thread serves the whole suite, while each test gets its own Server.
    ASSERT_TRUE(CefInitializeUIThread(true));
  }
  static void TearDownTestSuite() { CefShutdownUIThread(); }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so server_ is still up while the engine is
    // reset and the UI thread finishes its work.
    cef_engine_script::ResetEngine();
    cef_engine_script::FlushUIThread();
  }

  CefRefPtr<RecordingClient> Open(const std::string& url) {
    CefRefPtr<RecordingClient> client = new RecordingClient();
    EXPECT_TRUE(CefBrowserHost::CreateBrowser(CefWindowInfo(), client.get(), url,
                                              CefBrowserSettings(), nullptr));
    // After the flush the browser exists, browser_ is set and the events of the first load are
    // complete, so tests can compare them without a further wait.
    EXPECT_TRUE(cef_engine_script::FlushUIThread());
    return client;
  }
  void Load(CefRefPtr<RecordingClient> client, const std::string& url) {
    // browser_ belongs to the UI thread, so the load is started there. The flush then waits for
    // its end, which makes this helper unfit for a server that does not answer; StartLoad is for
    // that.
    ASSERT_TRUE(cef_engine_script::RunOnUIThread(
        [&] { client->browser_->GetMainFrame()->LoadURL(url); }));
    ASSERT_TRUE(cef_engine_script::FlushUIThread());
  }

  // Starts a load of `url` in the main frame and waits until its start has
  // been reported.
  void StartLoad(CefRefPtr<RecordingClient> client, const std::string& url) {
    ASSERT_TRUE(cef_engine_script::RunOnUIThread(
        [&] { client->browser_->GetMainFrame()->LoadURL(url); }));
    // An empty task posted behind the load: once it has run, the report queued before it has been
    // made. A flush would not do here, as it also waits for the load to finish.
    ASSERT_TRUE(cef_engine_script::RunOnUIThread(nullptr));
  }
  CefRefPtr<CefBrowser> BrowserOf(CefRefPtr<RecordingClient> client) {
    CefRefPtr<CefBrowser> browser;
    // Read on the UI thread, where OnAfterCreated and OnBeforeClose write it. The returned
    // reference stays with the test even after the client has dropped its own.
    EXPECT_TRUE(cef_engine_script::RunOnUIThread([&] { browser = client->browser_; }));
    return browser;
  }

  Server server_;
};

TEST_F(BrowserEngineTest, CallbackSequenceOfALoadAndOfARedirect) {
  server_.Set("/old", {302, {{"Location", "/new"}}, ""});
  server_.Set("/new", {200, {}, "<TITLE>New</TITLE>"});
  CefRefPtr<RecordingClient> client = Open(server_.Url("/old"));
  // The redirect is no load of its own: there is one start, and the address is the final one,
  // although both paths reached the server. The last "000" shows that /old left no page to go back
  // to.
  EXPECT_THAT(client->Events(),
              ElementsAre("created", "start", "loading 100", "address " + server_.Url("/new"),
                          "title New", "end 200", "loading 000"));
  EXPECT_THAT(server_.Paths(), ElementsAre("/old", "/new"));
}

TEST_F(BrowserEngineTest, CancelledRequestAndUnknownSchemeAreLoadErrors) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {server_.Url("/blocked"), "error -3 net::ERR_ABORTED"},
      {"gopher://old.example/", "error -302 net::ERR_UNKNOWN_URL_SCHEME"},
      {"file:///nonexistent/page.html", "error -6 net::ERR_FILE_NOT_FOUND"},
      {"nonsense", "error -300 net::ERR_INVALID_URL"},
  };
  CefRefPtr<RecordingClient> client = Open("");
  // One browser takes all the loads. No case reports an address or an end, and the back digit
  // stays 0 throughout, so a failed load leaves nothing in the history.
  for (const Case& c : cases) {
    client->Clear();
    Load(client, c.url);
    EXPECT_THAT(client->Events(), ElementsAre("start", "loading 100", c.error, "loading 000"))
        << c.url;
  }
  EXPECT_TRUE(server_.Paths().empty()) << "a cancelled request is never sent";
}

TEST_F(BrowserEngineTest, LocalFilesLoadWithStatusZero) {
  // The process id keeps the name apart from that of another run at the same time.
  const std::string path = std::filesystem::temp_directory_path() /
                           ("engine-test-page-" + std::to_string(getpid()) + ".html");
  {
    // The stream closes with this block, so the text is in the file before the browser opens it.
    std::ofstream out(path);
    out << "<title>Local</title>";
  }
  CefRefPtr<RecordingClient> client = Open("file://" + path);
  // A file has no HTTP status, so its successful end is reported with 0.
  EXPECT_THAT(client->Events(), ElementsAre("created", "start", "loading 100",
                                            "address file://" + path, "title Local", "end 0",
                                            "loading 000"));
  std::remove(path.c_str());
}

TEST_F(BrowserEngineTest, ResponseCookiesAskTheHandlerAndRespectDomains) {
  server_.Set("/set", {200,
                       {{"Set-Cookie", "plain=1"},
                        {"Set-Cookie", "scoped=2; Path=/set; HttpOnly"},
                        {"Set-Cookie", "refused=3"},
                        {"Set-Cookie", "foreign=4; Domain=other.example"},
                        {"Set-Cookie", "=nameless"},
                        {"Set-Cookie", "garbage"}},
                       "<title>set</title>"});
  CefRefPtr<RecordingClient> client = Open(server_.Url("/set"));
  // Two of the six headers are kept. The handler turns down "refused", other.example does not
  // match the host, "=nameless" has no name and "garbage" no equals sign.
  EXPECT_THAT(Cookies(), ElementsAre("plain@127.0.0.1/", "scoped@127.0.0.1/set"));
  Load(client, server_.Url("/set"));
  // On this second visit both cookies are sent, because the request path /set also matches the
  // path of "scoped".
  EXPECT_EQ(server_.LastCookieHeader(), "plain=1; scoped=2");
  // This path has no reply in the table, but the handler records the Cookie header before
  // answering 404.
  Load(client, server_.Url("/elsewhere"));
  EXPECT_EQ(server_.LastCookieHeader(), "plain=1") << "the path limits the cookie";

  // The visitor may delete as it goes.
  EXPECT_THAT(Cookies("plain"), ElementsAre("plain@127.0.0.1/", "scoped@127.0.0.1/set"));
  EXPECT_THAT(Cookies(), ElementsAre("scoped@127.0.0.1/set"));
  // The URL has the path /, yet the cookie stored under /set goes as well: the deletion covers the
  // host, not one path.
  CefCookieManager::GetGlobalManager(nullptr)->DeleteCookies(server_.Url("/"), "", nullptr);
  EXPECT_TRUE(Cookies().empty());
}

TEST_F(BrowserEngineTest, PreferencesCheckNamesLocksAndTypes) {
  CefRefPtr<CefRequestContext> context = CefRequestContext::GetGlobalContext();
  CefString error;
  // The checks run as one task on the UI thread. RunOnUIThread waits for it, so capturing the
  // locals by reference holds.
  ASSERT_TRUE(cef_engine_script::RunOnUIThread([&] {
    EXPECT_TRUE(context->HasPreference("intl.accept_languages"));
    EXPECT_EQ(context->GetPreference("intl.accept_languages")->GetString().ToString(), "en-US,en");
    CefRefPtr<CefValue> number = CefValue::Create();
    number->SetInt(3);
    // The preference holds a string, so a number is refused and error gets the reason.
    EXPECT_FALSE(context->SetPreference("intl.accept_languages", number, error));
    EXPECT_EQ(error.ToString(), "Trying to set a preference to the wrong type");
    EXPECT_FALSE(context->SetPreference("no.such.preference", number, error));
    EXPECT_FALSE(context->HasPreference("no.such.preference"));
    EXPECT_FALSE(context->GetPreference("no.such.preference"));
    CefRefPtr<CefValue> text = CefValue::Create();
    text->SetString("it");
    // The value now has the right type, so the lock alone can make the write fail. The same call
    // succeeds once the lock is lifted.
    cef_engine_script::SetPreferenceLocked("intl.accept_languages", true);
    EXPECT_FALSE(context->CanSetPreference("intl.accept_languages"));
    EXPECT_FALSE(context->SetPreference("intl.accept_languages", text, error));
    cef_engine_script::SetPreferenceLocked("intl.accept_languages", false);
    EXPECT_TRUE(context->SetPreference("intl.accept_languages", text, error));
    EXPECT_EQ(context->GetPreference("intl.accept_languages")->GetString().ToString(), "it");
  }));
  auto writes = cef_engine_script::GetPreferenceWrites();
  // Of the four SetPreference calls three fail. The recorded value is JSON text, hence the quotes
  // around it.
  ASSERT_EQ(writes.size(), 1u) << "failed writes are not recorded";
  EXPECT_EQ(writes[0].json, "\"it\"");
}

TEST_F(BrowserEngineTest, FileStreamsReadWriteAndSeek) {
  const std::string path = std::filesystem::temp_directory_path() /
                           ("engine-test-stream-" + std::to_string(getpid()) + ".bin");
  CefRefPtr<CefStreamWriter> writer = CefStreamWriter::CreateForFile(path);
  ASSERT_TRUE(writer);
  // Four items of two bytes: Write returns the number of items, 4, while Tell counts bytes and
  // gives 8.
  EXPECT_EQ(writer->Write("abcdefgh", 2, 4), 4u);
  EXPECT_EQ(writer->Tell(), 8);
  EXPECT_EQ(writer->Flush(), 0);
  writer = nullptr;  // closes the file

  CefRefPtr<CefStreamReader> reader = CefStreamReader::CreateForFile(path);
  ASSERT_TRUE(reader);
  char buffer[16] = {};
  // Seek returns 0 for success and not the new position, which has to be asked for with Tell.
  EXPECT_EQ(reader->Seek(0, SEEK_END), 0);
  EXPECT_EQ(reader->Tell(), 8);
  EXPECT_EQ(reader->Seek(2, SEEK_SET), 0);
  // Sixteen bytes are asked for, but from offset 2 just 6 of the 8 are left. The short read is
  // what sets Eof.
  EXPECT_EQ(reader->Read(buffer, 1, sizeof(buffer)), 6u);
  EXPECT_EQ(std::string(buffer, 6), "cdefgh");
  EXPECT_NE(reader->Eof(), 0);
  EXPECT_EQ(reader->Read(nullptr, 1, 4), 0u);
  EXPECT_FALSE(CefStreamReader::CreateForFile(path + ".missing"));
  // A file that cannot be opened gives a null pointer at once, not a writer whose calls fail
  // later.
  EXPECT_FALSE(CefStreamWriter::CreateForFile("/nonexistent-dir/x"));
  std::remove(path.c_str());
}

TEST_F(BrowserEngineTest, CloseAsksDoCloseAndClosedBrowsersAreGone) {
  CefRefPtr<RecordingClient> client = Open("about:blank");
  CefRefPtr<CefBrowser> browser;
  // The test keeps its own reference, because the client drops browser_ when the browser closes.
  ASSERT_TRUE(cef_engine_script::RunOnUIThread([&] { browser = client->browser_; }));
  ASSERT_EQ(cef_engine_script::GetBrowsers().size(), 1u);
  // With false the close first asks DoClose. The client does not override it, so the default lets
  // the close go on.
  browser->GetHost()->CloseBrowser(false);
  ASSERT_TRUE(cef_engine_script::FlushUIThread());
  EXPECT_EQ(client->Events().back(), "closed");
  EXPECT_TRUE(cef_engine_script::GetBrowsers().empty());
  // The object outlives the close through this reference, but its host and main frame are gone, so
  // holders of a closed browser have to check for null.
  EXPECT_FALSE(browser->GetHost());
  EXPECT_FALSE(browser->GetMainFrame());
}

TEST_F(BrowserEngineTest, RequestCallbacksRunOnTheIOThreadAndLoadCallbacksOnTheUIThread) {
  server_.Set("/old", {302, {{"Location", "/cookie"}}, ""});
  server_.Set("/cookie", {200, {{"Set-Cookie", "kept=1"}}, "<title>c</title>"});
  CefRefPtr<RecordingClient> client = Open(server_.Url("/old"));
  EXPECT_THAT(Cookies(), ElementsAre("kept@127.0.0.1/"));
  // Two requests, each seen before and after; one cookie decided.
  EXPECT_EQ(client->RequestCallbacks(), 5);
  // The count above gives this check its weight: without any callbacks the list would be empty
  // too.
  EXPECT_TRUE(client->WrongThreads().empty()) << ::testing::PrintToString(client->WrongThreads());
}

// While a server keeps the page waiting, the UI thread runs other work; a
// stop, a new load of the frame or a close ends the wait at once (the
// fetch would otherwise wait 10 s for its time-out, past the flush's 5 s).
TEST_F(BrowserEngineTest, AWaitingFetchLeavesTheUIThreadFreeAndEndsAtOnce) {
  SilentServer silent;
  // The reply comes from another server than the silent one, so the new load can finish while the
  // first request is still unanswered.
  server_.Set("/ok", {200, {}, "<title>ok</title>"});
  struct Case {
    const char* name;
    std::function<void(CefRefPtr<CefBrowser>)> action;
    std::vector<std::string> events;
  };
  const std::string ok = server_.Url("/ok");
  // The lists start at the waiting load. A stop and a new load end it with error -3, and the new
  // load then runs in full; a close reports no error, just "closed".
  const Case cases[] = {
      {"stop", [](CefRefPtr<CefBrowser> browser) { browser->StopLoad(); },
       {"start", "loading 100", "error -3 net::ERR_ABORTED", "loading 000"}},
      {"new load",
       [ok](CefRefPtr<CefBrowser> browser) { browser->GetMainFrame()->LoadURL(ok); },
       {"start", "loading 100", "error -3 net::ERR_ABORTED", "start", "loading 100",
        "address " + ok, "title ok", "end 200", "loading 000"}},
      {"close", [](CefRefPtr<CefBrowser> browser) { browser->GetHost()->CloseBrowser(true); },
       {"start", "loading 100", "closed"}},
  };
  for (const Case& c : cases) {
    CefRefPtr<RecordingClient> client = Open("");
    // Removes "created", so that the comparison below starts with the waiting load.
    client->Clear();
    StartLoad(client, silent.Url("/never"));
    CefRefPtr<CefBrowser> browser = BrowserOf(client);
    ASSERT_TRUE(browser) << c.name;
    EXPECT_TRUE(browser->IsLoading()) << c.name;
    // The UI thread is free: a task posted now runs while the page waits.
    bool ran = false;
    // If the fetch held the UI thread, this task could not run within its 2 seconds.
    EXPECT_TRUE(cef_engine_script::RunOnUIThread([&ran] { ran = true; }, 2000)) << c.name;
    EXPECT_TRUE(ran) << c.name;
    // The flush has to fail here: it proves that the load is still waiting, so the action really
    // interrupts one.
    EXPECT_FALSE(cef_engine_script::FlushUIThread(200)) << c.name << ": the load is in flight";

    // Called straight from the test thread, so the stop, the load and the close are requested from
    // outside the UI thread.
    c.action(browser);
    EXPECT_TRUE(cef_engine_script::FlushUIThread(5000)) << c.name;
    EXPECT_FALSE(browser->IsLoading()) << c.name;
    EXPECT_EQ(client->Events(), c.events) << c.name;
    EXPECT_TRUE(client->WrongThreads().empty()) << c.name;
    cef_engine_script::ResetEngine();
  }
}

TEST_F(BrowserEngineTest, LoadStringIsALoadWithStatusZero) {
  server_.Set("/page", {200, {}, "<title>page</title>"});
  // This first page gives the history an entry, which turns the back digit to 1 once the string is
  // shown.
  CefRefPtr<RecordingClient> client = Open(server_.Url("/page"));
  client->Clear();
  CefRefPtr<CefBrowser> browser = BrowserOf(client);
  const std::string document = "<html><title>shown</title><iframe src='/f'></iframe></html>";
  ASSERT_TRUE(cef_engine_script::RunOnUIThread(
      [&] { browser->GetMainFrame()->LoadString(document, "http://shown.example/"); }));
  ASSERT_TRUE(cef_engine_script::FlushUIThread());
  // The back digit is 0 at the start and 1 at the end: the string's address became a second
  // history entry behind /page. The status is 0, as for a local file.
  EXPECT_THAT(client->Events(),
              ElementsAre("start", "loading 100", "address http://shown.example/", "title shown",
                          "end 0", "loading 010"));
  EXPECT_EQ(cef_engine_script::GetDocument(browser->GetMainFrame()), document);
  EXPECT_EQ(browser->GetMainFrame()->GetURL().ToString(), "http://shown.example/");
  EXPECT_EQ(browser->GetFrameCount(), 2u) << "its embedded frame came with it";
  EXPECT_THAT(server_.Paths(), ElementsAre("/page")) << "nothing was fetched for it";

  // A document shown under the current address keeps the history entry.
  client->Clear();
  ASSERT_TRUE(cef_engine_script::RunOnUIThread(
      [&] { browser->GetMainFrame()->LoadString("again", "http://shown.example/"); }));
  ASSERT_TRUE(cef_engine_script::FlushUIThread());
  // The back digit was already 1 at the start, and no forward entry appears. The text has no title
  // element, so the address is reported as its title.
  EXPECT_THAT(client->Events(),
              ElementsAre("start", "loading 110", "address http://shown.example/",
                          "title http://shown.example/", "end 0", "loading 010"));
}

}  // namespace
