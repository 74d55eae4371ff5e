// The vehicle peers and the device-connection manager's reports: tables of
// packets as the IPC loop hands them over (a buffer of exactly the packet's
// size), checked on the connection-state manager, the core's record and the
// bytes the peers receive.
#include <vector>

#include "MlIPCBluetooth.h"
#include "MlIPCCan.h"
#include "MlIPCDCManager.h"
#include "MlIPCDiag.h"
#include "MlIPCNetwork.h"
#include "service_fixture.h"

namespace {

using ml_test::ServiceFixture;

// Plays the vehicle's other components: packets go through Deliver into the service's
// event_handler with a source id that selects the peer code. The effects are read from manager_,
// from the calls and log lines the fixture records, and from dcm_ and network_, which stand at the
// receiving end of the broker. Recorded calls and log lines add up during a test, so several tests
// note a starting count first. Diag puts its id big-endian after three zero bytes: 0x720D becomes
// 72 0D, and the data starts at offset 5.
std::string Diag(unsigned int id, const std::string& data) {
  std::string packet(3, '\0');
  packet += static_cast<char>(id >> 8);
  packet += static_cast<char>(id & 0xFF);
  return packet + data;
}

// Ten bytes: six zeros, the signal in three bytes with the highest first (0x5F003 is 05 F0 03),
// and the mode at offset 9.
std::string Can(unsigned int signal, int mode) {
  std::string packet(6, '\0');
  packet += static_cast<char>(signal >> 16);
  packet += static_cast<char>(signal >> 8);
  packet += static_cast<char>(signal);
  return packet + static_cast<char>(mode);
}

class VehiclePeersTest : public ServiceFixture {
 protected:
  void SetUp() override {
    // The interface check's 41 attempts 250 ms apart take 100 ms.
    setenv("MIRRORLINK_TIME_SCALE", "100", 1);
    // Runs after the time scale is set, so that whatever it starts already sees it, and before the
    // two peers, which need the broker's path.
    ServiceFixture::SetUp();
    dcm_.reset(new kipc_test::RawPeer(broker_->path(), MlIPCDCManager::kDCManager));
    network_.reset(new kipc_test::RawPeer(broker_->path(), MlIPCNetwork::kNetworkManager));
  }

  // Hands `packet` from `src` to the loop's handler in a buffer of its size.
  void Deliver(unsigned long src, const std::string& packet) {
    // The heap copy ends where the packet ends, so a handler that reads too far leaves the
    // allocation, where a memory checker can notice it.
    std::vector<char> data(packet.begin(), packet.end());
    ipc_->event_handler(src, static_cast<unsigned int>(data.size()), data.empty() ? nullptr : data.data());
  }

  // The next id-prefixed message the device-connection manager receives.
  kipc_test::Packet NextDcm(int ms = 2000) {
    kipc_test::Packet packet;
    // An empty payload stands for "nothing came in time"; the tests that expect silence rely on
    // it.
    if (!dcm_->Receive(&packet, ms)) packet.payload.clear();
    return packet;
  }

  std::unique_ptr<kipc_test::RawPeer> dcm_;
  std::unique_ptr<kipc_test::RawPeer> network_;
};

TEST_F(VehiclePeersTest, DiagnosisSetsTheVehicleAdaptation) {
  struct Case {
    std::string packet;
    int mlEnabled, country;
    const char* pixelFormat;
  } cases[] = {
      {Diag(0x555, std::string("\x00\x01\x09", 3)), 1, 4, "ARGB888"},
      {Diag(0x555, std::string("\x00\x07\x08", 3)), 3, 4, "RGB565"},
      {Diag(0x555, std::string("\x00\x02\xff", 3)), 2, 127, "ARGB888"},
  };
  // The low two bits of the second data byte match ml_enabled (0x07 gives 3), and the third byte
  // shifted right by one matches the country (0x09 gives 4, 0xFF gives 127). The strings carry an
  // explicit length because they begin with a zero byte.
  for (const Case& c : cases) {
    Deliver(MirrorLinkIPCService::kDiag, c.packet);
    MLAdeptation_Config config = manager_->getMLAdeptation_Config();
    EXPECT_EQ(config.ml_enabled, c.mlEnabled) << c.pixelFormat;
    EXPECT_EQ(config.country_code, c.country) << c.pixelFormat;
    EXPECT_STREQ(config.pixel_format, c.pixelFormat);
  }
}

// The upper half of the byte picks the brand and the lower half has no effect: 0x15 counts as 1,
// 0x4F as 4. The upper halves 0, 6, D and F have no brand of their own and share the fallback
// name.
TEST_F(VehiclePeersTest, CodingByteGivesTheBrand) {
  struct Case {
    unsigned char coding;
    const char* brand;
  } cases[] = {{0x15, "DRNA_HENDRA"},    {0x20, "DRNA_DARNHOLT"},  {0x35, "DRNA_BREVIK"},
               {0x4F, "DRNA_ILSAND"},    {0x51, "DRNA_CORWALL"},   {0x70, "DRNA_FALKOR"},
               {0x80, "DRNA_QUARTEL"},   {0x9A, "DRNA_ESTAVELLO"}, {0xA0, "DRNA_TORVASK"},
               {0xB3, "DRNA_OLVENA"},    {0xC0, "DRNA_PELMIRO"},   {0x65, "DRNA_DARNHOLT_GRAVHOLT"},
               {0x0F, "DRNA_DARNHOLT_GRAVHOLT"}, {0x00, "DRNA_DARNHOLT_GRAVHOLT"},
               {0xD0, "DRNA_DARNHOLT_GRAVHOLT"}, {0xFF, "DRNA_DARNHOLT_GRAVHOLT"}};
  for (const Case& c : cases) {
    Deliver(MirrorLinkIPCService::kDiag, Diag(0x600, std::string(1, static_cast<char>(c.coding))));
    EXPECT_EQ(manager_->getManufacturer(), c.brand) << std::hex << int(c.coding);
  }
}

TEST_F(VehiclePeersTest, DataSetSetsTheSpeedThresholdAndShortPacketsChangeNothing) {
  std::string data(24, '\0');
  // Offsets 22 and 23 are the last two of the 24 bytes, so a data set one byte shorter has to be
  // refused as a whole.
  data[22] = 65;
  data[23] = 5;
  Deliver(MirrorLinkIPCService::kDiag, Diag(0x720D, data));
  // The manager holds a derived value, 6, while the log line shows both bytes as received.
  EXPECT_EQ(manager_->getSpeedThreshold(), 6);
  EXPECT_EQ(LogCount("[ML#][IPCDiag] threshold:65 threshold_hys:5"), 1);
  // A known brand, so a refused packet that still took effect would show.
  manager_->setManufacturer("DRNA_OLVENA");
  struct Case {
    std::string packet;
    const char* line;
  } refused[] = {
      {Diag(0x720D, std::string(23, '\x70')), "data set of 23 data bytes refused: it needs 24"},
      {Diag(0x555, std::string(2, '\x03')), "adaptation data of 2 data bytes refused: it needs 3"},
      {Diag(0x600, ""), "coding data of 0 data bytes refused: it needs 1"},
      {std::string("\0\0\x06\x00", 4), "packet of 4 bytes refused: no diagnosis id"},
  };
  for (const Case& c : refused) {
    Deliver(MirrorLinkIPCService::kDiag, c.packet);
    EXPECT_EQ(LogCount(c.line), 1) << c.line;
  }
  EXPECT_EQ(manager_->getSpeedThreshold(), 6);
  EXPECT_EQ(manager_->getManufacturer(), "DRNA_OLVENA");
  // Read as coding data, 0x01 would select the fallback brand, so the unchanged brand proves that
  // this id is passed over.
  Deliver(MirrorLinkIPCService::kDiag, Diag(0x52A, std::string(30, '\x01')));  // ignored
  EXPECT_EQ(manager_->getManufacturer(), "DRNA_OLVENA");
}

TEST_F(VehiclePeersTest, NightModeReachesTheCoreOnlyForTwoBrands) {
  manager_->setStatus(1);
  struct Case {
    const char* brand;
    unsigned int signal;
    bool night;
  } cases[] = {{"DRNA_BREVIK", 0x5F003, true},   {"DRNA_ILSAND", 0x5F003, true},
               {"DRNA_DARNHOLT", 0x5F003, false}, {"DRNA_HENDRA", 0x5F003, false},
               {"DRNA_BREVIK", 0x6B2FF, false},   {"DRNA_BREVIK", 0x5F004, false}};
  // Every case sends mode 1, so brand and signal alone decide. The call count taken before each
  // delivery confines the check to what that packet caused.
  for (const Case& c : cases) {
    manager_->setManufacturer(c.brand);
    size_t from = Calls().size();
    Deliver(MirrorLinkIPCService::kCan, Can(c.signal, 1));
    EXPECT_EQ(CallsOf("nightMode", from).size(), c.night ? 1u : 0u) << c.brand << " " << std::hex << c.signal;
  }
  EXPECT_EQ(MlIPCCan::getInstance()->getCurrentDayNightMode(), 1);
  manager_->setManufacturer("DRNA_BREVIK");
  size_t from = Calls().size();
  // The cut falls right before the mode at offset 9. Mode 0 would ask for day mode, so a missing
  // byte read as zero would appear as a dayMode call.
  Deliver(MirrorLinkIPCService::kCan, Can(0x5F003, 0).substr(0, 9));  // no mode byte
  Deliver(MirrorLinkIPCService::kCan, std::string("\0\0\0", 3));
  EXPECT_TRUE(CallsOf("dayMode", from).empty());
  EXPECT_EQ(LogCount("[ML#][CAN] packet of 3 bytes refused"), 1);
}

TEST_F(VehiclePeersTest, HandsFreeCallsClearTheCallFreeFlag) {
  // The id 1 in four bytes, lowest first, a count byte, then seven bytes per entry with the status
  // last. The count is a separate argument so that it can disagree with the entries really
  // present.
  auto hfp = [](int count, std::vector<int> statuses) {
    std::string packet("\x01\0\0\0", 4);
    packet += static_cast<char>(count);
    for (int status : statuses) packet += std::string(6, 'x') + static_cast<char>(status);
    return packet;
  };
  MlIPCBluetooth* bt = MlIPCBluetooth::getInstance();
  struct Case {
    std::string packet;
    bool vcEnabled;
    bool callFree;
    size_t disables;  // voiceCommandDisableReq calls
  } cases[] = {
      {hfp(2, {1, 0}), true, false, 1},
      {hfp(2, {1, 1}), true, true, 0},
      {hfp(2, {0, 1}), false, false, 0},
      {hfp(0, {}), true, true, 0},
      {hfp(3, {1}), true, true, 0},   // three named, one there: only it is read
      {hfp(9, {1, 0}), true, false, 1},
  };
  // One entry with status 0 is enough to clear the flag, and a later packet without such an entry
  // sets it again. The voice command is disabled just when the flag is cleared while it is
  // enabled, so the third case makes no call.
  for (const Case& c : cases) {
    manager_->setVcEnabled(c.vcEnabled);
    size_t from = Calls().size();
    Deliver(MirrorLinkIPCService::kBluetooth, c.packet);
    EXPECT_EQ(bt->getBTCallStatus(), c.callFree) << c.packet.size();
    EXPECT_EQ(CallsOf("voiceCommandDisableReq", from).size(), c.disables) << c.packet.size();
  }
  EXPECT_EQ(LogCount("HFP names 3 entries, the body holds 1"), 1);
  // The id alone, without even the count byte: refused, unlike a packet whose count is 0.
  Deliver(MirrorLinkIPCService::kBluetooth, std::string("\x01\0\0\0", 4));
  EXPECT_EQ(LogCount("interfaceId = 1 refused"), 1);
}

TEST_F(VehiclePeersTest, BluetoothConnectionStateAndOtherIds) {
  // 3A 08 is 2106 with the low byte first; service type 1 and device status 4 follow as four bytes
  // each.
  std::string connected("\x3a\x08\0\0\x01\0\0\0\x04\0\0\0", 12);
  Deliver(MirrorLinkIPCService::kBluetooth, connected);
  EXPECT_TRUE(manager_->getBTConnectStatus());
  EXPECT_EQ(LogCount("[ML#][IPCBT] serviceType = 1, deviceStatus = 4"), 1);
  // One byte short: 11 bytes less the four of the id leave 7. The connection state from the full
  // packet must survive.
  Deliver(MirrorLinkIPCService::kBluetooth, connected.substr(0, 11));
  EXPECT_EQ(LogCount("interfaceId = 2106 refused: body of 7 bytes is shorter than its 8-byte layout"), 1);
  EXPECT_TRUE(manager_->getBTConnectStatus());
  struct Case {
    uint32_t id;
    const char* line;
  } cases[] = {{2108, "eSERVICE_INDICATE_BT_RESPONSE_DISCONNECT_DEVICE"},
               {2111, "eSERVICE_INDICATE_BT_RESPONSE_GET_HEAD_ADDRESS"},
               {2112, "eSERVICE_INDICATE_BT_RESPONSE_REMOVE_DEVICE"},
               {2113, "eSERVICE_INDICATE_BT_TRUST_DEVICE"},
               {77, "Not handled Interface Id from BT"},
               {0, "[ML#][IPCBT] InterfaceId is Null"}};
  for (const Case& c : cases) {
    Deliver(MirrorLinkIPCService::kBluetooth, U32(c.id));
    EXPECT_EQ(LogCount(c.line), 1) << c.id;
  }
  // Id 0 stops at its own message before the general line, whereas the unknown id 77 gets both.
  EXPECT_EQ(LogCount("[ML#][IPCBT] bt interfaceID = 0"), 0);
  EXPECT_EQ(LogCount("[ML#][IPCBT] bt interfaceID = 77"), 1);
}

TEST_F(VehiclePeersTest, ReportsBeforeAnyRequestCarryAnEmptyUniqueId) {
  MlIPCDCManager* dcm = MlIPCDCManager::getInstance();
  dcm->notifyMLConnected(true);
  kipc_test::Packet packet = NextDcm();
  // Four bytes of message id, five of unique id, the server name from offset 9, and two 32-bit
  // numbers from offset 44.
  ASSERT_EQ(packet.payload.size(), 52u);
  EXPECT_EQ(packet.dst, 0x1100u);
  EXPECT_EQ(packet.payload.substr(0, 4), U32(3100));
  EXPECT_EQ(packet.payload.substr(4, 5), std::string(5, '\0'));
  EXPECT_EQ(packet.payload.substr(9, 18), std::string("MirrorLink Server\0", 18));
  EXPECT_EQ(packet.payload.substr(44, 8), U32(7) + U32(0));
  dcm->notifyMLDisConnected();
  packet = NextDcm();
  ASSERT_EQ(packet.payload.size(), 20u);
  // The disconnect report has no name: 4 + 8 + 4 + 4 bytes, with the unique id inside the eight
  // zeros.
  EXPECT_EQ(packet.payload, U32(3101) + std::string(8, '\0') + U32(7) + U32(0));
}

// The twelve digits are packed into six raw bytes, so "A1" becomes the single byte 0xA1, and upper
// and lower case give the same result. Colons, a wrong length, a letter beyond F, empty text and
// null each log the error and send nothing.
TEST_F(VehiclePeersTest, OnlyTwelveHexadecimalDigitsAreSentAsTheBluetoothAddress) {
  MlIPCDCManager* dcm = MlIPCDCManager::getInstance();
  struct Case {
    const char* mac;
    bool sent;
  } cases[] = {{"A1B2C3D4E5F6", true}, {"a1b2c3d4e5f6", true},    {"A1:B2:C3:D4:E5:F6", false},
               {"A1B2C3D4E5F", false}, {"A1B2C3D4E5F67", false}, {"A1B2C3D4E5FG", false},
               {"", false},            {nullptr, false}};
  for (const Case& c : cases) {
    // The error line adds up over the table, so each refusal is measured against the count just
    // before it.
    int errors = LogCount("mobile bt macAddr is not correct!");
    dcm->sendBTMACAddress(c.mac);
    // A refused address has to be waited out in full, so it gets the shorter time.
    kipc_test::Packet packet = NextDcm(c.sent ? 2000 : 200);
    if (c.sent) {
      EXPECT_EQ(packet.payload, U32(3102) + std::string(5, '\0') + std::string("\xA1\xB2\xC3\xD4\xE5\xF6", 6))
          << c.mac;
    } else {
      EXPECT_TRUE(packet.payload.empty()) << (c.mac ? c.mac : "null");
      EXPECT_EQ(LogCount("mobile bt macAddr is not correct!"), errors + 1) << (c.mac ? c.mac : "null");
    }
  }
}

TEST_F(VehiclePeersTest, RequestTextsAreReadWithinTheirFields) {
  // Every field full, without terminators; an interface that does not exist.
  std::string request = U32(3000) + "ABCDEFGHIJKL" + "nx012345" + "1234567890123456";
  Deliver(MirrorLinkIPCService::kDCManager, request);
  // The connect name keeps all eight characters of the field; the NCM name gives up its last one
  // and ends at seven.
  EXPECT_EQ(MlIPCDCManager::getInstance()->getConnectInterfaceName(), "nx012345");
  EXPECT_EQ(MlIPCDCManager::getInstance()->getNCMInterfaceName(), "nx01234");
  EXPECT_EQ(LogCount("eSOLVARIN_TECH_MIRRORLINK_WIRELESS, ipaddress = 1234567890123456"), 1);
  kipc_test::Packet packet = NextDcm();
  ASSERT_EQ(packet.payload.size(), 52u);
  // Four of the twelve characters of the unique id are kept, plus a terminator.
  EXPECT_EQ(packet.payload.substr(4, 5), std::string("ABCD\0", 5));
  EXPECT_EQ(packet.payload.substr(44, 8), U32(6) + U32(1));
  kipc_test::Packet disable;
  ASSERT_TRUE(network_->Receive(&disable, 2000));
  EXPECT_EQ(disable.payload.size(), 18u);
  // The second byte is the switch: 0 disables and 1 enables, as the full packets in
  // TheNetworkManagerGetsTheRawAddress show.
  EXPECT_EQ(disable.payload[1], 0);
  // A disconnect request while the connection is ready sends nothing.
  manager_->setStatus(1);
  Deliver(MirrorLinkIPCService::kDCManager, U32(3001) + "ABCDEFGH" + U32(6));
  EXPECT_TRUE(NextDcm(200).payload.empty());
  // With status 4 the same kind of request is answered, and the answer carries the start of this
  // request's id, QRST, not the earlier ABCD.
  manager_->setStatus(4);
  Deliver(MirrorLinkIPCService::kDCManager, U32(3001) + "QRSTUVWX" + U32(6));
  packet = NextDcm();
  EXPECT_EQ(packet.payload.substr(4, 5), std::string("QRST\0", 5));
}

TEST_F(VehiclePeersTest, TheNetworkManagerGetsTheRawAddress) {
  char address[4] = {10, 0, 0, 1};
  MlIPCNetwork::getInstance()->sendNetworkMLIPEnable(address, 4);
  kipc_test::Packet packet;
  ASSERT_TRUE(network_->Receive(&packet, 2000));
  // Four header bytes, the interface name padded with zeros to ten, then the address as four raw
  // bytes: 18 in total. The length is given because the text contains zeros.
  EXPECT_EQ(packet.payload, std::string("\xF3\x01\x00\x05usb0\0\0\0\0\0\0\x0A\x00\x00\x01", 18));
  MlIPCNetwork::getInstance()->sendNetworkMLIPDisable(address, 4);
  ASSERT_TRUE(network_->Receive(&packet, 2000));
  EXPECT_EQ(packet.payload, std::string("\xF3\x00\x00\x05usb0\0\0\0\0\0\0\x0A\x00\x00\x01", 18));
}

// The colons are dropped, and 17 characters without a terminator are enough. An address of zeros
// is ignored and the earlier one kept. Ids belong to their sender: 2111 from the Bluetooth peer is
// a different message.
TEST_F(VehiclePeersTest, HeadUnitAddressReachesTheClientId) {
  Deliver(MirrorLinkIPCService::kDCManager, U32(2111) + "00:1A:7D:DA:71:13");  // no terminator
  EXPECT_EQ(manager_->getHUBTAddr(), "001A7DDA7113");
  Deliver(MirrorLinkIPCService::kDCManager, U32(2111) + std::string("00:00:00:00:00:00\0", 18));
  EXPECT_EQ(manager_->getHUBTAddr(), "001A7DDA7113");
  Deliver(MirrorLinkIPCService::kDCManager, U32(3000) + "short");
  EXPECT_EQ(LogCount("interfaceId = 3000 refused: body of 5 bytes is shorter than its 36-byte layout"), 1);
  // Two bytes cannot hold the four-byte id, so the message is refused before any id is compared.
  Deliver(MirrorLinkIPCService::kDCManager, std::string("\x01\x02", 2));
  EXPECT_EQ(LogCount("[ML#][IPCDCManager] message of 2 bytes has no interfaceId"), 1);
  Deliver(MirrorLinkIPCService::kDCManager, U32(4242));
  EXPECT_EQ(LogCount("[ML#][IPCDCManager] Undefined interfaceid : 4242"), 1);
}

}  // namespace
