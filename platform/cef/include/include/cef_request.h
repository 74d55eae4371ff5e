// CefRequest: a resource request (address, method, headers) as the engine
// is about to send it. Handlers may change it until it is sent; afterwards
// it is read-only.
#ifndef CEF_INCLUDE_CEF_REQUEST_H_
#define CEF_INCLUDE_CEF_REQUEST_H_

#include <map>

#include "include/cef_base.h"

class CefRequest : public virtual CefBase {
 public:
  // Header names to values; names are compared exactly (letter case
  // included), and a name may occur more than once.
  typedef std::multimap<CefString, CefString> HeaderMap;

  // A new, empty and writable request ("GET").
  CEF_EXPORT static CefRefPtr<CefRequest> Create();

  // Whether changes are refused.
  virtual bool IsReadOnly() = 0;
  virtual CefString GetURL() = 0;
  virtual void SetURL(const CefString& url) = 0;
  virtual CefString GetMethod() = 0;
  virtual void SetMethod(const CefString& method) = 0;
  // Fills `headerMap` with the request's headers.
  virtual void GetHeaderMap(HeaderMap& headerMap) = 0;
  // Replaces all the request's headers by `headerMap`.
  virtual void SetHeaderMap(const HeaderMap& headerMap) = 0;
  // The process-wide unique id of the request (0 for one made by Create).
  virtual uint64 GetIdentifier() = 0;
};

#endif  // CEF_INCLUDE_CEF_REQUEST_H_
