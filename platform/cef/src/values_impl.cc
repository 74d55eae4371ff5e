/*
 * Holds CEF values as trees of CefValueData records, in which the type field tells which member
 * counts. The value, dictionary and list classes wrap such records: their getters look one up and
 * pass it to the Read helpers, their setters build one with the Make or Copy helpers and store it.
 * A container put into a dictionary or list is deep-copied on the way in, but a container getter
 * hands out the stored object itself, so edits through it change the tree. Comparison and copying
 * recurse through Equals and DeepCopy. None of these methods takes a lock.
 */
#include "values_impl.h"

#include <limits>
#include <utility>

namespace {

// The Read helpers accept null, which is what Find returns for a missing key or index, and then
// give a default. Types are not converted here: a stored int 1 reads as false.
bool ReadBool(const CefValueData* data) {
  return data && data->type == VTYPE_BOOL && data->bool_value;
}
// A stored double is not truncated: 2.0 reads as 0.
int ReadInt(const CefValueData* data) {
  return data && data->type == VTYPE_INT ? data->int_value : 0;
}
// The one reader that converts: an int widens to double without loss, so a stored 3 reads as 3.0.
double ReadDouble(const CefValueData* data) {
  if (!data) return 0.0;
  if (data->type == VTYPE_DOUBLE) return data->double_value;
  if (data->type == VTYPE_INT) return data->int_value;
  return 0.0;
}
CefString ReadString(const CefValueData* data) {
  return data && data->type == VTYPE_STRING ? data->string_value : CefString();
}

// The Make helpers start from a fresh record, so nothing of the value being replaced survives in
// the members that the new type does not use.
CefValueData MakeBool(bool value) {
  CefValueData data;
  data.type = VTYPE_BOOL;
  data.bool_value = value;
  return data;
}
CefValueData MakeInt(int value) {
  CefValueData data;
  data.type = VTYPE_INT;
  data.int_value = value;
  return data;
}
CefValueData MakeDouble(double value) {
  CefValueData data;
  data.type = VTYPE_DOUBLE;
  data.double_value = value;
  return data;
}
CefValueData MakeString(const CefString& value) {
  CefValueData data;
  data.type = VTYPE_STRING;
  data.string_value = value;
  return data;
}

// The stored form of a container handed in by a caller: a copy, so that the
// tree never shares (or contains) the caller's object.
bool CopyDictionary(CefRefPtr<CefDictionaryValue> value, CefValueData* data) {
  // A null reference and an object of another implementation both fail the cast, and *data is then
  // left as it was.
  auto* impl = dynamic_cast<CefDictionaryValueImpl*>(value.get());
  if (!impl) return false;
  data->type = VTYPE_DICTIONARY;
  data->dictionary = new CefDictionaryValueImpl();
  for (const auto& entry : impl->map()) data->dictionary->map()[entry.first] = entry.second.DeepCopy(false);
  return true;
}
// Works as CopyDictionary does, item by item and in the same order.
bool CopyList(CefRefPtr<CefListValue> value, CefValueData* data) {
  auto* impl = dynamic_cast<CefListValueImpl*>(value.get());
  if (!impl) return false;
  data->type = VTYPE_LIST;
  data->list = new CefListValueImpl();
  for (const auto& item : impl->items()) data->list->items().push_back(item.DeepCopy(false));
  return true;
}
// Takes over the type along with the content, so a value that holds a list is stored as a list,
// not as a value wrapped in another.
bool CopyValue(CefRefPtr<CefValue> value, CefValueData* data) {
  auto* impl = dynamic_cast<CefValueImpl*>(value.get());
  if (!impl) return false;
  *data = impl->data().DeepCopy(false);
  return true;
}

}  // namespace

// Copies the whole subtree. With exclude_empty_children, empty dictionaries and lists are left out
// at every depth, from the bottom up: {"a":{"b":{}}} loses b, which empties a, so a goes too and
// {} remains. The root itself is kept even when it ends up empty.
CefValueData CefValueData::DeepCopy(bool exclude_empty_children) const {
  // Brings over the type and the scalar members. For a container this still points to the
  // original's object, so the branches below must put a new one in its place before filling it.
  CefValueData copy = *this;
  if (type == VTYPE_DICTIONARY && dictionary) {
    copy.dictionary = new CefDictionaryValueImpl();
    for (const auto& entry : dictionary->map()) {
      if (exclude_empty_children && entry.second.IsEmptyContainer()) continue;
      CefValueData child = entry.second.DeepCopy(exclude_empty_children);
      // A child may become empty only once its own empty children are gone.
      if (exclude_empty_children && child.IsEmptyContainer()) continue;
      copy.dictionary->map()[entry.first] = std::move(child);
    }
  } else if (type == VTYPE_LIST && list) {
    copy.list = new CefListValueImpl();
    for (const auto& item : list->items()) {
      // Leaving out an item moves the later ones down: [[],1] becomes [1], with the 1 now at index
      // 0.
      if (exclude_empty_children && item.IsEmptyContainer()) continue;
      CefValueData child = item.DeepCopy(exclude_empty_children);
      if (exclude_empty_children && child.IsEmptyContainer()) continue;
      copy.list->items().push_back(std::move(child));
    }
  }
  return copy;
}

// Compares by content and strictly by type: the int 1 and the double 1.0 differ, although
// ReadDouble gives 1.0 for both.
bool CefValueData::Equals(const CefValueData& other) const {
  if (type != other.type) return false;
  switch (type) {
    case VTYPE_BOOL: return bool_value == other.bool_value;
    case VTYPE_INT: return int_value == other.int_value;
    // NaN is unequal to itself, so a tree that contains one does not equal its own copy.
    case VTYPE_DOUBLE: return double_value == other.double_value;
    case VTYPE_STRING: return string_value == other.string_value;
    case VTYPE_DICTIONARY: {
      const auto& a = dictionary->map();
      const auto& b = other.dictionary->map();
      if (a.size() != b.size()) return false;
      // Walks both maps in step, which needs them to iterate in the same key order; an unordered
      // map would break this. The size check above keeps ib from running past its end.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia->first != ib->first || !ia->second.Equals(ib->second)) return false;
      }
      return true;
    }
    case VTYPE_LIST: {
      const auto& a = list->items();
      const auto& b = other.list->items();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!a[i].Equals(b[i])) return false;
      }
      return true;
    }
    // Types not listed, null among them, have no content to compare, so equal types are enough.
    default: return true;
  }
}

// Scalars do not count as empty, not even an empty string. A record typed as a container must have
// its pointer set, since it is dereferenced unchecked.
bool CefValueData::IsEmptyContainer() const {
  return (type == VTYPE_DICTIONARY && dictionary->map().empty()) ||
         (type == VTYPE_LIST && list->items().empty());
}

// CefValue.

CefRefPtr<CefValue> CefValue::Create() { return new CefValueImpl(); }

// A null argument fails the cast and compares as unequal.
bool CefValueImpl::IsEqual(CefRefPtr<CefValue> that) {
  auto* impl = dynamic_cast<CefValueImpl*>(that.get());
  return impl && data_.Equals(impl->data_);
}
CefRefPtr<CefValue> CefValueImpl::Copy() { return new CefValueImpl(data_.DeepCopy(false)); }
bool CefValueImpl::GetBool() { return ReadBool(&data_); }
int CefValueImpl::GetInt() { return ReadInt(&data_); }
double CefValueImpl::GetDouble() { return ReadDouble(&data_); }
CefString CefValueImpl::GetString() { return ReadString(&data_); }
// Gives the held dictionary itself, not a copy, so changes made through the result show up in this
// value. Another type gives null.
CefRefPtr<CefDictionaryValue> CefValueImpl::GetDictionary() {
  return data_.type == VTYPE_DICTIONARY ? data_.dictionary.get() : nullptr;
}
CefRefPtr<CefListValue> CefValueImpl::GetList() {
  return data_.type == VTYPE_LIST ? data_.list.get() : nullptr;
}
// Each setter replaces the whole record, which also drops the reference to a container held
// before.
bool CefValueImpl::SetNull() { data_ = CefValueData::Null(); return true; }
bool CefValueImpl::SetBool(bool value) { data_ = MakeBool(value); return true; }
bool CefValueImpl::SetInt(int value) { data_ = MakeInt(value); return true; }
bool CefValueImpl::SetDouble(double value) { data_ = MakeDouble(value); return true; }
bool CefValueImpl::SetString(const CefString& value) { data_ = MakeString(value); return true; }
// Unlike the setters of dictionaries and lists, this one shares the caller's object: later edits
// to it are visible through this value. Putting the value into a container still copies, by way of
// CopyValue.
bool CefValueImpl::SetDictionary(CefRefPtr<CefDictionaryValue> value) {
  auto* impl = dynamic_cast<CefDictionaryValueImpl*>(value.get());
  if (!impl) return false;
  CefValueData data;
  data.type = VTYPE_DICTIONARY;
  data.dictionary = impl;
  data_ = data;
  return true;
}
// Shares the list in the same way; when the cast fails, the value keeps what it had.
bool CefValueImpl::SetList(CefRefPtr<CefListValue> value) {
  auto* impl = dynamic_cast<CefListValueImpl*>(value.get());
  if (!impl) return false;
  CefValueData data;
  data.type = VTYPE_LIST;
  data.list = impl;
  data_ = data;
  return true;
}

// CefDictionaryValue.

CefRefPtr<CefDictionaryValue> CefDictionaryValue::Create() { return new CefDictionaryValueImpl(); }

// The pointer leads into map_ itself, so use it before the entry is removed or the map cleared.
const CefValueData* CefDictionaryValueImpl::Find(const CefString& key) const {
  auto it = map_.find(key.ToString());
  return it == map_.end() ? nullptr : &it->second;
}
// Adds the key or overwrites its entry. It returns true in each case, so a setter can fail only in
// the copy step before it.
bool CefDictionaryValueImpl::Store(const CefString& key, CefValueData data) {
  map_[key.ToString()] = std::move(data);
  return true;
}

// Wraps both dictionaries in temporary records to reuse the recursive Equals. The record takes a
// counted reference to this, so the object must already be held by a CefRefPtr, or releasing the
// record would delete it.
bool CefDictionaryValueImpl::IsEqual(CefRefPtr<CefDictionaryValue> that) {
  auto* impl = dynamic_cast<CefDictionaryValueImpl*>(that.get());
  if (!impl) return false;
  CefValueData a, b;
  a.type = b.type = VTYPE_DICTIONARY;
  a.dictionary = this;
  b.dictionary = impl;
  return a.Equals(b);
}
CefRefPtr<CefDictionaryValue> CefDictionaryValueImpl::Copy(bool exclude_empty_children) {
  CefValueData self;
  self.type = VTYPE_DICTIONARY;
  self.dictionary = this;
  // The returned reference is taken before the temporary record dies at the end of the statement,
  // which keeps the new dictionary alive.
  return self.DeepCopy(exclude_empty_children).dictionary.get();
}
bool CefDictionaryValueImpl::Clear() { map_.clear(); return true; }
bool CefDictionaryValueImpl::HasKey(const CefString& key) { return Find(key) != nullptr; }
// Whatever the caller had in keys is discarded first.
bool CefDictionaryValueImpl::GetKeys(KeyList& keys) {
  keys.clear();
  for (const auto& entry : map_) keys.push_back(CefString(entry.first));
  return true;
}
bool CefDictionaryValueImpl::Remove(const CefString& key) { return map_.erase(key.ToString()) > 0; }
// VTYPE_INVALID marks a missing key. The typed getters cannot tell that case from a stored
// default: GetInt gives 0 for both.
CefValueType CefDictionaryValueImpl::GetType(const CefString& key) {
  const CefValueData* data = Find(key);
  return data ? data->type : VTYPE_INVALID;
}
// Makes a new wrapper on each call, so two calls for one key give distinct objects. A stored null
// still gives a wrapper; only a missing key gives null.
CefRefPtr<CefValue> CefDictionaryValueImpl::GetValue(const CefString& key) {
  const CefValueData* data = Find(key);
  return data ? new CefValueImpl(*data) : nullptr;
}
bool CefDictionaryValueImpl::GetBool(const CefString& key) { return ReadBool(Find(key)); }
int CefDictionaryValueImpl::GetInt(const CefString& key) { return ReadInt(Find(key)); }
double CefDictionaryValueImpl::GetDouble(const CefString& key) { return ReadDouble(Find(key)); }
CefString CefDictionaryValueImpl::GetString(const CefString& key) { return ReadString(Find(key)); }
// The result is the nested dictionary itself: GetDictionary("a")->SetInt("n", 1) changes this
// tree.
CefRefPtr<CefDictionaryValue> CefDictionaryValueImpl::GetDictionary(const CefString& key) {
  const CefValueData* data = Find(key);
  return data && data->type == VTYPE_DICTIONARY ? data->dictionary.get() : nullptr;
}
CefRefPtr<CefListValue> CefDictionaryValueImpl::GetList(const CefString& key) {
  const CefValueData* data = Find(key);
  return data && data->type == VTYPE_LIST ? data->list.get() : nullptr;
}
// The order matters: Store runs only after the copy succeeded, so a failed call leaves an existing
// entry untouched.
bool CefDictionaryValueImpl::SetValue(const CefString& key, CefRefPtr<CefValue> value) {
  CefValueData data;
  return CopyValue(value, &data) && Store(key, std::move(data));
}
bool CefDictionaryValueImpl::SetNull(const CefString& key) { return Store(key, CefValueData::Null()); }
bool CefDictionaryValueImpl::SetBool(const CefString& key, bool value) { return Store(key, MakeBool(value)); }
bool CefDictionaryValueImpl::SetInt(const CefString& key, int value) { return Store(key, MakeInt(value)); }
bool CefDictionaryValueImpl::SetDouble(const CefString& key, double value) { return Store(key, MakeDouble(value)); }
bool CefDictionaryValueImpl::SetString(const CefString& key, const CefString& value) {
  return Store(key, MakeString(value));
}
// The copy is complete before the map changes, so a dictionary can be stored in itself: {"a":1}
// put under "b" gives {"a":1,"b":{"a":1}} and no cycle.
bool CefDictionaryValueImpl::SetDictionary(const CefString& key, CefRefPtr<CefDictionaryValue> value) {
  CefValueData data;
  return CopyDictionary(value, &data) && Store(key, std::move(data));
}
bool CefDictionaryValueImpl::SetList(const CefString& key, CefRefPtr<CefListValue> value) {
  CefValueData data;
  return CopyList(value, &data) && Store(key, std::move(data));
}

// CefListValue.

CefRefPtr<CefListValue> CefListValue::Create() { return new CefListValueImpl(); }

// The pointer leads into items_ and may dangle once the list is resized or an item is removed.
const CefValueData* CefListValueImpl::Find(size_t index) const {
  return index < items_.size() ? &items_[index] : nullptr;
}
// Writing past the end grows the list. Storing at index 3 of a one-item list makes its size 4 and
// fills 1 and 2 with default records, the form that Convert returns for JSON null.
bool CefListValueImpl::Store(size_t index, CefValueData data) {
  // For this index, index + 1 would wrap to 0 and empty the list instead of growing it.
  if (index == std::numeric_limits<size_t>::max()) return false;
  if (index >= items_.size()) items_.resize(index + 1);
  items_[index] = std::move(data);
  return true;
}

// Uses temporary records as the dictionary's IsEqual does, so item order counts and the same rule
// on references applies.
bool CefListValueImpl::IsEqual(CefRefPtr<CefListValue> that) {
  auto* impl = dynamic_cast<CefListValueImpl*>(that.get());
  if (!impl) return false;
  CefValueData a, b;
  a.type = b.type = VTYPE_LIST;
  a.list = this;
  b.list = impl;
  return a.Equals(b);
}
// Has no option to leave out empty children, so the indexes in the copy match those here.
CefRefPtr<CefListValue> CefListValueImpl::Copy() {
  CefValueData self;
  self.type = VTYPE_LIST;
  self.list = this;
  return self.DeepCopy(false).list.get();
}
// Growing appends default records; shrinking drops items from the end.
bool CefListValueImpl::SetSize(size_t size) { items_.resize(size); return true; }
bool CefListValueImpl::Clear() { items_.clear(); return true; }
bool CefListValueImpl::Remove(size_t index) {
  // Erasing at or past the end would be undefined behaviour, so such an index only reports false.
  if (index >= items_.size()) return false;
  // Later items move down by one, so a caller removing several should go from the highest index to
  // the lowest.
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}
CefValueType CefListValueImpl::GetType(size_t index) {
  const CefValueData* data = Find(index);
  return data ? data->type : VTYPE_INVALID;
}
CefRefPtr<CefValue> CefListValueImpl::GetValue(size_t index) {
  const CefValueData* data = Find(index);
  return data ? new CefValueImpl(*data) : nullptr;
}
// Reading past the end gives the default and, unlike Store, does not grow the list.
bool CefListValueImpl::GetBool(size_t index) { return ReadBool(Find(index)); }
int CefListValueImpl::GetInt(size_t index) { return ReadInt(Find(index)); }
double CefListValueImpl::GetDouble(size_t index) { return ReadDouble(Find(index)); }
CefString CefListValueImpl::GetString(size_t index) { return ReadString(Find(index)); }
CefRefPtr<CefDictionaryValue> CefListValueImpl::GetDictionary(size_t index) {
  const CefValueData* data = Find(index);
  return data && data->type == VTYPE_DICTIONARY ? data->dictionary.get() : nullptr;
}
// As with GetDictionary, the stored list itself comes back, and edits to it show up here.
CefRefPtr<CefListValue> CefListValueImpl::GetList(size_t index) {
  const CefValueData* data = Find(index);
  return data && data->type == VTYPE_LIST ? data->list.get() : nullptr;
}
// A value that cannot be copied fails before Store, so the list does not grow either.
bool CefListValueImpl::SetValue(size_t index, CefRefPtr<CefValue> value) {
  CefValueData data;
  return CopyValue(value, &data) && Store(index, std::move(data));
}
bool CefListValueImpl::SetNull(size_t index) { return Store(index, CefValueData::Null()); }
bool CefListValueImpl::SetBool(size_t index, bool value) { return Store(index, MakeBool(value)); }
bool CefListValueImpl::SetInt(size_t index, int value) { return Store(index, MakeInt(value)); }
bool CefListValueImpl::SetDouble(size_t index, double value) { return Store(index, MakeDouble(value)); }
bool CefListValueImpl::SetString(size_t index, const CefString& value) { return Store(index, MakeString(value)); }
bool CefListValueImpl::SetDictionary(size_t index, CefRefPtr<CefDictionaryValue> value) {
  CefValueData data;
  return CopyDictionary(value, &data) && Store(index, std::move(data));
}
// Copying first also covers a list added to itself: [1] stored at its own index 1 gives [1,[1]].
bool CefListValueImpl::SetList(size_t index, CefRefPtr<CefListValue> value) {
  CefValueData data;
  return CopyList(value, &data) && Store(index, std::move(data));
}
