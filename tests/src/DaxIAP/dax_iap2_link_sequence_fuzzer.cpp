// Fuzz target of the link's sequencing and acknowledgement: a synchronised
// link is fed the device's packets the input describes (in order, ahead,
// repeated, behind, out of window, without the ACK flag, pure ACKs, EAKs,
// corrupt, split or run together), then its transport is aborted and the
// link deleted, so that everything it took has been handed over. Checks:
// what the listener got is the device's packets in PSN order from the
// first after the SYN+ACK, each once (every payload is unique), and every
// PSN the link acknowledged on the wire was delivered.
//
// Input: byte 0 chooses the accessory's window (1..8) and cumulative
// acknowledgements; then two bytes per device packet: an operation byte
//   bits 0-2: PSN relative to the device's next new one, -2..+5
//   bit 3:    without the ACK flag
//   bit 4:    a pure ACK (no payload; with bit 5 an EAK listing the PSN)
//   bit 5:    (data) bad payload checksum
//   bit 6:    written in two pieces
//   bit 7:    run together with the next packet in one read
// and a length byte (low four bits: filler bytes after the payload's
// PSN and serial). Seeds: dax_iap2_link_sequence_fuzzer_seeds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DaxLogEx.h"
#include "fuzz/fuzz_target.h"
#include "iap2_link_rig.h"

namespace {

void SequenceFuzzCheck(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "iAP2 link sequence fuzzer: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  if (size < 1) return 0;
  // At most 200 packets: fewer than 256 are delivered, so a PSN names one.
  if (size > 401) size = 401;
  using dax_iap_test::Bytes;
  using dax_iap_test::Iap2Wire;
  DaxIAP2LinkParams params = {1, 5, 1024, 2000, 22, 30, 3};
  params.max_outstanding_packets = static_cast<uint8_t>(1 + (data[0] & 7));
  params.max_cumulative_acks = static_cast<uint8_t>(1 + (data[0] >> 4) % params.max_outstanding_packets);
  dax_iap_test::Iap2LinkRig rig;
  SequenceFuzzCheck(rig.transport_created == DAX_OK, "transport");
  rig.device.ack_mode = dax_iap_test::Iap2ScriptedDevice::AckMode::kNever;
  SequenceFuzzCheck(rig.Create(params, 0x04) == DAX_OK, "synchronisation");
  const uint8_t synack_psn = rig.device.psn;
  const uint8_t link_psn = static_cast<uint8_t>(rig.device.LastTaken());

  uint8_t next = static_cast<uint8_t>(synack_psn + 1);  // the device's next new PSN
  uint16_t serial = 0;
  Bytes pending;  // bytes run together into one read
  for (size_t at = 1; at + 1 < size; at += 2) {
    const uint8_t op = data[at];
    const uint8_t length = data[at + 1];
    const uint8_t psn = static_cast<uint8_t>(next + (op & 7) - 2);
    Bytes packet;
    if (op & 0x10) {
      Bytes listed;
      if (op & 0x20) listed.push_back(static_cast<uint8_t>(link_psn + (length & 3)));
      packet = Iap2Wire::Encode((op & 0x20) ? 0x60 : 0x40, static_cast<uint8_t>(next - 1), link_psn, 0, listed);
    } else {
      Bytes payload = {psn, static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
      ++serial;
      payload.insert(payload.end(), length & 15, 0xA5);
      packet = Iap2Wire::Encode((op & 8) ? 0x00 : 0x40, psn, link_psn, 1, payload);
      if (op & 0x20) packet.back() = static_cast<uint8_t>(packet.back() + 1);
      else if (psn == next) next = static_cast<uint8_t>(next + 1);
    }
    pending.insert(pending.end(), packet.begin(), packet.end());
    if ((op & 0x80) && at + 3 < size) continue;
    if ((op & 0x40) && pending.size() > 1) {
      size_t cut = 1 + length % (pending.size() - 1);
      rig.device.SendRaw(Bytes(pending.begin(), pending.begin() + cut));
      rig.device.SendRaw(Bytes(pending.begin() + cut, pending.end()));
    } else {
      rig.device.SendRaw(pending);
    }
    pending.clear();
  }
  if (!pending.empty()) rig.device.SendRaw(pending);
  // Every read taken by the receive thread is ordered before it reads
  // again, so an abort after the last was taken loses none of it; Delete
  // lets the control thread hand over whatever it holds.
  // A link that failed (an RST, an EAK naming nothing it sent) reads no
  // more: its status ends the wait.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(rig.wire->mutex);
      if (!rig.wire->live || rig.wire->live->IncomingTakenLocked()) break;
    }
    if (rig.link.Status() != DAX_OK) break;
    SequenceFuzzCheck(std::chrono::steady_clock::now() < give_up, "the receive thread took the device's bytes");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  rig.Stop();

  const std::vector<std::pair<uint8_t, Bytes>> delivered = rig.listener.Packets();
  std::set<uint16_t> serials;
  uint8_t expected = static_cast<uint8_t>(synack_psn + 1);
  std::set<uint8_t> delivered_psns = {synack_psn};
  for (const auto& p : delivered) {
    SequenceFuzzCheck(p.second.size() >= 3, "a payload the device did not send");
    SequenceFuzzCheck(p.second[0] == expected, "delivered out of PSN order");
    SequenceFuzzCheck(serials.insert(static_cast<uint16_t>(p.second[1] << 8 | p.second[2])).second,
                      "a payload delivered twice");
    delivered_psns.insert(expected);
    expected = static_cast<uint8_t>(expected + 1);
  }
  for (const auto& seen : rig.device.Seen_()) {
    if (!(seen.packet.control & 0x40)) continue;
    SequenceFuzzCheck(delivered_psns.count(seen.packet.pan) == 1, "acknowledged but not delivered");
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x05\x07\x08\x0A\x10\x22\x30\x42\x82\xC3\xFF", 16);
  corpus.rounds = 300;
  return corpus;
}
