// Identification metapools read from text: what DaxDumpMetapool writes
// reads back into the same items, hand-written lines work, and lines that
// cannot be read name themselves.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "DaxDumpMetapool.h"
#include "DaxMetaNames.h"
#include "metapool_file.h"

namespace {

// Checks the text form of a metapool from both sides: a pool built in memory is dumped, read into
// a second pool and compared, and then hand-written text, good and faulty, is read. WriteLine
// gathers the dump into one string, which goes to the reader through an istringstream.
// MetapoolFileItems flattens a pool into strings, so that two pools, or a pool and a list of
// literals, compare in one EXPECT_EQ that also covers the order of the items.
class MetapoolFileLines : public IDaxTextStream {
 public:
  void WriteLine(const char* line) override { text += std::string(line) + "\n"; }
  std::string text;
};

/// Every item as "key[index] type value" for comparison.
std::vector<std::string> MetapoolFileItems(IDaxPool* pool) {
  std::vector<std::string> out;
  uint32_t count = 0;
  pool->GetItemCount(&count);
  // Positions count from 1, so the loop includes count itself: a pool of two items is asked for 1
  // and 2.
  for (uint32_t position = 1; position <= count; ++position) {
    DaxString key;
    uint32_t stamp = 0, index = 0, type = 0;
    // This gives no value, only the key, stamp and index by which the typed getters below look it
    // up.
    pool->GetItem(position, &key, &stamp, &index, &type);
    // The type number is part of the string, so a value that comes back in another width counts as
    // a difference.
    std::string item = std::string(key.c_str()) + "[" + std::to_string(index) + "] " + std::to_string(type) + " ";
    if (type == DAX_POOL_STRING) {
      DaxString text;
      pool->GetString(key.c_str(), stamp, index, &text);
      item += text.c_str();
    } else if (type == DAX_POOL_UINT32) {
      uint32_t v = 0;
      pool->GetUint32(key.c_str(), stamp, index, &v);
      item += std::to_string(v);
    } else if (type == DAX_POOL_UINT64) {
      uint64_t v = 0;
      pool->GetUint64(key.c_str(), stamp, index, &v);
      item += std::to_string(v);
    } else {
      IDaxBlob* blob = nullptr;
      pool->GetData(key.c_str(), stamp, index, &blob);
      // Built with an explicit length, so NUL bytes in the blob are kept; the string holds its own
      // copy before the blob is released.
      item += std::string(static_cast<const char*>(blob->GetData()), blob->GetSize());
      blob->Release();
    }
    out.push_back(item);
  }
  return out;
}

TEST(MetapoolFileTest, WhatTheDumpWritesReadsBackIntoTheSameItems) {
  IDaxPool* original = nullptr;
  ASSERT_EQ(DaxCreatePool(&original), DAX_OK);
  // Quotes, a backslash, a tab, a control byte and a two-byte UTF-8 character must all survive a
  // quoted text on one line.
  original->AddString(DAXMETANAME_IAP_ACCESSORY_NAME, 0, "Car \"One\"\\\t\x01 \xC3\xA4");
  original->AddUint32(DAXMETANAME_IAP_SEND_MSGS, 16, 0x4C00);
  original->AddUint32(DAXMETANAME_IAP_SEND_MSGS, 17, 0xFFFFFFFFu);
  original->AddUint64(DAXMETANAME_IAP_BT_MAC_ADDRESS, 2, 0x1122);
  // 7 would fit in 32 bits, so this item matches only if its 64-bit type survives the text as
  // well.
  original->AddUint64("UNKNOWN_WIDE_KEY", 0, 7);
  original->AddData(DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, 1, "\x05\x01\x09", 3);
  MetapoolFileLines dump;
  ASSERT_EQ(DaxDumpMetapool(original, &dump), DAX_OK);
  IDaxPool* read = nullptr;
  ASSERT_EQ(DaxCreatePool(&read), DAX_OK);
  std::istringstream in(dump.text);
  std::string error;
  EXPECT_EQ(ReadMetapoolText(in, read, &error), DAX_OK) << error << "\n" << dump.text;
  EXPECT_EQ(MetapoolFileItems(read), MetapoolFileItems(original));
  read->Release();
  original->Release();
}

TEST(MetapoolFileTest, HandWrittenLinesAndLinesThatCannotBeRead) {
  {
    IDaxPool* pool = nullptr;
    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
    std::istringstream in(
        "# the default identification, shortened\n\n"
        "IAP_CURRENT_LANGUAGE[0] = \"en\"\n"
        "  IAP_SEND_MSGS[1] = 0x5000\n"
        "IAP_TRANSPORT_TYPE[1] = 1\n"
        "IAP_BT_MAC_ADDRESS[2] = 0x001122334455\n");
    std::string error;
    ASSERT_EQ(ReadMetapoolText(in, pool, &error), DAX_OK) << error;
    // The expected values are decimal: 0x5000 is 20480 and 0x001122334455 is 73588229205. The
    // comment, the blank line and the leading spaces leave no trace in the items.
    EXPECT_EQ(MetapoolFileItems(pool),
              (std::vector<std::string>{"IAP_CURRENT_LANGUAGE[0] 1 en", "IAP_SEND_MSGS[1] 2 20480",
                                        "IAP_TRANSPORT_TYPE[1] 2 1", "IAP_BT_MAC_ADDRESS[2] 3 73588229205"}));
    pool->Release();
  }
  const struct {
    // A std::string because one case holds a NUL: its length of 30 is 20 characters, the NUL and 9
    // more, which a plain char pointer would cut at 20.
    std::string line;
    const char* why;
  } kFaults[] = {
      {"IAP_ACCESSORY_NAME[0] = \"cut\"...", "line 2: text cut short by the dump"},
      {"IAP_ACCESSORY_NAME[0] = \"open", "line 2: text without its closing quote"},
      {"IAP_ACCESSORY_NAME[0] = \"\\q\"", "line 2: unknown escape in the text"},
      {"IAP_HID_REPORT_DESCRIPTOR[1] = <40 bytes> 00 01 ...", "line 2: bytes cut short by the dump"},
      {"IAP_HID_REPORT_DESCRIPTOR[1] = <3 bytes> 00 01", "line 2: byte count differs from the bytes given"},
      {"IAP_SEND_MSGS[1] = 0x1FFFFFFFF", "line 2: a number wider than the key's 32 bits"},
      {"IAP_ACCESSORY_NAME[0] = 5", "line 2: a number for a key of texts or bytes"},
      {"IAP_SEND_MSGS[x] = 5", "line 2: index is not a number"},
      {"IAP_SEND_MSGS = 5", "line 2: not KEY[index] = value"},
      {"IAP_SEND_MSGS[1] = -5", "line 2: not a number"},
      {std::string("IAP_SEND_MSGS[1] = 5\0 trailing", 30), "line 2: control character in the line"},
      {"IAP SEND\\MSGS[1] = 5", "line 2: key with a character keys do not hold"},
  };
  for (const auto& c : kFaults) {
    SCOPED_TRACE(c.why);
    IDaxPool* pool = nullptr;
    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
    std::istringstream in(std::string("IAP_CURRENT_LANGUAGE[0] = \"en\"\n") + c.line + "\n");
    std::string error;
    EXPECT_EQ(ReadMetapoolText(in, pool, &error), DAXERR_INVALID_ARG);
    EXPECT_EQ(error, c.why);
    uint32_t count = 0;
    pool->GetItemCount(&count);
    EXPECT_EQ(count, 1u);  // the line before stays
    pool->Release();
  }
  std::string error;
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  // A file that cannot be read gives the same code as a faulty line; its message names the path
  // instead of a line number.
  EXPECT_EQ(ReadMetapoolFile("/nonexistent/identification.txt", pool, &error), DAXERR_INVALID_ARG);
  EXPECT_EQ(error, "cannot read /nonexistent/identification.txt");
  pool->Release();
}

}  // namespace
