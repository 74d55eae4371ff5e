#ifndef DAX_IAP_TEST_PLUGIN_SCRIPT_CALLBACKS_H
#define DAX_IAP_TEST_PLUGIN_SCRIPT_CALLBACKS_H

// The driver's feature callbacks (docs/iap-test-plugin.md): the present
// device's feature holders are called as a protocol stack calls them, with
// the record the driver gives as JSON, and what came back is the reply.
//
//   callback <key> <method> [{"values": [...]}]
//   reject iap1|iap2 [{"values": [...]}]
//
// key names the feature by its bridge key (idr eap loc pow com veh bth mla
// dst wif ast obp voi nrg app btp), method its device-side callback
// ("OnPowerUpdate"). The values are the callback's arguments and record
// fields in declaration order: an optional value is [present, value], a
// text a JSON string, byte data a string of hex digits, a list a JSON
// array of its entries (each entry an array of its fields, or the value
// itself). Brackets around a group of scalars are only for reading: the
// values may be given flat as well.
//
// Plug-in code: the engine's arrays, no C++ library at run time.

#include "DaxArray.h"
#include "DaxIAPOpenParameters.h"

namespace dax_iap_test {

/// What a callback command reaches: the present device's open parameters
/// as its protocol device got them (its holders and the client's
/// identification result) and the media-library holder registered last.
struct ScriptFeatureTargets {
  const DaxIAPOpenParameters* params;
  IDaxIAPMediaLibraryAccess* media_library;  ///< null when none is registered
};

/// Reads the JSON string at *cursor (its quotes, the escapes \" \\ \/ \n \t \r
/// and \u00XX but \u0000) and appends its bytes to out: true with *cursor
/// past its closing quote, false for anything else (out may then hold a
/// part of it).
bool ReadScriptJsonText(const char** cursor, DaxArray<char>* out);

/// Runs "callback <key> <method> [json]" (json: the rest of the line, may
/// be empty) and writes the whole reply line into reply, NUL-terminated:
/// "ok callback <result>", with " items [...]" and " total <n>" for the
/// media-item callbacks; "fail callback <why>" for a command it cannot run.
void RunScriptCallback(const char* key, const char* method, const char* json, const ScriptFeatureTargets& targets,
                       DaxArray<char>* reply);

/// Runs "reject iap1|iap2 [json]": the identification-result client of the
/// open parameters is told of the rejection; the reply is
/// "ok reject <result> pool [<the lines of the identification pool then>]".
void RunScriptReject(const char* which, const char* json, const ScriptFeatureTargets& targets, DaxArray<char>* reply);

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_PLUGIN_SCRIPT_CALLBACKS_H
