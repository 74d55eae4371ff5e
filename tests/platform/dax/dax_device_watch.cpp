// The engine's device manager as a program: watches Apple USB devices,
// creates a test device object per port through the device registry, opens
// the port's transport on arrival and sends one version probe, and reports
// everything as JSON lines until its standard input ends.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "DaxAppleDeviceManager.h"
#include "DaxClassFactory.h"
#include "DaxDeviceClass.h"
#include "DaxTransport.h"

namespace {

// Reports from main, the manager's callback and the device objects all pass through Print, one
// JSON object per line. main registers CreateWatched under the class name it then hands to the
// manager, so a port's device object is a WatchedDevice. OnDevice probes a port only when its
// arrival came with a device.
std::mutex g_print_mutex;

// The lock keeps lines whole when callers on different threads print; the flush makes each line
// reach a piped reader at once.
void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print_mutex);
  printf("%s\n", line.c_str());
  fflush(stdout);
}

/// The device object of a port: reports its creation and deletion.
class WatchedDevice final : public DaxDeviceClass {
 public:
  const char* GetClassName() override { return "DaxWatchedDevice"; }
  // Printed before the base class runs, so the line appears even when creation then fails.
  VelmoraError Create(DaxClassAttributes& attributes) override {
    Print(std::string("{\"created\":\"") + (attributes.url ? attributes.url : "") + "\"}");
    return DaxDeviceClass::Create(attributes);
  }
  VelmoraError Delete() override {
    Print(std::string("{\"deleted\":\"") + DeviceUrl().c_str() + "\"}");
    return DaxDeviceClass::Delete();
  }
};

// The local reference keeps the object alive through Create and QueryInterface. After Release only
// the caller's reference remains, or, on failure, none and the object goes.
VelmoraError CreateWatched(void** out, DaxClassAttributes& attributes) {
  WatchedDevice* device = new WatchedDevice;
  device->AddRef();
  VelmoraError err = device->Create(attributes);
  if (err == DAX_OK) err = device->QueryInterface(out, attributes.iid);
  device->Release();
  return err;
}

void Probe(const char* url) {
  ctli_create_params params = {url, "", nullptr, nullptr, 0};
  DaxTransportFactory factory;
  DaxTransport* transport = nullptr;
  VelmoraError err = factory.CreateTransport(&params, "", "", &transport);
  std::string answer;
  if (err == DAX_OK) {
    const uint8_t probe[] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
    size_t sent = 0;
    err = transport->Send(probe, sizeof probe, &sent);
    DaxArray<uint8_t> chunk;
    // The length counts hex digits, so 12 means six bytes. Chunks are added whole: 4 bytes and
    // then 5 give 18 digits. An error ends the loop and keeps what was read.
    while (err == DAX_OK && answer.size() < 12) {
      err = transport->Recv(chunk);
      for (uint32_t i = 0; err == DAX_OK && i < chunk.length(); ++i) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", chunk[i]);
        answer += hex;
      }
    }
    delete transport;
  }
  Print(std::string("{\"probed\":\"") + url + "\",\"result\":" + std::to_string(err) + ",\"answer\":\"" + answer +
        "\"}");
}

void OnDevice(void*, int32_t event, const char* url, IDaxDevice* device, VelmoraError result) {
  if (event == DaxAppleDeviceManager::kArrived) {
    Print(std::string("{\"arrived\":\"") + url + "\",\"result\":" + std::to_string(result) +
          ",\"device\":" + (device ? "true" : "false") + "}");
    if (device) Probe(url);
  } else {
    Print(std::string("{\"left\":\"") + url + "\"}");
  }
}

}  // namespace

int main() {
  // Registered before Start, since an arrival may need the class straight away.
  g_class_factory.Devices().RegisterBuiltIn("DaxWatchedDevice", CreateWatched);
  DaxAppleDeviceManager manager;
  VelmoraError err = manager.Start("DaxWatchedDevice", DaxClassIO{}, OnDevice, nullptr);
  Print("{\"started\":" + std::to_string(err) + ",\"devices\":" + std::to_string(manager.Count()) + "}");
  if (err) return 1;
  char line[256];
  // Only the first five characters are compared, so the newline fgets keeps does not matter.
  while (fgets(line, sizeof line, stdin)) {
    if (strncmp(line, "count", 5) == 0) Print("{\"devices\":" + std::to_string(manager.Count()) + "}");
  }
  // Stopped first, so the last line counts what the registry still holds afterwards.
  manager.Stop();
  Print("{\"stopped\":true,\"registered\":" + std::to_string(g_class_factory.Devices().Count()) + "}");
  return 0;
}
