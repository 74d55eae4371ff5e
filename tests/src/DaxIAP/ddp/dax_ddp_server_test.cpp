// The DDP protocol layer on the engine's transport thread against the
// simulated serving process (tools/ddp_iap_server) over AF_UNIX and TCP:
// the bytes the server receives equal its own encoding of the same values,
// requests answered by its rules (also when it writes single bytes, and out
// of order), its own requests reaching the receive function, and the faults
// it injects: length words outside the frame, unsolicited responses, a
// disconnection while requests wait.
#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxDDPProtocol.h"
#include "ddp_iap_server_process.h"

namespace {

using dax::DDPProtocolImpl;
using dax::ReceivedBuffer;
using dax::shared_ptr;

std::string ServerHexOf(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// One client connection: the engine's transport thread and a protocol
// started from its connect completion, as the client stubs do it.
struct ServerClient {
  shared_ptr<DDPTransportThread> transport = shared_ptr<DDPTransportThread>::make();
  shared_ptr<DDPProtocolImpl> protocol = shared_ptr<DDPProtocolImpl>::make();
  std::mutex mutex;
  std::condition_variable cv;
  int connect_state = 0;  // 0 pending, 1 connected, -1 failed
  std::vector<ReceivedBuffer> requests;

  explicit ServerClient(const std::string& url) {
    DaxSockAddr address;
    if (DaxSocket::DecodeURL(url.c_str(), &address) != DAX_OK) return;
    uint32_t type = address.family() == DAX_SOCKET_FAMILY_LOCAL ? DAX_SOCKET_TYPE_LOCAL_STREAM : DAX_SOCKET_TYPE_TCP;
    protocol->set_self(protocol);
    EXPECT_EQ(transport->Create(type, address.family()), DAX_OK);
    shared_ptr<DDPProtocolImpl> p = protocol;
    EXPECT_EQ(transport->connect(address,
                                 [this, p](VelmoraError e) {
                                   std::lock_guard<std::mutex> lock(mutex);
                                   connect_state = e ? -1 : 1;
                                   cv.notify_all();
                                   p->start_receiving();
                                 }),
              DAX_OK);
    EXPECT_EQ(protocol->Create(shared_ptr<DDPTransport>(transport),
                               [this](const ReceivedBuffer& r) {
                                 std::lock_guard<std::mutex> lock(mutex);
                                 requests.push_back(r);
                                 cv.notify_all();
                               }),
              DAX_OK);
    EXPECT_EQ(transport->start(), DAX_OK);
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(30), [this] { return connect_state != 0; });
  }
  ~ServerClient() {
    transport->Delete();
    protocol->detach_transport();
  }
  bool connected() {
    std::lock_guard<std::mutex> lock(mutex);
    return connect_state == 1;
  }
  // A device request: stub id, class name, request name, then more values.
  shared_ptr<DDPSharedWriteBuffer> Request(const char* name, uint8_t type = 0) {
    shared_ptr<DDPSharedWriteBuffer> b = protocol->create_buffer(type);
    b->push_unsigned32(0x18);
    b->push_string("DaxVfsDDPIAPDevice");
    b->push_string(name);
    return b;
  }
  bool wait_requests(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return requests.size() >= n; });
  }
};

VelmoraError ServerReplyError(const ReceivedBuffer& r) {
  VelmoraError e = -1;
  uint64_t pos = r.position;
  if (!r.buffer || r.buffer->get_error(&pos, &e)) return -1;
  return e;
}

class DDPServerTest : public testing::TestWithParam<DDPIAPServerProcess::Where> {};

std::string ServerWhereName(const testing::TestParamInfo<DDPIAPServerProcess::Where>& info) {
  return info.param == DDPIAPServerProcess::kUnix ? "Unix" : "Tcp";
}

// Every kind, as our writer frames it and as the server decodes and encodes it.
TEST_P(DDPServerTest, TheServerReceivesOurBytesAndEncodesTheSameValuesAlike) {
  // Protocol traffic: requests with any values, not checked against their layouts.
  DDPIAPServerProcess server(GetParam(), {"--no-layouts"});
  ASSERT_FALSE(server.Url().empty());
  ServerClient client(server.Url());
  ASSERT_TRUE(client.connected());
  shared_ptr<DDPSharedWriteBuffer> b = client.Request("SendPowerSourceUpdate");
  b->push_unsigned16(1500);
  b->push_bool(true);
  b->push_bool(false);
  b->push_unsigned8(7);
  b->push_signed16(-3);
  b->push_signed32(-70000);
  b->push_unsigned64(0x0102030405060708ull);
  b->push_binary_array("\x00\xff", 2);
  b->push_array(2);
  b->push_string("caf\xC3\xA9");
  b->push_pointer(static_cast<uint64_t>(0x7f00aa55));
  b->push_map(1);
  b->push_string("k");
  b->push_error(162);
  ReceivedBuffer reply = client.protocol->sync_send_buffer(b);
  EXPECT_EQ(ServerReplyError(reply), DAX_OK);
  std::string message = server.WaitEvent("message");
  std::string hex = ServerHexOf(b->payload(), b->size());
  EXPECT_EQ(DDPIAPServerProcess::Field(message, "hex"), hex);
  EXPECT_EQ(DDPIAPServerProcess::Field(message, "request"), "SendPowerSourceUpdate");
  EXPECT_EQ(DDPIAPServerProcess::Field(message, "stub"), "24");
  std::string values = DDPIAPServerProcess::Field(message, "values");
  EXPECT_EQ(values,
            "[[\"u32\", 24], [\"string\", \"DaxVfsDDPIAPDevice\"], [\"string\", \"SendPowerSourceUpdate\"], "
            "[\"u16\", 1500], [\"bool\", true], [\"bool\", false], [\"u8\", 7], [\"s16\", -3], [\"s32\", -70000], "
            "[\"u64\", 72623859790382856], [\"binary\", \"00ff\"], [\"array\", [[\"string\", \"caf\\u00e9\"], "
            "[\"pointer\", 2130750037]]], [\"map\", [[[\"string\", \"k\"], [\"error\", 162]]]]]");
  // The server's own codec gives the same bytes for the same values.
  ASSERT_TRUE(server.Command("encode " + std::to_string(b->id()) + " 0 " + values));
  std::string encoded = server.WaitEvent("encoded");
  EXPECT_EQ(DDPIAPServerProcess::Field(encoded, "hex"), hex);
}

TEST_P(DDPServerTest, RulesSingleByteWritesAndReorderedRepliesReachTheirWaiters) {
  // Protocol traffic: requests with any values, not checked against their layouts.
  DDPIAPServerProcess server(GetParam(), {"--no-layouts"});
  ServerClient client(server.Url());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(server.Command("rule SwapCall 162"));
  ASSERT_TRUE(server.Command("rule GetFileTransferSessionVersion 0 [[\"u8\", 2]]"));
  ASSERT_TRUE(server.Command("split 1"));
  struct Case {
    const char* request;
    uint8_t type;
    VelmoraError error;
    uint8_t reply_type;
  };
  const Case cases[] = {
      {"SwapCall", 0, 162, 1},
      {"OpenIAP", 6, 0, 7},
      {"GetFileTransferSessionVersion", 0, 0, 1},
      {"MergeCall", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ReceivedBuffer r = client.protocol->sync_send_buffer(client.Request(c.request, c.type));
    EXPECT_EQ(ServerReplyError(r), c.error);
    EXPECT_EQ(r.buffer->type(), c.reply_type);
  }
  // The OpenIAP answer carries the device type; the version its value.
  ReceivedBuffer open = client.protocol->sync_send_buffer(client.Request("OpenIAP", 6));
  uint64_t pos = open.position + 5;
  uint32_t device_type = 0;
  EXPECT_EQ(open.buffer->get_unsigned32(&pos, &device_type), DAX_OK);
  EXPECT_EQ(device_type, 2u);

  // Two requests held and released latest first: each waiter gets its own.
  ASSERT_TRUE(server.Command("split 0"));
  ASSERT_TRUE(server.Command("hold GetFileTransferSessionVersion"));
  ASSERT_TRUE(server.Command("hold SwapCall"));
  ReceivedBuffer first, second;
  std::thread a([&] { first = client.protocol->sync_send_buffer(client.Request("GetFileTransferSessionVersion")); });
  std::thread b([&] { second = client.protocol->sync_send_buffer(client.Request("SwapCall")); });
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (client.protocol->awaiting() != 2 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(server.WaitEvent("message").empty());
  ASSERT_FALSE(server.WaitEvent("message").empty());
  ASSERT_TRUE(server.Command("release"));
  a.join();
  b.join();
  EXPECT_EQ(ServerReplyError(first), 0);
  pos = first.position + 5;
  uint8_t version = 0;
  EXPECT_EQ(first.buffer->get_unsigned8(&pos, &version), DAX_OK);
  EXPECT_EQ(version, 2);
  EXPECT_EQ(ServerReplyError(second), 162);
}

TEST_P(DDPServerTest, TheServersRequestsReachTheReceiveFunctionAndUnaskedResponsesAreDropped) {
  // Protocol traffic: requests with any values, not checked against their layouts.
  DDPIAPServerProcess server(GetParam(), {"--no-layouts"});
  ServerClient client(server.Url());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(server.Command("respond 0 1 [[\"error\", 0], [\"u32\", 111]]"));
  ASSERT_TRUE(server.Command("send 0 [[\"string\", \"dax::ddp::IIAPPowerUpdates\"], [\"string\", \"OnPowerUpdate\"]]"));
  ASSERT_TRUE(server.Command("send 6 [[\"pointer\", 77]]"));
  ASSERT_TRUE(client.wait_requests(2));
  {
    std::lock_guard<std::mutex> lock(client.mutex);
    EXPECT_EQ(client.requests[0].buffer->type(), 0);
    uint64_t pos = client.requests[0].position;
    DaxString name;
    EXPECT_EQ(client.requests[0].buffer->get_string(&pos, &name), DAX_OK);
    EXPECT_STREQ(name.c_str(), "dax::ddp::IIAPPowerUpdates");
    EXPECT_EQ(client.requests[1].buffer->type(), 6);
  }
  // Our answer to the server's request reaches it; the stale response for
  // id 0 did not answer our first request.
  shared_ptr<DDPSharedWriteBuffer> answer = shared_ptr<DDPSharedWriteBuffer>::make(0x80000000u, 1);
  answer->push_error(0);
  client.protocol->async_send_buffer(answer);
  std::string line = server.WaitEvent("answer");
  EXPECT_EQ(DDPIAPServerProcess::Field(line, "error"), "0");
  shared_ptr<DDPSharedWriteBuffer> request = client.Request("CloseIAP", 6);
  ASSERT_EQ(request->id(), 0u);
  ReceivedBuffer r = client.protocol->sync_send_buffer(request);
  EXPECT_EQ(ServerReplyError(r), 0);
  EXPECT_EQ(r.buffer->size(), 14u);  // the server's answer, not the stale one
}

// Length words no frame may carry end the connection; every waiter hears 14.
TEST_P(DDPServerTest, BadLengthWordsAndADisconnectionEndTheConnectionForEveryWaiter) {
  const char* faults[] = {"raw 00000000", "raw 00000004000000", "raw 01000001", "raw fffffffc", "disconnect"};
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    DDPIAPServerProcess server(GetParam());
    ServerClient client(server.Url());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(server.Command("hold SwapCall"));
    std::vector<std::thread> waiters;
    ReceivedBuffer r[3];
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&, i] { r[i] = client.protocol->sync_send_buffer(client.Request("SwapCall", i == 1 ? 6 : 0)); });
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(server.WaitEvent("message").empty());
    ASSERT_TRUE(server.Command(fault));
    for (std::thread& t : waiters) t.join();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ServerReplyError(r[i]), DAXERR_CANCELLED);
      EXPECT_EQ(r[i].buffer->type(), i == 1 ? 7 : 1);
    }
    EXPECT_TRUE(client.protocol->closed());
    EXPECT_EQ(ServerReplyError(client.protocol->sync_send_buffer(client.Request("SwapCall"))), DAXERR_CANCELLED);
  }
}

// Device requests are read against their layouts: values of other kinds or
// another count are answered 11, and the decoded message says why.
TEST_P(DDPServerTest, DeviceRequestsOfAnotherLayoutAreAnswered11) {
  DDPIAPServerProcess server(GetParam());
  ASSERT_FALSE(server.Url().empty());
  ServerClient client(server.Url());
  ASSERT_TRUE(client.connected());
  struct Case {
    const char* what;
    std::function<void(DDPWriteBuffer*)> values;
    VelmoraError error;
    const char* layout;
  };
  const Case cases[] = {
      {"the power source's four values", [](DDPWriteBuffer* b) {
         b->push_bool(true);
         b->push_unsigned16(1500);
         b->push_bool(true);
         b->push_bool(true);
       }, 0, "ok"},
      {"three of them", [](DDPWriteBuffer* b) {
         b->push_bool(true);
         b->push_unsigned16(1500);
         b->push_bool(true);
       }, 11, "3 values where 4 belong"},
      {"a u32 for the u16", [](DDPWriteBuffer* b) {
         b->push_bool(true);
         b->push_unsigned32(1500);
         b->push_bool(true);
         b->push_bool(true);
       }, 11, "value 1 is u32, not u16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shared_ptr<DDPSharedWriteBuffer> b = client.Request("SendPowerSourceUpdate");
    c.values(b.get());
    EXPECT_EQ(ServerReplyError(client.protocol->sync_send_buffer(b)), c.error);
    EXPECT_EQ(DDPIAPServerProcess::Field(server.WaitEvent("message"), "layout"), c.layout);
  }
  // A Bluetooth component is an array of its thirteen values.
  shared_ptr<DDPSharedWriteBuffer> b = client.Request("BluetoothComponentInformation");
  b->push_array(1);
  b->push_array(12);
  b->push_unsigned16(1);
  for (int i = 0; i < 11; ++i) b->push_bool(false);
  EXPECT_EQ(ServerReplyError(client.protocol->sync_send_buffer(b)), 11);
  EXPECT_EQ(DDPIAPServerProcess::Field(server.WaitEvent("message"), "layout"),
            "value 0: value 0: 12 values where 13 belong");
}

TEST_P(DDPServerTest, NobodyListeningFailsTheConnectAndRequestsGet14) {
  std::string url;
  {
    DDPIAPServerProcess gone(GetParam());
    url = gone.Url();
  }
  ServerClient client(url);
  EXPECT_FALSE(client.connected());
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!client.protocol->closed() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ServerReplyError(client.protocol->sync_send_buffer(client.Request("SwapCall"))), DAXERR_CANCELLED);
}

INSTANTIATE_TEST_SUITE_P(Sockets, DDPServerTest, testing::Values(DDPIAPServerProcess::kUnix, DDPIAPServerProcess::kTcp),
                         ServerWhereName);

}  // namespace
