/*
 * Runs a test driver's script for the protocol devices over a local stream socket. The first
 * Allocation or NextCreate connects to the path in the engine options and waits for "ready", while
 * a reader thread passes newline-ended commands to Execute one at a time. Some commands store
 * results, answers or track data under m_mutex, which the devices collect later through methods
 * such as Answer and TrackInfo; others act at once on the present device. Work with the device's
 * borrowed sinks or components stands between BeginUse and EndUse, and DeviceGone waits for it to
 * end before forgetting the device.
 */
#include "socket_script.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "DaxClassFactory.h"
#include "DaxIAPPlayStatus.h"
#include "DaxMetaNames.h"
#include "DaxString.h"
#include "IDaxOptions.h"
#include "script_callbacks.h"
#include "transport/DaxIAPAudioReader.h"
#include "transport/DaxIAPTransport.h"

namespace dax_iap_test {
namespace {

// How long the first device waits for the driver's "ready": long enough for
// a loaded machine, short enough that a forgotten driver is noticed.
constexpr int kHandshakeMs = 10000;

// Cuts the next blank-separated word out of the line in place: a NUL replaces the blank behind it
// and *cursor moves past that NUL. With "answer Play 0" the first call returns "answer" and leaves
// "Play 0". The rest of the line stays uncut, which is how "listing" and "callback" get their JSON
// whole.
char* NextWord(char** cursor) {
  char* p = *cursor;
  while (*p == ' ') ++p;
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char* word = p;
  while (*p && *p != ' ') ++p;
  if (*p) *p++ = 0;
  *cursor = p;
  return word;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal: "0x10" is 16 and "010" is 8. A null word,
// which NextWord returns at the end of a line, fails like a malformed one, so its result can be
// passed straight in. *value is left alone on failure.
bool ParseInt(const char* word, long long* value) {
  if (!word || !*word) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  long long v = strtoll(word, &end, 0);
  if (errno || *end) return false;
  *value = v;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a hex word ("" or null gives none): false when it is not hex.
bool ParseHex(const char* word, DaxArray<uint8_t>* bytes) {
  if (!word) return true;
  size_t length = strlen(word);
  // Two digits make one byte, high half first: "4f0A" becomes 0x4F, 0x0A. After a false return the
  // array may already be resized and partly filled.
  if (length % 2) return false;
  if (bytes->resize(static_cast<uint32_t>(length / 2))) return false;
  for (size_t i = 0; i < length; i += 2) {
    int high = HexDigit(word[i]), low = HexDigit(word[i + 1]);
    if (high < 0 || low < 0) return false;
    (*bytes)[static_cast<uint32_t>(i / 2)] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by default
    // end the whole process. send may also take just part of the data, hence the loop.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A JSON string of text (quotes, backslashes and control bytes escaped).
void AppendJson(DaxArray<char>* out, const char* text) {
  out->append('"');
  for (const char* p = text; *p; ++p) {
    // As unsigned, bytes from 0x80 up (UTF-8 text) stay above the control range and pass through
    // unchanged; a signed char would make them negative and get them escaped.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out->append('\\');
      out->append(static_cast<char>(c));
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out->append(escaped, static_cast<uint32_t>(strlen(escaped)));
    } else {
      out->append(static_cast<char>(c));
    }
  }
  out->append('"');
}

void AppendText(DaxArray<char>* out, const char* text) { out->append(text, static_cast<uint32_t>(strlen(text))); }

bool ParseUnsigned(const char* word, unsigned long long* value) {
  // strtoull would accept "-1" and wrap it to the largest value, so a leading minus is refused
  // here.
  if (!word || !*word || *word == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(word, &end, 0);
  if (errno || *end) return false;
  *value = v;
  return true;
}

// The listing the driver gives as JSON: an array of flat objects whose
// values are strings or unsigned numbers. Reads entries into pool (1-based)
// when pool is given; false when the text is not of that form.
class ScriptListingReader {
 public:
  explicit ScriptListingReader(const char* text) : m_p(text) {}
  // The running count doubles as the pool index, so the first object is stored under 1 and the
  // second under 2. With a null pool the text is merely checked. With a pool, entries read before
  // a bad place have already been added when this returns false, so the text should be checked
  // first.
  bool Read(IDaxPool* pool, uint32_t* entries) {
    *entries = 0;
    Blanks();
    // The step past the character happens on a mismatch too, but the reader returns at once then
    // and does not look beyond the end of the text.
    if (*m_p++ != '[') return false;
    Blanks();
    if (*m_p == ']') return End();
    for (;;) {
      ++*entries;
      // After a comma the loop comes straight back here, so a trailing comma as in "[{...},]"
      // fails: an object must follow.
      if (!Object(pool, *entries)) return false;
      Blanks();
      if (*m_p == ',') {
        ++m_p;
        continue;
      }
      if (*m_p != ']') return false;
      ++m_p;
      return End();
    }
  }

 private:
  void Blanks() {
    while (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r') ++m_p;
  }
  // Nothing but blanks may follow the listing.
  bool End() {
    Blanks();
    return *m_p == 0;
  }
  // Reuses out from empty and adds the NUL that ReadScriptJsonText leaves off, so data() can be
  // used as a C string.
  bool String(DaxArray<char>* out) {
    out->resize(0);
    return ReadScriptJsonText(&m_p, out) && out->append('\0') == DAX_OK;
  }
  bool Object(IDaxPool* pool, uint32_t index) {
    Blanks();
    if (*m_p++ != '{') return false;
    Blanks();
    if (*m_p == '}') {
      ++m_p;
      return true;
    }
    for (;;) {
      DaxArray<char> key, text;
      Blanks();
      // A member without a name is refused, since the name becomes the pool key.
      if (!String(&key) || !key.data()[0]) return false;
      Blanks();
      if (*m_p++ != ':') return false;
      Blanks();
      if (*m_p == '"') {
        if (!String(&text)) return false;
        if (pool) pool->AddString(key.data(), index, text.data());
      } else {
        char* end = nullptr;
        // Asking for a digit first keeps out the signs and leading blanks that strtoull would skip
        // over.
        if (*m_p < '0' || *m_p > '9') return false;
        errno = 0;
        unsigned long long number = strtoull(m_p, &end, 10);
        // Values go into the pool as 32-bit numbers, so 4294967295 is the largest accepted. A
        // fraction such as 1.5 fails just below: parsing stops at the point, which is neither a
        // comma nor a closing brace.
        if (errno || number > 0xFFFFFFFFull) return false;
        m_p = end;
        if (pool) pool->AddUint32(key.data(), index, static_cast<uint32_t>(number));
      }
      Blanks();
      if (*m_p == ',') {
        ++m_p;
        continue;
      }
      if (*m_p++ != '}') return false;
      return true;
    }
  }

  const char* m_p;
};

// "KEY=value": splits word at its first '=' (false without one or a key).
bool SplitSetting(char* word, char** value) {
  // The first '=' splits, so "a=b=c" gives key "a" and value "b=c", and "KEY=" gives an empty
  // value. Both parts point into the caller's word, which now ends at the key.
  char* equals = strchr(word, '=');
  if (!equals || equals == word) return false;
  *equals = 0;
  *value = equals + 1;
  return true;
}

}  // namespace

SocketScript::SocketScript()
    : m_fd(-1),
      m_connect_tried(false),
      m_reader(),
      m_reader_started(false),
      m_ready(false),
      m_create_reads(false),
      m_allocation(DAX_OK),
      m_track_info_set(false),
      m_track_info(),
      m_container_set(false),
      m_container(0),
      m_modes{0, 0},
      m_present(nullptr),
      m_sinks(),
      m_components(),
      m_media_library(nullptr),
      m_in_use(0) {
  // m_mutex guards the script state, m_write_mutex keeps lines sent by different threads whole,
  // and m_connect_mutex makes the connection happen once. They are plain, non-recursive mutexes,
  // so a thread that holds one must not lock it again.
  pthread_mutex_init(&m_mutex, nullptr);
  pthread_mutex_init(&m_write_mutex, nullptr);
  pthread_mutex_init(&m_connect_mutex, nullptr);
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // Has to match the clock ConnectOnce takes its deadline from. The monotonic clock also keeps a
  // change of the system time from stretching or cutting the wait.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&m_changed, &attributes);
  pthread_condattr_destroy(&attributes);
}

// shutdown wakes the reader out of recv so that the join can finish. The descriptor is closed
// after the join, as its number could otherwise be reused while the reader still receives on it.
SocketScript::~SocketScript() {
  if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
  if (m_reader_started) pthread_join(m_reader, nullptr);
  m_params.Clear();
  if (m_fd >= 0) close(m_fd);
  pthread_cond_destroy(&m_changed);
  pthread_mutex_destroy(&m_connect_mutex);
  pthread_mutex_destroy(&m_write_mutex);
  pthread_mutex_destroy(&m_mutex);
}

// Later callers return at once, whatever the first attempt gave. The connect mutex is held through
// the handshake, so a second device arriving meanwhile also waits for the opening script. When no
// connection comes about, m_fd stays -1, SendLine does nothing and the script keeps its initial
// answers.
void SocketScript::ConnectOnce() {
  pthread_mutex_lock(&m_connect_mutex);
  if (m_connect_tried) {
    pthread_mutex_unlock(&m_connect_mutex);
    return;
  }
  m_connect_tried = true;
  DaxString path;
  IDaxOptions* options = g_class_factory.Options();
  if (!options || options->GetOption(kScriptSocketOption, &path) != DAX_OK || !path.c_str()[0]) {
    pthread_mutex_unlock(&m_connect_mutex);
    return;
  }
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path needs room for its NUL as well: with the 108 bytes Linux gives sun_path, 107
  // characters still fit. A longer path is refused, as a cut one would name another socket.
  if (strlen(path.c_str()) >= sizeof(address.sun_path)) {
    pthread_mutex_unlock(&m_connect_mutex);
    return;
  }
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) close(fd);
    pthread_mutex_unlock(&m_connect_mutex);
    return;
  }
  // Set before the thread starts, because both the greeting and ReadCommands use it.
  m_fd = fd;
  SendLine("hello");
  m_reader_started = pthread_create(&m_reader, nullptr, &SocketScript::ReaderThread, this) == 0;
  // The driver sends its opening script, then "ready": the first device's
  // Create must see all of it.
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kHandshakeMs / 1000;
  pthread_mutex_lock(&m_mutex);
  // m_changed is also signalled by EndUse, so m_ready is tested again after a wakeup. When the
  // deadline passes, the device goes on with whatever part of the script has arrived.
  while (m_reader_started && !m_ready) {
    if (pthread_cond_timedwait(&m_changed, &m_mutex, &deadline) == ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&m_mutex);
  pthread_mutex_unlock(&m_connect_mutex);
}

void* SocketScript::ReaderThread(void* self) {
  static_cast<SocketScript*>(self)->ReadCommands();
  return nullptr;
}

// Body of the reader thread. Commands run right here, so a command that blocks holds up the lines
// behind it, and replies come in command order.
void SocketScript::ReadCommands() {
  DaxArray<char> pending(4096);
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A read can end in the middle of a line, so the bytes collect in pending. From "ready\nansw",
    // "ready" is run, start becomes 6, and the removal below leaves "answ" at the front for the
    // next read to complete.
    if (pending.append(buffer, static_cast<uint32_t>(n))) break;
    uint32_t start = 0;
    for (uint32_t i = 0; i < pending.length(); ++i) {
      if (pending[i] != '\n') continue;
      pending[i] = 0;
      Execute(pending.data() + start);
      start = i + 1;
    }
    pending.remove(0, start);
  }
  // The driver went away: nobody waits for "ready" any longer.
  pthread_mutex_lock(&m_mutex);
  m_ready = true;
  pthread_cond_broadcast(&m_changed);
  pthread_mutex_unlock(&m_mutex);
}

// Splits the line in place and carries out its command, so line must be writable. A blank line is
// skipped without a reply. Arguments are parsed before BeginUse, which lets the error paths return
// without an EndUse.
void SocketScript::Execute(char* line) {
  size_t length = strlen(line);
  // Accepts lines that end in CR LF as well.
  if (length && line[length - 1] == '\r') line[length - 1] = 0;
  char* cursor = line;
  char* command = NextWord(&cursor);
  if (!command) return;
  long long value = 0;
  if (strcmp(command, "ready") == 0) {
    pthread_mutex_lock(&m_mutex);
    m_ready = true;
    pthread_cond_broadcast(&m_changed);
    pthread_mutex_unlock(&m_mutex);
    SendLine("ok ready");
  } else if (strcmp(command, "create") == 0) {
    // create <result>...: the results of the next Creates, in turn.
    pthread_mutex_lock(&m_mutex);
    bool good = true;
    for (char* word = NextWord(&cursor); word; word = NextWord(&cursor)) {
      // The results queue behind those already there; NextCreate takes them from the front.
      if (!ParseInt(word, &value) || m_create_results.append(static_cast<VelmoraError>(value))) good = false;
    }
    pthread_mutex_unlock(&m_mutex);
    good ? SendLine("ok create") : SendLine("fail create bad result");
  } else if (strcmp(command, "create-reads") == 0) {
    // create-reads 0|1: Create reads the transport until it fails.
    if (!ParseInt(NextWord(&cursor), &value)) return SendLine("fail create-reads bad value");
    pthread_mutex_lock(&m_mutex);
    m_create_reads = value != 0;
    pthread_mutex_unlock(&m_mutex);
    SendLine("ok create-reads");
  } else if (strcmp(command, "allocate") == 0) {
    if (!ParseInt(NextWord(&cursor), &value)) return SendLine("fail allocate bad result");
    pthread_mutex_lock(&m_mutex);
    m_allocation = static_cast<VelmoraError>(value);
    pthread_mutex_unlock(&m_mutex);
    SendLine("ok allocate");
  } else if (strcmp(command, "answer") == 0) {
    // answer <operation> <result>: what the operation answers from now on.
    char* name = NextWord(&cursor);
    if (!name || strlen(name) >= sizeof(NamedAnswer::name) || !ParseInt(NextWord(&cursor), &value)) {
      return SendLine("fail answer bad operation or result");
    }
    pthread_mutex_lock(&m_mutex);
    bool found = false, good = true;
    // An operation has one entry at most: a repeated "answer" overwrites the earlier result
    // instead of adding a second.
    for (uint32_t i = 0; i < m_answers.length(); ++i) {
      if (strcmp(m_answers[i].name, name) == 0) {
        m_answers[i].result = static_cast<VelmoraError>(value);
        found = true;
      }
    }
    if (!found) {
      NamedAnswer answer = {};
      strncpy(answer.name, name, sizeof(answer.name) - 1);
      answer.result = static_cast<VelmoraError>(value);
      good = m_answers.append(answer) == DAX_OK;
    }
    pthread_mutex_unlock(&m_mutex);
    good ? SendLine("ok answer %s", name) : SendLine("fail answer out of memory");
  } else if (strcmp(command, "error") == 0) {
    // error <code>: the present device reports a device error.
    if (!ParseInt(NextWord(&cursor), &value)) return SendLine("fail error bad code");
    DaxIAPSinks sinks;
    if (!BeginUse(&sinks, nullptr)) return SendLine("fail error no device");
    // The sink is called with m_mutex free, so a device that responds by calling Answer or Hold
    // does not block on it. BeginUse is what keeps the sink valid meanwhile.
    if (sinks.error) sinks.error->OnIAPDeviceError(static_cast<VelmoraError>(value));
    EndUse();
    SendLine("ok error");
  } else if (strcmp(command, "eap") == 0) {
    // eap <activity> <session> <protocol index> <transaction> [<hex>]: a
    // session record through the device's sink.
    long long fields[4];
    for (long long& field : fields) {
      if (!ParseInt(NextWord(&cursor), &field)) return SendLine("fail eap bad record");
    }
    DaxArray<uint8_t> packet;
    if (!ParseHex(NextWord(&cursor), &packet)) return SendLine("fail eap bad data");
    EAPSessionActivity record = {};
    // The casts keep the low bits of each number, so a session given as 65537 arrives as 1.
    record.Activity = static_cast<uint32_t>(fields[0]);
    record.SessionIdentifier = static_cast<uint16_t>(fields[1]);
    record.ProtocolIndex = static_cast<uint8_t>(fields[2]);
    record.TransactionIdentifier = static_cast<uint16_t>(fields[3]);
    DaxIAPSinks sinks;
    if (!BeginUse(&sinks, nullptr)) return SendLine("fail eap no device");
    // A device without this sink is reported as "ok eap" with the not-connected code; "fail" is
    // kept for no device and for bad arguments.
    VelmoraError result = sinks.eap ? sinks.eap->OnEAPSessionActivity(record, packet) : DAXERR_NOT_CONNECTED;
    EndUse();
    SendLine("ok eap %d", result);
  } else if (strcmp(command, "send") == 0) {
    // send <hex>: the present device sends the bytes on its transport.
    DaxArray<uint8_t> bytes;
    if (!ParseHex(NextWord(&cursor), &bytes)) return SendLine("fail send bad data");
    DaxIAPComponents components;
    if (!BeginUse(nullptr, &components)) return SendLine("fail send no device");
    // No null check is needed: BeginUse with components succeeds only if there is a transport.
    VelmoraError result = components.transport->Send(bytes.data(), bytes.length());
    EndUse();
    SendLine("ok send %d", result);
  } else if (strcmp(command, "abort") == 0) {
    DaxIAPComponents components;
    if (!BeginUse(nullptr, &components)) return SendLine("fail abort no device");
    VelmoraError result = components.transport->Abort();
    EndUse();
    SendLine("ok abort %d", result);
  } else if (strcmp(command, "params") == 0) {
    // params: the identity of the present device's port, as JSON.
    DaxIAPComponents components;
    // The transport is queried piece by piece below, so the device is held until the last getter
    // has returned.
    if (!BeginUse(nullptr, &components)) return SendLine("fail params no device");
    DaxIAPTransport* transport = components.transport;
    uint32_t protocol = 0;
    uint16_t vid = 0, pid = 0;
    uint8_t ncm = 0;
    DaxString manufacturer, product, serial, adapter;
    DaxArray<char> json(256);
    char number[96];
    VelmoraError protocol_result = transport->GetParam_Protocol(&protocol);
    snprintf(number, sizeof(number), "params {\"protocol_result\":%d,\"protocol\":%u", protocol_result, protocol);
    AppendText(&json, number);
    if (protocol == 1) {
      VelmoraError vid_result = transport->GetParam_USB_VID(&vid);
      VelmoraError pid_result = transport->GetParam_USB_PID(&pid);
      // At their widest these fields take 93 characters, which the 96 bytes hold with the NUL.
      // ids_result is the first failure, VID before PID, or 0 when both were read.
      snprintf(number, sizeof(number), ",\"vid\":%u,\"pid\":%u,\"ids_result\":%d,\"state\":%d,\"state_mask\":%u",
               vid, pid, vid_result ? vid_result : pid_result, transport->GetState(), transport->GetStateMask());
      AppendText(&json, number);
      // From here on a property the transport cannot supply is left out of the JSON, so the driver
      // can tell a missing text from an empty one.
      if (transport->GetParam_NCM_InterfaceNumber(&ncm) == DAX_OK) {
        snprintf(number, sizeof(number), ",\"ncm\":%u", ncm);
        AppendText(&json, number);
      }
      if (transport->GetParam_USB_Manufacturer(&manufacturer) == DAX_OK) {
        AppendText(&json, ",\"manufacturer\":");
        AppendJson(&json, manufacturer.c_str());
      }
      if (transport->GetParam_USB_Product(&product) == DAX_OK) {
        AppendText(&json, ",\"product\":");
        AppendJson(&json, product.c_str());
      }
      if (transport->GetParam_USB_SerialNumber(&serial) == DAX_OK) {
        AppendText(&json, ",\"serial\":");
        AppendJson(&json, serial.c_str());
      }
    } else if (protocol == 2 && transport->GetParam_BT_Adapter_Name(&adapter) == DAX_OK) {
      AppendText(&json, ",\"adapter\":");
      AppendJson(&json, adapter.c_str());
    }
    EndUse();
    AppendText(&json, "}");
    json.append('\0');
    SendLine("%s", json.data());
  } else if (strcmp(command, "options") == 0) {
    // options: what the present device's protocol device was opened with.
    if (!BeginUse(nullptr, nullptr)) return SendLine("fail options no device");
    DaxArray<char> json(256);
    char number[192];
    // BeginUse already keeps DeviceGone from clearing m_params; the lock covers the other writer,
    // NextCreate.
    pthread_mutex_lock(&m_mutex);
    snprintf(number, sizeof(number),
             "ok options {\"connector\":%u,\"strict\":%u,\"full_authentication\":%u,\"carplay\":%u,"
             "\"media_engine_off\":%u,\"reopen\":%u,\"max_probe_attempts\":%u,\"topts\":",
             m_params.connector, m_params.strict, m_params.full_authentication, m_params.carplay,
             m_params.media_engine_off, m_params.reopen, m_params.max_probe_attempts);
    AppendText(&json, number);
    AppendJson(&json, m_params.transport_options.c_str());
    AppendText(&json, m_params.identification_result ? ",\"identification_result\":true" : ",\"identification_result\":false");
    AppendText(&json, m_params.identification_pool ? ",\"pool\":true}" : ",\"pool\":false}");
    pthread_mutex_unlock(&m_mutex);
    EndUse();
    json.append('\0');
    SendLine("%s", json.data());
  } else if (strcmp(command, "callback") == 0 || strcmp(command, "reject") == 0) {
    ExecuteFeatureCommand(command, cursor);
  } else if (!ExecuteStackCommand(command, cursor)) {
    SendLine("fail %s unknown command", command);
  }
}

// Returns false just for a command it does not know, which Execute then reports. Bad arguments get
// their own "fail" line here and still return true, so a command is not answered twice.
bool SocketScript::ExecuteStackCommand(const char* command, char* cursor) {
  long long value = 0;
  if (strcmp(command, "trackinfo") == 0) {
    // trackinfo <id> <vfs type> <duration ms> <media type> [KEY=value ...]
    unsigned long long id = 0;
    long long fields[3];
    bool good = ParseUnsigned(NextWord(&cursor), &id);
    // Once one word is bad, the && chain stops parsing and good stays false to the check below.
    for (long long& field : fields) good = good && ParseInt(NextWord(&cursor), &field) && field >= 0;
    DaxArray<char> texts;
    for (char* word = NextWord(&cursor); good && word; word = NextWord(&cursor)) {
      char* text = nullptr;
      good = SplitSetting(word, &text);
      if (good) {
        // SplitSetting is used here for its check alone, so the '=' it overwrote is put back. The
        // texts are kept end to end as "KEY=value" with a NUL each: "A=b" takes four bytes.
        // TrackInfo walks them in that form.
        text[-1] = '=';
        good = texts.append(word, static_cast<uint32_t>(strlen(word)) + 1) == DAX_OK;
      }
    }
    if (!good) {
      SendLine("fail trackinfo bad record");
      return true;
    }
    pthread_mutex_lock(&m_mutex);
    m_track_info = DaxIAPTrackInfo{id, static_cast<uint32_t>(fields[0]), static_cast<uint32_t>(fields[1]),
                                   static_cast<uint32_t>(fields[2])};
    m_track_info_set = true;
    // Record and texts change under one lock, so TrackInfo cannot pair a new record with old
    // texts. The old texts leave with the local array.
    m_track_texts.swap(texts);
    pthread_mutex_unlock(&m_mutex);
    SendLine("ok trackinfo");
  } else if (strcmp(command, "listing") == 0) {
    // listing <json>: the entries the next Browse writes.
    uint32_t entries = 0;
    ScriptListingReader reader(cursor);
    // Checked without a pool first, so a malformed listing is refused before it replaces the
    // stored one, and Listing later reads text known to parse.
    if (!reader.Read(nullptr, &entries)) {
      SendLine("fail listing bad json");
      return true;
    }
    pthread_mutex_lock(&m_mutex);
    m_listing.resize(0);
    bool good = m_listing.append(cursor, static_cast<uint32_t>(strlen(cursor)) + 1) == DAX_OK;
    pthread_mutex_unlock(&m_mutex);
    good ? SendLine("ok listing %u", entries) : SendLine("fail listing out of memory");
  } else if (strcmp(command, "container") == 0) {
    if (!ParseInt(NextWord(&cursor), &value)) {
      SendLine("fail container bad word");
      return true;
    }
    pthread_mutex_lock(&m_mutex);
    m_container = static_cast<int32_t>(value);
    m_container_set = true;
    pthread_mutex_unlock(&m_mutex);
    SendLine("ok container");
  } else if (strcmp(command, "modes") == 0) {
    long long repeat = 0, shuffle = 0;
    if (!ParseInt(NextWord(&cursor), &repeat) || !ParseInt(NextWord(&cursor), &shuffle)) {
      SendLine("fail modes bad mode");
      return true;
    }
    pthread_mutex_lock(&m_mutex);
    m_modes[0] = static_cast<int32_t>(repeat);
    m_modes[1] = static_cast<int32_t>(shuffle);
    pthread_mutex_unlock(&m_mutex);
    SendLine("ok modes");
  } else if (strcmp(command, "status") == 0) {
    // status field=value ...: a play status through the audio reader.
    DaxIAPPlayStatus status;
    // Fields the command does not name keep the values set here.
    DaxIAPPlayStatusInit(&status);
    for (char* word = NextWord(&cursor); word; word = NextWord(&cursor)) {
      char* text = nullptr;
      unsigned long long number = 0;
      long long signed_number = 0;
      bool good = SplitSetting(word, &text);
      // The index is handled apart because it may be -1, which ParseUnsigned refuses. An index out
      // of range falls through with good false and ends in the error reply.
      if (good && strcmp(word, "index") == 0) {
        good = ParseInt(text, &signed_number) && signed_number >= -1 && signed_number <= 0x7FFFFFFF;
        status.now_playing_index = static_cast<int32_t>(signed_number);
        if (good) continue;
      }
      good = good && ParseUnsigned(text, &number);
      // A value too large for its field fails its branch and reaches the final else just like an
      // unknown name: "state=5" and "speed=65536" are both refused. That return comes before
      // BeginUse, so no partly filled status is written.
      if (good && strcmp(word, "id") == 0) status.track_id = number;
      else if (good && strcmp(word, "hash") == 0) status.title_hash = number;
      else if (good && number <= 0xFFFFFFFFull && strcmp(word, "position") == 0) status.position_ms = static_cast<uint32_t>(number);
      else if (good && number <= 0xFFFFFFFFull && strcmp(word, "duration") == 0) status.track_length_ms = static_cast<uint32_t>(number);
      else if (good && number <= 4 && strcmp(word, "state") == 0) status.state = static_cast<uint32_t>(number);
      else if (good && number <= 0xFFFFFFFFull && strcmp(word, "count") == 0) status.now_playing_count = static_cast<uint32_t>(number);
      else if (good && number <= 0xFFFFFFFFull && strcmp(word, "seek") == 0) status.seek = static_cast<uint32_t>(number);
      else if (good && number <= 0xFFFF && strcmp(word, "speed") == 0) status.speed = static_cast<uint16_t>(number);
      else if (good && number <= 0xFFFF && strcmp(word, "chapter") == 0) status.chapter_index = static_cast<uint16_t>(number);
      else if (good && number <= 0xFFFF && strcmp(word, "chapters") == 0) status.chapter_count = static_cast<uint16_t>(number);
      else {
        SendLine("fail status bad field %s", word);
        return true;
      }
    }
    DaxIAPComponents components = {};
    VelmoraError result = DAXERR_NOT_CONNECTED;
    // No device, no audio reader and a write that itself returns not connected all lead to the
    // same "no device" reply.
    if (BeginUse(nullptr, &components)) {
      if (components.audio_reader) result = components.audio_reader->WritePlayStatus(status);
      EndUse();
    }
    result == DAXERR_NOT_CONNECTED ? SendLine("fail status no device") : SendLine("ok status %d", result);
  } else if (strcmp(command, "pool") == 0) {
    // pool KEY=value ...: a metadata pool through the audio reader.
    IDaxPool* pool = nullptr;
    if (DaxCreatePool(&pool) != DAX_OK) {
      SendLine("fail pool out of memory");
      return true;
    }
    for (char* word = NextWord(&cursor); word; word = NextWord(&cursor)) {
      char* text = nullptr;
      if (!SplitSetting(word, &text)) {
        pool->Release();
        SendLine("fail pool bad item %s", word);
        return true;
      }
      // The command's items go under index 0. The pool is this function's to release, on the error
      // path above as well as at the end.
      pool->AddString(word, 0, text);
    }
    DaxIAPComponents components = {};
    VelmoraError result = DAXERR_NOT_CONNECTED;
    if (BeginUse(nullptr, &components)) {
      result = components.audio_reader ? components.audio_reader->WritePool(pool) : DAXERR_NOT_CONNECTED;
      EndUse();
    }
    pool->Release();
    result == DAXERR_NOT_CONNECTED ? SendLine("fail pool no device") : SendLine("ok pool %d", result);
  } else if (strcmp(command, "hold") == 0) {
    // hold <Operation>: its responses are kept until "release".
    char* name = NextWord(&cursor);
    if (!name || strlen(name) >= sizeof(NamedAnswer::name)) {
      SendLine("fail hold bad operation");
      return true;
    }
    NamedAnswer hold = {};
    strncpy(hold.name, name, sizeof(hold.name) - 1);
    pthread_mutex_lock(&m_mutex);
    // Affects responses offered to Hold from now on. Holding an operation twice adds two entries,
    // and one "release" removes both.
    bool good = m_holds.append(hold) == DAX_OK;
    pthread_mutex_unlock(&m_mutex);
    good ? SendLine("ok hold %s", name) : SendLine("fail hold out of memory");
  } else if (strcmp(command, "release") == 0) {
    // release <Operation> <code>: completes the kept responses with code
    // and keeps no more of them.
    char* name = NextWord(&cursor);
    if (!name || !ParseInt(NextWord(&cursor), &value)) {
      SendLine("fail release bad operation or code");
      return true;
    }
    DaxIAPResponseRef due[kHeldSlots];
    uint32_t count = 0;
    pthread_mutex_lock(&m_mutex);
    for (HeldResponse& held : m_held) {
      // Swapping with an empty reference moves the response out and frees the slot for Hold.
      if (held.response && strcmp(held.name, name) == 0) due[count++].swap(held.response);
    }
    // Walks backwards because a removal shifts the entries behind it, which have been looked at
    // already.
    for (uint32_t i = m_holds.length(); i > 0; --i) {
      if (strcmp(m_holds[i - 1].name, name) == 0) m_holds.remove(i - 1, 1);
    }
    pthread_mutex_unlock(&m_mutex);
    // Completed after the lock is dropped, since the completion may lead the device back into
    // methods that take m_mutex. Zero kept responses is not an error: the reply is then "ok
    // release 0".
    for (uint32_t i = 0; i < count; ++i) due[i]->OperationResult(static_cast<VelmoraError>(value));
    SendLine("ok release %u", count);
  } else if (strcmp(command, "event") == 0) {
    // event <code>: to every target registered with AttachEvents.
    if (!ParseInt(NextWord(&cursor), &value)) {
      SendLine("fail event bad code");
      return true;
    }
    DaxEvent event = {};
    event.code = static_cast<uint32_t>(value);
    // Targets are called under m_mutex: DetachEvents (which waits for it)
    // cannot pull one away during its call.
    pthread_mutex_lock(&m_mutex);
    uint32_t count = m_event_targets.length();
    // Because the lock is held, OnEvent must not call a method here that takes m_mutex, or wait
    // for a thread that does: the call would not return.
    for (uint32_t i = 0; i < count; ++i) m_event_targets[i]->OnEvent(nullptr, event);
    pthread_mutex_unlock(&m_mutex);
    SendLine("ok event %u", count);
  } else {
    return false;
  }
  return true;
}

// Works on a copy of the open parameters so that m_mutex is free while the feature callback runs;
// a holder can then call back into the script without blocking.
void SocketScript::ExecuteFeatureCommand(const char* command, char* cursor) {
  // The holders live as long as the device: BeginUse keeps DeviceGone
  // waiting until the call is over. The copy's references are plain ones.
  if (!BeginUse(nullptr, nullptr)) return SendLine("fail %s no device", command);
  DaxIAPOpenParameters params;
  pthread_mutex_lock(&m_mutex);
  VelmoraError copied = params.CopyFrom(m_params);
  ScriptFeatureTargets targets = {&params, m_media_library};
  pthread_mutex_unlock(&m_mutex);
  DaxArray<char> reply;
  if (copied) {
    EndUse();
    return SendLine("fail %s out of memory", command);
  }
  char* first = NextWord(&cursor);
  if (strcmp(command, "callback") == 0) {
    char* method = NextWord(&cursor);
    RunScriptCallback(first, method, cursor, targets, &reply);
  } else {
    RunScriptReject(first, cursor, targets, &reply);
  }
  // The copy is emptied before EndUse, while the device and the holders it refers to are still
  // sure to exist.
  params.Clear();
  EndUse();
  // An empty reply is taken for a failed allocation. The text goes through "%s" because a percent
  // sign in it would otherwise be read as a format.
  reply.length() ? SendLine("%s", reply.data()) : SendLine("fail %s out of memory", command);
}

// The latest registration replaces the one before. NextCreate and DeviceGone set it back to null,
// so a holder has to be registered again for each device.
void SocketScript::MediaLibraryClient(IDaxIAPMediaLibraryAccess* client) {
  pthread_mutex_lock(&m_mutex);
  m_media_library = client;
  pthread_mutex_unlock(&m_mutex);
}

// Until a "trackinfo" command has come, both outputs are left as the caller set them. Either
// pointer may be null to skip that part.
void SocketScript::TrackInfo(DaxIAPTrackInfo* info, IDaxPool* metapool) {
  pthread_mutex_lock(&m_mutex);
  if (m_track_info_set) {
    if (info) *info = m_track_info;
    for (uint32_t at = 0; metapool && at < m_track_texts.length();) {
      char* word = m_track_texts.data() + at;
      // Measured before the cut below. The '=' is sure to be found, as the command stores no text
      // without one, and it is restored afterwards so that the next call can read the same texts.
      size_t length = strlen(word);
      char* equals = strchr(word, '=');
      *equals = 0;
      metapool->AddString(word, 0, equals + 1);
      *equals = '=';
      at += static_cast<uint32_t>(length) + 1;
    }
  }
  pthread_mutex_unlock(&m_mutex);
}

// The text stays stored, so later calls write the same entries until another "listing" arrives.
// Entries use indexes from 1; index 0 carries the totals, so two objects give index 1, count 2 and
// total 2.
void SocketScript::Listing(IDaxPool* listing) {
  pthread_mutex_lock(&m_mutex);
  if (m_listing.length()) {
    uint32_t entries = 0;
    ScriptListingReader reader(m_listing.data());
    if (reader.Read(listing, &entries)) {
      listing->AddUint32(DAXMETANAME_VFS_INDEX, 0, 1);
      listing->AddUint32(DAXMETANAME_VFS_COUNT, 0, entries);
      listing->AddUint32(DAXMETANAME_VFS_TOTAL, 0, entries);
    }
  }
  pthread_mutex_unlock(&m_mutex);
}

// Leaves *word alone until a "container" command has set one, so the caller's own value stands.
void SocketScript::Container(int32_t* word) {
  pthread_mutex_lock(&m_mutex);
  if (m_container_set) *word = m_container;
  pthread_mutex_unlock(&m_mutex);
}

// Slot 0 is repeat and slot 1 is shuffle, the order in which "modes" takes them. Both start at 0.
void SocketScript::Mode(bool repeat, int32_t* mode) {
  pthread_mutex_lock(&m_mutex);
  *mode = m_modes[repeat ? 0 : 1];
  pthread_mutex_unlock(&m_mutex);
}

// Keeps a copy of the response when a "hold" for this operation is active and a slot is free. On
// true the device must not complete it, since "release" will; on false it completes the response
// itself.
bool SocketScript::Hold(const char* name, const DaxIAPResponseRef& response) {
  bool kept = false;
  pthread_mutex_lock(&m_mutex);
  for (uint32_t i = 0; i < m_holds.length() && !kept; ++i) {
    if (strcmp(m_holds[i].name, name) != 0) continue;
    for (HeldResponse& held : m_held) {
      if (held.response) continue;
      strncpy(held.name, name, sizeof(held.name) - 1);
      held.name[sizeof(held.name) - 1] = 0;
      held.response = response;
      kept = true;
      break;
    }
  }
  pthread_mutex_unlock(&m_mutex);
  // Every slot taken: the device completes it as usual.
  return kept;
}

// One entry per registration: a target that several folders share gets an
// event once per folder, as the device posts it to each.
void SocketScript::EventTarget(IDaxEventSink* target, bool attached) {
  pthread_mutex_lock(&m_mutex);
  if (attached) {
    m_event_targets.append(target);
  } else {
    for (uint32_t i = 0; i < m_event_targets.length(); ++i) {
      // Removes one registration, not all of them, so a target attached twice still gets events
      // once after a single detach.
      if (m_event_targets[i] == target) {
        m_event_targets.remove(i, 1);
        break;
      }
    }
  }
  pthread_mutex_unlock(&m_mutex);
}

// Copies what the caller needs and counts it as a user, both under the lock, so the pointers stay
// good until EndUse. On true an EndUse must follow on each path, or DeviceGone waits forever; on
// false nothing is counted or written. The device must not be taken down from inside such a
// section on the same thread, as DeviceGone would then wait for itself.
bool SocketScript::BeginUse(DaxIAPSinks* sinks, DaxIAPComponents* components) {
  pthread_mutex_lock(&m_mutex);
  bool present = m_present != nullptr && (!components || m_components.transport);
  if (present) {
    ++m_in_use;
    if (sinks) *sinks = m_sinks;
    if (components) *components = m_components;
  }
  pthread_mutex_unlock(&m_mutex);
  return present;
}

// Wakes DeviceGone, which checks for itself whether the count has reached 0.
void SocketScript::EndUse() {
  pthread_mutex_lock(&m_mutex);
  --m_in_use;
  pthread_cond_broadcast(&m_changed);
  pthread_mutex_unlock(&m_mutex);
}

// Sends one line and adds the newline itself, so fmt comes without one. Does nothing when there is
// no connection.
void SocketScript::SendLine(const char* fmt, ...) {
  if (m_fd < 0) return;
  char small[512];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(small, sizeof(small), fmt, args);
  va_end(args);
  if (n < 0) return;
  DaxArray<char> line;
  const char* text = small;
  // The returned length leaves out the NUL: 511 characters still fit the 512 bytes, 512 do not.
  // The first pass has used up args, so it is started again for the second.
  if (static_cast<size_t>(n) >= sizeof(small)) {
    if (line.resize(static_cast<uint32_t>(n) + 1)) return;
    va_start(args, fmt);
    vsnprintf(line.data(), static_cast<size_t>(n) + 1, fmt, args);
    va_end(args);
    text = line.data();
  }
  // Text and newline go out under one lock; otherwise a reply from the reader thread could land
  // inside a line that a device is sending.
  pthread_mutex_lock(&m_write_mutex);
  if (WriteAll(m_fd, text, static_cast<size_t>(n))) WriteAll(m_fd, "\n", 1);
  pthread_mutex_unlock(&m_write_mutex);
}

// Writes two capital digits per byte, so 0x4F becomes "4F". The prefix brings its own blank, and
// empty data sends the prefix alone.
void SocketScript::SendHex(const char* prefix, const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  DaxArray<char> text;
  AppendText(&text, prefix);
  for (size_t i = 0; i < size; ++i) {
    text.append(kDigits[data[i] >> 4]);
    text.append(kDigits[data[i] & 15]);
  }
  text.append('\0');
  // Skips the line when the array has no storage, as after a failed allocation.
  if (text.data()) SendLine("%s", text.data());
}

void SocketScript::Record(const char* stack, const char* call) { SendLine("call %s %s", stack, call); }

// Gives the scripted result for an operation, or DAX_OK when no "answer" has named it. The result
// is read before the call is reported, so an "answer" the driver sends in response to that report
// affects the next call, not this one.
VelmoraError SocketScript::Answer(const char* stack, const char* name, const char* call) {
  VelmoraError result = DAX_OK;
  pthread_mutex_lock(&m_mutex);
  for (uint32_t i = 0; i < m_answers.length(); ++i) {
    if (strcmp(m_answers[i].name, name) == 0) result = m_answers[i].result;
  }
  pthread_mutex_unlock(&m_mutex);
  SendLine("call %s %s", stack, call);
  return result;
}

// Makes the device the present one and decides what its Create returns: the next queued result, or
// DAX_OK when the queue is empty.
VelmoraError SocketScript::NextCreate(const void* device, const char* stack, DaxIAPOpenParameters& params,
                                      const DaxIAPSinks& sinks, const DaxIAPComponents& components) {
  ConnectOnce();
  VelmoraError result = DAX_OK;
  pthread_mutex_lock(&m_mutex);
  // Recorded before the result is known, so commands can reach the device while Create still
  // reads. It stays present after a failed Create too, until DeviceGone.
  m_present = device;
  m_sinks = sinks;
  m_components = components;
  m_media_library = nullptr;
  VelmoraError copied = m_params.CopyFrom(params);
  if (m_create_results.length()) {
    result = m_create_results[0];
    m_create_results.remove(0, 1);
  }
  bool read = m_create_reads;
  pthread_mutex_unlock(&m_mutex);
  if (copied) SendLine("fail create could not keep the open parameters");
  SendLine("call %s Create", stack);
  // In this mode the transport's error is returned in place of the scripted result, which has
  // still been taken from the queue.
  if (read) {
    // As a stack starting its link: read until the transport fails, and
    // end with that failure.
    for (;;) {
      DaxArray<uint8_t> chunk;
      // Receives with m_mutex free, so the reader thread can still run commands such as "abort"
      // against this transport.
      VelmoraError err = components.transport->Recv(chunk);
      if (err) {
        SendLine("transport-end %d", err);
        return err;
      }
      SendHex("recv ", chunk.data(), chunk.length());
    }
  }
  return result;
}

// Asked by the stack factories before they build a device; an error set with "allocate" is
// returned in place of one. It connects first, because this can be the first contact with the
// script and the opening commands may set that error.
VelmoraError SocketScript::Allocation() {
  ConnectOnce();
  pthread_mutex_lock(&m_mutex);
  VelmoraError result = m_allocation;
  pthread_mutex_unlock(&m_mutex);
  return result;
}

// Nothing to record yet: a device becomes the present one in NextCreate, when its sinks and
// components are known.
void SocketScript::DeviceMade(const void*) {}

// Has to run while the device still exists, because commands under way may be using its sinks,
// transport or holders.
void SocketScript::DeviceGone(const void* device) {
  pthread_mutex_lock(&m_mutex);
  // A device that is not the present one, such as one whose Create did not run, changes nothing.
  // The wait gives up m_mutex, which lets EndUse count down. Stored answers, holds and queued
  // results are kept for the next device.
  if (m_present == device) {
    while (m_in_use > 0) pthread_cond_wait(&m_changed, &m_mutex);
    m_present = nullptr;
    m_sinks = DaxIAPSinks();
    m_components = DaxIAPComponents();
    m_params.Clear();
    m_media_library = nullptr;
  }
  pthread_mutex_unlock(&m_mutex);
}

}  // namespace dax_iap_test
