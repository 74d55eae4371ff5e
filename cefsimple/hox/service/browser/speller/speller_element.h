// One on-screen keyboard request of a browser process: the text entry a web
// page wants edited with the HMI's speller, and the state of that request.

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_SPELLER_SPELLER_ELEMENT_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_SPELLER_SPELLER_ELEMENT_H_

#include <memory>
#include <set>
#include <string>

#include <hox/HoxElement.h>
#include <hox/HoxElementRef.h>

namespace hox {

// Attribute values are guarded by the spellers resource's lock; the element's
// own lock guards only its set of changed attribute names.
class SpellerElement : public ZIB::HoxElement {
 public:
  static const std::string kStateActive;  // "active"
  // The entry types whose value is a secret: never written to a log line.
  static const char kTypePassword[];      // "password"
  static const char kTypePin[];           // "pin"

  static const char kKeyEnabledCharacters[];    // "enabledCharacters"
  static const char kKeyInstance[];             // "instance"
  static const char kKeyMatchlist[];            // "matchlist"
  static const char kKeyPlaceholder[];          // "placeholder"
  static const char kKeyPlaceholderIdHmi[];     // "placeholderIdHmi"
  static const char kKeySelectedMatchTextId[];  // "selectedMatchTextId"
  static const char kKeyState[];                // "state"
  static const char kKeyTitle[];                // "title"
  static const char kKeyTitleIdHmi[];           // "titleIdHmi"
  static const char kKeyType[];                 // "type"
  static const char kKeyUseEnabledCharacters[]; // "useEnabledCharacters"
  static const char kKeyUseMatchlist[];         // "useMatchlist"
  static const char kKeyValue[];                // "value"

  explicit SpellerElement(ZIB::HoxObject* parent);
  SpellerElement(const std::string& name, ZIB::HoxObject* parent);
  ~SpellerElement() override;

  // Only "enabledCharacters" takes part in filtering and text search.
  bool match(const ZIB::HoxQueryOption& option) const override;
  bool textSearch(const ZIB::HoxQueryOption& option) const override;
  using ZIB::HoxObject::toJSON;
  // The references "instance" and "matchlist" are written as the referenced
  // elements, as far as the nesting level reaches.
  Poco::JSON::Object& toJSON(Poco::JSON::Object& object, const ZIB::HoxQueryOption& option,
                             int level) const override;
  // The same JSON as toJSON, written straight to text.
  void writeJSON(std::string& out, const ZIB::HoxQueryOption& option, int level) const override;
  // Reads every attribute of the body first; a refused value leaves the
  // element unchanged.
  ZIB::HoxElement* fromJSON(const Poco::JSON::Object* json) override;

  // "enabledCharacters" becomes empty, "instance" and "matchlist" lose their
  // reference; other names change nothing.
  void deleteAttributes(std::set<std::string> names);

  void setInstanceObject(const std::string& uri);
  void setMatchlistObject(const std::string& uri);
  void setEnabledCharacters(const std::string& value);
  void setPlaceholder(const std::string& value);
  void setState(const std::string& value);
  void setTitle(const std::string& value);
  void setType(const std::string& value);
  void setValue(const std::string& value);
  void setPlaceholderIdHmi(int value);
  void setSelectedMatchTextId(int value);
  void setTitleIdHmi(int value);
  void setUseEnabledCharacters(bool value);
  void setUseMatchlist(bool value);

  const std::string& enabled_characters() const { return enabled_characters_; }
  const ZIB::HoxElementRef* instance() const { return instance_.get(); }
  const ZIB::HoxElementRef* matchlist() const { return matchlist_.get(); }
  const std::string& place_holder() const { return place_holder_; }
  int place_holder_id_hmi() const { return place_holder_id_hmi_; }
  int selected_match_text_id() const { return selected_match_text_id_; }
  const std::string& state() const { return state_; }
  const std::string& title() const { return title_; }
  int title_id_hmi() const { return title_id_hmi_; }
  const std::string& type() const { return type_; }
  bool use_enabled_characters() const { return use_enabled_characters_; }
  bool use_match_list() const { return use_match_list_; }
  const std::string& value() const { return value_; }

 private:
  // The value as a log line may show it: hidden for a password entry.
  std::string LoggableValue(const std::string& type, const std::string& value) const;

  std::string enabled_characters_;
  std::unique_ptr<ZIB::HoxElementRef> instance_;
  std::unique_ptr<ZIB::HoxElementRef> matchlist_;
  std::string place_holder_;
  int place_holder_id_hmi_ = 0;
  int selected_match_text_id_ = 0;
  std::string state_;
  std::string title_;
  int title_id_hmi_ = 0;
  std::string type_;
  bool use_enabled_characters_ = false;
  bool use_match_list_ = false;
  std::string value_;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_SPELLER_SPELLER_ELEMENT_H_
