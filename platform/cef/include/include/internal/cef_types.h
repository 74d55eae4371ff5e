// Plain enumerations shared by the web engine's interface.
#ifndef CEF_INCLUDE_INTERNAL_CEF_TYPES_H_
#define CEF_INCLUDE_INTERNAL_CEF_TYPES_H_

// Named threads of the browser process. Tasks can be posted only to a thread
// whose runner is up (see include/cef_app.h for the UI thread).
typedef enum {
  TID_UI = 0,
  TID_DB,
  TID_FILE,
  TID_FILE_USER_BLOCKING,
  TID_PROCESS_LAUNCHER,
  TID_CACHE,
  TID_IO,
  TID_RENDERER,
} cef_thread_id_t;

// Kind of a CefValue. The numbers are part of the interface: callers log them.
typedef enum {
  VTYPE_INVALID = 0,
  VTYPE_NULL,
  VTYPE_BOOL,
  VTYPE_INT,
  VTYPE_DOUBLE,
  VTYPE_STRING,
  VTYPE_BINARY,
  VTYPE_DICTIONARY,
  VTYPE_LIST,
} cef_value_type_t;

// Options of CefParseJSON.
typedef enum {
  // Strict RFC 8259 JSON.
  JSON_PARSER_RFC = 0,
  // Also accepts one comma after the last member of an object or the last
  // element of a list.
  JSON_PARSER_ALLOW_TRAILING_COMMAS = 1 << 0,
} cef_json_parser_options_t;

// Options of CefWriteJSON.
typedef enum {
  // Compact form: no spaces, no line breaks, object keys in ascending order.
  JSON_WRITER_DEFAULT = 0,
} cef_json_writer_options_t;

#endif  // CEF_INCLUDE_INTERNAL_CEF_TYPES_H_
