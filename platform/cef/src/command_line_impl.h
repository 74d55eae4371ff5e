// The command line object behind CefCommandLine.
#ifndef CEF_SRC_COMMAND_LINE_IMPL_H_
#define CEF_SRC_COMMAND_LINE_IMPL_H_

#include <string>
#include <vector>

#include "include/cef_command_line.h"

// Has no lock of its own, so a writable object must not be used by several threads at once. A
// read-only one can be shared, because its contents no longer change.
class CefCommandLineImpl : public CefCommandLine {
 public:
  explicit CefCommandLineImpl(bool read_only) : read_only_(read_only) {}

  // Parses argv into an object; used for the global command line, which is
  // made read-only only after it has been filled.
  static CefRefPtr<CefCommandLineImpl> FromArgv(int argc, const char* const* argv,
                                                bool read_only);

  bool IsValid() override { return true; }
  bool IsReadOnly() override { return read_only_; }
  CefRefPtr<CefCommandLine> Copy() override;
  void InitFromArgv(int argc, const char* const* argv) override;
  void Reset() override;
  CefString GetProgram() override { return program_; }
  bool HasSwitches() override { return !switches_.empty(); }
  bool HasSwitch(const CefString& name) override;
  CefString GetSwitchValue(const CefString& name) override;
  // Replaces what the caller's map held instead of adding to it.
  void GetSwitches(SwitchMap& switches) override { switches = switches_; }
  void AppendSwitch(const CefString& name) override;
  void AppendSwitchWithValue(const CefString& name, const CefString& value) override;
  bool HasArguments() override { return !arguments_.empty(); }
  void GetArguments(ArgumentList& arguments) override { arguments = arguments_; }
  void AppendArgument(const CefString& argument) override;

 private:
  // Empties the three containers first and does not look at read_only_; InitFromArgv checks the
  // flag before calling.
  void Parse(int argc, const char* const* argv);

  // Not const, because FromArgv sets it after parsing.
  bool read_only_;
  CefString program_;
  // Parse strips the leading dashes from names, while the Append methods store them as given, so
  // callers pass names without dashes.
  SwitchMap switches_;
  ArgumentList arguments_;

  IMPLEMENT_REFCOUNTING(CefCommandLineImpl);
};

#endif  // CEF_SRC_COMMAND_LINE_IMPL_H_
