// The operation objects against the fake MTP device as a process: every
// class's Execute, the storage, ObjectInfo and property-list items, the
// descriptor cache's use by the property list, zombies, the value
// operations' pool updates, the first result winning and factories that
// run out of memory.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxMTPLibImpl.h"
#include "DaxMTPOps.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "IDaxPool.h"
#include "allocation_counter.h"
#include "fake_mtp_process.h"

namespace {

constexpr uint32_t kOpsTimeout = 5000;
// In decimal this is 65537, the form in which the storage id appears in the pool URLs, as in
// mtp_storid=65537.
constexpr uint32_t kOpsStorage = 0x00010001;
// Handles of the fake's walk of the tree below (sorted bytewise, breadth first).
constexpr uint32_t kOpsFolder = 1, kOpsBlob = 2, kOpsSong = 3, kOpsNested = 4;

// A cache that counts its calls and can refuse them.
class CountingDescCache final : public IDaxMTPPropDescCache {
 public:
  // The count rises before anything else, so a refused call or a miss is counted as well. A forced
  // error comes ahead of the lookup, and a null out only asks whether the format is present.
  VelmoraError Get(uint16_t format, DaxMTPPropDescMap* out) override {
    ++gets;
    if (getError) return getError;
    auto it = m_formats.find(format);
    if (it == m_formats.end()) return DAXERR_NOT_FOUND;
    return out ? out->CopyFrom(*it->second) : DAX_OK;
  }
  // Keeps its own deep copy, so the caller's map may go away afterwards; a second update of the
  // same format replaces the first. lastSize is the number of descriptors handed in.
  VelmoraError Update(uint16_t format, const DaxMTPPropDescMap& descriptors) override {
    ++updates;
    std::unique_ptr<DaxMTPPropDescMap> copy(new DaxMTPPropDescMap);
    VelmoraError e = copy->CopyFrom(descriptors);
    lastSize = descriptors.size();
    m_formats[format] = std::move(copy);
    return e;
  }
  int gets = 0;
  int updates = 0;
  uint64_t lastSize = 0;
  VelmoraError getError = DAX_OK;

 private:
  std::map<uint16_t, std::unique_ptr<DaxMTPPropDescMap>> m_formats;
};

// The tree is shared by the whole suite, but each test gets a fresh fake process, library object
// and pool. A rule or a hidden object set in one test therefore cannot reach the next, and pool
// indexes start out empty.
class MtpOpsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name into its argument, which is why the pattern is a writable
    // array and not a string literal.
    char pattern[] = "/tmp/mtp_ops_tree_XXXXXX";
    s_tree = mkdtemp(pattern);
    // The file sizes are part of what is tested: 100 and 1000 come back as VFS_SIZE values, and
    // the song's 1000 also in its URL. Each file repeats one letter, so the bytes read show which
    // file they came from.
    std::ofstream(s_tree + "/a.bin") << std::string(100, 'b');
    mkdir((s_tree + "/Folder").c_str(), 0755);
    std::ofstream(s_tree + "/song.mp3") << std::string(1000, 's');
    std::ofstream(s_tree + "/Folder/nested.mp3") << std::string(10, 'n');
  }
  static void TearDownTestSuite() {
    if (system(("rm -rf '" + s_tree + "'").c_str()) != 0) {
    }
  }
  void SetUp() override {
    m_fake.reset(new FakeMtpProcess({"--storage", "Card=" + s_tree}));
    ASSERT_TRUE(m_fake->Ready());
    // The option lives in the process-wide class factory, so each SetUp must point it at its own
    // fake's directory before the device is created.
    ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_USB_DEVICE_DIR, m_fake->UsbDir().c_str()), DAX_OK);
    DaxMTPDevAttrs attributes = {};
    attributes.idVendor = 0x1D6B;
    attributes.idProduct = 0x0104;
    ASSERT_EQ(m_lib.CreateMTPDevice("mtp://1-2", attributes, nullptr), DAX_OK);
    ASSERT_EQ(m_lib.OpenMTPDevice(nullptr, kOpsTimeout), DAX_OK);
    // Consumes the reports of the opening transactions up to 0x1002, OpenSession. Without this
    // they would turn up in the first traffic a test compares.
    ASSERT_EQ(TrafficUntil(0x1002).back(), 0x1002u);
    ASSERT_EQ(DaxCreatePool(&m_pool), DAX_OK);
  }
  void TearDown() override {
    // The pool is created last in SetUp, so it is still null here when an earlier assertion ended
    // the setup. The fake is destroyed only with the fixture, after this method, and so is still
    // there when the device is closed.
    if (m_pool) m_pool->Release();
    m_lib.CloseMTPDevice();
    m_lib.DestroyMTPDevice();
  }
  // Runs op as the link and the waiting poster would.
  VelmoraError Run(const DaxMTPOpRef& op) {
    EXPECT_TRUE(op);
    if (!op) return DAXERR_OUT_OF_MEMORY;
    // SetResult keeps the first result it is given. A result forced before Run thus outlives
    // whatever Execute returns, and PostProcess, which must come after it, acts on the settled
    // result. For the same reason the caller gets GetResult and not Execute's own value.
    op->SetResult(op->Execute(&m_lib));
    op->PostProcess();
    return op->GetResult();
  }
  std::string PoolString(const char* key, uint32_t index) {
    DaxString value;
    // The marker sets a missing entry apart from one that holds an empty string.
    if (m_pool->GetString(key, 0, index, &value) != DAX_OK) return "<none>";
    return value.c_str();
  }
  std::string Path(uint32_t index) { return PoolString(DAXMETANAME_VFS_PATH, index); }
  // The operation codes the fake answered since the last call.
  std::vector<uint32_t> Traffic() {
    std::vector<uint32_t> codes;
    for (const std::string& line : m_fake->TakeEvents("transaction"))
      codes.push_back(static_cast<uint32_t>(std::stoul(FakeMtpProcess::Field(line, "operation"))));
    return codes;
  }
  // Waits for the fake's report of the last transaction, then takes all.
  std::vector<uint32_t> TrafficUntil(uint32_t lastCode) {
    std::vector<uint32_t> codes;
    for (;;) {
      // The reports come from another process, so a finished operation does not mean its line has
      // arrived. When the wait ends without a line, the codes collected so far are returned and
      // the caller's comparison fails instead of hanging.
      std::string line = m_fake->WaitEvent("transaction", 20000);
      if (line.empty()) return codes;
      codes.push_back(static_cast<uint32_t>(std::stoul(FakeMtpProcess::Field(line, "operation"))));
      // Stops at the first match: an operation that sends the same code twice needs two calls to
      // be drained.
      if (codes.back() == lastCode) return codes;
    }
  }

  static std::string s_tree;
  std::unique_ptr<FakeMtpProcess> m_fake;
  DaxMTPLibImpl m_lib;
  IDaxPool* m_pool = nullptr;
  // Only its address is used, as the owner handed to the operations.
  int m_owner = 0;
};

std::string MtpOpsTest::s_tree;

TEST_F(MtpOpsTest, EveryClassExecutesItsTransaction) {
  // The operations are given pointers to these locals and fill them when run, so they are declared
  // ahead of the case table and checked after the loop.
  DaxMTPIdArray ids, handles, refs;
  DaxMTPCodeArray codes;
  DaxMTPObjectInfo raw;
  DaxMTPObjectPropDesc desc;
  DaxMTPPropValueRecord value, deviceValue;
  DaxMTPDeviceInfo info;
  DaxArray<uint8_t> thumb;
  uint32_t count = 0, received = 0;
  // Twice the 32 bytes that are asked for.
  uint8_t page[64] = {};
  const uint32_t vendorParams[2] = {1, 2};
  struct Case {
    const char* name;
    DaxMTPOpRef op;
    // Compared exactly, and not DAX_OK throughout: GetThumbnail is expected to end with 10.
    VelmoraError result;
    uint32_t code;
  };
  void* o = &m_owner;
  // All operations are built here and executed later in table order. The three that write to the
  // pool use separate indexes, storage 0, ObjectInfo 1 and property list 2, which the checks at
  // the end read back.
  const Case cases[] = {
      {"GetStorageIDs", DaxMTPOps::CreateGetStorageIDs(0, o, kOpsTimeout, 0, &ids), DAX_OK, 0x1004},
      {"GetStorageInfo",
       DaxMTPOps::CreateGetStorageInfo(0, o, kOpsTimeout, 0, kOpsStorage, "1-2", 0, false, m_pool), DAX_OK, 0x1005},
      {"GetObjectHandles",
       DaxMTPOps::CreateGetObjectHandles(0, o, kOpsTimeout, 0, kOpsStorage, 0, 0xFFFFFFFF, &handles), DAX_OK, 0x1007},
      {"GetObjectPropsSupported", DaxMTPOps::CreateGetObjectPropsSupported(0, o, kOpsTimeout, 0, 0x3009, &codes),
       DAX_OK, 0x9801},
      {"GetObjectReferences", DaxMTPOps::CreateGetObjectReferences(0, o, kOpsTimeout, 0, kOpsSong, &refs), DAX_OK,
       0x9810},
      {"GetRawObjectInfo", DaxMTPOps::CreateGetRawObjectInfo(0, o, kOpsTimeout, 0, kOpsSong, &raw), DAX_OK, 0x1008},
      {"GetObjectInfoOp",
       DaxMTPOps::CreateGetObjectInfo(0, o, kOpsTimeout, 0, "1-2", "", 1, kOpsSong, false, false, m_pool, nullptr),
       DAX_OK, 0x1008},
      {"GetObjectPropList",
       DaxMTPOps::CreateGetObjectPropList(0, o, kOpsTimeout, 0, nullptr, "1-2", "", 2, kOpsSong, false, false, false,
                                          m_pool),
       DAX_OK, 0x9805},
      {"GetObjectPropDesc", DaxMTPOps::CreateGetObjectPropDesc(0, o, kOpsTimeout, 0, 0xDC07, 0x3009, &desc), DAX_OK,
       0x9802},
      {"GetObjectPropValue", DaxMTPOps::CreateGetObjectPropValue(0, o, 0xDC07, kOpsTimeout, 0, kOpsSong, &value),
       DAX_OK, 0x9803},
      {"GetDevicePropValue", DaxMTPOps::CreateGetDevicePropValue(0, o, kOpsTimeout, 0, 0xD402, &deviceValue), DAX_OK,
       0x1015},
      {"GetPartialObject",
       DaxMTPOps::CreateGetPartialObject(0, o, kOpsTimeout, 0, kOpsSong, 10, 32, page, &received), DAX_OK, 0x101B},
      {"GetThumbnail", DaxMTPOps::CreateGetThumbnail(0, o, kOpsTimeout, 0, kOpsSong, &thumb), 10, 0x100A},
      {"GetDeviceInfo", DaxMTPOps::CreateGetDeviceInfo(0, o, kOpsTimeout, 0, &info), DAX_OK, 0x1001},
      {"GetNumObjects", DaxMTPOps::CreateGetNumObjects(0, o, kOpsTimeout, 0, kOpsStorage, 0, kOpsFolder, &count),
       DAX_OK, 0x1006},
      {"SendVendorPacket",
       DaxMTPOps::CreateSendVendorPacket(0, o, kOpsTimeout, 0, 0x9503, vendorParams, 2, nullptr, 0), DAX_OK, 0x9503},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.op) << c.name;
    EXPECT_STREQ(c.op->GetName(), c.name);
    // True for GetObjectHandles alone; the other classes must answer false.
    EXPECT_EQ(c.op->CanAbortInFlight(), std::string(c.name) == "GetObjectHandles") << c.name;
    EXPECT_EQ(Run(c.op), c.result) << c.name;
    EXPECT_TRUE(c.op->IsPostProcessed()) << c.name;
    // Waiting for the case's own code also drains its traffic before the next case starts. Codes
    // ahead of it are tolerated, as only the last one is compared.
    std::vector<uint32_t> traffic = TrafficUntil(c.code);
    ASSERT_FALSE(traffic.empty()) << c.name;
    EXPECT_EQ(traffic.back(), c.code) << c.name;
  }
  ASSERT_EQ(ids.length(), 1u);
  EXPECT_EQ(ids[0], kOpsStorage);
  // The parent 0xFFFFFFFF asks for the objects at the root: Folder, a.bin and song.mp3. The nested
  // file is not among them.
  EXPECT_EQ(handles.length(), 3u) << "swapped into the caller's array";
  EXPECT_GE(codes.length(), 10u);
  EXPECT_STREQ(raw.filename.c_str(), "song.mp3");
  // 0xFFFF is MTP's data type code for a string, as fits the file name property 0xDC07.
  EXPECT_EQ(desc.dataType, 0xFFFF);
  EXPECT_STREQ(value.value.str.c_str(), "song.mp3");
  EXPECT_STREQ(deviceValue.value.str.c_str(), "Fake MTP Player");
  EXPECT_EQ(received, 32u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(page), 32), std::string(32, 's'));
  EXPECT_STREQ(info.model.c_str(), "Fake MTP Player");
  // Counted below kOpsFolder, which holds nested.mp3 and nothing else.
  EXPECT_EQ(count, 1u);
  // The storage, ObjectInfo and property-list items.
  EXPECT_NE(Path(0).find("mtp_storid=65537"), std::string::npos) << Path(0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(Path(1).rfind("mtpfile://", 0), 0u) << Path(1);
  EXPECT_NE(Path(1).find("mtp_objid=3"), std::string::npos) << Path(1);
  EXPECT_EQ(PoolString(DAXMETANAME_VFS_NAME, 1), "song.mp3");
  EXPECT_EQ(Path(2).rfind("mtpfile://", 0), 0u) << Path(2);
  EXPECT_EQ(PoolString(DAXMETANAME_VFS_NAME, 2), "song.mp3");
  EXPECT_EQ(Path(2).find("mtp_hidden"), std::string::npos) << Path(2);
}

TEST_F(MtpOpsTest, AHiddenObjectsPropertyListMarksItsUrl) {
  // The object must be hidden before the list is read, since the mark comes from the property
  // value the device reports.
  ASSERT_TRUE(m_fake->Command("hide 3"));
  EXPECT_EQ(Run(DaxMTPOps::CreateGetObjectPropList(0, &m_owner, kOpsTimeout, 0, nullptr, "1-2", "/Card", 0, kOpsSong,
                                                   true, false, false, m_pool)),
            DAX_OK);
  EXPECT_NE(Path(0).find("mtp_hidden=1"), std::string::npos) << Path(0);
  EXPECT_NE(Path(0).find("np="), std::string::npos) << "the named path joined with the name: " << Path(0);
}

TEST_F(MtpOpsTest, ThePropertyListFetchesAFormatsDescriptorsOnce) {
  CountingDescCache cache;
  // Each call takes its own pool index, so the items of the three objects do not mix.
  auto list = [&](uint32_t handle, uint32_t index) {
    return Run(DaxMTPOps::CreateGetObjectPropList(0, &m_owner, kOpsTimeout, 0, &cache, "1-2", "", index, handle,
                                                  false, false, false, m_pool));
  };
  // Format 0x3000 (undefined) never asks the cache.
  ASSERT_EQ(list(kOpsBlob, 0), DAX_OK);
  EXPECT_EQ(cache.gets, 0);
  EXPECT_EQ(TrafficUntil(0x9805), std::vector<uint32_t>{0x9805});
  // The first mp3: supported properties, each descriptor, the list again.
  ASSERT_EQ(list(kOpsSong, 1), DAX_OK);
  std::vector<uint32_t> first = TrafficUntil(0x9805);
  // The first batch ends at the opening 0x9805, the second runs from 0x9801 through the
  // descriptors to the repeated 0x9805. Joined, they put 0x9801 at position 1.
  std::vector<uint32_t> second = TrafficUntil(0x9805);
  first.insert(first.end(), second.begin(), second.end());
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first.front(), 0x9805u);
  EXPECT_EQ(first[1], 0x9801u);
  size_t descs = 0;
  for (uint32_t code : first) descs += code == 0x9802;
  DaxMTPCodeArray supported;
  ASSERT_EQ(Run(DaxMTPOps::CreateGetObjectPropsSupported(0, &m_owner, kOpsTimeout, 0, 0x3009, &supported)), DAX_OK);
  // Drains this extra query, which would otherwise head the traffic compared for the nested file
  // below.
  TrafficUntil(0x9801);
  EXPECT_EQ(descs, supported.length()) << "one PropDesc per supported property";
  EXPECT_EQ(first.back(), 0x9805u);
  EXPECT_EQ(cache.updates, 1);
  EXPECT_EQ(cache.lastSize, supported.length());
  // The next object of that format: the list once.
  ASSERT_EQ(list(kOpsNested, 2), DAX_OK);
  EXPECT_EQ(TrafficUntil(0x9805), std::vector<uint32_t>{0x9805});
  EXPECT_EQ(cache.updates, 1);
}

// In the rule, 38914 is 0x9802, GetObjectPropDesc, and 8202 is the response code 0x200A. The
// format has at least ten supported properties, so the tenth request does take place.
TEST_F(MtpOpsTest, AFailingDescriptorIsSkippedAndACacheErrorIsReturned) {
  // The fake refuses the tenth descriptor asked for.
  ASSERT_TRUE(m_fake->Command(R"(rule {"operation": 38914, "occurrence": 10, "response": 8202})"));
  CountingDescCache cache;
  ASSERT_EQ(Run(DaxMTPOps::CreateGetObjectPropList(0, &m_owner, kOpsTimeout, 0, &cache, "1-2", "", 0, kOpsSong, false,
                                                   false, false, m_pool)),
            DAX_OK);
  DaxMTPCodeArray supported;
  ASSERT_EQ(Run(DaxMTPOps::CreateGetObjectPropsSupported(0, &m_owner, kOpsTimeout, 0, 0x3009, &supported)), DAX_OK);
  // One less than the supported count: the refusal costs a single descriptor, and the rest are
  // still stored.
  EXPECT_EQ(cache.lastSize + 1, supported.length()) << "the refused descriptor is left out";
  CountingDescCache broken;
  // DAXERR_NOT_FOUND from the cache is a plain miss and leads to a fetch, whereas this error ends
  // the operation.
  broken.getError = DAXERR_OUT_OF_MEMORY;
  EXPECT_EQ(Run(DaxMTPOps::CreateGetObjectPropList(0, &m_owner, kOpsTimeout, 0, &broken, "1-2", "", 1, kOpsSong, false,
                                                   false, false, m_pool)),
            DAXERR_OUT_OF_MEMORY);
  EXPECT_EQ(PoolString(DAXMETANAME_VFS_NAME, 1), ".###") << "a failed browse leaves a zombie";
}

TEST_F(MtpOpsTest, FailuresBecomeZombiesExceptCancellationsAndDepartures) {
  struct Case {
    const char* name;
    uint32_t handle;
    VelmoraError forced;  // set before Execute (a cancellation), 0 for none
    bool zombie;
  };
  const Case cases[] = {
      {"unknown handle", 999, DAX_OK, true},
      {"cancelled", kOpsSong, DAXERR_CANCELLED, false},
      {"device gone", kOpsSong, DAXERR_NOT_CONNECTED, false},
  };
  uint32_t index = 0;
  for (const Case& c : cases) {
    // Kind 0 reads ObjectInfo, kind 1 the property list. Three cases of two kinds use pool indexes
    // 0 to 5, which leaves 9 free for the storage below.
    for (int kind = 0; kind < 2; ++kind, ++index) {
      DaxMTPOpRef op =
          kind == 0 ? DaxMTPOps::CreateGetObjectInfo(0, &m_owner, kOpsTimeout, 0, "1-2", "", index, c.handle, false,
                                                     false, m_pool, nullptr)
                    : DaxMTPOps::CreateGetObjectPropList(0, &m_owner, kOpsTimeout, 0, nullptr, "1-2", "", index,
                                                         c.handle, false, false, false, m_pool);
      // As the first result wins, the forced one stands even though Execute still runs, and
      // PostProcess then adds no item.
      if (c.forced) op->SetResult(c.forced);
      VelmoraError e = Run(op);
      EXPECT_NE(e, DAX_OK) << c.name;
      EXPECT_EQ(PoolString(DAXMETANAME_VFS_NAME, index), c.zombie ? ".###" : "<none>") << c.name << " " << kind;
      if (c.zombie) {
        EXPECT_EQ(Path(index).rfind("mtpzombie://", 0), 0u) << Path(index);
      }
    }
  }
  // A storage that does not exist: its zombie names the storage.
  EXPECT_NE(Run(DaxMTPOps::CreateGetStorageInfo(0, &m_owner, kOpsTimeout, 0, 0x00050001, "1-2", 9, false, m_pool)),
            DAX_OK);
  EXPECT_EQ(PoolString(DAXMETANAME_VFS_NAME, 9), ".###");
  // 327681 is 0x00050001, that is 5 * 65536 + 1.
  EXPECT_NE(Path(9).find("mtp_storid=327681"), std::string::npos) << Path(9);
}

TEST_F(MtpOpsTest, ValueOperationsUpdateThePoolItem) {
  // Seeds a URL at index 4, because the hidden operation edits an existing path and cannot make
  // one; index 6 below has none and gives DAXERR_NOT_FOUND.
  ASSERT_EQ(m_pool->AddString(DAXMETANAME_VFS_PATH, 4, "mtpfile://1-2/song.mp3?mtp_objid=3"), DAX_OK);
  // Hidden 0 leaves the path alone; 1 marks it.
  ASSERT_EQ(Run(DaxMTPOps::CreateGetPropHidden(0, &m_owner, kOpsTimeout, 0, kOpsSong, 4, m_pool)), DAX_OK);
  EXPECT_EQ(Path(4), "mtpfile://1-2/song.mp3?mtp_objid=3");
  ASSERT_TRUE(m_fake->Command("hide 3"));
  ASSERT_EQ(Run(DaxMTPOps::CreateGetPropHidden(0, &m_owner, kOpsTimeout, 0, kOpsSong, 4, m_pool)), DAX_OK);
  EXPECT_NE(Path(4).find("mtp_hidden=1"), std::string::npos) << Path(4);
  // The size: VFS_SIZE and the URL's file size.
  ASSERT_EQ(Run(DaxMTPOps::CreateGetPropObjectSize(0, &m_owner, kOpsTimeout, 0, kOpsSong, 4, m_pool)), DAX_OK);
  uint64_t size = 0;
  ASSERT_EQ(m_pool->GetUint64(DAXMETANAME_VFS_SIZE, 0, 4, &size), DAX_OK);
  EXPECT_EQ(size, 1000u);
  EXPECT_NE(Path(4).find("mtp_filesize=1000"), std::string::npos) << Path(4);
  // Without a path the size is still stored.
  ASSERT_EQ(Run(DaxMTPOps::CreateGetPropObjectSize(0, &m_owner, kOpsTimeout, 0, kOpsBlob, 5, m_pool)), DAX_OK);
  ASSERT_EQ(m_pool->GetUint64(DAXMETANAME_VFS_SIZE, 0, 5, &size), DAX_OK);
  EXPECT_EQ(size, 100u);
  // The persistent id as text.
  ASSERT_EQ(Run(DaxMTPOps::CreateGetPropPUOID(0, &m_owner, kOpsTimeout, 0, kOpsSong, 4, m_pool)), DAX_OK);
  EXPECT_EQ(PoolString(DAXMETANAME_VFS_UUID, 4), "03");
  // Hidden without a path to mark: the read's error.
  ASSERT_EQ(Run(DaxMTPOps::CreateGetPropHidden(0, &m_owner, kOpsTimeout, 0, kOpsSong, 6, m_pool)), DAXERR_NOT_FOUND);
}

TEST_F(MtpOpsTest, TheFirstResultWins) {
  DaxMTPIdArray ids;
  DaxMTPOpRef op = DaxMTPOps::CreateGetStorageIDs(3, &m_owner, 100, 7, &ids);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->GetTrxIndex(), 3);
  EXPECT_EQ(op->GetPriority(), 7);
  EXPECT_EQ(op->GetOwner(), &m_owner);
  EXPECT_FALSE(op->IsCancelled());
  // The second value, 5, is dropped. The operation is never executed here, so neither the timeout
  // nor the ids array comes into play.
  op->SetResult(DAXERR_CANCELLED);
  op->SetResult(5);
  EXPECT_EQ(op->GetResult(), DAXERR_CANCELLED);
  op->MarkCancelled();
  EXPECT_TRUE(op->IsCancelled());
}

// Works in two passes: a successful call counts the factory's allocations, then the factory is
// called once per allocation with that one failing. If three are needed, the calls fail at 1, 2
// and 3, and each must yield an empty reference. The operations are only built, never run.
TEST_F(MtpOpsTest, AFactoryWithoutMemoryGivesAnEmptyReference) {
  DaxMTPIdArray ids;
  using Factory = std::function<DaxMTPOpRef()>;
  const std::vector<std::pair<const char*, Factory>> factories = {
      {"GetStorageIDs", [&] { return DaxMTPOps::CreateGetStorageIDs(0, &m_owner, 1, 0, &ids); }},
      {"GetObjectInfo",
       [&] {
         return DaxMTPOps::CreateGetObjectInfo(0, &m_owner, 1, 0, "1-2", "/Card", 0, 3, false, false, m_pool, nullptr);
       }},
      {"SendVendorPacket",
       [&] {
         const uint8_t data[4] = {1, 2, 3, 4};
         return DaxMTPOps::CreateSendVendorPacket(0, &m_owner, 1, 0, 0x9503, nullptr, 0, data, 4);
       }},
  };
  for (const auto& f : factories) {
    uint64_t needed;
    {
      // The inner scope closes this window before the failing ones open. The count is read while
      // the operation is still alive, after the factory has returned.
      dax_iap_test::CountingWindow count;
      DaxMTPOpRef op = f.second();
      ASSERT_TRUE(op) << f.first;
      needed = count.Count();
    }
    for (uint64_t failing = 1; failing <= needed; ++failing) {
      dax_iap_test::CountingWindow window(failing);
      // Declared after the window and so destroyed before it, which keeps the operation's whole
      // life inside the window.
      DaxMTPOpRef op = f.second();
      EXPECT_FALSE(op) << f.first << ": allocation " << failing << " of " << needed;
    }
  }
}

}  // namespace
