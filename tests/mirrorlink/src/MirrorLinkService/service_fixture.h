// A service wired as start-up wires it, in the test process: the scripted
// phone (its record in a fresh folder), the connection-state manager, the
// kernel IPC loop on a broker of its own, and a raw HMI peer that reads what
// the service sends. Trace lines are collected.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <zunder/qd_log.h>

#include "MLCommonDataBus.h"
#include "MLCoreEventCallback.h"
#include "MLCoreManager.h"
#include "MLHMI_Factory.h"
#include "MLNotiListener.h"
#include "MirrorLinkIPCService.h"
#include "MlIPCHOX.h"
#include "kipc_test_peer.h"

namespace ml_test {

struct HmiMessage {
  uint32_t id = 0;
  std::string body;
};

class ServiceFixture : public testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/ml_service_test.XXXXXX";
    dir_ = mkdtemp(dir_template);
    setenv("ML_CORE_RECORD", (dir_ + "/calls.jsonl").c_str(), 1);
    setenv("ML_CORE_CONTROL", (dir_ + "/control.sock").c_str(), 1);
    // The engineering menu's eMMC files go below the test's folder; its
    // shared memory is the test's own (the tests run in a namespace).
    setenv("HEADUNIT_FS_ROOT", dir_.c_str(), 1);
    qd_log_set_threshold(32);
    qd_log_set_sink(&ServiceFixture::Collect, this);
    broker_.reset(new kipc_test::BrokerProcess());
    core_ = new MlCore(listener_);
    manager_ = MLCoreManager::getInstance();
    manager_->setCore(core_);
    manager_->setNoti(core_->getNotificationService(notiListener_));
    manager_->setCDB(new MLCommonDataBus(core_));
    core_->coreStart();
    ipc_ = new MirrorLinkIPCService(MirrorLinkIPCService::kOwnId);
    ipc_->create_service_module(manager_);
    ipc_->run();
    hmi_.reset(new kipc_test::RawPeer(broker_->path(), MlIPCHOX::kHmiProcessId));
    // Sends go on a connection of their own: the reader's connection also
    // carries the service's messages, which a send's result must not meet.
    hmiSender_.reset(new kipc_test::RawPeer(broker_->path(), 0));
    kipc_test::RawPeer pinger(broker_->path(), 0);
    ASSERT_TRUE(pinger.Ping(MirrorLinkIPCService::kOwnId));
  }

  void TearDown() override {
    // The loop stops (packets to the service's own id wake it), the core's
    // threads end; the singletons live to the end of the test process (one
    // process per test).
    std::atomic<bool> joined{false};
    std::thread waker([this, &joined] {
      kipc_test::RawPeer pinger(broker_->path(), 0);
      while (!joined) {
        pinger.Send(0, MirrorLinkIPCService::kOwnId, "stop");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    ipc_->frame::Frame::join();
    joined = true;
    waker.join();
    // The core's threads may still be sending to the HMI.
    ipc_->close_endpoint();
    delete ipc_;
    qd_log_set_sink(nullptr, nullptr);
    std::system(("rm -rf " + dir_).c_str());
  }

  static void Collect(void* self, int level, int, int, const char*, const char* text) {
    auto* fixture = static_cast<ServiceFixture*>(self);
    std::lock_guard<std::mutex> lock(fixture->log_mutex_);
    fixture->log_.push_back(std::to_string(level) + " " + text);
  }

  // Trace lines so far containing `text`.
  int LogCount(const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    int count = 0;
    for (const std::string& line : log_) count += line.find(text) != std::string::npos;
    return count;
  }

  bool WaitLog(const std::string& text, int seconds = 30) {
    for (int i = 0; i < seconds * 200; ++i) {
      if (LogCount(text) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Core calls recorded so far, as their JSON lines without the time.
  std::vector<std::string> Calls() {
    std::ifstream in(dir_ + "/calls.jsonl");
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line.substr(0, line.rfind(",\"ms\":")) + "}");
    return calls;
  }

  // Calls of `op` recorded after index `from`.
  std::vector<std::string> CallsOf(const std::string& op, size_t from = 0) {
    std::vector<std::string> all = Calls(), found;
    std::string prefix = "{\"op\":\"" + op + "\"";
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].compare(0, prefix.size(), prefix) == 0) found.push_back(all[i]);
    }
    return found;
  }

  // The next message to the HMI within `ms`; id 0 when none came.
  HmiMessage NextHmi(int ms = 2000) {
    kipc_test::Packet packet;
    HmiMessage message;
    if (!hmi_->Receive(&packet, ms) || packet.payload.size() < 4) return message;
    message.id = static_cast<uint32_t>(kipc_test::GetLe(reinterpret_cast<const unsigned char*>(packet.payload.data()), 4));
    message.body = packet.payload.substr(4);
    return message;
  }

  // The ids of the messages the HMI receives until `ms` pass without one.
  std::vector<uint32_t> HmiIds(int ms = 300) {
    std::vector<uint32_t> ids;
    for (HmiMessage m = NextHmi(ms); m.id != 0; m = NextHmi(ms)) ids.push_back(m.id);
    return ids;
  }

  // Sends a message as the HMI and waits until the loop handled it.
  void FromHmi(uint32_t id, const std::string& body) {
    std::string payload(4, '\0');
    for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>(id >> (8 * i));
    payload += body;
    ASSERT_EQ(hmiSender_->Send(MlIPCHOX::kHmiProcessId, MirrorLinkIPCService::kOwnId, payload), 1);
  }

  // Waits until the loop handled everything sent before (a marker message
  // is handled after them).
  void Settle() {
    int before = LogCount("E_AVAILABLE_KEYS");
    FromHmi(13, "");
    for (int i = 0; i < 1000 && LogCount("E_AVAILABLE_KEYS") == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  static std::string U32(uint32_t value) {
    std::string text(4, '\0');
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char>(value >> (8 * i));
    return text;
  }

  // Sets the phone's applications: (id, certification flags, resource status).
  void SetApps(const std::vector<std::tuple<std::string, unsigned, int>>& apps) {
    std::string json = "{\"phone\":{\"apps\":[";
    for (size_t i = 0; i < apps.size(); ++i) {
      if (i > 0) json += ",";
      json += "{\"id\":\"" + std::get<0>(apps[i]) + "\",\"name\":\"A\",\"icon\":\"\",\"certFlags\":" +
              std::to_string(std::get<1>(apps[i])) + ",\"resourceStatus\":" + std::to_string(std::get<2>(apps[i])) +
              "}";
    }
    json += "]}}";
    Control(json);
    manager_->refreshApplist();
  }

  // One line on the core's control socket.
  std::string Control(const std::string& line) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/control.sock", dir_.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return "";
    }
    std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
    std::string answer;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
    close(fd);
    return answer;
  }

  std::string dir_;
  std::unique_ptr<kipc_test::BrokerProcess> broker_;
  // The core may call its listeners until the process ends: never deleted.
  MLCoreEventCallback* listener_ = new MLCoreEventCallback();
  MLNotiListener* notiListener_ = new MLNotiListener();
  MlCore* core_ = nullptr;
  MLCoreManager* manager_ = nullptr;
  MirrorLinkIPCService* ipc_ = nullptr;
  std::unique_ptr<kipc_test::RawPeer> hmi_;
  std::unique_ptr<kipc_test::RawPeer> hmiSender_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace ml_test
