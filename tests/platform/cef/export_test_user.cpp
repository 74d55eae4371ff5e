// A library of the executable that uses the web engine itself.
#include "include/cef_command_line.h"

bool UserSeesSwitch(const char* name) {
  return CefCommandLine::GetGlobalCommandLine()->HasSwitch(name);
}
