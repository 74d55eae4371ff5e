// Client of the browser service's own "/browser/matchlists" resource.
#ifndef HOX_CLIENT_BROWSER_MATCHLIST_MATCHLIST_CLIENT_H_
#define HOX_CLIENT_BROWSER_MATCHLIST_MATCHLIST_CLIENT_H_

#include <set>
#include <string>

#include "hox/client/hox_client.h"

namespace hox {

// Creates match lists and posts their suggestion texts and HMI text ids. The
// port given (normally 49585) is replaced by "BROWSER_SERVICE_PORT" when that
// holds a port number.
class MatchlistClient : public HoxClient {
 public:
  static const char kResourceUri[];    // "/browser/matchlists"
  static const char kKeyMatchTexts[];  // "matchTexts"
  static const char kKeyTextIdsHmi[];  // "textIdsHmi"

  // With a null handler the client makes and owns its router.
  MatchlistClient(unsigned short port, HoxMessageHandler* handler);
  ~MatchlistClient() override;

  // Applies "BROWSER_SERVICE_PORT"; always 0.
  int WillPrepare() override;
  // Subscribes to "/browser/matchlists".
  bool SubscribeToResource();
  // Creates a match list holding only its name; its URI, or empty.
  std::string CreateMatchlist(const std::string& name);
  // Posts {"matchTexts":[...]} in ascending order; false without sending for
  // an empty URI.
  bool PostMatchtexts(const std::string& uri, std::set<std::string> match_texts);
  // Posts {"textIdsHmi":[...]} in ascending order; false without sending for
  // an empty URI.
  bool PostTextIdsHmi(const std::string& uri, std::set<int> text_ids_hmi);
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_MATCHLIST_MATCHLIST_CLIENT_H_
