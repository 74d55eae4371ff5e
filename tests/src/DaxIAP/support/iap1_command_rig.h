#ifndef DAX_IAP_TEST_IAP1_COMMAND_RIG_H
#define DAX_IAP_TEST_IAP1_COMMAND_RIG_H

// The iAP1 engine over a scripted transport, for the tests of its commands:
// a device script answers each request the engine writes (by command, in
// turn), the engine counts what the answer handlers tell it (track-change
// detector, play-status refreshes) and the log is captured.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "DaxIAP1.h"
#include "DaxMetaNames.h"
#include "eventually.h"
#include "iap1_link_support.h"
#include "iap1_scripted_rig.h"
#include "log_capture.h"

namespace dax_iap_test {

/// The engine with its answer-handler entries counted.
class CountingIAP1Engine : public DaxIAP1 {
 public:
  void ArmTrackChange() override {
    ++arms;
    DaxIAP1::ArmTrackChange();
  }
  void MarkTrackChangeTime() override {
    ++marks;
    DaxIAP1::MarkTrackChangeTime();
  }
  VelmoraError RefreshPlayStatus() override {
    ++refreshes;
    return DaxIAP1::RefreshPlayStatus();
  }
  VelmoraError UpdatePlayStatus(const DaxIAPPlayStatus& record, bool force) override {
    ++updates;
    if (force) ++forced_updates;
    return DaxIAP1::UpdatePlayStatus(record, force);
  }
  std::atomic<int> arms{0};
  std::atomic<int> marks{0};
  std::atomic<int> refreshes{0};
  std::atomic<int> updates{0};
  std::atomic<int> forced_updates{0};
};

/// One answer of the script: lingo, command and payload (the request's
/// transaction id is added).
struct IAP1Answer {
  uint32_t lingo;
  uint32_t command;
  Bytes payload;
};

/// An acknowledgement of the request's lingo with status for command.
inline IAP1Answer IAP1Ack(uint32_t lingo, uint32_t command, uint8_t status) {
  switch (lingo) {
    case 0x04:
      return {0x04, 0x0001, {status, static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command)}};
    case 0x03:
      return {0x03, 0x00, {status, static_cast<uint8_t>(command)}};
    case 0x0E:
      return {0x0E, 0x80, {status, static_cast<uint8_t>(command)}};
    case 0x0A:
      return {0x0A, 0x01, {status, static_cast<uint8_t>(command)}};
    default:
      return {0x00, 0x02, {status, static_cast<uint8_t>(command)}};
  }
}

class IAP1CommandRig : public ::testing::Test, public IAP1ScriptedRig {
 protected:
  static void SetUpTestSuite() { std::thread([] {}).join(); }
  void SetUp() override {
    // A joined thread may still show in /proc for a moment: the previous
    // test's last one is gone before this one counts.
    int settled = ThreadCount();
    Eventually([&] { return (settled = ThreadCount()) <= threads_at_start; });
    threads_at_start = settled;
    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
    params.SetPool(pool);
    // A request the script leaves unanswered ends with 24 instead of
    // waiting for ever.
    pool->AddUint32(DAXMETANAME_IAP_COMMAND_TIMEOUT, 0, 3000);
    // The device's answers may change while the link's send thread asks
    // for one: the function is swapped and read under a mutex.
    wire->reply = [this](const Bytes& packet, int n) {
      std::function<std::vector<Bytes>(const Bytes&, int)> answer;
      {
        std::lock_guard<std::mutex> lock(reply_mutex);
        answer = reply_now;
      }
      return answer ? answer(packet, n) : std::vector<Bytes>{};
    };
    SetReply([this](const Bytes& packet, int) { return Reply(packet); });
  }
  void TearDown() override {
    if (transport_made) transport.Abort();
    // The link's threads call the engine's virtual entries: they end
    // before the counting engine's part is destroyed.
    if (engine) engine->Delete();
    engine.reset();
    transport.Delete();
    pool->Release();
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads_at_start; })) << ThreadCount();
  }
  /// Starts the engine on a USB device with product id product.
  VelmoraError Start(uint16_t product = 0x1234) {
    wire->params[CTLI_PARAM_DEVICE_PID] = Bytes{static_cast<uint8_t>(product), static_cast<uint8_t>(product >> 8)};
    EXPECT_EQ(transport.Create(&create_params, nullptr), DAX_OK);
    transport_made = true;
    engine.reset(new CountingIAP1Engine());
    return engine->Create(params, DaxIAPComponents{&transport, audio_reader, nullptr}, options, engine_owner);
  }
  /// How the device answers from now on.
  void SetReply(std::function<std::vector<Bytes>(const Bytes&, int)> reply) {
    std::lock_guard<std::mutex> lock(reply_mutex);
    reply_now = std::move(reply);
  }
  std::function<std::vector<Bytes>(const Bytes&, int)> CurrentReply() {
    std::lock_guard<std::mutex> lock(reply_mutex);
    return reply_now;
  }
  /// Queues the answers the device gives to the next requests of command
  /// (in turn); a request without queued answers goes unanswered.
  void Script(uint32_t lingo, uint32_t command, std::vector<IAP1Answer> answers) {
    std::lock_guard<std::mutex> lock(script_mutex);
    for (IAP1Answer& a : answers) script[{lingo, command}].push_back({std::move(a)});
  }
  /// Queues several answer packets that all answer the next request.
  void Burst(uint32_t lingo, uint32_t command, std::vector<IAP1Answer> answers) {
    std::lock_guard<std::mutex> lock(script_mutex);
    script[{lingo, command}].push_back(std::move(answers));
  }
  /// Payloads of the requests of one command, in order.
  std::vector<Bytes> PayloadsOf(uint32_t lingo, uint32_t command) {
    std::vector<Bytes> out;
    for (const IAP1Seen& s : Written())
      if (s.lingo == lingo && s.command == command) out.push_back(s.payload);
    return out;
  }

  IDaxPool* pool = nullptr;
  DaxIAPOpenParameters params;
  bool transport_made = false;
  NullIAP1Owner owner;
  /// What Start lends the engine besides the transport (a test may set
  /// them before Start).
  IDaxIAP1Owner* engine_owner = &owner;
  DaxIAPAudioReader* audio_reader = nullptr;
  IDaxOptions* options = nullptr;
  std::unique_ptr<CountingIAP1Engine> engine;

 private:
  std::vector<Bytes> Reply(const Bytes& packet) {
    IAP1Seen seen = IAP1Parse(packet, true);
    std::lock_guard<std::mutex> lock(script_mutex);
    auto it = script.find({seen.lingo, seen.command});
    if (it == script.end() || it->second.empty()) return {};
    std::vector<Bytes> out;
    for (const IAP1Answer& a : it->second.front()) out.push_back(IAP1Packet(a.lingo, a.command, seen.tid, a.payload));
    it->second.pop_front();
    return out;
  }
  std::mutex script_mutex;
  std::mutex reply_mutex;
  std::function<std::vector<Bytes>(const Bytes&, int)> reply_now;
  std::map<std::pair<uint32_t, uint32_t>, std::deque<std::vector<IAP1Answer>>> script;
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_IAP1_COMMAND_RIG_H
