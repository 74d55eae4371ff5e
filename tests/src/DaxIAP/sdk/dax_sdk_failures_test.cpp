// The facade when its lock, its open signal or the link of its bridges
// cannot be made: DaxCreateIAP answers 12 and the facade is destroyed
// without using the lock it never had (own pthread creation functions: not
// under ThreadSanitizer).
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "primitive_failures.h"
#include "sdk_facade_rig.h"

namespace {

using dax_iap_test::LogCapture;
using dax_iap_test::PrimitiveWindow;

TEST(SdkFacadeFailures, EachPrimitiveOfCreateFailingGivesTwelveAndADestroyedFacade) {
  uint64_t made = 0;
  {
    dax_iap_test::StartPrimitiveWindow(0);
    pub::IVelmoraIAP* facade = sdk_test::MakeFacade();
    made = dax_iap_test::StopPrimitiveWindow();
    ASSERT_NE(facade, nullptr);
    EXPECT_EQ(facade->Release(), 0);
  }
  ASSERT_GE(made, 3u) << "the lock, the open signal and the link's mutex";
  for (uint64_t fail_at = 1; fail_at <= made; ++fail_at) {
    SCOPED_TRACE(fail_at);
    LogCapture log;
    VelmoraError err = DAX_OK;
    pub::IVelmoraIAP* facade = nullptr;
    {
      PrimitiveWindow window(fail_at);
      facade = sdk_test::MakeFacade(&err);
    }
    EXPECT_EQ(err, DAXERR_OUT_OF_MEMORY);
    EXPECT_EQ(facade, nullptr);
    EXPECT_EQ(log.Count("->Create() failed"), 1u);
    EXPECT_EQ(log.Count("->dtor()"), 1u) << "destroyed by the factory's release";
    EXPECT_EQ(log.Count("m_state.Delete(): calling m_state.Close()"), 0u);
  }
}

}  // namespace
