#ifndef IAP_HOST_NAV_CONSOLE_H
#define IAP_HOST_NAV_CONSOLE_H

// The "nav" commands of iap_host: the plug-in's navigator ("DaxNavIAP",
// made through the engine's class factory on an "iaptrack" object), driven
// as the engine drives it, with a recording output standing for the
// engine's presentation:
//   nav open <iaptrack url> --out <file> [--artwork] [--cue-lead <ms>]
//            [--scan-speed <n>] [--flags <word>]
//                                   makes the track (an "iaptrack", or a
//                                   served "ddpiaptrack" with the flag word,
//                                   0x18 unless given) and the navigator and
//                                   starts its thread; the output writes the
//                                   delivered PCM to file and every call it
//                                   receives as a JSON line to <file>.calls
//                                   (the navigator's events among them)
//   nav play | stop | next | prev | seek <ms> | speed <n> |
//   nav key <kind> <key> <value>    the public commands, each printing its
//                                   result
//   nav status                      the navigator's status
//   nav close                       ends the thread, releases both objects
// Every event of the navigator prints as "nav event <code> <name> [params]".

#include <string>
#include <vector>

class IDaxNav;
class IDaxVfsIAPTrack;
class NavRecordingOutput;
class NavPrintingSink;

class NavConsole {
 public:
  NavConsole();
  /// Closes the navigator, as "nav close" does.
  ~NavConsole();
  NavConsole(const NavConsole&) = delete;
  NavConsole& operator=(const NavConsole&) = delete;

  /// Carries out one "nav ..." command line; the console's thread only.
  void Execute(const std::vector<std::string>& words);

 private:
  void Open(const std::vector<std::string>& words);
  void Command(const std::vector<std::string>& words);
  void Close();

  IDaxVfsIAPTrack* m_track = nullptr;
  IDaxNav* m_nav = nullptr;
  NavRecordingOutput* m_output = nullptr;
  NavPrintingSink* m_sink;
};

#endif  // IAP_HOST_NAV_CONSOLE_H
