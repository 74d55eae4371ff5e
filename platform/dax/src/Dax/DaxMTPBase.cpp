// The stand-in's MTP helpers: configuration detection, the device list and
// the system UUID.
#include "DaxMTPBase.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "DaxClassFactory.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"

namespace {

int MtpBaseHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, dashes anywhere ignored, into 16 bytes.
bool MtpBaseParseUuid(const char* text, uint8_t out[16]) {
  // Counts digits, not characters. An even digit sets the high half of a byte and the next one
  // fills the low half: "4f" gives 0x40, then 0x4F. A failed parse can leave out partly written,
  // so callers clear it.
  int n = 0;
  // Stops at a newline because fgets leaves it on the line read from the machine-id file.
  for (const char* p = text; *p && *p != '\n'; ++p) {
    if (*p == '-') continue;
    int d = MtpBaseHexDigit(*p);
    if (d < 0 || n >= 32) return false;
    if (n % 2 == 0)
      out[n / 2] = static_cast<uint8_t>(d << 4);
    else
      out[n / 2] = static_cast<uint8_t>(out[n / 2] | d);
    ++n;
  }
  return n == 32;
}

// A checked decimal or 0x-hexadecimal number up to max.
bool MtpBaseNumber(const std::string& text, unsigned long max, unsigned long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text.c_str(), &end, 0);
  // errno catches overflow and *end catches trailing text. The minus sign needs its own test,
  // since strtoul accepts it and wraps the value.
  if (errno || !end || *end || v > max || text[0] == '-') return false;
  *out = v;
  return true;
}

}  // namespace

void DaxMTPBase::InitPTPConfig(DaxPTPConfig* config) {
  if (config) memset(config, 0, sizeof *config);
}

// Picks the first interface setting that looks like MTP and has a bulk IN, a bulk OUT and an
// interrupt IN endpoint. *config is written only on success.
bool DaxMTPBase::DetectCompatibleMTPConfig(IDaxUSBLib* lib, DaxUSBDevice* device, const DaxUSBRawDevice* raw,
                                           const DaxUSBConfigDescriptor* configuration,
                                           const DaxMTPDevAttrs* attributes, DaxPTPConfig* config) {
  (void)raw;
  (void)attributes;
  if (!configuration || !config) return false;
  for (uint32_t i = 0; i < configuration->settingCount; ++i) {
    const DaxUSBInterfaceDescriptor& s = configuration->settings[i];
    // Class 6, subclass 1, protocol 1 is the USB still image class and is accepted directly. A
    // vendor-specific interface (0xFF) counts only if its string descriptor reads exactly "MTP",
    // which needs lib and device.
    bool still = s.bInterfaceClass == 6 && s.bInterfaceSubClass == 1 && s.bInterfaceProtocol == 1;
    if (!still && s.bInterfaceClass == 0xFF && s.iInterface && lib && device) {
      char text[64];
      still = lib->GetStringDescriptorAscii(device, s.iInterface, text, sizeof text) >= 0 && strcmp(text, "MTP") == 0;
    }
    if (!still) continue;
    DaxPTPConfig c;
    InitPTPConfig(&c);
    for (uint8_t e = 0; e < s.bNumEndpoints; ++e) {
      const DaxUSBEndpointDescriptor& ep = s.endpoints[e];
      // The low two bits give the transfer type, 2 for bulk and 3 for interrupt, and bit 7 of the
      // address marks IN: 0x81 is endpoint 1, IN.
      uint8_t type = ep.bmAttributes & 3;
      bool in = (ep.bEndpointAddress & 0x80) != 0;
      // Zero means not seen yet, which is why c is cleared first. The first endpoint of each kind
      // is kept.
      if (type == 2 && in && !c.bulkIn) {
        c.bulkIn = ep.bEndpointAddress;
        c.bulkInMaxPacket = ep.wMaxPacketSize;
      } else if (type == 2 && !in && !c.bulkOut) {
        c.bulkOut = ep.bEndpointAddress;
        c.bulkOutMaxPacket = ep.wMaxPacketSize;
      } else if (type == 3 && in && !c.interrupt) {
        c.interrupt = ep.bEndpointAddress;
        c.interruptMaxPacket = ep.wMaxPacketSize;
      }
    }
    // An incomplete setting is passed over, and the search goes on with the next one.
    if (!c.bulkIn || !c.bulkOut || !c.interrupt) continue;
    c.configValue = configuration->bConfigurationValue;
    c.interfaceNumber = s.bInterfaceNumber;
    c.alternateSetting = s.bAlternateSetting;
    *config = c;
    return true;
  }
  return false;
}

// Returns DAX_OK even when the option, the file or a matching line is absent; the caller must
// check attributes->found. The ids are filled in either way, and the first matching line ends the
// search.
VelmoraError DaxMTPDeviceList::Lookup(uint16_t vid, uint16_t pid, DaxMTPDevAttrs* attributes) {
  if (!attributes) return DAXERR_INVALID_ARG;
  memset(attributes, 0, sizeof *attributes);
  attributes->idVendor = vid;
  attributes->idProduct = pid;
  DaxString path;
  IDaxOptions* options = g_class_factory.Options();
  if (!options || options->GetOption(DAXOPTION_MTP_DEVICE_LIST, &path) != DAX_OK || path.empty()) return DAX_OK;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return DAX_OK;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    // A line looks like "1234:abcd flags=0x10 open_ms=5000", with '#' starting a comment.
    std::string text(line);
    size_t hash = text.find('#');
    if (hash != std::string::npos) text.erase(hash);
    char* save = nullptr;
    char* word = strtok_r(&text[0], " \t\r\n", &save);
    if (!word) continue;
    std::string id(word);
    size_t colon = id.find(':');
    unsigned long v = 0, p = 0;
    // The ids are written without a prefix, so "0x" is put in front to have them read as
    // hexadecimal.
    if (colon == std::string::npos || !MtpBaseNumber("0x" + id.substr(0, colon), 0xFFFF, &v) ||
        !MtpBaseNumber("0x" + id.substr(colon + 1), 0xFFFF, &p) || v != vid || p != pid)
      continue;
    DaxMTPDevAttrs found = *attributes;
    found.found = true;
    while ((word = strtok_r(nullptr, " \t\r\n", &save))) {
      std::string kv(word);
      size_t eq = kv.find('=');
      unsigned long n = 0;
      // A setting without '=' or with a bad number is skipped without an error, and so is an
      // unknown key; the rest of the line still counts.
      if (eq == std::string::npos || !MtpBaseNumber(kv.substr(eq + 1), 0xFFFFFFFFul, &n)) continue;
      std::string key = kv.substr(0, eq);
      if (key == "flags")
        found.flags = static_cast<uint32_t>(n);
      else if (key == "long_ms")
        found.longTimeoutMs = static_cast<uint32_t>(n);
      else if (key == "short_ms")
        found.shortTimeoutMs = static_cast<uint32_t>(n);
      else if (key == "open_ms")
        found.openTimeoutMs = static_cast<uint32_t>(n);
    }
    *attributes = found;
    break;
  }
  fclose(f);
  return DAX_OK;
}

DaxUUID::DaxUUID() { memset(bytes, 0, sizeof bytes); }

// All zeros stands for no UUID, which is what getSystemUUID returns when it finds none.
bool DaxUUID::isNull() const {
  for (uint8_t b : bytes)
    if (b) return false;
  return true;
}

// Writes upper-case digits in groups of 8-4-4-4-12, whatever dashes the parsed text had.
VelmoraError DaxUUID::toString(DaxString* out) const {
  if (!out) return DAXERR_INVALID_ARG;
  const uint8_t* b = bytes;
  return out->format("%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3],
                     b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

VelmoraError DaxUUIDGenerator::Create() { return DAX_OK; }

// The option goes before /etc/machine-id. An option that is set but does not parse gives the null
// UUID and does not fall back to the file.
DaxUUID DaxUUIDGenerator::getSystemUUID(int kind) {
  (void)kind;
  DaxUUID uuid;
  DaxString text;
  IDaxOptions* options = g_class_factory.Options();
  if (options && options->GetOption(DAXOPTION_SYSTEM_UUID, &text) == DAX_OK && !text.empty()) {
    // Clears the bytes a failed parse may have filled before it stopped.
    if (!MtpBaseParseUuid(text.c_str(), uuid.bytes)) memset(uuid.bytes, 0, sizeof uuid.bytes);
    return uuid;
  }
  FILE* f = fopen("/etc/machine-id", "r");
  if (f) {
    char line[128];
    if (fgets(line, sizeof line, f) && !MtpBaseParseUuid(line, uuid.bytes)) memset(uuid.bytes, 0, sizeof uuid.bytes);
    fclose(f);
  }
  return uuid;
}
