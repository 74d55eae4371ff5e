// Parameters of one speller element of "/browser/spellers".
#ifndef HOX_CLIENT_BROWSER_SPELLER_SPELLER_CONFIG_H_
#define HOX_CLIENT_BROWSER_SPELLER_SPELLER_CONFIG_H_

#include <string>

namespace hox {

// Plain record, copied by value; the fields follow their JSON names
// ("enabledCharacters", "instance", ... "value") in order.
struct SpellerConfig {
  std::string enabledCharacters;
  std::string instance;   // URI of the instance element asking for input
  std::string matchlist;  // URI of the match list element with suggestions
  std::string placeholder;
  int placeholderIdHmi = 0;
  std::string title;
  int titleIdHmi = 0;
  std::string type;  // "text", "password", ...
  bool useEnabledCharacters = false;
  bool useMatchlist = false;
  std::string value;  // the typed text; a secret when type is "password" or "pin"
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_SPELLER_SPELLER_CONFIG_H_
