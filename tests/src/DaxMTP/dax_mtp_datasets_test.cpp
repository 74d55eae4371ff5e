// The PTP/MTP dataset decoders: the vector file the fake MTP device's
// encoders pass as well (both byte orders), the edge cases of short data and
// impossible counts, allocation failure, the date-time decoder against
// date(1), and both code-name tables.

#include <gtest/gtest.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "DaxMTPDevCommon.h"
#include "allocation_counter.h"
#include "mtp_code_name_rows.h"
#include "packet_vectors.h"

namespace {

using dax_iap_test::PacketVector;

// Checks the dataset decoders against expectations written as text in a vector file. Each
// vector-driven test takes the vectors of one kind, decodes their hex bytes in the byte order they
// name, compares the result code and, on success, compares the fields with the vector's texts. The
// helpers up to ExpectValue turn those texts and the decoded values into forms that can be
// compared. Other tests use hand-made bytes, forced allocation failures, the date command and the
// code-name tables. An order text other than "le" selects 0, the big-endian order.
uint8_t OrderOf(const PacketVector& v) { return v.Text("order") == "le" ? kDaxPTPLittleEndian : 0; }

// Turns %XX into the byte with that hex value, so "a%2Cb" becomes "a,b". A '%' with fewer than two
// characters after it is copied as it stands.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Base 0 lets a list mix hex and decimal: "0x10,5" gives 16 and 5. An empty list has to be written
// "-", because an empty text would still enter the loop once and std::stoll throws on it.
std::vector<long long> NumbersOf(const std::string& list) {
  std::vector<long long> out;
  if (list == "-") return out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    // The last item ends at the end of the text, which puts start one past the size and ends the
    // loop.
    if (comma == std::string::npos) comma = list.size();
    out.push_back(std::stoll(list.substr(start, comma - start), nullptr, 0));
    start = comma + 1;
  }
  return out;
}

// Widens the elements to the type NumbersOf returns, so that whole lists compare with one
// EXPECT_EQ whatever the element width.
template <class T>
std::vector<long long> NumbersIn(const DaxArray<T>& a) {
  std::vector<long long> out;
  for (uint32_t i = 0; i < a.length(); ++i) out.push_back(a[i]);
  return out;
}

std::vector<PacketVector> Vectors(const char* kind) {
  std::vector<PacketVector> out;
  for (const PacketVector& v : dax_iap_test::ReadPacketVectors(DAX_MTP_DATASET_VECTORS))
    if (v.codec == kind) out.push_back(v);
  // A misspelt kind or an empty file would otherwise let the calling test loop over nothing and
  // pass.
  EXPECT_FALSE(out.empty()) << kind;
  return out;
}

// A value slot as the number its data type holds (128-bit: the low 64 bits
// are enough for the vectors, which check the byte order separately).
unsigned long long SlotNumber(uint16_t type, const DaxMTPValue& v) {
  // Signed types are sign-extended, to match an expected text that was parsed as signed and then
  // cast. An INT8 slot holding 0xFF becomes 0xFFFFFFFFFFFFFFFF, just as "-1" does, while the same
  // byte as an unsigned type stays 255. Eight-byte values already fill the result, so signed and
  // unsigned need no separate case.
  switch (DaxMTPHelper::ScalarSize(type)) {
    case 1:
      return type == DAX_PTP_DTC_INT8 ? static_cast<unsigned long long>(static_cast<int8_t>(v.u8())) : v.u8();
    case 2:
      return type == DAX_PTP_DTC_INT16 ? static_cast<unsigned long long>(static_cast<int16_t>(v.u16())) : v.u16();
    case 4:
      return type == DAX_PTP_DTC_INT32 ? static_cast<unsigned long long>(static_cast<int32_t>(v.u32())) : v.u32();
    case 8:
      return v.u64();
    default: {
      unsigned long long low = 0;
      for (int i = 8; i < 16; ++i) low = (low << 8) | v.bytes[i];
      return low;
    }
  }
}

// The 128-bit value of a decimal text, as 16 bytes most significant first.
std::vector<uint8_t> Bytes128(const std::string& decimal) {
  std::vector<uint8_t> out(16, 0);
  for (char c : decimal) {
    int carry = c - '0';
    // Multiplies the whole number by ten and adds the digit, from the last byte upwards. For "256"
    // the bytes hold 25 before the last digit; 25 * 10 + 6 is 256, so byte 15 becomes 0 and 1 is
    // carried into byte 14. The text may hold digits only, and a carry out of byte 0 is dropped.
    for (int i = 15; i >= 0; --i) {
      int x = out[i] * 10 + carry;
      out[i] = static_cast<uint8_t>(x & 0xFF);
      carry = x >> 8;
    }
  }
  return out;
}

// The string type has to be tested first: its code 0xFFFF also has the array bit set and would
// otherwise be taken for an array. 128-bit values are compared as bytes, because std::stoll cannot
// hold them.
void ExpectValue(const PacketVector& v, uint16_t type, const DaxMTPPropValue& got, const std::string& want) {
  if (type == DAX_PTP_DTC_STR) {
    EXPECT_EQ(std::string(got.str.c_str()), Unescape(want));
  } else if (type & DAX_PTP_DTC_ARRAY_MASK) {
    // Clearing the array bit leaves the element's own type, for example 0x400A becomes 0x000A,
    // whose size then picks the comparison.
    uint16_t element = type & ~DAX_PTP_DTC_ARRAY_MASK;
    std::vector<std::string> parts;
    if (want != "-") {
      size_t start = 0;
      while (start <= want.size()) {
        size_t comma = want.find(',', start);
        if (comma == std::string::npos) comma = want.size();
        parts.push_back(want.substr(start, comma - start));
        start = comma + 1;
      }
    }
    // Stops before the loop can index past the decoded array. An ASSERT leaves only this helper,
    // so the calling test goes on with its next check.
    ASSERT_EQ(got.array.length(), parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      if (DaxMTPHelper::ScalarSize(element) == 16) {
        EXPECT_EQ(std::vector<uint8_t>(got.array[i].bytes, got.array[i].bytes + 16), Bytes128(parts[i])) << i;
      } else {
        EXPECT_EQ(SlotNumber(element, got.array[i]), static_cast<unsigned long long>(std::stoll(parts[i]))) << i;
      }
    }
  } else if (DaxMTPHelper::ScalarSize(type) == 16) {
    EXPECT_EQ(std::vector<uint8_t>(got.value.bytes, got.value.bytes + 16), Bytes128(want));
  } else {
    EXPECT_EQ(SlotNumber(type, got.value), static_cast<unsigned long long>(std::stoll(want))) << v.name;
  }
}

TEST(DaxMTPDatasetsTest, ValuesOfEveryDataTypeInBothByteOrders) {
  for (const PacketVector& v : Vectors("value")) {
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> in = v.Bytes("hex");
    uint16_t type = static_cast<uint16_t>(v.Number("dtype"));
    DaxMTPPropValue got;
    size_t pos = 0;
    VelmoraError rc = DaxMTPHelper::UnpackPropValue(OrderOf(v), type, in.data(), in.size(), &pos, &got);
    ASSERT_EQ(rc, v.Number("rc"));
    if (rc != DAX_OK) continue;
    // The decoder must consume the whole input, which also catches a right value read with the
    // wrong length.
    EXPECT_EQ(pos, in.size());
    EXPECT_EQ(got.dataType, type);
    ExpectValue(v, type, got, v.Text("value"));
  }
}

TEST(DaxMTPDatasetsTest, DeviceInfoFromTheVectorFile) {
  for (const PacketVector& v : Vectors("deviceinfo")) {
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> in = v.Bytes("hex");
    DaxMTPDeviceInfo info;
    ASSERT_EQ(DaxMTPHelper::UnpackDeviceInfo(OrderOf(v), in.data(), in.size(), &info), v.Number("rc"));
    // The failure branch measures capacity, not length: memory reserved for a false count would
    // show in the capacity even if no element was ever stored.
    if (v.Number("rc") != DAX_OK) {
      // A stated count the data cannot hold grows nothing: no more is
      // allocated than the device sent.
      EXPECT_LE(info.operationsSupported.capacity() * sizeof(uint16_t), in.size());
      continue;
    }
    EXPECT_EQ(info.standardVersion, v.Number("standard"));
    EXPECT_EQ(info.vendorExtensionId, v.Number("vext_id"));
    EXPECT_EQ(info.vendorExtensionVersion, v.Number("vext_ver"));
    EXPECT_EQ(std::string(info.vendorExtensionDesc.c_str()), Unescape(v.Text("vext_desc")));
    EXPECT_EQ(info.functionalMode, v.Number("mode"));
    EXPECT_EQ(NumbersIn(info.operationsSupported), NumbersOf(v.Text("ops")));
    EXPECT_EQ(NumbersIn(info.eventsSupported), NumbersOf(v.Text("events")));
    EXPECT_EQ(NumbersIn(info.devicePropertiesSupported), NumbersOf(v.Text("props")));
    EXPECT_EQ(NumbersIn(info.captureFormats), NumbersOf(v.Text("capture")));
    EXPECT_EQ(NumbersIn(info.playbackFormats), NumbersOf(v.Text("playback")));
    EXPECT_EQ(std::string(info.manufacturer.c_str()), Unescape(v.Text("manufacturer")));
    EXPECT_EQ(std::string(info.model.c_str()), Unescape(v.Text("model")));
    EXPECT_EQ(std::string(info.deviceVersion.c_str()), Unescape(v.Text("version")));
    EXPECT_EQ(std::string(info.serialNumber.c_str()), Unescape(v.Text("serial")));
  }
}

TEST(DaxMTPDatasetsTest, StorageInfoFromTheVectorFile) {
  for (const PacketVector& v : Vectors("storageinfo")) {
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> in = v.Bytes("hex");
    DaxMTPStorageInfo info;
    // The storage id is not part of the dataset, so it is set beforehand to show that the decoder
    // leaves it alone. It is checked before the result code is looked at, so this holds for failed
    // decodes too.
    info.storageId = 0x00010001;
    ASSERT_EQ(DaxMTPHelper::UnpackStorageInfo(OrderOf(v), in.data(), in.size(), &info), v.Number("rc"));
    EXPECT_EQ(info.storageId, 0x00010001u) << "the caller's storage id stays";
    if (v.Number("rc") != DAX_OK) continue;
    EXPECT_EQ(info.storageType, v.Number("type"));
    EXPECT_EQ(info.filesystemType, v.Number("fs"));
    EXPECT_EQ(info.accessCapability, v.Number("access"));
    EXPECT_EQ(info.maxCapacity, static_cast<uint64_t>(v.Number("capacity")));
    EXPECT_EQ(info.freeSpaceInBytes, static_cast<uint64_t>(v.Number("free")));
    EXPECT_EQ(info.freeSpaceInObjects, static_cast<uint32_t>(v.Number("free_objects")));
    EXPECT_EQ(std::string(info.storageDescription.c_str()), Unescape(v.Text("description")));
    EXPECT_EQ(std::string(info.volumeLabel.c_str()), Unescape(v.Text("label")));
  }
}

TEST(DaxMTPDatasetsTest, ObjectInfoFromTheVectorFile) {
  for (const PacketVector& v : Vectors("objectinfo")) {
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> in = v.Bytes("hex");
    DaxMTPObjectInfo info;
    ASSERT_EQ(DaxMTPHelper::UnpackObjectInfo(OrderOf(v), in.data(), in.size(), &info), v.Number("rc"));
    if (v.Number("rc") != DAX_OK) continue;
    // Widening the numeric fields to one type lets a single loop check them, with the vector's key
    // naming the field that differs.
    const std::pair<const char*, long long> kFields[] = {
        {"storage", info.storageId},           {"format", info.objectFormat},
        {"protection", info.protectionStatus}, {"size", static_cast<long long>(info.objectCompressedSize)},
        {"thumb_format", info.thumbFormat},    {"thumb_size", info.thumbCompressedSize},
        {"thumb_w", info.thumbPixWidth},       {"thumb_h", info.thumbPixHeight},
        {"image_w", info.imagePixWidth},       {"image_h", info.imagePixHeight},
        {"depth", info.imageBitDepth},         {"parent", info.parentObject},
        {"assoc_type", info.associationType},  {"assoc_desc", info.associationDesc},
        {"sequence", info.sequenceNumber}};
    for (const auto& f : kFields) EXPECT_EQ(f.second, v.Number(f.first)) << f.first;
    EXPECT_EQ(std::string(info.filename.c_str()), Unescape(v.Text("name")));
    EXPECT_EQ(std::string(info.captureDate.c_str()), Unescape(v.Text("captured")));
    EXPECT_EQ(std::string(info.modificationDate.c_str()), Unescape(v.Text("modified")));
    EXPECT_EQ(std::string(info.keywords.c_str()), Unescape(v.Text("keywords")));
  }
}

TEST(DaxMTPDatasetsTest, PropDescFromTheVectorFile) {
  for (const PacketVector& v : Vectors("propdesc")) {
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> in = v.Bytes("hex");
    DaxMTPObjectPropDesc desc;
    ASSERT_EQ(DaxMTPHelper::UnpackObjectPropDesc(OrderOf(v), in.data(), in.size(), &desc), v.Number("rc"));
    if (v.Number("rc") != DAX_OK) continue;
    EXPECT_EQ(desc.propertyCode, v.Number("code"));
    EXPECT_EQ(desc.dataType, v.Number("dtype"));
    EXPECT_EQ(desc.getSet, v.Number("getset"));
    // The default value has no fixed layout; the data type decoded from the same dataset decides
    // how it is compared.
    ExpectValue(v, desc.dataType, desc.factoryDefault, v.Text("default"));
    EXPECT_EQ(desc.groupCode, v.Number("group"));
    EXPECT_EQ(desc.formFlag, v.Number("form"));
  }
}

TEST(DaxMTPDatasetsTest, PropListFromTheVectorFile) {
  for (const PacketVector& v : Vectors("proplist")) {
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> in = v.Bytes("hex");
    DaxMTPObjectPropList list;
    ASSERT_EQ(DaxMTPHelper::UnpackObjectProps(OrderOf(v), in.data(), in.size(), &list), v.Number("rc"));
    if (v.Number("rc") != DAX_OK) continue;
    EXPECT_EQ(list.elements.size(), static_cast<uint64_t>(v.Number("count")));
    // Vectors without a "storage" key check only the element count. One that has the key must
    // carry the other properties below as well.
    if (!v.Has("storage")) continue;
    EXPECT_EQ(list.storageId, v.Number("storage"));
    EXPECT_EQ(list.objectFormat, v.Number("format"));
    EXPECT_EQ(list.objectSize, static_cast<uint64_t>(v.Number("size")));
    EXPECT_EQ(std::string(list.filename.c_str()), Unescape(v.Text("filename")));
    EXPECT_EQ(std::string(list.dateModified.c_str()), Unescape(v.Text("modified")));
    EXPECT_EQ(list.parentObject, v.Number("parent"));
    EXPECT_EQ(list.hidden, v.Number("hidden"));
    EXPECT_TRUE(list.hasPuoid);
    EXPECT_EQ(std::vector<uint8_t>(list.puoid, list.puoid + 16), v.Bytes("puoid"));
    EXPECT_EQ(std::string(list.name.c_str()), Unescape(v.Text("name")));
  }
}

// Each element is a 4-byte handle, a 2-byte property code, a 2-byte data type and the value. The
// last one announces a string of 4 characters, which take 8 bytes, but only the 2 bytes of 'a'
// follow. The decode must fail and still keep the two elements before it, both in the list and in
// the named fields.
TEST(DaxMTPDatasetsTest, PropListKeepsWhatDecodedBeforeAFailure) {
  // Two good elements, then one whose string is cut.
  const uint8_t kData[] = {3, 0, 0, 0,                                        // count
                           1, 0, 0, 0, 0x01, 0xDC, 0x06, 0x00, 1, 0,   1, 0,  // storage
                           1, 0, 0, 0, 0x0B, 0xDC, 0x06, 0x00, 9, 0,   0, 0,  // parent
                           1, 0, 0, 0, 0x07, 0xDC, 0xFF, 0xFF, 4, 'a', 0};    // name, cut
  DaxMTPObjectPropList list;
  EXPECT_EQ(DaxMTPHelper::UnpackObjectProps(kDaxPTPLittleEndian, kData, sizeof kData, &list), DAXERR_CORRUPT);
  EXPECT_EQ(list.elements.size(), 2u);
  EXPECT_EQ(list.storageId, 0x00010001u);
  EXPECT_EQ(list.parentObject, 9u);
  ASSERT_NE(list.Find(0xDC0B), nullptr);
  // The element being read when the data ran out must not be left in the list half filled.
  EXPECT_EQ(list.Find(0xDC07), nullptr);
}

TEST(DaxMTPDatasetsTest, OutOfMemoryIsTwelveAndKeepsTheFieldsDecoded) {
  std::vector<PacketVector> infos = Vectors("deviceinfo");
  // The first vector has to be a little-endian one that decodes without error, since the order is
  // fixed below and the loop ends only on a successful decode.
  std::vector<uint8_t> in = infos.front().Bytes("hex");
  // Fail each allocation in turn until a decode needs none that fails.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    DaxMTPDeviceInfo info;
    VelmoraError rc;
    uint64_t failed;
    {
      // The inner block ends the window before the EXPECT macros run, so that their own
      // allocations are neither counted nor made to fail. The failure count has to be read while
      // the window still exists.
      dax_iap_test::CountingWindow window(n);
      rc = DaxMTPHelper::UnpackDeviceInfo(kDaxPTPLittleEndian, in.data(), in.size(), &info);
      failed = window.Failed();
    }
    // No failure means that n lies beyond the last allocation of a full decode, so each earlier
    // one has already been made to fail once.
    if (failed == 0) {
      EXPECT_EQ(rc, DAX_OK);
      break;
    }
    EXPECT_EQ(rc, DAXERR_OUT_OF_MEMORY);
    // The version is a fixed-size number ahead of the first string or array, so even a failure of
    // the first allocation comes after it.
    EXPECT_EQ(info.standardVersion, 100) << "fields before the failure stay decoded";
    // Bounds the loop in case decodes keep reporting failed allocations.
    ASSERT_LT(n, 100u);
  }
}

TEST(DaxMTPDatasetsTest, DateTimeVectors) {
  for (const PacketVector& v : Vectors("datetime")) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(DaxMTPHelper::DateTimeToSeconds(Unescape(v.Text("text")).c_str()),
              static_cast<uint32_t>(v.Number("seconds")));
  }
  EXPECT_EQ(DaxMTPHelper::DateTimeToSeconds(nullptr), 0u);
}

// The decoder against date(1) over random instants, with and without a
// fraction and a zone. date is asked once for all of them.
TEST(DaxMTPDatasetsTest, DateTimeAgreesWithDateOverRandomInstants) {
  // The fixed seed gives the same instants on each run, so a mismatch can be repeated.
  std::mt19937 rng(20201218);
  std::uniform_int_distribution<uint32_t> instant(0, 0xFFFFFFF0u);
  std::uniform_int_distribution<int> zoneMinutes(-14 * 60, 14 * 60);
  std::uniform_int_distribution<int> shape(0, 3);
  struct Case {
    std::string text;
    std::string dateArgument;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 1000; ++i) {
    uint32_t t = instant(rng);
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    gmtime_r(&tt, &tmv);
    char base[32];
    strftime(base, sizeof base, "%Y%m%dT%H%M%S", &tmv);
    char iso[40];
    strftime(iso, sizeof iso, "%Y-%m-%d %H:%M:%S", &tmv);
    std::string text = base;
    std::string arg = iso;
    int s = shape(rng);
    // Bit 0 of the shape adds a fraction and bit 1 a zone, so 3 has both. The fraction is not
    // passed to date, which means the decoder is expected to drop it: .7 would show up as one
    // second more if it were rounded.
    if (s & 1) text += ".7";
    if (s & 2) {
      int z = zoneMinutes(rng);
      char zone[24];
      // The sign is written separately because dividing loses it for offsets under an hour: -30
      // gives "-0030", and -330 gives "-0530".
      snprintf(zone, sizeof zone, "%c%02d%02d", z < 0 ? '-' : '+', abs(z) / 60, abs(z) % 60);
      text += zone;
      arg += " ";
      arg += zone;
    } else {
      // A text with no zone and one ending in "Z" are both expected to mean UTC, so date gets the
      // same argument for either.
      text += (i % 2) ? "Z" : "";
      arg += " UTC";
    }
    cases.push_back({text, arg});
  }
  std::string path = testing::TempDir() + "/mtp_dates.txt";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  for (const Case& c : cases) fprintf(f, "%s\n", c.dateArgument.c_str());
  // Closing writes out the buffered lines, which has to happen before date opens the file.
  fclose(f);
  FILE* p = popen(("date -u -f " + path + " +%s").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[64];
  size_t i = 0;
  // Answers are matched to cases by position alone, one output line for each input line.
  while (fgets(line, sizeof line, p) && i < cases.size()) {
    long long expected = std::stoll(line);
    // A zone can move an instant out of the 32-bit range. 00:30 on 1 January 1970 at +0100 is
    // -1800, which is compared as 4294965496.
    EXPECT_EQ(DaxMTPHelper::DateTimeToSeconds(cases[i].text.c_str()), static_cast<uint32_t>(expected)) << cases[i].text;
    ++i;
  }
  // A nonzero status shows that date failed or rejected a line, and the count after it catches
  // missing output.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(i, cases.size());
  remove(path.c_str());
}

TEST(DaxMTPDatasetsTest, EveryRowOfBothNameTables) {
  for (const MtpCodeNameRow& r : kMtpPropertyNameRows)
    EXPECT_STREQ(DaxMTPHelper::name_of_property(r.code), r.name) << std::hex << r.code;
  for (const MtpCodeNameRow& r : kMtpFormatNameRows)
    EXPECT_STREQ(DaxMTPHelper::name_of_format(r.code), r.name) << std::hex << r.code;
  // The loops above would also pass on a shortened table, so the row counts are fixed here. Adding
  // a row means changing the number.
  EXPECT_EQ(sizeof kMtpPropertyNameRows / sizeof kMtpPropertyNameRows[0], 167u);
  EXPECT_EQ(sizeof kMtpFormatNameRows / sizeof kMtpFormatNameRows[0], 95u);
  // Unlisted property and format codes give a fixed text, but an unlisted data type gives nullptr,
  // so a caller has to test that result before using it as a string.
  EXPECT_STREQ(DaxMTPHelper::name_of_property(0xDC00), "Unknown ObjectPropertyCode");
  EXPECT_STREQ(DaxMTPHelper::name_of_format(0x3FFF), "Unknown ObjectFormatCode");
  EXPECT_STREQ(DaxMTPHelper::name_of_data_type(0x400A), "auint128");
  EXPECT_STREQ(DaxMTPHelper::name_of_data_type(0xFFFF), "str");
  EXPECT_EQ(DaxMTPHelper::name_of_data_type(0x0011), nullptr);
}

}  // namespace
