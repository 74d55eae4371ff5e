// Error codes of error answers.
#ifndef HOX_HOX_ERROR_CODE_H
#define HOX_HOX_ERROR_CODE_H

namespace ZIB {

/// Code of an error answer (HoxResponse::sendErr). The values are HTTP
/// statuses: the answer carries the code both as its HTTP status and as
/// "code" in its body. Other values from 400 to 599 may be passed as
/// E_HOX_ERROR_CODE(n); a value outside that range is sent with HTTP 500.
enum E_HOX_ERROR_CODE : int {
  HOX_ERROR_BAD_REQUEST = 400,
  HOX_ERROR_UNAUTHORIZED = 401,
  HOX_ERROR_FORBIDDEN = 403,
  HOX_ERROR_NOT_FOUND = 404,
  HOX_ERROR_METHOD_NOT_ALLOWED = 405,
  HOX_ERROR_CONFLICT = 409,
  HOX_ERROR_GONE = 410,
  HOX_ERROR_INTERNAL = 500,
  HOX_ERROR_NOT_IMPLEMENTED = 501,
  HOX_ERROR_SERVICE_UNAVAILABLE = 503,
  HOX_ERROR_TIMEOUT = 504
};

}  // namespace ZIB

#endif
