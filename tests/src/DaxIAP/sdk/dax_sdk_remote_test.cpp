// The facade on a device another process serves: an "iap" URL with a DDP
// part opens the remote proxy against tools/ddp_iap_server, the serving
// process's callbacks reach the application through the bridges, and a
// session answer whose reply waits for the answer to a callback completes.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <future>
#include <string>

#include "ddp_iap_server_process.h"
#include "eventually.h"
#include "sdk_facade_rig.h"

namespace {

using sdk_test::MakeFacade;
using sdk_test::SdkRecordingUser;
using sdk_test::SdkViewRequests;

class SdkRemoteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(sdk_test::InstallSdkViews()) << "the recording views are installed"; }
  void SetUp() override {
    SdkViewRequests::Get().Reset();
    SdkViewRequests::Get().real_remote = true;
    ASSERT_FALSE(server_.Url().empty()) << "the serving process started";
    // "ddpiapdevice://127.0.0.1:<port>" -> "ddp://127.0.0.1:<port>?PATH=iap%3A%2F%2Fphone"
    url_ = "ddp://" + server_.Url().substr(std::string("ddpiapdevice://").size()) + "?PATH=iap%3A%2F%2Fphone";
    config_.eap_announce = &user_;
    config_.power_updates = &user_;
    config_.location_info = &user_;
    facade_ = MakeFacade();
    pub::VelmoraIAPOpenResult result{};
    ASSERT_EQ(facade_->Open(url_.c_str(), 0, &config_, &result), DAX_OK);
  }
  void TearDown() override {
    if (facade_) {
      facade_->Close();
      facade_->Release();
    }
    SdkViewRequests::Get().Reset();
  }
  /// The next message event of the server with this request name.
  std::string Message(const std::string& request) {
    for (;;) {
      std::string line = server_.WaitEvent("message");
      if (line.empty() || DDPIAPServerProcess::Field(line, "request") == request) return line;
    }
  }
  std::string Callback(const std::string& interface, const std::string& request, const std::string& values) {
    EXPECT_TRUE(server_.Command("callback " + interface + " " + request + " {\"values\": " + values + "}"));
    return server_.WaitEvent("answer");
  }

  DDPIAPServerProcess server_{DDPIAPServerProcess::kTcp};
  std::string url_;
  SdkRecordingUser user_;
  pub::VelmoraIAPConfig config_{};
  pub::IVelmoraIAP* facade_ = nullptr;
};

TEST_F(SdkRemoteTest, TheDDPPartOpensTheProxyWhichCreatesTheDeviceInTheServingProcess) {
  std::vector<SdkViewRequests::Request> requests = SdkViewRequests::Get().All();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, server_.Url() + "?PATH=iapdevice%3A%2F%2Fphone");
  std::string create = Message("Create");
  EXPECT_NE(create.find("iapdevice://phone"), std::string::npos) << create;
  EXPECT_FALSE(Message("OpenIAP").empty());
  // An operation goes over the wire.
  EXPECT_EQ(facade_->StartHID("kbd"), DAX_OK);
  std::string start = Message("StartHID");
  EXPECT_NE(start.find("kbd"), std::string::npos) << start;
}

TEST_F(SdkRemoteTest, TheServingProcessCallbacksReachTheApplication) {
  std::string answer = Callback("IIAPPowerUpdates", "OnPowerUpdate",
                                R"([["bool",true],["u16",1500],["bool",true],["bool",true],["bool",false],["u8",0],)"
                                R"(["bool",false],["bool",false],["bool",false],["u8",0],["bool",false],["u16",0]])");
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), "0") << answer;
  EXPECT_EQ(user_.Last(), "PowerUpdate(1500, 1, -, -, -, -)");
  answer = Callback("IIAPLocationInfo", "OnLocationInfoActivity", R"([["u32",2],["s32",0]])");
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), "18") << "kind 2 is a programming error";
  answer = Callback("IIAPLocationInfo", "OnLocationInfoActivity", R"([["u32",1],["s32",15]])");
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), "0");
  EXPECT_EQ(user_.Last(), "StartLocationInformation(0x0000000F)");
}

// The serving process answers AcceptEAPSession only after the application
// took the session's waiting packet, whose relay needs a device reference:
// the facade must not hold its lock while the device answers.
TEST_F(SdkRemoteTest, ASessionAnswerWhoseReplyWaitsForACallbackCompletes) {
  ASSERT_TRUE(server_.Command("after-callback AcceptEAPSession"));
  std::future<VelmoraError> accept = std::async(std::launch::async, [&] { return facade_->EAPSessionStatus(7, 0); });
  ASSERT_FALSE(Message("AcceptEAPSession").empty());
  auto start = std::chrono::steady_clock::now();
  std::string answer = Callback("IIAPEAPAnnounce", "OnEAPSessionActivity",
                                R"([["u32",1],["u16",7],["u8",1],["u16",0],["u32",5]])");
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), "0") << answer;
  ASSERT_EQ(accept.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the reply never came: the relay waited for the facade's lock";
  EXPECT_EQ(accept.get(), DAX_OK);
  std::printf("EAPSessionStatus returned %.3f s after the callback\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_EQ(user_.Last(), "EAPPacketArrived(7, 5)");
  EXPECT_FALSE(Message("SignalEAPSession").empty()) << "the relay signalled the session";
}

// Location sentences through the facade, the proxy and the wire: the
// serving process reads them with pynmea2 and finds the fields sent.
TEST_F(SdkRemoteTest, LocationSentencesArriveWithTheirFields) {
  const char* sentences[] = {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A",
                             "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47"};
  ASSERT_EQ(facade_->SendLocationInformation(2, sentences), DAX_OK);
  std::string nmea = server_.WaitEvent("nmea");
  ASSERT_FALSE(nmea.empty());
  EXPECT_EQ(nmea.find("error"), std::string::npos) << nmea;
  for (const char* sentence : sentences) {
    // The fields between the sentence's name and its checksum, as JSON.
    std::string text(sentence);
    std::string fields = text.substr(7, text.find('*') - 7);
    std::string json = "\"data\": [\"";
    for (char c : fields) json += c == ',' ? std::string("\", \"") : std::string(1, c);
    json += "\"]";
    EXPECT_NE(nmea.find(json), std::string::npos) << json << "\n" << nmea;
    EXPECT_NE(nmea.find("\"type\": \"" + text.substr(3, 3) + "\""), std::string::npos) << nmea;
  }
}

size_t SdkThreadCount() {
  size_t n = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) n += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return n;
}

TEST_F(SdkRemoteTest, TwoHundredOpenCloseCyclesOnTheProxyLeaveNoThreadOrBridge) {
  ASSERT_EQ(facade_->Close(), DAX_OK);
  size_t threads = SdkThreadCount();
  pub::VelmoraIAPOpenResult result{};
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(facade_->Open(url_.c_str(), 0, &config_, &result), DAX_OK) << i;
    ASSERT_EQ(facade_->Close(), DAX_OK) << i;
    // Each proxy's connection ends with it; reading the server's report
    // of that also keeps its pipe from filling.
    ASSERT_FALSE(server_.WaitEvent("closed").empty()) << i;
  }
  // A proxy's last thread may still be on its way out when Close returns.
  EXPECT_TRUE(dax_iap_test::Eventually([&] { return SdkThreadCount() <= threads; }))
      << "each proxy's threads end with it: " << SdkThreadCount() << " for " << threads;
  EXPECT_EQ(SDK::BridgeInstances(), 0);
  ASSERT_EQ(facade_->Open(url_.c_str(), 0, &config_, &result), DAX_OK);
}

}  // namespace
