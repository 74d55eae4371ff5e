// Fixed file-system paths of the head unit, moved below HEADUNIT_FS_ROOT when
// that variable is set (a development machine or a test keeps its files in a
// folder of its own); unset or empty, the paths stay as they are.
#pragma once

#include <string>

namespace shm {

// HEADUNIT_FS_ROOT (without a trailing '/') followed by `path`.
std::string fs_path(const std::string& path);

}  // namespace shm
