// Prefetching and the cache's SOAP actions, each beside a plain baseline in
// one run (docs/track-cache.md, "Figures of prefetching"):
//
// - tracks prefetched per second: 20 files of 4 MB on the origin of
//   tools/cloudcache_origin, one fake provider (a process) with limit 20,
//   timed from the UpdateTrackProvider this program sends to the provider's
//   last OnTrackEvent of a cached track; against one curl fetching the same
//   20 files from the same origin one after another;
// - the round trip of GetTrack and PausePrefetching at p50 and p99 with 1
//   and 8 concurrent clients, against a bare Poco HTTPServer answering an
//   envelope of the same size from memory; both driven by the same client
//   (a new connection per request, as control points make them).
//
//   cloudcache_prefetch_benchmark [--runs 3] [--requests 2000]

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxCloudCacheServer.h"
#include "DaxCloudCacheTrackQueue.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "cloudcache_origin_process.h"
#include "fake_track_provider_process.h"

namespace {

using PrefetchBenchClock = std::chrono::steady_clock;

// Files run from t0 to t20, so 21 exist. t0 is only the track named in UpdateTrackProvider, and
// the 20 counted here are t1 to t20 in the curl baseline.
const int kPrefetchBenchTracks = 20;
// Decimal megabytes, to match the division by 1e6 in the printed rates: 20 * 4,000,000 bytes in 2
// s print as 40.0 MB/s.
const size_t kPrefetchBenchTrackBytes = 4 * 1000 * 1000;
const char kPrefetchBenchServiceType[] = "urn:schemas-example-com:service:CloudCacheService:2";

double SecondsSince(PrefetchBenchClock::time_point start) {
  return std::chrono::duration<double>(PrefetchBenchClock::now() - start).count();
}

// The arguments go in unescaped, so callers pass ready XML elements whose values hold no markup
// characters.
std::string Envelope(const std::string& action, const std::string& arguments) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + " xmlns:u=\"" + kPrefetchBenchServiceType + "\">" + arguments + "</u:" + action +
         "></s:Body></s:Envelope>";
}

/// The one client of every figure: a SOAP POST on a new connection; the
/// status, and the answer's body in *answer when given.
int PostAction(uint16_t port, const std::string& path, const std::string& action, const std::string& arguments,
               std::string* answer = nullptr) {
  // A Poco exception, such as a refused connection or a timeout, becomes status 0. Callers compare
  // with 200 only, so transport errors and refused actions count alike.
  try {
    // The session lives for this one call, so every timing includes setting up the connection.
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(30, 0));
    Poco::Net::HTTPRequest request("POST", path, Poco::Net::HTTPMessage::HTTP_1_1);
    std::string body = Envelope(action, arguments);
    request.setContentType("text/xml; charset=\"utf-8\"");
    request.set("SOAPACTION", std::string("\"") + kPrefetchBenchServiceType + "#" + action + "\"");
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    if (answer) {
      answer->clear();
      Poco::StreamCopier::copyToString(in, *answer);
    } else {
      // The body is read to its end even when nobody wants it, so that a round trip covers the
      // whole answer and not just its headers.
      Poco::NullOutputStream sink;
      Poco::StreamCopier::copyStream(in, sink);
    }
    return static_cast<int>(response.getStatus());
  } catch (const Poco::Exception& e) {
    fprintf(stderr, "%s: %s\n", action.c_str(), e.displayText().c_str());
    return 0;
  }
}

/// The baseline of the round trips: answers every POST with the envelope
/// its SOAPACTION names, from memory.
class BareSoapServer {
 public:
  // Binding to port 0 lets the system choose a free port, which Port() reads back from the socket.
  BareSoapServer(const std::string& get_track, const std::string& pause)
      : m_getTrack(get_track), m_pause(pause), m_socket(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    // The HTTPServer takes over both the parameters and the factory, so neither is deleted here.
    // 16 threads and a queue of 64 are the same figures BenchCache sets for the cache, which keeps
    // the comparison even at 8 clients.
    Poco::Net::HTTPServerParams* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(16);
    params->setMaxQueued(64);
    m_server.reset(new Poco::Net::HTTPServer(new Factory(this), m_socket, params));
    m_server->start();
  }
  // Stops the server and aborts open connections while the strings are still alive, since handlers
  // read them through m_owner.
  ~BareSoapServer() { m_server->stopAll(true); }
  uint16_t Port() const { return m_socket.address().port(); }

 private:
  class Handler : public Poco::Net::HTTPRequestHandler {
   public:
    explicit Handler(const BareSoapServer* owner) : m_owner(owner) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
      // The request is consumed before answering, so the baseline also pays for receiving the
      // envelope.
      Poco::NullOutputStream sink;
      Poco::StreamCopier::copyStream(request.stream(), sink);
      // Only the header decides: a value containing #GetTrack selects that answer, and anything
      // else gets the PausePrefetching one. The path is not looked at, which is why main can post
      // to /ctl.
      const std::string& body =
          request.get("SOAPACTION", "").find("#GetTrack") != std::string::npos ? m_owner->m_getTrack : m_owner->m_pause;
      response.setContentType("text/xml; charset=\"utf-8\"");
      response.setContentLength(static_cast<std::streamsize>(body.size()));
      response.send() << body;
    }

   private:
    const BareSoapServer* m_owner;
  };
  class Factory : public Poco::Net::HTTPRequestHandlerFactory {
   public:
    explicit Factory(const BareSoapServer* owner) : m_owner(owner) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
      // Poco deletes the handler once the request is done, so each request needs a new one.
      return new Handler(m_owner);
    }

   private:
    const BareSoapServer* m_owner;
  };

  // The order of these members matters: the server is declared last and so destroyed first, before
  // the socket and the answers it uses.
  std::string m_getTrack, m_pause;
  Poco::Net::ServerSocket m_socket;
  std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

/// A cache server with its track queue on a fresh folder.
class BenchCache {
 public:
  // A failure leaves m_ready false instead of throwing, so callers must check Ready() before using
  // the port or paths. The destructor runs in either case.
  explicit BenchCache(const std::string& folder) : m_folder(folder) {
    DaxCreateOptions(&m_options);
    // Port 0 again asks for a free port; the actual one is taken from the base URL further down.
    m_options->SetOption(DAXOPTION_CLOUD_SERVER_BASE_URL, "http://127.0.0.1:0");
    m_options->SetOption(DAXOPTION_ENGINE_RESOURCE_FOLDER, CLOUDCACHE_RESOURCE_FOLDER);
    m_options->SetOption("cloudcache.dlna_settings", "threads=16&queue=64");
    m_options->SetOption("cloudcache.max_lookahead", "30");
    m_options->SetOption("cloudcache.prefetch_limit", "3");
    // The folder has to exist before Create gets it, and the && skips Create when mkdir fails.
    m_ready = system(("mkdir -p '" + folder + "'").c_str()) == 0 && m_server.Create(m_options, folder.c_str(), 256) == DAX_OK;
    std::string base = m_server.GetHttpBaseURL();
    if (!m_ready || base.size() < 8) {
      m_ready = false;
      return;
    }
    m_control = base.substr(base.find('/', 7)) + "/ctl/CloudCache";
    // In the same example the last colon before index 21 is at 16; atoi reads from 17 and stops at
    // the slash, giving 4567.
    m_port = static_cast<uint16_t>(atoi(base.c_str() + base.rfind(':', base.find('/', 7)) + 1));
    DaxString url;
    m_ready = m_server.GetServerURL(&url) == DAX_OK;
    if (m_ready) m_url = url.c_str();
  }
  // The server holds a pointer to the queue, so it is shut down first; the options and the folder
  // go after both.
  ~BenchCache() {
    m_server.Delete();
    m_queue.Delete();
    m_options->Release();
    if (system(("rm -rf '" + m_folder + "'").c_str()) != 0) {
    }
  }
  bool Ready() const { return m_ready; }
  uint16_t Port() const { return m_port; }
  const std::string& Control() const { return m_control; }
  const std::string& Url() const { return m_url; }

 private:
  std::string m_folder;
  IDaxOptions* m_options = nullptr;
  // Declared before m_server, whose initializer takes its address.
  DaxCloudCacheTrackQueue m_queue;
  DaxCloudCacheServer m_server{&m_queue};
  bool m_ready = false;
  uint16_t m_port = 0;
  std::string m_control, m_url;
};

/// Tracks of the provider's OnTrackEvent requests with code 3 so far.
size_t CachedTracks(const FakeTrackProvider& provider) {
  // A set, because a track reported twice must count once. The provider's whole request list is
  // scanned again on every call.
  std::set<std::string> tracks;
  for (const auto& r : provider.Requests())
    if (r.action == "OnTrackEvent" && r.Value("Code") == "3") tracks.insert(r.Value("TrackID"));
  return tracks.size();
}

/// Seconds from UpdateTrackProvider to the last track's OnTrackEvent, or a
/// negative number when the run failed.
double PrefetchRun(const std::string& work, const std::vector<std::string>& playlist, int run) {
  // Each run has a folder of its own, cache0, cache1 and so on, so no run finds tracks stored by
  // an earlier one. The cache is declared before the provider and therefore outlives it.
  BenchCache cache(work + "/cache" + std::to_string(run));
  if (!cache.Ready()) return -1;
  FakeTrackProvider provider(playlist, {"--cache", cache.Url(), "--id", "radio"});
  auto registered = [&] {
    for (const std::string& l : provider.OutputLines())
      if (l == "RegisterTrackProvider status 200") return true;
    return false;
  };
  // Waits at most about 500 * 10 ms = 5 s for the provider to register. The check after the loop
  // tells a success from a timeout.
  for (int i = 0; i < 500 && !registered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!registered()) return -1;
  // Registration is over by now, so starting the provider process is not part of the figure, while
  // the UpdateTrackProvider round trip is.
  auto start = PrefetchBenchClock::now();
  if (PostAction(cache.Port(), cache.Control(), "UpdateTrackProvider",
                 "<ProviderID>radio</ProviderID><TrackID>t0</TrackID><CacheUID>t0</CacheUID>"
                 "<CacheInfo>online,60,20</CacheInfo>") != 200)
    return -1;
  // Polling every 5 ms can add about that much to the result, little beside transfers of 80 MB.
  while (CachedTracks(provider) < static_cast<size_t>(kPrefetchBenchTracks)) {
    // A run that never completes is given up after 300 s; main then ends the program with an
    // error.
    if (SecondsSince(start) > 300) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return SecondsSince(start);
}

// Takes a copy, so sorting leaves the caller's order alone. An even count yields the upper middle
// value: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct RoundTrips {
  double p50_us = 0, p99_us = 0;
  // Requests whose status was not 200. Their times still enter the percentiles, so figures with
  // failures need care.
  int failed = 0;
};

/// requests round trips of one action spread over clients threads.
RoundTrips Measure(uint16_t port, const std::string& path, const std::string& action, const std::string& arguments,
                   int clients, int requests) {
  // Each thread writes only to its own slot of the two vectors, which are sized beforehand, so no
  // lock is needed; the slots are merged after the joins.
  std::vector<std::vector<double>> times(static_cast<size_t>(clients));
  std::vector<int> failed(static_cast<size_t>(clients), 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      // Integer division drops the remainder: 2000 requests over 8 clients make 250 each, and 2001
      // would also make 2000 in total.
      for (int i = 0; i < requests / clients; ++i) {
        auto start = PrefetchBenchClock::now();
        if (PostAction(port, path, action, arguments) != 200) ++failed[static_cast<size_t>(c)];
        times[static_cast<size_t>(c)].push_back(SecondsSince(start) * 1e6);
      }
    });
  for (std::thread& t : threads) t.join();
  std::vector<double> all;
  RoundTrips r;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), times[static_cast<size_t>(c)].begin(), times[static_cast<size_t>(c)].end());
    r.failed += failed[static_cast<size_t>(c)];
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    r.p50_us = all[all.size() / 2];
    // For 2000 sorted samples the index is 2000 * 99 / 100 = 1980, and the median's is 1000. The
    // min keeps the index inside the vector.
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3, requests = 2000;
  // Options are read in pairs; unknown names and a trailing option without a value are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    // atoi returns 0 for text that is no number, so the lower bounds keep at least one run for the
    // medians and, with 8 requests, at least one per client.
    if (a == "--runs") runs = std::max(1, atoi(argv[i + 1]));
    else if (a == "--requests") requests = std::max(8, atoi(argv[i + 1]));
  }
  const DaxPluginModule* module = nullptr;
  if (DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module) || DaxPluginHost::Load(DAX_NET_MODULE, &module)) {
    fprintf(stderr, "cannot load the engine's modules\n");
    return 1;
  }
  // A writable array, since mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/cloudcache_prefetch_bench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string work = pattern;
  const std::string origin_dir = work + "/origin";
  std::string files;
  for (int i = 0; i <= kPrefetchBenchTracks; ++i) files += " t" + std::to_string(i) + ".mp3";
  // Random bytes make the files differ from each other and leave nothing to compress.
  if (system(("mkdir -p " + origin_dir + " && cd " + origin_dir + " && for f in" + files + "; do head -c " +
              std::to_string(kPrefetchBenchTrackBytes) + " /dev/urandom > $f; done")
                 .c_str()) != 0)
    return 1;
  CloudcacheOrigin origin(origin_dir);
  if (!origin.ready()) return 1;
  std::vector<std::string> playlist;
  std::string curl = "curl -s -f";
  for (int i = 0; i <= kPrefetchBenchTracks; ++i) {
    std::string t = "t" + std::to_string(i);
    playlist.push_back(t + " " + t + " " + origin.Url("/" + t + ".mp3") + " online,60 1");
    // t0 is left out so that curl fetches 20 files. Each URL needs its own -o, and a single
    // process takes them in order.
    if (i > 0) curl += " -o /dev/null '" + origin.Url("/" + t + ".mp3") + "'";
  }

  printf("prefetch: %d tracks of %zu bytes, %d runs (median)\n", kPrefetchBenchTracks, kPrefetchBenchTrackBytes, runs);
  std::vector<double> prefetch, plain;
  // Cache and curl take turns within each run, so a slow drift of the machine affects both
  // medians.
  for (int run = 0; run < runs; ++run) {
    double s = PrefetchRun(work, playlist, run);
    if (s < 0) {
      fprintf(stderr, "prefetch run %d failed\n", run);
      return 1;
    }
    prefetch.push_back(s);
    auto start = PrefetchBenchClock::now();
    if (system(curl.c_str()) != 0) {
      fprintf(stderr, "curl failed\n");
      return 1;
    }
    plain.push_back(SecondsSince(start));
  }
  double p = Median(prefetch), c = Median(plain);
  printf("  prefetched through the cache: %.2f s, %.2f tracks/s, %.1f MB/s\n", p, kPrefetchBenchTracks / p,
         kPrefetchBenchTracks * kPrefetchBenchTrackBytes / p / 1e6);
  printf("  curl, one after another:      %.2f s, %.2f tracks/s, %.1f MB/s\n", c, kPrefetchBenchTracks / c,
         kPrefetchBenchTracks * kPrefetchBenchTrackBytes / c / 1e6);

  // A separate cache with no provider attached, so that prefetching does not disturb the SOAP
  // timings.
  BenchCache cache(work + "/soap");
  if (!cache.Ready()) return 1;
  const std::string upsert_args = "<AdapterID>bench</AdapterID><CacheUID>t1</CacheUID><RemoteURL>" +
                                  origin.Url("/t1.mp3") +
                                  "</RemoteURL><CacheInfo>online,60</CacheInfo><ServiceID>svc</ServiceID>"
                                  "<UserID>bench</UserID>";
  const std::string get_args = "<AdapterID>bench</AdapterID><CacheUID>t1</CacheUID>";
  const std::string pause_args = "<Pause>0</Pause>";
  std::string get_answer, pause_answer;
  // The order counts: UpsertTrack stores t1 before GetTrack asks for it. The two answers kept here
  // become the bare server's bodies, which makes the sizes equal.
  if (PostAction(cache.Port(), cache.Control(), "UpsertTrack", upsert_args) != 200 ||
      PostAction(cache.Port(), cache.Control(), "GetTrack", get_args, &get_answer) != 200 ||
      PostAction(cache.Port(), cache.Control(), "PausePrefetching", pause_args, &pause_answer) != 200) {
    fprintf(stderr, "the cache's actions failed\n");
    return 1;
  }
  BareSoapServer bare(get_answer, pause_answer);
  printf("SOAP round trips, %d requests each, new connection per request (GetTrack answer %zu bytes, "
         "PausePrefetching %zu)\n",
         requests, get_answer.size(), pause_answer.size());
  printf("  %-17s %7s  %20s  %20s\n", "action", "clients", "cache p50 / p99 us", "bare Poco p50 / p99 us");
  for (const char* action : {"GetTrack", "PausePrefetching"}) {
    const std::string& args = std::string(action) == "GetTrack" ? get_args : pause_args;
    for (int clients : {1, 8}) {
      // The two servers are measured one after the other, never at once, so they do not compete
      // for the processor.
      RoundTrips on_cache = Measure(cache.Port(), cache.Control(), action, args, clients, requests);
      RoundTrips on_bare = Measure(bare.Port(), "/ctl", action, args, clients, requests);
      printf("  %-17s %7d  %9.0f / %8.0f  %9.0f / %8.0f%s\n", action, clients, on_cache.p50_us, on_cache.p99_us,
             on_bare.p50_us, on_bare.p99_us, on_cache.failed || on_bare.failed ? "  (failures)" : "");
    }
  }
  if (system(("rm -rf '" + work + "'").c_str()) != 0) {
  }
  return 0;
}
