#ifndef DAX_IAP2_PACKET_H
#define DAX_IAP2_PACKET_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "DaxArray.h"
#include "DaxCharArray.h"
#include "DaxUnknown.h"
#include "base/DaxIAPResponseUtils.h"
#include "base/DaxIAPSharedRef.h"

/// Control flags of an iAP2 link packet.
enum : uint8_t {
  kIAP2ControlSYN = 0x80,  ///< link synchronisation
  kIAP2ControlACK = 0x40,  ///< the PAN acknowledges up to and including it
  kIAP2ControlEAK = 0x20,  ///< extended acknowledgement: PSNs received out of order
  kIAP2ControlRST = 0x10,  ///< link reset
  kIAP2ControlSLP = 0x08,  ///< link sleep
};

/// Length of a packet without payload; with one, payload + 10.
constexpr uint32_t kIAP2HeaderLength = 9;

/// One packet of the iAP2 link layer, with the bookkeeping the link keeps
/// while it waits in its queues.
///
/// Wire form (big-endian): FF 5A, total length (16 bits), control, PSN, PAN,
/// session id, header checksum (bytes 0..8 sum to 0), then, only with a
/// payload, the payload and its checksum (payload and checksum sum to 0).
///
/// No lock of its own: the link changes its members under the link's
/// mutex. Created with a reference count of one by its allocator; the
/// count is atomic.
class DaxIAP2Packet : public DaxUnknown {
 public:
  /// Every member 0, an empty payload growing by one byte, no response; the
  /// allocator's reference is taken.
  DaxIAP2Packet();

  /// Sets control and session id and clears the bookkeeping (PAN, received,
  /// sends, deadline, completed, numbered); keeps a copy of the weak
  /// reference response; copies length bytes of payload. The PSN stays.
  /// 12 (logged) when the payload cannot grow: the previous payload stays.
  VelmoraError Create(uint8_t control, uint8_t session, const DaxWeakRef<DaxIAPResponse>& response,
                      const uint8_t* payload_bytes, uint32_t length);
  /// Parses one packet at the front of data: 0 with consumed (may be null)
  /// set to the packet length; 39 more bytes needed (silent); 38 not a
  /// packet (logged: start, header checksum, length 0..8 or 10, payload
  /// checksum); 12 the payload cannot be stored.
  VelmoraError Decode(const uint8_t* data, size_t available, size_t* consumed);
  /// Writes the packet into out, replacing its contents: 0, or 12 (logged).
  VelmoraError Encode(DaxArray<uint8_t>* out) const;
  /// As Create, but for a packet to be sent: the payload is copied once,
  /// straight into the packet's wire form (`wire`, with the payload
  /// checksum), and `payload` stays empty. The header is written by
  /// StampWire before each send. 11 payload over 65,525 bytes or missing;
  /// 12 (logged) when the wire form cannot be allocated.
  VelmoraError CreateFramed(uint8_t control, uint8_t session, const DaxWeakRef<DaxIAPResponse>& response,
                            const uint8_t* payload_bytes, uint32_t length);
  /// Writes control, PSN, PAN, session id and the header checksum into the
  /// wire form of a framed packet (after SetPSN and SetACK).
  void StampWire();
  /// The payload: in the wire form of a framed packet, else `payload`.
  const uint8_t* PayloadBytes() const;
  uint32_t PayloadLength() const;
  /// PAN 0..255 sets the PAN and the ACK flag; any larger value (the link's
  /// marker for nothing received yet) clears both.
  VelmoraError SetACK(uint32_t pan_value);
  /// Numbers the packet.
  VelmoraError SetPSN(uint8_t psn_value);
  /// Due at now + the low 16 bits of milliseconds on the monotonic clock.
  void SetTimeout(uint32_t milliseconds);
  /// Marks the packet completed and hands result to the response when it
  /// still lives and still wants one.
  void Complete(VelmoraError result);
  /// The dump offset that shows no payload byte at all.
  static constexpr size_t kDumpNothing = static_cast<size_t>(-1);
  /// Shows at most offset payload bytes in Dump (0: no limit).
  void SetDumpOffset(size_t offset) { dump_offset = offset; }
  /// Clears header, payload length (the buffer stays) and bookkeeping.
  VelmoraError Reset();
  /// Appends the packet's one-line text to text: PSN, flags, the number of
  /// the retransmission about to be made (when max_retransmissions > 0),
  /// payload size and bytes (at most max_bytes when not 0, at most the dump
  /// offset when set).
  VelmoraError Dump(DaxCharArray* text, int32_t max_retransmissions, size_t max_bytes) const;

  uint8_t control;                      ///< control flags as on the wire
  uint8_t psn;                          ///< packet sequence number
  uint8_t pan;                          ///< packet acknowledgement number (with ACK)
  uint8_t session_id;                   ///< 0 for link-only packets
  DaxArray<uint8_t> payload;            ///< payload without its checksum (empty when framed)
  DaxArray<uint8_t> wire;               ///< wire form of a framed packet; empty otherwise
  int32_t remaining_sends;              ///< sends still allowed (below 0: budget spent)
  uint8_t received_by_peer;             ///< an EAK of the device listed this PSN
  struct timespec deadline;             ///< due time on the monotonic clock; {0, 0} at once
  DaxWeakRef<DaxIAPResponse> response;  ///< told when the packet completes; may be empty
  uint8_t completed;                    ///< set by Complete
  uint8_t psn_assigned;                 ///< set by SetPSN
  size_t dump_offset;                   ///< payload bytes Dump may show; 0 no limit
  /// Wall-clock time (CLOCK_REALTIME) at which the link's receive thread
  /// framed the packet; {0, 0} for packets built here. The device's time
  /// updates are taken relative to it.
  struct timespec receive_time;
  /// A mark the link hands to its control thread once the device has
  /// acknowledged this packet (owned; null for most packets).
  DaxIAP2Packet* control_mark;
  /// On such a mark: the tag its sender gave; 0 on every other packet.
  uint32_t mark_tag;

 protected:
  /// Drops the response's weak reference and frees the payload.
  ~DaxIAP2Packet() override;

 private:
  DaxIAP2Packet(const DaxIAP2Packet&) = delete;
  DaxIAP2Packet& operator=(const DaxIAP2Packet&) = delete;
  void ClearBookkeeping();
};

#endif  // DAX_IAP2_PACKET_H
