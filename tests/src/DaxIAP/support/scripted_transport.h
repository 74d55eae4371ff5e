#ifndef DAX_IAP_TEST_SCRIPTED_TRANSPORT_H
#define DAX_IAP_TEST_SCRIPTED_TRANSPORT_H

// A transport of the engine's transport library whose far end is a script:
// what the accessory sends is recorded with its time, replies are chunks the
// script returns for a sent packet, and the test can unplug (end of
// connection), refuse sends or move fewer bytes than asked. Installed with
// DaxTransportFactory's create hook, so that the device under test makes it
// exactly as it would make a real one.

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DaxTransport.h"

namespace dax_iap_test {

typedef std::vector<uint8_t> Bytes;

class ScriptedTransport;

/// The far end shared by the test and every transport made from it.
struct Wire {
  /// Chunks the far end sends in answer to a packet (n: the send's number,
  /// from 0). Called with no lock held. Set before the transport sends, or
  /// with SetReply while it may.
  std::function<std::vector<Bytes>(const Bytes& packet, int n)> reply;
  /// Parameters by id; a missing one answers 16.
  std::map<CTLI_PARAM, Bytes> params;
  /// Parameters whose read fails with the given error.
  std::map<CTLI_PARAM, VelmoraError> param_errors;
  /// Per Send call in turn: the most bytes moved (0: success without a
  /// byte); calls past the list move everything.
  std::vector<size_t> send_limits;
  /// Error of the next CreateTransport (0: made).
  VelmoraError create_error = DAX_OK;
  /// Where the audio channel connects (an AF_UNIX path, such as the fake
  /// Apple device's audio socket); empty: the port has no audio (16).
  std::string audio_socket;
  /// Data-port sends: per call in turn the most bytes moved (calls past
  /// the list move everything), and the error every call answers (0: none).
  std::vector<size_t> dataport_limits;
  VelmoraError dataport_error = DAX_OK;
  /// Called by Abort once the transport is aborted (its Recv released), with
  /// no lock held, before Abort returns: a test holds the aborting thread
  /// there to see what the transport's end alone brings about.
  std::function<void()> on_abort;
  /// While set, a Send waits (until released or its transport is aborted):
  /// a far end that does not read.
  bool hold_sends = false;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Bytes> sent;  ///< every Send call's bytes, in order
  std::vector<std::chrono::steady_clock::time_point> sent_at;
  std::vector<std::pair<uint16_t, Bytes>> dataport_sent;  ///< every data-port send: port, bytes moved
  std::vector<std::string> dataports;  ///< data-port text of each transport made
  std::vector<std::string> options;    ///< option text of each transport made
  int made = 0;
  int alive = 0;
  ScriptedTransport* live = nullptr;  ///< the last transport made, while it lives

  Wire() { SetProtocol(1); }
  void SetU32(CTLI_PARAM id, uint32_t v) { params[id] = Bytes(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); }
  void SetProtocol(uint32_t p) { SetU32(CTLI_PARAM_PROTOCOL, p); }
  void SetReply(std::function<std::vector<Bytes>(const Bytes& packet, int n)> answer) {
    std::lock_guard<std::mutex> lock(mutex);
    reply = std::move(answer);
  }
  /// Stops (true) or lets go (false) the far end's reading.
  void HoldSends(bool hold) {
    std::lock_guard<std::mutex> lock(mutex);
    hold_sends = hold;
    changed.notify_all();
  }
  /// Ends the live transport's connection (Recv answers 30).
  void Unplug();
  /// Sends chunk from the far end on the live transport.
  void Push(const Bytes& chunk);
  /// Copies of what was sent so far.
  std::vector<Bytes> Sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }
  /// Waits (30 s at most) until cond holds under the wire's mutex.
  bool WaitFor(const std::function<bool()>& cond) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), cond);
  }
};

class ScriptedTransport final : public DaxTransport {
 public:
  explicit ScriptedTransport(std::shared_ptr<Wire> wire) : m_wire(std::move(wire)) {
    std::lock_guard<std::mutex> lock(m_wire->mutex);
    ++m_wire->made;
    ++m_wire->alive;
    m_wire->live = this;
    m_wire->changed.notify_all();
  }
  ~ScriptedTransport() override {
    std::lock_guard<std::mutex> lock(m_wire->mutex);
    --m_wire->alive;
    if (m_wire->live == this) m_wire->live = nullptr;
    m_wire->changed.notify_all();
  }

  VelmoraError Send(const uint8_t* data, size_t size, size_t* sent) override {
    if (!data || !sent) return DAXERR_INVALID_ARG;
    size_t moved = size;
    int n = 0;
    std::function<std::vector<Bytes>(const Bytes& packet, int n)> reply;
    {
      std::unique_lock<std::mutex> lock(m_wire->mutex);
      m_wire->changed.wait(lock, [&] { return !m_wire->hold_sends || m_aborted; });
      reply = m_wire->reply;
      if (m_aborted) return DAXERR_CANCELLED;
      if (m_ended) return 30;
      n = static_cast<int>(m_wire->sent.size());
      size_t call = m_send_calls++;
      if (call < m_wire->send_limits.size() && m_wire->send_limits[call] < moved) moved = m_wire->send_limits[call];
      m_wire->sent.emplace_back(data, data + moved);
      m_wire->sent_at.push_back(std::chrono::steady_clock::now());
      m_wire->changed.notify_all();
    }
    *sent = moved;
    if (reply && moved) {
      for (const Bytes& chunk : reply(Bytes(data, data + moved), n)) Push(chunk);
    }
    return DAX_OK;
  }
  VelmoraError Recv(DaxArray<uint8_t>& chunk) override {
    std::unique_lock<std::mutex> lock(m_wire->mutex);
    m_wire->changed.wait(lock, [&] { return m_aborted || m_ended || !m_incoming.empty(); });
    if (m_aborted) return DAXERR_CANCELLED;
    if (m_incoming.empty()) return 30;
    Bytes front = std::move(m_incoming.front());
    m_incoming.pop_front();
    m_wire->changed.notify_all();  // a test may wait for the far end's bytes to be taken
    chunk.resize(0);
    chunk.append(front.data(), static_cast<uint32_t>(front.size()));
    return DAX_OK;
  }
  VelmoraError Abort() override {
    std::function<void()> then;
    {
      std::lock_guard<std::mutex> lock(m_wire->mutex);
      m_aborted = true;
      then = m_wire->on_abort;
      m_wire->changed.notify_all();
    }
    if (then) then();
    return DAX_OK;
  }
  VelmoraError GetParam(CTLI_PARAM id, ctli_params* value) override {
    if (!value) return DAXERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(m_wire->mutex);
    auto error = m_wire->param_errors.find(id);
    if (error != m_wire->param_errors.end()) return error->second;
    auto it = m_wire->params.find(id);
    if (it == m_wire->params.end()) return DAXERR_NOT_IMPLEMENTED;
    memcpy(value->bytes, it->second.data(), std::min(it->second.size(), sizeof(value->bytes)));
    return DAX_OK;
  }

  VelmoraError OpenAudio(int* fd) override {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(m_wire->mutex);
      path = m_wire->audio_socket;
    }
    if (path.empty()) return DAXERR_NOT_IMPLEMENTED;
    struct sockaddr_un where;
    memset(&where, 0, sizeof where);
    where.sun_family = AF_UNIX;
    if (path.size() >= sizeof where.sun_path) return DAXERR_INVALID_ARG;
    memcpy(where.sun_path, path.c_str(), path.size());
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return DAXERR_OUT_OF_MEMORY;
    if (::connect(s, reinterpret_cast<const struct sockaddr*>(&where), sizeof where) != 0) {
      ::close(s);
      return DAXERR_NOT_CONNECTED;
    }
    *fd = s;
    return DAX_OK;
  }

  VelmoraError DataPort_Send(uint16_t port, const void* data, size_t size, size_t* sent) override {
    if (!data || !sent) return DAXERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(m_wire->mutex);
    if (m_wire->dataport_error) return m_wire->dataport_error;
    size_t call = m_dataport_calls++;
    size_t moved = size;
    if (call < m_wire->dataport_limits.size() && m_wire->dataport_limits[call] < moved)
      moved = m_wire->dataport_limits[call];
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    m_wire->dataport_sent.emplace_back(port, Bytes(bytes, bytes + moved));
    m_wire->changed.notify_all();
    *sent = moved;
    return DAX_OK;
  }

  /// Far-end bytes for the next Recv (the wire's mutex must not be held).
  void Push(const Bytes& chunk) {
    std::lock_guard<std::mutex> lock(m_wire->mutex);
    m_incoming.push_back(chunk);
    m_wire->changed.notify_all();
  }
  /// Whether every far-end chunk was taken (the wire's mutex is held by the caller).
  bool IncomingTakenLocked() const { return m_incoming.empty(); }
  /// Ends the connection (the wire's mutex is held by the caller).
  void EndLocked() {
    m_ended = true;
    m_wire->changed.notify_all();
  }
  /// Far-end bytes, the wire's mutex held by the caller.
  void PushLocked(const Bytes& chunk) {
    m_incoming.push_back(chunk);
    m_wire->changed.notify_all();
  }

 private:
  std::shared_ptr<Wire> m_wire;
  std::deque<Bytes> m_incoming;  // guarded by the wire's mutex
  bool m_aborted = false;
  bool m_ended = false;
  size_t m_send_calls = 0;
  size_t m_dataport_calls = 0;
};

inline void Wire::Unplug() {
  std::lock_guard<std::mutex> lock(mutex);
  if (live) live->EndLocked();
}

inline void Wire::Push(const Bytes& chunk) {
  std::lock_guard<std::mutex> lock(mutex);
  if (live) live->PushLocked(chunk);
}

/// Installs wire as the far end of every transport made while it lives.
class WireHook {
 public:
  explicit WireHook(std::shared_ptr<Wire> wire) : m_wire(std::move(wire)) {
    DaxTransportFactory::SetCreateHook(&WireHook::Make, this);
  }
  ~WireHook() { DaxTransportFactory::SetCreateHook(nullptr, nullptr); }
  WireHook(const WireHook&) = delete;
  WireHook& operator=(const WireHook&) = delete;

 private:
  static VelmoraError Make(void* self, const ctli_create_params* params, const char*, const char*, DaxTransport** out) {
    std::shared_ptr<Wire> wire = static_cast<WireHook*>(self)->m_wire;
    {
      std::lock_guard<std::mutex> lock(wire->mutex);
      wire->dataports.push_back(params->dataports ? params->dataports : "");
      wire->options.push_back(params->options ? params->options : "");
      if (wire->create_error) return wire->create_error;
    }
    *out = new ScriptedTransport(wire);
    return DAX_OK;
  }
  std::shared_ptr<Wire> m_wire;
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_SCRIPTED_TRANSPORT_H
