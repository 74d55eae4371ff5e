// The WMA codec class as the engine creates it, on the real decoder: the
// factory's refusals, the WAVE format block's fields, and opening refused
// with the missing table's name when the table file lacks one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DaxAudioCodec.h"
#include "DaxClassAttributes.h"
#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "codec_wma.h"
#include "wma_tables_synth.h"
#include "support/wma_synth_tables.h"

namespace {

class NullCallback : public DaxAudioCodecCallback {
 public:
  VelmoraError DeliverPCM(const void*, uint64_t, const VelmoraMediaType*, int64_t, uint32_t) override {
    ++calls;
    return DAX_OK;
  }
  int calls = 0;
};

struct CodecLog {
  std::vector<std::string> lines;
  static void Hook(void* context, int32_t, const char*, const char* line) {
    static_cast<CodecLog*>(context)->lines.push_back(line);
  }
  bool Has(const char* text) const {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }
};

// A WAVE format block of the given length with the fields every tag shares.
std::vector<uint8_t> FormatBlock(uint16_t tag, uint16_t channels, size_t length) {
  std::vector<uint8_t> b(length, 0);
  auto put16 = [&](size_t at, uint16_t v) {
    if (at + 2 <= b.size()) std::memcpy(&b[at], &v, 2);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    if (at + 4 <= b.size()) std::memcpy(&b[at], &v, 4);
  };
  put16(0, tag);
  put16(2, channels);
  put32(4, 44100);
  put32(8, 16000);
  put16(12, 5945);
  put16(14, 99);  // bits per sample of the plain block; the tags' own fields decide
  put16(18, 24);
  put16(20, 0x003F);  // v1 options; low half of the v3 mask
  put16(22, 0x0003);  // v2 options; high half of the v3 mask
  put32(28, 0x00000005u);
  put16(32, 0x00E0);
  put16(34, 0x2004);
  return b;
}

IDaxAudioCodec* NewCodec() {
  DaxClassAttributes attributes = {};
  attributes.iid = IDaxAudioCodec::iid;
  void* out = nullptr;
  EXPECT_EQ(DaxCreateCodecWMA(&out, attributes), DAX_OK);
  return static_cast<IDaxAudioCodec*>(out);
}

TEST(CodecFactoryTest, OnlyTheCodecInterfaceIsServed) {
  DaxClassAttributes attributes = {};
  void* out = nullptr;
  EXPECT_EQ(DaxCreateCodecWMA(&out, attributes), DAXERR_NOT_MINE);
  attributes.iid = "IDaxVideoCodec";
  EXPECT_EQ(DaxCreateCodecWMA(&out, attributes), DAXERR_NOT_MINE);
  EXPECT_EQ(out, nullptr);
  // An equal identifier string of the engine's own is served.
  std::string copy = IDaxAudioCodec::iid;
  attributes.iid = copy.c_str();
  ASSERT_EQ(DaxCreateCodecWMA(&out, attributes), DAX_OK);
  static_cast<IDaxAudioCodec*>(out)->Release();
}

TEST(CodecFormatBlockTest, FieldsByTagAndTheRefusals) {
  struct Case {
    const char* name;
    uint32_t kind;
    std::vector<uint8_t> block;
    std::function<void(const WmaFormat&)> check;
  };
  const Case cases[] = {
      {"not a WAVE block", 5, FormatBlock(0x161, 2, 28), nullptr},
      {"15 bytes", DAX_FORMAT_BLOCK_WAVE, FormatBlock(0x161, 2, 15), nullptr},
      {"tag 0x0001", DAX_FORMAT_BLOCK_WAVE, FormatBlock(0x0001, 2, 40), nullptr},
      {"tag 0x0165", DAX_FORMAT_BLOCK_WAVE, FormatBlock(0x0165, 2, 40), nullptr},
      {"v1 of 21 bytes", DAX_FORMAT_BLOCK_WAVE, FormatBlock(0x160, 2, 21), nullptr},
      {"v2 of 27 bytes", DAX_FORMAT_BLOCK_WAVE, FormatBlock(0x161, 2, 27), nullptr},
      {"v3 of 35 bytes", DAX_FORMAT_BLOCK_WAVE, FormatBlock(0x162, 2, 35), nullptr},
      {"v1 of 22 bytes", DAX_FORMAT_BLOCK_WAVE, FormatBlock(0x160, 1, 22),
       [](const WmaFormat& f) {
         EXPECT_EQ(f.formatTag, 0x160);
         EXPECT_EQ(f.bitsPerSample, 16);
         EXPECT_EQ(f.channelMask, 0x4u);
         EXPECT_EQ(f.encodeOptions, 0x003F);
         EXPECT_EQ(f.advancedOptions, 0);
       }},
      {"v2 of 28 bytes", DAX_FORMAT_BLOCK_WAVE, FormatBlock(0x161, 2, 28),
       [](const WmaFormat& f) {
         EXPECT_EQ(f.channels, 2);
         EXPECT_EQ(f.sampleRate, 44100u);
         EXPECT_EQ(f.bytesPerSecond, 16000u);
         EXPECT_EQ(f.blockAlign, 5945);
         EXPECT_EQ(f.channelMask, 0x3u);
         EXPECT_EQ(f.encodeOptions, 0x0003);
       }},
      {"v2 with five channels", DAX_FORMAT_BLOCK_WAVE, FormatBlock(0x161, 5, 28),
       [](const WmaFormat& f) { EXPECT_EQ(f.channelMask, 0u); }},
      {"v3 with a mask of undefined speakers", DAX_FORMAT_BLOCK_WAVE,
       [] {
         std::vector<uint8_t> b = FormatBlock(0x163, 2, 36);
         b[23] = 0x80;  // bit 31
         return b;
       }(),
       [](const WmaFormat& f) { EXPECT_EQ(f.channelMask, 0u); }},
      {"v3 of 36 bytes", DAX_FORMAT_BLOCK_WAVE, FormatBlock(0x162, 6, 36),
       [](const WmaFormat& f) {
         EXPECT_EQ(f.bitsPerSample, 24);
         EXPECT_EQ(f.channelMask, 0x3003Fu);
         EXPECT_EQ(f.advancedOptions2, 5u);
         EXPECT_EQ(f.encodeOptions, 0x00E0);
         EXPECT_EQ(f.advancedOptions, 0x2004);
       }},
  };
  for (const Case& c : cases) {
    IDaxAudioCodec* codec = NewCodec();
    ASSERT_NE(codec, nullptr);
    NullCallback callback;
    // Without a table file no lossy stream opens: every case ends in 20, the
    // parsed cases after their fields were read.
    EXPECT_EQ(codec->Initialize(&callback, c.kind, c.block.data(), static_cast<uint32_t>(c.block.size()), 4),
              DAXERR_WRONG_SOURCE)
        << c.name;
    if (c.check) {
      SCOPED_TRACE(c.name);
      c.check(static_cast<DaxCodecWMA*>(codec)->input_format());
    }
    // A bad block alignment is refused before anything is decoded.
    const uint8_t data[6] = {};
    EXPECT_EQ(codec->Decode(data, 6, 0, 1), DAXERR_CORRUPT) << c.name;
    codec->Release();
  }
  IDaxAudioCodec* codec = NewCodec();
  NullCallback callback;
  std::vector<uint8_t> block = FormatBlock(0x161, 2, 28);
  EXPECT_EQ(codec->Initialize(&callback, DAX_FORMAT_BLOCK_WAVE, block.data(), 28, 0), DAXERR_WRONG_SOURCE);
  EXPECT_EQ(codec->Decode(block.data(), 4, 0, 1), DAXERR_CORRUPT);
  EXPECT_EQ(callback.calls, 0);
  codec->Release();
}

// A valid stereo v2 block (real rates, 16 bits).
std::vector<uint8_t> StereoV2Block() {
  std::vector<uint8_t> b = FormatBlock(0x161, 2, 28);
  const uint16_t bits = 16, align = 5945;
  std::memcpy(&b[14], &bits, 2);
  std::memcpy(&b[12], &align, 2);
  return b;
}

// Each test below runs in a process of its own: the plug-in's table file is
// loaded once per process.
TEST(CodecOpeningTest, WithoutTablesALossyStreamIsRefusedNamingTheMissingTable) {
  ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_WMA_TABLES, "/nonexistent/wma_tables.bin"), 0);
  DaxLogEx::SetThreshold("Velmora/Audio/Codec/WMA", DaxLogEx::LEVEL_DEBUG);
  CodecLog log;
  DaxLogEx::SetCaptureHook(CodecLog::Hook, &log);
  IDaxAudioCodec* codec = NewCodec();
  NullCallback callback;
  std::vector<uint8_t> block = StereoV2Block();
  EXPECT_EQ(codec->Initialize(&callback, DAX_FORMAT_BLOCK_WAVE, block.data(), 28, 5945), DAXERR_WRONG_SOURCE);
  DaxLogEx::SetCaptureHook(nullptr, nullptr);
  codec->Release();
  EXPECT_TRUE(log.Has("CreateCodec()")) << log.All();
  EXPECT_TRUE(log.Has("stream of format tag 0x0161 refused: table ")) << log.All();
  EXPECT_TRUE(log.Has(" is not in the table file")) << log.All();
}

TEST(CodecOpeningTest, WithTheTablesTheStreamOpensAndDecodingReachesItsSubframes) {
  const std::string path = wma_test::InstallSynthTables(3);
  ASSERT_FALSE(path.empty());
  CodecLog log;
  DaxLogEx::SetCaptureHook(CodecLog::Hook, &log);
  IDaxAudioCodec* codec = NewCodec();
  NullCallback callback;
  std::vector<uint8_t> block = StereoV2Block();
  EXPECT_EQ(codec->Initialize(&callback, DAX_FORMAT_BLOCK_WAVE, block.data(), 28, 5945), DAX_OK);
  // Every header field at its largest: frames start in the packet, and the
  // first one reaches the version 1/2 subframe driver, which finds it
  // corrupt; the codec goes on.
  const std::vector<uint8_t> packet(5945, 0xFF);
  EXPECT_EQ(codec->Decode(packet.data(), packet.size(), 0, 1), DAX_OK);
  DaxLogEx::SetCaptureHook(nullptr, nullptr);
  codec->Release();
  unlink(path.c_str());
  EXPECT_FALSE(log.Has("is not in the table file")) << log.All();
  EXPECT_FALSE(log.Has("does not decode its subframes")) << log.All();
}

}  // namespace
