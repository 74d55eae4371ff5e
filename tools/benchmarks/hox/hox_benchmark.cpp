// Requests per second of GET on a list of 100 elements, and the latency of a
// publication from a REST update to a subscriber, for the hox server; the
// same client against a plain Poco HTTPServer answering a fixed body of the
// same size gives the baseline of the machine and of Poco itself.
#include "RequestLog.h"
#include "SimResource.h"

#include <hox/HoxRequest.h>
#include <hox/HoxResponse.h>
#include <hox/HoxServer.h>
#include <hox/WsService.h>
#include <hoxc/HoxClient.h>
#include <hoxc/HoxClientRequest.h>
#include <hoxc/HoxServerResponse.h>
#include <hoxc/WsClientMessageCallback.h>
#include <hoxc/WsSubscribeClient.h>
#include <zunder/qd_log.h>

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace {

// The hox server with 100 elements in "/bench/items".
class HoxFixture {
 public:
  // Builds the server at the first call and hands the same one to later callers. C++ lets one
  // thread initialise a local static while others wait, so the four-thread run cannot start two
  // servers.
  static HoxFixture& instance() {
    static HoxFixture fixture;
    return fixture;
  }
  Poco::UInt16 port() const { return _server->getPort(); }
  std::string elementURI() const { return _element; }
  std::string listBody() const { return _listBody; }
  sim::SimResource* items() const { return _items; }

 private:
  // The elements are seeded before the server starts, and the list is fetched last because that
  // GET needs a running server.
  HoxFixture() : _log(std::string()) {
    _server = std::make_unique<ZIB::HoxServer>("bench", 0);
    auto* service = new ZIB::WsService("bench", nullptr);
    _server->addService(service);
    auto* items = new sim::SimResource("items", service, 0, _log, nullptr);
    service->addResource(items);
    _items = items;
    for (int i = 0; i < 100; ++i) {
      Poco::JSON::Object attributes;
      attributes.set("name", "element" + std::to_string(i));
      attributes.set("state", "ENTERTAINMENTSOURCE_INACTIVE");
      attributes.set("width", 1560);
      attributes.set("height", 700);
      sim::SimElement* element = items->seed(attributes);
      // Only the first URI is kept, as the latency benchmark subscribes and posts to a single
      // element.
      if (i == 0) _element = element->getURI();
    }
    _server->start();
    // The list is fetched once through the real client, so the plain server later answers with the
    // text hox sent at start-up, whatever updates do to the elements afterwards.
    ZIB::HoxClient client(ZIB::HoxClientConnectOption(port(), "127.0.0.1"));
    ZIB::HoxClientGetRequest request("/bench/items");
    ZIB::HoxServerResponse response(request);
    client.send(request, response);
    _listBody = response.getBody();
  }

  sim::RequestLog _log;
  std::unique_ptr<ZIB::HoxServer> _server;
  std::string _element;
  std::string _listBody;
  sim::SimResource* _items = nullptr;
};

// A plain Poco HTTPServer that answers every request with one fixed body.
class FixedBodyHandler : public Poco::Net::HTTPRequestHandler {
 public:
  // Keeps a reference, not a copy, so the string must outlive the handler. It is PlainFixture's
  // _body, declared ahead of _server and therefore destroyed after it.
  explicit FixedBodyHandler(const std::string& body) : _body(body) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    std::string ignored;
    // Reads the request body to its end, since bytes left on a kept-alive connection would be
    // taken for the start of the next request. This matters for the POST benchmark; a GET brings
    // no body.
    Poco::StreamCopier::copyToString(request.stream(), ignored);
    response.setContentType("application/json");
    // Set before send(), which writes the header. Knowing the length, the client finds the end of
    // the body without the connection being closed.
    response.setContentLength(static_cast<std::streamsize>(_body.size()));
    response.send() << _body;
  }

 private:
  const std::string& _body;
};

class FixedBodyFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit FixedBodyFactory(const std::string& body) : _body(body) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new FixedBodyHandler(_body);
  }

 private:
  const std::string& _body;
};

class PlainFixture {
 public:
  static PlainFixture& instance() {
    static PlainFixture fixture;
    return fixture;
  }
  Poco::UInt16 port() const { return _socket.address().port(); }

 private:
  // Asking for the list body builds HoxFixture first, so the hox server is also up while this one
  // is measured. Port 0 lets the system pick a free port, which port() reads back from the socket.
  PlainFixture() : _body(HoxFixture::instance().listBody()), _socket(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(16);
    params->setKeepAlive(true);
    // Zero means no limit in Poco: the server does not end a connection after some number of
    // requests, which would add reconnects to the figures.
    params->setMaxKeepAliveRequests(0);
    _server = std::make_unique<Poco::Net::HTTPServer>(new FixedBodyFactory(_body), _socket, params);
    _server->start();
  }

  std::string _body;
  Poco::Net::ServerSocket _socket;
  std::unique_ptr<Poco::Net::HTTPServer> _server;
};

void getLoop(benchmark::State& state, Poco::UInt16 port, const std::string& uri) {
  // Each benchmark thread makes its own client before the loop; request and response are built
  // anew at each pass and count in the time, for both servers alike.
  ZIB::HoxClient client(ZIB::HoxClientConnectOption(port, "127.0.0.1"));
  std::size_t bytes = 0;
  for (auto _ : state) {
    ZIB::HoxClientGetRequest request(uri);
    ZIB::HoxServerResponse response(request);
    client.send(request, response);
    if (response.getStatus() != 200) state.SkipWithError("GET failed");
    bytes += response.getBody().size();
  }
  // The library adds up the figures of the threads, so a run with four reports their joint rate.
  // Bytes are those of the bodies, without headers.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_HoxGetList100(benchmark::State& state) {
  getLoop(state, HoxFixture::instance().port(), "/bench/items");
}
BENCHMARK(BM_HoxGetList100)->Threads(1)->Threads(4)->UseRealTime();

// The same answer without the network: what the resource and the JSON
// writing cost on their own.
void BM_HoxListAnswerInProcess(benchmark::State& state) {
  HoxFixture& fixture = HoxFixture::instance();
  std::size_t bytes = 0;
  for (auto _ : state) {
    ZIB::HoxRequest request("GET", "/bench/items");
    ZIB::HoxResponse response(request.getQueryOption());
    // Calls the resource directly on the benchmark's thread, with no client or socket between, so
    // the body size matches what a GET of the list would carry while the transport costs nothing.
    fixture.items()->onReadElementList(request, response);
    bytes += response.getBody().size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_HoxListAnswerInProcess);

void BM_PlainPocoGetFixedBody(benchmark::State& state) {
  // The port is asked for before getLoop runs, which keeps the building of the fixtures out of the
  // timed loop. The URI makes no difference to this server.
  getLoop(state, PlainFixture::instance().port(), "/bench/items");
}
BENCHMARK(BM_PlainPocoGetFixedBody)->Threads(1)->Threads(4)->UseRealTime();

// Notes when a data message with the awaited value arrives.
struct Arrivals {
  // Guards awaited, seen and when, which the benchmark and the message callback both touch.
  std::mutex mutex;
  std::condition_variable arrived;
  std::string awaited;
  bool seen = false;
  std::chrono::steady_clock::time_point when;
  void onData(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage& message) {
    std::lock_guard<std::mutex> lock(mutex);
    // An empty string is found in any text, so without the first test a message arriving before
    // the first update would count. The closing quote in awaited keeps "v1" from matching a
    // publication of "v10".
    if (!awaited.empty() && message.getText().find(awaited) != std::string::npos) {
      seen = true;
      // Stamped here and not in the waiting thread, so the time that thread needs to wake up stays
      // out of publish_us.
      when = std::chrono::steady_clock::now();
      arrived.notify_all();
    }
  }
  void onOther(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage&) {}
};

// Time from sending a REST update until a subscriber of the element has the
// publication ("publish_us"), and the REST round trip alone ("rest_us").
void BM_HoxPublicationLatency(benchmark::State& state) {
  HoxFixture& fixture = HoxFixture::instance();
  ZIB::HoxClient client(ZIB::HoxClientConnectOption(fixture.port(), "127.0.0.1"));
  ZIB::WsSubscribeClient subscriber(ZIB::HoxClientConnectOption(fixture.port(), "127.0.0.1"));
  Arrivals arrivals;
  // The callback holds the address of the local arrivals, which is destroyed before subscriber
  // because it is declared after it; hence the unsubscribe after the loop, which a lost
  // publication reaches too, through break.
  subscriber.subscribe(ZIB::WsSubscribeCondition(fixture.elementURI()),
                       new ZIB::WsClientMessageCallback<Arrivals>(&arrivals, &Arrivals::onData, &Arrivals::onOther,
                                                                  &Arrivals::onOther));
  double publishMicros = 0;
  double restMicros = 0;
  long counter = 0;
  for (auto _ : state) {
    const std::string value = "v" + std::to_string(++counter);
    {
      // Armed before the request goes out, because the publication can arrive before the REST
      // answer does. A new value in each pass keeps a late message of the previous one from
      // matching.
      std::lock_guard<std::mutex> lock(arrivals.mutex);
      arrivals.awaited = "\"bench\":\"" + value + "\"";
      arrivals.seen = false;
    }
    ZIB::HoxClientPostRequest request(fixture.elementURI());
    request.setBody("{\"bench\":\"" + value + "\"}", ZIB::HoxClientRequest::MIME_TYPE_JSON);
    ZIB::HoxServerResponse response(request);
    const auto start = std::chrono::steady_clock::now();
    client.send(request, response);
    const auto answered = std::chrono::steady_clock::now();
    // Locked only after send() has returned, so onData can run during the request. If the
    // publication is already there, the predicate is true at once and nothing waits.
    std::unique_lock<std::mutex> lock(arrivals.mutex);
    if (!arrivals.arrived.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals.seen; })) {
      state.SkipWithError("publication lost");
      break;
    }
    // Both spans begin at the same start, so they overlap and must not be added: a publication
    // seen after 250 us and an answer after 300 us give 250 and 300.
    publishMicros += std::chrono::duration<double, std::micro>(arrivals.when - start).count();
    restMicros += std::chrono::duration<double, std::micro>(answered - start).count();
  }
  subscriber.unsubscribe(fixture.elementURI());
  state.counters["publish_us"] = benchmark::Counter(publishMicros / static_cast<double>(state.iterations()));
  state.counters["rest_us"] = benchmark::Counter(restMicros / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HoxPublicationLatency)->UseRealTime();

// The REST round trip of a POST against the plain Poco server: the floor of
// rest_us above.
void BM_PlainPocoPostRoundTrip(benchmark::State& state) {
  ZIB::HoxClient client(ZIB::HoxClientConnectOption(PlainFixture::instance().port(), "127.0.0.1"));
  for (auto _ : state) {
    // The path names no real element, as the plain server answers any request with the fixed list
    // body; receiving that whole body is part of this round trip.
    ZIB::HoxClientPostRequest request("/bench/items/x");
    request.setBody("{\"bench\":\"v\"}", ZIB::HoxClientRequest::MIME_TYPE_JSON);
    ZIB::HoxServerResponse response(request);
    client.send(request, response);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainPocoPostRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Per-request trace lines would measure the terminal, not the server.
  qd_log_set_threshold(QD_LOG_LEVEL_ERROR);
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the options it knows, so what remains is unknown and ends the program
  // before a fixture is built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
