#ifndef DAX_IAP_TEST_IAP2_SCRIPTED_DEVICE_H
#define DAX_IAP_TEST_IAP2_SCRIPTED_DEVICE_H

// The Apple device's side of an iAP2 link, played by the test over a
// scripted transport (scripted_transport.h): it answers the accessory's SYN,
// keeps its own sequence numbers, acknowledges, ignores chosen packets and
// sends data, faults and link packets on demand. Its packet codec is its
// own, written from the wire format, so that the link's bytes are checked
// against an independent reading.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "iap2_syn_payload.h"
#include "scripted_transport.h"

namespace dax_iap_test {

/// One link packet as the device reads or writes it.
struct Iap2Wire {
  uint8_t control = 0;
  uint8_t psn = 0;
  uint8_t pan = 0;
  uint8_t session = 0;
  Bytes payload;

  static Bytes Encode(uint8_t control, uint8_t psn, uint8_t pan, uint8_t session, const Bytes& payload) {
    size_t total = payload.empty() ? 9 : payload.size() + 10;
    Bytes out = {0xFF, 0x5A, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), control, psn, pan, session};
    uint8_t sum = 0;
    for (uint8_t b : out) sum = static_cast<uint8_t>(sum + b);
    out.push_back(static_cast<uint8_t>(-sum));
    if (!payload.empty()) {
      sum = 0;
      for (uint8_t b : payload) sum = static_cast<uint8_t>(sum + b);
      out.insert(out.end(), payload.begin(), payload.end());
      out.push_back(static_cast<uint8_t>(-sum));
    }
    return out;
  }
  Bytes Encode() const { return Encode(control, psn, pan, session, payload); }
  /// Reads one whole packet.
  static bool Decode(const Bytes& in, Iap2Wire* out) {
    size_t used = 0;
    return DecodeAt(in, 0, out, &used) && used == in.size();
  }
  /// Reads the whole packet at offset of in (the link writes one packet or
  /// several whole ones per transport write): *used its length.
  static bool DecodeAt(const Bytes& in, size_t offset, Iap2Wire* out, size_t* used) {
    if (in.size() < offset + 9 || in[offset] != 0xFF || in[offset + 1] != 0x5A) return false;
    size_t total = static_cast<size_t>(in[offset + 2]) << 8 | in[offset + 3];
    if (total < 9 || total > in.size() - offset || total == 10) return false;
    const uint8_t* p = in.data() + offset;
    out->control = p[4];
    out->psn = p[5];
    out->pan = p[6];
    out->session = p[7];
    if (total > 9) {
      out->payload.assign(p + 9, p + total - 1);
    } else {
      out->payload.clear();
    }
    *used = total;
    return true;
  }
};

class Iap2ScriptedDevice {
 public:
  typedef std::chrono::steady_clock Clock;
  struct Seen {
    Clock::time_point at;
    Iap2Wire packet;
  };
  enum class AckMode { kImmediate, kNever };

  explicit Iap2ScriptedDevice(std::shared_ptr<Wire> wire) : m_wire(std::move(wire)) {
    m_wire->reply = [this](const Bytes& bytes, int) { return OnAccessoryBytes(bytes); };
  }
  ~Iap2ScriptedDevice() { m_wire->reply = nullptr; }

  /// How the device answers a SYN: the payload of its SYN+ACK (empty: no
  /// answer). Default: the proposal echoed.
  std::function<Bytes(const Bytes& proposal, int count)> syn_answer = [](const Bytes& p, int) { return p; };
  AckMode ack_mode = AckMode::kImmediate;
  /// Accessory data PSNs the device takes no notice of, once each.
  std::set<int> ignore_once;
  uint8_t psn = 0x10;  ///< the device's last PSN

  /// Sends a data packet (ACK set, carrying the device's PAN).
  void SendData(uint8_t session, const Bytes& payload) {
    std::lock_guard<std::mutex> lock(m_mutex);
    psn = static_cast<uint8_t>(psn + 1);
    m_last_sent = Iap2Wire::Encode(0x40, psn, PanLocked(), session, payload);
    m_wire->Push(m_last_sent);
  }
  /// Sends bytes as they are.
  void SendRaw(const Bytes& bytes) { m_wire->Push(bytes); }
  /// Takes the next PSN for a data packet the test writes itself (its
  /// acknowledgements carry it from then on).
  uint8_t NextPsn() {
    std::lock_guard<std::mutex> lock(m_mutex);
    psn = static_cast<uint8_t>(psn + 1);
    return psn;
  }
  /// Sends a packet with these fields (PSN as given).
  void SendPacket(uint8_t control, uint8_t packet_psn, uint8_t session, const Bytes& payload) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wire->Push(Iap2Wire::Encode(control, packet_psn, PanLocked(), session, payload));
  }
  /// Sends a pure ACK acknowledging the accessory's packets up to pan.
  void SendAck(uint8_t pan) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wire->Push(Iap2Wire::Encode(0x40, psn, pan, 0, {}));
  }
  /// Resends the last data packet unchanged.
  void Repeat() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wire->Push(m_last_sent);
  }
  /// Every packet the accessory sent, with its time.
  std::vector<Seen> Seen_() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }
  /// Payloads of the accessory's data packets the device took, per
  /// session, in PSN order, each PSN once.
  std::vector<Bytes> Taken(uint8_t session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Bytes> out;
    for (const auto& t : m_taken)
      if (t.session == session) out.push_back(t.payload);
    return out;
  }
  int SynCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_syns;
  }
  /// The accessory's highest acknowledged device PSN (-1: none yet).
  int AccessoryPan() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accessory_pan;
  }
  /// Data packets that arrived again after the device had taken them.
  int Repeated() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_repeated;
  }
  int LastTaken() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last_taken;
  }
  /// Drops the packets seen and taken so far (the sequence state stays): a
  /// rig that lives for many inputs, as a fuzz target's, would otherwise
  /// grow with each, and libFuzzer scans for leaks after every input that
  /// left more allocations than it freed.
  void Forget() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.clear();
    m_taken.clear();
  }

 private:
  uint8_t PanLocked() const { return static_cast<uint8_t>(m_last_taken < 0 ? 0 : m_last_taken); }

  /// Takes each whole packet of one transport write in turn; the answers
  /// go back in that order.
  std::vector<Bytes> OnAccessoryBytes(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Bytes> answers;
    Iap2Wire p;
    size_t used = 0;
    for (size_t at = 0; Iap2Wire::DecodeAt(bytes, at, &p, &used); at += used) {
      for (Bytes& answer : OnAccessoryPacketLocked(p)) answers.push_back(std::move(answer));
    }
    return answers;
  }

  std::vector<Bytes> OnAccessoryPacketLocked(const Iap2Wire& p) {
    m_seen.push_back({Clock::now(), p});
    if (p.control & 0x40) m_accessory_pan = p.pan;
    if (p.control & 0x80) {
      ++m_syns;
      Bytes answer = syn_answer(p.payload, m_syns);
      if (answer.empty()) return {};
      m_last_taken = p.psn;
      psn = static_cast<uint8_t>(psn + 1);
      return {Iap2Wire::Encode(0xC0, psn, p.psn, 0, answer)};
    }
    if (p.payload.empty() || (p.control & 0x20)) return {};
    if (ignore_once.erase(p.psn)) return {};
    // Taken in order: a packet ahead of the next expected one waits until
    // the gap is filled; one behind is a repetition (counted).
    uint8_t next = static_cast<uint8_t>(m_last_taken + 1);
    if (p.psn == next) {
      m_last_taken = p.psn;
      m_taken.push_back({p.psn, p.session, p.payload});
      for (;;) {
        auto waiting = m_ahead.find(static_cast<uint8_t>(m_last_taken + 1));
        if (waiting == m_ahead.end()) break;
        m_last_taken = waiting->first;
        m_taken.push_back({waiting->first, waiting->second.session, waiting->second.payload});
        m_ahead.erase(waiting);
      }
    } else if (static_cast<uint8_t>(p.psn - next) < 128) {
      m_ahead[p.psn] = p;
    } else {
      ++m_repeated;
    }
    if (ack_mode == AckMode::kNever) return {};
    return {Iap2Wire::Encode(0x40, psn, PanLocked(), 0, {})};
  }

  struct TakenPayload {
    uint8_t psn;
    uint8_t session;
    Bytes payload;
  };
  std::shared_ptr<Wire> m_wire;
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
  std::vector<TakenPayload> m_taken;
  Bytes m_last_sent;
  int m_syns = 0;
  int m_last_taken = -1;
  int m_accessory_pan = -1;
  int m_repeated = 0;
  std::map<uint8_t, Iap2Wire> m_ahead;
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_IAP2_SCRIPTED_DEVICE_H
