/*
 * Reads command lines from standard input on a thread of its own and carries each one out on the
 * current device, on numbered data ports or through a member object that handles a command family.
 * Read cuts the input into lines, Execute splits a line into words and picks the handler, and
 * device operations are looked up by name in the table Operations builds. A table entry takes
 * typed arguments out of a Call, which throws before the device is called when one does not fit.
 * Results are printed as lines, while responses and events print when the device reports them.
 */
#include "iap_console.h"

#include <ctype.h>
#include <string.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxDumpMetapool.h"
#include "DaxIAPAppDiscovery.h"
#include "DaxIAPCommunications.h"
#include "DaxIAPLocationInfo.h"
#include "DaxIAPOpenCompletion.h"
#include "DaxIAPPowerUpdates.h"
#include "DaxIAPVehicleStatus.h"
#include "DaxIAPWiFiInfoSharing.h"
#include "DaxMetaNames.h"
#include "IDaxPool.h"
#include "checked_number.h"
#include "host_block.h"
#include "host_print.h"

namespace {

// A typed word without one pair of surrounding quotes ('...' or "..."), as
// a shell would pass it: the guides' examples (docs/guides/) quote URLs and sentences.
std::string Unquoted(const std::string& word) {
  // The size test keeps a lone quote as typed: with one character the first and last are the same,
  // and the word would otherwise shrink to nothing. One pair is taken off and no more, so "'a'"
  // keeps its single quotes, and '' gives an empty word.
  if (word.size() >= 2 && (word[0] == '\'' || word[0] == '"') && word.back() == word[0])
    return word.substr(1, word.size() - 2);
  return word;
}

// Cuts at whitespace first and takes quotes off each piece afterwards, so quotes do not hold words
// together: 'a b' arrives as two words, each still carrying its one quote. A carriage return
// counts as whitespace and disappears, and a blank line gives no words.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(Unquoted(word));
  return words;
}

// Takes pairs of digits in either case: "0aFF" gives 0x0A and 0xFF, while "0aF" fails for its odd
// length. An empty text succeeds with no bytes. On a bad digit the vector keeps the pairs read
// before it, so callers use it only after a true answer.
bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
  if (text.size() % 2) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    // Two hexadecimal digits, nothing else: strtoul would take "-1" or " 1".
    if (!isxdigit(static_cast<unsigned char>(text[i])) || !isxdigit(static_cast<unsigned char>(text[i + 1])))
      return false;
    // substr hands strtoul a terminated text of two characters, so the conversion cannot run on
    // into the next pair, and the largest result, FF, fits the byte.
    bytes->push_back(static_cast<uint8_t>(strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  }
  return true;
}

// Two upper-case digits per byte, the high half first: 0x3C picks entries 3 and 12 of the table
// and gives "3C". ParseHex reads the output back, so printed data can be typed into a send
// command.
std::string Hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// The most a receive command asks for at once: a typed size must not make
// the host allocate what it cannot.
const uint32_t kIapConsoleMaxReceive = 1u << 20;

// A numeric command word of type T within [low, high]; otherwise prints
// "<command>: <what> '<word>' is not a number from <low> to <high>" and
// answers false, and the command acts on nothing.
template <typename T>
bool ConsoleNumber(const char* command, const char* what, const std::string& word, T* value,
                   T low = std::numeric_limits<T>::min(), T high = std::numeric_limits<T>::max()) {
  // T follows the caller's variable, which so sets the default range: for a uint16_t session 65535
  // passes and 65536 is refused. Bounds that are passed must have that same type, as 1u has for a
  // uint32_t, or T cannot be deduced.
  if (iap_host_numbers::ParseChecked(word, value, low, high)) return true;
  HostPrint("%s: %s '%s' is not %s\n", command, what, word.c_str(), iap_host_numbers::RangeText(low, high).c_str());
  return false;
}

// "dataport sendfile <n> <file>" sends the whole file; "dataport recvfile
// <n> <count> <file>" receives count bytes into the file. Large transfers
// are checked by comparing files rather than by reading hex.
void TransferFile(IDaxDataPort* port, int number, const std::vector<std::string>& words) {
  const std::string& verb = words[1];
  bool sending = verb == "sendfile";
  // The two forms place the path differently: sendfile has it as word 3 and needs four words,
  // recvfile has its count there and the path as word 4. This test must come before any of those
  // words is indexed.
  if (words.size() < (sending ? 4u : 5u))
    return HostPrint("usage: dataport sendfile <n> <file> | recvfile <n> <count> <file>\n");
  uint64_t count = 0;
  // The count is read before the file is opened because mode "wb" empties an existing file; a
  // refused count leaves that file as it was. A count of 0 is accepted and produces an empty file
  // without touching the port.
  if (!sending && !ConsoleNumber("dataport recvfile", "count", words[3], &count)) return;
  const std::string& path = words[sending ? 3 : 4];
  FILE* file = fopen(path.c_str(), sending ? "rb" : "wb");
  if (!file) return HostPrint("dataport %s %d: cannot open %s\n", verb.c_str(), number, path.c_str());
  std::vector<uint8_t> buffer(65536);
  size_t done = 0;
  VelmoraError result = DAX_OK;
  if (sending) {
    size_t length;
    // fread answers 0 both at the end of the file and on a read error, so the loop ends the same
    // way for either; the ferror test after the transfer tells them apart.
    while (result == DAX_OK && (length = fread(buffer.data(), 1, buffer.size(), file)) > 0) {
      // Send may take less than it was offered, so the rest of the chunk is offered again from
      // offset. If 40000 of 65536 bytes are taken, the next call starts at 40000 with 25536 left.
      // An error from the port ends both loops.
      for (size_t offset = 0; result == DAX_OK && offset < length;) {
        size_t sent = 0;
        result = port->Send(buffer.data() + offset, length - offset, &sent);
        offset += sent;
        done += sent;
      }
    }
  } else {
    while (result == DAX_OK && done < count) {
      size_t received = 0;
      // Asks for no more than is still missing, so nothing beyond count is taken from the port:
      // for 100000 bytes the first request is 65536, and once that is filled the next is 34464.
      // The minimum is taken in 64 bits, and the cast fits because the buffer's size bounds it.
      result = port->Recv(buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), count - done)),
                          &received);
      // Bytes that arrive together with an error code are still written, since the loop looks at
      // result only on its next turn. A short write leaves the loop before done grows, so that
      // chunk is not counted in the message.
      if (received && fwrite(buffer.data(), 1, received, file) != received) break;
      done += received;
    }
  }
  // ferror has to be asked before fclose, after which the stream may not be used. fclose is
  // checked as well because buffered bytes may reach the disk only there, and a full disk can show
  // up that late.
  bool file_ok = !ferror(file);
  if (fclose(file) != 0) file_ok = false;
  // A file error is reported in place of the port's result, since a good result code would suggest
  // that the file is complete.
  if (!file_ok)
    return HostPrint("dataport %s %d: error on %s after %zu bytes\n", verb.c_str(), number, path.c_str(), done);
  HostPrint("dataport %s %d: %s, %zu bytes\n", verb.c_str(), number, HostErrorText(result).c_str(), done);
}

// Writes the pool's image to path: "image <path>: <n> bytes" or why not.
void WriteImage(IDaxPool* pool, const std::string& path) {
  IDaxBlob* blob = nullptr;
  // The image is fetched before the file is opened, so a pool without one leaves an existing file
  // at that path untouched. A good result with a null blob also counts as having no image.
  if (pool->GetData(DAXMETANAME_IMAGE, 0, 0, &blob) != DAX_OK || !blob) {
    HostPrint("image %s: none\n", path.c_str());
    return;
  }
  FILE* file = fopen(path.c_str(), "wb");
  // Kept in a variable because the message below needs the size after the blob has been released.
  // The blob's data, in turn, is used only before that Release.
  size_t size = blob->GetSize();
  // A failed fopen stops the expression before fwrite gets a null stream, and the fclose below is
  // skipped for the same reason. The write counts only when every byte was taken.
  bool written = file && fwrite(blob->GetData(), 1, size, file) == size;
  if (file && fclose(file) != 0) written = false;
  blob->Release();
  if (written)
    HostPrint("image %s: %zu bytes\n", path.c_str(), size);
  else
    HostPrint("image %s: cannot be written\n", path.c_str());
}

// Completion of one asynchronous operation: prints its result once.
class PrintingResponse final : public DaxIAPResponse {
 public:
  explicit PrintingResponse(const std::string& name) : m_name(name) {}
  // Marks the response as done and prints the one line that tells how the operation ended. The
  // flag is atomic because KeepUntilDone may read it on the console's thread while the result
  // comes in on another. The value is printed only if SetData delivered it first.
  void OperationResult(VelmoraError result) override {
    m_done.store(true);
    if (m_has_value)
      HostPrint("response %s: %s, value %d\n", m_name.c_str(), HostErrorText(result).c_str(), m_value);
    else
      HostPrint("response %s: %s\n", m_name.c_str(), HostErrorText(result).c_str());
  }
  // A key press hands over a 4-byte value (the speed a held key scans at)
  // before its result.
  void SetData(const void* data, size_t length) override {
    // Data of any other length is ignored and the result is then printed without a value. memcpy
    // copies the four bytes without asking that data be aligned for an int32_t.
    if (length != sizeof m_value) return;
    memcpy(&m_value, data, sizeof m_value);
    m_has_value = true;
  }
  bool IsActive() override { return true; }
  bool Done() const { return m_done.load(); }

 private:
  std::string m_name;
  int32_t m_value = 0;
  // Tells a delivered value from none, which m_value cannot do by itself: 0 may be a real value.
  bool m_has_value = false;
  std::atomic<bool> m_done{false};
};

// The host holds each response until it completed, as the media engine
// does: the protocol stacks hold them only weakly.
std::mutex g_pending_responses_mutex;
// Under g_pending_responses_mutex. A reference here is dropped by a later KeepUntilDone call once
// the response is done, not at the moment of completion.
std::vector<DaxSharedRef<PrintingResponse>> g_pending_responses;

// Sweeps out finished responses, then adds the new one, so the list is cleaned each time an
// operation with a response is started. The last finished ones stay until the next such call,
// which is harmless as they have already printed. Removing a response before it is done would let
// its result line get lost, since nothing else in this file holds it.
void KeepUntilDone(const DaxSharedRef<PrintingResponse>& response) {
  std::lock_guard<std::mutex> lock(g_pending_responses_mutex);
  g_pending_responses.erase(std::remove_if(g_pending_responses.begin(), g_pending_responses.end(),
                                           [](const DaxSharedRef<PrintingResponse>& r) { return r->Done(); }),
                            g_pending_responses.end());
  g_pending_responses.push_back(response);
}

// Targets of AttachEvents: print every event.
class PrintingEvents final : public IDaxEventSink {
 public:
  // The sink is a static object that no count may delete, so AddRef and Release answer a constant
  // and callers may pair them as usual.
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (!out) return DAXERR_INVALID_ARG;
    // Compares addresses, not texts: the caller has to pass the interface's own iid member, and a
    // copy of the same characters does not match. On DAXERR_NOT_MINE the caller's out pointer is
    // left as it was.
    if (iid == IDaxEventSink::iid || iid == IDaxUnknown::iid) {
      *out = this;
      return DAX_OK;
    }
    return DAXERR_NOT_MINE;
  }
  // The three ways an event can arrive print differently, so the output shows which one the device
  // used: "event", "event post" or "event fire". This one takes a reference and needs no null
  // test, unlike the two that take a pointer.
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override {
    HostPrint("event %u(%u)\n", event.code, event.param[0]);
    return DAX_OK;
  }
  VelmoraError post(const DaxEvent* event) override {
    if (!event) return DAXERR_INVALID_ARG;
    HostPrint("event post %u(%u)\n", event->code, event->param[0]);
    return DAX_OK;
  }
  VelmoraError fire(const DaxEvent* event) override {
    if (!event) return DAXERR_INVALID_ARG;
    HostPrint("event fire %u(%u)\n", event->code, event->param[0]);
    return DAX_OK;
  }
};
// The one sink behind "call AttachEvents" and "call DetachEvents". Its lines carry no URL, so
// events of several URLs attached this way cannot be told apart; "events attach" uses a UrlEvents
// per URL for that.
PrintingEvents g_events;

// Sinks of "events attach <url>": each prints every event with its URL.
// They live as long as the process, since a device may still tell them
// its last event ({15, 30}) while it closes.
class UrlEvents final : public IDaxEventSink {
 public:
  explicit UrlEvents(const std::string& url) : m_url(url) {}
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (!out) return DAXERR_INVALID_ARG;
    if (iid == IDaxEventSink::iid || iid == IDaxUnknown::iid) {
      *out = this;
      return DAX_OK;
    }
    return DAXERR_NOT_MINE;
  }
  // Takes no lock. EventsCommand holds g_url_events_mutex while it calls the device, and an event
  // delivered during that call would block if this method wanted the same mutex.
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override {
    HostPrint("event %s: code %u p1 %u p2 %u p3 %u\n", m_url.c_str(), event.code, event.param[0], event.param[1],
              event.param[2]);
    return DAX_OK;
  }
  // The key by which EventsCommand finds the sink again; the text must match the typed URL
  // exactly. It is set once by the constructor, so reading it while events arrive needs no lock.
  const std::string& Url() const { return m_url; }

 private:
  std::string m_url;
};
// Guards the search and growth of the list, and is held across the attach and detach calls so that
// a sink's state at the device changes in one step with the lookup.
std::mutex g_url_events_mutex;
// A list and not a vector because devices are handed the address of an element: growing a list
// moves none of them, while a growing vector would leave the devices with dangling pointers.
std::list<UrlEvents> g_url_events;  // under g_url_events_mutex; never shrinks

/// One field of a record that a "name=value" word of a call sets; the
/// fields no word names stay absent.
struct RecordWord {
  // Selects the type behind value, so a wrong kind writes the wrong number of bytes into the
  // record. kBool is stored as a uint8_t of 0 or 1, not as a C++ bool. kText keeps the last text
  // given, kTexts collects all of them.
  enum Kind { kU8, kBool, kU16, kI16, kU32, kText, kTexts };
  const char* name;
  Kind kind;
  void* value;       ///< the field; kText: a const char*; kTexts: a std::vector<const char*>
  uint8_t* present;  ///< its presence byte, or null
};

}  // namespace

/// One "call" command: the device, its arguments and how to print. Every
/// argument is read before the operation is called (they are the call's
/// arguments), and a word that is missing or does not fit its type throws
/// BadArgument: the operation is then never called.
struct IapConsole::Call {
  // Thrown by the argument readers and caught in CallOperation, which prints why. It must not
  // leave that function, since the device's reference is given back after the catch.
  struct BadArgument {
    std::string why;
  };

  // Borrowed for the length of the command: CallOperation obtains the reference and releases it
  // after the operation returns, so an entry of the table must not release it.
  IDaxIAPDevice* device;
  std::string name;
  std::string url;
  PrintingClients* clients;
  // The words after the operation's name, so index 0 is the first argument. Texts given to the
  // device point into these strings; the vector must not change while an operation uses them.
  std::vector<std::string> args;

  // The single place where a missing argument is noticed, so the readers built on it need no size
  // test of their own. Messages count from 1: index 0 is reported as "argument 1". Optional
  // arguments are tested with args.size() by the operations before they ask.
  const std::string& Arg(size_t i) {
    if (i >= args.size()) throw BadArgument{"argument " + std::to_string(i + 1) + " is missing"};
    return args[i];
  }
  /// Argument i as a T within [low, high].
  template <typename T>
  T Number(size_t i, T low = std::numeric_limits<T>::min(), T high = std::numeric_limits<T>::max()) {
    const std::string& text = Arg(i);
    T value = 0;
    // The whole range test rests on T and the two bounds, so a value is refused and never cut
    // down: U8 turns away 256 instead of passing 0 to the device.
    if (!iap_host_numbers::ParseChecked(text, &value, low, high)) {
      throw BadArgument{"argument " + std::to_string(i + 1) + " '" + text + "' is not " +
                        iap_host_numbers::RangeText(low, high)};
    }
    return value;
  }
  uint64_t U(size_t i) { return Number<uint64_t>(i); }
  uint32_t U32(size_t i) { return Number<uint32_t>(i); }
  int32_t I32(size_t i) { return Number<int32_t>(i); }
  uint16_t U16(size_t i) { return Number<uint16_t>(i); }
  uint8_t U8(size_t i) { return Number<uint8_t>(i); }
  /// A receive size: 1 to kIapConsoleMaxReceive bytes.
  uint32_t Size(size_t i) { return Number<uint32_t>(i, 1, kIapConsoleMaxReceive); }
  /// A text argument; "-" stands for a null text.
  const char* S(size_t i) {
    // The pointer belongs to args and is valid only as long as the Call lives. An empty text,
    // typed as '', is passed as an empty string and is not the same as the null that "-" gives.
    const std::string& text = Arg(i);
    return text == "-" ? nullptr : text.c_str();
  }
  /// A hex argument's bytes ("-" for none).
  std::vector<uint8_t> B(size_t i) {
    std::vector<uint8_t> bytes;
    const std::string& text = Arg(i);
    // "-" and an empty word both give no bytes. Anything else has to pass ParseHex, so "0x12" is
    // refused for its x and "123" for its odd length.
    if (text != "-" && !ParseHex(text, &bytes))
      throw BadArgument{"argument " + std::to_string(i + 1) + " '" + text + "' is not bytes in hex"};
    return bytes;
  }
  /// Every argument as a "name=value" word of fields: each sets its field
  /// and presence byte (a text points into the argument; a kTexts name may
  /// repeat, its texts in order). Unknown names and values outside their
  /// type throw BadArgument.
  void Record(const std::vector<RecordWord>& fields) {
    // Words are taken in the order typed, so a field named twice keeps its last value, except for
    // kTexts, which adds up. With no words nothing is touched, and the callers decide whether the
    // untouched record or a null goes to the device.
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& word = args[i];
      // The first equals sign ends the name, so a text may hold more of them: "configText1=a=b"
      // sets configText1 to "a=b". A word without one matches no field and is refused as naming no
      // value.
      size_t equals = word.find('=');
      const RecordWord* field = nullptr;
      for (const RecordWord& f : fields)
        if (equals != std::string::npos && word.compare(0, equals, f.name) == 0 && strlen(f.name) == equals) field = &f;
      std::string where = "argument " + std::to_string(i + 1) + " '" + word + "'";
      if (!field) throw BadArgument{where + " names no value"};
      std::string text = word.substr(equals + 1);
      bool fits = true;
      switch (field->kind) {
        case RecordWord::kU8: fits = iap_host_numbers::ParseChecked(text, static_cast<uint8_t*>(field->value)); break;
        case RecordWord::kBool:
          // Bounds 0 and 1 are given explicitly, since the type behind a kBool field is uint8_t
          // and would otherwise let values up to 255 through.
          fits = iap_host_numbers::ParseChecked(text, static_cast<uint8_t*>(field->value), uint8_t(0), uint8_t(1));
          break;
        case RecordWord::kU16: fits = iap_host_numbers::ParseChecked(text, static_cast<uint16_t*>(field->value)); break;
        case RecordWord::kI16: fits = iap_host_numbers::ParseChecked(text, static_cast<int16_t*>(field->value)); break;
        case RecordWord::kU32: fits = iap_host_numbers::ParseChecked(text, static_cast<uint32_t*>(field->value)); break;
        case RecordWord::kText:  // "-" stands for a null text, as in plain arguments
          *static_cast<const char**>(field->value) = text == "-" ? nullptr : word.c_str() + equals + 1;
          break;
        case RecordWord::kTexts:
          // Here "-" is kept as the text "-", unlike in a kText field. The pointers again lead
          // into args, so the vector they are pushed to may grow without harm to them.
          static_cast<std::vector<const char*>*>(field->value)->push_back(word.c_str() + equals + 1);
          break;
      }
      if (!fits) throw BadArgument{where + " is out of range"};
      // Set for any value that was named, 0 and a null text included: "value1=0" is present with
      // value 0, while leaving the word out is absent. Fields without a presence byte carry their
      // meaning in the value alone.
      if (field->present) *field->present = 1;
    }
  }
  void Result(VelmoraError result) { HostPrint("%s", ResultLine(result).c_str()); }
  // Kept apart from Result so that Browse and GetTrackInfo can use the line as the heading of a
  // HostBlock, which expects it to end in a newline.
  std::string ResultLine(VelmoraError result) const { return "result " + name + ": " + HostErrorText(result) + "\n"; }
  // Makes the completion object of an asynchronous operation and registers it with KeepUntilDone,
  // so that it outlives this Call. If it cannot be made, that is printed but not thrown, and the
  // operation is still called.
  DaxIAPResponseRef Response() {
    DaxSharedRef<PrintingResponse> response;
    if (DaxSharedRef<PrintingResponse>::Make(&response, name) != DAX_OK) {
      HostPrint("response %s: no memory\n", name.c_str());
    } else {
      KeepUntilDone(response);
    }
    return DaxIAPResponseRef(response);
  }
};

IapConsole::IapConsole(IConsoleDevices* devices)
    : m_devices(devices), m_operations(Operations()), m_tracks(devices), m_vtrack(devices), m_library(devices) {
  // Started in the body, after the initializer list, so that the operation table and the other
  // members exist before Read can run a command that uses them.
  m_thread = std::thread([this] { Read(); });
}

IapConsole::~IapConsole() {
  // The order matters: Stop comes first so that Read's loop can end, and join waits for a command
  // still running. Only then are the ports and, after this body, the members destroyed that such a
  // command may be using.
  Stop();
  m_thread.join();
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& port : m_dataports) {
    // Ports that no "dataport close" took out of the map are closed here. Close comes before
    // Release because the map's reference may be the last one.
    port.second->Close();
    port.second->Release();
  }
  m_dataports.clear();
}

// Collects input until a newline completes a command, as one read may bring several lines or part
// of one. From "ls\ncall Sto" it runs "ls" and keeps "call Sto" for the next read. Commands run
// one after another on this thread, so a blocking one holds up those behind it. Text after the
// last newline is not run when the input ends.
void IapConsole::Read() {
  std::string pending;
  while (!m_stop) {
    pollfd fd = {0, POLLIN, 0};
    // Waits at most 100 ms, so that m_stop is looked at about ten times a second even when nobody
    // types; a plain read would block until the next input. A timeout and a failed poll both lead
    // back to that test.
    int ready = poll(&fd, 1, 100);
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t n = read(0, buffer, sizeof(buffer));
    if (n <= 0) return;  // no more commands; the host goes on until Ctrl-C
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      // The line is taken out of pending, newline included, before it runs, so the next search
      // starts at the following command.
      pending.erase(0, end + 1);
      Execute(line);
    }
  }
}

// Hands the whole word list to the handler, which finds its own verb in word 0 or 1 and checks the
// number of words itself. A new command needs a branch here and its text in Help. A blank line is
// ignored without a message.
void IapConsole::Execute(const std::string& line) {
  std::vector<std::string> words = Split(line);
  if (words.empty()) return;
  const std::string& verb = words[0];
  if (verb == "help") {
    Help();
  } else if (verb == "call") {
    CallOperation(words);
  } else if (verb == "ls") {
    List(words);
  } else if (verb == "dataport") {
    DataPortCommand(words);
  } else if (verb == "eap") {
    EapCommand(words);
  } else if (verb == "events") {
    EventsCommand(words);
  } else if (verb == "track") {
    m_tracks.Execute(words);
  } else if (verb == "vtrack") {
    m_vtrack.Execute(words);
  } else if (verb == "nav") {
    m_nav.Execute(words);
  } else if (verb == "library") {
    m_library.Execute(words);
  } else if (verb == "reopen") {
    std::string url;
    // Reopen fills in the URL, so the call has to be finished before the message reads it; the two
    // stay separate statements for that reason.
    VelmoraError result = m_devices->Reopen(&url);
    HostPrint("reopen %s: %s\n", url.c_str(), HostErrorText(result).c_str());
  } else if (verb == "location" || verb == "power" || verb == "btinfo") {
    // Short forms of the calls that take a record.
    static const std::map<std::string, std::string> kShortForms = {
        {"location", "SendLocationInformation"},
        {"power", "SendPowerSourceUpdate"},
        {"btinfo", "BluetoothComponentInformation"}};
    // Rewrites the words and takes the ordinary path, so short and long forms check arguments
    // alike: "power 1000 1" becomes "call SendPowerSourceUpdate 1000 1". The at() lookup cannot
    // fail as long as the map holds the three verbs tested in the branch.
    std::vector<std::string> call = {"call", kShortForms.at(verb)};
    call.insert(call.end(), words.begin() + 1, words.end());
    CallOperation(call);
  } else if (verb == "folder" || verb == "selector") {
    m_folders.Execute(words);
  } else if (verb == "vdev") {
    m_vdev.Execute(words);
  } else if (verb == "sdk") {
    m_sdk.Execute(words);
  } else {
    HostPrint("unknown command %s (help lists them)\n", verb.c_str());
  }
}

// One literal that is also HostPrint's format string, so a percent sign added to the text has to
// be doubled. It is written by hand and not derived from Execute's branches; the two have to be
// changed together.
void IapConsole::Help() {
  HostPrint(
      "commands:\n"
      "  call <Operation> [arguments]   any device operation by name; numbers, texts (- for null),\n"
      "                                 bytes in hex; records are passed as null; a number outside\n"
      "                                 its type's range is refused and nothing is called\n"
      "  call list                      the operations and their arguments\n"
      "  ls [url]                       the device root's listing (or url's), its MMID list decoded\n"
      "  eap accept|remove <session>    answer an External Accessory session\n"
      "  eap read <session>             the session's next data (waits until it has some or ends)\n"
      "  eap send <session> <hex>       External Accessory data to the session\n"
      "  events attach|detach <url>     an event sink that prints every event of url (or stops it)\n"
      "  reopen                         identify the connection again (the re-open flag)\n"
      "  location <sentence>...         NMEA sentences to the device (call SendLocationInformation)\n"
      "  power <mA> [<charging state>]  the power the accessory offers (call SendPowerSourceUpdate)\n"
      "  btinfo [<component>,<v1>,<v2>,<v3>,<v4>,<name>]...  Bluetooth component information (an\n"
      "                                 empty value is absent; call BluetoothComponentInformation)\n"
      "  dataport open <iapneap url>    a native External Accessory data port; prints its number\n"
      "  dataport send <n> <hex>        send on it\n"
      "  dataport recv <n> [max bytes]  receive from it (blocks until data arrive; at most 1048576)\n"
      "  dataport sendfile <n> <file>   send the whole file on it\n"
      "  dataport recvfile <n> <count> <file>  receive count bytes from it into the file\n"
      "  dataport cancel|enable|close <n>\n"
      "  track new <file>               a track writing the device's audio to file; prints its number\n"
      "  track attach|detach <n>        attach it to the device as a player, or detach it\n"
      "  track enable|disable <n>       start or stop its audio stream\n"
      "  track delete <n>               stop, detach and close it\n"
      "  track artwork <n> <file>       write the IMAGE item of the last pool the track received\n"
      "  track ls                       the tracks with their state and bytes written\n"
      "  library start [flags]          attach iap_host's media-library client (StartMediaLibraryInformation)\n"
      "  library stop                   StopMediaLibraryInformation\n"
      "  library updates <uid> [revision|-] [content mask]\n"
      "                                 start a library's updates (items 0-19, 25, 27; playlists 0-6, and 7\n"
      "                                 with the content mask)\n"
      "  library stop-updates <uid>     stop them\n"
      "  library status <mask>          SetMediaLibraryStatus (1 information paused, 2 updates paused)\n"
      "  library ls                     per library: items, playlists (each with its items), revision, progress\n"
      "  library item <uid>             one stored item's properties and its artwork size\n"
      "  vtrack open <iaptrack url> [flags]  the plug-in's track object of the URL (a ddpiaptrack URL\n"
      "                                 reaches a track another process serves; flags 0x18 unless given)\n"
      "  vtrack read <file> [ms]        attach, stream, play and read its audio into file, printing\n"
      "                                 every read code with what it collected\n"
      "  vtrack stop | vtrack close     stop reading (playback, streaming, attachment); release it\n"
      "  nav open <iaptrack url> --out <file> [--artwork] [--cue-lead <ms>] [--scan-speed <n>]\n"
      "           [--flags <word>]      the plug-in's navigator on the URL's track, its thread started;\n"
      "                                 PCM to file, the output's calls and the events to <file>.calls\n"
      "                                 (a ddpiaptrack URL: flags 0x18 unless given)\n"
      "  nav play|stop|next|prev|seek <ms>|speed <n>|key <kind> <key> <value>|status|close\n"
      "                                 its commands; events print as nav event <code> <name> ...\n"
      "  folder ls <iap url> [params]   list the plug-in's folder (params: index=.. count=..) and print it\n"
      "  folder select <iap url> [n]    Select of the folder\n"
      "  folder repeat|shuffle <iap url> [mode]  set the mode, or print it\n"
      "  folder cancel|enable <iap url> Cancel / Enable of the folder\n"
      "  selector <index>               the playlist selector over the last listing, entry index chosen\n"
      "  vdev open <iapdevice url> [flags]  the plug-in's device view of the URL; prints the device type\n"
      "  vdev openiap [lifecycle]       OpenIAP through the view, no feature clients (the port holds\n"
      "                                 them; lifecycle: as the connection's owner); prints its result\n"
      "                                 when it ends\n"
      "  vdev <Operation> [arguments]   an operation of the view by name, arguments as call takes them\n"
      "  vdev list                      the view's operations\n"
      "  vdev closeiap | vdev release   CloseIAP through the view; let the view go\n"
      "  sdk open <url> [flags] [topts=<text>] [probes=<n>] [pool=<file>] [strict] [answer=<code>]\n"
      "      [entry=KEY[index]=value]...  the SDK facade opens url with printing callback instances\n"
      "                                 (strict: with the identification result, which answers code\n"
      "                                 and adds the entries to the updated configuration)\n"
      "  sdk reopen [flags] [...]       Open again with the re-open flag\n"
      "  sdk <Method> [arguments]       a device operation of the facade by name (sdk list)\n"
      "  sdk eap accept|remove|recv|post|send <session> [hex]  External Accessory sessions\n"
      "  sdk mla start [flags] | sdk mla stop | sdk mla drop  the media-library instance; drop\n"
      "                                 releases the managed records it kept\n"
      "  sdk close | sdk release        Close; let the facade go\n");
}

// Finds the entry, fills a Call and runs it. The name is checked before a device is asked for, so
// "call list" and a mistyped name are answered without a device too.
void IapConsole::CallOperation(const std::vector<std::string>& words) {
  if (words.size() < 2) return HostPrint("usage: call <Operation> [arguments]\n");
  if (words[1] == "list") {
    for (auto& entry : m_operations) HostPrint("  %s\n", entry.first.c_str());
    return;
  }
  auto it = m_operations.find(words[1]);
  if (it == m_operations.end()) return HostPrint("no operation %s (call list)\n", words[1].c_str());
  Call call;
  call.name = words[1];
  call.args.assign(words.begin() + 2, words.end());
  // From here on a reference is held, and each path has to reach the Release at the end. Bad
  // arguments are therefore caught in this function and reported, instead of being left to the
  // caller.
  call.device = m_devices->Current(&call.url, &call.clients);
  if (!call.device) return HostPrint("no device\n");
  try {
    it->second(call);
  } catch (const Call::BadArgument& bad) {
    HostPrint("bad arguments for %s: %s; nothing called\n", call.name.c_str(), bad.why.c_str());
  }
  call.device->Release();
}

// Current supplies the default URL, which a typed one replaces, so a device is needed in both
// cases. The listing is printed whenever one was handed over, even if the result is an error, and
// released once its text is in the block.
void IapConsole::List(const std::vector<std::string>& words) {
  std::string url;
  IDaxIAPDevice* device = m_devices->Current(&url, nullptr);
  if (!device) return HostPrint("no device\n");
  if (words.size() > 1) url = words[1];
  IDaxPool* listing = nullptr;
  VelmoraError result = device->Browse(url.c_str(), &listing, 0, nullptr);
  // Gathers the result, the dump and the MMID line and prints them in one go at the end, so that
  // output of other threads cannot come between them.
  HostBlock block("ls " + url + ": " + HostErrorText(result) + "\n");
  if (listing) {
    DaxDumpMetapool(listing, &block);
    block.Append(MmidsLine(listing));
    listing->Release();
  }
  block.Print();
  device->Release();
}

// Turns the stored list back into values. The first number is a base that is not printed itself;
// the later ones are added to it. Numbers 100, 5 and 9 give "mmids (2): 105 109". A listing
// without the list gives an empty string, so the block gets no extra line.
std::string IapConsole::MmidsLine(IDaxPool* listing) {
  // The folder's MMID list: the least value, then each value above it.
  IDaxBlob* blob = nullptr;
  if (listing->GetData(DAXMETANAME_VFS_UPNP_MMID, 0, 0, &blob) != DAX_OK || !blob) return std::string();
  const uint8_t* bytes = static_cast<const uint8_t*>(blob->GetData());
  const uint32_t size = blob->GetSize();
  std::string values;
  uint64_t least = 0;
  uint32_t at = 0, count = 0;
  while (at < size) {
    uint64_t v = 0;
    // Answers how many bytes the number took, which moves the position on; 0 means that no number
    // could be read. Stopping there is needed, as the position would otherwise stay put and the
    // loop would not end.
    uint32_t n = DaxReadMetaUint64(bytes + at, size - at, &v);
    if (!n) {
      values += " <bad bytes>";
      break;
    }
    at += n;
    if (count++ == 0) least = v;
    else values += " " + std::to_string(least + v);
  }
  blob->Release();
  // The base is not counted. The test for 0 keeps an empty list from turning count - 1 into
  // 4294967295.
  return "  mmids (" + std::to_string(count ? count - 1 : 0) + "):" + values + "\n";
}

// One External Accessory action on the current device. The session is checked before the device is
// asked for, and the uint16_t variable limits it to 0 through 65535. For a read, the data line is
// printed before the result line.
void IapConsole::EapCommand(const std::vector<std::string>& words) {
  if (words.size() < 3) return HostPrint("usage: eap accept|remove|read|send <session> [hex]\n");
  uint16_t session = 0;
  if (!ConsoleNumber(("eap " + words[1]).c_str(), "session", words[2], &session)) return;
  std::string url;
  PrintingClients* clients = nullptr;
  IDaxIAPDevice* device = m_devices->Current(&url, &clients);
  if (!device) return HostPrint("no device\n");
  const IDaxIAPEAPAnnounce* client = clients;
  // Stays in place when no branch calls the device: an unknown action, a send without data or a
  // send whose hex does not parse all report this code.
  VelmoraError result = DAXERR_INVALID_ARG;
  if (words[1] == "accept") {
    result = device->AcceptEAPSession(session, client, nullptr);
  } else if (words[1] == "remove") {
    result = device->RemoveEAPSession(session, client, nullptr);
  } else if (words[1] == "read") {
    DaxArray<uint8_t> data;
    result = device->RecvEAPData(session, &data);
    if (result == DAX_OK) HostPrint("eap data %u: %s\n", session, Hex(data.data(), data.length()).c_str());
  } else if (words[1] == "send" && words.size() > 3) {
    std::vector<uint8_t> bytes;
    if (ParseHex(words[3], &bytes)) result = device->SendEAPData(session, bytes.data(), bytes.size(), 1);
  }
  HostPrint("eap %s %u: %s\n", words[1].c_str(), session, HostErrorText(result).c_str());
  device->Release();
}

// Keeps one sink per URL: attaching the same URL again hands the device the sink made the first
// time. Detaching a URL that was never attached reports DAXERR_NOT_FOUND without calling the
// device. Since sinks stay in the list, a URL can be detached and attached again at will.
void IapConsole::EventsCommand(const std::vector<std::string>& words) {
  if (words.size() < 3 || (words[1] != "attach" && words[1] != "detach"))
    return HostPrint("usage: events attach|detach <url>\n");
  std::string current;
  IDaxIAPDevice* device = m_devices->Current(&current, nullptr);
  if (!device) return HostPrint("no device\n");
  VelmoraError result = DAXERR_NOT_FOUND;
  {
    std::lock_guard<std::mutex> lock(g_url_events_mutex);
    UrlEvents* sink = nullptr;
    for (UrlEvents& e : g_url_events)
      if (e.Url() == words[2]) sink = &e;
    if (words[1] == "attach") {
      if (!sink) {
        g_url_events.emplace_back(words[2]);
        sink = &g_url_events.back();
      }
      result = device->AttachEvents(words[2].c_str(), 0, sink);
    } else if (sink) {
      result = device->DetachEvents(0, sink);
    }
  }
  HostPrint("events %s %s: %s\n", words[1].c_str(), words[2].c_str(), HostErrorText(result).c_str());
  device->Release();
}

// Opens ports and acts on them by number. The numbers are the console's own, valid until "close"
// takes them out of the map. An unknown action, or a send without data, falls through to the last
// branch and reports DAXERR_INVALID_ARG.
void IapConsole::DataPortCommand(const std::vector<std::string>& words) {
  if (words.size() < 3)
    return HostPrint("usage: dataport open <url> | send|recv|sendfile|recvfile|cancel|enable|close <n> ...\n");
  const std::string& verb = words[1];
  if (verb == "open") {
    DaxClassIO io = {};
    io.options = g_class_factory.Options();
    void* out = nullptr;
    VelmoraError result =
        g_class_factory.CreateInstance(&out, words[2].c_str(), "DaxDataPortIAPNEAPSession", IDaxDataPort::iid, io, 0);
    if (result) return HostPrint("dataport open %s: %s\n", words[2].c_str(), HostErrorText(result).c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    int number = m_next_port++;
    // The map takes over the reference that CreateInstance handed out. It is given back by
    // "dataport close" or, for ports still open, by the destructor.
    m_dataports[number] = static_cast<IDaxDataPort*>(out);
    return HostPrint("dataport open %s: 0 -> %d\n", words[2].c_str(), number);
  }
  int number = 0;
  if (!ConsoleNumber(("dataport " + verb).c_str(), "port", words[2], &number)) return;
  // Sizes first: a refused command must not touch the port.
  uint32_t most = 4096;
  if (verb == "recv" && words.size() > 3 &&
      !ConsoleNumber("dataport recv", "max bytes", words[3], &most, 1u, kIapConsoleMaxReceive))
    return;
  IDaxDataPort* port = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_dataports.find(number);
    if (it != m_dataports.end()) {
      port = it->second;
      // Close takes the entry out and with it takes over the map's reference, so no further
      // command can find the port. The other verbs add a reference under the lock, which keeps the
      // port alive through a long call. Either way exactly one reference is held for the Release
      // at the end.
      if (verb == "close") m_dataports.erase(it);
      else port->AddRef();
    }
  }
  if (!port) return HostPrint("dataport %d: no such port\n", number);
  VelmoraError result = DAXERR_INVALID_ARG;
  if (verb == "sendfile" || verb == "recvfile") {
    TransferFile(port, number, words);
  } else if (verb == "send" && words.size() > 3) {
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    // With bad hex Send is not called, and the line reports DAXERR_INVALID_ARG with 0 bytes.
    if (ParseHex(words[3], &bytes)) result = port->Send(bytes.data(), bytes.size(), &sent);
    HostPrint("dataport send %d: %s, %zu bytes\n", number, HostErrorText(result).c_str(), sent);
  } else if (verb == "recv") {
    // Sized by the checked maximum, 4096 when none was typed. Only the received part is printed,
    // so the zeros behind it do not show up as data.
    std::vector<uint8_t> buffer(most);
    size_t received = 0;
    result = port->Recv(buffer.data(), buffer.size(), &received);
    HostPrint("dataport recv %d: %s, %s\n", number, HostErrorText(result).c_str(), Hex(buffer.data(), received).c_str());
  } else {
    if (verb == "cancel") result = port->Cancel();
    else if (verb == "enable") result = port->Enable();
    else if (verb == "close") result = port->Close();
    HostPrint("dataport %s %d: %s\n", verb.c_str(), number, HostErrorText(result).c_str());
  }
  port->Release();
}

// Builds the table from operation names to small functions. They take what they need from the
// Call, so the table can outlive this function; helpers made here must be captured by value.
// Arguments are read inside the call expression or before it, which lets a BadArgument come ahead
// of the device. Being a map, it makes "call list" print in alphabetical order.
std::map<std::string, IapConsole::Operation> IapConsole::Operations() {
  std::map<std::string, Operation> ops;
  // Operations that answer at once print "result <name>: <code>"; those
  // with a response print "response <name>: <code>" when it completes.
  ops["GetType"] = [](Call& c) {
    // Set to 0 first, because the value line is printed whatever the result; the result line above
    // it tells whether the value means anything. The other getters follow the same pattern.
    uint32_t type = 0;
    c.Result(c.device->GetType(&type));
    HostPrint("  type = 0x%08X\n", type);
  };
  ops["GetFileTransferSessionVersion"] = [](Call& c) {
    uint8_t version = 0;
    c.Result(c.device->GetFileTransferSessionVersion(&version));
    HostPrint("  version = %u\n", version);
  };
  // A client's close and open (not the connection's), with the host's
  // clients: the close stops what they started and forgets them, the open
  // registers them again ("call FireCallbacks" then brings them up to
  // date, as a device view does after its open).
  typedef VelmoraError (IDaxIAPDevice::*ClientStep)(DaxIAPOpenParameters&, DaxIAPOpenCompletion*, void*);
  // Makes one table function from a pointer to either step, as both take the same parameters. step
  // is copied into the inner function, since the reference would be dead once Operations has
  // returned.
  auto client_step = [](ClientStep step) {
    return [step](Call& c) {
      DaxIAPOpenParameters params;
      c.clients->Attach(&params);
      DaxIAPOpenCompletion completion;
      completion.Create();
      c.Result((c.device->*step)(params, &completion, nullptr));
    };
  };
  ops["CloseIAP"] = client_step(&IDaxIAPDevice::CloseIAP);
  ops["OpenIAP"] = client_step(&IDaxIAPDevice::OpenIAP);
  ops["FireCallbacks"] = [](Call& c) {
    DaxIAPOpenParameters params;
    c.clients->Attach(&params);
    c.Result(c.device->FireCallbacks(params));
  };
  ops["Browse"] = [](Call& c) {
    IDaxPool* listing = nullptr;
    // The device call happens while the heading is built, so listing is already set when the next
    // line tests it. Flags are optional and default to 0.
    HostBlock block(c.ResultLine(c.device->Browse(c.S(0), &listing, c.args.size() > 1 ? c.U32(1) : 0, nullptr)));
    if (listing) {
      DaxDumpMetapool(listing, &block);
      listing->Release();
    }
    block.Print();
  };
  ops["GetTrackInfo"] = [](Call& c) {
    IDaxPool* pool = nullptr;
    DaxCreatePool(&pool);
    HostBlock block(c.ResultLine(c.device->GetTrackInfo(c.S(0), nullptr, pool, nullptr)));
    // The pool is dumped even after an error, so whatever the device put in before failing can be
    // seen.
    if (pool) DaxDumpMetapool(pool, &block);
    block.Print();
    if (pool) {
      // "--image <file>": the track's image (a PNG) into file.
      if (c.args.size() > 2 && c.args[1] == "--image") WriteImage(pool, c.args[2]);
      pool->Release();
    }
  };
  ops["GetContainerInfo"] = [](Call& c) {
    int32_t container = 0;
    c.Result(c.device->GetContainerInfo(c.S(0), &container));
    HostPrint("  container = %d\n", container);
  };
  ops["AttachEvents"] = [](Call& c) { c.Result(c.device->AttachEvents(c.S(0), c.U32(1), &g_events)); };
  ops["DetachEvents"] = [](Call& c) { c.Result(c.device->DetachEvents(c.U32(0), &g_events)); };
  ops["CanSeek"] = [](Call& c) { c.Result(c.device->CanSeek()); };
  ops["HasChapters"] = [](Call& c) { c.Result(c.device->HasChapters()); };
  ops["Play"] = [](Call& c) { c.Result(c.device->Play(c.S(0), nullptr)); };
  ops["Stop"] = [](Call& c) { c.Result(c.device->Stop(nullptr)); };
  // The result arrives through the response object, so nothing is printed here: the "response
  // Seek: ..." line comes when the device completes it. The other entries that pass c.Response()
  // work alike.
  ops["Seek"] = [](Call& c) { c.device->Seek(c.U32(0), c.Response()); };
  ops["SeekChapter"] = [](Call& c) { c.device->SeekChapter(c.U32(0), c.Response()); };
  ops["SetSpeed"] = [](Call& c) { c.device->SetSpeed(c.I32(0), c.Response()); };
  ops["NextTrack"] = [](Call& c) { c.device->NextTrack(c.Response()); };
  ops["PreviousTrack"] = [](Call& c) { c.device->PreviousTrack(c.Response()); };
  ops["PlayNowPlayingIndex"] = [](Call& c) { c.device->PlayNowPlayingIndex(c.U32(0), c.Response()); };
  ops["KeyUserEvent"] = [](Call& c) { c.device->KeyUserEvent(c.U32(0), c.U32(1), c.U32(2), c.Response()); };
  ops["RefreshKeyUserEvents"] = [](Call& c) { c.device->RefreshKeyUserEvents(c.Response()); };
  ops["GetAudiobookSpeed"] = [](Call& c) {
    int32_t permille = 0;
    c.Result(c.device->GetAudiobookSpeed(&permille));
    HostPrint("  permille = %d\n", permille);
  };
  ops["SetAudiobookSpeed"] = [](Call& c) { c.device->SetAudiobookSpeed(c.I32(0), c.Response()); };
  ops["ScanForward"] = [](Call& c) { c.device->ScanForward(c.Response()); };
  ops["ScanBackwards"] = [](Call& c) { c.device->ScanBackwards(c.Response()); };
  // With an index the selection record names that entry (1-based) of the
  // URL's listing, then its start item, range flag (1: a range) and MMID;
  // without one the record is null.
  ops["Select"] = [](Call& c) {
    // Zeroed, so fields that were not typed stay 0. The arguments are positional: to give an MMID,
    // the index, start item and flag before it have to be typed too. Of the flag word just the
    // lowest bit is kept, so 3 counts as 1 and 2 as 0.
    VelmoraTrackSelection selection = {};
    bool filled = c.args.size() > 1;
    if (filled) selection.index = c.U32(1);
    if (c.args.size() > 2) selection.start_item_uid = c.U(2);
    if (c.args.size() > 3) selection.flags = c.U32(3) & 1;
    if (c.args.size() > 4) selection.mmid = c.U(4);
    c.Result(c.device->Select(c.S(0), filled ? &selection : nullptr, nullptr));
  };
  ops["StartHID"] = [](Call& c) { c.Result(c.device->StartHID(c.S(0))); };
  ops["SendHIDReport"] = [](Call& c) {
    // Named, so that the bytes stay alive until the device call has returned. It is also read
    // first, so bad hex is reported even when the first argument is missing.
    std::vector<uint8_t> bytes = c.B(1);
    c.Result(c.device->SendHIDReport(c.S(0), bytes.data(), bytes.size()));
  };
  ops["StopHID"] = [](Call& c) { c.Result(c.device->StopHID(c.S(0))); };
  ops["ResumeDefaultPlayback"] = [](Call& c) { c.Result(c.device->ResumeDefaultPlayback()); };
  ops["RequestAppLaunch"] = [](Call& c) { c.Result(c.device->RequestAppLaunch(c.S(0), c.U32(1))); };
  ops["SetRepeat"] = [](Call& c) { c.device->SetRepeat(c.I32(0), c.Response()); };
  ops["SetShuffle"] = [](Call& c) { c.device->SetShuffle(c.I32(0), c.Response()); };
  ops["GetRepeat"] = [](Call& c) {
    int32_t mode = 0;
    c.Result(c.device->GetRepeat(&mode));
    HostPrint("  mode = %d\n", mode);
  };
  ops["GetShuffle"] = [](Call& c) {
    int32_t mode = 0;
    c.Result(c.device->GetShuffle(&mode));
    HostPrint("  mode = %d\n", mode);
  };
  ops["SendEAPData"] = [](Call& c) {
    std::vector<uint8_t> bytes = c.B(1);
    c.Result(c.device->SendEAPData(c.U16(0), bytes.data(), bytes.size(), c.args.size() > 2 ? c.U8(2) : 1));
  };
  ops["RecvEAPData"] = [](Call& c) {
    DaxArray<uint8_t> data;
    c.Result(c.device->RecvEAPData(c.U16(0), &data));
    HostPrint("  data = %s\n", Hex(data.data(), data.length()).c_str());
  };
  ops["AcceptEAPSession"] = [](Call& c) { c.Result(c.device->AcceptEAPSession(c.U16(0), c.clients, nullptr)); };
  ops["RemoveEAPSession"] = [](Call& c) { c.Result(c.device->RemoveEAPSession(c.U16(0), c.clients, nullptr)); };
  ops["SignalEAPSession"] = [](Call& c) { c.Result(c.device->SignalEAPSession(c.U16(0))); };
  ops["StartMediaLibraryInformation"] = [](Call& c) {
    c.Result(c.device->StartMediaLibraryInformation(DaxSharedRef<IDaxIAPMediaLibraryAccess>::Plain(c.clients),
                                                    c.args.empty() ? 0 : c.U32(0)));
  };
  ops["StopMediaLibraryInformation"] = [](Call& c) { c.Result(c.device->StopMediaLibraryInformation()); };
  ops["StartMediaLibraryUpdates"] = [](Call& c) { c.Result(c.device->StartMediaLibraryUpdates(c.S(0), nullptr)); };
  ops["StopMediaLibraryUpdates"] = [](Call& c) { c.Result(c.device->StopMediaLibraryUpdates(c.S(0))); };
  ops["SetMediaLibraryStatus"] = [](Call& c) { c.Result(c.device->SetMediaLibraryStatus(c.U32(0))); };
  ops["SignalMediaLibraryQueryUpdate"] = [](Call& c) { c.Result(c.device->SignalMediaLibraryQueryUpdate(c.U32(0))); };
  ops["SetMediaLibraryProgress"] = [](Call& c) { c.Result(c.device->SetMediaLibraryProgress(c.S(0), c.U32(1))); };
  ops["PlayMediaLibraryCollection"] = [](Call& c) {
    c.Result(c.device->PlayMediaLibraryCollection(c.S(0), c.U(1), c.U(2), c.U(3), c.U32(4), c.U32(5)));
  };
  // "<index> <uid>..." (no library) or "<library> <index> [<uid>...]"; with
  // identifiers their list is the record, otherwise it is null.
  ops["PlayUIDSelection"] = [](Call& c) {
    uint32_t index = 0;
    // The first word decides the form. "3 100 101" parses as a number and means index 3 with
    // identifiers 100 and 101. "Lib 3 100" does not, so Lib is the library, 3 the index and
    // identifiers start at argument 2. "- 3 100" also takes the library form, and S turns the dash
    // into a null library.
    bool library = !iap_host_numbers::ParseChecked(c.Arg(0), &index);
    size_t first_uid = library ? 2 : 1;
    if (library) index = c.U32(1);
    std::vector<uint64_t> uids;
    for (size_t i = first_uid; i < c.args.size(); ++i) uids.push_back(c.U(i));
    // Points into uids, which therefore must not grow after this line. With no identifiers the
    // list is still built, but null is passed in its place.
    VelmoraIAPUIDList list = {uids.size(), uids.data()};
    c.Result(c.device->PlayUIDSelection(library ? c.S(0) : nullptr, uids.empty() ? nullptr : &list, index, nullptr));
  };
  ops["SendPlayMediaLibraryCommand"] = [](Call& c) {
    c.Result(c.device->SendPlayMediaLibraryCommand(c.S(0), nullptr));
  };
  // The sentences as typed; none: a null record.
  ops["SendLocationInformation"] = [](Call& c) {
    const std::vector<std::string>& texts = c.args;
    std::vector<const uint8_t*> sentences;
    std::vector<uint32_t> lengths;
    // Fills two parallel arrays, entry i of each describing sentence i. The pointers lead into
    // args and the lengths leave out the terminator: sentences of 70 and 66 characters give a
    // count of 2 and lengths 70 and 66.
    for (const std::string& text : texts) {
      sentences.push_back(reinterpret_cast<const uint8_t*>(text.data()));
      lengths.push_back(static_cast<uint32_t>(text.size()));
    }
    VelmoraIAPLocationInformation record = {static_cast<uint32_t>(texts.size()), sentences.data(), lengths.data()};
    c.Result(c.device->SendLocationInformation(texts.empty() ? nullptr : &record));
  };
  // Record operations take name=value words (the fields named are
  // present); without words the record is null.
  ops["StartPowerUpdates"] = [](Call& c) {
    VelmoraIAPPowerUpdateAttributes r = {};
    c.Record({{"value0", RecordWord::kU16, &r.value0, &r.hasValue0},
              {"value1", RecordWord::kBool, &r.value1, &r.hasValue1},
              {"value2", RecordWord::kU8, &r.value2, &r.hasValue2},
              {"value3", RecordWord::kBool, &r.value3, &r.hasValue3},
              {"value4", RecordWord::kU8, &r.value4, &r.hasValue4},
              {"value5", RecordWord::kU16, &r.value5, &r.hasValue5}});
    c.Result(c.device->StartPowerUpdates(c.args.empty() ? nullptr : &r));
  };
  ops["StopPowerUpdates"] = [](Call& c) { c.Result(c.device->StopPowerUpdates()); };
  // "<mA> [<charging state>]": the values given are present; none: null.
  ops["SendPowerSourceUpdate"] = [](Call& c) {
    VelmoraIAPPowerSourceUpdate record = {};
    if (!c.args.empty()) {
      // Presence and value are set together: "1000" alone gives a current of 1000 with
      // hasShouldCharge still 0, so an absent charging state differs from a typed 0.
      record.hasAvailableCurrent = 1;
      record.availableCurrent = c.U16(0);
    }
    if (c.args.size() > 1) {
      record.hasShouldCharge = 1;
      record.shouldCharge = c.U8(1);
    }
    c.Result(c.device->SendPowerSourceUpdate(c.args.empty() ? nullptr : &record));
  };
  ops["StartCallStateUpdates"] = [](Call& c) { c.Result(c.device->StartCallStateUpdates(c.U32(0))); };
  ops["StopCallStateUpdates"] = [](Call& c) { c.Result(c.device->StopCallStateUpdates()); };
  // "Parameter<n>=1" asks for parameter n (0, 1, 2, 4 to 17).
  ops["StartCommunicationsUpdates"] = [](Call& c) {
    VelmoraIAPCommunicationsUpdateAttributes r = {};
    // Collects the typed values apart from the record. Record would mark a parameter as present
    // for "Parameter4=0" too; copying the value itself into the presence byte makes 0 mean not
    // asked for.
    uint8_t wanted[18] = {};
    std::vector<std::string> names;
    std::vector<RecordWord> fields;
    // Entry 3 is null because there is no parameter 3; the loops skip it, and "Parameter3=1" is
    // refused as an unknown name.
    uint8_t* presence[18] = {&r.Parameter0Present, &r.Parameter1Present, &r.Parameter2Present, nullptr,
                             &r.Parameter4Present};
    // Steps through the record two bytes at a time, so it relies on the flags of 5 to 17 lying at
    // that distance: 5 is at offset 0, 6 at 2 and 17 at 24. A change in the order or size of those
    // fields has to be followed here.
    for (int id = 5; id <= 17; ++id) presence[id] = &r.Parameter5Present + 2 * (id - 5);
    // Needed for correctness, not speed: fields keeps c_str pointers into these strings, and a
    // vector that grew would move short strings and leave the pointers dangling. At most 17 names
    // are added, within the 18 reserved.
    names.reserve(18);
    for (int id = 0; id < 18; ++id) {
      if (!presence[id]) continue;
      names.push_back("Parameter" + std::to_string(id));
      fields.push_back({names.back().c_str(), RecordWord::kBool, &wanted[id], nullptr});
    }
    c.Record(fields);
    for (int id = 0; id < 18; ++id)
      if (presence[id]) *presence[id] = wanted[id];
    c.Result(c.device->StartCommunicationsUpdates(c.args.empty() ? nullptr : &r));
  };
  ops["StopCommunicationsUpdates"] = [](Call& c) { c.Result(c.device->StopCommunicationsUpdates()); };
  ops["StartListUpdates"] = [](Call& c) {
    VelmoraIAPListUpdateRequest r = {};
    VelmoraIAPRecentsListItemView& recents = r.recentsTemplate;
    VelmoraIAPFavoritesListItemView& favorites = r.favoritesTemplate;
    // The presence bytes are null because in this record the flags are the request themselves.
    // Words for the item templates write straight into the two nested views, so r is complete once
    // Record returns.
    c.Record({{"wantRecents", RecordWord::kBool, &r.wantRecents, nullptr},
              {"recentsMax", RecordWord::kU16, &r.recentsMax, nullptr},
              {"combineRecents", RecordWord::kU8, &r.combineRecents, nullptr},
              {"hasLabel", RecordWord::kBool, &recents.SubParameter3Present, nullptr},
              {"hasAddressBookId", RecordWord::kBool, &recents.SubParameter4Present, nullptr},
              {"hasTimestamp", RecordWord::kBool, &recents.SubParameter7Present, nullptr},
              {"hasDuration", RecordWord::kBool, &recents.SubParameter8Present, nullptr},
              {"wantFavorites", RecordWord::kBool, &r.wantFavorites, nullptr},
              {"favoritesMax", RecordWord::kU16, &r.favoritesMax, nullptr},
              {"favoritesHasLabel", RecordWord::kBool, &favorites.SubParameter3Present, nullptr},
              {"favoritesHasAddressBookId", RecordWord::kBool, &favorites.SubParameter4Present, nullptr}});
    c.Result(c.device->StartListUpdates(c.args.empty() ? nullptr : &r));
  };
  ops["StopListUpdates"] = [](Call& c) { c.Result(c.device->StopListUpdates()); };
  ops["InitiateCall"] = [](Call& c) { c.Result(c.device->InitiateCall(c.U32(0), c.S(1), c.U32(2), c.S(3))); };
  ops["AcceptCall"] = [](Call& c) { c.Result(c.device->AcceptCall(c.U32(0), c.S(1))); };
  ops["EndCall"] = [](Call& c) { c.Result(c.device->EndCall(c.U32(0), c.S(1))); };
  ops["SwapCalls"] = [](Call& c) { c.Result(c.device->SwapCalls()); };
  ops["MergeCalls"] = [](Call& c) { c.Result(c.device->MergeCalls()); };
  ops["HoldStatusUpdate"] = [](Call& c) { c.Result(c.device->HoldStatusUpdate(c.U32(0), c.S(1))); };
  ops["MuteStatusUpdate"] = [](Call& c) { c.Result(c.device->MuteStatusUpdate(c.U32(0))); };
  ops["SendDTMF"] = [](Call& c) { c.Result(c.device->SendDTMF(c.U32(0), c.S(1))); };
  // name=value words; the values not named are absent.
  ops["SendVehicleStatus"] = [](Call& c) {
    VelmoraIAPVehicleStatusRecord r = {};
    c.Record({{"range", RecordWord::kU16, &r.range, &r.rangePresent},
              {"temperature", RecordWord::kI16, &r.temperature, &r.temperaturePresent},
              {"rangeWarning", RecordWord::kBool, &r.rangeWarning, &r.rangeWarningPresent},
              {"rangeGasoline", RecordWord::kU16, &r.rangeGasoline, &r.rangeGasolinePresent},
              {"rangeDiesel", RecordWord::kU16, &r.rangeDiesel, &r.rangeDieselPresent},
              {"rangeElectric", RecordWord::kU16, &r.rangeElectric, &r.rangeElectricPresent},
              {"rangeCNG", RecordWord::kU16, &r.rangeCng, &r.rangeCngPresent},
              {"rangeWarningGasoline", RecordWord::kBool, &r.rangeWarningGasoline, &r.rangeWarningGasolinePresent},
              {"rangeWarningDiesel", RecordWord::kBool, &r.rangeWarningDiesel, &r.rangeWarningDieselPresent},
              {"rangeWarningElectric", RecordWord::kBool, &r.rangeWarningElectric, &r.rangeWarningElectricPresent},
              {"rangeWarningCNG", RecordWord::kBool, &r.rangeWarningCng, &r.rangeWarningCngPresent}});
    // Passes the record even when no word was typed, with its presence bytes all 0, where
    // StartPowerUpdates would pass null.
    c.Result(c.device->SendVehicleStatus(&r));
  };
  // One entry per word, "<component>,<v1>,<v2>,<v3>,<v4>,<name>"; an empty
  // value is absent. No words: count 0.
  ops["BluetoothComponentInformation"] = [](Call& c) {
    std::vector<VelmoraIAPBluetoothComponentInformation> entries(c.args.size());
    // Sized up front and never grown, because each entry's Text points into its string here.
    std::vector<std::string> names(c.args.size());
    for (size_t i = 0; i < c.args.size(); ++i) {
      std::vector<std::string> fields;
      std::istringstream in(c.args[i]);
      std::string field;
      while (std::getline(in, field, ',')) fields.push_back(field);
      // getline gives no field after a final comma, so an entry with an empty name would come up
      // one short: "1,2,3,4,5," yields five fields, and this adds the empty sixth. A comma inside
      // the name makes seven fields, and the entry is refused.
      if (!c.args[i].empty() && c.args[i].back() == ',') fields.push_back("");
      if (fields.size() != 6)
        throw Call::BadArgument{"entry " + std::to_string(i + 1) + " is not <component>,<v1>,<v2>,<v3>,<v4>,<name>"};
      VelmoraIAPBluetoothComponentInformation& e = entries[i];
      // Handles one optional number: an empty field leaves the value and its presence byte alone.
      // The type of out sets the accepted range, so each field is checked against the record's own
      // type.
      auto value = [&](size_t f, auto* out, uint8_t* present) {
        if (fields[f].empty()) return;
        if (!iap_host_numbers::ParseChecked(fields[f], out))
          throw Call::BadArgument{"entry " + std::to_string(i + 1) + ": value '" + fields[f] + "' is not a number"};
        *present = 1;
      };
      uint8_t component_present = 0;
      value(0, &e.ComponentIdentifier, &component_present);
      // The component is the one number that may not be left out. It has no presence byte in the
      // record, so a local one shows whether it was typed.
      if (!component_present) throw Call::BadArgument{"entry " + std::to_string(i + 1) + " has no component"};
      value(1, &e.Byte1, &e.Byte1Present);
      value(2, &e.Byte2, &e.Byte2Present);
      value(3, &e.Value32, &e.Value32Present);
      value(4, &e.Byte3, &e.Byte3Present);
      names[i] = fields[5];
      if (!names[i].empty()) {
        e.TextPresent = 1;
        e.Text = names[i].c_str();
      }
    }
    c.Result(c.device->BluetoothComponentInformation(static_cast<uint32_t>(entries.size()),
                                                     entries.empty() ? nullptr : entries.data()));
  };
  ops["StartBluetoothConnectionUpdates"] = [](Call& c) { c.Result(c.device->StartBluetoothConnectionUpdates()); };
  ops["StopBluetoothConnectionUpdates"] = [](Call& c) { c.Result(c.device->StopBluetoothConnectionUpdates()); };
  ops["StartDestinationInformation"] = [](Call& c) { c.Result(c.device->StartDestinationInformation(c.U8(0))); };
  ops["StopDestinationInformation"] = [](Call& c) { c.Result(c.device->StopDestinationInformation()); };
  ops["DestinationInformationStatus"] = [](Call& c) {
    c.Result(c.device->DestinationInformationStatus(c.S(0), c.U32(1), c.U32(2)));
  };
  ops["RequestWiFiInformation"] = [](Call& c) { c.Result(c.device->RequestWiFiInformation()); };
  ops["AccessoryWiFiConfigurationInformation"] = [](Call& c) {
    VelmoraIAPAccessoryWiFiConfiguration r = {};
    // configText1 has no presence byte, so leaving it out and typing "configText1=-" both give a
    // null text. For configText2 they differ: the dash marks it present with a null text.
    c.Record({{"configText1", RecordWord::kText, &r.configText1, nullptr},
              {"configText2", RecordWord::kText, &r.configText2, &r.hasConfigText2},
              {"configByte3", RecordWord::kU8, &r.configByte3, &r.hasConfigByte3},
              {"configByte4", RecordWord::kU8, &r.configByte4, &r.hasConfigByte4}});
    c.Result(c.device->AccessoryWiFiConfigurationInformation(c.args.empty() ? nullptr : &r));
  };
  ops["StartAssistiveTouch"] = [](Call& c) { c.Result(c.device->StartAssistiveTouch()); };
  ops["StopAssistiveTouch"] = [](Call& c) { c.Result(c.device->StopAssistiveTouch()); };
  ops["StartAssistiveTouchInformation"] = [](Call& c) { c.Result(c.device->StartAssistiveTouchInformation()); };
  ops["StopAssistiveTouchInformation"] = [](Call& c) { c.Result(c.device->StopAssistiveTouchInformation()); };
  ops["OOBBTPairingAccessoryInformation"] = [](Call& c) {
    c.Result(c.device->OOBBTPairingAccessoryInformation(c.U16(0), c.U32(1)));
  };
  ops["OOBBTPairingCompletionInformation"] = [](Call& c) {
    c.Result(c.device->OOBBTPairingCompletionInformation(c.U8(0)));
  };
  ops["StartVoiceOver"] = [](Call& c) { c.Result(c.device->StartVoiceOver()); };
  ops["StopVoiceOver"] = [](Call& c) { c.Result(c.device->StopVoiceOver()); };
  ops["RequestVoiceOverMoveCursor"] = [](Call& c) { c.Result(c.device->RequestVoiceOverMoveCursor(c.U32(0))); };
  ops["RequestVoiceOverActivateCursor"] = [](Call& c) { c.Result(c.device->RequestVoiceOverActivateCursor()); };
  ops["RequestVoiceOverScrollPage"] = [](Call& c) { c.Result(c.device->RequestVoiceOverScrollPage(c.U32(0))); };
  ops["RequestVoiceOverSpeakText"] = [](Call& c) { c.Result(c.device->RequestVoiceOverSpeakText(c.U(0), c.S(1))); };
  ops["RequestVoiceOverPauseText"] = [](Call& c) { c.Result(c.device->RequestVoiceOverPauseText()); };
  ops["RequestVoiceOverResumeText"] = [](Call& c) { c.Result(c.device->RequestVoiceOverResumeText()); };
  ops["StartVoiceOverUpdates"] = [](Call& c) {
    c.Result(c.device->StartVoiceOverUpdates(c.U8(0), c.U8(1), c.U8(2)));
  };
  ops["StopVoiceOverUpdates"] = [](Call& c) { c.Result(c.device->StopVoiceOverUpdates()); };
  ops["RequestVoiceOverConfiguration"] = [](Call& c) {
    c.Result(c.device->RequestVoiceOverConfiguration(c.U32(0), c.U32(1)));
  };
  ops["StartVoiceOverCursorUpdates"] = [](Call& c) {
    c.Result(c.device->StartVoiceOverCursorUpdates(c.U8(0), c.U8(1), c.U8(2), c.I32(3)));
  };
  ops["StopVoiceOverCursorUpdates"] = [](Call& c) { c.Result(c.device->StopVoiceOverCursorUpdates()); };
  ops["IdentificationInformationUpdate"] = [](Call& c) {
    c.Result(c.device->IdentificationInformationUpdate(c.S(0), c.S(1), c.S(2), c.S(3), c.S(4), c.S(5), c.S(6)));
  };
  // Route-guidance identifiers as one comma-separated word ("-" for none).
  auto identifiers = [](Call& c, size_t i) {
    std::vector<uint16_t> ids;
    std::string text = c.Arg(i);
    if (text == "-") return ids;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
      uint16_t id = 0;
      if (!iap_host_numbers::ParseChecked(part, &id)) {
        throw Call::BadArgument{"argument " + std::to_string(i + 1) + ": identifier '" + part + "' is not " +
                                iap_host_numbers::RangeText<uint16_t>()};
      }
      ids.push_back(id);
    }
    return ids;
  };
  // identifiers is captured by copy, since the original is a local of Operations and is gone by
  // the time the command runs.
  ops["StartRouteGuidanceUpdates"] = [identifiers](Call& c) {
    std::vector<uint16_t> ids = identifiers(c, 0);
    c.Result(c.device->StartRouteGuidanceUpdates(ids.size(), ids.data(), c.U8(1), c.I32(2)));
  };
  ops["StopRouteGuidanceUpdates"] = [identifiers](Call& c) {
    std::vector<uint16_t> ids = identifiers(c, 0);
    c.Result(c.device->StopRouteGuidanceUpdates(ids.size(), ids.data()));
  };
  // startGroup3Text may repeat: the group's texts in order.
  ops["StartAppDiscoveryUpdates"] = [](Call& c) {
    VelmoraIAPAppDiscoveryRequest r = {};
    std::vector<const char*> texts;
    c.Record({{"startMarker0", RecordWord::kBool, &r.startMarker0, nullptr},
              {"startMarker1", RecordWord::kBool, &r.startMarker1, nullptr},
              {"startMarker2", RecordWord::kBool, &r.startMarker2, nullptr},
              {"startMarker3", RecordWord::kBool, &r.startMarker3, nullptr},
              {"startMarker4", RecordWord::kBool, &r.startMarker4, nullptr},
              {"startMarker5", RecordWord::kBool, &r.startMarker5, nullptr},
              {"startWord1", RecordWord::kU16, &r.startWord1, &r.hasStartWord1},
              {"startWord2", RecordWord::kU16, &r.startWord2, &r.hasStartWord2},
              {"startGroup3Marker", RecordWord::kBool, &r.startGroup3Marker, &r.hasStartGroup3},
              {"startGroup3Text", RecordWord::kTexts, &texts, &r.hasStartGroup3},
              {"startWord4", RecordWord::kU16, &r.startWord4, &r.hasStartWord4},
              {"startWord5", RecordWord::kU16, &r.startWord5, &r.hasStartWord5}});
    // Taken only after Record has finished, because adding texts may move the vector's storage.
    // Two startGroup3Text words give a count of 2, in the order typed.
    r.startGroup3TextCount = texts.size();
    r.startGroup3Texts = texts.empty() ? nullptr : texts.data();
    c.Result(c.device->StartAppDiscoveryUpdates(c.args.empty() ? nullptr : &r));
  };
  ops["RequestAppDiscoveryAppIcons"] = [](Call& c) {
    VelmoraIAPAppIconRequest r = {};
    c.Record({{"iconRequestText0", RecordWord::kText, &r.iconRequestText0, &r.hasIconRequestText0},
              {"iconRequestText1", RecordWord::kText, &r.iconRequestText1, &r.hasIconRequestText1}});
    c.Result(c.device->RequestAppDiscoveryAppIcons(c.args.empty() ? nullptr : &r));
  };
  ops["StopAppDiscoveryUpdates"] = [](Call& c) { c.Result(c.device->StopAppDiscoveryUpdates()); };
  ops["BluetoothPairingAccessoryInformation"] = [](Call& c) {
    // All four byte strings must be typed, with "-" for an empty one; each goes to the device as a
    // size and a pointer. They are named so that they live through the call.
    std::vector<uint8_t> b1 = c.B(1), b2 = c.B(2), b3 = c.B(3), b4 = c.B(4);
    c.Result(c.device->BluetoothPairingAccessoryInformation(c.U16(0), b1.size(), b1.data(), b2.size(), b2.data(),
                                                            b3.size(), b3.data(), b4.size(), b4.data()));
  };
  ops["BluetoothPairingStatus"] = [](Call& c) {
    // A dash gives a null text, which strlen must not see, so its length is passed as 0.
    const char* text = c.S(2);
    c.Result(c.device->BluetoothPairingStatus(c.U16(0), c.U8(1), text ? strlen(text) : 0, text));
  };
  ops["AttachNEAPSession"] = [](Call& c) { c.Result(c.device->AttachNEAPSession(c.I32(0))); };
  ops["DetachNEAPSession"] = [](Call& c) { c.Result(c.device->DetachNEAPSession(c.I32(0))); };
  ops["SendNEAPData"] = [](Call& c) {
    std::vector<uint8_t> bytes = c.B(1);
    int64_t sent = 0;
    c.Result(c.device->SendNEAPData(c.I32(0), bytes.data(), bytes.size(), &sent));
    // The cast matches %lld on platforms where int64_t is a long and not a long long.
    HostPrint("  sent = %lld\n", static_cast<long long>(sent));
  };
  ops["RecvNEAPData"] = [](Call& c) {
    // The optional size goes through Size, which limits it to 1 through kIapConsoleMaxReceive
    // before anything is allocated. Only the received bytes are printed, and none if received is
    // still 0 after a failed call.
    std::vector<uint8_t> buffer(c.args.size() > 1 ? c.Size(1) : 4096);
    uint64_t received = 0;
    c.Result(c.device->RecvNEAPData(c.I32(0), buffer.data(), buffer.size(), &received));
    HostPrint("  data = %s\n", Hex(buffer.data(), static_cast<size_t>(received)).c_str());
  };
  ops["CancelNEAPSession"] = [](Call& c) { c.Result(c.device->CancelNEAPSession(c.I32(0))); };
  ops["EnableNEAPSession"] = [](Call& c) { c.Result(c.device->EnableNEAPSession(c.I32(0))); };
  return ops;
}
