// The layer manager's scene in this process: every surface with its source
// size, its committed and its pending on-screen rectangle. Shared by
// libilmCommon (which owns it) and libilmControl.
#ifndef ILM_SRC_SURFACE_TABLE_H
#define ILM_SRC_SURFACE_TABLE_H

#include <map>
#include <mutex>

#include "ilm_types.h"

namespace ilm {

struct Rectangle {
  t_ilm_int x = 0, y = 0, width = 0, height = 0;
};

struct Surface {
  t_ilm_uint source_width = 0;
  t_ilm_uint source_height = 0;
  Rectangle committed;
  Rectangle pending;
  bool has_pending = false;
};

struct Scene {
  std::mutex mutex;  // guards everything below
  bool initialized = false;
  t_ilm_uint init_count = 0;
  t_ilm_uint commit_count = 0;
  std::map<t_ilm_uint, Surface> surfaces;
};

// The process's one scene.
__attribute__((visibility("default"))) Scene& TheScene();

}  // namespace ilm

#endif  // ILM_SRC_SURFACE_TABLE_H
