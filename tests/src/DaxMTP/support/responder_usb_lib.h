#ifndef DAX_MTP_TEST_RESPONDER_USB_LIB_H
#define DAX_MTP_TEST_RESPONDER_USB_LIB_H

// A USB library with an MTP responder inside, for fuzzing the plug-in's
// whole path in one process: one device "1-2" with an MTP interface (bulk
// IN 0x81, bulk OUT 0x02, interrupt 0x83), whose answers come from a script
// of records, one per operation occurrence:
//
//   [operation, 2 bytes LE][kind, 1 byte][length, 2 bytes LE][bytes]
//
// kind 0: bytes are the data phase, then a response OK; kind 1: bytes are
// a response code (2 bytes) and up to five parameters (4 bytes each), no
// data; kind 2: bytes go out on bulk IN as they are (containers of any
// shape), nothing else; kind 3: bytes are transfers, each a length byte and
// that many bytes (an empty one a zero-length packet), sent as they are. An
// operation without a record is answered OK when it has no data phase to
// give, GetPartialObject with the count asked of PartialByte's content
// (zeros until SetPartialSeed), anything else 0x2005. Bulk IN is a stream of transfers: a read
// takes at most what is left of the current one, and a transfer of whole
// packets ends with a zero-length read. A read finding nothing answers a
// time-out at once (the responder answers inside the write that asked), so
// no input makes the plug-in wait out its time-outs on reads. Interrupt
// reads wait until their time-out, a Stop or the close.
//
// Every library object made while a script is installed shares it, as the
// engine makes one library per user.

#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "IDaxUSBLib.h"

class MtpResponderScript {
 public:
  struct Record {
    uint16_t operation;
    uint8_t kind;
    std::vector<uint8_t> bytes;
    bool used;
  };

  /// Reads the records of an input; what follows the last whole record is ignored.
  void Load(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
    m_sent = 0;
    for (size_t at = 0; at + 5 <= size;) {
      Record r;
      r.operation = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
      r.kind = data[at + 2];
      size_t length = static_cast<size_t>(data[at + 3] | data[at + 4] << 8);
      at += 5;
      length = std::min(length, size - at);
      r.bytes.assign(data + at, data + at + length);
      r.used = false;
      at += length;
      m_records.push_back(r);
    }
  }
  /// GetPartialObject's content from now on: PartialByte(seed, offset).
  void SetPartialSeed(uint32_t seed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_partialSeed = seed;
  }
  /// Byte offset of an object read by GetPartialObject (seed 0: zeros).
  static uint8_t PartialByte(uint32_t seed, uint64_t offset) {
    if (seed == 0) return 0;
    uint32_t x = static_cast<uint32_t>(offset) * 2654435761u ^ seed;
    return static_cast<uint8_t>((x ^ (x >> 13)) >> 5);
  }
  /// Drops what is still queued on bulk IN of every library of the script.
  void DropQueued() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_dropGeneration;
  }
  uint32_t DropGeneration() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropGeneration;
  }
  /// Bytes the responder sent on bulk IN since the load.
  size_t Sent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
  }

  /// The answer to one command: transfers for bulk IN.
  void Answer(uint16_t code, uint32_t tid, const uint32_t* params, int paramCount,
              std::deque<std::vector<uint8_t>>* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Record* r = nullptr;
    for (Record& candidate : m_records) {
      if (!candidate.used && candidate.operation == code) {
        r = &candidate;
        break;
      }
    }
    if (r) r->used = true;
    if (r && r->kind == 2) {
      Push(out, r->bytes);
      return;
    }
    if (r && r->kind == 3) {
      for (size_t at = 0; at < r->bytes.size();) {
        size_t n = r->bytes[at];
        ++at;
        n = std::min(n, r->bytes.size() - at);
        Push(out, std::vector<uint8_t>(r->bytes.begin() + static_cast<long>(at),
                                       r->bytes.begin() + static_cast<long>(at + n)));
        at += n;
      }
      return;
    }
    if (r && r->kind == 1) {
      uint16_t response = r->bytes.size() >= 2 ? static_cast<uint16_t>(r->bytes[0] | r->bytes[1] << 8) : 0x2001;
      std::vector<uint32_t> values;
      for (size_t at = 2; at + 4 <= r->bytes.size() && values.size() < 5; at += 4)
        values.push_back(static_cast<uint32_t>(r->bytes[at]) | static_cast<uint32_t>(r->bytes[at + 1]) << 8 |
                         static_cast<uint32_t>(r->bytes[at + 2]) << 16 | static_cast<uint32_t>(r->bytes[at + 3]) << 24);
      Push(out, Container(3, response, tid, values, nullptr, 0));
      return;
    }
    if (r) {
      Push(out, Container(2, code, tid, {}, r->bytes.data(), r->bytes.size()));
      std::vector<uint32_t> values;
      if (code == 0x101B) values.push_back(static_cast<uint32_t>(r->bytes.size()));
      Push(out, Container(3, 0x2001, tid, values, nullptr, 0));
      return;
    }
    if (code == 0x101B) {
      uint32_t count = paramCount > 2 ? std::min<uint32_t>(params[2], 65536) : 0;
      std::vector<uint8_t> content(count);
      for (uint32_t i = 0; i < count; ++i)
        content[i] = PartialByte(m_partialSeed, static_cast<uint64_t>(params[1]) + i);
      Push(out, Container(2, code, tid, {}, content.data(), content.size()));
      Push(out, Container(3, 0x2001, tid, {count}, nullptr, 0));
      return;
    }
    bool noData = code == 0x1002 || code == 0x1003 || code == 0x9503;
    Push(out, Container(3, noData ? 0x2001 : 0x2005, tid, {}, nullptr, 0));
  }

  static std::vector<uint8_t> Container(uint16_t type, uint16_t code, uint32_t tid, const std::vector<uint32_t>& params,
                                        const uint8_t* payload, size_t payloadSize) {
    std::vector<uint8_t> c;
    uint32_t length = static_cast<uint32_t>(12 + 4 * params.size() + payloadSize);
    Put32(&c, length);
    c.push_back(static_cast<uint8_t>(type));
    c.push_back(static_cast<uint8_t>(type >> 8));
    c.push_back(static_cast<uint8_t>(code));
    c.push_back(static_cast<uint8_t>(code >> 8));
    Put32(&c, tid);
    for (uint32_t p : params) Put32(&c, p);
    if (payloadSize) c.insert(c.end(), payload, payload + payloadSize);
    return c;
  }

 private:
  static void Put32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Push(std::deque<std::vector<uint8_t>>* out, const std::vector<uint8_t>& transfer) {
    m_sent += transfer.size();
    out->push_back(transfer);
  }

  std::mutex m_mutex;
  std::vector<Record> m_records;
  size_t m_sent = 0;
  uint32_t m_partialSeed = 0;
  uint32_t m_dropGeneration = 0;
};

class MtpResponderUsbLib final : public IDaxUSBLib {
 public:
  explicit MtpResponderUsbLib(MtpResponderScript* script) : m_script(script) {}

  void Destroy() override { delete this; }
  int OpenDescHandle(const char* usbPath, DaxUSBDescHandle** out) override {
    if (!usbPath || strcmp(usbPath, "1-2") != 0) return DAX_USB_ERROR_NO_DEVICE;
    *out = reinterpret_cast<DaxUSBDescHandle*>(this);
    return 0;
  }
  void CloseDescHandle(DaxUSBDescHandle*) override {}
  int GetRawDevice(DaxUSBDescHandle*, DaxUSBRawDevice** out) override {
    DaxUSBRawDevice* raw = new DaxUSBRawDevice;
    raw->device = Descriptor();
    raw->configCount = 1;
    raw->configs = NewConfig();
    *out = raw;
    return 0;
  }
  void FreeRawDevice(DaxUSBRawDevice* raw) override {
    if (!raw) return;
    for (uint32_t i = 0; i < raw->configCount; ++i) delete[] raw->configs[i].settings;
    delete[] raw->configs;
    delete raw;
  }
  int OpenDevice(DaxUSBDescHandle*, DaxUSBDevice** out) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = false;
    m_stopped = false;
    *out = reinterpret_cast<DaxUSBDevice*>(this);
    return 0;
  }
  void CloseDevice(DaxUSBDevice*) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closed = true;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_interruptReaders == 0; });
  }
  int GetDeviceDescriptor(DaxUSBDevice*, DaxUSBDeviceDescriptor** out) override {
    *out = new DaxUSBDeviceDescriptor(Descriptor());
    return 0;
  }
  void FreeDeviceDescriptor(DaxUSBDeviceDescriptor* d) override { delete d; }
  int GetStringDescriptorAscii(DaxUSBDevice*, uint8_t index, char* text, int size) override {
    static const char* const strings[] = {"", "Velmora Test", "Responder", "0123456789ABCDEF", "MTP"};
    if (index >= sizeof strings / sizeof strings[0] || size <= 0) return DAX_USB_ERROR_PIPE;
    snprintf(text, static_cast<size_t>(size), "%s", strings[index]);
    return static_cast<int>(strlen(text));
  }
  int GetConfigDescriptor(DaxUSBDevice*, uint8_t value, DaxUSBConfigDescriptor** out) override {
    if (value != 1) return DAX_USB_ERROR_NOT_FOUND;
    *out = NewConfig();
    return 0;
  }
  void FreeConfigDescriptor(DaxUSBConfigDescriptor* c) override {
    if (!c) return;
    delete[] c->settings;
    delete[] c;
  }
  int GetConfiguration(DaxUSBDevice*, int* value) override {
    *value = 1;
    return 0;
  }
  int SetConfiguration(DaxUSBDevice*, int) override { return 0; }
  int ClaimInterface(DaxUSBDevice*, int) override { return 0; }
  int ReleaseInterface(DaxUSBDevice*, int) override { return 0; }
  int SetAltInterface(DaxUSBDevice*, int, int) override { return 0; }
  int KernelDriverActive(DaxUSBDevice*, int) override { return 0; }
  int DetachKernelDriver(DaxUSBDevice*, int) override { return 0; }
  int GetMaxTransferSize(DaxUSBDevice*) override { return 16384; }

  int BulkWrite(DaxUSBDevice*, uint8_t endpoint, const uint8_t* data, int length, unsigned) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return DAX_USB_ERROR_NO_DEVICE;
    if (endpoint != 0x02 || length < 0) return DAX_USB_ERROR_PIPE;
    DropIfAsked();
    m_rx.insert(m_rx.end(), data, data + length);
    while (m_rx.size() >= 12) {
      uint32_t size = Get32(m_rx.data());
      if (size < 12) {
        m_rx.clear();
        break;
      }
      if (m_rx.size() < size) break;
      uint16_t type = static_cast<uint16_t>(m_rx[4] | m_rx[5] << 8);
      uint16_t code = static_cast<uint16_t>(m_rx[6] | m_rx[7] << 8);
      uint32_t tid = Get32(m_rx.data() + 8);
      uint32_t params[5] = {0, 0, 0, 0, 0};
      int count = 0;
      for (uint32_t at = 12; at + 4 <= size && count < 5; at += 4) params[count++] = Get32(m_rx.data() + at);
      m_rx.erase(m_rx.begin(), m_rx.begin() + size);
      if (type == 1 && (code == 0x9503 || code == 0x100C || code == 0x100D || code == 0x9804)) {
        m_pendingCode = code;  // answered once its data phase arrived
        continue;
      }
      if (type == 2) code = m_pendingCode;
      if (type == 1 || type == 2) m_script->Answer(code, tid, params, type == 1 ? count : 0, &m_in);
    }
    return length;
  }
  int BulkRead(DaxUSBDevice*, uint8_t endpoint, uint8_t* data, int length, unsigned) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return DAX_USB_ERROR_NO_DEVICE;
    if (m_stopped) return DAX_USB_ERROR_CANCELLED;
    if (endpoint != 0x81) return DAX_USB_ERROR_PIPE;
    DropIfAsked();
    if (m_zlpDue) {
      m_zlpDue = false;
      return 0;
    }
    if (m_in.empty()) return DAX_USB_ERROR_TIMEOUT;
    std::vector<uint8_t>& transfer = m_in.front();
    size_t n = std::min(static_cast<size_t>(length < 0 ? 0 : length), transfer.size() - m_inAt);
    if (n) memcpy(data, transfer.data() + m_inAt, n);
    m_inAt += n;
    if (m_inAt == transfer.size()) {
      m_zlpDue = !transfer.empty() && transfer.size() % 512 == 0;  // as a device sends it
      m_in.pop_front();
      m_inAt = 0;
    }
    return static_cast<int>(n);
  }
  int InterruptRead(DaxUSBDevice*, uint8_t, uint8_t*, int, unsigned timeoutMs) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_interruptReaders;
    auto done = [&] { return m_closed || m_stopped; };
    if (timeoutMs)
      m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    else
      m_changed.wait(lock, done);
    int r = m_closed ? DAX_USB_ERROR_NO_DEVICE : m_stopped ? DAX_USB_ERROR_CANCELLED : DAX_USB_ERROR_TIMEOUT;
    --m_interruptReaders;
    m_changed.notify_all();
    return r;
  }
  int ControlTransfer(DaxUSBDevice*, uint8_t type, uint8_t request, uint16_t, uint16_t, uint8_t* data,
                      uint16_t length, unsigned) override {
    if (type == 0xA1 && request == 0x67 && length >= 4) {
      const uint8_t ok[4] = {4, 0, 0x01, 0x20};  // GetDeviceStatus: OK
      memcpy(data, ok, 4);
      return 4;
    }
    return length;
  }
  int ClearHalt(DaxUSBDevice*, uint8_t) override { return 0; }
  int ResetEndpoint(DaxUSBDevice*, uint8_t) override { return 0; }
  int ResetDevice(DaxUSBDevice*) override { return 0; }
  int CancelTransfers(DaxUSBDevice*) override { return 0; }
  int Stop(DaxUSBDevice*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_changed.notify_all();
    return 0;
  }

 private:
  // With m_mutex held.
  void DropIfAsked() {
    uint32_t generation = m_script->DropGeneration();
    if (generation == m_dropSeen) return;
    m_dropSeen = generation;
    m_in.clear();
    m_inAt = 0;
    m_zlpDue = false;
  }
  static uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
  static DaxUSBDeviceDescriptor Descriptor() { return {18, 1, 0x200, 0, 0, 0, 64, 0x1D6B, 0x0104, 0x100, 1, 2, 3, 1}; }
  static DaxUSBConfigDescriptor* NewConfig() {
    DaxUSBConfigDescriptor* c = new DaxUSBConfigDescriptor[1];
    c->bConfigurationValue = 1;
    c->iConfiguration = 0;
    c->bmAttributes = 0x80;
    c->bMaxPower = 50;
    c->bNumInterfaces = 1;
    c->settingCount = 1;
    c->settings = new DaxUSBInterfaceDescriptor[1];
    DaxUSBInterfaceDescriptor& s = c->settings[0];
    memset(&s, 0, sizeof s);
    s.bInterfaceClass = 6;
    s.bInterfaceSubClass = 1;
    s.bInterfaceProtocol = 1;
    s.iInterface = 4;
    s.bNumEndpoints = 3;
    s.endpoints[0] = {0x81, 2, 512, 0};
    s.endpoints[1] = {0x02, 2, 512, 0};
    s.endpoints[2] = {0x83, 3, 64, 6};
    return c;
  }

  MtpResponderScript* m_script;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<uint8_t> m_rx;
  std::deque<std::vector<uint8_t>> m_in;
  size_t m_inAt = 0;
  bool m_zlpDue = false;
  uint32_t m_dropSeen = 0;
  uint16_t m_pendingCode = 0;
  bool m_closed = false;
  bool m_stopped = false;
  int m_interruptReaders = 0;
};

#endif  // DAX_MTP_TEST_RESPONDER_USB_LIB_H
