#ifndef DAX_IAP2_LINK_NEGOTIATION_H
#define DAX_IAP2_LINK_NEGOTIATION_H

#include <stddef.h>
#include <stdint.h>

#include "DaxTypes.h"

/// Link parameters: the same fields, in the same order, open a SYN payload
/// (16-bit fields big-endian on the wire).
struct DaxIAP2LinkParams {
  uint8_t version;                  ///< only 1 exists
  uint8_t max_outstanding_packets;  ///< packets the stating side takes unacknowledged, 1..127
  uint16_t max_packet_length;       ///< largest packet the stating side receives, at least 24
  uint16_t retransmission_timeout;  ///< ms, at least 20
  uint16_t cumulative_ack_timeout;  ///< ms, 10 .. retransmission_timeout / 2
  uint8_t max_retransmissions;      ///< 1..30
  uint8_t max_cumulative_acks;      ///< 0 .. max_outstanding_packets
};

/// One session of the link; its id is the session byte of its packets.
struct DaxIAP2LinkSession {
  uint8_t id;
  uint8_t type;     ///< 0 control, 1 file transfer, 2 External Accessory
  uint8_t version;
};

/// Link parameters with up to three sessions (id 0: none).
struct DaxIAP2LinkRecord {
  DaxIAP2LinkParams params;
  DaxIAP2LinkSession sessions[3];
};

/// Flags of DaxIAP2Link::Create.
enum : uint32_t {
  kIAP2LinkExternalAccessory = 0x01,  ///< propose the External Accessory session
  kIAP2LinkControlV2 = 0x02,          ///< control session version 2
  kIAP2LinkFileTransfer = 0x04,       ///< propose the file-transfer session
  kIAP2LinkFileTransferV1 = 0x08,     ///< file-transfer version 1 instead of 2
  kIAP2LinkZeroAck = 0x10,            ///< propose a link without acknowledgements
};

/// Session ids of the link.
enum : uint8_t { kIAP2SessionControl = 1, kIAP2SessionFileTransfer = 2, kIAP2SessionExternalAccessory = 3 };

/// Largest SYN payload: parameters and three sessions.
constexpr uint32_t kIAP2SynMaxLength = 19;

/// The SYN negotiation of one link: what the accessory is configured with,
/// what it proposes, and what the device stated and accepted. Pure state,
/// without threads or lock: DaxIAP2Link calls it under its mutex.
class DaxIAP2LinkNegotiation {
 public:
  DaxIAP2LinkNegotiation();

  /// Forgets every record (the link's Delete).
  void Clear();
  /// Keeps configured, sets peer and host to the values every link starts
  /// with before synchronisation (version 1, 1 packet, 128 bytes, 1000 ms,
  /// 10 ms, 30 retransmissions, 0 cumulative ACKs, no sessions) and builds
  /// the proposal from configured and flags (kIAP2Link...). owner is the
  /// link, named in log lines.
  void Start(const void* owner, const DaxIAP2LinkParams& configured, uint32_t flags);

  /// Logs the proposal (the SYN about to be sent, try number tries).
  void LogProposal(uint32_t tries) const;
  /// Bytes of the accessory's SYN payload: 13, 16 or 19.
  uint32_t SynLength() const { return m_syn_length; }
  /// Writes the SYN payload of the proposal (SynLength() bytes).
  void WriteSyn(uint8_t* out) const;

  /// Checks the device's SYN payload against the proposal. 0: accepted;
  /// peer and host now hold the agreed values. 1: the proposal took the
  /// device's values; the accessory proposes again. 11: refused (logged;
  /// the proposal may have changed as well). 13: accepted values, but
  /// queues_empty is false (packets of the old parameters wait). With a
  /// zero-ACK proposal that the device refuses, the proposal gets the
  /// configured acknowledgement values back and *restart_sequence is set:
  /// the link then starts its numbering anew.
  VelmoraError OnReceiveSYN(const uint8_t* payload, size_t length, bool queues_empty, bool* restart_sequence);

  /// True once the device accepted exactly the proposal's SYN bytes.
  bool Synchronised() const;
  /// True when the device agreed to a link without acknowledgements.
  bool ZeroAck() const { return m_zero_ack; }

  const DaxIAP2LinkRecord& Configured() const { return m_configured; }
  const DaxIAP2LinkRecord& Proposal() const { return m_proposal; }
  /// What the device's last accepted SYN stated: governs sending.
  const DaxIAP2LinkRecord& Peer() const { return m_peer; }
  /// The proposal as the device accepted it: governs receiving.
  const DaxIAP2LinkRecord& Host() const { return m_host; }
  /// Index of the file-transfer session in the session lists; -1 not proposed.
  int32_t FileTransferPosition() const { return m_ft_position; }
  /// Index of the External Accessory session; -1 not proposed.
  int32_t ExternalAccessoryPosition() const { return m_ea_position; }
  /// The device's file-transfer session version; 0 when not proposed.
  uint8_t FileTransferVersion() const;

  /// Writes the 19-byte wire form of record.
  static void WriteRecord(const DaxIAP2LinkRecord& record, uint8_t* out);
  /// The values of a link before synchronisation.
  static DaxIAP2LinkRecord PreSynchronisation();

 private:
  void LogRecord(const char* title, const DaxIAP2LinkRecord& record, bool more_sessions) const;

  const void* m_owner;
  DaxIAP2LinkRecord m_configured;
  DaxIAP2LinkRecord m_proposal;
  DaxIAP2LinkRecord m_peer;
  DaxIAP2LinkRecord m_host;
  uint32_t m_flags;
  uint32_t m_syn_length;
  int32_t m_ft_position;
  int32_t m_ea_position;
  bool m_zero_ack;
};

#endif  // DAX_IAP2_LINK_NEGOTIATION_H
