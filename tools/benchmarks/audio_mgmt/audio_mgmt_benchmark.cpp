// The audio-management client's latencies against headunit_sim's audio
// management (in this process, on a free port, loopback):
//  - from an outside POST that calls for a decision to the call of the
//    player manager's callable, beside a plain libhoxc subscriber's callback
//    for the same POST;
//  - PostToSourcesURL, beside a plain libhoxc POST of the same body.
// p50 and p99 of each are reported as counters (microseconds).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/JSON/Object.h>
#include <benchmark/benchmark.h>

#include <hoxc/HoxClient.h>
#include <hoxc/HoxClientRequest.h>
#include <hoxc/HoxServerResponse.h>
#include <hoxc/WsClientMessageCallback.h>
#include <hoxc/WsSubscribeClient.h>
#include <zunder/qd_log.h>

#include "DefaultConfig.h"
#include "SimConfig.h"
#include "audio_mgmt/audio_mgmt.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kSource[] = "/api/v1/audiomanagement/sources/07944a49-863c-52db-8c01-0995e3b500be";
const char kConnection[] = "/api/v1/audiomanagement/connections/646fda12-f747-5a7c-afc1-d917b97100be";

// headunit_sim's audio-management server on a free port, for the whole run.
class Service {
 public:
  static Service& instance() {
    static Service service;
    return service;
  }
  uint16_t port() const { return config_->servers().front()->getPort(); }

 private:
  Service() {
    if (std::getenv("AUDIO_MGMT_BENCHMARK_TRACE") == nullptr) qd_log_set_threshold(1000);  // no trace lines in the figures
    config_ = std::make_unique<sim::SimConfig>(sim::SimConfig::serverAlone(sim::defaultConfig(), 49253, 0),
                                               std::string());
    config_->start();
  }
  std::unique_ptr<sim::SimConfig> config_;
};

void Post(ZIB::HoxClient& client, const std::string& uri, const std::string& body) {
  ZIB::HoxClientPostRequest request(uri);
  request.setBody(body, ZIB::HoxClientRequest::MIME_TYPE_JSON);
  ZIB::HoxServerResponse response(request);
  client.send(request, response);
}

// Waits for the next mark made on another thread.
class Signal {
 public:
  void Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    marked_ = false;
  }
  void Mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (marked_) return;
    marked_ = true;
    when_ = Clock::now();
    changed_.notify_all();
  }
  bool Wait(Clock::time_point& when) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return marked_; })) return false;
    when = when_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool marked_ = true;
  Clock::time_point when_;
};

void Percentiles(benchmark::State& state, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&micros](double fraction) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(micros.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// An outside POST stops the connection: the client decides, posts the idle
// source and calls the action "stoped" (so each figure holds one REST post
// of the client as well). The stop's own effect (the source idle and muted)
// asks for nothing, so every POST calls the callable once.
void BM_OutsidePostToCallable(benchmark::State& state) {
  Service& service = Service::instance();
  setenv("AUDIO_MGMT_SERVICE_PORT", std::to_string(service.port()).c_str(), 1);
  Signal called;
  CefRefPtr<audio_mgmt::AudioMGMT> client(new audio_mgmt::AudioMGMT);
  client->audio_handle_response_callback_ = [&called](bool) { called.Mark(); };
  client->audio_action_callback_ = [&called](std::string) { called.Mark(); };
  if (client->Init() != 0) {
    state.SkipWithError("Init failed");
    return;
  }
  // The gate opens once the subscriptions' first data has gone by (the port's
  // subscription client delivers in order, so a new subscription's first
  // data comes after it): the seeded idle, muted source must not ask for the
  // connection in the middle of the measurements.
  {
    auto probe = hox::Message::Create(service.port());
    Signal delivered;
    delivered.Arm();
    probe->message_handler_ = [&delivered](std::string) { delivered.Mark(); };
    probe->Subscribe("/api/v1/audiomanagement/sources");
    Clock::time_point when;
    if (!delivered.Wait(when)) {
      state.SkipWithError("no first data");
      return;
    }
  }
  client->audio_activated_ = true;
  ZIB::HoxClient outside(ZIB::HoxClientConnectOption(service.port(), "127.0.0.1"));
  std::vector<double> micros;
  long round = 0;
  for (auto _ : state) {
    called.Arm();
    const Clock::time_point start = Clock::now();
    Post(outside, kConnection, R"({"status":"stopped","round":)" + std::to_string(++round) + "}");
    Clock::time_point when;
    if (!called.Wait(when)) {
      const audio_mgmt::AudioMGMT::State now = client->GetState();
      static std::string why;
      why = "no callable call in round " + std::to_string(round) + ", connection " +
            std::to_string(now.connection_status) + ", paused " + std::to_string(now.paused_by_audio_mgmt);
      state.SkipWithError(why.c_str());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(when - start).count());
  }
  client = nullptr;
  Percentiles(state, micros);
}
BENCHMARK(BM_OutsidePostToCallable)->UseRealTime()->Iterations(2000);

// The same outside POSTs to a plain libhoxc subscriber of the connection.
struct PlainSubscriber {
  Signal* arrived;
  std::string awaited;
  std::mutex mutex;
  void onData(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage& message) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!awaited.empty() && message.getText().find(awaited) != std::string::npos) arrived->Mark();
  }
  void onOther(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage&) {}
};

void BM_OutsidePostToPlainSubscriber(benchmark::State& state) {
  Service& service = Service::instance();
  Signal arrived;
  PlainSubscriber subscriber{&arrived, std::string(), {}};
  ZIB::WsSubscribeClient ws(ZIB::HoxClientConnectOption(service.port(), "127.0.0.1"));
  ws.subscribe(ZIB::WsSubscribeCondition(kConnection),
               new ZIB::WsClientMessageCallback<PlainSubscriber>(&subscriber, &PlainSubscriber::onData,
                                                                 &PlainSubscriber::onOther, &PlainSubscriber::onOther));
  ZIB::HoxClient outside(ZIB::HoxClientConnectOption(service.port(), "127.0.0.1"));
  std::vector<double> micros;
  long round = 0;
  for (auto _ : state) {
    const std::string value = "r" + std::to_string(++round);
    {
      std::lock_guard<std::mutex> lock(subscriber.mutex);
      subscriber.awaited = "\"round\":\"" + value + "\"";
    }
    arrived.Arm();
    const Clock::time_point start = Clock::now();
    Post(outside, kConnection, R"({"status":"stopped","round":")" + value + "\"}");
    Clock::time_point when;
    if (!arrived.Wait(when)) {
      state.SkipWithError("publication lost");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(when - start).count());
  }
  ws.unsubscribe(kConnection);
  Percentiles(state, micros);
}
BENCHMARK(BM_OutsidePostToPlainSubscriber)->UseRealTime()->Iterations(2000);

void BM_PostToSourcesURL(benchmark::State& state) {
  Service& service = Service::instance();
  setenv("AUDIO_MGMT_SERVICE_PORT", std::to_string(service.port()).c_str(), 1);
  CefRefPtr<audio_mgmt::AudioMGMT> client(new audio_mgmt::AudioMGMT);
  if (client->Init() != 0) {
    state.SkipWithError("Init failed");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (client->PostToSourcesURL("muted") != 0) {
      state.SkipWithError("post refused");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  client = nullptr;
  Percentiles(state, micros);
}
BENCHMARK(BM_PostToSourcesURL)->UseRealTime()->Iterations(3000);

void BM_PlainLibhoxcPost(benchmark::State& state) {
  Service& service = Service::instance();
  ZIB::HoxClient client(ZIB::HoxClientConnectOption(service.port()));
  const std::string body = "{\"playStatus\": \"muted\", \"postIdentifier\":\"zolb" + std::to_string(getpid()) + "\"}";
  std::vector<double> micros;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    Post(client, kSource, body);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Percentiles(state, micros);
}
BENCHMARK(BM_PlainLibhoxcPost)->UseRealTime()->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
