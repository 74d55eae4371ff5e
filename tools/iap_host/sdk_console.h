#ifndef IAP_HOST_SDK_CONSOLE_H
#define IAP_HOST_SDK_CONSOLE_H

// The "sdk" commands of iap_host: the plug-in's SDK facade ("VelmoraIAP",
// made through the engine's class factory) used as an application uses
// it, with callback instances that print every callback with its values
// ("sdk callback PowerUpdate(1500, true, -, -, -, -)"):
//   sdk open <url> [flags] [topts=<text>] [probes=<n>] [pool=<file>] [strict]
//                      Open (on a thread of its own: it waits for the
//                      device); prints the result, the device type and the
//                      file-transfer version
//   sdk reopen [flags] [topts=...] [probes=...] [pool=...] [strict]
//                      Open of the last URL with VELMORA_IAP_OPEN_REOPEN added
//   sdk <Method> [arguments]   any device operation of the facade by name
//                      ("sdk list" lists them): numbers, texts (- for
//                      null), bytes in hex; records are passed as null
//   sdk eap accept|remove|recv|post|send <session> [hex]
//   sdk mla start [flags] | sdk mla stop | sdk mla drop
//                      the media-library instance; the managed objects it
//                      receives are kept until "sdk mla drop"
//   sdk close | sdk release
// Every command prints "sdk <command>: <code>". This unit includes the
// SDK's public header and the engine's headers only, as an application.

#include <memory>
#include <string>
#include <vector>

class SdkConsole {
 public:
  SdkConsole();
  /// Closes and releases the facade, as "sdk release" does.
  ~SdkConsole();
  SdkConsole(const SdkConsole&) = delete;
  SdkConsole& operator=(const SdkConsole&) = delete;

  /// Carries out one "sdk ..." command line; the console's thread only.
  void Execute(const std::vector<std::string>& words);

  struct State;

 private:
  std::unique_ptr<State> m_state;
};

#endif  // IAP_HOST_SDK_CONSOLE_H
