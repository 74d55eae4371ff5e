/*
 * Reads surfaces and moves them in two steps: a new rectangle waits in the surface's pending slot
 * until a commit copies it to the committed one. Reads return committed values only. The calls
 * need an open connection and work under the scene's mutex, while the scene file is written after
 * the mutex is released.
 */
#include "ilm_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "surface_table.h"

namespace {

// The caller must hold the scene's mutex, as this walks the live map. Surfaces come out in
// ascending id order, the map's own.
std::string SceneJson(const ilm::Scene& scene) {
  std::string json = "{\"surfaces\":[";
  bool first = true;
  for (const auto& entry : scene.surfaces) {
    const ilm::Surface& s = entry.second;
    // Large enough for the worst case: three numbers of 10 digits and four of 11 characters add 74
    // to about 83 characters of fixed text.
    char item[256];
    std::snprintf(item, sizeof item,
                  "%s{\"id\":%u,\"source\":{\"width\":%u,\"height\":%u},"
                  "\"destination\":{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}}",
                  first ? "" : ",", entry.first, s.source_width, s.source_height, s.committed.x,
                  s.committed.y, s.committed.width, s.committed.height);
    json += item;
    first = false;
  }
  json += "]}\n";
  return json;
}

// Written beside the target and renamed over it, so a reader never sees half
// a scene.
void WriteSceneFile(const std::string& json) {
  const char* path = std::getenv("ILM_SCENE_FILE");
  if (path == nullptr || *path == '\0') return;
  const std::string temporary = std::string(path) + ".tmp";
  // O_TRUNC clears what an interrupted run left behind; with O_NOFOLLOW the open fails if the
  // temporary name is a symbolic link.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t written = 0;
  // write may take only part of the text, so the loop goes on from where it stopped. An error
  // leaves the count short, and then the temporary is removed and the previous scene file stays.
  while (written < json.size()) {
    ssize_t n = ::write(fd, json.data() + written, json.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  if (written == json.size()) {
    std::rename(temporary.c_str(), path);
  } else {
    ::unlink(temporary.c_str());
  }
}

}  // namespace

extern "C" ilmErrorTypes ilm_getPropertiesOfSurface(t_ilm_uint surfaceID,
                                                    struct ilmSurfaceProperties* properties) {
  if (properties == nullptr) return ILM_ERROR_INVALID_ARGUMENTS;
  ilm::Scene& scene = ilm::TheScene();
  std::lock_guard<std::mutex> lock(scene.mutex);
  if (!scene.initialized) return ILM_FAILED;
  auto found = scene.surfaces.find(surfaceID);
  if (found == scene.surfaces.end()) return ILM_ERROR_RESOURCE_NOT_FOUND;
  const ilm::Surface& s = found->second;
  // sourceX, sourceY and frameCounter are not set below, so they read as 0.
  std::memset(properties, 0, sizeof *properties);
  properties->opacity = 1.0f;
  properties->sourceWidth = s.source_width;
  properties->sourceHeight = s.source_height;
  properties->origSourceWidth = s.source_width;
  properties->origSourceHeight = s.source_height;
  properties->visibility = 1;
  properties->destX = s.committed.x;
  properties->destY = s.committed.y;
  properties->destWidth = s.committed.width;
  properties->destHeight = s.committed.height;
  properties->creatorPid = static_cast<t_ilm_uint>(getpid());
  return ILM_SUCCESS;
}

extern "C" ilmErrorTypes ilm_surfaceSetDestinationRectangle(t_ilm_surface surfaceId, t_ilm_int x,
                                                            t_ilm_int y, t_ilm_int width,
                                                            t_ilm_int height) {
  ilm::Scene& scene = ilm::TheScene();
  std::lock_guard<std::mutex> lock(scene.mutex);
  if (!scene.initialized) return ILM_FAILED;
  // Zero sizes pass; only negative ones are refused, before the surface is looked up.
  if (width < 0 || height < 0) return ILM_ERROR_INVALID_ARGUMENTS;
  auto found = scene.surfaces.find(surfaceId);
  if (found == scene.surfaces.end()) return ILM_ERROR_RESOURCE_NOT_FOUND;
  // There is one slot per surface: if x is set to 10 and then to 20 before a commit, only 20 is
  // applied.
  found->second.pending = {x, y, width, height};
  found->second.has_pending = true;
  return ILM_SUCCESS;
}

extern "C" ilmErrorTypes ilm_commitChanges(void) {
  std::string json;
  {
    ilm::Scene& scene = ilm::TheScene();
    std::lock_guard<std::mutex> lock(scene.mutex);
    if (!scene.initialized) return ILM_FAILED;
    for (auto& entry : scene.surfaces) {
      // Surfaces without a pending change keep their rectangle; the commit is counted even when
      // nothing changed.
      if (!entry.second.has_pending) continue;
      entry.second.committed = entry.second.pending;
      entry.second.has_pending = false;
    }
    ++scene.commit_count;
    // Built under the lock so the text matches this commit. The block then ends, so slow file
    // output does not hold up other calls; a failed write does not alter the result.
    json = SceneJson(scene);
  }
  WriteSceneFile(json);
  return ILM_SUCCESS;
}
