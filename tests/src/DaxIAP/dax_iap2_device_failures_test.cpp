// The iAP2 device's Create when a mutex, condition, thread or allocation
// of its own, its engine's or its link's fails in turn: 12 or 13 with an
// error line each time (a pool walk that fails only narrows a look-up),
// Delete releasing everything (its threads joined), and the same object
// created afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "DaxIAP2Device.h"
#include "DaxMetaNames.h"
#include "allocation_counter.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"
#include "primitive_failures.h"

namespace dax_iap_test {
namespace {

enum class Iap2DeviceInject { kPrimitive, kAllocation };

Bytes FailuresTestText(const char* text) {
  Bytes out(text, text + strlen(text));
  out.push_back(0);
  return out;
}

/// A scripted Apple device on a wire of its own, with a player thread that
/// answers the start-up once the link is up (started before any window,
/// so that its own thread and allocations stay outside it).
struct DeviceFailuresRig {
  DeviceFailuresRig() : wire(std::make_shared<Wire>()), hook(wire), device(wire) {
    wire->SetProtocol(3);
    ctli_create_params params{};
    params.url = "wifi://phone";
    transport.Create(&params, nullptr);
    pool.U32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x4E09).U32(DAXMETANAME_IAP_RECV_MSGS, 2, 0x4E0C);
    open.SetPool(pool.pool);
    player = std::thread([this] {
      while (!done) {
        bool syn = false, up = false;
        for (const auto& s : device.Seen_()) {
          if (s.packet.control & 0x80) syn = true;
          else if (syn) up = true;
        }
        if (up) {
          device.SendData(1, Iap2ControlMessage(0xAA05));
          device.SendData(1, Iap2ControlMessage(0x1D02));
          device.SendData(1, Iap2ControlMessage(0x4E09, {{0, FailuresTestText("Fake iPhone")}}));
          device.SendData(1, Iap2ControlMessage(0x4E0C, {{0, FailuresTestText("1234-ABCD")}}));
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~DeviceFailuresRig() {
    done = true;
    player.join();
    transport.Abort();
  }
  VelmoraError Create(DaxIAP2Device& iap2) {
    DaxIAPSinks sinks = {nullptr, nullptr, nullptr};
    DaxIAPComponents components = {&transport, nullptr, nullptr};
    return iap2.Create("wifi://phone", open, sinks, components, nullptr);
  }

  std::shared_ptr<Wire> wire;
  WireHook hook;
  Iap2ScriptedDevice device;
  DaxIAPTransport transport;
  TestPool pool;
  DaxIAPOpenParameters open;
  std::atomic<bool> done{false};
  std::thread player;
};

VelmoraError CreateDeviceFailing(DaxIAP2Device& iap2, Iap2DeviceInject what, uint64_t fail_at, uint64_t* attempted) {
  VelmoraError rc;
  {
    DeviceFailuresRig rig;
    if (what == Iap2DeviceInject::kPrimitive) {
      StartPrimitiveWindow(fail_at);
      rc = rig.Create(iap2);
      *attempted = StopPrimitiveWindow();
    } else {
      StartCounting(fail_at);
      rc = rig.Create(iap2);
      *attempted = StopCounting();
    }
    rig.transport.Abort();
    auto deleted = std::async(std::launch::async, [&] { return iap2.Delete(); });
    if (deleted.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "Delete did not join the threads";
      std::quick_exit(1);
    }
  }
  // The object is whole again: a second life on a fresh wire.
  DeviceFailuresRig second;
  EXPECT_EQ(second.Create(iap2), DAX_OK);
  second.transport.Abort();
  iap2.Delete();
  return rc;
}

TEST(Iap2DeviceFailuresTest, EveryPrimitiveAndAllocationFailureOfCreate) {
  for (Iap2DeviceInject what : {Iap2DeviceInject::kPrimitive, Iap2DeviceInject::kAllocation}) {
    uint64_t failures = 0;
    for (uint64_t fail_at = 1;; ++fail_at) {
      SCOPED_TRACE((what == Iap2DeviceInject::kPrimitive ? "primitive " : "allocation ") + std::to_string(fail_at));
      DaxIAP2Device iap2;
      LogCapture log;
      uint64_t attempted = 0;
      VelmoraError rc = CreateDeviceFailing(iap2, what, fail_at, &attempted);
      if (attempted < fail_at) {
        EXPECT_EQ(rc, DAX_OK);
        break;
      }
      // A failed pool walk only narrows what is looked up (logged at trace
      // level): the start-up goes on. Every other failure ends it.
      if (rc == DAX_OK) continue;
      EXPECT_TRUE(rc == DAXERR_OUT_OF_MEMORY || rc == DAXERR_NOT_AVAILABLE) << rc;
      bool error_line = false;
      for (const auto& line : log.Matching("")) error_line = error_line || line.level >= DaxLogEx::LEVEL_WARNING;
      EXPECT_TRUE(error_line) << "a failed Create says why";
      ++failures;
    }
    // The device's four locks and signal, the engine's and the link's.
    EXPECT_GE(failures, what == Iap2DeviceInject::kPrimitive ? 8u : 4u);
  }
}

}  // namespace
}  // namespace dax_iap_test
