// The simulated audio management in-process: headunit_sim's own audio
// management server (its seeded elements, reactions and control resource of
// failures) on a free port, with its request log.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <hox/HoxServer.h>
#include <hoxc/HoxClient.h>
#include <hoxc/HoxClientRequest.h>
#include <hoxc/HoxServerResponse.h>

#include "DefaultConfig.h"
#include "SimConfig.h"
#include "../wait_until.h"

namespace peer_test {

constexpr char kSource[] = "/api/v1/audiomanagement/sources/07944a49-863c-52db-8c01-0995e3b500be";
constexpr char kConnection[] = "/api/v1/audiomanagement/connections/646fda12-f747-5a7c-afc1-d917b97100be";
constexpr char kUserMute[] = "/api/v1/audiomanagement/connections/646fda12-f747-5a7c-afc1-d917b9710002";

// A free loopback port (nothing listens on it when this returns). It stays
// free until bound only because each test has a network of its own
// (CMakeLists.txt): elsewhere another process could take it meanwhile.
inline uint16_t FreePort() {
  Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
  return probe.address().port();
}

class AudioMgmtSim {
 public:
  // On `port` (0: a free one).
  explicit AudioMgmtSim(uint16_t port = 0) : log_path_(LogPath()) {
    config_ = std::make_unique<sim::SimConfig>(ConfigText(port), log_path_);
    config_->start();
  }
  ~AudioMgmtSim() { config_->stop(); std::remove(log_path_.c_str()); }

  uint16_t port() const { return config_->servers().front()->getPort(); }

  // Every logged request (and subscribe message), oldest first.
  std::vector<Poco::JSON::Object::Ptr> Requests() const {
    std::vector<Poco::JSON::Object::Ptr> lines;
    std::ifstream file(log_path_);
    std::string line;
    while (std::getline(file, line)) {
      if (line.empty()) continue;
      Poco::JSON::Parser parser;
      lines.push_back(parser.parse(line).extract<Poco::JSON::Object::Ptr>());
    }
    return lines;
  }
  // "uri" of the logged entries of `method`, in order.
  std::vector<std::string> Uris(const std::string& method) const {
    std::vector<std::string> uris;
    for (const auto& entry : Requests())
      if (entry->getValue<std::string>("method") == method) uris.push_back(entry->getValue<std::string>("uri"));
    return uris;
  }
  // "body" of the logged requests of `method` on `uri`, in order.
  std::vector<std::string> Bodies(const std::string& method, const std::string& uri) const {
    std::vector<std::string> bodies;
    for (const auto& entry : Requests())
      if (entry->getValue<std::string>("method") == method && entry->getValue<std::string>("uri") == uri)
        bodies.push_back(entry->getValue<std::string>("body"));
    return bodies;
  }

  // One REST exchange as an outside party (curl would do the same).
  ZIB::HoxServerResponse Call(const std::string& method, const std::string& uri,
                              const std::string& body = std::string()) const {
    ZIB::HoxClient client(ZIB::HoxClientConnectOption(port(), "127.0.0.1"));
    ZIB::HoxClientRequest request(method, uri);
    if (!body.empty()) request.setBody(body, ZIB::HoxClientRequest::MIME_TYPE_JSON);
    ZIB::HoxServerResponse response(request);
    client.send(request, response);
    return response;
  }
  // An attribute of an element as the service holds it now.
  std::string Attribute(const std::string& uri, const std::string& name) const {
    return Call("GET", uri).getBodyAsJSON()->getObject("data")->getValue<std::string>(name);
  }
  // Orders the next `count` requests of `method` on `uri` answered with
  // `status` and `body`, or with `close` closed unanswered.
  void OrderFailure(const std::string& method, const std::string& uri, int status, const std::string& body,
                    int count = 1, bool close = false) const {
    Poco::JSON::Object order;
    order.set("method", method);
    order.set("uri", uri);
    order.set("status", status);
    order.set("body", body);
    order.set("count", count);
    order.set("close", close);
    std::ostringstream text;
    order.stringify(text);
    Call("POST", "/headunit_sim/failures", text.str());
  }

 private:
  static std::string LogPath() {
    static int counter = 0;
    return "/tmp/peer_audio_mgmt_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + ".jsonl";
  }
  // The default configuration's audio-management server, on `port`.
  static std::string ConfigText(uint16_t port) {
    return sim::SimConfig::serverAlone(sim::defaultConfig(), 49253, port);
  }

  std::string log_path_;
  std::unique_ptr<sim::SimConfig> config_;
};

}  // namespace peer_test
