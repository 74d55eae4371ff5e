// Log line prefix shared by the browser service's classes.
#ifndef HOX_CLIENT_HOX_LOG_H_
#define HOX_CLIENT_HOX_LOG_H_

#include <string>

#include "include/base/cef_logging.h"

namespace hox {

// " [<process id>|<thread id>] <class_name>::<method>": the start of every
// prefixed line the browser service writes through the web engine's logging.
// Callable from any thread.
std::string LogPrefix(const char* class_name, const char* method);

}  // namespace hox

#endif  // HOX_CLIENT_HOX_LOG_H_
