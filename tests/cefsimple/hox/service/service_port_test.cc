/*
 * Checks how a port number is read from text and from the BROWSER_SERVICE_PORT variable. A usable
 * variable wins over the fallback; an unset or unreadable one yields the fallback, which is 49585
 * when the caller names none.
 */
#include "hox/service/service_port.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

TEST(ServicePortTest, ReadsPortTexts) {
  struct Case {
    const char* text;
    bool readable;
    unsigned short port;
  };
  const Case cases[] = {
      {"49585", true, 49585},
      {"  49586", true, 49586},
      {"+49587", true, 49587},
      {"49588abc", true, 49588},
      {"65535", true, 65535},
      {"1", true, 1},
      // Never cut to 16 bits: 115122 would be 49586, another port.
      {"65536", false, 1},
      {"70000", false, 1},
      {"115122", false, 1},
      {"0", false, 1},
      {"-1", false, 1},
      {"2147483647", false, 1},
      {"", false, 1},
      {"abc", false, 1},
      {"-", false, 1},
      {"2147483648", false, 1},
      {"-2147483649", false, 1},
  };
  for (const Case& c : cases) {
    // Starts at 1 because the refused rows expect 1, which shows that Parse leaves the output
    // untouched on failure.
    unsigned short port = 1;
    EXPECT_EQ(c.readable, hox::ServicePort::Parse(c.text, &port)) << '"' << c.text << '"';
    EXPECT_EQ(c.port, port) << '"' << c.text << '"';
  }
}

TEST(ServicePortTest, EnvironmentOverFallback) {
  // Clears a value inherited from the calling shell, which would override both fallbacks checked
  // next.
  unsetenv("BROWSER_SERVICE_PORT");
  EXPECT_EQ(49585, hox::ServicePort::FromEnvironment());
  EXPECT_EQ(1234, hox::ServicePort::FromEnvironment(1234));
  setenv("BROWSER_SERVICE_PORT", "49999", 1);
  EXPECT_EQ(49999, hox::ServicePort::FromEnvironment(1234));
  setenv("BROWSER_SERVICE_PORT", "none", 1);
  EXPECT_EQ(1234, hox::ServicePort::FromEnvironment(1234));
  unsetenv("BROWSER_SERVICE_PORT");
}

}  // namespace
