// The iAP2 link's Create when a mutex, condition, thread or allocation
// cannot be made: 12, and the threads already started end, so that Delete
// joins them once the transport is aborted. Brings its own pthread
// creation functions: not run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "DaxIAP2Link.h"
#include "allocation_counter.h"
#include "iap2_scripted_device.h"
#include "log_capture.h"
#include "primitive_failures.h"
#include "transport/DaxIAPTransport.h"

namespace {

using dax_iap_test::Iap2ScriptedDevice;
using dax_iap_test::Wire;
using dax_iap_test::WireHook;

class SilentListener : public IDaxIAP2LinkListener {
 public:
  VelmoraError OnPacket(DaxIAP2Packet*) override { return DAX_OK; }
  void OnLinkError(VelmoraError) override { ++errors; }
  int errors = 0;
};

const DaxIAP2LinkParams kFailureParams = {1, 5, 1024, 100, 22, 3, 3};

enum class Inject { kPrimitive, kAllocation };

/// Creates a link with the fail_at-th primitive creation or allocation of
/// Create failing; returns Create's result (-1 when Delete did not return).
VelmoraError CreateFailing(Inject what, uint64_t fail_at, uint64_t* attempted) {
  auto wire = std::make_shared<Wire>();
  WireHook hook(wire);
  Iap2ScriptedDevice device(wire);
  DaxIAPTransport transport;
  ctli_create_params params{};
  params.url = "usb://1-1";
  EXPECT_EQ(transport.Create(&params, nullptr), DAX_OK);
  SilentListener listener;
  DaxIAP2Link link;
  VelmoraError rc;
  if (what == Inject::kPrimitive) {
    dax_iap_test::StartPrimitiveWindow(fail_at);
    rc = link.Create(nullptr, &transport, &listener, kFailureParams, 0x04);
    *attempted = dax_iap_test::StopPrimitiveWindow();
  } else {
    dax_iap_test::StartCounting(fail_at);
    rc = link.Create(nullptr, &transport, &listener, kFailureParams, 0x04);
    *attempted = dax_iap_test::StopCounting();
  }
  transport.Abort();
  auto deleted = std::async(std::launch::async, [&] { return link.Delete(); });
  if (deleted.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "Delete did not join the threads";
    std::quick_exit(1);
  }
  EXPECT_EQ(listener.errors, rc == DAX_OK ? 1 : 0) << "a failed Create reports through its result only";
  return rc;
}

TEST(DaxIAP2LinkFailuresTest, EveryPrimitiveAndAllocationFailureOfCreate) {
  dax_iap_test::LogCapture log;
  for (Inject what : {Inject::kPrimitive, Inject::kAllocation}) {
    uint64_t failures = 0;
    for (uint64_t fail_at = 1;; ++fail_at) {
      SCOPED_TRACE((what == Inject::kPrimitive ? "primitive " : "allocation ") + std::to_string(fail_at));
      uint64_t attempted = 0;
      VelmoraError rc = CreateFailing(what, fail_at, &attempted);
      if (attempted < fail_at) {
        EXPECT_EQ(rc, DAX_OK);
        break;
      }
      EXPECT_EQ(rc, DAXERR_OUT_OF_MEMORY);
      ++failures;
    }
    EXPECT_GE(failures, 3u) << "mutex, conditions and threads, or the SYN's allocations";
  }
  EXPECT_GE(log.Count("Error allocating threading resources"), 1u);
  EXPECT_GE(log.Count("starting Send thread"), 1u);
  EXPECT_GE(log.Count("starting Recv thread"), 1u);
  EXPECT_GE(log.Count("starting Ctrl thread"), 1u);
}

}  // namespace
