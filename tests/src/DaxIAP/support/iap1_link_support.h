#ifndef DAX_IAP_TEST_IAP1_LINK_SUPPORT_H
#define DAX_IAP_TEST_IAP1_LINK_SUPPORT_H

// What the tests of the iAP1 link and engine share: packets built and parsed
// with the codec, completions and answer handlers that record what reached
// them, and an owner of the link that records every call.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DaxIAP1Cmd.h"
#include "DaxIAP1Link.h"
#include "IDaxIAP1Owner.h"
#include "scripted_transport.h"

namespace dax_iap_test {

/// The wire form of one iAP1 packet (tid -1: none).
inline Bytes IAP1Packet(uint32_t lingo, uint32_t command, int32_t tid, const Bytes& payload = {}) {
  DaxIAP1Cmd* cmd = new DaxIAP1Cmd();
  cmd->AddRef();
  cmd->Create(lingo, command, -1, tid, payload.data(), static_cast<uint32_t>(payload.size()));
  DaxArray<uint8_t> out;
  cmd->Encode(&out);
  cmd->Release();
  return Bytes(out.data(), out.data() + out.length());
}

/// What a packet on the wire says, decoded with or without transaction ids.
struct IAP1Seen {
  uint32_t lingo = 0;
  uint32_t command = 0;
  int32_t tid = -1;
  Bytes payload;
  VelmoraError rc = DAX_OK;
};
inline IAP1Seen IAP1Parse(const Bytes& wire, bool with_ids) {
  DaxIAP1Cmd* cmd = new DaxIAP1Cmd();
  cmd->AddRef();
  volatile int32_t sw = with_ids ? 1 : 0;
  IAP1Seen seen;
  seen.rc = cmd->Decode(wire.data(), wire.size(), &sw, nullptr);
  seen.lingo = cmd->lingo;
  seen.command = cmd->command;
  seen.tid = cmd->transaction_id;
  seen.payload.assign(cmd->payload.data(), cmd->payload.data() + cmd->payload.length());
  cmd->Release();
  return seen;
}

/// A completion that records every result; thread-safe.
class RecordingCompletion final : public DaxIAPResponse {
 public:
  void OperationResult(VelmoraError result) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.push_back(result);
    m_changed.notify_all();
  }
  void SetData(const void*, size_t) override {}
  bool IsActive() override { return true; }
  std::vector<VelmoraError> Results() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results;
  }
  /// Waits (30 s at most) for the first result; -1 when none came.
  VelmoraError WaitFirst() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return !m_results.empty(); });
    return m_results.empty() ? -1 : m_results.front();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<VelmoraError> m_results;
};

/// An answer handler that completes with 0 and keeps the answer's payload.
class RecordingHandler final : public DaxIAP1Response {
 public:
  explicit RecordingHandler(const DaxSharedRef<DaxIAPResponse>& completion) : DaxIAP1Response(completion) {}
  std::atomic<int> calls{0};
  Bytes answer;  // written on the receive thread before the completion's result

 protected:
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override {
    ++calls;
    if (Command()) answer.assign(Command()->payload.data(), Command()->payload.data() + Command()->payload.length());
    completion->OperationResult(DAX_OK);
  }
};

/// A command with its completion and handler, for asynchronous requests.
struct AsyncRequest {
  DaxSharedRef<RecordingCompletion> completion;
  RecordingHandler* handler = nullptr;
  DaxIAP1Cmd* cmd = nullptr;
  AsyncRequest(uint32_t lingo, uint32_t command, int32_t expected, int32_t tid, const Bytes& payload = {},
               bool with_handler = true) {
    DaxSharedRef<RecordingCompletion>::Make(&completion);
    if (with_handler) {
      handler = new RecordingHandler(DaxSharedRef<DaxIAPResponse>(completion));
      handler->AddRef();
    }
    cmd = new DaxIAP1Cmd(handler);
    cmd->AddRef();
    cmd->Create(lingo, command, expected, tid, payload.data(), static_cast<uint32_t>(payload.size()));
    cmd->async = 1;
  }
  ~AsyncRequest() {
    cmd->Release();
    if (handler) handler->Release();
  }
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;
};

/// One reference to a plain command, released at scope end.
struct PlainCmd {
  DaxIAP1Cmd* cmd;
  PlainCmd(uint32_t lingo, uint32_t command, int32_t expected, int32_t tid, const Bytes& payload = {})
      : cmd(new DaxIAP1Cmd()) {
    cmd->AddRef();
    cmd->Create(lingo, command, expected, tid, payload.data(), static_cast<uint32_t>(payload.size()));
  }
  ~PlainCmd() { cmd->Release(); }
  DaxIAP1Cmd* operator->() const { return cmd; }
  PlainCmd(const PlainCmd&) = delete;
  PlainCmd& operator=(const PlainCmd&) = delete;
};

/// The link's owner for tests: answers OnReceive with `receive_result`
/// (or a scripted function), records the device's commands and errors, and
/// can hold the control thread in OnDeviceCommand until released.
class RecordingLinkOwner : public IDaxIAP1LinkOwner {
 public:
  struct Seen {
    uint32_t lingo;
    uint32_t command;
    int32_t tid;
    Bytes payload;
  };
  std::function<VelmoraError(DaxIAP1Cmd*, DaxIAP1Cmd*)> on_receive;

  VelmoraError OnReceive(DaxIAP1Cmd* request, DaxIAP1Cmd* answer) override {
    ++receives;
    return on_receive ? on_receive(request, answer) : DAX_OK;
  }
  VelmoraError OnDeviceCommand(DaxIAP1Cmd* command) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_commands.push_back({command->lingo, command->command, command->transaction_id,
                          Bytes(command->payload.data(), command->payload.data() + command->payload.length())});
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return !m_hold; });
    return DAX_OK;
  }
  VelmoraError OnDeviceError(VelmoraError error) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_errors.push_back(error);
    m_changed.notify_all();
    return DAX_OK;
  }
  /// Holds (true) or releases the control thread in OnDeviceCommand.
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = hold;
    m_changed.notify_all();
  }
  std::vector<Seen> Commands() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
  }
  std::vector<VelmoraError> Errors() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
  }
  /// Waits (30 s at most) for n device commands.
  bool WaitCommands(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_commands.size() >= n; });
  }
  bool WaitError() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return !m_errors.empty(); });
  }
  std::atomic<int> receives{0};

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Seen> m_commands;
  std::vector<VelmoraError> m_errors;
  bool m_hold = false;
};

/// An owner of the iAP1 engine that answers every report with 0 and only
/// notes whether the link failed.
class NullIAP1Owner : public IDaxIAP1Owner {
 public:
  VelmoraError OnDeviceError(VelmoraError) override {
    failed = true;
    return DAX_OK;
  }
  VelmoraError OnNowPlayingAppName(const char*, const char*) override { return DAX_OK; }
  VelmoraError OnShuffleModeChanged(uint8_t) override { return DAX_OK; }
  VelmoraError OnRepeatModeChanged(uint8_t) override { return DAX_OK; }
  VelmoraError OnEAPSessionActivity(const EAPSessionActivity&) override { return DAX_OK; }
  VelmoraError OnEAPSessionActivity(const EAPSessionActivity&, DaxArray<uint8_t>&) override { return DAX_OK; }
  VelmoraError OnNowPlayingTrackIndex(uint32_t, uint32_t*) override { return DAX_OK; }
  VelmoraError OnNowPlayingCoverArt(DaxArray<uint8_t>*, int32_t) override { return DAX_OK; }
  VelmoraError OnNowPlayingPlaylistChanged() override { return DAX_OK; }
  VelmoraError OnDatabaseChanged() override { return DAX_OK; }
  std::atomic<bool> failed{false};
};

/// The engine's owner for tests: records the link failures it hears of and
/// the cover art handed to it (whether there was data, and the id).
class RecordingEngineOwner : public NullIAP1Owner {
 public:
  VelmoraError OnDeviceError(VelmoraError error) override {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(error);
    return DAX_OK;
  }
  VelmoraError OnNowPlayingCoverArt(DaxArray<uint8_t>* data, int32_t tid) override {
    std::lock_guard<std::mutex> lock(mutex);
    art.push_back({data != nullptr, tid});
    return DAX_OK;
  }
  std::vector<VelmoraError> Errors() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }

  std::mutex mutex;  ///< guards errors and art
  std::vector<VelmoraError> errors;
  std::vector<std::pair<bool, int32_t>> art;
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_IAP1_LINK_SUPPORT_H
