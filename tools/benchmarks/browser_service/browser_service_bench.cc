// Load client for a running browser_service: throughput of list reads and
// the latency of instance creation, as a peer sees them over REST.
//
//   browser_service_bench [--port=49585] [Google Benchmark flags]
//
// run_benchmark.sh starts the service and the simulated head-unit services,
// fills the instances resource and runs this client.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <benchmark/benchmark.h>

namespace {

unsigned short g_port = 49585;

// One keep-alive connection per benchmark thread.
class Connection {
 public:
  Connection() : session_("localhost", g_port) { session_.setKeepAlive(true); }

  // Sends one request; answers the status and stores the body.
  int Send(const std::string& method, const std::string& path, const std::string& body,
           std::string* answer, std::string* location = nullptr) {
    Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setKeepAlive(true);
    if (!body.empty()) {
      request.setContentType("application/json");
      request.setContentLength(static_cast<std::streamsize>(body.size()));
    }
    std::ostream& out = session_.sendRequest(request);
    if (!body.empty()) out << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session_.receiveResponse(response);
    answer->clear();
    Poco::StreamCopier::copyToString(in, *answer);
    if (location != nullptr && response.has("Location")) *location = response.get("Location");
    return response.getStatus();
  }

 private:
  Poco::Net::HTTPClientSession session_;
};

void Get(benchmark::State& state, const char* path) {
  Connection connection;
  std::string body;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (connection.Send("GET", path, "", &body) != 200) {
      state.SkipWithError("GET failed");
      break;
    }
    bytes += body.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The list the HMI reads: every instance with its references.
void BM_GetInstances(benchmark::State& state) { Get(state, "/browser/instances"); }
// The same server answering a list without elements: the library's cost of a
// request on this service, the base line of the one above.
void BM_GetEmptyList(benchmark::State& state) { Get(state, "/browser/matchlists"); }

// Creation of an instance: memory check, rendering surface at the display
// management, input target at the input service, answer. The deletion that
// keeps the instance count steady is not timed.
void BM_CreateInstance(benchmark::State& state) {
  Connection connection;
  std::string body;
  std::string location;
  for (auto _ : state) {
    if (connection.Send("POST", "/browser/instances", "{}", &body, &location) != 201) {
      state.SkipWithError("POST failed");
      break;
    }
    state.PauseTiming();
    connection.Send("DELETE", location, "", &body);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GetInstances)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_GetEmptyList)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_CreateInstance)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--port=", 7) == 0) g_port = static_cast<unsigned short>(std::atoi(argv[i] + 7));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
