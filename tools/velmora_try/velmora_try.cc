// velmora_try: probes and plays media through the media peer's wrapper over
// the media engine SDK, the way the peer's player drives it, and prints what
// happens as JSON lines.
//
//   velmora_try probe <url> [--proxy=<url>] [--ca=<file>]
//   velmora_try play <url> [--rate=<r>] [--seek=<ms>] [--app-id=<n>]
//       [--ivi-app-id=<n> --parent=<id>:<x>,<y>,<w>,<h> --bounds=<x>,<y>,<w>,<h>]
//       [--proxy=<url>] [--ca=<file>]
//
// probe prints {"url","result","duration_ms","has_video"}; play prints one
// {"t_ms","code","name","words"} per event and ends 0 at the end of the
// medium, 1 at an error. The SDK's plug-in folder is $VELMORA_PLUGIN_INIT
// (/tmp when unset); the other VELMORA_* variables work as in the peer.
#include <test/ilm_host.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "velmora_wrapper.h"

namespace {

using peer::media::VelmoraWrapper;

// The defaults double as "not given" for most options: a seek_ms or ivi_app_id of -1 switches that
// feature off, and a rate of 1.0 leaves the speed alone.
struct Options {
  std::string command;
  std::string url;
  std::string proxy;
  // Separates an empty --proxy= from no option at all. The first passes an empty string to the
  // wrapper, the second passes a null pointer or skips the call.
  bool has_proxy = false;
  std::string ca;
  double rate = 1.0;
  long long seek_ms = -1;
  int app_id = 0;
  int ivi_app_id = -1;
  bool has_parent = false;
  int parent[5] = {0, 0, 0, 0, 0};  // id, x, y, w, h
  bool has_bounds = false;
  int bounds[4] = {0, 0, 0, 0};
};

// Returns the exit code for wrong usage so that main can return the call directly; for --help main
// discards it and returns 0.
int Usage(FILE* out = stderr) {
  std::fprintf(out,
               "usage: velmora_try probe <url> [--proxy=<url>] [--ca=<file>]\n"
               "       velmora_try play <url> [--rate=<r>] [--seek=<ms>] [--app-id=<n>]\n"
               "           [--ivi-app-id=<n> --parent=<id>:<x>,<y>,<w>,<h> "
               "--bounds=<x>,<y>,<w>,<h>]\n"
               "           [--proxy=<url>] [--ca=<file>]\n"
               "       velmora_try --help\n");
  return 2;
}

// *rest is written just on a match. A bare prefix such as "--ca=" matches and gives an empty
// value.
bool StartsWith(const std::string& text, const char* prefix, std::string* rest) {
  const size_t length = std::strlen(prefix);
  if (text.compare(0, length, prefix) != 0) return false;
  *rest = text.substr(length);
  return true;
}

// Command and URL are taken by position, so options have to come after them. The result is false
// for an unknown option or a malformed rectangle, and the caller then prints the usage.
bool ParseOptions(int argc, char** argv, Options* options) {
  if (argc < 3) return false;
  options->command = argv[1];
  options->url = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string argument = argv[i];
    std::string value;
    if (StartsWith(argument, "--proxy=", &value)) {
      options->proxy = value;
      options->has_proxy = true;
    } else if (StartsWith(argument, "--ca=", &value)) {
      options->ca = value;
    } else if (StartsWith(argument, "--rate=", &value)) {
      options->rate = std::atof(value.c_str());
    } else if (StartsWith(argument, "--seek=", &value)) {
      options->seek_ms = std::atoll(value.c_str());
    } else if (StartsWith(argument, "--app-id=", &value)) {
      options->app_id = std::atoi(value.c_str());
    } else if (StartsWith(argument, "--ivi-app-id=", &value)) {
      options->ivi_app_id = std::atoi(value.c_str());
    } else if (StartsWith(argument, "--parent=", &value)) {
      int* p = options->parent;
      // sscanf returns how many numbers it could store. "7:10,20,800,480" gives 5, with id 7,
      // position 10,20 and size 800 by 480; a missing height gives 4 and is refused.
      if (std::sscanf(value.c_str(), "%d:%d,%d,%d,%d", &p[0], &p[1], &p[2], &p[3], &p[4]) != 5) {
        return false;
      }
      options->has_parent = true;
    } else if (StartsWith(argument, "--bounds=", &value)) {
      int* b = options->bounds;
      if (std::sscanf(value.c_str(), "%d,%d,%d,%d", &b[0], &b[1], &b[2], &b[3]) != 4) return false;
      options->has_bounds = true;
    } else {
      return false;
    }
  }
  return options->command == "probe" || options->command == "play";
}

// Returns the text with its quotes, so a caller can put a bare null in the same place. Going
// through unsigned char keeps UTF-8 bytes out of the control character branch.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int Probe(const Options& options) {
  VelmoraWrapper wrapper(options.ca, false);
  // The call blocks the tool until there is a result; duration and video flag are then read from
  // the wrapper's members. The line is printed on failure too, with the error number in "result".
  const VelmoraError result =
      wrapper.Probe(options.url, options.has_proxy ? options.proxy.c_str() : nullptr);
  std::printf("{\"url\":%s,\"result\":%d,\"duration_ms\":%lld,\"has_video\":%s}\n",
              JsonString(options.url).c_str(), result, static_cast<long long>(wrapper.duration_ms_),
              wrapper.has_video_ ? "true" : "false");
  return result == DAX_OK ? 0 : 1;
}

// What the event callable hands the main thread.
struct Progress {
  // The event callable writes while Play waits, so both sides take this lock.
  std::mutex mutex;  // guards the members below
  std::condition_variable changed;
  bool opened = false;
  // Set at the end of the medium, on an error and on a failed open, so it can become true without
  // `opened`.
  bool ended = false;
  int exit_code = 0;
};

int Play(const Options& options) {
  // Zero point for t_ms in the events, taken before any set-up so that the times include it.
  const auto started = std::chrono::steady_clock::now();
  const bool ivi = options.ivi_app_id >= 0;
  if (options.has_parent) {
    const int* p = options.parent;
    // Size comes before position in this call, and then the size again: 7:10,20,800,480 is passed
    // as 7, 800, 480, 10, 20, 800, 480. The surface is made ahead of the wrapper, which gets its
    // id further down.
    ilm_hostCreateSurface(static_cast<t_ilm_uint>(p[0]), static_cast<t_ilm_uint>(p[3]),
                          static_cast<t_ilm_uint>(p[4]), p[1], p[2], p[3], p[4]);
  }
  VelmoraWrapper wrapper(options.ca, ivi);
  VelmoraError result = wrapper.Init(options.url, false);
  // The proxy is set after Init() and before OpenTrack(), and not at all if Init() failed, so
  // `result` keeps the first error.
  if (result == DAX_OK && options.has_proxy) result = wrapper.SetProxyServer(options.proxy.c_str());
  if (result != DAX_OK) {
    std::fprintf(stderr, "velmora_try: set-up failed: %d\n", result);
    return 1;
  }
  Progress progress;
  wrapper.SetEventCallback([&](const VelmoraEvent& event) {
    const long long t_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
    // May be null for a code without a name, in which case the line carries a JSON null.
    const char* name = VelmoraWrapper::VelmoraEventString(static_cast<int32_t>(event.words[0]));
    std::printf("{\"t_ms\":%lld,\"code\":%u,\"name\":%s,\"words\":[%u,%u,%u]}\n", t_ms,
                event.words[0], name != nullptr ? JsonString(name).c_str() : "null",
                event.words[1], event.words[2], event.words[3]);
    // Flushed before the state changes below, so the line is out by the time the main thread can
    // wake and end the program.
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(progress.mutex);
    if (event.words[0] == VELMORA_EC_OPEN) {
      // For the open event the second word is the result, and 0 means success. Anything else ends
      // the run with 1 before playback starts.
      if (event.words[1] == 0) {
        progress.opened = true;
      } else {
        progress.ended = true;
        progress.exit_code = 1;
      }
    } else if (event.words[0] == VELMORA_EC_FINISHED) {
      // The wrapper is put to idle before `ended` is set, so the main thread finds it in that
      // state when it goes on.
      wrapper.SetStatus(VelmoraWrapper::kIdle);
      progress.ended = true;
    } else if (event.words[0] == VELMORA_EC_ERROR) {
      progress.ended = true;
      progress.exit_code = 1;
    }
    // Sent with the lock held; the waiting thread passes its wait once the callable returns and
    // releases it.
    progress.changed.notify_all();
  });
  wrapper.SetAppID(options.app_id);
  if (ivi) wrapper.SetIviAppID(options.ivi_app_id);
  if (options.has_parent) wrapper.parent_surface_id_ = options.parent[0];
  // The callable and the ids are in place by now, so an event that arrives during opening is not
  // missed.
  result = wrapper.OpenTrack();
  if (result != DAX_OK) {
    std::fprintf(stderr, "velmora_try: open failed: %d\n", result);
    return 1;
  }
  {
    std::unique_lock<std::mutex> lock(progress.mutex);
    // The predicate is tested before sleeping, so an open event delivered before this line does
    // not leave the thread waiting for good.
    progress.changed.wait(lock, [&] { return progress.opened || progress.ended; });
    if (progress.ended) return progress.exit_code;
  }
  // SetSpeed() is given thousandths, so --rate=1.5 becomes 1500. The normal rate is skipped.
  if (options.rate != 1.0) wrapper.SetSpeed(options.rate * 1000.0);
  result = wrapper.Start();
  if (result != DAX_OK) {
    std::fprintf(stderr, "velmora_try: start failed: %d\n", result);
    return 1;
  }
  if (options.has_bounds) {
    const int* b = options.bounds;
    wrapper.SetBounds(b[0], b[1], b[2], b[3]);
  }
  // Zero is a real target, the start of the medium; just the negative default means no seek.
  if (options.seek_ms >= 0) wrapper.Seek(options.seek_ms);
  std::unique_lock<std::mutex> lock(progress.mutex);
  progress.changed.wait(lock, [&] { return progress.ended; });
  const int exit_code = progress.exit_code;
  // The event callable takes this mutex. Keeping it locked through Stop() could block both threads
  // if Stop() waits for a callback in progress.
  lock.unlock();
  // The delivery thread may still hold the callable: drop it before the
  // wrapper and the progress record go.
  wrapper.Stop();
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  // --help anywhere: the usage on standard output and nothing started.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return Usage(stdout), 0;
  }
  Options options;
  if (!ParseOptions(argc, argv, &options)) return Usage();
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 0);  // the SDK needs a plug-in folder that exists
  return options.command == "probe" ? Probe(options) : Play(options);
}
