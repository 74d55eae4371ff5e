// Channel-group transforms: the rotation builder, the default matrices, the
// per-band group transform, the fixed stereo transform and mid/side.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/wma_failing_allocator.h"
#include "wma_channel_transform.h"
#include "wma_core.h"
#include "wma_result.h"

namespace {

// 1.0 in Q30. It equals 256 of kGroupUnit, so an entry of 256 units passes a channel on at full
// level.
const int32_t kGroupOne = 0x40000000;
const int32_t kGroupUnit = 1 << 22;  // 1/256 in Q30

// A double holds any 32-bit value exactly, so results such as eighths can be compared with
// EXPECT_EQ.
double GroupQ30(int32_t v) { return std::ldexp(static_cast<double>(v), -30); }

// One angle step is pi/64, so code 16 is pi/4; its sine and cosine, 0.7071, are 181.02 units and
// round to 181. The minus sign in row 1, column 0 fixes the direction of the turn.
TEST(RotationMatrixTest, QuarterTurnRoundsToTheListedUnits) {
  const int8_t angles[] = {16};
  const uint8_t signs[] = {1, 1};
  int32_t m[4], a[2], b[2];
  ASSERT_EQ(wma_rec_build_rotation_matrix(angles, signs, 2, 2, m, a, b), WMA_OK);
  EXPECT_EQ(m[0], 181 * kGroupUnit);
  EXPECT_EQ(m[1], 181 * kGroupUnit);
  EXPECT_EQ(m[2], -181 * kGroupUnit);
  EXPECT_EQ(m[3], 181 * kGroupUnit);
}

// Code -32 is -pi/2: cosine 0 and sine -1 give the rows (0, -1) and (1, 0). The sign flag 0
// negates column 1, which leaves (0, 1) and (1, 0).
TEST(RotationMatrixTest, MinusHalfTurnOnANegatedDiagonalIsTheSwap) {
  const int8_t angles[] = {-32};
  const uint8_t signs[] = {1, 0};
  int32_t m[4], a[2], b[2];
  ASSERT_EQ(wma_rec_build_rotation_matrix(angles, signs, 2, 2, m, a, b), WMA_OK);
  EXPECT_EQ(m[0], 0);
  EXPECT_EQ(m[1], kGroupOne);
  EXPECT_EQ(m[2], kGroupOne);
  EXPECT_EQ(m[3], 0);
}

TEST(RotationMatrixTest, AnyCodedRotationIsOrthogonalToRoundingAndInUnits) {
  // Six channels, fifteen codes across the whole range, mixed signs.
  const int32_t n = 6;
  int8_t angles[n * (n - 1) / 2];
  // One code per pair of channels, so six channels take 15. Steps of 13 modulo 64 avoid repeats:
  // entry 4 is -32 + 52 = 20, entry 5 wraps to -32 + 1 = -31.
  for (int32_t i = 0; i < n * (n - 1) / 2; ++i) angles[i] = static_cast<int8_t>(-32 + (i * 13) % 64);
  const uint8_t signs[n] = {1, 0, 1, 1, 0, 1};
  int32_t m[n * n], a[n], b[n];
  ASSERT_EQ(wma_rec_build_rotation_matrix(angles, signs, n, n, m, a, b), WMA_OK);
  for (int32_t i = 0; i < n * n; ++i) EXPECT_EQ(m[i] % kGroupUnit, 0) << "entry " << i;
  for (int32_t r = 0; r < n; ++r)
    for (int32_t s = 0; s < n; ++s) {
      double dot = 0;
      for (int32_t k = 0; k < n; ++k) dot += GroupQ30(m[r * n + k]) * GroupQ30(m[s * n + k]);
      EXPECT_NEAR(dot, r == s ? 1.0 : 0.0, 0.03) << "rows " << r << ", " << s;
    }
}

TEST(RotationMatrixTest, BadArgumentsAreRefused) {
  const int8_t angles[1] = {0};
  const uint8_t signs[2] = {1, 1};
  int32_t m[4], a[2], b[2];
  EXPECT_EQ(wma_rec_build_rotation_matrix(nullptr, signs, 2, 2, m, a, b), WMA_E_INVALIDARG);
  EXPECT_EQ(wma_rec_build_rotation_matrix(angles, nullptr, 2, 2, m, a, b), WMA_E_INVALIDARG);
  EXPECT_EQ(wma_rec_build_rotation_matrix(angles, signs, 2, 2, nullptr, a, b), WMA_E_INVALIDARG);
  EXPECT_EQ(wma_rec_build_rotation_matrix(angles, signs, 0, 2, m, a, b), WMA_E_INVALIDARG);
  // A count of 3 against a size of 2 must be refused before anything is written, as m, a and b
  // have room for two channels.
  EXPECT_EQ(wma_rec_build_rotation_matrix(angles, signs, 3, 2, m, a, b), WMA_E_INVALIDARG);
}

TEST(RotationTablesTest, EndsOfTheRange) {
  EXPECT_EQ(wma_rec_rotation_sin(-32), -kGroupOne);
  EXPECT_EQ(wma_rec_rotation_cos(0), kGroupOne);
  EXPECT_EQ(wma_rec_rotation_sin(0), 0);
  EXPECT_NEAR(wma_rec_rotation_cos(16), std::cos(M_PI / 4) * kGroupOne, 1.0);
  EXPECT_NEAR(wma_rec_rotation_sin(31), std::sin(31 * M_PI / 64) * kGroupOne, 1.0);
}

class DefaultMatricesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = WmaCore_create();
    ASSERT_NE(core_, nullptr);
  }
  void TearDown() override { WmaCore_destroy(core_); }
  WmaCore* core_ = nullptr;
};

TEST_F(DefaultMatricesTest, ConstantMatricesAsListed) {
  // Set first, because the allocation goes by it and the fill then writes into the arrays it made.
  // The first index of transformMatrices is the channel count itself, not the count less one.
  core_->allocChannels = 6;
  ASSERT_EQ(wma_rec_alloc_transform_matrices(core_), WMA_OK);
  wma_rec_init_transform_matrices(core_);
  struct Row {
    int32_t k, r;
    std::vector<int32_t> units;
  };
  // For 2 and 3 channels the row order differs from the cosine formula of the next test: that
  // formula gives 148, 0, -209 as row 1 of three, while here it is row 2.
  const Row rows[] = {
      {1, 0, {256}},
      {2, 0, {181, -181}},
      {2, 1, {181, 181}},
      {3, 2, {148, 0, -209}},
      {4, 3, {128, -167, 128, -69}},
      {5, 2, {114, 0, -162, 0, 162}},
      {6, 1, {105, 105, 0, -105, -148, -105}},
      {6, 5, {105, -143, 128, -105, 74, -38}},
  };
  for (const Row& row : rows) {
    for (int32_t j = 0; j < row.k; ++j)
      EXPECT_EQ(core_->transformMatrices[row.k][row.r][j], row.units[j] * kGroupUnit)
          << "k " << row.k << " row " << row.r << " column " << j;
  }
  // Each listed matrix is orthogonal to its rounding.
  for (int32_t k = 1; k <= 6; ++k)
    for (int32_t r = 0; r < k; ++r)
      for (int32_t s = 0; s < k; ++s) {
        double dot = 0;
        for (int32_t j = 0; j < k; ++j)
          dot += GroupQ30(core_->transformMatrices[k][r][j]) * GroupQ30(core_->transformMatrices[k][s][j]);
        // Row 1 of six channels gives 4 x 105^2 + 148^2 = 66004 against 256^2 = 65536, so 1.007
        // instead of 1; the tolerance has to leave room for that.
        EXPECT_NEAR(dot, r == s ? 1.0 : 0.0, 0.02) << "k " << k << " rows " << r << ", " << s;
      }
}

TEST_F(DefaultMatricesTest, SevenChannelsAndMoreTakeTheDctRoundedToEighths) {
  core_->allocChannels = 9;
  ASSERT_EQ(wma_rec_alloc_transform_matrices(core_), WMA_OK);
  wma_rec_init_transform_matrices(core_);
  for (int32_t k = 7; k <= 9; ++k)
    for (int32_t i = 0; i < k; ++i)
      for (int32_t j = 0; j < k; ++j) {
        double dct = std::sqrt(2.0 / k) * (j == 0 ? std::sqrt(0.5) : 1.0) * std::cos((i + 0.5) * j * M_PI / k);
        // Adding half a step away from zero and truncating rounds to the nearest eighth. For k 8,
        // entry (0, 0), 0.3536 + 0.0625 = 0.4161, times 8 is 3.33, cut to 3, so 0.375.
        double want = std::trunc((dct + (dct >= 0 ? 0.0625 : -0.0625)) * 8) / 8;
        EXPECT_EQ(GroupQ30(core_->transformMatrices[k][i][j]), want) << "k " << k << " (" << i << ", " << j << ")";
      }
}

TEST_F(DefaultMatricesTest, EveryAllocationFailureIsReportedAndNothingLeaks) {
  core_->allocChannels = 8;
  // Fails the first allocation, then the second, and so on. The round in which the chosen number
  // is not reached must succeed, and it ends the loop.
  for (uint64_t failAt = 1;; ++failAt) {
    wma_test::FailingAllocator allocator(failAt);
    int32_t result = wma_rec_alloc_transform_matrices(core_);
    if (!allocator.failed()) {
      EXPECT_EQ(result, WMA_OK);
      wma_rec_free_transform_matrices(core_);
      EXPECT_EQ(allocator.outstanding(), 0);
      break;
    }
    EXPECT_EQ(result, WMA_E_OUTOFMEMORY) << "allocation " << failAt;
    // The next round allocates into the same core, so a failed one has to leave the pointer null.
    EXPECT_EQ(core_->transformMatrices, nullptr) << "allocation " << failAt;
    EXPECT_EQ(allocator.outstanding(), 0) << "allocation " << failAt;
  }
}

// Three bands of 4 coefficients each; a limit cuts the last one.
const int32_t kGroupEdges[] = {0, 4, 8, 12};

TEST(GroupTransformTest, MatrixAppliesPerSwitchedBandUpToTheLimit) {
  // A permutation with a sign: y0 = x1, y1 = -x2, y2 = x0.
  const int32_t matrix[9] = {0, kGroupOne, 0, 0, 0, -kGroupOne, kGroupOne, 0, 0};
  const uint32_t bandOn[WMA_MAX_BANDS] = {0, 1, 1};
  WmaGroupView group = {3, nullptr, 0, 0, 0, bandOn, matrix};
  std::vector<int32_t> c0(12), c1(12), c2(12);
  for (int i = 0; i < 12; ++i) {
    c0[i] = 100 + i;
    c1[i] = 200 + i;
    c2[i] = 300 + i;
  }
  int32_t* inputs[] = {c0.data(), c1.data(), c2.data()};
  ASSERT_EQ(wma_rec_transform_group(&group, inputs, kGroupEdges, 3, 10), WMA_OK);
  for (int i = 0; i < 12; ++i) {
    bool moved = i >= 4 && i < 10;
    SCOPED_TRACE("coefficient " + std::to_string(i));
    // At coefficient 4 the inputs 104, 204 and 304 become 204, -304 and 104. Channel 2 needs the
    // old value of channel 0, so all inputs of a coefficient must be read before an output
    // overwrites them.
    EXPECT_EQ(c0[i], moved ? 200 + i : 100 + i);
    EXPECT_EQ(c1[i], moved ? -(300 + i) : 200 + i);
    EXPECT_EQ(c2[i], moved ? 100 + i : 300 + i);
  }
}

TEST(GroupTransformTest, GroupWithNoBandSwitchedOnLeavesItsChannels) {
  const int32_t matrix[4] = {181 * kGroupUnit, -181 * kGroupUnit, 181 * kGroupUnit, 181 * kGroupUnit};
  uint32_t bandOn[WMA_MAX_BANDS] = {};
  WmaGroupView group = {2, nullptr, 0, 0, 0, bandOn, matrix};
  std::vector<int32_t> a(12, 1000), b(12, -7);
  int32_t* inputs[] = {a.data(), b.data()};
  ASSERT_EQ(wma_rec_transform_group(&group, inputs, kGroupEdges, 3, 12), WMA_OK);
  EXPECT_EQ(a, std::vector<int32_t>(12, 1000));
  EXPECT_EQ(b, std::vector<int32_t>(12, -7));
  // The view holds a pointer to bandOn, so the change is seen without building the view again.
  bandOn[0] = 1;
  ASSERT_EQ(wma_rec_transform_group(&group, inputs, kGroupEdges, 3, 12), WMA_OK);
  // (1000 x 181 + 7 x 181) / 256 and (1000 x 181 - 7 x 181) / 256, each product truncated.
  EXPECT_EQ(a[0], 707 + 4);
  // The product -7 x 181 / 256 = -4.95 goes down to -5, while +4.95 above becomes 4: the fraction
  // is dropped towards minus infinity, as an arithmetic shift does.
  EXPECT_EQ(b[0], 707 - 5);
  EXPECT_EQ(a[4], 1000);
}

// In a switched band the first channel takes a - b and the second a + b, which doubles their
// summed squares. The other bands are scaled by 362 / 256, about the square root of 2, so that
// both kinds stay at the same level.
TEST(GroupTransformTest, FixedStereoSumDifferenceAndTheUnswitchedGain) {
  const uint32_t bandOn[WMA_MAX_BANDS] = {0, 1};
  WmaGroupView group = {2, nullptr, 0, 1, 1, bandOn, nullptr};
  std::vector<int32_t> a(12, 256), b(12, 56);
  wma_rec_transform_stereo_fixed(&group, a.data(), b.data(), kGroupEdges, 3, 12);
  EXPECT_EQ(a[0], 362);
  EXPECT_EQ(b[0], 79);  // 56 x 362 / 256 = 79.19
  EXPECT_EQ(a[4], 200);
  EXPECT_EQ(b[4], 312);
  EXPECT_EQ(a[11], 362);
}

TEST(GroupTransformTest, MidSideOfVersionsOneAndTwo) {
  // Here the first channel takes the sum and the second the difference, the reverse of the fixed
  // stereo transform. Adding the third pair would overflow 32 bits.
  int32_t a[3] = {10, -5, 0x7FFFFFFF};
  int32_t b[3] = {3, 5, 1};
  wma_rec_ms_stereo(a, b, 2);
  EXPECT_EQ(a[0], 13);
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(a[1], 0);
  EXPECT_EQ(b[1], -10);
  EXPECT_EQ(a[2], 0x7FFFFFFF);  // past n: untouched
}

// Channel rows for a tile, with value x (channel + 1) + index as content: for value 100,
// coefficient 3 of channel 1 is 203. The pointers in rows refer to data, so data must not be
// resized and a copied object would still point into its source.
struct TileRows {
  std::vector<std::vector<int32_t>> data;
  std::vector<int32_t*> rows;
  std::vector<uint32_t> coded;
  TileRows(int channels, int32_t value) : data(channels, std::vector<int32_t>(12)), coded(channels, 1) {
    for (int c = 0; c < channels; ++c) {
      for (int i = 0; i < 12; ++i) data[c][i] = value * (c + 1) + i;
      rows.push_back(data[c].data());
    }
  }
};

TEST(InverseChannelTransformTest, VersionsOneAndTwoMidSide) {
  TileRows t(2, 100);
  const int16_t listed[] = {0, 1};
  // Version 2 with mid/side on over the first 4 coefficients, although the tile's limit is 12.
  WmaTileTransform tile = {2, 2, 2, listed, t.rows.data(), t.coded.data(), kGroupEdges, 3, 12, 1, 4, 0};
  t.coded = {0, 0};
  // Assigning to the vector may move its storage, so the tile's pointer is taken again.
  tile.coded = t.coded.data();
  ASSERT_EQ(wma_rec_inverse_channel_transform_tile(&tile, nullptr, 0, 0), WMA_OK);
  EXPECT_EQ(t.data[0][0], 100) << "both uncoded: nothing changes";
  EXPECT_EQ(t.coded, (std::vector<uint32_t>{0, 0}));
  t.coded = {0, 1};
  tile.coded = t.coded.data();
  ASSERT_EQ(wma_rec_inverse_channel_transform_tile(&tile, nullptr, 0, 1), WMA_OK);
  EXPECT_EQ(t.data[0][0], 100) << "versions 1 and 2 transform in pass 0 only";
  ASSERT_EQ(wma_rec_inverse_channel_transform_tile(&tile, nullptr, 0, 0), WMA_OK);
  // One coded channel is enough to run the transform, and afterwards both hold data, so both flags
  // are set.
  EXPECT_EQ(t.coded, (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(t.data[0][3], 103 + 203);
  EXPECT_EQ(t.data[1][3], 103 - 203);
  EXPECT_EQ(t.data[0][4], 104) << "past the mid/side length";
}

TEST(InverseChannelTransformTest, VersionThreeGroupsByPassAndListOrder) {
  // Group 0: channels 0 and 2, a swap, pass 1; group 1: channel 1 alone.
  uint32_t members0[32] = {1, 0, 1}, members1[32] = {0, 1, 0};
  const uint32_t allBands[WMA_MAX_BANDS] = {1, 1, 1};
  const int32_t swap[4] = {0, kGroupOne, kGroupOne, 0};
  WmaGroupView groups[2] = {{2, members0, 1, 0, 0, allBands, swap}, {1, members1, 0, 0, 0, allBands, nullptr}};
  TileRows t(3, 100);
  const int16_t listed[] = {2, 1, 0};
  WmaTileTransform tile = {3, 3, 3, listed, t.rows.data(), t.coded.data(), kGroupEdges, 3, 8, 0, 0, 0};
  ASSERT_EQ(wma_rec_inverse_channel_transform_tile(&tile, groups, 2, 0), WMA_OK);
  EXPECT_EQ(t.data[0][0], 100) << "the group runs in pass 1";
  ASSERT_EQ(wma_rec_inverse_channel_transform_tile(&tile, groups, 2, 1), WMA_OK);
  EXPECT_EQ(t.data[0][0], 300);
  EXPECT_EQ(t.data[2][0], 100);
  EXPECT_EQ(t.data[1][0], 200);
  EXPECT_EQ(t.data[0][8], 108) << "past the limit";

  // A group that lists fewer members than it counts is corrupt, not read past.
  members0[2] = 0;
  EXPECT_EQ(wma_rec_inverse_channel_transform_tile(&tile, groups, 2, 1), WMA_E_CORRUPT);
  // Version 3 needs its groups, whereas the version 2 tile above passes null and 0.
  EXPECT_EQ(wma_rec_inverse_channel_transform_tile(&tile, nullptr, 0, 1), WMA_E_INVALIDARG);
  // Under the channel extension only one fixed group of every channel is valid.
  tile.channelExtension = 1;
  EXPECT_EQ(wma_rec_inverse_channel_transform_tile(&tile, groups, 2, 1), WMA_E_CORRUPT);
  groups[0].channelCount = 3;
  groups[0].fixed = 1;
  // members0 still marks a single channel, yet the call passes with the count of 3 and the fixed
  // flag.
  EXPECT_EQ(wma_rec_inverse_channel_transform_tile(&tile, groups, 1, 1), WMA_OK);
}

TEST(InverseChannelTransformTest, StereoSumDifferenceThroughTheTile) {
  const uint32_t members[32] = {1, 1};
  const uint32_t firstBand[WMA_MAX_BANDS] = {1};
  WmaGroupView group = {2, members, 0, 1, 1, firstBand, nullptr};
  TileRows t(2, 100);
  const int16_t listed[] = {0, 1};
  WmaTileTransform tile = {3, 2, 2, listed, t.rows.data(), t.coded.data(), kGroupEdges, 3, 12, 0, 0, 0};
  ASSERT_EQ(wma_rec_inverse_channel_transform_tile(&tile, &group, 1, 0), WMA_OK);
  EXPECT_EQ(t.data[0][0], 100 - 200);
  EXPECT_EQ(t.data[1][0], 300);
  EXPECT_EQ(t.data[0][4], 104 * 362 / 256);
  // A second sum and difference would turn -100 and 300 into -400, so -100 shows that the values
  // were left alone.
  group.fixedKind = 2;  // the identity
  ASSERT_EQ(wma_rec_inverse_channel_transform_tile(&tile, &group, 1, 0), WMA_OK);
  EXPECT_EQ(t.data[0][0], -100);
}

}  // namespace
