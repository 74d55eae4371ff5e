// audio_mgmt_try: the media peer's audio-management client, driven by hand or
// by a test as the player manager drives it.
//
//   audio_mgmt_try          (the environment of the client applies:
//                            AUDIO_MGMT_SERVICE_PORT, AUDIO_MGMT_SOURCES_URL,
//                            AUDIO_MGMT_CONNECTIONS_URL,
//                            AUDIO_MGMT_CONNECTIONS_USER_MUTE_URL)
//
// Installs the two callables, runs Init and prints {"init":0} or
// {"init":-1} once the first data of the subscriptions has gone by (so that
// the first command meets the state the service holds: to know, it makes a
// subscription of its own, of the list the source belongs to with the query
// "?$fields=id", which it ends at once); then takes one
// command per line on standard input:
//   activate            open the gate, then the start of audio handling (a grant)
//   deactivate          close the gate and post the idle source (a withdrawal)
//   start               the start of audio handling alone
//   update              read the source's and the connection's statuses back
//   post-source <word>  post a play status to the source
//   post-connection <word>  post a status to the connection
//   status              the four statuses and the three flags
//   quit                (or the end of the input)
// Every call of a callable prints one line, such as
// {"callable":"response","value":true} or {"callable":"action","value":"paused"};
// commands print their results as one JSON line too.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include <Poco/JSON/Object.h>

#include "audio_mgmt/audio_mgmt.h"

namespace {

std::mutex g_output;  // one line at a time, from the input and the delivery thread

void Print(const Poco::JSON::Object& line) {
  std::ostringstream text;
  line.stringify(text);
  std::lock_guard<std::mutex> lock(g_output);
  std::cout << text.str() << std::endl;
}

template <typename Value>
void PrintOne(const std::string& name, const Value& value) {
  Poco::JSON::Object line;
  line.set(name, value);
  Print(line);
}

void PrintCallable(const std::string& callable, const Poco::Dynamic::Var& value) {
  Poco::JSON::Object line;
  line.set("callable", callable);
  line.set("value", value);
  Print(line);
}

void PrintStatus(const audio_mgmt::AudioMGMT& client) {
  const audio_mgmt::AudioMGMT::State state = client.GetState();
  Poco::JSON::Object line;
  line.set("audioStatus", state.audio_status);
  line.set("playStatus", state.play_status);
  line.set("connectionStatus", state.connection_status);
  line.set("connectionUserMuteStatus", state.connection_user_mute_status);
  line.set("stoppedByAudioMGMT", state.stopped_by_audio_mgmt);
  line.set("pausedByAudioMGMT", state.paused_by_audio_mgmt);
  line.set("stoppedWhilePaused", state.stopped_while_paused);
  Print(line);
}

// The list the client's source belongs to, as the client finds the source
// (AUDIO_MGMT_SOURCES_URL, else its default path): the path up to its last
// '/', with a query of its own.
std::string SourceListProbe() {
  const char* variable = std::getenv("AUDIO_MGMT_SOURCES_URL");
  std::string source = variable != nullptr ? variable : audio_mgmt::AudioMGMT::kDefaultSourcesUrl;
  const size_t slash = source.rfind('/');
  if (slash == std::string::npos || slash == 0) source = "/";
  else source.erase(slash);
  return source + "?$fields=id";
}

// Init waits for its subscriptions' first data, but only up to its bound;
// the port's subscription client delivers in order, so a probe subscription
// of the source's list made now is delivered after them in any case. (Its URI carries a
// query of its own, so ending it ends no subscription of the client.)
void AwaitFirstData() {
  const char* port_text = std::getenv("AUDIO_MGMT_SERVICE_PORT");
  const long port = port_text != nullptr ? std::strtol(port_text, nullptr, 10) : 49253;
  if (port <= 0 || port > 65535) return;
  try {
    auto probe = hox::Message::Create(static_cast<uint16_t>(port));
    std::mutex mutex;
    std::condition_variable delivered;
    bool seen = false;
    probe->message_handler_ = [&](std::string) {
      std::lock_guard<std::mutex> lock(mutex);
      seen = true;
      delivered.notify_all();
    };
    probe->Subscribe(SourceListProbe());
    std::unique_lock<std::mutex> lock(mutex);
    delivered.wait_for(lock, std::chrono::seconds(10), [&] { return seen; });
  } catch (const std::exception&) {
    // No service: nothing to wait for.
  }
}

const char kUsage[] =
    "usage: audio_mgmt_try [--help]\n"
    "  the media peer's audio-management client (environment: AUDIO_MGMT_SERVICE_PORT,\n"
    "  AUDIO_MGMT_SOURCES_URL, AUDIO_MGMT_CONNECTIONS_URL, AUDIO_MGMT_CONNECTIONS_USER_MUTE_URL);\n"
    "  commands on standard input: activate, deactivate, start, update, post-source <word>,\n"
    "  post-connection <word>, status, quit\n";

}  // namespace

int main(int argc, char** argv) {
  // No arguments: --help gives the usage on standard output, any other the
  // usage on standard error; neither starts the client.
  if (argc > 1) {
    const bool help = argc == 2 && std::string(argv[1]) == "--help";
    (help ? std::cout : std::cerr) << kUsage;
    return help ? 0 : 2;
  }
  CefRefPtr<audio_mgmt::AudioMGMT> client(new audio_mgmt::AudioMGMT);
  client->audio_handle_response_callback_ = [](bool value) { PrintCallable("response", value); };
  client->audio_action_callback_ = [](std::string word) { PrintCallable("action", word); };
  const int32_t init = client->Init();
  if (init == 0) AwaitFirstData();
  PrintOne("init", init);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    std::string argument;
    words >> command >> argument;
    if (command.empty()) continue;
    if (command == "quit") break;
    if (command == "activate") {
      client->audio_activated_ = true;
      client->DoAudioMGMTHandleStart();
      PrintOne("activate", "done");
    } else if (command == "deactivate") {
      client->audio_activated_ = false;
      PrintOne("post-source", client->PostToSourcesURL("idle"));
    } else if (command == "start") {
      client->DoAudioMGMTHandleStart();
      PrintOne("start", "done");
    } else if (command == "update") {
      Poco::JSON::Object result;
      result.set("update", client->UpdateStatus());
      result.set("updateConnection", client->UpdateConnectionStatus());
      Print(result);
    } else if (command == "post-source" && !argument.empty()) {
      PrintOne("post-source", client->PostToSourcesURL(argument));
    } else if (command == "post-connection" && !argument.empty()) {
      PrintOne("post-connection", client->PostToConnectionURL(argument));
    } else if (command == "status") {
      PrintStatus(*client);
    } else {
      PrintOne("error", "unknown command: " + line);
    }
  }
  // Released here, as the player manager releases it: the subscriptions end
  // before the callables go.
  client = nullptr;
  return 0;
}
