#ifndef DAX_IAP2_MESSAGE_H
#define DAX_IAP2_MESSAGE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "DaxArray.h"
#include "DaxTypes.h"

/// A control-session message of the iAP2 link: 40 40, the message length
/// (header included), the message id, then parameters back to back, each
/// its length (4 + data bytes), its id and its data (all big-endian). A
/// parameter's data may itself be parameters: a nested group.
///
/// The codec stores raw bytes; senders and readers interpret them. No lock:
/// a message belongs to the thread that builds or reads it.
class DaxIAP2Message {
 public:
  /// An ordered list of parameters (wire order; an id may repeat). Entries
  /// added with AddParam own a copy of their bytes; entries made by Decode
  /// borrow theirs from the decoded bytes, which must therefore outlive the
  /// group and stay unchanged.
  class Group {
   public:
    struct Entry {
      Entry() : id(0), data(nullptr), length(0), buffer(1) {}
      uint32_t id;                ///< parameter id; its low 16 bits go on the wire
      const uint8_t* data;        ///< the data (null without data)
      size_t length;              ///< data bytes
      DaxArray<uint8_t> buffer;   ///< owned copy for AddParam entries; empty when borrowed

      /// Bytes of data before its first zero byte; length when it has none.
      static size_t TextLength(const uint8_t* data, size_t length) {
        const void* zero = length ? memchr(data, 0, length) : nullptr;
        return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : length;
      }
      /// Bytes of this parameter's text before its zero byte (all of them
      /// without one). The text itself is read through DaxIAP2Texts.
      size_t TextLength() const { return TextLength(data, length); }
    };

    /// An empty group growing by one entry at a time.
    Group();
    /// An empty group growing by growth_step entries at a time.
    explicit Group(uint32_t growth_step);
    /// Frees every entry's copy and the entry array.
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    /// Frees all entries; the growth step becomes 8. Always 0.
    VelmoraError Clear();
    /// Frees all entries and keeps the growth step. Always 0.
    VelmoraError ClearKeepingGrowth();
    /// Replaces the entries with the parameters of data (borrowed): 0; 11
    /// (logged) for a header cut short, a length below 4 or past the end,
    /// or bytes left over; 12 (logged) without memory. On failure the
    /// entries the group had stay.
    VelmoraError Decode(const uint8_t* data, size_t length);
    /// Appends a parameter holding a copy of length bytes (length 0: a
    /// parameter without data): 0; 11 for length without data; 12.
    VelmoraError AddParam(uint32_t id, const uint8_t* data, size_t length);
    /// Appends a parameter whose data is the wire form of every entry of
    /// group, in order (an empty group: a parameter without data): 0 or 12.
    VelmoraError AddGroup(uint32_t id, const Group& group);

    /// Number of entries.
    uint32_t Count() const { return m_entries.length(); }
    /// Entry i (below Count()).
    const Entry& At(uint32_t i) const { return m_entries[i]; }
    /// The growth step of the entry array.
    uint32_t GrowthStep() const { return m_entries.granularity(); }
    /// Bytes of the wire form of all entries (4 + data each).
    size_t WireLength() const;
    /// Writes the wire form of all entries to out, which has WireLength() bytes.
    void WriteTo(uint8_t* out) const;

   private:
    DaxArray<Entry> m_entries;
  };

  /// An empty message with id message_id (its group grows by 8 entries).
  explicit DaxIAP2Message(uint32_t message_id);
  /// Frees the entries.
  virtual ~DaxIAP2Message();
  DaxIAP2Message(const DaxIAP2Message&) = delete;
  DaxIAP2Message& operator=(const DaxIAP2Message&) = delete;

  /// Parses one whole message: 0 with borrowed entries and the id set; 11
  /// for fewer than 6 bytes; 38 for a wrong start or a message length below
  /// length; 39 (silent) when the message length announces more bytes; the
  /// group's error otherwise (the id then stays).
  VelmoraError Decode(const uint8_t* data, size_t length);
  /// Writes the message into out, replacing its contents: 0 or 12. Lengths
  /// above 16 bits are written as their low 16 bits: senders keep messages
  /// to 65,535 bytes.
  VelmoraError Encode(DaxArray<uint8_t>* out) const;

  /// The parameters.
  Group& Params() { return m_group; }
  const Group& Params() const { return m_group; }
  /// The message id (low 16 bits on the wire).
  uint32_t Id() const { return m_id; }
  void SetId(uint32_t message_id) { m_id = message_id; }

 private:
  Group m_group;
  uint32_t m_id;
};

/// The one reader of the device's text parameters, for every handler. A
/// text parameter carries its terminating NUL; a device may leave it out.
/// A parameter with a zero byte within its length is used in place (the
/// text ends at the first one) and lives as long as the decoded bytes; a
/// parameter without one is copied, a NUL added, into storage this holder
/// owns. Nothing past a parameter's length is ever read.
///
/// A handler keeps one holder for the message it decodes (nested groups,
/// re-decoded groups and transfer entries included) and keeps it alive
/// until the records pointing at its texts have been copied or handed on:
/// every text read is valid until Clear or the holder's end, whatever
/// happens to the groups it was read from. No lock: a holder belongs to
/// its handler.
class DaxIAP2Texts {
 public:
  DaxIAP2Texts() : m_copies(kGrowth), m_error(DAX_OK) {}
  DaxIAP2Texts(const DaxIAP2Texts&) = delete;
  DaxIAP2Texts& operator=(const DaxIAP2Texts&) = delete;

  /// The text of length bytes at data. Null for an empty parameter (a text
  /// holds its NUL at least, so it is no text) and when a copy cannot be
  /// made; Error() then answers 12.
  const char* Read(const uint8_t* data, size_t length);
  const char* Read(const DaxIAP2Message::Group::Entry& entry) { return Read(entry.data, entry.length); }
  /// 12 once a copy could not be made (a text then read as absent), else 0:
  /// a handler delivers no record that silently lost a text.
  VelmoraError Error() const { return m_error; }
  /// Frees every copy; texts read before are gone, the error cleared.
  void Clear() {
    m_copies.clear();
    m_error = DAX_OK;
  }

 private:
  /// Copies are made one array each, so that an earlier text never moves.
  static constexpr uint32_t kGrowth = 64;
  DaxArray<DaxArray<char>> m_copies;
  VelmoraError m_error;
};

#endif  // DAX_IAP2_MESSAGE_H
