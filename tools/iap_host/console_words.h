#ifndef IAP_HOST_CONSOLE_WORDS_H
#define IAP_HOST_CONSOLE_WORDS_H

// The words of one typed call after the operation's name, read in order
// as the operation's arguments ("vdev" and "sdk" commands). Every argument
// is read before the operation is called; a word that is missing, left
// over or does not fit its type throws BadArgument, and the operation is
// never called. Also the reading of an argument by its parameter type, so
// that an operation list of an X macro registers itself where all its
// parameters are plain: integers by their type's range, bools as 0 or 1,
// texts as words ("-" for null), records as null.

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>

#include <list>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "checked_number.h"

struct ConsoleWords {
  struct BadArgument {
    std::string why;
  };

  std::vector<std::string> args;
  size_t next = 0;
  std::list<std::vector<uint8_t>> bytes;  // the hex arguments, alive for the call
  std::list<std::vector<uint16_t>> ids16;
  std::list<std::vector<uint64_t>> ids64;

  std::string Where() const { return "argument " + std::to_string(next + 1); }
  const std::string& Word() {
    if (next >= args.size()) throw BadArgument{Where() + " is missing"};
    return args[next++];
  }
  bool More() const { return next < args.size(); }
  template <typename T>
  T Number() {
    const std::string& text = Word();
    T value = 0;
    if (!iap_host_numbers::ParseChecked(text, &value)) {
      --next;
      throw BadArgument{Where() + " '" + text + "' is not " + iap_host_numbers::RangeText<T>()};
    }
    return value;
  }
  bool Flag() {
    const std::string& text = Word();
    uint8_t value = 0;
    if (!iap_host_numbers::ParseChecked(text, &value, uint8_t(0), uint8_t(1))) {
      --next;
      throw BadArgument{Where() + " '" + text + "' is not 0 or 1"};
    }
    return value != 0;
  }
  /// A text; "-" stands for a null text.
  const char* Text() {
    const std::string& text = Word();
    return text == "-" ? nullptr : text.c_str();
  }
  /// Bytes in hex ("-" for none); their count goes to size.
  const uint8_t* Bytes(size_t* size) {
    const std::string& text = Word();
    bytes.emplace_back();
    std::vector<uint8_t>& out = bytes.back();
    if (text != "-") {
      bool hex = text.size() % 2 == 0;
      for (size_t i = 0; hex && i < text.size(); i += 2) {
        // Two hexadecimal digits, nothing else: strtoul would take "-1".
        hex = isxdigit(static_cast<unsigned char>(text[i])) && isxdigit(static_cast<unsigned char>(text[i + 1]));
        if (hex) out.push_back(static_cast<uint8_t>(strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
      }
      if (!hex) {
        --next;
        throw BadArgument{Where() + " '" + text + "' is not bytes in hex"};
      }
    }
    *size = out.size();
    return out.data();
  }
  /// A comma-separated list of numbers ("-" for none); its count goes to count.
  template <typename T>
  const T* List(std::list<std::vector<T>>* store, uint64_t* count) {
    const std::string& text = Word();
    store->emplace_back();
    std::vector<T>& out = store->back();
    if (text != "-") {
      std::istringstream in(text);
      std::string part;
      while (std::getline(in, part, ',')) {
        T value = 0;
        if (!iap_host_numbers::ParseChecked(part, &value)) {
          --next;
          throw BadArgument{Where() + ": '" + part + "' is not " + iap_host_numbers::RangeText<T>()};
        }
        out.push_back(value);
      }
    }
    *count = out.size();
    return out.data();
  }
  /// An optional number: "-" for none.
  template <typename T>
  bool Optional(T* value) {
    if (next < args.size() && args[next] == "-") {
      ++next;
      *value = 0;
      return false;
    }
    *value = Number<T>();
    return true;
  }
  void Done() {
    if (next < args.size()) throw BadArgument{Where() + " '" + args[next] + "' is one too many"};
  }
};

/// How a parameter of type T is read from the words; kTyped is false for
/// the types an operation has to read itself (byte blocks, lists, outputs,
/// callback instances).
template <class T, class Enable = void>
struct ConsoleArg {
  static constexpr bool kTyped = false;
};
template <class T>
struct ConsoleArg<T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value>::type> {
  static constexpr bool kTyped = true;
  static T Get(ConsoleWords& c) { return c.Number<T>(); }
};
template <>
struct ConsoleArg<bool> {
  static constexpr bool kTyped = true;
  static bool Get(ConsoleWords& c) { return c.Flag(); }
};
template <>
struct ConsoleArg<const char*> {
  static constexpr bool kTyped = true;
  static const char* Get(ConsoleWords& c) { return c.Text(); }
};
template <class R>
struct ConsoleArg<const R*, typename std::enable_if<std::is_class<R>::value>::type> {
  static constexpr bool kTyped = true;
  static const R* Get(ConsoleWords&) { return nullptr; }
};

/// True when every parameter type is read by ConsoleArg.
template <class... A>
struct ConsoleTyped : std::true_type {};
template <class A, class... Rest>
struct ConsoleTyped<A, Rest...>
    : std::integral_constant<bool, ConsoleArg<A>::kTyped && ConsoleTyped<Rest...>::value> {};

#endif  // IAP_HOST_CONSOLE_WORDS_H
