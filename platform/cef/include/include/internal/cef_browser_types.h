// C records and enumerations of the browser part of the web engine's
// interface: window and browser settings, input events, cookies, scroll
// offsets and the codes the handlers receive. Records holding strings are
// used from C++ through the wrappers of cef_types_wrappers.h.
#ifndef CEF_INCLUDE_INTERNAL_CEF_BROWSER_TYPES_H_
#define CEF_INCLUDE_INTERNAL_CEF_BROWSER_TYPES_H_

#include <stddef.h>

#include "include/base/cef_basictypes.h"
#include "include/internal/cef_string_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Native window handle of the embedder's surface (0: none).
typedef unsigned long cef_window_handle_t;

// A tri-state setting.
typedef enum {
  STATE_DEFAULT = 0,
  STATE_ENABLED,
  STATE_DISABLED,
} cef_state_t;

// Where and how a browser's view is placed.
typedef struct _cef_window_info_t {
  int x;
  int y;
  int width;
  int height;
  cef_window_handle_t parent_window;
  int windowless_rendering_enabled;
  int transparent_painting_enabled;
  // Id of the head unit's display surface the view is shown on.
  int displayable_id;
} cef_window_info_t;

// Settings of one browser, given at creation.
typedef struct _cef_browser_settings_t {
  // Size of this structure.
  size_t size;
  int windowless_frame_rate;
  cef_string_t default_encoding;
  int default_font_size;
  cef_state_t javascript;
  cef_state_t local_storage;
  cef_state_t databases;
  cef_state_t webgl;
  // Comma-separated languages for the "Accept-Language" header; empty: the
  // request context's "intl.accept_languages" preference.
  cef_string_t accept_language_list;
  // Whether touch events reach the page.
  cef_state_t touch_events;
  // Whether pages may store cookies (STATE_DISABLED refuses every cookie).
  cef_state_t cookies;
  // Whether editable fields ask the client's on-screen keyboard handler.
  cef_state_t fep_ui;
  // Instance id the embedder gives the browser.
  int instance_id;
} cef_browser_settings_t;

// Points a touch event can carry.
#define CEF_TOUCH_POINTS_MAX 16

// State of one touch point.
typedef enum {
  CEF_TPS_RELEASED = 0,
  CEF_TPS_PRESSED = 1,
  CEF_TPS_MOVED = 2,
  CEF_TPS_STATIONARY = 3,
  CEF_TPS_CANCELLED = 4,
} cef_touch_point_state_t;

// One touch point, in view coordinates.
typedef struct _cef_touch_point_t {
  int id;
  float x;
  float y;
  float radius_x;
  float radius_y;
  float rotation_angle;
  float pressure;
  int state;  // a cef_touch_point_state_t
} cef_touch_point_t;

// One touch event: `count` valid entries of `points`.
typedef struct _cef_touch_event_t {
  int id;
  uint64 count;
  cef_touch_point_t points[CEF_TOUCH_POINTS_MAX];
  int modifiers;
} cef_touch_event_t;

typedef enum {
  KEYEVENT_RAWKEYDOWN = 0,
  KEYEVENT_KEYDOWN,
  KEYEVENT_KEYUP,
  KEYEVENT_CHAR,
} cef_key_event_type_t;

// One keyboard event.
typedef struct _cef_key_event_t {
  cef_key_event_type_t type;
  uint32 modifiers;
  int windows_key_code;
  int native_key_code;
  int is_system_key;
  char16 character;
  char16 unmodified_character;
  int focus_on_editable_field;
} cef_key_event_t;

// Platform event behind a key event (none here).
typedef void* CefEventHandle;

// Time as calendar fields (UTC).
typedef struct _cef_time_t {
  int year;
  int month;  // 1 to 12
  int day_of_week;
  int day_of_month;
  int hour;
  int minute;
  int second;
  int millisecond;
} cef_time_t;

// One cookie.
typedef struct _cef_cookie_t {
  cef_string_t name;
  cef_string_t value;
  // Host the cookie belongs to; a leading "." includes its sub-domains.
  cef_string_t domain;
  cef_string_t path;
  int secure;
  int httponly;
  cef_time_t creation;
  cef_time_t last_access;
  int has_expires;
  cef_time_t expires;
} cef_cookie_t;

// Features requested for a popup window.
typedef struct _cef_popup_features_t {
  int x;
  int xSet;
  int y;
  int ySet;
  int width;
  int widthSet;
  int height;
  int heightSet;
} cef_popup_features_t;

// Scroll position and sizes of a page, in CSS pixels.
typedef struct _cef_scroll_offset_t {
  double x;
  double y;
  double content_width;
  double content_height;
  double viewport_width;
  double viewport_height;
} cef_scroll_offset_t;

// How a render process ended.
typedef enum {
  TS_ABNORMAL_TERMINATION = 0,
  TS_PROCESS_WAS_KILLED = 1,
  TS_PROCESS_CRASHED = 2,
  // The render process ended of its own accord.
  TS_NORMAL_TERMINATION = 3,
} cef_termination_status_t;

// Answer of OnBeforeResourceLoad.
typedef enum {
  RV_CANCEL = 0,
  RV_CONTINUE = 1,
  RV_CONTINUE_ASYNC = 2,
} cef_return_value_t;

// Outcome of a resource request.
typedef enum {
  UR_UNKNOWN = 0,
  UR_SUCCESS,
  UR_IO_PENDING,
  UR_CANCELED,
  UR_FAILED,
} cef_urlrequest_status_t;

// Network error codes handed to OnLoadError.
typedef enum {
  ERR_NONE = 0,
  ERR_FAILED = -2,
  ERR_ABORTED = -3,
  ERR_INVALID_ARGUMENT = -4,
  ERR_FILE_NOT_FOUND = -6,
  ERR_TIMED_OUT = -7,
  ERR_CONNECTION_CLOSED = -100,
  ERR_CONNECTION_RESET = -101,
  ERR_CONNECTION_REFUSED = -102,
  ERR_NAME_NOT_RESOLVED = -105,
  ERR_INVALID_URL = -300,
  ERR_DISALLOWED_URL_SCHEME = -301,
  ERR_UNKNOWN_URL_SCHEME = -302,
  ERR_TOO_MANY_REDIRECTS = -310,
  ERR_EMPTY_RESPONSE = -324,
} cef_errorcode_t;

typedef enum {
  WOD_UNKNOWN = 0,
  WOD_CURRENT_TAB,
  WOD_SINGLETON_TAB,
  WOD_NEW_FOREGROUND_TAB,
  WOD_NEW_BACKGROUND_TAB,
  WOD_NEW_POPUP,
  WOD_NEW_WINDOW,
} cef_window_open_disposition_t;

// Kind of the editable field an on-screen keyboard is requested for.
typedef enum {
  FEP_UI_TYPE_NONE = 0,
  FEP_UI_TYPE_TEXT = 1,
  FEP_UI_TYPE_SEARCH = 2,
  FEP_UI_TYPE_TEL = 3,
  FEP_UI_TYPE_URL = 4,
  FEP_UI_TYPE_EMAIL = 5,
  FEP_UI_TYPE_PASSWORD = 6,
  FEP_UI_TYPE_DATE = 7,
  FEP_UI_TYPE_TIME = 8,
  FEP_UI_TYPE_NUMBER = 9,
  FEP_UI_TYPE_TEXT_AREA = 10,
  FEP_UI_TYPE_CONTENT_EDITABLE = 11,
  FEP_UI_TYPE_SELECT = 12,
  FEP_UI_TYPE_MONTH = 13,
  FEP_UI_TYPE_WEEK = 14,
  FEP_UI_TYPE_DATE_TIME = 15,
  FEP_UI_TYPE_DATE_TIME_LOCAL = 16,
} cef_fep_ui_type_t;

// One entry of a selection list (a <select> element).
typedef struct _cef_selection_fep_ui_item_t {
  cef_string_t label;
  int enabled;
  int checked;
  int is_group;
} cef_selection_fep_ui_item_t;

// Processes of a browser.
typedef enum {
  PID_BROWSER = 0,
  PID_RENDERER,
} cef_process_id_t;

#ifdef __cplusplus
}
#endif

#endif  // CEF_INCLUDE_INTERNAL_CEF_BROWSER_TYPES_H_
