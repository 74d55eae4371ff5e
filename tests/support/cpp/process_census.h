// Threads and open descriptors of this process, for tests that check that
// repeated cycles leave both as they found them.

#ifndef HEADUNIT_TESTS_SUPPORT_PROCESS_CENSUS_H
#define HEADUNIT_TESTS_SUPPORT_PROCESS_CENSUS_H

#include <dirent.h>
#include <fcntl.h>

#include <chrono>
#include <thread>

#include "test_time_scale.h"

/// Open descriptors below 4096.
inline int CensusOpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

/// Entries of /proc/self/task (threads, with "." and "..").
inline int CensusThreads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

/// The thread count once it is at most limit, or after 30 s: a joined
/// thread can stay listed in /proc for a moment after the join.
inline int CensusThreadsSettledTo(int limit) {
  auto until = std::chrono::steady_clock::now() + headunit_test::Scaled(std::chrono::seconds(30));
  int n = CensusThreads();
  while (n > limit && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = CensusThreads();
  }
  return n;
}

#endif  // HEADUNIT_TESTS_SUPPORT_PROCESS_CENSUS_H
