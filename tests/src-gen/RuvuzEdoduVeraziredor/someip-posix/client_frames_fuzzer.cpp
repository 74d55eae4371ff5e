// Fuzz target: the frames the SOME/IP daemon sends an application, as the
// application's client manager reads them from its daemon connection
// (`SomeIpClientManager`, polling mode): answers, subscription states,
// service updates and SOME/IP messages, for a GNSS proxy binding that holds
// client id 0x0101 on instance 1 and for nobody. The input is a sequence of
// frames, each a big-endian 16-bit length and that many bytes.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ara/com/configuration/configuration.h"
#include "ara/com/internal/someip_binding/someip_client_manager.h"
#include "ara/log/logging.h"
#include "drn/services/gnss/gnss_proxy_someip_binding.h"
#include "drn/services/gnss/gnss_resource_manager.h"
#include "fuzz/fuzz_target.h"

namespace {

using ara::com::internal::someip_binding::SomeIpClientManager;
using Binding = drn::services::gnss::internal::someip_binding::GNSSProxySomeIpBinding;

// The daemon's end of the application's connection, and the application.
struct Rig {
  int daemon = -1;
  std::unique_ptr<ara::com::configuration::Configuration> configuration;
  std::unique_ptr<SomeIpClientManager> manager;
  std::unique_ptr<drn::services::gnss::resources::GNSSResourceManager> resources;
  std::shared_ptr<Binding> binding;
};

void Send(int fd, const std::uint8_t* frame, std::size_t size) { ::send(fd, frame, size, MSG_NOSIGNAL); }

Rig& TheRig() {
  static Rig* rig = [] {
    auto* made = new Rig;
    char folder[] = "/tmp/someip_client_frames_XXXXXX";
    if (mkdtemp(folder) == nullptr) abort();
    // Polling, so that every frame is handled on this thread before the
    // input ends.
    const std::string file = std::string(folder) + "/application.json";
    FILE* json = std::fopen(file.c_str(), "w");
    if (json == nullptr) abort();
    std::fprintf(json, "{\"processing_mode\": \"polling\", \"someipd\": {\"ipc_domain\": \"%s/someipd\"}}", folder);
    std::fclose(json);
    made->configuration.reset(
        new ara::com::configuration::Configuration(ara::com::configuration::Configuration::FromFile(file)));
    const std::string path = made->configuration->GetSomeIpdSocketPath();
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0)
      abort();
    made->manager.reset(new SomeIpClientManager(*made->configuration));
    if (!made->manager->Connect()) abort();
    made->daemon = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    // The binding asks for a client id (sequence 1) and polls for the
    // answer, which is waiting already.
    const std::uint8_t answer[] = {2, 0, 0, 0, 1, 0, 0, 0, 0, 0x01, 0x01};
    Send(made->daemon, answer, sizeof answer);
    made->resources.reset(new drn::services::gnss::resources::GNSSResourceManager());
    made->binding = std::make_shared<Binding>(1, *made->manager, made->resources->GetProxyResourceManager());
    if (made->binding->GetClientId() != 0x0101) abort();
    return made;
  }();
  return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The error lines are still built, but not written out.
  static const bool quiet = [] {
    ara::log::SetCaptureHook([](const std::string&, ara::log::LogLevel, const std::string&) {});
    return true;
  }();
  (void)quiet;
  Rig& rig = TheRig();
  int frames = 0;
  for (std::size_t at = 0; at + 2 <= size && frames < 64; ++frames) {
    std::size_t length = static_cast<std::size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    if (length > size - at) length = size - at;
    // An empty frame would read as the daemon's end of the connection.
    if (length > 0) Send(rig.daemon, data + at, length);
    else --frames;
    at += length;
  }
  // Each call takes one waiting frame; one more finds none.
  for (int i = 0; i <= frames; ++i) rig.manager->ProcessNextPacket();
  return 0;
}

namespace headunit {
namespace fuzz {

Corpus ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x04\x07\x08\x09\x10\x40\x60\x1C\x80\x81\xFF", 14);
  corpus.rounds = 20000;
  return corpus;
}

}  // namespace fuzz
}  // namespace headunit
