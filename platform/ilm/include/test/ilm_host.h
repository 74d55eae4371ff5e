// The producers' side of the ILM stand-in: surfaces appear when a producer
// shows content (the media engine's video output, the browser's window) and
// disappear with it. Also what tests read back. Thread-safe; none of these
// needs ilm_init.
#ifndef ILM_TEST_ILM_HOST_H
#define ILM_TEST_ILM_HOST_H

#include "ilm_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Creates (or replaces) surface `id` with its source size and a committed
// on-screen rectangle.
ilmErrorTypes ilm_hostCreateSurface(t_ilm_uint id, t_ilm_uint source_width,
                                    t_ilm_uint source_height, t_ilm_int x, t_ilm_int y,
                                    t_ilm_int width, t_ilm_int height);
// Removes surface `id`; ILM_ERROR_RESOURCE_NOT_FOUND when there is none.
ilmErrorTypes ilm_hostRemoveSurface(t_ilm_uint id);
// Whether surface `id` exists.
t_ilm_bool ilm_hostHasSurface(t_ilm_uint id);
// Number of ilm_init calls in this process, and of commits.
t_ilm_uint ilm_hostInitCount(void);
t_ilm_uint ilm_hostCommitCount(void);
// Forgets every surface and count and closes the connection (tests).
void ilm_hostReset(void);

#ifdef __cplusplus
}
#endif

#endif  // ILM_TEST_ILM_HOST_H
