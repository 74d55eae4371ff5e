/*
 * Receives one file at a time from the device, piece by piece, into m_buffer. A transfer starts
 * once the device's setup and the owner's Init call have both arrived, in either order; file types
 * 3 and 6 need no Init call. Whichever comes second triggers the start code, after which the
 * pieces must come in sequence and add up to exactly the announced size. All of this is steered by
 * m_state. A datagram that its handler refuses cancels and resets the whole transfer, and after a
 * finished file Reset is needed before the next one.
 */
#include "DaxIAP2FileTransfer.h"

#include "DaxIAP2Link.h"
#include "DaxIAP2LinkNegotiation.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kIap2FileTransferLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2FileTransfer", 0};
const DaxLogEx::Logger s_iap2_file_transfer_log(kIap2FileTransferLogDescription);

// Reads 8 bytes, highest first, and needs all 8 to be there: callers check the length beforehand.
// Seven shifts carry the first byte to the top; 00 00 00 00 00 00 01 02 gives 258.
uint64_t Iap2FileTransferBig64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | p[i];
  return value;
}

}  // namespace

// Returns to the state in which an Init call or a setup may come first. The id becomes -1, outside
// the range of a uint8_t, so that 0 remains usable as a real id. The name and the bundle id are
// not cleared: they mean something only after a setup that wrote them.
VelmoraError DaxIAP2FileTransfer::Reset() {
  m_state = kStateIdle;
  m_file_type = kFileTypeNone;
  m_transfer_id = -1;
  m_expected_size = 0;
  m_uid = 0;
  m_duration = 0;
  m_buffer.clear();
  return DAX_OK;
}

// Control answers are two bytes, the transfer id and the code, with no payload. They are posted
// asynchronously, so DAX_OK does not show that the device has received them.
VelmoraError DaxIAP2FileTransfer::Send(uint8_t transfer_id, uint8_t code, DaxIAP2Link* link) {
  uint8_t datagram[2] = {transfer_id, code};
  if (!link) return DAXERR_NOT_AVAILABLE;
  return link->SendPackets(datagram, sizeof datagram, kIAP2SessionFileTransfer, true, 0, DaxWeakRef<DaxIAPResponse>());
}

// Never returns DAX_OK: the result is DAXERR_CANCELLED when the cancel code went out, or else the
// error from sending it.
VelmoraError DaxIAP2FileTransfer::CancelTransfer(uint8_t transfer_id, DaxIAP2Link* link) {
  // Done before sending, so the object is idle and its buffer empty even if the send fails. The
  // state logged below is therefore the one after the reset.
  Reset();
  VelmoraError err = Send(transfer_id, kCancel, link);
  if (err) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "SendCancel(%d): state = %d, link.send() failed: %e",
           transfer_id, m_state, err);
    return err;
  }
  return DAXERR_CANCELLED;
}

// Shared end of the Init calls, which let only the idle and setup-received states through. From
// idle it merely arms, and RecvSetup sends the start code later; after a setup it sends the start
// code itself.
VelmoraError DaxIAP2FileTransfer::Arm(const char* step, uint8_t transfer_id, DaxIAP2Link* link) {
  // The first caller fixes the id. If a setup has already fixed it, an Init call for another
  // transfer is turned away.
  if (m_transfer_id < 0) {
    m_transfer_id = transfer_id;
  } else if (m_transfer_id != transfer_id) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "%s() TransferID mismatch detected: expected %d but got %d: %e",
           step, m_transfer_id, transfer_id, DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  if (m_state == kStateIdle) {
    m_state = kStateArmed;
    return DAX_OK;
  }
  // The setup came first: this call starts the transfer.
  VelmoraError err = Send(transfer_id, kStart, link);
  // The state stays at setup-received on failure, so the same Init call can be repeated.
  if (err) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "SendStart(%d): state = %d, link.send() failed: %e",
           transfer_id, m_state, err);
    return err;
  }
  m_state = kStateStarted;
  return DAX_OK;
}

// Notes what the owner knows about the picture, then arms or starts. Once a transfer has been
// armed or started, a second call is refused.
VelmoraError DaxIAP2FileTransfer::Init_Coverart(uint8_t transfer_id, uint64_t uid, uint32_t duration,
                                                DaxIAP2Link* link) {
  if (m_state != kStateIdle && m_state != kStateSetupReceived) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "Init_Coverart(%d): state = %d: %e", transfer_id, m_state,
           DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  m_file_type = kFileTypeCoverArt;
  m_uid = uid;
  m_duration = duration;
  return Arm("Init_Coverart", transfer_id, link);
}

// The owner supplies the file type here, and a later version 2 setup has to announce the same one.
VelmoraError DaxIAP2FileTransfer::Init_Playlist(uint8_t transfer_id, uint32_t file_type, uint64_t uid,
                                                DaxIAP2Link* link) {
  if (m_state != kStateIdle && m_state != kStateSetupReceived) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "Init_Playlist(%d): state = %d: %e", transfer_id, m_state,
           DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  m_file_type = file_type;
  // A uid of 0 counts as not yet known and accepts any value. A nonzero one came from a setup
  // received earlier and must match, so that the owner does not take one playlist for another.
  if (m_uid && m_uid != uid) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR,
           "Init_Playlist(%d) UID mismatch detected: expected %llu but got %llu: %e", transfer_id,
           static_cast<unsigned long long>(m_uid), static_cast<unsigned long long>(uid), DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  m_uid = uid;
  return Arm("Init_Playlist", transfer_id, link);
}

// Carries no uid: the icon is matched by the bundle id that a version 2 setup delivers.
VelmoraError DaxIAP2FileTransfer::Init_AppIcon(uint8_t transfer_id, DaxIAP2Link* link) {
  if (m_state != kStateIdle && m_state != kStateSetupReceived) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "Init_AppIcon(%d): state = %d: %e", transfer_id, m_state,
           DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  m_file_type = 8;
  return Arm("Init_AppIcon", transfer_id, link);
}

// Checks what both setup versions share and takes the file size from the first 8 bytes. The
// minimum is 8 for version 1 and 10 for version 2, whose type field follows the size; it also
// guarantees the bytes read below.
VelmoraError DaxIAP2FileTransfer::RecvSetupCommon(const char* step, const uint8_t* payload, size_t length,
                                                  size_t minimum) {
  if (length < minimum) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "%s(%d): state = %d, missing payload bytes = %zu: %e", step,
           m_transfer_id, m_state, minimum - length, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // Reset leaves the size at 0, so an idle object that still has one holds remains of an earlier
  // setup.
  if (m_state == kStateIdle && m_expected_size) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "%s(%d): state = %d, unexpected transfer size = %u: %e", step,
           m_transfer_id, m_state, m_expected_size, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (m_buffer.length()) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "%s(%d): state = %d, target buffer not empty: size = %d: %e",
           step, m_transfer_id, m_state, m_buffer.length(), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  uint64_t size = Iap2FileTransferBig64(payload);
  // Above the limit the device alone would decide how much the accessory
  // reserves: refused as too big.
  if (size > kMaxTransferSize) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "%s(%d): state = %d, transfer too big: size = %llu: %e", step,
           m_transfer_id, m_state, static_cast<unsigned long long>(size), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  m_expected_size = static_cast<uint32_t>(size);
  return DAX_OK;
}

// Layout: bytes 0 to 7 hold the size and 8 to 9 the file type. For types 4 and 7 a uid follows in
// 10 to 17 and a name from 18 on; for type 8 the bundle id starts at 10.
VelmoraError DaxIAP2FileTransfer::RecvSetupV2(const uint8_t* payload, size_t length) {
  VelmoraError err = RecvSetupCommon("RecvSetupV2", payload, length, 10);
  if (err) return err;
  uint32_t type = static_cast<uint32_t>(payload[8] << 8 | payload[9]);
  if (type == 0) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "RecvSetupV2(%d): Reserved file type received: %e",
           m_transfer_id, DAXERR_INVALID_REQUEST);
    return DAXERR_INVALID_REQUEST;
  }
  // Together with the test for 0 this leaves types 2, 3, 4, 6, 7 and 8.
  if (type == 1 || type == 5 || type >= 9) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "RecvSetupV2(%d): Unknown file transfer type %u received: %e",
           m_transfer_id, type, DAXERR_INVALID_REQUEST);
    return DAXERR_INVALID_REQUEST;
  }
  // The owner has already said what it expects, so the announced type may only confirm it. The uid
  // set by the Init call is kept, and the state stays armed, which makes RecvSetup send the start
  // code.
  if (m_state == kStateArmed) {
    if (type != m_file_type) {
      DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "RecvSetupV2(%d): File transfer type mismatch detected: %e",
             m_transfer_id, DAXERR_INVALID_REQUEST);
      return DAXERR_INVALID_REQUEST;
    }
    // An icon armed by its message still learns whose icon the device
    // sends: its owner checks the bundle id at the completion.
    if (type != 8) return DAX_OK;
  }
  m_file_type = type;
  if (type == 3 || type == 6) {
    // Setting the state here stands in for an Init call: RecvSetup finds the object armed and
    // starts at once. The other types, when not armed before, wait for their Init call.
    m_state = kStateArmed;  // the owner takes these as they come
  } else if (type == 4 || type == 7) {
    // The common check covered only 10 bytes. A payload of exactly 18 is accepted with an empty
    // name; one of 30 gives a name of 12 bytes.
    if (length < 18) {
      DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR,
             "RecvSetupV2(%d): state = %d, missing payload bytes for PlaylistPID = %zu: %e", m_transfer_id, m_state,
             18 - length, DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    m_uid = Iap2FileTransferBig64(payload + 10);
    m_name.assign("");
    // The length is passed explicitly because the name runs to the end of the payload and need not
    // end in a zero byte.
    if (m_name.append(reinterpret_cast<const char*>(payload + 18), length - 18) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  } else if (type == 8) {
    m_bundle_id.assign("");
    if (m_bundle_id.append(reinterpret_cast<const char*>(payload + 10), length - 10) != DAX_OK)
      return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

// Picks the parser by the version the link reports, reserves the buffer, and then either waits for
// an Init call or starts. An error returned from here makes Recv cancel the transfer.
VelmoraError DaxIAP2FileTransfer::RecvSetup(const uint8_t* payload, size_t length, uint8_t transfer_id,
                                            DaxIAP2Link* link) {
  // Without a link the version is 0, which is refused below like any other unexpected version.
  uint8_t version = link ? link->FileTransferVersion() : 0;
  if (m_transfer_id < 0 && transfer_id != 0) m_transfer_id = transfer_id;
  // Relies on the order of the state values: idle and armed must rank below setup-received. It
  // prevents a second setup from changing the size in the middle of a transfer.
  if (m_state >= kStateSetupReceived) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "RecvSetup(%d): state = %d: %e", transfer_id, m_state,
           DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  VelmoraError err;
  if (version == 1) {
    err = RecvSetupCommon("RecvSetupV1", payload, length, 8);
  } else if (version == 2) {
    err = RecvSetupV2(payload, length);
  } else {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "Received unexpected file transfer session version: %e",
           DAXERR_INVALID_REQUEST);
    return DAXERR_INVALID_REQUEST;
  }
  if (err) return err;
  // Once, at the announced size: no piece reallocates, and the capacity
  // ends at exactly the file's size.
  if (m_buffer.reserve(m_expected_size) != DAX_OK) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "RecvSetup(%d): state = %d, failed to reserve %u bytes: %e",
           transfer_id, m_state, m_expected_size, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // Read again after the parser ran, since RecvSetupV2 may have armed the object itself.
  if (m_state != kStateArmed) {
    m_state = kStateSetupReceived;
    return DAX_OK;
  }
  // Sent only after the reservation succeeded, so the device is not asked for data that has no
  // room. The state moves to started only once the code has gone out.
  err = Send(transfer_id, kStart, link);
  if (err) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "SendStart(%d): state = %d, link.send() failed: %e",
           transfer_id, m_state, err);
    return err;
  }
  m_state = kStateStarted;
  return DAX_OK;
}

// Stores one piece. The flag must_be_empty is true for a first piece and false for the later ones,
// which ties the buffer's content to the piece's place in the sequence.
VelmoraError DaxIAP2FileTransfer::AppendToBuffer(const char* step, bool must_be_empty, bool is_last,
                                                 const uint8_t* payload, size_t length) {
  if (must_be_empty && m_buffer.length()) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "%s(%d): state = %d, target buffer not empty: size = %d: %e",
           step, m_transfer_id, m_state, m_buffer.length(), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (!must_be_empty && !m_buffer.length()) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "%s(%d): state = %d, target buffer still empty: %e", step,
           m_transfer_id, m_state, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // The size is checked before the bytes are stored: a piece beyond the
  // announced size never grows the buffer.
  uint64_t total = static_cast<uint64_t>(m_buffer.length()) + length;
  // A last piece must land exactly on the announced size, any other must leave at least one byte
  // to come. With 10 bytes announced, a first piece of 4 passes; 6 more are accepted as the last
  // piece but refused as a middle one. An empty file can therefore arrive only as a first-and-only
  // piece.
  if (is_last ? total != m_expected_size : total >= m_expected_size) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR,
           "%s(%d): state = %d, data size mismatch: expected = %u, actual size = %u: %e", step, m_transfer_id, m_state,
           m_expected_size, static_cast<uint32_t>(total), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // Narrowing the length loses nothing: the check above has kept the total within m_expected_size,
  // itself a uint32_t.
  if (length && m_buffer.append(payload, static_cast<uint32_t>(length)) != DAX_OK) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "%s(%d): state = %d, failed to store data: %e", step,
           m_transfer_id, m_state, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

// A bare start code from the device is tolerated while nothing is stored and changes no state;
// Recv then simply asks for more data.
VelmoraError DaxIAP2FileTransfer::RecvStart(size_t length) {
  if (length) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "RecvStart() Start packet with payload received -> %e",
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (m_buffer.length()) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR,
           "RecvStart() Start packet for currently active transfer received -> %e", DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  return DAX_OK;
}

// Entry point for each datagram. DAX_OK means the file is complete in m_buffer, DAXERR_MORE_DATA
// that the transfer goes on, and DAXERR_CANCELLED that it is over, whether the device cancelled or
// a handler refused the datagram. The specific reason for a refusal is only in the log.
VelmoraError DaxIAP2FileTransfer::Recv(const uint8_t* datagram, size_t length, DaxIAP2Link* link) {
  if (!datagram) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "Recv(%d): invalid data buffer: %e", m_transfer_id,
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // Datagrams without an id and a code return directly and leave the transfer as it is, since
  // there is no id to cancel.
  if (length < 2) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "Recv(%d): not enough data in buffer: size = %zu: %e",
           m_transfer_id, length, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  uint8_t id = datagram[0];
  uint8_t code = datagram[1];
  const uint8_t* payload = datagram + 2;
  size_t size = length - 2;
  VelmoraError err = DAX_OK;
  bool complete = false;
  switch (code) {
    case kSetup:
      err = RecvSetup(payload, size, id, link);
      break;
    case kFirstData:
    case kFirstAndOnly: {
      const char* step = code == kFirstData ? "RecvFirstData" : "RecvFirstAndOnlyData";
      // Data is accepted only after the start code was sent, so the setup has been checked and the
      // buffer reserved by then.
      if (m_state != kStateStarted) {
        DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "%s(%d): state = %d: %e", step, id, m_state,
               DAXERR_NOT_AVAILABLE);
        err = DAXERR_NOT_AVAILABLE;
      } else {
        err = AppendToBuffer(step, true, code == kFirstAndOnly, payload, size);
      }
      if (!err) {
        // A first piece opens the way for kData and kLastData, while a single-piece file skips
        // that state.
        m_state = code == kFirstData ? kStateReceiving : kStateComplete;
        complete = code == kFirstAndOnly;
      }
      break;
    }
    case kData:
    case kLastData: {
      const char* step = code == kData ? "RecvData" : "RecvLastData";
      if (m_state != kStateReceiving) {
        DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "%s(%d): state = %d: %e", step, id, m_state,
               DAXERR_NOT_AVAILABLE);
        err = DAXERR_NOT_AVAILABLE;
      } else {
        err = AppendToBuffer(step, false, code == kLastData, payload, size);
      }
      if (!err && code == kLastData) {
        m_state = kStateComplete;
        complete = true;
      }
      break;
    }
    // Leaves the state untouched, so the next piece continues where the last one ended.
    case kPause:
      return DAXERR_MORE_DATA;
    case kCancel:
      // The device ended the transfer itself, so no cancel code is sent back.
      Reset();
      return DAXERR_CANCELLED;
    case kStart:
      err = RecvStart(size);
      break;
    case kSuccess:
    case kFailure:
      DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_WARNING,
             code == kSuccess ? "Recv(%d): SUCCESS from device not expected!" : "Recv(%d): FAILURE from device not expected!",
             id);
      err = DAXERR_INVALID_REQUEST;
      break;
    default:
      DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_WARNING,
             "Recv() Received unknown transfer code %u from device -> CancelTransfer(%u)!", code, id);
      err = DAXERR_INVALID_REQUEST;
      break;
  }
  // Every refusal ends here: the bytes received so far are dropped, even if only one late piece
  // was wrong.
  if (err) return CancelTransfer(id, link);
  if (!complete) return DAXERR_MORE_DATA;
  // Reached only with the full file stored. If this send fails, the caller gets the error and the
  // state remains complete, with the data still in m_buffer.
  err = Send(id, kSuccess, link);
  if (err) {
    DAXLOG(s_iap2_file_transfer_log, DaxLogEx::LEVEL_ERROR, "SendSuccess(%d): state = %d, link.send() failed: %e", id,
           m_state, err);
    return err;
  }
  // No further piece or setup is accepted in this state; one that comes anyway leads to the cancel
  // above, which also clears the buffer. The owner should therefore take the data before passing
  // in another datagram.
  m_state = kStateSuccessSent;
  return DAX_OK;
}
