// Exceptions of the service-interface server library.
#ifndef HOX_HOX_EXCEPTION_H
#define HOX_HOX_EXCEPTION_H

#include <Poco/Exception.h>

namespace ZIB {

/// The element or resource a request names does not exist. A resource
/// operation throws it; the server answers 404.
POCO_DECLARE_EXCEPTION(, HoxNotFoundException, Poco::NotFoundException)

/// A request is malformed (a body that is not a JSON object, an unusable
/// query). The server answers 400.
POCO_DECLARE_EXCEPTION(, HoxBadRequestException, Poco::DataException)

/// An element reference was given a URI it cannot use (empty, not a path,
/// with a query or blanks) or an unusable host or port.
POCO_DECLARE_EXCEPTION(, InvalidElementReferenceException, Poco::InvalidArgumentException)

}  // namespace ZIB

#endif
