/*
 * Builds the log line prefix from the process id, the kernel's thread id and the two names given.
 */
#include "hox/client/hox_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>

namespace hox {

std::string LogPrefix(const char* class_name, const char* method) {
  std::ostringstream line;
  line << " [" << getpid() << "|" << static_cast<long>(syscall(SYS_gettid))
       << "] " << class_name << "::" << method;
  return line.str();
}

}  // namespace hox
