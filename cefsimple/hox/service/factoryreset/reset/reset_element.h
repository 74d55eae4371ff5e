// One party of the head unit's factory reset: its category, whether it is
// (to be) at factory defaults, when that last happened and why a reset may be
// restricted.

#ifndef CEFSIMPLE_HOX_SERVICE_FACTORYRESET_RESET_RESET_ELEMENT_H_
#define CEFSIMPLE_HOX_SERVICE_FACTORYRESET_RESET_RESET_ELEMENT_H_

#include <set>
#include <string>

#include <hox/HoxElement.h>

namespace hox {

// Attribute values are guarded by the resets resource's lock; the element's
// own lock guards only its set of changed attribute names.
class ResetElement : public ZIB::HoxElement {
 public:
  static const char kCategory[];           // "category"
  static const char kIsFactoryDefault[];   // "isFactoryDefault"
  static const char kLastReset[];          // "lastReset"
  static const char kRestrictionReason[];  // "restrictionReason"
  // UTC time stamps such as 2024-05-01T08:30:00Z.
  static const char kTimeFormat[];         // "%FT%TZ"

  explicit ResetElement(ZIB::HoxObject* parent);
  ResetElement(const std::string& name, ZIB::HoxObject* parent);
  ~ResetElement() override;

  bool match(const ZIB::HoxQueryOption& option) const override;
  bool textSearch(const ZIB::HoxQueryOption& option) const override;
  using ZIB::HoxObject::toJSON;
  Poco::JSON::Object& toJSON(Poco::JSON::Object& object, const ZIB::HoxQueryOption& option,
                             int level) const override;
  // The same JSON as toJSON, written straight to text.
  void writeJSON(std::string& out, const ZIB::HoxQueryOption& option, int level) const override;
  // Reads every attribute of the body first; a refused value leaves the
  // element unchanged. isFactoryDefault goes through setIsFactoryDefault, so
  // true stamps lastReset, unless the same body carries "lastReset".
  ZIB::HoxElement* fromJSON(const Poco::JSON::Object* json) override;

  // Puts the named attributes back to "" / false, without stamping.
  void deleteAttributes(const std::set<std::string>& names);

  void setCategory(const std::string& category);
  // true also sets lastReset to the current UTC time.
  void setIsFactoryDefault(bool is_factory_default);
  void setLastReset(const std::string& last_reset);
  void setRestrictionReason(const std::string& reason);

  const std::string& category() const { return category_; }
  bool is_factory_default() const { return is_factory_default_; }
  const std::string& last_reset() const { return last_reset_; }
  const std::string& restriction_reason() const { return restriction_reason_; }

  // The current UTC time in kTimeFormat.
  static std::string CurrentUtcTime();

 private:
  std::string category_;
  bool is_factory_default_ = false;
  std::string last_reset_;
  std::string restriction_reason_;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_FACTORYRESET_RESET_RESET_ELEMENT_H_
