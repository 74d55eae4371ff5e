// Fuzz target of the service's kernel IPC input: the first byte picks the
// sender (HMI, device-connection manager, Bluetooth, CAN, diagnosis,
// shared-memory notification, an unknown id), so every peer's receive
// handler is reached; the rest is the packet, held
// in a buffer of exactly its size so that any read past it is caught. The
// service is wired as at start-up, on a scripted phone, without a broker
// (its sends are dropped), its waits divided by a million.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zunder/qd_log.h>

#include "MLCoreEventCallback.h"
#include "MLCoreManager.h"
#include "MLHMI_Factory.h"
#include "MLNotiListener.h"
#include "MirrorLinkIPCService.h"
#include "MlIPCHOX.h"
#include "fuzz/fuzz_target.h"

namespace {

MirrorLinkIPCService* Service() {
  static MirrorLinkIPCService* service = [] {
    setenv("MIRRORLINK_TIME_SCALE", "1000000", 1);
    setenv("ML_CORE_RECORD", "/dev/null", 1);
    setenv("KIPC_BROKER_SOCKET", "/nonexistent/kipc_fuzz.sock", 1);
    setenv("HEADUNIT_FS_ROOT", "/tmp/ml_ipc_fuzz", 1);  // the replay runs in a namespace
    qd_log_set_threshold(1000);
    auto* core = new MlCore(new MLCoreEventCallback());
    MLCoreManager* manager = MLCoreManager::getInstance();
    manager->setCore(core);
    manager->setNoti(core->getNotificationService(new MLNotiListener()));
    auto* ipc = new MirrorLinkIPCService(MirrorLinkIPCService::kOwnId);
    ipc->create_service_module(manager);
    return ipc;
  }();
  return service;
}

const unsigned long kSenders[] = {MirrorLinkIPCService::kHmi,  MirrorLinkIPCService::kHmi,
                                  MirrorLinkIPCService::kDCManager, MirrorLinkIPCService::kBluetooth,
                                  MirrorLinkIPCService::kCan,  MirrorLinkIPCService::kDiag,
                                  MirrorLinkIPCService::kShmNotification, 0x2000};

std::string Message(uint32_t id, const std::string& body) {
  std::string text(1, '\0');  // the HMI
  for (int i = 0; i < 4; ++i) text += static_cast<char>(id >> (8 * i));
  return text + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MirrorLinkIPCService* service = Service();
  if (size == 0) return 0;
  unsigned long sender = kSenders[data[0] % (sizeof kSenders / sizeof kSenders[0])];
  std::vector<char> packet(data + 1, data + size);
  // A null-data packet and an empty one as the loop could hand them over.
  char* bytes = packet.empty() ? nullptr : packet.data();
  service->event_handler(sender, static_cast<unsigned int>(packet.size()), bytes);
  MLHMI_Factory::get_instance()->receive_message(bytes, static_cast<unsigned int>(packet.size()));
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  std::string capabilities(136, '\0');
  capabilities[24] = 1;
  std::string touch(184, '\0');
  touch[80] = 2;
  touch[124] = 3;
  corpus.seeds = {
      Message(3, std::string("\x0e\0\0\0\0\0\0\0", 8)),
      Message(6, std::string(92, '\x01')),
      Message(7, std::string("\x02\x01\x00", 3)),
      Message(8, std::string("\x01\x00\x00", 3)),
      Message(12, touch),
      Message(23, std::string("\x02\0\0\0", 4)),
      Message(33, "77"),
      Message(35, std::string("\0\0\0\0\x02\0\0\0", 8)),
      Message(37, std::string(1, '\x02')),
      Message(301, std::string("\x10\0\0\0\x01\0\0\0", 8)),
      Message(304, capabilities),
      Message(307, std::string("\x00\x1a\0\0", 4)),
      Message(310, std::string("\x00\x1a\0\0", 4)),
      Message(312, std::string(1, '\x01')),
      std::string("\x06") + "/data/sharedmemory/shm_mirror_link_ro",
      // The device-connection manager: connect ("lo", "nx0"), disconnect,
      // the head unit's Bluetooth address.
      std::string("\x02\xb8\x0b\0\0ABCDEFGH1234lo\0\0\0\0\0\0" "127.0.0.1\0\0\0\0\0\0\0", 41),
      std::string("\x02\xb8\x0b\0\0ABCDEFGH1234nx0\0\0\0\0\0" "10.0.0.1\0\0\0\0\0\0\0\0", 41),
      std::string("\x02\xb9\x0b\0\0ABCDEFGH\x06\0\0\0", 17),
      std::string("\x02\x3f\x08\0\0" "00:1A:7D:DA:71:13", 22),
      // Bluetooth: hands-free entries, connection state.
      std::string("\x03\x01\0\0\0\x02" "ABCDEF\x01" "ABCDEF\x00", 20),
      std::string("\x03\x3a\x08\0\0\x01\0\0\0\x01\0\0\0", 13),
      // CAN day/night, diagnosis adaptation, coding and data set.
      std::string("\x04\0\0\0\0\0\0\x05\xf0\x03\x01", 11),
      std::string("\x05\0\0\0\x05\x55\0\x01\x09", 9),
      std::string("\x05\0\0\0\x06\x00\x35\0\0\0\0\0", 12),
      std::string("\x05\0\0\0\x72\x0d", 6) + std::string(22, '\0') + std::string("\x41\x05", 2),
      std::string("\x02\xb8\x0b\0\0"),
  };
  corpus.alphabet = std::string("\x00\x01\x02\x03\x05\x06\x07\x08\x0b\x0c\x21\x23\x25\x2c\x2d\x30\x31\x33\x36\x55\xb8\xb9\xff", 23);
  corpus.rounds = 20000;
  return corpus;
}
