// The web-app manager's commands: one dispatcher per command name checks a
// command's parameters and turns a valid command into a closure that the
// command thread posts to the web engine's UI thread. The proxy holds the
// dispatchers and forwards each command to the one named by its "cmd".
//
// Threads: validation and closure building run on the command thread
// (JuxIfcHandlerThread); the closures run on the UI thread. Dispatchers are
// added before the command thread starts.
#ifndef CEFSIMPLE_JUXIFC_DISPATCHER_H_
#define CEFSIMPLE_JUXIFC_DISPATCHER_H_

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "include/base/cef_callback.h"
#include "include/cef_base.h"
#include "include/cef_values.h"

// One command name and what it does.
class IJuxIfcDispatcher {
 public:
  virtual ~IJuxIfcDispatcher() {}
  // The command name ("cmd") this dispatcher handles.
  virtual CefString getMessageName() = 0;
  // Whether the command's "params" are acceptable. Command thread.
  virtual bool isValidMessage(CefRefPtr<CefDictionaryValue> message) = 0;
  // A task that performs the command when run on the UI thread; it holds
  // copies of the parameters it needs. Call only for a valid command.
  virtual base::Closure getDispatcher(CefRefPtr<CefDictionaryValue> message) = 0;
};

// Holds the dispatchers (owning them) and picks one by the command name.
class JuxIfcDispatcherProxy : public IJuxIfcDispatcher {
 public:
  JuxIfcDispatcherProxy();
  // Deletes every dispatcher added.
  ~JuxIfcDispatcherProxy() override;

  // Reads the process command line: "cache-path" replaces the cache
  // directory. Called once by the command thread before its first command.
  void Initialize();
  // Takes ownership of `dispatcher`; null is ignored.
  void addDispatcher(IJuxIfcDispatcher* dispatcher);
  // Takes ownership of each, in vector order.
  void addDispatcher(std::vector<IJuxIfcDispatcher*> dispatchers);
  // The first dispatcher added for `name`; null (traced "NO Dispatcher")
  // when there is none. The proxy keeps ownership.
  IJuxIfcDispatcher* findDispatcher(CefString name);

  CefString getMessageName() override;  // "dispatcherManager"
  // False for a missing or empty "cmd" and for a command nobody handles;
  // otherwise the named dispatcher decides.
  bool isValidMessage(CefRefPtr<CefDictionaryValue> message) override;
  // The named dispatcher's closure; one that does nothing without one.
  base::Closure getDispatcher(CefRefPtr<CefDictionaryValue> message) override;

 private:
  std::vector<IJuxIfcDispatcher*> dispatchers_;
};

// Launches a web app: "webAppId", "engineId", "url" and optional "args".
class JuxIfcDispatcherLaunch : public IJuxIfcDispatcher {
 public:
  // What a launch does in the hosting process; run on the UI thread with the
  // launch URL, the user-data path and the engine id.
  typedef std::function<void(CefString url, CefString user_data_path, int engine_id)> Handler;

  explicit JuxIfcDispatcherLaunch(const CefString& name);
  ~JuxIfcDispatcherLaunch() override;
  CefString getMessageName() override;
  // Needs more than two parameters, a non-empty "webAppId" that can name a
  // directory (no path separator, no ".."), a non-empty decimal "engineId"
  // within the int range and a non-empty "url".
  bool isValidMessage(CefRefPtr<CefDictionaryValue> message) override;
  base::Closure getDispatcher(CefRefPtr<CefDictionaryValue> message) override;

  // Runs the launch on the UI thread: logs it and hands it to the handler.
  static void launchImpl(CefString url, CefString userDataPath, int engineId);
  // Installs what launchImpl does (none: it only logs). Set before the
  // command thread starts.
  static void SetHandler(Handler handler);

 private:
  CefString name_;
};

// Closes a web app: "engineId".
class JuxIfcDispatcherClose : public IJuxIfcDispatcher {
 public:
  typedef std::function<void(int engine_id)> Handler;

  explicit JuxIfcDispatcherClose(const CefString& name);
  ~JuxIfcDispatcherClose() override;
  CefString getMessageName() override;
  // Needs at least one parameter and a non-empty decimal "engineId" within
  // the int range.
  bool isValidMessage(CefRefPtr<CefDictionaryValue> message) override;
  base::Closure getDispatcher(CefRefPtr<CefDictionaryValue> message) override;

  // Runs the close on the UI thread: logs it and hands it to the handler.
  static void closeImpl(int engineId);
  // Installs what closeImpl does (none: it only logs). Set before the
  // command thread starts.
  static void SetHandler(Handler handler);

 private:
  CefString name_;
};

// Changes the user-data directory under which launches keep their data:
// "userRoot".
class JuxIfcDispatcherChangeUserDir : public IJuxIfcDispatcher {
 public:
  explicit JuxIfcDispatcherChangeUserDir(const CefString& name);
  ~JuxIfcDispatcherChangeUserDir() override;
  CefString getMessageName() override;
  // Needs at least one parameter and a non-empty "userRoot".
  bool isValidMessage(CefRefPtr<CefDictionaryValue> message) override;
  base::Closure getDispatcher(CefRefPtr<CefDictionaryValue> message) override;

  // Makes `userRoot` the user-data directory. UI thread.
  static void changeUserDirImpl(CefString userRoot);

 private:
  CefString name_;
};

// Receives the instance URI of a "browserInstanceUri" command.
class InstanceUriListener {
 public:
  virtual ~InstanceUriListener() {}
  // UI thread.
  virtual void OnInstanceUri(const std::string& uri) = 0;
};

// "browserInstanceUri": hands "uri" to its listener.
class NewInstanceCommandDispatcher : public IJuxIfcDispatcher, public virtual CefBase {
 public:
  // `listener` (may be null) is not owned and must outlive the dispatcher.
  explicit NewInstanceCommandDispatcher(InstanceUriListener* listener);
  ~NewInstanceCommandDispatcher() override;
  CefString getMessageName() override;  // "browserInstanceUri"
  // Needs a non-empty "uri".
  bool isValidMessage(CefRefPtr<CefDictionaryValue> message) override;
  base::Closure getDispatcher(CefRefPtr<CefDictionaryValue> message) override;
  // Hands `uri` to the listener, if any. UI thread.
  void Execute(const std::string& uri);

 private:
  InstanceUriListener* listener_;

  IMPLEMENT_REFCOUNTING(NewInstanceCommandDispatcher);
};

// Receives the four values of each "testCommand".
class TestCommandListener {
 public:
  virtual ~TestCommandListener() {}
  // UI thread.
  virtual void OnTestCommand(const std::string& param1, const std::string& param2,
                             const std::string& param3, const std::string& param4) {
    (void)param1;
    (void)param2;
    (void)param3;
    (void)param4;
  }
};

// "testCommand": queues "param1" to "param4" and delivers the queue to its
// listener on the UI thread, first in, first out.
class TestCommandDispatcher : public IJuxIfcDispatcher, public virtual CefBase {
 public:
  struct TestCommand {
    std::string param1;
    std::string param2;
    std::string param3;
    std::string param4;
  };

  // `listener` (may be null) is not owned and must outlive the dispatcher.
  explicit TestCommandDispatcher(TestCommandListener* listener);
  ~TestCommandDispatcher() override;
  CefString getMessageName() override;  // "testCommand"
  // Needs a non-empty "param1".
  bool isValidMessage(CefRefPtr<CefDictionaryValue> message) override;
  // Queues the command; the closure drains the queue.
  base::Closure getDispatcher(CefRefPtr<CefDictionaryValue> message) override;
  // Delivers every queued command to the listener. UI thread.
  void Execute();

 private:
  TestCommandListener* listener_;
  // Appended on the command thread, drained on the UI thread.
  std::mutex queue_mutex_;  // guards queue_
  std::deque<TestCommand> queue_;

  IMPLEMENT_REFCOUNTING(TestCommandDispatcher);
};

// The process-wide directories of the commands. Any thread.
namespace juxifc {
// "/qvn/webengine/user_data_dir" until a user-directory command runs.
CefString GetUserDataDir();
// "/qvn/webengine/cache" unless the command line gives "cache-path".
CefString GetCacheDir();
// Reads `text` as a decimal int the way std::stoi does (leading blanks, a
// sign, digits; anything after them ignored); false when it does not begin
// with a number or the number does not fit an int.
bool ReadEngineId(const std::string& text, int* value);
// Whether `name` can be one component of a path: not empty, not "." or
// "..", and holding no '/', '\\', ".." or NUL.
bool IsSafePathComponent(const std::string& name);
}  // namespace juxifc

#endif  // CEFSIMPLE_JUXIFC_DISPATCHER_H_
