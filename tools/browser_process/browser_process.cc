// browser_process: a browser process of the web engine, on the scriptable
// engine, hosting the browser engine host the way the engine's start-up
// does: it installs the command dispatchers and starts the command thread,
// creates one ZolbBrowser per browser instance named by a
// "browserInstanceUri" command, reports page state to browser_service's
// pipes, feeds the touch frames of the instance's input target to its
// browser, and lets the page's editable fields use the on-screen keyboard
// through "/browser/spellers".
//
// Usage: browser_process [--url=<start page>] [--instance=<instance URI>]
//                        [--command-fifo=<FIFO>] [engine switches]
//
// Commands arrive as JSON objects on standard input (or on the FIFO):
//   {"cmd":"browserInstanceUri","params":{"uri":"/browser/instances/<id>"}}
//     creates the instance's browser; the instances get the engine ids 1,
//     2, ... in the order they are created (also their displayable ids)
//   {"cmd":"launch","params":{"webAppId":"app","engineId":"1","url":"http://..."}}
//     loads the URL into the browser of that engine
//   {"cmd":"close","params":{"engineId":"1"}}
//     closes the browser of that engine
//   {"cmd":"changeUserDir","params":{"userRoot":"/data/users/2"}}
//   {"cmd":"testCommand","params":{"param1":...}}, where param1 is
//     "fepui" (param2 the field kind, 6 = password; param3 its text; param4
//     its attributes as JSON): the page asks for the on-screen keyboard;
//     "fepuiclose": the field loses the focus;
//     "key" (param2 a Windows key code, decimal, or one of BACK, F1, F2,
//     F4, F9, F12; param3 an engine id, the first engine's when empty): a
//     key-down for the browser's keyboard handler (OnPreKeyEvent);
//     "touches": print the touch events the engine received;
//     "touch-event-id" (param2 a number): the next touch event id - 1.
//
// Touch: the input target browser_service created for the instance is
// looked up and followed on a thread of its own, so that an input service
// that is slow to answer never holds the browser back. Its boolean member
// "active" tells whether the browser has the touch input: when it turns
// false, touches that were down are forgotten (OnTouchActivationChanged).
//
// Standard output has one line per event: "browser_process ready",
// "instance <uri>", "engine <engine id> <uri>", "state <uri> <state>",
// "title <uri> <title>", "closed <uri>",
// "touch following <input target>", "touch ready <input-state class>",
// "touch active <0|1>", "launch <url> <user-data path> <engine id>",
// "close <engine id>", "no engine <engine id>", "key <code> <handled 0|1>",
// "test <p1>|<p2>|<p3>|<p4>", "fepui handled <0|1>",
// "fepui answer <0|1> <value>" (a password's or PIN's value as
// "sha1:<hex>"),
// "touches <JSON list>". Logs and traces go to standard error. SIGTERM or
// SIGINT end the process.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/DigestEngine.h>
#include <Poco/SHA1Engine.h>

#include "hox/client/browser/speller/speller_client.h"
#include "hox/client/hox_client.h"
#include "hox/client/hox_log.h"
#include "hox/client/input/hox_touch_client.h"
#include "hox/client/input/hox_touch_message_handler.h"
#include "include/base/cef_bind.h"
#include "include/base/cef_logging.h"
#include "include/cef_app.h"
#include "include/cef_command_line.h"
#include "include/cef_parser.h"
#include "include/test/cef_engine_script.h"
#include "include/wrapper/cef_closure_task.h"
#include "juxifc_dispatcher.h"
#include "juxifc_handler_thread.h"
#include "juxifc_watcher.h"
#include "zolb_browser.h"

namespace {

const char kInstancePipe[] = "/tmp/fifo_io";
const char kStatusPipe[] = "/tmp/fifo_io_bs";
const unsigned short kBrowserServicePort = 49585;
const unsigned short kInputServicePort = 49611;
const int kViewportWidth = 800;
const int kViewportHeight = 480;
// How long a keyboard request may stay unanswered before the harness stops
// waiting for it.
const int kAnswerWaitMs = 60000;

std::mutex g_print_mutex;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print_mutex);
  std::cout << line << std::endl;
}

unsigned short BrowserServicePort() {
  const char* text = std::getenv("BROWSER_SERVICE_PORT");
  const long port = text ? std::strtol(text, nullptr, 10) : 0;
  return port > 0 && port < 65536 ? static_cast<unsigned short>(port) : kBrowserServicePort;
}

std::string LastPathPart(const std::string& uri) {
  const std::string::size_type slash = uri.rfind('/');
  return slash == std::string::npos ? uri : uri.substr(slash + 1);
}

// The pipe's frame marker, "-END-", must never occur inside a message: a
// page title holding it would cut the message there. Outside strings
// compact JSON cannot hold it, so each occurrence lies inside a string,
// where "\u002d" is the same '-' to every JSON reader.
std::string EscapeFrameMarker(std::string json) {
  static const char kMarker[] = "-END-";
  for (std::string::size_type at = json.find(kMarker); at != std::string::npos;
       at = json.find(kMarker, at)) {
    json.replace(at, 1, "\\u002d");
  }
  return json;
}

// Writes {"data":<data>}-END- into a pipe of browser_service; nothing when
// the service does not read it.
void WritePipe(const char* path, CefRefPtr<CefDictionaryValue> data) {
  CefRefPtr<CefDictionaryValue> message = CefDictionaryValue::Create();
  message->SetDictionary("data", data);
  CefRefPtr<CefValue> value = CefValue::Create();
  value->SetDictionary(message);
  const std::string text =
      EscapeFrameMarker(CefWriteJSON(value, JSON_WRITER_DEFAULT).ToString()) + "-END-";
  const int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    LOG(INFO) << hox::LogPrefix("browser_process", "WritePipe") << " " << path
              << " not read by browser_service";
    return;
  }
  const ssize_t written = write(fd, text.data(), text.size());
  if (written != static_cast<ssize_t>(text.size())) {
    LOG(ERROR) << hox::LogPrefix("browser_process", "WritePipe") << " short write to " << path;
  }
  close(fd);
}

void WriteProcessStatus(const char* status) {
  CefRefPtr<CefDictionaryValue> data = CefDictionaryValue::Create();
  data->SetString("processId", std::to_string(getpid()));
  data->SetString("processStatus", status);
  WritePipe(kStatusPipe, data);
}

// Tells the owner and browser_service what the browser of one instance does.
class StateReporter : public hox::BrowserListener {
 public:
  // Run once the browser exists ("idle"). UI thread.
  std::function<void()> on_created;

  void OnBrowserStateChanged(const std::string& uri, const std::string& state) override {
    Print("state " + uri + " " + state);
    Report(uri, "browserState", state);
    if (state == "idle" && on_created) on_created();
  }
  void OnViewportHeightChanged(const std::string& uri, int height) override {
    Print("height " + uri + " " + std::to_string(height));
  }
  void OnViewportWidthChanged(const std::string& uri, int width) override {
    Print("width " + uri + " " + std::to_string(width));
  }
  void OnPageTitleChanged(const std::string& uri, const std::string& title) override {
    Print("title " + uri + " " + title);
    Report(uri, "pageTitle", title);
  }
  void OnBrowserClosed(const std::string& uri) override { Print("closed " + uri); }

 private:
  static void Report(const std::string& uri, const char* key, const std::string& value) {
    CefRefPtr<CefDictionaryValue> data = CefDictionaryValue::Create();
    data->SetString("id", LastPathPart(uri));
    data->SetString(key, value);
    WritePipe(kInstancePipe, data);
  }
};

// Follows the input target of one instance and hands its touch events to the
// instance's browser.
class TouchBridge : public hox::HoxTouchListener {
 public:
  explicit TouchBridge(CefRefPtr<ZolbBrowser> browser) : browser_(browser) {}

  ~TouchBridge() override {
    // No delivery may reach this listener once it is gone; Reset waits for
    // the one in progress and deletes the handler.
    if (client_) client_->Reset();
    client_ = nullptr;
  }

  // Subscribes to `input_target_uri`; its input-state class follows. May
  // wait for the input service: not on the UI thread.
  bool Follow(const std::string& input_target_uri) {
    CefRefPtr<hox::HoxTouchClient> client;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      input_target_uri_ = input_target_uri;
      client_ = new hox::HoxTouchClient(kInputServicePort);
      handler_ = new Handler(this, client_.get());
      client_->GetMessageHandler()->SetElementMessageHandler(handler_);
      client = client_;
    }
    return client->Subscribe(input_target_uri);
  }

  // Makes `value` the last event id handed out.
  void SetEventIdCounter(uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handler_) handler_->SetEventIdCounter(value);
  }

  // The input target's "active" member, from each of its messages: a
  // change is passed to the touch handler. Delivery thread.
  void OnInputTargetActive(bool active) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (active == active_) return;
      active_ = active;
    }
    if (touch_activation_observer_) touch_activation_observer_->OnTouchActivationChanged(active);
    Print(std::string("touch active ") + (active ? "1" : "0"));
  }

  void OnTouchEvent(const CefStructBase<CefTouchEventTraits>& event,
                    const std::string& type) override {
    browser_->OnTouchEvent(event, type);
  }

  // The first message from anything but the input target comes from its
  // input-state class: from then on touch frames arrive.
  void OnAfterDataUpdated(const std::string& uri) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (uri.empty() || uri == input_target_uri_) return;
    }
    if (!ready_.exchange(true)) Print("touch ready " + uri);
  }

 private:
  class Handler : public hox::HoxTouchMessageHandler {
   public:
    Handler(TouchBridge* bridge, hox::HoxTouchClient* client)
        : HoxTouchMessageHandler(bridge, client), bridge_(bridge) {}
    void SetEventIdCounter(uint32_t value) {
      std::lock_guard<std::recursive_mutex> lock(touches_mutex_);
      event_id_counter_ = value;
    }
    void OnElementData(Poco::SharedPtr<Poco::JSON::Object> data) override {
      HoxTouchMessageHandler::OnElementData(data);
      // Only the input target's messages carry "active"; touch frames never do.
      if (!data.isNull() && data->has("active")) {
        bool active = true;
        try {
          active = data->getValue<bool>("active");
        } catch (const Poco::Exception& e) {
          LOG(ERROR) << hox::LogPrefix("browser_process", "OnElementData")
                     << " \"active\" is no boolean: " << e.displayText();
          return;
        }
        bridge_->OnInputTargetActive(active);
      }
    }

   private:
    TouchBridge* const bridge_;
  };

  CefRefPtr<ZolbBrowser> browser_;
  // Guards the members below: Follow runs on a thread of its own, the
  // test commands on the UI thread, messages on the delivery thread.
  std::mutex mutex_;
  CefRefPtr<hox::HoxTouchClient> client_;
  Handler* handler_ = nullptr;  // owned by the client's message handler
  std::string input_target_uri_;
  bool active_ = true;  // the input target's "active" as last seen
  std::atomic<bool> ready_{false};
};

std::string Digest(const std::string& value) {
  Poco::SHA1Engine engine;
  engine.update(value);
  return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string TouchesAsJson(const std::vector<cef_engine_script::TouchSend>& touches) {
  std::ostringstream out;
  out << "[";
  for (size_t i = 0; i < touches.size(); ++i) {
    const CefTouchEvent& event = touches[i].event;
    out << (i ? "," : "") << "{\"type\":\"" << touches[i].type << "\",\"id\":"
        << static_cast<uint32_t>(event.id) << ",\"points\":[";
    for (uint64 p = 0; p < event.count && p < CEF_TOUCH_POINTS_MAX; ++p) {
      out << (p ? "," : "") << "[" << event.points[p].id << ","
          << static_cast<int>(event.points[p].x) << "," << static_cast<int>(event.points[p].y)
          << "]";
    }
    out << "]}";
  }
  out << "]";
  return out.str();
}

// The owner of the process's browsers. Every operation runs on the UI
// thread, except Shutdown (main thread, after the UI loop).
class BrowserProcess : public InstanceUriListener, public TestCommandListener {
 public:
  explicit BrowserProcess(const std::string& start_url) : start_url_(start_url) {}

  void OnInstanceUri(const std::string& uri) override {
    for (const auto& instance : instances_) {
      if (instance->uri == uri) {
        Print("instance known " + uri);
        return;
      }
    }
    std::unique_ptr<Instance> instance(new Instance);
    instance->uri = uri;
    instance->engine_id = static_cast<int>(instances_.size()) + 1;
    instance->browser = new ZolbBrowser(uri);
    Instance* created = instance.get();
    instance->reporter.on_created = [created] {
      // A launch that came before the browser existed loads now.
      if (!created->pending_url.empty()) created->browser->LoadUrl(created->pending_url);
      created->pending_url.clear();
    };
    instance->browser->AddBrowserListener(&instance->reporter);
    instance->browser->Init(start_url_, instance->engine_id, kViewportWidth, kViewportHeight);
    WriteProcessStatus("active");
    Print("instance " + uri);
    Print("engine " + std::to_string(instance->engine_id) + " " + uri);

    // Asking browser_service and the input service may take a while; the
    // browser goes on meanwhile.
    instance->touch.reset(new TouchBridge(instance->browser));
    TouchBridge* touch = instance->touch.get();
    instance->touch_thread = std::thread([touch, uri] {
      const std::string input_target = LookUpInputTarget(uri);
      if (input_target.empty()) {
        Print("touch none " + uri);
        return;
      }
      Print(std::string(touch->Follow(input_target) ? "touch following " : "touch failed ") +
            input_target);
    });
    instances_.push_back(std::move(instance));
  }

  void OnTestCommand(const std::string& param1, const std::string& param2,
                     const std::string& param3, const std::string& param4) override {
    CefRefPtr<CefBrowser> browser = FirstBrowser();
    if (param1 == "key") {
      PressKey(param2, param3);
    } else if (param1 == "fepui") {
      OpenKeyboard(browser, param2, param3, param4);
    } else if (param1 == "fepuiclose") {
      if (browser) cef_engine_script::RaiseCloseFEPUI(browser);
    } else if (param1 == "touches") {
      Print("touches " + TouchesAsJson(cef_engine_script::GetHostRecord(browser).touches));
    } else if (param1 == "touch-event-id") {
      char* end = nullptr;
      const unsigned long value = std::strtoul(param2.c_str(), &end, 10);
      if (!instances_.empty() && instances_[0]->touch && end != param2.c_str()) {
        instances_[0]->touch->SetEventIdCounter(static_cast<uint32_t>(value));
      }
    }
    // Last, so that a client that saw this line knows the command took effect.
    Print("test " + param1 + "|" + param2 + "|" + param3 + "|" + param4);
  }

  void Launch(CefString url, CefString user_data_path, int engine_id) {
    Print("launch " + url.ToString() + " " + user_data_path.ToString() + " " +
          std::to_string(engine_id));
    Instance* instance = FindEngine(engine_id);
    if (!instance) return;
    if (instance->browser->GetBrowser()) {
      instance->browser->LoadUrl(url.ToString());
    } else {
      instance->pending_url = url.ToString();
    }
  }

  void Close(int engine_id) {
    Print("close " + std::to_string(engine_id));
    Instance* instance = FindEngine(engine_id);
    if (instance) instance->browser->closeBrowser(false);
  }

  void CloseAll() {
    for (const auto& instance : instances_) instance->browser->closeBrowser(true);
  }

  // Ends the keyboard waits and lets the browsers go; after the UI loop.
  void Shutdown() {
    stopping_ = true;
    for (std::thread& waiter : waiters_) waiter.join();
    waiters_.clear();
    for (const auto& instance : instances_) {
      if (instance->touch_thread.joinable()) instance->touch_thread.join();
    }
    for (const auto& instance : instances_) {
      instance->browser->RemoveBrowserListener(&instance->reporter);
    }
    instances_.clear();
  }

 private:
  struct Instance {
    std::string uri;
    int engine_id = 0;
    CefRefPtr<ZolbBrowser> browser;
    StateReporter reporter;
    std::unique_ptr<TouchBridge> touch;
    std::thread touch_thread;  // looks up and follows the input target
    std::string pending_url;   // launched before the browser existed
  };

  CefRefPtr<CefBrowser> FirstBrowser() {
    return instances_.empty() ? nullptr : instances_[0]->browser->GetBrowser();
  }

  // The instance of `engine_id`; null, with a line, when there is none.
  Instance* FindEngine(int engine_id) {
    for (const auto& instance : instances_) {
      if (instance->engine_id == engine_id) return instance.get();
    }
    Print("no engine " + std::to_string(engine_id));
    return nullptr;
  }

  // A key-down of `key` (a Windows key code or a key name) for the browser
  // of `engine` (the first one when empty), through its keyboard handler.
  void PressKey(const std::string& key, const std::string& engine) {
    static const std::pair<const char*, int> kNames[] = {
        {"BACK", 0x08}, {"F1", 0x70}, {"F2", 0x71}, {"F4", 0x73}, {"F9", 0x78}, {"F12", 0x7B}};
    int code = -1;
    for (const auto& name : kNames) {
      if (key == name.first) code = name.second;
    }
    if (code < 0 && !juxifc::ReadEngineId(key, &code)) {
      LOG(ERROR) << hox::LogPrefix("browser_process", "PressKey") << " unknown key " << key;
      return;
    }
    int engine_id = 1;
    if (!engine.empty() && !juxifc::ReadEngineId(engine, &engine_id)) return;
    Instance* instance = FindEngine(engine_id);
    if (!instance) return;
    CefKeyEvent event;
    event.type = KEYEVENT_RAWKEYDOWN;
    event.windows_key_code = code;
    bool shortcut = false;
    const bool handled = instance->browser->OnPreKeyEvent(instance->browser->GetBrowser(), event,
                                                          nullptr, &shortcut);
    Print("key " + std::to_string(code) + " " + (handled ? "1" : "0"));
  }

  // The input target browser_service created for the instance.
  static std::string LookUpInputTarget(const std::string& instance_uri) {
    CefRefPtr<hox::HoxClient> client(new hox::HoxClient(BrowserServicePort(), nullptr));
    Poco::JSON::Object::Ptr data = client->SendHttpRequestAndGetDataJson(instance_uri);
    if (data.isNull()) return std::string();
    Poco::JSON::Object::Ptr target = data->getObject("inputTarget");
    if (target.isNull() || !target->has("uri")) return std::string();
    return target->getValue<std::string>("uri");
  }

  void OpenKeyboard(CefRefPtr<CefBrowser> browser, const std::string& kind,
                    const std::string& value, const std::string& attributes_json) {
    if (!browser) {
      Print("fepui handled 0");
      return;
    }
    int type = 0;
    juxifc::ReadEngineId(kind, &type);
    CefRefPtr<CefDictionaryValue> attributes;
    if (!attributes_json.empty()) {
      CefRefPtr<CefValue> parsed = CefParseJSON(attributes_json, JSON_PARSER_RFC);
      if (parsed && parsed->GetType() == VTYPE_DICTIONARY) attributes = parsed->GetDictionary();
    }
    CefRefPtr<cef_engine_script::FEPUIRequest> request = cef_engine_script::RaiseOpenFEPUI(
        browser, static_cast<cef_fep_ui_type_t>(type), value, attributes);
    Print(std::string("fepui handled ") + (request->handled() ? "1" : "0"));
    if (!request->handled()) return;
    const std::string element_type =
        attributes && attributes->GetType("type") == VTYPE_STRING
            ? attributes->GetString("type").ToString()
            : std::string();
    const bool secret = hox::SpellerClient::IsSecretType(hox::HoxFEPUIHandler::SpellerType(
        static_cast<cef_fep_ui_type_t>(type), element_type));
    waiters_.emplace_back([this, request, secret] {
      for (int waited = 0; waited < kAnswerWaitMs && !stopping_; waited += 100) {
        if (!request->WaitForAnswer(100)) continue;
        Print(std::string("fepui answer ") + (request->success() ? "1 " : "0 ") +
              (secret ? "sha1:" + Digest(request->value()) : request->value()));
        return;
      }
      Print("fepui unanswered");
    });
  }

  const std::string start_url_;
  std::vector<std::unique_ptr<Instance>> instances_;
  std::vector<std::thread> waiters_;
  std::atomic<bool> stopping_{false};
};

}  // namespace

int main(int argc, char** argv) {
  static const char usage[] =
      "usage: browser_process [--url=<start page>] [--instance=<instance URI>]\n"
      "                       [--command-fifo=<FIFO>] [engine switches] | --help\n"
      "  commands as JSON objects on standard input (or on the FIFO)\n";
  for (int i = 1; i < argc; ++i) {
    // The usage on standard output and nothing started.
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(usage, stdout);
      return 0;
    }
  }
  // Every other switch is the web engine's (it takes any), so none is
  // unknown here.
  // Termination requests are taken by a thread of their own.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  CefInitGlobalCommandLine(argc, argv);
  CefRefPtr<CefCommandLine> command_line = CefCommandLine::GetGlobalCommandLine();
  std::string start_url = command_line->GetSwitchValue("url").ToString();
  if (start_url.empty()) start_url = "about:blank";
  const std::string command_fifo = command_line->GetSwitchValue("command-fifo").ToString();
  const std::string first_instance = command_line->GetSwitchValue("instance").ToString();

  if (!CefInitializeUIThread(false)) return 1;
  BrowserProcess process(start_url);

  JuxIfcHandlerThread::SetDefaultDispatchers();
  if (!command_fifo.empty()) JuxIfcHandlerThread::SetWatcher(new JuxIfcWatcherPipe(command_fifo));
  JuxIfcDispatcherLaunch::SetHandler(
      [&process](CefString url, CefString path, int id) { process.Launch(url, path, id); });
  JuxIfcDispatcherClose::SetHandler([&process](int id) { process.Close(id); });
  JuxIfcHandlerThread::AddDispatcher(new JuxIfcDispatcherLaunch("launch"));
  JuxIfcHandlerThread::AddDispatcher(new JuxIfcDispatcherClose("close"));
  JuxIfcHandlerThread::AddDispatcher(new JuxIfcDispatcherChangeUserDir("changeUserDir"));
  JuxIfcHandlerThread::AddDispatcher(new NewInstanceCommandDispatcher(&process));
  JuxIfcHandlerThread::AddDispatcher(new TestCommandDispatcher(&process));

  WriteProcessStatus("start");
  if (!first_instance.empty()) {
    CefPostTask(TID_UI, base::Bind(&BrowserProcess::OnInstanceUri, base::Unretained(&process),
                                   first_instance));
  }
  JuxIfcHandlerThread::Start();
  Print("browser_process ready");

  std::thread terminator([&process, &signals] {
    int received = 0;
    sigwait(&signals, &received);
    Print("stopping");
    JuxIfcHandlerThread::Stop();
    cef_engine_script::RunOnUIThread([&process] { process.CloseAll(); });
    cef_engine_script::FlushUIThread();
    CefQuitMessageLoop();
  });
  CefRunMessageLoop();
  terminator.join();

  process.Shutdown();
  JuxIfcDispatcherLaunch::SetHandler(nullptr);
  JuxIfcDispatcherClose::SetHandler(nullptr);
  WriteProcessStatus("shutdown");
  CefShutdownUIThread();
  Print("stopped");
  return 0;
}
