/*
 * Starts a Python HTTP origin as a child and holds it for the object's lifetime. The constructor
 * blocks until the child prints its port on a pipe, so a test should check ready() before building
 * a Url(). Requests travel back through a log file, not the pipe, and are reread on each call. The
 * destructor kills the child and then removes the directory holding the log.
 */
#ifndef HEADUNIT_TEST_CLOUDCACHE_ORIGIN_PROCESS_H
#define HEADUNIT_TEST_CLOUDCACHE_ORIGIN_PROCESS_H

// tools/cloudcache_origin/origin.py as a process of a C++ test: serves a
// folder on a free port of 127.0.0.1, logs its requests as JSON lines into a
// file the test reads.
//
//   CloudcacheOrigin origin(folder, {"/t1.mp3=cut:300000"});
//   origin.Url("/t1.mp3");  origin.Requests();

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

class CloudcacheOrigin {
 public:
  CloudcacheOrigin(const std::string& root, const std::vector<std::string>& faults = {}) {
    char pattern[] = "/tmp/cloudcache_origin_XXXXXX";
    m_dir = mkdtemp(pattern) ? pattern : "/tmp";
    m_log = m_dir + "/requests.jsonl";
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(HEADUNIT_SOURCE_DIR) + "/tools/cloudcache_origin/origin.py",
                                     "--root", root, "--port", "0", "--log", m_log, "--exit-with-parent"};
    for (const std::string& f : faults) args.insert(args.end(), {"--fault", f});
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 1 loses close-on-exec, so the child keeps just its stdout; both
    // original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    // These pointers reach into the strings of args, which must not change until the spawn
    // returns.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a child that exits early gives end of file and ends the
    // loop below at once.
    close(out[1]);
    // "listening on <port>", bounded.
    std::string line;
    struct pollfd p = {out[0], POLLIN, 0};
    // The 5 s limit applies to each wait, not to the whole loop.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 5000) > 0) {
      char c[64];
      ssize_t n = read(out[0], c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<size_t>(n));
    }
    close(out[0]);
    // The prefix is 13 characters long: "listening on 8123" gives 8123. Without it the port stays
    // 0 and ready() is false.
    if (line.rfind("listening on ", 0) == 0) m_port = atoi(line.c_str() + 13);
  }
  ~CloudcacheOrigin() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    std::string command = "rm -rf '" + m_dir + "'";
    if (system(command.c_str()) != 0) {
    }
  }
  bool ready() const { return m_port > 0; }
  int port() const { return m_port; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
  /// The request lines logged so far.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::ifstream in(m_log);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) lines.push_back(line);
    return lines;
  }

 private:
  std::string m_dir;
  std::string m_log;
  pid_t m_pid = -1;
  int m_port = 0;
};

#endif
