// What every URL the engine's HTTP client decodes must come to, checked by
// the fuzz targets of the URLs that reach it: a numeric address and a port,
// a path starting with "/", and no blank, control byte or user information
// that could start another header line or reach a resolver.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DaxHTTPConnectionTracker.h"

inline void FailDecodedUrlCheck(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

inline void CheckDecodedUrl(const DaxSocketAddress& address, const DaxString& host, const DaxString& path) {
  if (address.port == 0) FailDecodedUrlCheck("port 0");
  if (!memchr(address.host, '\0', sizeof(address.host)) || !address.host[0]) FailDecodedUrlCheck("no address");
  for (const char* p = address.host; *p; ++p)
    if (!strchr("0123456789abcdefABCDEF.:%", *p)) FailDecodedUrlCheck("the address is no literal");
  if (path.c_str()[0] != '/') FailDecodedUrlCheck("the path does not start with /");
  for (const char* text : {host.c_str(), path.c_str()})
    for (const char* p = text; *p; ++p)
      if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f) FailDecodedUrlCheck("a blank or control byte got through");
  if (strchr(host.c_str(), '@')) FailDecodedUrlCheck("user information got through");
}
