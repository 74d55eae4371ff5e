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
  corpus.alphabet = std::string("\x00\x01\x02\x03\x05\x06\x07\x08\x0b\x0c\x21\x23\x25\x2c\x2d\x30\x31\x33\x36\x55\xb8\xb9\xff", 23);
  corpus.rounds = 20000;
  return corpus;
}
