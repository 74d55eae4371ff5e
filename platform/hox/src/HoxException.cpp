/*
 * Defines the library's exception classes on Poco bases, so a handler for the base type catches
 * them too.
 */
#include <hox/HoxException.h>

#include <typeinfo>

namespace ZIB {

POCO_IMPLEMENT_EXCEPTION(HoxNotFoundException, Poco::NotFoundException, "Not found")
POCO_IMPLEMENT_EXCEPTION(HoxBadRequestException, Poco::DataException, "Bad request")
POCO_IMPLEMENT_EXCEPTION(InvalidElementReferenceException, Poco::InvalidArgumentException,
                         "Invalid element reference")

}  // namespace ZIB
