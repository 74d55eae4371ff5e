/*
 * Holds the process's one scene and carries out the connection and producer calls on it. Each of
 * those calls keeps the scene's mutex for its whole body, so none sees another's half-done change.
 * Opening the connection only sets the flag that the control calls test; the producer calls ignore
 * it, so surfaces can exist before ilm_init and outlast ilm_destroy.
 */
#include "ilm_common.h"

#include "surface_table.h"
#include "test/ilm_host.h"

namespace ilm {

Scene& TheScene() {
  // Built on the first call, which C++11 makes thread-safe, so no caller can meet the scene before
  // its mutex exists.
  static Scene scene;
  return scene;
}

}  // namespace ilm

using ilm::Scene;
using ilm::TheScene;

extern "C" ilmErrorTypes ilm_init(void) {
  Scene& scene = TheScene();
  std::lock_guard<std::mutex> lock(scene.mutex);
  // A flag, not a nesting count: after two ilm_init calls one ilm_destroy closes the connection,
  // and a second returns ILM_FAILED.
  scene.initialized = true;
  ++scene.init_count;
  return ILM_SUCCESS;
}

extern "C" ilmErrorTypes ilm_destroy(void) {
  Scene& scene = TheScene();
  std::lock_guard<std::mutex> lock(scene.mutex);
  if (!scene.initialized) return ILM_FAILED;
  scene.initialized = false;
  return ILM_SUCCESS;
}

extern "C" t_ilm_bool ilm_isInitialized(void) {
  Scene& scene = TheScene();
  std::lock_guard<std::mutex> lock(scene.mutex);
  return scene.initialized ? 1 : 0;
}

extern "C" ilmErrorTypes ilm_hostCreateSurface(t_ilm_uint id, t_ilm_uint source_width,
                                               t_ilm_uint source_height, t_ilm_int x, t_ilm_int y,
                                               t_ilm_int width, t_ilm_int height) {
  Scene& scene = TheScene();
  std::lock_guard<std::mutex> lock(scene.mutex);
  // Inserts the surface when the id is new. The fresh value assigned next wipes a replaced
  // surface's pending rectangle, which the next commit would otherwise apply to its successor.
  ilm::Surface& surface = scene.surfaces[id];
  surface = ilm::Surface();
  surface.source_width = source_width;
  surface.source_height = source_height;
  surface.committed = {x, y, width, height};
  return ILM_SUCCESS;
}

extern "C" ilmErrorTypes ilm_hostRemoveSurface(t_ilm_uint id) {
  Scene& scene = TheScene();
  std::lock_guard<std::mutex> lock(scene.mutex);
  return scene.surfaces.erase(id) == 1 ? ILM_SUCCESS : ILM_ERROR_RESOURCE_NOT_FOUND;
}

extern "C" t_ilm_bool ilm_hostHasSurface(t_ilm_uint id) {
  Scene& scene = TheScene();
  std::lock_guard<std::mutex> lock(scene.mutex);
  return scene.surfaces.count(id) == 1 ? 1 : 0;
}

extern "C" t_ilm_uint ilm_hostInitCount(void) {
  Scene& scene = TheScene();
  std::lock_guard<std::mutex> lock(scene.mutex);
  return scene.init_count;
}

extern "C" t_ilm_uint ilm_hostCommitCount(void) {
  Scene& scene = TheScene();
  std::lock_guard<std::mutex> lock(scene.mutex);
  return scene.commit_count;
}

extern "C" void ilm_hostReset(void) {
  Scene& scene = TheScene();
  std::lock_guard<std::mutex> lock(scene.mutex);
  scene.initialized = false;
  scene.init_count = 0;
  scene.commit_count = 0;
  scene.surfaces.clear();
}
