#ifndef DAX_IAP_TEST_IAP1_SCRIPTED_DEVICE_H
#define DAX_IAP_TEST_IAP1_SCRIPTED_DEVICE_H

// An iAP1 Apple device as a script over the scripted transport, for the
// engine's identification and authentication: it answers IDPS (or refuses
// it), options per lingo, FID tokens, versions and IdentifyDeviceLingoes,
// asks for the certificate and a signature and reports the outcome, and
// records what the accessory sent. A certificate provider stands in for
// the authentication component with exact bytes and injected failures.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "DaxIAPDeviceEntries.h"
#include "DaxInterfaces.h"
#include "DaxOptionNames.h"
#include "iap1_command_rig.h"

namespace dax_iap_test {

/// The authentication component for engine tests: a certificate of given
/// bytes, a signature derived from the challenge (byte i = challenge byte
/// i mod length, xor 0x5A), failures and a delay on request.
class ScriptedAppleAuth final : public IDaxAppleAuth {
 public:
  int32_t AddRef() override { return ++m_refs; }
  int32_t Release() override { return --m_refs; }
  VelmoraError QueryInterface(void**, const char*) override { return 23; }
  VelmoraError ReadSerialNumber(uint8_t*, uint32_t, uint32_t*) override { return 16; }
  VelmoraError ReadCertificate(uint8_t* buffer, uint32_t capacity, uint32_t* length) override {
    ++certificate_reads;
    if (certificate_error) return certificate_error;
    uint32_t size = static_cast<uint32_t>(certificate.size());
    *length = reported_size ? reported_size : size;
    // Writes what fits, as a chip's driver that reports the whole size.
    uint32_t n = std::min(capacity, size);
    if (certificate_reads > 1 && short_second_read) n = std::min(n, short_second_read);
    if (certificate_reads > 1 && short_second_read) *length = n;
    memcpy(buffer, certificate.data(), n);
    return DAX_OK;
  }
  VelmoraError SignChallenge(uint8_t* signature, uint32_t capacity, uint32_t* length, const uint8_t* challenge,
                             uint32_t challenge_length) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      challenges.push_back(Bytes(challenge, challenge + challenge_length));
    }
    if (sign_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(sign_delay_ms));
    if (sign_error) return sign_error;
    for (uint32_t i = 0; i < capacity; ++i)
      signature[i] = static_cast<uint8_t>((challenge_length ? challenge[i % challenge_length] : 0) ^ 0x5A);
    *length = capacity;
    return DAX_OK;
  }
  std::vector<Bytes> Challenges() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return challenges;
  }

  Bytes certificate = Bytes(508, 0xC3);
  uint32_t reported_size = 0;       ///< non-zero: the size reported instead
  uint32_t short_second_read = 0;   ///< non-zero: a second read writes only this much
  VelmoraError certificate_error = 0;
  VelmoraError sign_error = 0;
  uint32_t sign_delay_ms = 0;
  std::atomic<int> certificate_reads{0};

 private:
  std::atomic<int32_t> m_refs{1};
  std::mutex m_mutex;
  std::vector<Bytes> challenges;
};

/// The device's behaviour and what it saw.
struct IAP1DeviceScript {
  bool idps = true;
  uint8_t start_status = 0;        ///< StartIDPS acknowledgement (0, 4 = no IDPS, 0x0F ...)
  bool start_silent = false;       ///< StartIDPS never answered
  int max_payload = 506;           ///< -1: RequestTransportMaxPayloadSize acknowledged with status 4
  std::map<uint8_t, uint64_t> options = {{0x00, 0x802000}, {0x03, 0}, {0x04, 0x2}, {0x0A, 0}};
  /// The AckFIDTokenValues of the n-th SetFIDTokenValues (else all accepted).
  std::function<Bytes(const Bytes& packet, int n)> fid_ack;
  uint8_t fid_ack_status = 0xFF;   ///< not 0xFF: acknowledge SetFIDTokenValues with this status instead
  uint8_t version[3] = {7, 1, 2};
  uint8_t identify_status = 0;     ///< IdentifyDeviceLingoes acknowledgement
  bool ask_certificate = true;     ///< 0x14 after EndIDPS (or after the full IdentifyDeviceLingoes)
  bool ask_twice = false;          ///< products 0x1261/0x1263: a second 0x14 after the second identify
  bool challenge = true;           ///< 0x17 after the certificate
  Bytes challenge_bytes = Bytes(21, 0x11);
  std::map<int, uint8_t> section_status;  ///< AckAccessoryAuthenticationInfo status per section
  Bytes section_answer;            ///< non-empty: the answer to each section instead (raw 0x16 payload)
  uint8_t auth_status = 0;         ///< AckAccessoryAuthenticationStatus
  bool report_status = true;

  // What the accessory sent.
  std::vector<Bytes> fid_packets;
  std::vector<Bytes> sections;
  std::vector<Bytes> signatures;
  std::vector<Bytes> accessory_info;  ///< RetAccessoryInfo payloads
  int device_tid = 0x100;
};

/// The engine rig with the scripted device answering on the wire.
class IAP1IdentificationRig : public IAP1CommandRig {
 protected:
  void SetUp() override {
    IAP1CommandRig::SetUp();
    pool->RemoveKey(DAXMETANAME_IAP_COMMAND_TIMEOUT);
    UseDeviceScript();
    ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
    options->SetOption(DAXOPTION_IAP_ACCESSORY_NAME, "Head Unit");
    options->SetOption(DAXOPTION_IAP_MODEL_IDENTIFIER, "HU-1");
    options->SetOption(DAXOPTION_IAP_MANUFACTURER, "Velmora");
    options->SetOption(DAXOPTION_IAP_SERIAL_NUMBER, "SN42");
    options->SetOption(DAXOPTION_IAP_FIRMWARE_VERSION, "1.2.3");
    options->SetOption(DAXOPTION_IAP_HARDWARE_VERSION, "4.5.6");
    options->SetOption(DAXOPTION_IAP_RF_CERTIFICATIONS, "0");
  }
  void TearDown() override {
    IAP1CommandRig::TearDown();
    options->Release();
  }
  /// The scripted device answers on the wire (again).
  void UseDeviceScript() {
    SetReply([this](const Bytes& packet, int) { return DeviceReply(packet); });
  }
  /// Starts the engine with the device core's iAP1 defaults in the pool.
  VelmoraError StartDevice(uint16_t product = 0x1234, uint32_t protocol = 1, bool defaults = true) {
    if (defaults) add_to_metapool(pool, iAP1_meta_entries, iAP1_meta_entries_count);
    wire->SetProtocol(protocol);
    wire->params[CTLI_PARAM_DEVICE_PID] = Bytes{static_cast<uint8_t>(product), static_cast<uint8_t>(product >> 8)};
    EXPECT_EQ(transport.Create(&create_params, nullptr), DAX_OK);
    transport_made = true;
    engine.reset(new CountingIAP1Engine());
    return engine->Create(params, DaxIAPComponents{&transport, nullptr, &auth}, options, &owner);
  }
  /// The accessory's commands (General lingo unless lingo), in order.
  std::vector<uint32_t> Commands(uint32_t lingo = 0x00) {
    std::vector<uint32_t> out;
    for (const IAP1Seen& s : Written())
      if (s.lingo == lingo) out.push_back(s.command);
    return out;
  }
  /// The FID tokens of every SetFIDTokenValues, split.
  std::vector<Bytes> Tokens() {
    std::vector<Bytes> out;
    std::lock_guard<std::mutex> lock(device_mutex);
    for (const Bytes& p : device.fid_packets)
      for (size_t at = 1; at < p.size(); at += p[at] + 1u) out.push_back(Bytes(p.begin() + at, p.begin() + at + p[at] + 1));
    return out;
  }
  Bytes Certificate() {
    std::lock_guard<std::mutex> lock(device_mutex);
    Bytes all;
    for (const Bytes& s : device.sections) all.insert(all.end(), s.begin() + 4, s.end());
    return all;
  }
  /// Sends a command from the device (its own transaction id).
  void DeviceSends(uint32_t command, const Bytes& payload, uint32_t lingo = 0x00) {
    int tid;
    {
      std::lock_guard<std::mutex> lock(device_mutex);
      tid = device.device_tid++;
    }
    wire->Push(IAP1Packet(lingo, command, tid, payload));
  }

  IAP1DeviceScript device;
  std::mutex device_mutex;
  ScriptedAppleAuth auth;
  IDaxOptions* options = nullptr;

 private:
  Bytes Ack(uint32_t command, uint8_t status) { return Bytes{status, static_cast<uint8_t>(command)}; }
  std::vector<Bytes> DeviceReply(const Bytes& packet) {
    IAP1Seen s = IAP1Parse(packet, true);
    std::vector<Bytes> out;
    std::lock_guard<std::mutex> lock(device_mutex);
    IAP1DeviceScript& d = device;
    auto answer = [&](uint32_t command, const Bytes& payload, uint32_t lingo = 0x00) {
      out.push_back(IAP1Packet(lingo, command, s.tid, payload));
    };
    auto ask = [&](uint32_t command, const Bytes& payload) {
      out.push_back(IAP1Packet(0x00, command, d.device_tid++, payload));
    };
    if (s.lingo != 0x00) return out;
    switch (s.command) {
      case 0x38:
        if (!d.start_silent) answer(0x02, Ack(0x38, d.idps ? d.start_status : 4));
        break;
      case 0x11:
        if (d.max_payload < 0)
          answer(0x02, Ack(0x11, 4));
        else
          answer(0x12, {static_cast<uint8_t>(d.max_payload >> 8), static_cast<uint8_t>(d.max_payload)});
        if (!d.idps) ask(0x27, {0x01});  // the first GetAccessoryInfo, left unanswered
        break;
      case 0x4B: {
        uint8_t lingo = s.payload.empty() ? 0xFF : s.payload[0];
        auto it = d.options.find(lingo);
        if (it == d.options.end()) {
          answer(0x02, Ack(0x4B, 4));
        } else {
          Bytes body{lingo};
          for (int i = 7; i >= 0; --i) body.push_back(static_cast<uint8_t>(it->second >> (8 * i)));
          answer(0x4C, body);
        }
        break;
      }
      case 0x39: {
        d.fid_packets.push_back(s.payload);
        int n = static_cast<int>(d.fid_packets.size()) - 1;
        if (d.fid_ack_status != 0xFF) {
          answer(0x02, Ack(0x39, d.fid_ack_status));
        } else if (d.fid_ack) {
          answer(0x3A, d.fid_ack(s.payload, n));
        } else {
          Bytes body{s.payload.empty() ? uint8_t(0) : s.payload[0]};
          for (size_t at = 1; at < s.payload.size(); at += s.payload[at] + 1u)
            body.insert(body.end(), {0x03, 0x00, s.payload[at + 2], 0x00});
          answer(0x3A, body);
        }
        break;
      }
      case 0x3B:
        answer(0x3C, {0x00});
        if (d.ask_certificate) ask(0x14, {});
        break;
      case 0x09:
        answer(0x0A, {d.version[0], d.version[1], d.version[2]});
        break;
      case 0x0F:
        answer(0x10, {s.payload.empty() ? uint8_t(0) : s.payload[0], 1, 0x0A});
        break;
      case 0x13: {
        answer(0x02, Ack(0x13, d.identify_status));
        bool full = s.payload.size() == 12 && s.payload[3] != 0x01;
        int fulls = 0;
        for (const IAP1Seen& seen : Written())
          if (seen.lingo == 0 && seen.command == 0x13 && seen.payload.size() == 12 && seen.payload[3] != 0x01) ++fulls;
        if (full && d.identify_status == 0 && d.ask_certificate && (fulls == 1 || (d.ask_twice && fulls == 2)))
          ask(0x14, {});
        break;
      }
      case 0x15: {
        d.sections.push_back(s.payload);
        int index = s.payload.size() > 2 ? s.payload[2] : -1;
        uint8_t status = d.section_status.count(index) ? d.section_status[index] : 0;
        answer(0x16, d.section_answer.empty() ? Bytes{status} : d.section_answer);
        bool last = s.payload.size() > 3 && s.payload[2] == s.payload[3];
        if (last && status == 0 && d.section_answer.empty() && d.challenge) ask(0x17, d.challenge_bytes);
        break;
      }
      case 0x18:
        d.signatures.push_back(s.payload);
        if (d.report_status) ask(0x19, {d.auth_status});
        break;
      case 0x28:
        d.accessory_info.push_back(s.payload);
        break;
      default:
        break;
    }
    return out;
  }
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_IAP1_SCRIPTED_DEVICE_H
