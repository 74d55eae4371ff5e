// The WMA codec as the engine reaches it: libDaxAudioWMA.so loaded by the
// engine's plug-in host (dlopen, DaxModuleInfo, factories), the codec
// created by the exported DaxCreateCodecWMA, and refused what the plug-in
// cannot decode: another interface, a format block that is not a WAVE block,
// a tag other than WMA's, a block alignment of 0 or buffers that are not
// whole packets, and a lossy stream without its code tables, whose table the
// plug-in's line names through the engine's logger. With the synthetic
// code tables named to it, a version-3 stream of our writer decodes through
// the plug-in's Decode loop: timestamps, resynchronisation and buffers of
// several packets, on real PCM.
#include <gtest/gtest.h>
#include <unistd.h>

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
#include "support/wma_synth_tables.h"
#include "wma_stream_writer.h"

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

// Every block the plug-in delivers: its bytes and engine time.
class RecordingCallback : public DaxAudioCodecCallback {
 public:
  VelmoraError DeliverPCM(const void* data, uint64_t bytes, const VelmoraMediaType* type, int64_t timestamp,
                          uint32_t) override {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    pcm.insert(pcm.end(), p, p + bytes);
    blocks.push_back({bytes / type->block_align, timestamp});
    channels = type->channels;
    rate = type->sample_rate;
    return DAX_OK;
  }
  struct Block {
    uint64_t frames;
    int64_t time;
  };
  std::vector<uint8_t> pcm;
  std::vector<Block> blocks;
  uint32_t channels = 0, rate = 0;
};

// The engine's time of a decoder position (frames at rate) that began at
// the engine time first: converted to decoder time (x 1000 / 7056), to a
// position, and back (x 7056 / 1000), each step truncating.
int64_t ExpectedEngineTime(int64_t first, uint64_t framesBefore, uint32_t rate) {
  const int64_t decoderTime = first / 7056 * 1000 + first % 7056 * 1000 / 7056;
  const int64_t position = decoderTime * rate / 10000000 + static_cast<int64_t>(framesBefore);
  const int64_t back = position * 10000000 / rate;
  return back / 1000 * 7056 + back % 1000 * 7056 / 1000;
}

// The plug-in reads its table file once per process, at its first stream:
// these cases name the synthetic tables before any stream is opened (CTest
// runs every case in a process of its own).
class CodecPluginPcmTest : public CodecPluginTest {
 protected:
  static constexpr uint64_t kTableSeed = 33;

  void SetUp() override {
    CodecPluginTest::SetUp();
    tables_ = wma_test::InstallSynthTables(kTableSeed);
    ASSERT_FALSE(tables_.empty());
    wma_stream_writer::Spec spec;
    spec.channels = 2;
    spec.channelMask = 3;
    spec.bitsPerSample = 16;
    spec.sampleRate = 44100;
    spec.bytesPerSecond = 16000;
    spec.blockAlign = 700;  // frames straddle packets
    spec.frames = 10;
    spec.tableSeed = kTableSeed;
    spec.seed = 7;
    std::string error;
    ASSERT_TRUE(wma_stream_writer::Write(spec, &stream_, &error)) << error;
    ASSERT_GE(stream_.packetCount, 8u);
  }
  void TearDown() override {
    if (!tables_.empty()) unlink(tables_.c_str());
  }

  // A codec opened on the stream's format block (as the ASF or WAVE reader
  // hands it over), or nullptr.
  IDaxAudioCodec* Open(DaxAudioCodecCallback* callback) {
    VelmoraError err = DAX_OK;
    IDaxAudioCodec* codec = Create(IDaxAudioCodec::iid, &err);
    if (!codec) return nullptr;
    std::vector<uint8_t> block(stream_.wav.begin() + 20, stream_.wav.begin() + 20 + FormatLength());
    if (codec->Initialize(callback, DAX_FORMAT_BLOCK_WAVE, block.data(), static_cast<uint32_t>(block.size()),
                          stream_.format.blockAlign) != DAX_OK) {
      codec->Release();
      return nullptr;
    }
    return codec;
  }
  // The "fmt " chunk's length in the writer's RIFF file.
  uint32_t FormatLength() const {
    const uint8_t* n = &stream_.wav[16];
    return static_cast<uint32_t>(n[0] | n[1] << 8 | n[2] << 16 | n[3] << 24);
  }
  const uint8_t* Packet(uint32_t i) const { return stream_.packets.data() + i * stream_.format.blockAlign; }

  std::string tables_;
  wma_stream_writer::Written stream_;
};

TEST_F(CodecPluginPcmTest, TheDecodeLoopDeliversEveryPacketWithItsTime) {
  ASSERT_EQ(std::memcmp(&stream_.wav[12], "fmt ", 4), 0);
  const int64_t kFirst = 123456789;  // engine time of the first timed buffer
  const int64_t kLater = 987654321;  // a later timed buffer: not a new stamp
  struct Case {
    const char* name;
    uint32_t skipped;    // leading packets given without a timestamp
    uint32_t perBuffer;  // packets per Decode after them (0: all in one)
    bool laterTimed;     // later buffers timed as well
  };
  const Case cases[] = {
      {"one packet per buffer", 0, 1, false},
      {"all packets in one buffer", 0, 0, false},
      {"three packets per buffer", 0, 3, false},
      {"three packets per buffer, every buffer timed", 0, 3, true},
      {"two untimed buffers before the first timed one", 2, 1, false},
      {"two untimed buffers, then four packets per buffer", 2, 4, false},
  };
  // The stream from packet `from` on, one packet per buffer, the first timed.
  auto reference = [&](uint32_t from, RecordingCallback* out) {
    IDaxAudioCodec* codec = Open(out);
    ASSERT_NE(codec, nullptr);
    for (uint32_t i = from; i < stream_.packetCount; ++i)
      ASSERT_EQ(codec->Decode(Packet(i), stream_.format.blockAlign, kFirst, i == from ? 1 : 0), DAX_OK);
    codec->Release();
  };
  RecordingCallback whole, fromTwo;
  reference(0, &whole);
  reference(2, &fromTwo);
  ASSERT_GT(whole.pcm.size(), 4u * stream_.frameSize);
  ASSERT_GT(fromTwo.pcm.size(), 0u);
  bool sound = false;
  for (size_t i = 0; i + 1 < whole.pcm.size(); i += 2)
    sound = sound || static_cast<int16_t>(whole.pcm[i] | whole.pcm[i + 1] << 8) != 0;
  EXPECT_TRUE(sound) << "the stream decodes to silence";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCallback got;
    IDaxAudioCodec* codec = Open(&got);
    ASSERT_NE(codec, nullptr);
    const uint32_t block = stream_.format.blockAlign;
    // Untimed buffers while the codec waits for a timestamp: dropped whole.
    for (uint32_t i = 0; i < c.skipped; ++i) ASSERT_EQ(codec->Decode(Packet(i), block, kFirst, 0), DAX_OK);
    EXPECT_TRUE(got.blocks.empty()) << "an untimed buffer was decoded";
    const uint32_t per = c.perBuffer ? c.perBuffer : stream_.packetCount;
    for (uint32_t i = c.skipped; i < stream_.packetCount; i += per) {
      const uint32_t n = i + per <= stream_.packetCount ? per : stream_.packetCount - i;
      const bool first = i == c.skipped;
      ASSERT_EQ(codec->Decode(Packet(i), uint64_t{block} * n, first ? kFirst : kLater, first || c.laterTimed ? 1 : 0),
                DAX_OK);
    }
    codec->Release();

    // The same PCM as the stream given one packet per buffer from the same
    // packet on: no packet of a buffer lost.
    const RecordingCallback& expected = c.skipped ? fromTwo : whole;
    EXPECT_EQ(got.pcm.size(), expected.pcm.size());
    EXPECT_TRUE(got.pcm == expected.pcm) << "the PCM differs";
    // Every block's time continues the first buffer's stamp.
    ASSERT_EQ(got.channels, 2u);
    ASSERT_EQ(got.rate, 44100u);
    uint64_t before = 0;
    for (size_t b = 0; b < got.blocks.size(); ++b) {
      EXPECT_EQ(got.blocks[b].time, ExpectedEngineTime(kFirst, before, 44100)) << "block " << b;
      before += got.blocks[b].frames;
    }
  }
}

}  // namespace
