/*
 * Keeps the state of one speller and converts it between members and JSON. Input arrives either as
 * a body through fromJSON, which reads all values before it assigns one, or through the single
 * setters, which assign and then call markChanged. Output has two routes that must agree on fields
 * and nesting: toJSON fills a Poco object, writeJSON appends text directly. The instance and
 * matchlist attributes are held as references built from a URI and are written as nested objects.
 * Where JSON or the value is logged, LoggableValue first masks the value of password and pin
 * spellers.
 */
#include "hox/service/browser/speller/speller_element.h"

#include <hox/HoxQueryOption.h>
#include <hox/util/JsonWriter.h>

#include "hox/service/json_attribute.h"
#include "include/base/cef_logging.h"

namespace hox {

const std::string SpellerElement::kStateActive = "active";
// These two types make LoggableValue mask the value. The comparison is exact, so a type spelled
// "PIN" is not masked.
const char SpellerElement::kTypePassword[] = "password";
const char SpellerElement::kTypePin[] = "pin";

const char SpellerElement::kKeyEnabledCharacters[] = "enabledCharacters";
const char SpellerElement::kKeyInstance[] = "instance";
const char SpellerElement::kKeyMatchlist[] = "matchlist";
const char SpellerElement::kKeyPlaceholder[] = "placeholder";
const char SpellerElement::kKeyPlaceholderIdHmi[] = "placeholderIdHmi";
const char SpellerElement::kKeySelectedMatchTextId[] = "selectedMatchTextId";
const char SpellerElement::kKeyState[] = "state";
const char SpellerElement::kKeyTitle[] = "title";
const char SpellerElement::kKeyTitleIdHmi[] = "titleIdHmi";
const char SpellerElement::kKeyType[] = "type";
const char SpellerElement::kKeyUseEnabledCharacters[] = "useEnabledCharacters";
const char SpellerElement::kKeyUseMatchlist[] = "useMatchlist";
const char SpellerElement::kKeyValue[] = "value";

namespace {

// A fixed text, so the log shows neither the content nor the length of a masked value.
const char kHiddenValue[] = "<hidden>";

// Adds a reference as a nested object; an unset reference or an excluded field leaves the key out
// altogether.
void WriteSpellerReference(Poco::JSON::Object& object, const char* name, const ZIB::HoxElementRef* ref,
                    const ZIB::HoxQueryOption& option, int level) {
  if (ref == nullptr || !option.includeField(name)) return;
  Poco::JSON::Object::Ptr nested = new Poco::JSON::Object;
  // A name listed in the option's nested set is written at level 0 whatever the outer level;
  // others go one level down. At outer level 0 that means 0 for a listed name and -1 for an
  // unlisted one; at outer level 2 it means 0 and 1.
  const int nested_level = option.getNested().count(name) ? 0 : level - 1;
  // NO_FILTER keeps the outer request's filter from being applied to the referenced element as
  // well.
  ref->refToJSON(*nested, ZIB::HoxQueryOption::NO_FILTER, nested_level);
  object.set(name, nested);
}

}  // namespace

// A new speller is active until a body or setState says otherwise.
SpellerElement::SpellerElement(ZIB::HoxObject* parent)
    : ZIB::HoxElement(parent), state_(kStateActive) {
  LOG(INFO) << "SpellerElement";
}

SpellerElement::SpellerElement(const std::string& name, ZIB::HoxObject* parent)
    : ZIB::HoxElement(name, parent), state_(kStateActive) {
  LOG(INFO) << "SpellerElement";
}

SpellerElement::~SpellerElement() { LOG(INFO) << "~SpellerElement"; }

// Both tests must pass: the base class's own and the one on the enabled characters. The other
// speller attributes are not tested here.
bool SpellerElement::match(const ZIB::HoxQueryOption& option) const {
  LOG(INFO) << "match";
  return ZIB::HoxObject::match(option) && option.match(kKeyEnabledCharacters, enabled_characters_);
}

// One hit is enough, in the base class's texts or in the enabled characters; title, placeholder
// and value are not searched here.
bool SpellerElement::textSearch(const ZIB::HoxQueryOption& option) const {
  LOG(INFO) << "textSearch";
  return ZIB::HoxObject::textSearch(option) || option.textSearch(enabled_characters_);
}

Poco::JSON::Object& SpellerElement::toJSON(Poco::JSON::Object& object,
                                           const ZIB::HoxQueryOption& option, int level) const {
  ZIB::HoxObject::toJSON(object, option, level);
  // Below level 0 the object carries only what the base class wrote. writeJSON draws the same line
  // with its flag.
  if (level < 0) return object;
  if (option.includeField(kKeyEnabledCharacters)) object.set(kKeyEnabledCharacters, enabled_characters_);
  WriteSpellerReference(object, kKeyInstance, instance_.get(), option, level);
  WriteSpellerReference(object, kKeyMatchlist, matchlist_.get(), option, level);
  if (option.includeField(kKeyPlaceholder)) object.set(kKeyPlaceholder, place_holder_);
  if (option.includeField(kKeyPlaceholderIdHmi)) object.set(kKeyPlaceholderIdHmi, place_holder_id_hmi_);
  if (option.includeField(kKeySelectedMatchTextId)) {
    object.set(kKeySelectedMatchTextId, selected_match_text_id_);
  }
  if (option.includeField(kKeyState)) object.set(kKeyState, state_);
  if (option.includeField(kKeyTitle)) object.set(kKeyTitle, title_);
  if (option.includeField(kKeyTitleIdHmi)) object.set(kKeyTitleIdHmi, title_id_hmi_);
  if (option.includeField(kKeyType)) object.set(kKeyType, type_);
  if (option.includeField(kKeyUseEnabledCharacters)) {
    object.set(kKeyUseEnabledCharacters, use_enabled_characters_);
  }
  if (option.includeField(kKeyUseMatchlist)) object.set(kKeyUseMatchlist, use_match_list_);
  if (option.includeField(kKeyValue)) object.set(kKeyValue, value_);
  if (LOG_IS_ON(INFO)) {
    // The mask is set on a copy, because the object itself is the answer and must keep the real
    // value. The copy is made only when INFO logging is on.
    Poco::JSON::Object logged(object);
    if (logged.has(kKeyValue)) logged.set(kKeyValue, LoggableValue(type_, value_));
    LOG(INFO) << "toJSON" << " : " << JsonAttribute::Stringify(logged);
  }
  return object;
}

// Text counterpart of toJSON, without an object in between. The members are written in
// alphabetical order of their keys, the order in which a Poco object lists them by default, so a
// new attribute belongs at its sorted place here and also needs a line in toJSON.
void SpellerElement::writeJSON(std::string& out, const ZIB::HoxQueryOption& option,
                               int level) const {
  // False for a negative level, which leaves only id, name and uri; those three are written
  // without asking the option.
  const bool all = level >= 0;
  auto reference = [&](ZIB::Util::JsonObjectWriter& json, const char* name,
                       const ZIB::HoxElementRef* ref) {
    // These tests come before json.member so that a skipped reference leaves no key behind. The
    // level rule below is the one in WriteSpellerReference and has to change together with it.
    if (!all || ref == nullptr || !option.includeField(name)) return;
    const int nested_level = option.getNested().count(name) ? 0 : level - 1;
    ref->refToText(json.member(name), ZIB::HoxQueryOption::NO_FILTER, nested_level);
  };
  ZIB::Util::JsonObjectWriter json(out);
  if (all && option.includeField(kKeyEnabledCharacters)) json.text(kKeyEnabledCharacters, enabled_characters_);
  json.text(KEY_ID.c_str(), getId());
  reference(json, kKeyInstance, instance_.get());
  reference(json, kKeyMatchlist, matchlist_.get());
  json.text(KEY_NAME.c_str(), getName());
  if (all && option.includeField(kKeyPlaceholder)) json.text(kKeyPlaceholder, place_holder_);
  if (all && option.includeField(kKeyPlaceholderIdHmi)) json.integer(kKeyPlaceholderIdHmi, place_holder_id_hmi_);
  if (all && option.includeField(kKeySelectedMatchTextId)) {
    json.integer(kKeySelectedMatchTextId, selected_match_text_id_);
  }
  if (all && option.includeField(kKeyState)) json.text(kKeyState, state_);
  if (all && option.includeField(kKeyTitle)) json.text(kKeyTitle, title_);
  if (all && option.includeField(kKeyTitleIdHmi)) json.integer(kKeyTitleIdHmi, title_id_hmi_);
  if (all && option.includeField(kKeyType)) json.text(kKeyType, type_);
  json.text(KEY_URI.c_str(), getURI());
  if (all && option.includeField(kKeyUseEnabledCharacters)) {
    json.boolean(kKeyUseEnabledCharacters, use_enabled_characters_);
  }
  if (all && option.includeField(kKeyUseMatchlist)) json.boolean(kKeyUseMatchlist, use_match_list_);
  if (all && option.includeField(kKeyValue)) json.text(kKeyValue, value_);
  json.end();
}

// Works in two phases: read into locals, then assign. The has_ flags tell an attribute missing
// from the body, whose member stays as it is, from one given with an empty text, 0 or false.
ZIB::HoxElement* SpellerElement::fromJSON(const Poco::JSON::Object* json) {
  // Every value is read before anything changes.
  std::string enabled_characters, instance, matchlist, placeholder, state, title, type, value;
  int placeholder_id = 0, selected_id = 0, title_id = 0;
  bool use_enabled = false, use_matchlist = false;
  const bool has_enabled_characters =
      JsonAttribute::ReadText(*json, kKeyEnabledCharacters, &enabled_characters);
  const bool has_instance = JsonAttribute::ReadText(*json, kKeyInstance, &instance);
  const bool has_matchlist = JsonAttribute::ReadText(*json, kKeyMatchlist, &matchlist);
  const bool has_placeholder = JsonAttribute::ReadText(*json, kKeyPlaceholder, &placeholder);
  const bool has_placeholder_id = JsonAttribute::ReadInt(*json, kKeyPlaceholderIdHmi, &placeholder_id);
  const bool has_selected_id = JsonAttribute::ReadInt(*json, kKeySelectedMatchTextId, &selected_id);
  const bool has_state = JsonAttribute::ReadText(*json, kKeyState, &state);
  const bool has_title = JsonAttribute::ReadText(*json, kKeyTitle, &title);
  const bool has_title_id = JsonAttribute::ReadInt(*json, kKeyTitleIdHmi, &title_id);
  const bool has_type = JsonAttribute::ReadText(*json, kKeyType, &type);
  const bool has_use_enabled = JsonAttribute::ReadBool(*json, kKeyUseEnabledCharacters, &use_enabled);
  const bool has_use_matchlist = JsonAttribute::ReadBool(*json, kKeyUseMatchlist, &use_matchlist);
  const bool has_value = JsonAttribute::ReadText(*json, kKeyValue, &value);
  std::string name;
  JsonAttribute::ReadText(*json, KEY_NAME, &name);

  // The base class takes the body before the first speller member is assigned, so an exception
  // from it leaves those members untouched.
  ZIB::HoxElement::fromJSON(json);
  // The type that will hold after this body decides on masking, as type_ still has the old one
  // here. With {"type":"pin","value":"1234"} sent to a speller of another type, the log already
  // shows the hidden text; a body without a type falls back to the stored one.
  const std::string& type_after = has_type ? type : type_;
  if (LOG_IS_ON(INFO)) {
    Poco::JSON::Object logged(*json);
    if (logged.has(kKeyValue)) logged.set(kKeyValue, LoggableValue(type_after, value));
    LOG(INFO) << "fromJSON" << " json: " << JsonAttribute::Stringify(logged);
  }

  if (has_enabled_characters) {
    enabled_characters_ = enabled_characters;
    LOG(INFO) << kKeyEnabledCharacters << ": " << enabled_characters_;
  }
  // The two references go through their setters, which build the reference object from the URI and
  // call markChanged.
  if (has_instance) setInstanceObject(instance);
  if (has_matchlist) setMatchlistObject(matchlist);
  if (has_placeholder) {
    place_holder_ = placeholder;
    LOG(INFO) << kKeyPlaceholder << ": " << place_holder_;
  }
  if (has_placeholder_id) {
    place_holder_id_hmi_ = placeholder_id;
    LOG(INFO) << kKeyPlaceholderIdHmi << ": " << place_holder_id_hmi_;
  }
  if (has_selected_id) {
    selected_match_text_id_ = selected_id;
    LOG(INFO) << kKeySelectedMatchTextId << ": " << selected_match_text_id_;
  }
  if (has_state) {
    state_ = state;
    LOG(INFO) << kKeyState << ": " << state_;
  }
  if (has_title) {
    title_ = title;
    LOG(INFO) << kKeyTitle << ": " << title_;
  }
  if (has_title_id) {
    title_id_hmi_ = title_id;
    LOG(INFO) << kKeyTitleIdHmi << ": " << title_id_hmi_;
  }
  // Must stay ahead of the value block: its log line masks by type_, and with the old type a new
  // PIN could be logged in clear.
  if (has_type) {
    type_ = type;
    LOG(INFO) << kKeyType << ": " << type_;
  }
  if (has_use_enabled) {
    use_enabled_characters_ = use_enabled;
    LOG(INFO) << kKeyUseEnabledCharacters << ": " << use_enabled_characters_;
  }
  if (has_use_matchlist) {
    use_match_list_ = use_matchlist;
    LOG(INFO) << kKeyUseMatchlist << ": " << use_match_list_;
  }
  if (has_value) {
    value_ = value;
    LOG(INFO) << kKeyValue << ": " << LoggableValue(type_, value_);
  }
  return this;
}

// Acts on three names and ignores the rest. A dropped reference vanishes from later output, while
// enabledCharacters is still written, as an empty text.
void SpellerElement::deleteAttributes(std::set<std::string> names) {
  LOG(INFO) << "deleteAttributes";
  if (names.count(kKeyEnabledCharacters)) enabled_characters_.clear();
  if (names.count(kKeyInstance)) instance_.reset();
  if (names.count(kKeyMatchlist)) matchlist_.reset();
}

// Replaces the reference as a whole, so a pointer taken from the earlier one must not be kept. An
// empty URI still creates a reference and the key is still written; only deleteAttributes removes
// it.
void SpellerElement::setInstanceObject(const std::string& uri) {
  LOG(INFO) << "setInstanceObject" << " uri: " << uri;
  instance_.reset(new ZIB::HoxElementRef(uri, nullptr));
  LOG(INFO) << " instance_: " << static_cast<const void*>(instance_.get());
  markChanged(kKeyInstance);
}

void SpellerElement::setMatchlistObject(const std::string& uri) {
  LOG(INFO) << "setMatchlistObject" << " uri: " << uri;
  matchlist_.reset(new ZIB::HoxElementRef(uri, nullptr));
  LOG(INFO) << " matchlist_: " << static_cast<const void*>(matchlist_.get());
  // Called once the new reference is in place, so whatever reads the speller from here on sees the
  // new one.
  markChanged(kKeyMatchlist);
}

// Like the setters below, it does not compare with the old value: setting an equal one calls
// markChanged too.
void SpellerElement::setEnabledCharacters(const std::string& value) {
  enabled_characters_ = value;
  markChanged(kKeyEnabledCharacters);
}

void SpellerElement::setPlaceholder(const std::string& value) {
  place_holder_ = value;
  markChanged(kKeyPlaceholder);
}

// Takes the text as given; it is not limited to kStateActive or any other set of states.
void SpellerElement::setState(const std::string& value) {
  state_ = value;
  markChanged(kKeyState);
}

void SpellerElement::setTitle(const std::string& value) {
  title_ = value;
  markChanged(kKeyTitle);
}

// Also decides how the stored value is logged from now on: after a change to "password", toJSON
// logs the hidden text for a value set earlier.
void SpellerElement::setType(const std::string& value) {
  type_ = value;
  markChanged(kKeyType);
}

// Writes no log line of its own, so the new value first reaches the log through toJSON, masked by
// type.
void SpellerElement::setValue(const std::string& value) {
  value_ = value;
  markChanged(kKeyValue);
}

void SpellerElement::setPlaceholderIdHmi(int value) {
  place_holder_id_hmi_ = value;
  markChanged(kKeyPlaceholderIdHmi);
}

// The id is stored without a look at the referenced match list, so it may name no entry there.
void SpellerElement::setSelectedMatchTextId(int value) {
  selected_match_text_id_ = value;
  markChanged(kKeySelectedMatchTextId);
}

void SpellerElement::setTitleIdHmi(int value) {
  title_id_hmi_ = value;
  markChanged(kKeyTitleIdHmi);
}

// Changes the flag alone; the enabled characters stay stored and are still written while it is
// false.
void SpellerElement::setUseEnabledCharacters(bool value) {
  use_enabled_characters_ = value;
  markChanged(kKeyUseEnabledCharacters);
}

// Independent of the matchlist reference: switching it off keeps the reference, and switching it
// on does not require one.
void SpellerElement::setUseMatchlist(bool value) {
  use_match_list_ = value;
  markChanged(kKeyUseMatchlist);
}

// The type is a parameter, not read from type_, because fromJSON has to mask by the incoming type
// before it is stored.
std::string SpellerElement::LoggableValue(const std::string& type, const std::string& value) const {
  return type == kTypePassword || type == kTypePin ? std::string(kHiddenValue) : value;
}

}  // namespace hox
