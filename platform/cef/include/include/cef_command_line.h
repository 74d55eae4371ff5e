// CefCommandLine: the switches and arguments of a process's command line.
//
// Parsing follows the web engine's rules: argv[0] is the program; an item
// beginning with "--" or "-" (and longer than that prefix) is a switch, its
// name running to the first "=" and its value after it (no "=": empty value);
// a switch given twice keeps the last value; a lone "--" ends the switches and
// every item after it is an argument; all other items are arguments. Names are
// case-sensitive. Text is taken as UTF-8.
#ifndef CEF_INCLUDE_CEF_COMMAND_LINE_H_
#define CEF_INCLUDE_CEF_COMMAND_LINE_H_

#include <map>
#include <vector>

#include "include/cef_base.h"

class CefCommandLine : public virtual CefBase {
 public:
  typedef std::vector<CefString> ArgumentList;
  typedef std::map<CefString, CefString> SwitchMap;

  // A new, empty and writable command line.
  CEF_EXPORT static CefRefPtr<CefCommandLine> CreateCommandLine();

  // The command line of this process, read-only. It is the one given to
  // CefInitGlobalCommandLine (include/cef_app.h); before that call it is read
  // from /proc/self/cmdline on first use. Any thread.
  CEF_EXPORT static CefRefPtr<CefCommandLine> GetGlobalCommandLine();

  // Whether the object can be used (always, here).
  virtual bool IsValid() = 0;
  // Whether changes are refused (the global command line).
  virtual bool IsReadOnly() = 0;
  // A writable copy.
  virtual CefRefPtr<CefCommandLine> Copy() = 0;
  // Replaces the content by `argc` items of `argv`; ignored when read-only.
  virtual void InitFromArgv(int argc, const char* const* argv) = 0;
  // Empties the program, switches and arguments; ignored when read-only.
  virtual void Reset() = 0;
  // The program (argv[0]).
  virtual CefString GetProgram() = 0;
  // Whether there is at least one switch.
  virtual bool HasSwitches() = 0;
  // Whether the switch `name` (without prefix) is present.
  virtual bool HasSwitch(const CefString& name) = 0;
  // The value of switch `name`; empty when it has none or is missing.
  virtual CefString GetSwitchValue(const CefString& name) = 0;
  // Fills `switches` with every switch and its value.
  virtual void GetSwitches(SwitchMap& switches) = 0;
  // Adds switch `name` without a value; ignored when read-only.
  virtual void AppendSwitch(const CefString& name) = 0;
  // Adds switch `name` with `value`; ignored when read-only.
  virtual void AppendSwitchWithValue(const CefString& name,
                                     const CefString& value) = 0;
  // Whether there is at least one argument.
  virtual bool HasArguments() = 0;
  // Fills `arguments` with the arguments in order.
  virtual void GetArguments(ArgumentList& arguments) = 0;
  // Adds an argument; ignored when read-only.
  virtual void AppendArgument(const CefString& argument) = 0;
};

#endif  // CEF_INCLUDE_CEF_COMMAND_LINE_H_
