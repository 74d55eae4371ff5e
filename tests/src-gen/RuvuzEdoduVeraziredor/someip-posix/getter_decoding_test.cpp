// The getters' out_val decoders, one table per service: windows, tags,
// member widths, unknown data ids, the quirks peers rely on, and each error's
// function and logger name.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "ara/log/logging.h"
#include "drn/services/gnss/gnss_proxy_someip_binding.h"
#include "drn/services/odometry/odometry_proxy_someip_binding.h"
#include "drn/services/positioning/positioning_proxy_someip_binding.h"
#include "drn/services/powertrain/powertrain_proxy_someip_binding.h"
#include "log_capturing_test.h"
#include "tlv_builder.h"

namespace {

using namespace telvo_test;
using someip_posix_common::someip::serialization::Deserializer;
namespace gnss = drn::services::gnss;
namespace odometry = drn::services::odometry;
namespace positioning = drn::services::positioning;
namespace powertrain = drn::services::powertrain;

// The expected texts are written out in full here instead of being taken from the decoders, so a
// change to a single character of a message fails the cases. Run compares the whole line,
// including the function name and number in front of it.
const std::string kLength =
    "Deserialization error: Invalid length field detected in byte stream of method argument 'out_val'. Cancelling "
    "deserialization.";
const std::string kTag = "Invalid TLV tag detected in byte stream of method argument 'out_val'";
const std::string kMember = "Deserialization of method argument 'out_val' failed.";
// Where each error is raised: function and statement.
const std::string kOutValLength = "Deserializeout_val:270: " + kLength;
// The length could be read but is larger than what follows it. U32(10) with two bytes behind it
// ends here, while a payload of fewer than four bytes already fails with kOutValLength.
const std::string kOutValWindow = "Deserializeout_val:275: " + kLength;
// An element's length takes four bytes, and they must lie inside the out_val window. An out_val of
// length 2 leaves only two bytes, so this error comes before an element is opened.
const std::string kElementLength = "Deserializeout_val_subElement:231: " + kLength;
const std::string kElementWindow = "Deserializeout_val_subElement:236: " + kLength;
// Covers a tag that cannot be read, such as a single leftover byte, and also a length field that
// reaches past the end of the element.
const std::string kTagError = "Deserializeout_val_subElement:242: " + kTag;
// The tag was accepted, but the element holds fewer bytes than the member needs. The need follows
// from the member and not from the wire type: a 32-bit member sent as one byte fails here, and so
// does a double sent in four bytes.
const std::string kMemberError = "Deserializeout_val_subElement:252: " + kMember;

// One row of a decoder table. The rows are brace-initialised in member order, so a member inserted
// in the middle would shift the meaning of the existing rows.
template <typename Record>
struct Case {
  const char* name;
  Bytes payload;
  bool ok;
  std::vector<Record> records;  // what the decoder answers, also on failure
  std::string line;             // the one error line after the prefix; empty: none
};

// Starts from a default record and sets just the members a case names, so the comparison in Run
// also shows that the decoder leaves the other members at their defaults. Record cannot be deduced
// from a lambda passed as a std::function, which is why callers spell out the type.
template <typename Record>
Record Make(const std::function<void(Record&)>& fill) {
  Record record;
  fill(record);
  return record;
}

class GetterDecodingTest : public LogCapturingTest {
 protected:
  // The caller names Decoder, and Record follows from the table. The expected prefix is built from
  // the decoder's own kLoggerName, so a line written under another logger fails the case. Each
  // case gets a new payload and a new decoder, so no read position carries over from the case
  // before.
  template <typename Decoder, typename Record>
  void Run(const std::vector<Case<Record>>& cases) {
    const std::string prefix = Prefix(Decoder::kLoggerName);
    for (const Case<Record>& c : cases) {
      SCOPED_TRACE(c.name);
      // Lines left by the previous case would break the check for exactly one line or none.
      ClearLines();
      Deserializer payload(c.payload);
      std::pair<std::vector<Record>, bool> result = Decoder().Deserialize(payload);
      EXPECT_EQ(c.ok, result.second);
      EXPECT_TRUE(c.records == result.first) << result.first.size() << " records";
      std::lock_guard<std::mutex> lock(lines_mutex_);
      if (c.line.empty()) {
        // The streamed text is evaluated only when the expectation fails, which means that there
        // is a line, so front() is not called on an empty container.
        EXPECT_TRUE(lines_.empty()) << lines_.front().second;
      } else {
        // An ASSERT, because the checks below index lines_[0]. When it fails it returns from Run,
        // so the remaining cases of that table do not run.
        ASSERT_EQ(1u, lines_.size());
        EXPECT_EQ(ara::log::LogLevel::kError, lines_[0].first);
        EXPECT_EQ(prefix + c.line, lines_[0].second);
      }
    }
  }
};

TEST_F(GetterDecodingTest, GnssFields) {
  using P = gnss::DT_positions_struct;
  using Q = gnss::DT_positionsQuality_struct;
  const P counter7 = Make<P>([](P& r) { r.messageCounter = 7; });
  const P all_forward = Make<P>([](P& r) {
    r.type = 2;
    r.latitude = 48.1;
    r.latitudeValueType = 4;
    r.speed2D = 13.5f;
  });
  // Both orders carry the same four members with data ids 0, 2, 3 and 14, and each must give the
  // same record, because a member is found by its tag and not by its position. The element is 28
  // bytes long: three items of 2 + 4 bytes and one of 2 + 8.
  const Bytes forward = Cat({Item(2, 0, U32(2)), Item(3, 2, F64(48.1)), Item(2, 3, U32(4)), Item(2, 14, F32(13.5f))});
  const Bytes reverse = Cat({Item(2, 14, F32(13.5f)), Item(2, 3, U32(4)), Item(3, 2, F64(48.1)), Item(2, 0, U32(2))});
  // The first cases move the cut inwards, from the out_val length to an element length to a tag.
  // An empty out_val is a success with no records, while an empty element still yields one default
  // record. In the case with length byte 200, seven bytes follow that byte, so the item cannot
  // fit. When the third of three elements fails, the two finished records are still answered and
  // the failed one is not added.
  const std::vector<Case<P>> positions = {
      {"fewer than 4 bytes", U16(0), false, {}, kOutValLength},
      {"empty out_val", U32(0), true, {}, ""},
      {"out_val longer than the payload", Cat({U32(10), U16(0)}), false, {}, kOutValWindow},
      {"empty element then one more", Array({Sized({}), Sized(Item(2, 1, U32(7)))}), true, {P(), counter7}, ""},
      {"element longer than out_val", Cat({U32(6), U32(9), U16(0)}), false, {}, kElementWindow},
      {"two bytes where an element length belongs", Sized(U16(0)), false, {}, kElementLength},
      {"one byte where a tag belongs", Array({Sized(U8(0x20))}), false, {}, kTagError},
      {"length byte 200 in a 10-byte element", Array({Sized(Cat({Tag(5, 1), U8(200), Bytes(7, 0)}))}), false, {},
       kTagError},
      {"data ids 44 and 4095 skipped",
       Array({Sized(Cat({Item(2, 44, U32(1)), Item(2, 1, U32(7)), LengthItem(6, 4095, Bytes(3, 9))}))}), true,
       {counter7}, ""},
      {"declaration order", Array({Sized(forward)}), true, {all_forward}, ""},
      {"reverse order", Array({Sized(reverse)}), true, {all_forward}, ""},
      {"same data id twice keeps the second", Array({Sized(Cat({Item(2, 1, U32(3)), Item(2, 1, U32(7))}))}), true,
       {counter7}, ""},
      {"32-bit member with wire type 0", Array({Sized(Item(0, 1, U8(7)))}), false, {}, kMemberError},
      // The last four of eight bytes are read as the next item: a 2-byte
      // item of unknown data id 44.
      {"32-bit member with wire type 3", Array({Sized(Item(3, 1, Cat({U32(7), U16(0x102C), U16(0xAABB)})))}), true,
       {counter7}, ""},
      {"latitude with wire type 2", Array({Sized(Item(2, 2, U32(1)))}), false, {}, kMemberError},
      {"latitude with wire type 4 and length 8", Array({Sized(LengthItem(4, 2, F64(48.1)))}), true,
       {Make<P>([](P& r) { r.latitude = 48.1; })}, ""},
      {"reserved tag bit", Array({Sized(Cat({Tag(2, 1, true), U32(7)}))}), true, {counter7}, ""},
      {"trailing bytes after out_val", Cat({Array({Sized(Item(2, 1, U32(7)))}), Bytes(5, 0xEE)}), true, {counter7},
       ""},
      {"third of three elements fails",
       Array({Sized(Item(2, 1, U32(7))), Sized(Item(2, 1, U32(7))), Sized(Item(0, 1, U8(1)))}), false,
       {counter7, counter7}, kMemberError},
  };
  Run<gnss::internal::someip_binding::fields::PositionsGetResponseOkDeserializer<std::vector<P>, Deserializer>>(
      positions);

  // Only the lowest bit of a boolean byte counts: 0x02 has it clear and gives false, 0x03 has it
  // set and gives true. The items with ids 33, 17 and 18 arrive out of order on purpose. The tag
  // error is repeated here because this decoder writes under a different logger name.
  const std::vector<Case<Q>> quality = {
      {"boolean byte 0x02 is false", Array({Sized(Item(0, 9, U8(0x02)))}), true,
       {Make<Q>([](Q& r) { r.qualityFlag9 = false; })}, ""},
      {"boolean byte 0x03 is true", Array({Sized(Item(0, 32, U8(0x03)))}), true,
       {Make<Q>([](Q& r) { r.qualityFlag32 = true; })}, ""},
      {"last member and satsInUse", Array({Sized(Cat({Item(2, 33, U32(5)), Item(2, 17, U32(7)), Item(2, 18, U32(4))}))}),
       true, {Make<Q>([](Q& r) {
         r.qualityValue33 = 5;
         r.satsInUse = 7;
         r.satsInUseValueType = 4;
       })}, ""},
      {"tag error names the quality logger", Array({Sized(U8(0))}), false, {}, kTagError},
  };
  Run<gnss::internal::someip_binding::fields::PositionsQualityGetResponseOkDeserializer<std::vector<Q>, Deserializer>>(
      quality);

  using S = gnss::DT_posGnssSatInfos_struct;
  // The members have ids below 9, so id 9 is the nearest one that must be skipped. Skipping leaves
  // a default record, not an empty result, because the element itself was still present.
  const std::vector<Case<S>> satellites = {
      {"one satellite", Array({Sized(Cat({Item(2, 0, U32(12)), Item(2, 3, U32(2)), Item(2, 7, U32(38))}))}), true,
       {Make<S>([](S& r) {
         r.satelliteNo = 12;
         r.satInfoGNSSID = 2;
         r.satInfoSNR = 38;
       })}, ""},
      {"data id 9 skipped", Array({Sized(Item(2, 9, U32(1)))}), true, {S()}, ""},
      {"short payload names the satellites logger", U8(0), false, {}, kOutValLength},
  };
  Run<gnss::internal::someip_binding::fields::PosGnssSatInfosGetResponseOkDeserializer<std::vector<S>, Deserializer>>(
      satellites);
}

TEST_F(GetterDecodingTest, OdometryFields) {
  using Sp = odometry::DT_speeds_struct;
  const Sp speed = Make<Sp>([](Sp& r) {
    r.type = 1;
    r.value = 12.5f;
    r.confidence = 2;
    r.uint64Value = 99;
  });
  // The items are kept apart so that the table can join them in both orders. The first three take
  // 2 + 4 bytes each and the last takes 2 + 8.
  const Bytes speed_items[] = {Item(2, 0, U32(1)), Item(2, 1, F32(12.5f)), Item(2, 2, U32(2)), Item(3, 3, U64(99))};
  // A member sent too short fails: two bytes for the float, four for the 64-bit value. A member
  // sent too long leaves its surplus to be read as the next tag. In the wire type 3 case 0x1005
  // splits into wire type 1 and data id 5, so the two zero bytes after it are skipped. The
  // enumeration member is not range checked, so 0xFFFFFFFF comes through unchanged. In the last
  // case the first element is complete, and its record is kept although the second fails.
  const std::vector<Case<Sp>> speeds = {
      {"empty out_val", U32(0), true, {}, ""},
      {"empty element", Array({Sized({})}), true, {Sp()}, ""},
      {"order 0 1 2 3", Array({Sized(Cat({speed_items[0], speed_items[1], speed_items[2], speed_items[3]}))}), true,
       {speed}, ""},
      {"order 3 2 1 0", Array({Sized(Cat({speed_items[3], speed_items[2], speed_items[1], speed_items[0]}))}), true,
       {speed}, ""},
      {"data id 4 skipped", Array({Sized(Cat({LengthItem(5, 4, Bytes(3, 1)), speed_items[0]}))}), true,
       {Make<Sp>([](Sp& r) { r.type = 1; })}, ""},
      {"value with wire type 1", Array({Sized(Item(1, 1, U16(1)))}), false, {}, kMemberError},
      {"uint64Value with wire type 2", Array({Sized(Item(2, 3, U32(1)))}), false, {}, kMemberError},
      // Bytes five and six are the next tag: a 2-byte item of unknown id 5.
      {"type with wire type 3", Array({Sized(Cat({Item(3, 0, Cat({U32(1), U16(0x1005), U16(0)}))}))}),
       true, {Make<Sp>([](Sp& r) { r.type = 1; })}, ""},
      {"largest enumeration value", Array({Sized(Item(2, 2, U32(0xFFFFFFFF)))}), true,
       {Make<Sp>([](Sp& r) { r.confidence = 0xFFFFFFFFu; })}, ""},
      {"element longer than the rest", Cat({U32(8), U32(5), U32(0)}), false, {}, kElementWindow},
      {"second element longer than the rest", Cat({U32(12), Sized({}), U32(5), U32(0)}), false, {Sp()}, kElementWindow},
  };
  Run<odometry::internal::someip_binding::fields::SpeedsGetResponseOkDeserializer<std::vector<Sp>, Deserializer>>(
      speeds);

  using W = odometry::DT_wheelCorrections_struct;
  // Members of three widths meet here. Id 11 takes two bytes, so sending it with wire type 2
  // leaves two bytes over. These read as 0x000D, wire type 0 with data id 13, and the single byte
  // after them is skipped. Skipping the eight bytes of the real id 13 item must leave the reader
  // exactly on the tag of id 5, or the status 3 would be lost.
  const std::vector<Case<W>> wheels = {
      {"only wheelCircumferenceStatic", Array({Sized(Item(1, 11, U16(1950)))}), true,
       {Make<W>([](W& r) { r.wheelCircumferenceStatic = 1950; })}, ""},
      {"estimator status from one byte", Array({Sized(Item(0, 5, U8(3)))}), true,
       {Make<W>([](W& r) { r.wheelCorrectionFactorEstimatorStatus = 3; })}, ""},
      {"data id 13 skipped", Array({Sized(Cat({Item(3, 13, U64(1)), Item(0, 5, U8(3))}))}), true,
       {Make<W>([](W& r) { r.wheelCorrectionFactorEstimatorStatus = 3; })}, ""},
      // Bytes three and four are the next tag: a 1-byte item of unknown id 13.
      {"wheelCircumferenceStatic with wire type 2", Array({Sized(Cat({Item(2, 11, Cat({U16(1950), U16(0x000D)})), U8(0)}))}),
       true, {Make<W>([](W& r) { r.wheelCircumferenceStatic = 1950; })}, ""},
  };
  Run<odometry::internal::someip_binding::fields::WheelCorrectionsGetResponseOkDeserializer<std::vector<W>,
                                                                                            Deserializer>>(wheels);

  using Po = odometry::DT_pose2D_struct;
  // A wire type that carries a length is accepted for a plain double as long as the bytes behind
  // the length field are enough: eight bytes give 2.5. Wire type 2 brings four bytes, which is too
  // few.
  const std::vector<Case<Po>> poses = {
      {"positionX with wire type 2", Array({Sized(Item(2, 1, U32(1)))}), false, {}, kMemberError},
      {"positionX with wire type 7 and length 8", Array({Sized(LengthItem(7, 1, F64(2.5)))}), true,
       {Make<Po>([](Po& r) { r.positionX = 2.5; })}, ""},
      {"data id 8 skipped", Array({Sized(Item(1, 8, U16(1)))}), true, {Po()}, ""},
  };
  Run<odometry::internal::someip_binding::fields::Pose2DGetResponseOkDeserializer<std::vector<Po>, Deserializer>>(
      poses);

  using V = odometry::DT_velocities_struct;
  // A payload with no bytes at all is an error, unlike U32(0), which is a valid array without
  // elements.
  const std::vector<Case<V>> velocities = {
      {"data id 5 skipped", Array({Sized(Cat({Item(0, 5, U8(1)), Item(2, 2, F32(3.5f))}))}), true,
       {Make<V>([](V& r) { r.value = 3.5f; })}, ""},
      {"short payload names the velocities logger", Bytes(), false, {}, kOutValLength},
  };
  Run<odometry::internal::someip_binding::fields::VelocitiesGetResponseOkDeserializer<std::vector<V>, Deserializer>>(
      velocities);
}

TEST_F(GetterDecodingTest, PositioningFields) {
  using P = positioning::DT_positions_struct;
  // The element is read until its window is used up, so one byte after the last member is taken
  // for the start of a tag and fails. Bytes after the whole array lie outside the out_val window
  // and are ignored. A repeated data id overwrites the earlier value, here 1 by 2.
  const std::vector<Case<P>> positions = {
      {"empty out_val", U32(0), true, {}, ""},
      {"empty element", Array({Sized({})}), true, {P()}, ""},
      {"only data ids 0, 2 and 3", Array({Sized(Cat({Item(2, 0, U32(9)), Item(3, 2, F64(48.1)), Item(3, 3, F64(11.5))}))}),
       true, {Make<P>([](P& r) {
         r.posType = 9;
         r.latitude = 48.1;
         r.longitude = 11.5;
       })}, ""},
      {"data id 36 skipped", Array({Sized(Cat({Item(2, 36, U32(1)), Item(2, 0, U32(1))}))}), true,
       {Make<P>([](P& r) { r.posType = 1; })}, ""},
      {"32-bit member with wire type 0", Array({Sized(Item(0, 0, U8(1)))}), false, {}, kMemberError},
      {"latitude with wire type 2", Array({Sized(Item(2, 2, U32(1)))}), false, {}, kMemberError},
      {"32-bit member with wire type 4 and length 4", Array({Sized(LengthItem(4, 1, U32(77)))}), true,
       {Make<P>([](P& r) { r.member1 = 77; })}, ""},
      {"the later of two", Array({Sized(Cat({Item(2, 0, U32(1)), Item(2, 0, U32(2))}))}), true,
       {Make<P>([](P& r) { r.posType = 2; })}, ""},
      {"one byte after the last member", Array({Sized(Cat({Item(2, 0, U32(1)), U8(0)}))}), false, {}, kTagError},
      {"element longer than the rest", Cat({U32(4), U32(9)}), false, {}, kElementWindow},
      {"fewer than 4 bytes", U8(0), false, {}, kOutValLength},
      {"bytes after the array", Cat({Array({Sized({})}), U8(1)}), true, {P()}, ""},
  };
  Run<positioning::internal::someip_binding::fields::PositionsGetResponseOkDeserializer<std::vector<P>, Deserializer>>(
      positions);

  using M = positioning::DT_posMapInfo_struct;
  // Same boolean rule as for the quality flags, checked again because this service has its own
  // decoder. The case with id 29 puts the unknown item first, so the flag is found only if exactly
  // its four bytes are skipped.
  const std::vector<Case<M>> map_info = {
      {"boolean 0x02 is false", Array({Sized(Item(0, 1, U8(0x02)))}), true, {Make<M>([](M& r) { r.member1 = false; })},
       ""},
      {"boolean 0x03 is true", Array({Sized(Item(0, 1, U8(0x03)))}), true, {Make<M>([](M& r) { r.member1 = true; })},
       ""},
      {"data id 29 skipped", Array({Sized(Cat({Item(2, 29, U32(1)), Item(0, 1, U8(1))}))}), true,
       {Make<M>([](M& r) { r.member1 = true; })}, ""},
  };
  Run<positioning::internal::someip_binding::fields::PosMapInfoGetResponseOkDeserializer<std::vector<M>, Deserializer>>(
      map_info);
}

TEST_F(GetterDecodingTest, PowertrainFields) {
  using D = powertrain::DT_displayValues_struct;
  const D example = Make<D>([](D& r) {
    r.id = 1;
    r.gearShiftPosition = 4;
    r.recuperationLevel = 2;
    r.active = true;
    r.shiftlock = false;
  });
  // Traced by hand: 0x1C = 28 bytes of out_val, made of a 4-byte element length and 0x18 = 24
  // bytes of element. Then come tag 0x2000 (wire type 2, id 0) with 1, tag 0x2001 with 4, tag
  // 0x2002 with 2, tag 0x0003 (wire type 0, id 3) with the byte 1, and tag 0x0004 with the byte 0.
  // That is 3 * 6 + 2 * 3 = 24.
  const Bytes worked = {0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x18, 0x20, 0x00, 0x00, 0x00, 0x00, 0x01, 0x20, 0x01,
                        0x00, 0x00, 0x00, 0x04, 0x20, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x01, 0x00, 0x04, 0x00};
  // Guards the bytes typed by hand: a lost or doubled byte shows up here instead of as a puzzling
  // decoder error.
  ASSERT_EQ(32u, worked.size());
  // The boolean with wire type 5 and length 0 shows that the length field is consumed first and
  // that no byte is then left for the value. The reserved bit in the tag must not change the data
  // id: the value still lands in the member with id 1.
  const std::vector<Case<D>> display = {
      {"the 32-byte example", worked, true, {example}, ""},
      {"the example in reverse",
       Array({Sized(Cat({Item(0, 4, U8(0)), Item(0, 3, U8(1)), Item(2, 2, U32(2)), Item(2, 1, U32(4)),
                         Item(2, 0, U32(1))}))}),
       true, {example}, ""},
      {"only gearShiftPosition 9", Array({Sized(Item(2, 1, U32(9)))}), true,
       {Make<D>([](D& r) { r.gearShiftPosition = 9; })}, ""},
      {"32-bit member with wire type 0", Array({Sized(Item(0, 0, U8(1)))}), false, {}, kMemberError},
      {"32-bit member with wire type 1", Array({Sized(Item(1, 0, U16(1)))}), false, {}, kMemberError},
      {"32-bit member with wire type 4 and length 4", Array({Sized(LengthItem(4, 0, U32(1)))}), true,
       {Make<D>([](D& r) { r.id = 1; })}, ""},
      {"boolean with wire type 5 and length 0", Array({Sized(LengthItem(5, 3, {}))}), false, {}, kMemberError},
      {"boolean 0x02 and 0x03", Array({Sized(Cat({Item(0, 3, U8(0x02)), Item(0, 4, U8(0x03))}))}), true,
       {Make<D>([](D& r) {
         r.active = false;
         r.shiftlock = true;
       })}, ""},
      {"reserved tag bit", Array({Sized(Cat({Tag(2, 1, true), U32(4)}))}), true,
       {Make<D>([](D& r) { r.gearShiftPosition = 4; })}, ""},
      {"one byte after the last member", Array({Sized(Cat({Item(2, 1, U32(4)), U8(0)}))}), false, {}, kTagError},
      {"element longer than the rest", Cat({U32(4), U32(1)}), false, {}, kElementWindow},
      {"fewer than 4 bytes", U16(0), false, {}, kOutValLength},
      {"bytes after the array", Cat({Array({Sized({})}), U32(7)}), true, {D()}, ""},
  };
  Run<powertrain::internal::someip_binding::fields::DisplayValuesGetResponseOkDeserializer<std::vector<D>,
                                                                                          Deserializer>>(display);

  using St = powertrain::DT_status_struct;
  // The data ids have a gap: 0, 2, 3 and 4 have members, 1 has none. Its item is skipped by its
  // own length byte, and the three bytes behind that must not be taken for tags. Numbering the
  // members without the gap would put each value after the first in the wrong place.
  const std::vector<Case<St>> status = {
      {"data id 1 belongs to no member",
       Array({Sized(Cat({Item(2, 0, U32(3)), LengthItem(5, 1, Bytes(3, 7)), Item(0, 2, U8(1)), Item(2, 3, U32(4)),
                         Item(2, 4, U32(6))}))}),
       true, {Make<St>([](St& r) {
         r.elementId = 3;
         r.isKickDown = true;
         r.gearShiftPositionTarget = 4;
         r.powertrainAndPropulsionState = 6;
       })}, ""},
  };
  Run<powertrain::internal::someip_binding::fields::StatusGetResponseOkDeserializer<std::vector<St>, Deserializer>>(
      status);

  using N = powertrain::DT_notifications_struct;
  // The unknown item comes first and holds 1, the known one holds 5. A decoder that confused the
  // two ids would answer 1.
  const std::vector<Case<N>> notifications = {
      {"data id 2 skipped", Array({Sized(Cat({Item(2, 2, U32(1)), Item(2, 1, U32(5))}))}), true,
       {Make<N>([](N& r) { r.value = 5; })}, ""},
      {"tag error names the notifications logger", Array({Sized(U8(1))}), false, {}, kTagError},
  };
  Run<powertrain::internal::someip_binding::fields::NotificationsGetResponseOkDeserializer<std::vector<N>,
                                                                                          Deserializer>>(notifications);
}

}  // namespace
