#ifndef HEADUNIT_TEST_DDP_FACTORY_DECLINES_H
#define HEADUNIT_TEST_DDP_FACTORY_DECLINES_H

// The remote proxies' factories declining requests that are not theirs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaxClassAttributes.h"

struct DDPDecline {
  const char* what;
  std::string url;
  uint32_t flags;
  const char* iid;
  bool source;
};

/// Each request of cases, and the first one without its URL, is declined
/// with 23 and makes nothing.
inline void ExpectDDPDeclines(VelmoraError (*factory)(void**, DaxClassAttributes&),
                              const std::vector<DDPDecline>& cases) {
  DaxClassAttributes probe = {};
  for (const DDPDecline& c : cases) {
    SCOPED_TRACE(c.what);
    DaxClassAttributes a = {};
    a.iid = c.iid;
    a.url = c.url.c_str();
    a.flags = c.flags;
    if (c.source) a.source = reinterpret_cast<IDaxUnknown*>(&probe);
    void* out = nullptr;
    EXPECT_EQ(factory(&out, a), DAXERR_NOT_MINE);
    EXPECT_EQ(out, nullptr);
  }
  if (cases.empty()) return;
  DaxClassAttributes none = {};
  none.iid = cases[0].iid;
  none.flags = 0x18;
  void* out = nullptr;
  EXPECT_EQ(factory(&out, none), DAXERR_NOT_MINE);
  EXPECT_EQ(out, nullptr);
}

#endif  // HEADUNIT_TEST_DDP_FACTORY_DECLINES_H
