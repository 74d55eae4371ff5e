#ifndef DAX_IAP2_FILE_TRANSFER_H
#define DAX_IAP2_FILE_TRANSFER_H

#include <stdint.h>

#include "DaxArray.h"
#include "DaxString.h"

/// One transfer of the iAP2 file-transfer session: what the engine's
/// file-transfer table keeps per transfer identifier and what consumers of
/// a finished transfer read. The datagram state machine that moves the
/// state and fills the bytes drives these fields; the engine only asks
/// for the state and the file type. Held through shared references; no
/// lock of its own (the link's control thread is its only user).
class DaxIAP2FileTransfer {
 public:
  /// States the engine asks about.
  static constexpr uint32_t kStateIdle = 0;
  static constexpr uint32_t kStateSetupReceived = 2;  ///< set up by the device, waiting for its owner
  static constexpr uint32_t kStateSuccessSent = 6;
  /// File types the engine asks about.
  static constexpr uint32_t kFileTypeNone = 0;
  static constexpr uint32_t kFileTypeCoverArt = 2;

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

 protected:
  uint32_t m_state;
  uint32_t m_file_type;
  int32_t m_transfer_id;      ///< -1 until known
  uint32_t m_expected_size;
  DaxArray<uint8_t> m_buffer;  ///< grows to exactly what it holds
  uint64_t m_uid;
  uint32_t m_duration;  ///< ms, of the media item whose art this is
  DaxString m_name;      ///< the media library's unique identifier
  DaxString m_bundle_id;
};

#endif  // DAX_IAP2_FILE_TRANSFER_H
