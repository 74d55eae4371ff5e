// The audio channel and the native data ports of the transport library,
// against the fake Apple device as a process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DaxMedia.h"
#include "DaxTransport.h"
#include "fake_apple_process.h"

namespace {

const char kUrl[] = "bluetooth://00:1B:DC:0F:AA:01";
// The position in this list is the port number that the tests use: 0 is the nhid port, 1 the neap
// port and 2 the pneap port. That makes 3 the first invalid number.
const char kDataPorts[] = "nhid:2,neap:com.example.a,pneap:com.example.b";

// Leaves the judgement to the caller: a refused creation gives an empty pointer, and result, if
// passed, holds the code. Tests that need a transport assert on the pointer.
std::unique_ptr<DaxTransport> Open(const FakeAppleProcess& fake, const std::string& options,
                                   const char* dataports = kDataPorts, VelmoraError* result = nullptr) {
  ctli_create_params params = {};
  params.url = kUrl;
  params.options = options.c_str();
  params.dataports = dataports;
  DaxTransport* transport = nullptr;
  VelmoraError err = DaxTransportFactory().CreateTransport(&params, "", "", &transport);
  if (result) *result = err;
  (void)fake;
  return std::unique_ptr<DaxTransport>(transport);
}

/// Bytes of a 16-bit stereo ramp that differ from one frame to the next.
std::vector<uint8_t> Pcm(size_t bytes) {
  // i * 7 alone repeats every 256 bytes; i / 251 shifts each repetition. Byte 0 is 0 and byte 256
  // is (1792 + 1) & 0xFF = 1, so a lost or doubled block does not go unnoticed.
  std::vector<uint8_t> pcm(bytes);
  for (size_t i = 0; i < bytes; ++i) pcm[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
  return pcm;
}

// The stream is a temporary that closes at the end of its statement, so the fake device, started
// afterwards, finds the whole file.
std::string WritePcmFile(const std::string& dir, const std::vector<uint8_t>& bytes) {
  std::string path = dir + "/pcm.raw";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

/// What a reader of the channel saw: bytes, and each result other than 0
/// with the byte offset it came at.
struct Reading {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, VelmoraError>> results;
  std::vector<ctli_audio_params> params;
};

// Parameter changes and discontinuities are noted and reading goes on; the first other error ends
// it. Noting the byte count with each result lets a test check where in the stream an event
// arrived.
Reading ReadUntilError(DaxTransportAudio& audio, VelmoraError stop_at) {
  Reading reading;
  // Smaller than the 4000-byte chunks of the first audio test, so Recv has to hand out one chunk
  // over several calls without losing the rest.
  uint8_t buffer[3000];
  for (;;) {
    size_t got = 0;
    VelmoraError err = audio.Recv(buffer, sizeof buffer, &got);
    if (err == DAX_OK) {
      reading.bytes.insert(reading.bytes.end(), buffer, buffer + got);
      continue;
    }
    reading.results.emplace_back(reading.bytes.size(), err);
    if (err == DAXERR_AUDIO_PARAMS_CHANGED) {
      // Fetched right at the change, before the next samples are read, so the entry describes the
      // bytes that follow it.
      ctli_audio_params p{};
      EXPECT_EQ(audio.GetAudioParams(&p), DAX_OK);
      reading.params.push_back(p);
      continue;
    }
    if (err == DAXERR_DISCONTINUITY) continue;
    if (err == stop_at || reading.results.size() > 20) return reading;
    return reading;
  }
}

TEST(TransportAudioChannel, CarriesSamplesWithParametersDiscontinuityAndShutdownInBand) {
  std::vector<uint8_t> pcm = Pcm(200000);
  char dir[] = "/tmp/dax_audio_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  // The events are placed by byte offset in a file of 200000 bytes. With the shutdown at 190000,
  // the last 10000 bytes must not reach the reader.
  FakeAppleProcess fake({"--audio-file", WritePcmFile(dir, pcm), "--audio-chunk", "4000", "--audio-event",
                         "100000:params:48000,2,16", "--audio-event", "150000:discontinuity", "--audio-event",
                         "190000:shutdown"});
  ASSERT_TRUE(fake.Ready());
  auto transport = Open(fake, fake.TransportOptions());
  ASSERT_TRUE(transport);
  DaxTransportAudio audio;
  ASSERT_EQ(audio.Create(transport.get()), DAX_OK);
  // One object serves one open channel: a second Create is refused and the first channel keeps
  // working, as the reads below show.
  EXPECT_EQ(audio.Create(transport.get()), DAXERR_NOT_AVAILABLE);

  Reading reading = ReadUntilError(audio, DAXERR_AUDIO_SHUTDOWN);
  // The first entry is the initial format, announced before any sample. The exact offsets prove
  // that no read mixes bytes from before and after an event.
  std::vector<std::pair<size_t, VelmoraError>> expected = {{0, DAXERR_AUDIO_PARAMS_CHANGED},
                                                           {100000, DAXERR_AUDIO_PARAMS_CHANGED},
                                                           {150000, DAXERR_DISCONTINUITY},
                                                           {190000, DAXERR_AUDIO_SHUTDOWN}};
  EXPECT_EQ(reading.results, expected);
  ASSERT_EQ(reading.params.size(), 2u);
  EXPECT_EQ(reading.params[0].sample_rate, 44100u);
  EXPECT_EQ(reading.params[1].sample_rate, 48000u);
  EXPECT_EQ(reading.params[1].container, static_cast<uint32_t>(CTLI_AUDIO_CONTAINER_RAW));
  EXPECT_EQ(reading.params[1].codec, static_cast<uint32_t>(CTLI_AUDIO_CODEC_PCM));
  EXPECT_EQ(reading.params[1].channels, 2u);
  EXPECT_EQ(reading.params[1].bits_per_sample, 16u);
  ASSERT_EQ(reading.bytes.size(), 190000u);
  // Only the bytes received are compared; pcm is longer, so its start iterator is enough.
  EXPECT_TRUE(std::equal(reading.bytes.begin(), reading.bytes.end(), pcm.begin()));
  // The shutdown stays: every later read answers it.
  uint8_t byte;
  size_t got;
  EXPECT_EQ(audio.Recv(&byte, 1, &got), DAXERR_AUDIO_SHUTDOWN);
  EXPECT_EQ(audio.Delete(), DAX_OK);
  // After Delete the object answers as if it had never been created, no longer with the shutdown
  // it remembered.
  EXPECT_EQ(audio.Recv(&byte, 1, &got), DAXERR_NOT_AVAILABLE);
  std::string cleanup = std::string("rm -rf ") + dir;
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

TEST(TransportAudioChannel, AbortEndsAWaitingReadAndTheRequestedFormatReachesTheDevice) {
  FakeAppleProcess fake({"--audio-wait"});
  ASSERT_TRUE(fake.Ready());
  auto transport = Open(fake, fake.TransportOptions());
  ASSERT_TRUE(transport);
  DaxTransportAudio audio;
  ASSERT_EQ(audio.Create(transport.get()), DAX_OK);
  // Waits until the device side has the audio connection before formats are requested from it.
  ASSERT_FALSE(fake.WaitEvent("audio_connected").empty());

  DaxMedia media;
  // A rate of 0 is not filtered out on the host; the device must see the request with "0", as
  // checked below.
  media.GetMediaType()->sample_rate = 0;
  EXPECT_EQ(audio.SetAudioParams(&media), DAX_OK);
  media.GetMediaType()->sample_rate = 48000;
  media.GetMediaType()->channels = 2;
  media.GetMediaType()->bits_per_sample = 16;
  EXPECT_EQ(audio.SetAudioParams(&media), DAX_OK);
  EXPECT_EQ(FakeAppleProcess::Field(fake.WaitEvent("audio_params_requested"), "rate"), "0");
  // Each wait takes the next event of that name, so this one belongs to the second request.
  std::string second = fake.WaitEvent("audio_params_requested");
  EXPECT_EQ(FakeAppleProcess::Field(second, "rate"), "48000");
  EXPECT_EQ(FakeAppleProcess::Field(second, "channels"), "2");

  ctli_audio_params none;
  // The host has asked for formats, but the device has not announced one, and only an announced
  // format can be read back.
  EXPECT_EQ(audio.GetAudioParams(&none), DAXERR_NOT_AVAILABLE);
  // The value -1 stands for a read that has not returned yet, so it must differ from the codes
  // expected here.
  std::atomic<VelmoraError> result{-1};
  std::thread reader([&] {
    uint8_t buffer[64];
    size_t got = 0;
    result = audio.Recv(buffer, sizeof buffer, &got);
  });
  // Gives the reader time to enter Recv. The check that follows shows that it has not come back by
  // itself, so the abort is what ends it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), -1);
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(audio.Abort(), DAX_OK);
  // Joining before the clock is read again makes the one-second limit cover the whole wake-up of
  // the reader.
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_EQ(result.load(), DAXERR_CANCELLED);
}

TEST(TransportAudioChannel, CreateTellsAPortWithoutAudioFromADeviceThatDoesNotAnswer) {
  FakeAppleProcess fake({}, /*with_audio=*/false);
  ASSERT_TRUE(fake.Ready());
  // Without an audio socket in the options the port has no audio at all, which is not implemented.
  // With a socket named but nobody listening, the failure is one of connection.
  struct Case {
    const char* name;
    std::string options;
    VelmoraError create;
  } cases[] = {
      {"no audio option", "bt_socket=" + fake.BtSocket(), DAXERR_NOT_IMPLEMENTED},
      {"nobody listens", "bt_socket=" + fake.BtSocket() + "&audio_socket=" + fake.AudioSocket(),
       DAXERR_NOT_CONNECTED},
  };
  for (const Case& c : cases) {
    // Creating the transport succeeds in both cases; the missing audio shows up at the audio
    // object's Create.
    auto transport = Open(fake, c.options);
    ASSERT_TRUE(transport) << c.name;
    DaxTransportAudio audio;
    EXPECT_EQ(audio.Create(transport.get()), c.create) << c.name;
    uint8_t byte;
    size_t got;
    // A failed Create must leave the object closed, so reading is refused instead of waiting on a
    // half-open channel.
    EXPECT_EQ(audio.Recv(&byte, 1, &got), DAXERR_NOT_AVAILABLE) << c.name;
  }
  DaxTransportAudio audio;
  EXPECT_EQ(audio.Create(nullptr), DAXERR_INVALID_ARG);
}

TEST(TransportAudioProcessor, KeepsWholeFramesAndPassesReadErrorsOn) {
  struct Source {
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<VelmoraError> results;
    size_t next = 0;
  } source;
  // Chunks and results are paired by index, one pair for each Read. The third pair has no bytes
  // and an error, which must get through without disturbing the data around it.
  source.chunks = {{1, 2, 3, 4, 5, 6}, {7, 8}, {}, {9, 10, 11, 12}};
  source.results = {DAX_OK, DAX_OK, DAXERR_DISCONTINUITY, DAX_OK};
  std::vector<std::vector<uint8_t>> written;
  DaxTransportAudioProcessor processor;
  EXPECT_EQ(processor.Read(), DAXERR_NOT_AVAILABLE);
  ASSERT_EQ(processor.Create(1, 6144), DAX_OK);
  EXPECT_EQ(processor.Create(1, 6144), DAXERR_NOT_AVAILABLE);
  processor.SetReadFunction(
      [](void* context, void* buffer, size_t size, size_t* received) -> VelmoraError {
        Source* s = static_cast<Source*>(context);
        const std::vector<uint8_t>& chunk = s->chunks[s->next];
        VelmoraError result = s->results[s->next++];
        // The processor must offer enough free space for the chunk, or the copy below would run
        // past its buffer.
        EXPECT_GE(size, chunk.size());
        if (!chunk.empty()) memcpy(buffer, chunk.data(), chunk.size());
        *received = chunk.size();
        return result;
      },
      &source);
  processor.SetWriteFunction(
      [](void* context, const uint8_t* data, size_t size) -> int32_t {
        static_cast<std::vector<std::vector<uint8_t>>*>(context)->emplace_back(data, data + size);
        return 1;
      },
      &written);
  // Two channels of 16 bits make a frame of 4 bytes, the unit in which Write passes data on.
  ctli_audio_params stereo16 = {CTLI_AUDIO_CONTAINER_RAW, CTLI_AUDIO_CODEC_PCM, 1, 44100, 2, 16};
  ASSERT_EQ(processor.SetParams(&stereo16), DAX_OK);
  EXPECT_EQ(processor.Read(), DAX_OK);
  EXPECT_EQ(processor.Write(), 1);  // 1..4; 5 and 6 wait for the rest of their frame
  EXPECT_EQ(processor.Read(), DAX_OK);
  EXPECT_EQ(processor.Write(), 1);  // 5..8
  EXPECT_EQ(processor.Read(), DAXERR_DISCONTINUITY);
  // No whole frame is waiting after the discontinuity. The list compared at the end has no empty
  // entry, so the write function is not called for nothing.
  EXPECT_EQ(processor.Write(), 0);
  EXPECT_EQ(processor.Read(), DAX_OK);
  EXPECT_EQ(processor.Write(), 1);
  std::vector<std::vector<uint8_t>> expected = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
  EXPECT_EQ(written, expected);
  EXPECT_EQ(processor.SetParams(nullptr), DAXERR_INVALID_ARG);
}

TEST(TransportHelper, NamesTheContainers) {
  EXPECT_STREQ(DaxTransportHelper::ContainerToString(CTLI_AUDIO_CONTAINER_RAW), "raw");
  EXPECT_STREQ(DaxTransportHelper::ContainerToString(CTLI_AUDIO_CONTAINER_ADTS), "ADTS");
  EXPECT_STREQ(DaxTransportHelper::ContainerToString(99), "unknown");
}

/// Waits in DataPort_Select on ports and returns the entries it filled.
std::vector<ctli_dataport_transit> Select(DaxTransport& transport, std::vector<uint16_t> ports,
                                          VelmoraError expected = DAX_OK) {
  std::vector<ctli_dataport_transit> entries(ports.size());
  // The result fields start at zero, so a change seen by the test was filled in by the call.
  // Entries keep the order of the ports passed in.
  for (size_t i = 0; i < ports.size(); ++i) entries[i] = {ports[i], 0, 0, 0};
  EXPECT_EQ(transport.DataPort_Select(entries.data(), static_cast<uint32_t>(entries.size())), expected);
  return entries;
}

TEST(TransportDataPorts, PortsGoOnlineAndOfflineAndMoveAMebibyteEachWay) {
  FakeAppleProcess fake({});
  ASSERT_TRUE(fake.Ready());
  auto transport = Open(fake, fake.TransportOptions());
  ASSERT_TRUE(transport);

  ASSERT_TRUE(fake.Command("online 1 echo"));
  // Both ports are watched but just port 1 came online, so its entry alone may be marked as
  // changed.
  auto entries = Select(*transport, {1, 2});
  EXPECT_EQ(entries[0].changed, 1);
  EXPECT_EQ(entries[0].transition, static_cast<uint32_t>(CTLI_DATAPORT_ONLINE));
  EXPECT_EQ(entries[1].changed, 0);

  std::vector<uint8_t> sent = Pcm(1 << 20), received;
  // Sending needs its own thread: the device echoes everything back, and with nobody reading, full
  // buffers in both directions could block the transfer of 1048576 bytes for good.
  std::thread writer([&] {
    size_t done = 0;
    while (done < sent.size()) {
      size_t n = 0;
      ASSERT_EQ(transport->DataPort_Send(1, sent.data() + done, sent.size() - done, &n), DAX_OK);
      ASSERT_GT(n, 0u);
      // A send may take fewer bytes than offered, so the loop goes on from what was accepted.
      done += n;
    }
  });
  std::vector<uint8_t> buffer(50000);
  while (received.size() < sent.size()) {
    size_t n = 0;
    ASSERT_EQ(transport->DataPort_Recv(1, buffer.data(), buffer.size(), &n), DAX_OK);
    received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
  }
  writer.join();
  EXPECT_TRUE(received == sent);

  ASSERT_TRUE(fake.Command("offline 1"));
  // The device reports its own count, which shows that all the bytes crossed the port and were not
  // just echoed from somewhere nearer.
  std::string report = fake.WaitEvent("dataport_offline");
  EXPECT_EQ(FakeAppleProcess::Field(report, "received"), std::to_string(sent.size()));
  // The offline state is also reported by Select; the transfers tried after it are refused as not
  // connected.
  entries = Select(*transport, {1, 2});
  EXPECT_EQ(entries[0].changed, 1);
  EXPECT_EQ(entries[0].transition, static_cast<uint32_t>(CTLI_DATAPORT_OFFLINE));
  size_t n = 0;
  EXPECT_EQ(transport->DataPort_Recv(1, buffer.data(), buffer.size(), &n), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(transport->DataPort_Send(1, sent.data(), 10, &n), DAXERR_NOT_CONNECTED);

  // The port comes back with a new connection.
  ASSERT_TRUE(fake.Command("online 1 sink"));
  // Coming back needs a further Select, whose online report opens the way for the send below.
  entries = Select(*transport, {1});
  EXPECT_EQ(entries[0].transition, static_cast<uint32_t>(CTLI_DATAPORT_ONLINE));
  EXPECT_EQ(transport->DataPort_Send(1, sent.data(), 10, &n), DAX_OK);
}

TEST(TransportDataPorts, AHidPortIsOnlineAtItsTransfersWithoutASelect) {
  FakeAppleProcess fake({});
  ASSERT_TRUE(fake.Ready());
  auto transport = Open(fake, fake.TransportOptions());
  ASSERT_TRUE(transport);
  const uint8_t report[2] = {0x02, 0x00};
  size_t n = 0;
  // Port 0 is "nhid:2": nothing connected yet, then the device side's
  // connection serves the report at once.
  EXPECT_EQ(transport->DataPort_Send(0, report, sizeof report, &n), DAXERR_NOT_CONNECTED);
  ASSERT_TRUE(fake.Command("online 0 sink"));
  EXPECT_EQ(transport->DataPort_Send(0, report, sizeof report, &n), DAX_OK);
  EXPECT_EQ(n, sizeof report);
  ASSERT_TRUE(fake.Command("offline 0"));
  // Exactly the two bytes of the one successful send: the attempt made before the port came online
  // was not kept and delivered later.
  EXPECT_EQ(FakeAppleProcess::Field(fake.WaitEvent("dataport_offline"), "received"), "2");
  EXPECT_EQ(transport->DataPort_Send(0, report, sizeof report, &n), DAXERR_NOT_CONNECTED);
  // Back with a new connection; a neap port still needs its Select.
  ASSERT_TRUE(fake.Command("online 0 sink"));
  EXPECT_EQ(transport->DataPort_Send(0, report, sizeof report, &n), DAX_OK);
  ASSERT_TRUE(fake.Command("online 1 sink"));
  // Port 1 is online on the device side, yet without a Select that reports it the transport still
  // treats it as not connected.
  EXPECT_EQ(transport->DataPort_Send(1, report, sizeof report, &n), DAXERR_NOT_CONNECTED);
}

TEST(TransportDataPorts, CancelEndsPendingAndLaterTransfersUntilEnable) {
  FakeAppleProcess fake({});
  ASSERT_TRUE(fake.Ready());
  auto transport = Open(fake, fake.TransportOptions());
  ASSERT_TRUE(transport);
  ASSERT_TRUE(fake.Command("online 2 sink"));
  Select(*transport, {2});

  std::atomic<VelmoraError> pending{-1};
  std::thread reader([&] {
    uint8_t buffer[16];
    size_t n = 0;
    pending = transport->DataPort_Recv(2, buffer, sizeof buffer, &n);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pending.load(), -1);
  // Cancelling ends the waiting read and also stays in force: the send below fails too, and a
  // repeated cancel is accepted.
  EXPECT_EQ(transport->DataPort_Cancel(2), DAX_OK);
  reader.join();
  EXPECT_EQ(pending.load(), DAXERR_CANCELLED);
  uint8_t data[4] = {1, 2, 3, 4};
  size_t n = 0;
  EXPECT_EQ(transport->DataPort_Send(2, data, sizeof data, &n), DAXERR_CANCELLED);
  EXPECT_EQ(transport->DataPort_Cancel(2), DAX_OK);
  EXPECT_EQ(transport->DataPort_Enable(2), DAX_OK);
  // Enable lifts the cancel on the existing connection, so no new Select is needed before data
  // flows again.
  EXPECT_EQ(transport->DataPort_Send(2, data, sizeof data, &n), DAX_OK);
  EXPECT_EQ(n, sizeof data);
  ASSERT_TRUE(fake.Command("dpsend 2 3 7"));
  uint8_t buffer[16];
  size_t got = 0, total = 0;
  // The three bytes may arrive in more than one piece, so they are counted up over several reads.
  while (total < 3) {
    ASSERT_EQ(transport->DataPort_Recv(2, buffer, sizeof buffer, &got), DAX_OK);
    total += got;
  }
  EXPECT_EQ(total, 3u);
}

TEST(TransportDataPorts, AbortEndsAWaitingSelectWithinASecond) {
  FakeAppleProcess fake({});
  ASSERT_TRUE(fake.Ready());
  auto transport = Open(fake, fake.TransportOptions());
  ASSERT_TRUE(transport);
  std::atomic<VelmoraError> result{-1};
  std::thread watcher([&] {
    ctli_dataport_transit entry = {1, 0, 0, 0};
    result = transport->DataPort_Select(&entry, 1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), -1);
  auto before = std::chrono::steady_clock::now();
  // Unlike a cancel, which concerns one port, this ends the wait of the whole transport. The last
  // Select of the test shows that it lasts: a later call is cancelled instead of waiting.
  transport->Abort();
  watcher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_EQ(result.load(), DAXERR_CANCELLED);
  ctli_dataport_transit entry = {1, 0, 0, 0};
  EXPECT_EQ(transport->DataPort_Select(&entry, 1), DAXERR_CANCELLED);
}

TEST(TransportDataPorts, BadRequestsAndPortsWithoutDataPorts) {
  FakeAppleProcess fake({});
  ASSERT_TRUE(fake.Ready());
  auto transport = Open(fake, fake.TransportOptions());
  ASSERT_TRUE(transport);
  ctli_dataport_transit unknown = {3, 0, 0, 0};
  EXPECT_EQ(transport->DataPort_Select(&unknown, 1), DAXERR_INVALID_ARG);
  EXPECT_EQ(transport->DataPort_Select(nullptr, 1), DAXERR_INVALID_ARG);
  uint8_t byte = 0;
  size_t n = 0;
  EXPECT_EQ(transport->DataPort_Send(3, &byte, 1, &n), DAXERR_INVALID_ARG);
  // Port 0 is not connected at this point, yet the missing buffer is what gets reported: arguments
  // are checked before the state of the connection.
  EXPECT_EQ(transport->DataPort_Recv(0, nullptr, 1, &n), DAXERR_INVALID_ARG);
  EXPECT_EQ(transport->DataPort_Recv(0, &byte, 1, &n), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(transport->DataPort_Cancel(7), DAXERR_INVALID_ARG);

  // The first two cases give a working transport whose data port calls are not implemented. The
  // last two, a malformed list and a missing directory, already fail when the transport is
  // created.
  struct Case {
    const char* name;
    std::string options;
    const char* list;
    VelmoraError create;
  } cases[] = {
      {"no directory option", "bt_socket=" + fake.BtSocket(), kDataPorts, DAX_OK},
      {"no list", fake.TransportOptions(), nullptr, DAX_OK},
      {"empty entry", fake.TransportOptions() + "x", "nhid:2,,neap:a", DAXERR_INVALID_ARG},
      {"directory missing", "bt_socket=" + fake.BtSocket() + "&dataport_dir=/nonexistent/dir", kDataPorts,
       DAXERR_NOT_CONNECTED},
  };
  for (const Case& c : cases) {
    VelmoraError err = -1;
    auto other = Open(fake, c.options, c.list, &err);
    EXPECT_EQ(err, c.create) << c.name;
    // Where creation is expected to fail there is no transport to call, so the code checked above
    // is the whole test.
    if (!other) continue;
    ctli_dataport_transit entry = {0, 0, 0, 0};
    EXPECT_EQ(other->DataPort_Select(&entry, 1), DAXERR_NOT_IMPLEMENTED) << c.name;
    EXPECT_EQ(other->DataPort_Enable(0), DAXERR_NOT_IMPLEMENTED) << c.name;
  }
}

}  // namespace
