// The engine's side of the device's media libraries: the libraries the
// device announces. Runs on the link's control thread; the listener is
// called on it.

#include <stddef.h>

#include "DaxIAP2.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kIap2MediaLibraryLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_media_library_log(kIap2MediaLibraryLogDescription);

/// The first entry of a group with id, or null.
const DaxIAP2Message::Group::Entry* Iap2LibraryFirst(const DaxIAP2Message::Group& group, uint32_t id) {
  for (uint32_t i = 0; i < group.Count(); ++i)
    if (group.At(i).id == id) return &group.At(i);
  return nullptr;
}

}  // namespace

VelmoraError DaxIAP2::OnMediaLibraryInformation(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnMediaLibraryInformation()", self);
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& param = params.At(i);
    if (param.id != 0) {
      DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_DEBUG,
             "OnMediaLibraryInformation() Ignoring unknown parameter %u", param.id);
      continue;
    }
    DaxIAP2Message::Group library;
    if (library.Decode(param.data, param.length) != DAX_OK) return DAXERR_CORRUPT;
    const DaxIAP2Message::Group::Entry* name = Iap2LibraryFirst(library, 0);
    const DaxIAP2Message::Group::Entry* unique_id = Iap2LibraryFirst(library, 1);
    const DaxIAP2Message::Group::Entry* type = Iap2LibraryFirst(library, 2);
    if (!name || !unique_id || !type || name->length == 0 || unique_id->length == 0 || type->length != 1)
      return DAXERR_CORRUPT;
    // Texts without their NUL are copied with one; nothing past a
    // parameter is read.
    DaxIAP2ParamText name_text, id_text;
    if (name_text.Read(name->data, name->length) != DAX_OK || id_text.Read(unique_id->data, unique_id->length) != DAX_OK)
      return DAXERR_OUT_OF_MEMORY;
    if (!m_listener) continue;
    VelmoraError err = m_listener->OnMediaLibraryInformation(name_text.c_str(), id_text.c_str(), type->data[0]);
    if (err) return err;
  }
  return DAX_OK;
}
