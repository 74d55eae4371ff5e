/*
 * Gives the callback interface's destructor its one out-of-line definition.
 */
#include <hoxc/AbsWsSubscribeMessageCallback.h>

namespace ZIB {

AbsWsSubscribeMessageCallback::~AbsWsSubscribeMessageCallback() = default;

}  // namespace ZIB
