// Side-by-side figures of a running browser_service and a bare Poco
// HTTPServer that serves the very same bytes, in one run:
//   - list GET throughput (16 keep-alive connections on 2 client threads'
//     worth of load), as a share of the bare server's;
//   - REST update -> WebSocket frame latency with 50 element subscribers,
//     and with 1 subscriber while 16 clients read the list;
//   - list publication to 50 list subscribers while instances are created;
//   - read latency of 16 readers of the list, and of one of its elements,
//     with and without 200 instances being created at the same time, their
//     spells alternating;
//   - the service's resident memory after 64 clients read the list at once.
// The latencies are taken the same way from a bare Poco server in the same
// run (it answers the update, then writes a frame of the same size to each
// subscriber from the request thread): the floor the machine allows. The
// two servers' rounds alternate, after untimed rounds of each, so that a
// busy spell of the machine or a first-use cost falls on both alike.
//
//   service_comparison --port=49585 --pid=<browser_service pid> [--seconds=5]
//                      [--only=throughput|update|reading|publication|creation|memory]
//
// --only runs one figure (to profile it); without it, all run in turn.
//
// run_benchmark.sh starts the services, fills the instances resource and
// runs it.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Buffer.h>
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
#include <Poco/Net/WebSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/ThreadPool.h>

namespace {

using Clock = std::chrono::steady_clock;

unsigned short g_port = 49585;
int g_pid = 0;
int g_seconds = 5;
std::string g_only;

bool Runs(const char* figure) { return g_only.empty() || g_only == figure; }

std::string Request(Poco::Net::HTTPClientSession& session, const std::string& method, const std::string& path,
                    const std::string& body = std::string(), std::string* location = nullptr) {
  Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
  request.setKeepAlive(true);
  request.setContentLength(static_cast<std::streamsize>(body.size()));
  session.sendRequest(request) << body;
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  std::string answer;
  Poco::StreamCopier::copyToString(in, answer);
  if (location != nullptr) *location = response.get("Location", "");
  return answer;
}

// The bare server: every request answered with the same bytes.
class FixedHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit FixedHandler(const std::string& body) : body_(body) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    Poco::StreamCopier::copyToString(request.stream(), drained_);
    response.setContentType("application/json");
    response.sendBuffer(body_.data(), body_.size());
  }

 private:
  const std::string& body_;
  std::string drained_;
};

class FixedFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit FixedFactory(const std::string& body) : body_(body) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new FixedHandler(body_);
  }

 private:
  const std::string& body_;
};

// Requests per second of `connections` keep-alive clients reading `path`.
double Throughput(unsigned short port, const std::string& path, int connections) {
  std::atomic<long> done(0);
  std::atomic<bool> stop(false);
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&] {
      Poco::Net::HTTPClientSession session("127.0.0.1", port);
      session.setKeepAlive(true);
      while (!stop) {
        Request(session, "GET", path);
        ++done;
      }
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
  stop = true;
  const long count = done.load();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& client : clients) client.join();
  return static_cast<double>(count) / seconds;
}

// A WebSocket subscriber that notes when frames holding a marker arrive. It
// keeps its last frames, so a marker known only after its frame came (the id
// of an element the list publication announces) is still found.
class Subscriber {
 public:
  // The largest frame a subscriber takes without reallocating (a list of
  // 120 instances is about 57 kB).
  static constexpr std::size_t kLargestFrame = 256 * 1024;

  Subscriber(unsigned short port, const std::string& event) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    socket_ = std::make_unique<Poco::Net::WebSocket>(session, request, response);
    socket_->setReceiveTimeout(Poco::Timespan(0, 200000));
    const std::string message = R"({"type":"subscribe","event":")" + event + R"("})";
    socket_->sendFrame(message.data(), static_cast<int>(message.size()));
    reader_ = std::thread([this] { Read(); });
  }
  ~Subscriber() {
    stop_ = true;
    reader_.join();
  }
  // Waits until a frame containing `marker` arrived (at most 10 s); false
  // if none did, else its arrival time in `arrival`.
  bool WaitFor(const std::string& marker, Clock::time_point* arrival) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_.count(marker) != 0; });
    auto found = arrived_.find(marker);
    if (found == arrived_.end()) return false;
    *arrival = found->second;
    return true;
  }
  void Watch(const std::string& marker) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < std::min(kept_, recent_.size()); ++i) {
      if (Holds(recent_[i].text, marker)) {
        arrived_[marker] = recent_[i].arrival;
        return;
      }
    }
    markers_.push_back(marker);
  }
  // Waits until the newest frame lacks `marker` (at most 10 s): the list
  // after its element was deleted.
  bool WaitWithout(const std::string& marker) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return kept_ != 0 && !Holds(Newest().text, marker); });
  }
  // Waits until some frame arrived (the initial data); false after 10 s.
  bool WaitForAny() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return kept_ != 0; });
  }

 private:
  // Both servers write a data frame's members in name order, so that it
  // ends with its type: a 49 kB list frame is not searched for it (the
  // readers are the benchmark's load, not the figure, and must cost the
  // same for both servers' frames).
  static bool IsData(const char* frame, std::size_t length) {
    static const std::string kEnd = "\"type\":\"data\"}";
    return length >= kEnd.size() && kEnd.compare(0, kEnd.size(), frame + length - kEnd.size(), kEnd.size()) == 0;
  }
  static bool Holds(const std::string& frame, const std::string& marker) {
    return frame.find(marker) != std::string::npos;
  }

  void Read() {
    // Room for the largest frame from the start: Poco grows a buffer to the
    // exact size of each larger frame, and the list frames grow by an
    // element every round (the bare server's do not), so each round's frame
    // would otherwise cost every reader a free and an allocation of the
    // frame's size, with the page faults and TLB flushes that follow.
    Poco::Buffer<char> buffer(kLargestFrame);
    while (!stop_) {
      try {
        int flags = 0;
        buffer.resize(0);
        const int length = socket_->receiveFrame(buffer, flags);
        if (length <= 0) continue;
        const auto now = Clock::now();
        if (!IsData(buffer.begin(), static_cast<std::size_t>(length))) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // The oldest kept frame's text is overwritten in place: a reader
        // allocates and frees nothing once its texts have grown to the
        // frames' size (a 49 kB block freed per frame makes glibc hand pages
        // back to the kernel, and the page faults and TLB flushes that
        // follow weigh on the next frames of every reader). The same holds
        // for the receive buffer above.
        Recent& slot = recent_[next_];
        next_ = (next_ + 1) % recent_.size();
        kept_ = std::min(kept_ + 1, recent_.size());
        slot.arrival = now;
        slot.text.assign(buffer.begin(), static_cast<std::size_t>(length));
        const std::string& frame = slot.text;
        // Only the markers still awaited are looked for: a round's frame
        // costs the reader one search, whichever server sent it.
        for (auto marker = markers_.begin(); marker != markers_.end();) {
          if (Holds(frame, *marker)) {
            arrived_[*marker] = now;
            marker = markers_.erase(marker);
          } else {
            ++marker;
          }
        }
        changed_.notify_all();
      } catch (const Poco::TimeoutException&) {
      } catch (const Poco::Exception&) {
        return;
      }
    }
  }

  std::unique_ptr<Poco::Net::WebSocket> socket_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> markers_;
  std::map<std::string, Clock::time_point> arrived_;
  struct Recent {
    Clock::time_point arrival;
    std::string text;
  };
  const Recent& Newest() const { return recent_[(next_ + recent_.size() - 1) % recent_.size()]; }
  std::array<Recent, 8> recent_;  // the last frames, a ring
  std::size_t next_ = 0;          // the slot the next frame takes
  std::size_t kept_ = 0;          // frames in the ring
};

// Latencies in milliseconds and the rounds in which some subscriber got nothing.
struct Latencies {
  std::vector<double> values;
  int missed = 0;
};

// The nearest-rank percentile: the smallest value that `percent` per cent
// of the values do not exceed (of 100 values, p99 is the second largest).
double Percentile(std::vector<double> values, int percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t rank = (values.size() * static_cast<std::size_t>(percent) + 99) / 100;
  return values[std::max<std::size_t>(rank, 1) - 1];
}

std::string Describe(const Latencies& latencies) {
  char text[128];
  std::snprintf(text, sizeof text, "%.2f ms (p50 %.2f ms%s)", Percentile(latencies.values, 99),
                Percentile(latencies.values, 50),
                latencies.missed == 0 ? "" : (", " + std::to_string(latencies.missed) + " rounds missed").c_str());
  return text;
}

std::vector<std::unique_ptr<Subscriber>> Subscribe(unsigned short port, const std::string& event, int count) {
  std::vector<std::unique_ptr<Subscriber>> watching;
  for (int s = 0; s < count; ++s) watching.push_back(std::make_unique<Subscriber>(port, event));
  for (auto& subscriber : watching) subscriber->WaitForAny();
  return watching;
}

// The time from `start` to the last subscriber's frame holding `marker`.
void Note(std::vector<std::unique_ptr<Subscriber>>& watching, const std::string& marker, Clock::time_point start,
          Latencies& latencies) {
  Clock::time_point last = start;
  for (auto& subscriber : watching) {
    Clock::time_point arrival;
    if (!subscriber->WaitFor(marker, &arrival)) {
      ++latencies.missed;
      return;
    }
    last = std::max(last, arrival);
  }
  latencies.values.push_back(std::chrono::duration<double, std::milli>(last - start).count());
}

// One server's side of a latency figure: its subscribers, the session
// that changes what they watch, and the latencies taken.
struct Side {
  Side(unsigned short port, const std::string& event, int subscribers)
      : watching(Subscribe(port, event, subscribers)), session("127.0.0.1", port) {}
  std::vector<std::unique_ptr<Subscriber>> watching;
  Poco::Net::HTTPClientSession session;
  Latencies latencies;
};

// Runs `rounds` timed rounds of the service and the bare server in turn
// (service, bare, service, ...), after `warmup` untimed rounds of each: the
// two see the machine at nearly the same moments, and neither pays first-use
// costs (buffers, arenas, connections) that the other then finds paid.
template <class Round>
void Alternate(Side& service, Side& bare, int warmup, int rounds, Round round) {
  for (int r = 0; r < warmup + rounds; ++r) {
    for (Side* side : {&service, &bare}) {
      Latencies untimed;
      round(*side, r, r < warmup ? untimed : side->latencies);
    }
  }
}

// Update -> frame latency: the time from sending a POST to the last
// subscriber's frame with the new value.
void UpdateRound(Side& side, const std::string& instance, int value, Latencies& latencies) {
  const std::string text = std::to_string(value);
  const std::string marker = "\"scrollPositionY\":" + text + ",";
  for (auto& subscriber : side.watching) subscriber->Watch(marker);
  const auto start = Clock::now();
  Request(side.session, "POST", instance, "{\"scrollPositionY\":" + text + "}");
  Note(side.watching, marker, start, latencies);
}

// 200 updates with `subscribers` element subscribers on each server.
void UpdateLatency(unsigned short port, unsigned short barePort, const std::string& instance, int subscribers,
                   int base, Latencies& service, Latencies& bare) {
  Side serviceSide(port, instance, subscribers);
  Side bareSide(barePort, instance, subscribers);
  Alternate(serviceSide, bareSide, 10, 200,
            [&](Side& side, int r, Latencies& into) { UpdateRound(side, instance, base + r, into); });
  service = serviceSide.latencies;
  bare = bareSide.latencies;
}

// The same with 1 subscriber while 16 clients read the list without pause.
// The readers load one server at a time, so the two take turns in blocks
// of 50 rounds (after 5 untimed ones each), 200 rounds each in all.
void UpdateLatencyWhileReading(unsigned short port, unsigned short barePort, const std::string& instance,
                               const std::string& list, int base, Latencies& service, Latencies& bare) {
  Side serviceSide(port, instance, 1);
  Side bareSide(barePort, instance, 1);
  int value = base;
  for (int block = 0; block < 8; ++block) {
    Side& side = block % 2 == 0 ? serviceSide : bareSide;
    const unsigned short readPort = block % 2 == 0 ? port : barePort;
    std::atomic<bool> stop(false);
    std::vector<std::thread> readers;
    for (int c = 0; c < 16; ++c) {
      readers.emplace_back([&] {
        Poco::Net::HTTPClientSession reader("127.0.0.1", readPort);
        while (!stop) Request(reader, "GET", list);
      });
    }
    for (int r = 0; r < 55; ++r) {
      Latencies untimed;
      UpdateRound(side, instance, ++value, r < 5 ? untimed : side.latencies);
    }
    stop = true;
    for (auto& reader : readers) reader.join();
  }
  service = serviceSide.latencies;
  bare = bareSide.latencies;
}

// List publication: the time from a POST that creates an element to the
// last of 50 list subscribers' frame naming it, over 100 creations on each
// server: five times 20 (100 -> 120 elements), each 20 deleted again before
// the next, once every subscriber has the list without them. 3 untimed
// creations come first, deleted again the same way. 20 rounds alone make a
// p99 of the slowest one.
void ListPublicationLatency(unsigned short port, unsigned short barePort, const std::string& list,
                            Latencies& service, Latencies& bare) {
  Side serviceSide(port, list, 50);
  Side bareSide(barePort, list, 50);
  std::map<Side*, std::vector<std::string>> created;
  auto deleteCreated = [&](Side& side) {
    std::vector<std::string>& uris = created[&side];
    if (uris.empty()) return;
    for (const std::string& uri : uris) Request(side.session, "DELETE", uri);
    // Deleted newest last: a frame without the newest is the list after them all.
    const std::string newest = uris.back().substr(uris.back().rfind('/') + 1) + "\"";
    for (auto& subscriber : side.watching) subscriber->WaitWithout(newest);
    uris.clear();
  };
  const int warmup = 3;
  const int perSet = 20;
  Alternate(serviceSide, bareSide, warmup, 5 * perSet, [&](Side& side, int r, Latencies& into) {
    if (r >= warmup && (r - warmup) % perSet == 0) deleteCreated(side);
    std::string location;
    const auto start = Clock::now();
    Request(side.session, "POST", list, "{}", &location);
    // The new element's id appears in the list frame that announces it,
    // which may have come before the answer was read. The closing quote
    // keeps "bare1" from matching "bare12".
    const std::string marker = location.substr(location.rfind('/') + 1) + "\"";
    for (auto& subscriber : side.watching) subscriber->Watch(marker);
    Note(side.watching, marker, start, into);
    created[&side].push_back(location);
  });
  deleteCreated(serviceSide);
  deleteCreated(bareSide);
  service = serviceSide.latencies;
  bare = bareSide.latencies;
}

// Reads while instances are created: 16 keep-alive clients read `read` (the
// list, or an element of it) without pause; each read is timed and counted as "quiet" or
// "creating" by the phase it began and ended in (a read that straddles a
// change of phase counts for neither). A round is a quiet spell, 200
// creations by 8 clients at once (25 each), a quiet spell as long as the
// creations took, and the deletion of the 200 (not counted); the first
// quiet spell of a round lasts as long as the previous round's creations.
// Quiet reads thus see the list both before and after the creations, as the
// reads during them see it growing. One untimed round comes first.
struct CreationReads {
  Latencies quiet;
  Latencies creating;
  double creationsPerSecond = 0;
};

CreationReads ReadsDuringCreations(unsigned short port, const std::string& list, const std::string& read,
                                   int rounds) {
  enum Phase { kUncounted, kQuiet, kCreating };
  constexpr int kReaders = 16;
  constexpr int kCreators = 8;
  constexpr int kCreations = 200;
  std::atomic<int> phase(kUncounted);
  std::atomic<bool> stop(false);
  std::vector<Latencies> quiet(kReaders), creating(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      Poco::Net::HTTPClientSession session("127.0.0.1", port);
      session.setKeepAlive(true);
      while (!stop) {
        const int before = phase.load();
        const auto start = Clock::now();
        Request(session, "GET", read);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (phase.load() != before) continue;
        if (before == kQuiet) quiet[r].values.push_back(ms);
        if (before == kCreating) creating[r].values.push_back(ms);
      }
    });
  }
  // Each creator keeps one connection and the URIs it created.
  std::vector<std::unique_ptr<Poco::Net::HTTPClientSession>> creators;
  for (int c = 0; c < kCreators; ++c) {
    creators.push_back(std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", port));
    creators.back()->setKeepAlive(true);
  }
  std::vector<std::vector<std::string>> created(kCreators);
  auto onCreators = [&](const std::function<void(int)>& work) {
    std::vector<std::thread> threads;
    for (int c = 0; c < kCreators; ++c) threads.emplace_back(work, c);
    for (auto& thread : threads) thread.join();
  };
  CreationReads result;
  double creatingSeconds = 0;
  auto spell = std::chrono::milliseconds(200);
  for (int round = 0; round <= rounds; ++round) {
    const bool counted = round > 0;
    phase = counted ? kQuiet : kUncounted;
    std::this_thread::sleep_for(spell);
    phase = counted ? kCreating : kUncounted;
    const auto start = Clock::now();
    onCreators([&](int c) {
      for (int i = 0; i < kCreations / kCreators; ++i) {
        std::string location;
        Request(*creators[c], "POST", list, "{}", &location);
        created[c].push_back(location);
      }
    });
    spell = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (counted) creatingSeconds += std::chrono::duration<double>(spell).count();
    phase = counted ? kQuiet : kUncounted;
    std::this_thread::sleep_for(spell);
    phase = kUncounted;
    onCreators([&](int c) {
      for (const std::string& uri : created[c]) Request(*creators[c], "DELETE", uri);
      created[c].clear();
    });
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  for (int r = 0; r < kReaders; ++r) {
    result.quiet.values.insert(result.quiet.values.end(), quiet[r].values.begin(), quiet[r].values.end());
    result.creating.values.insert(result.creating.values.end(), creating[r].values.begin(),
                                  creating[r].values.end());
  }
  result.creationsPerSecond = creatingSeconds > 0 ? rounds * kCreations / creatingSeconds : 0;
  return result;
}

// The bare side of the latency figures: a Poco HTTPServer whose WebSocket
// clients subscribe to an element or to the list; an update of the element
// or a creation in the list is answered, then a frame of the size the
// service sends is written to each of its subscribers by the request thread.
class BareFanout {
 public:
  BareFanout(const std::string& element, const std::string& list, std::size_t elementSize, const std::string& listBody)
      : element_(element), list_(list), elementSize_(elementSize), listBody_(listBody), pool_(2, 128),
        socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(128);
    params->setKeepAlive(true);
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), pool_, socket_, params);
    server_->start();
  }
  ~BareFanout() {
    stopping_ = true;
    server_->stopAll(true);
    pool_.joinAll();
  }
  unsigned short port() const { return socket_.address().port(); }

 private:
  struct Peer {
    Poco::Net::WebSocket socket;
    bool list;
  };

  class Handler : public Poco::Net::HTTPRequestHandler {
   public:
    explicit Handler(BareFanout& owner) : owner_(owner) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
      owner_.Handle(request, response);
    }

   private:
    BareFanout& owner_;
  };
  class Factory : public Poco::Net::HTTPRequestHandlerFactory {
   public:
    explicit Factory(BareFanout& owner) : owner_(owner) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
      return new Handler(owner_);
    }

   private:
    BareFanout& owner_;
  };

  void Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    if (Poco::icompare(request.get("Upgrade", ""), "websocket") == 0) {
      Serve(request, response);
      return;
    }
    std::string body;
    Poco::StreamCopier::copyToString(request.stream(), body);
    response.setContentType("application/json");
    if (request.getMethod() == "GET") {
      response.sendBuffer(listBody_.data(), listBody_.size());
    } else if (request.getMethod() == "POST" && request.getURI() == list_) {
      const std::string id = "bare" + std::to_string(++created_);
      response.set("Location", list_ + "/" + id);
      response.setStatus(Poco::Net::HTTPResponse::HTTP_CREATED);
      response.sendBuffer("{}", 2);
      // The list with one more element, naming it.
      Publish(true, "{\"data\":" + listBody_.substr(0, listBody_.size() - 1) + ",{\"uri\":\"" + list_ + "/" + id +
                        "\"}],\"event\":\"" + list_ + "\",\"type\":\"data\"}");
    } else if (request.getMethod() == "POST") {
      response.sendBuffer("{\"status\":\"ok\"}", 15);
      std::string data = body;
      data.insert(data.size() - 1, ",\"pad\":\"" + std::string(elementSize_, 'x') + "\"");
      Publish(false, "{\"data\":" + data + ",\"event\":\"" + element_ + "\",\"type\":\"data\"}");
    } else {
      response.setStatus(Poco::Net::HTTPResponse::HTTP_NO_CONTENT);
      response.send();
      // A deletion publishes the list, as the service does.
      Publish(true, "{\"data\":" + listBody_ + ",\"event\":\"" + list_ + "\",\"type\":\"data\"}");
    }
  }

  void Serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    auto peer = std::make_shared<Peer>(Peer{Poco::Net::WebSocket(request, response), false});
    peer->socket.setReceiveTimeout(Poco::Timespan(0, 100000));
    Poco::Buffer<char> buffer(0);
    bool subscribed = false;
    while (!stopping_) {
      try {
        int flags = 0;
        buffer.resize(0);
        const int length = peer->socket.receiveFrame(buffer, flags);
        if (length <= 0) break;
        if (subscribed) continue;
        peer->list = std::string(buffer.begin(), static_cast<std::size_t>(length)).find("\"" + list_ + "\"") !=
                     std::string::npos;
        subscribed = true;
        const std::string initial = "{\"data\":{},\"event\":\"\",\"type\":\"data\"}";
        std::lock_guard<std::mutex> lock(mutex_);
        peer->socket.sendFrame(initial.data(), static_cast<int>(initial.size()));
        peers_.push_back(peer);
      } catch (const Poco::TimeoutException&) {
      } catch (const Poco::Exception&) {
        break;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
  }

  void Publish(bool list, const std::string& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& peer : peers_) {
      if (peer->list != list) continue;
      try {
        peer->socket.sendFrame(frame.data(), static_cast<int>(frame.size()));
      } catch (const Poco::Exception&) {
      }
    }
  }

  const std::string element_;
  const std::string list_;
  const std::size_t elementSize_;
  const std::string listBody_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> created_{0};
  std::mutex mutex_;  // guards peers_ and every send
  std::vector<std::shared_ptr<Peer>> peers_;
  Poco::ThreadPool pool_;
  Poco::Net::ServerSocket socket_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
};

long ResidentKb() {
  std::ifstream status("/proc/" + std::to_string(g_pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--port=", 7) == 0) g_port = static_cast<unsigned short>(std::atoi(argv[i] + 7));
    if (std::strncmp(argv[i], "--pid=", 6) == 0) g_pid = std::atoi(argv[i] + 6);
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) g_seconds = std::atoi(argv[i] + 10);
    if (std::strncmp(argv[i], "--only=", 7) == 0) g_only = argv[i] + 7;
  }
  const std::string list = "/browser/instances";
  Poco::Net::HTTPClientSession session("127.0.0.1", g_port);
  const std::string body = Request(session, "GET", list);
  std::string instance;
  {
    const std::size_t at = body.find("\"uri\":\"/browser/instances/");
    if (at == std::string::npos) {
      std::fprintf(stderr, "no instance in %s\n", list.c_str());
      return 1;
    }
    instance = body.substr(at + 7, body.find('"', at + 7) - at - 7);
  }

  if (Runs("throughput")) {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(32);
    params->setKeepAlive(true);
    Poco::Net::HTTPServer bare(new FixedFactory(body), socket, params);
    bare.start();
    std::printf("list GET of %s: %zu bytes, 16 connections, %d s each\n", list.c_str(), body.size(), g_seconds);
    const double bareRate = Throughput(socket.address().port(), list, 16);
    const double serviceRate = Throughput(g_port, list, 16);
    std::printf("| list GET, requests/s: browser_service | %.0f |\n", serviceRate);
    std::printf("| list GET, requests/s: bare Poco HTTPServer, same bytes | %.0f |\n", bareRate);
    std::printf("| list GET, share of bare Poco | %.2f |\n", serviceRate / bareRate);
    bare.stopAll(true);
  }

  const std::string element = Request(session, "GET", instance);
  BareFanout fanout(instance, list, element.size(), body);
  const unsigned short barePort = fanout.port();
  if (Runs("update")) {
    Latencies update, bareUpdate;
    UpdateLatency(g_port, barePort, instance, 50, 100000, update, bareUpdate);
    std::printf("| REST update -> frame, p99, 50 element subscribers | %s | bare: %s |\n", Describe(update).c_str(),
                Describe(bareUpdate).c_str());
  }
  if (Runs("reading")) {
    Latencies reading, bareReading;
    UpdateLatencyWhileReading(g_port, barePort, instance, list, 200000, reading, bareReading);
    std::printf("| REST update -> frame, p99, 1 subscriber, 16 clients reading the list | %s | bare: %s |\n",
                Describe(reading).c_str(), Describe(bareReading).c_str());
  }
  if (Runs("publication")) {
    Latencies publication, barePublication;
    ListPublicationLatency(g_port, barePort, list, publication, barePublication);
    std::printf(
        "| list publication to 50 list subscribers (100 -> 120 instances), last subscriber p99 | %s | bare: %s |\n",
        Describe(publication).c_str(), Describe(barePublication).c_str());
  }
  if (Runs("creation")) {
    const int rounds = 10;
    // The list, and one instance element, whose read takes the resource's
    // lock every time.
    for (const auto& read : {std::make_pair("list", list), std::make_pair("element", instance)}) {
      const CreationReads reads = ReadsDuringCreations(g_port, list, read.second, rounds);
      std::printf("| %s GET, 16 readers, p99: quiet | %s, %zu reads |\n", read.first, Describe(reads.quiet).c_str(),
                  reads.quiet.values.size());
      std::printf("| %s GET, 16 readers, p99: while 200 instances are created by 8 clients | %s, %zu reads, "
                  "%.0f creations/s |\n",
                  read.first, Describe(reads.creating).c_str(), reads.creating.values.size(),
                  reads.creationsPerSecond);
    }
  }
  if (g_pid != 0 && Runs("memory")) {
    std::vector<std::thread> readers;
    for (int c = 0; c < 64; ++c) {
      readers.emplace_back([&] {
        Poco::Net::HTTPClientSession reader("127.0.0.1", g_port);
        Request(reader, "GET", list);
      });
    }
    for (auto& reader : readers) reader.join();
    std::printf("| resident memory after 64 clients read the list at once | %.1f MB |\n", ResidentKb() / 1024.0);
  }
  return 0;
}
