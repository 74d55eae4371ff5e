// What the device-operations tests share: their fixture over recording
// protocol devices, the shapes of the operations table's rows and the
// table itself (dax_iap_device_operations_table.cpp, compiled on its own:
// its hundred and twelve rows are most of the compile time).
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/dax_iap_test_client.h"
#include "device_fixture.h"
#include "eventually.h"
#include "log_capture.h"
#include "recording_track.h"

namespace dax_iap_operations_test {

using dax_iap_test::Completion;
using dax_iap_test::DeviceFixture;
using dax_iap_test::FormatCall;
using dax_iap_test::Hex;
using dax_iap_test::LogCapture;
using dax_iap_test::RecordingClient;
using dax_iap_test::RecordingTrack;

inline constexpr char kEcho[] = "FF550200EE10";
inline constexpr char kAck4[] = "FF5504000204EE08";

/// A response that counts its completions.
class CountingResponse final : public DaxIAPResponse {
 public:
  void OperationResult(VelmoraError result) override {
    last = result;
    ++count;
  }
  void SetData(const void*, size_t) override {}
  bool IsActive() override { return true; }
  std::atomic<int> count{0};
  std::atomic<VelmoraError> last{-1};
};

/// Distinct addresses standing in for records the recording devices only
/// pass on (never read).
template <class T>
T* Fake(int n) {
  static char storage[64];
  return reinterpret_cast<T*>(storage + n);
}

/// The four states every row runs in.
enum State { kIdle, kOpening, kIAP1, kIAP2, kStates };
inline constexpr const char* kStateNames[] = {"idle", "opening (iAP2)", "iAP1 open", "iAP2 open"};

/// What a row gives in one state: the result (or the response's code) and
/// the call the protocol device received ("" none; a trailing '*' matches
/// the rest).
struct Expect {
  VelmoraError result;
  std::string call;
};

/// Marks a row whose operation completes a response instead of returning.
inline constexpr VelmoraError kCompletes = -1;

struct Row {
  const char* name;
  std::function<VelmoraError(IDaxIAPDevice&, const DaxIAPResponseRef&)> call;
  Expect expect[kStates];
};

inline std::string I1(const std::string& call) { return "iAP1 " + call; }
inline std::string I2(const std::string& call) { return "iAP2 " + call; }

typedef std::function<VelmoraError(IDaxIAPDevice&, const DaxIAPResponseRef&)> Call;

// Row shapes of the table, by status requirement and protocol columns.
inline Row OpenBoth(const char* name, Call call, const std::string& on1, const std::string& on2) {
  return {name, call, {{30, ""}, {30, ""}, {0, I1(on1)}, {0, I2(on2)}}};
}
inline Row OpenIAP2(const char* name, Call call, const std::string& on2) {
  return {name, call, {{30, ""}, {30, ""}, {162, ""}, {0, I2(on2)}}};
}
inline Row EarlyIAP2(const char* name, Call call, const std::string& on2) {
  return {name, call, {{30, ""}, {0, I2(on2)}, {162, ""}, {0, I2(on2)}}};
}
inline Row EarlyBoth(const char* name, Call call, const std::string& on1, const std::string& on2) {
  return {name, call, {{30, ""}, {0, I2(on2)}, {0, I1(on1)}, {0, I2(on2)}}};
}

class DeviceOperationsTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&client), DAX_OK);
  }
  void TearDown() override {
    client.reset();
    DeviceFixture::TearDown();
  }

  /// The client's parameters: communications and media-library access.
  void FillClient(DaxIAPOpenParameters* params) {
    if (with_eap) params->eap_announce = DaxSharedRef<IDaxIAPEAPAnnounce>(client);
    if (with_communications) params->communications = DaxSharedRef<IDaxIAPCommunications>(client);
    params->app_discovery = DaxSharedRef<IDaxIAPAppDiscovery>(client);
    params->route_guidance = DaxSharedRef<IDaxIAPRouteGuidance>(client);
    params->media_library_access = DaxSharedRef<IDaxIAPMediaLibraryAccess>(client);
  }
  /// Opens device as connector with the client's callbacks; the Apple
  /// device answers the probe with reply.
  VelmoraError Open(DaxIAPDevice* device, const char* reply, Completion* completion) {
    ReplyToProbes({Hex(reply)});
    DaxIAPOpenParameters params;
    params.connector = 1;
    params.max_probe_attempts = 3;
    FillClient(&params);
    return device->OpenIAP(params, completion, nullptr);
  }
  /// A new device opened as connector (null on failure, reported).
  DaxIAPDevice* Opened(const char* reply) {
    DaxIAPDevice* device = MakeDevice();
    if (!device) return nullptr;
    opened = std::make_unique<Completion>();
    VelmoraError err = Open(device, reply, opened.get());
    EXPECT_EQ(err, DAX_OK) << "open";
    if (err) {
      Let(device);
      return nullptr;
    }
    return device;
  }
  /// Closes and lets go a device of Opened.
  void Done(DaxIAPDevice* device) {
    Close(device, opened.get());
    Let(device);
  }
  void Close(DaxIAPDevice* device, Completion* completion) {
    DaxIAPOpenParameters params;
    params.connector = 1;
    FillClient(&params);
    EXPECT_EQ(device->CloseIAP(params, completion, nullptr), DAX_OK);
  }
  /// Closes as a second, non-connector client holding the same callbacks
  /// (the connection stays; the client's updates are stopped).
  void CloseClient(DaxIAPDevice* device) {
    Completion completion;
    DaxIAPOpenParameters params;
    FillClient(&params);
    EXPECT_EQ(device->CloseIAP(params, &completion, nullptr), DAX_OK);
  }

  /// The calls recorded since mark, without the connection's own.
  std::vector<std::string> CallsSince(size_t mark) {
    std::vector<std::string> all = script.Calls();
    return std::vector<std::string>(all.begin() + std::min(mark, all.size()), all.end());
  }

  /// Runs every row on device in state, checking result, completion count
  /// and the forwarded call.
  void RunRows(const std::vector<Row>& rows, IDaxIAPDevice& device, State state) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " / " + kStateNames[state]);
      DaxSharedRef<CountingResponse> counting;
      ASSERT_EQ(DaxSharedRef<CountingResponse>::Make(&counting), DAX_OK);
      DaxIAPResponseRef response(counting);
      size_t mark = script.Calls().size();
      VelmoraError result = row.call(device, response);
      const Expect& e = row.expect[state];
      if (result == kCompletes) {
        EXPECT_EQ(counting->count.load(), 1) << "completed exactly once";
        EXPECT_EQ(counting->last.load(), e.result);
      } else {
        EXPECT_EQ(result, e.result);
        EXPECT_EQ(counting->count.load(), 0);
      }
      std::vector<std::string> calls = CallsSince(mark);
      if (e.call.empty()) {
        EXPECT_TRUE(calls.empty()) << "forwarded " << (calls.empty() ? "" : calls[0]);
      } else if (e.call.back() == '*') {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].substr(0, e.call.size() - 1), e.call.substr(0, e.call.size() - 1));
      } else {
        EXPECT_EQ(calls, std::vector<std::string>{e.call});
      }
    }
  }

  /// Calls of the client that contain text.
  size_t ClientCalls(const std::string& text) {
    size_t n = 0;
    for (const std::string& c : client->Calls())
      if (c.find(text) != std::string::npos) ++n;
    return n;
  }
  /// Hands a session record to the device as its protocol device would.
  VelmoraError Inject(uint32_t type, uint16_t session, uint8_t protocol, uint16_t transaction,
                      const std::string& bytes = "") {
    EAPSessionActivity record = {type, session, protocol, transaction};
    DaxArray<uint8_t> packet(1);
    packet.append(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    return script.eap_sink->OnEAPSessionActivity(record, packet);
  }

  DaxSharedRef<RecordingClient> client;
  std::unique_ptr<Completion> opened;
  bool with_eap = false;
  bool with_communications = true;
};

// Arguments of the table's calls.
inline constexpr char kUrl[] = "iap://1-1/music";
inline constexpr char kUid[] = "library-1";
inline IDaxPool* g_listing = nullptr;
inline constexpr uint8_t kBytes[] = {1, 2, 3};
inline constexpr uint16_t kIdentifiers[] = {7, 9};

/// Where the table's calls write their outputs. Threads running the table
/// at once each need their own: the outputs' addresses are part of the
/// recorded calls, and two writers of one output would race.
struct TableOutputs {
  uint8_t buffer[16] = {};
  int64_t sent = 0;
  uint64_t received = 0;
  uint32_t type = 0;
  uint8_t version = 0;
  int32_t value = 0;
  DaxArray<uint8_t> data{1};
};

/// The table: every device operation but the open, the close and the
/// triggers, with what it gives in each state. Without outputs every table
/// shares one set.
std::vector<Row> Table(const DaxSharedRef<RecordingClient>& client, TableOutputs* outputs = nullptr);

}  // namespace dax_iap_operations_test
