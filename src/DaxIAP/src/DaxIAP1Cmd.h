#ifndef DAX_IAP1_CMD_H
#define DAX_IAP1_CMD_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "DaxArray.h"
#include "DaxLogEx.h"
#include "DaxUnknown.h"
#include "IAP1TrackInfo.h"
#include "IDaxPool.h"
#include "base/DaxIAPResponseUtils.h"
#include "base/DaxIAPSharedRef.h"

class DaxIAP1Response;

/// Lingo id of the General lingo.
constexpr uint32_t kIAP1LingoGeneral = 0x00;
/// Lingo id of the Extended Interface lingo, the one with 16-bit command ids.
constexpr uint32_t kIAP1LingoExtended = 0x04;
/// Start byte of every iAP1 packet.
constexpr uint8_t kIAP1StartByte = 0x55;
/// Filler a receiver skips before the start byte.
constexpr uint8_t kIAP1FillerByte = 0xFF;
/// Largest length field of the short form; 253 and more use the long form.
constexpr uint32_t kIAP1ShortFormMaxLength = 252;
/// Growth step of a packet's payload, so that multi-packet answers appended
/// section by section do not reallocate each time.
constexpr uint32_t kIAP1PayloadGranularity = 65536;

/// One iAP1 packet, and at the same time the command in flight that it
/// carries: the engine fills one per command it sends, the link encodes,
/// queues, resends and matches it, the receive path decodes every incoming
/// packet into a fresh one, and SetResponse moves a matched answer into the
/// request object its sender waits on.
///
/// Wire form: [FF...] 55, length L (one byte up to 252, else 00 and 16 bits),
/// lingo, command (16 bits for the Extended lingo 0x04, else 8), transaction
/// id (16 bits, when present), payload, checksum (the 8-bit sum from the
/// first length byte through the checksum is 0). L counts lingo, command,
/// transaction id and payload.
///
/// No lock of its own: while the link's queues hold it, the link's mutex
/// guards the members (the owning thread alone touches the payload). The
/// reference count is atomic; the creator takes the first reference.
class DaxIAP1Cmd : public DaxUnknown {
 public:
  /// Every member 0, except command_acknowledge -1 and the payload's growth
  /// step 65536; no response handler.
  DaxIAP1Cmd();
  /// As above with an answer handler (may be null): the handler is retained
  /// and its command back reference set to this object.
  explicit DaxIAP1Cmd(DaxIAP1Response* handler);

  /// Fills the packet: the payload becomes a copy of length bytes, the
  /// bookkeeping members are cleared, async and the handler keep their
  /// values. 0, or 12 (logged) when the payload cannot grow, in which case
  /// nothing but the payload size changed.
  VelmoraError Create(uint32_t lingo, uint32_t command, int32_t command_acknowledge, int32_t transaction_id,
                      const uint8_t* payload, uint32_t length);
  /// Writes the wire form into out (its length becomes the packet length):
  /// short form up to L = 252, long form above. 0, or 12 (logged) when out
  /// cannot grow. The payload size is the caller's to keep within 16 bits.
  VelmoraError Encode(DaxArray<uint8_t>* out) const;
  /// Parses one packet from the front of bytes into this object.
  /// transaction_switch: the link's switch (non-zero: packets carry
  /// transaction ids), which a General acknowledgement of length 4 or 8
  /// turns off for good; null reads no transaction id and never reports a
  /// stunned device. consumed (may be null) receives the bytes the packet
  /// took, skipped FF bytes included. Results: 0; 39 more bytes needed; 38
  /// corrupt (a byte other than FF before 55, a checksum mismatch); 164
  /// device stunned (a bad checksum on a packet showing FF FF after the
  /// command while transaction ids are off); 34 length beyond 2^31 - 1;
  /// 12 no memory. On failure the object is cleared and nothing consumed.
  VelmoraError Decode(const uint8_t* bytes, size_t length, volatile int32_t* transaction_switch, size_t* consumed);
  /// Exchanges lingo, command, command_acknowledge, transaction id and the
  /// whole payload array with answer, so that this request holds the answer
  /// and the answer object the request's old contents. 0, or 17 (logged;
  /// the exchange took place) when either already carried an answer.
  VelmoraError SetResponse(DaxIAP1Cmd* answer);
  /// Writes one line describing the packet through the packet logger when
  /// logger admits level 1: prefix, lingo and command names, transaction id,
  /// payload size and the payload bytes (all of them when logger admits
  /// level 0, else 16; at most the suppression offset when it is set).
  VelmoraError DumpCommand(const DaxLogEx::Logger& logger, const char* prefix) const;
  /// Resets everything but async; frees the payload; with release_handler
  /// also drops the answer handler.
  void Clear(bool release_handler);
  /// Multi-packet answers. Each accumulator is called on the waiting request
  /// with one answer packet's payload (which it may trim or extend) and
  /// appends it to the request's payload: 0 the run is complete, 1 more
  /// packets are expected, 11 a packet or request of the wrong shape, 12 no
  /// memory, 152 a section out of sequence or outside the requested range.
  /// Nothing appended before an error is rolled back. Receive thread only.
  ///
  /// GetTrackArtworkData (or GetArtworkData in the same layout): numbered
  /// sections; complete once the image descriptor's height x row size bytes
  /// (32-bit product) follow it.
  VelmoraError AppendTrackArtworkData(DaxArray<uint8_t>& answer);
  /// GetArtworkData: sections with their own head; with product_flag (USB
  /// products 0x1266/0x1267) sections after the first follow the
  /// GetTrackArtworkData layout.
  VelmoraError AppendArtworkData(DaxArray<uint8_t>& answer, bool product_flag);
  /// RetrieveCategorizedDBRecords: one record per packet, in index order;
  /// the payload keeps the 9 request bytes, the next expected index and the
  /// names with their zero bytes.
  VelmoraError AppendCategorizedDBRecord(DaxArray<uint8_t>& answer);
  /// GetDBTrackInfo / GetPBTrackInfo: one entry per packet, texts trimmed to
  /// one zero byte; complete with the highest requested type of the last
  /// index.
  VelmoraError AppendTrackInfo(DaxArray<uint8_t>& answer);
  /// GetUIDTrackInfo: as AppendTrackInfo for the one UID of the request.
  VelmoraError AppendUIDTrackInfo(DaxArray<uint8_t>& answer);

  /// Decoders of an answered track-information request (RetDBTrackInfo,
  /// RetPBTrackInfo, RetUIDTrackInfo with the accumulated payload): 0, 11
  /// (wrong command, short or unterminated data), 12 (no memory), 152 (index,
  /// UID, type or chapter outside the request). What was decoded before an
  /// error stays.
  ///
  /// Into records, one per requested index (one for a UID request), sized by
  /// the caller.
  VelmoraError DecodeTrackInfo(DaxArray<IAP1TrackInfo>* records) const;
  /// RetDBTrackInfo into pool, item = track index + 1, the keys of the
  /// multi-track listing's pass (2 and 3: VFS flags, 6: podcast flag, 7:
  /// artwork). unused is not read.
  VelmoraError DecodeTrackInfos(uint32_t pass, uint32_t unused, IDaxPool* pool) const;
  /// RetDBTrackInfo / RetPBTrackInfo titles (type 1) and UIDs (type 7): both
  /// arrays end with one element per requested index; a UID the answer does
  /// not carry reads 0.
  VelmoraError DecodeTrackTitles(DaxArray<DaxString>* titles, DaxArray<uint64_t>* uids) const;

  /// Whether this packet is its lingo's acknowledgement (General 0x02,
  /// DisplayRemote 0x00, Extended 0x0001, DigitalAudio 0x01, Location 0x80)
  /// with at least 2 payload bytes (3 for Extended): then *status is byte 0
  /// and *acked the acknowledged command id (bytes 1-2 for Extended).
  bool IsAcknowledgement(uint32_t* status, uint32_t* acked) const;

  /// Marks the command aborted: a synchronous send waiting for it gives up.
  void Abort() { __atomic_store_n(&aborted, 1u, __ATOMIC_SEQ_CST); }
  /// Shows at most offset payload bytes in DumpCommand (0: no limit).
  void SetSuppressionOffset(uint64_t offset) { suppression_offset = offset; }
  /// The answer handler, or null; owned by this object.
  DaxIAP1Response* ResponseHandler() const { return m_response_handler; }

  uint32_t lingo;                  ///< lingo id
  uint32_t command;                ///< command id (16 bits for lingo 0x04, else 8)
  int32_t command_acknowledge;     ///< command id whose arrival completes this request; -1 none
  int32_t transaction_id;          ///< 0..65535, or -1 for none
  uint32_t async;                  ///< the command is asynchronous
  uint32_t response;               ///< 1 once SetResponse stored an answer here
  uint32_t sequence;               ///< last section appended by the multi-packet accumulators
  volatile uint32_t aborted;       ///< set by Abort only
  DaxArray<uint8_t> payload;       ///< payload bytes, growth step 65536
  struct timespec deadline;        ///< next resend on the monotonic clock; {0, 0} none
  uint32_t timeout;                ///< milliseconds per attempt; 0 no deadline
  uint32_t tries;                  ///< expired attempts
  uint32_t max_tries;              ///< attempts allowed
  uint64_t suppression_offset;     ///< payload bytes DumpCommand may show; 0 no limit
  uint8_t answered;                ///< an answer was delivered for this request
  uint8_t from_user_queue;         ///< the link took this request from its user queue
  uint32_t cancel_transaction_id;  ///< transaction id of the CancelCommand sent for it
  /// Why the link ended this request without an answer (0: it did not):
  /// the engine's refusal of its answer, or 19 when the device cancelled
  /// it; what a synchronous Send returns then.
  uint32_t link_result;

 protected:
  /// Clears the handler's back reference, releases it, frees the payload.
  ~DaxIAP1Cmd() override;

 private:
  DaxIAP1Cmd(const DaxIAP1Cmd&) = delete;
  DaxIAP1Cmd& operator=(const DaxIAP1Cmd&) = delete;
  /// Clears what a sent request accumulates: answer flag, sequence, abort,
  /// resend timing, suppression, cancel id and the link's two flags.
  void ClearBookkeeping();

  DaxIAP1Response* m_response_handler;
};

/// The answer handler of one asynchronous iAP1 command: it holds the caller's
/// completion weakly (it never keeps it alive) and, once the link stored the
/// answer in the command, decodes it and completes the caller. The derived
/// handlers supply OnCommandResponse. Reference-counted; the command holds
/// one reference.
class DaxIAP1Response : public DaxUnknown {
 public:
  /// Keeps a weak reference to completion; no command yet.
  explicit DaxIAP1Response(const DaxSharedRef<DaxIAPResponse>& completion);
  /// Sets the command back reference (the command does so; not owned).
  void SetCommand(DaxIAP1Cmd* command) { m_command = command; }
  /// The command that owns this handler, or null.
  DaxIAP1Cmd* Command() const { return m_command; }
  /// Delivers the answer: when the completion still lives and is active,
  /// calls OnCommandResponse with a strong reference held for the call.
  /// Called by the link's receive thread after SetResponse.
  void CallCommandResponse();
  /// Completes the caller with error instead of an answer, when the
  /// completion still lives; the link calls it when it gives a request up.
  void SetFailure(VelmoraError error);

 protected:
  /// Decodes the answer held by Command() and completes completion.
  virtual void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) = 0;
  /// Logs, then drops the weak reference.
  ~DaxIAP1Response() override;

 private:
  DaxIAP1Response(const DaxIAP1Response&) = delete;
  DaxIAP1Response& operator=(const DaxIAP1Response&) = delete;

  DaxIAP1Cmd* m_command;
  DaxWeakRef<DaxIAPResponse> m_completion;
};

/// Big-endian numbers of iAP1 payloads.
inline uint32_t IAP1ReadBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint16_t IAP1ReadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
/// Writes the low `bytes` bytes of value, most significant first.
inline void IAP1WriteBE(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

/// Name of a lingo for log lines ("General", ..., "Reserved").
const char* lingo_name(uint32_t lingo);
/// Name of a command of a lingo for log lines ("Reserved" when unknown).
const char* command_name(uint32_t lingo, uint32_t command);
/// Name of an acknowledgement status code ("ERROR_OK", ..., "ERROR_RESERVED").
const char* ack_status_name(uint32_t status);

#endif  // DAX_IAP1_CMD_H
