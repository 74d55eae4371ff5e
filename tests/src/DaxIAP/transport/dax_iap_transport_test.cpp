// The transport wrapper over a scripted transport: the send loop, the
// parameter caches, the record's texts, and the lifecycle.

#include <gtest/gtest.h>

#include <thread>

#include "log_capture.h"
#include "scripted_transport.h"
#include "transport/DaxIAPTransport.h"

namespace {

using dax_iap_test::Bytes;
using dax_iap_test::LogCapture;
using dax_iap_test::Wire;
using dax_iap_test::WireHook;

// Each test gets a new fixture, hence its own wire: what one test scripts or records on it is not
// there for the next.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wire = std::make_shared<Wire>();
    hook.reset(new WireHook(wire));
    params.url = "usb://1-1";
  }
  // Stores the characters alone, without a terminating zero, so a test can supply text that fills
  // a record to its last byte.
  void SetText(CTLI_PARAM id, const std::string& text) { wire->params[id] = Bytes(text.begin(), text.end()); }

  std::shared_ptr<Wire> wire;
  std::unique_ptr<WireHook> hook;
  ctli_create_params params{};
};

TEST_F(TransportTest, SendLoopsOverPartialSendsAndStopsOnAnEmptySuccess) {
  LogCapture log;
  DaxIAPTransport transport;
  ASSERT_EQ(transport.Create(&params, nullptr), DAX_OK);
  const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

  // Each entry caps one send: the first takes bytes 0 to 3, the second the remaining 6, bytes 4 to
  // 9. Only the short one is logged as partial.
  wire->send_limits = {4, 6};
  EXPECT_EQ(transport.Send(data, 10), DAX_OK);
  std::vector<Bytes> sent = wire->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], Bytes(data, data + 4));
  EXPECT_EQ(sent[1], Bytes(data + 4, data + 10));
  EXPECT_EQ(log.Count("Partial send of data (4 of 10 bytes)"), 1u);

  EXPECT_EQ(transport.Send(data, 0), DAX_OK);
  EXPECT_EQ(wire->Sent().size(), 2u) << "size 0 never reaches the transport";

  // A transport claiming success with nothing moved would spin the loop.
  wire->send_limits = {4, 6, 0};
  // The list counts sends since the wire was made, so 4 and 6 stand for the two already done and
  // this call meets the 0 at once, with all 10 bytes still unsent.
  EXPECT_EQ(transport.Send(data, 10), DAXERR_UNEXPECTED);
  EXPECT_EQ(log.Count("transport reported success with 0 of 10 bytes sent -> 10"), 1u);
}

// Create is never called here. The 13 in the log texts is the value of DAXERR_NOT_AVAILABLE.
TEST_F(TransportTest, OperationsWithoutTransportAnswer13) {
  LogCapture log;
  DaxIAPTransport transport;
  const uint8_t byte = 0;
  DaxArray<uint8_t> chunk;
  uint32_t protocol = 0;
  uint16_t id = 0;
  DaxString text;
  uint8_t number = 0;
  EXPECT_EQ(transport.Send(&byte, 1), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(transport.Recv(chunk), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(transport.Abort(), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(transport.GetParam_Protocol(&protocol), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(transport.GetParam_USB_VID(&id), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(transport.GetParam_USB_Product(&text), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(transport.GetParam_NCM_InterfaceNumber(&number), DAXERR_NOT_AVAILABLE);
  // These two return plain values and have no room for an error code, so 0 is their answer without
  // a transport.
  EXPECT_EQ(transport.GetStateMask(), 0u);
  EXPECT_EQ(transport.GetState(), 0);
  EXPECT_EQ(transport.DataPort_Send(1, &byte, 1, nullptr), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(log.Count("->GetParam_USB_VID: called without active transport: 13"), 1u);
  EXPECT_EQ(log.Count("->DataPort_Send: called without active transport: 13"), 1u);
  EXPECT_EQ(log.Count("->GetState: called without active transport!"), 1u);
  EXPECT_EQ(log.Count("->Send: called without"), 0u) << "Send, Recv and Abort log nothing";
}

TEST_F(TransportTest, IdentityParametersAreCachedPerConnection) {
  wire->SetU32(CTLI_PARAM_DEVICE_VID, 0x05AC);
  SetText(CTLI_PARAM_DEVICE_PRODUCT, "iPhone");
  DaxIAPTransport transport;
  ASSERT_EQ(transport.Create(&params, nullptr), DAX_OK);
  uint16_t vid = 0;
  DaxString product;
  // The first reads fill the caches; without them the changed wire values would be what the later
  // reads return.
  ASSERT_EQ(transport.GetParam_USB_VID(&vid), DAX_OK);
  ASSERT_EQ(transport.GetParam_USB_Product(&product), DAX_OK);
  EXPECT_EQ(vid, 0x05AC);
  EXPECT_STREQ(product.c_str(), "iPhone");
  // Changed behind the cache: the wrapper keeps its values until Delete.
  wire->SetU32(CTLI_PARAM_DEVICE_VID, 0x1234);
  SetText(CTLI_PARAM_DEVICE_PRODUCT, "iPad");
  ASSERT_EQ(transport.GetParam_USB_VID(&vid), DAX_OK);
  ASSERT_EQ(transport.GetParam_USB_Product(&product), DAX_OK);
  EXPECT_EQ(vid, 0x05AC);
  EXPECT_STREQ(product.c_str(), "iPhone");
  EXPECT_EQ(transport.Delete(), DAX_OK);
  ASSERT_EQ(transport.Create(&params, nullptr), DAX_OK) << "Create works again after Delete";
  // Delete dropped the cached values, so the first read after the new Create asks the wire again.
  ASSERT_EQ(transport.GetParam_USB_VID(&vid), DAX_OK);
  ASSERT_EQ(transport.GetParam_USB_Product(&product), DAX_OK);
  EXPECT_EQ(vid, 0x1234);
  EXPECT_STREQ(product.c_str(), "iPad");
}

TEST_F(TransportTest, ProtocolStateMaskAndNcmRules) {
  LogCapture log;
  DaxIAPTransport transport;
  ASSERT_EQ(transport.Create(&params, nullptr), DAX_OK);
  // Starts at 9 so that the 0 expected below must have been written by the call.
  uint32_t protocol = 9;
  wire->SetProtocol(0);
  ASSERT_EQ(transport.GetParam_Protocol(&protocol), DAX_OK);
  EXPECT_EQ(protocol, 0u);
  wire->SetProtocol(2);
  ASSERT_EQ(transport.GetParam_Protocol(&protocol), DAX_OK);
  EXPECT_EQ(protocol, 2u) << "0 is asked again";
  EXPECT_EQ(transport.GetStateMask(), 0u) << "Bluetooth has no state mask";

  // Pairs of reported state and expected mask on protocol 1: state 1 gives 3, state 2 gives 1, the
  // others 0. Only 7 is logged as undefined; 0 and 3 also give an empty mask, but silently.
  struct Case {
    uint32_t state;
    uint32_t mask;
  } usb[] = {{1, 3}, {2, 1}, {0, 0}, {3, 0}, {7, 0}};
  for (const Case& c : usb) {
    // A wrapper per row, so nothing cached for one state or protocol can answer for the next.
    DaxIAPTransport t;
    wire->SetProtocol(1);
    wire->SetU32(CTLI_PARAM_STATE, c.state);
    ASSERT_EQ(t.Create(&params, nullptr), DAX_OK);
    EXPECT_EQ(t.GetStateMask(), c.mask) << "state " << c.state;
    EXPECT_EQ(t.GetState(), static_cast<int32_t>(c.state));
  }
  EXPECT_EQ(log.Count("Transport lib returned undefined value (7) for CTLI_PARAM_STATE"), 1u);

  DaxIAPTransport wrong;
  wire->SetProtocol(4);
  // Create does not judge the protocol: 4 is refused only when it is asked for.
  ASSERT_EQ(wrong.Create(&params, nullptr), DAX_OK);
  EXPECT_EQ(wrong.GetParam_Protocol(&protocol), DAXERR_INVALID_ARG);

  uint8_t number = 0;
  log.Clear();
  EXPECT_EQ(transport.GetParam_NCM_InterfaceNumber(&number), DAXERR_NOT_IMPLEMENTED);
  EXPECT_EQ(log.Count("GetParam_NCM_InterfaceNumber"), 0u) << "16 is silent";
}

TEST_F(TransportTest, TextsAreReadAtMost255BytesFromTheRecord) {
  std::string full(300, 'x');  // fills the 256-byte record without a terminator
  SetText(CTLI_PARAM_DEVICE_SERIALNO, full);
  SetText(CTLI_PARAM_BLUETOOTH_ADAPTER_NAME, "car");
  DaxIAPTransport transport;
  ASSERT_EQ(transport.Create(&params, nullptr), DAX_OK);
  DaxString serial, adapter;
  ASSERT_EQ(transport.GetParam_USB_SerialNumber(&serial), DAX_OK);
  // One byte of the 256 is kept back, so the 300 characters end up as 255 even though the record
  // holds no terminator.
  EXPECT_EQ(serial.length(), 255u);
  ASSERT_EQ(transport.GetParam_BT_Adapter_Name(&adapter), DAX_OK);
  EXPECT_STREQ(adapter.c_str(), "car");
  uint8_t address[6] = {};
  wire->params[CTLI_PARAM_BLUETOOTH_BT_ADDRESS] = {1, 2, 3, 4, 5, 6};
  // The address is six raw bytes, not text, so the caller's array must hold six; checking the last
  // one shows that the whole address arrived.
  ASSERT_EQ(transport.GetParam_BT_Mac_Address(address), DAX_OK);
  EXPECT_EQ(address[5], 6);
}

TEST_F(TransportTest, LifecycleAndAbortOfABlockedRecv) {
  LogCapture log;
  DaxIAPTransport transport;
  // A refused Create leaves the wrapper unused, which is why the next one succeeds.
  EXPECT_EQ(transport.Create(nullptr, nullptr), DAXERR_INVALID_ARG);
  ASSERT_EQ(transport.Create(&params, nullptr), DAX_OK);
  EXPECT_EQ(transport.Create(&params, nullptr), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(log.Count("->Create: Error creating threading resources: 13"), 1u);

  VelmoraError received = -1;
  std::thread reader([&] {
    DaxArray<uint8_t> chunk;
    received = transport.Recv(chunk);
  });
  // Gives the reader time to enter Recv, so that Abort meets a call already waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(transport.Abort(), DAX_OK);
  // The join must come before the check: received is a plain variable written by the other thread.
  reader.join();
  EXPECT_EQ(received, DAXERR_CANCELLED);

  EXPECT_EQ(transport.Delete(), DAX_OK);
  // Deleting twice is allowed: the second call succeeds too and only logs that it was redundant.
  EXPECT_EQ(transport.Delete(), DAX_OK);
  EXPECT_EQ(log.Count("->Delete() redundant"), 1u);
  EXPECT_EQ(wire->alive, 0);

  wire->create_error = 30;
  // The transport's own error code comes back unchanged.
  EXPECT_EQ(transport.Create(&params, nullptr), 30);
  EXPECT_EQ(log.Count("->Create: Could not create iAP transport: 30"), 1u);
}

// The length is the size of the destination with its terminator: "abc" needs 4 and returns 3. With
// 3 it is cut to "ab" and returns -7; a null source returns -14 and leaves an empty string.
TEST(DaxSafeStrCopyTest, CopiesWithinTheBuffer) {
  struct Case {
    const char* source;
    size_t length;
    int32_t result;
    const char* kept;
  } cases[] = {
      {"abc", 4, 3, "abc"},
      {"abc", 3, -7, "ab"},
      {"abc", 1, -7, ""},
      {nullptr, 4, -14, ""},
  };
  for (const Case& c : cases) {
    char buffer[8];
    // The filler makes a missing terminator show up, as the comparison would then run on into the
    // '#' characters.
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(DaxSafeStrCopy(buffer, c.source, c.length), c.result) << c.length;
    EXPECT_STREQ(buffer, c.kept);
  }
  char untouched[2] = {'#', '#'};
  // Length 0 leaves no room even for a terminator, so nothing is written and the result is 0.
  EXPECT_EQ(DaxSafeStrCopy(untouched, "abc", 0), 0);
  EXPECT_EQ(untouched[0], '#');
  EXPECT_EQ(DaxSafeStrCopy(nullptr, "abc", 4), -14);
}

}  // namespace
