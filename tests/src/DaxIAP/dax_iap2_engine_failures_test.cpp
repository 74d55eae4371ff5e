// The engine's Create when a mutex, condition, thread or allocation of its
// own or of its link fails in turn: 12 each time, nothing reported to the
// device listener, the threads joined by Delete, and the same engine
// created afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "allocation_counter.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"
#include "primitive_failures.h"

namespace {

enum class Iap2EngineInject { kPrimitive, kAllocation };

VelmoraError CreateEngineFailing(Iap2EngineInject what, uint64_t fail_at, uint64_t* attempted) {
  dax_iap_test::Iap2EngineRig rig;
  EXPECT_EQ(rig.transport_created, DAX_OK);
  VelmoraError rc;
  if (what == Iap2EngineInject::kPrimitive) {
    dax_iap_test::StartPrimitiveWindow(fail_at);
    rc = rig.Create();
    *attempted = dax_iap_test::StopPrimitiveWindow();
  } else {
    dax_iap_test::StartCounting(fail_at);
    rc = rig.Create();
    *attempted = dax_iap_test::StopCounting();
  }
  rig.transport.Abort();
  auto deleted = std::async(std::launch::async, [&] { return rig.engine.Delete(); });
  if (deleted.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "Delete did not join the threads";
    std::quick_exit(1);
  }
  if (rc != DAX_OK) {
    EXPECT_TRUE(rig.listener.Calls().empty()) << "a failed Create reports through its result only";
  }
  // The engine is whole again: a second life on a fresh transport.
  dax_iap_test::Iap2EngineRig second;
  second.record.transport = &second.transport;
  EXPECT_EQ(rig.engine.Create(&second.open, second.record, nullptr, &second.listener), DAX_OK);
  second.transport.Abort();
  rig.engine.Delete();
  return rc;
}

TEST(DaxIAP2EngineFailuresTest, EveryPrimitiveAndAllocationFailureOfCreate) {
  dax_iap_test::LogCapture log;
  for (Iap2EngineInject what : {Iap2EngineInject::kPrimitive, Iap2EngineInject::kAllocation}) {
    uint64_t failures = 0;
    for (uint64_t fail_at = 1;; ++fail_at) {
      SCOPED_TRACE((what == Iap2EngineInject::kPrimitive ? "primitive " : "allocation ") + std::to_string(fail_at));
      uint64_t attempted = 0;
      VelmoraError rc = CreateEngineFailing(what, fail_at, &attempted);
      if (attempted < fail_at) {
        EXPECT_EQ(rc, DAX_OK);
        break;
      }
      EXPECT_EQ(rc, DAXERR_OUT_OF_MEMORY);
      ++failures;
    }
    // Primitives: the two signals' mutexes and conditions and the feature
    // mutex before the link's; allocations: the transport record first.
    EXPECT_GE(failures, what == Iap2EngineInject::kPrimitive ? 5u : 1u);
  }
}

}  // namespace
