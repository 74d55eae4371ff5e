/*
 * Prefixes a path with HEADUNIT_FS_ROOT, so root "/work//" turns "/tmp/x" into "/work/tmp/x" and
 * root "/" changes nothing.
 */
#include <shm/fs_root.h>

#include <cstdlib>

namespace shm {

std::string fs_path(const std::string& path) {
  const char* root = std::getenv("HEADUNIT_FS_ROOT");
  if (root == nullptr || *root == '\0') return path;
  std::string prefix(root);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + path;
}

}  // namespace shm
