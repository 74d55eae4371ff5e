/*
 * Traces a feature call before and after invoking it, and passes the call's own result back to the
 * dispatcher.
 */
#include "DaxIAPCallbackInterface.h"

namespace {

const DaxLogEx::Description kInPlaceLogDescription = {"Velmora/iAP/base/callback/inplace", "DaxIAPInPlaceExecutor",
                                                      0};
const DaxLogEx::Logger s_inplace_log(kInPlaceLogDescription);

}  // namespace

VelmoraError DaxIAPInPlaceExecutor::Execute(const char* name, DaxIAPCallable** call, uint8_t /*wait*/) {
  DAXLOG(s_inplace_log, DaxLogEx::LEVEL_TRACE, "Execute: calling into '%s()'", name);
  // A null pointer or empty slot yields DAX_OK; the call stays in its slot, so the caller still
  // deletes it.
  VelmoraError result = call && *call ? (*call)->Invoke() : DAX_OK;
  DAXLOG(s_inplace_log, DaxLogEx::LEVEL_TRACE, "Execute: returned from '%s()' -> %e", name, result);
  return result;
}
