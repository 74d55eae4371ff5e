#ifndef DAX_IAP2_FILE_TRANSFER_H
#define DAX_IAP2_FILE_TRANSFER_H

#include <stdint.h>

#include <stddef.h>

#include "DaxArray.h"
#include "DaxString.h"

class DaxIAP2Link;

/// One transfer of the iAP2 file-transfer session: the state machine that
/// parses the device's datagrams of one transfer identifier, answers with
/// START, SUCCESS and CANCEL, and collects the file into one buffer; what
/// the engine's file-transfer table keeps per identifier and what
/// consumers of a finished transfer read. Held through shared references;
/// no lock of its own (the link's control thread is its only user).
///
/// The buffer is reserved once, at the announced size, when a setup is
/// accepted: no piece reallocates it. A setup above kMaxTransferSize is
/// refused, so that a device cannot make the accessory reserve gigabytes.
class DaxIAP2FileTransfer {
 public:
  /// States the engine asks about.
  static constexpr uint32_t kStateIdle = 0;
  static constexpr uint32_t kStateArmed = 1;          ///< the owner asked for it, the setup is awaited
  static constexpr uint32_t kStateSetupReceived = 2;  ///< set up by the device, waiting for its owner
  static constexpr uint32_t kStateStarted = 3;        ///< START sent, the first piece is awaited
  static constexpr uint32_t kStateReceiving = 4;
  static constexpr uint32_t kStateComplete = 5;       ///< every byte held
  static constexpr uint32_t kStateSuccessSent = 6;
  /// Datagram control codes.
  static constexpr uint8_t kData = 0x00;
  static constexpr uint8_t kStart = 0x01;
  static constexpr uint8_t kCancel = 0x02;
  static constexpr uint8_t kPause = 0x03;
  static constexpr uint8_t kSetup = 0x04;
  static constexpr uint8_t kSuccess = 0x05;
  static constexpr uint8_t kFailure = 0x06;
  static constexpr uint8_t kLastData = 0x40;
  static constexpr uint8_t kFirstData = 0x80;
  static constexpr uint8_t kFirstAndOnly = 0xC0;
  /// The largest file a setup may announce (64 MiB).
  static constexpr uint64_t kMaxTransferSize = 64u * 1024 * 1024;
  /// File types the engine asks about.
  static constexpr uint32_t kFileTypeNone = 0;
  static constexpr uint32_t kFileTypeCoverArt = 2;
  static constexpr uint32_t kFileTypePlaybackQueue = 3;
  static constexpr uint32_t kFileTypeContainedItems = 4;
  static constexpr uint32_t kFileTypePlaybackQueueItems = 6;
  static constexpr uint32_t kFileTypePlaylistContent = 7;
  static constexpr uint32_t kFileTypeAppIcon = 8;

  DaxIAP2FileTransfer()
      : m_state(kStateIdle), m_file_type(kFileTypeNone), m_transfer_id(-1), m_expected_size(0), m_buffer(1),
        m_uid(0), m_duration(0) {}
  /// A transfer its owner expects by playlist and media library, before
  /// the device names its identifier. The name is copied (an allocation
  /// failure leaves it empty).
  DaxIAP2FileTransfer(const char* name, uint64_t uid) : DaxIAP2FileTransfer() {
    m_uid = uid;
    if (m_name.assign(name) != DAX_OK) m_name.clear();
  }
  /// Frees the bytes and both texts.
  virtual ~DaxIAP2FileTransfer() {}
  DaxIAP2FileTransfer(const DaxIAP2FileTransfer&) = delete;
  DaxIAP2FileTransfer& operator=(const DaxIAP2FileTransfer&) = delete;

  /// The file's total size from the set-up (0 before).
  virtual uint32_t GetSize() { return m_expected_size; }
  /// The bytes collected so far.
  virtual const uint8_t* GetData() { return m_buffer.data(); }
  /// Number of bytes collected so far.
  virtual uint32_t GetLength() { return m_buffer.length(); }
  /// The media item's or playlist's persistent identifier (0: none).
  virtual uint64_t GetUID() { return m_uid; }

  uint32_t State() const { return m_state; }
  uint32_t FileType() const { return m_file_type; }
  int32_t TransferID() const { return m_transfer_id; }
  uint32_t Duration() const { return m_duration; }
  const char* Name() const { return m_name.c_str(); }
  const char* BundleID() const { return m_bundle_id.c_str(); }
  /// Bytes the buffer holds room for.
  uint32_t Capacity() const { return m_buffer.capacity(); }

  /// The owner asks for this transfer: 0 when armed or started, 13 when
  /// the state or identifier does not allow it, else the START send's error.
  VelmoraError Init_Coverart(uint8_t transfer_id, uint64_t uid, uint32_t duration, DaxIAP2Link* link);
  VelmoraError Init_Playlist(uint8_t transfer_id, uint32_t file_type, uint64_t uid, DaxIAP2Link* link);
  VelmoraError Init_AppIcon(uint8_t transfer_id, DaxIAP2Link* link);
  /// One datagram: 39 while the transfer goes on, 0 when it completed and
  /// SUCCESS was sent, 14 when it was cancelled (by the device, or here
  /// after an error, CANCEL sent), 11 for a missing or short datagram,
  /// else the error of a SUCCESS or CANCEL send.
  VelmoraError Recv(const uint8_t* datagram, size_t length, DaxIAP2Link* link);
  /// Frees the bytes and forgets the transfer (name and bundle id stay).
  VelmoraError Reset();
  /// Frees the bytes once their consumer took them; the transfer keeps its
  /// state, type and identifier.
  void ReleaseData() { m_buffer.clear(); }
  /// Reset, then CANCEL: 14 when sent, else the send's error.
  VelmoraError CancelTransfer(uint8_t transfer_id, DaxIAP2Link* link);

 protected:
  VelmoraError RecvSetup(const uint8_t* payload, size_t length, uint8_t transfer_id, DaxIAP2Link* link);
  VelmoraError RecvSetupCommon(const char* step, const uint8_t* payload, size_t length, size_t minimum);
  VelmoraError RecvSetupV2(const uint8_t* payload, size_t length);
  VelmoraError RecvStart(size_t length);
  VelmoraError AppendToBuffer(const char* step, bool must_be_empty, bool is_last, const uint8_t* payload,
                              size_t length);
  VelmoraError Arm(const char* step, uint8_t transfer_id, DaxIAP2Link* link);
  VelmoraError Send(uint8_t transfer_id, uint8_t code, DaxIAP2Link* link);

  uint32_t m_state;
  uint32_t m_file_type;
  int32_t m_transfer_id;      ///< -1 until known
  uint32_t m_expected_size;
  DaxArray<uint8_t> m_buffer;  ///< reserved at the announced size
  uint64_t m_uid;
  uint32_t m_duration;  ///< ms, of the media item whose art this is
  DaxString m_name;      ///< the media library's unique identifier
  DaxString m_bundle_id;
};

#endif  // DAX_IAP2_FILE_TRANSFER_H
