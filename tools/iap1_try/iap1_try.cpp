// iap1_try: the iAP1 link and engine of libDaxIAP by hand. Opens one
// accessory port through the transport library, makes the transport
// wrapper, an audio reader and the iAP1 engine with an owner that prints
// what it is told, and reads commands from standard input:
//
//   send <lingo> <command> <expected answer> <payload hex|-> [timeout ms] [tries] [queue]
//   post <lingo> <command> <payload hex|-> [tid] [queue]
//   async <lingo> <command> <expected answer> <payload hex|-> [timeout ms] [tries] [queue] [tid]
//   abort <lingo> <command> <tid>
//   start-audio
//   identify [--strict]             (the engine's identification and
//                                   authentication; --strict hands refused
//                                   tokens to a client that retries once)
//   call <operation> [arguments]   (the engine's device-information and
//                                   remote-UI commands by name; "call" alone
//                                   lists them)
//   quit
//
// Numbers take 0x for hex. It prints "result <code> (<name>)" with the
// answer, "completion ..." for asynchronous commands, every command the
// control thread hands to the engine ("device command ...") and the
// owner's OnDeviceError. The commands that wait for the device (send,
// identify, call, start-audio) run one after another beside the input, so
// that abort and quit are taken while one waits; quit deletes the engine
// on the live link (its notification-offs reach the device), which ends
// the waiting command with 14. At the end of the input the commands typed
// run out first.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxIAP1.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxInterfaces.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "transport/DaxIAPAudioReader.h"
#include "transport/DaxIAPTransport.h"

namespace {

std::mutex g_print_mutex;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print_mutex);
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

std::string ResultText(VelmoraError code) {
  const char* name = nullptr;
  switch (code) {
    case 0: name = "ok"; break;
    case 10: name = "unexpected answer"; break;
    case 11: name = "invalid argument"; break;
    case 12: name = "out of memory"; break;
    case 13: name = "not available"; break;
    case 14: name = "cancelled"; break;
    case 19: name = "withdrawn"; break;
    case 18: name = "tokens refused"; break;
    case 24: name = "no answer"; break;
    case 30: name = "device gone"; break;
    case 16: name = "not offered"; break;
    case 17: name = "refused"; break;
    case 152: name = "out of sequence"; break;
    case 161: name = "UI mode refused"; break;
    case 164: name = "device stunned"; break;
    case 34: name = "too long"; break;
    case 38: name = "malformed"; break;
    case 92: name = "command failed"; break;
    case 112: name = "IDPS timed out on the device"; break;
    case 113: name = "token refused"; break;
    case 121: name = "authentication failed"; break;
    case 146: name = "authentication unavailable"; break;
    case 162: name = "not supported"; break;
    default: break;
  }
  return std::to_string(code) + (name ? std::string(" (") + name + ")" : std::string());
}

/// A packet as "<Lingo>::<Command>(0x<command>, <n> bytes) -> [..]", all bytes.
std::string PacketText(const DaxIAP1Cmd* cmd) {
  char head[160];
  snprintf(head, sizeof head, "%s::%s(0x%04x, %u bytes) -> [", lingo_name(cmd->lingo),
           command_name(cmd->lingo, cmd->command), cmd->command, cmd->payload.length());
  std::string text = head;
  for (uint32_t i = 0; i < cmd->payload.length(); ++i) {
    char byte[4];
    snprintf(byte, sizeof byte, i ? ",%02X" : "%02X", cmd->payload[i]);
    text += byte;
  }
  char tid[32];
  snprintf(tid, sizeof tid, "] tid %d", cmd->transaction_id);
  return text + tid;
}

/// A checked number with its range; false when the word is not one.
bool Number(const std::string& word, int64_t low, int64_t high, int64_t* out) {
  if (word.empty()) return false;
  char* end = nullptr;
  long long v = strtoll(word.c_str(), &end, 0);
  if (*end || v < low || v > high) return false;
  *out = v;
  return true;
}

bool Payload(const std::string& word, std::vector<uint8_t>* out) {
  out->clear();
  if (word == "-") return true;
  if (word.size() % 2) return false;
  for (size_t i = 0; i < word.size(); i += 2) {
    int64_t byte = 0;
    if (!Number("0x" + word.substr(i, 2), 0, 255, &byte)) return false;
    out->push_back(static_cast<uint8_t>(byte));
  }
  return true;
}

class PrintingOwner : public IDaxIAP1Owner {
 public:
  VelmoraError OnDeviceError(VelmoraError error) override {
    Print("OnDeviceError(" + std::to_string(error) + ")");
    return DAX_OK;
  }
  VelmoraError OnNowPlayingAppName(const char* display, const char* bundle) override {
    Print(std::string("OnNowPlayingAppName(") + (display ? display : "null") + ", " + (bundle ? bundle : "null") + ")");
    return DAX_OK;
  }
  VelmoraError OnShuffleModeChanged(uint8_t value) override {
    Print("OnShuffleModeChanged(" + std::to_string(value) + ")");
    return DAX_OK;
  }
  VelmoraError OnRepeatModeChanged(uint8_t value) override {
    Print("OnRepeatModeChanged(" + std::to_string(value) + ")");
    return DAX_OK;
  }
  VelmoraError OnEAPSessionActivity(const EAPSessionActivity&) override {
    Print("OnEAPSessionActivity()");
    return DAX_OK;
  }
  VelmoraError OnEAPSessionActivity(const EAPSessionActivity&, DaxArray<uint8_t>& data) override {
    Print("OnEAPSessionActivity(" + std::to_string(data.length()) + " bytes)");
    return DAX_OK;
  }
  VelmoraError OnNowPlayingTrackIndex(uint32_t index, uint32_t*) override {
    Print("OnNowPlayingTrackIndex(" + std::to_string(index) + ")");
    return DAX_OK;
  }
  VelmoraError OnNowPlayingCoverArt(DaxArray<uint8_t>* data, int32_t tid) override {
    Print("OnNowPlayingCoverArt(" + (data ? std::to_string(data->length()) + " bytes" : std::string("null")) + ", " +
          std::to_string(tid) + ")");
    return DAX_OK;
  }
  VelmoraError OnNowPlayingPlaylistChanged() override {
    Print("OnNowPlayingPlaylistChanged()");
    return DAX_OK;
  }
  VelmoraError OnDatabaseChanged() override {
    Print("OnDatabaseChanged()");
    return DAX_OK;
  }
};

/// The engine, printing what its control thread is handed first.
class PrintingEngine : public DaxIAP1 {
 public:
  VelmoraError OnDeviceCommand(DaxIAP1Cmd* command) override {
    Print("device command " + PacketText(command));
    VelmoraError result = DaxIAP1::OnDeviceCommand(command);
    if (result) Print("device command handled: " + ResultText(result));
    return result;
  }
};

/// Prints the completion of one asynchronous command.
class PrintingCompletion final : public DaxIAPResponse {
 public:
  void OperationResult(VelmoraError result) override {
    Print("completion " + ResultText(result) + (result == 0 ? ": recv " + answer : std::string()));
  }
  void SetData(const void*, size_t) override {}
  bool IsActive() override { return true; }
  std::string answer;  // written by the handler before OperationResult
};

class PrintingHandler final : public DaxIAP1Response {
 public:
  PrintingHandler(const DaxSharedRef<DaxIAPResponse>& completion, PrintingCompletion* printer)
      : DaxIAP1Response(completion), m_printer(printer) {}

 protected:
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override {
    if (Command()) m_printer->answer = PacketText(Command());
    completion->OperationResult(DAX_OK);
  }

 private:
  PrintingCompletion* m_printer;
};

std::string Hex64(uint64_t v) {
  char text[32];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

/// One of the engine's synchronous commands by name: its result line.
struct Operation {
  const char* name;
  const char* arguments;
  int argc;
  std::function<std::string(DaxIAP1&, const std::vector<int64_t>&, VelmoraError*)> run;
};

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> ops = {
      {"RequestIpodName", "", 0,
       [](DaxIAP1& e, const std::vector<int64_t>&, VelmoraError* err) {
         DaxString text;
         *err = e.RequestIpodName(&text);
         return "\"" + std::string(text.c_str()) + "\"";
       }},
      {"RequestIpodSoftwareVersion", "", 0,
       [](DaxIAP1& e, const std::vector<int64_t>&, VelmoraError* err) {
         uint8_t v[3] = {};
         *err = e.RequestIpodSoftwareVersion(v);
         return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
       }},
      {"RequestiPodSerialNum", "", 0,
       [](DaxIAP1& e, const std::vector<int64_t>&, VelmoraError* err) {
         DaxString text;
         *err = e.RequestiPodSerialNum(&text);
         return "\"" + std::string(text.c_str()) + "\"";
       }},
      {"GetSupportedEventNotification", "", 0,
       [](DaxIAP1& e, const std::vector<int64_t>&, VelmoraError* err) {
         uint64_t mask = 0;
         *err = e.GetSupportedEventNotification(&mask);
         return "mask " + Hex64(mask);
       }},
      {"SetEventNotification", "<mask>", 1,
       [](DaxIAP1& e, const std::vector<int64_t>& a, VelmoraError* err) {
         *err = e.SetEventNotification(static_cast<uint64_t>(a[0]));
         return std::string();
       }},
      {"SetPlayStatusChangeNotification", "<mask>", 1,
       [](DaxIAP1& e, const std::vector<int64_t>& a, VelmoraError* err) {
         *err = e.SetPlayStatusChangeNotification(static_cast<uint32_t>(a[0]));
         return std::string(e.OneByteNotificationMode() ? "one-byte mode" : "");
       }},
      {"SetRemoteEventNotification", "<mask>", 1,
       [](DaxIAP1& e, const std::vector<int64_t>& a, VelmoraError* err) {
         *err = e.SetRemoteEventNotification(static_cast<uint32_t>(a[0]));
         return std::string();
       }},
      {"RequestExtendedInterfaceMode", "", 0,
       [](DaxIAP1& e, const std::vector<int64_t>&, VelmoraError* err) {
         *err = e.RequestExtendedInterfaceMode();
         return std::string(*err == 0 ? "in extended interface mode" : *err == 1 ? "not in extended interface mode" : "");
       }},
      {"EnterExtendedInterfaceMode", "", 0,
       [](DaxIAP1& e, const std::vector<int64_t>&, VelmoraError* err) {
         *err = e.EnterExtendedInterfaceMode();
         return std::string();
       }},
      {"GetUIMode", "", 0,
       [](DaxIAP1& e, const std::vector<int64_t>&, VelmoraError* err) {
         uint8_t mode = 0;
         *err = e.GetUIMode(&mode);
         return "mode " + std::to_string(mode);
       }},
      {"SetUIMode", "<mode>", 1,
       [](DaxIAP1& e, const std::vector<int64_t>& a, VelmoraError* err) {
         *err = e.SetUIMode(static_cast<uint8_t>(a[0]));
         return std::string();
       }},
      {"GetPlayStatus", "", 0,
       [](DaxIAP1& e, const std::vector<int64_t>&, VelmoraError* err) {
         DaxIAPPlayStatus s;
         DaxIAPPlayStatusInit(&s);
         *err = e.GetPlayStatus(&s);
         return "length " + std::to_string(s.track_length_ms) + " ms, position " + std::to_string(s.position_ms) +
                " ms, state " + std::to_string(s.state);
       }},
      {"GetNumPlayingTracks", "", 0,
       [](DaxIAP1& e, const std::vector<int64_t>&, VelmoraError* err) {
         int32_t n = 0;
         *err = e.GetNumPlayingTracks(&n);
         return "count " + std::to_string(n);
       }},
      {"GetCurrentPlayingTrackIndex", "", 0,
       [](DaxIAP1& e, const std::vector<int64_t>&, VelmoraError* err) {
         uint32_t i = 0;
         *err = e.GetCurrentPlayingTrackIndex(&i);
         return "index " + std::to_string(i);
       }},
      {"GetRepeat", "", 0,
       [](DaxIAP1& e, const std::vector<int64_t>&, VelmoraError* err) {
         uint8_t v = 0;
         *err = e.GetRepeat(&v);
         return "repeat " + std::to_string(v);
       }},
      {"GetShuffle", "", 0,
       [](DaxIAP1& e, const std::vector<int64_t>&, VelmoraError* err) {
         uint8_t v = 0;
         *err = e.GetShuffle(&v);
         return "shuffle " + std::to_string(v);
       }},
      {"GetAudiobookSpeed", "", 0,
       [](DaxIAP1& e, const std::vector<int64_t>&, VelmoraError* err) {
         uint8_t v = 0;
         *err = e.GetAudiobookSpeed(&v, nullptr);
         return "speed " + std::to_string(v);
       }},
      {"GetDBiTunesInfo", "", 0,
       [](DaxIAP1& e, const std::vector<int64_t>&, VelmoraError* err) {
         IAP1DBiTunesInfo info{};
         *err = e.GetDBiTunesInfo(&info);
         std::string text = "type0 " + Hex64(info.type0) + ", type1 ";
         for (uint8_t b : info.type1_bytes) text += std::to_string(b) + " ";
         text += std::to_string(info.type1_value);
         for (int t = 0; t < 4; ++t) text += ", type" + std::to_string(t + 2) + " " + std::to_string(info.types2to5[t]);
         return text;
       }},
      {"GetArtworkFormats", "", 0,
       [](DaxIAP1& e, const std::vector<int64_t>&, VelmoraError* err) {
         DaxArray<IAP1ArtworkFormat> formats;
         *err = e.GetArtworkFormats(&formats);
         std::string text;
         for (uint32_t i = 0; i < formats.length(); ++i)
           text += (i ? "; " : "") + std::string("id ") + std::to_string(formats[i].format_id) + " pixel " +
                   std::to_string(formats[i].pixel_format) + " " + std::to_string(formats[i].width) + "x" +
                   std::to_string(formats[i].height);
         return text;
       }},
      {"GetArtworkTimes", "<selector> <track index> <format id> <first> <count>", 5,
       [](DaxIAP1& e, const std::vector<int64_t>& a, VelmoraError* err) {
         DaxArray<uint32_t> times;
         *err = e.GetArtworkTimes(static_cast<uint32_t>(a[0]), static_cast<uint32_t>(a[1]),
                                  static_cast<uint16_t>(a[2]), static_cast<uint16_t>(a[3]),
                                  static_cast<uint16_t>(a[4]), &times);
         std::string text = "times";
         for (uint32_t i = 0; i < times.length(); ++i) text += " " + std::to_string(times[i]);
         return text;
       }},
      {"UpdateMediaType", "", 0,
       [](DaxIAP1& e, const std::vector<int64_t>&, VelmoraError* err) {
         *err = e.UpdateMediaType();
         DaxIAPPlayStatus s = e.PlayStatus();
         return "state " + std::to_string(s.state) + ", count " + std::to_string(s.now_playing_count) + ", index " +
                std::to_string(s.now_playing_index);
       }},
  };
  return ops;
}

/// "call <operation> [arguments]": runs it and prints its result line.
void Call(DaxIAP1& engine, std::istringstream& in) {
  std::string name;
  in >> name;
  for (const Operation& op : Operations()) {
    if (name != op.name) continue;
    std::vector<int64_t> args;
    std::string word;
    int64_t n = 0;
    while (in >> word) {
      if (!Number(word, -1, 0x7FFFFFFFFFFFFFFFll, &n)) break;
      args.push_back(n);
    }
    if (static_cast<int>(args.size()) != op.argc) {
      Print(std::string("usage: call ") + op.name + " " + op.arguments);
      return;
    }
    VelmoraError err = 0;
    std::string out = op.run(engine, args, &err);
    Print("result " + ResultText(err) + (err == 0 && !out.empty() ? ": " + out : std::string()));
    return;
  }
  std::string list = "operations:";
  for (const Operation& op : Operations()) list += std::string(" ") + op.name;
  Print(list);
}

/// The identification-result client of a strict identify: prints each
/// rejection and has identification retried once.
class PrintingIdentificationResult final : public IDaxIAPIdentificationResult {
 public:
  VelmoraError OnIAP1Rejected(const VelmoraIAPIAP1Rejection* rejection) override {
    if (!strict) return 18;  // as without a client
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(rejection);
    std::string text = "OnIAP1Rejected [";
    for (size_t i = 0; i < sizeof *rejection; ++i) {
      char byte[4];
      snprintf(byte, sizeof byte, i ? ",%02X" : "%02X", bytes[i]);
      text += byte;
    }
    VelmoraError answer = rejections++ == 0 ? 0 : 17;
    Print(text + "] -> " + (answer == 0 ? std::string("retry") : ResultText(answer)));
    return answer;
  }
  VelmoraError OnIAP2Rejected(const VelmoraIAPIdentificationRejection*) override { return 17; }
  bool strict = false;
  int rejections = 0;
};

void Identify(DaxIAP1& engine, PrintingIdentificationResult* client, std::istringstream& in) {
  std::string word;
  client->strict = false;
  client->rejections = 0;
  while (in >> word) {
    if (word != "--strict") {
      Print("usage: identify [--strict]");
      return;
    }
    client->strict = true;
  }
  VelmoraError err = engine.Identification();
  std::string text = "identification: " + ResultText(err);
  if (err == 0) {
    DaxString version;
    engine.GetiPodSoftwareVersionString(&version);
    // The authentication the identification ended on: full where it is
    // required (the identification waited for the device's status), else
    // provisional (the accepted certificate ended it). Not the flags read
    // now: without the requirement the device goes on to the signature and
    // its status, which may or may not have come by this time.
    text += std::string(", ") + (engine.IdentifiedWithIDPS() ? "IDPS" : "without IDPS") + ", maximum payload " +
            std::to_string(engine.MaxOutgoingPayload()) + ", software " + version.c_str() + ", " +
            (engine.FullAuthenticationRequired() ? "full" : "provisional") + " authentication";
  }
  Print(text);
}

void Usage(FILE* out = stderr) {
  fprintf(out,
          "usage: iap1_try <url> <transport options> [options]\n"
          "  e.g. iap1_try wifi://phone wifi_port=49710\n"
          "options (identification-pool keys the engine reads):\n"
          "  --command-timeout <ms>       IAP_COMMAND_TIMEOUT\n"
          "  --command-retries <n>        IAP_COMMAND_RETRY_COUNT\n"
          "  --incoming-max <bytes>       IAP_INCOMING_MAX_PAYLOAD_SIZE\n"
          "  --sample-rates <r,r,...>     IAP_SAMPLE_RATES\n"
          "  --config-flags <n>           IAP_IAP1_CONFIG_FLAGS\n"
          "  --pool-u32 <key>=<n>         any 32-bit identification-pool key (index 0)\n"
          "  --auth-url <url>             the authentication component (appleauth://...)\n"
          "  --auth-module <file>         its module (default: the build's libDaxAppleAuth)\n"
          "  --option <name>=<value>      an engine option (iap.accessory_name, ...)\n"
          "  --full-auth 1                full authentication\n"
          "  -v <level>                   log level (-1..5, default 3)\n"
          "  --help                       this text\n"
          "commands:\n"
          "  send <lingo> <command> <expected> <payload hex|-> [timeout ms] [tries] [queue]\n"
          "  post <lingo> <command> <payload hex|-> [tid] [queue]\n"
          "  async <lingo> <command> <expected> <payload hex|-> [timeout ms] [tries] [queue] [tid]\n"
          "  abort <lingo> <command> <tid>\n"
          "  start-audio\n"
          "  identify [--strict]\n"
          "  call <operation> [arguments]   (call alone lists them)\n"
          "  quit\n");
}

/// Runs the commands that wait for the device (send, identify, call,
/// start-audio) one after another on a thread of its own, so that the
/// input stays open for abort and quit while one waits. Owned by main, which
/// starts it and joins it after the engine's Delete has ended the wait.
class BlockingCommands {
 public:
  BlockingCommands() : m_thread([this] { Run(); }) {}
  ~BlockingCommands() { Join(); }
  BlockingCommands(const BlockingCommands&) = delete;
  BlockingCommands& operator=(const BlockingCommands&) = delete;

  /// Queues job behind those typed before it.
  void Add(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
    m_changed.notify_all();
  }
  /// Returns once every job queued so far has run.
  void WaitUntilIdle() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_jobs.empty() && !m_running; });
  }
  /// Forgets the jobs not begun; the running one goes on. How many went.
  size_t DropWaiting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t dropped = m_jobs.size();
    m_jobs.clear();
    return dropped;
  }
  /// Ends the thread once the running job has returned.
  void Join() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_jobs.clear();
      m_ending = true;
      m_changed.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [this] { return m_ending || !m_jobs.empty(); });
      if (m_jobs.empty()) return;
      std::function<void()> job = std::move(m_jobs.front());
      m_jobs.pop_front();
      m_running = true;
      lock.unlock();
      job();
      lock.lock();
      m_running = false;
      m_changed.notify_all();
    }
  }

  std::mutex m_mutex;  ///< guards m_jobs, m_running and m_ending
  std::condition_variable m_changed;
  std::deque<std::function<void()>> m_jobs;
  bool m_running = false;  ///< a job runs
  bool m_ending = false;
  std::thread m_thread;  ///< last: starts once the members above exist
};

struct Request {
  int64_t lingo = 0, command = 0, expected = -1, timeout = -1, tries = -1, queue = 2, tid = -1;
  std::vector<uint8_t> payload;
};

/// Reads "<lingo> <command> [<expected>] <payload>" and the optional
/// numbers named in tail, in order.
bool ParseRequest(std::istringstream& in, bool with_expected, const std::vector<int64_t*>& tail, Request* r) {
  std::string lingo, command, expected, payload;
  in >> lingo >> command;
  if (with_expected) in >> expected;
  in >> payload;
  if (!Number(lingo, 0, 255, &r->lingo) || !Number(command, 0, 0xFFFF, &r->command) || !Payload(payload, &r->payload))
    return false;
  if (with_expected && !Number(expected, -1, 0xFFFF, &r->expected)) return false;
  for (int64_t* field : tail) {
    std::string word;
    if (!(in >> word)) break;
    int64_t low = field == &r->queue ? 0 : -1;
    int64_t high = field == &r->queue ? 2 : (field == &r->tid ? 0xFFFF : 0x7FFFFFFF);
    if (!Number(word, low, high, field)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // --help anywhere: the usage on standard output and nothing started.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) return Usage(stdout), 0;
  }
  if (argc < 3) {
    Usage();
    return 2;
  }
  std::string url = argv[1];
  std::string transport_options = argv[2];
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_WARNING);
  IDaxPool* pool = nullptr;
  if (DaxCreatePool(&pool) != DAX_OK) return 1;
  IDaxOptions* options = nullptr;
  if (DaxCreateOptions(&options) != DAX_OK) return 1;
  // The accessory's identity when the pool names none.
  options->SetOption(DAXOPTION_IAP_ACCESSORY_NAME, "Velmora Head Unit");
  options->SetOption(DAXOPTION_IAP_MODEL_IDENTIFIER, "HU-1");
  options->SetOption(DAXOPTION_IAP_MANUFACTURER, "Velmora");
  options->SetOption(DAXOPTION_IAP_FIRMWARE_VERSION, "1.0.0");
  options->SetOption(DAXOPTION_IAP_HARDWARE_VERSION, "1.0.0");
  std::string auth_url;
  std::string auth_module = IAP1_TRY_AUTH_MODULE;
  bool full_auth = false;
  for (int i = 3; i < argc; i += 2) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    std::string value = argv[i + 1];
    int64_t n = 0;
    const char* key = nullptr;
    if (a == "--command-timeout") key = DAXMETANAME_IAP_COMMAND_TIMEOUT;
    else if (a == "--command-retries") key = DAXMETANAME_IAP_COMMAND_RETRY_COUNT;
    else if (a == "--incoming-max") key = DAXMETANAME_IAP_INCOMING_MAX_PAYLOAD_SIZE;
    else if (a == "--config-flags") key = DAXMETANAME_IAP_IAP1_CONFIG_FLAGS;
    if (key) {
      if (!Number(value, 0, 0xFFFFFFFFll, &n)) {
        Usage();
        return 2;
      }
      pool->AddUint32(key, 0, static_cast<uint32_t>(n));
    } else if (a == "--sample-rates") {
      std::stringstream rates(value);
      std::string rate;
      uint32_t index = 0;
      while (std::getline(rates, rate, ',')) {
        if (!Number(rate, 1, 0xFFFFFFFFll, &n)) {
          Usage();
          return 2;
        }
        pool->AddUint32(DAXMETANAME_IAP_SAMPLE_RATES, index++, static_cast<uint32_t>(n));
      }
    } else if (a == "--pool-u32" && value.find('=') != std::string::npos &&
               Number(value.substr(value.find('=') + 1), 0, 0xFFFFFFFFll, &n)) {
      pool->RemoveKey(value.substr(0, value.find('=')).c_str());
      pool->AddUint32(value.substr(0, value.find('=')).c_str(), 0, static_cast<uint32_t>(n));
    } else if (a == "--option" && value.find('=') != std::string::npos) {
      options->SetOption(value.substr(0, value.find('=')).c_str(), value.substr(value.find('=') + 1).c_str());
    } else if (a == "--auth-url") {
      auth_url = value;
    } else if (a == "--auth-module") {
      auth_module = value;
    } else if (a == "--full-auth" && Number(value, 0, 1, &n)) {
      full_auth = n != 0;
    } else if (a == "-v" && Number(value, -1, 5, &n)) {
      DaxLogEx::SetThreshold("", static_cast<int32_t>(n));
    } else {
      Usage();
      return 2;
    }
  }

  // The device core's iAP1 defaults complete what the options left out.
  add_to_metapool(pool, iAP1_meta_entries, iAP1_meta_entries_count);
  IDaxAppleAuth* auth = nullptr;
  if (!auth_url.empty()) {
    const DaxPluginModule* module = nullptr;
    void* made = nullptr;
    VelmoraError loaded = DaxPluginHost::Load(auth_module.c_str(), &module);
    if (!loaded)
      loaded = g_class_factory.Devices().Create(&made, auth_url.c_str(), "DaxAppleAuth", IDaxAppleAuth::iid,
                                                DaxClassIO{}, 0, nullptr);
    if (loaded) {
      fprintf(stderr, "iap1_try: the authentication component failed: %s\n", ResultText(loaded).c_str());
      return 1;
    }
    auth = static_cast<IDaxAppleAuth*>(made);
  }

  ctli_create_params params = {};
  params.url = url.c_str();
  params.options = transport_options.c_str();
  DaxIAPTransport transport;
  VelmoraError err = transport.Create(&params, nullptr);
  if (err) {
    fprintf(stderr, "iap1_try: opening %s failed: %s\n", url.c_str(), ResultText(err).c_str());
    return 1;
  }
  DaxIAPAudioReader reader(&transport);
  reader.Create(0);
  DaxIAPOpenParameters open;
  open.SetPool(pool);
  open.full_authentication = full_auth ? 1 : 0;
  PrintingIdentificationResult* client = new PrintingIdentificationResult();
  DaxSharedRef<PrintingIdentificationResult> client_ref;
  DaxSharedRef<PrintingIdentificationResult>::Adopt(client, &client_ref);
  open.identification_result = DaxSharedRef<IDaxIAPIdentificationResult>(client_ref);
  open.strict = 1;  // the client answers as if absent unless "identify --strict"
  PrintingOwner owner;
  PrintingEngine engine;
  err = engine.Create(open, DaxIAPComponents{&transport, &reader, auth}, options, &owner);
  if (err) {
    fprintf(stderr, "iap1_try: starting the engine failed: %s\n", ResultText(err).c_str());
    return 1;
  }
  Print("ready " + url);

  std::vector<DaxSharedRef<PrintingCompletion>> completions;
  BlockingCommands blocking;
  bool quit = false;  // typed; the end of the input lets the commands run out
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    if (!(in >> verb)) continue;
    Request r;
    if (verb == "quit") {
      quit = true;
      break;
    }
    if (verb == "send" && ParseRequest(in, true, {&r.timeout, &r.tries, &r.queue}, &r)) {
      blocking.Add([&engine, r] {
        DaxIAP1Cmd* answer = nullptr;
        VelmoraError sent = engine.SendIAP1Command(
            &answer, static_cast<uint32_t>(r.lingo), static_cast<uint32_t>(r.command), static_cast<int32_t>(r.expected),
            static_cast<uint32_t>(r.queue), static_cast<int32_t>(r.timeout), r.payload.data(),
            static_cast<uint32_t>(r.payload.size()), static_cast<int32_t>(r.tries));
        Print("result " + ResultText(sent) + (answer ? ": recv " + PacketText(answer) : std::string()));
        if (answer) answer->Release();
      });
    } else if (verb == "post" && ParseRequest(in, false, {&r.tid, &r.queue}, &r)) {
      err = engine.PostIAP1Command(static_cast<uint32_t>(r.lingo), static_cast<uint32_t>(r.command),
                                   static_cast<int32_t>(r.tid), static_cast<uint32_t>(r.queue), r.payload.data(),
                                   static_cast<uint32_t>(r.payload.size()));
      Print("result " + ResultText(err));
    } else if (verb == "async" && ParseRequest(in, true, {&r.timeout, &r.tries, &r.queue, &r.tid}, &r)) {
      DaxSharedRef<PrintingCompletion> completion;
      if (DaxSharedRef<PrintingCompletion>::Make(&completion) != DAX_OK) break;
      PrintingHandler* handler = new PrintingHandler(DaxSharedRef<DaxIAPResponse>(completion), completion.get());
      handler->AddRef();
      err = engine.AsyncIAP1Command(handler, static_cast<uint32_t>(r.lingo), static_cast<uint32_t>(r.command),
                                    static_cast<int32_t>(r.expected), static_cast<uint32_t>(r.queue),
                                    static_cast<int32_t>(r.timeout), r.payload.data(),
                                    static_cast<uint32_t>(r.payload.size()), static_cast<int32_t>(r.tid),
                                    static_cast<int32_t>(r.tries));
      handler->Release();
      completions.push_back(completion);  // kept until the end: the handler holds it weakly
      Print("queued " + ResultText(err));
    } else if (verb == "identify") {
      std::string rest = line.substr(line.find(verb) + verb.size());
      blocking.Add([&engine, client, rest] {
        std::istringstream words(rest);
        Identify(engine, client, words);
      });
    } else if (verb == "call") {
      std::string rest = line.substr(line.find(verb) + verb.size());
      blocking.Add([&engine, rest] {
        std::istringstream words(rest);
        Call(engine, words);
      });
    } else if (verb == "start-audio") {
      // The format the engine writes shows in the audio reader's log (-v 2).
      blocking.Add([&engine] { Print("result " + ResultText(engine.StartAudio())); });
    } else if (verb == "abort") {
      std::string lingo, command, tid;
      in >> lingo >> command >> tid;
      if (!Number(lingo, 0, 255, &r.lingo) || !Number(command, 0, 0xFFFF, &r.command) ||
          !Number(tid, -1, 0xFFFF, &r.tid)) {
        Print("usage: abort <lingo> <command> <tid>");
        continue;
      }
      err = engine.AbortIAP1Command(static_cast<uint32_t>(r.lingo), static_cast<uint32_t>(r.command),
                                    static_cast<int32_t>(r.tid));
      Print("result " + ResultText(err));
    } else {
      Print("unknown or malformed command: " + line);
    }
  }
  // At the end of the input (a script piped in) the commands run out. At
  // quit those typed behind one that still waits are not begun. Delete runs
  // on the live link, so that its notification-offs reach the device; it
  // then aborts the transport and ends a waiting command (14).
  if (!quit) blocking.WaitUntilIdle();
  size_t dropped = blocking.DropWaiting();
  if (dropped) Print("dropped " + std::to_string(dropped) + " commands not begun");
  engine.Delete();
  blocking.Join();
  transport.Abort();
  reader.Delete();
  transport.Delete();
  pool->Release();
  options->Release();
  if (auth) {
    IDaxDevice* device = nullptr;
    if (auth->QueryInterface(reinterpret_cast<void**>(&device), IDaxDevice::iid) == DAX_OK) {
      auth->Release();
      g_class_factory.Devices().Disconnect(device, nullptr);
      device->Release();
    } else {
      auth->Release();
    }
  }
  Print("bye");
  return 0;
}
