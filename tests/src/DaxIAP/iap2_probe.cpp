// iap2_probe: opens one accessory port through the plug-in's transport
// layer, exactly as the device core does, runs the iAP2 link over it and
// lets a person (or a script) watch and drive it.
//
//   iap2_probe <url> [<options>] [--params v,out,len,rt,cat,retrans,cumacks]
//              [--flags <n>] [--seed <n>] [--option <name>=<value>]...
//
// <url>: usb://<sysfs name>, bluetooth://<address> or wifi://<name>;
// <options>: the port's transport options ("bt_socket=<path>",
// "wifi_port=<port>"). Defaults: the engine's USB values
// 1/5/65535/2000/22/30/3, flags 0x04 (file-transfer session). --option sets
// an engine option the link reads ("iap.thread_schedule_ms",
// "iap.thread_priority").
//
// Prints "link up", the agreed "host" and "peer" records with their
// sessions, then "packet <session> <hex>" for every packet received and
// "link error <n>" once the link fails. Reads commands:
//   send <session> <hex> [sync]     sendfile <session> <file>     quit
// and answers each with "sent <n>" (the SendPackets result).
//
//   iap2_probe --engine <url> [<options>] --auth-url <url> [--option ...]
// runs the protocol engine instead (iap2_probe_engine.cpp).

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "DaxIAP2Link.h"
#include "DaxRandom.h"
#include "IDaxOptions.h"
#include "transport/DaxIAPTransport.h"

namespace {

std::mutex g_probe_output;

void ProbeSay(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_probe_output);
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

std::string ProbeHex(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  return s;
}

bool ProbeParseHex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string two = text.substr(i, 2);
    unsigned long v = strtoul(two.c_str(), &end, 16);
    if (!end || *end) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

/// A number typed on the command line within [low, high].
bool ProbeNumber(const std::string& text, unsigned long low, unsigned long high, unsigned long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text.c_str(), &end, 0);
  if (errno || !end || *end || v < low || v > high) return false;
  *value = v;
  return true;
}

std::string ProbeRecord(const DaxIAP2LinkRecord& r) {
  std::ostringstream s;
  const DaxIAP2LinkParams& p = r.params;
  s << unsigned(p.version) << "/" << unsigned(p.max_outstanding_packets) << "/" << p.max_packet_length << "/"
    << p.retransmission_timeout << "/" << p.cumulative_ack_timeout << "/" << unsigned(p.max_retransmissions) << "/"
    << unsigned(p.max_cumulative_acks) << " sessions";
  const char* kTypes[] = {"control", "file transfer", "external accessory"};
  bool first = true;
  for (const DaxIAP2LinkSession& session : r.sessions) {
    if (!session.id) continue;
    s << (first ? " " : ", ") << (session.type < 3 ? kTypes[session.type] : "unknown") << " v"
      << unsigned(session.version);
    first = false;
  }
  return s.str();
}

class ProbeListener : public IDaxIAP2LinkListener {
 public:
  VelmoraError OnPacket(DaxIAP2Packet* packet) override {
    ProbeSay("packet " + std::to_string(packet->session_id) + " " +
             ProbeHex(packet->payload.data(), packet->payload.length()));
    return DAX_OK;
  }
  void OnLinkError(VelmoraError error) override { ProbeSay("link error " + std::to_string(error)); }
};

int ProbeUsage(const char* program, FILE* out = stderr) {
  fprintf(out,
          "usage: %s <url> [<options>] [--params v,out,len,rt,cat,retrans,cumacks] [--flags <n>] [--seed <n>]"
          " [--option <name>=<value>]...\n"
          "       %s --engine <url> [<options>] --auth-url <url> [--identification <file>]"
          " [--option <name>=<value>]...\n"
          "       %s --help\n",
          program, program, program);
  return 2;
}

}  // namespace

int RunEngineProbe(int argc, char** argv);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // The usage on standard output and nothing started.
    if (strcmp(argv[i], "--help") == 0) return ProbeUsage(argv[0], stdout), 0;
  }
  if (argc < 2) return ProbeUsage(argv[0]);
  if (strcmp(argv[1], "--engine") == 0) return RunEngineProbe(argc, argv);
  if (argv[1][0] == '-') return ProbeUsage(argv[0]);  // an option where the URL belongs
  std::string url = argv[1];
  std::string options;
  DaxIAP2LinkParams params = {1, 5, 65535, 2000, 22, 30, 3};
  unsigned long flags = 0x04;
  IDaxOptions* engine_options = nullptr;
  if (DaxCreateOptions(&engine_options) != DAX_OK) return 1;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    unsigned long value = 0;
    if (arg == "--flags" && i + 1 < argc) {
      if (!ProbeNumber(argv[++i], 0, 0x1F, &flags)) return ProbeUsage(argv[0]);
    } else if (arg == "--seed" && i + 1 < argc) {
      if (!ProbeNumber(argv[++i], 0, 0xFFFFFFFFul, &value)) return ProbeUsage(argv[0]);
      DaxRandom::seed(value);
    } else if (arg == "--params" && i + 1 < argc) {
      std::stringstream fields(argv[++i]);
      std::string field;
      unsigned long v[7];
      const unsigned long kHigh[7] = {255, 255, 65535, 65535, 65535, 255, 255};
      int n = 0;
      while (std::getline(fields, field, ',') && n < 7) {
        if (!ProbeNumber(field, 0, kHigh[n], &v[n])) return ProbeUsage(argv[0]);
        ++n;
      }
      if (n != 7) return ProbeUsage(argv[0]);
      params = {static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint16_t>(v[2]),
                static_cast<uint16_t>(v[3]), static_cast<uint16_t>(v[4]), static_cast<uint8_t>(v[5]),
                static_cast<uint8_t>(v[6])};
    } else if (arg == "--option" && i + 1 < argc) {
      std::string setting = argv[++i];
      size_t eq = setting.find('=');
      if (eq == std::string::npos || eq == 0) return ProbeUsage(argv[0]);
      engine_options->SetOption(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str());
    } else if (arg.compare(0, 2, "--") != 0 && options.empty()) {
      options = arg;
    } else {
      return ProbeUsage(argv[0]);
    }
  }

  DaxIAPTransport transport;
  ctli_create_params create{};
  create.url = url.c_str();
  create.options = options.empty() ? nullptr : options.c_str();
  VelmoraError rc = transport.Create(&create, nullptr);
  if (rc != DAX_OK) {
    ProbeSay("transport failed " + std::to_string(rc));
    return 1;
  }
  ProbeListener listener;
  DaxIAP2Link link;
  rc = link.Create(engine_options, &transport, &listener, params, static_cast<uint32_t>(flags));
  if (rc != DAX_OK) {
    ProbeSay("link failed " + std::to_string(rc));
    transport.Abort();
    link.Delete();
    transport.Delete();
    engine_options->Release();
    return 1;
  }
  ProbeSay("link up");
  ProbeSay("host " + ProbeRecord(link.HostRecord()));
  ProbeSay("peer " + ProbeRecord(link.PeerRecord()));

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb, session_text, data;
    words >> verb >> session_text >> data;
    unsigned long session = 0;
    if (verb == "quit") break;
    if ((verb != "send" && verb != "sendfile") || !ProbeNumber(session_text, 0, 255, &session)) {
      ProbeSay("usage: send <session> <hex> [sync] | sendfile <session> <file> | quit");
      continue;
    }
    std::vector<uint8_t> bytes;
    bool sync = false;
    if (verb == "send") {
      std::string mode;
      words >> mode;
      sync = mode == "sync";
      if (!ProbeParseHex(data, &bytes)) {
        ProbeSay("not hex: " + data);
        continue;
      }
    } else {
      std::ifstream file(data, std::ios::binary);
      if (!file) {
        ProbeSay("cannot read " + data);
        continue;
      }
      bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      sync = true;
    }
    rc = link.SendPackets(bytes.data(), bytes.size(), static_cast<uint8_t>(session), !sync, 0,
                          DaxWeakRef<DaxIAPResponse>());
    ProbeSay("sent " + std::to_string(rc));
  }
  transport.Abort();
  link.Delete();
  transport.Delete();
  engine_options->Release();
  return 0;
}
