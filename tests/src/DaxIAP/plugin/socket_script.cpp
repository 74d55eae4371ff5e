#include "socket_script.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "DaxClassFactory.h"
#include "DaxString.h"
#include "IDaxOptions.h"
#include "transport/DaxIAPTransport.h"

namespace dax_iap_test {
namespace {

// How long the first device waits for the driver's "ready": long enough for
// a loaded machine, short enough that a forgotten driver is noticed.
constexpr int kHandshakeMs = 10000;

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

bool ParseInt(const char* word, long long* value) {
  if (!word || !*word) return false;
  char* end = nullptr;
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

}  // namespace

SocketScript::SocketScript()
    : m_fd(-1),
      m_connect_tried(false),
      m_reader(),
      m_reader_started(false),
      m_ready(false),
      m_create_reads(false),
      m_allocation(DAX_OK),
      m_present(nullptr),
      m_sinks(),
      m_components(),
      m_in_use(0) {
  pthread_mutex_init(&m_mutex, nullptr);
  pthread_mutex_init(&m_write_mutex, nullptr);
  pthread_mutex_init(&m_connect_mutex, nullptr);
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&m_changed, &attributes);
  pthread_condattr_destroy(&attributes);
}

SocketScript::~SocketScript() {
  if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
  if (m_reader_started) pthread_join(m_reader, nullptr);
  if (m_fd >= 0) close(m_fd);
  pthread_cond_destroy(&m_changed);
  pthread_mutex_destroy(&m_connect_mutex);
  pthread_mutex_destroy(&m_write_mutex);
  pthread_mutex_destroy(&m_mutex);
}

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
  m_fd = fd;
  SendLine("hello");
  m_reader_started = pthread_create(&m_reader, nullptr, &SocketScript::ReaderThread, this) == 0;
  // The driver sends its opening script, then "ready": the first device's
  // Create must see all of it.
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kHandshakeMs / 1000;
  pthread_mutex_lock(&m_mutex);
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

void SocketScript::ReadCommands() {
  DaxArray<char> pending(4096);
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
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

void SocketScript::Execute(char* line) {
  size_t length = strlen(line);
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
    record.Activity = static_cast<uint32_t>(fields[0]);
    record.SessionIdentifier = static_cast<uint16_t>(fields[1]);
    record.ProtocolIndex = static_cast<uint8_t>(fields[2]);
    record.TransactionIdentifier = static_cast<uint16_t>(fields[3]);
    DaxIAPSinks sinks;
    if (!BeginUse(&sinks, nullptr)) return SendLine("fail eap no device");
    VelmoraError result = sinks.eap ? sinks.eap->OnEAPSessionActivity(record, packet) : DAXERR_NOT_CONNECTED;
    EndUse();
    SendLine("ok eap %d", result);
  } else if (strcmp(command, "send") == 0) {
    // send <hex>: the present device sends the bytes on its transport.
    DaxArray<uint8_t> bytes;
    if (!ParseHex(NextWord(&cursor), &bytes)) return SendLine("fail send bad data");
    DaxIAPComponents components;
    if (!BeginUse(nullptr, &components)) return SendLine("fail send no device");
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
      snprintf(number, sizeof(number), ",\"vid\":%u,\"pid\":%u,\"ids_result\":%d,\"state\":%d,\"state_mask\":%u",
               vid, pid, vid_result ? vid_result : pid_result, transport->GetState(), transport->GetStateMask());
      AppendText(&json, number);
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
  } else {
    SendLine("fail %s unknown command", command);
  }
}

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

void SocketScript::EndUse() {
  pthread_mutex_lock(&m_mutex);
  --m_in_use;
  pthread_cond_broadcast(&m_changed);
  pthread_mutex_unlock(&m_mutex);
}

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
  if (static_cast<size_t>(n) >= sizeof(small)) {
    if (line.resize(static_cast<uint32_t>(n) + 1)) return;
    va_start(args, fmt);
    vsnprintf(line.data(), static_cast<size_t>(n) + 1, fmt, args);
    va_end(args);
    text = line.data();
  }
  pthread_mutex_lock(&m_write_mutex);
  if (WriteAll(m_fd, text, static_cast<size_t>(n))) WriteAll(m_fd, "\n", 1);
  pthread_mutex_unlock(&m_write_mutex);
}

void SocketScript::SendHex(const char* prefix, const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  DaxArray<char> text;
  AppendText(&text, prefix);
  for (size_t i = 0; i < size; ++i) {
    text.append(kDigits[data[i] >> 4]);
    text.append(kDigits[data[i] & 15]);
  }
  text.append('\0');
  if (text.data()) SendLine("%s", text.data());
}

void SocketScript::Record(const char* stack, const char* call) { SendLine("call %s %s", stack, call); }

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

VelmoraError SocketScript::NextCreate(const void* device, const char* stack, DaxIAPOpenParameters&,
                                      const DaxIAPSinks& sinks, const DaxIAPComponents& components) {
  ConnectOnce();
  VelmoraError result = DAX_OK;
  pthread_mutex_lock(&m_mutex);
  m_present = device;
  m_sinks = sinks;
  m_components = components;
  if (m_create_results.length()) {
    result = m_create_results[0];
    m_create_results.remove(0, 1);
  }
  bool read = m_create_reads;
  pthread_mutex_unlock(&m_mutex);
  SendLine("call %s Create", stack);
  if (read) {
    // As a stack starting its link: read until the transport fails, and
    // end with that failure.
    for (;;) {
      DaxArray<uint8_t> chunk;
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

VelmoraError SocketScript::Allocation() {
  ConnectOnce();
  pthread_mutex_lock(&m_mutex);
  VelmoraError result = m_allocation;
  pthread_mutex_unlock(&m_mutex);
  return result;
}

void SocketScript::DeviceMade(const void*) {}

void SocketScript::DeviceGone(const void* device) {
  pthread_mutex_lock(&m_mutex);
  if (m_present == device) {
    while (m_in_use > 0) pthread_cond_wait(&m_changed, &m_mutex);
    m_present = nullptr;
    m_sinks = DaxIAPSinks();
    m_components = DaxIAPComponents();
  }
  pthread_mutex_unlock(&m_mutex);
}

}  // namespace dax_iap_test
