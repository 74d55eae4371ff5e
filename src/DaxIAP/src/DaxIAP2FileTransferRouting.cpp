// The engine's side of the file-transfer session: every datagram goes to
// the transfer of its identifier, set-ups the device starts on its own are
// matched to the requests waiting for them, and a finished transfer goes to
// its consumer by file type. Runs on the link's control thread only, like
// the message handlers that fill the table.

#include <stddef.h>
#include <string.h>

#include "DaxIAP2.h"
#include "DaxIAP2FileTransfer.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kIap2RoutingLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_routing_log(kIap2RoutingLogDescription);

const char* Iap2RoutingControlName(uint8_t code) {
  switch (code) {
    case DaxIAP2FileTransfer::kData: return "DATA";
    case DaxIAP2FileTransfer::kStart: return "START";
    case DaxIAP2FileTransfer::kCancel: return "CANCEL";
    case DaxIAP2FileTransfer::kPause: return "PAUSE";
    case DaxIAP2FileTransfer::kSetup: return "SETUP";
    case DaxIAP2FileTransfer::kSuccess: return "SUCCESS";
    case DaxIAP2FileTransfer::kFailure: return "FAILURE";
    case DaxIAP2FileTransfer::kLastData: return "LASTDATA";
    case DaxIAP2FileTransfer::kFirstData: return "FIRSTDATA";
    case DaxIAP2FileTransfer::kFirstAndOnly: return "FIRSTANDONLY";
    default: return "UNKNOWN";
  }
}

}  // namespace

VelmoraError DaxIAP2::QueueFileTransfer(const DaxSharedRef<DaxIAP2FileTransfer>& transfer) {
  return m_unnamed_transfers.append(transfer) == DAX_OK ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

VelmoraError DaxIAP2::OnFileTransfer(const uint8_t* datagram, size_t length) {
  void* self = static_cast<void*>(this);
  if (!datagram || length == 0) return DAXERR_INVALID_ARG;
  const uint8_t id = datagram[0];
  const uint8_t code = length > 1 ? datagram[1] : 0xFF;
  DAXLOG(s_iap2_routing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnFileTransfer() - [%d][%s] -> %zu bytes", self, id,
         length > 1 ? Iap2RoutingControlName(code) : "UNKNOWN", length);

  DaxSharedRef<DaxIAP2FileTransfer> transfer;
  auto* entry = m_file_transfers.Find(id);
  if (entry != m_file_transfers.end() && entry->value.get()) {
    transfer = entry->value;
  } else if (length > 1 && code == DaxIAP2FileTransfer::kSetup) {
    if (DaxSharedRef<DaxIAP2FileTransfer>::Make(&transfer) != DAX_OK || AddFileTransfer(id, transfer) != DAX_OK) {
      DAXLOG(s_iap2_routing_log, DaxLogEx::LEVEL_DEBUG,
             "[0x%p]->OnFileTransfer: Allocating file transfer for id = %u failed: %e", self, id,
             DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
  } else {
    DAXLOG(s_iap2_routing_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->OnFileTransfer: cannot locate transfer with id = %u, returning %e", self, id, DAXERR_NOT_FOUND);
    return DAXERR_NOT_FOUND;
  }

  const uint32_t type_before = transfer->FileType();
  const uint64_t uid_before = transfer->GetUID();
  VelmoraError result = transfer->Recv(datagram, length, &m_link);
  if (result == DAX_OK) {
    switch (transfer->FileType()) {
      case DaxIAP2FileTransfer::kFileTypeNone:
        DAXLOG(s_iap2_routing_log, DaxLogEx::LEVEL_WARNING,
               "[0x%p]->OnFileTransfer: Unknown file transfer type received!", self);
        m_file_transfers.EraseKey(id);
        return DAXERR_INVALID_ARG;
      case DaxIAP2FileTransfer::kFileTypeCoverArt: {
        if (m_listener) m_listener->OnNowPlayingCoverArt(transfer.get());
        transfer->ReleaseData();
        // The finished cover art stays; older finished ones and abandoned
        // set-ups go.
        auto* node = m_file_transfers.begin();
        while (node != m_file_transfers.end()) {
          auto* next = m_file_transfers.Next(node);
          DaxIAP2FileTransfer* other = node->value.get();
          if (node->key != id &&
              (!other ||
               (other->FileType() == DaxIAP2FileTransfer::kFileTypeCoverArt &&
                other->State() == DaxIAP2FileTransfer::kStateSuccessSent) ||
               (other->FileType() == DaxIAP2FileTransfer::kFileTypeNone &&
                other->State() == DaxIAP2FileTransfer::kStateIdle)))
            m_file_transfers.Erase(node);
          node = next;
        }
        return DAX_OK;
      }
      case DaxIAP2FileTransfer::kFileTypePlaybackQueue:
      case DaxIAP2FileTransfer::kFileTypePlaybackQueueItems:
        if (m_listener) m_listener->OnNowPlayingPlaylist(transfer.get());
        break;
      case DaxIAP2FileTransfer::kFileTypeContainedItems:
        OnPlaylistTransferComplete(id, transfer.get());
        break;
      case DaxIAP2FileTransfer::kFileTypePlaylistContent:
        // Identifiers up to 126 are not the device's to give to playlist
        // content: such a transfer is dropped.
        if (id > 126)
          OnPlaylistContentTransferComplete(transfer.get());
        else
          ReleaseAbandonedPlaylist(id, DaxIAP2FileTransfer::kFileTypePlaylistContent, transfer->GetUID(), nullptr, 0);
        break;
      case DaxIAP2FileTransfer::kFileTypeAppIcon:
        OnAppIconTransferComplete(id, transfer.get());
        break;
      default:
        break;
    }
    m_file_transfers.EraseKey(id);
    return DAX_OK;
  }
  if (result == DAXERR_CANCELLED) {
    // The playlist waiting for the list is released with what came.
    if (type_before == DaxIAP2FileTransfer::kFileTypeContainedItems)
      OnPlaylistTransferComplete(id, transfer.get());
    else
      ReleaseAbandonedPlaylist(id, type_before, uid_before, nullptr, 0);
    m_file_transfers.EraseKey(id);
    return DAX_OK;
  }
  if (result == DAXERR_MORE_DATA) {
    const uint32_t type = transfer->FileType();
    if (transfer->State() == DaxIAP2FileTransfer::kStateSetupReceived &&
        (type == DaxIAP2FileTransfer::kFileTypeContainedItems ||
         type == DaxIAP2FileTransfer::kFileTypePlaylistContent)) {
      // A version-2 set-up names the playlist and library: the request
      // queued for them (newest first) now has its identifier.
      for (uint32_t i = m_unnamed_transfers.length(); i-- > 0;) {
        DaxIAP2FileTransfer* queued = m_unnamed_transfers[i].get();
        if (!queued || queued->GetUID() != transfer->GetUID() || strcmp(queued->Name(), transfer->Name()) != 0)
          continue;
        m_unnamed_transfers.remove(i, 1);
        transfer->Init_Playlist(id, type, transfer->GetUID(), &m_link);
        break;
      }
    }
    return DAX_OK;
  }
  ReleaseAbandonedPlaylist(id, type_before ? type_before : transfer->FileType(),
                           uid_before ? uid_before : transfer->GetUID(), transfer->GetData(), transfer->GetLength());
  m_file_transfers.EraseKey(id);
  return result;
}
