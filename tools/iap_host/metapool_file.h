#ifndef IAP_HOST_METAPOOL_FILE_H
#define IAP_HOST_METAPOOL_FILE_H

// Identification metapools from text: the lines DaxDumpMetapool writes
// ("<position>: KEY[index] = value", its first line naming the pool) or
// the same typed by hand without the position. Values: a quoted text with
// \", \\ and \xHH escapes; a number, decimal or 0x (a dumped "(0x...)"
// after it is ignored), 32-bit unless the key is a 64-bit one or the
// number does not fit; "<n bytes> HH HH ..." (or "<n bytes, object>").
// Empty lines and lines beginning with '#' are skipped. A text or byte
// list the dump cut short ("..." after it) cannot be read back and is an
// error, and so is a raw control character (the dump escapes them) or a
// key with a space, quote, backslash or '='. Shared by the tools that open Apple devices with a configuration
// file.

#include <istream>
#include <string>

#include "IDaxPool.h"

/// Adds every item of the lines of in to pool: 0, or 11 with *error
/// naming the line and what is wrong with it (items before it stay).
VelmoraError ReadMetapoolText(std::istream& in, IDaxPool* pool, std::string* error);
/// The same from the file at path; 11 also when it cannot be read.
VelmoraError ReadMetapoolFile(const char* path, IDaxPool* pool, std::string* error);

#endif  // IAP_HOST_METAPOOL_FILE_H
