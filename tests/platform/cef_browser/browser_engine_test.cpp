// The browser part of the web engine: what the engine itself promises
// besides the callback sequences that the browser host's tests show:
// request rewriting and cancelling, redirects, cookies from responses,
// preferences, file streams and the local schemes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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
#include "include/test/cef_engine_script.h"

namespace {

using ::testing::ElementsAre;

// Answers every path from a table of replies; records what it received.
class Server {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  Server() {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    port_ = socket.address().port();
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(this), socket,
                                                      new Poco::Net::HTTPServerParams());
    server_->start();
  }
  ~Server() { server_->stopAll(true); }

  void Set(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[path] = std::move(reply);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }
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
      Reply reply;
      reply.status = 404;
      {
        std::lock_guard<std::mutex> lock(server_->mutex_);
        server_->paths_.push_back(request.getURI());
        server_->last_cookie_ = request.get("Cookie", "");
        auto it = server_->replies_.find(request.getURI());
        if (it != server_->replies_.end()) reply = it->second;
      }
      response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
      for (const auto& header : reply.headers) response.add(header.first, header.second);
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
// requests to paths containing "blocked".
class RecordingClient : public CefClient,
                        public CefLifeSpanHandler,
                        public CefLoadHandler,
                        public CefDisplayHandler,
                        public CefRequestHandler {
 public:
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
    browser_ = nullptr;
  }
  void OnLoadStart(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>) override { Add("start"); }
  void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int status) override {
    Add("end " + std::to_string(status));
  }
  void OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, ErrorCode code,
                   const CefString& text, const CefString&) override {
    Add("error " + std::to_string(code) + " " + text.ToString());
  }
  void OnLoadingStateChange(CefRefPtr<CefBrowser>, bool loading, bool back, bool forward) override {
    Add(std::string("loading ") + (loading ? "1" : "0") + (back ? "1" : "0") + (forward ? "1" : "0"));
  }
  void OnAddressChange(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& url) override {
    Add("address " + url.ToString());
  }
  void OnTitleChange(CefRefPtr<CefBrowser>, const CefString& title) override {
    Add("title " + title.ToString());
  }
  ReturnValue OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                   CefRefPtr<CefRequest> request,
                                   CefRefPtr<CefRequestCallback>) override {
    std::string url = request->GetURL().ToString();
    if (url.find("blocked") != std::string::npos) return RV_CANCEL;
    CefRequest::HeaderMap headers;
    request->GetHeaderMap(headers);
    headers.emplace("X-Client", "zolb");
    request->SetHeaderMap(headers);
    return RV_CONTINUE;
  }
  bool CanSetCookie(const CefCookie& cookie) override {
    return CefString(&cookie.name).ToString() != "refused";
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  CefRefPtr<CefBrowser> browser_;  // UI thread

 private:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  std::mutex mutex_;  // guards events_
  std::vector<std::string> events_;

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
  CefCookieManager::GetGlobalManager(nullptr)->VisitAllCookies(visitor.get());
  return visitor->names;
}

class BrowserEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cef::logging::SetMinLogLevel(cef::logging::LOG_ERROR);
    ASSERT_TRUE(CefInitializeUIThread(true));
  }
  static void TearDownTestSuite() { CefShutdownUIThread(); }
  void TearDown() override {
    cef_engine_script::ResetEngine();
    cef_engine_script::FlushUIThread();
  }

  CefRefPtr<RecordingClient> Open(const std::string& url) {
    CefRefPtr<RecordingClient> client = new RecordingClient();
    EXPECT_TRUE(CefBrowserHost::CreateBrowser(CefWindowInfo(), client.get(), url,
                                              CefBrowserSettings(), nullptr));
    EXPECT_TRUE(cef_engine_script::FlushUIThread());
    return client;
  }
  void Load(CefRefPtr<RecordingClient> client, const std::string& url) {
    ASSERT_TRUE(cef_engine_script::RunOnUIThread(
        [&] { client->browser_->GetMainFrame()->LoadURL(url); }));
    ASSERT_TRUE(cef_engine_script::FlushUIThread());
  }

  Server server_;
};

TEST_F(BrowserEngineTest, CallbackSequenceOfALoadAndOfARedirect) {
  server_.Set("/old", {302, {{"Location", "/new"}}, ""});
  server_.Set("/new", {200, {}, "<TITLE>New</TITLE>"});
  CefRefPtr<RecordingClient> client = Open(server_.Url("/old"));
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
  for (const Case& c : cases) {
    client->Clear();
    Load(client, c.url);
    EXPECT_THAT(client->Events(), ElementsAre("start", "loading 100", c.error, "loading 000"))
        << c.url;
  }
  EXPECT_TRUE(server_.Paths().empty()) << "a cancelled request is never sent";
}

TEST_F(BrowserEngineTest, LocalFilesLoadWithStatusZero) {
  const std::string path = std::filesystem::temp_directory_path() /
                           ("engine-test-page-" + std::to_string(getpid()) + ".html");
  {
    std::ofstream out(path);
    out << "<title>Local</title>";
  }
  CefRefPtr<RecordingClient> client = Open("file://" + path);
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
  EXPECT_THAT(Cookies(), ElementsAre("plain@127.0.0.1/", "scoped@127.0.0.1/set"));
  Load(client, server_.Url("/set"));
  EXPECT_EQ(server_.LastCookieHeader(), "plain=1; scoped=2");
  Load(client, server_.Url("/elsewhere"));
  EXPECT_EQ(server_.LastCookieHeader(), "plain=1") << "the path limits the cookie";

  // The visitor may delete as it goes.
  EXPECT_THAT(Cookies("plain"), ElementsAre("plain@127.0.0.1/", "scoped@127.0.0.1/set"));
  EXPECT_THAT(Cookies(), ElementsAre("scoped@127.0.0.1/set"));
  CefCookieManager::GetGlobalManager(nullptr)->DeleteCookies(server_.Url("/"), "", nullptr);
  EXPECT_TRUE(Cookies().empty());
}

TEST_F(BrowserEngineTest, PreferencesCheckNamesLocksAndTypes) {
  CefRefPtr<CefRequestContext> context = CefRequestContext::GetGlobalContext();
  CefString error;
  ASSERT_TRUE(cef_engine_script::RunOnUIThread([&] {
    EXPECT_TRUE(context->HasPreference("intl.accept_languages"));
    EXPECT_EQ(context->GetPreference("intl.accept_languages")->GetString().ToString(), "en-US,en");
    CefRefPtr<CefValue> number = CefValue::Create();
    number->SetInt(3);
    EXPECT_FALSE(context->SetPreference("intl.accept_languages", number, error));
    EXPECT_EQ(error.ToString(), "Trying to set a preference to the wrong type");
    EXPECT_FALSE(context->SetPreference("no.such.preference", number, error));
    EXPECT_FALSE(context->HasPreference("no.such.preference"));
    EXPECT_FALSE(context->GetPreference("no.such.preference"));
    CefRefPtr<CefValue> text = CefValue::Create();
    text->SetString("it");
    cef_engine_script::SetPreferenceLocked("intl.accept_languages", true);
    EXPECT_FALSE(context->CanSetPreference("intl.accept_languages"));
    EXPECT_FALSE(context->SetPreference("intl.accept_languages", text, error));
    cef_engine_script::SetPreferenceLocked("intl.accept_languages", false);
    EXPECT_TRUE(context->SetPreference("intl.accept_languages", text, error));
    EXPECT_EQ(context->GetPreference("intl.accept_languages")->GetString().ToString(), "it");
  }));
  auto writes = cef_engine_script::GetPreferenceWrites();
  ASSERT_EQ(writes.size(), 1u) << "failed writes are not recorded";
  EXPECT_EQ(writes[0].json, "\"it\"");
}

TEST_F(BrowserEngineTest, FileStreamsReadWriteAndSeek) {
  const std::string path = std::filesystem::temp_directory_path() /
                           ("engine-test-stream-" + std::to_string(getpid()) + ".bin");
  CefRefPtr<CefStreamWriter> writer = CefStreamWriter::CreateForFile(path);
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->Write("abcdefgh", 2, 4), 4u);
  EXPECT_EQ(writer->Tell(), 8);
  EXPECT_EQ(writer->Flush(), 0);
  writer = nullptr;  // closes the file

  CefRefPtr<CefStreamReader> reader = CefStreamReader::CreateForFile(path);
  ASSERT_TRUE(reader);
  char buffer[16] = {};
  EXPECT_EQ(reader->Seek(0, SEEK_END), 0);
  EXPECT_EQ(reader->Tell(), 8);
  EXPECT_EQ(reader->Seek(2, SEEK_SET), 0);
  EXPECT_EQ(reader->Read(buffer, 1, sizeof(buffer)), 6u);
  EXPECT_EQ(std::string(buffer, 6), "cdefgh");
  EXPECT_NE(reader->Eof(), 0);
  EXPECT_EQ(reader->Read(nullptr, 1, 4), 0u);
  EXPECT_FALSE(CefStreamReader::CreateForFile(path + ".missing"));
  EXPECT_FALSE(CefStreamWriter::CreateForFile("/nonexistent-dir/x"));
  std::remove(path.c_str());
}

TEST_F(BrowserEngineTest, CloseAsksDoCloseAndClosedBrowsersAreGone) {
  CefRefPtr<RecordingClient> client = Open("about:blank");
  CefRefPtr<CefBrowser> browser;
  ASSERT_TRUE(cef_engine_script::RunOnUIThread([&] { browser = client->browser_; }));
  ASSERT_EQ(cef_engine_script::GetBrowsers().size(), 1u);
  browser->GetHost()->CloseBrowser(false);
  ASSERT_TRUE(cef_engine_script::FlushUIThread());
  EXPECT_EQ(client->Events().back(), "closed");
  EXPECT_TRUE(cef_engine_script::GetBrowsers().empty());
  EXPECT_FALSE(browser->GetHost());
  EXPECT_FALSE(browser->GetMainFrame());
}

}  // namespace
