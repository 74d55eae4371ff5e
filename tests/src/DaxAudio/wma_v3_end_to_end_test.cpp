// Version-3 streams of our own writer decoded end to end, against a
// double-precision reconstruction of the same coefficients (numpy), and the
// same frames cut into packets elsewhere giving identical PCM. With
// WMA_V3_KEEP set the description and PCM files handed to the reference are
// kept (their names go to stderr); WMA_V3_DEBUG prints where a decode
// stopped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "support/wma_failing_allocator.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_open.h"
#include "wma_stream_writer.h"
#include "wma_tables_synth.h"
#include "support/wma_synth_tables.h"
#include "support/wma_pcm_samples.h"

namespace {

using wma_stream_writer::Groups;
using wma_stream_writer::Spec;
using wma_stream_writer::Written;

const uint64_t kTableSeed = 21;

// The table file of kTableSeed, installed once for the process (the
// registry is loaded once).
void InstallTables() {
  static bool done = false;
  if (done) return;
  ASSERT_FALSE(wma_test::InstallSynthTables(kTableSeed).empty());
  done = true;
}

struct Decoded {
  int32_t result = 0;
  std::vector<int32_t> pcm;  // interleaved
  uint64_t allocationsAfterOpen = 0;
  uint32_t status = 0;       // when the decode loop ended
  int64_t leftBlocks = 0;    // allocations not given back after destroy
};

// Decodes every packet as the codec class does; samples widened to int32.
// With options and an output layout given, the matrix the decoder mixes
// with is copied to *matrix (rows of coded channels).
// With cutSeed nonzero every packet is handed over in two buffers cut at a
// random byte (the second one continuing the packet).
Decoded Decode(const Written& w, const WmaDecoderOptions* options = nullptr, uint32_t outChannels = 0,
               uint32_t outMask = 0, std::vector<std::vector<int32_t>>* matrix = nullptr, uint32_t outRate = 0,
               uint64_t cutSeed = 0) {
  Decoded out;
  wma_test::FailingAllocator counter;
  WmaDecoder* d = wma_dec_create();
  WmaPcmFormat o = {outRate ? outRate : w.format.sampleRate, outChannels ? outChannels : w.format.channels,
                    outChannels ? outMask : w.format.channelMask, w.format.bitsPerSample,
                    static_cast<uint32_t>(w.format.bitsPerSample / 8), 0};
  uint32_t status = 0;
  out.result = wma_dec_open(d, &w.format, &o, options, &status);
  if (out.result >= 0 && matrix && d->matrixQ23) {
    for (uint32_t r = 0; r < d->matrixRows; ++r)
      matrix->emplace_back(d->matrixQ23[r], d->matrixQ23[r] + w.format.channels);
  }
  if (out.result < 0) {
    wma_dec_destroy(d);
    return out;
  }
  const uint64_t opened = counter.attempts();
  const uint32_t bytes = o.containerBytes;
  std::vector<uint8_t> buffer(8192 * bytes * o.channels);
  const size_t block = w.format.blockAlign;
  size_t next = 0;
  wma_tables_synth::Random cuts(cutSeed);
  size_t cut = block;
  bool pendingTail = false;
  for (int guard = 0; guard < 1000000; ++guard) {
    if (status == WMA_STATUS_INPUT_NEEDED) {
      if (next == w.packetCount) {
        out.result = wma_dec_submit_packet(d, nullptr, 0, 1, 1, 0, 0, &status);
      } else if (pendingTail) {
        out.result = wma_dec_submit_packet(d, w.packets.data() + next * block + cut,
                                           static_cast<int32_t>(block - cut), 0, 0, 0, 0, &status);
        pendingTail = false;
        ++next;
      } else {
        cut = cutSeed ? static_cast<size_t>(cuts.Between(1, block - 1)) : block;
        out.result = wma_dec_submit_packet(d, w.packets.data() + next * block, static_cast<int32_t>(cut), 1, 0, 0,
                                           0, &status);
        pendingTail = cut < block;
        if (!pendingTail) ++next;
      }
    } else if (status == WMA_STATUS_DECODING) {
      uint32_t ready = 0;
      out.result = wma_dec_decode(d, &ready, &status);
      if (status == WMA_STATUS_RESET_NEEDED) break;
    } else if (status == WMA_STATUS_PCM_READY) {
      uint32_t delivered = 0, written = 0;
      uint64_t time = 0;
      out.result = wma_dec_get_pcm(d, 8192, &delivered, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                   &written, &time, &status, nullptr);
      wma_test::AppendPcmSamples(buffer.data(), delivered * o.channels, bytes, &out.pcm);
    } else {
      break;
    }
    if (out.result < 0) break;
  }
  if (getenv("WMA_V3_DEBUG"))
    std::fprintf(stderr, "stopped: result 0x%x status %u packets %zu of %u pcm %zu frameState %u driver %u header %u frame %u "
                 "bits %u\n",
                 static_cast<unsigned>(out.result), status, next, w.packetCount, out.pcm.size(), d->frameState,
                 d->driverState, d->syntax.subframeHeaderState, d->core->frameCounter, d->reader.bitsConsumed);
  out.allocationsAfterOpen = counter.attempts() - opened;
  out.status = status;
  wma_dec_destroy(d);
  out.leftBlocks = counter.outstanding();
  return out;
}

struct Case {
  const char* name;
  uint16_t channels;
  uint32_t mask;
  uint16_t bits;
  uint32_t sizesLog2;
  bool shared;
  Groups groups;
};

// The numpy reference's verdict on one decode.
// shift: the reduced reconstruction's rate shift; inTerm : outTerm, when
// given, the ratio of a linear rate conversion after it.
std::string Compare(const Written& w, const std::vector<int32_t>& pcm, int shift = 0, uint32_t inTerm = 0,
                    uint32_t outTerm = 0) {
  char desc[] = "/tmp/wma_v3_desc_XXXXXX";
  char raw[] = "/tmp/wma_v3_pcm_XXXXXX";
  int a = mkstemp(desc), b = mkstemp(raw);
  if (a < 0 || b < 0) return "no temporary files";
  bool ok = write(a, w.description.data(), w.description.size()) == static_cast<ssize_t>(w.description.size()) &&
            write(b, pcm.data(), pcm.size() * 4) == static_cast<ssize_t>(pcm.size() * 4);
  close(a);
  close(b);
  std::string line;
  if (ok) {
    // The reference sits beside this source.
    std::string here = __FILE__;
    std::string script = here.substr(0, here.rfind('/') + 1) + "wma_v3_reference.py";
    // Debian's interpreter, which has python3-numpy (scripts/install-deps.sh).
    std::string command =
        "/usr/bin/python3 " + script + " " + desc + " " + raw + " " + std::to_string(shift) +
        (inTerm ? " " + std::to_string(inTerm) + " " + std::to_string(outTerm) : std::string()) + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    char text[256];
    while (p && fgets(text, sizeof(text), p)) line += text;
    if (p) pclose(p);
  }
  if (getenv("WMA_V3_KEEP")) {
    std::fprintf(stderr, "kept %s %s\n", desc, raw);
  } else {
    unlink(desc);
    unlink(raw);
  }
  return line;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A 16-bit 44.1 kHz stream of frames frames coded with the installed
// tables; the byte rate follows the channels and bits.
Spec MakeSpec(uint16_t channels, uint32_t mask, uint32_t sizesLog2, Groups groups, uint32_t frames, uint64_t seed) {
  Spec spec;
  spec.channels = channels;
  spec.channelMask = mask;
  spec.sizesLog2 = sizesLog2;
  spec.groups = groups;
  spec.frames = frames;
  spec.tableSeed = kTableSeed;
  spec.seed = seed;
  spec.bytesPerSecond = 8000u * channels * (spec.bitsPerSample / 8u);
  return spec;
}

// The reference's figures for a decode; ok false when it printed none.
struct Verdict {
  bool ok = false;
  double maxError = -1, rms = -1, peak = 0;
  long samples = 0;
  std::string text;
};

Verdict Check(const Written& w, const std::vector<int32_t>& pcm, int shift = 0, uint32_t inTerm = 0,
              uint32_t outTerm = 0) {
  Verdict v;
  v.text = Compare(w, pcm, shift, inTerm, outTerm);
  v.ok = std::sscanf(v.text.c_str(), "max_error %lf rms_error %lf samples %ld peak %lf", &v.maxError, &v.rms,
                     &v.samples, &v.peak) == 4;
  return v;
}

class WmaV3EndToEndTest : public ::testing::TestWithParam<Case> {};

TEST_P(WmaV3EndToEndTest, MatchesTheReferenceAndAnyPacketCut) {
  InstallTables();
  const Case& c = GetParam();
  Spec spec = MakeSpec(c.channels, c.mask, c.sizesLog2, c.groups, 6, 1000 + c.channels * 10 + c.sizesLog2);
  spec.bitsPerSample = c.bits;
  spec.sharedLayout = c.shared;
  spec.bytesPerSecond = 8000u * c.channels * (c.bits / 8u);
  spec.blockAlign = 2048;
  Written w;
  std::string error;
  ASSERT_TRUE(wma_stream_writer::Write(spec, &w, &error)) << c.name << ": " << error;
  Decoded whole = Decode(w);
  ASSERT_EQ(whole.result, 0) << c.name << std::hex << ": 0x" << whole.result;
  ASSERT_GT(whole.pcm.size(), static_cast<size_t>(w.frameSize) * c.channels * 3) << c.name;
  EXPECT_EQ(whole.allocationsAfterOpen, 0u) << c.name;

  const Verdict verdict = Check(w, whole.pcm);
  ASSERT_TRUE(verdict.ok) << c.name << ": " << verdict.text;
  // The fixed-point path truncates at every stage (the Q30 window and
  // transform constants, the DCT-IV's butterflies, the band gains' 32-bit
  // mantissas) on coefficients normalised to 29 bits: a few units of the
  // output's last bit, plus about 2^-16 of the block's peak where the peak
  // uses the 24-bit range (measured: 16-bit streams within 1, 24-bit ones
  // within 19 at peaks of 3.9 to 5.2 million, rms error below 2.2).
  EXPECT_LE(verdict.maxError, 4.0 + verdict.peak / 65536.0) << c.name << ": " << verdict.text;
  EXPECT_GT(verdict.peak, 100.0) << c.name << ": the stream is not silent";
  std::printf("%s: %s", c.name, verdict.text.c_str());

  // The same frames in packets of other sizes, drawn at random: every
  // syntax element cut somewhere else, the same PCM.
  wma_tables_synth::Random random(spec.seed);
  for (int round = 0; round < 3; ++round) {
    const uint16_t block = static_cast<uint16_t>(random.Between(97, 3000));
    Spec cut = spec;
    cut.blockAlign = block;
    Written wc;
    ASSERT_TRUE(wma_stream_writer::Write(cut, &wc, &error)) << c.name << ": " << error;
    Decoded other = Decode(wc);
    ASSERT_EQ(other.result, 0) << c.name << " in packets of " << block;
    EXPECT_EQ(other.pcm, whole.pcm) << c.name << " in packets of " << block;
  }
  // And every packet handed over in two buffers cut at a random byte.
  Decoded halves = Decode(w, nullptr, 0, 0, nullptr, 0, spec.seed);
  ASSERT_EQ(halves.result, 0) << c.name << " in halves";
  EXPECT_EQ(halves.pcm, whole.pcm) << c.name << " in halves";
}

const Case kCases[] = {
    {"mono_16_whole_frames", 1, 0x4, 16, 0, true, Groups::kIdentity},
    {"mono_24_four_sizes", 1, 0x4, 24, 2, true, Groups::kIdentity},
    {"stereo_16_midside", 2, 0x3, 16, 0, true, Groups::kMidSide},
    {"stereo_16_per_channel_tiles", 2, 0x3, 16, 3, false, Groups::kMixed},
    {"stereo_24_rotation", 2, 0x3, 24, 2, true, Groups::kRotation},
    {"three_16_default_matrix", 3, 0x7, 16, 1, true, Groups::kDefault},
    {"five_1_16_mixed_groups", 6, 0x3F, 16, 2, false, Groups::kMixed},
    {"five_1_24_rotation", 6, 0x3F, 24, 1, true, Groups::kRotation},
};

// Half the stream's rate: the lower half of every block's coefficients is
// stored and reconstructed at half size; the rest are decoded and dropped.
TEST(WmaV3HalfRateTest, AStreamDecodedAtHalfItsRateMatchesTheReference) {
  InstallTables();
  Spec spec = MakeSpec(2, 0x3, 2, Groups::kMixed, 6, 88);
  spec.sampleRate = 48000;
  Written w;
  std::string error;
  ASSERT_TRUE(wma_stream_writer::Write(spec, &w, &error)) << error;
  Decoded half = Decode(w, nullptr, 0, 0, nullptr, 24000);
  ASSERT_EQ(half.result, 0) << std::hex << half.result;
  EXPECT_EQ(half.allocationsAfterOpen, 0u);
  ASSERT_GT(half.pcm.size(), static_cast<size_t>(w.frameSize) * 2);
  const Verdict verdict = Check(w, half.pcm, 1);
  ASSERT_TRUE(verdict.ok) << verdict.text;
  EXPECT_LE(verdict.maxError, 4.0 + verdict.peak / 65536.0) << verdict.text;
  EXPECT_GT(verdict.peak, 100.0) << verdict.text;
  std::printf("half rate: %s", verdict.text.c_str());
}

// 48 kHz decoded to 44.1 kHz: what lies above the output's Nyquist
// frequency is cleared from every block, and the blocks are converted by
// linear interpolation (160 : 147) across the deliveries.
TEST(WmaV3RateConversionTest, FortyEightToFortyFourPointOneMatchesTheReference) {
  InstallTables();
  Spec spec = MakeSpec(2, 0x3, 2, Groups::kMixed, 6, 66);
  spec.sampleRate = 48000;
  Written w;
  std::string error;
  ASSERT_TRUE(wma_stream_writer::Write(spec, &w, &error)) << error;
  Decoded converted = Decode(w, nullptr, 0, 0, nullptr, 44100);
  ASSERT_EQ(converted.result, 0) << std::hex << converted.result;
  EXPECT_EQ(converted.allocationsAfterOpen, 0u);
  const Verdict verdict = Check(w, converted.pcm, 0, 160, 147);
  ASSERT_TRUE(verdict.ok) << verdict.text;
  EXPECT_GT(verdict.samples, 4000) << verdict.text;
  // The interpolation runs on the rounded 16-bit samples: one unit more.
  EXPECT_LE(verdict.maxError, 5.0 + verdict.peak / 65536.0) << verdict.text;
  EXPECT_GT(verdict.peak, 100.0) << verdict.text;
  std::printf("48 to 44.1 kHz: %s", verdict.text.c_str());
}

// Refusals in the middle of a stream: the frames before it are delivered,
// then decode ends with the status asking for a reset (a corrupt tile) or
// with 0x80040000 (a lossless-mode tile, which this driver does not decode);
// nothing is written outside the channel's coefficients.
TEST(WmaV3RefusalTest, AFaultyTileEndsTheStreamCleanly) {
  InstallTables();
  struct FaultCase {
    const char* name;
    Spec::Fault fault;
    int32_t result;
  };
  const FaultCase cases[] = {
      {"run past the channel's end", Spec::Fault::kRunPastEnd, 0},
      {"lossless-mode tile", Spec::Fault::kLosslessTile, static_cast<int32_t>(WMA_E_UNSUPPORTED)},
  };
  for (const FaultCase& fc : cases) {
    Spec spec = MakeSpec(2, 0x3, 1, Groups::kMidSide, 4, 99);
    spec.fault = fc.fault;
    spec.faultFrame = 2;
    Written w;
    std::string error;
    ASSERT_TRUE(wma_stream_writer::Write(spec, &w, &error)) << fc.name << ": " << error;
    Decoded d = Decode(w);
    EXPECT_EQ(d.result, fc.result) << fc.name << std::hex << ": 0x" << d.result;
    EXPECT_EQ(d.status, static_cast<uint32_t>(WMA_STATUS_RESET_NEEDED)) << fc.name;
    // Frame 0 is the start-up drop; frame 1 is delivered, frame 2 is not.
    EXPECT_EQ(d.pcm.size(), static_cast<size_t>(w.frameSize) * 2) << fc.name;
    EXPECT_EQ(d.allocationsAfterOpen, 0u) << fc.name;
  }
}

// A hundred instances created, opened, run through a whole stream and
// destroyed: the same PCM each time and every block given back (the
// tests' allocator counts what is outstanding; ASan and valgrind see the
// rest).
TEST(WmaV3CyclesTest, AHundredWholeDecodesLeaveNothingBehind) {
  InstallTables();
  const Spec spec = MakeSpec(2, 0x3, 1, Groups::kMixed, 3, 55);
  Written w;
  std::string error;
  ASSERT_TRUE(wma_stream_writer::Write(spec, &w, &error)) << error;
  const Decoded first = Decode(w);
  ASSERT_EQ(first.result, 0);
  ASSERT_FALSE(first.pcm.empty());
  for (int cycle = 0; cycle < 100; ++cycle) {
    Decoded again = Decode(w);
    ASSERT_EQ(again.pcm, first.pcm) << "cycle " << cycle;
    ASSERT_EQ(again.leftBlocks, 0) << "cycle " << cycle;
  }
}

// Fold-down to stereo (option 0x0100) delivers the folded blocks: the 5.1
// decode mixed by the decoder's matrix, sample for sample, every frame
// (the channels left out of the output slide with the others).
// Files for a reference run: their paths, or "" when one could not be written.
std::string WriteTemporary(const void* data, size_t bytes) {
  char path[] = "/tmp/wma_fold_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::string();
  const bool whole = write(fd, data, bytes) == static_cast<ssize_t>(bytes);
  close(fd);
  if (!whole) {
    unlink(path);
    return std::string();
  }
  return path;
}

// 5.1 with option 0x0100 to stereo: the fold-down object's left, right and
// surround rows are the decoder's matrix, and every delivered block has
// been through its phase-shifted surround, delays and limiter; the numpy
// reference (wma_fold_reference.py beside this source) folds the six-channel
// decode of the same stream independently, in double precision.
TEST(WmaV3FoldDownTest, FiveOneFoldedToStereoIsDelivered) {
  InstallTables();
  for (uint16_t bits : {16, 24}) {
    SCOPED_TRACE(bits == 16 ? "16 bits" : "24 bits");
    Spec spec = MakeSpec(6, 0x3F, 1, Groups::kMixed, 5, 77);
    spec.bitsPerSample = bits;
    spec.bytesPerSecond = 8000u * 6 * (bits / 8u);
    Written w;
    std::string error;
    ASSERT_TRUE(wma_stream_writer::Write(spec, &w, &error)) << error;
    Decoded six = Decode(w);
    ASSERT_EQ(six.result, 0);
    WmaDecoderOptions options = {};
    options.flags = WMA_OPT_FOLD_STEREO;
    std::vector<std::vector<int32_t>> matrix;
    Decoded two = Decode(w, &options, 2, 0x3, &matrix);
    ASSERT_EQ(two.result, 0) << std::hex << two.result;
    ASSERT_EQ(matrix.size(), 3u);
    ASSERT_EQ(two.pcm.size(), six.pcm.size() / 3);
    EXPECT_EQ(two.allocationsAfterOpen, 0u);
    int32_t peak = 0;
    for (int32_t v : two.pcm) peak = v > peak ? v : -v > peak ? -v : peak;
    EXPECT_GT(peak, 100) << "the folded blocks carry the signal";

    std::vector<int32_t> rows;
    for (const std::vector<int32_t>& r : matrix) rows.insert(rows.end(), r.begin(), r.end());
    const std::string sixFile = WriteTemporary(six.pcm.data(), six.pcm.size() * 4);
    const std::string rowsFile = WriteTemporary(rows.data(), rows.size() * 4);
    const std::string twoFile = WriteTemporary(two.pcm.data(), two.pcm.size() * 4);
    ASSERT_FALSE(sixFile.empty() || rowsFile.empty() || twoFile.empty());
    std::string here = __FILE__;
    const std::string command = "/usr/bin/python3 " + here.substr(0, here.rfind('/') + 1) + "wma_fold_reference.py " +
                                sixFile + " " + rowsFile + " " + twoFile + " " + std::to_string(bits) + " 44100 2>&1";
    std::string line;
    FILE* p = popen(command.c_str(), "r");
    char text[256];
    while (p && fgets(text, sizeof(text), p)) line += text;
    if (p) pclose(p);
    unlink(sixFile.c_str());
    unlink(rowsFile.c_str());
    unlink(twoFile.c_str());
    double maxError = -1, rowsError = -1, refPeak = 0;
    long samples = 0, limited = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "max_error %lf rows_error %lf samples %ld peak %lf limited %ld", &maxError,
                          &rowsError, &samples, &refPeak, &limited),
              5)
        << line;
    std::printf("fold-down: %s", line.c_str());
    // The rows: float then Q23 against the double-precision reduction.
    EXPECT_LE(rowsError, 2.0 / 8388608.0) << line;
    // The object runs in single precision: within a unit of the rounding.
    EXPECT_LE(maxError, 1.0) << line;
    EXPECT_EQ(samples, static_cast<long>(two.pcm.size())) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, WmaV3EndToEndTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
