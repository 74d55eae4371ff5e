// C++ wrappers of the browser records: CefStructBase<Traits> owns the strings
// of its record, copies them deeply and frees them on destruction, so the
// records can be passed and stored by value.
#ifndef CEF_INCLUDE_INTERNAL_CEF_TYPES_WRAPPERS_H_
#define CEF_INCLUDE_INTERNAL_CEF_TYPES_WRAPPERS_H_

#include <cstring>

#include "include/internal/cef_browser_types.h"
#include "include/internal/cef_string.h"

// A record of `traits::struct_type` with value semantics. Traits provide
// init (zero-fill), clear (free owned strings) and set (deep copy).
template <class traits>
class CefStructBase : public traits::struct_type {
 public:
  typedef typename traits::struct_type struct_type;

  // A zero-filled record.
  CefStructBase() { Init(); }
  // A deep copy of `r`.
  CefStructBase(const CefStructBase& r) {
    Init();
    *this = r;
  }
  // A deep copy of the plain record `r`.
  CefStructBase(const struct_type& r) {
    Init();
    *this = r;
  }
  ~CefStructBase() { traits::clear(this); }

  CefStructBase& operator=(const CefStructBase& r) { return operator=(static_cast<const struct_type&>(r)); }
  CefStructBase& operator=(const struct_type& r) {
    if (static_cast<const struct_type*>(this) != &r) {
      traits::clear(this);
      traits::set(&r, this, true);
    }
    return *this;
  }

  // Leaves `source` unchanged and makes this record refer to its strings
  // without copying them (`copy` false), or copy them (`copy` true).
  void Set(const struct_type& source, bool copy) {
    traits::clear(this);
    traits::set(&source, this, copy);
  }

 private:
  void Init() {
    std::memset(static_cast<struct_type*>(this), 0, sizeof(struct_type));
    traits::init(this);
  }
};

namespace cef_internal {
// Copies one string member; `copy` false makes `target` refer to `source`.
inline void CopyStringMember(const cef_string_t* source, cef_string_t* target, bool copy) {
  cef_string_utf16_set(source->str, source->length, target, copy ? 1 : 0);
}
}  // namespace cef_internal

// Records without owned strings share these traits.
template <typename Struct>
struct CefPlainTraits {
  typedef Struct struct_type;
  static void init(struct_type*) {}
  static void clear(struct_type*) {}
  static void set(const struct_type* src, struct_type* target, bool) { *target = *src; }
};

struct CefWindowInfoTraits : CefPlainTraits<cef_window_info_t> {};
typedef CefStructBase<CefWindowInfoTraits> CefWindowInfo;

struct CefTouchEventTraits : CefPlainTraits<cef_touch_event_t> {};
typedef CefStructBase<CefTouchEventTraits> CefTouchEvent;

struct CefKeyEventTraits : CefPlainTraits<cef_key_event_t> {};
typedef CefStructBase<CefKeyEventTraits> CefKeyEvent;

struct CefPopupFeaturesTraits : CefPlainTraits<cef_popup_features_t> {};
typedef CefStructBase<CefPopupFeaturesTraits> CefPopupFeatures;

struct CefScrollOffsetTraits : CefPlainTraits<cef_scroll_offset_t> {};
typedef CefStructBase<CefScrollOffsetTraits> CefScrollOffset;

struct CefTimeTraits : CefPlainTraits<cef_time_t> {};
typedef CefStructBase<CefTimeTraits> CefTime;

struct CefBrowserSettingsTraits {
  typedef cef_browser_settings_t struct_type;
  static void init(struct_type* s) { s->size = sizeof(struct_type); }
  static void clear(struct_type* s) {
    cef_string_utf16_clear(&s->default_encoding);
    cef_string_utf16_clear(&s->accept_language_list);
  }
  static void set(const struct_type* src, struct_type* target, bool copy) {
    cef_string_t encoding = target->default_encoding;
    cef_string_t languages = target->accept_language_list;
    *target = *src;
    target->default_encoding = encoding;
    target->accept_language_list = languages;
    cef_internal::CopyStringMember(&src->default_encoding, &target->default_encoding, copy);
    cef_internal::CopyStringMember(&src->accept_language_list, &target->accept_language_list, copy);
  }
};
typedef CefStructBase<CefBrowserSettingsTraits> CefBrowserSettings;

struct CefCookieTraits {
  typedef cef_cookie_t struct_type;
  static void init(struct_type*) {}
  static void clear(struct_type* s) {
    cef_string_utf16_clear(&s->name);
    cef_string_utf16_clear(&s->value);
    cef_string_utf16_clear(&s->domain);
    cef_string_utf16_clear(&s->path);
  }
  static void set(const struct_type* src, struct_type* target, bool copy) {
    cef_string_t name = target->name, value = target->value;
    cef_string_t domain = target->domain, path = target->path;
    *target = *src;
    target->name = name;
    target->value = value;
    target->domain = domain;
    target->path = path;
    cef_internal::CopyStringMember(&src->name, &target->name, copy);
    cef_internal::CopyStringMember(&src->value, &target->value, copy);
    cef_internal::CopyStringMember(&src->domain, &target->domain, copy);
    cef_internal::CopyStringMember(&src->path, &target->path, copy);
  }
};
typedef CefStructBase<CefCookieTraits> CefCookie;

struct CefSelectionFEPUIItemTraits {
  typedef cef_selection_fep_ui_item_t struct_type;
  static void init(struct_type*) {}
  static void clear(struct_type* s) { cef_string_utf16_clear(&s->label); }
  static void set(const struct_type* src, struct_type* target, bool copy) {
    cef_string_t label = target->label;
    *target = *src;
    target->label = label;
    cef_internal::CopyStringMember(&src->label, &target->label, copy);
  }
};
typedef CefStructBase<CefSelectionFEPUIItemTraits> CefSelectionFEPUIItem;

#endif  // CEF_INCLUDE_INTERNAL_CEF_TYPES_WRAPPERS_H_
