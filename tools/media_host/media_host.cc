// media_host: plays the web engine's browser process for the media peer. It
// loads librodan_peer with dlopen (the web-engine layer is linked whole into
// this executable and exported, as browser_service does), makes its own
// arguments the engine's global command line, constructs the one player
// manager, answers the peer's audio requests as the host would, and drives
// media elements from commands on standard input or plays one URL with
// --play. Standard output has one JSON line per event; the peer's log
// records go to standard error. docs/guides/media-peer.md ("Media elements through
// the media peer") lists the commands and options.
#include <unistd.h>

#include <Poco/JSON/Object.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <test/ilm_host.h>

#include "engine_loop.h"
#include "include/cef_app.h"
#include "peer_library.h"

namespace media_host {
namespace {

using peer::media::Player;
using peer::media::PlayerListener;

// Exit statuses besides 0 (played, or quit).
constexpr int kExitMediaError = 1;   // an element reported onError
constexpr int kExitUsage = 2;        // the command line was not understood
constexpr int kExitNoPeer = 3;       // the peer could not be loaded
constexpr int kExitNotPlayable = 4;  // the probe of --play's URL failed

// How long the quit waits for the media peer's manager to end on a peer's
// thread (a callable under way) before it leaves the peer's library loaded.
constexpr std::chrono::seconds kManagerEndBound(10);

enum class Grant { kAtOnce, kReject, kNever };

struct Options {
  std::string peer = MEDIA_HOST_DEFAULT_PEER;
  bool audio_mgmt = false;
  bool ivi = false;
  bool has_display = false;
  int display[5] = {0, 0, 0, 0, 0};  // id, x, y, w, h
  Grant grant = Grant::kAtOnce;
  int grant_delay_ms = 0;
  bool autoplay = true;
  std::string play_url;
  bool has_rect = false;
  Player::Rect rect{0, 0, 0, 0};
  int linger_ms = 1000;
  int callable_delay_ms = 0;  // a slow host: each callable takes this long
};

const char kUsage[] =
    "usage: media_host [--peer=<librodan_peer.so>] [--audio-mgmt] [--ivi]\n"
    "           [--display=<id>:<x>,<y>,<w>,<h>] [--grant=reject|never] [--grant-delay=<ms>]\n"
    "           [--no-autoplay] [--play <url> [--rect=<x>,<y>,<w>,<h>] [--linger=<ms>]]\n"
    "           [--proxy-server=<proxy>] [--proxy-bypass-list=<list>] [--CURLOPT_CAINFO=<file>]\n"
    "           [--ignore-certificate-errors] [--callable-delay=<ms>] [--help]\n"
    "Without --play, commands come one per line on standard input.\n";

bool StartsWith(const std::string& text, const char* prefix, std::string* rest) {
  const size_t length = std::strlen(prefix);
  if (text.compare(0, length, prefix) != 0) return false;
  *rest = text.substr(length);
  return true;
}

// A whole decimal number within int, or false.
bool ParseInt(const std::string& text, int* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < -2147483647L || parsed > 2147483647L) return false;
  *value = static_cast<int>(parsed);
  return true;
}

// "a,b,c,d" (with `separators` between the numbers), every one a number.
bool ParseInts(const std::string& text, const char* separators, int* values, size_t count) {
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t end = i + 1 < count ? text.find(separators[i], at) : text.size();
    if (end == std::string::npos || !ParseInt(text.substr(at, end - at), &values[i])) {
      return false;
    }
    at = end + 1;
  }
  return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    std::string value;
    int rect[4];
    if (StartsWith(argument, "--peer=", &value)) {
      options->peer = value;
    } else if (argument == "--audio-mgmt") {
      options->audio_mgmt = true;
    } else if (argument == "--ivi") {
      options->ivi = true;
    } else if (StartsWith(argument, "--display=", &value)) {
      if (!ParseInts(value, ":,,,", options->display, 5)) return false;
      options->has_display = true;
    } else if (argument == "--grant=reject") {
      options->grant = Grant::kReject;
    } else if (argument == "--grant=never") {
      options->grant = Grant::kNever;
    } else if (StartsWith(argument, "--grant-delay=", &value)) {
      if (!ParseInt(value, &options->grant_delay_ms) || options->grant_delay_ms < 0) return false;
    } else if (argument == "--no-autoplay") {
      options->autoplay = false;
    } else if (argument == "--play" && i + 1 < argc) {
      options->play_url = argv[++i];
    } else if (StartsWith(argument, "--play=", &value)) {
      options->play_url = value;
    } else if (StartsWith(argument, "--rect=", &value)) {
      if (!ParseInts(value, ",,,", rect, 4)) return false;
      options->rect = {rect[0], rect[1], rect[2], rect[3]};
      options->has_rect = true;
    } else if (StartsWith(argument, "--linger=", &value)) {
      if (!ParseInt(value, &options->linger_ms) || options->linger_ms < 0) return false;
    } else if (StartsWith(argument, "--callable-delay=", &value)) {
      if (!ParseInt(value, &options->callable_delay_ms) || options->callable_delay_ms < 0) return false;
    } else if (StartsWith(argument, "--proxy-server=", &value) ||
               StartsWith(argument, "--proxy-bypass-list=", &value) ||
               StartsWith(argument, "--CURLOPT_CAINFO=", &value) ||
               argument == "--ignore-certificate-errors") {
      // The engine's switches: the peer reads them from the global command
      // line.
    } else {
      return false;
    }
  }
  return true;
}

// One JSON line per event on standard output, whole lines from any thread.
class Output {
 public:
  Output() : started_(std::chrono::steady_clock::now()) {}

  // A line that begins with its time in milliseconds since the start.
  Poco::JSON::Object Timed() const {
    Poco::JSON::Object line(Poco::JSON_PRESERVE_KEY_ORDER);
    line.set("t", static_cast<Poco::Int64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started_)
                                               .count()));
    return line;
  }
  static Poco::JSON::Object Plain() { return Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER); }

  void Print(const Poco::JSON::Object& line) {
    std::ostringstream text;
    line.stringify(text);
    text << '\n';
    const std::string out = text.str();
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

 private:
  const std::chrono::steady_clock::time_point started_;
  std::mutex mutex_;  // one line at a time
};

class Host {
 public:
  Host(const Options& options, PeerLibrary* peer, Output* output, EngineLoop* loop)
      : options_(options), peer_(peer), output_(output), loop_(loop) {}

  // Constructs the manager and gives it the host's flags and callables;
  // creates the browser's parent surface. Prints {"ready":true}.
  void Start();
  // One command line (engine loop).
  void Command(const std::string& line);
  // --play: probe, create, source, prepare; the events do the rest (engine
  // loop).
  void Play();
  // Deletes every element and drops the manager; after the loop ended.
  // True once the manager is gone, within a bound: a peer's thread may hold
  // it a moment longer (a callable under way), and the peer's library may
  // only be closed after that.
  bool Shutdown();

 private:
  class Listener;
  struct Element;

  void Event(int number, const char* name, const char* key = nullptr, int value = 0,
             const char* key2 = nullptr, int value2 = 0);
  void HostCall(const char* name, unsigned long group, const char* key = nullptr, int value = 0);
  // --callable-delay: a callable of a slow host returns only after it.
  void SlowHost() const;
  void Error(const std::string& text, const std::string& command);
  void Call(int number, const char* call);
  void CallResult(int number, const char* call, bool result);
  // The element `number` if it is still the one of `serial` (0: any).
  Element* Find(int number, uint64_t serial = 0);
  void Answer(const char* name, unsigned long group);
  bool Probe(const std::string& url);
  void Create(int number, unsigned long group);
  void Ask(int number);
  void Query(const std::vector<std::string>& words, const std::string& line);
  void Finish(int exit_code);

  // The listener's reactions, posted to the engine loop.
  void OnPrepared(int number, uint64_t serial);
  void OnVideoSize(int number, uint64_t serial, int width, int height);
  void OnEnd(int number, uint64_t serial, bool failed);

  const Options options_;
  PeerLibrary* const peer_;
  Output* const output_;
  EngineLoop* const loop_;
  // Engine loop only (and Shutdown once the loop ended).
  CefRefPtr<Manager> manager_;
  // Held by each callable the manager keeps: the last copy goes with the
  // manager's members, and its deleter tells Shutdown.
  std::shared_ptr<void> manager_token_;
  std::mutex manager_gone_mutex_;  // guards manager_gone_
  std::condition_variable manager_gone_changed_;
  bool manager_gone_ = false;
  std::map<int, std::unique_ptr<Element>> elements_;
  uint64_t next_serial_ = 1;
  bool finishing_ = false;
};

// The engine's listener of one element: prints the call and posts what an
// engine does about it.
class Host::Listener : public PlayerListener {
 public:
  Listener(Host* host, int number, uint64_t serial)
      : host_(host), number_(number), serial_(serial) {}

  void onError(int what) override {
    host_->Event(number_, "onError", "what", what);
    Post([](Host* host, int number, uint64_t serial) { host->OnEnd(number, serial, true); });
  }
  void onVideoSizeChanged(int width, int height) override {
    host_->Event(number_, "onVideoSizeChanged", "width", width, "height", height);
    Post([width, height](Host* host, int number, uint64_t serial) {
      host->OnVideoSize(number, serial, width, height);
    });
  }
  void onBufferingUpdate(int percent) override {
    host_->Event(number_, "onBufferingUpdate", "percent", percent);
  }
  void onPrepared() override {
    host_->Event(number_, "onPrepared");
    Post([](Host* host, int number, uint64_t serial) { host->OnPrepared(number, serial); });
  }
  void onPlaybackComplete() override {
    host_->Event(number_, "onPlaybackComplete");
    Post([](Host* host, int number, uint64_t serial) { host->OnEnd(number, serial, false); });
  }
  void onSeekComplete() override { host_->Event(number_, "onSeekComplete"); }
  void onPlaybackStateChanged() override { host_->Event(number_, "onPlaybackStateChanged"); }

 private:
  template <typename Reaction>
  void Post(Reaction reaction) {
    Host* host = host_;
    const int number = number_;
    const uint64_t serial = serial_;
    host_->loop_->Post([host, number, serial, reaction] { reaction(host, number, serial); });
  }

  Host* const host_;
  const int number_;
  const uint64_t serial_;
};

struct Host::Element {
  Element(Host* host, int number, uint64_t element_serial)
      : serial(element_serial), listener(host, number, element_serial) {}
  ~Element() {
    // The bridge goes first: once it is deleted no call reaches the
    // listener.
    player.reset();
  }

  const uint64_t serial;
  Listener listener;
  std::unique_ptr<Player> player;
  bool has_rect = false;
  Player::Rect rect{0, 0, 0, 0};
};

void Host::Event(int number, const char* name, const char* key, int value, const char* key2,
                 int value2) {
  Poco::JSON::Object line = output_->Timed();
  line.set("element", number);
  line.set("event", name);
  if (key != nullptr) line.set(key, value);
  if (key2 != nullptr) line.set(key2, value2);
  output_->Print(line);
}

void Host::HostCall(const char* name, unsigned long group, const char* key, int value) {
  Poco::JSON::Object line = output_->Timed();
  line.set("host", name);
  line.set("group", static_cast<Poco::UInt64>(group));
  if (key != nullptr) line.set(key, value);
  output_->Print(line);
}

void Host::Error(const std::string& text, const std::string& command) {
  Poco::JSON::Object line = output_->Timed();
  line.set("error", text);
  line.set("command", command);
  output_->Print(line);
}

void Host::Call(int number, const char* call) {
  Poco::JSON::Object line = output_->Timed();
  line.set("element", number);
  line.set("call", call);
  output_->Print(line);
}

void Host::CallResult(int number, const char* call, bool result) {
  Poco::JSON::Object line = output_->Timed();
  line.set("element", number);
  line.set("call", call);
  line.set("result", result);
  output_->Print(line);
}

Host::Element* Host::Find(int number, uint64_t serial) {
  auto found = elements_.find(number);
  if (found == elements_.end()) return nullptr;
  if (serial != 0 && found->second->serial != serial) return nullptr;
  return found->second.get();
}

void Host::Start() {
  if (options_.has_display) {
    const int* d = options_.display;
    ilm_hostCreateSurface(static_cast<t_ilm_uint>(d[0]), static_cast<t_ilm_uint>(d[3]),
                          static_cast<t_ilm_uint>(d[4]), d[1], d[2], d[3], d[4]);
  }
  manager_ = peer_->ConstructManager();
  Manager* manager = manager_.get();
  manager_token_ = std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard<std::mutex> lock(manager_gone_mutex_);
    manager_gone_ = true;
    manager_gone_changed_.notify_all();
  });
  std::shared_ptr<void> token = manager_token_;
  peer_->set_audio_mgmt_enabled(manager, options_.audio_mgmt);
  peer_->set_ivi_enabled(manager, options_.ivi);
  // The callables run on the peer's threads (the engine's calling thread,
  // the audio management's delivery, the 500 ms wait): they print and post
  // the host's answer to the engine loop, as a browser process answers on
  // its own thread.
  peer_->set_on_audio_requested(manager, [this, token](unsigned long group) {
    HostCall("on_audio_requested", group);
    SlowHost();
    if (options_.grant == Grant::kNever) return;
    const char* answer =
        options_.grant == Grant::kReject ? "ResponseAudioRejected" : "ResponseActivateAudio";
    loop_->Post([this, answer, group] { Answer(answer, group); }, options_.grant_delay_ms);
  });
  peer_->set_on_javascript_audio_requested(
      manager, [this, token](unsigned long group, JavascriptAudioRequestType type) {
        HostCall("on_javascript_audio_requested", group, "type", static_cast<int>(type));
        SlowHost();
      });
  peer_->set_on_audio_inactivate(manager, [this, token](unsigned long group) {
    HostCall("on_audio_inactivate", group);
    SlowHost();
    loop_->Post([this, group] { Answer("ResponseInactivateAudio", group); });
  });
  const int display = options_.has_display ? options_.display[0] : 0;
  peer_->set_get_display_id(manager, [this, display, token](unsigned long group) {
    HostCall("get_display_id", group, "display", display);
    SlowHost();
    return display;
  });
  Poco::JSON::Object ready = Output::Plain();
  ready.set("ready", true);
  output_->Print(ready);
}

void Host::Answer(const char* name, unsigned long group) {
  if (!manager_) return;
  Poco::JSON::Object line = output_->Timed();
  line.set("answer", name);
  line.set("group", static_cast<Poco::UInt64>(group));
  output_->Print(line);
  // The host-to-peer interface: virtual functions of the manager.
  peer::media::ResponseAudioToPEER* peer = manager_.get();
  const std::string answer = name;
  if (answer == "ResponseActivateAudio") {
    peer->ResponseActivateAudio(group);
  } else if (answer == "ResponseAudioRejected") {
    peer->ResponseAudioRejected(group);
  } else if (answer == "ResponseDeactivateAudio") {
    peer->ResponseDeactivateAudio(group);
  } else {
    peer->ResponseInactivateAudio(group);
  }
}

bool Host::Probe(const std::string& url) {
  long duration = 0;
  int width = 0;
  int height = 0;
  const bool ok = peer_->extract_media_metadata(url, {}, &duration, &width, &height);
  Poco::JSON::Object line = Output::Plain();
  line.set("probe", url);
  line.set("ok", ok);
  line.set("duration", static_cast<Poco::Int64>(duration));
  line.set("width", width);
  line.set("height", height);
  output_->Print(line);
  return ok;
}

void Host::Create(int number, unsigned long group) {
  std::unique_ptr<Element> element(new Element(this, number, next_serial_++));
  Call(number, "create");
  element->player.reset(peer_->create(&element->listener, group));
  elements_[number] = std::move(element);
}

void Host::Ask(int number) {
  Player* player = elements_[number]->player.get();
  Poco::JSON::Object answers(Poco::JSON_PRESERVE_KEY_ORDER);
  answers.set("isPlaying", player->isPlaying());
  answers.set("hasVideo", player->hasVideo());
  answers.set("hasAudio", player->hasAudio());
  answers.set("getVideoWidth", player->getVideoWidth());
  answers.set("getVideoHeight", player->getVideoHeight());
  answers.set("getCurrentPosition", player->getCurrentPosition());
  answers.set("getDuration", player->getDuration());
  answers.set("canPause", player->canPause());
  answers.set("canSeekForward", player->canSeekForward());
  answers.set("canSeekBackward", player->canSeekBackward());
  Poco::JSON::Object line = output_->Timed();
  line.set("element", number);
  line.set("ask", answers);
  output_->Print(line);
}

std::vector<std::string> Codecs(const std::string& text) {
  std::vector<std::string> codecs;
  if (text == "-") return codecs;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = text.find(',', at);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    codecs.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return codecs;
}

// A number the capability queries take, or false.
bool ParseUnsigned(const std::string& text, unsigned int* value) {
  int parsed = 0;
  if (!ParseInt(text, &parsed) || parsed < 0) return false;
  *value = static_cast<unsigned int>(parsed);
  return true;
}

void Host::Query(const std::vector<std::string>& words, const std::string& line) {
  const std::string kind = words.size() > 1 ? words[1] : "";
  Poco::JSON::Object answer = Output::Plain();
  answer.set("query", kind);
  if (kind == "source" && (words.size() == 9 || words.size() == 10)) {
    unsigned int numbers[5];
    for (int i = 0; i < 5; ++i) {
      if (!ParseUnsigned(words[4 + i], &numbers[i])) {
        Error("not a number: " + words[4 + i], line);
        return;
      }
    }
    peer::media::ParserType parser = peer::media::kParserDefault;
    bool audio = false;
    bool video = false;
    const bool supported = peer_->is_supported_source_type(
        words[2], Codecs(words[3]), numbers[0], numbers[1], numbers[2], numbers[3], numbers[4],
        words.size() == 10 ? words[9] : std::string(), &parser, &audio, &video);
    answer.set("answer", supported);
    answer.set("parser", static_cast<int>(parser));
    answer.set("audio", audio);
    answer.set("video", video);
  } else if (kind == "mime" && words.size() == 3) {
    answer.set("answer", peer_->is_supported_mime_type(words[2]));
  } else if (kind == "format" && words.size() == 4) {
    answer.set("answer", peer_->is_supported_format(words[2], Codecs(words[3])));
  } else if (kind == "encrypted" && words.size() == 4) {
    answer.set("answer", peer_->is_supported_encrypted_format(words[2], Codecs(words[3])));
  } else {
    Error("usage: query source <mime> <codecs|-> <width> <height> <framerate> <bitrate> "
          "<channels> [<eotf>] | mime <mime> | format <mime> <codecs|-> | "
          "encrypted <text> <codecs|->",
          line);
    return;
  }
  output_->Print(answer);
}

void Host::Command(const std::string& line) {
  std::istringstream split(line);
  std::vector<std::string> words;
  for (std::string word; split >> word;) words.push_back(word);
  if (words.empty()) return;
  const std::string& command = words[0];

  if (command == "quit") {
    Finish(0);
    return;
  }
  if (command == "probe" && words.size() == 2) {
    Probe(words[1]);
    return;
  }
  if (command == "query") {
    Query(words, line);
    return;
  }
  if (command == "grant" || command == "reject" || command == "deactivate" ||
      command == "inactivate") {
    int group = 0;
    if (words.size() != 2 || !ParseInt(words[1], &group) || group < 0) {
      Error("usage: " + command + " <group>", line);
      return;
    }
    const char* answer = command == "grant"        ? "ResponseActivateAudio"
                         : command == "reject"     ? "ResponseAudioRejected"
                         : command == "deactivate" ? "ResponseDeactivateAudio"
                                                   : "ResponseInactivateAudio";
    Answer(answer, static_cast<unsigned long>(group));
    return;
  }

  // The element commands: "<command> <n> ...".
  static const std::map<std::string, size_t> kWords = {
      {"create", 2},  {"source", 3}, {"surface", 6}, {"prepare", 2}, {"start", 2},
      {"pause", 2},   {"seek", 3},   {"rate", 3},    {"ask", 2},     {"release", 2},
      {"delete", 2}};
  auto known = kWords.find(command);
  int number = 0;
  if (known == kWords.end()) {
    Error("unknown command", line);
    return;
  }
  const bool sized = words.size() == known->second || (command == "create" && words.size() == 3);
  if (!sized || !ParseInt(words[1], &number) || number <= 0) {
    Error("wrong arguments", line);
    return;
  }
  if (command == "create") {
    int group = 1;
    if (Find(number) != nullptr) {
      Error("element " + words[1] + " exists", line);
    } else if (words.size() == 3 && (!ParseInt(words[2], &group) || group < 0)) {
      Error("not a render group: " + words[2], line);
    } else {
      Create(number, static_cast<unsigned long>(group));
    }
    return;
  }
  Element* element = Find(number);
  if (element == nullptr) {
    Error("no element " + words[1], line);
    return;
  }
  Player* player = element->player.get();
  int value = 0;
  if (command == "source") {
    CallResult(number, "setDataSource", player->setDataSource(words[2], {}));
  } else if (command == "surface") {
    int rect[4];
    for (int i = 0; i < 4; ++i) {
      if (!ParseInt(words[2 + i], &rect[i])) {
        Error("not a number: " + words[2 + i], line);
        return;
      }
    }
    element->rect = {rect[0], rect[1], rect[2], rect[3]};
    element->has_rect = true;
    Call(number, "setSurface");
    player->setSurface(Player::kSurfaceHole, element->rect);
  } else if (command == "prepare") {
    CallResult(number, "prepareAsync", player->prepareAsync());
  } else if (command == "start") {
    Call(number, "start");
    player->start();
  } else if (command == "pause") {
    Call(number, "pause");
    player->pause();
  } else if (command == "seek") {
    if (!ParseInt(words[2], &value)) {
      Error("not a number: " + words[2], line);
      return;
    }
    Call(number, "seekTo");
    player->seekTo(value);
  } else if (command == "rate") {
    char* end = nullptr;
    const double rate = std::strtod(words[2].c_str(), &end);
    if (end == words[2].c_str() || *end != '\0') {
      Error("not a rate: " + words[2], line);
      return;
    }
    Call(number, "setRate");
    player->setRate(rate);
  } else if (command == "ask") {
    Ask(number);
  } else if (command == "release") {
    Call(number, "release");
    player->release();
  } else {  // delete
    Call(number, "delete");
    elements_.erase(number);
  }
}

void Host::Play() {
  if (!Probe(options_.play_url)) {
    std::fprintf(stderr, "media_host: %s cannot be played: the probe found no playable medium\n",
                 options_.play_url.c_str());
    Finish(kExitNotPlayable);
    return;
  }
  Create(1, 1);
  Player* player = elements_[1]->player.get();
  CallResult(1, "setDataSource", player->setDataSource(options_.play_url, {}));
  CallResult(1, "prepareAsync", player->prepareAsync());
}

void Host::OnPrepared(int number, uint64_t serial) {
  Element* element = Find(number, serial);
  if (element == nullptr || !options_.autoplay) return;
  Call(number, "start");
  element->player->start();
}

void Host::OnVideoSize(int number, uint64_t serial, int width, int height) {
  Element* element = Find(number, serial);
  if (element == nullptr) return;
  // Where the page lays the element out: the element's own rectangle, else
  // --rect, else the video's size at the page's origin.
  Player::Rect rect{0, 0, width, height};
  if (element->has_rect) {
    rect = element->rect;
  } else if (options_.has_rect) {
    rect = options_.rect;
  }
  Call(number, "setSurface");
  element->player->setSurface(Player::kSurfaceHole, rect);
}

void Host::OnEnd(int number, uint64_t serial, bool failed) {
  if (options_.play_url.empty() || number != 1 || Find(number, serial) == nullptr) return;
  if (failed) {
    std::fprintf(stderr, "media_host: %s failed to play (onError)\n", options_.play_url.c_str());
  }
  // The linger lets what follows the end (the inactivation 500 ms later,
  // the idle source) happen while the host still listens.
  loop_->Post([this, failed] { Finish(failed ? kExitMediaError : 0); }, options_.linger_ms);
}

void Host::Finish(int exit_code) {
  if (finishing_) return;
  finishing_ = true;
  loop_->Quit(exit_code);
}

void Host::SlowHost() const {
  if (options_.callable_delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.callable_delay_ms));
  }
}

bool Host::Shutdown() {
  // Bridges first (each releases its player), then the host's reference to
  // the manager. A peer's thread may still hold the manager (a callable
  // under way on the audio management's delivery): the manager ends there
  // when that returns, and only then may its library go.
  elements_.clear();
  manager_ = nullptr;
  manager_token_ = nullptr;
  std::unique_lock<std::mutex> lock(manager_gone_mutex_);
  return manager_gone_changed_.wait_for(lock, kManagerEndBound, [this] { return manager_gone_; });
}

}  // namespace
}  // namespace media_host

int main(int argc, char** argv) {
  using namespace media_host;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      // The usage on standard output and nothing started.
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // The peer reads the engine's switches from the global command line.
  CefInitGlobalCommandLine(argc, argv);
  // The SDK needs a plug-in folder that exists.
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 0);

  // Never destroyed: the peer's threads may print or post until the process
  // ends, and the input thread may still be reading.
  static PeerLibrary* peer = new PeerLibrary;
  static Output* output = new Output;
  static EngineLoop* loop = new EngineLoop;
  std::string error;
  if (!peer->Load(options.peer, &error)) {
    std::fprintf(stderr, "media_host: cannot load the media peer: %s\n", error.c_str());
    return kExitNoPeer;
  }
  static Host* host = new Host(options, peer, output, loop);
  host->Start();

  if (!options.play_url.empty()) {
    loop->Post([] { host->Play(); });
  } else {
    // Commands from standard input; its end is a quit.
    std::thread([] {
      std::string line;
      while (std::getline(std::cin, line)) loop->Post([line] { host->Command(line); });
      loop->Post([] { host->Command("quit"); });
    }).detach();
  }
  const int exit_code = loop->Run();
  if (host->Shutdown()) {
    // The manager took its waits with it: the peer can go before the process.
    peer->Unload();
  } else {
    std::fprintf(stderr, "media_host: the media peer's manager did not end in time; its library stays loaded\n");
  }
  return exit_code;
}
