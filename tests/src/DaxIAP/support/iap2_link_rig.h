#ifndef DAX_IAP_TEST_IAP2_LINK_RIG_H
#define DAX_IAP_TEST_IAP2_LINK_RIG_H

// An iAP2 link over a scripted transport whose far end is a scripted Apple
// device (iap2_scripted_device.h), with a listener that records what the
// link delivers and reports: what every link test starts from.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "DaxIAP2Link.h"
#include "iap2_scripted_device.h"
#include "transport/DaxIAPTransport.h"

namespace dax_iap_test {

/// The engine's side: records delivered packets and link errors.
class RecordingListener : public IDaxIAP2LinkListener {
 public:
  VelmoraError OnPacket(DaxIAP2Packet* packet) override {
    std::function<void(DaxIAP2Packet*)> hook;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_packets.push_back({packet->session_id, Bytes(packet->payload.data(), packet->payload.data() + packet->payload.length())});
      hook = on_packet;
    }
    m_changed.notify_all();
    if (hook) hook(packet);
    return DAX_OK;
  }
  void OnLinkError(VelmoraError error) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_errors.push_back(error);
    }
    m_changed.notify_all();
  }
  std::vector<std::pair<uint8_t, Bytes>> Packets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packets;
  }
  std::vector<VelmoraError> Errors() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
  }
  bool WaitPackets(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_packets.size() >= n; });
  }
  bool WaitError() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return !m_errors.empty(); });
  }
  /// Drops the packets and errors heard so far (see Iap2ScriptedDevice::Forget).
  void Forget() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packets.clear();
    m_errors.clear();
  }
  std::function<void(DaxIAP2Packet*)> on_packet;  ///< set before the link runs

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::pair<uint8_t, Bytes>> m_packets;
  std::vector<VelmoraError> m_errors;
};

/// A transport on a fresh wire with its scripted device, a recording
/// listener and a link not yet created. The destructor aborts the
/// transport and deletes the link.
struct Iap2LinkRig {
  Iap2LinkRig() : wire(std::make_shared<Wire>()), hook(wire), device(wire) {
    ctli_create_params params{};
    params.url = "usb://1-1";
    transport_created = transport.Create(&params, nullptr);
  }
  ~Iap2LinkRig() { Stop(); }
  Iap2LinkRig(const Iap2LinkRig&) = delete;
  Iap2LinkRig& operator=(const Iap2LinkRig&) = delete;

  VelmoraError Create(const DaxIAP2LinkParams& params, uint32_t flags, IDaxOptions* options = nullptr) {
    return link.Create(options, &transport, &listener, params, flags);
  }
  /// Create on a thread of its own, for devices that do not answer at once.
  std::future<VelmoraError> CreateLater(const DaxIAP2LinkParams& params, uint32_t flags) {
    return std::async(std::launch::async, [this, params, flags] { return Create(params, flags); });
  }
  void Stop() {
    transport.Abort();
    link.Delete();
  }
  /// The accessory's packets the device saw, decoded.
  std::vector<Iap2Wire> Seen() {
    std::vector<Iap2Wire> out;
    for (const auto& s : device.Seen_()) out.push_back(s.packet);
    return out;
  }
  /// Of those, the data packets.
  std::vector<Iap2Wire> SeenData() {
    std::vector<Iap2Wire> out;
    for (const auto& p : Seen())
      if (!p.payload.empty() && !(p.control & 0xA0)) out.push_back(p);
    return out;
  }

  std::shared_ptr<Wire> wire;
  WireHook hook;
  Iap2ScriptedDevice device;
  DaxIAPTransport transport;
  VelmoraError transport_created;
  RecordingListener listener;
  DaxIAP2Link link;
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_IAP2_LINK_RIG_H
