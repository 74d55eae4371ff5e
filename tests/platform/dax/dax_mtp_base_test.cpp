// The engine's MTP helpers: the device attributes list read from the file
// the option names, the system UUID from the option or the machine id, and
// the choice of an MTP interface among a configuration's settings.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <cstring>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxMTPBase.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"

namespace {

TEST(DaxMTPDeviceListTest, LookupFillsTheIdsAndOnlyListedDevicesAttributes) {
  // A writable array, because mkstemp replaces the six X characters with the name it chose.
  char pattern[] = "/tmp/mtp_device_list_XXXXXX";
  int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The inner scope closes the stream, so the list is flushed to disk before Lookup reads it.
    std::ofstream list(pattern);
    // Ids are hex without a prefix, in either case, while values may be hex with 0x or decimal:
    // flags=16 is found as 0x10. A # starts a comment, also after the values. The entry without a
    // product id is dropped, not read as product 0, as the 091E:0000 row shows.
    list << "# vendor:product and what the plug-in keeps of it\n"
            "04e8:6860 flags=0x30 long_ms=60000 short_ms=5000 open_ms=12000\n"
            "\n"
            "1D6B:0104 flags=16   # decimal as well\n"
            "zz:0104 flags=1\n"
            "091e: flags=2\n"
            "0bb4:0c02 flags=-1 long_ms=x open_ms=70000\n";
  }
  // These options belong to the global class factory, not to this test, so each case sets the
  // option it relies on before looking anything up.
  IDaxOptions* options = g_class_factory.Options();
  ASSERT_EQ(options->SetOption(DAXOPTION_MTP_DEVICE_LIST, pattern), DAX_OK);
  const struct {
    uint16_t vid, pid;
    bool found;
    uint32_t flags, longMs, shortMs, openMs;
  } kCases[] = {
      {0x04E8, 0x6860, true, 0x30, 60000, 5000, 12000},
      {0x1D6B, 0x0104, true, 0x10, 0, 0, 0},
      {0x04E8, 0x6861, false, 0, 0, 0, 0},
      {0x091E, 0x0000, false, 0, 0, 0, 0},
      // Values that do not read are left out; the device is still listed.
      {0x0BB4, 0x0C02, true, 0, 0, 0, 70000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vid << ":" << c.pid);
    DaxMTPDevAttrs a;
    // Filling with a non-zero pattern first proves that Lookup writes each field checked below,
    // including the zeros for an unlisted device.
    memset(&a, 0xAB, sizeof a);
    // An unlisted device is not an error: the call still returns DAX_OK, and the found field tells
    // the difference.
    ASSERT_EQ(DaxMTPDeviceList::Lookup(c.vid, c.pid, &a), DAX_OK);
    EXPECT_EQ(a.idVendor, c.vid);
    EXPECT_EQ(a.idProduct, c.pid);
    EXPECT_EQ(a.found, c.found);
    EXPECT_EQ(a.flags, c.flags);
    EXPECT_EQ(a.longTimeoutMs, c.longMs);
    EXPECT_EQ(a.shortTimeoutMs, c.shortMs);
    EXPECT_EQ(a.openTimeoutMs, c.openMs);
  }
  EXPECT_EQ(DaxMTPDeviceList::Lookup(1, 2, nullptr), DAXERR_INVALID_ARG);
  // No such file, or no option: nothing is listed, the ids are filled.
  unlink(pattern);
  // The cast gives both list elements the type const char*; with char* beside const char* the
  // list's element type could not be deduced.
  for (const char* path : {static_cast<const char*>(pattern), ""}) {
    ASSERT_EQ(options->SetOption(DAXOPTION_MTP_DEVICE_LIST, path), DAX_OK);
    DaxMTPDevAttrs a;
    ASSERT_EQ(DaxMTPDeviceList::Lookup(0x04E8, 0x6860, &a), DAX_OK);
    EXPECT_FALSE(a.found);
    EXPECT_EQ(a.idVendor, 0x04E8);
    EXPECT_EQ(a.flags, 0u);
  }
}

TEST(DaxUUIDTest, SystemUuidFromTheOptionElseTheMachineId) {
  IDaxOptions* options = g_class_factory.Options();
  DaxUUIDGenerator generator;
  ASSERT_EQ(generator.Create(), DAX_OK);
  const struct {
    const char* option;
    const char* text;  // "" for all zero
  } kCases[] = {
      {"0123456789abcdef0123456789ABCDEF", "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"01234567-89ab-cdef-0123-456789abcdef", "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"0123456789abcdef", ""},
      {"0123456789abcdef0123456789ABCDEF00", ""},
      {"0123456789abcdefg123456789ABCDEF", ""},
  };
  // The option must hold 32 hex digits, with or without the hyphens, and the text comes back in
  // upper case. Rows with 16 digits, 34 digits or a g among the 32 expect the null UUID: a
  // malformed option is not replaced by the machine id.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.option);
    ASSERT_EQ(options->SetOption(DAXOPTION_SYSTEM_UUID, c.option), DAX_OK);
    DaxUUID uuid = generator.getSystemUUID(0);
    EXPECT_EQ(uuid.isNull(), *c.text == '\0');
    if (*c.text) {
      DaxString text;
      ASSERT_EQ(uuid.toString(&text), DAX_OK);
      EXPECT_STREQ(text.c_str(), c.text);
    }
  }
  // Without the option: the machine id, 8-4-4-4-12 in upper case.
  ASSERT_EQ(options->SetOption(DAXOPTION_SYSTEM_UUID, ""), DAX_OK);
  std::string machine;
  // If the file can't be opened, the string stays empty and the size check below expects a null
  // UUID. The same goes for an id of another length, so the test also passes on hosts without a
  // usable machine id.
  std::ifstream("/etc/machine-id") >> machine;
  DaxUUID uuid = generator.getSystemUUID(0);
  if (machine.size() != 32) {
    EXPECT_TRUE(uuid.isNull());
    return;
  }
  std::string expected;
  for (size_t i = 0; i < machine.size(); ++i) {
    // Hyphens go in before digits 8, 12, 16 and 20, which splits 32 digits into groups of 8, 4, 4,
    // 4 and 12.
    if (i == 8 || i == 12 || i == 16 || i == 20) expected += '-';
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    expected += static_cast<char>(toupper(static_cast<unsigned char>(machine[i])));
  }
  DaxString text;
  ASSERT_EQ(uuid.toString(&text), DAX_OK);
  EXPECT_EQ(std::string(text.c_str()), expected);
}

// An interface setting with the given class and endpoints.
DaxUSBInterfaceDescriptor MtpBaseSetting(uint8_t number, uint8_t alternate, uint8_t cls, uint8_t subclass,
                                         uint8_t protocol, std::initializer_list<DaxUSBEndpointDescriptor> eps) {
  DaxUSBInterfaceDescriptor s;
  // Clearing the struct also sets bNumEndpoints to 0, which the loop below relies on.
  memset(&s, 0, sizeof s);
  s.bInterfaceNumber = number;
  s.bAlternateSetting = alternate;
  s.bInterfaceClass = cls;
  s.bInterfaceSubClass = subclass;
  s.bInterfaceProtocol = protocol;
  // bNumEndpoints is both the next free index and the final count, so the two can't drift apart.
  // The list passed in has to fit the endpoints array.
  for (const DaxUSBEndpointDescriptor& e : eps) s.endpoints[s.bNumEndpoints++] = e;
  return s;
}

TEST(DaxMTPBaseTest, CompatibleConfigurationNeedsTheClassAndThreeEndpoints) {
  // Address, attributes, maximum packet size, interval. Bit 7 of the address marks the IN
  // direction (0x81 is endpoint 1 IN), and the attributes are 2 for bulk and 3 for interrupt.
  const DaxUSBEndpointDescriptor in = {0x81, 2, 512, 0}, out = {0x02, 2, 512, 0}, event = {0x83, 3, 64, 6};
  const DaxUSBEndpointDescriptor otherIn = {0x84, 2, 512, 0};
  // A match needs class 6, subclass 1, protocol 1 and all three endpoints: bulk IN, bulk OUT and
  // interrupt. The mass storage setting is passed over although it has both bulk endpoints. Where
  // a setting has two bulk-IN endpoints, the first in descriptor order wins, so 0x84 is expected
  // ahead of 0x81.
  const struct {
    const char* name;
    std::vector<DaxUSBInterfaceDescriptor> settings;
    bool found;
    uint8_t interface, alternate, bulkIn;
  } kCases[] = {
      {"still image 6/1/1", {MtpBaseSetting(0, 0, 6, 1, 1, {in, out, event})}, true, 0, 0, 0x81},
      {"after a mass storage interface",
       {MtpBaseSetting(0, 0, 8, 6, 0x50, {otherIn, out}), MtpBaseSetting(1, 0, 6, 1, 1, {in, out, event})},
       true,
       1,
       0,
       0x81},
      {"the first bulk-IN of the setting",
       {MtpBaseSetting(2, 1, 6, 1, 1, {otherIn, in, out, event})},
       true,
       2,
       1,
       0x84},
      {"no interrupt endpoint", {MtpBaseSetting(0, 0, 6, 1, 1, {in, out})}, false, 0, 0, 0},
      {"another protocol", {MtpBaseSetting(0, 0, 6, 1, 2, {in, out, event})}, false, 0, 0, 0},
      // A vendor class needs its interface string read from the device.
      {"vendor class without a device", {MtpBaseSetting(0, 0, 0xFF, 0xFF, 0, {in, out, event})}, false, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<DaxUSBInterfaceDescriptor> settings = c.settings;
    DaxUSBConfigDescriptor configuration;
    memset(&configuration, 0, sizeof configuration);
    configuration.bConfigurationValue = 3;
    configuration.settingCount = static_cast<uint32_t>(settings.size());
    // The configuration only points into this vector, which therefore has to outlive the detection
    // call.
    configuration.settings = settings.data();
    DaxPTPConfig config;
    // A non-zero fill, so that a field detection forgets to set can't pass for a correct 0, such
    // as interface 0 in the first row.
    memset(&config, 0xEE, sizeof config);
    // No device is passed: the choice is made from the descriptors alone, which is why the vendor
    // class row can't match.
    bool found = DaxMTPBase::DetectCompatibleMTPConfig(nullptr, nullptr, nullptr, &configuration, nullptr, &config);
    EXPECT_EQ(found, c.found);
    // Without a match the contents of config are not checked, so callers should go by the return
    // value alone.
    if (!found) continue;
    EXPECT_EQ(config.configValue, 3);
    EXPECT_EQ(config.interfaceNumber, c.interface);
    EXPECT_EQ(config.alternateSetting, c.alternate);
    EXPECT_EQ(config.bulkIn, c.bulkIn);
    EXPECT_EQ(config.bulkOut, 0x02);
    EXPECT_EQ(config.interrupt, 0x83);
    EXPECT_EQ(config.interruptMaxPacket, 64);
  }
  DaxPTPConfig empty;
  // Starts from 0xEE bytes, so the zeros below can only come from InitPTPConfig.
  memset(&empty, 0xEE, sizeof empty);
  DaxMTPBase::InitPTPConfig(&empty);
  EXPECT_EQ(empty.bulkIn, 0);
  EXPECT_EQ(empty.bulkInMaxPacket, 0);
}

}  // namespace
