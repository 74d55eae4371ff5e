// The library's start and end.
#include <hox/hox.h>

#include "HoxLog.h"

#include <Poco/Net/Net.h>

#include <csignal>
#include <pthread.h>

namespace ZIB {
namespace hox_log {
void set(int category, int subcategory);
}  // namespace hox_log
}  // namespace ZIB

void hox_log_id(int category, int subcategory) { ZIB::hox_log::set(category, subcategory); }

int hox_init(int /*argc*/, char** /*argv*/) {
  Poco::Net::initializeNetwork();
  // A peer that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Threads made from now on inherit the mask, so the termination signals
  // reach the thread in waitForTerminationRequest only.
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  HOX_INFO("hox library started");
  return 0;
}

int hox_done(int /*flags*/) {
  HOX_INFO("hox library ended");
  Poco::Net::uninitializeNetwork();
  return 0;
}
