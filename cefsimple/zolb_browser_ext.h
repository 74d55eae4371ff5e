// The standalone helpers of ZolbBrowser's download, key and file handling:
// the download link of a display, the keys it acts on, and the start
// address F12 returns to.
#ifndef CEFSIMPLE_ZOLB_BROWSER_EXT_H_
#define CEFSIMPLE_ZOLB_BROWSER_EXT_H_

#include <sys/types.h>

#include <string>

namespace zolb {

// Windows virtual-key codes of the keys the browser acts on.
enum KeyCode {
  kKeyBack = 0x08,
  kKeyF1 = 0x70,
  kKeyF2 = 0x71,
  kKeyF4 = 0x73,
  kKeyF9 = 0x78,
  kKeyF12 = 0x7B,
};

// Loaded by F12 when the command line has no "url" switch.
extern const char kStartUrl[];

// "/tmp/wedowntemp_%d": the symbolic link, placed by another component,
// that names the file a download of display `displayable_id` goes to.
std::string DownloadLinkPath(int displayable_id);

// What reading a download link found.
enum class DownloadLinkStatus {
  kFollowed,  // a link of this process's user or of root; target read
  kMissing,   // no link there (or not a link, or unreadable): no target
  kForeign,   // a link of another user; not followed
};

// Reads the link at `link_path` without following anything else: the link
// is opened itself, and its owner and target come from that one opening, so
// the link cannot be swapped between the check and the read. At most 1023
// bytes of the target are taken. `target` is emptied unless kFollowed;
// `owner` (may be null) gets the link's owner when there is a link.
DownloadLinkStatus ReadDownloadLink(const std::string& link_path, std::string* target,
                                    uid_t* owner);

}  // namespace zolb

#endif  // CEFSIMPLE_ZOLB_BROWSER_EXT_H_
