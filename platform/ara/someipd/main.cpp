// someipd_posix [--config <file>] [--print-default-config]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "someip_daemon.h"

namespace {
// Set once Open has succeeded and before the handlers are installed, and cleared after Run because
// the daemon is a local of main; a signal arriving after that finds null and does nothing.
someipd::Daemon* g_daemon = nullptr;
void OnSignal(int) {
  if (g_daemon != nullptr) g_daemon->Stop();
}
}  // namespace

int main(int argc, char** argv) {
  const char* const usage = "usage: someipd_posix [--config <file>] [--print-default-config] [--help]\n";
  // A separate first pass, so --help wins wherever it stands, even behind an argument that the
  // second pass would reject.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      // The usage on standard output and nothing started.
      std::cout << usage;
      return 0;
    }
  }
  std::string config_path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--print-default-config") == 0) {
      std::cout << someipd::DaemonConfig::DefaultText();
      return 0;
    }
    // A trailing --config without a file fails this test and ends in the usage text with status 2;
    // when the option is repeated, the last file counts.
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      config_path = argv[++i];
      continue;
    }
    std::cerr << usage;
    return 2;
  }
  someipd::DaemonConfig config;
  try {
    if (config_path.empty()) {
      config = someipd::DaemonConfig::Default();
    } else {
      std::ifstream in(config_path);
      // Thrown into the catch below, so an unreadable file and a rejected configuration both exit
      // with 2, while a failed Open exits with 1.
      if (!in) throw std::runtime_error("cannot be read");
      std::stringstream text;
      text << in.rdbuf();
      config = someipd::DaemonConfig::Parse(text.str());
    }
  } catch (const std::exception& error) {
    std::cerr << "someipd_posix: configuration " << (config_path.empty() ? "(built-in)" : config_path) << ": "
              << error.what() << "\n";
    return 2;
  }
  someipd::Daemon daemon(config);
  if (!daemon.Open()) return 1;
  g_daemon = &daemon;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // By default SIGPIPE would end the process on a write to a connection its peer has closed;
  // ignored, the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("someipd_posix ready\n");
  // Standard output to a pipe is block-buffered, so without the flush a process waiting for this
  // line might not see it while Run is going.
  std::fflush(stdout);
  daemon.Run();
  g_daemon = nullptr;
  return 0;
}
