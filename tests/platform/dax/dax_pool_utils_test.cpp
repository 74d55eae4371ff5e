// Reading configuration metapools (DaxPoolUtils), dumping metapools, blobs
// that take over byte arrays, channel masks, and the options file.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "DaxAudioCodec.h"
#include "DaxDumpMetapool.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxPoolUtils.h"
#include "IDaxOptions.h"
#include "forwarding_pool.h"

namespace {

// A metapool that changes itself during walks: the first `changes` typed
// reads that carry a walk stamp add an item first, so that they answer 40.
class ChangingPool : public ForwardingPool {
 public:
  explicit ChangingPool(IDaxPool* inner, int changes) : ForwardingPool(inner), m_changes(changes) {}
  // The typed getters change the pool first and then forward the caller's stamp, which is out of
  // date by that time. Forwarding first would let the read succeed and the walk would notice
  // nothing.
  VelmoraError GetString(const char* key, uint32_t stamp, uint32_t index, DaxString* value) override {
    Change(stamp);
    return ForwardingPool::GetString(key, stamp, index, value);
  }
  VelmoraError GetUint32(const char* key, uint32_t stamp, uint32_t index, uint32_t* value) override {
    Change(stamp);
    return ForwardingPool::GetUint32(key, stamp, index, value);
  }
  VelmoraError GetUint64(const char* key, uint32_t stamp, uint32_t index, uint64_t* value) override {
    Change(stamp);
    return ForwardingPool::GetUint64(key, stamp, index, value);
  }
  VelmoraError GetData(const char* key, uint32_t stamp, uint32_t index, IDaxBlob** value) override {
    Change(stamp);
    return ForwardingPool::GetData(key, stamp, index, value);
  }

 private:
  // Reads with stamp 0 are not part of a walk and must not use up a change. m_added starts at 1
  // and grows, so one wrapper adds a new index with each change and the pool gets longer instead
  // of having an item overwritten. The add goes to the inner pool directly.
  void Change(uint32_t stamp) {
    if (stamp == 0 || m_changes <= 0) return;
    --m_changes;
    ++m_added;
    inner()->AddUint32("CHANGED_DURING_WALK", m_added, m_added);
  }
  // Changes still to be made; at zero the wrapper only forwards, which lets a restarted walk come
  // to an end.
  int m_changes;
  uint32_t m_added = 0;
};

struct CapturedPoolLines {
  std::mutex mutex;
  std::vector<std::string> lines;
};
// The capture hook is a plain function registered with a null context, so it reaches its lines
// through this global. The mutex covers both the hook's appends and the tests' reads.
CapturedPoolLines g_poolLog;
void CapturePoolLine(void*, int32_t, const char*, const char* line) {
  std::lock_guard<std::mutex> lock(g_poolLog.mutex);
  g_poolLog.lines.push_back(line);
}

class PoolUtilsTest : public ::testing::Test {
 protected:
  // The threshold is lowered to trace so that the helpers' messages get through to the hook. Lines
  // are cleared last, which lets a test count from zero whatever was logged before it.
  void SetUp() override {
    ASSERT_EQ(DaxCreatePool(&pool_), DAX_OK);
    DaxLogEx::SetThreshold("Velmora/engine/poolutils", DaxLogEx::LEVEL_TRACE);
    DaxLogEx::SetCaptureHook(CapturePoolLine, nullptr);
    std::lock_guard<std::mutex> lock(g_poolLog.mutex);
    g_poolLog.lines.clear();
  }
  void TearDown() override {
    // The hook is taken out before the pool is released, so nothing logged during the release
    // lands in the captured lines.
    DaxLogEx::SetCaptureHook(nullptr, nullptr);
    DaxSafeRelease(pool_);
  }
  // Takes the mutex itself, which is not recursive: a test that already holds g_poolLog.mutex must
  // not call this.
  static size_t LogLines() {
    std::lock_guard<std::mutex> lock(g_poolLog.mutex);
    return g_poolLog.lines.size();
  }
  IDaxPool* pool_ = nullptr;
};

TEST_F(PoolUtilsTest, SearchesAndCollectsOverTheItemsOfAKey) {
  // Three messages, an item of another key between, one text under the key
  // (skipped by walks) and a value whose upper bits are set.
  pool_->AddUint32(DAXMETANAME_IAP_SEND_MSGS, 0, 0x5000);
  // Sits between the items of the searched key, so a walk that ignored key names would pick up
  // 0x4E09 as a message.
  pool_->AddUint32(DAXMETANAME_IAP_RECV_MSGS, 0, 0x4E09);
  pool_->AddUint32(DAXMETANAME_IAP_SEND_MSGS, 1, 0x4C04);
  pool_->AddString(DAXMETANAME_IAP_SEND_MSGS, 2, "not a number");
  pool_->AddUint32(DAXMETANAME_IAP_SEND_MSGS, 3, 0x5001);
  pool_->AddUint32(DAXMETANAME_IAP_SEND_MSGS, 4, 0x12344C05);

  struct Search {
    const char* what;
    bool found;
    bool expected;
  };
  // The type of the searched value decides the comparison. For uint16_t the stored number is cut
  // to 16 bits first, so 0x12344C05 matches 0x4C05; for uint32_t the same pair differs. The
  // missing key is searched for 0, which shows that an absent item is not mistaken for a stored
  // zero.
  const Search kSearches[] = {
      {"16-bit present", find_entry(pool_, DAXMETANAME_IAP_SEND_MSGS, uint16_t{0x4C04}), true},
      {"16-bit absent", find_entry(pool_, DAXMETANAME_IAP_SEND_MSGS, uint16_t{0x4C00}), false},
      {"16-bit matches the low half", find_entry(pool_, DAXMETANAME_IAP_SEND_MSGS, uint16_t{0x4C05}), true},
      {"32-bit needs the whole value", find_entry(pool_, DAXMETANAME_IAP_SEND_MSGS, uint32_t{0x4C05}), false},
      {"32-bit whole value", find_entry(pool_, DAXMETANAME_IAP_SEND_MSGS, uint32_t{0x12344C05}), true},
      {"other key's value", find_entry(pool_, DAXMETANAME_IAP_SEND_MSGS, uint16_t{0x4E09}), false},
      {"missing key", find_entry(pool_, DAXMETANAME_IAP_SAMPLE_RATES, uint32_t{0}), false},
      {"no pool", find_entry(nullptr, DAXMETANAME_IAP_SEND_MSGS, uint16_t{0x5000}), false},
  };
  for (const Search& s : kSearches) EXPECT_EQ(s.found, s.expected) << s.what;

  DaxArray<uint16_t> messages;
  // Five items carry the key, but the text at index 2 is passed over without a log line, which
  // leaves four. The last one arrives as 0x4C05, its low 16 bits.
  get_array_from_pool(pool_, DAXMETANAME_IAP_SEND_MSGS, &messages);
  ASSERT_EQ(messages.length(), 4u);
  EXPECT_EQ(messages.capacity(), 4u) << "sized exactly to its length";
  const uint16_t kExpected[] = {0x5000, 0x4C04, 0x5001, 0x4C05};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(messages[i], kExpected[i]) << i;

  DaxArray<uint32_t> whole;
  get_array_from_pool(pool_, DAXMETANAME_IAP_SEND_MSGS, &whole);
  ASSERT_EQ(whole.length(), 4u);
  EXPECT_EQ(whole[3], 0x12344C05u);
  DaxArray<uint16_t> none;
  get_array_from_pool(pool_, DAXMETANAME_IAP_SAMPLE_RATES, &none);
  EXPECT_EQ(none.length(), 0u);
  // The array still holds four values from the call above. Collecting replaces them, and the last
  // argument restricts the result to the item with index 3.
  collect_from_pool<uint32_t>(pool_, DAXMETANAME_IAP_SEND_MSGS, &whole, 0x1FFFFFFF, /*only=*/3);
  ASSERT_EQ(whole.length(), 1u);
  EXPECT_EQ(whole[0], 0x5001u);

  // The result is the item's index under its key and not its place among the numbers: 0x5001 is
  // the third number but has index 3, because the text occupies index 2. A value that is not there
  // gives 0xFFFFFFFF.
  EXPECT_EQ(get_entry_index(pool_, DAXMETANAME_IAP_SEND_MSGS, 0x5001), 3u);
  EXPECT_EQ(get_entry_index(pool_, DAXMETANAME_IAP_SEND_MSGS, 0x4C00), 0xFFFFFFFFu);
  EXPECT_EQ(LogLines(), 1u) << "only the walk without a pool is logged";
}

TEST_F(PoolUtilsTest, CollectingStopsAtTheLimit) {
  for (uint32_t i = 0; i < 5; ++i) pool_->AddUint32(DAXMETANAME_IAP_SAMPLE_RATES, i, 44100 + i);
  DaxArray<uint32_t> rates;
  // Five items against a limit of 4 count as an error and not as a request to shorten: the list
  // comes back empty instead of holding the first four, and one line is logged. A limit of 5 is
  // just enough, so the limit itself is still allowed.
  collect_from_pool<uint32_t>(pool_, DAXMETANAME_IAP_SAMPLE_RATES, &rates, 4);
  EXPECT_EQ(rates.length(), 0u) << "a walk that ends with 12 gives an empty list";
  EXPECT_EQ(LogLines(), 1u);
  collect_from_pool<uint32_t>(pool_, DAXMETANAME_IAP_SAMPLE_RATES, &rates, 5);
  EXPECT_EQ(rates.length(), 5u);
}

TEST_F(PoolUtilsTest, WalkStartsOverWhenThePoolChanges) {
  pool_->AddUint32(DAXMETANAME_IAP_SEND_MSGS, 0, 0x5000);
  pool_->AddUint32(DAXMETANAME_IAP_SEND_MSGS, 1, 0x4C04);
  // The first two reads see the pool change: the walk restarts and still
  // finds the value it had passed.
  ChangingPool changing(pool_, 2);
  EXPECT_TRUE(find_entry(&changing, DAXMETANAME_IAP_SEND_MSGS, uint16_t{0x5000}));
  // The items added by the wrappers lie under another key, so they lengthen the walk without
  // entering the result. Three interrupted reads still leave exactly the two messages.
  ChangingPool changing_more(pool_, 3);
  DaxArray<uint16_t> messages;
  get_array_from_pool(&changing_more, DAXMETANAME_IAP_SEND_MSGS, &messages);
  ASSERT_EQ(messages.length(), 2u) << "values of an interrupted pass are not kept twice";
  EXPECT_EQ(messages[1], 0x4C04);
  // Restarts are a normal part of a walk and are not logged.
  EXPECT_EQ(LogLines(), 0u);
}

TEST_F(PoolUtilsTest, SingleReadsLogOnlyUnexpectedErrors) {
  pool_->AddUint32(DAXMETANAME_IAP_DEVICE_ID, 0, 0x12345678);
  pool_->AddString(DAXMETANAME_IAP_ACCESSORY_NAME, 0, "Head unit");
  // Stored at index 1 on purpose, so that reading index 0 of the same key gives the missing case.
  pool_->AddUint64(DAXMETANAME_IAP_BT_MAC_ADDRESS, 1, 0x0000A1B2C3D4E5F6ull);
  struct Case {
    const char* what;
    uint64_t value;
    uint64_t expected;
    size_t log_lines;
  };
  // Narrow reads keep the low bits: 0x12345678 becomes 0x5678 as 16 bits and 0x78 as 8 bits.
  // Missing items and wrong types both come back as 0, so the caller cannot tell them apart by the
  // value; the log is where they differ.
  const Case kCases[] = {
      {"32-bit", get_uint32_from_pool_as<uint32_t>(pool_, DAXMETANAME_IAP_DEVICE_ID, 0), 0x12345678, 0},
      {"cut to 16 bits", get_uint32_from_pool_as<uint16_t>(pool_, DAXMETANAME_IAP_DEVICE_ID, 0), 0x5678, 0},
      {"cut to 8 bits", get_uint32_from_pool_as<uint8_t>(pool_, DAXMETANAME_IAP_DEVICE_ID, 0), 0x78, 0},
      {"missing key", get_uint32_from_pool_as<uint8_t>(pool_, DAXMETANAME_IAP_VIDEO_DELAY, 0), 0, 0},
      {"missing index", get_uint32_from_pool_as<uint16_t>(pool_, DAXMETANAME_IAP_DEVICE_ID, 3), 0, 0},
      {"text read as number", get_uint32_from_pool_as<uint32_t>(pool_, DAXMETANAME_IAP_ACCESSORY_NAME, 0), 0, 1},
      {"64-bit", get_uint64_from_pool(pool_, DAXMETANAME_IAP_BT_MAC_ADDRESS, 1), 0xA1B2C3D4E5F6ull, 1},
      {"64-bit missing", get_uint64_from_pool(pool_, DAXMETANAME_IAP_BT_MAC_ADDRESS, 0), 0, 1},
      {"64-bit of a text", get_uint64_from_pool(pool_, DAXMETANAME_IAP_ACCESSORY_NAME, 0), 0, 2},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.value, c.expected) << c.what;
  }
  // The two lines come from the text read as a 32-bit and as a 64-bit number. The three reads of
  // missing items add none. The count is taken before the lock below, since LogLines locks the
  // same mutex.
  EXPECT_EQ(LogLines(), 2u);
  std::lock_guard<std::mutex> lock(g_poolLog.mutex);
  ASSERT_EQ(g_poolLog.lines.size(), 2u);
  // 25 is the result of reading a text as a number. The searches start at the "->" and ": " in
  // front of the call, so whatever the lines begin with is left open.
  EXPECT_NE(g_poolLog.lines[0].find("->IDaxPool::GetUint32(IAP_ACCESSORY_NAME, 0, 0) returned 25"), std::string::npos)
      << g_poolLog.lines[0];
  EXPECT_NE(g_poolLog.lines[1].find(": IDaxPool::GetUint64(IAP_ACCESSORY_NAME, 0, 0) returned 25"), std::string::npos)
      << g_poolLog.lines[1];
}

TEST_F(PoolUtilsTest, TextReads) {
  pool_->AddString(DAXMETANAME_IAP_ACCESSORY_NAME, 0, "Head unit");
  pool_->AddUint32(DAXMETANAME_IAP_DEVICE_ID, 0, 7);
  DaxString text;
  EXPECT_TRUE(get_string_from_pool(pool_, DAXMETANAME_IAP_ACCESSORY_NAME, 0, &text));
  EXPECT_STREQ(text.c_str(), "Head unit");
  // A failed read empties the output: text held "Head unit" from the read before and must not keep
  // it. An absent key is silent, while the number read as text further down is logged.
  EXPECT_FALSE(get_string_from_pool(pool_, DAXMETANAME_IAP_SERIAL_NO, 0, &text));
  EXPECT_STREQ(text.c_str(), "");
  EXPECT_EQ(LogLines(), 0u);
  EXPECT_FALSE(get_string_from_pool(pool_, DAXMETANAME_IAP_DEVICE_ID, 0, &text));
  EXPECT_EQ(LogLines(), 1u);
}

TEST(MetaNamesTest, KeysKnowTheirTypes) {
  struct Case {
    const char* key;
    uint32_t type;
  };
  // Unknown and null keys both give 0, so 0 cannot serve as the type of a real key.
  const Case kCases[] = {
      {DAXMETANAME_VFS_PATH, DAX_POOL_STRING},
      {DAXMETANAME_VFS_SIZE, DAX_POOL_UINT64},
      {DAXMETANAME_VFS_TYPE, DAX_POOL_UINT32},
      {DAXMETANAME_IMAGE, DAX_POOL_BINARY},
      {DAXMETANAME_VFS_UPNP_MMID, DAX_POOL_OBJECT},
      {DAXMETANAME_IAP_ACCESSORY_CAPS, DAX_POOL_UINT64},
      {DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, DAX_POOL_BINARY},
      {"NO_SUCH_KEY", 0},
      {nullptr, 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(DaxMetaTypeOf(c.key), c.type) << (c.key ? c.key : "(null)");
  EXPECT_EQ(DAXMETATYPE_DAXMETANAME_IAP_SAMPLE_RATES, DAX_POOL_UINT32);
  // Keys compare over 40 characters: the two longest stay distinct there.
  EXPECT_EQ(DaxMetaTypeOf(DAXMETANAME_IAP_RGD_MAX_AFTER_MANEUVER_ROAD_NAME_LENGTH), DAX_POOL_UINT32);
  // A pool treats names with the same first 40 characters as one key. Cutting both names there
  // compares what the pool compares; if they were equal, the two settings would overwrite each
  // other.
  EXPECT_NE(std::string(DAXMETANAME_IAP_RGD_MAX_AFTER_MANEUVER_ROAD_NAME_LENGTH).substr(0, 40),
            std::string(DAXMETANAME_IAP_RGD_MAX_LANE_GUIDANCE_STORAGE_CAPACITY).substr(0, 40));
}

// Keeps a copy of the lines it is given, so that they can be checked after the dump has returned.
class Lines : public IDaxTextStream {
 public:
  void WriteLine(const char* line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

TEST(DumpMetapoolTest, OneLinePerItemWithItsValue) {
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  // The bytes count up from 0, so the dump shows at once which ones were printed. Forty are more
  // than the 32 it prints, and the 300 characters of the title are more than its 256.
  std::vector<uint8_t> art(40);
  for (size_t i = 0; i < art.size(); ++i) art[i] = static_cast<uint8_t>(i);
  std::string long_title(300, 'x');
  pool->AddString(DAXMETANAME_TITLE, 0, "Song \"A\"\n\\");
  pool->AddUint32(DAXMETANAME_VFS_TYPE, 3, 0x38B40022);
  pool->AddUint64(DAXMETANAME_VFS_SIZE, 0, 1ull << 40);
  pool->AddData(DAXMETANAME_IMAGE, 0, art.data(), 3);
  pool->AddData(DAXMETANAME_THUMB, 0, art.data(), 40);
  pool->AddData(DAXMETANAME_VFS_UPNP_MMID, 0, art.data(), 2, DAX_POOL_OBJECT);
  pool->AddString(DAXMETANAME_VFS_NAME, 1, long_title.c_str());
  // Control characters in a key must be escaped as well, or a dumped name could send commands to
  // the terminal that shows it.
  pool->AddString("KEY\x1b[31m", 0, "");

  Lines out;
  ASSERT_EQ(DaxDumpMetapool(pool, &out), DAX_OK);
  // Numbers appear in decimal and in hex at full width, 8 digits for 32 bits and 16 for 64. In
  // texts a quote and a backslash get a backslash and a newline becomes \x0A. Shortened values end
  // in "...", which for a text stands after the closing quote and so cannot be taken for content.
  const std::string kExpected[] = {
      "",  // the head line names the pool's address
      "1: TITLE[0] = \"Song \\\"A\\\"\\x0A\\\\\"",
      "2: VFS_TYPE[3] = 951320610 (0x38B40022)",
      "3: VFS_SIZE[0] = 1099511627776 (0x0000010000000000)",
      "4: IMAGE[0] = <3 bytes> 00 01 02",
      "5: THUMB[0] = <40 bytes> 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B "
      "1C 1D 1E 1F ...",
      "6: VFS_UPNP_MMID[0] = <2 bytes, object> 00 01",
      "7: VFS_NAME[1] = \"" + std::string(256, 'x') + "\"...",
      "8: KEY\\x1B[31m[0] = \"\"",
  };
  // Has to be an ASSERT, because the loop below uses the number of lines as an index into
  // kExpected.
  ASSERT_EQ(out.lines.size(), sizeof kExpected / sizeof kExpected[0]);
  EXPECT_NE(out.lines[0].find(": 8 items"), std::string::npos) << out.lines[0];
  for (size_t i = 1; i < out.lines.size(); ++i) EXPECT_EQ(out.lines[i], kExpected[i]) << i;

  Lines empty_out;
  IDaxPool* empty = nullptr;
  ASSERT_EQ(DaxCreatePool(&empty), DAX_OK);
  EXPECT_EQ(DaxDumpMetapool(empty, &empty_out), DAX_OK);
  // An empty pool still gets its head line.
  EXPECT_EQ(empty_out.lines.size(), 1u);
  EXPECT_EQ(DaxDumpMetapool(nullptr, &empty_out), DAXERR_INVALID_ARG);
  EXPECT_EQ(DaxDumpMetapool(pool, nullptr), DAXERR_INVALID_ARG);
  empty->Release();
  pool->Release();
}

TEST(DumpMetapoolTest, ChangesDuringTheDumpRestartItAFewTimes) {
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  pool->AddUint32(DAXMETANAME_VFS_INDEX, 0, 1);
  pool->AddUint32(DAXMETANAME_VFS_COUNT, 0, 2);
  struct Case {
    int changes;
    VelmoraError expected;
    size_t restarts;
  };
  // One change spoils one pass, and a dump restarts at most 8 times. With 8 changes the ninth pass
  // runs undisturbed and succeeds; with 9 that pass is spoilt too and the dump gives up with
  // DAXERR_CHANGED, as it does with 100.
  const Case kCases[] = {{0, DAX_OK, 0}, {1, DAX_OK, 1}, {8, DAX_OK, 8}, {9, DAXERR_CHANGED, 8}, {100, DAXERR_CHANGED, 8}};
  for (const Case& c : kCases) {
    // Takes away what the previous case added, so each case starts from the same two items.
    pool->RemoveKey("CHANGED_DURING_WALK");
    ChangingPool changing(pool, c.changes);
    Lines out;
    EXPECT_EQ(DaxDumpMetapool(&changing, &out), c.expected) << c.changes;
    size_t restarts = 0;
    for (const std::string& l : out.lines) restarts += l == "metapool changed, dump restarted";
    EXPECT_EQ(restarts, c.restarts) << c.changes;
    if (c.expected == DAX_OK) {
      // Each change added an item: the last pass lists all of them.
      EXPECT_EQ(out.lines.back().rfind(std::to_string(2 + c.changes) + ": ", 0), 0u)
          << "the last pass lists every item: " << out.lines.back();
    }
  }
  pool->Release();
}

TEST(BlobTest, BlobsTakeOverByteArraysWithoutCopying) {
  DaxArray<uint8_t> bytes(1);
  const uint8_t kData[] = {9, 8, 7, 6};
  ASSERT_EQ(bytes.append(kData, 4), DAX_OK);
  // Remembered before the bytes move: finding the same address in the blob, and later in next,
  // proves that the storage changed hands and was not copied.
  const uint8_t* storage = bytes.data();
  IDaxBlob* blob = nullptr;
  ASSERT_EQ(DaxCreateBlob(bytes, &blob), DAX_OK);
  EXPECT_EQ(bytes.length(), 0u) << "the bytes moved into the blob";
  EXPECT_EQ(blob->GetData(), storage);
  EXPECT_EQ(blob->GetSize(), 4u);

  // Swap hands the old content back and takes the new one.
  DaxArray<uint8_t> next(1);
  ASSERT_EQ(next.append(kData, 2), DAX_OK);
  DaxBlob* engine_blob = blob;
  // The blob now has the two bytes of next, and next has the four original ones in their first
  // storage.
  engine_blob->Swap(next);
  EXPECT_EQ(blob->GetSize(), 2u);
  EXPECT_EQ(next.length(), 4u);
  EXPECT_EQ(next.data(), storage);
  // Null with size 0 clears the blob, while null with a size is refused.
  ASSERT_EQ(blob->SetData(nullptr, 0), DAX_OK);
  EXPECT_EQ(blob->GetData(), nullptr);
  EXPECT_EQ(blob->SetData(nullptr, 3), DAXERR_INVALID_ARG);
  // Without an output pointer the creation fails before the bytes are taken, so the caller still
  // owns them.
  EXPECT_EQ(DaxCreateBlob(next, nullptr), DAXERR_INVALID_ARG);
  EXPECT_EQ(next.length(), 4u) << "a failed creation leaves the bytes";
  EXPECT_EQ(blob->Release(), 0);
}

TEST(ChannelMaskTest, OnlyDefinedSpeakerPositionsPass) {
  struct Case {
    uint32_t mask;
    uint32_t expected;
  };
  // The low 18 bits, 0x3FFFF, are accepted. One bit above them voids the whole mask instead of
  // being dropped: 0x8000003F gives 0 and not 0x3F.
  const Case kCases[] = {
      {0x4, 0x4},        {0x3, 0x3},           {0x3F, 0x3F},     {0x63F, 0x63F}, {0x3FFFF, 0x3FFFF},
      {0x0, 0x0},        {0x40000, 0x0},       {0x80000000, 0x0}, {0x8000003F, 0x0}, {0xFFFFFFFF, 0x0},
  };
  for (const Case& c : kCases) EXPECT_EQ(DaxVerifyChannelMask(c.mask), c.expected) << std::hex << c.mask;
}

TEST(OptionsFileTest, SettingsCommentsAndErrors) {
  struct Case {
    const char* what;
    std::string text;
    VelmoraError expected;
    uint32_t error_line;
  };
  const Case kCases[] = {
      {"settings", "a = 1\nb=two words\n", DAX_OK, 0},
      {"comments and blanks", "# c\n\n   \n\t# d\na=1\r\n", DAX_OK, 0},
      {"later line wins", "a=1\na = 3\n", DAX_OK, 0},
      {"empty value", "a =\n", DAX_OK, 0},
      {"no final newline", "a=1", DAX_OK, 0},
      {"value with '='", "a = x=y\n", DAX_OK, 0},
      {"line without '='", "a=1\nnonsense\n", DAXERR_CORRUPT, 2},
      {"empty name", "\n= 4\n", DAXERR_CORRUPT, 2},
      {"name with a blank", "a b = 1\n", DAXERR_CORRUPT, 1},
      {"control character", "a = 1\x01\n", DAXERR_CORRUPT, 1},
      {"NUL in the text", std::string("a = 1\0\n", 7), DAXERR_CORRUPT, 1},
      {"long line", "a = " + std::string(5000, 'x') + "\n", DAXERR_CORRUPT, 1},
      {"oversized text", std::string(1024 * 1024 + 1, '#'), DAXERR_CORRUPT, 0},
  };
  for (const Case& c : kCases) {
    IDaxOptions* options = nullptr;
    ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
    // Starts at a value that no case expects, so the check also proves that the parser sets the
    // line on success.
    uint32_t line = 99;
    EXPECT_EQ(DaxParseOptions(options, c.text.data(), c.text.size(), &line), c.expected) << c.what;
    EXPECT_EQ(line, c.error_line) << c.what;
    DaxString value;
    if (c.expected == DAX_OK) {
      EXPECT_EQ(options->GetOption("a", &value), DAX_OK) << c.what;
    } else {
      // In "a=1, nonsense" the first line is valid, yet a must stay unset: settings may be applied
      // only once the complete text has been accepted.
      EXPECT_EQ(options->GetOption("a", &value), DAXERR_NOT_FOUND) << c.what << ": a bad file set something";
    }
    options->Release();
  }
  IDaxOptions* options = nullptr;
  ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
  const char kText[] = "a = 1\nb=two words\na = 3\n";
  // The size leaves out the literal's closing NUL, which the parser would refuse as a control
  // character. The line output is optional.
  ASSERT_EQ(DaxParseOptions(options, kText, sizeof kText - 1, nullptr), DAX_OK);
  DaxString value;
  ASSERT_EQ(options->GetOption("b", &value), DAX_OK);
  EXPECT_STREQ(value.c_str(), "two words");
  EXPECT_EQ(options->GetOptionInt("a", 0), 3);
  EXPECT_EQ(DaxParseOptions(nullptr, kText, 3, nullptr), DAXERR_INVALID_ARG);
  EXPECT_EQ(DaxParseOptions(options, nullptr, 3, nullptr), DAXERR_INVALID_ARG);
  // Null with size 0 is an empty text and valid; the same null with size 3 is an error.
  EXPECT_EQ(DaxParseOptions(options, nullptr, 0, nullptr), DAX_OK);
  options->Release();
}

}  // namespace
