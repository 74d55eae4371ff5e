/*
 * Converts members of a request body into texts, integers, booleans and lists, or throws a
 * bad-request exception naming the member. The public readers check that the key exists, hand the
 * value to a converter in the unnamed namespace and store the result once the converter has
 * returned, so a throw leaves the caller's variable as it was. The converters for single values
 * share IsScalar as their first gate, and refusals go through Refuse.
 */
#include "hox/service/json_attribute.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <hox/HoxException.h>

namespace hox {

namespace {

// Being noreturn, it lets the converters end in a refusal without a return value after it.
[[noreturn]] void Refuse(const std::string& key, const std::string& expected) {
  throw ZIB::HoxBadRequestException("\"" + key + "\" must be " + expected);
}

bool IsScalar(const Poco::Dynamic::Var& value) {
  // The JSON parser keeps nested objects and arrays behind shared pointers, so their types are
  // compared explicitly besides the isArray and isStruct queries.
  return !value.isEmpty() && !value.isArray() && !value.isStruct() &&
         value.type() != typeid(Poco::JSON::Object::Ptr) &&
         value.type() != typeid(Poco::JSON::Array::Ptr) &&
         value.type() != typeid(Poco::JSON::Object) &&
         value.type() != typeid(Poco::JSON::Array);
}

std::string TextOf(const Poco::Dynamic::Var& value, const std::string& key) {
  if (!IsScalar(value)) Refuse(key, "a text");
  try {
    return value.convert<std::string>();
  } catch (const Poco::Exception&) {
    Refuse(key, "a text");
  }
}

int IntOf(const Poco::Dynamic::Var& value, const std::string& key) {
  if (!IsScalar(value)) Refuse(key, "an integer");
  try {
    if (value.isString()) {
      // Decimal text only: "12abc" or "" is no integer.
      int parsed = 0;
      if (!Poco::NumberParser::tryParse(value.extract<std::string>(), parsed)) {
        Refuse(key, "an integer");
      }
      return parsed;
    }
    if (value.isNumeric() && !value.isInteger()) {
      const double number = value.convert<double>();
      // A fraction differs from its floor (3.5 against 3) and is refused, while 3.0 passes and
      // becomes 3. The range test must precede the cast, which is undefined for a double outside
      // int.
      if (std::floor(number) != number || number < std::numeric_limits<int>::min() ||
          number > std::numeric_limits<int>::max()) {
        Refuse(key, "an integer");
      }
      return static_cast<int>(number);
    }
    // Poco throws when an integer does not fit, so 3000000000 ends in the range message below.
    return value.convert<int>();
  } catch (const ZIB::HoxBadRequestException&) {
    // Refusals raised inside the try pass unchanged, so the next handler cannot replace their
    // message.
    throw;
  } catch (const Poco::Exception&) {
    Refuse(key, "an integer from -2147483648 to 2147483647");
  }
}

// Strict: a boolean flag may wipe data (isFactoryDefault true runs a whole
// factory reset), so only values that plainly say yes or no count. JSON
// true/false, the texts "true"/"false" in any case, "1"/"0" and the numbers
// 1/0; anything else ("no", "yes", "", 2) is refused.
bool BoolOf(const Poco::Dynamic::Var& value, const std::string& key) {
  static const char kExpected[] = "true, false, \"true\", \"false\", \"1\" or \"0\"";
  if (!IsScalar(value)) Refuse(key, kExpected);
  if (value.type() == typeid(bool)) return value.extract<bool>();
  if (value.isString()) {
    const std::string text = Poco::toLower(value.extract<std::string>());
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
    Refuse(key, kExpected);
  }
  // A number held as floating point, such as 1.0, does not enter this branch and is refused at the
  // end.
  if (value.isInteger()) {
    try {
      const Poco::Int64 number = value.convert<Poco::Int64>();
      if (number == 1) return true;
      if (number == 0) return false;
    } catch (const Poco::Exception&) {
    }
  }
  Refuse(key, kExpected);
}

Poco::JSON::Array::Ptr ArrayOf(const Poco::JSON::Object& body, const std::string& key) {
  Poco::JSON::Array::Ptr array = body.getArray(key);
  // getArray gives a null pointer for a member of another type, JSON null included.
  if (array.isNull()) Refuse(key, "an array");
  return array;
}

}  // namespace

bool JsonAttribute::ReadText(const Poco::JSON::Object& body, const std::string& key,
                             std::string* value) {
  if (!body.has(key)) return false;
  *value = TextOf(body.get(key), key);
  return true;
}

bool JsonAttribute::ReadInt(const Poco::JSON::Object& body, const std::string& key, int* value) {
  if (!body.has(key)) return false;
  *value = IntOf(body.get(key), key);
  return true;
}

bool JsonAttribute::ReadBool(const Poco::JSON::Object& body, const std::string& key, bool* value) {
  if (!body.has(key)) return false;
  *value = BoolOf(body.get(key), key);
  return true;
}

bool JsonAttribute::ReadTextList(const Poco::JSON::Object& body, const std::string& key,
                                 std::vector<std::string>* values) {
  if (!body.has(key)) return false;
  Poco::JSON::Array::Ptr array = ArrayOf(body, key);
  // Items gather in a local list that is swapped in at the end, so a refused third item leaves
  // *values untouched. An empty array gives an empty list and true, unlike a missing key.
  std::vector<std::string> read;
  read.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) read.push_back(TextOf(array->get(i), key));
  values->swap(read);
  return true;
}

bool JsonAttribute::ReadIntList(const Poco::JSON::Object& body, const std::string& key,
                                std::vector<int>* values) {
  if (!body.has(key)) return false;
  Poco::JSON::Array::Ptr array = ArrayOf(body, key);
  std::vector<int> read;
  read.reserve(array->size());
  // Items follow IntOf: ["7", 2] reads as 7 and 2, while one 1.5 refuses the whole list.
  for (std::size_t i = 0; i < array->size(); ++i) read.push_back(IntOf(array->get(i), key));
  values->swap(read);
  return true;
}

std::string JsonAttribute::Stringify(const Poco::JSON::Object& object) {
  std::ostringstream text;
  object.stringify(text);
  return text.str();
}

}  // namespace hox
