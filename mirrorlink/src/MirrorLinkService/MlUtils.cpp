/*
 * Provides text conversion and copying, scaled pauses, a process-wide stop request, and the
 * sending of id-prefixed IPC messages. requestStop sets one flag that stopRequested polls and that
 * wakes every sleepUnlessStopping. EndpointGate works as a shared and exclusive lock over one
 * state per process: its constructor waits for entry and its destructor leaves, so a holder's
 * scope is the time it is inside. sendWithId does not enter the gate itself; its caller must.
 */
#include "MlUtils.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include <frame/time_scale.h>
#include <kipc/interface.h>

MlUtils* MlUtils::m_pStateInstance = nullptr;

MlUtils* MlUtils::getInstance() {
  // First use is at start-up, on the main thread; a static local keeps a
  // later first use safe as well.
  static MlUtils* instance = m_pStateInstance = new MlUtils();
  return instance;
}

std::string MlUtils::int_to_hex(int value) {
  // The longest result, such as "0xffffffff" for -1, needs 11 bytes with its NUL.
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned int>(value));
  return text;
}

int MlUtils::char2int(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

void MlUtils::hexa_to_binary(char const* text, int& length, unsigned char* out, std::size_t capacity) {
  if (text == nullptr || out == nullptr) return;
  std::size_t size = std::strlen(text);
  if (size % 2 != 0 || size / 2 > capacity) return;
  length = static_cast<int>(size / 2);
  for (std::size_t i = 0; i < size / 2; ++i) {
    // "1F" gives 1 * 16 + 15 = 31. A character that is no hexadecimal digit counts as 0 and is not
    // reported.
    out[i] = static_cast<unsigned char>(char2int(text[2 * i]) * 16 + char2int(text[2 * i + 1]));
  }
}

char* MlUtils::xstrncpy(char* dst, char const* src, unsigned long size) {
  if (dst == nullptr || size == 0) return dst;
  dst[0] = '\0';
  if (src == nullptr) return dst;
  // At most size - 1 bytes of src are looked at, so it may lack a NUL within them. With size 5,
  // "abcdefg" becomes "abcd".
  std::size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return dst;
}

int MlUtils::hexToInt(const char* text) {
  if (text == nullptr) return 0;
  // strtoul accepts a leading "0x" and stops at the first character that does not fit; "FFFFFFFF"
  // gives -1.
  return static_cast<int>(static_cast<unsigned int>(std::strtoul(text, nullptr, 16)));
}

void MlUtils::sleepMs(long ms) { std::this_thread::sleep_for(frame::scaled(std::chrono::milliseconds(ms))); }

namespace {
// The stop request: a flag read without the lock by the retry loops, and a
// condition under the mutex for the pauses it must end.
std::atomic<bool> g_mlUtilsStopRequested{false};
std::mutex g_mlUtilsStopMutex;
std::condition_variable g_mlUtilsStopCondition;
}  // namespace

void MlUtils::requestStop() {
  {
    std::lock_guard<std::mutex> lock(g_mlUtilsStopMutex);
    // Set under the mutex, or a thread that has just seen false but is not yet waiting would miss
    // the notification and sleep its full time.
    g_mlUtilsStopRequested = true;
  }
  g_mlUtilsStopCondition.notify_all();
}

bool MlUtils::stopRequested() { return g_mlUtilsStopRequested; }

bool MlUtils::sleepUnlessStopping(long ms) {
  std::unique_lock<std::mutex> lock(g_mlUtilsStopMutex);
  // wait_for returns the predicate's value, hence the negation. If a stop was requested earlier,
  // it returns false without pausing.
  return !g_mlUtilsStopCondition.wait_for(lock, frame::scaled(std::chrono::milliseconds(ms)),
                                          [] { return g_mlUtilsStopRequested.load(); });
}

int MlUtils::sendWithId(kipc::Interface* endpoint, unsigned long dst, int id, const char* data, unsigned int len) {
  if (endpoint == nullptr) return -1;
  constexpr unsigned int kBuffer = 4096;
  if (len > kBuffer - 4) len = kBuffer - 4;
  char buffer[kBuffer] = {};
  // The id 0x01020304 is stored as 04 03 02 01. The unsigned cast keeps the shifts well defined
  // for negative ids.
  for (int i = 0; i < 4; ++i) buffer[i] = static_cast<char>(static_cast<uint32_t>(id) >> (8 * i));
  // Null data with a length still sends that many zero bytes after the id.
  if (data != nullptr && len > 0) std::memcpy(buffer + 4, data, len);
  return endpoint->send_pkt(dst, len + 4, buffer);
}

namespace {
// senders above 0 and owned never hold together; every field is read and changed under the mutex.
struct MlUtilsEndpointGateState {
  std::mutex mutex;
  std::condition_variable changed;
  int senders = 0;
  int ownersWaiting = 0;
  bool owned = false;
};

// Never destroyed: timers and delivery threads may still send while the
// process exits.
MlUtilsEndpointGateState& MlUtilsEndpointGate() {
  static auto* gate = new MlUtilsEndpointGateState();
  return *gate;
}
}  // namespace

MlUtils::EndpointGate::EndpointGate(Holder holder) : m_holder(holder) {
  MlUtilsEndpointGateState& gate = MlUtilsEndpointGate();
  std::unique_lock<std::mutex> lock(gate.mutex);
  if (m_holder == kSender) {
    gate.changed.wait(lock, [&gate] { return !gate.owned && gate.ownersWaiting == 0; });
    ++gate.senders;
    return;
  }
  // Counted before waiting, so senders arriving from now on stay out while those inside finish.
  ++gate.ownersWaiting;
  gate.changed.wait(lock, [&gate] { return !gate.owned && gate.senders == 0; });
  --gate.ownersWaiting;
  gate.owned = true;
}

MlUtils::EndpointGate::~EndpointGate() {
  MlUtilsEndpointGateState& gate = MlUtilsEndpointGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  if (m_holder == kSender) {
    // Only the last sender to leave can let an owner in, so earlier ones wake nobody.
    if (--gate.senders == 0) gate.changed.notify_all();
    return;
  }
  gate.owned = false;
  // Senders and owners wait on the same condition, so all are woken and each checks its own rule.
  gate.changed.notify_all();
}
