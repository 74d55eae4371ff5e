#include "DaxIAP2LinkFramer.h"

#include "DaxCharArray.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kIap2FramerLogDescription = {"Velmora/iAP/iAP2/link", "DaxIAP2Link", 0};
const DaxLogEx::Logger s_iap2_framer_log(kIap2FramerLogDescription);

/// Bytes without a start of packet kept while waiting for one.
constexpr uint32_t kIap2FramerMaxWaiting = 65536;

}  // namespace

VelmoraError DaxIAP2LinkFramer::Append(const uint8_t* data, size_t length) {
  if (length > kDaxArrayMaxBytes || m_bytes.Append(data, static_cast<uint32_t>(length)) != DAX_OK) {
    DAXLOG(s_iap2_framer_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadRecv: Error appending packet payload: %e", m_owner,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

void DaxIAP2LinkFramer::Skip(uint32_t count) {
  if (count == 0) return;
  if (s_iap2_framer_log.Admits(DaxLogEx::LEVEL_FINEST)) {
    DaxCharArray text;
    text.write("%zu bytes -> [", static_cast<size_t>(count));
    const uint8_t* bytes = m_bytes.data();
    for (uint32_t i = 0; i < count; ++i) text.write(i ? ",%02X" : "%02X", bytes[i]);
    text.write("]");
    DAXLOG(s_iap2_framer_log, DaxLogEx::LEVEL_FINEST, "[0x%p] Skipped data: %.*s", m_owner,
           static_cast<int>(text.length()), text.data() ? text.data() : "");
  }
  m_bytes.Consume(count);
}

VelmoraError DaxIAP2LinkFramer::Next(DaxIAP2Packet** packet, size_t* skipped) {
  *packet = nullptr;
  if (skipped) *skipped = 0;
  uint32_t available = m_bytes.length();
  if (available <= 2) return DAXERR_MORE_DATA;
  const uint8_t* bytes = m_bytes.data();
  uint32_t p = 0;
  while (p <= available - 3 && !(bytes[p] == 0xFF && bytes[p + 1] == 0x5A)) ++p;
  if (p > available - 3) {
    // No start yet. The bytes wait for one (so the skipped run is logged
    // whole), but never more than a packet's worth: then all but the last
    // two (which may begin a packet still arriving) go, so that a stream
    // of garbage does not pile up.
    if (available > kIap2FramerMaxWaiting) {
      Skip(available - 2);
      if (skipped) *skipped = available - 2;
    }
    return DAXERR_MORE_DATA;
  }
  Skip(p);
  if (skipped) *skipped = p;
  DaxIAP2Packet* decoded = new (std::nothrow) DaxIAP2Packet;
  if (!decoded) {
    DAXLOG(s_iap2_framer_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadRecvChunk: Error allocating packet: %e", m_owner,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  size_t used = 0;
  VelmoraError err = decoded->Decode(m_bytes.data(), m_bytes.length(), &used);
  if (err != DAX_OK) {
    decoded->Release();
    if (err != DAXERR_MORE_DATA)
      DAXLOG(s_iap2_framer_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadRecvChunk: Error decoding iAP2 packet (%e)",
             m_owner, err);
    return err;
  }
  m_bytes.Consume(static_cast<uint32_t>(used));
  *packet = decoded;
  return DAX_OK;
}
