#ifndef IDAX_OPTIONS_H
#define IDAX_OPTIONS_H

#include "DaxString.h"
#include "IDaxUnknown.h"

/// The engine's options object: named settings handed to objects through
/// their class attributes. Thread-safe.
class IDaxOptions : public IDaxUnknown {
 public:
  /// Reads the text of option name into *value: 0, or 118 when unset.
  virtual VelmoraError GetOption(const char* name, DaxString* value) = 0;
  /// The option read as signed decimal, or fallback when unset.
  virtual int64_t GetOptionInt(const char* name, int64_t fallback) = 0;
  /// Sets option name to value (null removes it).
  virtual VelmoraError SetOption(const char* name, const char* value) = 0;

  /// Identifier of this interface: "IDaxOptions".
  static DAX_API const char iid[];
};

/// Creates an empty options object with one reference: 0, 11 or 12.
DAX_API VelmoraError DaxCreateOptions(IDaxOptions** options);

/// Reads settings from the options-file text of length bytes into options:
/// one "name = value" per line, '#' starts a comment line, blank lines are
/// skipped, blanks around name and value are dropped, a later line replaces
/// an earlier one. Nothing is set unless the whole text reads: 0; 11 for
/// null arguments; 38 for a line without '=', with an empty name or a name
/// holding blanks or control characters, a value holding control
/// characters, a line over 4096 bytes or a text over 1 MiB (*error_line,
/// when given, receives the line's number, 1-based; 0 for the size); 12.
DAX_API VelmoraError DaxParseOptions(IDaxOptions* options, const char* text, size_t length, uint32_t* error_line);

#endif  // IDAX_OPTIONS_H
