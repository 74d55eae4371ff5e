#ifndef DAX_CLOUD_COMMON_H
#define DAX_CLOUD_COMMON_H

#include "DaxStreamArray.h"
#include "DaxString.h"

// Item lists the track cache exchanges with its clients inside one SOAP
// argument or evented variable (docs/media-engine.md, "Encoded item lists").

namespace DaxCloudCommon {

/// The key/value texts of one item: keys unique, kept in DaxString::cmp
/// order. Not thread-safe: the owner guards it.
class DAX_API ItemMap {
 public:
  ItemMap();
  ~ItemMap();
  ItemMap(const ItemMap&) = delete;
  ItemMap& operator=(const ItemMap&) = delete;

  /// Sets key to value (replacing an earlier value): 0, 11 for null texts
  /// or an empty key, 12.
  VelmoraError Set(const char* key, const char* value);
  /// The value of key, or null.
  const char* Get(const char* key) const;
  /// Number of keys.
  uint32_t Count() const;
  /// Key i in key order (0 first), or null past the end.
  const char* KeyAt(uint32_t i) const;
  /// Value of key i, or null past the end.
  const char* ValueAt(uint32_t i) const;
  /// Removes every key.
  void Clear();

 private:
  struct Entries;
  Entries* m_entries;
};

/// A list of items in the order they were appended. Owns its maps.
class DAX_API ItemList {
 public:
  ItemList();
  ~ItemList();
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;

  /// Appends an empty item and returns it to be filled (owned by the
  /// list), or null when memory runs out.
  ItemMap* AppendNew();
  /// Number of items.
  uint32_t Count() const;
  /// Item i, or null past the end.
  const ItemMap* At(uint32_t i) const;
  /// Removes every item.
  void Clear();
  /// Exchanges the items of two lists; never fails.
  void Swap(ItemList& other);

 private:
  struct Items;
  Items* m_items;
};

/// Writes items as "<list><E><key>value</key>…</E>…</list>" with E the
/// element name and the values XML-escaped, then escapes the whole text
/// once more, so that it can be written as the text of a SOAP result or an
/// evented variable: a client reads the element's text (one unescape) and
/// parses that as the list. 0; 11 for a null argument, an element name or
/// key that is not an XML name ([A-Za-z_][A-Za-z0-9_.-]*); 12. On failure
/// *text is unchanged.
DAX_API VelmoraError FormatUPnPEncodedItemsList(DaxString* text, const ItemList& items, const char* element);

/// Reads a list as a client has it after one unescape ("<list><E>…</E></list>",
/// DaxXmlDocument's limits): each child element of "list" is an item, each of
/// its child elements a key with its text; a key given twice keeps its first
/// value. 0; 38 when the text is not such a list; 12. On failure *items is
/// empty.
DAX_API VelmoraError ParseUPnPEncodedItemsList(const char* text, uint32_t length, ItemList* items);

/// Reads a SOAP response a peer sent (the bytes of stream up to its first
/// zero byte, DaxXmlDocument's limits: a DOCTYPE makes it unreadable) and
/// fills map with the direct children of the first element whose local
/// name is that of element ("u:RequestNextTrackResponse" matches
/// "RequestNextTrackResponse" under any prefix): child local name -> its
/// text; a child given twice keeps its first text. 0; 11 for a null
/// argument; 38 when the response is no XML; 118 when it holds no such
/// element; 12. On failure map is empty. The read position of stream is
/// not used or moved.
DAX_API VelmoraError read_upnp_response_variables(const DaxStreamArray& stream, const char* element, ItemMap* map);

}  // namespace DaxCloudCommon

#endif  // DAX_CLOUD_COMMON_H
