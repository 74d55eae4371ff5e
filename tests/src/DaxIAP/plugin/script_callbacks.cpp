/*
 * Lets a script call a device callback by name, with its values written in JSON, and get the
 * outcome as one zero-terminated line starting with "ok" or "fail". The JSON is read into linked
 * nodes, walked in step with the callback's string of kinds and written out as wire values. Those
 * are decoded again with the request's own layout and handed to a relay made for that single call,
 * which works on the script's targets. Whatever the callback answers is turned back into JSON for
 * the reply. A reply is emptied first and gets its closing zero last.
 */
#include "script_callbacks.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "DDPBuffer.h"
#include "DaxDumpMetapool.h"
#include "DaxIAPSharedRef.h"
#include "DaxString.h"
#include "DaxVfsDDPIAPCallbackRelay.h"
#include "DaxVfsDDPIAPCallbacks.h"
#include "IDaxPool.h"

namespace dax_iap_test {
namespace {

// ---- replies ------------------------------------------------------------

void CbAppend(DaxArray<char>* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void CbAppend(DaxArray<char>* out, const char* fmt, ...) {
  char small[256];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(small, sizeof(small), fmt, args);
  va_end(args);
  // Negative is a formatting error and zero leaves nothing to add; n is the full length wanted,
  // even where the small buffer cut the text.
  if (n <= 0) return;
  if (static_cast<size_t>(n) < sizeof(small)) {
    out->append(small, static_cast<uint32_t>(n));
    return;
  }
  // Reached from 256 characters on. The extra byte holds the zero vsnprintf writes, which is not
  // passed on to out. If the memory cannot be had, the text is left out.
  DaxArray<char> large;
  if (large.resize(static_cast<uint32_t>(n) + 1)) return;
  // The first vsnprintf used up args, so the list has to be started anew.
  va_start(args, fmt);
  vsnprintf(large.data(), static_cast<size_t>(n) + 1, fmt, args);
  va_end(args);
  out->append(large.data(), static_cast<uint32_t>(n));
}

void CbAppendJsonText(DaxArray<char>* out, const char* text, size_t length) {
  out->append('"');
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out->append('\\');
      out->append(static_cast<char>(c));
    } else if (c < 0x20) {
      CbAppend(out, "\\u%04x", c);
    } else {
      out->append(static_cast<char>(c));
    }
  }
  out->append('"');
}

void CbAppendHex(DaxArray<char>* out, const uint8_t* bytes, uint32_t count) {
  static const char kCbDigits[] = "0123456789ABCDEF";
  out->append('"');
  for (uint32_t i = 0; i < count; ++i) {
    out->append(kCbDigits[bytes[i] >> 4]);
    out->append(kCbDigits[bytes[i] & 15]);
  }
  out->append('"');
}

// The zero counts towards the array's length, so anything appended after it would be cut off for a
// reader of C strings.
void CbFinish(DaxArray<char>* reply) { reply->append('\0'); }

// Drops whatever the reply held before, so a failure never follows half of another answer.
void CbFail(DaxArray<char>* reply, const char* command, const char* why) {
  reply->resize(0);
  CbAppend(reply, "fail %s %s", command, why);
  CbFinish(reply);
}

// ---- the driver's JSON ------------------------------------------------------

struct CbNode {
  enum Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind;
  bool negative;       ///< a number below zero
  // Kept apart from the sign so that the whole unsigned 64-bit range fits as well as negative
  // numbers.
  uint64_t magnitude;  ///< a number's absolute value, a bool's 0 or 1
  uint32_t text;       ///< a string's (or a member's key) offset in the texts
  uint32_t text_length;
  uint32_t key;  ///< an object member's key offset in the texts
  uint32_t key_length;
  int32_t first;  ///< an array's or object's first element, -1 for none
  int32_t next;   ///< the next element of the enclosing array or object, -1 for none
};

// A JSON text read into nodes; texts unescaped, each followed by a zero.
class CbJson {
 public:
  // The text must end in a zero. It is read only while Read() runs, as the nodes and texts hold
  // copies.
  explicit CbJson(const char* text) : m_p(text), m_depth(0) {}
  /// The root's node index, or -1 when the text is not one JSON value.
  int32_t Read() {
    int32_t root = Value();
    Blanks();
    return root >= 0 && *m_p == 0 ? root : -1;
  }
  // The reference points into the node array and must not be held across an Add(), which may move
  // the nodes.
  const CbNode& Node(int32_t i) const { return m_nodes[static_cast<uint32_t>(i)]; }
  const char* Text(uint32_t offset) const { return m_texts.data() + offset; }
  /// The member named key of object node i, or -1.
  int32_t Member(int32_t i, const char* key) const {
    // Accepts -1, so the result of a failed Read() can be passed in without a check of its own.
    if (i < 0 || Node(i).kind != CbNode::kObject) return -1;
    // Members are linked in the order of the text, so the first of two equal keys wins.
    for (int32_t m = Node(i).first; m >= 0; m = Node(m).next) {
      if (strcmp(Text(Node(m).key), key) == 0) return m;
    }
    return -1;
  }

 private:
  static constexpr uint32_t kMaxDepth = 16;

  void Blanks() {
    while (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r') ++m_p;
  }
  // Returns the new node's index, or -1 when memory runs out. The links start at -1 because 0 is a
  // valid index.
  int32_t Add(CbNode::Kind kind) {
    CbNode node = {};
    node.kind = kind;
    node.first = -1;
    node.next = -1;
    if (m_nodes.append(node)) return -1;
    return static_cast<int32_t>(m_nodes.length() - 1);
  }
  // Hands out an offset instead of a pointer, since later texts may move the array. The length is
  // taken before the zero is added and so leaves it out.
  bool String(uint32_t* offset, uint32_t* length) {
    *offset = m_texts.length();
    if (!ReadScriptJsonText(&m_p, &m_texts)) return false;
    *length = m_texts.length() - *offset;
    return m_texts.append('\0') == DAX_OK;
  }
  // Reads one value with everything inside it and returns its node, or -1. After -1 the depth and
  // the nodes stay as they were at that point, so the reader cannot be used further.
  int32_t Value() {
    Blanks();
    // Bounds the recursion. A number inside fifteen brackets is read, inside sixteen it is
    // refused; the sixteenth pair may only be empty.
    if (m_depth >= kMaxDepth) return -1;
    char c = *m_p;
    if (c == '[' || c == '{') {
      bool object = c == '{';
      ++m_p;
      ++m_depth;
      // The container is added before its elements, so its index is known when the first of them
      // has to be linked to it.
      int32_t self = Add(object ? CbNode::kObject : CbNode::kArray);
      if (self < 0) return -1;
      int32_t last = -1;
      Blanks();
      // Empty brackets are dealt with here only. After a comma the loop wants another element, so
      // [1,] fails.
      if (*m_p == (object ? '}' : ']')) {
        ++m_p;
        --m_depth;
        return self;
      }
      for (;;) {
        uint32_t key = 0, key_length = 0;
        if (object) {
          Blanks();
          if (!String(&key, &key_length)) return -1;
          Blanks();
          if (*m_p++ != ':') return -1;
        }
        int32_t element = Value();
        if (element < 0) return -1;
        // Looked up by index after Value() has returned, because reading the element may have
        // moved the nodes. Elements of an array get key 0 and length 0.
        m_nodes[static_cast<uint32_t>(element)].key = key;
        m_nodes[static_cast<uint32_t>(element)].key_length = key_length;
        if (last < 0)
          m_nodes[static_cast<uint32_t>(self)].first = element;
        else
          m_nodes[static_cast<uint32_t>(last)].next = element;
        last = element;
        Blanks();
        if (*m_p == ',') {
          ++m_p;
          continue;
        }
        if (*m_p++ != (object ? '}' : ']')) return -1;
        --m_depth;
        return self;
      }
    }
    if (c == '"') {
      uint32_t offset = 0, length = 0;
      if (!String(&offset, &length)) return -1;
      int32_t self = Add(CbNode::kString);
      if (self < 0) return -1;
      m_nodes[static_cast<uint32_t>(self)].text = offset;
      m_nodes[static_cast<uint32_t>(self)].text_length = length;
      return self;
    }
    // Only the beginning is compared. For "truex" the value is taken and the x left over, which
    // then fails as neither a comma, a closing bracket nor the end.
    if (strncmp(m_p, "true", 4) == 0 || strncmp(m_p, "false", 5) == 0) {
      bool value = *m_p == 't';
      m_p += value ? 4 : 5;
      int32_t self = Add(CbNode::kBool);
      if (self >= 0) m_nodes[static_cast<uint32_t>(self)].magnitude = value ? 1 : 0;
      return self;
    }
    if (strncmp(m_p, "null", 4) == 0) {
      m_p += 4;
      return Add(CbNode::kNull);
    }
    bool negative = false;
    if (*m_p == '-') {
      negative = true;
      ++m_p;
    }
    // Whole numbers only: of 1.5 the 1 is read and the point then fails in the same way. A minus
    // without a digit fails here.
    if (*m_p < '0' || *m_p > '9') return -1;
    uint64_t magnitude = 0;
    while (*m_p >= '0' && *m_p <= '9') {
      uint64_t digit = static_cast<uint64_t>(*m_p++ - '0');
      // Tests before multiplying, so nothing wraps. With 1844674407370955161 read so far, a 5
      // still fits and gives the largest 64-bit number, while for a 6 the limit drops to
      // 1844674407370955160 and the number is refused.
      if (magnitude > (UINT64_MAX - digit) / 10) return -1;
      magnitude = magnitude * 10 + digit;
    }
    int32_t self = Add(CbNode::kNumber);
    if (self < 0) return -1;
    // Minus zero counts as plain zero, so the unsigned kinds take it too.
    m_nodes[static_cast<uint32_t>(self)].negative = negative && magnitude != 0;
    m_nodes[static_cast<uint32_t>(self)].magnitude = magnitude;
    return self;
  }

  const char* m_p;
  uint32_t m_depth;
  DaxArray<CbNode> m_nodes;
  DaxArray<char> m_texts;
};

// The leaves of a JSON array in order: arrays met where a single value is
// wanted are entered, so that [true, 5] and true, 5 read alike.
class CbLeaves {
 public:
  // Holds one pending node per level of nesting. The json must outlive this object, and first may
  // be -1 for an empty array.
  CbLeaves(const CbJson& json, int32_t first) : m_json(&json), m_depth(1) { m_next[0] = first; }
  /// The next node (-1 at the end); with enter, arrays are entered first.
  int32_t Take(bool enter) {
    // Finished levels are dropped first, then the pending node is taken. For [true, [5, 6], 7]
    // with enter the results are true, 5, 6, 7 and then -1; an empty array adds nothing.
    for (;;) {
      while (m_depth > 0 && m_next[m_depth - 1] < 0) --m_depth;
      if (m_depth == 0) return -1;
      int32_t node = m_next[m_depth - 1];
      // Moved on before the array is entered, so that the walk goes on behind it once its elements
      // are used up.
      m_next[m_depth - 1] = m_json->Node(node).next;
      // Without enter an array is returned whole, which is how a list kind gets its entries. A
      // bracket put around a list for mere grouping would thus be taken as the list itself.
      if (!enter || m_json->Node(node).kind != CbNode::kArray) return node;
      if (m_depth == kLeafDepth) return -1;
      m_next[m_depth++] = m_json->Node(node).first;
    }
  }
  bool AtEnd() const {
    // Looks ahead on a copy, so this walk does not move. Trailing empty arrays do not count as
    // values.
    CbLeaves copy = *this;
    return copy.Take(true) < 0;
  }

 private:
  static constexpr uint32_t kLeafDepth = 16;
  const CbJson* m_json;
  int32_t m_next[kLeafDepth];
  uint32_t m_depth;
};

// ---- the callbacks' values ----------------------------------------------------

// Each callback's values as the driver gives them: the kinds of the
// remote callback requests (b bool, 1 2 4 8 unsigned, h i signed, s text,
// y bytes), with Y for byte data with its length (one hex text) and
// L[...] for a list with its count (one JSON array of entries of the
// bracketed kinds). Written out from the records' field order; checked
// against the requests' own layouts before use.
#define CB_MEDIA_ITEM "b8bsb1b1b4b8bsb2b2b2b2b8bsb8bsb8bsb8bsbbbbbbbbbbbbYb2"
#define CB_APP_ENTRY "b2bsbsb2Y"
struct CbRequest {
  const char* name;  ///< the remote callback request's name
  // Says what the script writes, not what goes over the wire: "bsbsbsY" takes seven JSON values
  // and makes eight wire values, as Y brings its length along.
  const char* kinds;
};
const CbRequest kCbRequests[] = {
    {"OnIAP1Rejected", "b1b1b1b1b1b1b1b1b1b1"},
    {"OnIAP2Rejected", "bbbbbbbL[2]bL[2]bbbbbbbbbb8bbb88b8b"},
    {"OnLocationInfoActivity", "4i"},
    {"OnGPRMCDataStatusValuesNotification", "i"},
    {"OnPowerUpdate", "b2bbb1bbb1b2"},
    {"OnCallStateUpdate", "bsbsb1b1b1b1bsbsbsb1bbb1b1b8"},
    {"OnCommunicationsUpdate", "b1b1bbbsbbbbbbbbbbb1b1bbbbbbbbbbbb"},
    {"OnListUpdate", "bbL[2ssbsbs44b8b41]b2bbL[2ssbsbs4]b2"},
    {"OnVehicleActivity", "4b2bhbbb2b2b2b2bbbbbbbb"},
    {"OnBluetoothUpdate", "2b1b1b4b1bsb8"},
    {"OnInitialBluetoothComponentInformationRequest", ""},
    {"OnOnMediaLibraryInformation", "bsbsb1"},
    {"OnOnMediaLibraryUpdate",
     "bsbsL[" CB_MEDIA_ITEM "]L[b8bsb8bbbbL[8]L[" CB_MEDIA_ITEM "]bb]L[8]L[8]bb1bbbb"},
    {"OnGetMediaItem", "8"},
    {"OnGetCollectionListing", "4b8b8b8b8b8b844884"},
    {"OnOnArtwork", "8yb4"},
    {"OnOnStatus", "4"},
    {"OnStopWatching", "4"},
    {"OnDestinationInformation", "sbsiisL[ii]4sbs"},
    {"OnWifiInformation", "4bsbs"},
    {"OnRequestAccessoryWiFiConfig", ""},
    {"OnAssistiveTouchInformation", "b"},
    {"OnOOBBTPairingActivity", "4"},
    {"OnOOBBTPairingLinkKeyInformation", "YY"},
    {"OnVoiceOverUpdate", "b1b1bb"},
    {"OnVoiceOverCursorUpdate", "bsbsbsY"},
    {"OnRouteGuidanceUpdate", "L[2]b1b1bsbsb8b8b4bsb1b4bsb1L[2]b2bbb2b2bbbsbb"},
    {"OnRouteGuidanceManeuverUpdate", "L[2]2bsb1bsb4bsb1b1b1L[h]bhbh"},
    {"OnLaneGuidanceInfoUpdate", "L[2]b2L[24L[h]bh]"},
    {"OnAppDiscoveryUpdate", "b1L[" CB_APP_ENTRY "]b2b1L[" CB_APP_ENTRY "]b2"},
    {"OnAppDiscoveryAppIcon", "bsbbYY"},
    {"OnStartBluetoothPairing", "2Y"},
    {"OnStopBluetoothPairing", "2bbb"},
};
#undef CB_MEDIA_ITEM
#undef CB_APP_ENTRY

// The bridge keys in the order of the sixteen callback interfaces.
const char* const kCbKeys[dax::ddp::kIAPCallbackInterfaces] = {"idr", "eap", "loc", "pow", "com", "veh",
                                                              "bth", "mla", "dst", "wif", "ast", "obp",
                                                              "voi", "nrg", "app", "btp"};

// The index is the interface's place in kCbKeys, which lets RunScriptCallback() check that a
// method belongs to the key given.
struct CbLayoutEntry {
  unsigned index;
  const char* name;
  const char* layout;
};
#define CB_LAYOUT(index, interface, request, layout) {index, #request, layout},
// Expanded from the same request list that CbDispatch() expands, so a name found here also has a
// branch there.
const CbLayoutEntry kCbLayouts[] = {DAX_DDP_IAP_CALLBACK_REQUESTS(CB_LAYOUT)};
#undef CB_LAYOUT

// Past the bracketed group that s (at '[') opens.
const char* CbGroupEnd(const char* s) {
  // Counts brackets so that a nested group does not end the outer one: from the first bracket of
  // "[24L[h]bh]b" it stops at the last b. An unclosed group ends at the string's zero.
  int depth = 0;
  for (; *s; ++s) {
    if (*s == '[') ++depth;
    if (*s == ']' && --depth == 0) return s + 1;
  }
  return s;
}

// How many wire values the kinds up to their end or ']' make.
uint32_t CbValueCount(const char* s) {
  // A list counts as two, its length and its array, whatever its entries hold. The kinds
  // "24L[h]bh" make six: one each for 2, 4, b and h, and two for the list.
  uint32_t count = 0;
  while (*s && *s != ']') {
    if (*s == 'L') {
      count += 2;
      s = CbGroupEnd(s + 1);
    } else {
      count += *s == 'Y' ? 2 : 1;
      ++s;
    }
  }
  return count;
}

// The request layout the kinds make ("L[...]" is "8a", "Y" "8y").
void CbWireLayout(const char* s, DaxArray<char>* out) {
  // For example "L[2]b2L[24L[h]bh]" becomes "8ab28a". The kinds in brackets leave no trace, so the
  // comparison in CbCall() covers only those outside them.
  while (*s) {
    if (*s == 'L') {
      out->append("8a", 2);
      s = CbGroupEnd(s + 1);
    } else {
      if (*s == 'Y') out->append('8');
      out->append(*s == 'Y' ? 'y' : *s);
      ++s;
    }
  }
  out->append('\0');
}

// Takes digits of either case and appends to bytes, so the caller passes an empty array. An empty
// text is valid and gives no bytes; a missing node, another type or an odd number of digits fails.
bool CbHexBytes(const CbJson& json, int32_t node, DaxArray<uint8_t>* bytes) {
  if (node < 0 || json.Node(node).kind != CbNode::kString) return false;
  const char* text = json.Text(json.Node(node).text);
  uint32_t length = json.Node(node).text_length;
  if (length % 2) return false;
  for (uint32_t i = 0; i < length; i += 2) {
    int value = 0;
    for (uint32_t k = 0; k < 2; ++k) {
      char c = text[i + k];
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return false;
      // The first digit ends up in the high half: "4f" gives 4, then 4 * 16 + 15 = 79.
      value = value << 4 | digit;
    }
    if (bytes->append(static_cast<uint8_t>(value))) return false;
  }
  return true;
}

// Writes the driver's values into a request's values, kind by kind.
class CbEncoder {
 public:
  // Keeps references to both, so json and out must outlive the encoder.
  CbEncoder(const CbJson& json, DDPWriteBuffer* out) : m_json(json), m_out(out), m_value(0) { m_why[0] = 0; }
  const char* Why() const { return m_why; }

  /// The kinds at s (up to their end or ']') from leaves: false with Why.
  bool Encode(const char* s, CbLeaves* leaves) {
    while (*s && *s != ']') {
      if (*s == 'L') {
        // Skips the "L[" so that entry begins at the first kind of an entry; the walk over it
        // later stops at the closing bracket.
        const char* entry = s + 2;
        s = CbGroupEnd(s + 1);
        if (!List(entry, leaves->Take(false))) return false;
        continue;
      }
      // When the script gave too few values this is -1, which Scalar() and List() report like a
      // value of the wrong type.
      int32_t node = leaves->Take(true);
      if (!Scalar(*s, node)) return false;
      ++s;
    }
    return true;
  }

 private:
  bool Fail(const char* what) {
    // Values are numbered from 1 in the order of the kinds, and a list takes a number of its own
    // before its entries. With kinds "4i" and the values 1 and "x" the text is "value 2 is not a
    // signed 32-bit number".
    snprintf(m_why, sizeof(m_why), "value %u is not %s", m_value, what);
    return false;
  }
  bool Number(int32_t node, bool is_signed, uint64_t high, uint64_t* magnitude, bool* negative) {
    if (node < 0) return false;
    const CbNode& n = m_json.Node(node);
    // A bool passes as 0 or 1 for the number kinds, just as 0 and 1 pass for a bool.
    if (n.kind != CbNode::kNumber && n.kind != CbNode::kBool) return false;
    if (n.negative && !is_signed) return false;
    // The negative side reaches one further: with high 0x7FFF, -32768 has magnitude 32768 and
    // passes, while 32768 itself does not.
    if (n.magnitude > high + (n.negative ? 1 : 0)) return false;
    *magnitude = n.magnitude;
    *negative = n.negative;
    return true;
  }
  bool Scalar(char kind, int32_t node) {
    ++m_value;
    uint64_t m = 0;
    bool negative = false;
    switch (kind) {
      case 'b':
        if (!Number(node, false, 1, &m, &negative)) return Fail("a bool");
        m_out->push_bool(m != 0);
        return true;
      case '1':
        if (!Number(node, false, 0xFF, &m, &negative)) return Fail("an unsigned 8-bit number");
        m_out->push_unsigned8(static_cast<uint8_t>(m));
        return true;
      case '2':
        if (!Number(node, false, 0xFFFF, &m, &negative)) return Fail("an unsigned 16-bit number");
        m_out->push_unsigned16(static_cast<uint16_t>(m));
        return true;
      case '4':
        if (!Number(node, false, 0xFFFFFFFFull, &m, &negative)) return Fail("an unsigned 32-bit number");
        m_out->push_unsigned32(static_cast<uint32_t>(m));
        return true;
      case '8':
        if (!Number(node, false, UINT64_MAX, &m, &negative)) return Fail("an unsigned 64-bit number");
        m_out->push_unsigned64(m);
        return true;
      case 'h':
        if (!Number(node, true, 0x7FFF, &m, &negative)) return Fail("a signed 16-bit number");
        m_out->push_signed16(static_cast<int16_t>(negative ? -static_cast<int32_t>(m) : static_cast<int32_t>(m)));
        return true;
      case 'i':
        if (!Number(node, true, 0x7FFFFFFF, &m, &negative)) return Fail("a signed 32-bit number");
        // Negated in 64 bits, because the magnitude 2147483648 of the lowest value does not fit a
        // signed 32-bit number.
        m_out->push_signed32(negative ? static_cast<int32_t>(-static_cast<int64_t>(m)) : static_cast<int32_t>(m));
        return true;
      case 's':
        if (node < 0 || m_json.Node(node).kind != CbNode::kString) return Fail("a text");
        m_out->push_string(m_json.Text(m_json.Node(node).text), m_json.Node(node).text_length);
        return true;
      case 'y':
      case 'Y': {
        DaxArray<uint8_t> bytes;
        if (!CbHexBytes(m_json, node, &bytes)) return Fail("bytes in hex");
        // The length goes first, matching the "8y" that CbWireLayout() makes of Y. A plain y
        // writes the bytes alone.
        if (kind == 'Y') m_out->push_unsigned64(bytes.length());
        m_out->push_binary_array(bytes.data(), bytes.length());
        return true;
      }
      default:
        return Fail("of a known kind");
    }
  }
  bool List(const char* entry, int32_t node) {
    ++m_value;
    if (node < 0 || m_json.Node(node).kind != CbNode::kArray) return Fail("a list");
    uint32_t count = 0;
    // Counted beforehand, because the count and the array's size have to be written ahead of the
    // entries.
    for (int32_t e = m_json.Node(node).first; e >= 0; e = m_json.Node(e).next) ++count;
    uint32_t per_entry = CbValueCount(entry);
    m_out->push_unsigned64(count);
    // The array is announced by its number of values and the entries follow one after another
    // without marks between them. For L[ii] and [[1, 2], [3, 4]] this writes the count 2, an array
    // of 4 and then 1, 2, 3, 4.
    m_out->push_array(count * per_entry);
    for (int32_t e = m_json.Node(node).first; e >= 0; e = m_json.Node(e).next) {
      if (m_json.Node(e).kind == CbNode::kArray) {
        // Every bracketed entry is walked on its own, so a short one cannot borrow values from the
        // next, and a surplus is caught by AtEnd() below.
        CbLeaves fields(m_json, m_json.Node(e).first);
        if (!Encode(entry, &fields)) return false;
        if (!fields.AtEnd()) return Fail("the end of its list entry");
      } else {
        // An entry of a single value may stand without brackets.
        if (per_entry != 1 || entry[0] == 'L') return Fail("a list entry");
        if (!Scalar(entry[0], e)) return false;
      }
    }
    return true;
  }

  const CbJson& m_json;
  DDPWriteBuffer* m_out;
  uint32_t m_value;
  char m_why[96];
};

// The values of one wire message as JSON, grouped by per values (0: flat).
void CbAppendValues(const DDPWriteBuffer& values, uint32_t per, DaxArray<char>* out) {
  DDPReadBuffer read;
  out->append('[');
  // Values that cannot be read are shown as an empty array.
  if (read.assign(values.payload(), values.size()) != DAX_OK) {
    out->append(']');
    return;
  }
  // Starts at the same position as the decoding in CbCall(), which also reads the payload of a
  // write buffer.
  uint64_t pos = 9;
  for (uint32_t n = 0; pos < read.size(); ++n) {
    if (n) out->append(',');
    // With per 54, values 0 to 53 form the first group and value 54 opens the second. The values
    // must come in whole groups, since a bracket is closed only behind a group's last value.
    if (per && n % per == 0) out->append('[');
    uint8_t kind = read.kind(pos);
    if (kind == DDP_KIND_BOOL) {
      bool b = false;
      read.get_bool(&pos, &b);
      CbAppend(out, "%s", b ? "true" : "false");
    } else if (kind == DDP_KIND_STRING) {
      DaxString text;
      read.get_string(&pos, &text);
      CbAppendJsonText(out, text.c_str(), text.length());
    } else if (kind == DDP_KIND_BINARY) {
      DaxArray<uint8_t> bytes;
      read.get_binary_array(&pos, &bytes);
      CbAppendHex(out, bytes.data(), bytes.length());
    } else if (kind == DDP_KIND_S16 || kind == DDP_KIND_S32) {
      // The signed kinds are tested ahead of the range test for the unsigned ones, so it makes no
      // difference whether their numbers lie within that range.
      int32_t v = 0;
      int16_t v16 = 0;
      if (kind == DDP_KIND_S16) {
        read.get_signed16(&pos, &v16);
        v = v16;
      } else {
        read.get_signed32(&pos, &v);
      }
      CbAppend(out, "%d", v);
    } else if (kind >= DDP_KIND_U8 && kind <= DDP_KIND_U64) {
      uint64_t v = 0;
      uint8_t v8 = 0;
      uint16_t v16 = 0;
      uint32_t v32 = 0;
      if (kind == DDP_KIND_U8) read.get_unsigned8(&pos, &v8), v = v8;
      else if (kind == DDP_KIND_U16) read.get_unsigned16(&pos, &v16), v = v16;
      else if (kind == DDP_KIND_U32) read.get_unsigned32(&pos, &v32), v = v32;
      else read.get_unsigned64(&pos, &v);
      CbAppend(out, "%llu", static_cast<unsigned long long>(v));
    } else if (read.skip(&pos) != DAX_OK) {
      break;
    } else {
      // A value of another kind is passed over, yet keeps its place as a 0 so that the positions
      // and the grouping still hold.
      out->append('0');
    }
    if (per && n % per == per - 1) out->append(']');
  }
  out->append(']');
}

// The identification pool's dump lines as a JSON array.
class CbPoolLines final : public IDaxTextStream {
 public:
  // Writes only the elements and the commas between them; the caller supplies the brackets and
  // keeps out alive.
  explicit CbPoolLines(DaxArray<char>* out) : m_out(out), m_first(true) {}
  void WriteLine(const char* line) override {
    if (!m_first) m_out->append(',');
    m_first = false;
    CbAppendJsonText(m_out, line, strlen(line));
  }

 private:
  DaxArray<char>* m_out;
  bool m_first;
};

const CbRequest* CbFindRequest(const char* name) {
  for (const CbRequest& request : kCbRequests) {
    if (strcmp(request.name, name) == 0) return &request;
  }
  return nullptr;
}

const CbLayoutEntry* CbFindLayout(const char* name) {
  for (const CbLayoutEntry& entry : kCbLayouts) {
    if (strcmp(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

VelmoraError CbDispatch(DaxVfsDDPIAPCallbackRelay* relay, const char* name, const dax::ddp::CallbackValues& values,
                        dax::ddp::CallbackAnswer* answer) {
// Each request of the list becomes one comparison that calls the relay's method of the same name.
#define CB_DISPATCH(index, interface, request, layout) \
  if (strcmp(name, #request) == 0) return relay->request(values, answer);
  DAX_DDP_IAP_CALLBACK_REQUESTS(CB_DISPATCH)
#undef CB_DISPATCH
  return DAXERR_NOT_IMPLEMENTED;
}

// Encodes json's values for request and calls it through a relay over the
// targets. False with the reason in reply when it cannot be called.
bool CbCall(const char* command, const char* request_name, const char* json_text, const ScriptFeatureTargets& targets,
            VelmoraError* result, dax::ddp::CallbackAnswer* answer, DaxArray<char>* reply) {
  // Returns true as soon as the callback was called, even if the callback itself failed; its own
  // code is then in result. On false the reply is complete and result is untouched.
  const CbRequest* request = CbFindRequest(request_name);
  const CbLayoutEntry* layout = CbFindLayout(request_name);
  if (!request || !layout) {
    CbFail(reply, command, "no such callback");
    return false;
  }
  DaxArray<char> wire;
  CbWireLayout(request->kinds, &wire);
  // Stops a row of kCbRequests that no longer fits its request before any value is encoded.
  if (strcmp(wire.data(), layout->layout) != 0) {
    CbFail(reply, command, "the callback's kinds differ from its request");
    return false;
  }
  // No JSON stands for no values, which suits callbacks with empty kinds such as OnStatus's
  // neighbours without arguments, for example OnRequestAccessoryWiFiConfig.
  CbJson json(json_text && *json_text ? json_text : "{\"values\":[]}");
  int32_t root = json.Read();
  // Member() passes a failed root on as -1, so text that is not JSON and an object without the
  // array end in the same message.
  int32_t values_node = json.Member(root, "values");
  if (values_node < 0 || json.Node(values_node).kind != CbNode::kArray) {
    CbFail(reply, command, "bad json: an object with a \"values\" array");
    return false;
  }
  DDPWriteBuffer out(0, 0);
  CbEncoder encoder(json, &out);
  CbLeaves leaves(json, json.Node(values_node).first);
  if (!encoder.Encode(request->kinds, &leaves)) {
    CbFail(reply, command, encoder.Why());
    return false;
  }
  if (!leaves.AtEnd()) {
    CbFail(reply, command, "more values than the callback takes");
    return false;
  }
  DDPReadBuffer read;
  uint64_t pos = 9;
  dax::ddp::CallbackValues decoded;
  // The encoder does not look at the results of its writes, so their failure shows up here. The
  // order matters: the payload is read only if writing went well, and decoded only if it could be
  // read.
  if (out.error() || read.assign(out.payload(), out.size()) || decoded.decode(&read, &pos, layout->layout)) {
    CbFail(reply, command, "the values do not make the callback's request");
    return false;
  }
  DaxVfsDDPIAPCallbackRelay relay;
  // The relay lives for this call only, so nothing set on it carries over to the next command. The
  // targets must have params, which are used without a check.
  if (relay.Create() || relay.StoreParameters(*targets.params)) {
    CbFail(reply, command, "out of memory");
    return false;
  }
  // Without a media library of the script's own the relay is left as StoreParameters() set it up.
  if (targets.media_library)
    relay.SetMediaLibraryOverride(DaxSharedRef<IDaxIAPMediaLibraryAccess>::Plain(targets.media_library));
  *result = CbDispatch(&relay, request_name, decoded, answer);
  return true;
}

}  // namespace

// The cursor must stand on the opening quote and moves behind the closing one on success only.
// After a failure out may keep the characters read so far. No zero is added; CbJson::String() does
// that itself.
bool ReadScriptJsonText(const char** cursor, DaxArray<char>* out) {
  const char* p = *cursor;
  if (*p++ != '"') return false;
  for (;;) {
    char c = *p++;
    // Ends an unclosed text at its zero and refuses raw control characters, which have to be
    // written as escapes.
    if (c == 0 || static_cast<unsigned char>(c) < 0x20) return false;
    if (c == '"') break;
    if (c == '\\') {
      char e = *p++;
      if (e == 'n') c = '\n';
      else if (e == 't') c = '\t';
      else if (e == 'r') c = '\r';
      else if (e == '"' || e == '\\' || e == '/') c = e;
      else if (e == 'u') {
        // Only the code points of one byte: the texts are bytes as they stand.
        unsigned value = 0;
        for (int k = 0; k < 4; ++k) {
          char h = *p++;
          value <<= 4;
          if (h >= '0' && h <= '9') value |= static_cast<unsigned>(h - '0');
          else if (h >= 'a' && h <= 'f') value |= static_cast<unsigned>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F') value |= static_cast<unsigned>(h - 'A' + 10);
          else return false;
        }
        if (value == 0 || value > 0xFF) return false;
        c = static_cast<char>(value);
      } else {
        return false;
      }
    }
    if (out->append(c)) return false;
  }
  *cursor = p;
  return true;
}

// Takes a null or empty json as a call without values, but needs both key and method.
void RunScriptCallback(const char* key, const char* method, const char* json, const ScriptFeatureTargets& targets,
                       DaxArray<char>* reply) {
  reply->resize(0);
  if (!key || !method) return CbFail(reply, "callback", "usage: callback <key> <method> [json]");
  unsigned index = 0;
  while (index < dax::ddp::kIAPCallbackInterfaces && strcmp(kCbKeys[index], key) != 0) ++index;
  if (index == dax::ddp::kIAPCallbackInterfaces) return CbFail(reply, "callback", "unknown key");
  // 1 is the place of "eap" in kCbKeys, so the two have to change together.
  if (index == 1) return CbFail(reply, "callback", "eap: the eap command gives session records");
  // The device-side name ("OnPowerUpdate"); the pairing callbacks'
  // requests carry an "On" that their methods lack.
  char name[96];
  snprintf(name, sizeof(name), "%s", method);
  const CbLayoutEntry* layout = CbFindLayout(name);
  // The name is tried as given first and then with "On" in front, so "StartBluetoothPairing" finds
  // "OnStartBluetoothPairing".
  if (!layout) {
    snprintf(name, sizeof(name), "On%s", method);
    layout = CbFindLayout(name);
  }
  // A method that exists under a different key is refused as well.
  if (!layout || layout->index != index) return CbFail(reply, "callback", "no such method of that key");
  VelmoraError result = DAX_OK;
  dax::ddp::CallbackAnswer answer;
  if (!CbCall("callback", name, json, targets, &result, &answer, reply)) return;
  // "ok" says that the callback was called; the number is what it returned and may be an error.
  CbAppend(reply, "ok callback %d", result);
  if (answer.has_items) {
    CbAppend(reply, " items ");
    // 54 is the number of wire values the media item's kinds make: 19 pairs give 38, then 12
    // bools, 2 for Y and 2 for the last pair. The macro is undefined by now, so a change to those
    // kinds has to be repeated here.
    CbAppendValues(answer.items, 54, reply);
  }
  if (answer.has_total) CbAppend(reply, " total %llu", static_cast<unsigned long long>(answer.total));
  CbFinish(reply);
}

void RunScriptReject(const char* which, const char* json, const ScriptFeatureTargets& targets,
                     DaxArray<char>* reply) {
  reply->resize(0);
  // A missing word and an unknown one both give null and so the usage text.
  const char* name = which && strcmp(which, "iap1") == 0   ? "OnIAP1Rejected"
                     : which && strcmp(which, "iap2") == 0 ? "OnIAP2Rejected"
                                                           : nullptr;
  if (!name) return CbFail(reply, "reject", "usage: reject iap1|iap2 [json]");
  VelmoraError result = DAX_OK;
  dax::ddp::CallbackAnswer answer;
  if (!CbCall("reject", name, json, targets, &result, &answer, reply)) return;
  CbAppend(reply, "ok reject %d pool [", result);
  // Dumped after the call, so the lines show the pool as the callback left it. Without a pool the
  // reply still has its empty brackets.
  if (targets.params->identification_pool) {
    CbPoolLines lines(reply);
    DaxDumpMetapool(targets.params->identification_pool, &lines);
  }
  CbAppend(reply, "]");
  CbFinish(reply);
}

}  // namespace dax_iap_test
