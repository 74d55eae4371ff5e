/*
 * Finds out from received bytes whether a device speaks iAP1 or iAP2. Feed gathers the pieces in
 * one buffer, looks for a packet start at successive offsets and hands the bytes from there to the
 * matching detector, whose result ends the scan, makes it wait for more bytes or moves it on by
 * one. The buffer and the probe mark live on between calls, so a packet may arrive in several
 * pieces.
 */
#include "DaxIAPVersionScan.h"

#include <new>

#include "DaxIAP1Cmd.h"
#include "DaxIAP2Packet.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kVersionScanLogDescription = {"Velmora/iAP/device", "DaxIAPDevice", 0};
const DaxLogEx::Logger s_versionScanLog(kVersionScanLogDescription);

}  // namespace

VelmoraError DaxIAPVersionScan::Feed(const uint8_t* bytes, uint32_t length, uint32_t probe, int32_t* version) {
  if (probe != m_probe) {
    // Everything kept so far came before this probe went out.
    m_probe = probe;
    // Offsets below this mark predate the probe: with 3 bytes kept, an incomplete packet starting
    // at 0 to 2 is no longer waited for, one starting at 3 is.
    m_earlier = m_chunk.length();
  }
  VelmoraError err = m_chunk.Append(bytes, length);
  if (err) return err;
  const uint8_t* data = m_chunk.data();
  uint32_t total = m_chunk.length();
  uint32_t p = 0;
  while (total - p >= 2) {
    const uint8_t* at = data + p;
    size_t n = total - p;
    bool iap1_start = at[0] == 0x55 || (at[0] == 0xFF && at[1] == 0x55);
    bool iap2_start = at[0] == 0xFF && at[1] == 0x5A;
    bool incomplete = false;
    if (iap1_start) {
      VelmoraError r = DetectIAP1(this, at, n);
      // DetectIAP1 answers 0 for iAP1 and 1 for iAP2, so an iAP1 command can also prove version 2.
      if (r == 0 || r == 1) {
        *version = r == 0 ? 1 : 2;
        return DAX_OK;
      }
      if (r == DAXERR_OUT_OF_MEMORY) return r;
      incomplete = r == DAXERR_MORE_DATA;
    }
    if (iap2_start) {
      VelmoraError r = DetectIAP2(this, at, n);
      if (r == DAX_OK) {
        *version = 2;
        return DAX_OK;
      }
      if (r == DAXERR_OUT_OF_MEMORY) return r;
      incomplete = r == DAXERR_MORE_DATA;
    }
    if (incomplete) {
      if (p >= m_earlier) {
        // Wait for the rest of this packet, dropping what came before it.
        m_chunk.Consume(p);
        m_earlier = 0;
        return DAXERR_MORE_DATA;
      }
      // Begun before the latest probe and still incomplete: no reply (a
      // device answers a probe at once), so its start is skipped like
      // garbage and the scan goes on one byte after it.
      DAXLOG(s_versionScanLog, DaxLogEx::LEVEL_DEBUG,
             "[0x%p]->IAPDetector::ReceiveIAPVersion: packet begun before probe %u still incomplete: skipped",
             static_cast<const void*>(this), probe);
    }
    ++p;
    if (total - p == 1) {
      // The last byte stays, since it may be the 0xFF of a start whose second byte is still to
      // come. The mark moves with the data: 5 becomes 2 when 3 bytes go.
      m_chunk.Consume(p);
      m_earlier = m_earlier > p ? m_earlier - p : 0;
      return DAXERR_MORE_DATA;
    }
  }
  return DAXERR_MORE_DATA;
}

VelmoraError DaxIAPVersionScan::DetectIAP1(const void* owner, const uint8_t* bytes, size_t n) {
  DaxIAP1Cmd* cmd = new (std::nothrow) DaxIAP1Cmd;
  if (!cmd) {
    DAXLOG(s_versionScanLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->IAPDetector::DetectIAP1: failed to allocate iAP1 command -> %e",
           owner, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  cmd->AddRef();
  size_t consumed = 0;
  VelmoraError result = cmd->Decode(bytes, n, nullptr, &consumed);
  if (result == DAX_OK) {
    cmd->DumpCommand(s_versionScanLog, "recv");
    // Only lingo 0 decides: command 0x02 with first payload byte 4 yields 0, but with 0 it counts
    // as corrupt and Feed steps on one byte.
    if (cmd->lingo != 0)
      result = DAXERR_CORRUPT;
    else if (cmd->command == 0xEE)
      result = 1;
    else if (cmd->command == 0x02 && cmd->payload.length() >= 1 && cmd->payload[0] == 4)
      result = 0;
    else if (cmd->command == 0x00)
      result = 0;
    else
      result = DAXERR_CORRUPT;
  }
  cmd->Release();
  return result;
}

VelmoraError DaxIAPVersionScan::DetectIAP2(const void* owner, const uint8_t* bytes, size_t n) {
  DaxIAP2Packet* packet = new (std::nothrow) DaxIAP2Packet;
  if (!packet) {
    DAXLOG(s_versionScanLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->IAPDetector::DetectIAP2: failed to allocate iAP2 packet -> %e",
           owner, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // The packet is made with its creator's reference.
  size_t consumed = 0;
  // A complete decode is proof enough of iAP2; the packet's contents are not looked at.
  VelmoraError result = packet->Decode(bytes, n, &consumed);
  packet->Release();
  return result;
}
