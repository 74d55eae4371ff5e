// The iAP2 link's Create when a mutex, condition, thread or allocation
// cannot be made: 12, and the threads already started end, so that Delete
// joins them once the transport is aborted. Brings its own pthread
// creation functions: not run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "DaxIAP2Link.h"
#include "allocation_counter.h"
#include "iap2_link_rig.h"
#include "eventually.h"
#include "log_capture.h"
#include "primitive_failures.h"
#include "transport/DaxIAPTransport.h"

namespace {


const DaxIAP2LinkParams kFailureParams = {1, 5, 1024, 100, 22, 3, 3};

enum class Inject { kPrimitive, kAllocation };

/// Creates a link with the fail_at-th primitive creation or allocation of
/// Create failing; returns Create's result (-1 when Delete did not return).
VelmoraError CreateFailing(Inject what, uint64_t fail_at, uint64_t* attempted) {
  dax_iap_test::Iap2LinkRig rig;
  EXPECT_EQ(rig.transport_created, DAX_OK);
  VelmoraError rc;
  if (what == Inject::kPrimitive) {
    dax_iap_test::StartPrimitiveWindow(fail_at);
    rc = rig.Create(kFailureParams, 0x04);
    *attempted = dax_iap_test::StopPrimitiveWindow();
  } else {
    dax_iap_test::StartCounting(fail_at);
    rc = rig.Create(kFailureParams, 0x04);
    *attempted = dax_iap_test::StopCounting();
  }
  rig.transport.Abort();
  auto deleted = std::async(std::launch::async, [&] { return rig.link.Delete(); });
  if (deleted.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "Delete did not join the threads";
    std::quick_exit(1);
  }
  if (rc == DAX_OK) {
    EXPECT_TRUE(rig.listener.WaitError()) << "the abort ends a working link";
  }
  EXPECT_EQ(rig.listener.Errors().size(), rc == DAX_OK ? 1u : 0u) << "a failed Create reports through its result only";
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


// SendPackets with each of its allocations failing in turn: 12 with its
// line, whole pieces only go out, and the link goes on. (How many
// allocations a piece takes depends on whether the pend queue has room
// left from earlier sends, which the send thread empties meanwhile.)
TEST(DaxIAP2LinkFailuresTest, EveryAllocationFailureOfSendPackets) {
  dax_iap_test::LogCapture log;
  dax_iap_test::Iap2LinkRig rig;
  DaxIAP2LinkParams params = kFailureParams;
  params.max_packet_length = 24;  // pieces of 14 bytes
  ASSERT_EQ(rig.Create(params, 0x04), DAX_OK);
  const std::vector<uint8_t> payload(3 * 14, 0x42);
  size_t pieces_out = 0;
  for (uint64_t fail_at = 1;; ++fail_at) {
    SCOPED_TRACE("allocation " + std::to_string(fail_at));
    log.Clear();
    VelmoraError rc;
    uint64_t failed;
    {
      dax_iap_test::CountingWindow window(fail_at);
      rc = rig.link.SendPackets(payload.data(), payload.size(), 1, true, 0, DaxWeakRef<DaxIAPResponse>());
      failed = window.Failed();
    }
    if (failed == 0) {
      EXPECT_EQ(rc, DAX_OK);
      pieces_out += 3;
      break;
    }
    EXPECT_EQ(rc, DAXERR_OUT_OF_MEMORY);
    EXPECT_EQ(log.Count("SendPackets: Error allocating packet") + log.Count("SendPackets: Error creating packet") +
                  log.Count("SendPackets: Error appending packet to pend queue"),
              1u);
  }
  // The last, whole send arrives after whatever earlier sends queued.
  ASSERT_TRUE(dax_iap_test::Eventually([&] { return rig.device.Taken(1).size() >= pieces_out; }));
  std::vector<std::vector<uint8_t>> taken = rig.device.Taken(1);
  for (const auto& piece : taken) EXPECT_EQ(piece, std::vector<uint8_t>(14, 0x42));
  EXPECT_EQ(rig.link.Status(), DAX_OK);
}

}  // namespace
