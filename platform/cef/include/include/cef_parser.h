// JSON reading and writing of value trees.
#ifndef CEF_INCLUDE_CEF_PARSER_H_
#define CEF_INCLUDE_CEF_PARSER_H_

#include "include/cef_values.h"

// Parses `json_string` into a value tree; null when the text is not exactly
// one JSON value (surrounding white space allowed) or nests deeper than 200
// levels. Integers within the int range become VTYPE_INT, every other number
// VTYPE_DOUBLE. A key given twice keeps its last value. With
// JSON_PARSER_ALLOW_TRAILING_COMMAS a comma after the last member or element
// is accepted. Any thread.
CEF_EXPORT CefRefPtr<CefValue> CefParseJSON(const CefString& json_string,
                                            cef_json_parser_options_t options);

// Writes `node` as compact JSON: no white space, object keys in ascending
// order, doubles always with a fraction or exponent (1.0, not 1) so that they
// read back as doubles, text as UTF-8 with '"', '\' and control characters
// escaped. Empty on failure: a null `node`, or a double that is not finite.
CEF_EXPORT CefString CefWriteJSON(CefRefPtr<CefValue> node,
                                  cef_json_writer_options_t options);

#endif  // CEF_INCLUDE_CEF_PARSER_H_
