// The iAP1 engine's digital audio with the real audio reader: the engine's
// link runs over a scripted transport whose audio channel is the fake Apple
// device's audio socket, and a recording track streams from the reader.

#include <gtest/gtest.h>
#include <math.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <set>
#include <memory>
#include <thread>

#include "DaxIAP1.h"
#include "DaxMetaNames.h"
#include "eventually.h"
#include "fake_apple_process.h"
#include "iap1_link_support.h"
#include "log_capture.h"
#include "recording_track.h"
#include "scripted_transport.h"
#include "transport/DaxIAPAudioReader.h"
#include "transport/DaxIAPTransport.h"

namespace {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

/// Two seconds of a 44.1 kHz stereo tone in a file the fake plays.
class ToneFile {
 public:
  ToneFile() {
    char pattern[] = "/tmp/iap1_audio_XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    m_path = pattern;
    std::ofstream out(m_path, std::ios::binary);
    for (int i = 0; i < 88200; ++i) {
      int16_t s = static_cast<int16_t>(8000 * sin(i * 0.05));
      out.write(reinterpret_cast<const char*>(&s), 2);
      out.write(reinterpret_cast<const char*>(&s), 2);
    }
  }
  ~ToneFile() { unlink(m_path.c_str()); }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};


class DaxIAP1AudioTest : public ::testing::Test {
 protected:
  /// USB device-mode audio (state 1): the reader waits for the first format.
  void Start(uint16_t product, bool stream = true, uint32_t config_flags = 0) {
    wire = std::make_shared<Wire>();
    hook.reset(new WireHook(wire));
    fake.reset(new FakeAppleProcess({"--audio-file", tone.Path(), "--audio-pace", "--audio-chunk", "1764"}, true,
                                    false));
    ASSERT_TRUE(fake->Ready());
    wire->audio_socket = fake->AudioSocket();
    wire->SetProtocol(1);
    wire->params[CTLI_PARAM_DEVICE_PID] = Bytes{static_cast<uint8_t>(product), static_cast<uint8_t>(product >> 8)};
    wire->SetU32(CTLI_PARAM_STATE, 1);
    create_params.url = "usb://1-1";
    ASSERT_EQ(transport.Create(&create_params, nullptr), DAX_OK);
    reader.reset(new DaxIAPAudioReader(&transport));
    ASSERT_EQ(reader->Create(0), DAX_OK);
    if (stream) {
      uint32_t count = 0;
      ASSERT_EQ(reader->Attach(&track, &count), DAX_OK);
      ASSERT_EQ(reader->EnableStream(&track, &count), DAX_OK);
    }
    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
    if (config_flags) pool->AddUint32(DAXMETANAME_IAP_IAP1_CONFIG_FLAGS, 0, config_flags);
    params.SetPool(pool);
    engine.reset(new DaxIAP1());
    ASSERT_EQ(engine->Create(params, DaxIAPComponents{&transport, reader.get(), nullptr}, nullptr, &owner), DAX_OK);
  }
  void TearDown() override {
    transport.Abort();
    engine.reset();
    reader.reset();
    transport.Delete();
    if (pool) pool->Release();
  }
  /// The acknowledgements the engine wrote, as (tid, payload).
  std::vector<IAP1Seen> Acks() {
    std::vector<IAP1Seen> out;
    for (const Bytes& b : wire->Sent()) {
      IAP1Seen s = IAP1Parse(b, true);
      if (s.lingo == 0x0A && s.command == 0x00) out.push_back(s);
    }
    return out;
  }
  std::vector<RecordingTrack::Event> Formats() {
    std::vector<RecordingTrack::Event> out;
    for (const auto& e : track.Events())
      if (e.kind == RecordingTrack::kFormat) out.push_back(e);
    return out;
  }

  ToneFile tone;
  std::shared_ptr<Wire> wire;
  std::unique_ptr<WireHook> hook;
  std::unique_ptr<FakeAppleProcess> fake;
  ctli_create_params create_params{};
  DaxIAPTransport transport;
  RecordingTrack track;  // outlives the reader
  std::unique_ptr<DaxIAPAudioReader> reader;
  IDaxPool* pool = nullptr;
  DaxIAPOpenParameters params;
  NullIAP1Owner owner;
  std::unique_ptr<DaxIAP1> engine;
};

Bytes Rate(uint32_t rate) {
  return {uint8_t(rate >> 24), uint8_t(rate >> 16), uint8_t(rate >> 8), uint8_t(rate)};
}

TEST_F(DaxIAP1AudioTest, SameRateTwiceWritesTheFormatOnceAndAcknowledgesTwice) {
  LogCapture log;
  Start(0x1234);
  wire->Push(IAP1Packet(0x0A, 0x04, 11, Rate(44100)));
  wire->Push(IAP1Packet(0x0A, 0x04, 12, Rate(44100)));
  ASSERT_TRUE(Eventually([&] { return Acks().size() == 2; }));
  ASSERT_TRUE(track.WaitForBytes(17640));
  // The engine writes the format to the reader once; the reader hands it
  // to the streaming track (it may repeat it when the stream starts).
  EXPECT_EQ(log.Count("WriteMediaFormat() =>: sample rate = "), 1u);
  std::vector<RecordingTrack::Event> formats = Formats();
  ASSERT_FALSE(formats.empty());
  for (const RecordingTrack::Event& e : formats) {
    const VelmoraMediaType& f = e.format;
    EXPECT_EQ(std::vector<uint32_t>({f.major_type, f.subtype, f.layout, f.sample_rate, f.channels, f.channel_mask,
                                     f.bits_per_sample, f.sample_format, f.block_align, f.bytes_per_second,
                                     f.reserved[0]}),
              std::vector<uint32_t>({2, 0x1023, 2, 44100, 2, 3, 16, 3, 4, 176400, 0}));
  }
  std::vector<IAP1Seen> acks = Acks();
  // Audio attributes go to the front of the control queue: the second may
  // overtake the first.
  EXPECT_EQ(std::set<int32_t>({acks[0].tid, acks[1].tid}), std::set<int32_t>({11, 12}));
  EXPECT_EQ(acks[0].payload, (Bytes{0x00, 0x04}));
  EXPECT_EQ(acks[1].payload, (Bytes{0x00, 0x04}));
}

TEST_F(DaxIAP1AudioTest, RefusedAttributesLeaveTheRateAndSendNothing) {
  Start(0x1234, false);
  struct Case {
    const char* name;
    Bytes payload;
    VelmoraError result;
  } cases[] = {
      {"96000", Rate(96000), 11},
      {"fewer than 4 bytes", {0x00, 0xAC, 0x44}, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainCmd cmd(0x0A, 0x04, -1, 3, c.payload);
    EXPECT_EQ(engine->OnTrackNewAudioAttributes(cmd.cmd), c.result);
    EXPECT_EQ(engine->SampleRate(), 0u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(wire->Sent().empty());
}

TEST_F(DaxIAP1AudioTest, MediaEngineDisabledRefusesWith13) {
  Start(0x1234, false, 0x1);  // IAP_IAP1_CONFIG_FLAGS bit 0x1 switches the media engine off
  ASSERT_TRUE(engine->MediaEngineDisabled());
  PlainCmd cmd(0x0A, 0x04, -1, 3, Rate(44100));
  EXPECT_EQ(engine->OnTrackNewAudioAttributes(cmd.cmd), 13);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(wire->Sent().empty());
}

TEST_F(DaxIAP1AudioTest, SampleRateCapsInPoolOrder) {
  Start(0x1234, false);
  PlainCmd ask(0x0A, 0x02, -1, 21);
  EXPECT_EQ(engine->OnGetAccessorySampleRateCaps(ask.cmd), DAX_OK);
  pool->AddUint32(DAXMETANAME_IAP_SAMPLE_RATES, 0, 48000);
  pool->AddUint32(DAXMETANAME_IAP_SAMPLE_RATES, 1, 44100);
  pool->AddUint32(DAXMETANAME_IAP_SAMPLE_RATES, 2, 32000);
  PlainCmd again(0x0A, 0x02, -1, 22);
  EXPECT_EQ(engine->OnGetAccessorySampleRateCaps(again.cmd), DAX_OK);
  ASSERT_TRUE(wire->WaitFor([&] { return wire->sent.size() == 2; }));
  IAP1Seen empty = IAP1Parse(wire->Sent()[0], true);
  IAP1Seen rates = IAP1Parse(wire->Sent()[1], true);
  EXPECT_EQ(empty.command, 0x03u);
  EXPECT_EQ(empty.tid, 21);
  EXPECT_TRUE(empty.payload.empty());
  EXPECT_EQ(rates.tid, 22);
  EXPECT_EQ(rates.payload, (Bytes{0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0xAC, 0x44, 0x00, 0x00, 0x7D, 0x00}));
}

/// Three StartAudio calls on a device of product, after a rate announced
/// (0: none): the formats written to the reader so far after each call.
void CheckStartAudio(DaxIAP1* engine, uint16_t product, uint32_t announced, const std::vector<size_t>& expected) {
  LogCapture log;
  const std::string written = "WriteMediaFormat() =>: sample rate = ";
  if (announced) {
    PlainCmd attributes(0x0A, 0x04, -1, 3, Rate(announced));
    ASSERT_EQ(engine->OnTrackNewAudioAttributes(attributes.cmd), DAX_OK);
    log.Clear();  // the announcement wrote the format once
  }
  for (size_t call = 0; call < 3; ++call) {
    EXPECT_EQ(engine->StartAudio(), DAX_OK);
    EXPECT_EQ(log.Count(written), expected[call]) << "after call " << call + 1;
  }
  if (product == 0x1209) {
    EXPECT_EQ(log.Count(written + "44100"), 3u);
    EXPECT_EQ(log.Count("assign default (44100) sample rate"), 1u);
  }
}

TEST_F(DaxIAP1AudioTest, StartAudioOfA1209DeviceWritesTheDefaultRateEveryTime) {
  Start(0x1209, false);
  CheckStartAudio(engine.get(), 0x1209, 0, {1, 2, 3});
}

TEST_F(DaxIAP1AudioTest, StartAudioOfAnotherDeviceOnlyCounts) {
  Start(0x1234, false);
  CheckStartAudio(engine.get(), 0x1234, 0, {0, 0, 0});
}

TEST_F(DaxIAP1AudioTest, StartAudioAfterAnAnnouncedRateRewritesFromTheSecondCall) {
  Start(0x1234, false);
  CheckStartAudio(engine.get(), 0x1234, 48000, {0, 1, 2});
}

}  // namespace
