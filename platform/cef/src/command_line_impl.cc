/*
 * Splits an argument vector into a program name, switches and plain arguments, and keeps the
 * process-wide command line. The global object comes from CefInitGlobalCommandLine or, if it is
 * asked for earlier, from /proc/self/cmdline; both go through FromArgv, which parses and then
 * marks the object read-only. Calls that would change a read-only object log an error and leave it
 * as it is. The mutex guards only the global pointer, not the objects' contents.
 */
#include "command_line_impl.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include "include/base/cef_logging.h"
#include "include/cef_app.h"

namespace {

// Guards g_global. A new global replaces the pointer; holders of the old one
// keep a valid, unchanged object.
std::mutex g_global_mutex;
CefRefPtr<CefCommandLine> g_global;

// The process's own arguments, for a process whose main never handed them
// over (a library loaded into someone else's program).
CefRefPtr<CefCommandLine> ReadProcCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> items;
  size_t start = 0;
  // Each argument ends with a zero byte: "app\0-v\0" gives "app" and "-v". An empty argument
  // between two zeros is kept.
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    items.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  // These pointers borrow from `items`, so they are collected only once it has stopped growing,
  // and it must live until FromArgv has copied the text.
  std::vector<const char*> argv;
  for (const std::string& item : items) argv.push_back(item.c_str());
  return CefCommandLineImpl::FromArgv(static_cast<int>(argv.size()), argv.data(), true);
}

}  // namespace

CefRefPtr<CefCommandLine> CefCommandLine::CreateCommandLine() {
  return new CefCommandLineImpl(false);
}

CefRefPtr<CefCommandLine> CefCommandLine::GetGlobalCommandLine() {
  std::lock_guard<std::mutex> lock(g_global_mutex);
  // Reading under the lock lets simultaneous first callers share one object.
  if (!g_global) g_global = ReadProcCmdline();
  return g_global;
}

void CefInitGlobalCommandLine(int argc, const char* const* argv) {
  CefRefPtr<CefCommandLine> next = CefCommandLineImpl::FromArgv(argc, argv, true);
  // Declared before the lock: the old object is released after the lock is.
  CefRefPtr<CefCommandLine> previous;
  std::lock_guard<std::mutex> lock(g_global_mutex);
  previous = g_global;
  g_global = next;
}

CefRefPtr<CefCommandLineImpl> CefCommandLineImpl::FromArgv(int argc, const char* const* argv,
                                                           bool read_only) {
  CefRefPtr<CefCommandLineImpl> line = new CefCommandLineImpl(false);
  line->Parse(argc, argv);
  line->read_only_ = read_only;
  return line;
}

CefRefPtr<CefCommandLine> CefCommandLineImpl::Copy() {
  // The copy is writable even when the source is read-only; the flag is not carried over.
  CefRefPtr<CefCommandLineImpl> copy = new CefCommandLineImpl(false);
  copy->program_ = program_;
  copy->switches_ = switches_;
  copy->arguments_ = arguments_;
  return copy.get();
}

void CefCommandLineImpl::InitFromArgv(int argc, const char* const* argv) {
  if (read_only_) {
    LOG(ERROR) << "InitFromArgv on a read-only command line";
    return;
  }
  Parse(argc, argv);
}

void CefCommandLineImpl::Reset() {
  if (read_only_) {
    LOG(ERROR) << "Reset on a read-only command line";
    return;
  }
  program_.clear();
  switches_.clear();
  arguments_.clear();
}

bool CefCommandLineImpl::HasSwitch(const CefString& name) {
  return switches_.find(name) != switches_.end();
}

// Returns an empty string both for a missing switch and for one without a value; HasSwitch tells
// them apart.
CefString CefCommandLineImpl::GetSwitchValue(const CefString& name) {
  auto it = switches_.find(name);
  return it == switches_.end() ? CefString() : it->second;
}

void CefCommandLineImpl::AppendSwitch(const CefString& name) {
  AppendSwitchWithValue(name, CefString());
}

void CefCommandLineImpl::AppendSwitchWithValue(const CefString& name, const CefString& value) {
  if (read_only_) {
    LOG(ERROR) << "AppendSwitch on a read-only command line";
    return;
  }
  // A repeated name keeps the last value.
  switches_[name] = value;
}

void CefCommandLineImpl::AppendArgument(const CefString& argument) {
  if (read_only_) {
    LOG(ERROR) << "AppendArgument on a read-only command line";
    return;
  }
  // Stored as given, without parsing, so "--x" added here stays a plain argument.
  arguments_.push_back(argument);
}

void CefCommandLineImpl::Parse(int argc, const char* const* argv) {
  program_.clear();
  switches_.clear();
  arguments_.clear();
  if (argc <= 0 || !argv) return;
  if (argv[0]) program_ = CefString(std::string(argv[0]));
  bool switches_ended = false;
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    std::string item(argv[i]);
    // The first "--" is dropped and turns everything after it into plain arguments, including a
    // second "--".
    if (!switches_ended && item == "--") {
      switches_ended = true;
      continue;
    }
    size_t prefix = 0;
    if (!switches_ended) {
      // The longer prefix is tested first; otherwise "--x" would become a switch named "-x".
      if (item.compare(0, 2, "--") == 0) {
        prefix = 2;
      } else if (item.compare(0, 1, "-") == 0) {
        prefix = 1;
      }
    }
    // A lone "-" counts as an argument, since no name follows the dash.
    if (prefix == 0 || item.size() == prefix) {
      arguments_.push_back(CefString(item));
      continue;
    }
    std::string body = item.substr(prefix);
    // Only the first "=" separates: "--size=1=2" stores "1=2" under "size". Without one, substr
    // takes the whole body as the name and the value is empty.
    size_t equals = body.find('=');
    std::string name = body.substr(0, equals);
    std::string value = equals == std::string::npos ? std::string() : body.substr(equals + 1);
    switches_[CefString(name)] = CefString(value);
  }
}
