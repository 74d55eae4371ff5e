// Value types: CefValue (any one value), CefDictionaryValue (string keys) and
// CefListValue (by index), as CefParseJSON makes them and CefWriteJSON takes
// them.
//
// Sharing: a dictionary or list read out of a container (GetDictionary,
// GetList, GetValue of a container) is the container's own child, so changes
// made through it show in the container. Storing a dictionary or list into a
// container (SetDictionary, SetList, SetValue) stores a copy: later changes
// to the stored object's original do not reach the container, and no
// container can ever hold itself.
//
// A value is not locked: one thread at a time uses a value tree; hand it
// over, don't share it.
#ifndef CEF_INCLUDE_CEF_VALUES_H_
#define CEF_INCLUDE_CEF_VALUES_H_

#include <vector>

#include "include/cef_base.h"

class CefDictionaryValue;
class CefListValue;

typedef cef_value_type_t CefValueType;

// Any one value; new values are null.
class CefValue : public virtual CefBase {
 public:
  // A new null value.
  CEF_EXPORT static CefRefPtr<CefValue> Create();

  // Whether the object can be used (always, here).
  virtual bool IsValid() = 0;
  // Whether `that` is this very object.
  virtual bool IsSame(CefRefPtr<CefValue> that) = 0;
  // Whether `that` has the same type and content (deep comparison).
  virtual bool IsEqual(CefRefPtr<CefValue> that) = 0;
  // A deep copy.
  virtual CefRefPtr<CefValue> Copy() = 0;

  // The type of the value.
  virtual CefValueType GetType() = 0;
  // The value, or false / 0 / 0.0 / empty when it is of another type; an int
  // reads as a double too.
  virtual bool GetBool() = 0;
  virtual int GetInt() = 0;
  virtual double GetDouble() = 0;
  virtual CefString GetString() = 0;
  // The held dictionary or list itself (see Sharing), or null for another type.
  virtual CefRefPtr<CefDictionaryValue> GetDictionary() = 0;
  virtual CefRefPtr<CefListValue> GetList() = 0;

  // Replace the value; each returns true.
  virtual bool SetNull() = 0;
  virtual bool SetBool(bool value) = 0;
  virtual bool SetInt(int value) = 0;
  virtual bool SetDouble(double value) = 0;
  virtual bool SetString(const CefString& value) = 0;
  // Holds `value` itself (a reference, not a copy); false when null.
  virtual bool SetDictionary(CefRefPtr<CefDictionaryValue> value) = 0;
  virtual bool SetList(CefRefPtr<CefListValue> value) = 0;
};

// Values under string keys, kept in ascending key order (UTF-8 byte order).
class CefDictionaryValue : public virtual CefBase {
 public:
  typedef std::vector<CefString> KeyList;

  // A new empty dictionary.
  CEF_EXPORT static CefRefPtr<CefDictionaryValue> Create();

  // Whether the object can be used (always, here).
  virtual bool IsValid() = 0;
  // Whether `that` is this very object.
  virtual bool IsSame(CefRefPtr<CefDictionaryValue> that) = 0;
  // Whether `that` has the same keys and equal values.
  virtual bool IsEqual(CefRefPtr<CefDictionaryValue> that) = 0;
  // A deep copy; with `exclude_empty_children` empty dictionaries and lists
  // are left out, at any depth.
  virtual CefRefPtr<CefDictionaryValue> Copy(bool exclude_empty_children) = 0;

  // Number of keys.
  virtual size_t GetSize() = 0;
  // Removes every key; returns true.
  virtual bool Clear() = 0;
  // Whether `key` is present.
  virtual bool HasKey(const CefString& key) = 0;
  // Fills `keys` with every key in ascending order; returns true.
  virtual bool GetKeys(KeyList& keys) = 0;
  // Removes `key`; false when it was missing.
  virtual bool Remove(const CefString& key) = 0;

  // The type under `key`; VTYPE_INVALID when missing.
  virtual CefValueType GetType(const CefString& key) = 0;
  // A value object for `key` (scalars copied, containers shared); null when
  // missing.
  virtual CefRefPtr<CefValue> GetValue(const CefString& key) = 0;
  // The value under `key`, or false / 0 / 0.0 / empty when missing or of
  // another type; an int reads as a double too.
  virtual bool GetBool(const CefString& key) = 0;
  virtual int GetInt(const CefString& key) = 0;
  virtual double GetDouble(const CefString& key) = 0;
  virtual CefString GetString(const CefString& key) = 0;
  // The child itself (see Sharing), or null when missing or of another type.
  virtual CefRefPtr<CefDictionaryValue> GetDictionary(const CefString& key) = 0;
  virtual CefRefPtr<CefListValue> GetList(const CefString& key) = 0;

  // Store under `key`, replacing what was there; true on success, false for a
  // null `value`. Containers are stored as copies (see Sharing).
  virtual bool SetValue(const CefString& key, CefRefPtr<CefValue> value) = 0;
  virtual bool SetNull(const CefString& key) = 0;
  virtual bool SetBool(const CefString& key, bool value) = 0;
  virtual bool SetInt(const CefString& key, int value) = 0;
  virtual bool SetDouble(const CefString& key, double value) = 0;
  virtual bool SetString(const CefString& key, const CefString& value) = 0;
  virtual bool SetDictionary(const CefString& key,
                             CefRefPtr<CefDictionaryValue> value) = 0;
  virtual bool SetList(const CefString& key, CefRefPtr<CefListValue> value) = 0;
};

// Values by index from 0.
class CefListValue : public virtual CefBase {
 public:
  // A new empty list.
  CEF_EXPORT static CefRefPtr<CefListValue> Create();

  // Whether the object can be used (always, here).
  virtual bool IsValid() = 0;
  // Whether `that` is this very object.
  virtual bool IsSame(CefRefPtr<CefListValue> that) = 0;
  // Whether `that` has the same length and equal values.
  virtual bool IsEqual(CefRefPtr<CefListValue> that) = 0;
  // A deep copy.
  virtual CefRefPtr<CefListValue> Copy() = 0;

  // Grows (with null values) or shrinks the list to `size`; returns true.
  virtual bool SetSize(size_t size) = 0;
  // Number of values.
  virtual size_t GetSize() = 0;
  // Removes every value; returns true.
  virtual bool Clear() = 0;
  // Removes the value at `index`; false when out of range.
  virtual bool Remove(size_t index) = 0;

  // The type at `index`; VTYPE_INVALID when out of range.
  virtual CefValueType GetType(size_t index) = 0;
  // A value object for `index` (scalars copied, containers shared); null when
  // out of range.
  virtual CefRefPtr<CefValue> GetValue(size_t index) = 0;
  // The value at `index`, or false / 0 / 0.0 / empty when out of range or of
  // another type; an int reads as a double too.
  virtual bool GetBool(size_t index) = 0;
  virtual int GetInt(size_t index) = 0;
  virtual double GetDouble(size_t index) = 0;
  virtual CefString GetString(size_t index) = 0;
  // The child itself (see Sharing), or null when out of range or of another
  // type.
  virtual CefRefPtr<CefDictionaryValue> GetDictionary(size_t index) = 0;
  virtual CefRefPtr<CefListValue> GetList(size_t index) = 0;

  // Store at `index`, growing the list with nulls when `index` is past its
  // end; true on success, false for a null `value`. Containers are stored as
  // copies (see Sharing).
  virtual bool SetValue(size_t index, CefRefPtr<CefValue> value) = 0;
  virtual bool SetNull(size_t index) = 0;
  virtual bool SetBool(size_t index, bool value) = 0;
  virtual bool SetInt(size_t index, int value) = 0;
  virtual bool SetDouble(size_t index, double value) = 0;
  virtual bool SetString(size_t index, const CefString& value) = 0;
  virtual bool SetDictionary(size_t index,
                             CefRefPtr<CefDictionaryValue> value) = 0;
  virtual bool SetList(size_t index, CefRefPtr<CefListValue> value) = 0;
};

#endif  // CEF_INCLUDE_CEF_VALUES_H_
