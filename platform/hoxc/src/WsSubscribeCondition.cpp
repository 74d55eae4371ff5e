/*
 * Carries the settings of one subscribe request unchanged to the subscription core. Values are not
 * checked here; the core leaves a zero offset or limit, an empty token and a false skip flag out
 * of the message.
 */
#include <hoxc/WsSubscribeCondition.h>

namespace ZIB {

const std::string WsSubscribeCondition::NO_AUTH_TOKEN = "";

WsSubscribeCondition::WsSubscribeCondition(const std::string& uri, int offset, int limit, const std::string& authToken,
                                           bool skipInitialData)
    : _uri(uri), _offset(offset), _limit(limit), _authToken(authToken), _skipInitialData(skipInitialData) {}

const std::string& WsSubscribeCondition::getURI() const { return _uri; }
int WsSubscribeCondition::getOffset() const { return _offset; }
int WsSubscribeCondition::getLimit() const { return _limit; }
const std::string& WsSubscribeCondition::getAuthToken() const { return _authToken; }
bool WsSubscribeCondition::isSkipInitialData() const { return _skipInitialData; }

}  // namespace ZIB
