// The remote iAP track proxy ("ddpiaptrack") against the simulated serving
// process (tools/ddp_iap_server) as a process: the factory's declines, the
// creation of the served track with its metadata and the path rewrite, the
// replies that carry values, the served PCM read whole with the codes the
// reader acts on, the outcomes of the asynchronous requests through their
// wrappers, the serving process's questions, the end of the connection, and
// threads calling while the serving process completes and the proxy goes.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassAttributes.h"
#include "DaxDDPPoolMap.h"
#include "DaxMetaNames.h"
#include "DaxVfsDDPIAPTrack.h"
#include "IDaxPool.h"
#include "IDaxVfsIAPDevice.h"
#include "base/DaxIAPPlayStatus.h"
#include "ddp_factory_declines.h"
#include "ddp_iap_server_process.h"

// Runs the factory, and the proxies it makes, against a scripted serving process. Most tests start
// the server, tell it by text commands which replies, outcomes or callbacks to send, call the
// proxy, and compare both the proxy's result and the server's event log. A command has to be given
// before the call it shapes, and the log is read in order, so the Create message must be taken out
// before a test looks for its own request. Requests that finish later are followed through a
// response object and through the wrapper counts of the proxy and its stub.
extern "C" VelmoraError DaxCreateVfsDDPIAPTrack(void** out, DaxClassAttributes& attributes);

namespace {

const char kTrackPath[] = "?PATH=iaptrack%3A%2F%2Fwifi%3A%2F%2Fphone%3Fuid%3D7";

// The server's address URL with the track scheme.
std::string TrackUrl(const DDPIAPServerProcess& server, const char* path = kTrackPath) {
  // Keeps the server's URL from "://" onwards and puts the track scheme in front. An empty path
  // gives an address that can be connected to but names no track.
  std::string url = server.Url();
  return "ddpiaptrack" + url.substr(url.find("://")) + path;
}

// The part after "://", without scheme or path. The metadata test builds its expected URLs from
// it.
std::string TrackAddress(const DDPIAPServerProcess& server) {
  std::string url = server.Url();
  return url.substr(url.find("://") + 3);
}

// The result borrows the characters of url and does not copy them, so the string passed in must
// live until the factory has been called. Fields not set here are zero, which leaves the source
// object and the pool absent.
DaxClassAttributes TrackAttributes(const std::string& url, uint32_t flags = 0x18,
                                   const char* iid = IDaxVfsIAPTrack::iid) {
  DaxClassAttributes a = {};
  a.iid = iid;
  a.url = url.c_str();
  a.flags = flags;
  return a;
}

// Returns a reference the caller must release, or null when the factory gave an error, which then
// goes to result if that is wanted. A pool passed in is filled with the served metadata during
// creation.
IDaxVfsIAPTrack* TrackMake(const std::string& url, VelmoraError* result = nullptr, IDaxPool* pool = nullptr) {
  DaxClassAttributes a = TrackAttributes(url);
  a.io.pool = pool;
  a.params = "second text";
  void* out = nullptr;
  VelmoraError err = DaxCreateVfsDDPIAPTrack(&out, a);
  if (result) *result = err;
  return err ? nullptr : static_cast<IDaxVfsIAPTrack*>(out);
}

// The cast is unchecked. It holds because the tracks here come from DaxCreateVfsDDPIAPTrack, and
// it opens up Stub() and ResponseCount(), which the interface does not offer.
DaxVfsDDPIAPTrack* TrackObject(IDaxVfsIAPTrack* track) { return static_cast<DaxVfsDDPIAPTrack*>(track); }

// Polls every millisecond for state that changes when the server's traffic arrives, not when a
// call returns. The condition is tested before the deadline, so one that already holds succeeds
// without sleeping.
bool TrackWaitUntil(const std::function<bool()>& done, int seconds = 30) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A caller's response: every outcome it was given, in order.
class TrackTestResponse final : public DaxIAPResponse {
 public:
  // Appends and does not overwrite, so that a second outcome for the same request shows in the
  // size of Results().
  void OperationResult(VelmoraError result) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.push_back(result);
    m_changed.notify_all();
  }
  void SetData(const void* data, size_t length) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  }
  // A response counts as active until its latest outcome is DAXERR_CANCELLED. With no outcome yet,
  // or with an ordinary one such as 116, it is still active.
  bool IsActive() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results.empty() || m_results.back() != DAXERR_CANCELLED;
  }
  /// The first outcome (-1 when none came within 30 s).
  int32_t Wait() {
    // The predicate covers an outcome that arrived before the wait began, and spurious wakeups.
    // The first outcome is returned even if others have followed.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return !m_results.empty(); });
    return m_results.empty() ? -1 : static_cast<int32_t>(m_results.front());
  }
  // Hands out a copy made under the lock, so the caller can inspect it while further outcomes
  // arrive.
  std::vector<VelmoraError> Results() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results;
  }
  std::vector<uint8_t> Data() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
  }

 private:
  // Guards both vectors: outcomes and data may arrive on another thread than the one that waits in
  // the test.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<VelmoraError> m_results;
  std::vector<uint8_t> m_data;
};

// The returned reference is the caller's hold on the response. Resetting it is how the tests below
// play a caller that has lost interest.
DaxSharedRef<TrackTestResponse> TrackResponse() {
  DaxSharedRef<TrackTestResponse> response;
  DaxSharedRef<TrackTestResponse>::Make(&response);
  return response;
}

// The request name of the next message event.
std::string TrackNextRequest(DDPIAPServerProcess& server) {
  // Takes the event out of the log, so successive calls walk through the requests in the order the
  // server saw them. An unexpected request shows up as a wrong name.
  return DDPIAPServerProcess::Field(server.WaitEvent("message"), "request");
}

// The parameter is the kind of socket, so each test body runs once per kind. Tests that need
// Create to fail, or want to read its message, start the server themselves and do not call Open.
class DDPTrackProxyTest : public testing::TestWithParam<DDPIAPServerProcess::Where> {
 protected:
  // Leaves a connected track and a log from which Create has been taken, so the next message is
  // the test's own. The options go to the server's command line. It returns void because the
  // ASSERT macros need that.
  void Open(const std::vector<std::string>& options = {}, IDaxPool* pool = nullptr) {
    server.reset(new DDPIAPServerProcess(GetParam(), options));
    ASSERT_FALSE(server->Url().empty());
    VelmoraError err = 0;
    track = TrackMake(TrackUrl(*server), &err, pool);
    ASSERT_EQ(err, DAX_OK);
    ASSERT_EQ(TrackNextRequest(*server), "Create");
  }
  // Runs after a failed ASSERT too, hence the null check. The proxy is released while its server
  // still runs; a test that released the track itself must have set it to null, or it would be
  // released twice here.
  void TearDown() override {
    if (track) track->Release();
    track = nullptr;
    server.reset();
  }

  std::unique_ptr<DDPIAPServerProcess> server;
  IDaxVfsIAPTrack* track = nullptr;
};

// ---- the factory -----------------------------------------------------------

TEST(DDPTrackProxyFactoryTest, DeclinesRequestsThatAreNotItsOwnBeforeAllocating) {
  // Nobody listens at this address: an accepted request fails with 12.
  const std::string address = "://unix:%2Fnonexistent-ddp-directory%2Fddp.sock";
  // The well-formed URL that the rows below vary.
  const std::string url = "ddpiaptrack" + address + kTrackPath;
  // Each row spoils one property of an otherwise acceptable request: flag word, source object,
  // scheme or interface. A decline can be told from an accepted request because the latter goes on
  // to the connection and brings back that failure.
  ExpectDDPDeclines(&DaxCreateVfsDDPIAPTrack, {
      {"flag word 0", url, 0, IDaxVfsIAPTrack::iid, false},
      {"a source object", url, 0x18, IDaxVfsIAPTrack::iid, true},
      {"the scheme in capitals", "DDPIAPTRACK" + address + kTrackPath, 0x18, IDaxVfsIAPTrack::iid, false},
      {"the device scheme", "ddpiapdevice" + address + kTrackPath, 0x18, IDaxVfsIAPTrack::iid, false},
      {"the track selector", url, 0x18, IDaxVfsTrackSelector::iid, false},
      {"another interface", url, 0x18, IDaxVfsIAPDevice::iid, false},
      {"no interface", url, 0x18, nullptr, false},
  });
  // The control for the table: with nothing spoiled, the same URL passes the checks and fails at
  // the connection, so the declines above were not caused by the dead address.
  VelmoraError err = 0;
  EXPECT_EQ(TrackMake(url, &err), nullptr);
  EXPECT_EQ(err, DAXERR_OUT_OF_MEMORY);
  // The generic view is accepted too.
  DaxClassAttributes vfs = TrackAttributes(url, 0x18, IDaxVfs::iid);
  void* out = nullptr;
  EXPECT_EQ(DaxCreateVfsDDPIAPTrack(&out, vfs), DAXERR_OUT_OF_MEMORY);
  // A host and port with no kind such as "unix:" in front is answered as a bad argument, not with
  // the code of a failed connection.
  EXPECT_EQ(TrackMake("ddpiaptrack://phone.local:49720" + std::string(kTrackPath), &err), nullptr);
  EXPECT_EQ(err, DAXERR_INVALID_ARG);
}

// ---- creation and the path rewrite -----------------------------------------

TEST_P(DDPTrackProxyTest, CreateSendsThePathAndKeepsTheValuesOfTheReply) {
  // Started here and not through Open, which would take away the Create message whose values are
  // checked below. The two numbers are what the Create reply carries, and they come back from
  // GetType and GetCaps.
  server.reset(new DDPIAPServerProcess(GetParam(), {"--track-values", "0x30A5,7"}));
  ASSERT_FALSE(server->Url().empty());
  VelmoraError err = 0;
  track = TrackMake(TrackUrl(*server), &err);
  ASSERT_EQ(err, DAX_OK);
  std::string line = server->WaitEvent("message");
  // The path arrives with its percent escapes decoded. The params text was "second text"; its
  // blank is missing here because Compact strips blanks from the logged line.
  EXPECT_EQ(DDPIAPServerProcess::Compact(DDPIAPServerProcess::Field(line, "values")),
            R"([["u32",24],["string","DaxVfsDDPIAPTrack"],["string","Create"],)"
            R"(["string","iaptrack://wifi://phone?uid=7"],["string","secondtext"],["u32",24]])");
  EXPECT_EQ(DDPIAPServerProcess::Field(line, "type"), "0");
  EXPECT_EQ(track->GetType(), 0x30A5u);
  EXPECT_EQ(track->GetCaps(), 7u);
  // The proxy reports the URL it was made with, not the decoded path that it sent to the server.
  EXPECT_EQ(std::string(track->GetURL()), TrackUrl(*server));
  EXPECT_EQ(track->GetContentType(), nullptr);
  // What the proxy answers itself.
  VelmoraVfsStats stats;
  EXPECT_EQ(track->GetStats(&stats), DAXERR_NOT_IMPLEMENTED);
  void* out = nullptr;
  EXPECT_EQ(track->OpenParent(&out, IDaxVfs::iid), DAXERR_NOT_MINE);
  EXPECT_EQ(track->GetSource(&out, IDaxVfs::iid), DAXERR_NOT_MINE);
  // Close answers success without ending the proxy, which goes on answering the calls below and is
  // released in TearDown.
  EXPECT_EQ(track->Close(), DAX_OK);
  EXPECT_EQ(track->WakeDevice(), DAX_OK);
  EXPECT_EQ(track->Write("x", 1), DAXERR_NOT_IMPLEMENTED);
  EXPECT_EQ(track->WriteError(31), DAXERR_NOT_IMPLEMENTED);
  EXPECT_EQ(track->WritePool(nullptr), DAXERR_NOT_IMPLEMENTED);
  EXPECT_EQ(track->WriteFormat(nullptr), DAXERR_NOT_IMPLEMENTED);
  DaxIAPPlayStatus status = {};
  EXPECT_EQ(track->WritePlayStatus(status), DAXERR_NOT_IMPLEMENTED);
  EXPECT_EQ(track->QueryInterface(&out, IDaxVfsTrackSelector::iid), DAXERR_NOT_MINE);
}

TEST_P(DDPTrackProxyTest, CreateFailuresAreTheServersOrTheUrls) {
  server.reset(new DDPIAPServerProcess(GetParam()));
  ASSERT_FALSE(server->Url().empty());
  VelmoraError err = 0;
  // An address without a path connects and fails with 11, sending nothing.
  EXPECT_EQ(TrackMake(TrackUrl(*server, ""), &err), nullptr);
  EXPECT_EQ(err, DAXERR_INVALID_ARG);
  // The server's own error has to come back unchanged, not folded into a general creation failure.
  ASSERT_TRUE(server->Command("rule Create 162"));
  EXPECT_EQ(TrackMake(TrackUrl(*server), &err), nullptr);
  EXPECT_EQ(err, 162u);
  EXPECT_EQ(TrackNextRequest(*server), "Create");
  // A reply of 0 without its values.
  ASSERT_TRUE(server->Command(R"(rule Create 0 [["u32", 1]])"));
  // A Create reply must bring both the type and the caps. One value is too few, so no half-filled
  // track is handed out although the server said 0.
  EXPECT_EQ(TrackMake(TrackUrl(*server), &err), nullptr);
  EXPECT_EQ(err, DAXERR_INVALID_ARG);
}

TEST_P(DDPTrackProxyTest, MetadataPathsAreRewrittenToReachTheirTargetsThroughDDP) {
  struct Case {
    const char* url;
    int flags;  // -1: no VFS_TYPE for the item
    const char* scheme;
  };
  // The row number doubles as the item's index in the pool, which ties a path to its type and to
  // the expected scheme. The rows in mixed case show that schemes are matched without regard to
  // case, and the smb rows that types 2, 6, 0 and none all give plain ddp.
  const Case cases[] = {
      {"iaptrack://wifi://phone?uid=7", 0, "ddpiaptrack"},
      {"IAPTRACK://wifi://phone?uid=8", 0, "ddpiaptrack"},
      {"iapneap://wifi://phone?protocol=com.example", 0, "ddpdataport"},
      {"aapvec://usb/1", 0, "ddpdataport"},
      {"avrcp://bt/00:11", 0, "ddp"},
      {"avrcptrack://bt/00:11?uid=3", 0, "ddpavrcptrack"},
      {"a2dptrack://bt/00:11", 0, "ddpa2dptrack"},
      {"AudioCapture://line-in", 0, "ddpaudiocapture"},
      {"file:///music/a.mp3", 1, "ddpfile"},
      {"file:///music/b.mp3", 7, "ddpfile"},
      {"smb://share/c", 2, "ddp"},
      {"smb://share/d", 6, "ddp"},
      {"smb://share/e", 0, "ddp"},
      {"smb://share/f", -1, "ddp"},
      {"cdda://disc/1", 4, "ddpdisc"},
  };
  std::string items = "[";
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    char item[512];
    // Builds one JSON item, with a comma in front from the second row on. Row 0 starts
    // ["VFS_PATH", "string", 0, and then its URL.
    snprintf(item, sizeof item, R"(%s["VFS_PATH", "string", %zu, "%s"])", i ? ", " : "", i, cases[i].url);
    items += item;
    // A row with -1 writes no type item, so the rewrite has to manage with the path alone.
    if (cases[i].flags >= 0) {
      snprintf(item, sizeof item, R"(, ["VFS_TYPE", "u32", %zu, %d])", i, cases[i].flags);
      items += item;
    }
  }
  // Three items of other kinds, which must pass through untouched, and the end of the array. The
  // leading comma is right because the rows above have already put items in front.
  items += R"(, ["TITLE", "string", 0, "Tone"], ["DURATION", "u64", 0, 3000], ["COVER", "binary", 0, "00ff10"]])";
  char dir[] = "/tmp/ddp-track-XXXXXX";
  // mkdtemp replaces the X characters in place, so dir has to be a writable array and not a
  // pointer to a literal.
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/metadata.json";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(items.c_str(), f);
  fclose(f);
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  // The file must exist until Open has returned. After that the server no longer needs it:
  // ReadPool below still delivers the metadata with the file gone.
  Open({"--track-metadata", file}, pool);
  remove(file.c_str());
  rmdir(dir);
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].url);
    DaxString expected;
    // The expected value is the new scheme, this server's address and the original URL appended as
    // the path, so that opening it leads back through the same server.
    ASSERT_EQ(expected.format("%s://%s", cases[i].scheme, TrackAddress(*server).c_str()), DAX_OK);
    ASSERT_EQ(expected.append_ddp_path(cases[i].url), DAX_OK);
    DaxString value;
    ASSERT_EQ(pool->GetString(DAXMETANAME_VFS_PATH, 0, static_cast<uint32_t>(i), &value), DAX_OK);
    EXPECT_EQ(std::string(value.c_str()), std::string(expected.c_str()));
    // The type may steer the choice of scheme but must itself stay as it was sent.
    if (cases[i].flags >= 0) {
      uint32_t flags = 0;
      EXPECT_EQ(pool->GetUint32(DAXMETANAME_VFS_TYPE, 0, static_cast<uint32_t>(i), &flags), DAX_OK);
      EXPECT_EQ(flags, static_cast<uint32_t>(cases[i].flags));
    }
  }
  // Every other item as it was sent.
  DaxString title;
  EXPECT_EQ(pool->GetString("TITLE", 0, 0, &title), DAX_OK);
  EXPECT_STREQ(title.c_str(), "Tone");
  uint64_t duration = 0;
  EXPECT_EQ(pool->GetUint64("DURATION", 0, 0, &duration), DAX_OK);
  EXPECT_EQ(duration, 3000u);
  IDaxBlob* cover = nullptr;
  ASSERT_EQ(pool->GetData("COVER", 0, 0, &cover), DAX_OK);
  // Asserted and not just expected, because the comparison below reads three bytes.
  ASSERT_EQ(cover->GetSize(), 3u);
  EXPECT_EQ(memcmp(cover->GetData(), "\x00\xff\x10", 3), 0);
  cover->Release();
  // ReadPool hands over the served metadata without the rewrite.
  IDaxPool* read = nullptr;
  // Gives a pool of its own, which the caller releases. It holds the original path where the pool
  // filled at creation holds the rewritten one.
  ASSERT_EQ(track->ReadPool(&read), DAX_OK);
  DaxString first;
  EXPECT_EQ(read->GetString(DAXMETANAME_VFS_PATH, 0, 0, &first), DAX_OK);
  EXPECT_STREQ(first.c_str(), "iaptrack://wifi://phone?uid=7");
  read->Release();
  pool->Release();
}

TEST(DDPTrackPoolMapTest, EntriesNotOfTheLayoutAreSkipped) {
  DDPWriteBuffer message(0, 1);
  // The count must match the entries pushed below: GOOD, FOUR, KIND, TYPE and the one whose key is
  // a number.
  message.push_map(5);
  message.push_string("GOOD");
  message.push_array(5);
  // A complete entry has five values. Here 2 marks a u32, the following 1 is the item's index, and
  // the last is the value, so the pool must return 77 for GOOD at index 1.
  for (uint32_t v : {2u, 1u, 4u, 0u, 77u}) message.push_unsigned32(v);
  message.push_string("FOUR");  // four values
  message.push_array(4);
  for (uint32_t v : {2u, 0u, 4u, 0u}) message.push_unsigned32(v);
  message.push_string("KIND");  // a u64 where a u32 belongs
  message.push_array(5);
  for (uint32_t v : {2u, 0u, 4u, 0u}) message.push_unsigned32(v);
  message.push_unsigned64(5);
  message.push_string("TYPE");  // a value type the pool has not
  message.push_array(5);
  for (uint32_t v : {9u, 0u, 1u, 0u}) message.push_unsigned32(v);
  message.push_binary_array("x", 1);
  message.push_unsigned32(1);  // a key that is not a text
  // The entry with the numeric key still needs a value to keep the map well formed; an empty array
  // will do.
  message.push_array(0);
  DDPReadBuffer in;
  ASSERT_EQ(in.assign(message.payload(), message.size()), DAX_OK);
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  // Reading starts behind the message header, where the map begins.
  uint64_t pos = kDDPHeaderSize;
  // Four bad entries do not make the call fail. The reader has to step over the whole value of
  // each, or it would lose its place for the next key.
  EXPECT_EQ(dax::ddp::ReadPoolMap(in, &pos, pool), DAX_OK);
  uint32_t count = 0, value = 0;
  EXPECT_EQ(pool->GetItemCount(&count), DAX_OK);
  // Just GOOD was stored: a skipped entry leaves no partly filled item.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(pool->GetUint32("GOOD", 0, 1, &value), DAX_OK);
  EXPECT_EQ(value, 77u);
  pos = kDDPHeaderSize + 1;  // not at a map
  EXPECT_EQ(dax::ddp::ReadPoolMap(in, &pos, pool), DAXERR_INVALID_ARG);
  pool->Release();
}

// ---- the replies that carry values -----------------------------------------

TEST_P(DDPTrackProxyTest, ReadDeliversTheBytesOnlyAsTheCallerAsked) {
  Open();
  char buffer[32];
  size_t got = 99;
  // Nothing is sent for these.
  EXPECT_EQ(track->Read(buffer, 0, &got), DAX_OK);
  EXPECT_EQ(got, 0u);
  // A null buffer is refused only when bytes are wanted; the error comes from the proxy before any
  // request is made.
  EXPECT_EQ(track->Read(nullptr, 20, &got), DAXERR_INVALID_ARG);
  ASSERT_TRUE(server->Command(R"(rule Read 0 [["binary", "00010203040506070809"], ["u64", 10]])"));
  // The rule supplies 10 bytes for the 20 asked. With no place to report the short count, the
  // caller could not tell that 10 are missing, so the call fails.
  EXPECT_EQ(track->Read(buffer, 20, nullptr), DAXERR_END_OF_FILE);
  // The first message after Create is the read of 20, which proves that the two calls above sent
  // nothing.
  std::string line = server->WaitEvent("message");
  EXPECT_EQ(DDPIAPServerProcess::Field(line, "request"), "Read");
  EXPECT_NE(DDPIAPServerProcess::Compact(line).find(R"(["u64",20]])"), std::string::npos);
  got = 99;
  // The same short reply is a success once the caller passes a place for the count.
  EXPECT_EQ(track->Read(buffer, 20, &got), DAX_OK);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(memcmp(buffer, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10), 0);
  // Without a count, a reply of exactly the requested size is enough.
  EXPECT_EQ(track->Read(buffer, 10, nullptr), DAX_OK);
  // More than asked: nothing is copied.
  EXPECT_EQ(track->Read(buffer, 9, &got), DAXERR_END_OF_FILE);
  // The count is reset on failure, so a caller that ignores the error does not take the earlier 10
  // for fresh data.
  EXPECT_EQ(got, 0u);
  // A stated count out of step: the bytes count.
  ASSERT_TRUE(server->Command(R"(rule Read 0 [["binary", "0a0b"], ["u64", 7]])"));
  EXPECT_EQ(track->Read(buffer, 4, &got), DAX_OK);
  EXPECT_EQ(got, 2u);
  ASSERT_TRUE(server->Command(R"(rule Read 0 [["u64", 7]])"));
  // A reply of 0 that carries a count but no bytes is malformed, which is kept apart from the end
  // of the file.
  EXPECT_EQ(track->Read(buffer, 4, &got), DAXERR_INVALID_ARG);
  ASSERT_TRUE(server->Command("rule Read 106"));
  // Codes such as 106 reach the reader unchanged, since it must act on them, and the count is 0
  // beside them.
  EXPECT_EQ(track->Read(buffer, 4, &got), 106u);
  EXPECT_EQ(got, 0u);
}

TEST_P(DDPTrackProxyTest, StatusFormatAndQueriesComeFromTheirReplies) {
  Open();
  // Nineteen values, in the same order in which the fields are checked below. They are unequal
  // enough that two swapped fields would mostly be noticed.
  ASSERT_TRUE(server->Command(
      R"(rule ReadPlayStatus 0 [["u64", 3], ["u32", 1500], ["u32", 200000], ["u32", 4], ["s32", -1], ["u32", 9],)"
      R"( ["u32", 2], ["u32", 77], ["u16", 2000], ["u16", 500], ["u64", 123456789], ["bool", true],)"
      R"( ["u64", 81985529216486895], ["bool", true], ["u16", 2], ["u16", 5], ["u32", 1], ["u32", 2], ["u64", 42]])"));
  DaxIAPPlayStatus s;
  // Fills the record with a pattern, so that a field the proxy failed to write shows up and does
  // not pass as zero.
  memset(&s, 0xEE, sizeof s);
  ASSERT_EQ(track->ReadPlayStatus(&s), DAX_OK);
  EXPECT_EQ(s.track_id, 3u);
  EXPECT_EQ(s.position_ms, 1500u);
  EXPECT_EQ(s.track_length_ms, 200000u);
  EXPECT_EQ(s.state, 4u);
  EXPECT_EQ(s.now_playing_index, -1);
  EXPECT_EQ(s.now_playing_count, 9u);
  EXPECT_EQ(s.flags, 2u);
  EXPECT_EQ(s.seek, 77u);
  EXPECT_EQ(s.speed, 2000u);
  EXPECT_EQ(s.audiobook_speed, 500u);
  EXPECT_EQ(s.track_uid, 123456789u);
  EXPECT_EQ(s.reserved1[0], 1u);
  // The eight bytes in the middle start at an odd offset within the array, so they are copied out
  // and not read through a cast pointer. The value is 0x0123456789ABCDEF, whose bytes all differ,
  // so a wrong byte order would show.
  uint64_t middle = 0;
  memcpy(&middle, &s.reserved1[1], 8);
  EXPECT_EQ(middle, 81985529216486895u);
  EXPECT_EQ(s.reserved1[9], 1u);
  EXPECT_EQ(s.chapter_index, 2u);
  EXPECT_EQ(s.chapter_count, 5u);
  EXPECT_EQ(uint32_t{s.shuffle}, 1u);  // a packed field, read as a value
  EXPECT_EQ(uint32_t{s.repeat}, 2u);
  EXPECT_EQ(uint64_t{s.title_hash}, 42u);
  // Eighteen values: the record stays as it was.
  ASSERT_TRUE(server->Command(R"(rule ReadPlayStatus 0 [["u64", 3]])"));
  DaxIAPPlayStatus before = s;
  EXPECT_EQ(track->ReadPlayStatus(&s), DAXERR_INVALID_ARG);
  EXPECT_EQ(memcmp(&before, &s, sizeof s), 0);

  DaxMedia media;
  ASSERT_EQ(track->ReadFormat(&media), DAX_OK);
  EXPECT_EQ(media.GetMediaType()->sample_rate, 44100u);
  EXPECT_EQ(media.GetMediaType()->channels, 2u);
  EXPECT_EQ(media.GetMediaType()->bits_per_sample, 16u);
  // 44100 samples times 2 channels times 2 bytes is 176400, which must agree with the three fields
  // above.
  EXPECT_EQ(media.GetMediaType()->bytes_per_second, 176400u);
  // A form of another size is not loaded.
  ASSERT_TRUE(server->Command(R"(rule ReadFormat 0 [["binary", "1000000002000000"]])"));
  // The rule sends eight bytes, too few for a format. The media object must keep the format it
  // had, as the next line checks.
  EXPECT_EQ(track->ReadFormat(&media), DAXERR_CORRUPT);
  EXPECT_EQ(media.GetMediaType()->sample_rate, 44100u);

  uint32_t type = 0;
  EXPECT_EQ(track->GetIAPMediaType(&type), DAX_OK);
  EXPECT_EQ(type, 1u);
  ASSERT_TRUE(server->Command("rule GetIAPMediaType 13"));
  // A value the server does not send, so that an output overwritten despite the error would be
  // seen.
  type = 5;
  EXPECT_EQ(track->GetIAPMediaType(&type), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(type, 5u);
  int32_t speed = 0;
  EXPECT_EQ(track->GetAudiobookSpeed(&speed), DAX_OK);
  EXPECT_EQ(speed, 1000);

  // The plain requests and their names, values and errors.
  struct Plain {
    const char* request;
    std::function<VelmoraError()> call;
    const char* values;
  };
  const Plain plain[] = {
      {"AttachTrack", [this] { return track->AttachTrack(); }, ""},
      {"DetachTrack", [this] { return track->DetachTrack(); }, ""},
      {"ChangeDevicePlayback", [this] { return track->ChangeDevicePlayback(true); }, R"(,["bool",true])"},
      {"CanSeek", [this] { return track->CanSeek(); }, ""},
      {"CanNextTrack", [this] { return track->CanNextTrack(); }, ""},
      {"CanPreviousTrack", [this] { return track->CanPreviousTrack(); }, ""},
      {"HasChapters", [this] { return track->HasChapters(); }, ""},
      {"Cancel", [this] { return track->Cancel(); }, ""},
      {"Enable", [this] { return track->Enable(); }, ""},
      {"Unblock", [this] { return track->Unblock(); }, ""},
  };
  for (const Plain& p : plain) {
    SCOPED_TRACE(p.request);
    server->WaitEvent("message", 0);  // drop what came before
    // An error code instead of 0, so that a proxy that dropped the reply and answered success
    // would be caught.
    ASSERT_TRUE(server->Command(std::string("rule ") + p.request + " 27"));
    EXPECT_EQ(p.call(), 27u);
    std::string line;
    // Skips messages left over from earlier calls. An empty line means that none came in time; it
    // ends the loop and makes the comparison below fail.
    do {
      line = server->WaitEvent("message");
    } while (!line.empty() && DDPIAPServerProcess::Field(line, "request") != p.request);
    EXPECT_EQ(DDPIAPServerProcess::Compact(DDPIAPServerProcess::Field(line, "values")),
              std::string(R"([["u32",24],["string","DaxVfsDDPIAPTrack"],["string",")") + p.request + "\"]" +
                  p.values + "]");
  }
  // Returns nothing, so the server's log is the only evidence that the request was sent.
  track->CheckUpdateTimeout();
  std::string line;
  do {
    line = server->WaitEvent("message");
  } while (!line.empty() && DDPIAPServerProcess::Field(line, "request") != "CheckUpdateTimeout");
  EXPECT_FALSE(line.empty());
}

// The reader of the served track, as the navigator reads: the format
// first, then audio; 13 collects status and metadata, 106 the format
// again; the served track's end (50) ends it.
std::vector<uint8_t> TrackReadAll(IDaxVfsIAPTrack* track, std::vector<VelmoraError>* codes) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(16384);
  bool need_format = true;
  // The bound turns a track that never ends into a failed comparison and not a hanging test.
  for (int turns = 0; turns < 100000; ++turns) {
    VelmoraError err;
    if (need_format) {
      DaxMedia media;
      // A failed format read falls through to the code handling below with need_format still set,
      // so the format is asked for again unless the code ends the loop.
      err = track->ReadFormat(&media);
      if (!err) {
        need_format = false;
        continue;
      }
    } else {
      size_t got = 0;
      err = track->Read(buffer.data(), buffer.size(), &got);
      // Appended before the error is looked at. This relies on Read setting got to 0 when it
      // delivers a code, so that a code adds no bytes.
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(got));
      if (!err) continue;
    }
    codes->push_back(err);
    if (err == DAXERR_NOT_AVAILABLE) {
      DaxIAPPlayStatus status;
      EXPECT_EQ(track->ReadPlayStatus(&status), DAX_OK);
      IDaxPool* pool = nullptr;
      EXPECT_EQ(track->ReadPool(&pool), DAX_OK);
      if (pool) pool->Release();
    } else if (err == 106) {
      // The next turn reads the format before any more audio.
      need_format = true;
    } else {
      // Any other code ends the reading, the regular end of the track included, and is the last
      // one recorded.
      break;
    }
  }
  return out;
}

TEST_P(DDPTrackProxyTest, TheServedPcmIsReadWholeWithTheCodesActedOn) {
  char dir[] = "/tmp/ddp-pcm-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/tone.pcm";
  std::vector<uint8_t> pcm(100000);
  // The factor 7 alone would repeat every 256 bytes. Mixing in i >> 8 sets neighbouring blocks
  // apart: index 0 gives 0 and index 256 gives 1, so a lost or doubled block is noticed.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>((i * 7) ^ (i >> 8));
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(pcm.data(), 1, pcm.size(), f);
  fclose(f);
  Open({"--track-pcm", file});
  remove(file.c_str());
  rmdir(dir);
  // Both codes are placed before reading starts. The second position, 50001, is not a multiple of
  // the 4-byte stereo frame: the proxy passes bytes on as they come and owes no frame alignment.
  ASSERT_TRUE(server->Command("read-code 20000 13"));
  ASSERT_TRUE(server->Command("read-code 50001 106"));
  std::vector<VelmoraError> codes;
  std::vector<uint8_t> got = TrackReadAll(track, &codes);
  // Full equality shows that stopping for a code neither loses nor repeats bytes around it.
  EXPECT_EQ(got, pcm);
  EXPECT_EQ(codes, (std::vector<VelmoraError>{DAXERR_NOT_AVAILABLE, 106, DAXERR_END_OF_FILE}));
}

// ---- outcomes through the response -----------------------------------------

TEST_P(DDPTrackProxyTest, AsynchronousRequestsCarryTheHandleAndCompleteOnce) {
  Open();
  // One request that ends through a response. The values text lies between the request name and
  // the handle, so it ends with a comma.
  struct Async {
    const char* request;
    std::function<void(const DaxIAPResponseRef&)> call;
    const char* values;
  };
  const Async table[] = {
      {"EnableStreaming", [this](const DaxIAPResponseRef& r) { track->EnableStreaming(r); }, ""},
      {"DisableStreaming", [this](const DaxIAPResponseRef& r) { track->DisableStreaming(r); }, ""},
      {"SetSpeed", [this](const DaxIAPResponseRef& r) { track->SetSpeed(-2000, r); }, R"(["s32",-2000],)"},
      {"Seek", [this](const DaxIAPResponseRef& r) { track->Seek(61000, r); }, R"(["u32",61000],)"},
      {"SeekChapter", [this](const DaxIAPResponseRef& r) { track->SeekChapter(3, r); }, R"(["u32",3],)"},
      {"NextTrack", [this](const DaxIAPResponseRef& r) { track->NextTrack(r); }, ""},
      {"PreviousTrack", [this](const DaxIAPResponseRef& r) { track->PreviousTrack(r); }, ""},
      {"PlayNowPlayingIndex", [this](const DaxIAPResponseRef& r) { track->PlayNowPlayingIndex(4, r); },
       R"(["u32",4],)"},
      {"KeyUserEvent", [this](const DaxIAPResponseRef& r) { track->KeyUserEvent(1, 2, -3, r); },
       R"(["u32",1],["u32",2],["s32",-3],)"},
      {"RefreshKeyUserEvents", [this](const DaxIAPResponseRef& r) { track->RefreshKeyUserEvents(r); }, ""},
      {"SetAudiobookSpeed", [this](const DaxIAPResponseRef& r) { track->SetAudiobookSpeed(2000, r); },
       R"(["s32",2000],)"},
      {"ScanForward", [this](const DaxIAPResponseRef& r) { track->ScanForward(r); }, ""},
      {"ScanBackwards", [this](const DaxIAPResponseRef& r) { track->ScanBackwards(r); }, ""},
  };
  int round = 0;
  for (const Async& a : table) {
    SCOPED_TRACE(a.request);
    // Alternately completed by the server's OperationResult and failed by
    // the reply itself.
    bool by_reply = round++ % 2 == 1;
    // Sets what the server's later OperationResult will carry. In the odd rows the rule below
    // makes the reply itself fail with 162, and that must be the one outcome the caller gets.
    ASSERT_TRUE(server->Command(std::string("result ") + a.request + " 116"));
    if (by_reply) {
      ASSERT_TRUE(server->Command(std::string("rule ") + a.request + " 162"));
    }
    DaxSharedRef<TrackTestResponse> response = TrackResponse();
    a.call(DaxIAPResponseRef(response));
    EXPECT_EQ(response->Wait(), by_reply ? 162 : 116);
    std::string line = server->WaitEvent("message");
    EXPECT_EQ(DDPIAPServerProcess::Field(line, "request"), a.request);
    EXPECT_EQ(DDPIAPServerProcess::Field(line, "type"), "6");
    std::string values = DDPIAPServerProcess::Compact(DDPIAPServerProcess::Field(line, "values"));
    std::string head = std::string(R"([["u32",24],["string","DaxVfsDDPIAPTrack"],["string",")") + a.request + "\"],";
    EXPECT_EQ(values.compare(0, head.size(), head), 0) << values;
    EXPECT_EQ(values.compare(head.size(), strlen(a.values), a.values), 0) << values;
    // The handle differs from run to run, so only its presence after the arguments is checked.
    EXPECT_NE(values.find(R"(["pointer",)", head.size()), std::string::npos) << values;
    // The caller is woken by the outcome, possibly before the wrapper has been taken off the
    // proxy's list, hence a wait and not a direct check.
    ASSERT_TRUE(TrackWaitUntil([this] { return TrackObject(track)->ResponseCount() == 0; }));
    EXPECT_EQ(TrackObject(track)->Stub().response_count(), 0u);
    // Counted after both lists are empty, so that a second outcome delivered during the cleanup
    // would be included.
    EXPECT_EQ(response->Results().size(), 1u);
  }
}

TEST_P(DDPTrackProxyTest, QuestionsAndDataReachTheResponseWhileItWaits) {
  Open();
  // The server accepts the request but sends no outcome, which keeps the response waiting for the
  // questions below.
  ASSERT_TRUE(server->Command("result Seek none"));
  DaxSharedRef<TrackTestResponse> response = TrackResponse();
  track->Seek(1000, DaxIAPResponseRef(response));
  // The wrapper is already on the list when Seek returns, so this needs no wait.
  EXPECT_EQ(TrackObject(track)->ResponseCount(), 1u);
  ASSERT_EQ(TrackObject(track)->Stub().response_count(), 1u);
  // The caller still waits: 1.
  ASSERT_TRUE(server->Command("callback IAPResponse IsCanceled"));
  std::string answer = server->WaitEvent("answer");
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), "1");
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "type"), "1");
  ASSERT_TRUE(server->Command(R"(callback IAPResponse SetData {"values": [["binary", "c0ffee"]]})"));
  ASSERT_TRUE(TrackWaitUntil([&] { return !response->Data().empty(); }));
  EXPECT_EQ(response->Data(), (std::vector<uint8_t>{0xC0, 0xFF, 0xEE}));
  // Unknown handles and other interfaces change nothing; a question for an
  // unknown handle is answered 0.
  ASSERT_TRUE(server->Command(R"(callback IAPResponse OperationResult {"handle": 4660, "values": [["error", 0]]})"));
  ASSERT_TRUE(server->Command(R"(callback IAPResponse OperationResult {"handle": 0, "values": [["error", 0]]})"));
  ASSERT_TRUE(server->Command(R"(callback IIAPPowerUpdates OperationResult {"values": [["error", 0]]})"));
  ASSERT_TRUE(server->Command(R"(callback IAPResponse IsCanceled {"handle": 4660})"));
  // The question was sent after the three ignored callbacks, so its answer also shows that they
  // did not upset the connection.
  answer = server->WaitEvent("answer");
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), "0");
  EXPECT_TRUE(response->Results().empty());
  // The stray outcomes must not have taken the real request off the list.
  EXPECT_EQ(TrackObject(track)->ResponseCount(), 1u);
  // The caller lets its response go: 0, and the wrapper leaves both lists.
  response.reset();
  ASSERT_TRUE(server->Command("callback IAPResponse IsCanceled"));
  answer = server->WaitEvent("answer");
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), "0");
  // The answer and the removal are seen from different processes, so the removal may still be
  // under way when the answer is read.
  EXPECT_TRUE(TrackWaitUntil([this] { return TrackObject(track)->ResponseCount() == 0; }));
  EXPECT_EQ(TrackObject(track)->Stub().response_count(), 0u);
}

TEST_P(DDPTrackProxyTest, AnOutcomeForAResponseThatIsGoneStillRemovesItsWrapper) {
  Open();
  ASSERT_TRUE(server->Command("result NextTrack none"));
  DaxSharedRef<TrackTestResponse> response = TrackResponse();
  track->NextTrack(DaxIAPResponseRef(response));
  // The wrapper must be listed before the caller goes, or the empty list at the end would prove
  // nothing.
  ASSERT_EQ(TrackObject(track)->ResponseCount(), 1u);
  response.reset();
  // Names no handle, so it goes to the pending request. There is nobody left to tell, yet the
  // wrapper must go, or it would stay until the proxy is torn down.
  ASSERT_TRUE(server->Command(R"(callback IAPResponse OperationResult {"values": [["error", 0]]})"));
  EXPECT_TRUE(TrackWaitUntil([this] { return TrackObject(track)->ResponseCount() == 0; }));
  EXPECT_EQ(TrackObject(track)->Stub().response_count(), 0u);
}

TEST_P(DDPTrackProxyTest, AfterTheServerClosedEveryRequestAnswers14) {
  Open();
  ASSERT_TRUE(server->Command("disconnect"));
  // The command returns before the client has necessarily noticed the end. Without this wait the
  // requests below could race with it.
  ASSERT_TRUE(TrackWaitUntil([this] { return TrackObject(track)->Stub().connection_ended(); }));
  char buffer[8];
  size_t got = 0;
  EXPECT_EQ(track->Read(buffer, sizeof buffer, &got), DAXERR_CANCELLED);
  EXPECT_EQ(track->AttachTrack(), DAXERR_CANCELLED);
  DaxIAPPlayStatus status;
  EXPECT_EQ(track->ReadPlayStatus(&status), DAXERR_CANCELLED);
  IDaxPool* pool = nullptr;
  EXPECT_EQ(track->ReadPool(&pool), DAXERR_CANCELLED);
  // A failed ReadPool leaves the pointer null, so there is nothing to release.
  EXPECT_EQ(pool, nullptr);
  DaxMedia media;
  EXPECT_EQ(track->ReadFormat(&media), DAXERR_CANCELLED);
  DaxSharedRef<TrackTestResponse> response = TrackResponse();
  track->SetSpeed(1000, DaxIAPResponseRef(response));
  // An asynchronous request made after the end has no server to complete it, so the proxy must
  // complete it itself or its caller would wait for good.
  EXPECT_EQ(response->Wait(), static_cast<int32_t>(DAXERR_CANCELLED));
  EXPECT_TRUE(TrackWaitUntil([this] { return TrackObject(track)->ResponseCount() == 0; }));
  EXPECT_EQ(response->Results().size(), 1u);
}

// Eight callers with reads and asynchronous requests while the serving
// process answers questions, then the last release in the middle of it.
TEST_P(DDPTrackProxyTest, CallersAndServerTrafficThenTeardownInTheMiddle) {
  Open();
  // Eight bytes, the size of the callers' buffers, so each read is a full one.
  ASSERT_TRUE(server->Command(R"(rule Read 0 [["binary", "0102030405060708"], ["u64", 8]])"));
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  std::vector<DaxSharedRef<TrackTestResponse>> responses(8);
  for (int i = 0; i < 8; ++i) {
    responses[i] = TrackResponse();
    // The index is captured by value because the loop changes it while the thread runs; everything
    // else is shared by reference and must outlive the join.
    callers.emplace_back([&, i] {
      char buffer[8];
      while (!stop.load()) {
        size_t got = 0;
        VelmoraError err = track->Read(buffer, sizeof buffer, &got);
        EXPECT_TRUE(err == DAX_OK || err == DAXERR_CANCELLED) << err;
        // Half of the callers also send an asynchronous request and drop its response at once, so
        // outcomes and questions keep meeting responses that are gone.
        if (i % 2) {
          DaxSharedRef<TrackTestResponse> r = TrackResponse();
          track->SetSpeed(1000, DaxIAPResponseRef(r));
        }
        calls.fetch_add(1);
      }
    });
  }
  // The questions come from this thread, which also reads what the server
  // prints (it would stop answering with its output unread).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Keeps asking until 200 rounds are done, which makes sure that the two kinds of traffic really
  // overlapped. The deadline stops it if the callers are stuck.
  while (calls.load() < 200 && std::chrono::steady_clock::now() < until)
    ASSERT_TRUE(server->Command("callback IAPResponse IsCanceled"));
  EXPECT_GE(calls.load(), 200);
  // The last release of a proxy whose callers have gone; the transport of
  // the other proxy below ends while its callers are inside requests.
  stop.store(true);
  // The callers use the track without a reference of their own, so they must be finished before it
  // is released.
  for (std::thread& t : callers) t.join();
  track->Release();
  // Keeps TearDown from releasing it a second time.
  track = nullptr;

  VelmoraError err = 0;
  // A fresh connection to the same server, which must still accept one after the first proxy went
  // away amid traffic.
  IDaxVfsIAPTrack* second = TrackMake(TrackUrl(*server), &err);
  ASSERT_EQ(err, DAX_OK);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buffer[8];
    while (!done.load()) {
      size_t got = 0;
      VelmoraError e = second->Read(buffer, sizeof buffer, &got);
      if (e == DAXERR_CANCELLED) break;
    }
  });
  ASSERT_TRUE(server->Command("disconnect"));
  // Joined before done is set, so the reader can finish only by getting DAXERR_CANCELLED. A
  // request left hanging by the disconnect would block here.
  reader.join();
  done.store(true);
  second->Release();
}

// Runs the parameterised tests over a Unix socket and over TCP, with the socket kind in the test
// name.
INSTANTIATE_TEST_SUITE_P(Sockets, DDPTrackProxyTest,
                         testing::Values(DDPIAPServerProcess::kUnix, DDPIAPServerProcess::kTcp),
                         DDPIAPServerProcess::WhereName<testing::TestParamInfo<DDPIAPServerProcess::Where>>);

}  // namespace
