// The WMA codec as the engine reaches it: libDaxAudioWMA.so loaded by the
// engine's plug-in host (dlopen, DaxModuleInfo, factories), the codec
// created by the exported DaxCreateCodecWMA, and refused what the plug-in
// cannot decode: another interface, a format block that is not a WAVE block,
// a tag other than WMA's, a block alignment of 0 or buffers that are not
// whole packets, and a lossy stream without its code tables, whose table the
// plug-in's line names through the engine's logger.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DaxAudioCodec.h"
#include "DaxClassAttributes.h"
#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "IDaxOptions.h"

namespace {

class CountingCallback : public DaxAudioCodecCallback {
 public:
  VelmoraError DeliverPCM(const void*, uint64_t, const VelmoraMediaType*, int64_t, uint32_t) override {
    ++calls;
    return DAX_OK;
  }
  int calls = 0;
};

struct PluginLog {
  std::vector<std::string> lines;
  static void Hook(void* context, int32_t, const char*, const char* line) {
    static_cast<PluginLog*>(context)->lines.push_back(line);
  }
  bool Has(const char* text) const {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// A stereo 44.1 kHz version-2 block as ffmpeg writes it (encode options 1).
std::vector<uint8_t> V2Block(uint16_t tag, uint16_t blockAlign, size_t length = 28) {
  std::vector<uint8_t> b(length, 0);
  const uint16_t channels = 2, bits = 16, options = 1;
  const uint32_t rate = 44100, bytes = 16000;
  auto put = [&](size_t at, const void* v, size_t n) {
    if (at + n <= b.size()) std::memcpy(&b[at], v, n);
  };
  put(0, &tag, 2);
  put(2, &channels, 2);
  put(4, &rate, 4);
  put(8, &bytes, 4);
  put(12, &blockAlign, 2);
  put(14, &bits, 2);
  put(22, &options, 2);
  return b;
}

class CodecPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No table file: the plug-in reads the option at its first stream.
    ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_WMA_TABLES, "/nonexistent/wma_tables.bin"), 0);
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_AUDIO_WMA_PLUGIN, &module), DAX_OK);
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(static_cast<const char*>(module->ModuleValue("Name")), "DaxAudioWMA");
    factory_ = module->FindFactory("DaxCreateCodecWMA");
    ASSERT_NE(factory_, nullptr);
  }

  IDaxAudioCodec* Create(const char* iid, VelmoraError* err) {
    DaxClassAttributes attributes{};
    attributes.iid = iid;
    attributes.io.options = g_class_factory.Options();
    void* out = nullptr;
    *err = factory_(&out, attributes);
    return static_cast<IDaxAudioCodec*>(out);
  }

  DaxFactoryFn factory_ = nullptr;
};

TEST_F(CodecPluginTest, TheFactoryServesOnlyTheCodecInterface) {
  VelmoraError err = DAX_OK;
  EXPECT_EQ(Create(nullptr, &err), nullptr);
  EXPECT_EQ(err, DAXERR_NOT_MINE);
  EXPECT_EQ(Create("IDaxVfs", &err), nullptr);
  EXPECT_EQ(err, DAXERR_NOT_MINE);
  // The engine hands over an identifier string of its own: compared as text.
  const std::string iid = IDaxAudioCodec::iid;
  IDaxAudioCodec* codec = Create(iid.c_str(), &err);
  ASSERT_EQ(err, DAX_OK);
  ASSERT_NE(codec, nullptr);
  codec->Release();
}

TEST_F(CodecPluginTest, StreamsThePluginCannotDecodeAreRefusedAtInitialize) {
  struct Case {
    const char* name;
    uint32_t kind;
    std::vector<uint8_t> block;
    uint32_t blockAlign;
  };
  const Case cases[] = {
      {"a block of another kind", 5, V2Block(0x161, 743), 743},
      {"a WAVE block of 15 bytes", DAX_FORMAT_BLOCK_WAVE, V2Block(0x161, 743, 15), 743},
      {"linear PCM's tag", DAX_FORMAT_BLOCK_WAVE, V2Block(0x0001, 4), 4},
      {"WMA Voice's tag (not this factory's codec)", DAX_FORMAT_BLOCK_WAVE, V2Block(0x000A, 743), 743},
      {"block align 0", DAX_FORMAT_BLOCK_WAVE, V2Block(0x161, 0), 0},
      {"a version-2 block of 27 bytes", DAX_FORMAT_BLOCK_WAVE, V2Block(0x161, 743, 27), 743},
      {"no table file", DAX_FORMAT_BLOCK_WAVE, V2Block(0x161, 743), 743},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VelmoraError err = DAX_OK;
    IDaxAudioCodec* codec = Create(IDaxAudioCodec::iid, &err);
    ASSERT_NE(codec, nullptr);
    CountingCallback callback;
    EXPECT_EQ(codec->Initialize(&callback, c.kind, c.block.data(), static_cast<uint32_t>(c.block.size()),
                                c.blockAlign),
              DAXERR_WRONG_SOURCE);
    // A refused codec takes no buffer: not whole packets (38), or dropped
    // after the refusal without a call back.
    const std::vector<uint8_t> data(743 * 2, 0);
    if (c.blockAlign == 0) {
      EXPECT_EQ(codec->Decode(data.data(), data.size(), 0, 1), DAXERR_CORRUPT);
    }
    EXPECT_EQ(codec->Decode(data.data(), 101, 0, 1), DAXERR_CORRUPT);
    EXPECT_EQ(callback.calls, 0);
    codec->Release();
  }
}

TEST_F(CodecPluginTest, WithoutTheTableFileTheRefusalNamesTheMissingTable) {
  DaxLogEx::SetThreshold("Velmora/Audio/Codec/WMA", DaxLogEx::LEVEL_DEBUG);
  PluginLog log;
  DaxLogEx::SetCaptureHook(PluginLog::Hook, &log);
  VelmoraError err = DAX_OK;
  IDaxAudioCodec* codec = Create(IDaxAudioCodec::iid, &err);
  ASSERT_NE(codec, nullptr);
  CountingCallback callback;
  const std::vector<uint8_t> block = V2Block(0x161, 743);
  EXPECT_EQ(codec->Initialize(&callback, DAX_FORMAT_BLOCK_WAVE, block.data(), 28, 743), DAXERR_WRONG_SOURCE);
  DaxLogEx::SetCaptureHook(nullptr, nullptr);
  codec->Release();
  EXPECT_TRUE(log.Has("CreateCodec()"));
  EXPECT_TRUE(log.Has("stream of format tag 0x0161 refused: table rl_class"));
  EXPECT_TRUE(log.Has(" is not in the table file"));
}

}  // namespace
