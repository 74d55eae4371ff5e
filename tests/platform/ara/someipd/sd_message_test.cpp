// SOME/IP-SD messages as the daemon builds and reads them: the wire form and
// the bounds every received datagram is checked against.
#include "sd_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace someipd;

// An entry that names one option in its first run, starting at index 0; the tests pair it with a
// single endpoint.
SdEntry Subscribe() {
  SdEntry e;
  e.type = kSubscribeEventgroup;
  e.count1 = 1;
  e.service = 0x601C;
  e.instance = 1;
  e.major = 3;
  e.ttl = 3;
  e.eventgroup = 0xC010;
  return e;
}

// Pins the layout byte by byte, then reads it back. The SOME/IP length 0x30 counts what follows
// the first 8 bytes: 56 in all less 8 is 48. Port 30501 is 0x7725, the last two bytes.
TEST(SdMessageTest, SubscribeWireForm) {
  std::vector<std::uint8_t> bytes = BuildSdMessage(5, kSdFlagReboot | kSdFlagUnicast, {Subscribe()},
                                                   {SdEndpoint{0x7F000001, 0x11, 30501}});
  const std::vector<std::uint8_t> expected = {
      0xFF, 0xFF, 0x81, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x05, 0x01, 0x01, 0x02, 0x00,  // header
      0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,                                                  // flags, entries
      0x06, 0x00, 0x00, 0x10, 0x60, 0x1C, 0x00, 0x01, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0xC0, 0x10,  // entry
      0x00, 0x00, 0x00, 0x0C, 0x00, 0x09, 0x04, 0x00, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x11, 0x77, 0x25,  // option
  };
  EXPECT_EQ(expected, bytes);
  SdMessage message;
  std::string error;
  ASSERT_TRUE(ParseSdMessage(bytes.data(), bytes.size(), message, error)) << error;
  ASSERT_EQ(1u, message.entries.size());
  EXPECT_EQ(0xC010, message.entries[0].eventgroup);
  SdEndpoint endpoint;
  // Resolves the entry's option index and count to the endpoint within the same message.
  ASSERT_TRUE(FindEndpoint(message, message.entries[0], endpoint));
  EXPECT_EQ(30501, endpoint.port);
  EXPECT_EQ(0x11, endpoint.protocol);
}

// Each case breaks one rule in a copy of a valid message, at offsets taken from the layout above.
// The error text is compared too, so that a case can't pass by failing an earlier check.
TEST(SdMessageTest, MalformedDatagramsAreRefused) {
  const std::vector<std::uint8_t> good =
      BuildSdMessage(1, kSdFlagUnicast, {Subscribe()}, {SdEndpoint{0x7F000001, 0x11, 30501}});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"shorter than a header", std::vector<std::uint8_t>(good.begin(), good.begin() + 10), "shorter"});
  {
    std::vector<std::uint8_t> b = good;
    // The field now claims 49 bytes where 48 follow.
    b[7] += 1;
    cases.push_back({"length field disagrees", b, "length field"});
  }
  {
    std::vector<std::uint8_t> b = good;
    b.pop_back();
    // The outer length is kept in step with the lost byte, or the length check would refuse the
    // datagram before the option is looked at.
    b[7] -= 1;
    b[43] -= 1;  // the options length agrees, the option does not
    cases.push_back({"truncated option", b, "truncated option"});
  }
  {
    std::vector<std::uint8_t> b = good;
    // The high half of this byte counts the options of the first run, the low half those of the
    // second.
    b[27] = 0x20;  // two options named, one there
    cases.push_back({"entry names missing options", b, "options that are not there"});
  }
  {
    std::vector<std::uint8_t> b = good;
    // 17 bytes can't be a whole number of 16-byte entries.
    b[23] = 0x11;  // entries length not a multiple of 16
    cases.push_back({"entries length", b, "entries length"});
  }
  {
    std::vector<std::uint8_t> b = good;
    // Changes the method id from 0x8100 to 0x0100, so the header is no longer that of service
    // discovery.
    b[2] = 0x01;
    cases.push_back({"not SD", b, "not a SOME/IP-SD"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SdMessage message;
    std::string error;
    EXPECT_FALSE(ParseSdMessage(c.bytes.data(), c.bytes.size(), message, error));
    EXPECT_NE(std::string::npos, error.find(c.error)) << error;
  }
}

}  // namespace
