#ifndef HEADUNIT_TEST_DDP_IAP_SERVER_PROCESS_H
#define HEADUNIT_TEST_DDP_IAP_SERVER_PROCESS_H

// tools/ddp_iap_server as a process of a C++ test: on an AF_UNIX socket in a
// private temporary directory (no namespace needed) or on a loopback TCP
// port it picks; its JSON-line events and its commands.
//
//   DDPIAPServerProcess server(DDPIAPServerProcess::kUnix);
//   DaxSocket::DecodeURL(server.Url().c_str(), &address);
//   server.Command("rule SwapCall 162");
//   std::string line = server.WaitEvent("message");
//   DDPIAPServerProcess::Field(line, "request")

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

class DDPIAPServerProcess {
 public:
  enum Where { kUnix, kTcp };

  explicit DDPIAPServerProcess(Where where, const std::vector<std::string>& options = {}) {
    char pattern[] = "/tmp/ddp_iap_server_XXXXXX";
    m_dir = mkdtemp(pattern) ? pattern : "";
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(HEADUNIT_SOURCE_DIR) + "/tools/ddp_iap_server/ddp_iap_server.py"};
    if (where == kUnix) {
      args.insert(args.end(), {"--unix", m_dir + "/ddp.sock"});
    } else {
      args.insert(args.end(), {"--tcp", "0"});
    }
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
    std::string ready = WaitEvent("ready", headunit_test::kStartupSeconds);
    if (ready.empty()) return;
    if (where == kUnix) {
      m_url = "ddpiapdevice://unix:" + Field(ready, "path");
    } else {
      m_url = "ddpiapdevice://127.0.0.1:" + Field(ready, "port");
    }
  }

  ~DDPIAPServerProcess() {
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
    std::string command = "rm -rf '" + m_dir + "'";
    if (!m_dir.empty() && system(command.c_str()) != 0) {
    }
  }
  DDPIAPServerProcess(const DDPIAPServerProcess&) = delete;
  DDPIAPServerProcess& operator=(const DDPIAPServerProcess&) = delete;

  /// The address URL ("" when the server did not start).
  const std::string& Url() const { return m_url; }

  /// The oldest event line called name not waited for yet ("" after
  /// seconds); other events stay for later waits.
  std::string WaitEvent(const std::string& name, int seconds = 30) {
    const std::string tag = "{\"event\": \"" + name + "\"";
    for (size_t i = 0; i < m_backlog.size(); ++i) {
      if (m_backlog[i].compare(0, tag.size(), tag) == 0) {
        std::string line = m_backlog[i];
        m_backlog.erase(m_backlog.begin() + static_cast<long>(i));
        return line;
      }
    }
    auto until = std::chrono::steady_clock::now() + headunit_test::Scaled(std::chrono::seconds(seconds));
    for (;;) {
      size_t newline;
      while ((newline = m_buffer.find('\n')) != std::string::npos) {
        std::string line = m_buffer.substr(0, newline);
        m_buffer.erase(0, newline + 1);
        if (line.compare(0, tag.size(), tag) == 0) return line;
        m_backlog.push_back(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || m_out < 0) return "";
      struct pollfd p = {m_out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(m_out, chunk, sizeof chunk);
      if (n <= 0) return "";
      m_buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  /// Sends a command line and waits until the server carried it out.
  bool Command(const std::string& line) {
    Write(line + "\n");
    return !WaitEvent("done").empty();
  }

  /// The name suffix of a test parameterised by Where ("Unix", "Tcp").
  template <class ParamInfo>
  static std::string WhereName(const ParamInfo& info) {
    return info.param == kUnix ? "Unix" : "Tcp";
  }

  /// text without its spaces: the server prints JSON with spaces after
  /// separators, the tests' tables are written without (none of their
  /// texts holds a space).
  static std::string Compact(const std::string& text) {
    std::string out;
    for (char c : text)
      if (c != ' ') out += c;
    return out;
  }

  /// The text of field key of an event line ("" when absent; strings
  /// without their quotes, other values as they stand).
  static std::string Field(const std::string& line, const std::string& key) {
    size_t at = line.find("\"" + key + "\": ");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    if (line[at] == '"') {
      size_t end = line.find('"', at + 1);
      return line.substr(at + 1, end - at - 1);
    }
    int depth = 0;
    size_t end = at;
    for (; end < line.size(); ++end) {
      char c = line[end];
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') {
        if (depth == 0) break;
        --depth;
      }
      if (c == ',' && depth == 0) break;
    }
    return line.substr(at, end - at);
  }

 private:
  void Write(const std::string& text) {
    if (m_in >= 0 && write(m_in, text.data(), text.size()) < 0) {
    }
  }

  std::string m_dir;
  std::string m_url;
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_buffer;
  std::vector<std::string> m_backlog;
};

#endif  // HEADUNIT_TEST_DDP_IAP_SERVER_PROCESS_H
