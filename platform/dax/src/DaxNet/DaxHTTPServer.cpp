/*
 * Checks the arguments for adding or removing a path handler and passes them to the one
 * DaxHttpRouter instance, turning a failed allocation into an error code.
 */
#include "DaxHTTPServer.h"

#include "DaxHttpRouter.h"

VelmoraError DaxHTTPServer::AppendHTTPClientHandler(const char* root, void* context, DaxHTTPClientCallback callback,
                                                    uint32_t match_mode) {
  // Paths must start with '/', and modes above DAX_HTTP_MATCH_PREFIX are refused.
  if (!root || root[0] != '/' || !callback || match_mode > DAX_HTTP_MATCH_PREFIX) return DAXERR_INVALID_ARG;
  try {
    return DaxHttpRouter::Instance().AddHandler(root, context, callback, match_mode);
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
}

VelmoraError DaxHTTPServer::RemoveHTTPClientHandler(const char* root) {
  if (!root) return DAXERR_INVALID_ARG;
  try {
    return DaxHttpRouter::Instance().RemoveHandler(root);
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
}
