// The remote iAP device proxy ("ddpiapdevice") against the simulated serving
// process (tools/ddp_iap_server) as a process: the factory's declines, the
// creation of the served device, OpenIAP and CloseIAP with the relay's
// views, every device operation as the server decodes it, the replies that
// carry values, the media-library view's list entry, the end of the
// connection, and threads calling while callbacks arrive and the proxy goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassAttributes.h"
#include "DaxOptionNames.h"
#include "DaxVfsDDPIAPDevice.h"
#include "IDaxOptions.h"
#include "base/DaxIAPAppDiscovery.h"
#include "base/DaxIAPBluetoothUpdates.h"
#include "base/DaxIAPCommunications.h"
#include "base/DaxIAPLocationInfo.h"
#include "base/DaxIAPMediaLibraryAccess.h"
#include "base/DaxIAPPowerUpdates.h"
#include "base/DaxIAPVehicleStatus.h"
#include "base/DaxIAPWiFiInfoSharing.h"
#include "ddp_factory_declines.h"
#include "ddp_iap_server_process.h"

// The factory hands the new object out as a void pointer, which the tests cast straight back to
// IDaxVfsIAPDevice. The attributes are taken by non-const reference, so a caller needs a named
// object and not a temporary.
extern "C" VelmoraError DaxCreateVfsDDPIAPDevice(void** out, DaxClassAttributes& attributes);

namespace {

const char kProxyPath[] = "?PATH=iapdevice%3A%2F%2Fwifi%3A%2F%2Fphone";

// The attributes keep only the pointer from url.c_str(), so the string must outlive every use of
// the result; that is why callers hold the address in a named string. Everything not set here
// stays zero, and a test adds params or io.options itself when it needs them.
DaxClassAttributes ProxyAttributes(const std::string& url, uint32_t flags = 0x18,
                                   const char* iid = IDaxVfsIAPDevice::iid) {
  DaxClassAttributes a = {};
  a.iid = iid;
  a.url = url.c_str();
  a.flags = flags;
  return a;
}

// On failure the result is null and the error code goes to result when one is given. On success
// the caller owns one reference and gives it back with Release. A temporary address is fine here,
// since it lives until the call has returned.
IDaxVfsIAPDevice* ProxyMake(const std::string& url, VelmoraError* result = nullptr, uint32_t flags = 0x18) {
  DaxClassAttributes a = ProxyAttributes(url, flags);
  void* out = nullptr;
  VelmoraError err = DaxCreateVfsDDPIAPDevice(&out, a);
  if (result) *result = err;
  return err ? nullptr : static_cast<IDaxVfsIAPDevice*>(out);
}

// The cast down is unchecked, so it holds only for views that came from this proxy's factory. The
// tests use it to reach Stub(), where the callback lists and the state of the connection can be
// read.
DaxVfsDDPIAPDevice* ProxyObject(IDaxVfsIAPDevice* view) { return static_cast<DaxVfsDDPIAPDevice*>(view); }

// A power-updates client that counts its calls (dispatcher thread).
class ProxyPowerClient : public IDaxIAPPowerUpdates {
 public:
  VelmoraError OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>&) override {
    calls.fetch_add(1);
    return DAX_OK;
  }
  // Atomic because the dispatcher thread counts while the test's own thread reads the value.
  std::atomic<int> calls{0};
};

// Each callback answers DAX_OK and keeps nothing. The tests need this client only as an object
// whose view enters callback list 7, so what it is told does not matter.
class ProxyMediaLibraryClient : public IDaxIAPMediaLibraryAccess {
 public:
  VelmoraError OnOnMediaLibraryInformation(const DaxSharedRef<VelmoraIAPMediaLibraryInformation>*) override {
    return DAX_OK;
  }
  VelmoraError OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>*) override { return DAX_OK; }
  VelmoraError OnGetMediaItem(uint64_t, IDaxIAPMediaItemList*) override { return DAX_OK; }
  VelmoraError OnGetCollectionListing(VelmoraIAPCollectionListingRequest, IDaxIAPMediaItemList*, uint64_t*) override {
    return DAX_OK;
  }
  VelmoraError OnOnArtwork(uint64_t, IDaxBlob*, const VelmoraIAPOptionalU32*) override { return DAX_OK; }
  VelmoraError OnOnStatus(uint32_t) override { return DAX_OK; }
  VelmoraError OnStopWatching(uint32_t) override { return DAX_OK; }
};

// The argument text for the server's "callback" command: one JSON object with twelve values, split
// over two literals that the compiler joins. Their types come in the same order as those that
// StartPowerUpdates sends in the operations table, starting with a true flag and its value 1500.
const char kProxyPowerValues[] =
    R"({"values": [["bool", true], ["u16", 1500], ["bool", false], ["bool", false], ["bool", false], ["u8", 0],)"
    R"( ["bool", false], ["bool", false], ["bool", false], ["u8", 0], ["bool", false], ["u16", 0]]})";

// The fixture holds no state: each test starts its own server process with GetParam(), which picks
// the kind of socket. A TEST_P here runs once for each kind listed in the instantiation further
// down, while the plain TESTs name one kind and run once.
class DDPDeviceProxyTest : public testing::TestWithParam<DDPIAPServerProcess::Where> {};

// ---- the factory -----------------------------------------------------------

TEST(DDPDeviceProxyFactoryTest, DeclinesRequestsThatAreNotItsOwnBeforeAllocating) {
  // Nobody listens at this address: an accepted request would fail with 12.
  const std::string address = "://unix:%2Fnonexistent-ddp-directory%2Fddp.sock";
  // Both spellings share the same address, so the capitals row differs from the accepted request
  // in nothing but the case of the scheme.
  const std::string url = "ddpiapdevice" + address + kProxyPath;
  const std::string upper = "DDPIAPDEVICE" + address + kProxyPath;
  // Each row changes one thing in the request that is accepted at the end of this test: the flag
  // word, the source object, the case of the scheme or the interface name. A row that fails
  // therefore points at the one check it covers.
  ExpectDDPDeclines(&DaxCreateVfsDDPIAPDevice, {
      {"flag word 0", url, 0, IDaxVfsIAPDevice::iid, false},
      {"a source object", url, 0x18, IDaxVfsIAPDevice::iid, true},
      {"the scheme in capitals", upper, 0x18, IDaxVfsIAPDevice::iid, false},
      {"another interface", url, 0x18, "IDaxVfsTrack", false},
      {"no interface", url, 0x18, nullptr, false},
  });
  // Accepted, the same request reaches the connect and fails there.
  VelmoraError err = 0;
  EXPECT_EQ(ProxyMake(url, &err), nullptr);
  // A failed connect comes back as DAXERR_OUT_OF_MEMORY, so this code means that the request got
  // past the declines, not that an allocation failed.
  EXPECT_EQ(err, DAXERR_OUT_OF_MEMORY);
}

TEST(DDPDeviceProxyFactoryTest, AnUndecodableAddressFailsWithTheDecodersError) {
  VelmoraError err = 0;
  // The address is a bare host name and port. It fails while being decoded, so this test needs no
  // server.
  EXPECT_EQ(ProxyMake(std::string("ddpiapdevice://phone.local:49720") + kProxyPath, &err), nullptr);
  EXPECT_EQ(err, DAXERR_INVALID_ARG);
  DaxSockAddr address;
  // The same address goes straight to the decoder, and err still holds the factory's result. The
  // comparison shows that the factory passes the decoder's error on unchanged.
  EXPECT_EQ(DaxSocket::DecodeURL("ddpiapdevice://phone.local:49720", &address), err);
}

TEST_P(DDPDeviceProxyTest, CreateHasTheServerCreateTheDeviceOfThePath) {
  DDPIAPServerProcess server(GetParam());
  ASSERT_FALSE(server.Url().empty());
  std::string url = server.Url() + kProxyPath;
  // The attributes point into url, which is why it is a named string that lives to the end of the
  // test.
  DaxClassAttributes a = ProxyAttributes(url, 0x18);
  a.params = "second";
  void* out = nullptr;
  ASSERT_EQ(DaxCreateVfsDDPIAPDevice(&out, a), DAX_OK);
  IDaxVfsIAPDevice* view = static_cast<IDaxVfsIAPDevice*>(out);
  std::string create = server.WaitEvent("message");
  // The first three values are the header of a request: the number 24, the class name and the
  // request name. Then come the path in decoded form, the params text and a closing 24, which
  // equals the flag word 0x18 given above.
  EXPECT_EQ(DDPIAPServerProcess::Compact(DDPIAPServerProcess::Field(create, "values")),
            R"([["u32",24],["string","DaxVfsDDPIAPDevice"],["string","Create"],)"
            R"(["string","iapdevice://wifi://phone"],["string","second"],["u32",24]])");
  // The view reports the whole address as it was given, with the path still percent-encoded,
  // although the server was sent the decoded one.
  EXPECT_STREQ(view->GetURL(), url.c_str());
  // The device type is 0 until an OpenIAP has succeeded; Create alone does not set it.
  EXPECT_EQ(view->GetType(), 0u);
  EXPECT_EQ(view->Cancel(), DAXERR_NOT_MINE);
  EXPECT_EQ(view->Enable(), DAXERR_NOT_MINE);
  view->Release();
}

TEST_P(DDPDeviceProxyTest, CreateFailsWithTheServersErrorOrWithoutAPath) {
  DDPIAPServerProcess server(GetParam());
  ASSERT_FALSE(server.Url().empty());
  // An address without a path connects first, then fails with 11.
  VelmoraError err = 0;
  EXPECT_EQ(ProxyMake(server.Url(), &err), nullptr);
  EXPECT_EQ(err, DAXERR_INVALID_ARG);
  // The connected event proves that the missing path was noticed only after the connection had
  // been made.
  EXPECT_FALSE(server.WaitEvent("connected").empty());
  // From here on the server answers Create requests with error 30. The address now has a path, so
  // the second attempt gets as far as sending the request and returns the server's code.
  ASSERT_TRUE(server.Command("rule Create 30"));
  EXPECT_EQ(ProxyMake(server.Url() + kProxyPath, &err), nullptr);
  EXPECT_EQ(err, 30);
}

// ---- OpenIAP and CloseIAP --------------------------------------------------

TEST_P(DDPDeviceProxyTest, OpenIAPSendsTheOptionsInOrderAndTheViewsOfTheGivenCallbacks) {
  // The argument sets the device type that the server reports, which GetType() is expected to
  // return after the open.
  DDPIAPServerProcess server(GetParam(), {"--device-type", "9"});
  IDaxVfsIAPDevice* view = ProxyMake(server.Url() + kProxyPath);
  ASSERT_NE(view, nullptr);
  // The Create event has to be taken first. Otherwise the next WaitEvent("message") would return
  // it in place of the OpenIAP message.
  server.WaitEvent("message");  // Create
  DaxSharedRef<ProxyPowerClient> power;
  ASSERT_EQ(DaxSharedRef<ProxyPowerClient>::Make(&power), DAX_OK);
  DaxIAPOpenParameters params;
  params.power_updates = DaxSharedRef<IDaxIAPPowerUpdates>(power);
  // Bytes 0 to 5 of the options: only byte 1 (strict) and byte 3 set.
  params.connector = 0;
  // With only strict and carplay set, the order on the wire can be read off: connector,
  // full_authentication, carplay, media_engine_off and reopen give false, false, true, false,
  // false, and strict follows last as true. In field order the second value would be true instead.
  params.strict = 1;
  params.full_authentication = 0;
  params.carplay = 1;
  params.media_engine_off = 0;
  params.reopen = 0;
  params.max_probe_attempts = 3;
  ASSERT_EQ(params.transport_options.assign("enable_carplay"), DAX_OK);
  ASSERT_EQ(view->OpenIAP(params), DAX_OK);
  EXPECT_EQ(view->GetType(), 9u);
  std::string open = server.WaitEvent("message");
  // The requests that carry callback handles, OpenIAP and StartMediaLibraryInformation, are
  // expected with type 6, and the other rows of the operations table with type 0.
  EXPECT_EQ(DDPIAPServerProcess::Field(open, "type"), "6");
  std::string values = DDPIAPServerProcess::Compact(DDPIAPServerProcess::Field(open, "values"));
  // Options in the order 0, 2, 3, 4, 5, 1; no pool: an empty byte array.
  EXPECT_EQ(values.substr(0, values.find("[\"pointer\"")),
            R"([["u32",24],["string","DaxVfsDDPIAPDevice"],["string","OpenIAP"],)"
            R"(["bool",false],["bool",false],["bool",true],["bool",false],["bool",false],["bool",true],)"
            R"(["u32",3],["string","enable_carplay"],["binary",""],)");
  // Fifteen null handles, the power view's at index 3.
  size_t nulls = 0, at = 0;
  while ((at = values.find("[\"pointer\",0]", at)) != std::string::npos) ++nulls, ++at;
  // There are sixteen callback handles, one for each list from 0 to 15. Only the power client was
  // given, which leaves fifteen null ones. The pattern includes the closing bracket right after
  // the 0, so it cannot match a handle that merely begins with that digit.
  EXPECT_EQ(nulls, 15u);
  EXPECT_EQ(ProxyObject(view)->Stub().callback_count(3), 1u);

  // The server's callback reaches the client through the relay.
  ASSERT_TRUE(server.Command(std::string("callback IIAPPowerUpdates OnPowerUpdate ") + kProxyPowerValues));
  // The answer event comes after the client has returned, so waiting for it makes the count below
  // final. The error 0 is the client's own DAX_OK.
  EXPECT_EQ(DDPIAPServerProcess::Field(server.WaitEvent("answer"), "error"), "0");
  EXPECT_EQ(power->calls.load(), 1);

  // A CloseIAP without the power client drops its view: its later
  // callbacks find nothing (13). The device type stays.
  DaxIAPOpenParameters none;
  ASSERT_EQ(view->CloseIAP(none), DAX_OK);
  EXPECT_EQ(view->GetType(), 9u);
  EXPECT_EQ(ProxyObject(view)->Stub().callback_count(3), 0u);
  ASSERT_TRUE(server.Command(std::string("callback IIAPPowerUpdates OnPowerUpdate ") + kProxyPowerValues));
  EXPECT_EQ(DDPIAPServerProcess::Field(server.WaitEvent("answer"), "error"), "13");
  EXPECT_EQ(power->calls.load(), 1);
  view->Release();
}

// If each open added a new entry for the same client, the lists would grow to a thousand entries
// here. Giving the same two clients each time must leave one entry for each.
TEST(DDPDeviceProxyListsTest, ManyOpensAndClosesKeepOneEntryPerCallback) {
  DDPIAPServerProcess server(DDPIAPServerProcess::kUnix);
  IDaxVfsIAPDevice* view = ProxyMake(server.Url() + kProxyPath);
  ASSERT_NE(view, nullptr);
  DaxSharedRef<ProxyPowerClient> power;
  ASSERT_EQ(DaxSharedRef<ProxyPowerClient>::Make(&power), DAX_OK);
  DaxSharedRef<ProxyMediaLibraryClient> library;
  ASSERT_EQ(DaxSharedRef<ProxyMediaLibraryClient>::Make(&library), DAX_OK);
  DaxIAPOpenParameters params;
  params.power_updates = DaxSharedRef<IDaxIAPPowerUpdates>(power);
  params.media_library_access = DaxSharedRef<IDaxIAPMediaLibraryAccess>(library);
  // The server's event lines are read as they come: a full pipe would
  // stop it.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(view->OpenIAP(params), DAX_OK) << i;
    ASSERT_FALSE(server.WaitEvent("message").empty());
    ASSERT_EQ(view->CloseIAP(params), DAX_OK) << i;
    ASSERT_FALSE(server.WaitEvent("message").empty());
  }
  // The last call in the loop was a CloseIAP that named both clients, so their views stay: power
  // at index 3 and the media library at index 7. A CloseIAP without a client drops its view, as
  // the test of OpenIAP above shows.
  for (uint32_t k = 0; k < 16; ++k)
    EXPECT_EQ(ProxyObject(view)->Stub().callback_count(k), (k == 3 || k == 7) ? 1u : 0u) << "list " << k;
  view->Release();
}

TEST_P(DDPDeviceProxyTest, AFailedOpenLeavesTheDeviceTypeAsItWas) {
  DDPIAPServerProcess server(GetParam(), {"--device-type", "4"});
  IDaxVfsIAPDevice* view = ProxyMake(server.Url() + kProxyPath);
  ASSERT_NE(view, nullptr);
  DaxIAPOpenParameters params;
  ASSERT_EQ(view->OpenIAP(params), DAX_OK);
  ASSERT_TRUE(server.Command("rule OpenIAP 146"));
  // The first open stored type 4. The second one fails with the server's 146 and must neither
  // clear the type to 0 nor change it.
  EXPECT_EQ(view->OpenIAP(params), 146);
  EXPECT_EQ(view->GetType(), 4u);
  view->Release();
}

// ---- the device operations -------------------------------------------------

struct ProxyOperation {
  const char* name;     // the operation
  // This can differ from the method's name: SwapCalls sends SwapCall and MergeCalls sends
  // MergeCall. The server's rules and holds go by the request name.
  const char* request;  // the request name the server sees
  std::function<VelmoraError(IDaxVfsIAPDevice*)> call;
  // The text is empty or begins with a comma, since it is appended right after the bracket that
  // closes the request name. StartHID("kbd"), for example, has ,["string","kbd"] here.
  std::string values;   // after the common header, compact
};

// Each value carries its own leading comma, so the result can be placed anywhere after the header.
// A count of 2 gives ,["bool",false],["bool",false] and a count of 0 gives an empty text.
std::string ProxyBools(int count, bool value = false) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(",[\"bool\",") + (value ? "true" : "false") + "]";
  return out;
}

// Builds one row for each operation: a call with fixed arguments and the exact values the server
// must decode from it. OpenIAP and CloseIAP are not in the table and have tests of their own. The
// table is built anew on every call, so one test cannot change it for another.
std::vector<ProxyOperation> ProxyOperations() {
  // These arrays are static because the calls run after this function has returned. Static data
  // can also be used inside the lambdas without being captured.
  static const uint8_t kTwo[] = {1, 2};
  static const uint8_t kOne[] = {0xaa};
  static const uint8_t kThree[] = {3};
  static const uint64_t kUids[] = {10, 11};
  static const uint16_t kIds[] = {1, 2};
  static const uint8_t* const kSentences[] = {reinterpret_cast<const uint8_t*>("$GPGGA,1"),
                                              reinterpret_cast<const uint8_t*>("$GPRMC")};
  // The lengths belong to the sentences above: "$GPGGA,1" has 8 characters and "$GPRMC" has 6. A
  // sentence that is changed needs its length changed with it.
  static const uint32_t kLengths[] = {8, 6};
  static const char* const kTexts[] = {"com.a", "com.b"};
  std::vector<ProxyOperation> ops;
  auto add = [&](const char* name, const char* request, std::function<VelmoraError(IDaxVfsIAPDevice*)> call,
                 std::string values) { ops.push_back({name, request, call, values}); };
// For methods without arguments whose request has the same name; nothing follows the header.
// SwapCalls and MergeCalls take no arguments either but are written out, because their request
// names differ.
#define PROXY_PLAIN(name) add(#name, #name, [](IDaxVfsIAPDevice* d) { return d->name(); }, "");
  // The output argument is not part of the request, so no values are expected. The version comes
  // back in the reply.
  add("GetFileTransferSessionVersion", "GetFileTransferSessionVersion",
      [](IDaxVfsIAPDevice* d) {
        uint8_t v = 0;
        return d->GetFileTransferSessionVersion(&v);
      },
      "");
  add("IdentificationInformationUpdate", "IdentificationInformationUpdate",
      [](IDaxVfsIAPDevice* d) { return d->IdentificationInformationUpdate("n", "m", "f", "s", "fw", "hw", "en"); },
      R"(,["string","n"],["string","m"],["string","f"],["string","s"],["string","fw"],["string","hw"],["string","en"])");
  add("StartHID", "StartHID", [](IDaxVfsIAPDevice* d) { return d->StartHID("kbd"); }, R"(,["string","kbd"])");
  // A report goes as one binary value, which the server prints in hex: the bytes 1 and 2 become
  // "0102". The length argument is not sent as a value of its own.
  add("SendHIDReport", "SendHIDReport", [](IDaxVfsIAPDevice* d) { return d->SendHIDReport("kbd", kTwo, 2); },
      R"(,["string","kbd"],["binary","0102"])");
  add("StopHID", "StopHID", [](IDaxVfsIAPDevice* d) { return d->StopHID("kbd"); }, R"(,["string","kbd"])");
  PROXY_PLAIN(ResumeDefaultPlayback)
  add("RequestAppLaunch", "RequestAppLaunch", [](IDaxVfsIAPDevice* d) { return d->RequestAppLaunch("com.x", 1); },
      R"(,["string","com.x"],["s32",1])");
  add("SendEAPData", "SendEAPData", [](IDaxVfsIAPDevice* d) { return d->SendEAPData(7, kOne, 1, 1); },
      R"(,["u16",7],["binary","aa"],["bool",true])");
  add("RecvEAPData", "RecvEAPData",
      [](IDaxVfsIAPDevice* d) {
        DaxArray<uint8_t> data;
        return d->RecvEAPData(7, &data);
      },
      R"(,["u16",7])");
  // Only the session number is expected on the wire; the null second argument leaves no trace in
  // the request. RemoveEAPSession behaves the same way.
  add("AcceptEAPSession", "AcceptEAPSession", [](IDaxVfsIAPDevice* d) { return d->AcceptEAPSession(9, nullptr); },
      R"(,["u16",9])");
  add("RemoveEAPSession", "RemoveEAPSession", [](IDaxVfsIAPDevice* d) { return d->RemoveEAPSession(9, nullptr); },
      R"(,["u16",9])");
  add("SignalEAPSession", "SignalEAPSession", [](IDaxVfsIAPDevice* d) { return d->SignalEAPSession(9); },
      R"(,["u16",9])");
  // The sentences go as an array of strings with no count in front of it. The calls that take a
  // count and a list of numbers, such as StopRouteGuidanceUpdates, send the count as well.
  add("SendLocationInformation", "SendLocationInformation",
      [](IDaxVfsIAPDevice* d) {
        VelmoraIAPLocationInformation l = {2, kSentences, kLengths};
        return d->SendLocationInformation(&l);
      },
      R"(,["array",[["string","$GPGGA,1"],["string","$GPRMC"]]])");
  // An empty client reference goes as handle 0. The test with a real client further down checks
  // that its handle is not 0.
  add("StartMediaLibraryInformation", "StartMediaLibraryInformation",
      [](IDaxVfsIAPDevice* d) { return d->StartMediaLibraryInformation(DaxSharedRef<IDaxIAPMediaLibraryAccess>(), 5); },
      R"(,["pointer",0],["u32",5])");
  PROXY_PLAIN(StopMediaLibraryInformation)
  add("StartMediaLibraryUpdates", "StartMediaLibraryUpdates",
      [](IDaxVfsIAPDevice* d) { return d->StartMediaLibraryUpdates("lib", "rev", 1, 2, 3); },
      R"(,["string","lib"],["string","rev"],["u64",1],["u32",2],["u64",3])");
  add("StopMediaLibraryUpdates", "StopMediaLibraryUpdates",
      [](IDaxVfsIAPDevice* d) { return d->StopMediaLibraryUpdates("lib"); }, R"(,["string","lib"])");
  add("SetMediaLibraryStatus", "SetMediaLibraryStatus", [](IDaxVfsIAPDevice* d) { return d->SetMediaLibraryStatus(4); },
      R"(,["u32",4])");
  add("SignalMediaLibraryQueryUpdate", "SignalMediaLibraryQueryUpdate",
      [](IDaxVfsIAPDevice* d) { return d->SignalMediaLibraryQueryUpdate(5); }, R"(,["u32",5])");
  add("SetMediaLibraryProgress", "SetMediaLibraryProgress",
      [](IDaxVfsIAPDevice* d) { return d->SetMediaLibraryProgress("lib", 50); }, R"(,["string","lib"],["u32",50])");
  // An optional value is sent even when its flag is false, so the number of values stays fixed.
  // Here 3 is present, the next pair goes as false and 0, and 9 is present; after that come the
  // count 2 and the identifiers 10 and 11.
  add("SendPlayMediaLibraryCommand", "SendPlayMediaLibraryCommand",
      [](IDaxVfsIAPDevice* d) { return d->SendPlayMediaLibraryCommand("lib", 2, true, 3, false, 0, true, 9, 2, kUids); },
      R"(,["string","lib"],["u32",2],["bool",true],["u32",3],["bool",false],["u64",0],["bool",true],["u64",9],)"
      R"(["u64",2],["array",[["u64",10],["u64",11]]])");
  add("StartPowerUpdates", "StartPowerUpdates",
      [](IDaxVfsIAPDevice* d) {
        // The twelve fields are expected in the order of the initializer. The 0 and 1 flags turn
        // into bools, while 1500 and 300 go as u16 and 0 and 7 as u8.
        VelmoraIAPPowerUpdateAttributes p = {1, 1500, 1, 1, 0, 0, 1, 0, 1, 7, 1, 300};
        return d->StartPowerUpdates(&p);
      },
      R"(,["bool",true],["u16",1500],["bool",true],["bool",true],["bool",false],["u8",0],["bool",true],)"
      R"(["bool",false],["bool",true],["u8",7],["bool",true],["u16",300])");
  PROXY_PLAIN(StopPowerUpdates)
  add("SendPowerSourceUpdate", "SendPowerSourceUpdate",
      [](IDaxVfsIAPDevice* d) {
        VelmoraIAPPowerSourceUpdate p = {1, 1500, 1, 1};
        return d->SendPowerSourceUpdate(&p);
      },
      R"(,["bool",true],["u16",1500],["bool",true],["bool",true])");
  add("StartCallStateUpdates", "StartCallStateUpdates", [](IDaxVfsIAPDevice* d) { return d->StartCallStateUpdates(3); },
      R"(,["u32",3])");
  PROXY_PLAIN(StopCallStateUpdates)
  add("StartCommunicationsUpdates", "StartCommunicationsUpdates",
      [](IDaxVfsIAPDevice* d) {
        // No flag is set along with Parameter10, and its 5 is still expected, so a value does not
        // depend on a flag to be sent. Parameter17 is the true that ends the message. The runs of
        // eleven bools are fields left at zero.
        VelmoraIAPCommunicationsUpdateAttributes c = {};
        c.Parameter0Present = 1;
        c.Parameter0 = 2;
        c.Parameter4Present = 1;
        c.Parameter4 = "ab";
        c.Parameter10 = 5;
        c.Parameter17 = 1;
        return d->StartCommunicationsUpdates(&c);
      },
      R"(,["bool",true],["u8",2],["bool",false],["u8",0],["bool",false],["bool",false],["bool",true],["string","ab"])" +
          ProxyBools(11) + R"(,["u8",5],["bool",false],["u8",0])" + ProxyBools(11) + R"(,["bool",true])");
  PROXY_PLAIN(StopCommunicationsUpdates)
  add("StartListUpdates", "StartListUpdates",
      [](IDaxVfsIAPDevice* d) {
        // Text fields left at zero are expected as empty strings and not left out. favoritesMax
        // also goes out as 3 although the flag in front of it is false.
        VelmoraIAPListUpdateRequest q = {};
        q.wantRecents = 1;
        q.recentsMax = 10;
        q.recentsTemplate.SubParameter1 = "a";
        q.recentsTemplate.SubParameter7Present = 1;
        q.favoritesMax = 3;
        q.favoritesTemplate.SubParameter4Present = 1;
        return d->StartListUpdates(&q);
      },
      R"(,["bool",true],["u16",10],["bool",false],["u16",0],["string","a"],["string",""],["bool",false],)"
      R"(["string",""],["bool",false],["string",""],["u32",0],["u32",0],["bool",true],["u64",0],["bool",false],)"
      R"(["u32",0],["u8",0],["bool",false],["u16",3],["u16",0],["string",""],["string",""],["bool",false],)"
      R"(["string",""],["bool",true],["string",""],["u32",0])");
  PROXY_PLAIN(StopListUpdates)
  add("InitiateCall", "InitiateCall", [](IDaxVfsIAPDevice* d) { return d->InitiateCall(1, "555", 2, "ab1"); },
      R"(,["u32",1],["string","555"],["u32",2],["string","ab1"])");
  add("AcceptCall", "AcceptCall", [](IDaxVfsIAPDevice* d) { return d->AcceptCall(1, "uuid"); },
      R"(,["u32",1],["string","uuid"])");
  add("EndCall", "EndCall", [](IDaxVfsIAPDevice* d) { return d->EndCall(2, "uuid"); },
      R"(,["u32",2],["string","uuid"])");
  // The method is named in the plural and the request in the singular. The rules and holds that
  // other tests set on the server therefore say SwapCall.
  add("SwapCalls", "SwapCall", [](IDaxVfsIAPDevice* d) { return d->SwapCalls(); }, "");
  add("MergeCalls", "MergeCall", [](IDaxVfsIAPDevice* d) { return d->MergeCalls(); }, "");
  add("HoldStatusUpdate", "HoldStatusUpdate", [](IDaxVfsIAPDevice* d) { return d->HoldStatusUpdate(1, "uuid"); },
      R"(,["bool",true],["string","uuid"])");
  add("MuteStatusUpdate", "MuteStatusUpdate", [](IDaxVfsIAPDevice* d) { return d->MuteStatusUpdate(0); },
      R"(,["bool",false])");
  add("SendDTMF", "SendDTMF", [](IDaxVfsIAPDevice* d) { return d->SendDTMF(5, "uuid"); },
      R"(,["u32",5],["string","uuid"])");
  add("SendVehicleStatus", "SendVehicleStatus",
      [](IDaxVfsIAPDevice* d) {
        // The temperature of -5 checks that the field travels as a signed s16. The CNG warning is
        // the pair of true values that ends the message, so it also shows that nothing before it
        // was dropped or added.
        VelmoraIAPVehicleStatusRecord s = {};
        s.rangePresent = 1;
        s.range = 100;
        s.temperaturePresent = 1;
        s.temperature = -5;
        s.rangeWarningCngPresent = 1;
        s.rangeWarningCng = 1;
        return d->SendVehicleStatus(&s);
      },
      R"(,["bool",true],["u16",100],["bool",true],["s16",-5],["bool",false],["bool",false],["bool",false],)"
      R"(["u16",0],["bool",false],["u16",0],["bool",false],["u16",0],["bool",false],["u16",0])" +
          ProxyBools(6) + R"(,["bool",true],["bool",true])");
  // A null pointer with a count of 0 becomes an empty array, and this request sends no separate
  // count.
  add("BluetoothComponentInformation", "BluetoothComponentInformation",
      [](IDaxVfsIAPDevice* d) { return d->BluetoothComponentInformation(0, nullptr); }, R"(,["array",[]])");
  PROXY_PLAIN(StartBluetoothConnectionUpdates)
  PROXY_PLAIN(StopBluetoothConnectionUpdates)
  add("StartDestinationInformation", "StartDestinationInformation",
      [](IDaxVfsIAPDevice* d) { return d->StartDestinationInformation(1); }, R"(,["bool",true])");
  PROXY_PLAIN(StopDestinationInformation)
  add("DestinationInformationStatus", "DestinationInformationStatus",
      [](IDaxVfsIAPDevice* d) { return d->DestinationInformationStatus("d1", 2, 3); },
      R"(,["string","d1"],["s32",2],["s32",3])");
  PROXY_PLAIN(RequestWiFiInformation)
  add("AccessoryWiFiConfigurationInformation", "AccessoryWiFiConfigurationInformation",
      [](IDaxVfsIAPDevice* d) {
        VelmoraIAPAccessoryWiFiConfiguration w = {"car", 1, "x", 1, 4, 0, 0};
        return d->AccessoryWiFiConfigurationInformation(&w);
      },
      R"(,["string","car"],["bool",true],["string","x"],["bool",true],["u8",4],["bool",false],["u8",0])");
  PROXY_PLAIN(StartAssistiveTouch)
  PROXY_PLAIN(StopAssistiveTouch)
  PROXY_PLAIN(StartAssistiveTouchInformation)
  PROXY_PLAIN(StopAssistiveTouchInformation)
  add("OOBBTPairingAccessoryInformation", "OOBBTPairingAccessoryInformation",
      [](IDaxVfsIAPDevice* d) { return d->OOBBTPairingAccessoryInformation(3, 70000); },
      R"(,["u16",3],["u32",70000])");
  add("OOBBTPairingCompletionInformation", "OOBBTPairingCompletionInformation",
      [](IDaxVfsIAPDevice* d) { return d->OOBBTPairingCompletionInformation(1); }, R"(,["u8",1])");
  PROXY_PLAIN(StartVoiceOver)
  PROXY_PLAIN(StopVoiceOver)
  add("RequestVoiceOverMoveCursor", "RequestVoiceOverMoveCursor",
      [](IDaxVfsIAPDevice* d) { return d->RequestVoiceOverMoveCursor(2); }, R"(,["u32",2])");
  PROXY_PLAIN(RequestVoiceOverActivateCursor)
  add("RequestVoiceOverScrollPage", "RequestVoiceOverScrollPage",
      [](IDaxVfsIAPDevice* d) { return d->RequestVoiceOverScrollPage(1); }, R"(,["u32",1])");
  add("RequestVoiceOverSpeakText", "RequestVoiceOverSpeakText",
      [](IDaxVfsIAPDevice* d) { return d->RequestVoiceOverSpeakText(1, "hi"); }, R"(,["bool",true],["string","hi"])");
  PROXY_PLAIN(RequestVoiceOverPauseText)
  PROXY_PLAIN(RequestVoiceOverResumeText)
  add("StartVoiceOverUpdates", "StartVoiceOverUpdates",
      [](IDaxVfsIAPDevice* d) { return d->StartVoiceOverUpdates(1, 0, 1); },
      R"(,["bool",true],["bool",false],["bool",true])");
  // In the RequestVoiceOverConfiguration row below, each argument packs a flag and a value. 0x0501
  // has the low byte 1, sent as true, and 5 in the byte above it, sent as the u8 5. The second
  // argument, 0, gives false and 0.
  PROXY_PLAIN(StopVoiceOverUpdates)
  add("RequestVoiceOverConfiguration", "RequestVoiceOverConfiguration",
      [](IDaxVfsIAPDevice* d) { return d->RequestVoiceOverConfiguration(0x0501, 0); },
      R"(,["bool",true],["u8",5],["bool",false],["u8",0])");
  add("StartVoiceOverCursorUpdates", "StartVoiceOverCursorUpdates",
      [](IDaxVfsIAPDevice* d) { return d->StartVoiceOverCursorUpdates(1, 1, 0, 1); },
      R"(,["bool",true],["bool",true],["bool",false],["bool",true])");
  PROXY_PLAIN(StopVoiceOverCursorUpdates)
  add("StartRouteGuidanceUpdates", "StartRouteGuidanceUpdates",
      [](IDaxVfsIAPDevice* d) { return d->StartRouteGuidanceUpdates(0, nullptr, 1, 0); },
      R"(,["u64",0],["array",[]],["bool",true],["bool",false])");
  // The count goes as a u64 ahead of the array. It is sent for an empty list too: the
  // StartRouteGuidanceUpdates row above expects 0 and an empty array for its null pointer.
  add("StopRouteGuidanceUpdates", "StopRouteGuidanceUpdates",
      [](IDaxVfsIAPDevice* d) { return d->StopRouteGuidanceUpdates(2, kIds); },
      R"(,["u64",2],["array",[["u16",1],["u16",2]]])");
  add("StartAppDiscoveryUpdates", "StartAppDiscoveryUpdates",
      [](IDaxVfsIAPDevice* d) {
        // The two texts go as the count 2 and then the array, after the true flag of their group
        // and one further flag that stays false. The word pairs show both cases: 64 and 9 with
        // their flags set, the others as false and 0.
        VelmoraIAPAppDiscoveryRequest q = {};
        q.startMarker0 = 1;
        q.hasStartWord1 = 1;
        q.startWord1 = 64;
        q.hasStartGroup3 = 1;
        q.startGroup3TextCount = 2;
        q.startGroup3Texts = kTexts;
        q.hasStartWord5 = 1;
        q.startWord5 = 9;
        return d->StartAppDiscoveryUpdates(&q);
      },
      R"(,["bool",true])" + ProxyBools(5) +
          R"(,["bool",true],["u16",64],["bool",false],["u16",0],["bool",true],["bool",false],["u64",2],)"
          R"(["array",[["string","com.a"],["string","com.b"]]],["bool",false],["u16",0],["bool",true],["u16",9])");
  add("RequestAppDiscoveryAppIcons", "RequestAppDiscoveryAppIcons",
      [](IDaxVfsIAPDevice* d) {
        // The second text is null with its flag at 0 and is expected as an empty string, so the
        // message keeps its four values.
        VelmoraIAPAppIconRequest q = {1, "a", 0, nullptr};
        return d->RequestAppDiscoveryAppIcons(&q);
      },
      R"(,["bool",true],["string","a"],["bool",false],["string",""])");
  // In the BluetoothPairingAccessoryInformation row below, bytes go as a count and an array of u8
  // values, not as the single binary value that SendHIDReport uses. The two null lists are sent as
  // 0 and an empty array.
  PROXY_PLAIN(StopAppDiscoveryUpdates)
  add("BluetoothPairingAccessoryInformation", "BluetoothPairingAccessoryInformation",
      [](IDaxVfsIAPDevice* d) { return d->BluetoothPairingAccessoryInformation(4, 2, kTwo, 0, nullptr, 1, kThree, 0, nullptr); },
      R"(,["u16",4],["u64",2],["array",[["u8",1],["u8",2]]],["u64",0],["array",[]],["u64",1],)"
      R"(["array",[["u8",3]]],["u64",0],["array",[]])");
  add("BluetoothPairingStatus", "BluetoothPairingStatus",
      [](IDaxVfsIAPDevice* d) { return d->BluetoothPairingStatus(4, 1, 0, ""); },
      R"(,["u16",4],["bool",true],["bool",false],["string",""])");
#undef PROXY_PLAIN
  return ops;
}

// Compares the names in the table with the list of operations that the device view is built from.
// The comparison works both ways: an operation without a row fails, and so does a row for an
// operation that is gone. Sets drop duplicates, so a name listed twice does not show.
TEST(DDPDeviceProxyTableTest, CoversEveryOperationOfTheDeviceView) {
  std::set<std::string> listed;
// The operations macro calls this once for each operation; only the name is used, turned into
// text.
#define PROXY_NAME(slot, name, params, args) listed.insert(#name);
  DAX_VFS_IAP_DEVICE_OPERATIONS(PROXY_NAME)
#undef PROXY_NAME
  std::set<std::string> tabled;
  for (const ProxyOperation& op : ProxyOperations()) tabled.insert(op.name);
  EXPECT_EQ(tabled, listed);
}

TEST_P(DDPDeviceProxyTest, EveryOperationReachesTheServerWithItsValuesInOrder) {
  DDPIAPServerProcess server(GetParam());
  IDaxVfsIAPDevice* view = ProxyMake(server.Url() + kProxyPath);
  ASSERT_NE(view, nullptr);
  server.WaitEvent("message");  // Create
  // The header ends inside an open string, which the request name and the closing quote and
  // bracket then complete. For StopHID the whole text reads
  // [["u32",24],["string","DaxVfsDDPIAPDevice"],["string","StopHID"],["string","kbd"]].
  const std::string header = R"([["u32",24],["string","DaxVfsDDPIAPDevice"],["string",")";
  for (const ProxyOperation& op : ProxyOperations()) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call(view), DAX_OK);
    // One event is read for each call, which keeps the rows and the events in step. A call that
    // sent no message or two of them would make the rows after it compare against the wrong event.
    std::string message = server.WaitEvent("message");
    EXPECT_EQ(DDPIAPServerProcess::Field(message, "request"), op.request);
    EXPECT_EQ(DDPIAPServerProcess::Field(message, "type"),
              std::string(op.name) == "StartMediaLibraryInformation" ? "6" : "0");
    EXPECT_EQ(DDPIAPServerProcess::Compact(DDPIAPServerProcess::Field(message, "values")),
              header + op.request + "\"]" + op.values + "]");
    // And the server's own layout table of the request agrees.
    EXPECT_EQ(DDPIAPServerProcess::Field(message, "layout"), "ok");
  }
  // The server's error is the result, for any operation.
  ASSERT_TRUE(server.Command("rule SwapCall 162"));
  // The method returns the server's 162 unchanged; it is not mapped to a code of the proxy's own.
  EXPECT_EQ(view->SwapCalls(), 162);
  view->Release();
}

TEST_P(DDPDeviceProxyTest, APowerSourceUpdateIsTheFrameTheServerWouldWrite) {
  DDPIAPServerProcess server(GetParam());
  IDaxVfsIAPDevice* view = ProxyMake(server.Url() + kProxyPath);
  ASSERT_NE(view, nullptr);
  server.WaitEvent("message");  // Create, id 0
  VelmoraIAPPowerSourceUpdate update = {1, 1500, 1, 1};
  ASSERT_EQ(view->SendPowerSourceUpdate(&update), DAX_OK);
  std::string hex = DDPIAPServerProcess::Field(server.WaitEvent("message"), "hex");
  // Numbers are big-endian, and each value starts with a tag byte: 08 for a string with a
  // four-byte length (0x12 is 18, 0x15 is 21), 03 for a u16, 01 for a bool. L does not count its
  // own four bytes: 5 for id and type, 5 for the stub id, 23 and 26 for the names and 9 for the
  // values make 68.
  EXPECT_EQ(hex,
            "000000440000000100"                          // L = 68, id 1, type 0
            "0400000018"                                  // stub id
            "080000001244617856667344445049415044657669636508000000155365"
            "6e64506f776572536f75726365557064617465"      // the class and request names
            "0101"                                        // true
            "0305dc"                                      // 1500
            "01010101");                                  // true, true
  // The server now encodes the same values itself, with the same id 1 and type 0, since both are
  // part of the frame. The result has to match what the proxy sent byte for byte.
  ASSERT_TRUE(server.Command(R"(encode 1 0 [["u32", 24], ["string", "DaxVfsDDPIAPDevice"], )"
                             R"(["string", "SendPowerSourceUpdate"], ["bool", true], ["u16", 1500], )"
                             R"(["bool", true], ["bool", true]])"));
  EXPECT_EQ(DDPIAPServerProcess::Field(server.WaitEvent("encoded"), "hex"), hex);
  view->Release();
}

TEST_P(DDPDeviceProxyTest, RepliesWithValuesFillTheOutputsOnlyOnSuccess) {
  DDPIAPServerProcess server(GetParam());
  IDaxVfsIAPDevice* view = ProxyMake(server.Url() + kProxyPath);
  ASSERT_NE(view, nullptr);
  // A rule gives the error code first and then the values of the reply.
  ASSERT_TRUE(server.Command(R"(rule GetFileTransferSessionVersion 0 [["u8", 3]])"));
  ASSERT_TRUE(server.Command(R"(rule RecvEAPData 0 [["binary", "0a0b0c"]])"));
  uint8_t version = 0;
  EXPECT_EQ(view->GetFileTransferSessionVersion(&version), DAX_OK);
  EXPECT_EQ(version, 3);
  DaxArray<uint8_t> data;
  // Five old bytes are put in first to show that the reply replaces the contents: the length must
  // be 3 afterwards, where appending would give 8.
  const uint8_t old[] = {9, 9, 9, 9, 9};
  ASSERT_EQ(data.append(old, 5), DAX_OK);
  EXPECT_EQ(view->RecvEAPData(1, &data), DAX_OK);
  ASSERT_EQ(data.length(), 3u);
  EXPECT_EQ(data[0], 0x0a);
  EXPECT_EQ(data[2], 0x0c);

  ASSERT_TRUE(server.Command("rule GetFileTransferSessionVersion 162"));
  ASSERT_TRUE(server.Command("rule RecvEAPData 30"));
  // 77 is neither the earlier reply, 3, nor 0, so any write to the output on failure would show.
  version = 77;
  EXPECT_EQ(view->GetFileTransferSessionVersion(&version), 162);
  EXPECT_EQ(version, 77);
  EXPECT_EQ(view->RecvEAPData(1, &data), 30);
  EXPECT_EQ(data.length(), 3u);

  // A success reply without its value is a bad reply: 11, output untouched.
  ASSERT_TRUE(server.Command("rule GetFileTransferSessionVersion 0 []"));
  // This reply does hold a value, but a u8 where binary data is expected. A wrong type counts as a
  // missing value, and the three bytes from before stay.
  ASSERT_TRUE(server.Command(R"(rule RecvEAPData 0 [["u8", 1]])"));
  EXPECT_EQ(view->GetFileTransferSessionVersion(&version), DAXERR_INVALID_ARG);
  EXPECT_EQ(version, 77);
  EXPECT_EQ(view->RecvEAPData(1, &data), DAXERR_INVALID_ARG);
  EXPECT_EQ(data.length(), 3u);
  view->Release();
}

TEST_P(DDPDeviceProxyTest, TheMediaLibraryViewIsListedWhileInformationRuns) {
  DDPIAPServerProcess server(GetParam());
  IDaxVfsIAPDevice* view = ProxyMake(server.Url() + kProxyPath);
  ASSERT_NE(view, nullptr);
  server.WaitEvent("message");  // Create
  DaxSharedRef<ProxyMediaLibraryClient> client;
  ASSERT_EQ(DaxSharedRef<ProxyMediaLibraryClient>::Make(&client), DAX_OK);
  EXPECT_EQ(view->StartMediaLibraryInformation(DaxSharedRef<IDaxIAPMediaLibraryAccess>(client), 1), DAX_OK);
  std::string start =
      DDPIAPServerProcess::Compact(DDPIAPServerProcess::Field(server.WaitEvent("message"), "values"));
  // Index 7 is the same list that OpenIAP uses for its media-library client, so both ways of
  // registering one meet there.
  EXPECT_EQ(ProxyObject(view)->Stub().callback_count(7), 1u);
  // The handle must not be 0, which would tell the server that there is no client to call.
  EXPECT_EQ(start.find(R"(["pointer",0])"), std::string::npos) << start;
  // Stopped with an error, the view still leaves the list.
  ASSERT_TRUE(server.Command("rule StopMediaLibraryInformation 30"));
  // The caller gets the server's error, yet the entry is removed all the same. The client is not
  // left registered because the server refused the stop.
  EXPECT_EQ(view->StopMediaLibraryInformation(), 30);
  EXPECT_EQ(ProxyObject(view)->Stub().callback_count(7), 0u);
  view->Release();
}

TEST_P(DDPDeviceProxyTest, AfterTheServerClosedEveryOperationAnswers14) {
  DDPIAPServerProcess server(GetParam());
  IDaxVfsIAPDevice* view = ProxyMake(server.Url() + kProxyPath);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(server.Command("disconnect"));
  // The proxy notices the closed connection on its own time, after the command has returned, so
  // the test polls for it. The limit of 30 seconds turns a missed end into a failure instead of an
  // endless loop.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ProxyObject(view)->Stub().connection_ended() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(ProxyObject(view)->Stub().connection_ended());
  // The full table runs again, this time for the results alone. No events are read, since the
  // requests no longer reach the server.
  for (const ProxyOperation& op : ProxyOperations()) EXPECT_EQ(op.call(view), DAXERR_CANCELLED) << op.name;
  DaxIAPOpenParameters params;
  EXPECT_EQ(view->OpenIAP(params), DAXERR_CANCELLED);
  EXPECT_EQ(view->CloseIAP(params), DAXERR_CANCELLED);
  view->Release();
}

// Runs each TEST_P above over a Unix socket and over TCP. WhereName supplies the suffix that tells
// the two runs apart in the test names.
INSTANTIATE_TEST_SUITE_P(Sockets, DDPDeviceProxyTest,
                         testing::Values(DDPIAPServerProcess::kUnix, DDPIAPServerProcess::kTcp),
                         DDPIAPServerProcess::WhereName<testing::TestParamInfo<DDPIAPServerProcess::Where>>);

// ---- threads ---------------------------------------------------------------

// Eight threads send requests while the server sends callbacks and another
// thread opens, closes and starts and stops the media-library information;
// the proxy then goes while callbacks still arrive.
TEST(DDPDeviceProxyThreadsTest, RequestsCallbacksOpensAndTeardownOverlap) {
  DDPIAPServerProcess server(DDPIAPServerProcess::kUnix);
  IDaxVfsIAPDevice* view = ProxyMake(server.Url() + kProxyPath);
  ASSERT_NE(view, nullptr);
  DaxSharedRef<ProxyPowerClient> power;
  ASSERT_EQ(DaxSharedRef<ProxyPowerClient>::Make(&power), DAX_OK);
  DaxIAPOpenParameters params;
  params.power_updates = DaxSharedRef<IDaxIAPPowerUpdates>(power);
  ASSERT_EQ(view->OpenIAP(params), DAX_OK);

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    // The reference is taken here and not inside the thread. The main thread drops its own
    // reference further down, and a thread that started late could otherwise find the proxy
    // already gone.
    view->AddRef();
    // t is copied because the loop goes on changing it. stop and ok are shared by reference, which
    // is valid because the threads are joined before this function ends.
    callers.emplace_back([view, t, &stop, &ok] {
      for (int i = 0; i < 40 && !stop.load(); ++i) {
        // Threads with an odd number send a request with a value, the others one without, so that
        // two kinds of request are interleaved on one connection.
        VelmoraError e = (t % 2) ? view->SetMediaLibraryStatus(static_cast<uint32_t>(i)) : view->SwapCalls();
        if (e == DAX_OK) ok.fetch_add(1);
      }
      view->Release();
    });
  }
  view->AddRef();
  // params is shared by reference but no longer changed after this point, so the thread may read
  // it without a lock. The results of the calls are not checked, because the aim is the overlap
  // with the other threads.
  std::thread opener([view, &params, &stop] {
    DaxSharedRef<ProxyMediaLibraryClient> client;
    DaxSharedRef<ProxyMediaLibraryClient>::Make(&client);
    for (int i = 0; i < 20 && !stop.load(); ++i) {
      view->OpenIAP(params);
      view->StartMediaLibraryInformation(DaxSharedRef<IDaxIAPMediaLibraryAccess>(client), 1);
      view->StopMediaLibraryInformation();
      view->CloseIAP(params);
    }
    view->Release();
  });
  for (int i = 0; i < 20; ++i)
    server.Command(std::string("callback IIAPPowerUpdates OnPowerUpdate ") + kProxyPowerValues);
  // The proxy goes (its last reference is a caller's) while callbacks
  // still arrive.
  view->Release();
  // The main thread holds no reference any more and must not touch view from here on, as the
  // threads may drop the last one at any moment. It talks only to the server process.
  for (int i = 0; i < 10; ++i)
    server.Command(std::string("callback IIAPPowerUpdates OnPowerUpdate ") + kProxyPowerValues);
  // Under load the callbacks can all be sent before a caller has made its
  // first request: the threads are stopped only once requests have gone
  // through, the server's event lines read meanwhile (bounded: the check
  // at the end tells if none ever does).
  for (int i = 0; i < 20 && ok.load() == 0; ++i) server.WaitEvent("none", 1);
  // The loops look at the flag once per round, so a request under way is still completed before
  // its thread lets go of the proxy.
  stop.store(true);
  // The server's event lines are read while the threads finish: a full
  // pipe would stop the server and leave them waiting.
  std::atomic<bool> joined{false};
  // The joins run on a thread of their own so that the main thread stays free to read the server's
  // events. Joining directly would block the one reader.
  std::thread joiner([&] {
    for (std::thread& c : callers) c.join();
    opener.join();
    joined.store(true);
  });
  while (!joined.load()) server.WaitEvent("none", 1);
  // The flag only says that the joins are done. The joiner itself still has to be joined, since
  // destroying a joinable std::thread ends the program.
  joiner.join();
  // How many requests succeed depends on timing, so the test asks only for one.
  EXPECT_GT(ok.load(), 0);
}

// A server that stops answering: four threads' calls each end with 24 after
// the bound, and CloseIAP and the last release, made while they wait, take
// no longer than the bound either.
TEST(DDPDeviceProxyThreadsTest, ASilentServerCostsEachCallAndTheCloseTheBound) {
  DDPIAPServerProcess server(DDPIAPServerProcess::kTcp);
  IDaxOptions* options = nullptr;
  ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
  const int kBoundMs = 300;
  // Option values are passed as text, so the bound of 300 milliseconds goes in as "300".
  ASSERT_EQ(options->SetOption(DAXOPTION_IAP_DDP_CALL_TIMEOUT_MS, std::to_string(kBoundMs).c_str()), DAX_OK);
  const std::string url = server.Url() + kProxyPath;
  DaxClassAttributes a = ProxyAttributes(url);
  a.io.options = options;
  void* out = nullptr;
  ASSERT_EQ(DaxCreateVfsDDPIAPDevice(&out, a), DAX_OK);
  IDaxVfsIAPDevice* view = static_cast<IDaxVfsIAPDevice*>(out);
  // The server receives these requests but withholds the answers. CloseIAP is held as well, so
  // that the close has to run into its own bound.
  ASSERT_TRUE(server.Command("hold SwapCall"));
  ASSERT_TRUE(server.Command("hold CloseIAP"));
  std::atomic<int> timeouts{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    // Each thread gets its reference before it starts, because the main thread releases its own
    // while they may still be waiting.
    view->AddRef();
    callers.emplace_back([view, &timeouts] {
      if (view->SwapCalls() == DAXERR_TIMEOUT) timeouts.fetch_add(1);
      view->Release();
    });
  }
  const auto started = std::chrono::steady_clock::now();
  DaxIAPOpenParameters params;
  // The close is made while the four calls may still be waiting for their answers. It ends with
  // its own timeout and is not held up until they are done.
  EXPECT_EQ(view->CloseIAP(params), DAXERR_TIMEOUT);
  view->Release();
  for (std::thread& c : callers) c.join();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(timeouts.load(), 4);
  // Each wait is its own bound, and they overlap.
  EXPECT_LT(took, std::chrono::milliseconds(kBoundMs * 10)) << std::chrono::duration<double>(took).count() << " s";
  // The test keeps its reference to the options until the threads have been joined, by which time
  // every reference to the proxy has been given back.
  options->Release();
}

// A power client whose callback waits, inside, until it is let go.
class ProxyHoldingPowerClient : public IDaxIAPPowerUpdates {
 public:
  // entered is set first, so that a test can tell the callback is running. The count goes up only
  // after the wait, so a count of 1 means that the callback got through to its end. The limit of
  // 30 seconds keeps the dispatcher thread from hanging if go is never set.
  VelmoraError OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>&) override {
    entered.store(true);
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!go.load() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    calls.fetch_add(1);
    return DAX_OK;
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
  std::atomic<int> calls{0};
};

// The last release while a callback runs: the teardown waits for the
// callback to end before the connection and the relay go.
TEST(DDPDeviceProxyThreadsTest, TheLastReleaseWaitsForARunningCallback) {
  DDPIAPServerProcess server(DDPIAPServerProcess::kUnix);
  IDaxVfsIAPDevice* view = ProxyMake(server.Url() + kProxyPath);
  ASSERT_NE(view, nullptr);
  DaxSharedRef<ProxyHoldingPowerClient> power;
  ASSERT_EQ(DaxSharedRef<ProxyHoldingPowerClient>::Make(&power), DAX_OK);
  {
    // The inner block lets go of the parameters, and with them their reference to the client,
    // before the teardown is tested.
    DaxIAPOpenParameters params;
    params.power_updates = DaxSharedRef<IDaxIAPPowerUpdates>(power);
    ASSERT_EQ(view->OpenIAP(params), DAX_OK);
  }
  // The command returns without waiting for the callback to finish; the client would otherwise
  // hold it up until go is set. The loop below then waits until the callback is inside the client.
  ASSERT_TRUE(server.Command(std::string("callback IIAPPowerUpdates OnPowerUpdate ") + kProxyPowerValues));
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!power->entered.load() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(power->entered.load());
  std::atomic<bool> released{false};
  // The release gets its own thread because it can block until the callback has ended. Made on the
  // main thread ahead of setting go, it would wait for a callback that in turn waits for go, until
  // the client's limit ran out.
  std::thread releaser([view, &released] {
    view->Release();
    released.store(true);
  });
  power->go.store(true);
  releaser.join();
  EXPECT_TRUE(released.load());
  // The client counts after its wait, so finding 1 once Release has returned shows that the
  // callback was completed and not cut off.
  EXPECT_EQ(power->calls.load(), 1);
}

}  // namespace
