// Trace clock of the web engine.
#ifndef CEF_INCLUDE_CEF_TRACE_H_
#define CEF_INCLUDE_CEF_TRACE_H_

#include "include/base/cef_basictypes.h"
#include "include/internal/cef_export.h"

// Microseconds on the system trace clock (the monotonic clock): suited to
// measuring intervals and ordering events, not to telling the date. Any thread.
CEF_EXPORT int64 CefNowFromSystemTraceTime();

#endif  // CEF_INCLUDE_CEF_TRACE_H_
