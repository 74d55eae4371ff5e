// The MTP device object against the fake MTP device as a process: creation,
// the opening exchange (once, cancelled, refused), capabilities and the
// device list's flags, browsing (device root, storages, folder pages with
// the handle cache, ranges, zombies), types, single items, path
// resolution, reading, change notifications and the teardown.

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxClock.h"
#include "DaxMTPDevice.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "IDaxBlob.h"
#include "IDaxOptions.h"
#include "IDaxPool.h"
#include "fake_mtp_process.h"

// Each test runs the device object in this process against a separate fake MTP process that serves
// a temporary directory as storage "Card". The usual path is StartFake, which points the USB
// directory option at the fake, then Make, then AttachVfs and Connect, after which requests go
// through the interface with the address of an int as the requester. Results are checked from two
// sides: the codes and pool entries the device returns, and the operation codes the fake reports
// as transactions. Reading those reports uses them up, so draining them sets the starting point
// for the next count. The event tests also replace the monotonic clock, so that notification
// delays pass only when the test moves the time on.
extern "C" VelmoraError DaxCreateVfsMTPDevice(void** out, DaxClassAttributes& attributes);

namespace {

// 65537 in decimal, which is how it appears in URLs (mtp_storid=65537) and in the fake's add and
// store-remove commands.
constexpr uint32_t kDevStorage = 0x00010001;
// The fake's walk of the tree below: sorted bytewise, breadth first.
constexpr uint32_t kDevEmpty = 1, kDevMusic = 2, kDevSong = 3, kDevFirstTrack = 4;
// Track n is named t plus n in three digits, has handle kDevFirstTrack + n and holds 100 + n
// bytes: t003.mp3 is handle 7 with 103 bytes. The tree therefore uses handles 1 to 103, and an
// object added later starts at 104.
constexpr int kDevTracks = 100;
// An upper limit for waits, not a delay: the waits end as soon as their condition holds. The
// polling loops use it as a number of rounds with a sleep of 1 ms in each.
constexpr int kDevWaitMs = 20000;

// An event sink that records what it is fired, with the test clock's time.
class RecordingSink final : public IDaxEventSink {
 public:
  // Only counts. The sinks live on the test's stack, so a count of zero deletes nothing; tests
  // read refs() to see that the device has given back what it took.
  int32_t AddRef() override { return ++m_refs; }
  int32_t Release() override { return --m_refs; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  // The three entry points differ only in the recorded word, so a test can tell which one the
  // device used; the tests that look at it expect "fire".
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override { return Add("event", event); }
  VelmoraError post(const DaxEvent* event) override { return Add("post", *event); }
  VelmoraError fire(const DaxEvent* event) override { return Add("fire", *event); }

  // One delivery. Only the first event parameter is kept, which carries the error number of error
  // events; ms is the reading of DaxMonotonicMs at delivery and so follows the test clock when one
  // is set.
  struct Heard {
    std::string how;
    uint32_t code;
    uint32_t param;
    uint64_t ms;
  };
  // Returns a copy once at least count deliveries have come, or whatever is there when the time
  // runs out. The result can be shorter or longer than count, so callers assert its size before
  // they index it.
  std::vector<Heard> WaitFor(size_t count, int ms = kDevWaitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_heard.size() >= count; });
    return m_heard;
  }
  // A snapshot without waiting. To show that a sink heard nothing, a test must first make sure by
  // other means that the firing pass has ended.
  std::vector<Heard> Heard_() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heard;
  }
  int refs() const { return m_refs; }

 private:
  // Runs on whichever thread the device fires from, hence the lock around the vector; the
  // notification wakes a test thread sitting in WaitFor.
  VelmoraError Add(const char* how, const DaxEvent& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heard.push_back({how, event.code, event.param[0], DaxMonotonicMs()});
    m_changed.notify_all();
    return DAX_OK;
  }
  // Atomic because AddRef and Release do not take m_mutex, while the device may call them from its
  // own thread as the test reads refs().
  std::atomic<int> m_refs{0};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Heard> m_heard;
};

// A pool with one reference, released with the holder.
struct Pool {
  Pool() { DaxCreatePool(&pool); }
  ~Pool() {
    if (pool) pool->Release();
  }
  std::string Str(const char* key, uint32_t index) {
    DaxString v;
    return pool->GetString(key, 0, index, &v) == DAX_OK ? v.c_str() : "<none>";
  }
  // The value is widened to 64 bits so that -1 can mean "missing" without meeting a real value:
  // 0xFFFFFFFF comes back as 4294967295, not as -1.
  int64_t U32(const char* key, uint32_t index) {
    uint32_t v = 0;
    return pool->GetUint32(key, 0, index, &v) == DAX_OK ? static_cast<int64_t>(v) : -1;
  }
  // Here the full unsigned range does not fit beside the -1 for "missing"; the sizes used in these
  // tests, at most 5 GiB, stay far below the limit.
  int64_t U64(const char* key, uint32_t index) {
    uint64_t v = 0;
    return pool->GetUint64(key, 0, index, &v) == DAX_OK ? static_cast<int64_t>(v) : -1;
  }
  IDaxPool* pool = nullptr;
};

std::string DevUrl(uint32_t storage, uint32_t handle, const std::string& extra = "",
                   const std::string& scheme = "mtp") {
  return scheme + "://1-2?mtp_storid=" + std::to_string(storage) + "&mtp_objid=" + std::to_string(handle) + extra;
}

// Each test gets its own fixture object, and with it its own fake and device, while the directory
// tree is shared by the suite. The derived event fixture inherits the static set-up, so its suite
// builds and removes a tree of its own.
class MtpDeviceTest : public testing::Test {
 protected:
  // Names and sizes are part of the contract with the tests. In byte order "Empty" and "Music"
  // come before "a.mp3", because capitals sort before small letters, which gives handles 1, 2 and
  // 3. Each track is filled with the last digit of its number, so the first byte read tells which
  // track answered. The pattern has to be a writable array, as mkdtemp fills in the X characters.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/mtp_device_tree_XXXXXX";
    s_tree = mkdtemp(pattern);
    mkdir((s_tree + "/Empty").c_str(), 0755);
    mkdir((s_tree + "/Music").c_str(), 0755);
    std::ofstream(s_tree + "/a.mp3") << std::string(1000, 'a');
    for (int i = 0; i < kDevTracks; ++i) {
      char name[32];
      snprintf(name, sizeof name, "/Music/t%03d.mp3", i);
      std::ofstream(s_tree + name) << std::string(static_cast<size_t>(100 + i), static_cast<char>('0' + i % 10));
    }
  }
  static void TearDownTestSuite() {
    if (system(("rm -rf '" + s_tree + "'").c_str()) != 0) {
    }
  }
  // The device goes first, while the fake is still running, since m_fake is destroyed only with
  // the fixture. The options belong to the global class factory and outlive the test, so the
  // device list has to be taken back here or the next test would start with it. The clock is reset
  // last, when the device has been released.
  void TearDown() override {
    if (m_device) {
      m_device->Release();
      m_device = nullptr;
    }
    if (!m_listFile.empty()) {
      g_class_factory.Options()->SetOption(DAXOPTION_MTP_DEVICE_LIST, "");
      remove(m_listFile.c_str());
    }
    DaxSetMonotonicSource(nullptr);
  }
  // The caller's options stand before the "Card" storage on the fake's command line. When a fake
  // from an earlier round is still held, the new process is started before reset drops the old
  // one. An ASSERT that fails in a helper like this leaves only the helper, not the test that
  // called it.
  void StartFake(std::vector<std::string> options = {}) {
    options.insert(options.end(), {"--storage", "Card=" + s_tree});
    m_fake.reset(new FakeMtpProcess(options));
    ASSERT_TRUE(m_fake->Ready());
    ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_USB_DEVICE_DIR, m_fake->UsbDir().c_str()), DAX_OK);
  }
  // A device list naming the fake with flags and time-outs.
  void DeviceList(const std::string& line) {
    // The file lives in the fake's USB directory, so StartFake must have run. Tests call this
    // before Make, so that the option is already set when the device is created. A non-empty
    // m_listFile is also what tells TearDown to clean up.
    m_listFile = m_fake->UsbDir() + "/devices.list";
    std::ofstream(m_listFile) << "1d6b:0104 " << line << "\n";
    ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_MTP_DEVICE_LIST, m_listFile.c_str()), DAX_OK);
  }
  // Overwrites m_device without releasing it, so a test that creates several devices must Release
  // the previous one first. The static_cast from void* relies on the factory having stored an
  // IDaxMTPDevice pointer; out starts as null so that a refused creation does not leave a stray
  // value in m_device.
  VelmoraError Make(const char* url = "mtp://1-2") {
    DaxClassAttributes attributes = {};
    attributes.iid = kDaxMTPDeviceIid;
    attributes.url = url;
    void* out = nullptr;
    VelmoraError e = DaxCreateVfsMTPDevice(&out, attributes);
    m_device = static_cast<IDaxMTPDevice*>(out);
    return e;
  }
  // Ends by draining the traffic, so the transactions of the opening exchange do not show up in a
  // test's counts. Tests that look at the exchange itself, or that need a rule in place before it,
  // call StartFake, Make and Connect themselves.
  void Connected(std::vector<std::string> options = {}) {
    StartFake(options);
    ASSERT_EQ(Make(), DAX_OK);
    ASSERT_EQ(m_device->AttachVfs(&m_requester), DAX_OK);
    ASSERT_EQ(m_device->Connect(&m_requester), DAX_OK);
    TrafficSoFar();
  }
  // Gives access to methods the tests call on the class itself, such as GetState, GetTimeouts,
  // ProcessedSignals and OnDeviceError. It needs a device created by Make.
  DaxMTPDevice* Device() { return static_cast<DaxMTPDevice*>(m_device); }
  // Operation codes the fake answered until the one of lastCode.
  std::vector<uint32_t> TrafficUntil(uint32_t lastCode) {
    // The codes are in the order reported and include lastCode when it came. On a time-out
    // WaitEvent gives an empty line, and the codes gathered until then are returned without
    // lastCode.
    std::vector<uint32_t> codes;
    for (;;) {
      std::string line = m_fake->WaitEvent("transaction", kDevWaitMs);
      if (line.empty()) return codes;
      codes.push_back(static_cast<uint32_t>(std::stoul(FakeMtpProcess::Field(line, "operation"))));
      if (codes.back() == lastCode) return codes;
    }
  }
  // Everything the fake reported so far: a read of one byte at an offset no
  // test reads from marks the end.
  std::vector<uint32_t> TrafficSoFar() {
    // Offset 999 is the last byte of the 1000 bytes of a.mp3, so the marker read succeeds. It goes
    // out under m_marker, a requester no test cancels or blocks, so it gets through even when
    // m_requester is refused. The device must be connected and support partial reads.
    uint32_t handle = kDevSong, got = 0;
    uint8_t byte = 0;
    EXPECT_EQ(m_device->Read(kDevStorage, &handle, nullptr, &byte, 999, 1, &got, &m_marker), DAX_OK);
    std::vector<uint32_t> codes;
    for (;;) {
      std::string line = m_fake->WaitEvent("transaction", kDevWaitMs);
      if (line.empty()) return codes;
      uint32_t code = static_cast<uint32_t>(std::stoul(FakeMtpProcess::Field(line, "operation")));
      // The parameters are handle 3, offset 999 and length 1; comparing them separates the marker
      // from a test's own partial reads, which use the same operation 0x101B. The marker itself is
      // left out of the result.
      if (code == 0x101B && line.find("\"parameters\": [3, 999, 1]") != std::string::npos) return codes;
      codes.push_back(code);
    }
  }
  static int Count(const std::vector<uint32_t>& codes, uint32_t code) {
    int n = 0;
    for (uint32_t c : codes) n += c == code;
    return n;
  }

  static std::string s_tree;
  std::unique_ptr<FakeMtpProcess> m_fake;
  IDaxMTPDevice* m_device = nullptr;
  // These three ints serve only through their addresses, as identities of requesters; their values
  // are not used.
  int m_requester = 0;
  int m_other = 0;
  int m_marker = 0;
  // Empty as long as no device list is set; TearDown and the rounds of the partial-read test go by
  // that.
  std::string m_listFile;
};

std::string MtpDeviceTest::s_tree;

TEST_F(MtpDeviceTest, CreationAndInterfaces) {
  StartFake();
  // Both refused calls come before the successful one, because Make replaces m_device each time. A
  // well-formed URL for an absent device and an empty URL are told apart by their error codes.
  EXPECT_EQ(Make("mtp://9-9"), DAXERR_NOT_CONNECTED) << "no device at that path";
  EXPECT_EQ(Make(""), DAXERR_INVALID_ARG);
  ASSERT_EQ(Make(), DAX_OK);
  ASSERT_NE(m_device, nullptr);
  EXPECT_EQ(m_device->QueryInterface(nullptr, kDaxMTPDeviceIid), DAXERR_INVALID_ARG);
  // The array has an address of its own, so the query shows that equal letters alone do not get
  // the interface: the id has to be the shared constant.
  const char copy[] = "IDaxMTPDevice";
  void* out = nullptr;
  EXPECT_NE(m_device->QueryInterface(&out, copy), DAX_OK) << "a copy of the id goes to the base";
  EXPECT_EQ(m_device->QueryInterface(&out, IDaxDevice::iid), DAX_OK);
  // A successful query hands out a further reference. It is given back here so that the Release in
  // TearDown is the last one.
  static_cast<IDaxDevice*>(out)->Release();
  EXPECT_EQ(Device()->GetState(), DaxMTPDevice::eIdle);
}

TEST_F(MtpDeviceTest, ConcurrentConnectsRunOneExchange) {
  StartFake();
  // 4098 is 0x1002, OpenSession. Holding its answer for 200 ms makes the two Connect calls
  // overlap, so that the second meets an exchange that is still running.
  ASSERT_TRUE(m_fake->Command(R"(rule {"operation": 4098, "occurrence": 1, "delay_ms": 200})"));
  ASSERT_EQ(Make(), DAX_OK);
  std::atomic<int> results[2] = {{-1}, {-1}};
  std::thread a([&] { results[0] = m_device->Connect(&m_requester); });
  std::thread b([&] { results[1] = m_device->Connect(&m_other); });
  a.join();
  b.join();
  EXPECT_EQ(results[0].load(), DAX_OK);
  EXPECT_EQ(results[1].load(), DAX_OK);
  // Connected() was not used, so these counts reach back to the creation of the device. A count of
  // 2 would mean that the second Connect ran an exchange of its own instead of waiting for the
  // first.
  std::vector<uint32_t> codes = TrafficSoFar();
  EXPECT_EQ(Count(codes, 0x1002), 1) << "one OpenSession";
  EXPECT_EQ(Count(codes, 0x1001), 1) << "one GetDeviceInfo";
  EXPECT_EQ(Count(codes, 0x9801), 1) << "the supported properties of undefined objects";
  EXPECT_EQ(Count(codes, 0x1015), 1) << "the friendly name";
  EXPECT_TRUE(m_device->IsPartialReadSupported());
  EXPECT_EQ(Device()->GetState(), DaxMTPDevice::eConnected);
}

TEST_F(MtpDeviceTest, ACancelledWaitingConnectReturnsAtOnceAndConnectsAfterEnable) {
  StartFake();
  // The exchange's last step waits (with the device mutex released) for
  // 2 s: the second requester comes while the exchange runs.
  ASSERT_TRUE(m_fake->Command(R"(rule {"operation": 38913, "occurrence": 1, "delay_ms": 2000})"));
  ASSERT_EQ(Make(), DAX_OK);
  std::atomic<int> first(-1);
  std::thread a([&] { first = m_device->Connect(&m_requester); });
  // The fake reports "delaying" once it holds the answer back. Only then is the state certain to
  // be eConnecting, and only then is the second Connect sure to find the exchange running.
  ASSERT_FALSE(m_fake->WaitEvent("delaying").empty());
  EXPECT_EQ(Device()->GetState(), DaxMTPDevice::eConnecting);
  std::atomic<int> second(-1);
  std::thread b([&] { second = m_device->Connect(&m_other); });
  // Thread b may not have reached Connect yet. That does not matter, because the mark stays on the
  // requester: a Connect that comes after the Cancel is refused just like one already waiting.
  ASSERT_EQ(m_device->Cancel(&m_other), DAX_OK);
  b.join();
  EXPECT_EQ(second.load(), DAXERR_CANCELLED);
  EXPECT_EQ(m_device->Connect(&m_other), DAXERR_CANCELLED) << "still marked";
  a.join();
  EXPECT_EQ(first.load(), DAX_OK);
  // The mark belongs to the requester and not to the connection: the device is connected by now,
  // yet m_other is refused until Enable. The lines after this show that DetachVfs lifts a fresh
  // mark in the same way.
  m_device->Enable(&m_other);
  EXPECT_EQ(m_device->Connect(&m_other), DAX_OK);
  ASSERT_EQ(m_device->Cancel(&m_other), DAX_OK);
  m_device->DetachVfs(&m_other);
  EXPECT_EQ(m_device->Connect(&m_other), DAX_OK) << "detaching lifts the mark too";
}

TEST_F(MtpDeviceTest, ARefusedStepOfTheExchangeLeavesTheDeviceIdleForANewTry) {
  // One row for each step that may fail. OpenSession needs two refusals because a single one would
  // be made good by the engine's own second try, and Connect would then succeed.
  struct Case {
    const char* step;
    uint32_t operation;
    int refusals;  // an open is tried twice by the transaction engine
  };
  const Case cases[] = {
      {"OpenSession", 0x1002, 2}, {"GetDeviceInfo", 0x1001, 1}, {"GetObjectPropsSupported", 0x9801, 1}};
  for (const Case& c : cases) {
    StartFake();
    // 0x2002: general error, for the first exchange only.
    for (int occurrence = 1; occurrence <= c.refusals; ++occurrence)
      ASSERT_TRUE(m_fake->Command("rule {\"operation\": " + std::to_string(c.operation) +
                                  ", \"occurrence\": " + std::to_string(occurrence) + ", \"response\": 8194}"));
    ASSERT_EQ(Make(), DAX_OK) << c.step;
    EXPECT_NE(m_device->Connect(&m_requester), DAX_OK) << c.step;
    EXPECT_EQ(Device()->GetState(), DaxMTPDevice::eIdle) << c.step;
    // The rules name occurrences that have been used up by now, so the same device object can
    // complete the exchange. This shows that the failure left neither a stuck state nor a dead
    // link behind.
    EXPECT_EQ(m_device->Connect(&m_requester), DAX_OK) << c.step << ": a new exchange";
    // Each round makes a new device, and Make would otherwise overwrite this pointer and lose the
    // reference.
    m_device->Release();
    m_device = nullptr;
  }
}

// The device leaves in the middle of the exchange, so the fresh link for the
// next try cannot be made at once; when it is back, the next Connect makes
// the link and runs the exchange again.
TEST_F(MtpDeviceTest, AConnectAfterAFailedExchangeWhoseLinkCouldNotBeRenewedTriesAgain) {
  StartFake();
  // 4097 is 0x1001, GetDeviceInfo. Its answer is held for 300 ms so that the unplug arrives while
  // Connect is still waiting for it.
  ASSERT_TRUE(m_fake->Command(R"(rule {"operation": 4097, "occurrence": 1, "delay_ms": 300})"));
  ASSERT_EQ(Make(), DAX_OK);
  std::atomic<int> first(-1);
  std::thread connecting([&] { first = m_device->Connect(&m_requester); });
  ASSERT_FALSE(m_fake->WaitEvent("delaying").empty());
  ASSERT_TRUE(m_fake->Command("unplug"));
  ASSERT_FALSE(m_fake->WaitEvent("unplugged").empty());
  connecting.join();
  EXPECT_NE(first.load(), DAX_OK);
  EXPECT_EQ(Device()->GetState(), DaxMTPDevice::eIdle);
  // A failed attempt to make the link must leave the device idle and not closed, or the Connect
  // after the device's return could not start again.
  EXPECT_NE(m_device->Connect(&m_requester), DAX_OK) << "still away";
  EXPECT_EQ(Device()->GetState(), DaxMTPDevice::eIdle);
  ASSERT_TRUE(m_fake->Command("plug"));
  // Without this wait the next Connect could run before the fake is back on the bus and fail for
  // the wrong reason.
  ASSERT_FALSE(m_fake->WaitEvent("connected").empty());
  EXPECT_EQ(m_device->Connect(&m_requester), DAX_OK) << "a new exchange on a new link";
  EXPECT_EQ(Device()->GetState(), DaxMTPDevice::eConnected);
}

TEST_F(MtpDeviceTest, DeviceListFlagsSwitchCapabilitiesOff) {
  StartFake();
  // 0x20E is 0x200 + 0x8 + 0x4 + 0x2, so four capabilities are switched off together; the
  // expectations below take them one by one. The two time-outs on the same line replace the
  // defaults.
  DeviceList("flags=0x20E long_ms=7000 short_ms=3000");
  ASSERT_EQ(Make(), DAX_OK);
  ASSERT_EQ(m_device->AttachVfs(&m_requester), DAX_OK);
  ASSERT_EQ(m_device->Connect(&m_requester), DAX_OK);
  Pool listing;
  ASSERT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, 0xFFFFFFFF).c_str(), &m_requester, listing.pool, nullptr), DAX_OK);
  Pool root;
  ASSERT_EQ(m_device->BrowseEx("mtp://1-2", &m_requester, root.pool, nullptr), DAX_OK);
  // 0x1005 is GetStorageInfo, which the root listing asks for after the folder listing has been
  // served. The codes gathered up to it therefore cover the opening exchange and the folder
  // listing as well.
  std::vector<uint32_t> codes = TrafficUntil(0x1005);
  EXPECT_EQ(Count(codes, 0x9801), 0) << "0x4: no supported-property query";
  EXPECT_EQ(Count(codes, 0x1015), 0) << "0x8: no friendly name";
  EXPECT_EQ(Count(codes, 0x9805), 0) << "0x2: no property lists";
  // The storage root holds three objects, Empty, Music and a.mp3, and each of them costs one
  // GetObjectInfo when property lists are off.
  EXPECT_EQ(Count(codes, 0x1008), 3) << "ObjectInfo per root object instead";
  EXPECT_EQ(Count(codes, 0x1006), 0) << "0x200: no object counts";
  EXPECT_EQ(root.U32(DAXMETANAME_VFS_TOTAL_OBJECTS, 0), -1);
  EXPECT_EQ(root.U32(DAXMETANAME_VFS_TOTAL_OBJECTS, 1), -1);
  uint32_t longMs = 0, shortMs = 0;
  Device()->GetTimeouts(&longMs, &shortMs);
  EXPECT_EQ(longMs, 7000u) << "in place of 60000";
  EXPECT_EQ(shortMs, 3000u) << "in place of 4000";
}

TEST_F(MtpDeviceTest, WithoutADeviceListLineTheTimeOutsAre60000And4000) {
  Connected();
  uint32_t longMs = 0, shortMs = 0;
  Device()->GetTimeouts(&longMs, &shortMs);
  EXPECT_EQ(longMs, 60000u);
  EXPECT_EQ(shortMs, 4000u);
}

TEST_F(MtpDeviceTest, AFailingFriendlyNameReadIsOnlyLogged) {
  StartFake({"--friendly-name", "Kitchen Player"});
  // 4117 is 0x1015, the operation that reads the friendly name. The fake does have a name to give,
  // so the title expected below can only come from the fallback. The rule must be set before
  // Connect, which is when the name is read.
  ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4117, \"response\": 8194}"));
  ASSERT_EQ(Make(), DAX_OK);
  ASSERT_EQ(m_device->AttachVfs(&m_requester), DAX_OK);
  ASSERT_EQ(m_device->Connect(&m_requester), DAX_OK);
  Pool root;
  ASSERT_EQ(m_device->BrowseEx("mtp://1-2", &m_requester, root.pool, nullptr), DAX_OK);
  EXPECT_EQ(root.Str(DAXMETANAME_TITLE, 0), "Fake MTP Player") << "the model in place of the friendly name";
}

TEST_F(MtpDeviceTest, AFailingWholeDeviceCountStopsCountingForGood) {
  Connected();
  // 4102 is 0x1006, GetNumObjects, and 4294967295 is 0xFFFFFFFF, the parameter for all storages
  // together. Only this count is refused, yet the counts of single storages must stay away too,
  // because the first failure turns counting off for the device.
  ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4102, \"parameter\": 4294967295, \"response\": 8194}"));
  for (int i = 0; i < 2; ++i) {
    Pool root;
    ASSERT_EQ(m_device->BrowseEx("mtp://1-2", &m_requester, root.pool, nullptr), DAX_OK);
    EXPECT_EQ(root.U32(DAXMETANAME_VFS_TOTAL_OBJECTS, 0), -1) << i;
    EXPECT_EQ(root.U32(DAXMETANAME_VFS_TOTAL_OBJECTS, 1), -1) << "no storage counts either, " << i;
  }
  // Covers both listings of the loop. The single 0x1006 is the refused one; neither the storage of
  // the first listing nor the second listing asked again.
  std::vector<uint32_t> codes = TrafficSoFar();
  EXPECT_EQ(Count(codes, 0x1006), 1) << "asked once";
}

TEST_F(MtpDeviceTest, TheDeviceRootListsItselfAndItsStorages) {
  Connected({"--friendly-name", "Kitchen Player"});
  Pool root;
  ASSERT_EQ(m_device->BrowseEx("mtp://1-2", &m_requester, root.pool, nullptr), DAX_OK);
  EXPECT_EQ(root.Str(DAXMETANAME_VFS_UUID, 0), "0123456789ABCDEF");
  EXPECT_EQ(root.Str(DAXMETANAME_VFS_NAME, 0), "Fake MTP Player");
  EXPECT_EQ(root.U32(DAXMETANAME_VFS_TYPE, 0), 0x38B4022A);
  EXPECT_EQ(root.Str(DAXMETANAME_TITLE, 0), "Kitchen Player");
  EXPECT_EQ(root.Str(DAXMETANAME_DEVICE_MODEL, 0), "Fake MTP Player");
  EXPECT_EQ(root.Str(DAXMETANAME_DEVICE_VERSION, 0), "1.0");
  EXPECT_GT(root.U32(DAXMETANAME_VFS_TIME, 0), 0);
  // Two folders, a.mp3 and 100 tracks make 103 objects. Entry 0 of the pool is the device itself
  // and the storages follow from entry 1; with only one storage, both entries show the same
  // number.
  EXPECT_EQ(root.U32(DAXMETANAME_VFS_TOTAL_OBJECTS, 0), 3 + kDevTracks);
  EXPECT_EQ(root.Str(DAXMETANAME_VFS_NAME, 1), "Card");
  EXPECT_NE(root.Str(DAXMETANAME_VFS_PATH, 1).find("mtp_storid=65537"), std::string::npos);
  EXPECT_EQ(root.U32(DAXMETANAME_VFS_TOTAL_OBJECTS, 1), 3 + kDevTracks);
  // Index, count and total stand on entry 0 and describe the children, not the device: the listing
  // starts at child 1, holds one storage, and there is one in all.
  EXPECT_EQ(root.U32(DAXMETANAME_VFS_INDEX, 0), 1);
  EXPECT_EQ(root.U32(DAXMETANAME_VFS_COUNT, 0), 1);
  EXPECT_EQ(root.U32(DAXMETANAME_VFS_TOTAL, 0), 1);
  uint32_t type = 0;
  ASSERT_EQ(m_device->GetTypeEx("mtp://1-2", &m_requester, &type), DAX_OK);
  EXPECT_EQ(type, 0x38B4022Au);
  Pool item;
  ASSERT_EQ(m_device->GetFileInfo("mtp://1-2", &m_requester, item.pool, nullptr), DAX_OK);
  EXPECT_EQ(item.Str(DAXMETANAME_VFS_PATH, 0), "mtp://1-2");
  EXPECT_EQ(item.Str(DAXMETANAME_VFS_NAME, 0), "Fake MTP Player");
}

// A device that could not list its storages answers the error, never an
// empty device: refused, or stalled on the request and on its retry. The
// next listing shows the storage again.
TEST_F(MtpDeviceTest, AFailedStorageListingIsAnErrorNotADeviceWithoutStorage) {
  // The rules below use operation 4100, which is 0x1004, GetStorageIDs. Each rule works once, so
  // the stalled case needs two, one for the request and one for its retry. After that both are
  // used up and the second listing of the round gets through.
  Connected();
  const struct {
    const char* name;
    std::vector<std::string> rules;
    VelmoraError error;
  } kCases[] = {
      {"refused", {R"({"operation": 4100, "once": true, "response": 8194})"}, DAXERR_UNEXPECTED},
      {"stalled twice",
       {R"({"operation": 4100, "once": true, "stall": true})", R"({"operation": 4100, "once": true, "stall": true})"},
       200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& rule : c.rules) ASSERT_TRUE(m_fake->Command("rule " + rule));
    Pool failed;
    EXPECT_EQ(m_device->BrowseEx("mtp://1-2", &m_requester, failed.pool, nullptr), c.error);
    Pool root;
    ASSERT_EQ(m_device->BrowseEx("mtp://1-2", &m_requester, root.pool, nullptr), DAX_OK);
    EXPECT_EQ(root.U32(DAXMETANAME_VFS_COUNT, 0), 1);
    EXPECT_EQ(root.Str(DAXMETANAME_VFS_NAME, 1), "Card");
  }
}

TEST_F(MtpDeviceTest, RangesOfAFolder) {
  Connected();
  struct Case {
    const char* keys;
    uint32_t handle;
    int64_t index, count, total;
    const char* firstName;  // of the first listed child, or ""
  };
  // Positions count from 1; a missing or zero index means 1, and a missing or zero count means the
  // rest. From 95 on, 100 - 95 + 1 = 6 tracks are left although 20 were asked for. An index past
  // the end is reported as the last position with nothing listed, and an empty folder as index 1
  // with total 0.
  const Case cases[] = {
      {"", kDevMusic, 1, kDevTracks, kDevTracks, "t000.mp3"},
      {"&index=0&count=0", kDevMusic, 1, kDevTracks, kDevTracks, "t000.mp3"},
      {"&index=21&count=20", kDevMusic, 21, 20, kDevTracks, "t020.mp3"},
      {"&index=95&count=20", kDevMusic, 95, 6, kDevTracks, "t094.mp3"},
      {"&index=101&count=5", kDevMusic, kDevTracks, 0, kDevTracks, ""},
      {"&index=3", kDevEmpty, 1, 0, 0, ""},
  };
  for (const Case& c : cases) {
    Pool pool;
    ASSERT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, c.handle, c.keys).c_str(), &m_requester, pool.pool, nullptr),
              DAX_OK)
        << c.keys;
    EXPECT_EQ(pool.U32(DAXMETANAME_VFS_INDEX, 0), c.index) << c.keys;
    EXPECT_EQ(pool.U32(DAXMETANAME_VFS_COUNT, 0), c.count) << c.keys;
    EXPECT_EQ(pool.U32(DAXMETANAME_VFS_TOTAL, 0), c.total) << c.keys;
    // A child's pool entry is its position in the folder, not in the page: with index=21 the first
    // child is at entry 21 and is t020.mp3, since the track numbers start at 0.
    if (*c.firstName) {
      EXPECT_EQ(pool.Str(DAXMETANAME_VFS_NAME, static_cast<uint32_t>(c.index)), c.firstName) << c.keys;
    }
  }
}

TEST_F(MtpDeviceTest, PagesOfAFolderShareOneHandleListingUntilAnAdd) {
  Connected();
  Pool first, second;
  ASSERT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, kDevMusic, "&index=1&count=20").c_str(), &m_requester, first.pool,
                               nullptr),
            DAX_OK);
  ASSERT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, kDevMusic, "&index=21&count=20").c_str(), &m_requester,
                               second.pool, nullptr),
            DAX_OK);
  EXPECT_EQ(first.Str(DAXMETANAME_VFS_NAME, 20), "t019.mp3");
  EXPECT_EQ(second.Str(DAXMETANAME_VFS_NAME, 21), "t020.mp3");
  EXPECT_EQ(second.Str(DAXMETANAME_VFS_NAME, 40), "t039.mp3");
  EXPECT_NE(second.Str(DAXMETANAME_VFS_PATH, 40).find("mtpfile://"), std::string::npos);
  std::vector<uint32_t> codes = TrafficSoFar();
  // Both pages come from one enumeration of the folder. The property lists add up to 20 + 20
  // objects plus one extra for the first object of their format, as all tracks share one format.
  EXPECT_EQ(Count(codes, 0x1007), 1) << "one GetObjectHandles for both pages";
  EXPECT_EQ(Count(codes, 0x9805), 41) << "one property list per listed object (the first of a format twice)";
  // An object added invalidates the cache: the next page lists again.
  ASSERT_TRUE(m_fake->Command("add 65537 2 new.mp3 10"));
  // The add reaches the device as an event at some later moment, so pages served until then may
  // still come from the cached handles. The loop asks again until the total is 101.
  for (int i = 0; i < kDevWaitMs; ++i) {
    Pool again;
    ASSERT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, kDevMusic, "&index=1&count=1").c_str(), &m_requester,
                                 again.pool, nullptr),
              DAX_OK);
    if (again.U32(DAXMETANAME_VFS_TOTAL, 0) == kDevTracks + 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The previous drain took place before the add, so a GetObjectHandles counted here must have
  // come after it.
  codes = TrafficSoFar();
  EXPECT_GE(Count(codes, 0x1007), 1) << "enumerated again after the add";
}

TEST_F(MtpDeviceTest, ZombieAndUnresolvedUrlsAnswer118WithoutTraffic) {
  Connected();
  // The first URL has a real handle but the zombie scheme; the second has "z" in place of both
  // ids, though it carries a path. Both must be refused from the URL alone by browsing, single
  // items and event subscriptions, which the empty traffic at the end confirms.
  const std::string urls[] = {
      "mtpzombie://1-2?mtp_storid=65537&mtp_objid=3",
      "mtpfile://1-2/x.mp3?mtp_storid=z&mtp_objid=z&np=/x.mp3",
  };
  for (const std::string& url : urls) {
    Pool pool;
    EXPECT_EQ(m_device->BrowseEx(url.c_str(), &m_requester, pool.pool, nullptr), DAXERR_NOT_FOUND) << url;
    EXPECT_EQ(m_device->GetFileInfo(url.c_str(), &m_requester, pool.pool, nullptr), DAXERR_NOT_FOUND) << url;
    RecordingSink sink;
    EXPECT_EQ(m_device->AttachEvents(url.c_str(), &sink), DAXERR_NOT_FOUND) << url;
  }
  EXPECT_TRUE(TrafficSoFar().empty());
}

TEST_F(MtpDeviceTest, TypesOfUrls) {
  Connected();
  struct Case {
    std::string url;
    VelmoraError result;
    uint32_t type;
  };
  // The scheme decides the type: handle 3 is a.mp3 throughout, yet it is typed as file, playlist
  // or zombie as the URL says. metadata=1 adds 0x80, so 0x38B40222 becomes 0x38B402A2 for a
  // folder. A zombie URL does have a type here although it cannot be browsed.
  const Case cases[] = {
      {"mtp://1-2", DAX_OK, 0x38B4022A},
      {DevUrl(kDevStorage, 0xFFFFFFFF), DAX_OK, 0x38B40022 + 0x200},
      {DevUrl(kDevStorage, kDevMusic), DAX_OK, 0x38B40022 + 0x200},
      {DevUrl(kDevStorage, kDevMusic, "&metadata=1"), DAX_OK, (0x38B40022 | 0x80) + 0x200},
      {DevUrl(kDevStorage, kDevSong, "", "mtpfile"), DAX_OK, 0x38B40021},
      {DevUrl(kDevStorage, kDevSong, "&metadata=1", "mtpfile"), DAX_OK, 0x38B40021 | 0x80},
      {DevUrl(kDevStorage, kDevSong, "", "mtpplaylist"), DAX_OK, 0x38B40022 + 0x200},
      {DevUrl(kDevStorage, kDevSong, "", "mtpzombie"), DAX_OK, 0x38B41021},
      {DevUrl(kDevStorage, kDevSong, "", "http"), DAXERR_INVALID_ARG, 0},
  };
  for (const Case& c : cases) {
    uint32_t type = 0;
    EXPECT_EQ(m_device->GetTypeEx(c.url.c_str(), &m_requester, &type), c.result) << c.url;
    if (c.result == DAX_OK) {
      EXPECT_EQ(type, c.type) << c.url;
    }
  }
}

TEST_F(MtpDeviceTest, SingleItemsOfStorageAndObject) {
  Connected();
  Pool storage;
  ASSERT_EQ(m_device->GetFileInfo(DevUrl(kDevStorage, 0xFFFFFFFF).c_str(), &m_requester, storage.pool, nullptr),
            DAX_OK);
  EXPECT_EQ(storage.Str(DAXMETANAME_VFS_NAME, 0), "Card");
  EXPECT_EQ(storage.U32(DAXMETANAME_VFS_TOTAL_OBJECTS, 0), 3 + kDevTracks);
  Pool object;
  ASSERT_EQ(m_device->GetFileInfo(DevUrl(kDevStorage, kDevSong, "", "mtpfile").c_str(), &m_requester, object.pool,
                                  nullptr),
            DAX_OK);
  EXPECT_EQ(object.Str(DAXMETANAME_VFS_NAME, 0), "a.mp3");
  EXPECT_EQ(object.U64(DAXMETANAME_VFS_SIZE, 0), 1000);
  // "mmpass": from the URL alone.
  Pool mm;
  std::string url = "mtpfile://1-2/Music/x.mp3?mtp_storid=65537&mtp_objid=9&np=/Music/x.mp3&mtp_filesize=77"
                    "&mtp_lmt=1234&mmpass=1";
  // Drains the traffic of the two items above, so that the check at the end sees only what this
  // last call caused.
  TrafficSoFar();
  ASSERT_EQ(m_device->GetFileInfo(url.c_str(), &m_requester, mm.pool, nullptr), DAX_OK);
  // Handle 9 really is t005.mp3 with 105 bytes. Getting x.mp3 and 77 instead shows that name, size
  // and time were copied from the URL and the device was not asked.
  EXPECT_EQ(mm.Str(DAXMETANAME_VFS_NAME, 0), "x.mp3");
  EXPECT_EQ(mm.U64(DAXMETANAME_VFS_SIZE, 0), 77);
  EXPECT_EQ(mm.U32(DAXMETANAME_VFS_TIME, 0), 1234);
  EXPECT_EQ(mm.U32(DAXMETANAME_VFS_TYPE, 0), 0x38B40021);
  std::vector<uint32_t> codes = TrafficSoFar();
  EXPECT_TRUE(codes.empty()) << codes.size() << " first " << std::hex << (codes.empty() ? 0 : codes[0]);
}

TEST_F(MtpDeviceTest, NamedPathsResolve) {
  Connected();
  struct Case {
    const char* np;
    const char* extra;
    VelmoraError result;
    uint32_t handle;
  };
  // A path needs its leading slash, and doubled slashes count as one. A file in the middle of a
  // path ends the search with "no such object". mtp_e_objid offers a handle to try first: with the
  // size 1000 it is taken, while a size of 999 is answered with "not found". Handle 5 is t001.mp3,
  // so its name does not fit /a.mp3 and the path is walked from the root instead.
  const Case cases[] = {
      {"Music/t001.mp3", "", DAXERR_INVALID_ARG, 0},
      {"/Music/t001.mp3", "", DAX_OK, kDevFirstTrack + 1},
      {"//Music//t002.mp3", "", DAX_OK, kDevFirstTrack + 2},
      {"/a.mp3/t001.mp3", "", DAXERR_NOT_FOUND_OBJECT, 0},
      {"/Music/nothing.mp3", "", DAXERR_NOT_FOUND_OBJECT, 0},
      {"/a.mp3", "&mtp_e_objid=3&mtp_e_filesize=1000", DAX_OK, kDevSong},
      {"/a.mp3", "&mtp_e_objid=3&mtp_e_filesize=999", DAXERR_NOT_FOUND, 0},
      {"/a.mp3", "&mtp_e_objid=5", DAX_OK, kDevSong},  // handle 5 is another file: searched from the root
  };
  for (const Case& c : cases) {
    Pool pool;
    uint32_t handle = 0;
    std::string url = std::string("mtpfile://1-2/x?mtp_storid=65537&mtp_objid=0&np=") + c.np + c.extra;
    // mtp_objid=0 leaves the path to identify the object. The handle found is handed back through
    // the last argument, which stays 0 when the resolution fails.
    EXPECT_EQ(m_device->GetFileInfo(url.c_str(), &m_requester, pool.pool, &handle), c.result) << c.np << c.extra;
    EXPECT_EQ(handle, c.handle) << c.np << c.extra;
  }
  // A path ending on a folder lists that folder.
  Pool folder;
  uint32_t handle = 0;
  ASSERT_EQ(m_device->BrowseEx("mtp://1-2?mtp_storid=65537&mtp_objid=0&np=/Music&count=1", &m_requester,
                               folder.pool, &handle),
            DAX_OK);
  EXPECT_EQ(handle, kDevMusic);
  EXPECT_EQ(folder.U32(DAXMETANAME_VFS_TOTAL, 0), kDevTracks);
}

TEST_F(MtpDeviceTest, ReadingByteRanges) {
  Connected();
  std::vector<uint8_t> buffer(64);
  uint32_t handle = kDevSong, got = 0;
  // 0x100000000 is the first value that no longer fits into 32 bits. An offset or a length of that
  // size is refused before anything is sent, not cut down to its low half.
  EXPECT_EQ(m_device->Read(kDevStorage, &handle, nullptr, buffer.data(), 0x100000000ull, 10, &got, &m_requester),
            DAXERR_INVALID_ARG);
  EXPECT_EQ(m_device->Read(kDevStorage, &handle, nullptr, buffer.data(), 0, 0x100000000ull, &got, &m_requester),
            DAXERR_INVALID_ARG);
  EXPECT_TRUE(TrafficSoFar().empty()) << "refused before any traffic";
  // Reading past the end is no error: from offset 990 of 1000 bytes only 10 of the 64 asked for
  // are left, and got says so.
  ASSERT_EQ(m_device->Read(kDevStorage, &handle, nullptr, buffer.data(), 990, 64, &got, &m_requester), DAX_OK);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 10), std::string(10, 'a'));
  // While reads are blocked for this requester, Read answers "cancelled". The block stays until
  // UnblockRead, so the read by named path below depends on it.
  ASSERT_EQ(m_device->BlockRead(&m_requester), DAX_OK);
  EXPECT_EQ(m_device->Read(kDevStorage, &handle, nullptr, buffer.data(), 0, 8, &got, &m_requester),
            DAXERR_CANCELLED);
  m_device->UnblockRead(&m_requester);
  // By named path: resolved first, the handle handed back.
  uint32_t named = 0;
  ASSERT_EQ(m_device->Read(kDevStorage, &named, "mtpfile://1-2/t?mtp_storid=65537&mtp_objid=0&np=/Music/t003.mp3",
                           buffer.data(), 0, 64, &got, &m_requester),
            DAX_OK);
  // The handle went in as 0, so the path was looked up first. t003.mp3 has handle 4 + 3 = 7 and
  // 103 bytes, enough to fill the 64 bytes, each of them the digit 3.
  EXPECT_EQ(named, kDevFirstTrack + 3);
  EXPECT_EQ(got, 64u);
  EXPECT_EQ(buffer[0], '3');
}

// A cancellation's mark refuses the requester's single operations (14), but
// the batch of a page whose handles are cached is not checked against it.
TEST_F(MtpDeviceTest, ACancelledRequestersCachedPagesStillListButNewListingsAnswer14) {
  // Without property lists the device describes a page by a batch of GetObjectInfo operations, and
  // that is the path this test is about.
  Connected({"--without-op", "0x9805"});
  Pool first;
  ASSERT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, kDevMusic, "&count=5").c_str(), &m_requester, first.pool, nullptr),
            DAX_OK);
  ASSERT_EQ(m_device->Cancel(&m_requester), DAX_OK);
  Pool cached;
  ASSERT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, kDevMusic, "&index=6&count=5").c_str(), &m_requester, cached.pool,
                               nullptr),
            DAX_OK)
      << "handles from the cache, ObjectInfo in one batch";
  EXPECT_EQ(cached.U32(DAXMETANAME_VFS_COUNT, 0), 5);
  EXPECT_EQ(cached.Str(DAXMETANAME_VFS_NAME, 6), "t005.mp3");
  Pool other;
  // The storage root has not been listed before, so its handles are not cached. Fetching them is a
  // single operation, and that is checked against the cancellation mark.
  EXPECT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, 0xFFFFFFFF).c_str(), &m_requester, other.pool, nullptr),
            DAXERR_CANCELLED)
      << "a new handle listing";
  m_device->Enable(&m_requester);
  EXPECT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, 0xFFFFFFFF).c_str(), &m_requester, other.pool, nullptr), DAX_OK);
}

TEST_F(MtpDeviceTest, AfterDisconnectRequestsAnswer30AndDeleteClosesNothingTwice) {
  Connected();
  RecordingSink sink;
  ASSERT_EQ(m_device->AttachEvents(DevUrl(kDevStorage, kDevMusic).c_str(), &sink), DAX_OK);
  m_device->Disconnect();
  // Disconnect reports error event 15 with parameter 30 to the subscriptions that are still
  // attached. The sink stays attached afterwards and has to be detached as usual.
  std::vector<RecordingSink::Heard> heard = sink.WaitFor(1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].how, "fire");
  EXPECT_EQ(heard[0].code, 15u);
  EXPECT_EQ(heard[0].param, 30u);
  EXPECT_EQ(m_device->Connect(&m_requester), DAXERR_NOT_CONNECTED);
  Pool pool;
  EXPECT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, kDevMusic).c_str(), &m_requester, pool.pool, nullptr),
            DAXERR_NOT_CONNECTED);
  uint32_t handle = kDevSong, got = 0;
  uint8_t byte = 0;
  EXPECT_EQ(m_device->Read(kDevStorage, &handle, nullptr, &byte, 0, 1, &got, &m_requester), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(m_device->DetachEvents(&sink), DAX_OK);
  EXPECT_EQ(sink.refs(), 0);
  // Takes the reports up to 0x1003, CloseSession, out of the queue. The check after the Release
  // can then show that deleting the device sent nothing more.
  EXPECT_FALSE(TrafficUntil(0x1003).empty()) << "CloseSession once";
  m_device->Release();  // Delete: nothing to close again
  m_device = nullptr;
  EXPECT_TRUE(m_fake->TakeEvents("transaction").empty());
}

TEST_F(MtpDeviceTest, DeleteReleasesSubscriptionsStillAttached) {
  Connected();
  RecordingSink sink;
  // One sink attached under two URLs makes two subscriptions, each with its own reference and its
  // own error event when the device goes away.
  ASSERT_EQ(m_device->AttachEvents("mtp://1-2", &sink), DAX_OK);
  ASSERT_EQ(m_device->AttachEvents(DevUrl(kDevStorage, 0xFFFFFFFF).c_str(), &sink), DAX_OK);
  EXPECT_EQ(sink.refs(), 2);
  m_device->Release();
  m_device = nullptr;
  // The count is read right after Release, without a wait: by the time the last Release returns,
  // the references must have been given back, because the sink may then leave the stack.
  EXPECT_EQ(sink.refs(), 0);
  std::vector<RecordingSink::Heard> heard = sink.Heard_();
  ASSERT_EQ(heard.size(), 2u) << "EC_ERROR 30 once per subscription";
}

TEST_F(MtpDeviceTest, DetachingSinks) {
  Connected();
  RecordingSink sink, stranger;
  // An unknown sink is an error, and so is a second detach of the same one; neither may change the
  // reference count.
  EXPECT_EQ(m_device->DetachEvents(&stranger), DAXERR_INVALID_ARG);
  ASSERT_EQ(m_device->AttachEvents(DevUrl(kDevStorage, kDevMusic).c_str(), &sink), DAX_OK);
  EXPECT_EQ(m_device->DetachEvents(&sink), DAX_OK);
  EXPECT_EQ(m_device->DetachEvents(&sink), DAXERR_INVALID_ARG);
  EXPECT_EQ(sink.refs(), 0);
}

TEST_F(MtpDeviceTest, TheDescriptorCache) {
  Connected();
  DaxMTPDevice* device = Device();
  // A format that was not stored is reported even when there is no map to fill, so the look-up
  // comes before the use of the output.
  EXPECT_EQ(device->Get(0x3009, nullptr), DAXERR_NOT_FOUND);
  DaxMTPPropDescMap map;
  DaxMTPObjectPropDesc desc;
  desc.propertyCode = 0xDC07;
  desc.dataType = 0xFFFF;
  ASSERT_EQ(map.Insert(desc), DAX_OK);
  ASSERT_EQ(device->Update(0x3009, map), DAX_OK);
  DaxMTPPropDescMap out;
  ASSERT_EQ(device->Get(0x3009, &out), DAX_OK);
  ASSERT_NE(out.Find(0xDC07), nullptr);
  EXPECT_EQ(out.Find(0xDC07)->dataType, 0xFFFF);
  // Storing an empty map differs from storing nothing: Get then succeeds and hands out zero
  // descriptors, where an unknown format answers "not found". The old entry 0xDC07 must be gone,
  // since Update replaces the map and does not merge.
  DaxMTPPropDescMap empty;
  ASSERT_EQ(device->Update(0x3009, empty), DAX_OK) << "replaces";
  ASSERT_EQ(device->Get(0x3009, &out), DAX_OK);
  EXPECT_EQ(out.size(), 0u);
}

// The library tree beside the directory storage: its storage and handles
// follow the directory's 103 objects.
constexpr uint32_t kDevTreeStorage = 0x00020001;
constexpr uint32_t kDevTreeSong = 108;  // "Music/Blue in Green.mp3", with a thumbnail
const char kDevTreeThumbnail[] = "\xFF\xD8\xFF\xE0\x00\x10\x4A\x46\x49\x46\xFF\xD9";

std::string DevLibraryTree() { return std::string(HEADUNIT_SOURCE_DIR) + "/tests/src/DaxMTP/data/library_tree.json"; }

// The bytes are copied with their length, so zeros inside an image survive. GetData hands out a
// reference to the blob, which is released after the copy.
std::string PoolImage(Pool& pool) {
  IDaxBlob* blob = nullptr;
  if (pool.pool->GetData(DAXMETANAME_IMAGE, 0, 0, &blob) != DAX_OK || !blob) return "<none>";
  std::string bytes(static_cast<const char*>(blob->GetData()), blob->GetSize());
  blob->Release();
  return bytes;
}

TEST_F(MtpDeviceTest, ThumbnailsGoIntoTheImageUnlessTheUrlSaysNone) {
  Connected({"--tree", DevLibraryTree()});
  // The array built from the literal has a closing zero that is not part of the image, hence the -
  // 1.
  const std::string thumbnail(kDevTreeThumbnail, sizeof kDevTreeThumbnail - 1);
  struct Case {
    std::string url;
    std::string image;
    int thumbnailReads;
  };
  const Case cases[] = {
      {DevUrl(kDevTreeStorage, kDevTreeSong, "", "mtpfile"), thumbnail, 1},
      {DevUrl(kDevTreeStorage, kDevTreeSong, "&mtp_nothumb=1", "mtpfile"), "<none>", 0},
      // From the URL alone, the thumbnail still read when its format is given.
      {DevUrl(kDevTreeStorage, kDevTreeSong, "&np=/Music/x.mp3&mmpass=1&mtp_thumbformat=14337", "mtpfile"), thumbnail,
       1},
      {DevUrl(kDevTreeStorage, kDevTreeSong, "&np=/Music/x.mp3&mmpass=1", "mtpfile"), "<none>", 0},
      // An object without a thumbnail: nothing asked.
      {DevUrl(kDevStorage, kDevSong, "", "mtpfile"), "<none>", 0},
  };
  for (const Case& c : cases) {
    Pool pool;
    ASSERT_EQ(m_device->GetFileInfo(c.url.c_str(), &m_requester, pool.pool, nullptr), DAX_OK) << c.url;
    EXPECT_EQ(PoolImage(pool), c.image) << c.url;
    // 0x100A is GetThumb. Each round drains the traffic, so the count belongs to one URL only: a
    // missing image must also mean that no request for it was sent.
    EXPECT_EQ(Count(TrafficSoFar(), 0x100A), c.thumbnailReads) << c.url;
  }
}

TEST_F(MtpDeviceTest, ADeviceWithoutPartialReadsAnswers162) {
  // Connected() cannot be used here, because its drain depends on a marker read, and that is
  // itself a partial read. In the second row, flag 0x400 makes the device claim partial reads
  // although the fake does not offer the operation.
  struct Case {
    const char* list;  // device-list line, or "" for none
    bool partial;
  };
  const Case cases[] = {{"", false}, {"flags=0x400", true}};
  for (const Case& c : cases) {
    StartFake({"--without-op", "0x101B"});
    if (*c.list) DeviceList(c.list);
    ASSERT_EQ(Make(), DAX_OK);
    ASSERT_EQ(m_device->AttachVfs(&m_requester), DAX_OK);
    ASSERT_EQ(m_device->Connect(&m_requester), DAX_OK) << c.list;
    EXPECT_EQ(Device()->IsPartialReadSupported(), c.partial) << c.list;
    uint32_t handle = kDevSong, got = 0;
    uint8_t byte = 0;
    VelmoraError e = m_device->Read(kDevStorage, &handle, nullptr, &byte, 0, 1, &got, &m_requester);
    if (c.partial) {
      EXPECT_NE(e, DAXERR_NOT_SUPPORTED) << "asked, the device refuses it itself";
    } else {
      EXPECT_EQ(e, DAXERR_NOT_SUPPORTED);
      // 4123 is 0x101B, the partial read. An unsupported read has to be turned down before it is
      // sent.
      for (const std::string& line : m_fake->TakeEvents("transaction"))
        EXPECT_EQ(line.find("\"operation\": 4123"), std::string::npos) << line;
    }
    m_device->Release();
    m_device = nullptr;
    // The same clean-up as in TearDown, done between the rounds so that the flags of one row
    // cannot reach the device of the next.
    if (!m_listFile.empty()) {
      g_class_factory.Options()->SetOption(DAXOPTION_MTP_DEVICE_LIST, "");
      remove(m_listFile.c_str());
      m_listFile.clear();
    }
    m_fake.reset();
  }
}

TEST_F(MtpDeviceTest, ASamsungDeviceGets9503OnceUnlessMetadataIsNative) {
  struct Case {
    const char* nativeOption;
    int sent;
    uint32_t metadataFolderType;  // of a folder URL asking "metadata=1" after the listings
  };
  const Case cases[] = {
      {"0", 1, 0x38B40022 + 0x200},  // no metadata types once 0x9503 went
      {"1", 0, (0x38B40022 | 0x80) + 0x200},
  };
  for (const Case& c : cases) {
    // The option is set before the device is made. It is global and TearDown does not touch it, so
    // the last line of the test puts it back to "0".
    ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_MTP_NATIVE_METADATA, c.nativeOption), DAX_OK);
    Connected({"--vid", "0x04E8", "--pid", "0x6860"});
    // Two rounds of root and folder show that the operation goes out once per device and not once
    // per listing. Connected() has already drained the exchange, so what is counted was sent by
    // the listings.
    for (int i = 0; i < 2; ++i) {
      Pool root;
      ASSERT_EQ(m_device->BrowseEx("mtp://1-2", &m_requester, root.pool, nullptr), DAX_OK);
      Pool folder;
      ASSERT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, kDevMusic, "&count=1").c_str(), &m_requester, folder.pool,
                                   nullptr),
                DAX_OK);
    }
    std::vector<uint32_t> codes = TrafficSoFar();
    EXPECT_EQ(Count(codes, 0x9503), c.sent) << "native " << c.nativeOption;
    uint32_t type = 0;
    ASSERT_EQ(m_device->GetTypeEx(DevUrl(kDevStorage, kDevMusic, "&metadata=1").c_str(), &m_requester, &type), DAX_OK);
    EXPECT_EQ(type, c.metadataFolderType) << "native " << c.nativeOption;
    m_device->Release();
    m_device = nullptr;
    m_fake.reset();
  }
  g_class_factory.Options()->SetOption(DAXOPTION_MTP_NATIVE_METADATA, "0");
}

TEST_F(MtpDeviceTest, OptionalPropertiesAreAskedOnlyWhenListedAndTheSizeOnlyForFourGiB) {
  const uint32_t kDevTreeVideo = 105, kDevTreeLongDrive = 111;  // "Video/Long drive.mp4", 5 GiB
  struct Case {
    std::vector<std::string> options;
    uint32_t storage, folder, file;
    int hidden, puoid, size;  // GetObjectPropValue of each
    int64_t listedSize;
  };
  // The size in ObjectInfo has 32 bits, so the 5 GiB file (5368709120 bytes) shows 0xFFFFFFFF
  // there and needs property 0xDC04 for the real value. Where that property is not offered,
  // 0xFFFFFFFF stays. In the Music folder count=3 gives three objects, so three queries for each
  // optional property and none for a size of 100.
  const Case cases[] = {
      {{"--tree", DevLibraryTree()}, kDevTreeStorage, kDevTreeVideo, kDevTreeLongDrive, 1, 1, 1, 5368709120},
      {{"--tree", DevLibraryTree(), "--without-prop", "0xDC04"}, kDevTreeStorage, kDevTreeVideo, kDevTreeLongDrive,
       1, 1, 0, 0xFFFFFFFF},
      {{}, kDevStorage, kDevMusic, kDevFirstTrack, 3, 3, 0, 100},
      {{"--without-prop", "0xDC0D", "--without-prop", "0xDC41"}, kDevStorage, kDevMusic, kDevFirstTrack, 0, 0, 0, 100},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = c.options;
    // Without property lists the values have to be asked for one at a time, which is what makes
    // them countable here.
    options.insert(options.end(), {"--without-op", "0x9805"});
    Connected(options);
    Pool pool;
    ASSERT_EQ(m_device->BrowseEx(DevUrl(c.storage, c.folder, "&count=3").c_str(), &m_requester, pool.pool, nullptr),
              DAX_OK);
    EXPECT_EQ(pool.U64(DAXMETANAME_VFS_SIZE, 1), c.listedSize) << options[1];
    int hidden = 0, puoid = 0, size = 0;
    uint32_t handle = kDevSong, got = 0;
    uint8_t byte = 0;
    // The same marker read as in TrafficSoFar, sent by hand because that helper returns operation
    // codes only, and here the property code among the parameters is needed.
    ASSERT_EQ(m_device->Read(kDevStorage, &handle, nullptr, &byte, 999, 1, &got, &m_marker), DAX_OK);
    for (;;) {
      std::string line = m_fake->WaitEvent("transaction", kDevWaitMs);
      ASSERT_FALSE(line.empty());
      if (line.find("\"parameters\": [3, 999, 1]") != std::string::npos) break;
      // 0x9803 is GetObjectPropValue. Its last parameter is the property code, so matching the end
      // of the list tells the three properties apart.
      if (FakeMtpProcess::Field(line, "operation") != std::to_string(0x9803)) continue;
      hidden += line.find(", 56333]") != std::string::npos;  // 0xDC0D
      puoid += line.find(", 56385]") != std::string::npos;   // 0xDC41
      size += line.find(", 56324]") != std::string::npos;    // 0xDC04
    }
    EXPECT_EQ(hidden, c.hidden) << options[1];
    EXPECT_EQ(puoid, c.puoid) << options[1];
    EXPECT_EQ(size, c.size) << options[1];
    m_device->Release();
    m_device = nullptr;
    m_fake.reset();
  }
}

TEST_F(MtpDeviceTest, AFailingObjectInfoInABatchIsCountedAsItsZombie) {
  Connected({"--without-op", "0x9805"});
  // 4104 is 0x1008, GetObjectInfo, and the refused handle 4 + 2 = 6 is t002.mp3, the third child.
  // The zombie keeps its place in the listing, so the count stays 5 and the children after it do
  // not move up.
  ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4104, \"parameter\": " + std::to_string(kDevFirstTrack + 2) +
                              ", \"response\": 8194}"));
  Pool pool;
  ASSERT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, kDevMusic, "&index=1&count=5").c_str(), &m_requester, pool.pool,
                               nullptr),
            DAX_OK);
  EXPECT_EQ(pool.U32(DAXMETANAME_VFS_COUNT, 0), 5);
  EXPECT_EQ(pool.Str(DAXMETANAME_VFS_NAME, 2), "t001.mp3");
  EXPECT_EQ(pool.Str(DAXMETANAME_VFS_PATH, 3).rfind("mtpzombie://", 0), 0u) << pool.Str(DAXMETANAME_VFS_PATH, 3);
  EXPECT_EQ(pool.Str(DAXMETANAME_VFS_NAME, 4), "t003.mp3");
  // An ObjectInfo answered OK without its dataset is a zombie as well, not
  // a nameless file.
  ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4104, \"parameter\": " + std::to_string(kDevFirstTrack + 3) +
                              ", \"ok_instead_of_data\": true}"));
  Pool again;
  ASSERT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, kDevMusic, "&index=1&count=5").c_str(), &m_requester, again.pool,
                               nullptr),
            DAX_OK);
  EXPECT_EQ(again.Str(DAXMETANAME_VFS_PATH, 4).rfind("mtpzombie://", 0), 0u) << again.Str(DAXMETANAME_VFS_PATH, 4);
  EXPECT_EQ(again.Str(DAXMETANAME_VFS_NAME, 4), ".###");
}

TEST_F(MtpDeviceTest, AnUnplugInTheMiddleOfABatchAnswers30) {
  Connected({"--without-op", "0x9805"});
  // The eleventh object's answer is cut off by the unplug.
  ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4104, \"parameter\": " + std::to_string(kDevFirstTrack + 10) +
                              ", \"unplug_after\": 20}"));
  Pool pool;
  // The lost device fails the whole listing; the ten objects answered before the break do not make
  // it a shorter success.
  EXPECT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, kDevMusic).c_str(), &m_requester, pool.pool, nullptr),
            DAXERR_NOT_CONNECTED);
  EXPECT_FALSE(m_fake->WaitEvent("unplugged").empty());
  Pool again;
  EXPECT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, kDevMusic).c_str(), &m_requester, again.pool, nullptr),
            DAXERR_NOT_CONNECTED);
}

// -- change notifications on a test clock ------------------------------------

std::atomic<uint64_t> g_testClockMs{1000};
// Time stands still between calls of Advance. The value is atomic because the device thread reads
// it while the test moves it on.
uint64_t TestClock() { return g_testClockMs.load(); }

// Adds the test clock and the means to keep step with the device thread. An event takes two
// stages: the signal is worked through, and later the notification falls due by the clock. Change
// waits for the first stage, and Advance brings on the second.
class MtpDeviceEventsTest : public MtpDeviceTest {
 protected:
  // The clock is replaced before the test body creates a device, so the device does not see real
  // time first. The base TearDown puts it back.
  void SetUp() override {
    g_testClockMs = 1000;
    DaxSetMonotonicSource(&TestClock);
  }
  // Sends a fake command whose event makes one signal, and waits until the
  // device thread has worked it through.
  void Change(const std::string& command) {
    // The counter has to be read before the command is sent. Read afterwards, it could already
    // include the signal, and the loop would wait for one that does not come.
    uint32_t before = Device()->ProcessedSignals();
    ASSERT_TRUE(m_fake->Command(command)) << command;
    for (int i = 0; i < kDevWaitMs && Device()->ProcessedSignals() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(Device()->ProcessedSignals(), before) << command;
  }
  // The listing is thrown away; what matters is what the device remembers of the folder's
  // children.
  void Browse(uint32_t storage, uint32_t handle) {
    Pool pool;
    ASSERT_EQ(m_device->BrowseEx(DevUrl(storage, handle).c_str(), &m_requester, pool.pool, nullptr), DAX_OK);
  }
  // Moves the clock on and lets the device thread look at it.
  static void Advance(uint64_t ms) { g_testClockMs += ms; }
};

TEST_F(MtpDeviceEventsTest, TenAddsGiveOneNotification500MsAfterTheLast) {
  Connected();
  RecordingSink folder;
  ASSERT_EQ(m_device->AttachEvents(DevUrl(kDevStorage, kDevMusic).c_str(), &folder), DAX_OK);
  for (int i = 0; i < 10; ++i) {
    // The ten adds fall at 1000, 1100 and so on up to 1900 on the test clock. Each comes 100 ms
    // after the one before, so the 500 ms of quiet start afresh each time and end at 2400.
    if (i) Advance(100);
    Change("add 65537 2 new" + std::to_string(i) + ".mp3 10");
  }
  EXPECT_TRUE(folder.Heard_().empty()) << "quiet for less than 500 ms";
  Advance(500);
  std::vector<RecordingSink::Heard> heard = folder.WaitFor(1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].how, "fire");
  EXPECT_EQ(heard[0].code, 21u);
  EXPECT_EQ(heard[0].ms, 1000u + 900 + 500) << "500 ms after the last add";
  EXPECT_EQ(m_device->DetachEvents(&folder), DAX_OK);
}

TEST_F(MtpDeviceEventsTest, AStreamOfChangesIsNotifiedEvery5000Ms) {
  Connected();
  RecordingSink folder;
  ASSERT_EQ(m_device->AttachEvents(DevUrl(kDevStorage, kDevMusic).c_str(), &folder), DAX_OK);
  // Changes come every 100 ms, so the folder is not quiet for 500 ms and only the 5000 ms limit
  // can fire: 1000 + 5000 = 6000. The last change is at 1000 + 101 * 100 = 11100. The second
  // notification is due at 11000 or 11100, depending on whether the change at 6000 or the one at
  // 6100 opens the new period.
  for (int i = 0; i < 102; ++i) {
    if (i) Advance(100);
    Change("change " + std::to_string(kDevFirstTrack + i % 10));
  }
  std::vector<RecordingSink::Heard> heard = folder.WaitFor(2);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].ms, 6000u) << "5000 ms after the first change";
  EXPECT_GE(heard[1].ms, 11000u);
  EXPECT_LE(heard[1].ms, 11100u);
  EXPECT_EQ(m_device->DetachEvents(&folder), DAX_OK);
}

TEST_F(MtpDeviceEventsTest, WhoHearsOfAdditionsAndRemovals) {
  Connected();
  Browse(kDevStorage, kDevMusic);  // the folder's child list
  RecordingSink device, music, empty, root;
  ASSERT_EQ(m_device->AttachEvents("mtp://1-2", &device), DAX_OK);
  ASSERT_EQ(m_device->AttachEvents(DevUrl(kDevStorage, kDevMusic).c_str(), &music), DAX_OK);
  ASSERT_EQ(m_device->AttachEvents(DevUrl(kDevStorage, kDevEmpty).c_str(), &empty), DAX_OK);
  ASSERT_EQ(m_device->AttachEvents(DevUrl(kDevStorage, 0xFFFFFFFF).c_str(), &root), DAX_OK);
  Browse(kDevStorage, kDevMusic);  // recorded in the subscription now
  struct Case {
    std::string command;
    bool device, music, empty, root;
  };
  // Handle 4 + 7 = 11 is a track in Music, whose children were listed above. The number after the
  // storage in an add command is the parent: 1 is Empty, and 0 is the storage root. A new storage
  // concerns only the device-level listener, while a removed one concerns each listener inside it.
  const Case cases[] = {
      {"remove " + std::to_string(kDevFirstTrack + 7), true, true, false, false},
      {"add 65537 1 fresh.mp3 5", true, false, true, false},
      {"add 65537 0 top.mp3 5", true, false, false, true},
      {"store-add Extra", true, false, false, false},
      {"store-remove 65537", true, true, true, true},
  };
  for (const Case& c : cases) {
    // The sinks keep what they heard in earlier rows, so each row compares growth: the expected
    // flag adds 0 or 1 to the size taken before.
    size_t before[4] = {device.Heard_().size(), music.Heard_().size(), empty.Heard_().size(), root.Heard_().size()};
    Change(c.command);
    Advance(500);
    device.WaitFor(before[0] + 1);  // the device-level listener hears every one
    // Due sinks are fired in one pass under the device mutex: once it can
    // be taken, the pass is over.
    m_device->IsPartialReadSupported();
    EXPECT_EQ(device.Heard_().size(), before[0] + c.device) << c.command;
    EXPECT_EQ(music.Heard_().size(), before[1] + c.music) << c.command;
    EXPECT_EQ(empty.Heard_().size(), before[2] + c.empty) << c.command;
    EXPECT_EQ(root.Heard_().size(), before[3] + c.root) << c.command;
  }
  for (RecordingSink* sink : {&device, &music, &empty, &root}) EXPECT_EQ(m_device->DetachEvents(sink), DAX_OK);
}

TEST_F(MtpDeviceEventsTest, AnAdditionAtAStorageRootReachesOnlyThatStoragesRoot) {
  char pattern[] = "/tmp/mtp_device_other_XXXXXX";
  std::string other = mkdtemp(pattern);
  Connected({"--storage", "Other=" + other});
  RecordingSink first, second;
  ASSERT_EQ(m_device->AttachEvents(DevUrl(kDevStorage, 0xFFFFFFFF).c_str(), &first), DAX_OK);
  ASSERT_EQ(m_device->AttachEvents(DevUrl(0x00020001, 0xFFFFFFFF).c_str(), &second), DAX_OK);
  // 131073 is 0x00020001, the storage of the second sink, and 0 puts the object at its root. Both
  // roots use the same handle 0xFFFFFFFF, so only the storage id can tell the two subscriptions
  // apart.
  Change("add 131073 0 there.mp3 5");
  Advance(500);
  ASSERT_EQ(second.WaitFor(1).size(), 1u);
  m_device->IsPartialReadSupported();  // the firing pass is over
  EXPECT_TRUE(first.Heard_().empty()) << "the other storage's root is not concerned";
  EXPECT_EQ(m_device->DetachEvents(&first), DAX_OK);
  EXPECT_EQ(m_device->DetachEvents(&second), DAX_OK);
  rmdir(other.c_str());
}

TEST_F(MtpDeviceEventsTest, SignalsQueuedDuringAParentLookUpAreKept) {
  Connected();
  RecordingSink music, empty;
  ASSERT_EQ(m_device->AttachEvents(DevUrl(kDevStorage, kDevMusic).c_str(), &music), DAX_OK);
  Change("add 65537 1 quick.mp3 5");  // handle 104, in Empty (nobody listens yet)
  ASSERT_EQ(m_device->AttachEvents(DevUrl(kDevStorage, kDevEmpty).c_str(), &empty), DAX_OK);
  // The look-up of the next new object (105, in Music) takes 300 ms; the
  // device announces 104 again while the device thread waits for it.
  ASSERT_TRUE(m_fake->Command(R"(rule {"operation": 4104, "parameter": 105, "delay_ms": 300})"));
  // Both the slow add and the repeated event must be counted, hence the wait for before + 2. The
  // "delaying" report ensures that the second signal is queued while the look-up for the first is
  // still open.
  uint32_t before = Device()->ProcessedSignals();
  ASSERT_TRUE(m_fake->Command("add 65537 2 slow.mp3 5"));
  ASSERT_FALSE(m_fake->WaitEvent("delaying").empty());
  // 16386 is 0x4002, ObjectAdded. Its parameter 104 is the object in Empty, so the notification to
  // that sink proves that the signal was not lost during the look-up.
  ASSERT_TRUE(m_fake->Command("event 16386 104"));
  for (int i = 0; i < kDevWaitMs && Device()->ProcessedSignals() < before + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(Device()->ProcessedSignals(), before + 2);
  Advance(500);
  EXPECT_EQ(music.WaitFor(1).size(), 1u);
  EXPECT_EQ(empty.WaitFor(1).size(), 1u);
  EXPECT_EQ(m_device->DetachEvents(&music), DAX_OK);
  EXPECT_EQ(m_device->DetachEvents(&empty), DAX_OK);
}

TEST_F(MtpDeviceEventsTest, DetachingAPendingSinkDropsItsNotification) {
  Connected();
  RecordingSink music, device;
  // The second sink is the control: once it has heard of the change, the pass in which the
  // detached sink would have been fired has run as well.
  ASSERT_EQ(m_device->AttachEvents(DevUrl(kDevStorage, kDevMusic).c_str(), &music), DAX_OK);
  ASSERT_EQ(m_device->AttachEvents("mtp://1-2", &device), DAX_OK);
  Change("add 65537 2 gone.mp3 5");
  EXPECT_EQ(m_device->DetachEvents(&music), DAX_OK);
  EXPECT_EQ(music.refs(), 0) << "the pending event's reference went too";
  Advance(500);
  ASSERT_EQ(device.WaitFor(1).size(), 1u);
  m_device->IsPartialReadSupported();  // the firing pass is over
  EXPECT_TRUE(music.Heard_().empty());
  EXPECT_EQ(m_device->DetachEvents(&device), DAX_OK);
}

TEST_F(MtpDeviceEventsTest, DeviceErrorsAreFiredAtOnceAndTheCloseFires30) {
  Connected();
  RecordingSink sink;
  ASSERT_EQ(m_device->AttachEvents("mtp://1-2", &sink), DAX_OK);
  // Called directly on the test thread, and the sink is read without a wait. The clock is not
  // moved in this test either, so errors do not go through the 500 ms delay that applies to
  // changes.
  Device()->OnDeviceError(DAXERR_TIMEOUT);
  std::vector<RecordingSink::Heard> heard = sink.Heard_();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].code, 15u);
  EXPECT_EQ(heard[0].param, static_cast<uint32_t>(DAXERR_TIMEOUT));
  ASSERT_TRUE(m_fake->Command("unplug"));
  heard = sink.WaitFor(2);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].code, 15u);
  EXPECT_EQ(heard[1].param, 30u) << "the link's report of the unplug";
  // The unplug was already reported with 30, yet the close reports 30 again. A listener therefore
  // has to accept the same error twice.
  m_device->Disconnect();
  heard = sink.WaitFor(3);
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[2].param, 30u) << "the close";
  Device()->OnDeviceError(DAXERR_TIMEOUT);
  EXPECT_EQ(sink.Heard_().size(), 3u) << "only while connected";
  EXPECT_EQ(m_device->DetachEvents(&sink), DAX_OK);
}

TEST_F(MtpDeviceEventsTest, ADeviceWhoseLinkFailedStaysConnectedAnswering30UntilDisconnected) {
  Connected();
  RecordingSink sink;
  ASSERT_EQ(m_device->AttachEvents("mtp://1-2", &sink), DAX_OK);
  ASSERT_TRUE(m_fake->Command("unplug"));
  std::vector<RecordingSink::Heard> heard = sink.WaitFor(1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].param, 30u);
  // A broken link alone does not change the state, so eConnected does not promise that requests
  // will succeed. Only Disconnect moves the object on to eClosed.
  EXPECT_EQ(Device()->GetState(), DaxMTPDevice::eConnected) << "no one disconnected it yet";
  Pool pool;
  EXPECT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, kDevMusic).c_str(), &m_requester, pool.pool, nullptr),
            DAXERR_NOT_CONNECTED);
  uint32_t handle = kDevSong, got = 0;
  uint8_t byte = 0;
  EXPECT_EQ(m_device->Read(kDevStorage, &handle, nullptr, &byte, 0, 1, &got, &m_requester), DAXERR_NOT_CONNECTED);
  // A return of the device does not bring this object back: it waits for
  // the watcher's disconnect (here by hand).
  ASSERT_TRUE(m_fake->Command("plug"));
  EXPECT_EQ(m_device->BrowseEx(DevUrl(kDevStorage, kDevMusic).c_str(), &m_requester, pool.pool, nullptr),
            DAXERR_NOT_CONNECTED);
  EXPECT_EQ(Device()->GetState(), DaxMTPDevice::eConnected);
  m_device->Disconnect();
  EXPECT_EQ(Device()->GetState(), DaxMTPDevice::eClosed);
  EXPECT_EQ(m_device->DetachEvents(&sink), DAX_OK);
}

}  // namespace
