// Reading attribute values out of a request body.
//
// The element resources take attribute values the way the JSON library
// converts them: a number given for a text is stored as its decimal text, a
// text holding a decimal number is accepted for an integer. What cannot be an
// attribute value (null, an object or array for a single value, a fraction or
// out-of-range number for an integer, a text that is no number, a boolean
// other than true/false, "true"/"false" in any case, "1"/"0" or 1/0) is refused
// with ZIB::HoxBadRequestException naming the attribute, which the server
// answers 400. Elements read every value of a body before they change
// anything, so a refused body leaves the element as it was.

#ifndef CEFSIMPLE_HOX_SERVICE_JSON_ATTRIBUTE_H_
#define CEFSIMPLE_HOX_SERVICE_JSON_ATTRIBUTE_H_

#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

namespace hox {

class JsonAttribute {
 public:
  // Each reader returns false when the body lacks `key` and leaves *value
  // alone; with the key it stores the converted value and returns true, or
  // throws ZIB::HoxBadRequestException.
  static bool ReadText(const Poco::JSON::Object& body, const std::string& key, std::string* value);
  static bool ReadInt(const Poco::JSON::Object& body, const std::string& key, int* value);
  static bool ReadBool(const Poco::JSON::Object& body, const std::string& key, bool* value);
  // A JSON array whose items are read like ReadText / ReadInt.
  static bool ReadTextList(const Poco::JSON::Object& body, const std::string& key,
                           std::vector<std::string>* values);
  static bool ReadIntList(const Poco::JSON::Object& body, const std::string& key,
                          std::vector<int>* values);

  // Compact JSON text of an object, for log lines.
  static std::string Stringify(const Poco::JSON::Object& object);
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_JSON_ATTRIBUTE_H_
