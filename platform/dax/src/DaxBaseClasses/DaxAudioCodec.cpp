/*
 * Base for audio codecs that keeps private copies of the format block and the config, along with
 * the callback, format kind and block alignment. Initialize stores its arguments first and calls
 * CreateCodec last, so that step can rely on them.
 */
#include "DaxAudioCodec.h"

#include <stdlib.h>
#include <string.h>

const char IDaxAudioCodec::iid[] = "IDaxAudioCodec";

namespace {

// Copies length bytes into a fresh buffer that replaces *slot: 0, 11, 12.
VelmoraError CopyInto(uint8_t** slot, uint32_t* slot_length, const void* data, uint32_t length) {
  if (!data && length) return DAXERR_INVALID_ARG;
  uint8_t* copy = nullptr;
  if (length) {
    copy = static_cast<uint8_t*>(malloc(length));
    if (!copy) return DAXERR_OUT_OF_MEMORY;
    memcpy(copy, data, length);
  }
  // The old buffer goes only after the copy has succeeded, so a failed call keeps the old contents
  // and data may even point into that buffer. A length of 0 leaves a null slot.
  free(*slot);
  *slot = copy;
  *slot_length = length;
  return DAX_OK;
}

}  // namespace

DaxAudioCodec::DaxAudioCodec()
    : m_callback(nullptr), m_block_align(0), m_format_kind(0), m_format(nullptr), m_format_length(0),
      m_config(nullptr), m_config_length(0) {}

DaxAudioCodec::~DaxAudioCodec() {
  free(m_format);
  free(m_config);
}

VelmoraError DaxAudioCodec::QueryInterface(void** out, const char* iid) {
  // Ids are compared by address, so the caller must pass the constant itself, not an equal string.
  if (iid == IDaxAudioCodec::iid) {
    if (!out) return DAXERR_INVALID_ARG;
    AddRef();
    *out = static_cast<IDaxAudioCodec*>(this);
    return DAX_OK;
  }
  return DaxUnknown::QueryInterface(out, iid);
}

VelmoraError DaxAudioCodec::Create(DaxClassAttributes&) { return DAX_OK; }

VelmoraError DaxAudioCodec::Initialize(DaxAudioCodecCallback* callback, uint32_t format_kind, const void* format,
                                       uint32_t format_length, uint32_t block_align) {
  if (!callback || !format || !format_length) return DAXERR_INVALID_ARG;
  VelmoraError err = CopyInto(&m_format, &m_format_length, format, format_length);
  if (err) return err;
  m_callback = callback;
  m_format_kind = format_kind;
  m_block_align = block_align;
  return CreateCodec();
}

VelmoraError DaxAudioCodec::SetPrimaryConfig(const void* config, uint32_t length) {
  return CopyInto(&m_config, &m_config_length, config, length);
}

VelmoraError DaxAudioCodec::Gap(int64_t) { return DAX_OK; }

VelmoraError DaxAudioCodec::Corruption() { return Discontinuity(); }

// One undefined bit rejects the whole mask; nothing is trimmed.
uint32_t DaxVerifyChannelMask(uint32_t mask) { return (mask & ~DAX_CHANNEL_MASK_DEFINED) ? 0 : mask; }
