/*
 * Turns callback requests, which arrive as a flat numbered list of values, into calls on the
 * matching client interface. A handler first takes its own reference to the client under m_lock,
 * then rebuilds the argument: texts and arrays go into locals, a view points at them, and a record
 * that owns storage copies the view in Store. The client is called with the lock released and its
 * result becomes the handler's result. StoreParameters supplies the clients and Views offers the
 * interfaces for them. Some handlers also fill the answer with a pool, media items or a total.
 */
#include "DaxVfsDDPIAPCallbackRelay.h"

#include <new>

#include "DaxAtomic.h"
#include "IDaxBlob.h"
#include "DaxIAP1.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kCallbackRelayLogDescription = {"Velmora/DDP/client/IAPDevice",
                                                            "DaxVfsDDPIAPDevice::CallbackRelay", 0};
const DaxLogEx::Logger s_callback_relay_log(kCallbackRelayLogDescription);

// Where an absent text points, so that a record kept past the callback
// never reads the request's storage.
const char kRelayAbsentText[] = "";

// Test seam: 1 fails the next record allocation, 2 the next control block.
volatile int32_t s_relay_failing_step = 0;

// Counts one allocation step down; true when this one is to fail.
bool RelayAllocationFails() {
  // The compare-exchange repeats when another thread changed the counter in between, so each step
  // is consumed once. Starting from 2, the first call swaps 2 for 1 and returns false, the next
  // swaps 1 for 0 and returns true, and later calls see 0 and leave it there.
  for (;;) {
    int32_t step = DaxInterlockedRead(&s_relay_failing_step);
    if (step <= 0) return false;
    if (DaxInterlockedCompareExchange(&s_relay_failing_step, step - 1, step) == step) return step == 1;
  }
}

// A new owned record of type T under a fresh reference: 0, or 12 when the
// record or its control block cannot be made (nothing is left behind).
template <class T>
VelmoraError RelayMakeRecord(DaxSharedRef<T>* out) {
  // The caller's reference is emptied first, so that a failure cannot leave it pointing at an
  // older record.
  out->reset();
  if (RelayAllocationFails()) return DAXERR_OUT_OF_MEMORY;
  // The parentheses value-initialise the object, so a plain record such as VelmoraIAPVehicleStatus
  // starts with all its fields at zero.
  T* record = new (std::nothrow) T();
  if (!record) return DAXERR_OUT_OF_MEMORY;
  // The second step stands for the control block; the record already exists here and no reference
  // owns it yet, so it has to be deleted by hand.
  if (RelayAllocationFails()) {
    delete record;
    return DAXERR_OUT_OF_MEMORY;
  }
  return DaxSharedRef<T>::Adopt(record, out);
}

// An optional number takes two neighbouring positions, its flag at i and its value at i + 1: a
// call with i = 3 reads flag 3 and value 4, and the next item starts at 5. The value is copied
// even when the flag is clear, and it is narrowed to the field's type without a range check.
template <class T>
void RelayOpt(const dax::ddp::CallbackValues& v, uint32_t i, uint8_t* present, T* value) {
  *present = v.flag(i) ? 1 : 0;
  *value = static_cast<T>(v.number(i + 1));
}

// An optional text: the request's text while it is present (the record's
// Store copies it), a static "" otherwise.
VelmoraError RelayOptText(const dax::ddp::CallbackValues& v, uint32_t i, DaxString* storage, uint8_t* present,
                          const char** text) {
  *present = v.flag(i) ? 1 : 0;
  *text = kRelayAbsentText;
  // Both outputs are already set at this point, so an absent text, and one that fails to be read
  // below, still leaves a readable pointer in the view.
  if (!*present) return DAX_OK;
  VelmoraError err = v.text(i + 1, storage);
  // The pointer belongs to storage, so the caller has to keep that string alive and unchanged
  // until the record's Store has run.
  if (!err) *text = storage->c_str();
  return err;
}

// A list of u16 or s16 values: its elements, and the stated count limited to
// the elements that arrived (logged). 11 for an element of another kind.
template <class T>
VelmoraError RelayList(const dax::ddp::CallbackValues& v, uint32_t i, const char* what, DaxArray<T>* elements,
                       size_t* count) {
  // The count is at i and the array at i + 1, so a list uses two positions just as an optional
  // value does.
  BufferArrayIterator array;
  if (v.array(i + 1, &array)) return DAXERR_INVALID_ARG;
  uint32_t arrived = array.available();
  // Room for all arrived elements is reserved before the loop, and the append in the loop relies
  // on it.
  if (elements->reserve(arrived)) return DAXERR_OUT_OF_MEMORY;
  for (uint32_t e = 0; e < arrived; ++e) {
    T value = 0;
    VelmoraError err;
    // Picks the getter that fits T at compile-time values: for int16_t the cast of -1 stays below
    // zero and the signed getter is used, while for uint16_t it becomes 65535 and the unsigned one
    // is used. The wrong getter would refuse elements of the other kind.
    if (sizeof(T) == 2 && static_cast<T>(-1) < 0) {
      int16_t s = 0;
      err = array.get_signed16(e, &s);
      value = static_cast<T>(s);
    } else {
      uint16_t u = 0;
      err = array.get_unsigned16(e, &u);
      value = static_cast<T>(u);
    }
    if (err) {
      DAXLOG(s_callback_relay_log, 3, "%s: element %u is not a 16-bit number", what, e);
      return DAXERR_INVALID_ARG;
    }
    elements->append(value);
  }
  uint64_t stated = v.number(i);
  *count = static_cast<size_t>(stated);
  // Only a count that is too large is changed. With 5 stated and 3 arrived the result is 3; with 2
  // stated and 3 arrived it stays 2, and the third element remains in the array without being
  // counted.
  if (stated > arrived) {
    DAXLOG(s_callback_relay_log, 3, "%s: %llu elements stated, %u arrived: the count is limited to them", what,
           static_cast<unsigned long long>(stated), arrived);
    *count = arrived;
  }
  return DAX_OK;
}

// A list of u64 values (stated count at i, array at i + 1), as RelayList.
VelmoraError RelayU64List(const dax::ddp::CallbackValues& v, uint32_t i, const char* what, DaxArray<uint64_t>* elements,
                          size_t* count) {
  // The elements are read and checked up to the number that arrived, whatever the stated count
  // says, so one element of another kind refuses the whole list. On an error *count is not written
  // and keeps the caller's value.
  BufferArrayIterator array;
  if (v.array(i + 1, &array)) return DAXERR_INVALID_ARG;
  uint32_t arrived = array.available();
  if (elements->reserve(arrived)) return DAXERR_OUT_OF_MEMORY;
  for (uint32_t e = 0; e < arrived; ++e) {
    uint64_t value = 0;
    if (array.get_unsigned64(e, &value)) {
      DAXLOG(s_callback_relay_log, 3, "%s: element %u is not a u64", what, e);
      return DAXERR_INVALID_ARG;
    }
    elements->append(value);
  }
  *count = static_cast<size_t>(v.number(i));
  if (v.number(i) > arrived) {
    DAXLOG(s_callback_relay_log, 3, "%s: %llu elements stated, %u arrived: the count is limited to them", what,
           static_cast<unsigned long long>(v.number(i)), arrived);
    *count = arrived;
  }
  return DAX_OK;
}

// A blob: stated u64 length at i, bytes at i + 1; the length is limited to
// the bytes that arrived (logged).
VelmoraError RelayBlob(const dax::ddp::CallbackValues& v, uint32_t i, const char* what, DaxArray<uint8_t>* bytes,
                       uint64_t* length) {
  VelmoraError err = v.bytes(i + 1, bytes);
  if (err) return err;
  *length = v.number(i);
  // A stated length below the number of bytes is kept, so 10 bytes with a stated length of 4 read
  // as the first 4. A larger one is cut because the client would otherwise read past the array.
  if (*length > bytes->length()) {
    DAXLOG(s_callback_relay_log, 3, "%s: %llu bytes stated, %u arrived: the length is limited to them", what,
           static_cast<unsigned long long>(*length), bytes->length());
    *length = bytes->length();
  }
  return DAX_OK;
}

// The texts and bytes of a table's entries, one after the other (a zero
// after each text), addressed by offset until the table is complete.
class RelayBytePool {
 public:
  // The offset is the pool length before the append. Adding the text "ab" to an empty pool gives
  // offset 0 and leaves 3 bytes, so the next entry starts at 3. An empty text still adds its zero
  // byte and so has a readable place; an empty byte list adds nothing, and its offset may equal
  // the pool length.
  VelmoraError add(const void* bytes, uint32_t count, bool text, uint32_t* offset) {
    *offset = m_bytes.length();
    if (count && m_bytes.append(static_cast<const uint8_t*>(bytes), count)) return DAXERR_OUT_OF_MEMORY;
    if (text && m_bytes.append(static_cast<uint8_t>(0))) return DAXERR_OUT_OF_MEMORY;
    return DAX_OK;
  }
  // The pointer lasts only until the next add, since a growing array may move its memory. This is
  // why the handlers finish all reading before they ask for addresses.
  const char* text(uint32_t offset) const { return reinterpret_cast<const char*>(m_bytes.data() + offset); }
  const uint8_t* bytes(uint32_t offset) const { return m_bytes.data() + offset; }

 private:
  DaxArray<uint8_t> m_bytes;
};

// One value of a table entry: its number, or where its text or bytes went.
struct RelayEntryValue {
  // Holds numbers and flags (0 or 1) directly; for a byte list it is the number of bytes that
  // arrived, and for a text it stays 0.
  uint64_t number;
  // A position in the pool for a text or a byte list; for a nested array it is the element index
  // in the table instead.
  uint32_t offset;
};

// Reads the entry of layout (the kinds of CallbackValues, without arrays)
// whose first element is first: 0, or 11 for a value of another kind.
VelmoraError RelayReadEntry(const BufferArrayIterator& table, uint32_t first, const char* layout,
                            RelayEntryValue* out, RelayBytePool* pool) {
  // One letter of layout stands for one table element, and the loop ends at the string's closing
  // zero. The caller's out array must have a slot for each letter.
  for (uint32_t k = 0; layout[k]; ++k) {
    uint32_t e = first + k;
    RelayEntryValue& value = out[k];
    // Both fields are reset because the callers reuse the same entry buffer, and a kind that sets
    // only one of them would otherwise carry over the other from the entry before.
    value.number = 0;
    value.offset = 0;
    VelmoraError err = DAX_OK;
    switch (layout[k]) {
      case 'b': {
        bool b = false;
        err = table.get_bool(e, &b);
        value.number = b ? 1 : 0;
        break;
      }
      case '1': {
        uint8_t n = 0;
        err = table.get_unsigned8(e, &n);
        value.number = n;
        break;
      }
      case '2': {
        uint16_t n = 0;
        err = table.get_unsigned16(e, &n);
        value.number = n;
        break;
      }
      case '4': {
        uint32_t n = 0;
        err = table.get_unsigned32(e, &n);
        value.number = n;
        break;
      }
      case '8':
        err = table.get_unsigned64(e, &value.number);
        break;
      // The text goes into the pool whether or not the flag in front of it is set, so the offset
      // is usable in both cases and the reader of the entry decides by the flag.
      case 's': {
        DaxString text;
        err = table.get_string(e, &text);
        if (!err && pool->add(text.c_str(), static_cast<uint32_t>(text.length()), true, &value.offset))
          return DAXERR_OUT_OF_MEMORY;
        break;
      }
      case 'y': {
        DaxArray<uint8_t> bytes;
        err = table.get_binary_array(e, &bytes);
        if (!err && pool->add(bytes.data(), bytes.length(), false, &value.offset)) return DAXERR_OUT_OF_MEMORY;
        // Records how many bytes really came; the stated length is a separate value in front, and
        // the code that builds the view takes the smaller of the two.
        value.number = bytes.length();
        break;
      }
      case 'a':
        // A nested array: only its kind is checked here; the caller reads it
        // by its element index.
        err = table.kind(e) == DDP_KIND_ARRAY ? DAX_OK : DAXERR_CORRUPT;
        value.offset = e;
        break;
      // A letter that is not handled above is refused like a value of the wrong kind, so a
      // mistyped layout shows up at once and does not shift the values behind it.
      default:
        err = DAXERR_INVALID_ARG;
        break;
    }
    // The getters' own error codes are folded into the single answer 11, which the callers log
    // together with the entry's index.
    if (err) return DAXERR_INVALID_ARG;
  }
  return DAX_OK;
}

// The 54 values of one media item.
const char kRelayMediaItemLayout[] = "b8bsb1b1b4b8bsb2b2b2b2b8bsb8bsb8bsb8bsbbbbbbbbbbbb8yb2";
// Has to equal the number of letters in the layout above: it sizes the entry buffer and is also
// the step from one item to the next, so item 2 starts at element 108.
constexpr uint32_t kRelayMediaItemValues = 54;
// The 16 values of one playlist.
const char kRelayPlaylistLayout[] = "b8bsb8bbbb8a8abb";
// Positions 10 and 11 are the stated count and the array of identifiers, 12 and 13 the same for
// the nested media items; OnOnMediaLibraryUpdate reads them by these indexes, so a change to the
// layout has to be made there too.
constexpr uint32_t kRelayPlaylistValues = 16;

// x points at the flag's value, and the number follows in x[1]; the caller adds the pair's
// position in the entry, as in x + 4 for the third pair.
template <class T>
void RelayEntryOpt(const RelayEntryValue* x, VelmoraIAPOptional<T>* o) {
  o->Present = static_cast<uint8_t>(x[0].number);
  o->Value = static_cast<T>(x[1].number);
}

void RelayEntryOptText(const RelayEntryValue* x, const RelayBytePool& pool, VelmoraIAPOptionalString* o) {
  o->Present = static_cast<uint8_t>(x[0].number);
  // An absent text is not taken from the pool, even though one may have come with the cleared
  // flag.
  o->Value = o->Present ? pool.text(x[1].offset) : kRelayAbsentText;
}

// A media item's view from its 54 values, texts and artwork in pool.
void RelayItemView(const RelayEntryValue* x, const RelayBytePool& pool, VelmoraIAPMediaItemView* item) {
  // The offsets follow kRelayMediaItemLayout pair by pair. They can be checked against it two
  // letters at a time: the pair at 8 is 'b' and '4', the duration. The artwork at 50 and 51 is the
  // exception, being a length and bytes with no flag.
  RelayEntryOpt(x + 0, &item->PersistentIdentifier);
  RelayEntryOptText(x + 2, pool, &item->Title);
  RelayEntryOpt(x + 4, &item->MediaType);
  RelayEntryOpt(x + 6, &item->Rating);
  RelayEntryOpt(x + 8, &item->PlaybackDurationInMilliseconds);
  RelayEntryOpt(x + 10, &item->AlbumPersistentIdentifier);
  RelayEntryOptText(x + 12, pool, &item->AlbumTitle);
  RelayEntryOpt(x + 14, &item->AlbumTrackNumber);
  RelayEntryOpt(x + 16, &item->AlbumTrackCount);
  RelayEntryOpt(x + 18, &item->AlbumDiscNumber);
  RelayEntryOpt(x + 20, &item->AlbumDiscCount);
  RelayEntryOpt(x + 22, &item->ArtistPersistentIdentifier);
  RelayEntryOptText(x + 24, pool, &item->Artist);
  RelayEntryOpt(x + 26, &item->AlbumArtistPersistentIdentifier);
  RelayEntryOptText(x + 28, pool, &item->AlbumArtist);
  RelayEntryOpt(x + 30, &item->GenrePersistentIdentifier);
  RelayEntryOptText(x + 32, pool, &item->Genre);
  RelayEntryOpt(x + 34, &item->ComposerPersistentIdentifier);
  RelayEntryOptText(x + 36, pool, &item->Composer);
  RelayEntryOpt(x + 38, &item->IsPartOfCompilation);
  RelayEntryOpt(x + 40, &item->IsLikeSupported);
  RelayEntryOpt(x + 42, &item->IsBanSupported);
  RelayEntryOpt(x + 44, &item->IsLiked);
  RelayEntryOpt(x + 46, &item->IsBanned);
  RelayEntryOpt(x + 48, &item->IsResidentOnDevice);
  // The stated artwork length, limited to the bytes that came.
  item->Artwork.ByteCount = x[50].number < x[51].number ? x[50].number : x[51].number;
  // With a stated length of 500 and 300 bytes arrived the count is 300; when it comes to 0 the
  // pointer is null, so the view does not point at some other entry's place in the pool.
  item->Artwork.Bytes = item->Artwork.ByteCount ? pool.bytes(x[51].offset) : nullptr;
  RelayEntryOpt(x + 52, &item->ChapterCount);
}

// Reads count media items of table from element first into values.
VelmoraError RelayReadItems(const BufferArrayIterator& table, uint32_t first, uint32_t count, RelayBytePool* pool,
                            DaxArray<RelayEntryValue>* values) {
  RelayEntryValue entry[kRelayMediaItemValues];
  // The current length is added because the nested items of successive playlists are collected in
  // one array. If 2 items are in it (108 values) and 3 more follow, room for 270 values is
  // reserved.
  if (values->reserve(values->length() + kRelayMediaItemValues * count)) return DAXERR_OUT_OF_MEMORY;
  for (uint32_t e = 0; e < count; ++e) {
    // The entry buffer is overwritten for each item and copied into values only when the whole
    // item was read, so values holds complete groups of 54.
    if (RelayReadEntry(table, first + kRelayMediaItemValues * e, kRelayMediaItemLayout, entry, pool)) {
      DAXLOG(s_callback_relay_log, 3, "OnOnMediaLibraryUpdate: media item %u is not of its kinds", e);
      return DAXERR_INVALID_ARG;
    }
    values->append(entry, kRelayMediaItemValues);
  }
  return DAX_OK;
}

// The entries of the table at values i (stated count) and i + 1 (the
// array), k values each: the entries that arrived whole, the stated count
// limited to them (logged).
VelmoraError RelayTable(const dax::ddp::CallbackValues& v, uint32_t i, uint32_t k, const char* what,
                        BufferArrayIterator* table, uint32_t* entries, uint64_t* count) {
  // The integer division drops an incomplete entry at the end: 30 elements with k = 14 give 2
  // entries, and the last 2 elements are not looked at. k must not be 0.
  if (v.array(i + 1, table)) return DAXERR_INVALID_ARG;
  *entries = table->available() / k;
  *count = v.number(i);
  // The number of entries that arrived is returned beside the limited count, because the callers
  // read and check all of them, also those beyond a smaller stated count.
  if (*count > *entries) {
    DAXLOG(s_callback_relay_log, 3, "%s: %llu entries stated, %u arrived: the count is limited to them", what,
           static_cast<unsigned long long>(*count), *entries);
    *count = *entries;
  }
  return DAX_OK;
}

// The Bluetooth status record owns its text here (the plain record only
// points at one).
struct RelayBluetoothStatus : VelmoraIAPBluetoothComponentStatus {
  RelayBluetoothStatus() : VelmoraIAPBluetoothComponentStatus() {}
  DaxString text;
};

// The media items a client hands back, written at once as the answer's 54
// values per item (each optional value as its flag and value, the artwork
// as its stated length and bytes).
class RelayItemSink final : public IDaxIAPMediaItemList {
 public:
  // The flag is set when the sink is made and not on the first Add, so a client that adds nothing
  // produces an answer with an empty item list, which differs from an answer without one.
  explicit RelayItemSink(dax::ddp::CallbackAnswer* answer) : m_answer(answer) { answer->has_items = true; }
  // Each item is written to the answer at once and no array is kept here, so there is nothing to
  // size by this value.
  void SetGranularity(uint64_t) override {}
  VelmoraError Add(const VelmoraIAPMediaItemView* item) override {
    // Refused before anything is written, so the buffer and the item count stay in step.
    if (!item) return DAXERR_INVALID_ARG;
    DDPWriteBuffer& out = m_answer->items;
    // The pushes below have to keep the order and kinds of kRelayMediaItemLayout, since nothing in
    // the written data names a field; a value left out or swapped would shift all that come after
    // it.
    Opt(out, item->PersistentIdentifier);
    Text(out, item->Title);
    Opt8(out, item->MediaType);
    Opt8(out, item->Rating);
    // The duration is the item's one optional 32-bit number and is therefore written in place,
    // without a helper.
    out.push_bool(item->PlaybackDurationInMilliseconds.Present != 0);
    out.push_unsigned32(item->PlaybackDurationInMilliseconds.Value);
    Opt(out, item->AlbumPersistentIdentifier);
    Text(out, item->AlbumTitle);
    Opt16(out, item->AlbumTrackNumber);
    Opt16(out, item->AlbumTrackCount);
    Opt16(out, item->AlbumDiscNumber);
    Opt16(out, item->AlbumDiscCount);
    Opt(out, item->ArtistPersistentIdentifier);
    Text(out, item->Artist);
    Opt(out, item->AlbumArtistPersistentIdentifier);
    Text(out, item->AlbumArtist);
    Opt(out, item->GenrePersistentIdentifier);
    Text(out, item->Genre);
    Opt(out, item->ComposerPersistentIdentifier);
    Text(out, item->Composer);
    Flag(out, item->IsPartOfCompilation);
    Flag(out, item->IsLikeSupported);
    Flag(out, item->IsBanSupported);
    Flag(out, item->IsLiked);
    Flag(out, item->IsBanned);
    Flag(out, item->IsResidentOnDevice);
    out.push_unsigned64(item->Artwork.ByteCount);
    // Pending artwork (no bytes) goes as its stated length and no bytes.
    out.push_binary_array(item->Artwork.Bytes, item->Artwork.Bytes ? static_cast<size_t>(item->Artwork.ByteCount) : 0);
    Opt16(out, item->ChapterCount);
    // One check covers all pushes of the item. A failed item is not counted, and the client sees
    // the error as the result of its Add.
    if (out.error()) return out.error();
    ++m_answer->item_count;
    return DAX_OK;
  }

 private:
  // The value is written even when it is absent, so that an optional value takes two elements in
  // either case and the item's length stays fixed. The other helpers do the same.
  static void Opt(DDPWriteBuffer& out, const VelmoraIAPOptionalU64& v) {
    out.push_bool(v.Present != 0);
    out.push_unsigned64(v.Value);
  }
  static void Opt8(DDPWriteBuffer& out, const VelmoraIAPOptionalU8& v) {
    out.push_bool(v.Present != 0);
    out.push_unsigned8(v.Value);
  }
  static void Opt16(DDPWriteBuffer& out, const VelmoraIAPOptionalU16& v) {
    out.push_bool(v.Present != 0);
    out.push_unsigned16(v.Value);
  }
  // Both halves are written as booleans, to match the two 'b' letters of the layout; a value such
  // as 5 is sent as true.
  static void Flag(DDPWriteBuffer& out, const VelmoraIAPOptionalU8& v) {
    out.push_bool(v.Present != 0);
    out.push_bool(v.Value != 0);
  }
  static void Text(DDPWriteBuffer& out, const VelmoraIAPOptionalString& v) {
    out.push_bool(v.Present != 0);
    // An absent text is sent as an empty one, and its pointer is not read, so it may be anything.
    out.push_string(v.Present ? v.Value : "");
  }
  dax::ddp::CallbackAnswer* m_answer;
};

}  // namespace

DaxVfsDDPIAPCallbackRelay::DaxVfsDDPIAPCallbackRelay() {}

DaxVfsDDPIAPCallbackRelay::~DaxVfsDDPIAPCallbackRelay() {
  // The references go in the reverse order of the list in Views, then the pool, and the lock last.
  // A release here may run a client's destructor. The lock is not taken, since an object being
  // destroyed must have no other user.
  m_media_override.reset();
  m_parameters.bluetooth_pairing.reset();
  m_parameters.app_discovery.reset();
  m_parameters.route_guidance.reset();
  m_parameters.voice_over.reset();
  m_parameters.oob_bt_pairing.reset();
  m_parameters.assistive_touch.reset();
  m_parameters.wifi_info_sharing.reset();
  m_parameters.destination_info.reset();
  m_parameters.media_library_access.reset();
  m_parameters.bluetooth_updates.reset();
  m_parameters.vehicle_status.reset();
  m_parameters.communications.reset();
  m_parameters.power_updates.reset();
  m_parameters.location_info.reset();
  m_parameters.eap_announce.reset();
  m_parameters.identification_result.reset();
  m_parameters.SetPool(nullptr);
  m_lock.Destroy();
}

VelmoraError DaxVfsDDPIAPCallbackRelay::Create() { return m_lock.Create(); }

// The counter is one variable for the whole process, so a step set through one relay is consumed
// by the next allocation of any relay. A value of 0 switches the seam off again.
void DaxVfsDDPIAPCallbackRelay::FailAllocation(int32_t step) { DaxInterlockedExchange(&s_relay_failing_step, step); }

VelmoraError DaxVfsDDPIAPCallbackRelay::StoreParameters(const DaxIAPOpenParameters& parameters) {
  // A nonzero status means the lock cannot be used. The two parameter methods then answer 13, the
  // override is ignored and a client lookup comes back empty, so the handlers answer 13 as well.
  if (m_lock.status != 0) return DAXERR_NOT_AVAILABLE;
  m_lock.lock();
  VelmoraError err = m_parameters.CopyFrom(parameters);
  m_lock.unlock();
  return err;
}

VelmoraError DaxVfsDDPIAPCallbackRelay::CopyParameters(DaxIAPOpenParameters* out) {
  // A null out gets the same answer as an unusable lock and is tested before the lock is taken.
  if (m_lock.status != 0 || !out) return DAXERR_NOT_AVAILABLE;
  m_lock.lock();
  VelmoraError err = out->CopyFrom(m_parameters);
  m_lock.unlock();
  return err;
}

void DaxVfsDDPIAPCallbackRelay::SetMediaLibraryOverride(const DaxSharedRef<IDaxIAPMediaLibraryAccess>& client) {
  if (m_lock.status != 0) return;
  DaxSharedRef<IDaxIAPMediaLibraryAccess> previous;
  m_lock.lock();
  // After the swap m_media_override is empty, so the assignment below has nothing to release while
  // the lock is held. An empty client therefore removes the override, and MediaLibraryClient falls
  // back to the stored client.
  previous.swap(m_media_override);
  m_media_override = client;
  m_lock.unlock();
  // The previous override goes outside the lock: its last release may run
  // the client's destructor.
}

// Hands out a reference of the caller's own, copied under the lock. The handler can then call the
// client without the lock, and the client stays alive even when StoreParameters replaces it during
// the call. The result is empty when no client of that kind is stored.
template <class C>
DaxSharedRef<C> DaxVfsDDPIAPCallbackRelay::Client(DaxSharedRef<C> DaxIAPOpenParameters::*member) {
  DaxSharedRef<C> client;
  if (m_lock.status != 0) return client;
  m_lock.lock();
  client = m_parameters.*member;
  m_lock.unlock();
  return client;
}

DaxSharedRef<IDaxIAPMediaLibraryAccess> DaxVfsDDPIAPCallbackRelay::MediaLibraryClient() {
  DaxSharedRef<IDaxIAPMediaLibraryAccess> client;
  if (m_lock.status != 0) return client;
  m_lock.lock();
  // The override goes before the stored client for all media library handlers; the choice is made
  // anew on each request, so a change takes effect with the next one.
  client = m_media_override ? m_media_override : m_parameters.media_library_access;
  m_lock.unlock();
  return client;
}

dax::ddp::IAPCallbacks DaxVfsDDPIAPCallbackRelay::Views(const dax::shared_ptr<DaxVfsDDPIAPCallbackRelay>& self,
                                                         const DaxIAPOpenParameters& p) {
  // A view is set just for the clients present in p, and the others stay empty. All views are
  // faces of the one relay and share its ownership, so the relay lives as long as any of them is
  // held.
  dax::ddp::IAPCallbacks views;
  if (!self) return views;
  if (p.identification_result) views.cb0 = dax::shared_ptr<dax::ddp::IIAPIdentificationResult>(self);
  if (p.eap_announce) views.cb1 = dax::shared_ptr<dax::ddp::IIAPEAPAnnounce>(self);
  if (p.location_info) views.cb2 = dax::shared_ptr<dax::ddp::IIAPLocationInfo>(self);
  if (p.power_updates) views.cb3 = dax::shared_ptr<dax::ddp::IIAPPowerUpdates>(self);
  if (p.communications) views.cb4 = dax::shared_ptr<dax::ddp::IIAPCommunications>(self);
  if (p.vehicle_status) views.cb5 = dax::shared_ptr<dax::ddp::IIAPVehicleStatus>(self);
  if (p.bluetooth_updates) views.cb6 = dax::shared_ptr<dax::ddp::IIAPBluetoothUpdates>(self);
  // Decided by p alone: an override set through SetMediaLibraryOverride does not make this view
  // appear when p has no media library client.
  if (p.media_library_access) views.cb7 = dax::shared_ptr<dax::ddp::IIAPMediaLibraryAccess>(self);
  if (p.destination_info) views.cb8 = dax::shared_ptr<dax::ddp::IIAPDestinationInfo>(self);
  if (p.wifi_info_sharing) views.cb9 = dax::shared_ptr<dax::ddp::IIAPWiFiInfoSharing>(self);
  if (p.assistive_touch) views.cb10 = dax::shared_ptr<dax::ddp::IIAPAssistiveTouch>(self);
  if (p.oob_bt_pairing) views.cb11 = dax::shared_ptr<dax::ddp::IIAPOOBBTPairing>(self);
  if (p.voice_over) views.cb12 = dax::shared_ptr<dax::ddp::IIAPVoiceOver>(self);
  if (p.route_guidance) views.cb13 = dax::shared_ptr<dax::ddp::IIAPRouteGuidance>(self);
  if (p.app_discovery) views.cb14 = dax::shared_ptr<dax::ddp::IIAPAppDiscovery>(self);
  if (p.bluetooth_pairing) views.cb15 = dax::shared_ptr<dax::ddp::IIAPBluetoothPairing>(self);
  return views;
}

// A view whose client is not in the stored parameters (an open without it
// while the serving process still holds the handle) answers 13.
#define DAX_RELAY_NO_CLIENT(request)                                                                       \
  do {                                                                                                     \
    DAXLOG(s_callback_relay_log, 3, "[0x%p]->" request ": no client of that kind", static_cast<void*>(this)); \
    return DAXERR_NOT_AVAILABLE;                                                                           \
  } while (0)

// Identification result: the rejection to the client; on 0 the stored
// identification pool goes back with the answer.
VelmoraError DaxVfsDDPIAPCallbackRelay::OnIAP1Rejected(const Values& v, Answer* answer) {
  DaxSharedRef<IDaxIAPIdentificationResult> client = Client(&DaxIAPOpenParameters::identification_result);
  if (!client) DAX_RELAY_NO_CLIENT("OnIAP1Rejected");
  VelmoraIAPIAP1Rejection rejection;
  // Each token takes two positions, its flag at 2k and its status at 2k + 1, so token 3 is read
  // from 6 and 7 and the last one from 18 and 19.
  for (uint32_t k = 0; k < 10; ++k) {
    rejection.tokens[k].rejected = v.flag(2 * k) ? 1 : 0;
    rejection.tokens[k].status = static_cast<uint8_t>(v.number(2 * k + 1));
  }
  VelmoraError result = client->OnIAP1Rejected(&rejection);
  if (!result) {
    // The status needs no test here, because Client would have returned nothing with an unusable
    // lock. AddRef has to happen inside the lock: between reading the pointer and counting it,
    // StoreParameters could otherwise replace the pool and drop its last reference.
    m_lock.lock();
    IDaxPool* pool = m_parameters.identification_pool;
    if (pool) pool->AddRef();
    m_lock.unlock();
    // The answer owns one reference, so an earlier pool is released before it is overwritten. The
    // new pointer may be null when no pool is stored.
    if (answer->pool) answer->pool->Release();
    answer->pool = pool;
  }
  return result;
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnIAP2Rejected(const Values& v, Answer* answer) {
  DaxSharedRef<IDaxIAPIdentificationResult> client = Client(&DaxIAPOpenParameters::identification_result);
  if (!client) DAX_RELAY_NO_CLIENT("OnIAP2Rejected");
  VelmoraIAPIdentificationRejection r;
  // The rejection only points at these arrays and is itself a local, so both are valid just for
  // the duration of the client's call; a client has to copy what it wants to keep.
  DaxArray<uint16_t> sent, received;
  r.Name = v.flag(0);
  r.ModelIdentifier = v.flag(1);
  r.Manufacturer = v.flag(2);
  r.SerialNumber = v.flag(3);
  r.FirmwareVersion = v.flag(4);
  r.HardwareVersion = v.flag(5);
  r.MessagesSentByAccessory = v.flag(6);
  // The list uses positions 7 and 8, which is why the next flag is 9; the second list takes 10 and
  // 11 in the same way.
  VelmoraError err = RelayList(v, 7, "OnIAP2Rejected", &sent, &r.MessagesSentByAccessoryCount);
  r.MessagesSentByAccessoryIds = sent.data();
  r.MessagesReceivedFromDevice = v.flag(9);
  if (!err) err = RelayList(v, 10, "OnIAP2Rejected", &received, &r.MessagesReceivedFromDeviceCount);
  // Returned before the client is called, so it does not see counts that a failed list left unset.
  if (err) return err;
  r.MessagesReceivedFromDeviceIds = received.data();
  r.PowerProvidingCapability = v.flag(12);
  r.MaximumCurrentDrawnFromDevice = v.flag(13);
  r.SupportedExternalAccessoryProtocol = v.flag(14);
  r.AppMatchTeamID = v.flag(15);
  r.CurrentLanguage = v.flag(16);
  r.SupportedLanguage = v.flag(17);
  r.SerialTransportComponent = v.flag(18);
  r.USBDeviceTransportComponent = v.flag(19);
  r.USBHostTransportComponent = v.flag(20);
  r.BluetoothTransportComponent = v.flag(21);
  // From here on some positions carry a number of components and not a flag; these counts have no
  // array behind them and are passed on as they came.
  r.iAP2HIDComponentCount = static_cast<size_t>(v.number(22));
  r.VehicleInformationComponent = v.flag(23);
  r.VehicleStatusComponent = v.flag(24);
  r.LocationInformationComponent = v.flag(25);
  r.USBHostHIDComponentCount = static_cast<size_t>(v.number(26));
  r.WirelessCarPlayTransportComponentCount = static_cast<size_t>(v.number(27));
  r.BluetoothHIDComponent = v.flag(28);
  r.RouteGuidanceDisplayComponentCount = static_cast<size_t>(v.number(29));
  r.ProductPlanUUID = v.flag(30);
  VelmoraError result = client->OnIAP2Rejected(&r);
  // The pool is attached only when the client accepted the call, in the same steps and for the
  // same reasons as in OnIAP1Rejected.
  if (!result) {
    m_lock.lock();
    IDaxPool* pool = m_parameters.identification_pool;
    if (pool) pool->AddRef();
    m_lock.unlock();
    if (answer->pool) answer->pool->Release();
    answer->pool = pool;
  }
  return result;
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnEAPSessionActivity(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPEAPAnnounce> client = Client(&DaxIAPOpenParameters::eap_announce);
  if (!client) DAX_RELAY_NO_CLIENT("OnEAPSessionActivity");
  // A local record passed by address: it ends with this call, unlike the counted records that
  // other handlers hand over. The fifth value is not part of it and goes to the client as a
  // separate argument.
  VelmoraIAPEAPSessionActivity record;
  record.Activity = static_cast<uint32_t>(v.number(0));
  record.SessionIdentifier = static_cast<uint16_t>(v.number(1));
  record.ProtocolIndex = static_cast<uint8_t>(v.number(2));
  record.TransactionIdentifier = static_cast<uint16_t>(v.number(3));
  return client->OnEAPSessionActivity(&record, static_cast<uint32_t>(v.number(4)));
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnLocationInfoActivity(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPLocationInfo> client = Client(&DaxIAPOpenParameters::location_info);
  if (!client) DAX_RELAY_NO_CLIENT("OnLocationInfoActivity");
  // The second value is read as a signed number and cast, which keeps its bit pattern: -1 reaches
  // the client as 0xFFFFFFFF.
  return client->OnLocationInfoActivity(static_cast<int32_t>(v.number(0)), static_cast<uint32_t>(v.signed_number(1)));
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnGPRMCDataStatusValuesNotification(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPLocationInfo> client = Client(&DaxIAPOpenParameters::location_info);
  if (!client) DAX_RELAY_NO_CLIENT("OnGPRMCDataStatusValuesNotification");
  return client->OnGPRMCDataStatusValuesNotification(static_cast<uint32_t>(v.signed_number(0)));
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnPowerUpdate(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPPowerUpdates> client = Client(&DaxIAPOpenParameters::power_updates);
  if (!client) DAX_RELAY_NO_CLIENT("OnPowerUpdate");
  DaxSharedRef<VelmoraIAPPowerUpdate> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  // This record holds plain values, so it is filled in place; there is no text whose storage would
  // have to be copied by a Store.
  VelmoraIAPPowerUpdate* r = record.get();
  RelayOpt(v, 0, &r->Parameter0Present, &r->Parameter0);
  RelayOpt(v, 2, &r->Parameter1Present, &r->Parameter1);
  RelayOpt(v, 4, &r->Parameter2Present, &r->Parameter2);
  // The field names skip a number here but the positions do not: they run on in steps of two, so
  // Parameter4 is read from 6 and 7.
  RelayOpt(v, 6, &r->Parameter4Present, &r->Parameter4);
  RelayOpt(v, 8, &r->Parameter5Present, &r->Parameter5);
  RelayOpt(v, 10, &r->Parameter6Present, &r->Parameter6);
  return client->OnPowerUpdate(record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnCallStateUpdate(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPCommunications> client = Client(&DaxIAPOpenParameters::communications);
  if (!client) DAX_RELAY_NO_CLIENT("OnCallStateUpdate");
  VelmoraIAPCallStateUpdateView view;
  // These strings hold the texts that the view points at and must stay in scope until Store has
  // copied them.
  DaxString t0, t1, t4, t6, t7;
  VelmoraError err = RelayOptText(v, 0, &t0, &view.Parameter0Present, &view.Parameter0);
  if (!err) err = RelayOptText(v, 2, &t1, &view.Parameter1Present, &view.Parameter1);
  // Reading goes on after a failed text, since a number cannot fail here; the error is looked at
  // once, below, before a record is made.
  RelayOpt(v, 4, &view.Parameter2DefaultPresent, &view.Parameter2Default);
  RelayOpt(v, 6, &view.Parameter2LegacyPresent, &view.Parameter2Legacy);
  RelayOpt(v, 8, &view.Parameter3DefaultPresent, &view.Parameter3Default);
  RelayOpt(v, 10, &view.Parameter3LegacyPresent, &view.Parameter3Legacy);
  if (!err) err = RelayOptText(v, 12, &t4, &view.Parameter4Present, &view.Parameter4);
  if (!err) err = RelayOptText(v, 14, &t6, &view.Parameter6Present, &view.Parameter6);
  if (!err) err = RelayOptText(v, 16, &t7, &view.Parameter7Present, &view.Parameter7);
  RelayOpt(v, 18, &view.Parameter8Present, &view.Parameter8);
  RelayOpt(v, 20, &view.Parameter9Present, &view.Parameter9);
  RelayOpt(v, 22, &view.Parameter10Present, &view.Parameter10);
  RelayOpt(v, 24, &view.Parameter11Present, &view.Parameter11);
  RelayOpt(v, 26, &view.Parameter12Present, &view.Parameter12);
  if (err) return err;
  DaxSharedRef<VelmoraIAPCallStateUpdate> record;
  // The record is allocated only after all values were read without error, so a malformed request
  // costs no allocation and gets its own error code.
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  record->Clear();
  if (record->Store(view)) return DAXERR_OUT_OF_MEMORY;
  return client->OnCallStateUpdate(record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnCommunicationsUpdate(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPCommunications> client = Client(&DaxIAPOpenParameters::communications);
  if (!client) DAX_RELAY_NO_CLIENT("OnCommunicationsUpdate");
  VelmoraIAPCommunicationsUpdateView view;
  // The one text of this message; all other items are numbers in pairs, from position 0 to 33.
  DaxString t4;
  RelayOpt(v, 0, &view.Parameter0Present, &view.Parameter0);
  RelayOpt(v, 2, &view.Parameter1Present, &view.Parameter1);
  RelayOpt(v, 4, &view.Parameter2Present, &view.Parameter2);
  VelmoraError err = RelayOptText(v, 6, &t4, &view.Parameter4Present, &view.Parameter4);
  if (err) return err;
  RelayOpt(v, 8, &view.Parameter5Present, &view.Parameter5);
  RelayOpt(v, 10, &view.Parameter6Present, &view.Parameter6);
  RelayOpt(v, 12, &view.Parameter7Present, &view.Parameter7);
  RelayOpt(v, 14, &view.Parameter8Present, &view.Parameter8);
  RelayOpt(v, 16, &view.Parameter9Present, &view.Parameter9);
  RelayOpt(v, 18, &view.Parameter10Present, &view.Parameter10);
  RelayOpt(v, 20, &view.Parameter11Present, &view.Parameter11);
  RelayOpt(v, 22, &view.Parameter12Present, &view.Parameter12);
  RelayOpt(v, 24, &view.Parameter13Present, &view.Parameter13);
  RelayOpt(v, 26, &view.Parameter14Present, &view.Parameter14);
  RelayOpt(v, 28, &view.Parameter15Present, &view.Parameter15);
  RelayOpt(v, 30, &view.Parameter16Present, &view.Parameter16);
  RelayOpt(v, 32, &view.Parameter17Present, &view.Parameter17);
  // The counted record may be kept by the client after this function has returned, whereas the
  // view and t4 end here. That is why the view is stored into it and not passed on.
  DaxSharedRef<VelmoraIAPCommunicationsUpdate> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  record->Clear();
  if (record->Store(view)) return DAXERR_OUT_OF_MEMORY;
  return client->OnCommunicationsUpdate(record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnListUpdate(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPCommunications> client = Client(&DaxIAPOpenParameters::communications);
  if (!client) DAX_RELAY_NO_CLIENT("OnListUpdate");
  VelmoraIAPListUpdateView u;
  RelayBytePool pool;
  BufferArrayIterator recents_table, favorites_table;
  uint32_t recents_entries = 0, favorites_entries = 0;
  // The two tables take positions 2 and 3, and 8 and 9, between the optional numbers; their
  // entries have 14 and 8 values.
  VelmoraError err = RelayTable(v, 2, 14, "OnListUpdate", &recents_table, &recents_entries, &u.RecentsCount);
  if (!err) err = RelayTable(v, 8, 8, "OnListUpdate", &favorites_table, &favorites_entries, &u.FavoritesCount);
  if (err) return err;
  DaxArray<VelmoraIAPRecentsListItemView> recents;
  DaxArray<VelmoraIAPFavoritesListItemView> favorites;
  DaxArray<RelayEntryValue> values;
  // One array holds the values of both tables, the recents first. With 2 recents and 3 favorites
  // that is 28 + 24 = 52 values.
  if (recents.reserve(recents_entries) || favorites.reserve(favorites_entries) ||
      values.reserve(14 * recents_entries + 8 * favorites_entries))
    return DAXERR_OUT_OF_MEMORY;
  // Sized for the longer recents entry and used for the favorites too, which fill the first 8
  // slots.
  RelayEntryValue entry[14];
  for (uint32_t e = 0; e < recents_entries; ++e) {
    // The layout has 14 letters and must agree with the step 14 * e, with the table's entry size
    // above and with the indexes used to build the view below.
    if (RelayReadEntry(recents_table, 14 * e, "2ssbsbs44b8b41", entry, &pool)) {
      DAXLOG(s_callback_relay_log, 3, "OnListUpdate: recents entry %u is not of its kinds", e);
      return DAXERR_INVALID_ARG;
    }
    values.append(entry, 14);
  }
  for (uint32_t e = 0; e < favorites_entries; ++e) {
    if (RelayReadEntry(favorites_table, 8 * e, "2ssbsbs4", entry, &pool)) {
      DAXLOG(s_callback_relay_log, 3, "OnListUpdate: favorites entry %u is not of its kinds", e);
      return DAXERR_INVALID_ARG;
    }
    values.append(entry, 8);
  }
  // The texts are all in the pool now: point the entries at them.
  const RelayEntryValue* x = values.data();
  for (uint32_t e = 0; e < recents_entries; ++e, x += 14) {
    VelmoraIAPRecentsListItemView r;
    r.SubParameter0 = static_cast<uint16_t>(x[0].number);
    r.SubParameter1 = pool.text(x[1].offset);
    // Texts come from the pool even where a flag says absent. This works because the pool keeps at
    // least a zero byte for each text read.
    r.SubParameter2 = pool.text(x[2].offset);
    r.SubParameter3Present = static_cast<uint8_t>(x[3].number);
    r.SubParameter3 = pool.text(x[4].offset);
    r.SubParameter4Present = static_cast<uint8_t>(x[5].number);
    r.SubParameter4 = pool.text(x[6].offset);
    r.SubParameter5 = static_cast<uint32_t>(x[7].number);
    r.SubParameter6 = static_cast<uint32_t>(x[8].number);
    r.SubParameter7Present = static_cast<uint8_t>(x[9].number);
    r.SubParameter7 = x[10].number;
    r.SubParameter8Present = static_cast<uint8_t>(x[11].number);
    r.SubParameter8 = static_cast<uint32_t>(x[12].number);
    r.SubParameter9 = static_cast<uint8_t>(x[13].number);
    recents.append(r);
  }
  // x is carried over from the loop before and already stands at the first favorite: after 2
  // recents it is at value 28.
  for (uint32_t e = 0; e < favorites_entries; ++e, x += 8) {
    VelmoraIAPFavoritesListItemView f;
    f.SubParameter0 = static_cast<uint16_t>(x[0].number);
    f.SubParameter1 = pool.text(x[1].offset);
    f.SubParameter2 = pool.text(x[2].offset);
    f.SubParameter3Present = static_cast<uint8_t>(x[3].number);
    f.SubParameter3 = pool.text(x[4].offset);
    f.SubParameter4Present = static_cast<uint8_t>(x[5].number);
    f.SubParameter4 = pool.text(x[6].offset);
    f.SubParameter5 = static_cast<uint32_t>(x[7].number);
    favorites.append(f);
  }
  RelayOpt(v, 0, &u.Parameter0Present, &u.Parameter0);
  // A stated count of 0 gives a null pointer, also when entries did arrive.
  u.Recents = u.RecentsCount ? recents.data() : nullptr;
  RelayOpt(v, 4, &u.Parameter2Present, &u.Parameter2);
  RelayOpt(v, 6, &u.Parameter5Present, &u.Parameter5);
  u.Favorites = u.FavoritesCount ? favorites.data() : nullptr;
  RelayOpt(v, 10, &u.Parameter7Present, &u.Parameter7);
  // pool, values and both view arrays end with this function, so the record has to take the data
  // over through Store before the client gets it.
  DaxSharedRef<VelmoraIAPListUpdate> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  record->Clear();
  if (record->Store(u)) return DAXERR_OUT_OF_MEMORY;
  return client->OnListUpdate(record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnVehicleActivity(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPVehicleStatus> client = Client(&DaxIAPOpenParameters::vehicle_status);
  if (!client) DAX_RELAY_NO_CLIENT("OnVehicleActivity");
  DaxSharedRef<VelmoraIAPVehicleStatus> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  VelmoraIAPVehicleStatus* r = record.get();
  // Position 0 is the activity, read at the end, so the pairs start at odd positions: the eleven
  // items use 1 to 22.
  RelayOpt(v, 1, &r->rangePresent, &r->range);
  RelayOpt(v, 3, &r->temperaturePresent, &r->temperature);
  RelayOpt(v, 5, &r->rangeWarningPresent, &r->rangeWarning);
  RelayOpt(v, 7, &r->rangeGasolinePresent, &r->rangeGasoline);
  RelayOpt(v, 9, &r->rangeDieselPresent, &r->rangeDiesel);
  RelayOpt(v, 11, &r->rangeElectricPresent, &r->rangeElectric);
  RelayOpt(v, 13, &r->rangeCngPresent, &r->rangeCng);
  RelayOpt(v, 15, &r->rangeWarningGasolinePresent, &r->rangeWarningGasoline);
  RelayOpt(v, 17, &r->rangeWarningDieselPresent, &r->rangeWarningDiesel);
  RelayOpt(v, 19, &r->rangeWarningElectricPresent, &r->rangeWarningElectric);
  RelayOpt(v, 21, &r->rangeWarningCngPresent, &r->rangeWarningCng);
  return client->OnVehicleActivity(static_cast<int32_t>(v.number(0)), record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnBluetoothUpdate(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPBluetoothUpdates> client = Client(&DaxIAPOpenParameters::bluetooth_updates);
  if (!client) DAX_RELAY_NO_CLIENT("OnBluetoothUpdate");
  DaxSharedRef<RelayBluetoothStatus> owned;
  // The derived type is allocated so that the text travels with the record; the client sees the
  // plain base type.
  if (RelayMakeRecord(&owned)) return DAXERR_OUT_OF_MEMORY;
  RelayBluetoothStatus* r = owned.get();
  r->ComponentIdentifier = static_cast<uint16_t>(v.number(0));
  RelayOpt(v, 1, &r->Byte1Present, &r->Byte1);
  RelayOpt(v, 3, &r->Byte2Present, &r->Byte2);
  RelayOpt(v, 5, &r->Value32Present, &r->Value32);
  RelayOpt(v, 7, &r->Byte3Present, &r->Byte3);
  // The text is the record's own, so that a client keeping the record
  // reads it after the request is gone.
  VelmoraError err = RelayOptText(v, 9, &r->text, &r->TextPresent, &r->Text);
  if (err) return err;
  RelayOpt(v, 11, &r->ProfilesPresent, &r->ProfileMask);
  // The new reference shares the same object. Dropping owned leaves record as the only reference
  // held here while the client runs.
  DaxSharedRef<VelmoraIAPBluetoothComponentStatus> record(owned);
  owned.reset();
  return client->OnBluetoothUpdate(record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnInitialBluetoothComponentInformationRequest(const Values&, Answer*) {
  DaxSharedRef<IDaxIAPBluetoothUpdates> client = Client(&DaxIAPOpenParameters::bluetooth_updates);
  if (!client) DAX_RELAY_NO_CLIENT("OnInitialBluetoothComponentInformationRequest");
  return client->OnInitialBluetoothComponentInformationRequest();
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnOnMediaLibraryInformation(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPMediaLibraryAccess> client = MediaLibraryClient();
  if (!client) DAX_RELAY_NO_CLIENT("OnOnMediaLibraryInformation");
  VelmoraIAPMediaLibraryInformationView view;
  // The two strings back the view's pointers until the record's Store has run.
  DaxString name, id;
  VelmoraError err = RelayOptText(v, 0, &name, &view.Name.Present, &view.Name.Value);
  if (!err) err = RelayOptText(v, 2, &id, &view.UniqueIdentifier.Present, &view.UniqueIdentifier.Value);
  if (err) return err;
  RelayOpt(v, 4, &view.Type.Present, &view.Type.Value);
  DaxSharedRef<VelmoraIAPMediaLibraryInformation> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  record->Clear();
  if (record->Store(view)) return DAXERR_OUT_OF_MEMORY;
  // This interface takes the address of the reference. The reference itself is a local, so a
  // client that keeps the record needs a copy of it and not the pointer.
  return client->OnOnMediaLibraryInformation(&record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnOnMediaLibraryUpdate(const Values& v, Answer*) {
  DAXLOG(s_callback_relay_log, 1, "[0x%p]->OnOnMediaLibraryUpdate()", static_cast<void*>(this));
  DaxSharedRef<IDaxIAPMediaLibraryAccess> client = MediaLibraryClient();
  if (!client) DAX_RELAY_NO_CLIENT("OnOnMediaLibraryUpdate");
  // The work is done in two passes: first all values are read into flat arrays, with texts and
  // artwork in pool, and only then are views with pointers built, because an array that still
  // grows may move.
  MediaLibraryUpdateView u;
  DaxString id, revision;
  RelayBytePool pool;
  VelmoraError err = RelayOptText(v, 0, &id, &u.MediaLibraryUniqueIdentifier.Present,
                                  &u.MediaLibraryUniqueIdentifier.Value);
  if (!err) err = RelayOptText(v, 2, &revision, &u.MediaLibraryRevision.Present, &u.MediaLibraryRevision.Value);
  BufferArrayIterator items_table, playlists_table;
  uint32_t item_entries = 0, playlist_entries = 0;
  if (!err)
    err = RelayTable(v, 4, kRelayMediaItemValues, "OnOnMediaLibraryUpdate", &items_table, &item_entries,
                     &u.MediaItems.Count);
  if (!err)
    err = RelayTable(v, 6, kRelayPlaylistValues, "OnOnMediaLibraryUpdate", &playlists_table, &playlist_entries,
                     &u.MediaPlaylists.Count);
  DaxArray<RelayEntryValue> item_values, playlist_values, nested_values;
  // All arrived items are read, so one bad item refuses the update even if it lies beyond the
  // stated count.
  if (!err) err = RelayReadItems(items_table, 0, item_entries, &pool, &item_values);
  // Each playlist: its values, where its identifiers start in ids and its
  // items in nested_values, and how many of each it has.
  DaxArray<uint64_t> ids;
  DaxArray<uint32_t> playlist_marks;  // four per playlist
  if (!err && (playlist_values.reserve(kRelayPlaylistValues * playlist_entries) ||
               playlist_marks.reserve(4 * playlist_entries)))
    err = DAXERR_OUT_OF_MEMORY;
  RelayEntryValue entry[kRelayPlaylistValues];
  for (uint32_t e = 0; e < playlist_entries && !err; ++e) {
    if (RelayReadEntry(playlists_table, kRelayPlaylistValues * e, kRelayPlaylistLayout, entry, &pool)) {
      DAXLOG(s_callback_relay_log, 3, "OnOnMediaLibraryUpdate: playlist %u is not of its kinds", e);
      err = DAXERR_INVALID_ARG;
      break;
    }
    BufferArrayIterator nested_ids, nested_items;
    // The entry reader left the element indexes of the nested arrays in offset, for the
    // identifiers in slot 11 and for the items in slot 13; the arrays are opened from the table
    // through them.
    if (playlists_table.get_array(entry[11].offset, &nested_ids) ||
        playlists_table.get_array(entry[13].offset, &nested_items)) {
      err = DAXERR_INVALID_ARG;
      break;
    }
    // The start is an index and not a pointer, because ids goes on growing. If the first playlist
    // brought 3 identifiers, the second starts at 3.
    uint32_t id_start = ids.length();
    uint32_t arrived = nested_ids.available();
    for (uint32_t k = 0; k < arrived && !err; ++k) {
      uint64_t item_id = 0;
      if (nested_ids.get_unsigned64(k, &item_id)) {
        DAXLOG(s_callback_relay_log, 3, "OnOnMediaLibraryUpdate: identifier %u of playlist %u is not a u64", k, e);
        err = DAXERR_INVALID_ARG;
      } else if (ids.append(item_id)) {
        err = DAXERR_OUT_OF_MEMORY;
      }
    }
    // Counted in items and not in values: 108 values already collected mean that this playlist's
    // items start at 2, which fits the index into nested below.
    uint32_t item_start = nested_values.length() / kRelayMediaItemValues;
    uint32_t nested_count = nested_items.available() / kRelayMediaItemValues;
    if (!err) err = RelayReadItems(nested_items, 0, nested_count, &pool, &nested_values);
    // Leaves before anything is appended for this playlist, so playlist_values and playlist_marks
    // keep matching entries.
    if (err) break;
    uint64_t stated_ids = entry[10].number, stated_items = entry[12].number;
    // The excess is just logged here; the limit itself is applied in the marks below.
    if (stated_ids > arrived || stated_items > nested_count) {
      DAXLOG(s_callback_relay_log, 3,
             "OnOnMediaLibraryUpdate: playlist %u states %llu identifiers and %llu items, %u and %u arrived", e,
             static_cast<unsigned long long>(stated_ids), static_cast<unsigned long long>(stated_items), arrived,
             nested_count);
    }
    playlist_values.append(entry, kRelayPlaylistValues);
    // Four marks in fixed order: first identifier, number of identifiers, first item, number of
    // items. With 3 identifiers and 1 item in the first playlist, and 5 identifiers stated but 2
    // arrived in the second, the second's marks begin with 3 and 2.
    playlist_marks.append(id_start);
    playlist_marks.append(static_cast<uint32_t>(stated_ids < arrived ? stated_ids : arrived));
    playlist_marks.append(item_start);
    playlist_marks.append(static_cast<uint32_t>(stated_items < nested_count ? stated_items : nested_count));
  }
  DaxArray<uint64_t> deleted_items, deleted_playlists;
  size_t deleted_count = 0;
  // deleted_count serves both lists and is copied into the view between the two calls. It starts
  // at 0, so it has a defined value even when a list fails and the handler returns below.
  if (!err) err = RelayU64List(v, 8, "OnOnMediaLibraryUpdate", &deleted_items, &deleted_count);
  u.MediaItemDeletePersistentIdentifiers.Count = deleted_count;
  if (!err) err = RelayU64List(v, 10, "OnOnMediaLibraryUpdate", &deleted_playlists, &deleted_count);
  u.MediaPlaylistDeletePersistentIdentifier.Count = deleted_count;
  if (err) return err;
  // Everything is read: the views now point into the finished arrays.
  DaxArray<VelmoraIAPMediaItemView> items, nested;
  DaxArray<VelmoraIAPMediaPlaylistView> playlists;
  // Space for the views is set aside before the loops. The playlists will hold addresses inside
  // nested, so that array must not move after they are built.
  if (items.reserve(item_entries) || nested.reserve(nested_values.length() / kRelayMediaItemValues) ||
      playlists.reserve(playlist_entries))
    return DAXERR_OUT_OF_MEMORY;
  for (uint32_t e = 0; e < item_entries; ++e) {
    VelmoraIAPMediaItemView item;
    RelayItemView(item_values.data() + kRelayMediaItemValues * e, pool, &item);
    items.append(item);
  }
  // The nested items of all playlists come first, since the loop after this one takes pointers
  // into nested.
  for (uint32_t e = 0; e < nested_values.length() / kRelayMediaItemValues; ++e) {
    VelmoraIAPMediaItemView item;
    RelayItemView(nested_values.data() + kRelayMediaItemValues * e, pool, &item);
    nested.append(item);
  }
  for (uint32_t e = 0; e < playlist_values.length() / kRelayPlaylistValues; ++e) {
    const RelayEntryValue* x = playlist_values.data() + kRelayPlaylistValues * e;
    // Mark group e belongs to playlist e, because both arrays got their entries in the same pass
    // of the reading loop.
    const uint32_t* mark = playlist_marks.data() + 4 * e;
    VelmoraIAPMediaPlaylistView p;
    RelayEntryOpt(x + 0, &p.PersistentIdentifier);
    RelayEntryOptText(x + 2, pool, &p.Name);
    RelayEntryOpt(x + 4, &p.ParentPersistentIdentifier);
    RelayEntryOpt(x + 6, &p.Flag1);
    RelayEntryOpt(x + 8, &p.Flag2);
    p.ItemIdentifiers.Count = mark[1];
    // Counts that come to 0 give null; otherwise the playlist's part starts at its first mark and
    // runs for the second.
    p.ItemIdentifiers.Items = mark[1] ? ids.data() + mark[0] : nullptr;
    p.MediaItems.Count = mark[3];
    p.MediaItems.Items = mark[3] ? nested.data() + mark[2] : nullptr;
    RelayEntryOpt(x + 14, &p.Flag3);
    playlists.append(p);
  }
  // The same rule at the top level: the pointer is null when the limited count is 0.
  u.MediaItems.Items = u.MediaItems.Count ? items.data() : nullptr;
  u.MediaPlaylists.Items = u.MediaPlaylists.Count ? playlists.data() : nullptr;
  u.MediaItemDeletePersistentIdentifiers.Items = deleted_items.data();
  u.MediaPlaylistDeletePersistentIdentifier.Items = deleted_playlists.data();
  // A flag of its own with no value behind it, so the optional values after it sit at odd
  // positions.
  u.MediaLibraryReset = v.flag(12) ? 1 : 0;
  RelayOpt(v, 13, &u.MediaLibraryUpdateProgress.Present, &u.MediaLibraryUpdateProgress.Value);
  RelayOpt(v, 15, &u.MediaLibraryIsHidingRemoteItems.Present, &u.MediaLibraryIsHidingRemoteItems.Value);
  RelayOpt(v, 17, &u.PlayAllSongsCapable.Present, &u.PlayAllSongsCapable.Value);
  DaxSharedRef<MediaLibraryUpdateInfo> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  record->Clear();
  // Store takes the update over while pool, the strings and all arrays above are still in scope;
  // the client receives only the record.
  if (record->Store(u)) return DAXERR_OUT_OF_MEMORY;
  return client->OnOnMediaLibraryUpdate(&record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnGetMediaItem(const Values& v, Answer* answer) {
  DaxSharedRef<IDaxIAPMediaLibraryAccess> client = MediaLibraryClient();
  if (!client) DAX_RELAY_NO_CLIENT("OnGetMediaItem");
  // The sink is a local that writes into the answer while the client runs, so the client must not
  // use it after it returns. Items added before the client reports an error stay in the answer.
  RelayItemSink sink(answer);
  return client->OnGetMediaItem(v.number(0), &sink);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnGetCollectionListing(const Values& v, Answer* answer) {
  DaxSharedRef<IDaxIAPMediaLibraryAccess> client = MediaLibraryClient();
  if (!client) DAX_RELAY_NO_CLIENT("OnGetCollectionListing");
  VelmoraIAPCollectionListingRequest request;
  request.Kind = static_cast<uint32_t>(v.number(0));
  // Six identifiers in pairs fill positions 1 to 12; for k = 5 they are 11 and 12, and the single
  // numbers go on at 13.
  for (uint32_t k = 0; k < 6; ++k)
    RelayOpt(v, 1 + 2 * k, &request.CollectionIdentifiers[k].Present, &request.CollectionIdentifiers[k].Value);
  request.ListingMode = static_cast<uint32_t>(v.number(13));
  request.StartIndex = static_cast<uint32_t>(v.number(14));
  request.Limit = v.number(15);
  request.Options = v.number(16);
  request.QueryIdentifier = static_cast<uint32_t>(v.number(17));
  RelayItemSink sink(answer);
  // Starts at 0, so a client that does not write it gives a defined total.
  uint64_t total = 0;
  VelmoraError result = client->OnGetCollectionListing(request, &sink, &total);
  // The total is attached whatever the client returned, so an error result can come with a total
  // as well.
  answer->has_total = true;
  answer->total = total;
  return result;
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnOnArtwork(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPMediaLibraryAccess> client = MediaLibraryClient();
  if (!client) DAX_RELAY_NO_CLIENT("OnOnArtwork");
  DaxArray<uint8_t> bytes;
  // The bytes are read without a stated length in front; the array's own length is what goes into
  // the blob.
  VelmoraError err = v.bytes(1, &bytes);
  if (err) return err;
  IDaxBlob* blob = nullptr;
  // The three tests run from left to right: when the seam fails the step, no blob is made and
  // there is nothing to release. A creation that reports success but gives no object also counts
  // as out of memory.
  if (RelayAllocationFails() || DaxCreateBlob(&blob) || !blob) return DAXERR_OUT_OF_MEMORY;
  err = blob->SetData(bytes.data(), bytes.length());
  if (err) {
    // The blob holds a reference made here, so each way out from this point has to release it.
    blob->Release();
    return err;
  }
  VelmoraIAPOptionalU32 duration;
  RelayOpt(v, 2, &duration.Present, &duration.Value);
  // duration is passed by address and the blob is released right after the call; a client that
  // wants to keep the blob has to add its own reference.
  VelmoraError result = client->OnOnArtwork(v.number(0), blob, &duration);
  blob->Release();
  return result;
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnOnStatus(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPMediaLibraryAccess> client = MediaLibraryClient();
  if (!client) DAX_RELAY_NO_CLIENT("OnOnStatus");
  return client->OnOnStatus(static_cast<uint32_t>(v.number(0)));
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnStopWatching(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPMediaLibraryAccess> client = MediaLibraryClient();
  if (!client) DAX_RELAY_NO_CLIENT("OnStopWatching");
  return client->OnStopWatching(static_cast<uint32_t>(v.number(0)));
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnDestinationInformation(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPDestinationInfo> client = Client(&DaxIAPOpenParameters::destination_info);
  if (!client) DAX_RELAY_NO_CLIENT("OnDestinationInformation");
  VelmoraIAPDestinationInformationView view;
  DaxString t0, t1, t3, t6, t7;
  // The first text has no flag and takes a single position, so the optional text after it is at 1
  // and 2.
  VelmoraError err = v.text(0, &t0);
  view.Parameter0 = t0.c_str();
  if (!err) err = RelayOptText(v, 1, &t1, &view.Parameter1Present, &view.Parameter1);
  view.Parameter2Value0 = static_cast<uint32_t>(v.signed_number(3));
  view.Parameter2Value1 = static_cast<uint32_t>(v.signed_number(4));
  if (!err) err = v.text(5, &t3);
  view.Parameter3 = t3.c_str();
  // The pairs: a table of two s32 values per entry.
  DaxArray<VelmoraIAPDestinationPair> pairs;
  BufferArrayIterator table;
  if (!err) err = v.array(7, &table);
  // After an error the table was not opened, and the count of 0 keeps the loop from reading it. An
  // odd element at the end is dropped: 5 elements make 2 pairs.
  uint32_t entries = err ? 0 : table.available() / 2;
  if (!err && pairs.reserve(entries)) err = DAXERR_OUT_OF_MEMORY;
  for (uint32_t e = 0; e < entries && !err; ++e) {
    int32_t a = 0, b = 0;
    if (table.get_signed32(2 * e, &a) || table.get_signed32(2 * e + 1, &b)) {
      DAXLOG(s_callback_relay_log, 3, "OnDestinationInformation: entry %u is not two s32 values", e);
      err = DAXERR_INVALID_ARG;
      break;
    }
    // The signed values keep their bit pattern in the unsigned fields, as with the two numbers of
    // Parameter2 above.
    VelmoraIAPDestinationPair pair = {static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
    pairs.append(pair);
  }
  view.Parameter5 = static_cast<uint32_t>(v.number(8));
  if (!err) err = v.text(9, &t6);
  view.Parameter6 = t6.c_str();
  if (!err) err = RelayOptText(v, 10, &t7, &view.Parameter7Present, &view.Parameter7);
  if (err) return err;
  // Taken only now, when the pairs are complete: 4 stated with 3 arrived gives 3, while a smaller
  // count stays as stated.
  view.PairCount = v.number(6);
  if (view.PairCount > pairs.length()) {
    DAXLOG(s_callback_relay_log, 3, "OnDestinationInformation: %llu pairs stated, %u arrived: the count is limited to them",
           static_cast<unsigned long long>(view.PairCount), pairs.length());
    view.PairCount = pairs.length();
  }
  view.Pairs = pairs.data();
  DaxSharedRef<VelmoraIAPDestinationInformation> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  record->Clear();
  if (record->Store(view, pairs)) return DAXERR_OUT_OF_MEMORY;
  return client->OnDestinationInformation(record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnWifiInformation(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPWiFiInfoSharing> client = Client(&DaxIAPOpenParameters::wifi_info_sharing);
  if (!client) DAX_RELAY_NO_CLIENT("OnWifiInformation");
  VelmoraIAPWiFiInformationView view;
  DaxString t2, t3;
  view.Parameter0 = static_cast<uint32_t>(v.number(0));
  // The static empty text matters here: VelmoraIAPWiFiInformation::Store copies only texts that
  // are present and keeps the source's pointer for an absent one, and that pointer has to stay
  // readable for as long as the client keeps the record.
  VelmoraError err = RelayOptText(v, 1, &t2, &view.Parameter2Present, &view.Parameter2);
  if (!err) err = RelayOptText(v, 3, &t3, &view.Parameter3Present, &view.Parameter3);
  if (err) return err;
  DaxSharedRef<VelmoraIAPWiFiInformation> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  record->Clear();
  if (record->Store(view)) return DAXERR_OUT_OF_MEMORY;
  return client->OnWifiInformation(record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnRequestAccessoryWiFiConfig(const Values&, Answer*) {
  DaxSharedRef<IDaxIAPWiFiInfoSharing> client = Client(&DaxIAPOpenParameters::wifi_info_sharing);
  if (!client) DAX_RELAY_NO_CLIENT("OnRequestAccessoryWiFiConfig");
  return client->OnRequestAccessoryWiFiConfig();
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnAssistiveTouchInformation(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPAssistiveTouch> client = Client(&DaxIAPOpenParameters::assistive_touch);
  if (!client) DAX_RELAY_NO_CLIENT("OnAssistiveTouchInformation");
  // The flag is passed as exactly 0 or 1.
  return client->OnAssistiveTouchInformation(v.flag(0) ? 1 : 0);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnOOBBTPairingActivity(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPOOBBTPairing> client = Client(&DaxIAPOpenParameters::oob_bt_pairing);
  if (!client) DAX_RELAY_NO_CLIENT("OnOOBBTPairingActivity");
  return client->OnOOBBTPairingActivity(static_cast<int32_t>(v.number(0)));
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnOOBBTPairingLinkKeyInformation(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPOOBBTPairing> client = Client(&DaxIAPOpenParameters::oob_bt_pairing);
  if (!client) DAX_RELAY_NO_CLIENT("OnOOBBTPairingLinkKeyInformation");
  DaxArray<uint8_t> b0, b1;
  uint64_t l0 = 0, l1 = 0;
  // Each blob uses two positions, a length and its bytes: 0 and 1 for the first, 2 and 3 for the
  // second. Their lengths are limited separately.
  VelmoraError err = RelayBlob(v, 0, "OnOOBBTPairingLinkKeyInformation", &b0, &l0);
  if (!err) err = RelayBlob(v, 2, "OnOOBBTPairingLinkKeyInformation", &b1, &l1);
  if (err) return err;
  DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  record->Clear();
  // b0 and b1 are locals, so the record must have taken the bytes before this function ends; its
  // failure is reported as 12 and the client is not called.
  if (record->Store(l0, b0.data(), l1, b1.data())) return DAXERR_OUT_OF_MEMORY;
  return client->OnOOBBTPairingLinkKeyInformation(record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnVoiceOverUpdate(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPVoiceOver> client = Client(&DaxIAPOpenParameters::voice_over);
  if (!client) DAX_RELAY_NO_CLIENT("OnVoiceOverUpdate");
  DaxSharedRef<VelmoraIAPVoiceOverUpdate> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  record->Clear();
  // Each pair travels as presence in the low byte and value in the high one.
  uint16_t pairs[3];
  for (uint32_t k = 0; k < 3; ++k) {
    // The value is masked to 8 bits before the shift, so it cannot spill out of the high byte. A
    // set flag with the value 3 gives 0x0301, and a clear flag with 0 gives 0.
    pairs[k] = static_cast<uint16_t>((v.flag(2 * k) ? 1 : 0) | ((v.number(2 * k + 1) & 0xFF) << 8));
  }
  // The result is not looked at because Set returns 0 in all cases.
  record->Set(pairs[0], pairs[1], pairs[2]);
  return client->OnVoiceOverUpdate(record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnVoiceOverCursorUpdate(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPVoiceOver> client = Client(&DaxIAPOpenParameters::voice_over);
  if (!client) DAX_RELAY_NO_CLIENT("OnVoiceOverCursorUpdate");
  VelmoraIAPOptionalText texts[3];
  DaxString storage[3];
  VelmoraError err = DAX_OK;
  // The three texts are at 0, 2 and 4. The loop stops at the first failure, which leaves the later
  // elements of texts unset; they are not used, since the error is returned below.
  for (uint32_t k = 0; k < 3 && !err; ++k) err = RelayOptText(v, 2 * k, &storage[k], &texts[k].Present, &texts[k].Text);
  DaxArray<uint8_t> bytes;
  VelmoraIAPByteList list;
  if (!err) err = RelayBlob(v, 6, "OnVoiceOverCursorUpdate", &bytes, &list.Length);
  if (err) return err;
  list.Bytes = bytes.data();
  DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  record->Clear();
  // This picks the overload that copies from a byte list. The one that takes a DaxArray would
  // exchange storage with bytes instead.
  if (record->Store(texts[0], texts[1], texts[2], list)) return DAXERR_OUT_OF_MEMORY;
  return client->OnVoiceOverCursorUpdate(record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnRouteGuidanceUpdate(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPRouteGuidance> client = Client(&DaxIAPOpenParameters::route_guidance);
  if (!client) DAX_RELAY_NO_CLIENT("OnRouteGuidanceUpdate");
  VelmoraIAPRouteGuidanceUpdateView u;
  DaxArray<uint16_t> ids, current;
  DaxString road, destination, remaining, next, source;
  // One count serves both lists of this message, so it is moved into the view before the second
  // list overwrites it.
  size_t count = 0;
  VelmoraError err = RelayList(v, 0, "OnRouteGuidanceUpdate", &ids, &count);
  u.componentIds.Count = count;
  // The pointer can be taken at once, because the list is complete and ids is not changed again
  // before Store.
  u.componentIds.Items = ids.data();
  RelayOpt(v, 2, &u.routeGuidanceState.Present, &u.routeGuidanceState.Value);
  RelayOpt(v, 4, &u.maneuverState.Present, &u.maneuverState.Value);
  if (!err) err = RelayOptText(v, 6, &road, &u.currentRoadName.Present, &u.currentRoadName.Value);
  if (!err) err = RelayOptText(v, 8, &destination, &u.destinationName.Present, &u.destinationName.Value);
  RelayOpt(v, 10, &u.estimatedTimeOfArrival.Present, &u.estimatedTimeOfArrival.Value);
  RelayOpt(v, 12, &u.timeRemainingToDestination.Present, &u.timeRemainingToDestination.Value);
  RelayOpt(v, 14, &u.distanceRemaining.Present, &u.distanceRemaining.Value);
  if (!err)
    err = RelayOptText(v, 16, &remaining, &u.distanceRemainingDisplayString.Present,
                       &u.distanceRemainingDisplayString.Value);
  RelayOpt(v, 18, &u.distanceRemainingDisplayUnits.Present, &u.distanceRemainingDisplayUnits.Value);
  RelayOpt(v, 20, &u.distanceToNextManeuver.Present, &u.distanceToNextManeuver.Value);
  if (!err)
    err = RelayOptText(v, 22, &next, &u.distanceToNextManeuverDisplayString.Present,
                       &u.distanceToNextManeuverDisplayString.Value);
  RelayOpt(v, 24, &u.distanceToNextManeuverDisplayUnits.Present, &u.distanceToNextManeuverDisplayUnits.Value);
  // The list sits in the middle of the optional values at 26 and 27, and the pairs go on at 28.
  if (!err) err = RelayList(v, 26, "OnRouteGuidanceUpdate", &current, &count);
  u.maneuverCurrentList.Count = count;
  u.maneuverCurrentList.Items = current.data();
  RelayOpt(v, 28, &u.maneuverCount.Present, &u.maneuverCount.Value);
  RelayOpt(v, 30, &u.visibleInApp.Present, &u.visibleInApp.Value);
  RelayOpt(v, 32, &u.laneGuidanceIndex.Present, &u.laneGuidanceIndex.Value);
  RelayOpt(v, 34, &u.laneGuidanceTotalCount.Present, &u.laneGuidanceTotalCount.Value);
  RelayOpt(v, 36, &u.laneGuidanceShowing.Present, &u.laneGuidanceShowing.Value);
  if (!err) err = RelayOptText(v, 38, &source, &u.sourceName.Present, &u.sourceName.Value);
  RelayOpt(v, 40, &u.sourceSupportsRouteGuidance.Present, &u.sourceSupportsRouteGuidance.Value);
  // Errors of the texts and lists are gathered in err and answered here; by then the numbers have
  // been read as well, which does no harm because u is dropped.
  if (err) return err;
  DaxSharedRef<VelmoraIAPRouteGuidanceUpdate> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  record->Clear();
  if (record->Store(u)) return DAXERR_OUT_OF_MEMORY;
  return client->OnRouteGuidanceUpdate(record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnRouteGuidanceManeuverUpdate(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPRouteGuidance> client = Client(&DaxIAPOpenParameters::route_guidance);
  if (!client) DAX_RELAY_NO_CLIENT("OnRouteGuidanceManeuverUpdate");
  VelmoraIAPRouteGuidanceManeuverInformationView m;
  DaxArray<uint16_t> ids;
  DaxArray<int16_t> angles;
  DaxString description, road, display;
  size_t count = 0;
  VelmoraError err = RelayList(v, 0, "OnRouteGuidanceManeuverUpdate", &ids, &count);
  m.componentIds.Count = count;
  m.componentIds.Items = ids.data();
  // A number without a flag in position 2, so the pairs after it start at odd positions.
  m.maneuverListIndex = static_cast<uint16_t>(v.number(2));
  if (!err) err = RelayOptText(v, 3, &description, &m.maneuverDescription.Present, &m.maneuverDescription.Value);
  RelayOpt(v, 5, &m.maneuverType.Present, &m.maneuverType.Value);
  if (!err) err = RelayOptText(v, 7, &road, &m.afterManeuverRoadName.Present, &m.afterManeuverRoadName.Value);
  RelayOpt(v, 9, &m.distanceBetweenManeuver.Present, &m.distanceBetweenManeuver.Value);
  if (!err)
    err = RelayOptText(v, 11, &display, &m.distanceBetweenManeuverDisplayString.Present,
                       &m.distanceBetweenManeuverDisplayString.Value);
  RelayOpt(v, 13, &m.distanceBetweenManeuverDisplayUnits.Present, &m.distanceBetweenManeuverDisplayUnits.Value);
  RelayOpt(v, 15, &m.drivingSide.Present, &m.drivingSide.Value);
  RelayOpt(v, 17, &m.junctionType.Present, &m.junctionType.Value);
  // Here the element type is int16_t, so RelayList takes its signed branch and a negative angle
  // such as -90 keeps its sign.
  if (!err) err = RelayList(v, 19, "OnRouteGuidanceManeuverUpdate", &angles, &count);
  m.junctionElementAngles.Count = count;
  m.junctionElementAngles.Items = angles.data();
  RelayOpt(v, 21, &m.junctionElementExitAngle.Present, &m.junctionElementExitAngle.Value);
  RelayOpt(v, 23, &m.linkedLaneGuidanceInformation.Present, &m.linkedLaneGuidanceInformation.Value);
  if (err) return err;
  DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  record->Clear();
  if (record->Store(m)) return DAXERR_OUT_OF_MEMORY;
  return client->OnRouteGuidanceManeuverUpdate(record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnLaneGuidanceInfoUpdate(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPRouteGuidance> client = Client(&DaxIAPOpenParameters::route_guidance);
  if (!client) DAX_RELAY_NO_CLIENT("OnLaneGuidanceInfoUpdate");
  VelmoraIAPLaneGuidanceInformationView g;
  DaxArray<uint16_t> ids;
  size_t count = 0;
  VelmoraError err = RelayList(v, 0, "OnLaneGuidanceInfoUpdate", &ids, &count);
  if (err) return err;
  g.componentIds.Count = count;
  g.componentIds.Items = ids.data();
  RelayOpt(v, 2, &g.laneGuidanceIndex.Present, &g.laneGuidanceIndex.Value);
  // The lanes: six values each (position, status, the stated angle count,
  // the angles, the direction's flag and value). The angles of all lanes
  // share one array, so that the views point into it once it is complete.
  BufferArrayIterator table;
  if (v.array(5, &table)) return DAXERR_INVALID_ARG;
  // The division leaves out an incomplete lane at the end of the table.
  uint32_t entries = table.available() / 6;
  DaxArray<VelmoraIAPLaneInformationView> lanes;
  DaxArray<int16_t> angles;
  DaxArray<uint32_t> first_angle;
  if (lanes.reserve(entries) || first_angle.reserve(entries)) return DAXERR_OUT_OF_MEMORY;
  for (uint32_t e = 0; e < entries; ++e) {
    uint32_t at = 6 * e;
    VelmoraIAPLaneInformationView lane;
    uint16_t position = 0;
    uint32_t status = 0;
    uint64_t stated = 0;
    bool present = false;
    int16_t direction = 0;
    BufferArrayIterator nested;
    // The getters run in order and stop at the first value of another kind. All six must succeed,
    // since the positions have no names and a lane read in part would be meaningless.
    if (table.get_unsigned16(at, &position) || table.get_unsigned32(at + 1, &status) ||
        table.get_unsigned64(at + 2, &stated) || table.get_array(at + 3, &nested) ||
        table.get_bool(at + 4, &present) || table.get_signed16(at + 5, &direction)) {
      DAXLOG(s_callback_relay_log, 3, "OnLaneGuidanceInfoUpdate: lane %u is not of its kinds", e);
      return DAXERR_INVALID_ARG;
    }
    // Noted before this lane's angles are added: if lane 0 brought 2 angles, lane 1 starts at 2. A
    // lane without angles gets the start of the next one, and its count of 0 keeps it from being
    // read.
    first_angle.append(angles.length());
    uint32_t arrived = nested.available();
    for (uint32_t k = 0; k < arrived; ++k) {
      int16_t angle = 0;
      if (nested.get_signed16(k, &angle)) {
        DAXLOG(s_callback_relay_log, 3, "OnLaneGuidanceInfoUpdate: angle %u of lane %u is not an s16", k, e);
        return DAXERR_INVALID_ARG;
      }
      // This append is checked, unlike those to lanes and first_angle, because the total number of
      // angles is not known beforehand and the array grows as it goes.
      if (angles.append(angle)) return DAXERR_OUT_OF_MEMORY;
    }
    if (stated > arrived) {
      DAXLOG(s_callback_relay_log, 3, "OnLaneGuidanceInfoUpdate: lane %u states %llu angles, %u arrived", e,
             static_cast<unsigned long long>(stated), arrived);
      stated = arrived;
    }
    lane.lanePosition = position;
    lane.laneStatus = status;
    lane.laneAngles.Count = stated;
    // Left null for now, since angles may still move; the loop after this one fills in the
    // address.
    lane.laneAngles.Items = nullptr;
    lane.laneDirection.Present = present ? 1 : 0;
    // The cast keeps the bits of the signed value, so -90 is stored as 65446.
    lane.laneDirection.Value = static_cast<uint16_t>(direction);
    lanes.append(lane);
  }
  // angles is complete and no longer moves, so the noted indexes can become pointers.
  for (uint32_t e = 0; e < lanes.length(); ++e) lanes[e].laneAngles.Items = angles.data() + first_angle[e];
  g.lanes.Count = v.number(3);
  if (g.lanes.Count > entries) {
    DAXLOG(s_callback_relay_log, 3, "OnLaneGuidanceInfoUpdate: %llu lanes stated, %u arrived: the count is limited to them",
           static_cast<unsigned long long>(g.lanes.Count), entries);
    g.lanes.Count = entries;
  }
  g.lanes.Items = lanes.data();
  DaxSharedRef<VelmoraIAPLaneGuidanceInformation> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  record->Clear();
  if (record->Store(g)) return DAXERR_OUT_OF_MEMORY;
  return client->OnLaneGuidanceInfoUpdate(record);
}

// One table of apps, ten values each, into views whose texts and bytes lie in pool.
static VelmoraError RelayApps(const BufferArrayIterator& table, uint32_t entries, RelayBytePool* pool,
                              DaxArray<RelayEntryValue>* values) {
  RelayEntryValue entry[10];
  // Called once for each table with a values array of its own, so the table's own size is enough
  // here. The pool, however, is shared by both tables.
  if (values->reserve(10 * entries)) return DAXERR_OUT_OF_MEMORY;
  for (uint32_t e = 0; e < entries; ++e) {
    if (RelayReadEntry(table, 10 * e, "b2bsbsb28y", entry, pool)) {
      DAXLOG(s_callback_relay_log, 3, "OnAppDiscoveryUpdate: app %u is not of its kinds", e);
      return DAXERR_INVALID_ARG;
    }
    values->append(entry, 10);
  }
  return DAX_OK;
}

static void RelayAppViews(const DaxArray<RelayEntryValue>& values, const RelayBytePool& pool,
                          DaxArray<VelmoraIAPAppDiscoveryAppView>* apps) {
  // Goes through complete groups of ten values; the bound at + 10 keeps a shorter remainder from
  // being read as an app.
  for (uint32_t at = 0; at + 10 <= values.length(); at += 10) {
    const RelayEntryValue* x = values.data() + at;
    VelmoraIAPAppDiscoveryAppView a;
    a.Parameter0Present = static_cast<uint8_t>(x[0].number);
    a.Parameter0 = static_cast<uint16_t>(x[1].number);
    a.Parameter1Present = static_cast<uint8_t>(x[2].number);
    a.Parameter1 = a.Parameter1Present ? pool.text(x[3].offset) : kRelayAbsentText;
    a.Parameter2Present = static_cast<uint8_t>(x[4].number);
    a.Parameter2 = a.Parameter2Present ? pool.text(x[5].offset) : kRelayAbsentText;
    a.Parameter3Present = static_cast<uint8_t>(x[6].number);
    a.Parameter3 = static_cast<uint16_t>(x[7].number);
    // The stated length, limited to the bytes that came.
    a.Parameter4Length = x[8].number < x[9].number ? x[8].number : x[9].number;
    // Even with a length of 0 this is a pool position and not null, so the length decides whether
    // there is something to read.
    a.Parameter4 = pool.bytes(x[9].offset);
    apps->append(a);
  }
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnAppDiscoveryUpdate(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPAppDiscovery> client = Client(&DaxIAPOpenParameters::app_discovery);
  if (!client) DAX_RELAY_NO_CLIENT("OnAppDiscoveryUpdate");
  VelmoraIAPAppDiscoveryUpdateView u;
  RelayBytePool pool;
  BufferArrayIterator first_table, second_table;
  uint32_t first_entries = 0, second_entries = 0;
  VelmoraError err = RelayTable(v, 2, 10, "OnAppDiscoveryUpdate", &first_table, &first_entries, &u.FirstCount);
  if (!err) err = RelayTable(v, 8, 10, "OnAppDiscoveryUpdate", &second_table, &second_entries, &u.SecondCount);
  DaxArray<RelayEntryValue> first_values, second_values;
  // Both tables are read before a view is built: the second one adds to the same pool and may move
  // the texts of the first.
  if (!err) err = RelayApps(first_table, first_entries, &pool, &first_values);
  if (!err) err = RelayApps(second_table, second_entries, &pool, &second_values);
  if (err) return err;
  DaxArray<VelmoraIAPAppDiscoveryAppView> first, second;
  if (first.reserve(first_entries) || second.reserve(second_entries)) return DAXERR_OUT_OF_MEMORY;
  RelayAppViews(first_values, pool, &first);
  RelayAppViews(second_values, pool, &second);
  RelayOpt(v, 0, &u.Parameter0Present, &u.Parameter0);
  // Null when the count is 0, also if apps arrived beyond it.
  u.First = u.FirstCount ? first.data() : nullptr;
  RelayOpt(v, 4, &u.Parameter2Present, &u.Parameter2);
  RelayOpt(v, 6, &u.Parameter3Present, &u.Parameter3);
  u.Second = u.SecondCount ? second.data() : nullptr;
  RelayOpt(v, 10, &u.Parameter5Present, &u.Parameter5);
  DaxSharedRef<VelmoraIAPAppDiscoveryUpdate> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  record->Clear();
  if (record->Store(u)) return DAXERR_OUT_OF_MEMORY;
  return client->OnAppDiscoveryUpdate(record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnAppDiscoveryAppIcon(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPAppDiscovery> client = Client(&DaxIAPOpenParameters::app_discovery);
  if (!client) DAX_RELAY_NO_CLIENT("OnAppDiscoveryAppIcon");
  VelmoraIAPAppDiscoveryAppIconView icon;
  DaxString bundle;
  // Two separate byte arrays, since each one backs a pointer of the view until Store has run.
  DaxArray<uint8_t> bytes, transfer;
  VelmoraError err = RelayOptText(v, 0, &bundle, &icon.Parameter0Present, &icon.Parameter0);
  RelayOpt(v, 2, &icon.Parameter1Present, &icon.Parameter1);
  if (!err) err = RelayBlob(v, 4, "OnAppDiscoveryAppIcon", &bytes, &icon.Parameter3Length);
  if (!err) err = RelayBlob(v, 6, "OnAppDiscoveryAppIcon", &transfer, &icon.TransferLength);
  if (err) return err;
  // The pointers are set after both blobs have been read without error, while the lengths were
  // already written and limited by RelayBlob.
  icon.Parameter3 = bytes.data();
  icon.Transfer = transfer.data();
  DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  record->Clear();
  if (record->Store(icon)) return DAXERR_OUT_OF_MEMORY;
  return client->OnAppDiscoveryAppIcon(record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnStartBluetoothPairing(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPBluetoothPairing> client = Client(&DaxIAPOpenParameters::bluetooth_pairing);
  if (!client) DAX_RELAY_NO_CLIENT("OnStartBluetoothPairing");
  DaxArray<uint8_t> bytes;
  VelmoraIAPBluetoothPairingDataView view;
  // Position 0 is the number passed to the client at the end, so the blob's length and bytes are
  // at 1 and 2.
  VelmoraError err = RelayBlob(v, 1, "OnStartBluetoothPairing", &bytes, &view.Length);
  if (err) return err;
  view.Bytes = bytes.data();
  DaxSharedRef<VelmoraIAPBluetoothPairingData> record;
  if (RelayMakeRecord(&record)) return DAXERR_OUT_OF_MEMORY;
  record->Clear();
  if (record->Store(view)) return DAXERR_OUT_OF_MEMORY;
  // The client's method has no "On" in its name, unlike the request that leads here; the number is
  // narrowed to 16 bits.
  return client->StartBluetoothPairing(static_cast<uint16_t>(v.number(0)), record);
}

VelmoraError DaxVfsDDPIAPCallbackRelay::OnStopBluetoothPairing(const Values& v, Answer*) {
  DaxSharedRef<IDaxIAPBluetoothPairing> client = Client(&DaxIAPOpenParameters::bluetooth_pairing);
  if (!client) DAX_RELAY_NO_CLIENT("OnStopBluetoothPairing");
  // Plain values are passed directly and no record is made; the three flags reach the client as 0
  // or 1.
  return client->StopBluetoothPairing(static_cast<uint16_t>(v.number(0)), v.flag(1) ? 1 : 0, v.flag(2) ? 1 : 0,
                                      v.flag(3) ? 1 : 0);
}
