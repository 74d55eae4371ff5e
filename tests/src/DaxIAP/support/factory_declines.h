#ifndef DAX_IAP_TEST_FACTORY_DECLINES_H
#define DAX_IAP_TEST_FACTORY_DECLINES_H

// The table every front end's factory must decline with 23 before it makes
// anything: no object constructed, the output untouched, at most the URL's
// copy allocated (to read its scheme).

#include <gtest/gtest.h>

#include <vector>

#include "DaxClassAttributes.h"
#include "allocation_counter.h"
#include "log_capture.h"

namespace dax_iap_test {

struct FactoryDecline {
  const char* name;
  const char* url;
  const char* iid;
  uint32_t flags;
  bool source;
  bool scheme_read;  ///< the URL is copied to read its scheme
};

inline void ExpectFactoryDeclines(VelmoraError (*factory)(void**, DaxClassAttributes&),
                                  const std::vector<FactoryDecline>& cases) {
  int marker = 0;
  for (const FactoryDecline& c : cases) {
    DaxClassAttributes attributes{};
    attributes.url = c.url;
    attributes.iid = c.iid;
    attributes.flags = c.flags;
    if (c.source) attributes.source = reinterpret_cast<IDaxUnknown*>(&marker);
    void* out = &marker;
    LogCapture log;
    CountingWindow window;
    EXPECT_EQ(factory(&out, attributes), DAXERR_NOT_MINE) << c.name;
    EXPECT_LE(window.Count(), c.scheme_read ? 1u : 0u) << c.name << ": at most the URL's copy";
    EXPECT_EQ(log.Count("->ctor()"), 0u) << c.name << ": no object made";
    EXPECT_EQ(out, &marker) << c.name;
  }
}

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_FACTORY_DECLINES_H
