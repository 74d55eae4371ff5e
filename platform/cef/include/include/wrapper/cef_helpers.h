// Thread assertions for code that must run on a given web-engine thread.
#ifndef CEF_INCLUDE_WRAPPER_CEF_HELPERS_H_
#define CEF_INCLUDE_WRAPPER_CEF_HELPERS_H_

#include "include/base/cef_logging.h"
#include "include/cef_task.h"

// In debug builds, aborts with a FATAL line unless called on the UI thread.
#define CEF_REQUIRE_UI_THREAD() DCHECK(CefCurrentlyOn(TID_UI))

#endif  // CEF_INCLUDE_WRAPPER_CEF_HELPERS_H_
