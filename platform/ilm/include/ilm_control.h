// ILM control (libilmControl): read surfaces, place them, commit. Calls fail
// with ILM_FAILED before ilm_init and ILM_ERROR_RESOURCE_NOT_FOUND for a
// surface that does not exist. Changes are pending until ilm_commitChanges;
// after each commit the scene is written as JSON to the file named by the
// environment variable "ILM_SCENE_FILE" (when set):
//   {"surfaces":[{"id":N,"source":{"width":W,"height":H},
//                 "destination":{"x":X,"y":Y,"width":W,"height":H}}, ...]}
// Thread-safe.
#ifndef ILM_CONTROL_H
#define ILM_CONTROL_H

#include "ilm_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// The committed properties of `surfaceID`.
ilmErrorTypes ilm_getPropertiesOfSurface(t_ilm_uint surfaceID,
                                         struct ilmSurfaceProperties* pSurfaceProperties);
// Sets where `surfaceId` goes on the screen, at the next commit.
ilmErrorTypes ilm_surfaceSetDestinationRectangle(t_ilm_surface surfaceId, t_ilm_int x,
                                                 t_ilm_int y, t_ilm_int width, t_ilm_int height);
// Applies every pending change and writes the scene file.
ilmErrorTypes ilm_commitChanges(void);

#ifdef __cplusplus
}
#endif

#endif  // ILM_CONTROL_H
