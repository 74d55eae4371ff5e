#ifndef DAX_MTP_TEST_SCRIPTED_USB_LIB_H
#define DAX_MTP_TEST_SCRIPTED_USB_LIB_H

// A USB library whose answers a test scripts, for what the simulated wire
// cannot show: short or zero-byte writes, any library value, failing
// descriptor reads. It records every call in order ("write 0x02 12",
// "control 21 64 0000 0001 6", "stop", ...). Bulk and interrupt reads take
// their answers from queues: bytes (cut to the length asked, like one
// packet read) or a library value. One thread drives it at a time, except
// that interrupt reads may run beside the rest (the record is locked).

#include <stdio.h>
#include <string.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "IDaxUSBLib.h"

class ScriptedUsbLib final : public IDaxUSBLib {
 public:
  struct Answer {
    int result;                  ///< value to return when bytes is empty and result < 0 (else the count)
    std::vector<uint8_t> bytes;  ///< data handed to the reader
  };
  static Answer Bytes(std::vector<uint8_t> b) { return {static_cast<int>(b.size()), std::move(b)}; }
  static Answer Value(int v) { return {v, {}}; }

  // Scripts.
  std::deque<Answer> bulkReads;
  std::deque<Answer> interruptReads;
  /// Result of each BulkWrite in turn (the count written or an error);
  /// when empty every write takes all its bytes.
  std::deque<int> bulkWrites;
  /// Results of control transfers in turn; when empty: the length asked
  /// (IN data from controlIn).
  std::deque<int> controls;
  std::vector<uint8_t> controlIn;
  /// IN data of control transfers in turn, before controlIn when not empty.
  std::deque<std::vector<uint8_t>> controlIns;
  int maxTransferSize = 16384;
  DaxUSBDeviceDescriptor descriptor = {18, 1, 0x200, 0, 0, 0, 64, 0x1D6B, 0x0104, 0x100, 1, 2, 3, 1};
  int descriptorResult = 0;
  /// Strings by index; an index missing answers -9.
  std::vector<std::string> strings = {"", "Maker", "Player", "SN1"};
  std::vector<int> failingStrings;

  // Record.
  std::vector<std::string> calls;
  std::vector<std::vector<uint8_t>> written;  ///< bytes of each BulkWrite
  std::vector<std::vector<uint8_t>> controlData;
  std::vector<unsigned> readLengths;
  bool destroyed = false;

  DaxUSBDevice* Device() { return reinterpret_cast<DaxUSBDevice*>(this); }

  std::string Calls(const std::string& prefix = "") {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    for (const std::string& c : calls)
      if (c.compare(0, prefix.size(), prefix) == 0) out += (out.empty() ? "" : "; ") + c;
    return out;
  }

  void Destroy() override { destroyed = true; }
  int OpenDescHandle(const char*, DaxUSBDescHandle**) override { return DAX_USB_ERROR_NOT_FOUND; }
  void CloseDescHandle(DaxUSBDescHandle*) override {}
  int GetRawDevice(DaxUSBDescHandle*, DaxUSBRawDevice**) override { return DAX_USB_ERROR_NOT_FOUND; }
  void FreeRawDevice(DaxUSBRawDevice*) override {}
  int OpenDevice(DaxUSBDescHandle*, DaxUSBDevice**) override { return DAX_USB_ERROR_NOT_FOUND; }
  void CloseDevice(DaxUSBDevice*) override { Note("close"); }
  int GetDeviceDescriptor(DaxUSBDevice*, DaxUSBDeviceDescriptor** out) override {
    Note("device_descriptor");
    if (descriptorResult < 0) return descriptorResult;
    *out = new DaxUSBDeviceDescriptor(descriptor);
    return 0;
  }
  void FreeDeviceDescriptor(DaxUSBDeviceDescriptor* d) override {
    Note("free_descriptor");
    delete d;
  }
  int GetStringDescriptorAscii(DaxUSBDevice*, uint8_t index, char* text, int size) override {
    Note("string " + std::to_string(index));
    for (int f : failingStrings)
      if (f == index) return DAX_USB_ERROR_PIPE;
    if (index >= strings.size()) return DAX_USB_ERROR_PIPE;
    snprintf(text, static_cast<size_t>(size), "%s", strings[index].c_str());
    return static_cast<int>(strlen(text));
  }
  int GetConfigDescriptor(DaxUSBDevice*, uint8_t, DaxUSBConfigDescriptor**) override { return DAX_USB_ERROR_NOT_FOUND; }
  void FreeConfigDescriptor(DaxUSBConfigDescriptor*) override {}
  int GetConfiguration(DaxUSBDevice*, int* value) override {
    *value = 1;
    return 0;
  }
  int SetConfiguration(DaxUSBDevice*, int value) override {
    return Note("set_configuration " + std::to_string(value)), 0;
  }
  int ClaimInterface(DaxUSBDevice*, int i) override { return Note("claim " + std::to_string(i)), 0; }
  int ReleaseInterface(DaxUSBDevice*, int i) override { return Note("release " + std::to_string(i)), 0; }
  int SetAltInterface(DaxUSBDevice*, int i, int a) override {
    return Note("set_alt " + std::to_string(i) + " " + std::to_string(a)), 0;
  }
  int KernelDriverActive(DaxUSBDevice*, int) override { return 0; }
  int DetachKernelDriver(DaxUSBDevice*, int) override { return 0; }
  int GetMaxTransferSize(DaxUSBDevice*) override { return maxTransferSize; }

  int BulkWrite(DaxUSBDevice*, uint8_t endpoint, const uint8_t* data, int length, unsigned) override {
    int r = length;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!bulkWrites.empty()) {
        r = bulkWrites.front();
        bulkWrites.pop_front();
        if (r > length) r = length;
      }
      calls.push_back("write " + Hex2(endpoint) + " " + std::to_string(length));
      if (r >= 0) written.emplace_back(data, data + r);
    }
    return r;
  }
  int BulkRead(DaxUSBDevice*, uint8_t endpoint, uint8_t* data, int length, unsigned timeout) override {
    return Read(bulkReads, "read " + Hex2(endpoint), data, length, timeout);
  }
  int InterruptRead(DaxUSBDevice*, uint8_t endpoint, uint8_t* data, int length, unsigned timeout) override {
    return Read(interruptReads, "interrupt " + Hex2(endpoint), data, length, timeout);
  }
  int ControlTransfer(DaxUSBDevice*, uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                      uint16_t length, unsigned) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    char line[80];
    snprintf(line, sizeof line, "control %02X %02X %04X %04X %u", type, request, value, index, length);
    calls.push_back(line);
    controlData.emplace_back(data, data + ((type & 0x80) ? 0 : length));
    int r = length;
    if (!controls.empty()) {
      r = controls.front();
      controls.pop_front();
    }
    if ((type & 0x80) && r > 0) {
      std::vector<uint8_t> in = controlIn;
      if (!controlIns.empty()) {
        in = controlIns.front();
        controlIns.pop_front();
      }
      size_t n = in.size() < static_cast<size_t>(r) ? in.size() : static_cast<size_t>(r);
      memset(data, 0, length);
      if (n) memcpy(data, in.data(), n);
    }
    return r;
  }
  int ClearHalt(DaxUSBDevice*, uint8_t endpoint) override { return Note("clear_halt " + Hex2(endpoint)), 0; }
  int ResetEndpoint(DaxUSBDevice*, uint8_t endpoint) override { return Note("reset_endpoint " + Hex2(endpoint)), 0; }
  int ResetDevice(DaxUSBDevice*) override { return Note("reset_device"), 0; }
  int CancelTransfers(DaxUSBDevice*) override { return Note("cancel"), 0; }
  int Stop(DaxUSBDevice*) override { return Note("stop"), 0; }

  static std::string Hex2(unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "%02X", v);
    return b;
  }

 private:
  int Read(std::deque<Answer>& queue, const std::string& name, uint8_t* data, int length, unsigned timeout) {
    std::lock_guard<std::mutex> lock(m_mutex);
    calls.push_back(name + " " + std::to_string(length));
    readLengths.push_back(timeout);
    if (queue.empty()) return DAX_USB_ERROR_TIMEOUT;
    Answer a = queue.front();
    queue.pop_front();
    if (a.bytes.empty()) return a.result;
    if (static_cast<int>(a.bytes.size()) > length) return DAX_USB_ERROR_OVERFLOW;
    memcpy(data, a.bytes.data(), a.bytes.size());
    return static_cast<int>(a.bytes.size());
  }
  void Note(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    calls.push_back(call);
  }
  std::mutex m_mutex;
};

#endif  // DAX_MTP_TEST_SCRIPTED_USB_LIB_H
