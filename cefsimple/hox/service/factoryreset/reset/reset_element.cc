/*
 * Holds one reset record, four attributes beside the id, name and uri of its base, and converts it
 * to and from JSON. Matching, search and both output forms read the fields; fromJSON and
 * deleteAttributes change several at once, the setters one by one. The flag and the time are
 * coupled: setting the flag to true, by setter or by JSON body, also stamps last_reset_ with the
 * current UTC time. No lock is taken here, so callers must keep changes apart from reads.
 */
#include "hox/service/factoryreset/reset/reset_element.h"

#include <ctime>

#include <hox/HoxQueryOption.h>
#include <hox/util/JsonWriter.h>

#include "hox/service/json_attribute.h"
#include "include/base/cef_logging.h"

namespace hox {

const char ResetElement::kCategory[] = "category";
const char ResetElement::kIsFactoryDefault[] = "isFactoryDefault";
const char ResetElement::kLastReset[] = "lastReset";
const char ResetElement::kRestrictionReason[] = "restrictionReason";
// The T and the Z are literal characters. The Z claims UTC, which holds because CurrentUtcTime
// fills the time with gmtime_r and not with local time.
const char ResetElement::kTimeFormat[] = "%FT%TZ";

namespace {

// Filters and text search compare strings, so the flag takes part in them as a word, while the
// JSON output carries a real boolean.
const char* BoolText(bool value) { return value ? "true" : "false"; }

}  // namespace

ResetElement::ResetElement(ZIB::HoxObject* parent) : ZIB::HoxElement(parent) {
  LOG(INFO) << "ResetElement";
}

ResetElement::ResetElement(const std::string& name, ZIB::HoxObject* parent)
    : ZIB::HoxElement(name, parent) {
  LOG(INFO) << "ResetElement";
}

ResetElement::~ResetElement() { LOG(INFO) << "~ResetElement"; }

bool ResetElement::match(const ZIB::HoxQueryOption& option) const {
  // Every filter must pass, the base's included; one failing attribute rules the element out.
  return ZIB::HoxObject::match(option) && option.match(kCategory, category_) &&
         option.match(kIsFactoryDefault, BoolText(is_factory_default_)) &&
         option.match(kLastReset, last_reset_) &&
         option.match(kRestrictionReason, restriction_reason_);
}

bool ResetElement::textSearch(const ZIB::HoxQueryOption& option) const {
  // Unlike match, one hit in any attribute is enough.
  return ZIB::HoxObject::textSearch(option) || option.textSearch(category_) ||
         option.textSearch(BoolText(is_factory_default_)) || option.textSearch(last_reset_) ||
         option.textSearch(restriction_reason_);
}

Poco::JSON::Object& ResetElement::toJSON(Poco::JSON::Object& object,
                                         const ZIB::HoxQueryOption& option, int level) const {
  LOG(INFO) << "toJSON";
  ZIB::HoxObject::toJSON(object, option, level);
  // Below level 0 only what the base wrote stays in the object.
  if (level < 0) return object;
  if (option.includeField(kCategory)) object.set(kCategory, category_);
  if (option.includeField(kIsFactoryDefault)) object.set(kIsFactoryDefault, is_factory_default_);
  if (option.includeField(kLastReset)) object.set(kLastReset, last_reset_);
  if (option.includeField(kRestrictionReason)) object.set(kRestrictionReason, restriction_reason_);
  return object;
}

void ResetElement::writeJSON(std::string& out, const ZIB::HoxQueryOption& option,
                             int level) const {
  // Below level 0 just id, name and uri are written, and these three do not depend on the field
  // selection. Keys go out in alphabetical order, as a default Poco JSON object prints them, so a
  // new attribute belongs at its sorted place.
  const bool all = level >= 0;
  ZIB::Util::JsonObjectWriter json(out);
  if (all && option.includeField(kCategory)) json.text(kCategory, category_);
  json.text(KEY_ID.c_str(), getId());
  if (all && option.includeField(kIsFactoryDefault)) json.boolean(kIsFactoryDefault, is_factory_default_);
  if (all && option.includeField(kLastReset)) json.text(kLastReset, last_reset_);
  json.text(KEY_NAME.c_str(), getName());
  if (all && option.includeField(kRestrictionReason)) json.text(kRestrictionReason, restriction_reason_);
  json.text(KEY_URI.c_str(), getURI());
  json.end();
}

ZIB::HoxElement* ResetElement::fromJSON(const Poco::JSON::Object* json) {
  LOG(INFO) << "fromJSON";
  // Everything is read into locals first, so that a value refused by one of these reads leaves the
  // element as it was.
  std::string category;
  bool is_factory_default = false;
  std::string last_reset;
  std::string reason;
  const bool has_category = JsonAttribute::ReadText(*json, kCategory, &category);
  const bool has_default = JsonAttribute::ReadBool(*json, kIsFactoryDefault, &is_factory_default);
  const bool has_last_reset = JsonAttribute::ReadText(*json, kLastReset, &last_reset);
  const bool has_reason = JsonAttribute::ReadText(*json, kRestrictionReason, &reason);
  std::string name;
  // The result is not used; the read is here so that a name it refuses stops the call before the
  // base changes anything.
  JsonAttribute::ReadText(*json, KEY_NAME, &name);

  ZIB::HoxElement::fromJSON(json);
  LOG(INFO) << "fromJSON" << " name: " << getName();
  if (has_category) {
    category_ = category;
    LOG(INFO) << kCategory << ": " << category_;
  }
  if (has_default) {
    // Must come before lastReset is applied, because a true flag stamps the current time. A body
    // with the flag true and lastReset "2024-05-01T08:30:00Z" ends with that time; without
    // lastReset, the stamp stays.
    setIsFactoryDefault(is_factory_default);
    LOG(INFO) << kIsFactoryDefault << ": " << is_factory_default_;
  }
  if (has_last_reset) {
    last_reset_ = last_reset;
    LOG(INFO) << kLastReset << ": " << last_reset_;
  }
  if (has_reason) {
    restriction_reason_ = reason;
    LOG(INFO) << kRestrictionReason << ": " << restriction_reason_;
  }
  return this;
}

void ResetElement::deleteAttributes(const std::set<std::string>& names) {
  LOG(INFO) << "deleteAttributes";
  if (names.count(kCategory)) {
    category_.clear();
    markChanged(kCategory);
  }
  if (names.count(kIsFactoryDefault)) {
    // Leaves last_reset_ alone; the time is emptied only when lastReset is named too.
    is_factory_default_ = false;
    markChanged(kIsFactoryDefault);
  }
  if (names.count(kLastReset)) {
    last_reset_.clear();
    markChanged(kLastReset);
  }
  if (names.count(kRestrictionReason)) {
    restriction_reason_.clear();
    markChanged(kRestrictionReason);
  }
}

void ResetElement::setCategory(const std::string& category) {
  category_ = category;
  markChanged(kCategory);
}

void ResetElement::setIsFactoryDefault(bool is_factory_default) {
  LOG(INFO) << "setIsFactoryDefault";
  is_factory_default_ = is_factory_default;
  markChanged(kIsFactoryDefault);
  // Setting false keeps the time of the earlier reset. Setting true stamps anew even if the flag
  // was already true.
  if (!is_factory_default_) return;
  const std::string now = CurrentUtcTime();
  LOG(INFO) << "setIsFactoryDefault" << " is_factory_default_: " << is_factory_default_ << " "
            << now;
  // Goes through the setter so that lastReset is marked as changed along with the flag.
  setLastReset(now);
}

void ResetElement::setLastReset(const std::string& last_reset) {
  last_reset_ = last_reset;
  markChanged(kLastReset);
}

void ResetElement::setRestrictionReason(const std::string& reason) {
  restriction_reason_ = reason;
  markChanged(kRestrictionReason);
}

std::string ResetElement::CurrentUtcTime() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // Writes into the local struct, so concurrent calls do not share the static buffer that gmtime
  // uses.
  gmtime_r(&now, &utc);
  char text[21];  // "2024-05-01T08:30:00Z" and its terminator
  // strftime returns 0 when the text does not fit, as with a five-digit year, and the buffer is
  // then unspecified; the caller gets an empty string instead.
  if (std::strftime(text, sizeof(text), kTimeFormat, &utc) == 0) return std::string();
  return text;
}

}  // namespace hox
