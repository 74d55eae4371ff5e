/*
 * Runs the accessory's side of the SYN exchange as plain state: Start builds a proposal, WriteSyn
 * turns it into bytes, and OnReceiveSYN compares the device's answer with it. An answer that
 * differs in a negotiable value changes the proposal and asks for another round; only an answer
 * that matches is copied into the peer and host records. Synchronised then holds while the host
 * record and the proposal give the same SYN bytes. Start has to come before the other steps, since
 * it sets the SYN length and the session positions they index with.
 */
#include "DaxIAP2LinkNegotiation.h"

#include <string.h>

#include "DaxLogEx.h"

namespace {

// The negotiation logs as part of the link.
const DaxLogEx::Description kIap2NegotiationLogDescription = {"Velmora/iAP/iAP2/link", "DaxIAP2Link", 0};
const DaxLogEx::Logger s_iap2_negotiation_log(kIap2NegotiationLogDescription);

// Reads a big-endian 16-bit field: the bytes 03 E8 give 0x03E8, which is 1000. The caller has to
// know that both bytes are there.
inline uint16_t NegotiationRead16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// All four fields must be zero to count as zero-ACK. One non-zero value makes the set an ordinary
// one that has to pass the range checks.
inline bool AcknowledgementFieldsZero(const DaxIAP2LinkParams& p) {
  return p.retransmission_timeout == 0 && p.cumulative_ack_timeout == 0 && p.max_retransmissions == 0 &&
         p.max_cumulative_acks == 0;
}

// Compares all three bytes, version included, so a session checked with this has no room for a
// downgrade. The file-transfer session is therefore compared by hand in OnReceiveSYN.
inline bool SameSession(const DaxIAP2LinkSession& s, const uint8_t* at) {
  return s.id == at[0] && s.type == at[1] && s.version == at[2];
}

}  // namespace

// Clear leaves m_owner alone, so it is set here.
DaxIAP2LinkNegotiation::DaxIAP2LinkNegotiation() : m_owner(nullptr) { Clear(); }

void DaxIAP2LinkNegotiation::Clear() {
  memset(&m_configured, 0, sizeof m_configured);
  memset(&m_proposal, 0, sizeof m_proposal);
  memset(&m_peer, 0, sizeof m_peer);
  memset(&m_host, 0, sizeof m_host);
  m_flags = 0;
  m_syn_length = 0;
  // -1 marks a session that is not proposed. 0 could not serve, because it is the index of the
  // control session.
  m_ft_position = -1;
  m_ea_position = -1;
  m_zero_ack = false;
}

// The memset leaves all three session ids at 0, meaning no session. That keeps Synchronised false
// after Start even if the configured parameters equal these values, because the proposal's control
// session has id 1.
DaxIAP2LinkRecord DaxIAP2LinkNegotiation::PreSynchronisation() {
  DaxIAP2LinkRecord r;
  memset(&r, 0, sizeof r);
  r.params.version = 1;
  r.params.max_outstanding_packets = 1;
  r.params.max_packet_length = 128;
  r.params.retransmission_timeout = 1000;
  r.params.cumulative_ack_timeout = 10;
  r.params.max_retransmissions = 30;
  r.params.max_cumulative_acks = 0;
  return r;
}

void DaxIAP2LinkNegotiation::Start(const void* owner, const DaxIAP2LinkParams& configured, uint32_t flags) {
  Clear();
  m_owner = owner;
  m_flags = flags;
  // Kept unchanged next to the proposal, because OnReceiveSYN needs the original acknowledgement
  // values when a zero-ACK proposal falls through. Only the parameters are filled in; the sessions
  // of this record stay zero.
  m_configured.params = configured;
  m_peer = PreSynchronisation();
  m_host = PreSynchronisation();

  m_proposal.params = configured;
  // The ten parameter bytes; every proposed session adds three. Control with one optional session
  // gives 16, with both 19.
  m_syn_length = 10;
  if (flags & kIAP2LinkZeroAck) {
    m_proposal.params.retransmission_timeout = 0;
    m_proposal.params.cumulative_ack_timeout = 0;
    m_proposal.params.max_retransmissions = 0;
    m_proposal.params.max_cumulative_acks = 0;
  }
  // Sessions are packed without gaps, so External Accessory sits at index 1 without file transfer
  // and at index 2 with it. The order here is also the order on the wire, which OnReceiveSYN
  // relies on when it picks its offsets.
  uint32_t n = 0;
  m_proposal.sessions[n++] = {kIAP2SessionControl, 0, static_cast<uint8_t>((flags & kIAP2LinkControlV2) ? 2 : 1)};
  m_syn_length += 3;
  if (flags & kIAP2LinkFileTransfer) {
    m_ft_position = static_cast<int32_t>(n);
    m_proposal.sessions[n++] = {kIAP2SessionFileTransfer, 1,
                                static_cast<uint8_t>((flags & kIAP2LinkFileTransferV1) ? 1 : 2)};
    m_syn_length += 3;
  }
  if (flags & kIAP2LinkExternalAccessory) {
    m_ea_position = static_cast<int32_t>(n);
    m_proposal.sessions[n++] = {kIAP2SessionExternalAccessory, 2, 1};
    m_syn_length += 3;
  }
}

// Writes field by field rather than copying the struct, so that 16-bit values go out high byte
// first and struct padding stays out. The sessions start at offsets 10, 13 and 16, so the last
// byte is out[18] and out needs room for 19 bytes even when sessions are unused.
void DaxIAP2LinkNegotiation::WriteRecord(const DaxIAP2LinkRecord& r, uint8_t* out) {
  out[0] = r.params.version;
  out[1] = r.params.max_outstanding_packets;
  out[2] = static_cast<uint8_t>(r.params.max_packet_length >> 8);
  out[3] = static_cast<uint8_t>(r.params.max_packet_length);
  out[4] = static_cast<uint8_t>(r.params.retransmission_timeout >> 8);
  out[5] = static_cast<uint8_t>(r.params.retransmission_timeout);
  out[6] = static_cast<uint8_t>(r.params.cumulative_ack_timeout >> 8);
  out[7] = static_cast<uint8_t>(r.params.cumulative_ack_timeout);
  out[8] = r.params.max_retransmissions;
  out[9] = r.params.max_cumulative_acks;
  for (int i = 0; i < 3; ++i) {
    out[10 + 3 * i] = r.sessions[i].id;
    out[11 + 3 * i] = r.sessions[i].type;
    out[12 + 3 * i] = r.sessions[i].version;
  }
}

void DaxIAP2LinkNegotiation::WriteSyn(uint8_t* out) const {
  // WriteRecord fills all 19 bytes, while the caller's buffer need only hold SynLength() bytes.
  // The full form is built here and the unused session slots are cut off.
  uint8_t all[kIAP2SynMaxLength];
  WriteRecord(m_proposal, all);
  memcpy(out, all, m_syn_length);
}

bool DaxIAP2LinkNegotiation::Synchronised() const {
  // Without this check a cleared negotiation would count as synchronised, since comparing zero
  // bytes yields equality.
  if (m_syn_length == 0) return false;
  uint8_t host[kIAP2SynMaxLength];
  uint8_t proposal[kIAP2SynMaxLength];
  // The wire forms are compared, not the structs, so padding bytes cannot matter. When
  // OnReceiveSYN changes the proposal after an earlier acceptance, the two differ and the link
  // counts as unsynchronised until the next acceptance.
  WriteRecord(m_host, host);
  WriteRecord(m_proposal, proposal);
  return memcmp(host, proposal, m_syn_length) == 0;
}

uint8_t DaxIAP2LinkNegotiation::FileTransferVersion() const {
  // Reads the peer record, so a proposed session also gives 0 until a SYN has been accepted. After
  // that it is the agreed version, which may be 1 although 2 was proposed first.
  return m_ft_position < 0 ? 0 : m_peer.sessions[m_ft_position].version;
}

void DaxIAP2LinkNegotiation::LogProposal(uint32_t tries) const {
  if (!s_iap2_negotiation_log.Admits(DaxLogEx::LEVEL_INFO)) return;
  const DaxIAP2LinkParams& p = m_proposal.params;
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "[0x%p]->DoDeliverSYN: negotiation link parameters (try %u):",
         m_owner, tries);
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> version: %u", p.version);
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> max_outstanding_packets: %u", p.max_outstanding_packets);
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> max_packet_bytes: %u", p.max_packet_length);
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> retransmission_timeout: %u", p.retransmission_timeout);
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> cumulative_ack_timeout: %u", p.cumulative_ack_timeout);
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> max_retransmissions: %u", p.max_retransmissions);
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> max_cumulative_acks: %u", p.max_cumulative_acks);
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> control session version: %u",
         m_proposal.sessions[0].version);
  if (m_ft_position >= 0)
    DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> file transfer session version: %u",
           m_proposal.sessions[m_ft_position].version);
}

void DaxIAP2LinkNegotiation::LogRecord(const char* title, const DaxIAP2LinkRecord& r, bool more_sessions) const {
  const DaxIAP2LinkParams& p = r.params;
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnReceiveSYN: Link parameters (%s):", m_owner, title);
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> version: %u", p.version);
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> max_outstanding_packets (ACK after): %u",
         p.max_outstanding_packets);
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> max_packet_bytes (recv packet size): %u",
         p.max_packet_length);
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> retransmission_timeout: %u", p.retransmission_timeout);
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> cumulative_ack_timeout: %u", p.cumulative_ack_timeout);
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> max_retransmissions: %u", p.max_retransmissions);
  DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> max_cumulative_acks: %u", p.max_cumulative_acks);
  // The control session is part of every record. The others are counted from m_flags in the order
  // Start packed them, so n stays within the three slots.
  int count = 1;
  if (more_sessions) {
    if (m_flags & kIAP2LinkFileTransfer) ++count;
    if (m_flags & kIAP2LinkExternalAccessory) ++count;
  }
  for (int n = 0; n < count; ++n) {
    const DaxIAP2LinkSession& s = r.sessions[n];
    DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> session[%d] id:      %u", n, s.id);
    switch (s.type) {
      case 0: DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> session[%d] type:    CONTROL", n); break;
      case 1: DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> session[%d] type:    FILETRANSFER", n); break;
      case 2: DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> session[%d] type:    EAP", n); break;
      default:
        DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> session[%d] type:    UNKNOWN (%u)", n, s.type);
    }
    DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO, "  -> session[%d] version: %u", n, s.version);
  }
}

// Works in three stages: parameter checks, session checks, then the commit. Changes to the
// proposal are made as the checks go along, so a refusal further down does not undo them. The peer
// and host records are written only after everything has passed.
VelmoraError DaxIAP2LinkNegotiation::OnReceiveSYN(const uint8_t* payload, size_t length, bool queues_empty,
                                                  bool* restart_sequence) {
  const VelmoraError kRefused = DAXERR_INVALID_ARG;
  const void* self = m_owner;
  bool changed = false;
  if (restart_sequence) *restart_sequence = false;
  if (length == 0 || !payload) {
    DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnReceiveSYN: payload empty: %e", self, kRefused);
    return kRefused;
  }
  // After Start this bound is at least 13, which covers the parameters and the control session
  // read below. A longer payload is allowed, and sessions in it that were not proposed are
  // ignored.
  if (length < m_syn_length) {
    DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnReceiveSYN: payload bytes %zu < %u: %e", self,
           length, m_syn_length, kRefused);
    return kRefused;
  }
  DaxIAP2LinkParams device;
  device.version = payload[0];
  device.max_outstanding_packets = payload[1];
  device.max_packet_length = NegotiationRead16(payload + 2);
  device.retransmission_timeout = NegotiationRead16(payload + 4);
  device.cumulative_ack_timeout = NegotiationRead16(payload + 6);
  device.max_retransmissions = payload[8];
  device.max_cumulative_acks = payload[9];
  DaxIAP2LinkParams& proposal = m_proposal.params;

  if (device.version != 1) {
    DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnReceiveSYN: Invalid link version %d received: %e",
           self, device.version, kRefused);
    // The refusal stands, but the next SYN will then propose version 1.
    if (proposal.version != 1) proposal.version = 1;
    return kRefused;
  }
  // This value and the packet length are checked for range but not compared with the proposal.
  // They are limits each side states for itself, so 5 from the device against 20 here needs no
  // further round.
  if (device.max_outstanding_packets < 1 || device.max_outstanding_packets > 127) {
    DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnReceiveSYN: max_outstanding_packets < 1 || > 127",
           self);
    return kRefused;
  }
  if (device.max_packet_length < 24) {
    DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnReceiveSYN: max_send_bytes < 24", self);
    return kRefused;
  }

  // Cleared in both zero-ACK branches. Four agreed zeros would fail the minimums below, and after
  // a fallback the device's values are left to be judged against the restored proposal in the next
  // round.
  bool acknowledgement_checks = true;
  if (AcknowledgementFieldsZero(proposal)) {
    if (AcknowledgementFieldsZero(device)) {
      m_zero_ack = true;
      acknowledgement_checks = false;
    } else {
      DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO,
             "[0x%p]->OnReceiveSYN: ZeroACK link configuration is not supported", self);
      proposal.retransmission_timeout = m_configured.params.retransmission_timeout;
      proposal.cumulative_ack_timeout = m_configured.params.cumulative_ack_timeout;
      proposal.max_retransmissions = m_configured.params.max_retransmissions;
      proposal.max_cumulative_acks = m_configured.params.max_cumulative_acks;
      m_zero_ack = false;
      // The proposal now asks for acknowledgements, so this SYN cannot be accepted any more; it
      // leads to another round unless a session check refuses it.
      if (restart_sequence) *restart_sequence = true;
      changed = true;
      acknowledgement_checks = false;
    }
  }
  if (acknowledgement_checks) {
    if (device.retransmission_timeout < 20) {
      DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnReceiveSYN: retransmission_timeout < 20", self);
      return kRefused;
    }
    // A valid value that differs is adopted, not refused. With 1000 proposed and 2000 received,
    // the proposal becomes 2000, the call ends in 1 if nothing else fails, and an answer of 2000
    // to the next SYN matches.
    if (device.retransmission_timeout != proposal.retransmission_timeout) {
      proposal.retransmission_timeout = device.retransmission_timeout;
      changed = true;
    }
    // The half is an integer division: a retransmission timeout of 25 allows 10 to 12. The minimum
    // of 20 checked above makes the half at least 10, so the range is not empty.
    if (device.cumulative_ack_timeout < 10 || device.cumulative_ack_timeout > device.retransmission_timeout / 2) {
      DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnReceiveSYN: cumulative_ack_timeout < 10 || > retransmission_timeout / 2", self);
      return kRefused;
    }
    if (device.cumulative_ack_timeout != proposal.cumulative_ack_timeout) {
      proposal.cumulative_ack_timeout = device.cumulative_ack_timeout;
      changed = true;
    }
    if (device.max_retransmissions < 1 || device.max_retransmissions > 30) {
      DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnReceiveSYN: retransmissions < 1 || > 30", self);
      return kRefused;
    }
    if (device.max_retransmissions != proposal.max_retransmissions) {
      proposal.max_retransmissions = device.max_retransmissions;
      changed = true;
    }
    // Measured against the device's own packet limit from the same SYN, not against the
    // proposal's.
    if (device.max_cumulative_acks > device.max_outstanding_packets) {
      DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnReceiveSYN: max_cumulative_acks > max_outstanding_packets", self);
      return kRefused;
    }
    if (device.max_cumulative_acks != proposal.max_cumulative_acks) {
      proposal.max_cumulative_acks = device.max_cumulative_acks;
      changed = true;
    }
  }

  // Sessions: the peer's list is built aside and taken only on acceptance.
  DaxIAP2LinkSession peer_sessions[3];
  memset(peer_sessions, 0, sizeof peer_sessions);
  if (!SameSession(m_proposal.sessions[0], payload + 10)) {
    DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnReceiveSYN: failed to match control session", self);
    return kRefused;
  }
  peer_sessions[0] = {payload[10], payload[11], payload[12]};
  // More than 15 means at least 16 bytes, so the second session entry at offset 13 is complete.
  if (length > 15) {
    if (m_ft_position >= 0) {
      const uint8_t* at = payload + 13;
      DaxIAP2LinkSession& mine = m_proposal.sessions[m_ft_position];
      if (at[0] != mine.id || at[1] != mine.type) {
        DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->OnReceiveSYN: failed to match file transfer session", self);
        return kRefused;
      }
      if (at[2] != mine.version) {
        // The one version difference that can be settled. Lowering the proposal makes the next SYN
        // carry version 1; a device that answers 2 to a proposed 1 is refused.
        if (at[2] == 1 && mine.version == 2) {
          DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_TRACE,
                 "[0x%p]->OnReceiveSYN: File transfer session version 2 is not supported, downgrading to version 1",
                 self);
          mine.version = 1;
          changed = true;
        } else {
          DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnReceiveSYN: file transfer session failed",
                 self);
          return kRefused;
        }
      }
      peer_sessions[m_ft_position] = {at[0], at[1], at[2]};
    }
    if (m_ea_position >= 0) {
      const uint8_t* at = nullptr;
      // Without file transfer the External Accessory entry is the second one, at offset 13.
      // Otherwise it is the third, at offset 16, and needs 19 bytes.
      if (m_ft_position < 0) {
        at = payload + 13;
      } else if (length > 18) {
        at = payload + 16;
      }
      if (at) {
        if (!SameSession(m_proposal.sessions[m_ea_position], at)) {
          DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_ERROR,
                 "[0x%p]->OnReceiveSYN: failed to match external accessory session", self);
          return kRefused;
        }
        peer_sessions[m_ea_position] = {at[0], at[1], at[2]};
      }
    }
  }
  // Comes before the queue check because another round leaves the peer and host records alone, so
  // waiting packets are not affected.
  if (changed) {
    DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->OnReceiveSYN: accept proposed values and try negotiation again", self);
    return 1;
  }
  // Nothing has been committed here and the proposal already agrees with the device, so the same
  // SYN passes once the queues are empty.
  if (!queues_empty) {
    DAXLOG(s_iap2_negotiation_log, DaxLogEx::LEVEL_ERROR, "OnReceiveSYN() Packet queues are already filled: %e",
           DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  m_peer.params = device;
  m_peer.params.version = 1;
  memcpy(m_peer.sessions, peer_sessions, sizeof peer_sessions);
  // This copy is what makes Synchronised() true.
  m_host = m_proposal;
  if (s_iap2_negotiation_log.Admits(DaxLogEx::LEVEL_INFO)) {
    LogRecord("host / HU", m_host, length > 15);
    LogRecord("peer / Apple device", m_peer, length > 15);
  }
  return DAX_OK;
}
