// The command messages the engine sends for its device and HID object:
// playing media-library content, starting and stopping media-library
// information and updates, and accessory HID components. Each builds one
// message on the caller's stack and hands it to the link, which is
// thread-safe; callers are the device's front-end threads.

#include <stddef.h>
#include <string.h>

#include "DaxIAP2.h"
#include "DaxLogEx.h"

namespace {

// Builds the outgoing media-library and HID commands and sends them as control messages. Small
// helpers encode texts, numbers and empty parameters, and the send is skipped when a required
// parameter cannot be added. Library updates need more: NoteLibraryUpdates queues a record of each
// start or stop for the control thread, under m_library_stop_mutex, before the message goes out. A
// start also gets a tag, which travels with the message through SendMarked and comes back through
// NoteLibraryMark if that send fails.
const DaxLogEx::Description kIap2CommandsLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_commands_log(kIap2CommandsLogDescription);

/// Parameter helpers: 0 or 12.
VelmoraError Iap2CommandText(DaxIAP2Message::Group& params, uint32_t id, const char* text) {
  // A null text still produces the parameter, with length 0. A caller that wants it left out must
  // test the pointer first, as StartMediaLibraryUpdates does for last_revision.
  if (!text) return params.AddParam(id, nullptr, 0) == DAX_OK ? DAX_OK : DAXERR_OUT_OF_MEMORY;
  // The terminating zero is sent too: "abc" takes four bytes.
  return params.AddParam(id, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1) == DAX_OK
             ? DAX_OK
             : DAXERR_OUT_OF_MEMORY;
}
// Writes the value high byte first: 0x0102 in 4 bytes becomes 00 00 01 02, the first byte coming
// from a shift by 24. bytes must be 1 to 8, the size of out; higher bytes of the value that do not
// fit are dropped.
VelmoraError Iap2CommandNumber(DaxIAP2Message::Group& params, uint32_t id, uint64_t value, int bytes) {
  uint8_t out[8];
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
  return params.AddParam(id, out, static_cast<size_t>(bytes)) == DAX_OK ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}
// For parameters whose presence alone is the message.
VelmoraError Iap2CommandEmpty(DaxIAP2Message::Group& params, uint32_t id) {
  return params.AddParam(id, nullptr, 0) == DAX_OK ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

}  // namespace

VelmoraError DaxIAP2::StartMediaLibraryInformation() {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartMediaLibraryInformation()", self);
  DaxIAP2Message message(0x4C00);
  VelmoraError err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartMediaLibraryInformation: error posting packet: %e",
           self, err);
  return err;
}

VelmoraError DaxIAP2::StopMediaLibraryInformation() {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StopMediaLibraryInformation()", self);
  DaxIAP2Message message(0x4C02);
  VelmoraError err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StopMediaLibraryInformation: error posting packet: %e",
           self, err);
  return err;
}

// Appends one record to m_library_stops: the kind 'R' or 'S', four tag bytes with the high byte
// first, and the library's identifier with its zero. The result is the tag of a queued start. It
// is 0 for a stop, for an identifier that is null or too long, and when the record could not be
// stored; the caller then sends without a mark.
uint32_t DaxIAP2::NoteLibraryUpdates(const char* library_uid, bool started) {
  // Taken in by the control thread before it handles the next packet, or
  // at once when it waits for none, so that it meets the device's updates
  // in the order the start and stop went out, and a stop frees what is
  // held even when the device then stays silent. A start is taken in only
  // where the device acknowledged it: what the device sent before it had
  // the start belongs to the updates stopped before.
  if (!library_uid || m_library_stop_mutex_status != 0) return 0;
  const size_t length = strlen(library_uid) + 1;
  // The length includes the terminating zero, so the longest text accepted has 65534 characters.
  if (length >= 0x10000) return 0;
  const uint8_t kind = started ? 'R' : 'S';
  pthread_mutex_lock(&m_library_stop_mutex);
  uint32_t tag = 0;
  if (started) {
    tag = ++m_library_tag;
    // Tag 0 means no tag, so it is skipped when the counter wraps: after 0xFFFFFFFF comes 0, then
    // 1 is used.
    if (!tag) tag = ++m_library_tag;
  }
  const uint8_t tag_bytes[4] = {static_cast<uint8_t>(tag >> 24), static_cast<uint8_t>(tag >> 16),
                                static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
  // Remembers the end of the queue. If the kind and tag fit but the text does not, five stray
  // bytes would make a reader misread what follows; the resize below cuts them off.
  const uint32_t at = m_library_stops.length();
  if (m_library_stops.append(&kind, 1) == DAX_OK && m_library_stops.append(tag_bytes, 4) == DAX_OK &&
      m_library_stops.append(reinterpret_cast<const uint8_t*>(library_uid), static_cast<uint32_t>(length)) == DAX_OK) {
    // Set while the mutex is still held and only after the whole record is in, so the flag does
    // not announce a partial one.
    DaxInterlockedExchange(&m_library_stops_waiting, 1);
  } else {
    m_library_stops.resize(at);
    tag = 0;
  }
  pthread_mutex_unlock(&m_library_stop_mutex);
  // Called after the unlock, so that the control thread does not wake only to wait for this mutex.
  m_link.WakeControl();
  return tag;
}

// Queues the tag of a start in m_library_marks, under the same mutex as the records. Tag 0 is
// ignored, so callers need not check whether their start was queued.
void DaxIAP2::NoteLibraryMark(uint32_t tag) {
  if (!tag || m_library_stop_mutex_status != 0) return;
  pthread_mutex_lock(&m_library_stop_mutex);
  // Without memory the start is never taken in: its library stays as the
  // notes before it left it until the next start or stop.
  if (m_library_marks.append(tag) == DAX_OK) DaxInterlockedExchange(&m_library_stops_waiting, 1);
  pthread_mutex_unlock(&m_library_stop_mutex);
}

VelmoraError DaxIAP2::StartMediaLibraryUpdates(const char* library_uid, const char* last_revision,
                                               const DaxIAP2Message::Group& item_properties,
                                               const DaxIAP2Message::Group& playlist_properties,
                                               const DaxIAP2Message::Group& content_properties) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartMediaLibraryUpdates(%s, %s, ...)", self,
         library_uid ? library_uid : "<NULL>", last_revision ? last_revision : "<NULL>");
  DaxIAP2Message message(0x4C03);
  DaxIAP2Message::Group& params = message.Params();
  VelmoraError err = Iap2CommandText(params, 0, library_uid);
  // Left out when null, unlike the library identifier, which is then sent as an empty parameter.
  if (!err && last_revision) err = Iap2CommandText(params, 1, last_revision);
  // Item and playlist properties are added even when their groups are empty; the content
  // properties below are added only when they hold something.
  if (!err && params.AddGroup(2, item_properties) != DAX_OK) err = DAXERR_OUT_OF_MEMORY;
  if (!err && params.AddGroup(3, playlist_properties) != DAX_OK) err = DAXERR_OUT_OF_MEMORY;
  for (uint32_t id = 4; !err && id <= 6; ++id) err = Iap2CommandEmpty(params, id);
  if (err) {
    DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartMediaLibraryUpdates: error writing packet payload: %e",
           self, err);
    return err;
  }
  if (content_properties.Count() && params.AddGroup(7, content_properties) != DAX_OK) {
    DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StartMediaLibraryUpdates: error writing playlist_content payload: %e", self, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // Encoded here and not through SendControlMessage, because SendMarked takes finished bytes
  // together with the tag. A failure to encode returns before anything has been noted.
  DaxArray<uint8_t> bytes(1);
  if (message.Encode(&bytes) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  // Must come before the send: the device may answer at once, and the control thread has to find
  // the record by then.
  const uint32_t tag = NoteLibraryUpdates(library_uid, true);
  err = tag ? m_link.SendMarked(bytes.data(), bytes.length(), kIAP2SessionControl, tag)
            : m_link.SendPackets(bytes.data(), bytes.length(), kIAP2SessionControl, false, 0,
                                 DaxWeakRef<DaxIAPResponse>());
  if (err) {
    DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartMediaLibraryUpdates: error sending packet: %e", self,
           err);
    // Whatever the device got of it, the start holds nothing back.
    NoteLibraryMark(tag);
    // NoteLibraryMark only queues the tag. Waking the control thread lets it be taken in without
    // waiting for the device's next packet.
    m_link.WakeControl();
  }
  return err;
}

VelmoraError DaxIAP2::StopMediaLibraryUpdates(const char* library_uid, bool synchronous) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StopMediaLibraryUpdates(%s)", self,
         library_uid ? library_uid : "<NULL>");
  // Noted before the message is built, and the note stays even if building or sending fails. A
  // null identifier is not noted, yet the message still goes out with an empty parameter 0.
  NoteLibraryUpdates(library_uid, false);
  DaxIAP2Message message(0x4C05);
  VelmoraError err = Iap2CommandText(message.Params(), 0, library_uid);
  if (err) {
    DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StopMediaLibraryUpdates: error writing packet payload: %e",
           self, err);
    return err;
  }
  err = SendControlMessage(message, 0, synchronous);
  if (err)
    DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StopMediaLibraryUpdates: error sending packet: %e", self,
           err);
  return err;
}

VelmoraError DaxIAP2::PlayMediaLibraryCurrentSelection(const char* library_uid) {
  DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_INFO, "[0x%p]->PlayMediaLibraryCurrentSelection()",
         static_cast<void*>(this));
  DaxIAP2Message message(0x4C06);
  VelmoraError err = Iap2CommandText(message.Params(), 0, library_uid);
  return err ? err : SendControlMessageAsync(message, 0);
}

// all_songs and the station are independent options, each left out when 0. A station identifier of
// 0 therefore cannot be sent.
VelmoraError DaxIAP2::PlayMediaLibrarySpecial(const char* library_uid, uint8_t all_songs, uint64_t radio_station_id) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_INFO, "[0x%p]->PlayMediaLibrarySpecial(%d, %llu)", self, all_songs,
         static_cast<unsigned long long>(radio_station_id));
  DaxIAP2Message message(0x4C09);
  DaxIAP2Message::Group& params = message.Params();
  VelmoraError err = Iap2CommandText(params, 0, library_uid);
  if (!err && all_songs) err = Iap2CommandEmpty(params, 1);
  if (!err && radio_station_id) err = Iap2CommandNumber(params, 2, radio_station_id, 8);
  if (err) {
    DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PlayMediaLibrarySpecial: error writing packet payload: %e",
           self, err);
    return err;
  }
  err = SendControlMessage(message, 0, true);
  if (err)
    DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PlayMediaLibrarySpecial: error sending packet: %e", self,
           err);
  return err;
}

VelmoraError DaxIAP2::PlayMediaLibraryCollection(const char* library_uid, uint64_t collection_id, uint8_t type,
                                                 uint32_t start_index, uint64_t start_item_id) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_INFO, "[0x%p]->PlayMediaLibraryCollection(%llu, %u, %u, %llu)", self,
         static_cast<unsigned long long>(collection_id), type, start_index,
         static_cast<unsigned long long>(start_item_id));
  DaxIAP2Message message(0x4C08);
  DaxIAP2Message::Group& params = message.Params();
  VelmoraError err = Iap2CommandNumber(params, 0, collection_id, 8);
  if (!err) err = Iap2CommandNumber(params, 1, type, 1);
  // 0xFFFFFFFF stands for no start index, so index 0 is sent like any other. For the start item
  // below, 0 is the value that leaves it out.
  if (!err && start_index != 0xFFFFFFFFu) err = Iap2CommandNumber(params, 2, start_index, 4);
  if (!err) err = Iap2CommandText(params, 3, library_uid);
  if (!err && start_item_id) err = Iap2CommandNumber(params, 4, start_item_id, 8);
  if (err) {
    DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->PlayMediaLibraryCollection: error writing packet payload: %e", self, err);
    return err;
  }
  err = SendControlMessage(message, 0, true);
  if (err)
    DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PlayMediaLibraryCollection: error sending packet: %e",
           self, err);
  return err;
}

// Picks the message by kind: 2 and 3 play a single item through 0x4C07, 4, 5 and 7 play a
// collection through 0x4C08. Kind 0 is an error, while others, such as 1 or 6, return success
// without sending.
VelmoraError DaxIAP2::PlayTrack(uint64_t id, uint32_t kind, const char* library_uid, uint8_t type, uint32_t index,
                                uint64_t item_id) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_INFO, "[0x%p]->PlayTrack()", self);
  if (kind == 0) {
    DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->PlayTrack: Unknown mediatype received: %e", self,
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  VelmoraError err = DAX_OK;
  if (kind == 2 || kind == 3) {
    DaxIAP2Message message(0x4C07);
    DaxIAP2Message::Group& params = message.Params();
    err = Iap2CommandNumber(params, 0, id, 8);
    // The list in parameter 0 holds one identifier, so the start index is 0. The layout is that of
    // PlayTracks with a count of 1.
    if (!err) err = Iap2CommandNumber(params, 1, 0, 4);
    if (!err) err = Iap2CommandText(params, 2, library_uid);
    if (!err) err = SendControlMessage(message, 0, true);
  } else if (kind == 4 || kind == 5 || kind == 7) {
    DaxIAP2Message message(0x4C08);
    DaxIAP2Message::Group& params = message.Params();
    err = Iap2CommandNumber(params, 0, id, 8);
    if (!err) err = Iap2CommandNumber(params, 1, type, 1);
    // The results of the two optional parameters are dropped on purpose: if one cannot be added,
    // the collection is still requested without it.
    if (!err && kind == 7 && type == 0 && index != 0) Iap2CommandNumber(params, 2, index, 4);  // optional
    if (!err) err = Iap2CommandText(params, 3, library_uid);
    if (!err && kind == 7 && item_id) Iap2CommandNumber(params, 4, item_id, 8);  // optional
    if (!err) err = SendControlMessage(message, 0, true);
  } else {
    return DAX_OK;  // kinds that play nothing here
  }
  if (err)
    DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PlayTrack: error sending packet: %e", self, err);
  return err;
}

// identifiers must hold count entries of 8 bytes each. They are passed on byte for byte, so the
// caller has to supply them in the order the message needs.
VelmoraError DaxIAP2::PlayTracks(uint32_t start_index, const uint8_t* identifiers, uint32_t count,
                                 const char* library_uid) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_INFO, "[0x%p]->PlayTracks(%d, %d, %s)", self, start_index, count,
         library_uid ? library_uid : "<NULL>");
  // An identifier of 16 characters and 100 tracks give 16 + 800 + 4 = 820. The 8ull keeps the
  // product in 64 bits: a count of 0x20000000 would come out as 0 in 32 bits and pass the test.
  const uint64_t payload = (library_uid ? strlen(library_uid) : 0) + 8ull * count + 4;
  if (payload > GetPeerMaxPacketLength()) {
    DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->PlayTracks: Payload for PlayMediaLibraryItems exceeds maximum payload for iAP2!", self);
    return kPayloadTooBig;
  }
  DaxIAP2Message message(0x4C07);
  DaxIAP2Message::Group& params = message.Params();
  VelmoraError err =
      params.AddParam(0, identifiers, static_cast<size_t>(count) * 8) == DAX_OK ? DAX_OK : DAXERR_OUT_OF_MEMORY;
  if (!err) err = Iap2CommandNumber(params, 1, start_index, 4);
  if (!err) err = Iap2CommandText(params, 2, library_uid);
  if (err) return err;
  err = SendControlMessage(message, 0, true);
  if (err)
    DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PlayTracks: error sending packet: %e", self, err);
  return err;
}

// Numbers go out high byte first, two bytes each except for the one-byte country code. A
// country_code of 0x2101 sends 0x21 as parameter 3, while 0x2100 sends no such parameter.
VelmoraError DaxIAP2::StartHID(uint16_t component_id, uint16_t vendor_id, uint16_t product_id, uint16_t country_code,
                               const uint8_t* descriptor, size_t descriptor_size) {
  DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartHID()", static_cast<void*>(this));
  DaxIAP2Message message(0x6800);
  DaxIAP2Message::Group& params = message.Params();
  VelmoraError err = Iap2CommandNumber(params, 0, component_id, 2);
  if (!err) err = Iap2CommandNumber(params, 1, vendor_id, 2);
  if (!err) err = Iap2CommandNumber(params, 2, product_id, 2);
  // The low byte says whether a country code is present, the high byte is it.
  if (!err && (country_code & 0xFF)) err = Iap2CommandNumber(params, 3, country_code >> 8, 1);
  // An empty descriptor still yields parameter 4, with length 0 and without reading the pointer.
  if (!err && params.AddParam(4, descriptor_size ? descriptor : nullptr, descriptor_size) != DAX_OK)
    err = DAXERR_OUT_OF_MEMORY;
  return err ? err : SendControlMessageAsync(message, 0);
}

// Names the component by its identifier alone, encoded in two bytes as in StartHID, so the caller
// must pass the same number again.
VelmoraError DaxIAP2::StopHID(uint16_t component_id) {
  DAXLOG(s_iap2_commands_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StopHID()", static_cast<void*>(this));
  DaxIAP2Message message(0x6803);
  VelmoraError err = Iap2CommandNumber(message.Params(), 0, component_id, 2);
  return err ? err : SendControlMessageAsync(message, 0);
}
