#ifndef HEADUNIT_TEST_FAKE_MTP_PROCESS_H
#define HEADUNIT_TEST_FAKE_MTP_PROCESS_H

// The fake MTP device (tools/fake_mtp_device) as a child process of a test:
// it plugs itself into a fresh USB device folder, takes commands on its
// standard input and reports JSON event lines.
//
//   FakeMtpProcess fake({"--mps", "64", "--storage", "Music=" + dir});
//   options->SetOption("usb.device_dir", fake.UsbDir().c_str());
//   fake.Command("packets 0x81 " + hex);
//   std::string line = fake.WaitEvent("transaction");

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "test_time_scale.h"
#include <vector>

extern char** environ;

class FakeMtpProcess {
 public:
  explicit FakeMtpProcess(const std::vector<std::string>& options, const std::string& port = "1-2") {
    char pattern[] = "/tmp/fake_mtp_XXXXXX";
    m_dir = mkdtemp(pattern) ? pattern : "";
    std::vector<std::string> args = {
        "/usr/bin/python3", std::string(HEADUNIT_SOURCE_DIR) + "/tools/fake_mtp_device/fake_mtp_device.py",
        "--usb-dir",        m_dir,
        "--port",           port};
    args.insert(args.end(), options.begin(), options.end());
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    m_in = to_child[1];
    m_out = from_child[0];
    signal(SIGPIPE, SIG_IGN);
    m_ready = WaitEvent("ready", headunit_test::kStartupSeconds * 1000);
  }
  ~FakeMtpProcess() {
    if (m_in >= 0) {
      Write("quit\n");
      close(m_in);
    }
    if (m_pid > 0) {
      int status = 0;
      // The quit is awaited for 5 s (times the factor), then the fake is killed.
      const int tries = static_cast<int>(500 * headunit_test::TimeScale());
      for (int i = 0; i < tries && waitpid(m_pid, &status, WNOHANG) == 0; ++i) usleep(10000);
      if (waitpid(m_pid, &status, WNOHANG) == 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
      }
    }
    if (m_out >= 0) close(m_out);
    if (!m_dir.empty()) {
      std::string command = "rm -rf '" + m_dir + "'";
      if (system(command.c_str()) != 0) {
      }
    }
  }
  FakeMtpProcess(const FakeMtpProcess&) = delete;
  FakeMtpProcess& operator=(const FakeMtpProcess&) = delete;

  bool Ready() const { return !m_ready.empty(); }
  /// The folder of the device sockets (the option usb.device_dir).
  std::string UsbDir() const { return m_dir; }

  /// The oldest event line called name not waited for yet ("" after
  /// milliseconds); lines of other events stay for later waits.
  std::string WaitEvent(const std::string& name, int milliseconds = 20000) {
    const std::string tag = "\"event\": \"" + name + "\"";
    for (size_t i = 0; i < m_backlog.size(); ++i) {
      if (m_backlog[i].find(tag) != std::string::npos) {
        std::string line = m_backlog[i];
        m_backlog.erase(m_backlog.begin() + static_cast<long>(i));
        return line;
      }
    }
    auto until = std::chrono::steady_clock::now() + headunit_test::Scaled(std::chrono::milliseconds(milliseconds));
    for (;;) {
      size_t newline;
      while ((newline = m_buffer.find('\n')) != std::string::npos) {
        std::string line = m_buffer.substr(0, newline);
        m_buffer.erase(0, newline + 1);
        if (line.find(tag) != std::string::npos) return line;
        m_backlog.push_back(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (m_out < 0) return "";
      // A wait of 0 still takes what the fake has written so far.
      int wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      struct pollfd p = {m_out, POLLIN, 0};
      if (poll(&p, 1, wait) <= 0) {
        if (wait == 0) return "";
        continue;
      }
      char chunk[4096];
      ssize_t n = read(m_out, chunk, sizeof chunk);
      if (n <= 0) return "";
      m_buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  /// Every event line called name that arrived so far (drains them).
  std::vector<std::string> TakeEvents(const std::string& name) {
    std::vector<std::string> out;
    for (std::string line; !(line = WaitEvent(name, 0)).empty();) out.push_back(line);
    return out;
  }

  /// Drops every line reported so far (the fake never waits on a full pipe).
  void Discard() {
    WaitEvent("\x01", 0);
    m_backlog.clear();
  }

  /// Sends a command line and waits until the fake carried it out.
  bool Command(const std::string& line) {
    Write(line + "\n");
    return !WaitEvent("done").empty();
  }
  /// Sends a command line without waiting (for one that waits on the host).
  void Send(const std::string& line) { Write(line + "\n"); }

  /// The text of field key in an event line ("" when absent; strings
  /// without their quotes).
  static std::string Field(const std::string& line, const std::string& key) {
    size_t at = line.find("\"" + key + "\": ");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    if (line[at] == '"') {
      size_t end = line.find('"', at + 1);
      return line.substr(at + 1, end - at - 1);
    }
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
  }

 private:
  void Write(const std::string& text) {
    if (m_in >= 0 && write(m_in, text.data(), text.size()) < 0) {
    }
  }

  std::string m_dir;
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_buffer;
  std::vector<std::string> m_backlog;
  std::string m_ready;
};

#endif  // HEADUNIT_TEST_FAKE_MTP_PROCESS_H
