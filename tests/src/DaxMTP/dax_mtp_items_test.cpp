// MTP URLs, item types and the metapool items of storages, zombies and
// objects, read back from a real pool.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DaxLogEx.h"
#include "DaxMTPDevCommon.h"
#include "DaxMetaNames.h"
#include "IDaxPool.h"
#include "allocation_counter.h"
#include "log_capture.h"

namespace {

using dax_iap_test::LogCapture;

// Owns one pool for the length of a test: the constructor creates it and the destructor releases
// it, so the raw pointer from get() must not outlive this object. The readers turn a failed lookup
// into a value that a plain EXPECT_EQ can check, which lets a test assert that an entry is absent
// in the same way as it asserts its content.
class Pool {
 public:
  Pool() { EXPECT_EQ(DaxCreatePool(&m_pool), DAX_OK); }
  ~Pool() { m_pool->Release(); }
  IDaxPool* get() { return m_pool; }
  std::string Text(const char* key, uint32_t index = 0) {
    DaxString v;
    return m_pool->GetString(key, 0, index, &v) == DAX_OK ? v.c_str() : "<none>";
  }
  // Returns a wider signed type than it reads, so -1 can mean a failed lookup without clashing
  // with any uint32_t, 0xFFFFFFFF included.
  long long U32(const char* key, uint32_t index = 0) {
    uint32_t v = 0;
    return m_pool->GetUint32(key, 0, index, &v) == DAX_OK ? static_cast<long long>(v) : -1;
  }
  // Here -1 shares its bits with the largest uint64_t, so the marker is only distinct for values
  // below 2^63. The sizes and capacities in these tests stay far under that.
  long long U64(const char* key, uint32_t index = 0) {
    uint64_t v = 0;
    return m_pool->GetUint64(key, 0, index, &v) == DAX_OK ? static_cast<long long>(v) : -1;
  }

 private:
  IDaxPool* m_pool = nullptr;
};

// Each row is a URL with the fields expected from it. "z" for both ids reports a missing object
// with storage and handle 0. Storage id 0 drops the handle too: mtp_objid=7 comes back as 0. The
// handle covers the full 32 bits, so 4294967295 is read as 0xFFFFFFFF. Without np the path is "/",
// except for a zombie, whose path is empty.
TEST(DaxMTPItemsTest, ParseUrlEdgeCases) {
  const struct {
    const char* url;
    uint32_t storage, handle;
    bool notExists, zombie;
    const char* path;
    uint32_t lmt;
  } kCases[] = {
      {"mtp://1-2?mtp_storid=z&mtp_objid=z", 0, 0, true, false, "/", 0},
      {"mtp://1-2?mtp_storid=0&mtp_objid=7", 0, 0, false, false, "/", 0},
      {"mtp://1-2?mtp_storid=65537&mtp_objid=4294967295", 65537, 0xFFFFFFFF, false, false, "/", 0},
      {"mtpfile://1-2/a.mp3?mtp_storid=65537&mtp_objid=5&np=%2FMusic%2Fa.mp3&mtp_lmt=1580515199", 65537, 5, false,
       false, "/Music/a.mp3", 1580515199},
      {"mtpzombie://1-2?mtp_storid=65537&mtp_objid=9", 65537, 9, false, true, "", 0},
      {"mtp://1-2", 0, 0, false, false, "/", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    DaxString url, path;
    url.assign(c.url);
    // The numbers start at 1 and not 0, so a field that ParseUrl left unwritten would show up in
    // the rows that expect 0.
    uint32_t storage = 1, handle = 1, lmt = 1;
    bool notExists = false, zombie = false;
    EXPECT_EQ(DaxMTPHelper::ParseUrl(url, &storage, &handle, &notExists, &zombie, &path, &lmt), DAX_OK);
    EXPECT_EQ(storage, c.storage);
    EXPECT_EQ(handle, c.handle);
    EXPECT_EQ(notExists, c.notExists);
    EXPECT_EQ(zombie, c.zombie);
    EXPECT_STREQ(path.c_str(), c.path);
    EXPECT_EQ(lmt, c.lmt);
  }
}

// Builds a URL, compares it to the letter, then parses that text back, so both directions have to
// agree on the format. Every row passes the same name, ids and size. The differences between the
// expected URLs therefore show which arguments a type uses: only the file URL carries the name and
// mtp_filesize, and a null np or an lmt of 0 leaves its parameter out.
TEST(DaxMTPItemsTest, ConstructUrlThenParseUrl) {
  const struct {
    int32_t type;
    bool notExists;
    const char* np;
    uint32_t lmt;
    const char* url;
  } kCases[] = {
      {DAX_MTP_ITEM_FILE, false, "/Music/A b.mp3", 1580515199,
       "mtpfile://1-2/"
       "A%20b%26c.mp3?mtp_storid=65537&mtp_objid=5&mtp_filesize=5368709120&np=%2FMusic%2FA%20b.mp3&mtp_lmt=1580515199"},
      {DAX_MTP_ITEM_FOLDER, false, nullptr, 0, "mtp://1-2?mtp_storid=65537&mtp_objid=5"},
      {DAX_MTP_ITEM_PLAYLIST, false, "/p", 0, "mtpplaylist://1-2?mtp_storid=65537&mtp_objid=5&np=%2Fp"},
      {DAX_MTP_ITEM_FOLDER, true, nullptr, 0, "mtp://1-2?mtp_storid=z&mtp_objid=z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    DaxString url, path;
    // The size 5368709120 is 5 * 2^30, too large for 32 bits, so a truncated size would change the
    // file row's text. The "&" in the name has to become %26, and the blank %20.
    ASSERT_EQ(
        DaxMTPHelper::ConstructUrl("1-2", "A b&c.mp3", c.np, c.notExists, c.type, 65537, 5, 5368709120ull, c.lmt, &url),
        DAX_OK);
    EXPECT_STREQ(url.c_str(), c.url);
    uint32_t storage, handle, lmt;
    bool notExists, zombie;
    DaxMTPHelper::ParseUrl(url, &storage, &handle, &notExists, &zombie, &path, &lmt);
    EXPECT_EQ(notExists, c.notExists);
    // The ids passed in were 65537 and 5 for every row, but a not-exists URL replaces them with
    // "z", so they cannot be recovered and read back as 0.
    EXPECT_EQ(storage, c.notExists ? 0u : 65537u);
    EXPECT_EQ(handle, c.notExists ? 0u : 5u);
    EXPECT_EQ(lmt, c.lmt);
    EXPECT_EQ(DaxMTPHelper::GetMTPItemType(url), c.type);
  }
  DaxString zombie;
  ASSERT_EQ(DaxMTPHelper::ConstructUrlForZombie("1-2", 65537, 9, &zombie), DAX_OK);
  EXPECT_STREQ(zombie.c_str(), "mtpzombie://1-2?mtp_storid=65537&mtp_objid=9");
  EXPECT_EQ(DaxMTPHelper::GetMTPItemType(zombie), DAX_MTP_ITEM_ZOMBIE);
  DaxString url;
  // Zombie URLs have their own builder, and the general one refuses the type with an error.
  EXPECT_EQ(DaxMTPHelper::ConstructUrl("1-2", "x", nullptr, false, DAX_MTP_ITEM_ZOMBIE, 1, 1, 0, 0, &url),
            DAXERR_NOT_IMPLEMENTED);
  LogCapture log;
  url.assign("http://x");
  // An unknown scheme still yields a usable type, FILE, and the log line is the only sign that the
  // scheme was not recognised.
  EXPECT_EQ(DaxMTPHelper::GetMTPItemType(url), DAX_MTP_ITEM_FILE);
  EXPECT_EQ(log.Count("undefined mtp protocol http"), 1u);
}

// Checks the small conversions that the item builders depend on. In the table, metadata adds 0x80
// to the word, as in 0x38B40021 to 0x38B400A1. Events add 0x200 for type 2 but change nothing for
// type 0, and both together add 0x280, giving 0x38B402A2. A type outside the known ones, such as
// 7, gives 0.
TEST(DaxMTPItemsTest, TypeWords) {
  const struct {
    int32_t type;
    bool metadata, events;
    uint32_t word;
  } kCases[] = {
      {0, false, false, 0x38B40021}, {0, true, false, 0x38B400A1}, {0, false, true, 0x38B40021},
      {2, false, false, 0x38B40022}, {2, true, false, 0x38B400A2}, {2, false, true, 0x38B40222},
      {2, true, true, 0x38B402A2},   {1, false, true, 0x38B40222}, {3, false, false, 0x38B41021},
      {3, true, false, 0x38B410A1},  {7, false, false, 0},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(DaxMTPHelper::GetVFSType(c.type, c.metadata, c.events), c.word) << c.type << c.metadata << c.events;
  EXPECT_EQ(DaxMTPHelper::ItemTypeOfFormat(0x3001, false), DAX_MTP_ITEM_FOLDER);
  // The same format is a playlist or a plain file depending on the flag, while 0xBA0C stays a file
  // even with the flag set.
  EXPECT_EQ(DaxMTPHelper::ItemTypeOfFormat(0xBA05, true), DAX_MTP_ITEM_PLAYLIST);
  EXPECT_EQ(DaxMTPHelper::ItemTypeOfFormat(0xBA05, false), DAX_MTP_ITEM_FILE);
  EXPECT_EQ(DaxMTPHelper::ItemTypeOfFormat(0xBA0C, true), DAX_MTP_ITEM_FILE);
  DaxString text;
  const uint8_t kId[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2A};
  // The bytes are written from first to last in hexadecimal with the leading zeros dropped, so
  // fifteen zero bytes and 0x2A give "2A" and not 32 digits. The same string is reused for the
  // calls below, so each call has to replace its content and not append to it.
  EXPECT_EQ(DaxMTPHelper::PUOIDToText(kId, &text), DAX_OK);
  EXPECT_STREQ(text.c_str(), "2A");
  const uint8_t kZero[16] = {0};
  DaxMTPHelper::PUOIDToText(kZero, &text);
  EXPECT_STREQ(text.c_str(), "");
  DaxMTPHelper::JoinPath("/Music", "a", &text);
  EXPECT_STREQ(text.c_str(), "/Music/a");
  // A base that already ends in "/" gets no second separator.
  DaxMTPHelper::JoinPath("/", "a", &text);
  EXPECT_STREQ(text.c_str(), "/a");
  DaxMTPHelper::JoinPath("", "a", &text);
  EXPECT_STREQ(text.c_str(), "a");
}

// One storage record is changed step by step and written at a new index each time, so the items
// lie side by side in one pool and a change to the record must not need a new pool.
TEST(DaxMTPItemsTest, StorageAndZombieItems) {
  Pool pool;
  DaxMTPStorageInfo s;
  s.storageId = 0x00010001;
  s.maxCapacity = 64ull << 30;
  s.freeSpaceInBytes = 12345;
  s.storageDescription.assign("Card");
  ASSERT_EQ(DaxMTPHelper::CreateMetadataOfStorage(s, true, 0, pool.get()), DAX_OK);
  EXPECT_EQ(pool.Text(DAXMETANAME_VFS_NAME), "Card");
  EXPECT_EQ(pool.U32(DAXMETANAME_VFS_TYPE), 0x38B40222);
  EXPECT_EQ(pool.U64(DAXMETANAME_VFS_STORAGE_CAPACITY), static_cast<long long>(64ull << 30));
  EXPECT_EQ(pool.U64(DAXMETANAME_VFS_STORAGE_FREE), 12345);
  s.storageDescription.clear();
  s.volumeLabel.assign("VOL");
  ASSERT_EQ(DaxMTPHelper::CreateMetadataOfStorage(s, false, 1, pool.get()), DAX_OK);
  EXPECT_EQ(pool.Text(DAXMETANAME_VFS_NAME, 1), "10001") << "named by its id in hexadecimal";
  EXPECT_EQ(pool.U32(DAXMETANAME_VFS_TYPE, 1), 0x38B40022);
  s.volumeLabel.clear();
  ASSERT_EQ(DaxMTPHelper::CreateMetadataOfStorage(s, false, 2, pool.get()), DAX_OK);
  EXPECT_EQ(pool.Text(DAXMETANAME_VFS_NAME, 2), "");

  ASSERT_EQ(DaxMTPHelper::CreateMetadataOfZombie("1-2", 65537, 9, 3, pool.get()), DAX_OK);
  EXPECT_EQ(pool.Text(DAXMETANAME_VFS_PATH, 3), "mtpzombie://1-2?mtp_storid=65537&mtp_objid=9");
  EXPECT_EQ(pool.Text(DAXMETANAME_VFS_NAME, 3), ".###");
  EXPECT_EQ(pool.U32(DAXMETANAME_VFS_TYPE, 3), 0x38B41021);
}

// Compares a file with a container. The file has size, time and a parent path; the container below
// sets no date and passes a null path, so its parent URL has no np parameter.
TEST(DaxMTPItemsTest, ObjectInfoItems) {
  Pool pool;
  DaxMTPObjectInfo file;
  file.storageId = 65537;
  file.objectFormat = 0x3009;
  file.objectCompressedSize = 4321;
  file.parentObject = 0;
  file.filename.assign("a.mp3");
  file.modificationDate.assign("20200131T235959Z");
  ASSERT_EQ(DaxMTPHelper::CreateMetadataOfObjectInfo("1-2", "/Music", file, false, false, 0, pool.get()), DAX_OK);
  EXPECT_EQ(pool.Text(DAXMETANAME_VFS_NAME), "a.mp3");
  EXPECT_EQ(pool.U32(DAXMETANAME_VFS_TYPE), 0x38B40021);
  EXPECT_EQ(pool.U64(DAXMETANAME_VFS_SIZE), 4321);
  // 20200131T235959Z is one second before 1 February 2020 UTC, which is 1580515200, hence
  // 1580515199.
  EXPECT_EQ(pool.U32(DAXMETANAME_VFS_TIME), 1580515199);
  EXPECT_EQ(pool.Text(DAXMETANAME_VFS_PARENT_PATH), "mtp://1-2?mtp_storid=65537&mtp_objid=4294967295&np=%2FMusic")
      << "parent 0 is the storage's root";
  DaxMTPObjectInfo list;
  list.storageId = 65537;
  list.objectFormat = 0xBA05;
  list.parentObject = 3;
  ASSERT_EQ(DaxMTPHelper::CreateMetadataOfObjectInfo("1-2", nullptr, list, true, true, 1, pool.get()), DAX_OK);
  EXPECT_EQ(pool.U32(DAXMETANAME_VFS_TYPE, 1), 0x38B40222);
  EXPECT_EQ(pool.U64(DAXMETANAME_VFS_SIZE, 1), -1) << "containers carry no size";
  EXPECT_EQ(pool.U32(DAXMETANAME_VFS_TIME, 1), -1) << "no date, no time entry";
  EXPECT_EQ(pool.Text(DAXMETANAME_VFS_PARENT_PATH, 1), "mtp://1-2?mtp_storid=65537&mtp_objid=3");
}

// A property list with the metadata of a track.
void FillTrack(DaxMTPObjectPropList* list, const char* name) {
  // Adds one property under its code. The value's eight bytes are copied to the start of the value
  // buffer, so on a little endian machine a narrower type finds its number in the first bytes:
  // 0x3009 lies in the first two. A null text leaves the string untouched.
  auto add = [&](uint16_t code, uint16_t type, const char* text, uint64_t value) {
    DaxMTPPropElement* el = new DaxMTPPropElement;
    el->propertyCode = code;
    el->value.dataType = type;
    if (text) el->value.str.assign(text);
    memcpy(el->value.value.bytes, &value, sizeof value);
    list->elements.FindOrInsert(code, el);
  };
  add(0xDC44, DAX_PTP_DTC_STR, name, 0);
  add(0xDC46, DAX_PTP_DTC_STR, "Artist", 0);
  add(0xDC9A, DAX_PTP_DTC_STR, "Album", 0);
  add(0xDC9B, DAX_PTP_DTC_STR, "", 0);
  add(0xDC89, DAX_PTP_DTC_UINT32, nullptr, 215000);
  add(0xDC8C, DAX_PTP_DTC_STR, "Jazz", 0);
  add(0xDC02, DAX_PTP_DTC_UINT16, nullptr, 0x3009);
  list->storageId = 65537;
  list->objectFormat = 0x3009;
  list->objectSize = 5ull << 30;
  list->filename.assign("song.mp3");
  list->dateModified.assign("20200131T235959.0+0100");
  list->parentObject = 4;
  list->puoid[15] = 0x2A;
  list->hasPuoid = true;
}

// Runs the same track through the builder with metadata mode off and on. The type, size, time and
// id items do not need the mode, while title, artist, album, duration and genre come from the
// property elements and appear only with it.
TEST(DaxMTPItemsTest, PropListItemsWithAndWithoutMetadataMode) {
  Pool pool;
  DaxMTPObjectPropList track;
  FillTrack(&track, "A Song");
  {
    LogCapture log;
    ASSERT_EQ(DaxMTPHelper::CreateMetadataOfPropList("1-2", nullptr, track, false, false, false, 0, pool.get()),
              DAX_OK);
    EXPECT_EQ(log.Count("OBJ_PROP"), 0u) << "no dump without metadata mode";
  }
  EXPECT_EQ(pool.U32(DAXMETANAME_VFS_TYPE), 0x38B40021);
  EXPECT_EQ(pool.U64(DAXMETANAME_VFS_SIZE), static_cast<long long>(5ull << 30));
  // The date carries +0100, so 23:59:59 local time is 22:59:59 UTC: 1580515199 - 3600 =
  // 1580511599.
  EXPECT_EQ(pool.U32(DAXMETANAME_VFS_TIME), 1580511599);
  EXPECT_EQ(pool.Text(DAXMETANAME_VFS_UUID), "2A");
  EXPECT_EQ(pool.Text(DAXMETANAME_TITLE), "<none>");
  {
    LogCapture log;  // admits trace
    ASSERT_EQ(DaxMTPHelper::CreateMetadataOfPropList("1-2", "/x", track, true, false, false, 1, pool.get()), DAX_OK);
    EXPECT_EQ(log.Count("OBJ_PROP[00001]"), 1u);
    EXPECT_EQ(log.Count("OBJ_PROP\t0xDC46[Artist]"), 1u);
    // The object format is dumped with its hexadecimal code and a name, unlike other numbers,
    // which show their data type as the duration does on the next line.
    EXPECT_EQ(log.Count("OBJ_PROP\t => [0x3009] MP3"), 1u);
    EXPECT_EQ(log.Count("OBJ_PROP\t => [uint32] 215000"), 1u);
  }
  EXPECT_EQ(pool.U32(DAXMETANAME_VFS_TYPE, 1), 0x38B400A1);
  EXPECT_EQ(pool.Text(DAXMETANAME_TITLE, 1), "A Song");
  EXPECT_EQ(pool.Text(DAXMETANAME_ARTIST, 1), "Artist");
  EXPECT_EQ(pool.Text(DAXMETANAME_ALBUM, 1), "Album");
  EXPECT_EQ(pool.Text(DAXMETANAME_ALBUM_ARTIST, 1), "<none>") << "empty strings are not written";
  EXPECT_EQ(pool.U32(DAXMETANAME_DURATION, 1), 215000);
  EXPECT_EQ(pool.Text(DAXMETANAME_GENRE, 1), "Jazz");
  // Without trace level the dump is not written.
  {
    LogCapture log;
    // This has to follow the capture's construction, because the capture itself admits trace and
    // would otherwise undo the higher threshold.
    DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_DEBUG);
    DaxMTPHelper::CreateMetadataOfPropList("1-2", "/x", track, true, false, false, 3, pool.get());
    EXPECT_EQ(log.Count("OBJ_PROP"), 0u);
  }
  // A name equal to the file name gives no title.
  DaxMTPObjectPropList same;
  FillTrack(&same, "song.mp3");
  ASSERT_EQ(DaxMTPHelper::CreateMetadataOfPropList("1-2", nullptr, same, true, false, true, 2, pool.get()), DAX_OK);
  EXPECT_EQ(pool.Text(DAXMETANAME_TITLE, 2), "<none>");
}

// The trace dump writes one value line per data type, each in its own form:
// every branch of the dump, read back line by line.
TEST(DaxMTPItemsTest, TraceDumpCoversEveryDataType) {
  // Signed and unsigned rows share the same bits, so a dump that mixed up the two would print the
  // wrong number: 0xFED4 is 65236 unsigned and 65236 - 65536 = -300 signed. Array rows expect only
  // the element count, not the elements. The last two types, 0x000B and 0x4000, belong to no known
  // type and must still produce a value line.
  const struct {
    uint16_t type;
    uint64_t value;     // little endian into the value's first bytes
    const char* text;   // a string value
    uint32_t elements;  // an array's length
    const char* line;
  } kCases[] = {
      {DAX_PTP_DTC_INT8, 0xFB, nullptr, 0, "OBJ_PROP\t => [int8] -5"},
      {DAX_PTP_DTC_UINT8, 0xFB, nullptr, 0, "OBJ_PROP\t => [uint8] 251"},
      {DAX_PTP_DTC_INT16, 0xFED4, nullptr, 0, "OBJ_PROP\t => [int16] -300"},
      {DAX_PTP_DTC_UINT16, 0xFED4, nullptr, 0, "OBJ_PROP\t => [uint16] 65236"},
      {DAX_PTP_DTC_INT32, 0xFFFEEE90, nullptr, 0, "OBJ_PROP\t => [int32] -70000"},
      {DAX_PTP_DTC_UINT32, 0xFFFEEE90, nullptr, 0, "OBJ_PROP\t => [uint32] 4294897296"},
      {DAX_PTP_DTC_INT64, 0xFFFFFFFED5FA0E00ull, nullptr, 0, "OBJ_PROP\t => [int64] -5000000000"},
      {DAX_PTP_DTC_UINT64, 0xFFFFFFFED5FA0E00ull, nullptr, 0, "OBJ_PROP\t => [uint64] 18446744068709551616"},
      {DAX_PTP_DTC_INT128, 0x0706050403020100ull, nullptr, 0,
       "OBJ_PROP\t => [int128] 00,01,02,03,04,05,06,07,00,00,00,00,00,00,00,00"},
      {DAX_PTP_DTC_UINT128, 0x0706050403020100ull, nullptr, 0,
       "OBJ_PROP\t => [uint128] 00,01,02,03,04,05,06,07,00,00,00,00,00,00,00,00"},
      {DAX_PTP_DTC_STR, 0, "Blue in Green", 0, "OBJ_PROP\t => [str] Blue in Green"},
      {0x4001, 0, nullptr, 3, "OBJ_PROP\t => [aint8] X 3"},
      {0x4002, 0, nullptr, 0, "OBJ_PROP\t => [auint8] X 0"},
      {0x4003, 0, nullptr, 1, "OBJ_PROP\t => [aint16] X 1"},
      {0x4004, 0, nullptr, 2, "OBJ_PROP\t => [auint16] X 2"},
      {0x4005, 0, nullptr, 4, "OBJ_PROP\t => [aint32] X 4"},
      {0x4006, 0, nullptr, 5, "OBJ_PROP\t => [auint32] X 5"},
      {0x4007, 0, nullptr, 6, "OBJ_PROP\t => [aint64] X 6"},
      {0x4008, 0, nullptr, 7, "OBJ_PROP\t => [auint64] X 7"},
      {0x4009, 0, nullptr, 8, "OBJ_PROP\t => [aint128] X 8"},
      {0x400A, 0, nullptr, 9, "OBJ_PROP\t => [auint128] X 9"},
      {0x000B, 0, nullptr, 0, "OBJ_PROP\t => [unknown type]"},
      {0x4000, 0, nullptr, 0, "OBJ_PROP\t => [unknown type]"},
  };
  DaxMTPObjectPropList list;
  list.storageId = 65537;
  list.objectFormat = 0x3009;
  list.filename.assign("dump.mp3");
  // Vendor property codes, one per case, in the order of the table.
  uint16_t code = 0xD101;
  for (const auto& c : kCases) {
    DaxMTPPropElement* el = new DaxMTPPropElement;
    el->propertyCode = code++;
    el->value.dataType = c.type;
    // Only the first eight bytes are filled, which is why the 128-bit rows end in eight zero
    // bytes.
    memcpy(el->value.value.bytes, &c.value, sizeof c.value);
    if (c.text) el->value.str.assign(c.text);
    for (uint32_t i = 0; i < c.elements; ++i) el->value.array.append(DaxMTPValue());
    list.elements.FindOrInsert(el->propertyCode, el);
  }
  Pool pool;
  LogCapture log;
  ASSERT_EQ(DaxMTPHelper::CreateMetadataOfPropList("1-2", nullptr, list, true, false, false, 7, pool.get()), DAX_OK);
  EXPECT_EQ(log.Count("OBJ_PROP[00007]"), 1u);
  // Starts the codes again so that this loop stays in step with the table in the order used for
  // filling the list.
  code = 0xD101;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    char head[32];
    snprintf(head, sizeof head, "OBJ_PROP\t0x%04X[", code++);
    EXPECT_EQ(log.Count(head), 1u);
    std::vector<LogCapture::Line> lines = log.Matching(c.line);
    // Asks for at least one match and not exactly one, because both unknown types print the same
    // line. It has to be an ASSERT, since the next check reads the first element.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, DaxLogEx::LEVEL_TRACE);
  }
  // The header, then a code line and a value line per element: nothing else.
  EXPECT_EQ(log.Count("OBJ_PROP"), 1u + 2u * (sizeof kCases / sizeof kCases[0]));
}

// A pool that runs out of memory ends the builder with the pool's error.
TEST(DaxMTPItemsTest, FailingPoolEndsTheBuilder) {
  DaxMTPObjectPropList track;
  FillTrack(&track, "A Song");
  // Moves the failing allocation one step further on each pass, with a fresh pool so that nothing
  // carries over. Once n is beyond the last allocation of the builder nothing fails, the call must
  // succeed and the loop ends. Every earlier pass must return an error.
  for (uint64_t n = 1;; ++n) {
    Pool pool;
    VelmoraError e;
    uint64_t failed;
    {
      // The window covers only the builder call. The pool is created before it and the checks run
      // after it, so their own allocations are neither counted nor made to fail, and Failed() is
      // read while the window still exists.
      dax_iap_test::CountingWindow window(n);
      e = DaxMTPHelper::CreateMetadataOfPropList("1-2", nullptr, track, true, false, false, 0, pool.get());
      failed = window.Failed();
    }
    if (failed == 0) {
      EXPECT_EQ(e, DAX_OK);
      break;
    }
    EXPECT_NE(e, DAX_OK) << n;
    // Bounds the loop, which has no end condition of its own, in case the builder keeps reporting
    // failed allocations.
    ASSERT_LT(n, 500u);
  }
}

}  // namespace
