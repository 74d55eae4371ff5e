// Test helpers on the kernel IPC broker: kipc_broker as a child process on a
// socket of its own, and a raw broker peer that sends and receives packets in
// the broker's framing, as docs/kernel-ipc.md gives it.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kipc_test {

inline void PutLe(unsigned char* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline uint64_t GetLe(const unsigned char* in, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

// kipc_broker on a fresh socket path, exported as KIPC_BROKER_SOCKET for the
// device calls of this process. Stopped (SIGTERM) by the destructor.
class BrokerProcess {
 public:
  BrokerProcess() {
    char dir_template[] = "/tmp/kipc_test.XXXXXX";
    dir_ = mkdtemp(dir_template);
    path_ = dir_ + "/broker.sock";
    setenv("KIPC_BROKER_SOCKET", path_.c_str(), 1);
    pid_ = fork();
    if (pid_ == 0) {
      execl(KIPC_BROKER_PROGRAM, KIPC_BROKER_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      struct stat info;
      if (stat(path_.c_str(), &info) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The broker must end on SIGTERM, cleanly and in time, whatever it was
  // doing; one that does not fails the test (and is killed) instead of
  // holding it until the test's time-out. A test that stopped it (SIGSTOP)
  // and failed before letting it go on leaves it stopped: it is continued.
  ~BrokerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 1000 && !ended; ++i) {
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!ended) {
        ADD_FAILURE() << "kipc_broker did not end within 10 s of SIGTERM";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "kipc_broker's end on SIGTERM: " << status;
      }
    }
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  // The broker's process: a test may stop it (SIGSTOP) to hold every send
  // waiting for its result.
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  std::string path_;
  pid_t pid_ = -1;
};

struct Packet {
  uint64_t src = 0;
  uint64_t dst = 0;
  std::string payload;
};

// One connection to the broker, reading for `id` (0: sends only).
class RawPeer {
 public:
  RawPeer(const std::string& path, uint64_t id) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) return;
    unsigned char text[8];
    PutLe(text, id, 8);
    ::send(fd_, text, sizeof text, MSG_NOSIGNAL);
    registration_ = ReadResult();
    registered_ = registration_ >= 0;
  }
  ~RawPeer() {
    if (fd_ >= 0) close(fd_);
  }
  bool registered() const { return registered_; }
  // The broker's answer to the registration (0, or a negative errno).
  int registration() const { return registration_; }

  // The broker's answer: negative refused, else the readers reached.
  int Send(uint64_t src, uint64_t dst, const std::string& payload) {
    std::vector<unsigned char> message(24 + payload.size());
    PutLe(message.data(), src, 8);
    PutLe(message.data() + 8, dst, 8);
    PutLe(message.data() + 16, payload.size(), 4);
    std::memcpy(message.data() + 24, payload.data(), payload.size());
    if (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) < 0) return -1000;
    return ReadResult();
  }

  // Sends a ping (source 0) to `dst` until it reached `readers` readers.
  bool Ping(uint64_t dst, int readers = 1, const std::string& payload = "ping") {
    for (int i = 0; i < 2000; ++i) {  // 10 s: a loaded machine starts readers late
      if (Send(0, dst, payload) >= readers) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The next packet within `ms`; false on time-out.
  bool Receive(Packet* packet, int ms = 5000) {
    struct pollfd wait = {fd_, POLLIN, 0};
    if (poll(&wait, 1, ms) <= 0) return false;
    std::vector<unsigned char> message(24 + 27136);
    ssize_t got = recv(fd_, message.data(), message.size(), 0);
    if (got < 24) return false;
    packet->src = GetLe(message.data(), 8);
    packet->dst = GetLe(message.data() + 8, 8);
    packet->payload.assign(reinterpret_cast<char*>(message.data()) + 24, static_cast<size_t>(got) - 24);
    return true;
  }

 private:
  int ReadResult() {
    unsigned char answer[4];
    struct pollfd wait = {fd_, POLLIN, 0};
    if (poll(&wait, 1, 5000) <= 0) return -1000;
    if (recv(fd_, answer, sizeof answer, 0) != 4) return -1000;
    return static_cast<int32_t>(GetLe(answer, 4));
  }

  int fd_ = -1;
  int registration_ = -1000;
  bool registered_ = false;
};

}  // namespace kipc_test
