/*
 * Keeps the phone's media subscriptions alive and turns what arrives into HMI updates and one
 * cover-art file. The start callback subscribes, and the running callback subscribes again until
 * isMediaReceived is set by an item or a position. Each item with cover art takes the next number,
 * is written under that number, and the file of the number before is removed before the HMI gets
 * the new locator. Files are written and removed relative to a folder descriptor that
 * openCoverArtFolder has checked. m_coverArtMutex keeps this sequence whole when items overlap.
 */
#include "MlMediaDataServiceCallback.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <shm/fs_root.h>

#include "MLCoreManager.h"
#include "MLHMI_Factory.h"
#include "MLLog.h"

namespace {

constexpr const char* kCoverArtFolder = "/tmp/tessaflow";
// Longest path text that coverArtPath formats, without the closing NUL.
constexpr size_t kPathLimit = 255;

// Creates the folders of `path` that are missing (0755).
void makeFolders(const std::string& path) {
  // The search starts at 1 so that the leading '/' does not yield an empty name. For
  // "/tmp/tessaflow" the loop makes "/tmp" and the last mkdir the full path. Results are ignored
  // because an existing folder also fails; a folder that is really missing shows up when the
  // caller opens it.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
}

// The cover-art folder, created when missing; -1 (with a line) when it is a
// link, not a folder or another user's: a file planted there must not
// redirect what we write or remove.
int openCoverArtFolder() {
  std::string folder = shm::fs_path(kCoverArtFolder);
  makeFolders(folder);
  // The checks below run on the opened descriptor, not on the path, so the folder checked is the
  // folder later used. O_NOFOLLOW concerns the last path component only.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info = {};
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    ML_LOG(ML_LOG_ERROR, "[ML#][MediaDataServiceCallback] cover-art folder %s refused: a link, not a folder or "
           "not ours", folder.c_str());
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Without a '/', rfind gives npos and npos + 1 wraps to 0, so the whole text is returned.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Assigning a null pointer to a std::string is undefined, so each text field of an item passes
// through here.
const char* textOr(const char* text, const char* fallback) { return text != nullptr ? text : fallback; }

}  // namespace

MlMediaDataServiceCallback* MlMediaDataServiceCallback::m_pInstance = nullptr;

MlMediaDataServiceCallback* MlMediaDataServiceCallback::getInstance() {
  if (m_pInstance == nullptr) m_pInstance = new MlMediaDataServiceCallback();
  return m_pInstance;
}

MlMediaDataServiceCallback::MlMediaDataServiceCallback() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataServiceCallback] Created");
}

MlMediaDataServiceCallback::~MlMediaDataServiceCallback() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataServiceCallback] Destroyed");
}

std::string MlMediaDataServiceCallback::coverArtPath(uint32_t index) {
  char name[kPathLimit + 1];
  // Index 7 gives "/tmp/tessaflow/mirrorlink7.png", which fs_path then moves below the root.
  std::snprintf(name, sizeof name, "%s/mirrorlink%u.png", kCoverArtFolder, index);
  return shm::fs_path(name);
}

std::string MlMediaDataServiceCallback::coverArtHost() {
  const char* host = std::getenv("MIRRORLINK_COVER_ART_HOST");
  // A variable that is set but empty counts as unset.
  return host != nullptr && host[0] != '\0' ? host : "::1";
}

void MlMediaDataServiceCallback::subscribe() {
  MLCoreManager* core = MLCoreManager::getInstance();
  core->actMediaSubscribeCurrentactMedia();
  core->actMediaSubscribePlayerStatus();
}

void MlMediaDataServiceCallback::serviceStarted() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataServiceCallback] serviceStarted");
  subscribe();
}

void MlMediaDataServiceCallback::serviceStopped() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataServiceCallback] serviceStopped");
  MLCoreManager* core = MLCoreManager::getInstance();
  core->actMediaUnsubscribeCurrentactMedia();
  core->actMediaUnsubscribePlayerStatus();
  // Cleared so that the next run repeats its subscriptions until data arrives again.
  isMediaReceived = false;
}

void MlMediaDataServiceCallback::serviceRunning() {
  ML_LOG(ML_LOG_DETAIL, "[ML#][MediaDataServiceCallback] %s", __func__);
  // A player status alone does not set the flag, so subscribing goes on until an item or a
  // position comes.
  if (!isMediaReceived) subscribe();
}

void MlMediaDataServiceCallback::serviceStartFailed() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataServiceCallback] %s", __func__);
  TrackData track;
  MLHMI_Factory::get_instance()->update_now_playing_data(0, false, track, 1);
}

void MlMediaDataServiceCallback::mediaPlayerStatus(int playingAppId, unsigned char status) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataServiceCallback] mediaPlayerStatus playingAppId = %d, mediaPlayerStatus = %d",
         playingAppId, status);
  // The position is subscribed for status 2 only; any other status ends that subscription.
  if (status == 2) {
    MLCoreManager::getInstance()->actMediaSubscribePlaybackPosition();
  } else {
    MLCoreManager::getInstance()->actMediaUnsubscribePlaybackPosition();
  }
}

void MlMediaDataServiceCallback::mediaPlaybackPosition(int position) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataServiceCallback] playbackPosition = %d", position);
  MLHMI_Factory::get_instance()->update_play_position(position, 1);
  isMediaReceived = true;
}

void MlMediaDataServiceCallback::mediaNextMedia(MlMediaMediaItem*) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataServiceCallback] mediaNextMedia");
}

void MlMediaDataServiceCallback::mediaControlMediaItemResult(unsigned int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataServiceCallback] %s", __func__);
}

bool MlMediaDataServiceCallback::writeCoverArt(const std::string& path, const unsigned char* data, uint32_t length) {
  int folder = openCoverArtFolder();
  if (folder < 0) return false;
  // Only the base name of the path is used, resolved inside the checked folder. O_TRUNC empties a
  // file left under the same number, for example by an earlier run, since numbering starts at 0
  // again.
  int fd = openat(folder, baseName(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  close(folder);
  if (fd < 0) return false;
  size_t written = 0;
  // write may take fewer bytes than asked, so the loop continues from what was stored. An
  // interrupted call is repeated; another error or a zero result ends the loop, leaving a partial
  // file and returning false.
  while (written < length) {
    ssize_t n = write(fd, data + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(fd);
  return written == length;
}

void MlMediaDataServiceCallback::mediaCurrentMedia(MlMediaMediaItem* item) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataServiceCallback] mediaCurrentMedia");
  // Set before the null check, so even a null item ends the repeated subscribing.
  isMediaReceived = true;
  if (item == nullptr) return;
  TrackData track;
  // A missing title or album becomes the text "NULL", while a missing artist or genre becomes
  // empty.
  track.title = textOr(item->title, "NULL");
  if (item->title != nullptr) ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataServiceCallback] title = %s", item->title);
  track.number = item->number;
  track.album = textOr(item->album, "NULL");
  if (item->album != nullptr) ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataServiceCallback] album = %s", item->album);
  track.artist = textOr(item->artist, "");
  if (item->artist != nullptr) ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataServiceCallback] artist = %s", item->artist);
  track.genre = textOr(item->genre, "");
  if (item->genre != nullptr) ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataServiceCallback] genre = %s", item->genre);
  int playingApp = MLCoreManager::getInstance()->getMediaPlayingAppId();
  // Without both title and artist the HMI gets no now-playing update, but the cover art below is
  // still handled.
  if (item->title != nullptr && item->artist != nullptr) {
    MLHMI_Factory::get_instance()->update_now_playing_data(playingApp, true, track, 1);
  }
  if (item->coverArt == nullptr) return;

  // Held from reading the number to the HMI call, so two items cannot take the same number or
  // remove each other's file.
  std::lock_guard<std::mutex> lock(m_coverArtMutex);
  uint32_t index = coverArtIndex;
  // Stays empty when the item names cover art but brings no bytes; the locator then has empty
  // paths and the number still advances.
  std::string path;
  if (item->coverArtData != nullptr && item->coverArtLength != 0) {
    path = coverArtPath(index);
    writeCoverArt(path, item->coverArtData, item->coverArtLength);
  }
  // Number 0 has no predecessor, and index - 1 would wrap. At index 3, mirrorlink3.png is written
  // first and mirrorlink2.png is then removed. If the item before brought no bytes there is no
  // such file, and the error line appears.
  if (index != 0) {
    std::string previous = coverArtPath(index - 1);
    int folder = openCoverArtFolder();
    if (folder >= 0 && unlinkat(folder, baseName(previous).c_str(), 0) == 0) {
      ML_LOG(ML_LOG_DETAIL, "[ML#][MediaDataServiceCallback] previous coverArt deleted successfully");
    } else {
      ML_LOG(ML_LOG_ERROR, "[ML#][MediaDataServiceCallback] can not delete previous coverArt");
    }
    if (folder >= 0) close(folder);
  }
  ResourceLocator locator;
  locator.id = static_cast<int>(index);
  locator.path = path;
  locator.path2 = path;
  locator.host = coverArtHost();
  locator.host2 = locator.host;
  locator.port = kCoverArtPort;
  locator.port2 = kCoverArtPort;
  coverArtIndex = index + 1;
  MLHMI_Factory::get_instance()->update_cover_art_url(locator, 1);
}
