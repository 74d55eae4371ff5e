// Notification payloads of the four services into their records: the wire
// form, the windows every read stays in, and the odd payloads peers send.
#include "drn/services/notification_decoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ara/log/logging.h"
#include "drn/services/gnss/gnss_types.h"
#include "drn/services/odometry/odometry_types.h"
#include "drn/services/positioning/positioning_types.h"
#include "drn/services/powertrain/powertrain_types.h"
#include "tlv_builder.h"

namespace {

using namespace telvo_test;
using someip_posix_common::someip::serialization::Deserializer;

// Feeds hand-built payloads to DecodeNotificationPayload and checks three results together: the
// returned flag, the records and the error lines logged. SetUp routes log text into errors_,
// Decode runs one payload through a fresh reader, and the tests then compare fields. Because
// errors_ collects over the whole test, one that decodes several payloads must clear it before
// counting lines.
class NotificationDecodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ara::log::SetLogLevel(ara::log::LogLevel::kVerbose);
    // The hook captures this fixture, so TearDown has to remove it before the object is destroyed;
    // otherwise a later log line would write into a dead errors_.
    ara::log::SetCaptureHook([this](const std::string&, ara::log::LogLevel level, const std::string& text) {
      if (level == ara::log::LogLevel::kError) errors_.push_back(text);
    });
  }
  void TearDown() override { ara::log::SetCaptureHook(nullptr); }

  // The element type of records selects which record is decoded, so the same helper serves the
  // structs of each service.
  template <typename Record>
  bool Decode(const Bytes& payload, std::vector<Record>& records) {
    Deserializer reader(payload);
    // The last argument resurfaces in the error text: PositionsPayloads looks for it followed by a
    // colon.
    return drn::services::DecodeNotificationPayload(reader, records, logger_, "HandleEventNotification");
  }

  ara_common::logging::AraComLogger logger_{"vcso", "Logger for SOME/IP libraries", "Notifier"};
  std::vector<std::string> errors_;
};

using drn::services::gnss::DT_positions_struct;
using drn::services::gnss::DT_positionsQuality_struct;

struct PositionsCase {
  const char* name;
  Bytes payload;
  bool ok;
  // Checked on failure too: records finished before the bad element stay in the vector, so a
  // payload whose third element fails expects 2.
  std::size_t records;
  // checks on the first record when ok
  void (*check)(const DT_positions_struct&);
};

// Array and Sized supply the lengths of the outer array and of each element; cases that need a
// wrong length write it by hand with U32. An element of length 0 still yields a record, with its
// members absent. One spare byte at the end of an element is tolerated, but two bytes, 0x20 0x01,
// form a tag for data id 1 with no value behind it, and decoding fails.
TEST_F(NotificationDecodingTest, PositionsPayloads) {
  const Bytes lat = Item(3, 2, F64(48.1351));
  const Bytes counter = Item(2, 1, U32(7));
  const PositionsCase cases[] = {
      {"fewer than 4 bytes", {0, 0, 0}, false, 0, nullptr},
      {"empty out_val", U32(0), true, 0, nullptr},
      {"out_val longer than the payload", Cat({U32(9), U32(0)}), false, 0, nullptr},
      {"element of length 0 then another",
       Array({Sized({}), Sized(counter)}), true, 2,
       [](const DT_positions_struct& r) { EXPECT_FALSE(r.messageCounter.has_value()); }},
      {"element longer than out_val", Cat({U32(8), U32(40), counter}), false, 0, nullptr},
      {"one byte left in the element ends the record",
       Array({Sized(Cat({counter, U8(0x20)}))}), true, 1,
       [](const DT_positions_struct& r) { EXPECT_EQ(7u, r.messageCounter.value()); }},
      {"wire type 5 length 200 in a 10-byte element",
       Array({Sized(Cat({Tag(5, 1), U8(200), U32(1), U16(0), U8(0)}))}), false, 0, nullptr},
      {"data id 44 and 4095 skipped",
       Array({Sized(Cat({Item(2, 44, U32(1)), Item(2, 4095, U32(2)), counter}))}), true, 1,
       [](const DT_positions_struct& r) { EXPECT_EQ(7u, r.messageCounter.value()); }},
      {"same data id twice keeps the second",
       Array({Sized(Cat({counter, Item(2, 1, U32(9))}))}), true, 1,
       [](const DT_positions_struct& r) { EXPECT_EQ(9u, r.messageCounter.value()); }},
      {"32-bit member with wire type 0", Array({Sized(Item(0, 1, U8(1)))}), false, 0, nullptr},
      {"32-bit member with wire type 3: surplus read as the next tag",
       Array({Sized(Cat({Tag(3, 1), U32(5), Tag(2, 0), U16(0), U16(1)}))}), true, 1,
       [](const DT_positions_struct& r) {
         // The member takes its own four bytes (5), not the eight that wire type 3 announces.
         // Reading resumes at Tag(2, 0), whose value is U16(0) and U16(1) joined, hence type 1.
         EXPECT_EQ(5u, r.messageCounter.value());
         EXPECT_EQ(1u, r.type.value());
       }},
      {"latitude with wire type 2", Array({Sized(Item(2, 2, U32(1)))}), false, 0, nullptr},
      {"latitude with wire type 4 and length 8", Array({Sized(LengthItem(4, 2, F64(48.1351)))}), true, 1,
       [](const DT_positions_struct& r) { EXPECT_DOUBLE_EQ(48.1351, r.latitude.value()); }},
      {"reserved tag bit ignored", Array({Sized(Cat({Tag(2, 1, true), U32(7)}))}), true, 1,
       [](const DT_positions_struct& r) { EXPECT_EQ(7u, r.messageCounter.value()); }},
      {"bytes after out_val ignored", Cat({Array({Sized(lat)}), U32(0xFFFFFFFF)}), true, 1,
       [](const DT_positions_struct& r) { EXPECT_DOUBLE_EQ(48.1351, r.latitude.value()); }},
      {"third element fails", Array({Sized(counter), Sized(counter), Sized(Item(0, 1, U8(1)))}), false, 2, nullptr},
      {"enumeration at its largest value", Array({Sized(Item(2, 0, U32(0xFFFFFFFF)))}), true, 1,
       [](const DT_positions_struct& r) { EXPECT_EQ(0xFFFFFFFFu, r.type.value()); }},
      {"tag cut after its first byte", Array({Sized(Cat({counter, U8(0x20), U8(0x01)}))}), false, 0, nullptr},
  };
  for (const PositionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Errors of the previous case would otherwise break both the empty check and the count of one
    // below.
    errors_.clear();
    std::vector<DT_positions_struct> records;
    EXPECT_EQ(c.ok, Decode(c.payload, records));
    EXPECT_EQ(c.records, records.size());
    // The size check above does not stop the test, so front() needs its own guard against an empty
    // vector.
    if (c.ok && c.check != nullptr && !records.empty()) c.check(records.front());
    if (c.ok) {
      EXPECT_TRUE(errors_.empty());
    } else {
      // A fatal check, since the next lines index errors_[0]; when it fails, the remaining cases
      // do not run.
      ASSERT_EQ(1u, errors_.size());
      EXPECT_NE(std::string::npos, errors_[0].find("HandleEventNotification:"));
      EXPECT_NE(std::string::npos, errors_[0].find(": Deserialization failed for DT_positions_struct."));
    }
  }
}

TEST_F(NotificationDecodingTest, MembersInAnyOrderGiveTheSameRecord) {
  const Bytes a = Item(3, 2, F64(48.5));
  const Bytes b = Item(3, 4, F64(11.25));
  const Bytes c = Item(2, 10, F32(90.5f));
  std::vector<DT_positions_struct> forward;
  std::vector<DT_positions_struct> reverse;
  ASSERT_TRUE(Decode(Array({Sized(Cat({a, b, c}))}), forward));
  ASSERT_TRUE(Decode(Array({Sized(Cat({c, b, a}))}), reverse));
  ASSERT_EQ(1u, forward.size());
  // Vector equality compares the sizes as well, so reverse needs no count of its own.
  EXPECT_TRUE(forward == reverse);
  // Shows the records are equal with data in them, not because both came out empty.
  EXPECT_FLOAT_EQ(90.5f, forward[0].yawAngle.value());
  EXPECT_FALSE(forward[0].speed2D.has_value());
}

TEST_F(NotificationDecodingTest, BooleansTakeTheLowBit) {
  std::vector<DT_positionsQuality_struct> records;
  // 0x02 is nonzero but has its low bit clear, so it reads as false; 0x03 reads as true. A plain
  // nonzero test would get the first one wrong.
  ASSERT_TRUE(Decode(Array({Sized(Item(0, 9, U8(0x02))), Sized(Item(0, 9, U8(0x03)))}), records));
  ASSERT_EQ(2u, records.size());
  EXPECT_FALSE(records[0].qualityFlag9.value());
  EXPECT_TRUE(records[1].qualityFlag9.value());
}

TEST_F(NotificationDecodingTest, OtherServicesMemberTables) {
  {
    // wheelCircumferenceStatic with wire type 2: two bytes taken, two read as the next tag
    std::vector<drn::services::odometry::DT_wheelCorrections_struct> records;
    ASSERT_TRUE(Decode(Array({Sized(Cat({Tag(2, 11), U16(2050), Tag(0, 5), U8(3)}))}), records));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(2050u, records[0].wheelCircumferenceStatic.value());
    EXPECT_EQ(3u, records[0].wheelCorrectionFactorEstimatorStatus.value());
  }
  {
    // speeds: data id 4 is no member and is skipped by its length
    std::vector<drn::services::odometry::DT_speeds_struct> records;
    // Were the five 0xAA bytes not skipped exactly, the tag of data id 1 would be misread and
    // value lost.
    ASSERT_TRUE(Decode(Array({Sized(Cat({LengthItem(6, 4, Bytes(5, 0xAA)), Item(2, 1, F32(33.5f))}))}), records));
    // at(0) throws if no record was decoded, which fails the test without a separate size check.
    EXPECT_FLOAT_EQ(33.5f, records.at(0).value.value());
  }
  {
    // positioning: only posType, latitude, longitude present
    std::vector<drn::services::positioning::DT_positions_struct> records;
    ASSERT_TRUE(Decode(Array({Sized(Cat({Item(2, 0, U32(9)), Item(3, 2, F64(1.5)), Item(3, 3, F64(2.5))}))}), records));
    EXPECT_EQ(9u, records.at(0).posType.value());
    // Decoding succeeded although these members were not sent: absence is visible in the record
    // and is not an error.
    EXPECT_FALSE(records.at(0).member1.has_value());
    EXPECT_FALSE(records.at(0).statusSystem.has_value());
  }
  {
    // status has no data id 1: skipped whatever its extent
    std::vector<drn::services::powertrain::DT_status_struct> records;
    ASSERT_TRUE(Decode(Array({Sized(Cat({Item(2, 0, U32(4)), LengthItem(5, 1, Bytes(3, 1)), Item(0, 2, U8(1)),
                                           Item(2, 3, U32(2)), Item(2, 4, U32(6))}))}),
                       records));
    EXPECT_EQ(4u, records.at(0).elementId.value());
    EXPECT_TRUE(records.at(0).isKickDown.value());
    // Data id 4 comes last, so its value also shows that the reader resumed at the right byte
    // after the skipped item.
    EXPECT_EQ(6u, records.at(0).powertrainAndPropulsionState.value());
  }
  {
    // a boolean with wire type 5 and length 0 is too short
    std::vector<drn::services::powertrain::DT_displayValues_struct> records;
    EXPECT_FALSE(Decode(Array({Sized(LengthItem(5, 3, {}))}), records));
    EXPECT_NE(std::string::npos, errors_.back().find("DT_displayValues_struct."));
  }
}

TEST_F(NotificationDecodingTest, AbsentMemberThrowsRuntimeError) {
  DT_positions_struct record;
  try {
    (void)record.latitude.value();
    // Reached only if value() returned normally. std::bad_optional_access does not derive from
    // std::runtime_error, so an accessor throwing that type would bypass the handler below and
    // fail the test too.
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("bad_optional_access", error.what());
  }
  record.latitude = 1.0;
  // Copying must carry over which members are present: latitude was just assigned, longitude never
  // was.
  DT_positions_struct copy = record;
  EXPECT_TRUE(copy.latitude.has_value());
  EXPECT_FALSE(copy.longitude.has_value());
}

}  // namespace
