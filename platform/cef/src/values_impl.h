// The value tree behind CefValue, CefDictionaryValue and CefListValue.
#ifndef CEF_SRC_VALUES_IMPL_H_
#define CEF_SRC_VALUES_IMPL_H_

#include <map>
#include <string>
#include <vector>

#include "include/cef_values.h"

// Holds a tree of typed values: one tagged struct carries each node, and three reference-counted
// classes expose such nodes through the public CEF interfaces as a single value, a keyed map and
// an indexed vector. The struct points at the two container classes while they store the struct by
// value, so both must be declared before it. Copying a node duplicates its scalars but shares its
// containers, so a separate tree comes only from the deep copy. Container state lives in the
// container object, and a change made through one reference is seen through the others.
class CefDictionaryValueImpl;
class CefListValueImpl;

// One stored value. Containers are held by reference; scalars by value.
struct CefValueData {
  // Tells which of the fields below is meant; a default-constructed node is a null value with both
  // container references empty.
  CefValueType type = VTYPE_NULL;
  bool bool_value = false;
  int int_value = 0;
  double double_value = 0.0;
  CefString string_value;
  CefRefPtr<CefDictionaryValueImpl> dictionary;
  CefRefPtr<CefListValueImpl> list;

  // A deep copy; with `exclude_empty_children` empty containers below the top
  // are left out.
  CefValueData DeepCopy(bool exclude_empty_children) const;
  // Deep comparison of type and content.
  bool Equals(const CefValueData& other) const;
  // Whether this is a container without content.
  bool IsEmptyContainer() const;

  // Relies on the member initialisers above, so a new field needs an initialiser of its own to
  // keep this a clean null.
  static CefValueData Null() { return CefValueData(); }
};

class CefValueImpl : public CefValue {
 public:
  CefValueImpl() {}
  // Copies the struct, not the tree: a wrapper built from a node holding a dictionary refers to
  // that same dictionary, while a number or string becomes the wrapper's own.
  explicit CefValueImpl(const CefValueData& data) : data_(data) {}

  const CefValueData& data() const { return data_; }

  bool IsValid() override { return true; }
  // Identity of the wrapper object, not of its content: two wrappers built from the same node are
  // different here even when they share one container. IsEqual is the comparison by content.
  bool IsSame(CefRefPtr<CefValue> that) override { return that.get() == this; }
  bool IsEqual(CefRefPtr<CefValue> that) override;
  CefRefPtr<CefValue> Copy() override;
  CefValueType GetType() override { return data_.type; }
  bool GetBool() override;
  int GetInt() override;
  double GetDouble() override;
  CefString GetString() override;
  CefRefPtr<CefDictionaryValue> GetDictionary() override;
  CefRefPtr<CefListValue> GetList() override;
  bool SetNull() override;
  bool SetBool(bool value) override;
  bool SetInt(int value) override;
  bool SetDouble(double value) override;
  bool SetString(const CefString& value) override;
  bool SetDictionary(CefRefPtr<CefDictionaryValue> value) override;
  bool SetList(CefRefPtr<CefListValue> value) override;

 private:
  CefValueData data_;

  // Supplies the reference count; the object deletes itself when the last reference goes, so
  // instances belong on the heap, held by CefRefPtr.
  IMPLEMENT_REFCOUNTING(CefValueImpl);
};

class CefDictionaryValueImpl : public CefDictionaryValue {
 public:
  // Keys in UTF-8, so that iteration is in ascending UTF-8 byte order.
  typedef std::map<std::string, CefValueData> Map;

  CefDictionaryValueImpl() {}

  const Map& map() const { return map_; }
  // Hands out the live map, so edits bypass the Set methods and show up for every holder of this
  // dictionary.
  Map& map() { return map_; }

  bool IsValid() override { return true; }
  bool IsSame(CefRefPtr<CefDictionaryValue> that) override { return that.get() == this; }
  bool IsEqual(CefRefPtr<CefDictionaryValue> that) override;
  CefRefPtr<CefDictionaryValue> Copy(bool exclude_empty_children) override;
  size_t GetSize() override { return map_.size(); }
  bool Clear() override;
  bool HasKey(const CefString& key) override;
  bool GetKeys(KeyList& keys) override;
  bool Remove(const CefString& key) override;
  CefValueType GetType(const CefString& key) override;
  CefRefPtr<CefValue> GetValue(const CefString& key) override;
  bool GetBool(const CefString& key) override;
  int GetInt(const CefString& key) override;
  double GetDouble(const CefString& key) override;
  CefString GetString(const CefString& key) override;
  CefRefPtr<CefDictionaryValue> GetDictionary(const CefString& key) override;
  CefRefPtr<CefListValue> GetList(const CefString& key) override;
  bool SetValue(const CefString& key, CefRefPtr<CefValue> value) override;
  bool SetNull(const CefString& key) override;
  bool SetBool(const CefString& key, bool value) override;
  bool SetInt(const CefString& key, int value) override;
  bool SetDouble(const CefString& key, double value) override;
  bool SetString(const CefString& key, const CefString& value) override;
  bool SetDictionary(const CefString& key, CefRefPtr<CefDictionaryValue> value) override;
  bool SetList(const CefString& key, CefRefPtr<CefListValue> value) override;

 private:
  // Yields a pointer to a stored node rather than a copy; a std::map keeps it valid while other
  // keys come and go, until its own entry is erased.
  const CefValueData* Find(const CefString& key) const;
  bool Store(const CefString& key, CefValueData data);

  // Ordered by the key's bytes, not by locale: "Z" (0x5A) comes before "a" (0x61), and both come
  // before any key starting with a non-ASCII character.
  Map map_;

  IMPLEMENT_REFCOUNTING(CefDictionaryValueImpl);
};

class CefListValueImpl : public CefListValue {
 public:
  typedef std::vector<CefValueData> Vector;

  CefListValueImpl() {}

  const Vector& items() const { return items_; }
  // References to elements taken from here end when the vector reallocates, so take them again
  // after anything that may grow the list.
  Vector& items() { return items_; }

  bool IsValid() override { return true; }
  bool IsSame(CefRefPtr<CefListValue> that) override { return that.get() == this; }
  bool IsEqual(CefRefPtr<CefListValue> that) override;
  CefRefPtr<CefListValue> Copy() override;
  bool SetSize(size_t size) override;
  size_t GetSize() override { return items_.size(); }
  bool Clear() override;
  bool Remove(size_t index) override;
  CefValueType GetType(size_t index) override;
  CefRefPtr<CefValue> GetValue(size_t index) override;
  bool GetBool(size_t index) override;
  int GetInt(size_t index) override;
  double GetDouble(size_t index) override;
  CefString GetString(size_t index) override;
  CefRefPtr<CefDictionaryValue> GetDictionary(size_t index) override;
  CefRefPtr<CefListValue> GetList(size_t index) override;
  bool SetValue(size_t index, CefRefPtr<CefValue> value) override;
  bool SetNull(size_t index) override;
  bool SetBool(size_t index, bool value) override;
  bool SetInt(size_t index, int value) override;
  bool SetDouble(size_t index, double value) override;
  bool SetString(size_t index, const CefString& value) override;
  bool SetDictionary(size_t index, CefRefPtr<CefDictionaryValue> value) override;
  bool SetList(size_t index, CefRefPtr<CefListValue> value) override;

 private:
  // Unlike the dictionary's lookup, the pointer does not survive growth of the vector or removal
  // of an earlier element; use it before the next change.
  const CefValueData* Find(size_t index) const;
  bool Store(size_t index, CefValueData data);

  Vector items_;

  IMPLEMENT_REFCOUNTING(CefListValueImpl);
};

#endif  // CEF_SRC_VALUES_IMPL_H_
