// mtp_initiator: a plain PTP initiator straight on the engine's USB library,
// without the plug-in's engine: the baseline the MTP benchmarks compare the
// plug-in with (tools/benchmarks/mtp_host). It claims the device's first
// interface with a bulk pair, opens session 1 and runs, one command a line:
//   list <storage> <parent> info|props   GetObjectHandles, then GetObjectInfo
//                                        or GetObjectPropList (all) of each
//   get <handle> <bytes> <page> <file>   GetPartialObject page by page into
//                                        the file, with SHA-256 and MB/s
//   quit                                 CloseSession
// Each command prints one line ("listed <n>", "bytes <n> sha256 <hex>, <rate>
// MB/s", or "error ...").
// usage: mtp_initiator --usb-dir <folder> <USB path>

#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "IDaxUSBLib.h"

namespace {

// Speaks PTP over raw bulk transfers: main reads command lines, checks their numbers and passes
// them to List or Get, which reach the device through Initiator::Transaction. Open has to succeed
// before them, because it picks the endpoints, sizes the read buffer and opens the session. The
// transaction counter, the buffer and the device handle live in the one Initiator that the
// commands share. A failed command prints an error line and the loop goes on with the next.
constexpr unsigned kInitiatorTimeoutMs = 10000;
constexpr int kInitiatorChunk = 16384;

// Builds the value byte by byte, so neither alignment nor host byte order matters: 10 01 00 00
// gives 0x0110, or 272. The casts come before the shifts to keep a high top byte out of signed
// arithmetic.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

class Initiator {
 public:
  // On failure this returns at once and leaves the library, and the device if it was opened, to
  // the destructor. True means that the device answered OpenSession with 0x2001, OK.
  bool Open(const char* path) {
    if (g_class_factory.CreateUSBLib(&m_lib) != DAX_OK) return false;
    DaxUSBDescHandle* desc = nullptr;
    if (m_lib->OpenDescHandle(path, &desc) != 0) return false;
    DaxUSBRawDevice* raw = nullptr;
    bool found = false;
    if (m_lib->GetRawDevice(desc, &raw) == 0) {
      for (uint32_t c = 0; c < raw->configCount && !found; ++c) {
        const DaxUSBConfigDescriptor& config = raw->configs[c];
        for (uint32_t s = 0; s < config.settingCount && !found; ++s) {
          const DaxUSBInterfaceDescriptor& setting = config.settings[s];
          // Reset for each setting, so that an IN endpoint of one interface is not paired with an
          // OUT endpoint of another. Zero can mean "none" because endpoint 0 is the control
          // endpoint.
          uint8_t in = 0, out = 0;
          for (uint8_t e = 0; e < setting.bNumEndpoints; ++e) {
            const DaxUSBEndpointDescriptor& ep = setting.endpoints[e];
            // The low two bits give the transfer type and 2 is bulk, so an interrupt endpoint (3)
            // is passed over.
            if ((ep.bmAttributes & 3) != 2) continue;
            // Bit 7 is the direction: 0x81 is IN, 0x02 is OUT.
            if (ep.bEndpointAddress & 0x80)
              in = ep.bEndpointAddress;
            else
              out = ep.bEndpointAddress;
          }
          if (in && out) {
            m_in = in;
            m_out = out;
            m_interface = setting.bInterfaceNumber;
            found = true;
          }
        }
      }
      m_lib->FreeRawDevice(raw);
    }
    // With no matching interface, -1 takes the place of an open error, so the descriptor handle
    // below is closed on both paths.
    int r = found ? m_lib->OpenDevice(desc, &m_device) : -1;
    m_lib->CloseDescHandle(desc);
    if (r != 0) return false;
    m_lib->ClaimInterface(m_device, m_interface);
    // Must come before the first Transaction, which reads up to kInitiatorChunk bytes into this
    // buffer.
    m_buffer.resize(kInitiatorChunk);
    std::vector<uint8_t> none;
    return Transaction(0x1002, {1}, &none) == 0x2001;
  }
  // Sends CloseSession while the interface is still claimed, then releases and closes. Clearing
  // m_device makes a second call do nothing, which the destructor relies on after main has closed
  // the device.
  void Close() {
    if (!m_device) return;
    std::vector<uint8_t> none;
    Transaction(0x1003, {}, &none);
    m_lib->ReleaseInterface(m_device, m_interface);
    m_lib->CloseDevice(m_device);
    m_device = nullptr;
  }
  ~Initiator() {
    Close();
    if (m_lib) m_lib->Destroy();
  }

  // One transaction: the command container, then the data container (its
  // payload into *data) and the response; the response code, 0 on a
  // transport failure.
  uint16_t Transaction(uint16_t code, const std::vector<uint32_t>& params, std::vector<uint8_t>* data) {
    // Holds the 12-byte header and at most five parameters, 12 + 4 * 5 = 32, so callers must not
    // pass more.
    uint8_t c[32] = {0};
    uint32_t length = 12 + 4 * static_cast<uint32_t>(params.size());
    // OpenSession goes out with transaction ID 0, and the operations after it count up from 1.
    uint32_t tid = code == 0x1002 ? 0 : ++m_tid;
    memcpy(c, &length, 4);
    c[4] = 1;
    memcpy(c + 6, &code, 2);
    memcpy(c + 8, &tid, 4);
    for (size_t i = 0; i < params.size(); ++i) memcpy(c + 12 + 4 * i, &params[i], 4);
    if (m_lib->BulkWrite(m_device, m_out, c, static_cast<int>(length), kInitiatorTimeoutMs) != static_cast<int>(length))
      return 0;
    // A response without a data phase leaves the vector empty, which callers test for besides the
    // code.
    data->clear();
    size_t want = 0;  // payload bytes of the data container still to come
    for (;;) {
      int r = m_lib->BulkRead(m_device, m_in, m_buffer.data(), kInitiatorChunk, kInitiatorTimeoutMs);
      if (r < 0) return 0;
      if (r == 0) continue;  // the zero-length packet after whole packets
      const uint8_t* p = m_buffer.data();
      // While payload is outstanding, a read is raw continuation with no header to parse.
      if (want) {
        size_t n = static_cast<size_t>(r) < want ? static_cast<size_t>(r) : want;
        data->insert(data->end(), p, p + n);
        want -= n;
        continue;
      }
      if (r < 12) return 0;
      uint16_t type = static_cast<uint16_t>(p[4] | p[5] << 8);
      if (type == 3) return static_cast<uint16_t>(p[6] | p[7] << 8);
      if (type != 2) return 0;
      size_t payload = Get32(p) - 12;
      // The first read carries the header too. For a container of 20012 bytes, payload is 20000, a
      // full read of 16384 gives first = 16372, and want becomes 3628 for the next read.
      size_t first = static_cast<size_t>(r) - 12 < payload ? static_cast<size_t>(r) - 12 : payload;
      data->assign(p + 12, p + 12 + first);
      want = payload - first;
    }
  }

 private:
  IDaxUSBLib* m_lib = nullptr;
  DaxUSBDevice* m_device = nullptr;
  uint8_t m_in = 0, m_out = 0;
  int m_interface = 0;
  uint32_t m_tid = 0;
  std::vector<uint8_t> m_buffer;
};

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "010" is 8. A minus sign is refused up
// front because strtoull would wrap it to a huge value, and trailing characters as in "12x" fail
// too. On failure *out is untouched.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (!end || *end || v > max) return false;
  *out = v;
  return true;
}

void List(Initiator& device, uint32_t storage, uint32_t parent, bool props) {
  std::vector<uint8_t> data;
  if (device.Transaction(0x1007, {storage, 0, parent}, &data) != 0x2001 || data.size() < 4) {
    printf("error list\n");
    return;
  }
  uint32_t count = Get32(data.data());
  // The 64-bit product keeps a large count from wrapping: 0x40000000 handles would come to 0 in 32
  // bits and pass. The check precedes the vector sized from count.
  if (data.size() < 4 + 4ull * count) {
    printf("error list\n");
    return;
  }
  std::vector<uint32_t> handles(count);
  // Copied out first, since the loop below reuses data for its answers.
  for (uint32_t i = 0; i < count; ++i) handles[i] = Get32(data.data() + 4 + 4 * i);
  uint32_t listed = 0;
  for (uint32_t handle : handles) {
    // The property request names one object, no format filter, all properties (0xFFFFFFFF), no
    // group and depth 0, which keeps it to the object itself.
    uint16_t rc = props ? device.Transaction(0x9805, {handle, 0, 0xFFFFFFFF, 0, 0}, &data)
                        : device.Transaction(0x1008, {handle}, &data);
    if (rc == 0x2001 && !data.empty()) ++listed;
  }
  printf("listed %u\n", listed);
}

// As mtp_host's get does with what a file object reads: each page written
// to the file and hashed, the time taken around the reads.
void Get(Initiator& device, uint32_t handle, uint64_t bytes, uint32_t page, const std::string& file) {
  std::vector<uint8_t> data;
  uint64_t got = 0;
  FILE* out = fopen(file.c_str(), "wb");
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  auto start = std::chrono::steady_clock::now();
  bool failed = false;
  while (got < bytes) {
    // The last page is cut to what remains: 2500 bytes in pages of 1000 are asked as 1000, 1000
    // and 500.
    uint32_t ask = bytes - got < page ? static_cast<uint32_t>(bytes - got) : page;
    // An OK answer without data counts as a failure, as got would not advance and the loop would
    // not end.
    if (device.Transaction(0x101B, {handle, static_cast<uint32_t>(got), ask}, &data) != 0x2001 || data.empty()) {
      failed = true;
      break;
    }
    if (out) fwrite(data.data(), 1, data.size(), out);
    EVP_DigestUpdate(sha, data.data(), data.size());
    got += data.size();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha, digest, &length);
  EVP_MD_CTX_free(sha);
  if (out) fclose(out);
  if (failed) {
    printf("error get at %llu\n", static_cast<unsigned long long>(got));
    return;
  }
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  printf("bytes %llu sha256 %s, %.1f MB/s\n", static_cast<unsigned long long>(got), hex.c_str(),
         seconds > 0 ? static_cast<double>(got) / 1e6 / seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || strcmp(argv[1], "--usb-dir") != 0) {
    fprintf(stderr, "usage: mtp_initiator --usb-dir <folder> <USB path>\n");
    return 2;
  }
  g_class_factory.Options()->SetOption(DAXOPTION_USB_DEVICE_DIR, argv[2]);
  Initiator device;
  if (!device.Open(argv[3])) {
    printf("error open\n");
    return 1;
  }
  printf("session 1 open\n");
  // Output to a pipe is block buffered, so without the flush a program driving this one could wait
  // for a line already printed.
  fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb, a, b, c, d;
    words >> verb >> a >> b >> c >> d;
    uint64_t x = 0, y = 0, z = 0;
    if (verb == "quit") break;
    if (verb == "list" && ParseNumber(a, 0xFFFFFFFF, &x) && ParseNumber(b, 0xFFFFFFFF, &y) &&
        (c == "info" || c == "props")) {
      List(device, static_cast<uint32_t>(x), static_cast<uint32_t>(y), c == "props");
    } else if (verb == "get" && ParseNumber(a, 0xFFFFFFFF, &x) && ParseNumber(b, ~0ull, &y) &&
               ParseNumber(c, 0x7FFFFFFF, &z) && z > 0 && !d.empty()) {
      // The page was checked to be above zero, because a zero page would ask for nothing.
      Get(device, static_cast<uint32_t>(x), y, static_cast<uint32_t>(z), d);
    } else {
      printf("error usage\n");
    }
    fflush(stdout);
  }
  // Closed explicitly so that "closed" is printed after the session has ended, not before the
  // destructor runs.
  device.Close();
  printf("closed\n");
  return 0;
}
