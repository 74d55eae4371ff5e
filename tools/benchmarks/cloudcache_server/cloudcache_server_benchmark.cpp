// The track cache as a UPnP device, each figure beside its plain baseline
// in one run (docs/track-cache.md, "Figures of the server"): a 20 MB track
// through the server's cache URL on the first fetch (the proxy fetches it
// from the origin while it streams) and when it is cached, against the
// same GET straight from the origin, a plain Poco HTTPServer sending the
// same bytes from memory; and the time from a track-storage notification
// to the subscriber's answered NOTIFY, against a plain POST of the same
// body to the same subscriber.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "DaxClassFactory.h"
#include "DaxClock.h"
#include "DaxCloudCacheServer.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "plain_http_bench_server.h"

namespace {

constexpr size_t kCacheBenchFileBytes = 20 * 1024 * 1024;

const std::string& CacheBenchFile() {
  static const std::string bytes = [] {
    std::string b(kCacheBenchFileBytes, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131) >> 7);
    return b;
  }();
  return bytes;
}

/// A cache server on a fresh folder with a quota room for every fetch of a
/// run, and the origin of its tracks.
class BenchCacheServer {
 public:
  BenchCacheServer() : m_origin(&CacheBenchFile()) {
    const DaxPluginModule* module = nullptr;
    DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module);
    DaxPluginHost::Load(DAX_NET_MODULE, &module);
    char pattern[] = "/tmp/cloudcache_server_bench.XXXXXX";
    m_folder = mkdtemp(pattern) ? pattern : "";
    DaxCreateOptions(&m_options);
    m_options->SetOption(DAXOPTION_CLOUD_SERVER_BASE_URL, "http://127.0.0.1:0");
    m_options->SetOption(DAXOPTION_ENGINE_RESOURCE_FOLDER, CLOUDCACHE_RESOURCE_FOLDER);
    m_server.reset(new DaxCloudCacheServer);
    m_ready = m_server->Create(m_options, m_folder.c_str(), 2048) == DAX_OK;
    std::string base = m_server->GetHttpBaseURL();
    m_root = base.substr(base.find('/', 7));
    m_port = static_cast<uint16_t>(atoi(base.c_str() + base.rfind(':', base.find('/', 7)) + 1));
  }
  ~BenchCacheServer() {
    m_server->Delete();
    m_server.reset();
    m_options->Release();
    std::string command = "rm -rf '" + m_folder + "'";
    if (system(command.c_str()) != 0) {
    }
  }
  bool Ready() const { return m_ready; }
  uint16_t Port() const { return m_port; }
  DaxCloudCacheServer& Server() { return *m_server; }
  PlainHttpBenchServer& Origin() { return m_origin; }
  /// The path of a new track's cache URL under the server's port.
  std::string NewTrack(const std::string& uid) {
    CacheItemRef item = CacheItemRef::make();
    std::string remote = "http://127.0.0.1:" + std::to_string(m_origin.Port()) + "/" + uid;
    if (!item || item->InitFromRow(uid.c_str(), remote.c_str(), 0, 0, "svc", "bench", "", "online,60", "")) return "";
    item->atime = DaxRealTimeSeconds();
    item->SetExpiryFromLifetime();
    DaxString url, base, none, master, client;
    if (m_server->Storage().UpsertCacheItem(&item) || base.assign(m_server->GetHttpBaseURL()) ||
        master.assign("master") || client.assign("bench") ||
        m_server->Storage().GetItemCacheURL(item->uid, base, none, master, 0, client, false, &url))
      return "";
    std::string text = url.c_str();
    return text.substr(text.find(m_root));
  }

 private:
  PlainHttpBenchServer m_origin;
  std::string m_folder;
  IDaxOptions* m_options = nullptr;
  std::unique_ptr<DaxCloudCacheServer> m_server;
  bool m_ready = false;
  std::string m_root;
  uint16_t m_port = 0;
};

bool GetWhole(uint16_t port, const std::string& path) {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  Poco::Net::HTTPRequest get("GET", path, Poco::Net::HTTPMessage::HTTP_1_1);
  session.sendRequest(get);
  Poco::Net::HTTPResponse answer;
  std::istream& in = session.receiveResponse(answer);
  Poco::NullOutputStream sink;
  size_t n = static_cast<size_t>(Poco::StreamCopier::copyStream(in, sink));
  if (n != kCacheBenchFileBytes) fprintf(stderr, "%s: %d, %zu bytes\n", path.c_str(), static_cast<int>(answer.getStatus()), n);
  return n == kCacheBenchFileBytes;
}

void CountBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kCacheBenchFileBytes));
}

void BM_CacheUrlFirstFetch20MB(benchmark::State& state) {
  BenchCacheServer cache;
  if (!cache.Ready()) return state.SkipWithError("no server");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = cache.NewTrack("first" + std::to_string(n++));
    state.ResumeTiming();
    if (path.empty() || !GetWhole(cache.Port(), path)) return state.SkipWithError("short body");
  }
  CountBytes(state);
}
BENCHMARK(BM_CacheUrlFirstFetch20MB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CacheUrlCached20MB(benchmark::State& state) {
  BenchCacheServer cache;
  std::string path = cache.Ready() ? cache.NewTrack("cached") : "";
  if (path.empty() || !GetWhole(cache.Port(), path)) return state.SkipWithError("no cached track");
  for (auto _ : state)
    if (!GetWhole(cache.Port(), path)) return state.SkipWithError("short body");
  CountBytes(state);
}
BENCHMARK(BM_CacheUrlCached20MB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Origin20MBPlainPoco(benchmark::State& state) {
  PlainHttpBenchServer origin(&CacheBenchFile());
  for (auto _ : state)
    if (!GetWhole(origin.Port(), "/t1")) return state.SkipWithError("short body");
  CountBytes(state);
}
BENCHMARK(BM_Origin20MBPlainPoco)->UseRealTime()->Unit(benchmark::kMillisecond);

/// The body of the server's NOTIFY for one MetadataWritten event, as the
/// subscriber got it (filled by the notification benchmark).
std::string g_cacheBenchNotifyBody;

void BM_NotificationToNotify(benchmark::State& state) {
  BenchCacheServer cache;
  if (!cache.Ready()) return state.SkipWithError("no server");
  PlainHttpBenchServer subscriber(&CacheBenchFile());
  Poco::Net::HTTPClientSession session("127.0.0.1", cache.Port());
  std::string root = cache.Server().GetHttpBaseURL();
  Poco::Net::HTTPRequest subscribe("SUBSCRIBE", root.substr(root.find('/', 7)) + "/evt/CloudCache",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
  subscribe.set("NT", "upnp:event");
  subscribe.set("CALLBACK", "<http://127.0.0.1:" + std::to_string(subscriber.Port()) + "/>");
  session.sendRequest(subscribe);
  Poco::Net::HTTPResponse answer;
  session.receiveResponse(answer);
  subscriber.WaitFor(1);  // the first message
  dax::basic_string uid;
  uid.assign("track-of-the-benchmark");
  int expected = 1;
  for (auto _ : state) {
    static_cast<IDaxCloudCacheStorageNotifier&>(cache.Server()).NotifyTrackMetadataWritten(uid);
    subscriber.WaitFor(++expected);
  }
  g_cacheBenchNotifyBody = subscriber.LastBody();
  state.counters["body_bytes"] = static_cast<double>(g_cacheBenchNotifyBody.size());
}
BENCHMARK(BM_NotificationToNotify)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PlainPostOfTheNotifyBody(benchmark::State& state) {
  if (g_cacheBenchNotifyBody.empty()) return state.SkipWithError("run after BM_NotificationToNotify");
  PlainHttpBenchServer subscriber(&CacheBenchFile());
  int expected = 0;
  for (auto _ : state) {
    Poco::Net::HTTPClientSession session("127.0.0.1", subscriber.Port());
    session.setKeepAlive(false);
    Poco::Net::HTTPRequest post("NOTIFY", "/", Poco::Net::HTTPMessage::HTTP_1_1);
    post.setContentType("text/xml; charset=\"utf-8\"");
    post.setContentLength(static_cast<std::streamsize>(g_cacheBenchNotifyBody.size()));
    session.sendRequest(post) << g_cacheBenchNotifyBody;
    Poco::Net::HTTPResponse answer;
    session.receiveResponse(answer);
    subscriber.WaitFor(++expected);
  }
  state.counters["body_bytes"] = static_cast<double>(g_cacheBenchNotifyBody.size());
}
BENCHMARK(BM_PlainPostOfTheNotifyBody)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
