#ifndef DAX_IAP_TEST_FAKE_APPLE_PROCESS_H
#define DAX_IAP_TEST_FAKE_APPLE_PROCESS_H

// The fake Apple device as a child process of a benchmark, on a Wi-Fi port
// of 127.0.0.1: started with its arguments, ready once the port accepts,
// ended (standard input closed, SIGTERM) with the object.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace dax_iap_test {

class FakeAppleProcess {
 public:
  /// script and its arguments after "--transport wifi --wifi-port <port>".
  FakeAppleProcess(const std::string& script, int port, const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {"/usr/bin/python3", script, "--transport", "wifi", "--wifi-port",
                                     std::to_string(port)};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int pipes[2];
    if (pipe(pipes) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipes[0]);
    m_stdin = pipes[1];
    // Until its port listens.
    for (int i = 0; i < 100; ++i) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (up) break;
      usleep(50000);
    }
  }
  ~FakeAppleProcess() {
    if (m_stdin >= 0) close(m_stdin);
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  FakeAppleProcess(const FakeAppleProcess&) = delete;
  FakeAppleProcess& operator=(const FakeAppleProcess&) = delete;

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_FAKE_APPLE_PROCESS_H
