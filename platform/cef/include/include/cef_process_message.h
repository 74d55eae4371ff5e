// CefProcessMessage: a named message with a list of values, exchanged
// between the browser process and a render process.
#ifndef CEF_INCLUDE_CEF_PROCESS_MESSAGE_H_
#define CEF_INCLUDE_CEF_PROCESS_MESSAGE_H_

#include "include/cef_base.h"
#include "include/cef_values.h"
#include "include/internal/cef_browser_types.h"

typedef cef_process_id_t CefProcessId;

class CefProcessMessage : public virtual CefBase {
 public:
  // A new message named `name` with an empty argument list.
  CEF_EXPORT static CefRefPtr<CefProcessMessage> Create(const CefString& name);

  // Whether the object can be used (always, here).
  virtual bool IsValid() = 0;
  // A deep copy.
  virtual CefRefPtr<CefProcessMessage> Copy() = 0;
  // The message's name.
  virtual CefString GetName() = 0;
  // The arguments, shared with the message (changes show in it).
  virtual CefRefPtr<CefListValue> GetArgumentList() = 0;
};

#endif  // CEF_INCLUDE_CEF_PROCESS_MESSAGE_H_
