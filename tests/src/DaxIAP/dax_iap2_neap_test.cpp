// The native External Accessory sessions over the transport's data ports,
// with the fake Apple device as a process bringing the ports on- and
// offline and echoing their bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAP2NEAP.h"
#include "DaxMetaNames.h"
#include "DaxString.h"
#include "eventually.h"
#include "fake_apple_process.h"
#include "log_capture.h"
#include "transport/DaxIAPTransport.h"

namespace {

using dax_iap_test::Eventually;
using dax_iap_test::LogCapture;

/// The iAP2 device as the sessions see it: counts the notifications.
class CountingOwner : public IDaxIAP2NEAPOwner {
 public:
  VelmoraError OnNativeEAPSessionActivity() override {
    ++calls;
    return DAX_OK;
  }
  // Atomic because notifications arrive while the test thread polls the count in Port.
  std::atomic<int> calls{0};
};

// pool_index is where the entries are written, while dataport is the number that the session calls
// and the pid in the listing use. They are equal in kProtocols only because the HID port takes
// data port 0.
struct Protocol {
  uint32_t pool_index;
  const char* bundle;
  uint32_t dataport;  ///< CTLI_DATAPORT_INDEX
  int watch;          ///< -1: no watch entry (watched)
};

/// An identification pool with native protocols as the device writes them.
IDaxPool* PoolWith(const std::vector<Protocol>& protocols) {
  // The pool goes to the caller with its reference. The fixture releases its own in TearDown, and
  // the table test releases one for each row.
  IDaxPool* pool = nullptr;
  EXPECT_EQ(DaxCreatePool(&pool), DAX_OK);
  for (const Protocol& p : protocols) {
    pool->AddUint32(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, p.pool_index, 1);
    pool->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, p.pool_index, p.bundle);
    pool->AddUint32(DAXMETANAME_CTLI_DATAPORT_INDEX, p.pool_index, p.dataport);
    // -1 leaves the entry out, which counts as watched, and 0 writes an explicit unwatched.
    // Without the check, -1 would be written as 0xFFFFFFFF and the case of a missing entry would
    // go untested.
    if (p.watch >= 0) pool->AddUint32(DAXMETANAME_IAP_EAP_WATCH_NATIVE_SESSION, p.pool_index, static_cast<uint32_t>(p.watch));
  }
  return pool;
}

/// Two watched protocols around an unwatched one, behind a HID port:
/// data ports 0 "nhid:2", 1 "neap:one", 2 "pneap:quiet", 3 "neap:two".
const std::vector<Protocol> kProtocols = {
    {1, "com.example.one", 1, -1}, {2, "com.example.quiet", 2, 0}, {3, "com.example.two", 3, 1}};
// The position in this list is the data port number: "nhid:2" takes 0, so the first native
// protocol is 1. It has to stay in step with the dataport values in kProtocols.
const char kDataPorts[] = "nhid:2,neap:com.example.one,pneap:com.example.quiet,neap:com.example.two";

/// One browse entry of the listing.
struct Entry {
  std::string path, name;
  uint32_t status, type;
};

std::vector<Entry> List(DaxIAP2NEAP& neap, const char* device_url) {
  IDaxPool* pool = nullptr;
  EXPECT_EQ(DaxCreatePool(&pool), DAX_OK);
  uint32_t index = 0;
  // ListSessions counts index up by one for each entry it writes, so the entries sit at 1 to
  // index, and an index still at 0 means an empty listing.
  neap.ListSessions(pool, &index, device_url);
  std::vector<Entry> entries;
  for (uint32_t i = 1; i <= index; ++i) {
    Entry e{"", "", 99, 0};
    DaxString text;
    pool->GetString(DAXMETANAME_VFS_PATH, 0, i, &text);
    e.path = text.c_str();
    pool->GetString(DAXMETANAME_VFS_NAME, 0, i, &text);
    e.name = text.c_str();
    pool->GetUint32(DAXMETANAME_VFS_IAP2_NATIVE_EAP_SESSION_STATUS, 0, i, &e.status);
    pool->GetUint32(DAXMETANAME_VFS_TYPE, 0, i, &e.type);
    entries.push_back(e);
  }
  pool->Release();
  return entries;
}

class NativeSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.reset(new FakeAppleProcess({}, false, true));
    ASSERT_TRUE(fake->Ready());
    options = fake->TransportOptions();
    params.url = "bluetooth://00:1B:DC:0F:AA:01";
    // params keeps only the pointer, so options is a member of the fixture: it must stay unchanged
    // as long as a transport may be created from params, which the table test does again for each
    // row.
    params.options = options.c_str();
    params.dataports = kDataPorts;
    ASSERT_EQ(transport.Create(&params, nullptr), DAX_OK);
    pool = PoolWith(kProtocols);
  }
  void TearDown() override {
    // The abort comes first because it ends the select in which the watcher waits; only then can
    // the sessions be torn down without blocking. The transport goes after the sessions that use
    // it, and the pool last.
    transport.Abort();
    neap.reset();
    transport.Delete();
    if (pool) pool->Release();
  }
  /// Creates the sessions and waits until the watcher waits for ports.
  void StartWatching() {
    neap.reset(new DaxIAP2NEAP);
    ASSERT_EQ(neap->Create(&transport, pool, &owner), DAX_OK);
    // Create can return before the watcher has reached its wait, so the state is polled and not
    // read once.
    ASSERT_TRUE(Eventually([&] { return neap->GetState() == DaxIAP2NEAP::kWatching; }));
  }
  /// Brings port online or offline at the fake and waits for the watcher.
  void Port(const std::string& command) {
    // Taken before the command, so that a notification which arrives at once still counts as new.
    int before = owner.calls;
    ASSERT_TRUE(fake->Command(command));
    ASSERT_TRUE(Eventually([&] { return owner.calls > before; })) << command;
  }
  std::vector<uint32_t> Statuses() {
    std::vector<uint32_t> statuses;
    // Follows the listing, which ends at the first unwatched session. With kProtocols that leaves
    // one value, the status of port 1; port 3 does not appear here even when it is online.
    for (const Entry& e : List(*neap, "dev1")) statuses.push_back(e.status);
    return statuses;
  }

  std::unique_ptr<FakeAppleProcess> fake;
  std::string options;
  ctli_create_params params{};
  DaxIAPTransport transport;
  IDaxPool* pool = nullptr;
  CountingOwner owner;
  std::unique_ptr<DaxIAP2NEAP> neap;
};

TEST_F(NativeSessionsTest, ListingStopsAtTheFirstUnwatchedSessionAndShowsTheStatus) {
  StartWatching();
  std::vector<Entry> entries = List(*neap, "bluetooth://00:1B:DC:0F:AA:01");
  ASSERT_EQ(entries.size(), 1u) << "the unwatched port 2 ends the listing before port 3";
  EXPECT_EQ(entries[0].path, "iapneap://bluetooth://00:1B:DC:0F:AA:01?pid=1");
  EXPECT_EQ(entries[0].name, "com.example.one");
  EXPECT_EQ(entries[0].status, 0u);
  EXPECT_EQ(entries[0].type, 0x34A40062u);
  Port("online 1 echo");
  EXPECT_EQ(Statuses(), std::vector<uint32_t>{1});
  // Without a device URL the part between the scheme and the query is empty, and the session can
  // still be told by its pid.
  EXPECT_EQ(List(*neap, nullptr)[0].path, "iapneap://?pid=1");

  struct Case {
    uint32_t port;
    VelmoraError attach;
  } cases[] = {{2, DAXERR_NOT_AVAILABLE},  // not watched
               {3, DAXERR_NOT_AVAILABLE},  // offline
               {9, DAXERR_INVALID_ARG},    // no such session
               {1, DAX_OK},
               {1, DAXERR_NOT_AVAILABLE}};  // attached already
  // The rows depend on their order: the fourth attaches port 1, and that is why the fifth is
  // refused. An unknown port is told apart from one that exists but cannot be attached now.
  for (const Case& c : cases) EXPECT_EQ(neap->AttachSession(c.port), c.attach) << "port " << c.port;
  // Attaching does not alter the listed status: an online session shows 1 whether or not an
  // application holds it.
  EXPECT_EQ(Statuses(), std::vector<uint32_t>{1});
}

TEST_F(NativeSessionsTest, AnAttachedSessionMovesAMebibyteEachWayAndCancelStopsItUntilEnable) {
  StartWatching();
  // Port 3 can be attached although the listing stops before it, since being watched and online is
  // what counts.
  Port("online 3 echo");
  ASSERT_EQ(neap->AttachSession(3), DAX_OK);
  std::vector<uint8_t> sent(1 << 20), received;
  // The shifted term moves the pattern on by one every 2048 bytes. i = 0 gives 0 and i = 2048
  // gives 1, where i * 13 alone would give 0 again, so blocks that are swapped or repeated do not
  // compare equal.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
  // Sends from a thread of its own because the echo returns while the mebibyte is still going out;
  // one thread that sent everything before receiving could stall with both directions full.
  std::thread writer([&] {
    size_t done = 0;
    while (done < sent.size()) {
      size_t n = 0;
      ASSERT_EQ(neap->Send(3, sent.data() + done, sent.size() - done, &n), DAX_OK);
      // A send may take fewer bytes than offered, so the next one starts behind those taken.
      done += n;
    }
  });
  std::vector<uint8_t> buffer(65536);
  while (received.size() < sent.size()) {
    size_t n = 0;
    ASSERT_EQ(neap->Recv(3, buffer.data(), buffer.size(), &n), DAX_OK);
    received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
  }
  writer.join();
  EXPECT_TRUE(received == sent);

  // Cancel ends a receive under way, and every transfer until Enable.
  std::atomic<VelmoraError> pending{-1};
  std::thread reader([&] {
    size_t n = 0;
    pending = neap->Recv(3, buffer.data(), buffer.size(), &n);
  });
  // Gives the reader time to be inside Recv. Should it get there late, the result is the same,
  // since a cancelled session also refuses transfers that start after the Cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(neap->Cancel(3), DAX_OK);
  reader.join();
  EXPECT_EQ(pending.load(), DAXERR_CANCELLED);
  size_t n = 0;
  EXPECT_EQ(neap->Send(3, sent.data(), 4, &n), DAXERR_CANCELLED);
  // Cancel and Enable alternate: a second Cancel, like a second Enable below, finds nothing to
  // change and is refused.
  EXPECT_EQ(neap->Cancel(3), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(neap->Enable(3), DAX_OK);
  EXPECT_EQ(neap->Enable(3), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(neap->Send(3, sent.data(), 4, &n), DAX_OK);
  EXPECT_EQ(neap->Recv(3, buffer.data(), buffer.size(), &n), DAX_OK);

  // A cancelled session is enabled again by its detach.
  EXPECT_EQ(neap->Cancel(3), DAX_OK);
  EXPECT_EQ(neap->DetachSession(3), DAX_OK);
  EXPECT_EQ(neap->DetachSession(3), DAXERR_NOT_AVAILABLE);
  ASSERT_EQ(neap->AttachSession(3), DAX_OK);
  EXPECT_EQ(neap->Send(3, sent.data(), 4, &n), DAX_OK);
  ASSERT_TRUE(fake->Command("offline 3"));
  // The fake counted the mebibyte and two sends of 4 bytes, one after Enable and one after the new
  // attachment: 1048576 + 8 = 1048584. The send refused while cancelled must not have reached it.
  EXPECT_EQ(FakeAppleProcess::Field(fake->WaitEvent("dataport_offline"), "received"),
            std::to_string(sent.size() + 8));
}

TEST_F(NativeSessionsTest, APortGoingOfflineWhileAttachedEndsItsTransfersUntilDetach) {
  StartWatching();
  Port("online 1 sink");
  ASSERT_EQ(neap->AttachSession(1), DAX_OK);
  std::atomic<VelmoraError> pending{-1};
  std::thread reader([&] {
    uint8_t buffer[16];
    size_t n = 0;
    pending = neap->Recv(1, buffer, sizeof buffer, &n);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  LogCapture log;
  Port("offline 1");
  reader.join();
  // Only a failure is required here, because the error a pending receive ends with is left open.
  // The transfers started later, below, have a fixed result.
  EXPECT_NE(pending.load(), DAX_OK);
  EXPECT_EQ(log.Count("session 1 state changed: Online -> Offline"), 1u);
  EXPECT_EQ(log.Count("DataPort_Cancel(1)"), 1u) << "the transport's pending transfers end once";
  EXPECT_EQ(Statuses(), std::vector<uint32_t>{0}) << "state 3 lists as 0";
  uint8_t byte = 0;
  size_t n = 0;
  EXPECT_EQ(neap->Send(1, &byte, 1, &n), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(neap->Recv(1, &byte, 1, &n), DAXERR_NOT_AVAILABLE);
  // Online again before the detach: state 4, listed as 2.
  Port("online 1 echo");
  EXPECT_EQ(Statuses(), std::vector<uint32_t>{2});
  EXPECT_EQ(log.Count("new native EAP session started but old session has not yet been closed!"), 1u);
  // The port is online again, so the detach takes the listed status from 2 to 1 and the session
  // can be attached at once.
  EXPECT_EQ(neap->DetachSession(1), DAX_OK);
  EXPECT_EQ(Statuses(), std::vector<uint32_t>{1});
  EXPECT_EQ(log.Count("DataPort_Enable(1)"), 0u) << "only a session cancelled through Cancel is enabled again";
  ASSERT_EQ(neap->AttachSession(1), DAX_OK);
  EXPECT_EQ(neap->Send(1, &byte, 1, &n), DAX_OK) << "the new connection carries bytes";
  // Offline and detached: back to 0 directly.
  Port("offline 1");
  // One for each time the port went offline while attached; coming online and detaching in between
  // added none.
  EXPECT_EQ(log.Count("DataPort_Cancel(1)"), 2u);
  EXPECT_EQ(neap->DetachSession(1), DAX_OK);
  EXPECT_EQ(Statuses(), std::vector<uint32_t>{0});
  EXPECT_EQ(log.Count("DataPort_Enable(1)"), 0u);
  EXPECT_EQ(neap->AttachSession(1), DAXERR_NOT_AVAILABLE);
}

TEST_F(NativeSessionsTest, PoolsWithoutWatchedSessionsOrWithADuplicatePort) {
  struct Case {
    const char* name;
    std::vector<Protocol> protocols;
    VelmoraError create;
    uint32_t state;
  } cases[] = {
      {"no native protocol", {}, DAX_OK, DaxIAP2NEAP::kUnavailable},
      {"only unwatched", {{1, "com.example.quiet", 2, 0}}, DAX_OK, DaxIAP2NEAP::kUnavailable},
      {"duplicate data-port index", {{1, "com.example.one", 1, -1}, {2, "com.example.again", 1, -1}},
       DAXERR_INVALID_ARG, DaxIAP2NEAP::kCreated},
      {"one watched protocol", {{1, "com.example.one", 1, -1}}, DAX_OK, DaxIAP2NEAP::kWatching},
  };
  // A pool without a watched session is no error: Create succeeds and the state is kUnavailable. A
  // duplicate data port makes Create fail and leaves kCreated. Both refuse attachments and
  // transfers and list nothing.
  for (const Case& c : cases) {
    IDaxPool* p = PoolWith(c.protocols);
    DaxIAP2NEAP sessions;
    EXPECT_EQ(sessions.Create(&transport, p, &owner), c.create) << c.name;
    // The watcher reaches kWatching in its own time, so that state is waited for. The other states
    // are settled when Create returns and can be compared at once.
    if (c.state == DaxIAP2NEAP::kWatching) {
      EXPECT_TRUE(Eventually([&] { return sessions.GetState() == DaxIAP2NEAP::kWatching; })) << c.name;
    } else {
      EXPECT_EQ(sessions.GetState(), c.state) << c.name;
      EXPECT_EQ(sessions.AttachSession(1), DAXERR_NOT_AVAILABLE) << c.name;
      uint8_t byte;
      size_t n;
      EXPECT_EQ(sessions.Send(1, &byte, 1, &n), DAXERR_NOT_AVAILABLE) << c.name;
      EXPECT_TRUE(List(sessions, "dev1").empty()) << c.name;
    }
    // The abort has to precede Delete, or the row with a running watcher would keep Delete
    // waiting. The pool is released only after the sessions that were given it.
    transport.Abort();
    sessions.Delete();
    p->Release();
    // The aborted transport ends every later select: a new one per case.
    transport.Delete();
    ASSERT_EQ(transport.Create(&params, nullptr), DAX_OK);
  }
  // A null pool is accepted like one without native protocols.
  EXPECT_EQ(DaxIAP2NEAP().Create(&transport, nullptr, &owner), DAX_OK);
}

TEST_F(NativeSessionsTest, DeleteWhileTheWatcherWaitsReturnsOnceTheTransportIsAborted) {
  StartWatching();
  LogCapture log;
  auto before = std::chrono::steady_clock::now();
  transport.Abort();
  neap->Delete();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_EQ(neap->GetState(), DaxIAP2NEAP::kStopped);
  EXPECT_EQ(log.Count("native EAP select returned 14"), 1u);
  // A repeated Delete only logs a line, so an explicit Delete may be followed by the fixture's own
  // clean-up.
  neap->Delete();
  EXPECT_EQ(log.Count("Delete() redundant"), 1u);
  EXPECT_EQ(neap->AttachSession(1), DAXERR_NOT_AVAILABLE);
}

TEST_F(NativeSessionsTest, ApplicationsAndTheWatcherUseTheSessionsAtOnce) {
  StartWatching();
  std::atomic<bool> stop{false};
  std::vector<std::thread> apps;
  for (uint32_t port : {1u, 3u}) {
    apps.emplace_back([&, port] {
      uint8_t data[64] = {};
      while (!stop) {
        // Attaching succeeds only while the port is online. The results that follow are dropped
        // because the port may go offline between two calls; the detach still runs each time, so
        // that no attachment is left to block the next round.
        if (neap->AttachSession(port) == DAX_OK) {
          size_t n = 0;
          neap->Send(port, data, sizeof data, &n);
          neap->Cancel(port);
          neap->Enable(port);
          neap->DetachSession(port);
        }
        List(*neap, "dev1");
      }
    });
  }
  // Each Port call returns only after the watcher has reported the change, so the on- and offline
  // steps cannot overtake one another while the applications keep calling.
  for (int i = 0; i < 10; ++i) {
    Port("online 1 sink");
    Port("online 3 sink");
    Port("offline 1");
    Port("offline 3");
  }
  stop = true;
  // The applications are joined before the abort and Delete, so none of them is inside a session
  // call when the sessions go.
  for (std::thread& t : apps) t.join();
  // A disconnection while the watcher waits.
  transport.Abort();
  neap->Delete();
}

}  // namespace
