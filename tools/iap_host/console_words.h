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
#include <string.h>

#include <functional>
#include <list>
#include <map>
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

/// The operations whose words are read one by one, the same for every
/// console over an object with these methods (the device view, the SDK
/// facade): target(call) is that object. Each reads its words, then calls
/// and prints its result with call.Result.
template <class Call, class Target>
void ConsoleWrittenOutOperations(std::map<std::string, std::function<void(Call&)>>* ops, Target target) {
  (*ops)["SendHIDReport"] = [target](Call& c) {
    const char* component = c.Text();
    size_t size = 0;
    const uint8_t* report = c.Bytes(&size);
    c.Done();
    c.Result(target(c)->SendHIDReport(component, report, size));
  };
  // <library> <command> <index|-> <uid|-> <cid|-> <uid,uid,...|->
  (*ops)["SendPlayMediaLibraryCommand"] = [target](Call& c) {
    const char* library = c.Text();
    uint32_t command = c.template Number<uint32_t>();
    uint32_t index = 0;
    uint64_t uid = 0, cid = 0, count = 0;
    bool has_index = c.Optional(&index);
    bool has_uid = c.Optional(&uid);
    bool has_cid = c.Optional(&cid);
    const uint64_t* uids = c.More() ? c.List(&c.ids64, &count) : nullptr;
    c.Done();
    c.Result(target(c)->SendPlayMediaLibraryCommand(library, command, has_index, index, has_uid, uid, has_cid, cid,
                                                    count, uids));
  };
  // Component records are not typed: none are sent (a count without
  // records would make the device read what is not there).
  (*ops)["BluetoothComponentInformation"] = [target](Call& c) {
    c.Done();
    c.Result(target(c)->BluetoothComponentInformation(0, nullptr));
  };
  (*ops)["StartRouteGuidanceUpdates"] = [target](Call& c) {
    uint64_t count = 0;
    const uint16_t* ids = c.List(&c.ids16, &count);
    uint8_t flag = c.template Number<uint8_t>();
    int32_t value = c.template Number<int32_t>();
    c.Done();
    c.Result(target(c)->StartRouteGuidanceUpdates(count, ids, flag, value));
  };
  (*ops)["StopRouteGuidanceUpdates"] = [target](Call& c) {
    uint64_t count = 0;
    const uint16_t* ids = c.List(&c.ids16, &count);
    c.Done();
    c.Result(target(c)->StopRouteGuidanceUpdates(count, ids));
  };
  (*ops)["BluetoothPairingAccessoryInformation"] = [target](Call& c) {
    uint16_t component = c.template Number<uint16_t>();
    size_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    const uint8_t* b1 = c.Bytes(&s1);
    const uint8_t* b2 = c.Bytes(&s2);
    const uint8_t* b3 = c.Bytes(&s3);
    const uint8_t* b4 = c.Bytes(&s4);
    c.Done();
    c.Result(target(c)->BluetoothPairingAccessoryInformation(component, s1, b1, s2, b2, s3, b3, s4, b4));
  };
  (*ops)["BluetoothPairingStatus"] = [target](Call& c) {
    uint16_t component = c.template Number<uint16_t>();
    uint8_t status = c.template Number<uint8_t>();
    const char* text = c.Text();
    c.Done();
    c.Result(target(c)->BluetoothPairingStatus(component, status, text ? strlen(text) : 0, text));
  };
}

#endif  // IAP_HOST_CONSOLE_WORDS_H
