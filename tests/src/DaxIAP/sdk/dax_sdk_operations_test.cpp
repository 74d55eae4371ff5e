// The facade's device operations: every forwarder of the table against
// the same operation called on the device view directly (both reach the
// recording device behind the plug-in's view), the logging convention, and
// the operations with steps of their own.
#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "sdk_facade_rig.h"

namespace {

using dax_iap_test::LogCapture;
using dax_iap_test::RecordingIAPDeviceScript;
using sdk_test::MakeFacade;
using sdk_test::SdkRecordingUser;

RecordingIAPDeviceScript& OpsScript() { return RecordingIAPDeviceScript::Get(); }

/// A text formatted as the engine's log formats it ("%p", "%e").
std::string Logged(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  DaxLogEx::FormatV(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// OpsSample picks from these ten texts by argument position modulo ten, so positions 0 to 9 each
// get their own text.
const char* const kOpsSampleTexts[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
                                       "juliet"};

/// A value of type T distinct for each argument position i.
template <class T>
T OpsSample(size_t i) {
  // This case has to come before the general pointer case, because const char* is a pointer too
  // and would otherwise get the address of a zeroed char instead of a readable text.
  if constexpr (std::is_same<T, const char*>::value) {
    return kOpsSampleTexts[i % 10];
  } else if constexpr (std::is_pointer<T>::value) {
    typedef typename std::remove_const<typename std::remove_pointer<T>::type>::type Record;
    // One zeroed array exists for each T and lives as long as the program, so the same position
    // yields the same address on each call. That lets the facade's call and the direct call be
    // compared by the pointers they pass. Positions must stay below 12.
    static Record records[12] = {};
    return &records[i];
  } else if constexpr (std::is_same<T, bool>::value) {
    return i % 2 == 0;
  } else {
    // Position 0 gives 11, position 1 gives 22, position 2 gives 33, so two swapped numeric
    // arguments show up in the recorded call.
    return static_cast<T>(11 * (i + 1));
  }
}

// One row of the parameterized test. The name is also the key of the scripted answers and the
// expected start of the recorded call; library marks operations that log unexpected errors.
struct SdkOpCase {
  int slot;
  const char* name;
  bool library;
  std::function<VelmoraError(pub::IVelmoraIAP*)> via_facade;
  std::function<VelmoraError(IDaxVfsIAPDevice*)> direct;
};

template <class... P, class... Q, size_t... I>
SdkOpCase SdkMakeOpCase(int slot, const char* name, bool library, VelmoraError (pub::IVelmoraIAP::*sdk)(P...),
                        VelmoraError (IDaxVfsIAPDevice::*device)(Q...), std::index_sequence<I...>) {
  static_assert(sizeof...(P) == sizeof...(Q), "the same arguments");
  return SdkOpCase{slot, name, library,
                   [sdk](pub::IVelmoraIAP* f) { return (f->*sdk)(OpsSample<P>(I)...); },
                   [device](IDaxVfsIAPDevice* v) { return (v->*device)(ToDevice(OpsSample<P>(I))...); }};
}
// Called without an index sequence, this overload counts the facade's parameters and passes the
// matching sequence on, so that the other overload can deduce I.
template <class... P, class... Q>
SdkOpCase SdkMakeOpCase(int slot, const char* name, bool library, VelmoraError (pub::IVelmoraIAP::*sdk)(P...),
                        VelmoraError (IDaxVfsIAPDevice::*device)(Q...)) {
  return SdkMakeOpCase(slot, name, library, sdk, device, std::index_sequence_for<P...>());
}

// Builds the rows by expanding the operations table with a macro that sees each entry's slot, name
// and kind. An operation added to the table as FORWARD or LIBRARY is therefore tested without a
// change here.
std::vector<SdkOpCase> SdkOpCases() {
  std::vector<SdkOpCase> cases;
#define SDK_OP_CASE_FORWARD(slot, name, params, args) \
  cases.push_back(SdkMakeOpCase(slot, #name, false, &pub::IVelmoraIAP::name, &IDaxVfsIAPDevice::name));
#define SDK_OP_CASE_LIBRARY(slot, name, params, args) \
  cases.push_back(SdkMakeOpCase(slot, #name, true, &pub::IVelmoraIAP::name, &IDaxVfsIAPDevice::name));
// Operations with steps of their own expand to nothing, since a plain comparison with the device
// call does not describe them; the tests further down exercise them.
#define SDK_OP_CASE_OWN(slot, name, params, args)
// The kind is pasted onto the macro name, so an entry of kind LIBRARY expands through
// SDK_OP_CASE_LIBRARY. A new kind in the table needs its own macro here or the expansion does not
// compile.
#define SDK_OP_CASE(slot, name, params, args, kind) SDK_OP_CASE_##kind(slot, name, params, args)
  VELMORA_IAP_OPERATIONS(SDK_OP_CASE)
#undef SDK_OP_CASE
#undef SDK_OP_CASE_OWN
#undef SDK_OP_CASE_LIBRARY
#undef SDK_OP_CASE_FORWARD
  return cases;
}

// Each test starts with a reset script and a facade that is not yet open, so the answers before
// Open can be checked first. Tests that need the device call OpenFacade.
class SdkOperationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(sdk_test::InstallSdkViews()) << "the recording views are installed"; }
  void SetUp() override {
    OpsScript().Reset();
    facade_ = MakeFacade();
    ASSERT_NE(facade_, nullptr);
  }
  // This runs even when SetUp or OpenFacade stopped early, hence the null checks. The bridge count
  // is read last, after the view and facade are released, the script is reset and the device is
  // dropped, because any of them might still hold a bridge.
  void TearDown() override {
    if (view_) view_->Release();
    if (facade_) facade_->Release();
    OpsScript().Reset();
    sdk_test::DropDevices({"phone"});
    EXPECT_EQ(SDK::BridgeInstances(), 0);
  }
  // Opens the facade and creates a second, direct view of the same device for comparison. Call it
  // at most once per test: view_ owns one reference and a second call would overwrite it. Tests
  // that reopen the facade call Open themselves.
  void OpenFacade(pub::VelmoraIAPConfig* config = nullptr) {
    pub::VelmoraIAPOpenResult result{};
    ASSERT_EQ(facade_->Open("iap://phone", 0, config, &result), DAX_OK);
    DaxClassAttributes attributes{};
    attributes.url = "iapdevice://phone";
    attributes.iid = IDaxVfsIAPDevice::iid;
    void* out = nullptr;
    ASSERT_EQ(DaxCreateVfsIAPDevice(&out, attributes), DAX_OK);
    view_ = static_cast<IDaxVfsIAPDevice*>(out);
  }
  std::string LastCall() {
    std::vector<std::string> calls = OpsScript().Calls();
    return calls.empty() ? "" : calls.back();
  }
  // Counts the recorded calls that begin with the prefix, so an operation's name alone matches
  // whatever arguments were recorded after it.
  size_t CallCount(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& c : OpsScript().Calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  pub::IVelmoraIAP* facade_ = nullptr;
  IDaxVfsIAPDevice* view_ = nullptr;
};

class SdkOperationTableTest : public SdkOperationsTest, public ::testing::WithParamInterface<SdkOpCase> {};

TEST_P(SdkOperationTableTest, ForwardsToTheDeviceViewUnchanged) {
  const SdkOpCase& op = GetParam();
  {
    LogCapture log;
    EXPECT_EQ(op.via_facade(facade_), DAXERR_NOT_AVAILABLE) << "no device before Open";
    // The pattern ends at the arrow, so it matches entry lines with and without a parameter list.
    std::string method = Logged("[0x%p]->%s()", static_cast<void*>(sdk_test::Inner(facade_)), op.name);
    EXPECT_EQ(log.Count(method + " =>"), 1u) << method;
    EXPECT_EQ(log.Count(Logged("%s <=: %e", method.c_str(), DAXERR_NOT_AVAILABLE)), 1u);
  }
  EXPECT_TRUE(OpsScript().Calls().empty());
  OpenFacade();
  EXPECT_EQ(op.via_facade(facade_), DAX_OK);
  // Saved before the direct call, which becomes the last recorded call itself.
  std::string through_facade = LastCall();
  EXPECT_EQ(op.direct(view_), DAX_OK);
  EXPECT_EQ(through_facade, LastCall()) << "the call the device receives";
  // Two empty texts would also compare equal; this check proves that a call was recorded and that
  // it was the intended operation.
  EXPECT_EQ(through_facade.rfind(op.name, 0), 0u) << through_facade;
  // The device's result comes back unchanged; the library group notes
  // any failure but 14 and 30.
  for (VelmoraError answer : {DAXERR_CANCELLED, DAXERR_NOT_SUPPORTED}) {
    OpsScript().answers[op.name] = answer;
    LogCapture log;
    EXPECT_EQ(op.via_facade(facade_), answer);
    // DAXERR_NOT_SUPPORTED is noted for a library operation, DAXERR_CANCELLED is not, and the
    // other forwarders note neither.
    bool noted = op.library && answer != DAXERR_CANCELLED;
    EXPECT_EQ(log.Count(" - unexpected error"), noted ? 1u : 0u) << answer;
  }
}

// The rows are built when the tests are registered, before any fixture exists, so SdkOpCases must
// not depend on the views or a facade. The slot in front keeps the generated test names unique.
INSTANTIATE_TEST_SUITE_P(Slots7To77, SdkOperationTableTest, ::testing::ValuesIn(SdkOpCases()),
                         [](const ::testing::TestParamInfo<SdkOpCase>& info) {
                           return std::to_string(info.param.slot) + "_" + info.param.name;
                         });

TEST_F(SdkOperationsTest, TheTableCoversEverySlotBeyondCloseOnce) {
  // Forwarders from the table, own steps below: together slots 7 to 77.
  std::vector<int> slots;
#define SDK_OP_SLOT(slot, name, params, args, kind) slots.push_back(slot);
  VELMORA_IAP_OPERATIONS(SDK_OP_SLOT)
#undef SDK_OP_SLOT
  ASSERT_EQ(slots.size(), 71u);
  // Slots 7 to 77 inclusive are 71 entries: index 0 must hold 7 and index 70 must hold 77. A gap,
  // a duplicate or a swapped pair breaks the match.
  for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], static_cast<int>(7 + i));
}

TEST_F(SdkOperationsTest, TheLogLinesFollowTheScopeConvention) {
  OpenFacade();
  // The lines carry the facade object's address.
  void* self = static_cast<void*>(sdk_test::Inner(facade_));
  {
    LogCapture log;
    OpsScript().answers["StartHID"] = DAXERR_NOT_SUPPORTED;
    EXPECT_EQ(facade_->StartHID("kbd"), DAXERR_NOT_SUPPORTED);
    EXPECT_EQ(log.Count(Logged("[0x%p]->StartHID() =>: component_name=kbd", self)), 1u);
    EXPECT_EQ(log.Count(Logged("[0x%p]->StartHID() <=: %e", self, DAXERR_NOT_SUPPORTED)), 1u);
    EXPECT_EQ(facade_->StopMediaLibraryUpdates(nullptr), DAX_OK);
    EXPECT_EQ(log.Count(Logged("[0x%p]->StopMediaLibraryUpdates() =>: MediaLibraryUniqueIdentifier=<NULL>", self)), 1u);
    // Values whose flag is false are logged as all ones of their width: the index 9 appears as
    // 4294967295 and the cid 6 as 18446744073709551615, while the uid 5, whose flag is true,
    // appears as given.
    EXPECT_EQ(facade_->SendPlayMediaLibraryCommand("L1", 3, false, 9, true, 5, false, 6, 0, nullptr), DAX_OK);
    EXPECT_EQ(log.Count("MediaLibraryUniqueIdentifier=L1, cmd=3, index=4294967295, uid=5, cid=18446744073709551615"),
              1u);
    EXPECT_EQ(facade_->ResumeDefaultPlayback(), DAX_OK);
    EXPECT_EQ(log.Count(Logged("[0x%p]->ResumeDefaultPlayback() =>", self)), 1u);
  }
  {
    // Below the threshold nothing is formatted or written.
    DaxLogEx::SetThreshold("Velmora/iAP/SDK", DaxLogEx::LEVEL_WARNING);
    LogCapture log;
    DaxLogEx::SetThreshold("Velmora/iAP/SDK", DaxLogEx::LEVEL_WARNING);
    // The scripted answer from above still applies, so the call does its work and only the logging
    // is gone.
    EXPECT_EQ(facade_->StartHID("kbd"), DAXERR_NOT_SUPPORTED);
    EXPECT_EQ(log.Count("StartHID()"), 0u);
  }
}

// ---- own steps --------------------------------------------------------------

TEST_F(SdkOperationsTest, EAPSessionStatusChecksTheStatusThenTheDeviceThenTheAnnounceInstance) {
  // Status 2 is refused before the device is looked up; status 0 on the next line passes that
  // check and fails for want of a device.
  EXPECT_EQ(facade_->EAPSessionStatus(7, 2), DAXERR_INVALID_ARG) << "even without a device";
  EXPECT_EQ(facade_->EAPSessionStatus(7, 0), DAXERR_NOT_AVAILABLE);
  OpenFacade();
  {
    LogCapture log;
    EXPECT_EQ(facade_->EAPSessionStatus(7, 0), DAXERR_NOT_MINE) << "opened without an EA announce instance";
    EXPECT_EQ(log.Count("].state.AcceptEAPSession(7) <=: 23"), 1u);
  }
  EXPECT_EQ(CallCount("AcceptEAPSession"), 0u);
  EXPECT_EQ(facade_->Close(), DAX_OK);
  SdkRecordingUser user;
  pub::VelmoraIAPConfig config{};
  config.eap_announce = &user;
  pub::VelmoraIAPOpenResult result{};
  ASSERT_EQ(facade_->Open("iap://phone", 0, &config, &result), DAX_OK);
  char bridge[32];
  // The device is handed a bridge rather than the application's object, so the expected text needs
  // the address recorded at Open.
  std::snprintf(bridge, sizeof bridge, "%p", static_cast<const void*>(OpsScript().last_open.eap_announce.get()));
  EXPECT_EQ(facade_->EAPSessionStatus(7, 0), DAX_OK);
  EXPECT_EQ(LastCall(), std::string("AcceptEAPSession(7, ") + bridge + ", null)");
  EXPECT_EQ(facade_->EAPSessionStatus(7, 1), DAX_OK);
  EXPECT_EQ(LastCall(), std::string("RemoveEAPSession(7, ") + bridge + ", null)");
  // The script still refers to the bridge for user, a local that is gone before TearDown runs, so
  // that reference is dropped here.
  OpsScript().last_open.Clear();
}

TEST_F(SdkOperationsTest, EAPSessionRecvRefillsTheCallersBlobOrMakesOne) {
  IDaxBlob* blob = nullptr;
  EXPECT_EQ(facade_->EAPSessionRecv(7, nullptr), DAXERR_INVALID_ARG);
  EXPECT_EQ(facade_->EAPSessionRecv(7, &blob), DAXERR_NOT_AVAILABLE);
  OpenFacade();
  // Nine bytes are one more than the log prints, which brings out the trailing dots.
  OpsScript().eap_data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  LogCapture log;
  ASSERT_EQ(facade_->EAPSessionRecv(7, &blob), DAX_OK);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->GetSize(), 9u);
  EXPECT_EQ(log.Count("bytes=9 [ 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 ... ]"), 1u);
  IDaxBlob* same = blob;
  OpsScript().eap_data = {0xAB, 0xCD};
  // The blob is passed in non-null this time: it keeps its identity while its size shrinks from 9
  // to 2.
  ASSERT_EQ(facade_->EAPSessionRecv(7, &blob), DAX_OK);
  EXPECT_EQ(blob, same) << "the caller's blob is reused";
  ASSERT_EQ(blob->GetSize(), 2u);
  EXPECT_EQ(static_cast<const uint8_t*>(blob->GetData())[0], 0xAB);
  EXPECT_EQ(log.Count("bytes=2 -> 0xAB (...)"), 1u);
  OpsScript().answers["RecvEAPData"] = DAXERR_NOT_CONNECTED;
  EXPECT_EQ(facade_->EAPSessionRecv(7, &blob), DAXERR_NOT_CONNECTED);
  // One release suffices, because the second receive reused the blob instead of making another.
  blob->Release();
}

TEST_F(SdkOperationsTest, PostAndSendHandTheDataInModesZeroAndOne) {
  OpenFacade();
  const uint8_t data[] = {1, 2, 3};
  char address[32];
  // Comparing addresses shows that the facade passes the caller's buffer on without copying it.
  // Post and Send differ only in the last argument, 0 against 1.
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(data));
  EXPECT_EQ(facade_->EAPSessionPost(7, data, 3), DAX_OK);
  EXPECT_EQ(LastCall(), std::string("SendEAPData(7, ") + address + ", 3, 0)");
  EXPECT_EQ(facade_->EAPSessionSend(7, data, 3), DAX_OK);
  EXPECT_EQ(LastCall(), std::string("SendEAPData(7, ") + address + ", 3, 1)");
}

TEST_F(SdkOperationsTest, SendLocationInformationSendsEveryCountItCanHold) {
  const char* sentences[] = {"$GPGGA,1", "$GPRMC,22"};
  EXPECT_EQ(facade_->SendLocationInformation(2, sentences), DAXERR_NOT_AVAILABLE);
  OpenFacade();
  EXPECT_EQ(facade_->SendLocationInformation(0, nullptr), DAX_OK);
  EXPECT_EQ(CallCount("SendLocationInformation"), 1u) << "an empty list still reaches the device";
  EXPECT_EQ(facade_->SendLocationInformation(2, sentences), DAX_OK);
  EXPECT_EQ(CallCount("SendLocationInformation"), 2u);
  LogCapture log;
  // The array has only two entries, so this relies on the count being refused before any sentence
  // is read. The call count stays at 2.
  EXPECT_EQ(facade_->SendLocationInformation(89478486, sentences), DAXERR_OUT_OF_MEMORY);
  EXPECT_EQ(log.Count("allocating memory for 89478486 messages failed"), 1u);
  EXPECT_EQ(CallCount("SendLocationInformation"), 2u);
}

TEST_F(SdkOperationsTest, TheMediaLibraryInformationPairRegistersAndEnds) {
  SdkRecordingUser user;
  EXPECT_EQ(facade_->StartMediaLibraryInformation(&user, 1), DAXERR_NOT_AVAILABLE);
  OpenFacade();
  // A null callback is accepted only while one is registered, as the restart further down shows;
  // here it gives 12 and the device is not asked.
  EXPECT_EQ(facade_->StartMediaLibraryInformation(nullptr, 1), DAXERR_OUT_OF_MEMORY) << "nothing registered";
  EXPECT_EQ(CallCount("StartMediaLibraryInformation"), 0u);
  LogCapture log;
  EXPECT_EQ(facade_->StopMediaLibraryInformation(), DAXERR_NOT_AVAILABLE) << "without a registration";
  EXPECT_EQ(log.Count("called without previously calling StartMediaLibraryInformation() on same instance! 13"), 1u);
  ASSERT_EQ(facade_->StartMediaLibraryInformation(&user, 1), DAX_OK);
  EXPECT_EQ(log.Count("mla::StartMediaLibraryInformation: registered callback:"), 1u);
  EXPECT_EQ(SDK::BridgeInstances(), 1);
  EXPECT_EQ(facade_->StartMediaLibraryInformation(nullptr, 3), DAX_OK) << "restarts with the registered one";
  EXPECT_EQ(CallCount("StartMediaLibraryInformation"), 2u);
  EXPECT_EQ(SDK::BridgeInstances(), 1);
  OpsScript().answers["StopMediaLibraryInformation"] = DAXERR_NOT_CONNECTED;
  // The registration ends even though the device answers 30: the bridge is gone, and a second stop
  // finds nothing to end.
  EXPECT_EQ(facade_->StopMediaLibraryInformation(), DAX_OK) << "the device's failure is only logged";
  EXPECT_EQ(log.Count("pvfs->StopMediaLibraryInformation() returned: 30"), 1u);
  EXPECT_EQ(SDK::BridgeInstances(), 0);
  EXPECT_EQ(facade_->StopMediaLibraryInformation(), DAXERR_NOT_AVAILABLE);
}

TEST_F(SdkOperationsTest, APlayCommandWithoutIdentifierNeverReachesTheDevice) {
  OpenFacade();
  LogCapture log;
  EXPECT_EQ(facade_->SendPlayMediaLibraryCommand(nullptr, 1, false, 0, false, 0, false, 0, 0, nullptr),
            DAXERR_INVALID_ARG);
  EXPECT_EQ(log.Count(" - Invalid MediaLibraryUniqueIdentifier pointer"), 1u);
  EXPECT_EQ(CallCount("SendPlayMediaLibraryCommand"), 0u);
  const uint64_t uids[] = {21, 22};
  EXPECT_EQ(facade_->SendPlayMediaLibraryCommand("L1", 1, true, 2, false, 0, true, 4, 2, uids), DAX_OK);
  // Each optional value is recorded as flag:value, so index 2 reads 1:2, the unset uid 0:0 and the
  // cid 1:4, followed by the two uids.
  EXPECT_EQ(LastCall(), "SendPlayMediaLibraryCommand(L1, {1, 1:2, 0:0, 1:4, [21 22]})");
  OpsScript().answers["SendPlayMediaLibraryCommand"] = DAXERR_NOT_SUPPORTED;
  EXPECT_EQ(facade_->SendPlayMediaLibraryCommand("L1", 1, false, 0, false, 0, false, 0, 0, nullptr),
            DAXERR_NOT_SUPPORTED);
  // The capture spans the whole test, so a count of one also shows that neither the refused call
  // nor the successful one logged this note.
  EXPECT_EQ(log.Count(" - unexpected error"), 1u);
}

}  // namespace
