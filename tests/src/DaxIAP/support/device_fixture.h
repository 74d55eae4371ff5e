#ifndef DAX_IAP_TEST_DEVICE_FIXTURE_H
#define DAX_IAP_TEST_DEVICE_FIXTURE_H

// A device object made the way the engine makes it (DaxCreateIAPDevice with
// class attributes and an options object), over a scripted transport, with
// recording protocol devices and the engine's authentication module.

#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "DaxClassFactory.h"
#include "DaxIAPDevice.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "recording_protocol_devices.h"
#include "scripted_transport.h"

namespace dax_iap_test {

/// An open completion that also tells, without waiting, what it got.
class Completion : public DaxIAPOpenCompletion {
 public:
  Completion() { Create(); }
  VelmoraError SetResult(VelmoraError result) override {
    m_result = result;
    ++m_calls;
    return DaxIAPOpenCompletion::SetResult(result);
  }
  /// 1 while nothing was delivered.
  VelmoraError Result() const { return m_result.load(); }
  int Calls() const { return m_calls.load(); }

 private:
  std::atomic<VelmoraError> m_result{1};
  std::atomic<int> m_calls{0};
};

/// Probe replies of an Apple device.
inline Bytes Hex(const char* text) {
  Bytes out;
  for (const char* p = text; p[0] && p[1]; p += 2) {
    while (*p == ' ') ++p;
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
  }
  return out;
}
const char kProbeHex[] = "FF550200EE10";
const char kNotCompatibleHex[] = "FF550E0013FFFFFFFFFFFFFFFFFFFFFFFFEB";

/// Number of threads of this process.
inline int ThreadCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (struct dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

class DeviceFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A sanitizer runtime may start a helper thread at the first thread
    // creation: let that happen before any test takes its thread count.
    std::thread([] {}).join();
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_APPLE_AUTH_MODULE, &module), DAX_OK);
  }

  void SetUp() override {
    // The previous hook and stacks go first: their destructors uninstall.
    hook.reset();
    stacks.reset();
    script.Reset();
    wire = std::make_shared<Wire>();
    hook.reset(new WireHook(wire));
    stacks.reset(new RecordingStacks(&script));
    DaxSafeRelease(options);
    ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
    options->SetOption(DAXOPTION_IAP_AUTH_URL, "appleauth://chip");
  }
  void TearDown() override {
    stacks.reset();
    hook.reset();
    DaxSafeRelease(options);
  }

  /// A created device for url (null when Create failed; *err its result).
  DaxIAPDevice* MakeDevice(const char* url = "usb://1-1", VelmoraError* err = nullptr) {
    DaxClassAttributes attrs{};
    attrs.iid = IDaxIAPDevice::iid;
    attrs.url = url;
    attrs.io.options = options;
    void* out = nullptr;
    VelmoraError result = DaxCreateIAPDevice(&out, attrs);
    if (err) *err = result;
    return result ? nullptr : static_cast<DaxIAPDevice*>(static_cast<IDaxIAPDevice*>(out));
  }
  /// Deletes and releases device, as the registry lets a device go.
  static void Let(DaxIAPDevice* device) {
    if (!device) return;
    device->Delete();
    static_cast<IDaxIAPDevice*>(device)->Release();
  }
  /// Replies of the far end to every probe.
  void ReplyToProbes(const std::vector<Bytes>& chunks) {
    Bytes probe = Hex(kProbeHex);
    wire->reply = [probe, chunks](const Bytes& packet, int) {
      return packet == probe ? chunks : std::vector<Bytes>();
    };
  }

  std::shared_ptr<Wire> wire;
  std::unique_ptr<WireHook> hook;
  ProtocolScript script;
  std::unique_ptr<RecordingStacks> stacks;
  IDaxOptions* options = nullptr;
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_DEVICE_FIXTURE_H
