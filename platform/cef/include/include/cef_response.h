// CefResponse: the answer to a resource request.
#ifndef CEF_INCLUDE_CEF_RESPONSE_H_
#define CEF_INCLUDE_CEF_RESPONSE_H_

#include <map>

#include "include/cef_base.h"

class CefResponse : public virtual CefBase {
 public:
  // Header names to values; a name may occur more than once.
  typedef std::multimap<CefString, CefString> HeaderMap;

  // A new, empty and writable response.
  CEF_EXPORT static CefRefPtr<CefResponse> Create();

  // Whether changes are refused: the setters then leave the response as it
  // is.
  virtual bool IsReadOnly() = 0;
  // The HTTP status (0 when the resource came from no server).
  virtual int GetStatus() = 0;
  virtual void SetStatus(int status) = 0;
  virtual CefString GetStatusText() = 0;
  virtual void SetStatusText(const CefString& statusText) = 0;
  virtual CefString GetMimeType() = 0;
  virtual void SetMimeType(const CefString& mimeType) = 0;
  // The value of header `name` (compared without letter case), or empty.
  virtual CefString GetHeader(const CefString& name) = 0;
  // Fills `headerMap` with the response's headers.
  virtual void GetHeaderMap(HeaderMap& headerMap) = 0;
  // Replaces all the response's headers by `headerMap`.
  virtual void SetHeaderMap(const HeaderMap& headerMap) = 0;
};

#endif  // CEF_INCLUDE_CEF_RESPONSE_H_
