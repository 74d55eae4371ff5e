// The engine's application discovery against a scripted Apple device that
// offers the file-transfer session: the posted requests, updates and icons
// as the client sees them, icons that wait for their file transfer and the
// completions matched to them, with what the accessory answers on the
// file-transfer session.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DaxIAP2.h"
#include "DaxIAP2FileTransfer.h"
#include "DaxMetaNames.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

// Plays the device's side of application discovery against a real engine and records what reaches
// the client and the wire. Control messages enter through Deliver and file-transfer datagrams
// through Feed, both as direct calls that return the engine's own result. The client turns each
// callback into one line of text, so a whole exchange is compared as a list of strings. What the
// accessory sends goes through the scripted device and is waited for before it is compared.
Bytes AppDiscText(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

/// A group's wire form: its parameters without a message header.
Bytes AppDiscGroup(const std::vector<Iap2Param>& params) {
  // A group holds its parameters in the same encoding as a message, so one is built with id 0 and
  // its 6 header bytes are cut off. No parameters give an empty run.
  Bytes message = Iap2ControlMessage(0, params);
  return Bytes(message.begin() + 6, message.end());
}

/// A version-2 set-up of an app icon naming its bundle id.
Bytes AppDiscSetup(uint8_t id, uint8_t size, const std::string& bundle) {
  // The eight bytes after the code hold the file size, high byte first, so size reaches 255 at
  // most. The bundle id follows without a terminating zero, unlike the text in the icon message.
  Bytes out = {id, DaxIAP2FileTransfer::kSetup, 0, 0, 0, 0, 0, 0, 0, size, 0, 8};
  for (char c : bundle) out.push_back(static_cast<uint8_t>(c));
  return out;
}
// Fills the data with 0x5A, the value the recording client checks for in the delivered file.
Bytes AppDiscPiece(uint8_t id, uint8_t code, size_t size = 0) {
  Bytes out = {id, code};
  out.insert(out.end(), size, 0x5A);
  return out;
}

// Prints a field only when its presence flag is set, so a skipped parameter shows as an absent key
// and not as 0. The length b is printed in any case: an app with word 3 = 9 and two bytes in
// parameter 4 reads {w3=9,b=2}.
std::string AppDiscApps(uint64_t count, const VelmoraIAPAppDiscoveryAppView* apps) {
  std::string out = "[";
  for (uint64_t i = 0; i < count; ++i) {
    const VelmoraIAPAppDiscoveryAppView& a = apps[i];
    out += i ? " {" : "{";
    if (a.Parameter0Present) out += "w0=" + std::to_string(a.Parameter0) + ",";
    if (a.Parameter1Present) out += std::string("t1=") + a.Parameter1 + ",";
    if (a.Parameter2Present) out += std::string("t2=") + a.Parameter2 + ",";
    if (a.Parameter3Present) out += "w3=" + std::to_string(a.Parameter3) + ",";
    out += "b=" + std::to_string(a.Parameter4Length) + "}";
  }
  return out + "]";
}

class RecordingAppDiscoveryClient : public IDaxIAPAppDiscovery {
 public:
  // Writes everything into the line during the call, so nothing of the update is used after it
  // returns. Both app lists are printed even when empty, which makes an app that landed in the
  // wrong list visible.
  VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>& u) override {
    const VelmoraIAPAppDiscoveryUpdate& v = *u.get();
    std::string line = "update";
    if (v.Parameter0Present) line += " b0=" + std::to_string(v.Parameter0);
    if (v.Parameter2Present) line += " w2=" + std::to_string(v.Parameter2);
    if (v.Parameter3Present) line += " b3=" + std::to_string(v.Parameter3);
    if (v.Parameter5Present) line += " w5=" + std::to_string(v.Parameter5);
    line += " apps1=" + AppDiscApps(v.FirstCount, v.First) + " apps4=" + AppDiscApps(v.SecondCount, v.Second);
    calls.push_back(line);
    return answer;
  }
  VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>& i) override {
    const VelmoraIAPAppDiscoveryAppIcon& icon = *i.get();
    std::string line = "icon";
    if (icon.Parameter0Present) line += std::string(" ") + icon.Parameter0;
    if (icon.Parameter1Present) line += " flag=" + std::to_string(icon.Parameter1);
    line += " inline=" + std::to_string(icon.Parameter3Length) + " file=" + std::to_string(icon.TransferLength);
    // Each differing byte adds a mark to the line, so a damaged file fails the plain string
    // comparison with the expected call.
    for (uint64_t k = 0; k < icon.TransferLength; ++k)
      if (icon.Transfer[k] != 0x5A) line += " (file bytes differ)";
    calls.push_back(line);
    return answer;
  }
  // Hands the lines over and leaves the list empty, so each table case sees its own calls alone.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  std::vector<std::string> calls;  ///< the test's thread delivers
  // What both callbacks return; a test sets it to an error to see how the engine treats a failing
  // client.
  VelmoraError answer = DAX_OK;
};

/// An engine with the file-transfer session and an app-discovery client.
struct AppDiscoveryRig : Iap2EngineRig {
  // The pool entry and the client must be in place before Create, which starts the engine with
  // them. Without a client the same engine runs with application discovery unused.
  explicit AppDiscoveryRig(bool with_client = true) {
    pool.U32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x5001);
    if (with_client) open.app_discovery = DaxSharedRef<IDaxIAPAppDiscovery>::Plain(&client);
    created = Create();
  }
  // Hands the packet straight to the engine, past the link, and returns the handler's result. The
  // packet is released after OnPacket has returned, so it stays valid throughout the call.
  VelmoraError Deliver(const Bytes& message) {
    DaxIAP2Packet* p = new DaxIAP2Packet();
    p->Create(0x40, 1, DaxWeakRef<DaxIAPResponse>(), message.data(), static_cast<uint32_t>(message.size()));
    VelmoraError result = engine.OnPacket(p);
    p->Release();
    return result;
  }
  VelmoraError Feed(const Bytes& datagram) { return engine.OnFileTransfer(datagram.data(), datagram.size()); }
  /// The accessory's file-transfer datagrams once n arrived.
  std::vector<Bytes> Sent(size_t n) {
    // A time-out is not reported here: the list is returned as it stands and the caller's
    // comparison fails with the real content. The whole list is returned, so datagrams beyond n
    // show up as well. With n = 0 the condition holds at once.
    Eventually([&] { return device.Taken(2).size() >= n; });
    return device.Taken(2);
  }
  RecordingAppDiscoveryClient client;
  // Kept as a member because a fatal gtest assertion cannot be used in a constructor; each test
  // asserts it first.
  VelmoraError created;
};

// A transfer id of 0 leaves parameter 2 out, and empty inline bytes leave out parameter 3, so the
// same helper builds icons that come inline, by transfer or with neither.
Bytes AppDiscIcon(const std::string& bundle, uint8_t transfer_id, const Bytes& inline_bytes = {}) {
  std::vector<Iap2Param> params = {{0, AppDiscText(bundle)}, {1, {1}}};
  if (transfer_id) params.push_back({2, {transfer_id}});
  if (!inline_bytes.empty()) params.push_back({3, inline_bytes});
  return Iap2ControlMessage(0xAD04, params);
}

// An icon that names a device transfer waits until the file is complete, and then reaches the
// client in one call. Icon message and set-up may come in either order, and kStart is sent once
// both are there. A set-up of size 4 is completed by a single 0xC0 piece of 4 bytes, answered with
// kSuccess. If the bundle ids differ, the transfer still runs to its end but the icon is delivered
// with file=0.
TEST(Iap2AppDiscoveryTest, IconsAndTheirTransfers) {
  const Bytes kStart200 = {200, DaxIAP2FileTransfer::kStart}, kSuccess200 = {200, DaxIAP2FileTransfer::kSuccess};
  struct Case {
    const char* name;
    std::vector<std::function<VelmoraError(AppDiscoveryRig&)>> steps;
    // One result per step. In the case with two icons for 150 the second step fails with
    // DAXERR_NOT_AVAILABLE, yet its icon stays in the waiting list, which is why one icon is still
    // pending at the end.
    std::vector<VelmoraError> results;
    std::vector<std::string> calls;
    uint32_t pending;          // icons still waiting afterwards
    std::vector<Bytes> sent;   // the accessory's file-transfer datagrams
    const char* line;          // a line that must be logged once, or null
  };
  // The inner lambda copies bundle, id and bytes, since it runs long after the parameters of this
  // call are gone. The same holds for feed.
  auto icon = [](std::string bundle, uint8_t id, Bytes bytes = {}) {
    return [=](AppDiscoveryRig& r) { return r.Deliver(AppDiscIcon(bundle, id, bytes)); };
  };
  auto feed = [](Bytes datagram) { return [=](AppDiscoveryRig& r) { return r.Feed(datagram); }; };
  const Case kCases[] = {
      {"an icon inside its message: delivered at once",
       {icon("com.a", 0, {1, 2, 3})},
       {DAX_OK},
       {"icon com.a flag=1 inline=3 file=0"},
       0,
       {},
       nullptr},
      {"an icon by transfer 200 with the same bundle id: one call after the transfer, with the file",
       {icon("com.a", 200), feed(AppDiscSetup(200, 4, "com.a")), feed(AppDiscPiece(200, 0xC0, 4))},
       {DAX_OK, DAX_OK, DAX_OK},
       {"icon com.a flag=1 inline=0 file=4"},
       0,
       {kStart200, kSuccess200},
       nullptr},
      {"the set-up before the icon message: the icon starts the transfer",
       {feed(AppDiscSetup(200, 4, "com.a")), icon("com.a", 200), feed(AppDiscPiece(200, 0xC0, 4))},
       {DAX_OK, DAX_OK, DAX_OK},
       {"icon com.a flag=1 inline=0 file=4"},
       0,
       {kStart200, kSuccess200},
       nullptr},
      {"another bundle id in the set-up: the icon without the file",
       {icon("com.a", 200), feed(AppDiscSetup(200, 4, "com.b")), feed(AppDiscPiece(200, 0xC0, 4))},
       {DAX_OK, DAX_OK, DAX_OK},
       {"icon com.a flag=1 inline=0 file=0"},
       0,
       {kStart200, kSuccess200},
       "AppBundleID com.b mismatches with expected com.a, icon skipped!"},
      {"two icons for 150: the second finds the first's transfer armed, the completion takes the first only",
       {icon("com.first", 150), icon("com.second", 150), feed(AppDiscSetup(150, 2, "com.first")),
        feed(AppDiscPiece(150, 0xC0, 2))},
       {DAX_OK, DAXERR_NOT_AVAILABLE, DAX_OK, DAX_OK},
       {"icon com.first flag=1 inline=0 file=2"},
       1,
       {{150, DaxIAP2FileTransfer::kStart}, {150, DaxIAP2FileTransfer::kSuccess}},
       "error state of app icon transfer with id = 150"},
      {"a transfer identifier below 127: delivered at once without the file",
       {icon("com.low", 100)},
       {DAX_OK},
       {"icon com.low flag=1 inline=0 file=0"},
       0,
       {},
       "transfer id = 100 is not a device transfer id, icon delivered without file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    AppDiscoveryRig rig;
    // Checked before any step, because the results below mean nothing on an engine that was not
    // created.
    ASSERT_EQ(rig.created, DAX_OK);
    std::vector<VelmoraError> results;
    for (const auto& step : c.steps) results.push_back(step(rig));
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(rig.client.Take(), c.calls);
    EXPECT_EQ(rig.engine.PendingAppIcons(), c.pending);
    // Waits for as many datagrams as the case expects and compares the full list, so their order
    // counts too.
    EXPECT_EQ(rig.Sent(c.sent.size()), c.sent);
    if (c.line) {
      auto lines = log.Matching(c.line);
      // Fatal on purpose: the next check reads lines[0], which does not exist if nothing was
      // logged.
      ASSERT_EQ(lines.size(), 1u);
      // Only the line about the low transfer id is tied to the warning level; for the other lines
      // the text and the single occurrence are enough.
      if (std::string(c.line).find("not a device transfer id") != std::string::npos) {
        EXPECT_EQ(lines[0].level, DaxLogEx::LEVEL_WARNING);
      }
    }
  }
}

TEST(Iap2AppDiscoveryTest, CompletionsWithoutTheirIcon) {
  LogCapture log;
  AppDiscoveryRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  DaxIAP2FileTransfer transfer;
  // Identifier 100 is not one the device assigns, so the call is refused as a bad argument before
  // any icon is searched for.
  EXPECT_EQ(rig.engine.OnAppIconTransferComplete(100, &transfer), DAXERR_INVALID_ARG);
  // 150 is a valid device identifier but no icon waits for it. The result is then 1, and the log
  // line belongs to this call alone, as the count of 1 shows.
  EXPECT_EQ(rig.engine.OnAppIconTransferComplete(150, &transfer), 1);
  EXPECT_EQ(log.Count("could not associate transfer with AppDiscoveryAppIcon"), 1u);
  // A client error on an icon is only logged.
  rig.client.answer = 13;
  EXPECT_EQ(rig.Deliver(AppDiscIcon("com.a", 0)), DAX_OK);
  EXPECT_EQ(log.Count("->OnAppDiscoveryAppIcon: callback returned"), 1u);

  // Without a client nothing is decoded, kept or asked for.
  AppDiscoveryRig bare(false);
  ASSERT_EQ(bare.created, DAX_OK);
  EXPECT_EQ(bare.Deliver(AppDiscIcon("com.a", 200)), DAX_OK);
  // The two bytes in parameter 1 are no valid parameter list, so DAX_OK shows that the message was
  // not decoded at all.
  EXPECT_EQ(bare.Deliver(Iap2ControlMessage(0xAD01, {{1, {1, 2}}})), DAX_OK);
  EXPECT_EQ(bare.engine.PendingAppIcons(), 0u);
  // The icon named transfer 200, and no transfer was prepared for it.
  EXPECT_EQ(bare.engine.FindFileTransfer(200, nullptr), DAXERR_NOT_FOUND);
}

TEST(Iap2AppDiscoveryTest, UpdatesAsTheClientSeesThem) {
  LogCapture log;
  AppDiscoveryRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  // Word 0 is read high byte first: 01 02 is 256 + 2 = 258.
  const Bytes kAppA = AppDiscGroup({{0, {0x01, 0x02}}, {1, AppDiscText("Maps")}, {2, AppDiscText("com.maps")}});
  const Bytes kAppB = AppDiscGroup({{3, {0, 9}}, {4, {7, 7}}});
  // Mixes an unknown sub-id, a good text and a word with one byte instead of two. The text must
  // survive, and the other two leave no trace in the client's line.
  const Bytes kAppC = AppDiscGroup({{7, {1}}, {1, AppDiscText("Music")}, {0, {5}}});
  const struct {
    const char* name;
    Bytes message;
    VelmoraError result;
    // Expected lines of the client. The list is empty for the message with a broken group: its
    // first app is sound, but the update is delivered whole or not at all.
    std::vector<std::string> calls;
  } kCases[] = {
      {"two parameters 1 and one 4, in message order",
       Iap2ControlMessage(0xAD01, {{1, kAppA}, {0, {3}}, {4, kAppB}, {1, kAppB}, {5, {0, 4}}}),
       DAX_OK,
       {"update b0=3 w5=4 apps1=[{w0=258,t1=Maps,t2=com.maps,b=0} {w3=9,b=2}] apps4=[{w3=9,b=2}]"}},
      {"sub-id 7 is skipped, the rest kept; a 1-byte word is not taken",
       Iap2ControlMessage(0xAD01, {{1, kAppC}}),
       DAX_OK,
       {"update apps1=[{t1=Music,b=0}] apps4=[]"}},
      {"values of the wrong length and empty groups are skipped",
       Iap2ControlMessage(0xAD01, {{0, {1, 2}}, {2, {7}}, {3, {1}}, {1, {}}}),
       DAX_OK,
       {"update b3=1 apps1=[] apps4=[]"}},
      {"a text without its terminating zero is kept up to its length",
       Iap2ControlMessage(0xAD01, {{4, AppDiscGroup({{1, {'a', 'b'}}, {3, {0, 1}}})}}),
       DAX_OK,
       {"update apps1=[] apps4=[{t1=ab,w3=1,b=0}]"}},
      {"a group that does not decode: 38, no call",
       Iap2ControlMessage(0xAD01, {{1, kAppA}, {4, {0, 9, 0, 1}}}),
       DAXERR_CORRUPT,
       {}},
  };
  // All cases run on one engine, so a message that failed to decode must not disturb later ones,
  // and the log counts below cover the entire table.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rig.Deliver(c.message), c.result);
    EXPECT_EQ(rig.client.Take(), c.calls);
  }
  EXPECT_EQ(log.Count("->OnAppDiscoveryApp: Unknown parameter 7 received"), 1u);
  // Comes from the group 00 09 00 01, whose length field claims 9 bytes where 4 are present.
  EXPECT_EQ(log.Count("->OnAppDiscoveryApp: error decoding packet"), 1u);
  // The client's error stays inside the engine: it is logged, and the message still counts as
  // handled with DAX_OK.
  rig.client.answer = 13;
  EXPECT_EQ(rig.Deliver(Iap2ControlMessage(0xAD01, {{0, {1}}})), DAX_OK);
  EXPECT_EQ(log.Count("->OnAppDiscoveryUpdate: callback returned"), 1u);
}

TEST(Iap2AppDiscoveryTest, RequestsArePosted) {
  AppDiscoveryRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  // The null entry becomes a text parameter without any bytes. That differs from an empty string,
  // which would still carry its terminating zero.
  const char* texts[] = {"one", nullptr};
  // Zeroed first, so a parameter is sent only if its flag is set below. Markers go out as empty
  // parameters inside group 0, and words as two bytes, high byte first: 0x0102 becomes 01 02.
  VelmoraIAPAppDiscoveryRequest full = {};
  full.startMarker0 = full.startMarker3 = full.startMarker5 = 1;
  full.hasStartWord1 = 1, full.startWord1 = 0x0102;
  full.hasStartGroup3 = 1, full.startGroup3Marker = 1, full.startGroup3TextCount = 2, full.startGroup3Texts = texts;
  full.hasStartWord5 = 1, full.startWord5 = 0x0A0B;
  VelmoraIAPAppDiscoveryRequest none = {};
  VelmoraIAPAppDiscoveryRequest words = {};
  words.hasStartWord2 = 1, words.startWord2 = 2, words.hasStartWord4 = 1, words.startWord4 = 4;
  // The flag alone is enough: group 3 is sent empty, with neither marker nor texts. Parameter 0 is
  // sent empty as well, as in the request that asks for nothing.
  words.hasStartGroup3 = 1;
  VelmoraIAPAppIconRequest icons = {1, "com.a", 1, nullptr};
  // The first flag is 0, so the text "x" must not appear in the message; presence follows the flag
  // and not the pointer.
  VelmoraIAPAppIconRequest second_only = {0, "x", 1, "com.b"};
  const struct {
    const char* name;
    std::function<VelmoraError()> call;
    Bytes sent;
  } kRequests[] = {
      {"every kind of parameter", [&] { return rig.engine.StartAppDiscoveryUpdates(full); },
       Iap2ControlMessage(0xAD00, {{0, AppDiscGroup({{0, {}}, {3, {}}, {5, {}}})},
                                   {1, {0x01, 0x02}},
                                   {3, AppDiscGroup({{0, {}}, {1, AppDiscText("one")}, {1, {}}})},
                                   {5, {0x0A, 0x0B}}})},
      {"nothing asked: the empty marker group", [&] { return rig.engine.StartAppDiscoveryUpdates(none); },
       Iap2ControlMessage(0xAD00, {{0, {}}})},
      {"words 2 and 4 around an empty group 3", [&] { return rig.engine.StartAppDiscoveryUpdates(words); },
       Iap2ControlMessage(0xAD00, {{0, {}}, {2, {0, 2}}, {3, {}}, {4, {0, 4}}})},
      {"both icon texts, the null one empty", [&] { return rig.engine.RequestAppDiscoveryAppIcons(icons); },
       Iap2ControlMessage(0xAD03, {{0, AppDiscText("com.a")}, {1, {}}})},
      {"the second icon text only", [&] { return rig.engine.RequestAppDiscoveryAppIcons(second_only); },
       Iap2ControlMessage(0xAD03, {{1, AppDiscText("com.b")}})},
      {"stop", [&] { return rig.engine.StopAppDiscoveryUpdates(); }, Iap2ControlMessage(0xAD02)},
  };
  std::vector<Bytes> expected;
  for (const auto& r : kRequests) {
    EXPECT_EQ(r.call(), DAX_OK) << r.name;
    expected.push_back(r.sent);
  }
  // The calls only post their messages, so the test waits until all have arrived and then compares
  // them in the order of the calls.
  ASSERT_TRUE(rig.WaitControl(expected.size()));
  EXPECT_EQ(rig.Control(), expected);
  // A text count without its texts sends nothing.
  VelmoraIAPAppDiscoveryRequest broken = {};
  // The count says 1 while the text pointer is null, so the request is refused before anything is
  // read through it.
  broken.hasStartGroup3 = 1, broken.startGroup3TextCount = 1;
  EXPECT_EQ(rig.engine.StartAppDiscoveryUpdates(broken), DAXERR_INVALID_ARG);
}

}  // namespace
}  // namespace dax_iap_test
