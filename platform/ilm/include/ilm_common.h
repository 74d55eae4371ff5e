// ILM connection (libilmCommon): init before use, destroy at the end. Surfaces
// are created by their producers (the media engine's video output, the
// browser's host) through "test/ilm_host.h"'s calls.
#ifndef ILM_COMMON_H
#define ILM_COMMON_H

#include "ilm_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opens the connection to the layer manager. Every call succeeds here.
ilmErrorTypes ilm_init(void);
// Closes it; control calls fail again until the next ilm_init.
ilmErrorTypes ilm_destroy(void);
// Whether the connection is open.
t_ilm_bool ilm_isInitialized(void);

#ifdef __cplusplus
}
#endif

#endif  // ILM_COMMON_H
