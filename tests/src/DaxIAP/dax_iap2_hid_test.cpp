// The HID object of an iAP2 device: the media-remote descriptor parser
// against the fake Apple device's own parser (written from the USB HID
// item format), the report path SetupHID chooses and what each path
// allows, and the reports, starts and stops on an engine linked to a
// scripted device (iAP2 HID) or written to the transport's data ports
// (native HID).

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAP2.h"
#include "DaxIAP2HID.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxMetaNames.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"
#include "transport/DaxIAPTransport.h"

namespace dax_iap_test {
namespace {

// Reads whitespace-separated hex tokens, so "05 0C" gives the bytes 05 and 0C, and an empty text
// gives no bytes. A token that is not hex makes std::stoul throw, and a value above FF would lose
// its upper bits in the cast.
Bytes HidHex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

// Two upper-case digits per byte without separators, the one-line form that FakeParse feeds to the
// fake's parser. The buffer holds the two digits and the terminating zero.
std::string HidHexLine(const Bytes& bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

// The trailing space matters: the cases append more hex text directly, and without it the last
// head byte and the first appended one would merge into one token. The positions expected in the
// log lines count these ten bytes, so the first group starts at position 10.
const char kHidHead[] = "05 0C 09 01 A1 01 15 00 25 01 ";
const Bytes kHidDefault(kDaxIAPDefaultHIDReportDescriptor,
                        kDaxIAPDefaultHIDReportDescriptor + sizeof kDaxIAPDefaultHIDReportDescriptor);

/// The fake Apple device's parser over descriptors: one summary line each
/// ("bits <n> problems <k> <usage>=<byte>:<bit> ...").
std::vector<std::string> FakeParse(const std::vector<Bytes>& descriptors) {
  // A writable array, because mkstemp replaces the X characters in place with the name it creates.
  char path[] = "/tmp/iap2_hid_descriptors_XXXXXX";
  int fd = mkstemp(path);
  // An empty result reports failure: callers compare the number of lines with the number of
  // descriptors before they index into them.
  if (fd < 0) return {};
  std::string text;
  // All descriptors go to one run of the script, one per line, and the answers are matched by
  // position. A thousand random descriptors therefore cost a single Python start.
  for (const Bytes& d : descriptors) text += HidHexLine(d) + "\n";
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  std::vector<std::string> lines;
  std::string command =
      std::string("python3 ") + HEADUNIT_SOURCE_DIR + "/tools/fake_apple_device/iap2_hid.py < " + path;
  // The shell reads its input from the finished file, not from this process, so reading the pipe
  // below cannot deadlock against writing the input. After a short write the script is not run and
  // the result stays empty.
  FILE* pipe = written ? popen(command.c_str(), "r") : nullptr;
  if (pipe) {
    // fgets returns a longer line in pieces, and each piece would count as a line of its own and
    // break the match with the descriptors. The buffer has to stay larger than the longest
    // summary.
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
      std::string s = line;
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      lines.push_back(s);
    }
    // The exit status is not looked at; a script that fails shows up as too few lines. The file
    // may be unlinked only after this wait, because the shell opens it by name.
    pclose(pipe);
  }
  unlink(path);
  return lines;
}

/// The fake's line cut to the usages of the key table, in bit order:
/// "bits <n> <usage>=<byte>:<bit> ...".
std::string FakeKeyTable(const std::string& line) {
  // The line is read word by word: "bits", the number, "problems", its count, then the usages.
  // "bits 8 problems 0 00CD=0:0 00B0=0:1 00B1=0:2" becomes "bits 8 00B0=0:1 00B1=0:2": 00CD has no
  // entry in the key table and drops out, while the positions of the others still show the bit it
  // takes.
  std::istringstream in(line);
  std::string word, bits, out;
  in >> word >> bits >> word >> word;
  out = "bits " + bits;
  while (in >> word) {
    // The first four characters of a word such as "025B=1:5" are the usage; the whole word is
    // copied only when the key table has that usage.
    uint16_t usage = static_cast<uint16_t>(std::stoul(word.substr(0, 4), nullptr, 16));
    for (uint32_t k = 0; k < DaxIAP2HID::kKeyCount; ++k)
      if (DaxIAP2HID::KeyUsage(k) == usage) out += " " + word;
  }
  return out;
}

/// The head unit's table in the same form (after a successful parse).
std::string HeadUnitKeyTable(DaxIAP2HID& hid) {
  // Keys are collected in table order but have to be printed in report order, so they are sorted
  // by their offset in bits. A key at byte 1, bit 2 gets offset 10, which the output below splits
  // again into 1:2.
  std::vector<std::pair<uint32_t, uint32_t>> keys;  // bit offset, key
  for (uint32_t k = 0; k < DaxIAP2HID::kKeyCount; ++k) {
    DaxIAP2HID::KeyRecord r = hid.GetKey(k);
    if (r.present) keys.push_back({r.byte * 8u + r.bit, k});
  }
  std::sort(keys.begin(), keys.end());
  // After a refused descriptor the size is still 0 while key records may already be written. The
  // output is then "bits 0" followed by those keys, which the failure cases below rely on.
  std::string out = "bits " + std::to_string(hid.MediaRemoteReportSize() * 8u);
  char word[32];
  for (const auto& key : keys) {
    snprintf(word, sizeof word, " %04X=%u:%u", DaxIAP2HID::KeyUsage(key.second), key.first / 8, key.first % 8);
    out += word;
  }
  return out;
}

TEST(Iap2HidDescriptorTest, EdgeCasesAgainstTheFakesParser) {
  // Two key bits and six bits of padding make one byte. The descriptor is 27 bytes long: the data
  // group starts at position 10, its 81 is at 18, the padding group starts at 20 and C0 is at 26.
  const Bytes basic = HidHex(std::string(kHidHead) + "75 01 95 02 09 B0 09 B1 81 02 75 01 95 06 81 03 C0");
  // Without C0 the last byte is at position 25, the position the refusal reports.
  Bytes no_end(basic.begin(), basic.end() - 1);
  // Six bytes follow the 26 of no_end, so the two-byte usage item 0A starts at position 30 and has
  // only one of its two data bytes.
  Bytes cut_off = no_end;
  for (uint8_t b : HidHex("75 01 95 01 0A 5B")) cut_off.push_back(b);
  // Nine padding groups of 255 x 255 bits and 7 more, a whole 73154 bytes:
  // more than a 16-bit report size holds (it would wrap to 7618).
  Bytes too_large = HidHex(kHidHead);
  // Eight groups are 520200 bits or 65025 bytes, which still fits in 16 bits; the ninth goes
  // beyond 65535. That group starts at 10 + 8 * 6 = 58 and its 81 item is at 62, the position
  // expected in the log.
  for (int g = 0; g < 9; ++g)
    for (uint8_t x : HidHex("75 FF 95 FF 81 03")) too_large.push_back(x);
  for (uint8_t x : HidHex("75 01 95 07 81 03 C0")) too_large.push_back(x);
  // Each case states the results of both parsers separately, because the fake reads some
  // descriptors without a problem that the head unit refuses, such as the one of exactly 22 bytes.
  const struct {
    const char* name;
    Bytes descriptor;
    VelmoraError result;
    const char* line;  ///< a line the result is logged with ("" none)
    const char* keys;  ///< the head unit's table on success, the key records written on failure
    const char* fake;  ///< what the fake's parser makes of the descriptor
  } kCases[] = {
      {"two keys and padding", basic, DAX_OK, "size=1, name=Remote id=1", "bits 8 00B0=0:0 00B1=0:1",
       "bits 8 problems 0 00B0=0:0 00B1=0:1"},
      {"padding one bit short",
       HidHex(std::string(kHidHead) + "75 01 95 02 09 B0 09 B1 81 02 75 01 95 05 81 03 C0"), DAXERR_INVALID_ARG,
       "Your descriptor contains 0 bytes and 7 bits (should be 1 bytes)", "bits 0 00B0=0:0 00B1=0:1",
       "bits 7 problems 0 00B0=0:0 00B1=0:1"},
      {"13 bits of padding after 3 usages",
       HidHex(std::string(kHidHead) + "75 01 95 03 09 B0 09 B1 09 B5 81 02 75 01 95 0D 81 03 C0"), DAX_OK, "",
       "bits 16 00B0=0:0 00B1=0:1 00B5=0:2", "bits 16 problems 0 00B0=0:0 00B1=0:1 00B5=0:2"},
      {"exactly 22 bytes", HidHex(std::string(kHidHead) + "75 01 95 08 09 B0 0A B1 00 81 02 C0"),
       DAXERR_INVALID_ARG, "for component Remote is too short", "bits 0", "bits 8 problems 0 00B0=0:0 00B1=0:1"},
      {"0xCD takes a bit without a key",
       HidHex(std::string(kHidHead) + "75 01 95 03 09 CD 09 B0 09 B1 81 02 75 01 95 05 81 03 C0"), DAX_OK, "",
       "bits 8 00B0=0:1 00B1=0:2", "bits 8 problems 0 00CD=0:0 00B0=0:1 00B1=0:2"},
      {"a one-byte usage outside the table",
       HidHex(std::string(kHidHead) + "75 01 95 02 09 B0 09 B3 81 02 75 01 95 06 81 03 C0"), DAXERR_INVALID_ARG,
       "Unsupported USAGE (0xb3)", "bits 0 00B0=0:0", "bits 8 problems 0 00B0=0:0 00B3=0:1"},
      {"a two-byte usage outside the table",
       HidHex(std::string(kHidHead) + "75 01 95 02 09 B0 0A 23 02 81 02 75 01 95 06 81 03 C0"), DAXERR_INVALID_ARG,
       "Unsupported USAGE (0x0223)", "bits 0 00B0=0:0", "bits 8 problems 0 00B0=0:0 0223=0:1"},
      {"the first 10 bytes", HidHex("05 01 09 06 A1 01 15 00 25 01 75 01 95 02 09 B0 09 B1 81 02 75 01 95 06 81 03 C0"),
       DAXERR_INVALID_ARG, "contains invalid data in first 10 bytes", "bits 0",
       "bits 8 problems 0 00B0=0:0 00B1=0:1"},
      {"an item cut off at the end", cut_off, DAXERR_INVALID_ARG, "Invalid data at position 30 ",
       "bits 0 00B0=0:0 00B1=0:1", "bits 8 problems 2 00B0=0:0 00B1=0:1"},
      {"a usage after n usages",
       HidHex(std::string(kHidHead) + "75 01 95 02 09 B0 09 B1 09 B5 81 02 75 01 95 06 81 03 C0"),
       DAXERR_INVALID_ARG, "Invalid data at position 18 ", "bits 0 00B0=0:0 00B1=0:1",
       "bits 8 problems 0 00B0=0:0 00B1=0:1"},
      {"no End Collection", no_end, DAXERR_INVALID_ARG, "Invalid data at position 25 ", "bits 0 00B0=0:0 00B1=0:1",
       "bits 8 problems 1 00B0=0:0 00B1=0:1"},
      {"a group without its Report Size",
       HidHex(std::string(kHidHead) + "95 02 75 01 09 B0 09 B1 81 02 75 01 95 06 81 03 C0"), DAXERR_INVALID_ARG,
       "Invalid data at position 10 ", "bits 0", "bits 8 problems 0 00B0=0:0 00B1=0:1"},
      {"a report above 65535 bytes", too_large, DAXERR_INVALID_ARG, "Invalid data at position 62 ", "bits 0",
       "bits 585232 problems 0"},
      {"the project's default media remote", kHidDefault, DAX_OK, "size=2, name=Remote id=1",
       "bits 16 00B0=0:1 00B1=0:2 00B5=0:3 00B6=0:4 00BE=0:5 00CA=0:6 00CB=0:7 00E2=1:0 00E9=1:1 00EA=1:2 00B9=1:3 "
       "00BC=1:4 025B=1:5 025C=1:6 0262=1:7",
       "bits 16 problems 0 00CD=0:0 00B0=0:1 00B1=0:2 00B5=0:3 00B6=0:4 00BE=0:5 00CA=0:6 00CB=0:7 00E2=1:0 "
       "00E9=1:1 00EA=1:2 00B9=1:3 00BC=1:4 025B=1:5 025C=1:6 0262=1:7"},
  };
  std::vector<Bytes> descriptors;
  for (const auto& c : kCases) descriptors.push_back(c.descriptor);
  std::vector<std::string> fake = FakeParse(descriptors);
  // Stops the test here, since the loop indexes the fake's lines by case number.
  ASSERT_EQ(fake.size(), descriptors.size()) << "the fake's parser ran";
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.name);
    LogCapture log;
    // A new object per case is required: once a media remote is stored, a later descriptor is
    // ignored and still returns DAX_OK.
    DaxIAP2HID hid;
    EXPECT_EQ(hid.StoreMediaRemoteDescriptor(c.descriptor.data(), c.descriptor.size(), "Remote", 1), c.result);
    if (c.line[0]) {
      EXPECT_EQ(log.Count(c.line), 1u);
    }
    // Checked for refused descriptors too, where it shows how far the parser got. With a usage too
    // many, B0 and B1 are already recorded when the third usage is refused, but no report size is
    // set.
    EXPECT_EQ(HeadUnitKeyTable(hid), c.keys);
    // A refused descriptor leaves no media remote.
    EXPECT_EQ(hid.MediaRemoteId(), c.result == DAX_OK ? 1 : 0xFFFF);
    EXPECT_EQ(fake[i], c.fake);
    // What both accept, both lay out alike.
    if (c.result == DAX_OK) {
      EXPECT_EQ(FakeKeyTable(fake[i]), HeadUnitKeyTable(hid));
    }
  }
  // Both lines of an incomplete byte.
  LogCapture log;
  DaxIAP2HID hid;
  // Picked by its index in kCases, so a case inserted before "padding one bit short" has to move
  // this index as well. The loop has already checked the result and the other log line of this
  // descriptor.
  const Bytes& short_pad = kCases[1].descriptor;
  hid.StoreMediaRemoteDescriptor(short_pad.data(), short_pad.size(), "Remote", 1);
  EXPECT_EQ(log.Count("Incomplete byte in VELMORA_METANAME_IAP_HID_REPORT_DESCRIPTOR detected"), 1u);
}

TEST(Iap2HidDescriptorTest, TheFirstMediaRemoteWins) {
  const Bytes basic = HidHex(std::string(kHidHead) + "75 01 95 02 09 B0 09 B1 81 02 75 01 95 06 81 03 C0");
  DaxIAP2HID hid;
  ASSERT_EQ(hid.StoreMediaRemoteDescriptor(basic.data(), basic.size(), "First", 3), DAX_OK);
  std::string before = HeadUnitKeyTable(hid);
  // The second descriptor is accepted without an error but changes nothing: the id stays 3 and the
  // keys stay those of the first, although this one would give a two-byte report.
  EXPECT_EQ(hid.StoreMediaRemoteDescriptor(kHidDefault.data(), kHidDefault.size(), "Second", 4), DAX_OK);
  EXPECT_EQ(hid.MediaRemoteId(), 3);
  EXPECT_EQ(HeadUnitKeyTable(hid), before);
}

/// A random descriptor both parsers read alike: data groups of 1-bit
/// fields with one usage per field, padding groups of any size, closed on
/// a byte boundary.
Bytes RandomDescriptor(std::mt19937& random) {
  // The shuffled usages are handed out through next, so each usage of the key table appears at
  // most once in a descriptor and a key cannot get two positions.
  std::vector<uint16_t> usages;
  for (uint32_t k = 0; k < DaxIAP2HID::kKeyCount; ++k) usages.push_back(DaxIAP2HID::KeyUsage(k));
  std::shuffle(usages.begin(), usages.end(), random);
  size_t next = 0;
  Bytes d = HidHex(kHidHead);
  uint32_t bits = 0;
  int groups = 1 + static_cast<int>(random() % 5);
  // Goes on past the chosen number of groups until 24 bytes are there. With the closing C0 the
  // result has at least 25 bytes, above the 22 that the parser still refuses as too short.
  for (int g = 0; g < groups || d.size() < 24; ++g) {
    // Padding is forced once the table's usages are used up. A count of 0 is possible and gives a
    // group that is present in the descriptor but adds no bits.
    if (random() % 3 == 0 || next == usages.size()) {
      uint8_t size = static_cast<uint8_t>(1 + random() % 8), count = static_cast<uint8_t>(random() % 6);
      for (uint8_t b : {uint8_t(0x75), size, uint8_t(0x95), count, uint8_t(0x81), uint8_t(0x03)}) d.push_back(b);
      bits += size * count;
      continue;
    }
    uint8_t count = static_cast<uint8_t>(1 + random() % 6);
    for (uint8_t b : {uint8_t(0x75), uint8_t(0x01), uint8_t(0x95), count}) d.push_back(b);
    for (uint8_t i = 0; i < count; ++i) {
      // While table usages remain, three fields in four take the next one. The others take CD or
      // CF, which occupy a bit without getting a key, so the keys behind them move on by one bit.
      uint16_t usage = next < usages.size() && random() % 4 ? usages[next++] : (random() % 2 ? 0xCD : 0xCF);
      // A usage above FF needs the two-byte item, low byte first: 025B is written 0A 5B 02. One in
      // five of the smaller ones uses the long form too, for instance 0A B0 00, so that both
      // encodings of the same usage are compared.
      if (usage > 0xFF || random() % 5 == 0) {
        for (uint8_t b : {uint8_t(0x0A), uint8_t(usage), uint8_t(usage >> 8)}) d.push_back(b);
      } else {
        d.push_back(0x09);
        d.push_back(static_cast<uint8_t>(usage));
      }
    }
    d.push_back(0x81);
    d.push_back(0x02);
    bits += count;
  }
  // Fills the last byte, because a report with a partial byte is refused. With 13 bits so far, 13
  // % 8 is 5 and a group of 3 padding bits brings the report to 16.
  if (bits % 8)
    for (uint8_t b : {uint8_t(0x75), uint8_t(0x01), uint8_t(0x95), uint8_t(8 - bits % 8), uint8_t(0x81), uint8_t(0x03)})
      d.push_back(b);
  d.push_back(0xC0);
  return d;
}

TEST(Iap2HidDescriptorTest, RandomDescriptorsGiveTheSameBitTableInBothParsers) {
  // The fixed seed repeats the same descriptors in every run with the same standard library;
  // std::shuffle may order them differently in another one.
  std::mt19937 random(4711);
  std::vector<Bytes> descriptors;
  for (int i = 0; i < 1000; ++i) descriptors.push_back(RandomDescriptor(random));
  std::vector<std::string> fake = FakeParse(descriptors);
  ASSERT_EQ(fake.size(), descriptors.size()) << "the fake's parser ran";
  for (size_t i = 0; i < descriptors.size(); ++i) {
    SCOPED_TRACE(HidHexLine(descriptors[i]));
    DaxIAP2HID hid;
    ASSERT_EQ(hid.StoreMediaRemoteDescriptor(descriptors[i].data(), descriptors[i].size(), "Remote", 1), DAX_OK);
    // Position 5 is the first digit after "bits ", so the next space plus one is where "problems"
    // starts. Finding "problems 0" exactly there proves a count of zero; if the text is missing,
    // the two sides differ and the check fails.
    EXPECT_EQ(fake[i].find("problems 0"), fake[i].find(' ', 5) + 1) << fake[i];
    EXPECT_EQ(HeadUnitKeyTable(hid), FakeKeyTable(fake[i]));
  }
}

// ---- the report path ----

/// The HID object on a transport of the scripted wire and an engine linked
/// to the scripted device; pool is the identification pool of both.
struct HidRig {
  // A usb_state of 0 leaves the transport's state parameter unset. The parameter has to be set
  // before Create and SetupHID, which work on the same transport.
  explicit HidRig(uint32_t protocol = 3, uint32_t usb_state = 0) : rig(protocol) {
    if (usb_state) rig.wire->SetU32(CTLI_PARAM_STATE, usb_state);
  }
  // Kept apart from the constructor so that a test can set up the wire first, check the result, or
  // call it again after Delete.
  VelmoraError Create(bool disabled = false) { return hid.Create(&rig.transport, disabled); }
  /// An iAP2 component at index: name, function, the USB ids, a descriptor.
  void Iap2Component(uint32_t index, const char* name, uint32_t function, const Bytes& descriptor) {
    // The index doubles as the component's id on the wire: a component at index 1 is started and
    // reported with id 1. StartHID fails when the product id is missing, as one of the tests shows
    // by removing it.
    rig.pool.Text(DAXMETANAME_IAP_HID_COMPONENT_NAME, index, name)
        .U32(DAXMETANAME_IAP_HID_COMPONENT_FUNCTION, index, function)
        .U32(DAXMETANAME_IAP_HID_VENDOR_ID, index, 0x05AC)
        .U32(DAXMETANAME_IAP_HID_PRODUCT_ID, index, 0x023C);
    rig.pool.pool->AddData(DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, index, descriptor.data(),
                           static_cast<uint32_t>(descriptor.size()));
  }
  /// A native component at index on data port (with the transport
  /// component id of transport_key when not null).
  void NativeComponent(uint32_t index, const char* name, uint32_t function, uint32_t port, const char* transport_key,
                       const Bytes& descriptor) {
    // The data port index is what sets this apart from an iAP2 component; no USB ids are given.
    // Reports for the component go out on that port.
    rig.pool.Text(DAXMETANAME_IAP_HID_COMPONENT_NAME, index, name)
        .U32(DAXMETANAME_IAP_HID_COMPONENT_FUNCTION, index, function)
        .U32(DAXMETANAME_CTLI_DATAPORT_INDEX, index, port);
    if (transport_key) rig.pool.U32(transport_key, index, 7);
    rig.pool.pool->AddData(DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, index, descriptor.data(),
                           static_cast<uint32_t>(descriptor.size()));
  }
  void Messages(bool start_hid, bool start_native_hid) {
    // The two messages are declared in opposite directions: StartHID in the list of messages the
    // accessory sends, StartNativeHID in the list of those it receives. Both have to be in the
    // pool before SetupHID reads it.
    if (start_hid) rig.pool.U32(DAXMETANAME_IAP_SEND_MSGS, 51, DaxIAP2HID::kStartHIDMessage);
    if (start_native_hid) rig.pool.U32(DAXMETANAME_IAP_RECV_MSGS, 21, DaxIAP2HID::kStartNativeHIDMessage);
  }
  void Kinds(const std::vector<uint32_t>& kinds) {
    // The call with 0 is made even for an empty list, so Kinds({}) still differs from not calling
    // OnIdentifyHID at all.
    hid.OnIdentifyHID(0);
    for (uint32_t k : kinds) hid.OnIdentifyHID(k);
  }
  /// The HID messages (0x68xx) the device took since the count first.
  std::vector<Bytes> HidMessages(size_t first = 0) {
    // Byte 4 is the high byte of the message id, behind two start bytes and two length bytes;
    // shorter entries are skipped before it is read. The parameter first counts control messages
    // of every kind, before the filter, and not HID messages.
    std::vector<Bytes> out;
    std::vector<Bytes> all = rig.Control();
    for (size_t i = first; i < all.size(); ++i)
      if (all[i].size() >= 6 && all[i][4] == 0x68) out.push_back(all[i]);
    return out;
  }
  /// Waits until the device took n HID messages in all.
  bool WaitHid(size_t n) {
    // The count runs from the beginning of the connection, so a test with several steps waits for
    // growing totals. Success means at least n messages; that there are no more needs a check of
    // its own.
    return Eventually([&] { return HidMessages().size() >= n; });
  }
  std::vector<std::pair<uint16_t, Bytes>> DataPortSent() {
    // Copies the list under the wire's mutex, so the caller can look at it without the lock.
    std::lock_guard<std::mutex> lock(rig.wire->mutex);
    return rig.wire->dataport_sent;
  }

  // Declared before hid and therefore destroyed after it: the HID object is created on this rig's
  // transport.
  Iap2EngineRig rig;
  DaxIAP2HID hid;
};

Bytes HidReport(uint16_t component, const Bytes& report) {
  // The component id goes into parameter 0 with the high byte first, so component 1 is {0, 1}; the
  // report bytes go into parameter 1 unchanged.
  return Iap2ControlMessage(0x6802, {{0, {uint8_t(component >> 8), uint8_t(component)}}, {1, report}});
}

TEST(Iap2HidSetupTest, TheReportPathByTheInputs) {
  const Bytes basic = HidHex(std::string(kHidHead) + "75 01 95 02 09 B0 09 B1 81 02 75 01 95 06 81 03 C0");
  const char* kUsb = DAXMETANAME_IAP_HID_USBHOST_TRANS_COMP_ID;
  const char* kBt = DAXMETANAME_IAP_HID_BLUETOOTH_TRANS_COMP_ID;
  // Each row is one complete set of inputs to SetupHID. In the expected states 2 is the path over
  // iAP2 messages, 3 the native path over data ports, 1 allows no reports, and 4 is native-capable
  // but falls back to iAP2 because no native media remote was found and StartHID is declared.
  const struct {
    const char* name;
    uint32_t protocol, usb_state;
    bool disabled;
    std::vector<uint32_t> kinds;
    bool start_hid, start_native_hid, native_received;
    const char* native_transport_key;  ///< a native media remote with this transport id key (null: none)
    VelmoraError result;
    uint32_t state;
    const char* line;
  } kCases[] = {
      {"reports disabled", 1, 2, true, {1, 2}, true, true, true, kUsb, DAX_OK, 1, "due to DISABLE_MEDIA_ENGINE flag"},
      {"not native-capable, an iAP2 component", 3, 0, false, {1}, true, true, false, nullptr, DAX_OK, 2,
       "missing transport library support"},
      {"neither message declared", 1, 1, false, {}, false, false, false, nullptr, DAX_OK, 1,
       "Neither StartHID nor StartNativeHID identified"},
      {"USB host HID on a native-capable USB transport", 1, 2, false, {2}, true, true, false, kUsb, DAX_OK, 3, ""},
      {"... without a native media remote, StartHID declared", 1, 2, false, {1, 2}, true, true, false, nullptr,
       DAXERR_NOT_FOUND, 4, "No native Media Remote HID descriptor found"},
      {"... without a native media remote nor StartHID", 1, 2, false, {1, 2}, false, true, false, nullptr,
       DAXERR_NOT_FOUND, 3, "No native Media Remote HID descriptor found"},
      {"StartNativeHID received over Bluetooth", 2, 0, false, {3}, true, true, true, kBt, DAX_OK, 3, ""},
      {"StartNativeHID expected, never received", 2, 0, false, {3}, true, true, false, kBt, DAX_OK, 2,
       "StartNativeHID message not received from iAP device"},
      {"StartHID alone on a USB device-mode transport", 1, 1, false, {}, true, false, false, nullptr, DAX_OK, 2,
       "StartNativeHID message not received from iAP device"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    HidRig r(c.protocol, c.usb_state);
    ASSERT_EQ(r.Create(c.disabled), DAX_OK);
    r.Messages(c.start_hid, c.start_native_hid);
    // Without a native media remote the component is an iAP2 one (no data port).
    if (c.native_transport_key) r.NativeComponent(1, "Remote", 1, 0, c.native_transport_key, basic);
    else r.Iap2Component(1, "Remote", 1, basic);
    r.Kinds(c.kinds);
    // Has to come before SetupHID, which uses it for its choice: the two Bluetooth rows differ in
    // this call and in the kind of component, and end in state 3 with it and in state 2 without
    // it.
    if (c.native_received) r.hid.OnStartNativeHID();
    EXPECT_EQ(r.hid.SetupHID(r.rig.pool.pool), c.result);
    EXPECT_EQ(r.hid.GetState(), c.state);
    if (c.line[0]) {
      EXPECT_EQ(log.Count(c.line), 1u);
    }
    // Only the native path stores the media remote during setup. On the iAP2 paths the id stays
    // 0xFFFF here, because the descriptor is taken when the component is started.
    EXPECT_EQ(r.hid.MediaRemoteId(), c.state == 3 && c.native_transport_key ? 1 : 0xFFFF);
  }
}

TEST(Iap2HidSetupTest, WhatEachStateAllows) {
  const Bytes basic = HidHex(std::string(kHidHead) + "75 01 95 02 09 B0 09 B1 81 02 75 01 95 06 81 03 C0");
  // The order of these values is shared by kOpNames, by the results of each row and by the calls
  // that fill got; a new operation has to be added at the same place in all four.
  enum Op { kPressBefore, kStart, kPress, kRelease, kReport, kStop, kPlayStart, kPlayStop };
  const char* kOpNames[] = {"key before start", "StartHID", "press", "release", "SendHIDReport", "StopHID",
                            "StartPlaybackHID", "StopPlaybackHID"};
  // The value 13 is DAXERR_NOT_AVAILABLE. In states 2 and 4 only the key before StartHID is
  // refused; in state 3 keys work at once while StartHID and StopHID are refused. StopPlaybackHID
  // succeeds in every state, even when nothing was started.
  const struct {
    uint32_t state;
    std::vector<VelmoraError> results;  ///< per Op
    const char* wrong_state_line;
  } kCases[] = {
      {0, {13, 13, 13, 13, 13, 13, 13, 0}, "called in wrong HID state!"},
      {1, {13, 13, 13, 13, 13, 13, 13, 0}, "HID component is in wrong state!"},
      {2, {13, 0, 0, 0, 0, 0, 0, 0}, "No media remote descriptor available!"},
      {3, {0, 13, 0, 0, 0, 13, 0, 0}, "StartHID: called in wrong HID state!"},
      {4, {13, 0, 0, 0, 0, 0, 0, 0}, "No media remote descriptor available!"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("state " + std::to_string(c.state));
    LogCapture log;
    // States 3 and 4 share the same native-capable transport and differ only in the component: a
    // native media remote leads to 3, an iAP2 one to 4.
    HidRig r(c.state == 3 || c.state == 4 ? 1 : 3, c.state == 3 || c.state == 4 ? 2 : 0);
    ASSERT_EQ(r.rig.Create(), DAX_OK);
    ASSERT_EQ(r.Create(), DAX_OK);
    r.Messages(c.state != 1, c.state >= 3);
    if (c.state == 3) r.NativeComponent(1, "Remote", 1, 0, DAXMETANAME_IAP_HID_USBHOST_TRANS_COMP_ID, basic);
    else r.Iap2Component(1, "Remote", 1, basic);
    if (c.state >= 3) r.Kinds({1, 2});
    else if (c.state == 1) r.Kinds({});
    else r.Kinds({1});
    // State 0 is the one before SetupHID, so it is skipped there. The result is not checked
    // because reaching state 4 returns DAXERR_NOT_FOUND; the state itself is asserted next.
    if (c.state != 0) r.hid.SetupHID(r.rig.pool.pool);
    ASSERT_EQ(r.hid.GetState(), c.state);
    DaxIAP2& e = r.rig.engine;
    IDaxPool* pool = r.rig.pool.pool;
    const uint8_t report[1] = {0x00};
    // A braced list evaluates its elements from left to right, which the language guarantees, so
    // the calls run in the order of Op. As arguments of an ordinary function call they could run
    // in any order.
    std::vector<VelmoraError> got = {
        r.hid.KeyUserEvent(e, 1, 1, 0),         r.hid.StartHID(e, "Remote", pool),
        r.hid.KeyUserEvent(e, 1, 1, 0),         r.hid.KeyUserEvent(e, 2, 1, 0),
        r.hid.SendHIDReport(e, "Remote", report, 1, pool), r.hid.StopHID(e, "Remote"),
        r.hid.StartPlaybackHID(e, pool),        r.hid.StopPlaybackHID(e)};
    for (size_t op = 0; op < got.size(); ++op) EXPECT_EQ(got[op], c.results[op]) << kOpNames[op];
    // At least one, because several operations of a row can be refused with the same line.
    EXPECT_GE(log.Count(c.wrong_state_line), 1u);
    if (c.state == 3) {
      // Native reports need no start: both presses, the release and the raw
      // report on data port 0.
      auto sent = r.DataPortSent();
      ASSERT_EQ(sent.size(), 4u);
      EXPECT_EQ(sent[0], std::make_pair(uint16_t(0), Bytes{0x01}));
      EXPECT_EQ(sent[1], std::make_pair(uint16_t(0), Bytes{0x01}));
      EXPECT_EQ(sent[2], std::make_pair(uint16_t(0), Bytes{0x00}));
      EXPECT_TRUE(r.HidMessages().empty());
    }
    if (c.state == 2 || c.state == 4) {
      // StartHID, press, release, the report, StopHID, and the player's start and stop.
      ASSERT_TRUE(r.WaitHid(7));
      // The indexes follow the calls: 0 is StartHID, 1 and 2 the key, 3 the raw report, 4 StopHID,
      // 5 and 6 the player's start and stop. The second stop shows that the player started the
      // remote anew after the client's stop.
      auto hid = r.HidMessages();
      EXPECT_EQ(hid[1], HidReport(1, {0x01}));
      EXPECT_EQ(hid[2], HidReport(1, {0x00}));
      EXPECT_EQ(hid[4], Iap2ControlMessage(0x6803, {{0, {0, 1}}}));
      EXPECT_EQ(hid[6], Iap2ControlMessage(0x6803, {{0, {0, 1}}}));
    }
  }
}

TEST(Iap2HidReportsTest, StartFieldsKeysAndReports) {
  LogCapture log;
  HidRig r;
  ASSERT_EQ(r.rig.Create(), DAX_OK);
  ASSERT_EQ(r.Create(), DAX_OK);
  r.Messages(true, false);
  // Its function is 5 and not the media remote's 1, so it is not held to the key layout: its
  // reports are sent with any length.
  const Bytes pad = HidHex("05 01 09 05 A1 01 75 08 95 02 81 02 C0");
  r.Iap2Component(1, "Remote", 1, kHidDefault);
  r.Iap2Component(2, "Pad", 5, pad);
  r.rig.pool.U32(DAXMETANAME_IAP_HID_L8N_KBD_COUNTRY_CODE, 2, 0x21);
  r.Kinds({1});
  ASSERT_EQ(r.hid.SetupHID(r.rig.pool.pool), DAX_OK);
  DaxIAP2& e = r.rig.engine;
  IDaxPool* pool = r.rig.pool.pool;
  EXPECT_EQ(r.hid.KeyUserEvent(e, 1, 1, 0), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(log.Count("No media remote descriptor available!"), 1u);
  ASSERT_EQ(r.hid.StartHID(e, "Remote", pool), DAX_OK);
  ASSERT_EQ(r.hid.StartHID(e, "Pad", pool), DAX_OK);
  EXPECT_EQ(r.hid.StartHID(e, "Remote", pool), DAX_OK);  // started already: nothing sent
  EXPECT_EQ(r.hid.StartHID(e, "Nobody", pool), DAXERR_INVALID_ARG);
  // The rows depend on each other, since every report carries all keys held at that moment. PLAY
  // is bit 1 of byte 0 and VOLUME_INCREMENT bit 1 of byte 1, so pressing both gives 02 02 and
  // releasing PLAY leaves 00 02.
  const struct {
    uint32_t press, key;
    int32_t argument;
    VelmoraError result;
    Bytes report;  ///< empty: nothing sent
  } kKeys[] = {
      {1, 1, 0, DAX_OK, {0x02, 0x00}},      // PLAY
      {1, 1282, 0, DAX_OK, {0x02, 0x02}},   // VOLUME_INCREMENT beside it
      {2, 1, 0, DAX_OK, {0x00, 0x02}},      // PLAY released
      {0, 1282, 0, DAX_OK, {0x00, 0x00}},   // any other state releases
      {1, 6, -5, DAX_OK, {0x10, 0x00}},     // key 6 below 0: SCAN_PREVIOUS_TRACK
      {2, 6, -5, DAX_OK, {0x00, 0x00}},
      {1, 6, 0, DAX_OK, {0x04, 0x00}},      // key 6 with 0: PAUSE
      {2, 6, 0, DAX_OK, {0x00, 0x00}},
      {1, 6, 3, DAX_OK, {0x08, 0x00}},      // above 0: SCAN_NEXT_TRACK
      {2, 6, 3, DAX_OK, {0x00, 0x00}},
      {1, 1363, 0, DAX_OK, {0x00, 0x80}},   // ADD_TO_CART
      {2, 1363, 0, DAX_OK, {0x00, 0x00}},
      {1, 2, 0, DAXERR_NOT_FOUND, {}},      // no key of that code
  };
  ASSERT_TRUE(r.WaitHid(2));
  // Taken after both StartHID messages have arrived; otherwise a late one would be counted among
  // the reports compared below.
  size_t base = r.HidMessages().size();
  std::vector<Bytes> want;
  for (const auto& k : kKeys) {
    SCOPED_TRACE(std::to_string(k.key) + " " + std::to_string(k.argument));
    EXPECT_EQ(r.hid.KeyUserEvent(e, k.press, k.key, k.argument), k.result);
    if (!k.report.empty()) want.push_back(HidReport(1, k.report));
  }
  EXPECT_EQ(log.Count("Invalid or undefined key pressed!"), 1u);
  // The audiobook speeds: one tap of each tracking key.
  for (int32_t speed : {1000, 1500, 500}) EXPECT_EQ(r.hid.SetAudiobookSpeed(e, speed), DAX_OK);
  // The three speeds press bits 5, 6 and 7 of byte 0 in this order, which the default descriptor
  // gives to the usages BE, CA and CB. Each tap is a press and a release at once, so no key stays
  // held.
  for (uint8_t bit : {0x20, 0x40, 0x80}) {
    want.push_back(HidReport(1, {bit, 0x00}));
    want.push_back(HidReport(1, {0x00, 0x00}));
  }
  // Reports of the media remote must have its size; others go as they are.
  const uint8_t three[3] = {1, 2, 3};
  EXPECT_EQ(r.hid.SendHIDReport(e, "Remote", three, 3, pool), DAXERR_INVALID_ARG);
  EXPECT_EQ(log.Count("Wrong HID descriptor size detected!"), 1u);
  EXPECT_EQ(r.hid.SendHIDReport(e, "Pad", three, 3, pool), DAX_OK);
  want.push_back(HidReport(2, {1, 2, 3}));
  // A given report replaces the stored one; held keys are added to it.
  const uint8_t stored[2] = {0x00, 0x01};
  // PLAY is still held when the raw report follows: the given 00 01 combined with the held 02 00
  // goes out as 02 01.
  EXPECT_EQ(r.hid.KeyUserEvent(e, 1, 1, 0), DAX_OK);
  want.push_back(HidReport(1, {0x02, 0x00}));
  EXPECT_EQ(r.hid.SendHIDReport(e, "Remote", stored, 2, pool), DAX_OK);
  want.push_back(HidReport(1, {0x02, 0x01}));
  ASSERT_TRUE(r.WaitHid(base + want.size()));
  std::vector<Bytes> hid = r.HidMessages();
  // StartHID of both: ids, the country code only for the pad, the descriptors.
  ASSERT_EQ(base, 2u);
  EXPECT_EQ(hid[0], Iap2ControlMessage(0x6800, {{0, {0, 1}}, {1, {0x05, 0xAC}}, {2, {0x02, 0x3C}}, {4, kHidDefault}}));
  EXPECT_EQ(hid[1],
            Iap2ControlMessage(0x6800, {{0, {0, 2}}, {1, {0x05, 0xAC}}, {2, {0x02, 0x3C}}, {3, {0x21}}, {4, pad}}));
  // Compares the whole sequence, so a missing, additional or reordered report fails here even if
  // each single one is valid.
  EXPECT_EQ(std::vector<Bytes>(hid.begin() + base, hid.end()), want);
}

TEST(Iap2HidReportsTest, TheMediaRemoteStaysWhileEitherHolderHoldsIt) {
  HidRig r;
  ASSERT_EQ(r.rig.Create(), DAX_OK);
  ASSERT_EQ(r.Create(), DAX_OK);
  r.Messages(true, false);
  r.Iap2Component(1, "Remote", 1, kHidDefault);
  r.Iap2Component(2, "Pad", 5, HidHex("05 01 09 05 A1 01 75 08 95 02 81 02 C0"));
  r.Kinds({1});
  ASSERT_EQ(r.hid.SetupHID(r.rig.pool.pool), DAX_OK);
  DaxIAP2& e = r.rig.engine;
  IDaxPool* pool = r.rig.pool.pool;
  const Bytes stop = Iap2ControlMessage(0x6803, {{0, {0, 1}}});
  // A player holds it: the client's StopHID sends nothing, the player's stop sends StopHID.
  ASSERT_EQ(r.hid.StartPlaybackHID(e, pool), DAX_OK);
  ASSERT_EQ(r.hid.StartHID(e, "Remote", pool), DAX_OK);  // already started: nothing sent
  EXPECT_EQ(r.hid.StopHID(e, "Remote"), DAX_OK);
  // StopHID succeeds for the client but only gives up its own hold; the player's hold keeps the
  // component started until StopPlaybackHID.
  EXPECT_TRUE(r.hid.IsStarted(1));
  ASSERT_EQ(r.hid.StopPlaybackHID(e), DAX_OK);
  EXPECT_FALSE(r.hid.IsStarted(1));
  ASSERT_TRUE(r.WaitHid(2));
  // Exactly one start and one stop: the StartHID of the second holder and the first of the two
  // stops put nothing on the wire.
  EXPECT_EQ(r.HidMessages().size(), 2u);
  EXPECT_EQ(r.HidMessages()[1], stop);
  // The client holds it: the player's stop leaves it, the client's sends StopHID.
  ASSERT_EQ(r.hid.StartHID(e, "Remote", pool), DAX_OK);
  ASSERT_EQ(r.hid.StartPlaybackHID(e, pool), DAX_OK);
  EXPECT_EQ(r.hid.StopPlaybackHID(e), DAX_OK);
  EXPECT_TRUE(r.hid.IsStarted(1));
  EXPECT_EQ(r.hid.StopHID(e, "Remote"), DAX_OK);
  ASSERT_TRUE(r.WaitHid(4));
  EXPECT_EQ(r.HidMessages()[3], stop);
  // A StartHID that failed holds nothing: the player's detach stops the
  // media remote it started.
  r.rig.pool.pool->RemoveItem(DAXMETANAME_IAP_HID_PRODUCT_ID, 1);
  // Fails because the product id is gone. If this attempt still counted as a hold by the client,
  // the player's stop below would leave the remote started and the sixth message would not come.
  EXPECT_EQ(r.hid.StartHID(e, "Remote", pool), DAXERR_INVALID_ARG);
  r.rig.pool.U32(DAXMETANAME_IAP_HID_PRODUCT_ID, 1, 0x023C);
  ASSERT_EQ(r.hid.StartPlaybackHID(e, pool), DAX_OK);
  ASSERT_EQ(r.hid.StopPlaybackHID(e), DAX_OK);
  ASSERT_TRUE(r.WaitHid(6));
  EXPECT_EQ(r.HidMessages()[5], stop);
  EXPECT_FALSE(r.hid.IsStarted(1));
}

TEST(Iap2HidNativeTest, ReportsOnTheDataPortsAndAShortWrite) {
  LogCapture log;
  HidRig r(2);  // Bluetooth: native-capable
  ASSERT_EQ(r.rig.Create(), DAX_OK);
  ASSERT_EQ(r.Create(), DAX_OK);
  r.Messages(true, true);
  r.NativeComponent(1, "Remote", 1, 4, DAXMETANAME_IAP_HID_BLUETOOTH_TRANS_COMP_ID, kHidDefault);
  r.NativeComponent(2, "Pad", 5, 5, nullptr, HidHex("05 01 09 05 A1 01 75 08 95 02 81 02 C0"));
  r.Kinds({3});
  r.hid.OnStartNativeHID();
  ASSERT_EQ(r.hid.SetupHID(r.rig.pool.pool), DAX_OK);
  ASSERT_EQ(r.hid.GetState(), 3u);
  DaxIAP2& e = r.rig.engine;
  IDaxPool* pool = r.rig.pool.pool;
  EXPECT_EQ(r.hid.KeyUserEvent(e, 1, 1, 0), DAX_OK);
  const uint8_t pad[2] = {7, 9};
  EXPECT_EQ(r.hid.SendHIDReport(e, "Pad", pad, 2, pool), DAX_OK);
  {
    // The limits are shared with the wire, hence its mutex. The lock ends with this block, before
    // the next key event sends.
    std::lock_guard<std::mutex> lock(r.rig.wire->mutex);
    r.rig.wire->dataport_limits = {2, 2, 1};  // the third send moves one byte of two
  }
  // A short write is an error for the caller, with a code of its own, although part of the report
  // has already left.
  EXPECT_EQ(r.hid.KeyUserEvent(e, 2, 1, 0), 55);
  EXPECT_EQ(log.Count("Native HID report was not sent completely"), 1u);
  {
    std::lock_guard<std::mutex> lock(r.rig.wire->mutex);
    r.rig.wire->dataport_error = 30;
  }
  // The transport's error code is handed back unchanged.
  EXPECT_EQ(r.hid.KeyUserEvent(e, 1, 1, 0), 30);
  EXPECT_EQ(log.Count("Error sending native HID report"), 1u);
  auto sent = r.DataPortSent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], std::make_pair(uint16_t(4), Bytes{0x02, 0x00}));
  EXPECT_EQ(sent[1], std::make_pair(uint16_t(5), Bytes{7, 9}));
  // The release was 00 00, but only the byte that moved is recorded. The send that failed with 30
  // adds no entry, so three are left of the four.
  EXPECT_EQ(sent[2], std::make_pair(uint16_t(4), Bytes{0x00}));
  EXPECT_EQ(r.hid.StartHID(e, "Remote", pool), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(r.hid.StopHID(e, "Remote"), DAXERR_NOT_AVAILABLE);
  EXPECT_TRUE(r.HidMessages().empty());
}

TEST(Iap2HidLifeTest, CreateTwiceDeleteAndAfter) {
  HidRig r;
  // The rig's engine is not created in this test: Create, Delete and the refused calls do not
  // depend on it.
  ASSERT_EQ(r.Create(), DAX_OK);
  EXPECT_EQ(r.Create(), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(r.hid.Delete(), DAX_OK);
  EXPECT_EQ(r.hid.Delete(), DAX_OK);
  // Delete leaves state 1, in which setup and keys are refused, and calling it again is harmless.
  // A new Create returns to state 0, where SetupHID has yet to choose a path.
  EXPECT_EQ(r.hid.GetState(), 1u);
  EXPECT_EQ(r.hid.SetupHID(r.rig.pool.pool), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(r.hid.KeyUserEvent(r.rig.engine, 1, 1, 0), DAXERR_NOT_AVAILABLE);
  // A second life after Delete.
  ASSERT_EQ(r.Create(), DAX_OK);
  EXPECT_EQ(r.hid.GetState(), 0u);
}

TEST(Iap2HidRaceTest, KeyEventsFromTwoThreads) {
  HidRig r;
  ASSERT_EQ(r.rig.Create(), DAX_OK);
  ASSERT_EQ(r.Create(), DAX_OK);
  r.Messages(true, false);
  r.Iap2Component(1, "Remote", 1, kHidDefault);
  r.Kinds({1});
  ASSERT_EQ(r.hid.SetupHID(r.rig.pool.pool), DAX_OK);
  DaxIAP2& e = r.rig.engine;
  ASSERT_EQ(r.hid.StartPlaybackHID(e, r.rig.pool.pool), DAX_OK);
  constexpr int kRounds = 50;
  // Each thread presses and releases only its own key, but both change the same stored report. An
  // update lost between them would show as a wrong report or a key left down at the end.
  std::thread volume([&] {
    for (int i = 0; i < kRounds; ++i) {
      r.hid.KeyUserEvent(e, 1, 1282, 0);
      r.hid.KeyUserEvent(e, 2, 1282, 0);
    }
  });
  std::thread play([&] {
    for (int i = 0; i < kRounds; ++i) {
      r.hid.KeyUserEvent(e, 1, 1, 0);
      r.hid.KeyUserEvent(e, 2, 1, 0);
      // Reads a key record while the other thread sends, so that the reading path takes part in
      // the race as well.
      r.hid.GetKey(DaxIAP2HID::kPlay);
    }
  });
  volume.join();
  play.join();
  ASSERT_TRUE(r.WaitHid(1 + 4 * kRounds));
  // Every report is one of the four states the two keys can be in, and the
  // last leaves both released.
  std::vector<Bytes> hid = r.HidMessages();
  // Byte 0 is 02 while PLAY is down and byte 1 is 02 while the volume key is down. Index 0 is
  // skipped below because it is the StartHID message; 200 reports follow it.
  const std::set<Bytes> allowed = {HidReport(1, {0, 0}), HidReport(1, {2, 0}), HidReport(1, {0, 2}),
                                    HidReport(1, {2, 2})};
  for (size_t i = 1; i < hid.size(); ++i) EXPECT_EQ(allowed.count(hid[i]), 1u);
  // Holds only if the reports leave in the order in which the stored state changed: whichever
  // thread releases last then sends a report with both keys up.
  EXPECT_EQ(hid.back(), HidReport(1, {0, 0}));
  EXPECT_EQ(r.hid.StopPlaybackHID(e), DAX_OK);
}

}  // namespace
}  // namespace dax_iap_test
