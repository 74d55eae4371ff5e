#ifndef IAP_HOST_RECORD_FIELDS_H
#define IAP_HOST_RECORD_FIELDS_H

// The present fields of a record a feature client receives, as words
// "name=value" separated by spaces: numbers in decimal, texts quoted
// (a quote, a backslash or a byte outside printable ASCII as \xNN), byte
// strings in hex, lists in order as "name=[{...} {...}]" or "name=[1 2]".
// Secrets (pairing data, link keys, Wi-Fi credentials) are shown by their
// length only: the output is a log others read.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "DaxIAPRecordTypes.h"
#include "host_print.h"

class RecordFields {
 public:
  RecordFields& Text(const char* name, bool present, const char* value) {
    if (!present) return *this;
    if (!value) return Word(name, "null");
    return Word(name, HostQuotedText(value));
  }
  RecordFields& Text(const char* name, const VelmoraIAPOptionalString& value) {
    return Text(name, value.Present != 0, value.Value);
  }
  /// A text that is present when not null.
  RecordFields& Text(const char* name, const char* value) { return Text(name, value != nullptr, value); }

  template <class T>
  RecordFields& Number(const char* name, bool present, T value) {
    if (!present) return *this;
    return Word(name, std::to_string(static_cast<long long>(value)));
  }
  RecordFields& Number(const char* name, bool present, uint64_t value) {
    if (!present) return *this;
    return Word(name, std::to_string(static_cast<unsigned long long>(value)));
  }
  template <class T>
  RecordFields& Number(const char* name, const VelmoraIAPOptional<T>& value) {
    return Number(name, value.Present != 0, value.Value);
  }
  /// A value that is always there.
  template <class T>
  RecordFields& Number(const char* name, T value) {
    return Number(name, true, value);
  }

  /// Bytes in hex, present when there are any.
  RecordFields& Bytes(const char* name, const uint8_t* data, uint64_t length) {
    if (!data || !length) return *this;
    std::string hex;
    static const char kDigits[] = "0123456789ABCDEF";
    for (uint64_t i = 0; i < length; ++i) {
      hex += kDigits[data[i] >> 4];
      hex += kDigits[data[i] & 15];
    }
    return Word(name, hex);
  }
  /// A secret's length only.
  RecordFields& SecretLength(const char* name, const uint8_t* data, uint64_t length) {
    if (!data) return *this;
    return Word(name, "<" + std::to_string(static_cast<unsigned long long>(length)) + " bytes>");
  }

  /// A secret text's length only.
  RecordFields& SecretText(const char* name, bool present, const char* value) {
    if (!present || !value) return *this;
    return SecretLength(name, reinterpret_cast<const uint8_t*>(value), strlen(value));
  }

  template <class T>
  RecordFields& Numbers(const char* name, const VelmoraIAPList<T>& list) {
    if (!list.Count || !list.Items) return *this;
    std::string words;
    for (uint64_t i = 0; i < list.Count; ++i)
      words += (i ? " " : "") + std::to_string(static_cast<long long>(list.Items[i]));
    return Word(name, "[" + words + "]");
  }
  /// A list of records, each printed by print(RecordFields&, const T&).
  template <class T, class Print>
  RecordFields& Records(const char* name, const T* items, uint64_t count, Print print) {
    if (!items || !count) return *this;
    std::string words;
    for (uint64_t i = 0; i < count; ++i) {
      RecordFields one;
      print(one, items[i]);
      words += (i ? " {" : "{") + one.str() + "}";
    }
    return Word(name, "[" + words + "]");
  }

  const std::string& str() const { return m_words; }

 private:
  RecordFields& Word(const char* name, const std::string& value) {
    if (!m_words.empty()) m_words += ' ';
    m_words += name;
    m_words += '=';
    m_words += value;
    return *this;
  }
  std::string m_words;
};

#endif  // IAP_HOST_RECORD_FIELDS_H
