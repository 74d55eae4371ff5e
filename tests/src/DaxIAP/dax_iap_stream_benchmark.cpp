// Figures of the device's two byte streams, each beside a plain baseline in
// the same run: the audio reader fanning 8 MiB of audio out to one and to
// three tracks against a plain read of the same record stream from a
// socket (process CPU time), and a native External Accessory session moving
// 8 MiB to the device side through DaxIAP2NEAP and the transport's data
// port against a plain copy over a socket pair. The device side is a thread
// of this process, so that the figures are the head unit's.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAP2NEAP.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "recording_track.h"
#include "scripted_transport.h"
#include "transport/DaxIAPAudioReader.h"
#include "transport/DaxIAPTransport.h"

namespace {

using dax_iap_test::Wire;
using dax_iap_test::WireHook;

const size_t kStreamBytes = 8u << 20;
const size_t kRecordBytes = 4096;

/// The audio channel's records: parameters, then kStreamBytes of samples.
std::vector<uint8_t> AudioRecords() {
  std::vector<uint8_t> out;
  const uint32_t params[8] = {1, 24, 1, 1, 1, 44100, 2, 16};
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(params), reinterpret_cast<const uint8_t*>(params) + 32);
  for (size_t done = 0; done < kStreamBytes; done += kRecordBytes) {
    const uint32_t header[2] = {2, static_cast<uint32_t>(kRecordBytes)};
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(header), reinterpret_cast<const uint8_t*>(header) + 8);
    out.resize(out.size() + kRecordBytes, static_cast<uint8_t>(done >> 12));
  }
  return out;
}

int Listen(const std::string& path) {
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
  bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
  listen(fd, 4);
  return fd;
}

int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
  connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
  return fd;
}

void WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

/// The device side's audio: every connection gets the whole record stream.
class AudioFeeder {
 public:
  AudioFeeder() : m_records(AudioRecords()) {
    char dir[] = "/tmp/dax_stream_bench_XXXXXX";
    m_dir = mkdtemp(dir);
    m_path = m_dir + "/audio";
    m_listener = Listen(m_path);
    m_thread = std::thread([this] {
      for (;;) {
        int fd = accept(m_listener, nullptr, nullptr);
        if (fd < 0 || m_stop) return;
        {
          // Every track of a measurement streams before the first byte.
          std::unique_lock<std::mutex> lock(m_mutex);
          m_changed.wait(lock, [this] { return m_go || m_stop; });
          m_go = false;
        }
        WriteAll(fd, m_records.data(), m_records.size());
        // Held open: the reader's end comes from its own side.
        m_open.push_back(fd);
      }
    });
  }
  ~AudioFeeder() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
      m_changed.notify_all();
    }
    shutdown(m_listener, SHUT_RDWR);
    close(m_listener);
    m_thread.join();
    for (int fd : m_open) close(fd);
    unlink(m_path.c_str());
    rmdir(m_dir.c_str());
  }
  const std::string& Path() const { return m_path; }
  /// Lets the next connection's stream go.
  void Go() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_go = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_go = false;
  std::vector<uint8_t> m_records;
  std::string m_dir, m_path;
  int m_listener;
  std::atomic<bool> m_stop{false};
  std::vector<int> m_open;
  std::thread m_thread;
};

/// A track that only counts its bytes.
class CountingTrack : public dax_iap_test::RecordingTrack {
 public:
  VelmoraError Write(const void*, size_t size) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bytes += size;
    if (m_bytes >= kStreamBytes) m_done.notify_all();
    return DAX_OK;
  }
  void WaitAll() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return m_bytes >= kStreamBytes; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  size_t m_bytes = 0;
};

void BM_AudioPlainRead(benchmark::State& state) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  AudioFeeder feeder;
  std::vector<uint8_t> buffer(6144);
  for (auto _ : state) {
    int fd = Connect(feeder.Path());
    feeder.Go();
    size_t total = 0;
    while (total < kStreamBytes + 32 + kStreamBytes / kRecordBytes * 8) {
      ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

void BM_AudioReaderFanOut(benchmark::State& state) {
  AudioFeeder feeder;
  auto wire = std::make_shared<Wire>();
  WireHook hook(wire);
  wire->SetProtocol(CTLI_PROTOCOL_BLUETOOTH);
  wire->audio_socket = feeder.Path();
  ctli_create_params params{};
  params.url = "bluetooth://00:1B:DC:0F:AA:01";
  DaxIAPTransport transport;
  transport.Create(&params, nullptr);
  DaxIAPAudioReader reader(&transport);
  reader.Create(0);
  for (auto _ : state) {
    std::vector<std::unique_ptr<CountingTrack>> tracks;
    uint32_t count = 0;
    for (int64_t i = 0; i < state.range(0); ++i) {
      tracks.emplace_back(new CountingTrack);
      reader.Attach(tracks.back().get(), &count);
      reader.EnableStream(tracks.back().get(), &count);
    }
    feeder.Go();
    for (auto& t : tracks) t->WaitAll();
    for (auto& t : tracks) {
      reader.DisableStream(t.get(), &count, 0);
      reader.Detach(t.get(), &count);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

/// The device side of one data port: reads everything it is sent.
void Sink(int fd, size_t bytes) {
  std::vector<uint8_t> buffer(65536);
  size_t total = 0;
  while (total < bytes) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) return;
    total += static_cast<size_t>(n);
  }
}

void BM_DataPortPlainSocketCopy(benchmark::State& state) {
  std::vector<uint8_t> data(65536, 7);
  for (auto _ : state) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    std::thread sink(Sink, pair[1], kStreamBytes);
    for (size_t done = 0; done < kStreamBytes;) {
      ssize_t n = write(pair[0], data.data(), std::min(data.size(), kStreamBytes - done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    sink.join();
    close(pair[0]);
    close(pair[1]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

/// An owner that ignores the notifications.
class QuietOwner : public IDaxIAP2NEAPOwner {
 public:
  VelmoraError OnNativeEAPSessionActivity() override { return DAX_OK; }
};

void BM_DataPortThroughNativeSession(benchmark::State& state) {
  // The attach is tried until the watcher has seen the port online.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  char dir[] = "/tmp/dax_port_bench_XXXXXX";
  std::string directory = mkdtemp(dir);
  // The accessory stream itself: a Bluetooth socket nobody speaks on.
  int bt = Listen(directory + "/bt");
  std::string options = "bt_socket=" + directory + "/bt&dataport_dir=" + directory;
  ctli_create_params params{};
  params.url = "bluetooth://00:1B:DC:0F:AA:01";
  params.options = options.c_str();
  params.dataports = "neap:com.example.bench";
  DaxIAPTransport transport;
  transport.Create(&params, nullptr);
  IDaxPool* pool = nullptr;
  DaxCreatePool(&pool);
  pool->AddUint32(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, 1, 1);
  pool->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.example.bench");
  pool->AddUint32(DAXMETANAME_CTLI_DATAPORT_INDEX, 1, 0);
  QuietOwner owner;
  DaxIAP2NEAP neap;
  neap.Create(&transport, pool, &owner);
  int device_side = Connect(directory + "/0");
  while (neap.AttachSession(0) != DAX_OK) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<uint8_t> data(65536, 7);
  for (auto _ : state) {
    std::thread sink(Sink, device_side, kStreamBytes);
    for (size_t done = 0; done < kStreamBytes;) {
      size_t sent = 0;
      if (neap.Send(0, data.data(), std::min(data.size(), kStreamBytes - done), &sent) != DAX_OK) break;
      done += sent;
    }
    sink.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
  transport.Abort();
  neap.Delete();
  close(device_side);
  pool->Release();
  transport.Delete();
  close(bt);
  std::string cleanup = "rm -rf '" + directory + "'";
  if (system(cleanup.c_str()) != 0) {
  }
}

}  // namespace

BENCHMARK(BM_AudioPlainRead)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioReaderFanOut)->Arg(1)->Arg(3)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataPortPlainSocketCopy)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataPortThroughNativeSession)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
