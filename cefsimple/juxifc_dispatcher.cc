/*
 * Turns command messages, each a dictionary with a "cmd" name and a "params" object, into closures
 * for the caller to run. The proxy finds the dispatcher whose message name equals "cmd";
 * isValidMessage checks the message, and getDispatcher then reads the members without checking
 * them again, so validation has to come first. Launch and close closures call handlers installed
 * through SetHandler, the directory closure changes a path that later launches read, and the
 * remaining two inform a listener. Directories and handlers are file-wide state, each pair under
 * its own mutex.
 */
#include "juxifc_dispatcher.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <cstdlib>
#include <utility>

#include "hox/client/hox_log.h"
#include "include/base/cef_bind.h"
#include "include/base/cef_logging.h"
#include "include/cef_command_line.h"
#include "zunder/qd_log.h"

// A macro, so that the file, function and line passed on are those of the place that traces.
#define JUX_TRACE(...) \
  qd_log_print(__FILE__, __FUNCTION__, __LINE__, QD_LOG_LEVEL_NORMAL, 0xA00, 0x300, __VA_ARGS__)

namespace {

// The directories are written on the UI thread (user directory) or the
// command thread (cache) and read on the command thread.
std::mutex g_directories_mutex;  // guards the two below
// Default until a changeUserDirImpl closure runs; launches put their web app's directory below it.
CefString g_user_data_dir("/qvn/webengine/user_data_dir");
CefString g_cache_dir("/qvn/webengine/cache");

std::mutex g_handlers_mutex;  // guards the two handlers
// Empty until SetHandler is called; a launch or close closure that runs before then logs and does
// nothing more.
JuxIfcDispatcherLaunch::Handler g_launch_handler;
JuxIfcDispatcherClose::Handler g_close_handler;

// A member of "params" as UTF-8; empty when "params" or the member is
// missing or not a string.
std::string ReadParam(CefRefPtr<CefDictionaryValue> message, const char* key) {
  // GetType reports VTYPE_INVALID for a missing key, so one test covers both an absent and a
  // mistyped "params".
  if (!message || message->GetType("params") != VTYPE_DICTIONARY) return std::string();
  CefRefPtr<CefDictionaryValue> params = message->GetDictionary("params");
  // Numbers are not converted: "engineId" given as the JSON number 5 reads as empty and fails the
  // required check, while the text "5" passes.
  if (!params || params->GetType(key) != VTYPE_STRING) return std::string();
  return params->GetString(key).ToString();
}

// The number of members of "params"; -1 when it is no object.
int ParamCount(CefRefPtr<CefDictionaryValue> message) {
  // An empty object counts 0, which keeps it apart from the -1 of a missing or mistyped "params".
  if (!message || message->GetType("params") != VTYPE_DICTIONARY) return -1;
  CefRefPtr<CefDictionaryValue> params = message->GetDictionary("params");
  return params ? static_cast<int>(params->GetSize()) : -1;
}

std::string ReadCommand(CefRefPtr<CefDictionaryValue> message) {
  if (!message || message->GetType("cmd") != VTYPE_STRING) return std::string();
  return message->GetString("cmd").ToString();
}

// Every required member, in order, must be non-empty.
bool RequiredPresent(CefRefPtr<CefDictionaryValue> message,
                     std::initializer_list<const char*> keys) {
  // ReadParam gives an empty text for absent, mistyped and empty members alike, so this one test
  // refuses all three.
  for (const char* key : keys) {
    if (ReadParam(message, key).empty()) return false;
  }
  JUX_TRACE("%s", "Valid cmd");
  return true;
}

// "engineId" that does not read as a number is refused: its value would be
// undefined and the web-app manager must learn nothing ran.
bool EngineIdReadable(CefRefPtr<CefDictionaryValue> message, const char* class_name) {
  const std::string text = ReadParam(message, "engineId");
  int engine_id = 0;
  if (juxifc::ReadEngineId(text, &engine_id)) return true;
  LOG(ERROR) << hox::LogPrefix(class_name, "isValidMessage")
             << " refused: engineId is not a decimal int: \"" << text << "\"";
  return false;
}

// Drops the result of ReadEngineId and gives 0 for an unreadable id, so callers rely on
// isValidMessage having refused such a message.
int EngineIdOf(CefRefPtr<CefDictionaryValue> message) {
  int engine_id = 0;
  juxifc::ReadEngineId(ReadParam(message, "engineId"), &engine_id);
  return engine_id;
}

// Stands in for an unknown command, so that the proxy's caller gets a closure it can run without a
// null check.
void DoNothing() {}

}  // namespace

namespace juxifc {

CefString GetUserDataDir() {
  // The returned copy is made before the lock is released, so a directory change on another thread
  // cannot be seen half done.
  std::lock_guard<std::mutex> lock(g_directories_mutex);
  return g_user_data_dir;
}

CefString GetCacheDir() {
  std::lock_guard<std::mutex> lock(g_directories_mutex);
  return g_cache_dir;
}

// Reads optional blanks, an optional sign and decimal digits, stopping at the first non-digit: "
// -7" gives -7 and "12abc" gives 12. On false, *value keeps its old content.
bool ReadEngineId(const std::string& text, int* value) {
  const char* begin = text.c_str();
  while (*begin && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  const char* digits = begin;
  if (*digits == '+' || *digits == '-') ++digits;
  // strtol returns 0 for a text without digits, which would look like a real id 0; this test tells
  // "-" or "abc" from "0".
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
  // strtol sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(begin, &end, 10);
  // Where long has 64 bits, 2147483648 still fits it and is caught by the INT_MAX test; where long
  // has 32 bits, ERANGE catches it.
  if (errno == ERANGE || number < INT_MIN || number > INT_MAX) return false;
  *value = static_cast<int>(number);
  return true;
}

bool IsSafePathComponent(const std::string& name) {
  if (name.empty() || name == ".") return false;
  // Two dots are refused anywhere in the name, so "a..b" fails as well as "..".
  if (name.find("..") != std::string::npos) return false;
  // The explicit length 3 makes the zero byte part of the search set; without it the string would
  // end before that byte. A name holding one would be cut short when used as a C path.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace juxifc

// Proxy ---------------------------------------------------------------------------

JuxIfcDispatcherProxy::JuxIfcDispatcherProxy() = default;

JuxIfcDispatcherProxy::~JuxIfcDispatcherProxy() {
  for (IJuxIfcDispatcher* dispatcher : dispatchers_) {
    // Counted dispatchers may still be bound into closures queued on the UI
    // thread: the proxy drops its reference and the last closure deletes.
    if (CefBase* counted = dynamic_cast<CefBase*>(dispatcher)) {
      counted->Release();
    } else {
      delete dispatcher;
    }
  }
}

void JuxIfcDispatcherProxy::Initialize() {
  CefRefPtr<CefCommandLine> command_line = CefCommandLine::GetGlobalCommandLine();
  if (command_line && command_line->HasSwitch("cache-path")) {
    const CefString cache_dir = command_line->GetSwitchValue("cache-path");
    {
      // The inner block ends the lock before the log line is written.
      std::lock_guard<std::mutex> lock(g_directories_mutex);
      g_cache_dir = cache_dir;
    }
    LOG(INFO) << hox::LogPrefix("JuxIfcDispatcherProxy", "Initialize") << " CacheDir"
              << cache_dir.ToString();
  }
}

// Takes a share in a counted dispatcher, matched by Release in the destructor. A dispatcher
// without a count becomes the proxy's property and is deleted there, so it may be added just once
// and must not be freed by the caller. Null is ignored.
void JuxIfcDispatcherProxy::addDispatcher(IJuxIfcDispatcher* dispatcher) {
  if (!dispatcher) return;
  if (CefBase* counted = dynamic_cast<CefBase*>(dispatcher)) counted->AddRef();
  dispatchers_.push_back(dispatcher);
}

void JuxIfcDispatcherProxy::addDispatcher(std::vector<IJuxIfcDispatcher*> dispatchers) {
  for (IJuxIfcDispatcher* dispatcher : dispatchers) addDispatcher(dispatcher);
}

// Searches in the order of adding, so of two dispatchers with the same name the first one answers.
// Null means that none matched.
IJuxIfcDispatcher* JuxIfcDispatcherProxy::findDispatcher(CefString name) {
  const std::u16string wanted = name.ToString16();
  for (IJuxIfcDispatcher* dispatcher : dispatchers_) {
    if (dispatcher->getMessageName().ToString16() == wanted) return dispatcher;
  }
  JUX_TRACE("%s", "NO Dispatcher");
  LOG(INFO) << hox::LogPrefix("JuxIfcDispatcherProxy", "findDispatcher") << " NO Dispatcher";
  return nullptr;
}

CefString JuxIfcDispatcherProxy::getMessageName() { return CefString("dispatcherManager"); }

bool JuxIfcDispatcherProxy::isValidMessage(CefRefPtr<CefDictionaryValue> message) {
  const std::string cmd = ReadCommand(message);
  LOG(INFO) << hox::LogPrefix("JuxIfcDispatcherProxy", "isValidMessage") << " msgCmd" << cmd;
  if (cmd.empty()) return false;
  IJuxIfcDispatcher* dispatcher = findDispatcher(CefString(cmd));
  // An unknown command counts as invalid; for a known one the dispatcher that owns the name
  // decides.
  return dispatcher && dispatcher->isValidMessage(message);
}

base::Closure JuxIfcDispatcherProxy::getDispatcher(CefRefPtr<CefDictionaryValue> message) {
  const std::string cmd = ReadCommand(message);
  // A missing "params" is logged as size 0 instead of -1.
  const int params_size = ParamCount(message) < 0 ? 0 : ParamCount(message);
  JUX_TRACE("[%s] %s = %s", "JuxIfcDispatcherProxy", "Message CMD", cmd.c_str());
  JUX_TRACE("[%s] %s = %d", "JuxIfcDispatcherProxy", "Params Size", params_size);
  LOG(INFO) << hox::LogPrefix("JuxIfcDispatcherProxy", "getDispatcher") << " msgCmd: " << cmd
            << " Params Size: " << params_size;
  IJuxIfcDispatcher* dispatcher = findDispatcher(CefString(cmd));
  if (!dispatcher) return base::Bind(&DoNothing);
  return dispatcher->getDispatcher(message);
}

// Launch --------------------------------------------------------------------------

JuxIfcDispatcherLaunch::JuxIfcDispatcherLaunch(const CefString& name) : name_(name) {}

JuxIfcDispatcherLaunch::~JuxIfcDispatcherLaunch() = default;

CefString JuxIfcDispatcherLaunch::getMessageName() { return name_; }

bool JuxIfcDispatcherLaunch::isValidMessage(CefRefPtr<CefDictionaryValue> message) {
  // Three members are required, so a smaller count is refused before they are read one by one;
  // "args" stays optional.
  if (ParamCount(message) <= 2) return false;
  if (!RequiredPresent(message, {"webAppId", "engineId", "url"})) return false;
  const std::string web_app_id = ReadParam(message, "webAppId");
  // The id names a directory below the user-data directory; it must not
  // reach outside it.
  if (!juxifc::IsSafePathComponent(web_app_id)) {
    LOG(ERROR) << hox::LogPrefix("JuxIfcDispatcherLaunch", "isValidMessage")
               << " refused: webAppId is no directory name: \"" << web_app_id << "\"";
    return false;
  }
  return EngineIdReadable(message, "JuxIfcDispatcherLaunch");
}

base::Closure JuxIfcDispatcherLaunch::getDispatcher(CefRefPtr<CefDictionaryValue> message) {
  const std::string web_app_id = ReadParam(message, "webAppId");
  const int engine_id = EngineIdOf(message);
  const std::string args = ReadParam(message, "args");
  std::string url = ReadParam(message, "url");
  if (!args.empty()) {
    // The separator is added just when args lacks it: url "index.html" with args "a=1" or "?a=1"
    // gives "index.html?a=1" both times.
    if (args[0] != '?') url += "?";
    url += args;
  }
  // The user directory is read now and not when the closure runs, so a directory change that is
  // still queued does not affect this launch. With the default directory, id "radio" gives
  // "/qvn/webengine/user_data_dir/radio".
  const std::string user_data_path = juxifc::GetUserDataDir().ToString() + "/" + web_app_id;
  JUX_TRACE("%s : %s %s = %s", "launch", "getDispatcher", "url", url.c_str());
  JUX_TRACE("%s : %s %s = %d", "launch", "getDispatcher", "instanceId", engine_id);
  // Binds values and no dispatcher, so the closure can still run after the dispatcher is gone.
  return base::Bind(&JuxIfcDispatcherLaunch::launchImpl, CefString(url),
                    CefString(user_data_path), engine_id);
}

void JuxIfcDispatcherLaunch::launchImpl(CefString url, CefString userDataPath, int engineId) {
  LOG(INFO) << hox::LogPrefix("JuxIfcDispatcherLaunch", "launchImpl") << " url: "
            << url.ToString() << " userDataPath: " << userDataPath.ToString()
            << " engineId: " << engineId;
  // The handler is copied under the lock and called after it is released. A handler may therefore
  // call SetHandler without a deadlock, and one replaced meanwhile finishes on its copy.
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(g_handlers_mutex);
    handler = g_launch_handler;
  }
  if (handler) handler(url, userDataPath, engineId);
}

// Replaces the one handler that launch dispatchers share, whatever their name; an empty one turns
// launches into logged no-ops.
void JuxIfcDispatcherLaunch::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(g_handlers_mutex);
  g_launch_handler = std::move(handler);
}

// Close ---------------------------------------------------------------------------

JuxIfcDispatcherClose::JuxIfcDispatcherClose(const CefString& name) : name_(name) {}

JuxIfcDispatcherClose::~JuxIfcDispatcherClose() = default;

CefString JuxIfcDispatcherClose::getMessageName() { return name_; }

bool JuxIfcDispatcherClose::isValidMessage(CefRefPtr<CefDictionaryValue> message) {
  // Refuses both an empty "params" and the -1 for a missing one.
  if (ParamCount(message) < 1) return false;
  if (!RequiredPresent(message, {"engineId"})) return false;
  return EngineIdReadable(message, "JuxIfcDispatcherClose");
}

base::Closure JuxIfcDispatcherClose::getDispatcher(CefRefPtr<CefDictionaryValue> message) {
  const int engine_id = EngineIdOf(message);
  JUX_TRACE("%s : %s %s = %d", "close", "getDispatcher", "instanceId", engine_id);
  return base::Bind(&JuxIfcDispatcherClose::closeImpl, engine_id);
}

void JuxIfcDispatcherClose::closeImpl(int engineId) {
  LOG(INFO) << hox::LogPrefix("JuxIfcDispatcherClose", "closeImpl") << " engineId: " << engineId;
  // Same copy-then-call pattern as in launchImpl, so the close handler runs without
  // g_handlers_mutex held.
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(g_handlers_mutex);
    handler = g_close_handler;
  }
  if (handler) handler(engineId);
}

void JuxIfcDispatcherClose::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(g_handlers_mutex);
  g_close_handler = std::move(handler);
}

// User directory ------------------------------------------------------------------

JuxIfcDispatcherChangeUserDir::JuxIfcDispatcherChangeUserDir(const CefString& name)
    : name_(name) {}

JuxIfcDispatcherChangeUserDir::~JuxIfcDispatcherChangeUserDir() = default;

CefString JuxIfcDispatcherChangeUserDir::getMessageName() { return name_; }

bool JuxIfcDispatcherChangeUserDir::isValidMessage(CefRefPtr<CefDictionaryValue> message) {
  if (ParamCount(message) < 1) return false;
  return RequiredPresent(message, {"userRoot"});
}

base::Closure JuxIfcDispatcherChangeUserDir::getDispatcher(
    CefRefPtr<CefDictionaryValue> message) {
  const std::string user_root = ReadParam(message, "userRoot");
  JUX_TRACE("changeUserDir userRoot = %s", user_root.c_str());
  return base::Bind(&JuxIfcDispatcherChangeUserDir::changeUserDirImpl, CefString(user_root));
}

// Takes effect when the closure runs: launches whose getDispatcher is called afterwards use the
// new root, while launch closures already made keep their path.
void JuxIfcDispatcherChangeUserDir::changeUserDirImpl(CefString userRoot) {
  LOG(INFO) << hox::LogPrefix("JuxIfcDispatcherChangeUserDir", "changeUserDirImpl")
            << " userRoot: " << userRoot.ToString();
  std::lock_guard<std::mutex> lock(g_directories_mutex);
  g_user_data_dir = userRoot;
}

// New instance --------------------------------------------------------------------

NewInstanceCommandDispatcher::NewInstanceCommandDispatcher(InstanceUriListener* listener)
    : listener_(listener) {}

NewInstanceCommandDispatcher::~NewInstanceCommandDispatcher() = default;

CefString NewInstanceCommandDispatcher::getMessageName() {
  return CefString("browserInstanceUri");
}

bool NewInstanceCommandDispatcher::isValidMessage(CefRefPtr<CefDictionaryValue> message) {
  return !ReadParam(message, "uri").empty();
}

base::Closure NewInstanceCommandDispatcher::getDispatcher(
    CefRefPtr<CefDictionaryValue> message) {
  // The closure holds a reference: the dispatcher outlives it even when the
  // proxy goes first.
  return base::Bind(&NewInstanceCommandDispatcher::Execute,
                    CefRefPtr<NewInstanceCommandDispatcher>(this), ReadParam(message, "uri"));
}

void NewInstanceCommandDispatcher::Execute(const std::string& uri) {
  LOG(INFO) << hox::LogPrefix("NewInstanceCommandDispatcher", "Execute") << " uri: " << uri;
  // Without a listener the command ends after the log line.
  if (listener_) listener_->OnInstanceUri(uri);
}

// Test command --------------------------------------------------------------------

TestCommandDispatcher::TestCommandDispatcher(TestCommandListener* listener)
    : listener_(listener) {}

TestCommandDispatcher::~TestCommandDispatcher() = default;

CefString TestCommandDispatcher::getMessageName() { return CefString("testCommand"); }

bool TestCommandDispatcher::isValidMessage(CefRefPtr<CefDictionaryValue> message) {
  // Just the first parameter is required; the other three reach the listener as empty texts when
  // absent.
  return !ReadParam(message, "param1").empty();
}

// Queues the command at once and returns a closure that carries no command itself. Each call
// therefore has a lasting effect: if its closure is not run, the next one to run delivers the
// command too.
base::Closure TestCommandDispatcher::getDispatcher(CefRefPtr<CefDictionaryValue> message) {
  TestCommand command{ReadParam(message, "param1"), ReadParam(message, "param2"),
                      ReadParam(message, "param3"), ReadParam(message, "param4")};
  LOG(INFO) << hox::LogPrefix("TestCommandDispatcher", "getDispatcher") << " "
            << static_cast<const void*>(this) << " " << command.param1 << " " << command.param2
            << " " << command.param3;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.push_back(std::move(command));
  }
  return base::Bind(&TestCommandDispatcher::Execute, CefRefPtr<TestCommandDispatcher>(this));
}

// Drains the queue in order of arrival rather than taking one entry. After two getDispatcher calls
// the first closure delivers both commands, and the second finds the queue empty and returns.
void TestCommandDispatcher::Execute() {
  for (;;) {
    TestCommand command;
    {
      // The lock covers just the removal, so the listener may cause further commands to be queued
      // without a deadlock; this loop then delivers those as well.
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (queue_.empty()) return;
      command = queue_.front();
      queue_.pop_front();
    }
    LOG(INFO) << hox::LogPrefix("TestCommandDispatcher", "Execute") << " "
              << static_cast<const void*>(this) << " " << command.param1 << " "
              << command.param2 << " " << command.param3;
    if (listener_) {
      listener_->OnTestCommand(command.param1, command.param2, command.param3, command.param4);
    }
  }
}

#undef JUX_TRACE
