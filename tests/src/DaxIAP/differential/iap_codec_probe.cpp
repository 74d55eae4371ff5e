// Decodes packets with the plug-in's codecs for a comparison with another
// implementation of the same formats. Reads lines "iap1 <switch> <hex>" (switch
// none, on or off) or "iap2 <hex>" ("-" for no bytes) from standard input and
// answers each with one line: "rc=<result>", on success followed by what the
// packet vector file records (used, the fields, payload, enc) and for iap1
// "switch_after=".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "DaxIAP1Cmd.h"
#include "DaxIAP2Packet.h"
#include "DaxLogEx.h"

namespace {

std::vector<uint8_t> ProbeBytesFromHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  if (text == "-") return bytes;
  for (std::size_t at = 0; at + 1 < text.size(); at += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(at, 2), nullptr, 16)));
  }
  return bytes;
}

std::string ProbeHex(const uint8_t* data, std::size_t length) {
  if (length == 0) return "-";
  std::string text;
  char digits[3];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", data[i]);
    text += digits;
  }
  return text;
}

std::string ProbeIap1(const std::string& switch_text, const std::vector<uint8_t>& in) {
  volatile int32_t transaction_switch = switch_text == "on" ? 1 : 0;
  volatile int32_t* switch_pointer = switch_text == "none" ? nullptr : &transaction_switch;
  DaxIAP1Cmd* cmd = new DaxIAP1Cmd;
  cmd->AddRef();
  std::size_t used = 0;
  std::ostringstream out;
  VelmoraError rc = cmd->Decode(in.data(), in.size(), switch_pointer, &used);
  out << "rc=" << rc;
  if (rc == DAX_OK) {
    DaxArray<uint8_t> wire;
    cmd->Encode(&wire);
    out << " used=" << used << " lingo=" << cmd->lingo << " command=" << cmd->command
        << " tid=" << cmd->transaction_id << " payload=" << ProbeHex(cmd->payload.data(), cmd->payload.length())
        << " enc=" << ProbeHex(wire.data(), wire.length());
  }
  out << " switch_after=" << (switch_pointer == nullptr ? "none" : transaction_switch ? "on" : "off");
  cmd->Release();
  return out.str();
}

std::string ProbeIap2(const std::vector<uint8_t>& in) {
  DaxIAP2Packet* packet = new DaxIAP2Packet;
  std::size_t used = 0;
  std::ostringstream out;
  VelmoraError rc = packet->Decode(in.data(), in.size(), &used);
  out << "rc=" << rc;
  if (rc == DAX_OK) {
    DaxArray<uint8_t> wire;
    packet->Encode(&wire);
    out << " used=" << used << " control=" << unsigned(packet->control) << " psn=" << unsigned(packet->psn)
        << " pan=" << unsigned(packet->pan) << " session=" << unsigned(packet->session_id)
        << " payload=" << ProbeHex(packet->payload.data(), packet->payload.length())
        << " enc=" << ProbeHex(wire.data(), wire.length());
  }
  packet->Release();
  return out.str();
}

}  // namespace

int main() {
  // Corrupt inputs are the point here; their log lines are not.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string codec, first, second;
    words >> codec >> first >> second;
    if (codec == "iap1") {
      std::cout << ProbeIap1(first, ProbeBytesFromHex(second)) << '\n';
    } else if (codec == "iap2") {
      std::cout << ProbeIap2(ProbeBytesFromHex(first)) << '\n';
    } else {
      std::cout << "unknown codec\n";
    }
  }
  return 0;
}
