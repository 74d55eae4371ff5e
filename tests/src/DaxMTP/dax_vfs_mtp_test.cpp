// The folder and file objects of MTP devices through the engine's device
// registry, against the fake MTP device as a process: the factories'
// tables, paging parameters, the container's own item, events at creation,
// cancellation (also through a task source), the disconnect flag, reading
// with end-of-file rules, cache hints, and playlist path resolution.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassDevices.h"
#include "DaxClassFactory.h"
#include "DaxMTPDevice.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "DaxVfsMTP.h"
#include "DaxVfsMTPFile.h"
#include "IDaxOptions.h"
#include "IDaxPool.h"
#include "fake_mtp_process.h"
#include "process_census.h"

// Each factory hands its object back through a void pointer. The tests cast it to the interface
// they named in attributes.iid, so the iid and the cast have to change together.
extern "C" VelmoraError DaxCreateVfsMTPDevice(void** out, DaxClassAttributes& attributes);
extern "C" VelmoraError DaxCreateVfsMTP(void** out, DaxClassAttributes& attributes);
extern "C" VelmoraError DaxCreateVfsMTPFile(void** out, DaxClassAttributes& attributes);

namespace {

// Counts turns of 1 ms sleeps in the polling loops of the thread test, so such a loop gives up
// after 20 seconds or a little more.
constexpr int kVfsWaitMs = 20000;
// The fake's walk of the tree below: sorted bytewise, breadth first.
constexpr uint32_t kVfsMusic = 1, kVfsTop = 2, kVfsX = 3, kVfsA = 4, kVfsC = 5, kVfsList = 6, kVfsB = 7;

// Records the events it hears. The reference count is only a number here and nothing is deleted at
// zero, so the sink's owner must keep it alive until every object subscribed to it has been
// released.
class VfsSink final : public IDaxEventSink {
 public:
  int32_t AddRef() override { return ++refs; }
  int32_t Release() override { return --refs; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  // The three ways in share Add and differ in the label alone, which lets a test tell a posted
  // event from a fired one with the same code.
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override { return Add("event", event); }
  VelmoraError post(const DaxEvent* event) override { return Add("post", *event); }
  VelmoraError fire(const DaxEvent* event) override { return Add("fire", *event); }
  // Hands out a copy made under the lock, so a test can look through it while other threads still
  // add events.
  std::vector<std::pair<std::string, uint32_t>> Heard() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heard;
  }
  // Above zero while some object holds the sink, which is how a test sees that a folder has
  // subscribed.
  std::atomic<int> refs{0};

 private:
  // Keeps the label and the code only, so nothing here points into the event after the call. post
  // and fire dereference their pointer unchecked and need one that is not null.
  VelmoraError Add(const char* how, const DaxEvent& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heard.push_back({how, event.code});
    return DAX_OK;
  }
  std::mutex m_mutex;
  std::vector<std::pair<std::string, uint32_t>> m_heard;
};

// The tree on disk is made once and shared by all tests, so no test may alter its files. Every
// test has its own fake process, pool and sink, and TearDown takes the device out of the registry,
// so the next test connects to its own fake.
class VfsMtpTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_class_factory.Devices().RegisterBuiltIn("DaxMTPDevice", &DaxCreateVfsMTPDevice);
    char pattern[] = "/tmp/mtp_vfs_tree_XXXXXX";
    // mkdtemp writes the final name into its argument, which is why the pattern is a writable
    // array and not a literal.
    s_tree = mkdtemp(pattern);
    mkdir((s_tree + "/Music").c_str(), 0755);
    mkdir((s_tree + "/x").c_str(), 0755);
    std::ofstream(s_tree + "/top.mp3") << std::string(10, 't');
    std::string a;
    // The byte at offset n is 'a' + n % 26, so a test can work out what a read must return: offset
    // 950 gives 950 % 26 = 14, the letter 'o'.
    for (int i = 0; i < 1000; ++i) a.push_back(static_cast<char>('a' + i % 26));
    std::ofstream(s_tree + "/Music/a.mp3") << a;
    std::ofstream(s_tree + "/Music/c.mp3") << std::string(30, 'c');
    std::ofstream(s_tree + "/Music/list.m3u") << "a.mp3\n../x/b.mp3\n";
    std::ofstream(s_tree + "/x/b.mp3") << std::string(20, 'b');
  }
  static void TearDownTestSuite() {
    // A failed removal is let pass; it leaves the tree in /tmp but does not fail the suite.
    if (system(("rm -rf '" + s_tree + "'").c_str()) != 0) {
    }
  }
  void SetUp() override {
    m_fake.reset(new FakeMtpProcess({"--storage", "Card=" + s_tree}));
    ASSERT_TRUE(m_fake->Ready());
    // The option is set on the global factory, so it must name this test's fake before the first
    // folder or file connects to a device.
    ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_USB_DEVICE_DIR, m_fake->UsbDir().c_str()), DAX_OK);
    ASSERT_EQ(DaxCreatePool(&m_pool), DAX_OK);
  }
  // The order matters: the objects go first, while the sink, the pool and the device they may use
  // still exist, then the device's registry entry, and the pool last. It also runs when SetUp
  // stopped halfway, hence the check of m_pool.
  void TearDown() override {
    for (IDaxUnknown* object : m_objects) object->Release();
    m_objects.clear();
    // The device goes with its registry entry.
    void* device = nullptr;
    // A successful Find hands over a reference of its own, given back after Disconnect. A test
    // that left no device in the registry skips the block.
    if (g_class_factory.Devices().Find(&device, "1-2", "DaxMTPDevice", IDaxDevice::iid) == DAX_OK) {
      g_class_factory.Devices().Disconnect(static_cast<IDaxDevice*>(device), nullptr);
      static_cast<IDaxDevice*>(device)->Release();
    }
    if (m_pool) m_pool->Release();
  }
  DaxClassAttributes Attributes(const std::string& url, const char* iid, uint32_t flags = 0,
                                const char* params = nullptr) {
    // The attributes point into m_urlText, so the next call changes the text behind those returned
    // earlier. Use one set before asking for another, and do not call this from two threads at
    // once.
    m_urlText = url;
    DaxClassAttributes a = {};
    a.iid = iid;
    a.url = m_urlText.c_str();
    a.params = params;
    a.flags = flags;
    a.io.pool = m_pool;
    a.io.events = &m_sink;
    return a;
  }
  // The object is put in m_objects and released by TearDown; a test that releases it sooner must
  // take it out of the list first. A wrong result is only an EXPECT failure, so callers check for
  // null themselves.
  IDaxVfsFolder* Folder(const std::string& url, uint32_t flags = 0, const char* params = nullptr,
                        VelmoraError expected = DAX_OK) {
    DaxClassAttributes a = Attributes(url, IDaxVfsFolder::iid, flags, params);
    void* out = nullptr;
    EXPECT_EQ(DaxCreateVfsMTP(&out, a), expected) << url;
    if (out) m_objects.push_back(static_cast<IDaxVfsFolder*>(out));
    return static_cast<IDaxVfsFolder*>(out);
  }
  // The flags default to 1 because the file factory declines class flags 0. Files get no event
  // sink, and no pool unless asked for; without the pool a file whose URL has no size reports an
  // unknown one.
  IDaxVfsFile* File(const std::string& url, uint32_t flags = 1, bool pool = false, IDaxOptions* options = nullptr) {
    DaxClassAttributes a = Attributes(url, IDaxVfsFile::iid, flags);
    if (!pool) a.io.pool = nullptr;
    a.io.events = nullptr;
    a.io.options = options;
    void* out = nullptr;
    VelmoraError e = DaxCreateVfsMTPFile(&out, a);
    EXPECT_EQ(e, DAX_OK) << url;
    if (out) m_objects.push_back(static_cast<IDaxVfsFile*>(out));
    return static_cast<IDaxVfsFile*>(out);
  }
  void ReplaceFake(const std::vector<std::string>& options);
  std::string Str(const char* key, uint32_t index) {
    DaxString v;
    return m_pool->GetString(key, 0, index, &v) == DAX_OK ? v.c_str() : "<none>";
  }
  // The wider signed type leaves room for -1 as "missing", a value no stored uint32_t can have.
  int64_t U32(const char* key, uint32_t index) {
    uint32_t v = 0;
    return m_pool->GetUint32(key, 0, index, &v) == DAX_OK ? static_cast<int64_t>(v) : -1;
  }
  static std::string FileUrl(const std::string& name, uint32_t handle, const std::string& extra = "") {
    return "mtpfile://1-2/" + name + "?mtp_storid=65537&mtp_objid=" + std::to_string(handle) + extra;
  }
  std::vector<uint32_t> Transactions() {
    std::vector<uint32_t> codes;
    for (const std::string& line : m_fake->TakeEvents("transaction"))
      codes.push_back(static_cast<uint32_t>(std::stoul(FakeMtpProcess::Field(line, "operation"))));
    return codes;
  }

  static std::string s_tree;
  std::unique_ptr<FakeMtpProcess> m_fake;
  IDaxPool* m_pool = nullptr;
  VfsSink m_sink;
  // Holds one reference for each object listed, given back in TearDown.
  std::vector<IDaxUnknown*> m_objects;
  std::string m_urlText;
};

std::string VfsMtpTest::s_tree;

TEST_F(VfsMtpTest, TheFolderFactoryTakesOnlyFolderRequests) {
  struct Case {
    const char* what;
    std::string url;
    const char* iid;
    uint32_t flags;
    bool source;
    VelmoraError result;
  };
  VfsSink source;
  // The first four rows each change one thing in the accepted "IDaxVfs" row: the URL, the source,
  // the interface or the flags. A refusal can therefore be put down to that one thing.
  const Case cases[] = {
      {"a file URL", FileUrl("a.mp3", kVfsA), IDaxVfs::iid, 0, false, DAXERR_NOT_MINE},
      {"a source object", "mtp://1-2", IDaxVfs::iid, 0, true, DAXERR_NOT_MINE},
      {"a file interface", "mtp://1-2", IDaxVfsFile::iid, 0, false, DAXERR_NOT_MINE},
      {"class flag 0x200", "mtp://1-2", IDaxVfs::iid, 0x200, false, DAXERR_NOT_MINE},
      {"IDaxVfs", "mtp://1-2", IDaxVfs::iid, 0, false, DAX_OK},
      {"IDaxVfsFolder", "mtp://1-2?mtp_storid=65537&mtp_objid=1", IDaxVfsFolder::iid, 0, false, DAX_OK},
      {"a playlist", "mtpplaylist://1-2?mtp_storid=65537&mtp_objid=6", IDaxVfsFolder::iid, 0, false, DAX_OK},
  };
  for (const Case& c : cases) {
    DaxClassAttributes a = Attributes(c.url, c.iid, c.flags);
    if (c.source) a.source = &source;
    void* out = nullptr;
    EXPECT_EQ(DaxCreateVfsMTP(&out, a), c.result) << c.what;
    if (out) static_cast<IDaxUnknown*>(out)->Release();
  }
}

TEST_F(VfsMtpTest, PagingParametersAndTheContainersOwnItem) {
  // The URL and the parameters disagree on the index on purpose. Positions count from 1, so Music
  // holds a.mp3 at 1, c.mp3 at 2 and list.m3u at 3; slot 0 of the pool describes the container.
  IDaxVfsFolder* folder = Folder("mtp://1-2?mtp_storid=65537&mtp_objid=1&index=1", 0, "index=2");
  ASSERT_NE(folder, nullptr);
  ASSERT_EQ(folder->CreateMetadata(), DAX_OK);
  EXPECT_EQ(U32(DAXMETANAME_VFS_INDEX, 0), 2) << "the parameters' index wins";
  EXPECT_EQ(Str(DAXMETANAME_VFS_NAME, 2), "c.mp3");
  IDaxVfsParameters* parameters = nullptr;
  ASSERT_EQ(folder->QueryInterface(reinterpret_cast<void**>(&parameters), IDaxVfsParameters::iid), DAX_OK);
  // New parameters replace the old ones as a whole. "count=1" names no index, so the listing
  // starts at 1 again and not at the 2 given before.
  ASSERT_EQ(parameters->SetParameters("count=1"), DAX_OK);
  parameters->Release();
  std::vector<std::pair<std::string, uint32_t>> heard = m_sink.Heard();
  ASSERT_FALSE(heard.empty());
  // Creation posts its event, but a change of parameters is fired, with code 74, and must be the
  // last one heard.
  EXPECT_EQ(heard.back(), (std::pair<std::string, uint32_t>("fire", 74)));
  ASSERT_EQ(folder->CreateMetadata(), DAX_OK);
  EXPECT_EQ(U32(DAXMETANAME_VFS_INDEX, 0), 1) << "the index is cleared";
  EXPECT_EQ(U32(DAXMETANAME_VFS_COUNT, 0), 1);
  // The total stays at the three files of Music although the page holds one.
  EXPECT_EQ(U32(DAXMETANAME_VFS_TOTAL, 0), 3);
  // Slot 2 held c.mp3 after the first listing. The new page fills slot 1 only, so a name still
  // found here would be left over from before.
  EXPECT_EQ(Str(DAXMETANAME_VFS_NAME, 2), "<none>") << "the pool is emptied first";
  // Class flag 0x10000: the container itself.
  IDaxVfsFolder* own = Folder("mtp://1-2?mtp_storid=65537&mtp_objid=1", 0x10000);
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(own->CreateMetadata(), DAX_OK);
  EXPECT_EQ(Str(DAXMETANAME_VFS_NAME, 0), "Music");
  // -1 means that the count is not in the pool at all: a description of the container alone
  // carries no paging values.
  EXPECT_EQ(U32(DAXMETANAME_VFS_COUNT, 0), -1);
}

TEST_F(VfsMtpTest, CreationPostsMetadataWhenTheContainerSendsEvents) {
  IDaxVfsFolder* folder = Folder("mtp://1-2");
  ASSERT_NE(folder, nullptr);
  std::vector<std::pair<std::string, uint32_t>> heard = m_sink.Heard();
  // CreateMetadata has not been called yet, so the one event heard comes from the creation itself.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], (std::pair<std::string, uint32_t>("post", 21)));
  EXPECT_EQ(folder->GetType(), 0x38B4022Au);
  EXPECT_GT(m_sink.refs.load(), 0) << "subscribed";
}

TEST_F(VfsMtpTest, WithoutAMetapoolNothingIsAsked) {
  DaxClassAttributes a = Attributes("mtp://1-2?mtp_storid=65537&mtp_objid=1", IDaxVfsFolder::iid);
  a.io.pool = nullptr;
  void* out = nullptr;
  // A missing pool does not stop the creation; only the later CreateMetadata, which has nowhere to
  // put its result, is refused.
  ASSERT_EQ(DaxCreateVfsMTP(&out, a), DAX_OK);
  m_objects.push_back(static_cast<IDaxVfsFolder*>(out));
  m_fake->Discard();
  EXPECT_EQ(static_cast<IDaxVfsFolder*>(out)->CreateMetadata(), DAXERR_INVALID_ARG);
}

TEST_F(VfsMtpTest, ACancellationDuringCreateEndsItWith14AndStays) {
  // Holds back the first answer to this operation for 400 ms, which opens a window for the
  // cancellation to land while the create call is still waiting.
  ASSERT_TRUE(m_fake->Command(R"(rule {"operation": 4098, "occurrence": 1, "delay_ms": 400})"));
  IDaxTaskSource* task = nullptr;
  ASSERT_EQ(DaxCreateTaskSource(&task), DAX_OK);
  DaxClassAttributes a = Attributes("mtp://1-2?mtp_storid=65537&mtp_objid=1", IDaxVfsFolder::iid);
  a.task_source = task;
  std::thread canceller([&] {
    // Waiting for the fake's "delaying" event proves that the call is inside the window. A failed
    // assertion returns from the lambda only; the create call then ends without a cancellation and
    // fails its own check.
    ASSERT_FALSE(m_fake->WaitEvent("delaying").empty());
    DaxCancelTaskSource(task, DAXERR_CANCELLED);
  });
  void* out = nullptr;
  EXPECT_EQ(DaxCreateVfsMTP(&out, a), DAXERR_CANCELLED);
  // The thread uses the task source, so it has to be joined before the source is released.
  canceller.join();
  EXPECT_EQ(out, nullptr);
  task->Release();
  // A folder cancelled while it connects (on a device made anew) keeps
  // failing with 14.
  void* device = nullptr;
  ASSERT_EQ(g_class_factory.Devices().Find(&device, "1-2", "DaxMTPDevice", IDaxDevice::iid), DAX_OK);
  // Takes the device out of the registry so that the next folder has to connect again and runs
  // into the new delay.
  g_class_factory.Devices().Disconnect(static_cast<IDaxDevice*>(device), nullptr);
  static_cast<IDaxDevice*>(device)->Release();
  ASSERT_TRUE(m_fake->Command(R"(rule {"operation": 4098, "delay_ms": 400})"));
  // Made by hand and not through the factory, which gave back no object after the cancelled
  // creation above. The test needs the folder afterwards to call it again, and holds its own
  // reference until the end.
  DaxVfsMTP* folder = new DaxVfsMTP;
  folder->AddRef();
  // The cancellation reaches the folder through a task source, as the
  // engine's does (the source hands the folder over with its lock).
  IDaxTaskSource* second = nullptr;
  ASSERT_EQ(DaxCreateTaskSource(&second), DAX_OK);
  DaxClassAttributes b = Attributes("mtp://1-2?mtp_storid=65537&mtp_objid=1", IDaxVfsFolder::iid);
  b.task_source = second;
  std::thread cancelFolder([&] {
    ASSERT_FALSE(m_fake->WaitEvent("delaying").empty());
    DaxCancelTaskSource(second, DAXERR_CANCELLED);
  });
  EXPECT_EQ(folder->Create(b), DAXERR_CANCELLED);
  cancelFolder.join();
  second->Release();
  EXPECT_EQ(folder->CreateMetadata(), DAXERR_CANCELLED);
  // Enable does not undo this cancellation: the second CreateMetadata fails just like the first.
  folder->Enable();
  EXPECT_EQ(folder->CreateMetadata(), DAXERR_CANCELLED) << "the device's mark stays until destruction";
  folder->Release();
}

TEST_F(VfsMtpTest, AFolderMadeToDisconnectTakesTheDeviceAwayFromTheOthers) {
  IDaxVfsFolder* stays = Folder("mtp://1-2?mtp_storid=65537&mtp_objid=1");
  IDaxVfsFolder* goes = Folder("mtp://1-2", 0x4000);
  ASSERT_NE(stays, nullptr);
  ASSERT_NE(goes, nullptr);
  // The folder to be released is the last one added, so it is taken off the list first; otherwise
  // TearDown would release it a second time.
  m_objects.pop_back();
  // This is the last reference. Destroying a folder made with 0x4000 disconnects the device, which
  // the other folder then notices.
  goes->Release();
  EXPECT_EQ(stays->CreateMetadata(), DAXERR_NOT_CONNECTED);
  std::vector<std::pair<std::string, uint32_t>> heard = m_sink.Heard();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), (std::pair<std::string, uint32_t>("fire", 15)));
}

TEST_F(VfsMtpTest, TheFileFactoryTable) {
  struct Case {
    const char* what;
    std::string url;
    uint32_t flags;
    VelmoraError result;
  };
  // NOT_FOUND and NOT_MINE differ: the zombie and the unresolved URL are taken as file requests
  // and fail, while class flags 0 and the folder URL are declined. The "z" form is what
  // ResolvePaths writes for an entry it cannot find, so opening such an entry ends here.
  const Case cases[] = {
      {"a zombie", "mtpzombie://1-2/x?mtp_storid=65537&mtp_objid=4", 1, DAXERR_NOT_FOUND},
      {"unresolved", "mtpfile://1-2/x.mp3?mtp_storid=z&mtp_objid=z&np=x.mp3", 1, DAXERR_NOT_FOUND},
      {"class flags 0", FileUrl("a.mp3", kVfsA), 0, DAXERR_NOT_MINE},
      {"a folder URL", "mtp://1-2?mtp_storid=65537&mtp_objid=1", 1, DAXERR_NOT_MINE},
      {"a file", FileUrl("a.mp3", kVfsA), 1, DAX_OK},
  };
  for (const Case& c : cases) {
    DaxClassAttributes a = Attributes(c.url, IDaxVfsFile::iid, c.flags);
    void* out = nullptr;
    EXPECT_EQ(DaxCreateVfsMTPFile(&out, a), c.result) << c.what;
    if (out) static_cast<IDaxUnknown*>(out)->Release();
  }
}

TEST_F(VfsMtpTest, ReadingAtTheEndOfAFileOfKnownSize) {
  IDaxVfsFile* file = File(FileUrl("a.mp3", kVfsA, "&mtp_filesize=1000"));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetSize(), 1000u);
  EXPECT_EQ(file->GetCaps() & 1, 1u);
  char buffer[100];
  // Starts at a value no read here produces, so a count of 0 proves that Read wrote it.
  size_t got = 7;
  // Offset 1000 is the first one past the last byte: the result is 50, the end of the file, with
  // no bytes.
  EXPECT_EQ(file->Read(buffer, 1000, 10, &got), 50);
  EXPECT_EQ(got, 0u);
  // 950 + 100 passes the end at 1000, so the read is cut to 50 bytes and still succeeds because
  // the count tells the caller.
  ASSERT_EQ(file->Read(buffer, 950, 100, &got), DAX_OK);
  EXPECT_EQ(got, 50u);
  EXPECT_EQ(buffer[0], static_cast<char>('a' + 950 % 26));
  // The same read without a count has no way to report that it came up short, so it is the end of
  // the file and not a success.
  EXPECT_EQ(file->Read(buffer, 950, 100, nullptr), 50);
  EXPECT_EQ(file->Read(buffer, 0, 100, nullptr), DAX_OK);
  EXPECT_EQ(file->Read(buffer, 0, 0, &got), DAX_OK);
  EXPECT_EQ(file->Read(nullptr, 0, 10, &got), DAXERR_INVALID_ARG);
}

// A device that answers a read below the known size with no bytes (or,
// for a caller that needs every byte, with too few) is asked once more;
// answering so again is a failure (38), never the end of the file.
TEST_F(VfsMtpTest, AShortReadBelowTheKnownSizeIsRetriedAndThenAnError) {
  IDaxVfsFile* file = File(FileUrl("a.mp3", kVfsA, "&mtp_filesize=1000"));
  ASSERT_NE(file, nullptr);
  // short_data is the number of bytes the fake leaves out: 100 of the 100 asked for leaves none,
  // 50 leaves half. With "once" only the first answer is short and the retry gets its data.
  // Operation 4123 is 0x101B, the one a later test takes away from the device.
  const struct {
    const char* name;
    const char* rule;
    bool wantsAll;  // no count of bytes read: every byte or a failure
    VelmoraError result;
    size_t got;
  } kCases[] = {
      {"none once", R"({"operation": 4123, "once": true, "short_data": 100})", false, DAX_OK, 100},
      {"none twice", R"({"operation": 4123, "short_data": 100})", false, DAXERR_CORRUPT, 0},
      {"half once, all wanted", R"({"operation": 4123, "once": true, "short_data": 50})", true, DAX_OK, 100},
      {"half twice, all wanted", R"({"operation": 4123, "short_data": 25})", true, DAXERR_CORRUPT, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m_fake->Command(std::string("rule ") + c.rule));
    char buffer[100] = {};
    size_t got = 7;
    // Bytes 200 to 299 lie well below the size of 1000, so a short answer here cannot be the end
    // of the file.
    EXPECT_EQ(file->Read(buffer, 200, sizeof buffer, c.wantsAll ? nullptr : &got), c.result);
    if (!c.wantsAll) {
      EXPECT_EQ(got, c.got);
    }
    if (c.result == DAX_OK) {
      // The first and the last byte are checked, 's' (200 % 26 = 18) and 'n' (299 % 26 = 13), so
      // data from the retry that landed in the wrong place would show.
      EXPECT_EQ(buffer[0], static_cast<char>('a' + 200 % 26));
      EXPECT_EQ(buffer[99], static_cast<char>('a' + 299 % 26));
    }
    // A bare rule for the same operation ends the case, so that a rule without "once" does not
    // carry over into the next one.
    ASSERT_TRUE(m_fake->Command(R"(rule {"operation": 4123})"));
  }
  // The end of the file is still the end.
  size_t got = 7;
  char buffer[10];
  EXPECT_EQ(file->Read(buffer, 1000, sizeof buffer, &got), 50);
}

TEST_F(VfsMtpTest, AFileOfUnknownSizeReadsByNamedPathAndLearnsItsHandle) {
  IDaxVfsFile* file = File("mtpfile://1-2/a.mp3?mtp_storid=65537&np=/Music/a.mp3");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetSize(), DaxVfsMTPFile::kUnknownSize);
  // The file starts out with its path alone; the handle enters the URL with the first read, as
  // checked below.
  EXPECT_EQ(std::string(file->GetURL()).find("mtp_objid"), std::string::npos);
  char buffer[2000];
  size_t got = 0;
  // The buffer is twice the file's length. With the size unknown, the file's 1000 bytes come back
  // as a success with a count.
  ASSERT_EQ(file->Read(buffer, 0, sizeof buffer, &got), DAX_OK);
  EXPECT_EQ(got, 1000u) << "not limited by a size";
  EXPECT_NE(std::string(file->GetURL()).find("mtp_objid=4"), std::string::npos) << file->GetURL();
  // With a metapool the size comes from the device.
  IDaxVfsFile* described = File(FileUrl("c.mp3", kVfsC), 1, true);
  ASSERT_NE(described, nullptr);
  EXPECT_EQ(described->GetSize(), 30u);
}

TEST_F(VfsMtpTest, PageSizesAndThumbnailsFromTheOptions) {
  struct Case {
    const char* pageKb;  // null: unset
    uint32_t bytes;
  };
  // The page size is kept between 16 KB and 4096 KB: 8 is raised, 10000 is cut and 64 passes as it
  // is. Unset gives 32 KB.
  const Case cases[] = {{"8", 16 * 1024}, {"10000", 4096 * 1024}, {nullptr, 32 * 1024}, {"64", 64 * 1024}};
  for (const Case& c : cases) {
    IDaxOptions* options = nullptr;
    ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
    if (c.pageKb) options->SetOption(DAXOPTION_MTP_PAGE_SIZE_KB, c.pageKb);
    options->SetOption(DAXOPTION_MTP_THUMBNAILS, "0");
    IDaxVfsFile* file = File(FileUrl("a.mp3", kVfsA), 1, false, options);
    ASSERT_NE(file, nullptr);
    VelmoraFileCacheHints hints = {};
    ASSERT_EQ(file->GetCacheHints(&hints), DAX_OK);
    EXPECT_EQ(hints.page_size, c.bytes) << (c.pageKb ? c.pageKb : "unset");
    // Thumbnails switched off in the options show up as a parameter of the file's own URL.
    EXPECT_NE(std::string(file->GetURL()).find("mtp_nothumb=1"), std::string::npos);
    options->Release();
  }
}

TEST_F(VfsMtpTest, ACancelledFileRefusesReadsEvenAfterEnable) {
  IDaxVfsFile* file = File(FileUrl("a.mp3", kVfsA, "&mtp_filesize=1000"));
  ASSERT_NE(file, nullptr);
  char buffer[10];
  size_t got = 0;
  ASSERT_EQ(file->Cancel(), DAX_OK);
  EXPECT_EQ(file->Read(buffer, 0, 10, &got), DAXERR_CANCELLED);
  // Enable itself reports success, so its result does not tell whether reads work again.
  ASSERT_EQ(file->Enable(), DAX_OK);
  EXPECT_EQ(file->Read(buffer, 0, 10, &got), DAXERR_CANCELLED) << "the device's mark stays";
}

TEST_F(VfsMtpTest, PlaylistEntriesResolve) {
  IDaxVfsFile* list = File("mtpfile://1-2/list.m3u?mtp_storid=65537&mtp_objid=6&np=/Music/list.m3u");
  ASSERT_NE(list, nullptr);
  IDaxVfsPathResolver* resolver = nullptr;
  ASSERT_EQ(list->QueryInterface(reinterpret_cast<void**>(&resolver), IDaxVfsPathResolver::iid), DAX_OK);
  struct Case {
    const char* entry;
    std::string expected;  // a part of the result, or the entry itself
  };
  // Relative entries start from /Music, the folder in the playlist's np path: "../x/b.mp3" becomes
  // /x/b.mp3, handle 7. A drive letter is dropped and backslashes count as slashes. A missing name
  // and a folder both get the "z" markers, while an entry that goes through a file as if it were a
  // folder stays as it was.
  const Case cases[] = {
      {"a.mp3", "mtp_objid=4"},
      {"./a.mp3", "mtp_objid=4"},
      {"../x/b.mp3", "mtp_objid=7"},
      {"/Music/c.mp3", "mtp_objid=5"},
      {"D:\\Music\\c.mp3", "mtp_objid=5"},
      {"mtp://elsewhere?mtp_storid=1", "mtp://elsewhere?mtp_storid=1"},
      {"missing.mp3", "mtpfile://1-2/missing.mp3?mtp_storid=z&mtp_objid=z&np=missing.mp3"},
      {"/", "mtpfile://1-2/unknown?mtp_storid=z&mtp_objid=z"},
      {"a.mp3/b.mp3", "a.mp3/b.mp3"},
      {"../x", "mtpfile://1-2/x?mtp_storid=z&mtp_objid=z"},
      {"../top.mp3", "mtp_objid=2"},
  };
  DaxArray<DaxString> entries;
  ASSERT_EQ(entries.resize(sizeof cases / sizeof cases[0]), DAX_OK);
  for (uint32_t i = 0; i < entries.length(); ++i) entries[i].assign(cases[i].entry);
  // Drops the events of opening the playlist, so the listings counted below belong to
  // ResolvePaths.
  m_fake->Discard();
  // The array is both input and output: result i replaces entry i, which is why the checks can go
  // by index.
  ASSERT_EQ(resolver->ResolvePaths(entries), DAX_OK);
  for (uint32_t i = 0; i < entries.length(); ++i) {
    std::string got = entries[i].c_str();
    EXPECT_NE(got.find(cases[i].expected), std::string::npos) << cases[i].entry << " -> " << got;
  }
  // Each folder is listed once however many entries go through it.
  int listings = 0;
  std::string seen;
  for (const std::string& line : m_fake->TakeEvents("transaction")) {
    // The fake writes operations as decimal text, so the code is turned into "4103" before it is
    // compared.
    if (FakeMtpProcess::Field(line, "operation") != std::to_string(0x1007)) continue;
    ++listings;
    seen += line + "\n";
  }
  EXPECT_LE(listings, 3) << "Music, the root and x:\n" << seen;
  resolver->Release();
}

// The fixture's fake replaced by another one with options of its own.
void VfsMtpTest::ReplaceFake(const std::vector<std::string>& options) {
  // The new process starts before the old one is destroyed. Call this before the test opens its
  // first folder or file, or the device would already be connected to the old fake. An assertion
  // that fails here leaves this helper only, not the test.
  m_fake.reset(new FakeMtpProcess(options));
  ASSERT_TRUE(m_fake->Ready());
  ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_USB_DEVICE_DIR, m_fake->UsbDir().c_str()), DAX_OK);
}

TEST_F(VfsMtpTest, AFileOfADeviceWithoutPartialReadsHasNoCapsBit0) {
  // Without the operation behind partial reads the file can still be opened, but bit 0 of its caps
  // is clear and even a read well inside the known size is refused.
  ReplaceFake({"--storage", "Card=" + s_tree, "--without-op", "0x101B"});
  IDaxVfsFile* file = File(FileUrl("a.mp3", kVfsA, "&mtp_filesize=1000"));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetCaps() & 1, 0u);
  char buffer[10];
  size_t got = 0;
  EXPECT_EQ(file->Read(buffer, 0, sizeof buffer, &got), DAXERR_NOT_SUPPORTED);
}

TEST_F(VfsMtpTest, TwoHundredEntriesOverFiveFoldersListEachFolderOnce) {
  ReplaceFake({"--tree", std::string(HEADUNIT_SOURCE_DIR) + "/tests/src/DaxMTP/data/player.json"});
  // The player tree: Playlists/road.m3u is handle 7.
  IDaxVfsFile* list = File("mtpfile://1-2/road.m3u?mtp_storid=65537&mtp_objid=7&np=/Playlists/road.m3u");
  ASSERT_NE(list, nullptr);
  IDaxVfsPathResolver* resolver = nullptr;
  ASSERT_EQ(list->QueryInterface(reinterpret_cast<void**>(&resolver), IDaxVfsPathResolver::iid), DAX_OK);
  // The playlist's own folder, the root, Music, Album and Singles.
  const char* const forms[] = {"../Music/Album/track%04d.mp3", "/Music/Singles/packet.mp3", "./road.m3u",
                               "/readme.txt", "../Music/Singles/../Album/track%04d.mp3"};
  DaxArray<DaxString> entries;
  ASSERT_EQ(entries.resize(200), DAX_OK);
  for (uint32_t i = 0; i < entries.length(); ++i) {
    char entry[64];
    // Forms without a %04d ignore the number. For i = 4 the last form gives
    // "../Music/Singles/../Album/track0005.mp3", and from i = 100 on the entries repeat, so the
    // same files are asked for twice.
    snprintf(entry, sizeof entry, forms[i % 5], static_cast<int>(i % 100 + 1));
    entries[i].assign(entry);
  }
  m_fake->Discard();
  ASSERT_EQ(resolver->ResolvePaths(entries), DAX_OK);
  for (uint32_t i = 0; i < entries.length(); ++i) {
    std::string got = entries[i].c_str();
    EXPECT_EQ(got.rfind("mtpfile://1-2/", 0), 0u) << i << " -> " << got;
    EXPECT_EQ(got.find("mtp_objid=z"), std::string::npos) << i << " -> " << got;
  }
  int listings = 0;
  for (const std::string& line : m_fake->TakeEvents("transaction"))
    listings += FakeMtpProcess::Field(line, "operation") == std::to_string(0x1007);
  // The lower bound keeps the upper one honest: if the counting found no listings at all, "at most
  // five" would hold for nothing.
  EXPECT_GE(listings, 1);
  EXPECT_LE(listings, 5) << "each of the five folders at most once";
  resolver->Release();
}

TEST_F(VfsMtpTest, AHugePlaylistEntryIsWalkedWithoutRecursion) {
  IDaxVfsFile* list = File("mtpfile://1-2/list.m3u?mtp_storid=65537&mtp_objid=6&np=/Music/list.m3u");
  ASSERT_NE(list, nullptr);
  IDaxVfsPathResolver* resolver = nullptr;
  ASSERT_EQ(list->QueryInterface(reinterpret_cast<void**>(&resolver), IDaxVfsPathResolver::iid), DAX_OK);
  std::string entry;
  // Half a million "./" make an entry of just over a million characters. Each one stays in the
  // same folder, so the result is still /Music/a.mp3, but one stack frame for each step would use
  // up the stack.
  for (int i = 0; i < 500000; ++i) entry += "./";
  entry += "a.mp3";
  DaxArray<DaxString> entries;
  ASSERT_EQ(entries.resize(1), DAX_OK);
  entries[0].assign(entry.c_str());
  ASSERT_EQ(resolver->ResolvePaths(entries), DAX_OK);
  EXPECT_NE(std::string(entries[0].c_str()).find("mtp_objid=4"), std::string::npos);
  resolver->Release();
}

// Four front-end threads (browsing, reading, cancelling and enabling,
// subscribing and unsubscribing) while the device streams changes and adds
// a burst of files, is unplugged and is then deleted by the registry under
// their feet: every call returns, with a result a caller may see.
TEST_F(VfsMtpTest, FrontEndThreadsMeetChangesTheUnplugAndTheDeletion) {
  IDaxVfsFolder* browsed = Folder("mtp://1-2?mtp_storid=65537&mtp_objid=1");
  IDaxVfsFolder* cancelled = Folder("mtp://1-2?mtp_storid=65537&mtp_objid=3");
  IDaxVfsFile* file = File(FileUrl("a.mp3", kVfsA, "&mtp_filesize=1000"));
  ASSERT_NE(browsed, nullptr);
  ASSERT_NE(cancelled, nullptr);
  ASSERT_NE(file, nullptr);
  std::atomic<bool> stop(false);
  std::atomic<int> calls(0), unexpected(0);
  // All four threads report here, so both counters are atomic. The threads only count odd results
  // and the main thread judges the sum after joining them.
  auto expected = [&](VelmoraError e) {
    ++calls;
    if (e != DAX_OK && e != DAXERR_CANCELLED && e != DAXERR_NOT_CONNECTED && e != 50 && e != DAXERR_NOT_FOUND &&
        e != DAXERR_NOT_FOUND_OBJECT && e != 200 && e != 24)
      ++unexpected;
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) expected(browsed->CreateMetadata());
  });
  threads.emplace_back([&] {
    char buffer[256];
    // The offsets run 0, 256, 512, 768 and then 1024 % 1000 = 24, so they stay below the size
    // while some reads cross the end of the file.
    for (uint64_t offset = 0; !stop; offset = (offset + 256) % 1000) {
      size_t got = 0;
      expected(file->Read(buffer, offset, sizeof buffer, &got));
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      cancelled->Cancel();
      expected(cancelled->CreateMetadata());
      cancelled->Enable();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      // A new sink for every round lives on this thread's stack. The folder is released before the
      // round ends, and no event may reach the sink after that.
      VfsSink sink;
      // While the threads run, this is the only one that calls Attributes, which rewrites the
      // shared m_urlText.
      DaxClassAttributes a = Attributes("mtp://1-2?mtp_storid=65537&mtp_objid=1", IDaxVfsFolder::iid);
      a.io.events = &sink;
      a.io.pool = nullptr;
      void* out = nullptr;
      expected(DaxCreateVfsMTP(&out, a));
      if (out) static_cast<IDaxVfsFolder*>(out)->Release();
    }
  });
  // The fake streams changes and adds a burst of files on its own threads
  // while single changes come in between.
  ASSERT_TRUE(m_fake->Command("stream 10 0.6"));
  ASSERT_TRUE(m_fake->Command("burst add 1 10 30"));
  // Goes round the handles 4, 5 and 6, the three files of Music, while that folder is being listed
  // and a.mp3 read.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(m_fake->Command("change " + std::to_string(kVfsA + i % 3)));
  ASSERT_FALSE(m_fake->WaitEvent("burst_done").empty());
  ASSERT_FALSE(m_fake->WaitEvent("stream_done").empty());
  ASSERT_TRUE(m_fake->Command("unplug"));
  // Taken after the unplug: 200 more calls, counted over all threads, show that they keep
  // returning without the device.
  int before = calls.load();
  for (int i = 0; i < kVfsWaitMs && calls.load() < before + 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The registry lets the device go while the objects still use it.
  void* device = nullptr;
  ASSERT_EQ(g_class_factory.Devices().Find(&device, "1-2", "DaxMTPDevice", IDaxDevice::iid), DAX_OK);
  g_class_factory.Devices().Disconnect(static_cast<IDaxDevice*>(device), nullptr);
  static_cast<IDaxDevice*>(device)->Release();
  // The same wait again, now for calls made after the registry has let the device go.
  before = calls.load();
  for (int i = 0; i < kVfsWaitMs && calls.load() < before + 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(browsed->CreateMetadata(), DAXERR_NOT_CONNECTED) << "the deleted device answers 30";
}

}  // namespace

namespace {

// Every cycle makes the device object anew (a folder made with 0x4000 takes
// it away when destroyed), so each one opens a fresh link to the same fake:
// the fake must answer the new pipes however its old ones wind down.
TEST_F(VfsMtpTest, HundredCyclesOfAFolderThatDisconnectsLeaveNothingBehind) {
  int descriptorsBefore = -1;
  int threadsBefore = -1;
  for (int i = 0; i < 100; ++i) {
    IDaxVfsFolder* folder = Folder("mtp://1-2?mtp_storid=65537&mtp_objid=1", 0x4000);
    ASSERT_NE(folder, nullptr) << "cycle " << i;
    ASSERT_EQ(folder->CreateMetadata(), DAX_OK) << "cycle " << i;
    ASSERT_EQ(Str(DAXMETANAME_VFS_NAME, 1), "a.mp3") << "cycle " << i;
    IDaxVfsFile* file = File(FileUrl("a.mp3", kVfsA, "&mtp_filesize=1000"));
    ASSERT_NE(file, nullptr) << "cycle " << i;
    char buffer[1000];
    size_t got = 0;
    ASSERT_EQ(file->Read(buffer, 0, sizeof buffer, &got), DAX_OK) << "cycle " << i;
    ASSERT_EQ(got, sizeof buffer) << "cycle " << i;
    ASSERT_EQ(buffer[999], static_cast<char>('a' + 999 % 26)) << "cycle " << i;
    // The folder was added first and is released first, so the device is taken away while the file
    // still holds on to it; the file must survive that.
    for (IDaxUnknown* object : m_objects) object->Release();
    m_objects.clear();
    m_fake->Discard();
    // The counts are taken after the first cycle, so whatever is set up once and kept belongs to
    // the baseline and only growth from cycle to cycle is seen.
    if (i == 0) {
      descriptorsBefore = CensusOpenDescriptors();
      threadsBefore = CensusThreads();
    }
  }
  EXPECT_EQ(CensusOpenDescriptors(), descriptorsBefore);
  // The count at the start may include a thread on its way out of /proc.
  EXPECT_LE(CensusThreadsSettledTo(threadsBefore), threadsBefore);
}

}  // namespace
