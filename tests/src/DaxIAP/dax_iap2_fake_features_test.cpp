// The engine's location and vehicle-status flows against the fake Apple
// device as a process over the Bluetooth transport: the fake starts and
// stops them, the clients hear it, and what the accessory sends back is
// decoded by the fake (the sentences by pynmea2, checksums checked).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxIAPDevice.h"
#include "DaxLogEx.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxMetaNames.h"
#include "DaxPluginHost.h"
#include "IDaxOptions.h"
#include "fake_apple_process.h"
#include "iap2_engine_rig.h"

namespace dax_iap_test {
namespace {

// The device address handed to the transport in both the fixture and the cycles test. The options
// that lead to the fake process come separately, from its TransportOptions().
const char kFeatTestUrl[] = "bluetooth://00:1B:DC:0F:AA:02";

// Polls about once a millisecond for at least 30 seconds, then tests the condition once more, so a
// change during the last sleep still counts. The condition runs on the calling thread, so what it
// reads needs its own locking.
bool FeatTestWait(const std::function<bool()>& cond) {
  for (int i = 0; i < 30000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cond();
}

/// Every call of the location and vehicle clients, as text, in order.
class FeatTestClients : public IDaxIAPLocationInfo, public IDaxIAPVehicleStatus {
 public:
  // The text carries the activity and then the mask in decimal. A start for parameters 1 and 2
  // reads "location 1 3": parameter n sets bit n-1, so 1 + 2 = 3.
  VelmoraError OnLocationInfoActivity(int32_t activity, uint32_t mask) override {
    return Note("location " + std::to_string(activity) + " " + std::to_string(mask));
  }
  // Here the value itself is the bit number, unlike the location mask: values 0 and 2 give 1 + 4,
  // noted as "gprmc 5".
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t mask) override {
    return Note("gprmc " + std::to_string(mask));
  }
  // Flags are appended in a fixed order, whatever order the device asked in, so a test can compare
  // whole lines. A null status adds nothing, which leaves "vehicle 0" for a stop without one.
  VelmoraError OnVehicleActivity(int32_t activity, const DaxSharedRef<VelmoraIAPVehicleStatus>& status) override {
    std::string line = "vehicle " + std::to_string(activity);
    if (const VelmoraIAPVehicleStatus* s = status.get()) {
      if (s->rangePresent) line += " range";
      if (s->temperaturePresent) line += " temperature";
      if (s->rangeGasolinePresent) line += " gasoline";
      if (s->rangeWarningPresent) line += " warning";
    }
    return Note(line);
  }
  // Counts exact matches of the whole line, under the lock because the engine may be adding a call
  // from another thread meanwhile.
  size_t Count(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& c : m_calls) n += c == line;
    return n;
  }
  // Passes as soon as the line was heard at least this many times. A surplus call goes unnoticed
  // here, so tests that need an exact number use Count().
  bool Heard(const std::string& line, size_t times = 1) {
    return FeatTestWait([&] { return Count(line) >= times; });
  }

 private:
  // Every callback ends here and reports success, so the engine never sees a client error in these
  // tests.
  VelmoraError Note(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(line);
    return DAX_OK;
  }
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

// Makes a fresh directory holding a self-signed certificate in DER and its private key in PEM,
// under the names FeatTestAuth() expects. Returns an empty string when the directory or the
// openssl run fails; on success the caller has to remove the directory.
std::string FeatTestMakeKeys() {
  // A writable array, since mkdtemp replaces the six X characters in place.
  char pattern[] = "/tmp/iap2_fake_features_test_XXXXXX";
  if (!mkdtemp(pattern)) return "";
  std::string dir = pattern;
  std::string command = "openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=accessory -days 1 -keyout '" + dir +
                        "/key.pem' -outform DER -out '" + dir + "/cert.der' >/dev/null 2>&1";
  return system(command.c_str()) == 0 ? dir : "";
}

// Creates the authentication object through the class factory, pointed at the two files made by
// FeatTestMakeKeys(). The plug-in module has to be loaded first. Returns null on failure;
// otherwise the caller ends its use with Release().
IDaxAppleAuth* FeatTestAuth(const std::string& dir, IDaxOptions* options) {
  void* made = nullptr;
  DaxClassIO io = {};
  io.options = options;
  std::string url = "appleauth://chip?cert=" + dir + "/cert.der&key=" + dir + "/key.pem";
  if (g_class_factory.Devices().Create(&made, url.c_str(), "DaxAppleAuth", IDaxAppleAuth::iid, io, 0, nullptr) !=
      DAX_OK)
    return nullptr;
  return static_cast<IDaxAppleAuth*>(made);
}

// Appends message ids to a list in the pool, where each entry of a key has its own index, counted
// from 1. Entries already there are kept: with 1 and 2 taken, the next id goes to 3.
void FeatTestDeclare(IDaxPool* pool, const char* key, std::initializer_list<uint32_t> ids) {
  for (uint32_t id : ids) {
    // The search starts again at 1 for each id, so the entry added in the previous round is found
    // and stepped over.
    uint32_t index = 1;
    while (pool->Exists(key, index) == DAX_OK) ++index;
    pool->AddUint32(key, index, id);
  }
}

// The sentences end at their checksum, without a line ending. The device has to report exactly
// this text back, so a change to a character needs a new checksum and new expected fields.
const char kFeatTestGGA[] = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
const char kFeatTestRMC[] = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";
// Well formed, but neither of the two sentence types the location test starts, so the engine has
// to refuse it.
const char kFeatTestGSV[] = "$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75";

class Iap2FakeFeaturesTest : public ::testing::Test {
 protected:
  // Runs once for each suite, the derived fixture's included, because making the keys starts an
  // openssl process. The module has to be loaded before SetUp() asks the factory for the
  // authentication object.
  static void SetUpTestSuite() {
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_APPLE_AUTH_MODULE, &module), DAX_OK);
    s_keys = FeatTestMakeKeys();
    ASSERT_FALSE(s_keys.empty());
  }
  static void TearDownTestSuite() {
    std::string command = "rm -rf '" + s_keys + "'";
    // A failed removal is tolerated: the empty branch merely uses the result of system().
    if (!s_keys.empty() && system(command.c_str()) != 0) {
    }
  }
  // Brings up a complete link for each test: fake, authentication, transport, pool, clients,
  // engine. The order follows the dependencies: the transport needs the fake's options, and the
  // engine takes the transport, the authentication object and the filled open parameters.
  void SetUp() override {
    fake.reset(new FakeAppleProcess({"--iap2", "--iap2-identify", "accept"}, false, false));
    ASSERT_TRUE(fake->Ready());
    ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
    auth = FeatTestAuth(s_keys, options);
    ASSERT_NE(auth, nullptr);
    // Kept in a member because params.options only points into this string.
    transport_options = fake->TransportOptions();
    ctli_create_params params{};
    params.url = kFeatTestUrl;
    params.options = transport_options.c_str();
    ASSERT_EQ(transport.Create(&params, nullptr), DAX_OK);

    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
    ASSERT_EQ(add_to_metapool(pool, iAP2_meta_entries, iAP2_meta_entries_count), DAX_OK);
    // The lists have to be in the pool before the engine is created from it. Among them, 0xFFFB
    // carries the location sentences and 0xA101 the vehicle status, the two ids the tests later
    // look for in what the fake received.
    FeatTestDeclare(pool, DAXMETANAME_IAP_RECV_MSGS, {0xFFFA, 0xFFFC, 0xFFF0, 0xA100, 0xA102});
    FeatTestDeclare(pool, DAXMETANAME_IAP_SEND_MSGS, {0xFFFB, 0xA101});
    open.SetPool(pool);
    // Virtual, so that the derived fixture can put its holders between engine and clients. It has
    // to come before engine.Create(), which is given the open parameters.
    AttachClients();

    DaxIAP2TransportRecord record = {&transport, nullptr, auth};
    ASSERT_EQ(engine.Create(&open, record, options, &listener), DAX_OK);
    // Tests begin with both identification and authentication done, so an error from a send is
    // about the feature flow and not about a link still coming up.
    ASSERT_EQ(engine.WaitIdentification(), DAX_OK);
    ASSERT_EQ(engine.WaitAuthentication(), DAX_OK);
  }
  /// The clients the engine calls: here the recording clients themselves.
  virtual void AttachClients() {
    // The recording object is a fixture member declared before the engine, so it is still there
    // when the engine is deleted and later destroyed.
    open.location_info = DaxSharedRef<IDaxIAPLocationInfo>::Plain(&clients);
    open.vehicle_status = DaxSharedRef<IDaxIAPVehicleStatus>::Plain(&clients);
  }
  // Also runs when SetUp() stopped half way, hence the null checks. The transport is aborted first
  // to end the traffic, then the engine goes, and the transport it was given is deleted after it.
  // The fake process goes last, when nothing is connected to it.
  void TearDown() override {
    // Called while link and engine still work, so a derived fixture can let pending callbacks
    // finish their sends.
    BeforeEngineEnds();
    transport.Abort();
    engine.Delete();
    transport.Delete();
    if (pool) pool->Release();
    if (auth) auth->Release();
    DaxSafeRelease(options);
    fake.reset();
  }
  virtual void BeforeEngineEnds() {}
  // Wraps the sentences in the engine's structure of parallel pointer and length arrays. The
  // pointers borrow the strings' own bytes, which stay valid for the length of the call. An empty
  // list becomes a count of 0.
  VelmoraError SendSentences(const std::vector<std::string>& sentences) {
    std::vector<const uint8_t*> pointers;
    std::vector<uint32_t> lengths;
    for (const auto& s : sentences) {
      pointers.push_back(reinterpret_cast<const uint8_t*>(s.data()));
      // The length leaves out the terminating zero. The device still sees a terminated text, so
      // the engine has to add it.
      lengths.push_back(static_cast<uint32_t>(s.size()));
    }
    VelmoraIAPLocationInformation location = {static_cast<uint32_t>(sentences.size()), pointers.data(),
                                              lengths.data()};
    return engine.SendLocationInformation(location);
  }
  /// The next message the fake took from the accessory with this id.
  std::string NextMessage(const std::string& id) {
    // Messages with other ids are taken and dropped on the way, so ids must be asked for in the
    // order they were sent. An empty event means the wait ran out, and the result is then empty
    // too.
    for (std::string m = fake->WaitEvent("iap2_msg"); !m.empty(); m = fake->WaitEvent("iap2_msg"))
      if (FakeAppleProcess::Field(m, "id") == id) return m;
    return "";
  }

  // Shared by the tests of a suite; the derived fixture's suite assigns it anew in its own set-up.
  static std::string s_keys;
  std::unique_ptr<FakeAppleProcess> fake;
  IDaxOptions* options = nullptr;
  IDaxAppleAuth* auth = nullptr;
  std::string transport_options;
  DaxIAPTransport transport;
  IDaxPool* pool = nullptr;
  DaxIAPOpenParameters open;
  FeatTestClients clients;
  RecordingDeviceListener listener;
  DaxIAP2 engine;
};

std::string Iap2FakeFeaturesTest::s_keys;

// Sends before, during and after the flow, then compares the device's events with the accepted
// lists alone. Refused sends sit between accepted ones, so a sentence that slipped through would
// shift the expected events.
TEST_F(Iap2FakeFeaturesTest, LocationSentencesParsedByTheDevice) {
  // 85 is the result of a send while the device has not started the flow; the same value returns
  // after the stop below.
  EXPECT_EQ(SendSentences({kFeatTestGGA}), 85);
  // The status values arrive on their own, before the location flow starts. Values 0 and 2 become
  // the mask 1 + 4 = 5.
  ASSERT_TRUE(fake->Command("gprmc-status 0,2"));
  ASSERT_TRUE(clients.Heard("gprmc 5"));

  ASSERT_TRUE(fake->Command("loc-start 1,2"));
  ASSERT_TRUE(clients.Heard("location 1 3"));
  // A synchronous send returns once the device acknowledged it.
  EXPECT_EQ(SendSentences({kFeatTestGGA, kFeatTestRMC}), DAX_OK);
  // One unsuitable sentence refuses the whole list: the valid GGA beside it must not reach the
  // device either.
  EXPECT_EQ(SendSentences({kFeatTestGGA, kFeatTestGSV}), DAXERR_INVALID_ARG);
  // Five characters, one short of a full "$GPGGA" header, so no sentence type can be read from it.
  EXPECT_EQ(SendSentences({"$GPGG"}), DAXERR_INVALID_ARG);
  EXPECT_EQ(SendSentences({kFeatTestRMC}), DAX_OK);

  // One row for each accepted sentence, in sending order. The index is the place within its own
  // list: RMC is 1 behind GGA, then 0 when sent alone. Values are as parsed, so 022.4 becomes 22.4
  // and 230394 becomes 1994-03-23.
  const struct {
    const char* text;
    const char* type;
    const char* index;
    const char* field;
    const char* value;
  } kExpected[] = {
      {kFeatTestGGA, "GGA", "0", "altitude", "545.4"},
      {kFeatTestRMC, "RMC", "1", "spd_over_grnd", "22.4"},
      {kFeatTestRMC, "RMC", "0", "datestamp", "1994-03-23"},
  };
  for (const auto& e : kExpected) {
    SCOPED_TRACE(e.text);
    std::string event = fake->WaitEvent("location");
    // Stops at a missing event, since the rows after it would be compared with the wrong sentence
    // or wait in vain.
    ASSERT_FALSE(event.empty());
    EXPECT_EQ(FakeAppleProcess::Field(event, "text"), e.text);
    EXPECT_EQ(FakeAppleProcess::Field(event, "type"), e.type);
    EXPECT_EQ(FakeAppleProcess::Field(event, "index"), e.index);
    // The sentences were handed over without their zero, so this checks the terminator added on
    // the way out, while the text above must not contain it.
    EXPECT_EQ(FakeAppleProcess::Field(event, "terminated"), "true");
    EXPECT_EQ(FakeAppleProcess::Field(event, "error"), "");
    EXPECT_EQ(FakeAppleProcess::Field(event, e.field), e.value) << event;
  }

  // The empty list goes out as a message without parameters.
  EXPECT_EQ(SendSentences({}), DAX_OK);
  // The two accepted lists went out under the same id, so their messages may come first. The loop
  // passes over them until one has no parameters, or until the wait ends with an empty string.
  std::string empty = NextMessage("0xFFFB");
  while (!empty.empty() && empty.find("\"params\": []") == std::string::npos) empty = NextMessage("0xFFFB");
  EXPECT_FALSE(empty.empty());

  // A late client is brought up to date while the flow runs.
  EXPECT_EQ(engine.TriggerLocCallback(), DAX_OK);
  // One call from the start and one from the trigger. The count is read without waiting because
  // the plain client is called before the trigger returns.
  EXPECT_EQ(clients.Count("location 1 3"), 2u);
  ASSERT_TRUE(fake->Command("loc-stop"));
  ASSERT_TRUE(clients.Heard("location 0 0"));
  EXPECT_EQ(SendSentences({kFeatTestRMC}), 85);
  // After the stop the trigger still succeeds but announces no start, so the count stays at 2.
  EXPECT_EQ(engine.TriggerLocCallback(), DAX_OK);
  EXPECT_EQ(clients.Count("location 1 3"), 2u);
  // The three accepted sentences were consumed above, so a further event could come only from a
  // refused send.
  EXPECT_TRUE(fake->WaitEvent("location", 1).empty()) << "nothing but the accepted lists was sent";
}

// Follows the set of requested values as it grows: a status may carry what the device asked for,
// and one value beyond that refuses the whole status.
TEST_F(Iap2FakeFeaturesTest, VehicleStatusDecodedByTheDevice) {
  VelmoraIAPVehicleStatus status = {};
  status.rangePresent = 1, status.range = 120;
  status.rangeGasolinePresent = 1, status.rangeGasoline = 300;
  // No start has arrived yet, so the send is turned away just as in the location flow.
  EXPECT_EQ(engine.SendVehicleStatus(status), 85);

  // Parameter 3 asks for the range and 9 for the gasoline range, as the client's line shows.
  ASSERT_TRUE(fake->Command("vehicle-start 3,9"));
  ASSERT_TRUE(clients.Heard("vehicle 1 range gasoline"));
  EXPECT_EQ(engine.SendVehicleStatus(status), DAX_OK);
  VelmoraIAPVehicleStatus cold = status;
  cold.temperaturePresent = 1, cold.temperature = -5;
  // Temperature was not asked for. The range values beside it are not sent on their own; the
  // device must see nothing of this status.
  EXPECT_EQ(engine.SendVehicleStatus(cold), DAXERR_INVALID_ARG);
  // A second start adds to the first: the client now hears temperature together with the two
  // earlier values, and the status refused a moment ago is accepted unchanged.
  ASSERT_TRUE(fake->Command("vehicle-start 4"));
  ASSERT_TRUE(clients.Heard("vehicle 1 range temperature gasoline"));
  EXPECT_EQ(engine.SendVehicleStatus(cold), DAX_OK);

  // The refused send left no event, so the first event belongs to the status without temperature
  // and the second to the repeated cold one.
  std::string first = fake->WaitEvent("vehicle_status");
  EXPECT_EQ(FakeAppleProcess::Field(first, "range"), "120") << first;
  EXPECT_EQ(FakeAppleProcess::Field(first, "range_gasoline"), "300");
  EXPECT_EQ(FakeAppleProcess::Field(first, "temperature"), "");
  std::string second = fake->WaitEvent("vehicle_status");
  EXPECT_EQ(FakeAppleProcess::Field(second, "temperature"), "-5") << second;
  EXPECT_EQ(FakeAppleProcess::Field(second, "bad"), "[]");
  std::string raw = NextMessage("0xA101");
  // The first message with this id is the status without temperature; it is read only to get past
  // it to the second.
  raw = NextMessage("0xA101");
  // As a signed 16-bit value, -5 is 65536 - 5 = 65531, or FFFB in hex. A conversion that lost the
  // sign or the width would show other bytes.
  EXPECT_NE(raw.find("FFFB"), std::string::npos) << "temperature -5 as two bytes: " << raw;

  EXPECT_EQ(engine.TriggerVehicleCallback(), DAX_OK);
  // The second start and the trigger give two. The first start wrote a shorter line and is not
  // counted.
  EXPECT_EQ(clients.Count("vehicle 1 range temperature gasoline"), 2u);
  ASSERT_TRUE(fake->Command("vehicle-stop"));
  ASSERT_TRUE(clients.Heard("vehicle 0"));
  EXPECT_EQ(engine.SendVehicleStatus(status), 85);
  EXPECT_EQ(engine.TriggerVehicleCallback(), DAX_OK);
  // Still two: a trigger after the stop must not report the old request as a running flow.
  EXPECT_EQ(clients.Count("vehicle 1 range temperature gasoline"), 2u);
}

// At namespace scope, so the logger exists before a fixture hands it to its holders and remains
// after they are gone.
const DaxLogEx::Description kFeatTestHolderLog = {"Velmora/iAP/test", "FeatTestHolder", 0};
const DaxLogEx::Logger s_feat_test_holder_log(kFeatTestHolderLog);

/// A client that sends from inside its start callback: the location start
/// answers with a sentence, the vehicle start with a range, each result
/// kept. It reaches the engine through the device's holders and their
/// callback thread, as every client does.
class FeatTestSendingClients : public IDaxIAPLocationInfo, public IDaxIAPVehicleStatus {
 public:
  // Keeps only the address. The engine may still be uncreated at this point; it is used once a
  // start callback arrives.
  explicit FeatTestSendingClients(DaxIAP2* engine) : m_engine(engine) {}
  VelmoraError OnLocationInfoActivity(int32_t activity, uint32_t) override {
    // Answers starts alone. A stop also arrives here, and a send at that point would belong to no
    // running flow.
    if (activity != 1) return DAX_OK;
    const uint8_t* sentence = reinterpret_cast<const uint8_t*>(kFeatTestGGA);
    // sizeof counts the closing zero of the array, so one is taken off to give the same length as
    // std::string::size().
    uint32_t length = sizeof(kFeatTestGGA) - 1;
    VelmoraIAPLocationInformation location = {1, &sentence, &length};
    // The send blocks this callback until the device acknowledges, and its result is stored
    // afterwards. A stored result therefore proves that the send came back. The results' mutex is
    // not held during the send, so the test thread can go on polling.
    Keep(&m_location, m_engine->SendLocationInformation(location));
    return DAX_OK;
  }
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t) override { return DAX_OK; }
  VelmoraError OnVehicleActivity(int32_t activity, const DaxSharedRef<VelmoraIAPVehicleStatus>&) override {
    if (activity != 1) return DAX_OK;
    VelmoraIAPVehicleStatus status = {};
    // Range alone, matching the "vehicle-start 3" the test issues; a value the device did not ask
    // for would be refused.
    status.rangePresent = 1, status.range = 42;
    Keep(&m_vehicle, m_engine->SendVehicleStatus(status));
    return DAX_OK;
  }
  /// The results of the sends so far.
  std::vector<VelmoraError> Location() { return Read(m_location); }
  std::vector<VelmoraError> Vehicle() { return Read(m_vehicle); }

 private:
  void Keep(std::vector<VelmoraError>* results, VelmoraError result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    results->push_back(result);
  }
  // The argument is only a reference. The copy is made while the lock is held, so the test thread
  // never reads a vector that the callback thread is extending.
  std::vector<VelmoraError> Read(const std::vector<VelmoraError>& results) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return results;
  }
  DaxIAP2* m_engine;
  std::mutex m_mutex;
  std::vector<VelmoraError> m_location;
  std::vector<VelmoraError> m_vehicle;
};

// The same link with callback holders in between: the engine calls a holder, the holder queues the
// call, and the executor's thread calls the client.
class Iap2FakeFeaturesThroughHoldersTest : public Iap2FakeFeaturesTest {
 protected:
  void AttachClients() override {
    // The executor comes first because both holders are created on it, and the clients are
    // registered before the engine can report a start.
    ASSERT_EQ(executor.Create(), DAX_OK);
    ASSERT_EQ(location_holder.Create(&executor), DAX_OK);
    ASSERT_EQ(vehicle_holder.Create(&executor), DAX_OK);
    ASSERT_EQ(location_holder.SetCallbackInterface(DaxSharedRef<IDaxIAPLocationInfo>::Plain(&sending), 0), DAX_OK);
    ASSERT_EQ(vehicle_holder.SetCallbackInterface(DaxSharedRef<IDaxIAPVehicleStatus>::Plain(&sending), 0), DAX_OK);
    open.location_info = DaxSharedRef<IDaxIAPLocationInfo>::Plain(&location_holder);
    open.vehicle_status = DaxSharedRef<IDaxIAPVehicleStatus>::Plain(&vehicle_holder);
  }
  /// No queued callback may reach the engine once it ends.
  void BeforeEngineEnds() override {
    // Queued callbacks may send through the engine and wait for the device, so the queue is
    // emptied while engine and transport still work. Deleting the executor then leaves no thread
    // that could call into a deleted engine.
    executor.WaitUntilQueueEmpty();
    executor.Delete();
  }

  // Declared before the holders that use it, so it is destroyed after them. The engine is a member
  // of the base class and outlives all of these.
  CallbackExecutor executor;
  CallbackHolder<IDaxIAPLocationInfo> location_holder{"IAPLocationInfo", this, s_feat_test_holder_log};
  CallbackHolder<IDaxIAPVehicleStatus> vehicle_holder{"IAPVehicleStatus", this, s_feat_test_holder_log};
  FeatTestSendingClients sending{&engine};
};

// The engine calls the clients with its feature mutex held, and the sends
// hold it until the device acknowledges: a send from inside a start
// callback would wait for itself, were the call not queued to the callback
// thread by the holder.
TEST_F(Iap2FakeFeaturesThroughHoldersTest, ASendFromInsideTheStartCallbackGoesOut) {
  ASSERT_TRUE(fake->Command("loc-start 1"));
  // Waits for a stored result rather than for the callback's beginning, so a send that blocks for
  // good shows up here as a failure.
  ASSERT_TRUE(FeatTestWait([&] { return !sending.Location().empty(); })) << "the start callback never ended";
  EXPECT_EQ(sending.Location(), std::vector<VelmoraError>{DAX_OK});
  std::string event = fake->WaitEvent("location");
  EXPECT_EQ(FakeAppleProcess::Field(event, "text"), kFeatTestGGA) << event;

  ASSERT_TRUE(fake->Command("vehicle-start 3"));
  ASSERT_TRUE(FeatTestWait([&] { return !sending.Vehicle().empty(); })) << "the start callback never ended";
  // Comparing the whole vector checks both the result and that the start was delivered exactly
  // once.
  EXPECT_EQ(sending.Vehicle(), std::vector<VelmoraError>{DAX_OK});
  EXPECT_EQ(FakeAppleProcess::Field(fake->WaitEvent("vehicle_status"), "range"), "42");

  // A client that registers after the starts hears them from the
  // triggers, the same way.
  location_holder.ClearCallback();
  vehicle_holder.ClearCallback();
  ASSERT_EQ(location_holder.SetCallbackInterface(DaxSharedRef<IDaxIAPLocationInfo>::Plain(&sending), 0), DAX_OK);
  ASSERT_EQ(vehicle_holder.SetCallbackInterface(DaxSharedRef<IDaxIAPVehicleStatus>::Plain(&sending), 0), DAX_OK);
  EXPECT_EQ(engine.TriggerLocCallback(), DAX_OK);
  EXPECT_EQ(engine.TriggerVehicleCallback(), DAX_OK);
  // One result from each start plus one from each trigger makes two. The triggers only queue the
  // calls here, so the test has to wait before it reads entry 1.
  ASSERT_TRUE(FeatTestWait([&] { return sending.Location().size() == 2 && sending.Vehicle().size() == 2; }));
  EXPECT_EQ(sending.Location()[1], DAX_OK);
  EXPECT_EQ(sending.Vehicle()[1], DAX_OK);
}

/// Every feature's client at once, counting the calls (the link's control
/// thread calls it; the test thread reads the count).
class FeatCycleClients : public IDaxIAPLocationInfo,
                         public IDaxIAPVehicleStatus,
                         public IDaxIAPCommunications,
                         public IDaxIAPDestinationInfo,
                         public IDaxIAPRouteGuidance,
                         public IDaxIAPAppDiscovery,
                         public IDaxIAPWiFiInfoSharing,
                         public IDaxIAPAssistiveTouch,
                         public IDaxIAPVoiceOver,
                         public IDaxIAPBluetoothPairing,
                         public IDaxIAPOOBBTPairing {
 public:
  VelmoraError OnLocationInfoActivity(int32_t, uint32_t) override { return Heard(); }
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t) override { return Heard(); }
  VelmoraError OnVehicleActivity(int32_t, const DaxSharedRef<VelmoraIAPVehicleStatus>&) override { return Heard(); }
  VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>&) override { return Heard(); }
  VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>&) override { return Heard(); }
  VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>&) override { return Heard(); }
  VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>&) override {
    return Heard();
  }
  VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>&) override { return Heard(); }
  VelmoraError OnRouteGuidanceManeuverUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>&) override {
    return Heard();
  }
  VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>&) override {
    return Heard();
  }
  VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>&) override { return Heard(); }
  VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>&) override { return Heard(); }
  VelmoraError OnWifiInformation(const DaxSharedRef<VelmoraIAPWiFiInformation>&) override { return Heard(); }
  VelmoraError OnRequestAccessoryWiFiConfig() override { return Heard(); }
  VelmoraError OnAssistiveTouchInformation(uint8_t) override { return Heard(); }
  VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>&) override { return Heard(); }
  VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>&) override {
    return Heard();
  }
  VelmoraError StartBluetoothPairing(uint16_t, const DaxSharedRef<VelmoraIAPBluetoothPairingData>&) override {
    return Heard();
  }
  VelmoraError StopBluetoothPairing(uint16_t, uint8_t, uint8_t, uint8_t) override { return Heard(); }
  VelmoraError OnOOBBTPairingActivity(int32_t) override { return Heard(); }
  VelmoraError OnOOBBTPairingLinkKeyInformation(const DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation>&) override {
    return Heard();
  }
  // Atomic, because callbacks raise it on another thread while the test polls it.
  std::atomic<int> calls{0};

 private:
  // The shared end of every callback: payloads are ignored and the engine is told the call
  // succeeded.
  VelmoraError Heard() {
    ++calls;
    return DAX_OK;
  }
};

// Open and close cycles of the engine against the fake with every feature
// started from both sides and one update of each family on the way: each
// cycle ends with everything the engine held given back. Three cycles in
// the test run; a hundred under valgrind's leak checker
// (IAP2_FEATURE_CYCLES).
TEST(Iap2FakeFeatureCyclesTest, EveryFeatureStartedThenClosed) {
  const DaxPluginModule* module = nullptr;
  ASSERT_EQ(DaxPluginHost::Load(DAX_APPLE_AUTH_MODULE, &module), DAX_OK);
  const char* wanted = getenv("IAP2_FEATURE_CYCLES");
  // Without the variable three cycles run. atoi gives 0 for text that does not begin with a
  // number, and then the loop body is not entered.
  const int cycles = wanted ? atoi(wanted) : 3;
  std::string keys = FeatTestMakeKeys();
  ASSERT_FALSE(keys.empty());
  // The fake, the options, the authentication object and the pool serve all cycles, while
  // transport, clients and engine are new in each. Something left over from one cycle therefore
  // meets the next one.
  FakeAppleProcess fake({"--iap2", "--iap2-identify", "accept"}, false, false);
  ASSERT_TRUE(fake.Ready());
  IDaxOptions* options = nullptr;
  ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
  IDaxAppleAuth* auth = FeatTestAuth(keys, options);
  ASSERT_NE(auth, nullptr);
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  ASSERT_EQ(add_to_metapool(pool, iAP2_meta_entries, iAP2_meta_entries_count), DAX_OK);
  // A wider list than the fixture's, since a message of every family the clients cover has to pass
  // in this test.
  FeatTestDeclare(pool, DAXMETANAME_IAP_RECV_MSGS,
                  {0xFFFA, 0xFFFC, 0xFFF0, 0xA100, 0xA102, 0x4155, 0x4158, 0x4171, 0x10DB, 0x5201, 0x5202, 0x5204,
                   0xAD01, 0xAD04, 0x00B0, 0x00B2, 0x00B4, 0x0B00, 0x0B03, 0x5701, 0x5702, 0x5403, 0x560C, 0x5610});
  FeatTestDeclare(pool, DAXMETANAME_IAP_SEND_MSGS,
                  {0xFFFB, 0xA101, 0x4154, 0x4156, 0x4157, 0x4159, 0x415A, 0x415C, 0x4170, 0x4172, 0x10DA, 0x10DC,
                   0x5200, 0x5203, 0xAD00, 0xAD02, 0x5400, 0x5402, 0x560B, 0x5612});
  const std::string transport_options = fake.TransportOptions();
  // Where a command takes a list, it holds pairs of parameter id and value. A prefix such as
  // "u16:" gives the number's width, and a nested list is a group: "apps" sends parameter 1
  // containing a parameter 1 with the text "com.a".
  const char* const kDeviceSide[] = {
      "loc-start 1,2", "vehicle-start 3", "bt-pair-start 0x1234 00112233445566778899aabbccddeeff00112233",
      "oob-start", "oob-linkkey 00112233445566778899aabbccddeeff 00112233445566778899aabbccddeeff",
      "call-state [[0,\"123\"],[2,\"u8:4\"]]", "comms [[0,\"u8:3\"],[4,\"Carrier\"]]",
      "list-update [[1,[[0,\"u16:1\"],[1,\"A\"]]]]", "destination [[0,\"Home\"]]",
      "rg-update [[0,\"u16:1\"],[3,\"Main St\"]]", "rg-maneuver [[0,\"u16:1\"],[2,\"Turn\"]]",
      "rg-lanes [[0,\"u16:1\"],[2,[[0,\"u16:1\"],[2,\"s16:30\"]]]]", "apps [[1,[[1,\"com.a\"]]]]",
      "wifi-info 1 net pass", "wifi-config-request", "at-info 02", "vo-update [[2,\"u8:1\"]]",
      "vo-cursor [[0,\"Label\"]]"};
  // Has to change together with the command list. Too high a number makes the wait below run its
  // full time and fail; too low a number lets it end early.
  const int kDeviceCalls = 18;  // one client call per command above
  for (int i = 0; i < cycles; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    // Declared ahead of the engine, as are the clients and the listener, so that the engine is
    // destroyed first at the end of each cycle.
    DaxIAPTransport transport;
    ctli_create_params params{};
    params.url = kFeatTestUrl;
    params.options = transport_options.c_str();
    ASSERT_EQ(transport.Create(&params, nullptr), DAX_OK);
    FeatCycleClients clients;
    DaxIAPOpenParameters open;
    open.SetPool(pool);
    dax_iap_test::AttachFeatureClients(&open, &clients);
    RecordingDeviceListener listener;
    DaxIAP2 engine;
    DaxIAP2TransportRecord record = {&transport, nullptr, auth};
    ASSERT_EQ(engine.Create(&open, record, options, &listener), DAX_OK);
    ASSERT_EQ(engine.WaitIdentification(), DAX_OK);
    ASSERT_EQ(engine.WaitAuthentication(), DAX_OK);
    for (const char* command : kDeviceSide) ASSERT_TRUE(fake.Command(command)) << command;
    // Also puts things in order: once all calls are in, the location and vehicle starts have been
    // handled, and the two sends below are not turned away as too early.
    EXPECT_TRUE(FeatTestWait([&] { return clients.calls >= kDeviceCalls; })) << clients.calls;
    VelmoraIAPCommunicationsUpdateView comms = {};
    comms.Parameter0Present = 1;
    VelmoraIAPListUpdateRequest lists = {};
    lists.wantRecents = 1;
    VelmoraIAPAppDiscoveryRequest discovery = {};
    // One element, matching the count of 1 passed with it.
    const uint16_t components[1] = {1};
    const uint8_t* sentence = reinterpret_cast<const uint8_t*>(kFeatTestRMC);
    uint32_t length = sizeof(kFeatTestRMC) - 1;
    VelmoraIAPLocationInformation location = {1, &sentence, &length};
    VelmoraIAPVehicleStatus status = {};
    status.rangePresent = 1, status.range = 7;
    // Elements in braces are evaluated from left to right, so the requests go out in the order
    // written. Collecting the results first lets every request run even if an earlier one fails.
    const VelmoraError results[] = {
        engine.StartCallStateUpdates(0),       engine.StartCommunicationsUpdates(comms),
        engine.StartListUpdates(lists),        engine.StartDestinationInformation(true),
        engine.StartRouteGuidanceUpdates(1, components, true, true),
        engine.StartAppDiscoveryUpdates(discovery), engine.StartAssistiveTouch(),
        engine.StartAssistiveTouchInformation(), engine.StartVoiceOver(),
        engine.StartVoiceOverUpdates(true, true, true), engine.SendLocationInformation(location),
        engine.SendVehicleStatus(status),      engine.EndCall(0, "uuid")};
    for (VelmoraError r : results) EXPECT_EQ(r, DAX_OK);
    // Takes this cycle's event as well as waiting for it, so it cannot satisfy the wait of the
    // next cycle on the same fake.
    EXPECT_FALSE(fake.WaitEvent("vehicle_status").empty());
    // The same order as in the fixture's TearDown(), and complete before the next cycle opens a
    // transport to the same fake.
    transport.Abort();
    engine.Delete();
    transport.Delete();
  }
  // The shared objects go only after the last engine that used them, leaving nothing for a leak
  // checker to report from the test itself.
  pool->Release();
  auth->Release();
  DaxSafeRelease(options);
  std::string command = "rm -rf '" + keys + "'";
  EXPECT_EQ(system(command.c_str()), 0);
}

}  // namespace
}  // namespace dax_iap_test
