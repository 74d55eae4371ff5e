// Opens one accessory port through the transport library the way the iAP
// plug-in does, and reports as JSON lines what the end-to-end test checks:
// the port's parameters, the answers to version probes, the end of the
// connection or an abort.
//
//   dax_transport_probe <url> <options> [--probes N --expect BYTES]
//                       [--wait-end] [--abort-after-ms MS]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "DaxTransport.h"

namespace {

const uint8_t kProbe[] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};

// Gives exactly two upper-case digits per byte, high half first, so 0x5A becomes "5A". The probe
// loop in main relies on this fixed width when it halves a string's length to count bytes.
std::string Hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

/// The text escaped for a JSON string.
std::string Json(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    // Taken as unsigned, because where char is signed a byte of 0x80 or more would be negative and
    // fall into the control character branch.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Asks for the parameters in table order and prints them as one line. A parameter that is refused
// becomes an object with its error number, so one failure does not hide the rest.
void PrintParams(DaxTransport* transport) {
  struct Param {
    CTLI_PARAM id;
    const char* name;
    // A digit is the width in bytes of the integer to read, so '4' selects u32 in the switch
    // below.
    char kind;  // u32, u16, u8, text, address
  };
  const Param kParams[] = {
      {CTLI_PARAM_PROTOCOL, "protocol", '4'},         {CTLI_PARAM_STATE, "state", '4'},
      {CTLI_PARAM_DEVICE_VID, "vid", '2'},            {CTLI_PARAM_DEVICE_PID, "pid", '2'},
      {CTLI_PARAM_DEVICE_MANUFACTURER, "manufacturer", 't'}, {CTLI_PARAM_DEVICE_PRODUCT, "product", 't'},
      {CTLI_PARAM_DEVICE_SERIALNO, "serial", 't'},    {CTLI_PARAM_NCM_IF_NUM, "ncm", '1'},
      {CTLI_PARAM_BLUETOOTH_BT_ADDRESS, "bt_address", 'a'},
      {CTLI_PARAM_BLUETOOTH_ADAPTER_NAME, "bt_adapter", 't'},
  };
  std::string line = "{\"params\":{";
  for (const Param& p : kParams) {
    ctli_params value;
    // Json reads text up to a zero byte, so the record starts zeroed rather than with stack
    // contents.
    memset(&value, 0, sizeof value);
    VelmoraError err = transport->GetParam(p.id, &value);
    // The line ends in '{' only before the first entry; each entry ends in a digit, a quote or
    // '}', so later ones get a comma.
    if (line.back() != '{') line += ",";
    line += std::string("\"") + p.name + "\":";
    if (err) {
      line += "{\"error\":" + std::to_string(err) + "}";
      continue;
    }
    switch (p.kind) {
      case '4': line += std::to_string(value.u32); break;
      case '2': line += std::to_string(value.u16); break;
      case '1': line += std::to_string(value.u8); break;
      case 'a': line += "\"" + Hex(value.bytes, 6) + "\""; break;
      default: line += Json(value.text); break;
    }
  }
  printf("%s}}\n", line.c_str());
  // Output into a pipe is buffered in blocks; without the flush a reading test would not see the
  // line while the program waits in Recv.
  fflush(stdout);
}

}  // namespace

void Usage(const char* program, FILE* out) {
  fprintf(out, "usage: %s <url> <options> [--probes N --expect BYTES] [--wait-end] [--abort-after-ms MS]\n"
               "       %s --help\n",
          program, program);
}

int main(int argc, char** argv) {
  // Searched at every position before anything else is checked, so --help wins over a missing url
  // or an unknown option.
  for (int i = 1; i < argc; ++i) {
    // The usage on standard output and nothing started.
    if (strcmp(argv[i], "--help") == 0) return Usage(argv[0], stdout), 0;
  }
  if (argc < 3) {
    Usage(argv[0], stderr);
    return 2;
  }
  int probes = 0;
  size_t expect = 0;
  bool wait_end = false;
  // Negative means no abort; 0 is a valid delay and aborts at once.
  int abort_after_ms = -1;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    // An option that needs a value matches only if another argument follows. A trailing --probes
    // therefore ends in the usage text and status 2.
    if (arg == "--probes" && i + 1 < argc) probes = atoi(argv[++i]);
    else if (arg == "--expect" && i + 1 < argc) expect = static_cast<size_t>(atoi(argv[++i]));
    else if (arg == "--wait-end") wait_end = true;
    else if (arg == "--abort-after-ms" && i + 1 < argc) abort_after_ms = atoi(argv[++i]);
    else {
      Usage(argv[0], stderr);
      return 2;
    }
  }
  ctli_create_params params = {argv[1], argv[2], nullptr, nullptr, 0};
  DaxTransportFactory factory;
  DaxTransport* transport = nullptr;
  VelmoraError err = factory.CreateTransport(&params, "", "", &transport);
  printf("{\"open\":%d}\n", err);
  fflush(stdout);
  // Status 1 means the port did not open, 2 that the arguments were wrong.
  if (err) return 1;
  PrintParams(transport);

  for (int n = 0; n < probes; ++n) {
    size_t sent = 0;
    err = transport->Send(kProbe, sizeof kProbe, &sent);
    std::string answer;
    std::string chunks = "[";
    DaxArray<uint8_t> chunk;
    // The answer holds two digits per byte. With 6 expected, chunks of 4 and 2 bytes give 8 / 2 =
    // 4, then 12 / 2 = 6, and the loop ends. With the default of 0 nothing is received.
    while (err == DAX_OK && answer.size() / 2 < expect) {
      err = transport->Recv(chunk);
      if (err == DAX_OK) {
        answer += Hex(chunk.data(), chunk.length());
        // A size of 1 is the opening bracket alone, so the first length gets no comma; the closing
        // bracket comes from the printf format.
        chunks += (chunks.size() > 1 ? "," : "") + std::to_string(chunk.length());
      }
    }
    printf("{\"probe\":%d,\"result\":%d,\"answer\":\"%s\",\"chunks\":%s]}\n", n + 1, err, answer.c_str(),
           chunks.c_str());
    fflush(stdout);
  }

  std::thread aborter;
  if (abort_after_ms >= 0) {
    aborter = std::thread([transport, abort_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(abort_after_ms));
      transport->Abort();
    });
  }
  if (wait_end || abort_after_ms >= 0) {
    // Printed before the first blocking Recv, so the reader knows that it can now end the
    // connection.
    printf("{\"waiting\":true}\n");
    fflush(stdout);
    DaxArray<uint8_t> chunk;
    auto start = std::chrono::steady_clock::now();
    // Bytes that still arrive are dropped; only the error that ends the loop and the time until
    // then are reported.
    do {
      err = transport->Recv(chunk);
    } while (err == DAX_OK);
    long waited = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    printf("{\"recv_end\":%d,\"waited_ms\":%ld}\n", err, waited);
    fflush(stdout);
  }
  // The thread uses the transport, so it must finish before the delete, and destroying an unjoined
  // thread would terminate the program. If the connection ends early, this still waits out the
  // delay.
  if (aborter.joinable()) aborter.join();
  delete transport;
  return 0;
}
