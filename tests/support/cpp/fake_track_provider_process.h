#ifndef HEADUNIT_TEST_FAKE_TRACK_PROVIDER_PROCESS_H
#define HEADUNIT_TEST_FAKE_TRACK_PROVIDER_PROCESS_H

// tools/fake_track_provider/fake_track_provider.py as a process of a C++
// test: a track provider's SOAP service on a free port of 127.0.0.1,
// answering from a playlist the test writes, taking commands on a pipe and
// logging every request as a JSON line the test reads back (Poco::JSON).
//
//   FakeTrackProvider provider({"t1 t1 http://o/t1 online,60 1", ...}, {"--fault", "status500"});
//   provider.CallbackUrl();  provider.Command("fault none");  provider.Requests();

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_time_scale.h"

extern char** environ;

class FakeTrackProvider {
 public:
  /// One request as the provider logged it.
  struct Request {
    std::string requestLine;
    std::vector<std::pair<std::string, std::string>> headers;  ///< in arrival order
    std::string action;
    std::string body;
    Poco::JSON::Object::Ptr values;
    std::string Value(const std::string& name) const {
      return values && values->has(name) ? values->getValue<std::string>(name) : std::string("<absent>");
    }
  };

  explicit FakeTrackProvider(const std::vector<std::string>& playlist, const std::vector<std::string>& options = {}) {
    char pattern[] = "/tmp/fake_track_provider_XXXXXX";
    m_dir = mkdtemp(pattern) ? pattern : "/tmp";
    m_log = m_dir + "/requests.jsonl";
    m_output = m_dir + "/output.txt";
    {
      std::ofstream list(m_dir + "/playlist");
      for (const std::string& line : playlist) list << line << "\n";
    }
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(HEADUNIT_SOURCE_DIR) + "/tools/fake_track_provider/fake_track_provider.py",
                                     "--port", "0", "--playlist", m_dir + "/playlist", "--log", m_log,
                                     "--exit-with-parent"};
    args.insert(args.end(), options.begin(), options.end());
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    int out = open(m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out);
    m_commands = in[1];
    // "listening <port>", bounded.
    const int tries = static_cast<int>(1000 * headunit_test::TimeScale());
    for (int i = 0; i < tries && m_port == 0; ++i) {
      std::string first = OutputLines().empty() ? "" : OutputLines()[0];
      if (first.rfind("listening ", 0) == 0) m_port = atoi(first.c_str() + 10);
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~FakeTrackProvider() {
    if (m_commands >= 0) close(m_commands);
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
  std::string CallbackUrl() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/trackqueue"; }
  /// Types a command line ("fault status500", "at t1").
  void Command(const std::string& line) {
    std::string text = line + "\n";
    if (write(m_commands, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    }
  }
  /// The complete lines the provider printed so far.
  std::vector<std::string> OutputLines() const { return CompleteLines(m_output); }
  /// The requests logged so far, in arrival order (a line still being
  /// written is left for the next call).
  std::vector<Request> Requests() const {
    std::vector<Request> requests;
    for (const std::string& line : CompleteLines(m_log)) {
      Poco::JSON::Parser parser;
      Poco::JSON::Object::Ptr entry = parser.parse(line).extract<Poco::JSON::Object::Ptr>();
      Request r;
      r.requestLine = entry->getValue<std::string>("request_line");
      Poco::JSON::Array::Ptr headers = entry->getArray("headers");
      for (size_t i = 0; i < headers->size(); ++i) {
        Poco::JSON::Array::Ptr pair = headers->getArray(static_cast<unsigned>(i));
        r.headers.emplace_back(pair->getElement<std::string>(0), pair->getElement<std::string>(1));
      }
      r.action = entry->isNull("action") ? "" : entry->getValue<std::string>("action");
      r.body = entry->getValue<std::string>("body");
      r.values = entry->getObject("values");
      requests.push_back(r);
    }
    return requests;
  }

 private:
  static std::vector<std::string> CompleteLines(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
      if (end > start) lines.push_back(all.substr(start, end - start));
    return lines;
  }

  std::string m_dir, m_log, m_output;
  pid_t m_pid = -1;
  int m_port = 0;
  int m_commands = -1;
};

#endif  // HEADUNIT_TEST_FAKE_TRACK_PROVIDER_PROCESS_H
