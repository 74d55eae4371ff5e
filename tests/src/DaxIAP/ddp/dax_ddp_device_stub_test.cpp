// The remote iAP device client stub against the simulated serving process
// (tools/ddp_iap_server) over AF_UNIX and TCP: its connection, the request
// convention and the exact values of "OpenIAP" and "CloseIAP", the callback
// lists (each object once, never an empty reference), the reply's error
// leaving the device type alone, and the serving process's own requests
// running on the dispatcher thread, where a blocked one holds back later
// requests but not the replies of requests in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxVfsDDPIAPDeviceImplClientStub.h"
#include "ddp_iap_server_process.h"

namespace {

using dax::ReceivedBuffer;
using dax::shared_ptr;
using dax::ddp::IAPCallbacks;
using dax::ddp::IAPDeviceClient;

struct StubIdentification : dax::ddp::IIAPIdentificationResult {};
struct StubPower : dax::ddp::IIAPPowerUpdates {};
struct StubMediaLibrary : dax::ddp::IIAPMediaLibraryAccess {};
struct StubBluetoothPairing : dax::ddp::IIAPBluetoothPairing {};

std::string StubWhereName(const testing::TestParamInfo<DDPIAPServerProcess::Where>& info) {
  return info.param == DDPIAPServerProcess::kUnix ? "Unix" : "Tcp";
}

std::string StubPointerValue(const void* p) {
  return "[\"pointer\", " + std::to_string(reinterpret_cast<uintptr_t>(p)) + "]";
}

// Four of the sixteen callbacks: lists 0, 3, 7 and 15.
struct StubFourCallbacks {
  IAPCallbacks refs;
  StubFourCallbacks() {
    refs.cb0 = shared_ptr<StubIdentification>::make();
    refs.cb3 = shared_ptr<StubPower>::make();
    refs.cb7 = shared_ptr<StubMediaLibrary>::make();
    refs.cb15 = shared_ptr<StubBluetoothPairing>::make();
  }
  // The sixteen handle values in list order, as the server prints them.
  std::string Handles() const {
    std::string out;
    const void* given[16] = {refs.cb0.get(), nullptr, nullptr, refs.cb3.get(), nullptr, nullptr, nullptr,
                             refs.cb7.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             refs.cb15.get()};
    for (int k = 0; k < 16; ++k) out += ", " + StubPointerValue(given[k]);
    return out;
  }
};

class DDPDeviceStubTest : public testing::TestWithParam<DDPIAPServerProcess::Where> {};

DaxSockAddr StubAddress(const std::string& url) {
  DaxSockAddr address;
  EXPECT_EQ(DaxSocket::DecodeURL(url.c_str(), &address), DAX_OK) << url;
  return address;
}

TEST_P(DDPDeviceStubTest, OpenIAPAndCloseIAPCarryTheConventionTheOptionsAndSixteenHandles) {
  DDPIAPServerProcess server(GetParam(), {"--device-type", "5"});
  ASSERT_FALSE(server.Url().empty());
  IAPDeviceClient stub;
  ASSERT_EQ(stub.Construct(StubAddress(server.Url()), 0x18), DAX_OK);
  ASSERT_FALSE(server.WaitEvent("connected").empty());

  StubFourCallbacks cbs;
  DaxString text;
  text.assign("caf\xC3\xA9");
  DaxArray<uint8_t> bytes;
  const uint8_t raw[] = {0x00, 0x7f, 0xff};
  ASSERT_EQ(bytes.append(raw, 3), DAX_OK);
  uint32_t device_type = 77;
  ASSERT_EQ(stub.OpenIAP(&device_type, true, false, true, false, false, true, 0x01020304, text, bytes, cbs.refs),
            DAX_OK);
  EXPECT_EQ(device_type, 5u);
  std::string open = server.WaitEvent("message");
  EXPECT_EQ(DDPIAPServerProcess::Field(open, "type"), "6");
  EXPECT_EQ(DDPIAPServerProcess::Field(open, "values"),
            "[[\"u32\", 24], [\"string\", \"DaxVfsDDPIAPDevice\"], [\"string\", \"OpenIAP\"], "
            "[\"bool\", true], [\"bool\", false], [\"bool\", true], [\"bool\", false], [\"bool\", false], "
            "[\"bool\", true], [\"u32\", 16909060], [\"string\", \"caf\\u00e9\"], [\"binary\", \"007fff\"]" +
                cbs.Handles() + "]");

  // Every list holds each given object once, the empty references nowhere,
  // however often they are opened and closed.
  ASSERT_EQ(stub.OpenIAP(&device_type, false, false, false, false, false, false, 0, text, bytes, cbs.refs), DAX_OK);
  ASSERT_EQ(stub.CloseIAP(cbs.refs), DAX_OK);
  std::string close;
  for (int i = 0; i < 2; ++i) close = server.WaitEvent("message");
  EXPECT_EQ(DDPIAPServerProcess::Field(close, "type"), "6");
  EXPECT_EQ(DDPIAPServerProcess::Field(close, "values"),
            "[[\"u32\", 24], [\"string\", \"DaxVfsDDPIAPDevice\"], [\"string\", \"CloseIAP\"]" + cbs.Handles() + "]");
  for (uint32_t k = 0; k < 16; ++k) {
    uint32_t expected = (k == 0 || k == 3 || k == 7 || k == 15) ? 1u : 0u;
    EXPECT_EQ(stub.callback_count(k), expected) << "list " << k;
  }
  uint64_t power = reinterpret_cast<uintptr_t>(cbs.refs.cb3.get());
  EXPECT_EQ(stub.find_callback<dax::ddp::IIAPPowerUpdates>(power).get(), cbs.refs.cb3.get());
  EXPECT_FALSE(stub.find_callback<dax::ddp::IIAPPowerUpdates>(0));
  EXPECT_FALSE(stub.find_callback<dax::ddp::IIAPLocationInfo>(0));
  EXPECT_FALSE(stub.find_callback<dax::ddp::IIAPIdentificationResult>(power));
}

TEST_P(DDPDeviceStubTest, AnOpenIAPErrorLeavesTheDeviceTypeAndKeepsTheCallbacks) {
  DDPIAPServerProcess server(GetParam());
  IAPDeviceClient stub;
  ASSERT_EQ(stub.Construct(StubAddress(server.Url()), 7), DAX_OK);
  ASSERT_TRUE(server.Command("rule OpenIAP 162"));
  StubFourCallbacks cbs;
  DaxString text;
  DaxArray<uint8_t> bytes;
  uint32_t device_type = 77;
  EXPECT_EQ(stub.OpenIAP(&device_type, false, false, false, false, false, false, 0, text, bytes, cbs.refs), 162);
  EXPECT_EQ(device_type, 77u);
  EXPECT_EQ(stub.callback_count(3), 1u);
  EXPECT_EQ(DDPIAPServerProcess::Field(server.WaitEvent("message"), "stub"), "7");
  // Once the end of the connection was seen, requests get 14 and nothing
  // waits (one written before that may get 12 for the write that failed).
  ASSERT_TRUE(server.Command("disconnect"));
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!stub.connection_ended() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(stub.connection_ended());
  EXPECT_EQ(stub.CloseIAP(cbs.refs), DAXERR_CANCELLED);
  EXPECT_EQ(stub.OpenIAP(&device_type, false, false, false, false, false, false, 0, text, bytes, cbs.refs),
            DAXERR_CANCELLED);
  EXPECT_EQ(device_type, 77u);
}

TEST_P(DDPDeviceStubTest, NobodyListeningFailsConstructWith12) {
  std::string url;
  {
    DDPIAPServerProcess gone(GetParam());
    url = gone.Url();
  }
  IAPDeviceClient stub;
  EXPECT_EQ(stub.Construct(StubAddress(url), 0x18), DAXERR_OUT_OF_MEMORY);
  // Requests after a failed Construct are refused at once.
  IAPCallbacks none;
  EXPECT_EQ(stub.CloseIAP(none), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(stub.Construct(StubAddress(url), 0x18), DAXERR_NOT_AVAILABLE);
}

TEST(DDPDeviceStubUnconnectedTest, RequestsBeforeConstructAreRefused) {
  IAPDeviceClient stub;
  IAPCallbacks none;
  uint32_t device_type = 9;
  DaxString text;
  DaxArray<uint8_t> bytes;
  EXPECT_EQ(stub.OpenIAP(&device_type, false, false, false, false, false, false, 0, text, bytes, none),
            DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(stub.CloseIAP(none), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(device_type, 9u);
  EXPECT_EQ(stub.callback_count(0), 0u);
}

// The server's requests, as the dispatcher thread runs them; the first one
// blocks until released.
struct StubBlockingHandler {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint32_t> started;
  bool released = false;

  void run(IAPDeviceClient* stub, const ReceivedBuffer& received) {
    std::unique_lock<std::mutex> lock(mutex);
    started.push_back(received.buffer->id());
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [this] { return released; });
    lock.unlock();
    shared_ptr<DDPSharedWriteBuffer> answer =
        shared_ptr<DDPSharedWriteBuffer>::make(received.buffer->id(), received.buffer->type() == 6 ? 7 : 1);
    answer->push_error(DAX_OK);
    stub->send_async(answer);
  }
  size_t wait_started(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return started.size() >= n; });
    return started.size();
  }
};

TEST_P(DDPDeviceStubTest, ABlockedCallbackHoldsBackLaterOnesButNotReplies) {
  DDPIAPServerProcess server(GetParam());
  StubBlockingHandler handler;
  IAPDeviceClient stub;
  StubBlockingHandler* h = &handler;
  stub.set_request_handler([h](IAPDeviceClient* s, const ReceivedBuffer& r) { h->run(s, r); });
  ASSERT_EQ(stub.Construct(StubAddress(server.Url()), 0x18), DAX_OK);
  ASSERT_TRUE(server.Command("send 6 [[\"string\", \"dax::ddp::IIAPPowerUpdates\"], [\"pointer\", 1]]"));
  ASSERT_TRUE(server.Command("send 0 [[\"string\", \"dax::ddp::IIAPVoiceOver\"], [\"pointer\", 2]]"));
  ASSERT_EQ(handler.wait_started(1), 1u);
  // The first request blocks its thread: a request of ours still gets its
  // reply, and the second callback has not started.
  IAPCallbacks none;
  EXPECT_EQ(stub.CloseIAP(none), DAX_OK);
  {
    std::lock_guard<std::mutex> lock(handler.mutex);
    EXPECT_EQ(handler.started.size(), 1u);
    handler.released = true;
    handler.cv.notify_all();
  }
  EXPECT_EQ(handler.wait_started(2), 2u);
  std::string first = server.WaitEvent("answer");
  std::string second = server.WaitEvent("answer");
  EXPECT_EQ(DDPIAPServerProcess::Field(first, "type"), "7");
  EXPECT_EQ(DDPIAPServerProcess::Field(first, "error"), "0");
  EXPECT_EQ(DDPIAPServerProcess::Field(second, "type"), "1");
  std::lock_guard<std::mutex> lock(handler.mutex);
  ASSERT_EQ(handler.started.size(), 2u);
  EXPECT_LT(handler.started[0], handler.started[1]);
}

TEST_P(DDPDeviceStubTest, ARequestOfAnUnknownInterfaceIsAnswered16) {
  DDPIAPServerProcess server(GetParam());
  IAPDeviceClient stub;
  ASSERT_EQ(stub.Construct(StubAddress(server.Url()), 0x18), DAX_OK);
  const char* types[] = {"0", "6"};
  for (const char* type : types) {
    ASSERT_TRUE(server.Command(std::string("send ") + type + " [[\"string\", \"dax::ddp::IIAPPowerUpdate\"]]"));
    std::string answer = server.WaitEvent("answer");
    EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), "16") << type;
    EXPECT_EQ(DDPIAPServerProcess::Field(answer, "type"), std::string(type) == "0" ? "1" : "7");
  }
}

// Eight threads open and close with their own and shared callbacks while the
// server's requests run on the dispatcher; the stub is torn down in the
// middle of the traffic, and every caller returns.
TEST_P(DDPDeviceStubTest, ParallelOpensClosesAndCallbacksThenTeardown) {
  DDPIAPServerProcess server(GetParam());
  IAPDeviceClient stub;
  std::atomic<int> handled(0);
  std::atomic<int>* counter = &handled;
  stub.set_request_handler([counter](IAPDeviceClient* s, const ReceivedBuffer& r) {
    counter->fetch_add(1);
    shared_ptr<DDPSharedWriteBuffer> answer =
        shared_ptr<DDPSharedWriteBuffer>::make(r.buffer->id(), r.buffer->type() == 6 ? 7 : 1);
    answer->push_error(DAX_OK);
    s->send_async(answer);
  });
  ASSERT_EQ(stub.Construct(StubAddress(server.Url()), 0x18), DAX_OK);
  StubFourCallbacks shared;
  std::atomic<bool> stop(false);
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&stub, &shared, &stop, t] {
      StubFourCallbacks own;
      DaxString text;
      DaxArray<uint8_t> bytes;
      while (!stop.load()) {
        uint32_t device_type = 0;
        VelmoraError e = stub.OpenIAP(&device_type, true, false, false, false, false, false, 0, text, bytes,
                                      (t % 2) ? own.refs : shared.refs);
        if (e == DAXERR_CANCELLED) return;
        stub.CloseIAP((t % 2) ? own.refs : shared.refs);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(server.Command("send 6 [[\"string\", \"dax::ddp::IIAPPowerUpdates\"], [\"pointer\", 1]]"));
  }
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (handled.load() < 5 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(handled.load(), 5);
  // Five objects per list at most: the shared one and four threads' own.
  for (uint32_t k = 0; k < 16; ++k) EXPECT_LE(stub.callback_count(k), 5u) << "list " << k;
  stub.Teardown();
  stop.store(true);
  for (std::thread& c : callers) c.join();
  IAPCallbacks none;
  EXPECT_EQ(stub.CloseIAP(none), DAXERR_CANCELLED);
}

INSTANTIATE_TEST_SUITE_P(Sockets, DDPDeviceStubTest, testing::Values(DDPIAPServerProcess::kUnix, DDPIAPServerProcess::kTcp),
                         StubWhereName);

}  // namespace
