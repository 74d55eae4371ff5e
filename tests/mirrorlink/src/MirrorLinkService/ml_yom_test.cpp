// The engineering menu's settings: the service's copy of the two segments,
// what a change notification applies, and the defaults it writes. The menu is
// played by ssmInterface in the test process, as the menu process writes.
#include <shm/ssm_interface.h>
#include <sys/stat.h>

#include "MlIPCDCManager.h"
#include "MlYOM.h"
#include "service_fixture.h"

namespace {

using ml_test::ServiceFixture;

// Adds to the running service a raw peer under the device-connection manager's id, so a test can
// read what the service sends there. dcm_ is destroyed before the base class's broker_, so the
// peer goes before its broker.
class YomTest : public ServiceFixture {
 protected:
  void SetUp() override {
    // The base comes first: it creates broker_, whose path the peer needs.
    ServiceFixture::SetUp();
    dcm_.reset(new kipc_test::RawPeer(broker_->path(), MlIPCDCManager::kDCManager));
  }

  // Writes the ro words as the menu does and waits until the service read
  // them.
  void MenuWrites(std::vector<uint32_t> words) {
    // The segment is nine 4-byte words (36 bytes), so callers may give only the leading words: {1,
    // 0, 1, 19} becomes 1, 0, 1, 19 and five zeros.
    words.resize(9);
    // Counted before the write; a count taken afterwards could already include the service's line,
    // and the wait would then run out.
    int before = LogCount("[ML#][YOM] mlYomRo datas");
    ASSERT_EQ(ssmInterface::write_ssm(ssmID::SHM_MIRROR_LINK_RO, reinterpret_cast<char*>(words.data()), 36), 36);
    ASSERT_TRUE(WaitFor([&] { return LogCount("[ML#][YOM] mlYomRo datas") > before; }));
  }

  template <typename Condition>
  bool WaitFor(Condition condition) {
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The activation statuses the device-connection manager received (3109).
  std::vector<uint32_t> Activations(int ms = 300) {
    std::vector<uint32_t> found;
    kipc_test::Packet packet;
    // The time limit starts anew with each packet, so the loop ends after `ms` of silence. Packets
    // of another size or id are consumed and dropped.
    while (dcm_->Receive(&packet, ms)) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(packet.payload.data());
      if (packet.payload.size() == 8 && kipc_test::GetLe(bytes, 4) == 3109) {
        found.push_back(static_cast<uint32_t>(kipc_test::GetLe(bytes + 4, 4)));
      }
    }
    return found;
  }

  std::unique_ptr<kipc_test::RawPeer> dcm_;
};

TEST_F(YomTest, StartWritesTheMenuDefaults) {
  uint32_t words[9];
  // The filler makes a word that the read left untouched show up as 0xABABABAB instead of passing
  // as a zero.
  std::memset(words, 0xAB, sizeof words);
  ASSERT_EQ(ssmInterface::read_ssm(ssmID::SHM_MIRROR_LINK_RO, reinterpret_cast<char*>(words)), 36);
  const uint32_t expected[9] = {1, 0, 0, 19, 0, 0, 0, 0, 0};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(words[i], expected[i]) << "word " << i;
  MlYOM* yom = MlYOM::getInstance();
  EXPECT_EQ(yom->getYomMultitouch(), 1u);
  EXPECT_EQ(yom->getYomCountryCode(), 19u);
  // Neither the rw segment nor its eMMC copy existed: DAP status 1,
  // certificate type 0, kept on eMMC as a length word and five bytes.
  EXPECT_EQ(yom->getDAPStatus(), 1);
  EXPECT_EQ(yom->getCertType(), 0u);
  std::ifstream file(dir_ + "/data/sharedmemory/shm_mirror_link_rw", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The explicit length 9 keeps the zero bytes; without it the string would end after \x05.
  EXPECT_EQ(bytes, std::string("\x05\0\0\0\x01\0\0\0\0", 9));
  struct stat info {};
  ASSERT_EQ(stat((dir_ + "/data/sharedmemory/shm_mirror_link_rw").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST_F(YomTest, MenuChangesReachTheCoreOnce) {
  struct Step {
    std::vector<uint32_t> words;
    std::vector<std::string> calls;  // core calls the change leads to, in order
    std::vector<uint32_t> activations;
  } steps[] = {
      {{1, 0, 1, 19}, {"screenSaverActive"}, {}},
      {{1, 0, 1, 19}, {}, {}},  // the same values again
      {{1, 1, 1, 19}, {"deviceLock"}, {}},
      {{1, 0, 0, 19}, {"deviceUnlock", "screenSaverInactive"}, {}},
      {{1, 0, 0, 19, 0, 0, 2}, {}, {2}},
      {{1, 0, 0, 19, 0, 0, 1}, {}, {1}},
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    size_t from = Calls().size();
    MenuWrites(steps[i].words);
    // The trace line only shows that the words were read; the marker message gives the calls that
    // follow time to be recorded.
    Settle();
    std::vector<std::string> calls;
    for (size_t c = from; c < Calls().size(); ++c) {
      for (const char* op : {"screenSaverActive", "screenSaverInactive", "deviceLock", "deviceUnlock"}) {
        if (Calls()[c].find(std::string("\"op\":\"") + op + "\"") != std::string::npos) calls.push_back(op);
      }
    }
    EXPECT_EQ(calls, steps[i].calls) << "step " << i;
    EXPECT_EQ(Activations(), steps[i].activations) << "step " << i;
  }
}

TEST_F(YomTest, DiagnosticDefaultActivationFollowsTheVehicleCoding) {
  struct Case {
    unsigned char mlEnabled;
    uint32_t sent;
  } cases[] = {{3, 2}, {1, 1}, {0, 2}};
  for (const Case& c : cases) {
    MLAdeptation_Config config;
    config.ml_enabled = c.mlEnabled;
    manager_->setMLAdeptation_Config(config);
    MenuWrites({1, 0, 0, 19, 0, 0, 2});  // away from 0 first
    // Drains the status sent for the 2, so that the next check sees only the one for 0.
    Activations();
    MenuWrites({1, 0, 0, 19, 0, 0, 0});
    EXPECT_EQ(Activations(), std::vector<uint32_t>{c.sent}) << "ML enabled " << int(c.mlEnabled);
  }
  // An unknown status is still sent, but as 0, and is logged once.
  MlIPCDCManager::getInstance()->notifyMlYOMOnOffStatus(7);
  EXPECT_EQ(Activations(), std::vector<uint32_t>{0});
  EXPECT_EQ(LogCount("[ML#][IPCDCManager] undefined Activation Status = 7"), 1);
}

TEST_F(YomTest, WritesLongerThanTheSegmentAreRefused) {
  MlYOM* yom = MlYOM::getInstance();
  char data[40] = {};
  struct Case {
    int type;
    unsigned int len;
    int result;
  } cases[] = {{0, 37, -1}, {1, 6, -1}, {2, 1, -1}, {0, 36, 36}, {1, 5, 5}};
  for (const Case& c : cases) {
    data[0] = 1;
    EXPECT_EQ(yom->write_shm(data, c.type, c.len), c.result) << c.type << "/" << c.len;
  }
  EXPECT_EQ(yom->sync_data(0), -2);
  EXPECT_EQ(yom->sync_data(1), 0);
  EXPECT_EQ(yom->notify_shm(5), -1);
  EXPECT_EQ(LogCount("[ML#][YOM] set_notify for shm_mirrorlink error : type = 5, result = -1"), 1);
}

TEST_F(YomTest, RwChangesAreReadAndKeptOnEmmc) {
  // Byte 0 is the DAP status; the certificate type starts at byte 1, low byte first, so it reads
  // as 1.
  char rw[5] = {0, 1, 0, 0, 0};
  int before = LogCount("[ML#][YOM] mlYomRw datas = 0, 1");
  ASSERT_EQ(ssmInterface::write_ssm(ssmID::SHM_MIRROR_LINK_RW, rw, 5), 5);
  ASSERT_TRUE(WaitFor([&] { return LogCount("[ML#][YOM] mlYomRw datas = 0, 1") > before; }));
  Settle();
  EXPECT_EQ(MlYOM::getInstance()->getDAPStatus(), 0);
  EXPECT_EQ(MlYOM::getInstance()->getCertType(), 1u);
  std::ifstream file(dir_ + "/data/sharedmemory/shm_mirror_link_rw", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, std::string("\x05\0\0\0\0\x01\0\0\0", 9));
}

}  // namespace
