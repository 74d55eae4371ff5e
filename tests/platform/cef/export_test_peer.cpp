// Stands for the media peer: built without the web engine and loaded into a
// process whose executable provides it.
#include <string>

#include "include/cef_command_line.h"

extern "C" __attribute__((visibility("default"))) bool PeerReadSwitch(const char* name,
                                                                      std::string* value) {
  CefRefPtr<CefCommandLine> command_line = CefCommandLine::GetGlobalCommandLine();
  if (!command_line || !command_line->HasSwitch(name)) return false;
  *value = command_line->GetSwitchValue(name).ToString();
  return true;
}

// Looked up by its plain name and called from C++ only, so a C++ return
// type is fine here.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::u16string PeerToUtf16(const std::string& text) {
  return CefString(text).ToString16();
}
