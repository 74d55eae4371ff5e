// Trace lines of the server library.
#ifndef HOX_SRC_HOX_LOG_H
#define HOX_SRC_HOX_LOG_H

#include <zunder/qd_log.h>

namespace ZIB {
namespace hox_log {
// Read anew for each trace line, so a later hox_log_id takes effect from the next line on.
int category();
int subcategory();
}  // namespace hox_log
}  // namespace ZIB

// A macro rather than a function, so that file, function and line are those of the caller.
#define HOX_LOG(level, ...)                                                                \
  qd_log_print(__FILE__, __func__, __LINE__, (level), ZIB::hox_log::category(),            \
               ZIB::hox_log::subcategory(), __VA_ARGS__)
#define HOX_DEBUG(...) HOX_LOG(QD_LOG_LEVEL_DETAIL, __VA_ARGS__)
#define HOX_INFO(...) HOX_LOG(QD_LOG_LEVEL_NORMAL, __VA_ARGS__)
#define HOX_ERROR(...) HOX_LOG(QD_LOG_LEVEL_ERROR, __VA_ARGS__)

#endif
