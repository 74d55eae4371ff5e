#ifndef IAP_HOST_FOLDER_CONSOLE_H
#define IAP_HOST_FOLDER_CONSOLE_H

// The "folder" and "selector" commands of iap_host: the plug-in's "iap"
// folders (made through the engine's class factory, kept by URL until the
// host ends) and its playlist selector over the last listing:
//   folder ls <iap url> [index=.. count=..]   lists the folder (the page the
//                                             parameters name) and prints it
//   folder select <iap url> [index]           Select of the folder (entry index)
//   folder repeat|shuffle <iap url> [mode]    sets the mode, or prints it without one
//   folder cancel|enable <iap url>            Cancel / Enable of the folder
//   selector <index>                          the playlist selector over the last
//                                             listing, entry index chosen

#include <map>
#include <string>
#include <vector>

class IDaxPool;
class IDaxVfsFolder;

class FolderConsole {
 public:
  FolderConsole() = default;
  /// Releases every folder and the last listing.
  ~FolderConsole();
  FolderConsole(const FolderConsole&) = delete;
  FolderConsole& operator=(const FolderConsole&) = delete;

  /// Carries out one "folder ..." or "selector ..." line; the console's thread only.
  void Execute(const std::vector<std::string>& words);

 private:
  /// The folder of url (made with params on first use), or null (printed).
  IDaxVfsFolder* FolderOf(const std::string& verb, const std::string& url, const char* params);
  void List(const std::string& url, const char* params);
  void Select(uint32_t index);

  std::map<std::string, IDaxVfsFolder*> m_folders;  // one reference each
  std::map<std::string, IDaxPool*> m_pools;         // each folder's metapool
  IDaxPool* m_listing = nullptr;                    // the last listing (one reference)
};

#endif  // IAP_HOST_FOLDER_CONSOLE_H
