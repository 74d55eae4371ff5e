// CefJSDialogHandler: a handler kind the engine asks the client for; the head
// unit's browsers use the engine's own behaviour, so it has no operations
// here.
#ifndef CEF_INCLUDE_CEF_JSDIALOG_HANDLER_H_
#define CEF_INCLUDE_CEF_JSDIALOG_HANDLER_H_

#include "include/cef_base.h"

class CefJSDialogHandler : public virtual CefBase {};

#endif  // CEF_INCLUDE_CEF_JSDIALOG_HANDLER_H_
