// The engine's location and vehicle-status messages against a scripted
// Apple device: the device's starts and stops as the clients see them, the
// sentences and values that go back, and the replays for a late client.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "DaxOptionNames.h"
#include "eventually.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

// Hands the message to the engine on the calling thread, so the returned value is the engine's own
// answer to that message, including an error a client gave back. The packet is released here after
// the call; create the rig first.
VelmoraError LocationTestDeliver(Iap2EngineRig& rig, const Bytes& message) {
  DaxIAP2Packet* p = new DaxIAP2Packet();
  p->Create(0x40, 1, DaxWeakRef<DaxIAPResponse>(), message.data(), static_cast<uint32_t>(message.size()));
  VelmoraError result = rig.engine.OnPacket(p);
  p->Release();
  return result;
}

/// Every call a client heard, as text; each answers `answer`.
class LocationTestCalls {
 public:
  // The engine's callbacks end up here, and the test drains the list through Take; both hold
  // m_mutex, so a callback from another thread cannot tear the list. The returned answer travels
  // back into the engine as the client's verdict.
  VelmoraError Note(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(line);
    return answer;
  }
  // Swapping empties the list, so an expectation on Take covers just the calls since the previous
  // Take. Leaving one out makes the next expectation see the older calls too.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    out.swap(m_calls);
    return out;
  }
  // Tests write this directly, without the mutex, so change it only between deliveries. A value
  // other than DAX_OK plays a client that refuses the start or stop.
  VelmoraError answer = DAX_OK;

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

class RecordingLocationClient : public IDaxIAPLocationInfo, public LocationTestCalls {
 public:
  // In a start, parameter k sets bit k-1: parameters 1 and 2 read as 0x03, parameter 7 as 0x40.
  // Parameter 0 sets no bit.
  VelmoraError OnLocationInfoActivity(int32_t activity, uint32_t mask) override {
    char line[64];
    snprintf(line, sizeof line, "activity(%d, 0x%02X)", activity, mask);
    return Note(line);
  }
  // Here parameter k sets bit k itself, unlike in a start: parameters 0 and 2 read as 0x05.
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t mask) override {
    char line[64];
    snprintf(line, sizeof line, "gprmc(0x%02X)", mask);
    return Note(line);
  }
};

class RecordingVehicleClient : public IDaxIAPVehicleStatus, public LocationTestCalls {
 public:
  VelmoraError OnVehicleActivity(int32_t activity, const DaxSharedRef<VelmoraIAPVehicleStatus>& status) override {
    std::string line = "activity(" + std::to_string(activity);
    // A stop comes with an empty reference, so this test must stand before the dereference below;
    // the line then reads "activity(0, none)".
    if (!status.get()) return Note(line + ", none)");
    const VelmoraIAPVehicleStatus& s = *status.get();
    // The order of this table fixes the order of the words in the recorded line, whatever order
    // the device asked in. Expected strings in the tests follow it.
    const struct {
      const char* name;
      uint8_t present;
    } kFlags[] = {{"range", s.rangePresent},
                  {"temperature", s.temperaturePresent},
                  {"warning", s.rangeWarningPresent},
                  {"gasoline", s.rangeGasolinePresent},
                  {"diesel", s.rangeDieselPresent},
                  {"electric", s.rangeElectricPresent},
                  {"cng", s.rangeCngPresent},
                  {"warning_gasoline", s.rangeWarningGasolinePresent},
                  {"warning_diesel", s.rangeWarningDieselPresent},
                  {"warning_electric", s.rangeWarningElectricPresent},
                  {"warning_cng", s.rangeWarningCngPresent}};
    // The comma is written even when no flag is set, so a start that requests nothing known reads
    // "activity(1,)" and stays distinct from a missing status.
    line += ",";
    for (const auto& f : kFlags)
      if (f.present) line += std::string(" ") + f.name;
    return Note(line + ")");
  }
};

// The expected payload of one sentence: its characters plus the terminating zero that the engine
// adds on the way out.
Bytes LocationTestText(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

/// Sends sentences through the engine; each is given without its zero.
VelmoraError LocationTestSend(Iap2EngineRig& rig, const std::vector<std::string>& sentences) {
  // The pointers refer into the caller's strings, which live until the call returns. The lengths
  // leave out the terminating zero. An empty list gives a count of 0, which the tests use to ask
  // whether the flow is active without naming a type.
  std::vector<const uint8_t*> pointers;
  std::vector<uint32_t> lengths;
  for (const auto& s : sentences) {
    pointers.push_back(reinterpret_cast<const uint8_t*>(s.data()));
    lengths.push_back(static_cast<uint32_t>(s.size()));
  }
  VelmoraIAPLocationInformation location = {static_cast<uint32_t>(sentences.size()), pointers.data(),
                                            lengths.data()};
  return rig.engine.SendLocationInformation(location);
}

// The type is read from the three characters at offset 3, after "$GP". In mask bits GGA is 0x01,
// RMC 0x02, GSV 0x04 and HDT 0x40.
const char kLocationTestGGA[] = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
const char kLocationTestRMC[] = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";
const char kLocationTestGSV[] = "$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75";
const char kLocationTestHDT[] = "$GPHDT,274.07,T*03";

// Walks one engine through the whole flow: 0xFFFA starts it, 0xFFFB carries sentences back, 0xFFFC
// stops it, and 0xFFF0 brings the data-status values. The steps build on each other's state, and
// what was sent is compared once at the end, so a new accepted send must also be added to that
// last list.
TEST(Iap2LocationTest, StartsStopsAndTheSentencesThatGoBack) {
  // Declared before the rig, so it is destroyed after the engine that was given its address.
  RecordingLocationClient client;
  Iap2EngineRig rig;
  rig.open.location_info = DaxSharedRef<IDaxIAPLocationInfo>::Plain(&client);
  ASSERT_EQ(rig.Create(), DAX_OK);

  // Inactive: nothing may be sent, the trigger calls nobody.
  EXPECT_EQ(LocationTestSend(rig, {kLocationTestGGA}), 85);
  EXPECT_EQ(rig.engine.TriggerLocCallback(), DAX_OK);
  EXPECT_TRUE(client.Take().empty());

  // The data-status values reach the client in any state.
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xFFF0, {{0, {}}, {2, {}}})), DAX_OK);
  // These parameters carry no data; a single byte in one makes the message invalid, and the client
  // is not called for it. The one recorded line belongs to the message before.
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xFFF0, {{1, {7}}})), DAXERR_INVALID_ARG);
  EXPECT_EQ(client.Take(), std::vector<std::string>{"gprmc(0x05)"});

  // A start without parameters changes nothing.
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xFFFA)), DAX_OK);
  EXPECT_TRUE(client.Take().empty());
  // While the flow is inactive even an empty list answers 85, whereas an active flow accepts it.
  EXPECT_EQ(LocationTestSend(rig, {}), 85);

  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xFFFA, {{1, {}}, {2, {}}})), DAX_OK);
  EXPECT_EQ(client.Take(), std::vector<std::string>{"activity(1, 0x03)"});
  EXPECT_EQ(LocationTestSend(rig, {kLocationTestGGA, kLocationTestRMC}), DAX_OK);
  // One sentence of a type not asked for refuses the whole list: GSV is 0x04, outside mask 0x03,
  // so the GGA beside it is not sent either.
  EXPECT_EQ(LocationTestSend(rig, {kLocationTestGGA, kLocationTestGSV}), DAXERR_INVALID_ARG);
  // Five characters, one short of the six needed to hold a type.
  EXPECT_EQ(LocationTestSend(rig, {"$GPGG"}), DAXERR_INVALID_ARG);
  EXPECT_EQ(LocationTestSend(rig, {"$GPXYZ,1"}), DAXERR_INVALID_ARG);
  // Sends a message without parameters, which shows up in the final comparison.
  EXPECT_EQ(LocationTestSend(rig, {}), DAX_OK);
  // A length past the text's zero byte sends the text up to it.
  std::string with_zero = std::string(kLocationTestRMC) + std::string(1, '\0') + "tail";
  EXPECT_EQ(LocationTestSend(rig, {with_zero}), DAX_OK);

  // A malformed start leaves the mask; a later start replaces it.
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xFFFA, {{4, {1}}})), DAXERR_INVALID_ARG);
  // The trigger repeats the current start to the client, which makes the mask visible: still 0x03
  // after the malformed start.
  EXPECT_EQ(rig.engine.TriggerLocCallback(), DAX_OK);
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xFFFA, {{7, {}}})), DAX_OK);
  // Parameter 7 alone gives mask 0x40, so GGA, allowed a moment ago, is now refused: location
  // starts do not add up.
  EXPECT_EQ(LocationTestSend(rig, {kLocationTestGGA}), DAXERR_INVALID_ARG);
  EXPECT_EQ(LocationTestSend(rig, {kLocationTestHDT}), DAX_OK);
  EXPECT_EQ(rig.engine.TriggerLocCallback(), DAX_OK);
  // In order: the trigger after the malformed start, the start with parameter 7, and the second
  // trigger. The malformed start called nobody.
  EXPECT_EQ(client.Take(),
            (std::vector<std::string>{"activity(1, 0x03)", "activity(1, 0x40)", "activity(1, 0x40)"}));

  // Only parameter 0: active with nothing requested.
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xFFFA, {{0, {}}})), DAX_OK);
  EXPECT_EQ(LocationTestSend(rig, {kLocationTestHDT}), DAXERR_INVALID_ARG);
  EXPECT_EQ(LocationTestSend(rig, {}), DAX_OK);

  // A refused stop keeps the flow; an accepted one ends it.
  client.answer = 13;
  // The client's own code comes back as the engine's answer to the device's message.
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xFFFC)), 13);
  EXPECT_EQ(LocationTestSend(rig, {}), DAX_OK);
  client.answer = DAX_OK;
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xFFFC)), DAX_OK);
  EXPECT_EQ(LocationTestSend(rig, {}), 85);
  EXPECT_EQ(rig.engine.TriggerLocCallback(), DAX_OK);
  // The start, the refused stop and the accepted stop. The trigger after the stop adds nothing, as
  // the flow is inactive.
  EXPECT_EQ(client.Take(), (std::vector<std::string>{"activity(1, 0x00)", "activity(0, 0x00)", "activity(0, 0x00)"}));

  // A refused start leaves the flow inactive.
  client.answer = 17;
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xFFFA, {{1, {}}})), 17);
  // GGA is what the refused start asked for, so 85 rather than DAXERR_INVALID_ARG shows that the
  // flow never became active.
  EXPECT_EQ(LocationTestSend(rig, {kLocationTestGGA}), 85);

  EXPECT_EQ(rig.Control(),
            (std::vector<Bytes>{Iap2ControlMessage(0xFFFB, {{0, LocationTestText(kLocationTestGGA)},
                                                            {0, LocationTestText(kLocationTestRMC)}}),
                                Iap2ControlMessage(0xFFFB), Iap2ControlMessage(0xFFFB, {{0, LocationTestText(kLocationTestRMC)}}),
                                Iap2ControlMessage(0xFFFB, {{0, LocationTestText(kLocationTestHDT)}}),
                                Iap2ControlMessage(0xFFFB), Iap2ControlMessage(0xFFFB)}));
}

// With no client set, starts and stops are taken as accepted, and the mask still governs what may
// be sent: parameter 2 admits RMC.
TEST(Iap2LocationTest, WithoutClientTheFlowStillRuns) {
  Iap2EngineRig rig;
  ASSERT_EQ(rig.Create(), DAX_OK);
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xFFF0, {{1, {}}})), DAX_OK);
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xFFFA, {{2, {}}})), DAX_OK);
  EXPECT_EQ(rig.engine.TriggerLocCallback(), DAX_OK);
  EXPECT_EQ(LocationTestSend(rig, {kLocationTestRMC}), DAX_OK);
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xFFFC)), DAX_OK);
  EXPECT_EQ(LocationTestSend(rig, {kLocationTestRMC}), 85);
  EXPECT_EQ(rig.Control(),
            (std::vector<Bytes>{Iap2ControlMessage(0xFFFB, {{0, LocationTestText(kLocationTestRMC)}})}));
}

// Runs the same exchange with and without the option. The run without it proves that the dump does
// contain the sentence, so the zero count of the other run means something.
TEST(Iap2LocationTest, TheHidingOptionKeepsSentencesOutOfTheLinkDump) {
  // "$GPRMC" as the link dumps bytes.
  const std::string kDumped = "24,47,50,52,4D,43";
  for (bool hide : {false, true}) {
    SCOPED_TRACE(hide ? "hidden" : "shown");
    LogCapture log;
    IDaxOptions* options = nullptr;
    ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
    if (hide) options->SetOption(DAXOPTION_IAP_HIDE_LOCATION_LOG, "1");
    {
      Iap2EngineRig rig;
      rig.options = options;
      ASSERT_EQ(rig.Create(), DAX_OK);
      EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xFFFA, {{2, {}}})), DAX_OK);
      EXPECT_EQ(LocationTestSend(rig, {kLocationTestRMC}), DAX_OK);
      // The option changes the log only; the message still reaches the device.
      EXPECT_EQ(rig.Control().size(), 1u);
      // The rig is stopped and destroyed before the options are released and the log is counted.
      rig.Stop();
    }
    options->Release();
    EXPECT_EQ(log.Count(kDumped) > 0, !hide);
    // The sentence must not appear as readable text in either run, with the option or without.
    EXPECT_EQ(log.Count("123519,A,4807"), 0u);
  }
}

// The same kind of walk for vehicle status: 0xA100 starts, 0xA101 carries values back, 0xA102
// stops. Unlike location starts, repeated starts add to what is requested until a stop clears it.
TEST(Iap2VehicleTest, StartsStopsAndTheValuesThatGoBack) {
  RecordingVehicleClient client;
  Iap2EngineRig rig;
  rig.open.vehicle_status = DaxSharedRef<IDaxIAPVehicleStatus>::Plain(&client);
  ASSERT_EQ(rig.Create(), DAX_OK);
  VelmoraIAPVehicleStatus range = {};
  range.rangePresent = 1;
  range.range = 120;

  EXPECT_EQ(rig.engine.SendVehicleStatus(range), 85);
  EXPECT_EQ(rig.engine.TriggerVehicleCallback(), DAX_OK);
  EXPECT_TRUE(client.Take().empty());

  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xA100, {{3, {}}, {9, {}}})), DAX_OK);
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xA102)), DAX_OK);
  EXPECT_EQ(rig.engine.SendVehicleStatus(range), 85);
  EXPECT_EQ(client.Take(), (std::vector<std::string>{"activity(1, range gasoline)", "activity(0, none)"}));

  // Unknown ids request nothing.
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xA100, {{0, {}}, {5, {}}, {20, {}}})), DAX_OK);
  EXPECT_EQ(rig.engine.SendVehicleStatus(range), DAXERR_INVALID_ARG);
  // A status with no present flag asks for nothing unrequested, so it passes and goes out as an
  // empty 0xA101.
  EXPECT_EQ(rig.engine.SendVehicleStatus(VelmoraIAPVehicleStatus{}), DAX_OK);

  // Requests add up; a malformed one keeps what came before it.
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xA100, {{3, {}}})), DAX_OK);
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xA100, {{4, {}}, {16, {1}}, {6, {}}})), DAXERR_INVALID_ARG);
  EXPECT_EQ(rig.engine.TriggerVehicleCallback(), DAX_OK);
  // The first line shows that the earlier stop cleared range and gasoline. The last comes from the
  // trigger: of the malformed start, temperature (4) was kept, while the faulty 16 and the 6
  // behind it were not. That start itself did not call the client.
  EXPECT_EQ(client.Take(), (std::vector<std::string>{"activity(1,)", "activity(1, range)", "activity(1, range temperature)"}));

  VelmoraIAPVehicleStatus both = range;
  both.temperaturePresent = 1;
  both.temperature = -5;
  EXPECT_EQ(rig.engine.SendVehicleStatus(both), DAX_OK);
  // Parameter 6 stood behind the malformed one, so the warning is still not requested.
  VelmoraIAPVehicleStatus warning = {};
  warning.rangeWarningPresent = 1;
  EXPECT_EQ(rig.engine.SendVehicleStatus(warning), DAXERR_INVALID_ARG);

  // Every value in its width, big-endian.
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xA100, {{6, {}}, {9, {}}, {10, {}}, {11, {}}, {12, {}},
                                                                 {13, {}}, {14, {}}, {15, {}}, {16, {}}})),
            DAX_OK);
  VelmoraIAPVehicleStatus all = both;
  // Fields with value 0 are set as present on purpose: presence alone decides whether a value is
  // sent, so rangeCng goes out as 00 00.
  all.rangeWarningPresent = 1, all.rangeWarning = 1;
  all.rangeGasolinePresent = 1, all.rangeGasoline = 0x0102;
  all.rangeDieselPresent = 1, all.rangeDiesel = 0x0304;
  all.rangeElectricPresent = 1, all.rangeElectric = 0xFFFE;
  all.rangeCngPresent = 1, all.rangeCng = 0;
  all.rangeWarningGasolinePresent = 1, all.rangeWarningGasoline = 1;
  all.rangeWarningDieselPresent = 1, all.rangeWarningDiesel = 0;
  all.rangeWarningElectricPresent = 1, all.rangeWarningElectric = 1;
  all.rangeWarningCngPresent = 1, all.rangeWarningCng = 0;
  EXPECT_EQ(rig.engine.SendVehicleStatus(all), DAX_OK);

  // A refused stop keeps reporting on; a refused start stays inactive.
  client.answer = 13;
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xA102)), 13);
  // Range is still accepted, so the refused stop kept the requests as well as the active state.
  EXPECT_EQ(rig.engine.SendVehicleStatus(range), DAX_OK);
  client.answer = DAX_OK;
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xA102)), DAX_OK);
  client.answer = 17;
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xA100, {{3, {}}})), 17);
  EXPECT_EQ(rig.engine.SendVehicleStatus(range), 85);

  // Four accepted sends in order: the empty status, range with temperature, all values, and range
  // after the refused stop. Range 120 is 00 78 and temperature -5 is FF FB in two's complement;
  // the warnings take one byte.
  EXPECT_EQ(rig.Control(),
            (std::vector<Bytes>{Iap2ControlMessage(0xA101),
                                Iap2ControlMessage(0xA101, {{3, {0x00, 0x78}}, {4, {0xFF, 0xFB}}}),
                                Iap2ControlMessage(0xA101, {{3, {0x00, 0x78}},
                                                            {4, {0xFF, 0xFB}},
                                                            {6, {1}},
                                                            {9, {0x01, 0x02}},
                                                            {10, {0x03, 0x04}},
                                                            {11, {0xFF, 0xFE}},
                                                            {12, {0x00, 0x00}},
                                                            {13, {1}},
                                                            {14, {0}},
                                                            {15, {1}},
                                                            {16, {0}}}),
                                Iap2ControlMessage(0xA101, {{3, {0x00, 0x78}}})}));
}

TEST(Iap2VehicleTest, RefusalsNameTheValue) {
  LogCapture log;
  Iap2EngineRig rig;
  ASSERT_EQ(rig.Create(), DAX_OK);
  // An id that requests nothing still makes reporting active; without this start the sends below
  // would answer 85 before looking at a value.
  EXPECT_EQ(LocationTestDeliver(rig, Iap2ControlMessage(0xA100, {{0, {}}})), DAX_OK);
  const struct {
    size_t present;
    const char* line;
  } kCases[] = {
      {offsetof(VelmoraIAPVehicleStatus, rangePresent), "range info is not requested: "},
      {offsetof(VelmoraIAPVehicleStatus, rangeWarningPresent), "range warning info is not requested"},
      {offsetof(VelmoraIAPVehicleStatus, rangeCngPresent), "range (CNG) info is not requested"},
      {offsetof(VelmoraIAPVehicleStatus, rangeWarningDieselPresent), "range warning (diesel) info is not requested"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    VelmoraIAPVehicleStatus status = {};
    // Sets one present flag through its offset in an otherwise zeroed status, so exactly one value
    // can cause the refusal.
    reinterpret_cast<uint8_t*>(&status)[c.present] = 1;
    EXPECT_EQ(rig.engine.SendVehicleStatus(status), DAXERR_INVALID_ARG);
    // The log is shared by the cases, so a count of 1 also needs texts that do not occur within
    // each other's lines; keep that when adding a case.
    EXPECT_EQ(log.Count(c.line), 1u);
  }
  EXPECT_TRUE(rig.Control().empty());
}

}  // namespace
}  // namespace dax_iap_test
