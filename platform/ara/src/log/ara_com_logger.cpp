/*
 * Ties an instance to the shared logger of its context id and builds a prefix like "[1234: name]"
 * once, at construction.
 */
#include "ara_common/logging/ara_com_logger.h"

#include <unistd.h>

namespace ara_common {
namespace logging {

AraComLogger::AraComLogger(const std::string& ctx_id, const std::string& ctx_description, const std::string& name)
    : logger_(&ara::log::CreateLogger(ctx_id, ctx_description)),
      prefix_("[" + std::to_string(::getpid()) + ": " + name + "]") {}

}  // namespace logging
}  // namespace ara_common
