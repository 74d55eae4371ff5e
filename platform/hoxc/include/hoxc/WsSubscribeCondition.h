// What one subscription asks for.
#ifndef HOXC_WS_SUBSCRIBE_CONDITION_H
#define HOXC_WS_SUBSCRIBE_CONDITION_H

#include <string>

namespace ZIB {

/// The URI to follow (a resource, such as "/browser/instances", or an
/// element, each optionally with query options such as "?$fields=state")
/// and how to follow it. The clients pass (uri, 0, 0, NO_AUTH_TOKEN, false).
class WsSubscribeCondition {
 public:
  /// The empty token: the local service interface asks for none.
  static const std::string NO_AUTH_TOKEN;

  /// `offset` and `limit` page the published lists (0 and 0: the whole
  /// list; a limit of 0 means no limit). `authToken`, when not empty, goes
  /// with the subscribe request as "token". `skipInitialData` false: the
  /// service sends the current element or list right after the
  /// acknowledgement; true: only later changes.
  WsSubscribeCondition(const std::string& uri, int offset = 0, int limit = 0,
                       const std::string& authToken = NO_AUTH_TOKEN, bool skipInitialData = false);

  const std::string& getURI() const;
  int getOffset() const;
  int getLimit() const;
  const std::string& getAuthToken() const;
  bool isSkipInitialData() const;

 private:
  std::string _uri;
  int _offset;
  int _limit;
  std::string _authToken;
  bool _skipInitialData;
};

}  // namespace ZIB

#endif
