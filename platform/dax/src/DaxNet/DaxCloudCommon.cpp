/*
 * Holds ordered key and value maps and lists of them, and converts them to and from the XML that
 * UPnP actions carry. The formatter turns a list into XML and escapes the whole once more so that
 * it can travel as text inside a SOAP argument. The parser reads such a list after that outer
 * layer has been removed, and the response reader collects the variables of an action's reply into
 * one map. Both readers empty their output first and keep the first value of a repeated name.
 * Storage is allocated on first use, so an empty map or list holds none.
 */
#include "DaxCloudCommon.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "DaxXmlDocument.h"

namespace DaxCloudCommon {

struct ItemMap::Entries {
  // The order is also the order in which the formatter writes the fields, so equal maps give equal
  // text.
  std::vector<std::pair<std::string, std::string>> sorted;  // by key, byte order as DaxString::cmp
};

struct ItemList::Items {
  // The maps are held by pointer so that one returned by AppendNew stays where it is while the
  // vector grows.
  std::vector<std::unique_ptr<ItemMap>> maps;
};

namespace {

// Accepts ASCII letters, digits, "_", "." and "-", with a letter or "_" first. A colon is refused,
// so names with a namespace prefix do not pass.
bool IsItemXmlName(const char* name) {
  if (!name || !*name) return false;
  auto first = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!first(*name)) return false;
  // "xml…" names are reserved by XML itself.
  if (strncasecmp(name, "xml", 3) == 0) return false;
  for (const char* p = name + 1; *p; ++p)
    if (!first(*p) && !(*p >= '0' && *p <= '9') && *p != '.' && *p != '-') return false;
  return true;
}

void AppendItemEscaped(std::string* out, const char* text) {
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      case '\'': *out += "&apos;"; break;
      default: *out += *p;
    }
  }
}

}  // namespace

ItemMap::ItemMap() : m_entries(nullptr) {}
ItemMap::~ItemMap() { delete m_entries; }

VelmoraError ItemMap::Set(const char* key, const char* value) {
  if (!key || !*key || !value) return DAXERR_INVALID_ARG;
  try {
    if (!m_entries) m_entries = new Entries;
    auto& v = m_entries->sorted;
    // Finds the first key not less than the new one: either the same key, whose value is replaced,
    // or the place to insert. Adding "b" to "a" and "c" puts it between them.
    auto at = std::lower_bound(v.begin(), v.end(), key,
                               [](const std::pair<std::string, std::string>& e, const char* k) {
                                 return strcmp(e.first.c_str(), k) < 0;
                               });
    if (at != v.end() && at->first == key) at->second = value;
    else v.emplace(at, key, value);
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

// The pointer belongs to the map and holds until the next Set or Clear. A null return means the
// key is absent; an empty value gives a pointer to "".
const char* ItemMap::Get(const char* key) const {
  if (!key || !m_entries) return nullptr;
  for (const auto& e : m_entries->sorted)
    if (e.first == key) return e.second.c_str();
  return nullptr;
}

uint32_t ItemMap::Count() const { return m_entries ? static_cast<uint32_t>(m_entries->sorted.size()) : 0; }
const char* ItemMap::KeyAt(uint32_t i) const { return i < Count() ? m_entries->sorted[i].first.c_str() : nullptr; }
const char* ItemMap::ValueAt(uint32_t i) const { return i < Count() ? m_entries->sorted[i].second.c_str() : nullptr; }
void ItemMap::Clear() {
  delete m_entries;
  m_entries = nullptr;
}

ItemList::ItemList() : m_items(nullptr) {}
ItemList::~ItemList() { delete m_items; }

// The list keeps ownership of the new map; the pointer is good until Clear or the list's
// destruction.
ItemMap* ItemList::AppendNew() {
  try {
    if (!m_items) m_items = new Items;
    m_items->maps.emplace_back(new ItemMap);
    return m_items->maps.back().get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

uint32_t ItemList::Count() const { return m_items ? static_cast<uint32_t>(m_items->maps.size()) : 0; }
const ItemMap* ItemList::At(uint32_t i) const { return i < Count() ? m_items->maps[i].get() : nullptr; }
void ItemList::Clear() {
  delete m_items;
  m_items = nullptr;
}

void ItemList::Swap(ItemList& other) { std::swap(m_items, other.m_items); }

// Values are escaped twice and tags once. A value "a&b" becomes "a&amp;b" in the list and
// "a&amp;amp;b" in the result, while the opening tag of the list becomes "&lt;list&gt;". A key
// that is not a valid name fails the call and leaves *text unchanged.
VelmoraError FormatUPnPEncodedItemsList(DaxString* text, const ItemList& items, const char* element) {
  if (!text || !IsItemXmlName(element)) return DAXERR_INVALID_ARG;
  try {
    std::string list = "<list>";
    for (uint32_t i = 0; i < items.Count(); ++i) {
      const ItemMap* item = items.At(i);
      list.append("<").append(element).append(">");
      for (uint32_t k = 0; k < item->Count(); ++k) {
        const char* key = item->KeyAt(k);
        if (!IsItemXmlName(key)) return DAXERR_INVALID_ARG;
        list.append("<").append(key).append(">");
        AppendItemEscaped(&list, item->ValueAt(k));
        list.append("</").append(key).append(">");
      }
      list.append("</").append(element).append(">");
    }
    list.append("</list>");
    std::string escaped;
    // A guess at the growth that saves reallocations; the string still grows if it falls short.
    escaped.reserve(list.size() * 5 / 4);
    AppendItemEscaped(&escaped, list.c_str());
    return text->assign(escaped.c_str());
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
}

// Expects plain XML with a root named "list". Each child becomes one map whatever its name, and
// that child's own children become the fields. On any failure the list is left empty.
VelmoraError ParseUPnPEncodedItemsList(const char* text, uint32_t length, ItemList* items) {
  if (!items) return DAXERR_INVALID_ARG;
  items->Clear();
  DaxXmlDocument doc;
  VelmoraError err = doc.Parse(text, length);
  if (err == DAXERR_OUT_OF_MEMORY) return err;
  if (err || strcmp(doc.Root()->LocalName(), "list") != 0) return DAXERR_CORRUPT;
  for (const DaxXmlElement* e = doc.Root()->FirstChild(); e; e = e->NextSibling()) {
    ItemMap* item = items->AppendNew();
    if (!item) {
      items->Clear();
      return DAXERR_OUT_OF_MEMORY;
    }
    for (const DaxXmlElement* field = e->FirstChild(); field; field = field->NextSibling()) {
      // A repeated field keeps its first value, where Set would have replaced it.
      if (item->Get(field->LocalName())) continue;
      if ((err = item->Set(field->LocalName(), field->Text()))) {
        items->Clear();
        return err;
      }
    }
  }
  return DAX_OK;
}

namespace {

// Tests an element before its children and the children before its next sibling, so the first
// match in document order wins at any depth.
const DaxXmlElement* FindResponseElement(const DaxXmlElement* at, const char* local_name) {
  for (; at; at = at->NextSibling()) {
    if (strcmp(at->LocalName(), local_name) == 0) return at;
    if (const DaxXmlElement* inside = FindResponseElement(at->FirstChild(), local_name)) return inside;
  }
  return nullptr;
}

}  // namespace

VelmoraError read_upnp_response_variables(const DaxStreamArray& stream, const char* element, ItemMap* map) {
  if (!element || !*element || !map) return DAXERR_INVALID_ARG;
  map->Clear();
  const char* colon = strchr(element, ':');
  // A prefix is cut off, so "u:ResetResponse" and "ResetResponse" find the same element whatever
  // prefix the server chose.
  const char* local_name = colon ? colon + 1 : element;
  const char* bytes = stream.data();
  uint32_t length = stream.length();
  // Parses up to the first zero byte, because a caller may have ended the body with one that its
  // length includes.
  if (const void* zero = bytes ? memchr(bytes, '\0', length) : nullptr)
    length = static_cast<uint32_t>(static_cast<const char*>(zero) - bytes);
  if (!bytes || length == 0) return DAXERR_CORRUPT;
  DaxXmlDocument doc;
  VelmoraError err = doc.Parse(bytes, length);
  if (err == DAXERR_OUT_OF_MEMORY) return err;
  if (err) return DAXERR_CORRUPT;
  const DaxXmlElement* found = FindResponseElement(doc.Root(), local_name);
  // Tells well-formed XML without the wanted element, such as a SOAP fault, apart from a body that
  // could not be parsed.
  if (!found) return DAXERR_NOT_FOUND;
  for (const DaxXmlElement* child = found->FirstChild(); child; child = child->NextSibling()) {
    if (map->Get(child->LocalName())) continue;
    if ((err = map->Set(child->LocalName(), child->Text()))) {
      map->Clear();
      return err;
    }
  }
  return DAX_OK;
}

}  // namespace DaxCloudCommon
