// Trace lines of the client library.
#ifndef HOXC_SRC_HOXC_LOG_H
#define HOXC_SRC_HOXC_LOG_H

#include <zunder/qd_log.h>

namespace ZIB {
namespace hoxc_log {
int category();
int subcategory();
}  // namespace hoxc_log
}  // namespace ZIB

// Being a macro, this records the file, function and line of the caller. Both identifiers are read
// anew for each trace line, so a later hoxc_log_id() call applies to lines printed after it.
#define HOXC_LOG(level, ...)                                                               \
  qd_log_print(__FILE__, __func__, __LINE__, (level), ZIB::hoxc_log::category(),           \
               ZIB::hoxc_log::subcategory(), __VA_ARGS__)
#define HOXC_DEBUG(...) HOXC_LOG(QD_LOG_LEVEL_DETAIL, __VA_ARGS__)
#define HOXC_INFO(...) HOXC_LOG(QD_LOG_LEVEL_NORMAL, __VA_ARGS__)
#define HOXC_ERROR(...) HOXC_LOG(QD_LOG_LEVEL_ERROR, __VA_ARGS__)

#endif
