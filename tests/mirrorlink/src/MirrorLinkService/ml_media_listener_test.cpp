// The media listener through the scripted phone: subscriptions, the
// now-playing data, and the cover-art files below HEADUNIT_FS_ROOT (the
// newest kept, a folder or file planted as a link never followed).
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <Poco/Base64Encoder.h>

#include "MlMediaDataServiceCallback.h"
#include "service_fixture.h"

namespace ml_test {
namespace {

class MediaListenerTest : public ServiceFixture {
 protected:
  // Fires a media event at the listener and waits until it handled it.
  void Fire(const std::string& event, const std::string& rest, const std::string& doneLine) {
    int before = LogCount(doneLine);
    ASSERT_EQ(Control("{\"service\":\"media\",\"event\":\"" + event + "\"" + rest + "}"), "{\"ok\":true}");
    for (int i = 0; i < 1000 && LogCount(doneLine) == before; ++i) usleep(2000);
    ASSERT_GT(LogCount(doneLine), before) << doneLine;
  }

  // A current item; `coverArt` null: no marker, else the bytes (maybe none).
  void Current(const std::string& fields, const char* coverArt, const std::string& doneLine) {
    std::string item = fields;
    if (coverArt != nullptr) {
      std::ostringstream encoded;
      Poco::Base64Encoder encoder(encoded);
      encoder << coverArt;
      encoder.close();
      item += std::string(item.empty() ? "" : ",") + "\"coverArt\":\"" + encoded.str() + "\"";
    }
    Fire("mediaCurrentMedia", ",\"item\":{" + item + "}", doneLine);
  }

  std::string Folder() { return dir_ + "/tmp/tessaflow"; }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
};

TEST_F(MediaListenerTest, SubscriptionsRenewedUntilMediaArrives) {
  Fire("serviceStarted", "", "[ML#][MediaDataServiceCallback] serviceStarted");
  Fire("serviceRunning", "", "[ML#][MediaDataServiceCallback] serviceRunning");
  Fire("mediaPlaybackPosition", ",\"args\":[42]", "playbackPosition = 42");
  Fire("serviceRunning", "", "[ML#][MediaDataServiceCallback] serviceRunning");  // media arrived: no renewal
  Fire("mediaPlayerStatus", ",\"args\":[7,2]", "playingAppId = 7, mediaPlayerStatus = 2");
  Fire("mediaPlayerStatus", ",\"args\":[7,1]", "playingAppId = 7, mediaPlayerStatus = 1");
  Fire("serviceStopped", "", "[ML#][MediaDataServiceCallback] serviceStopped");
  Fire("serviceRunning", "", "[ML#][MediaDataServiceCallback] serviceRunning");  // stopped: renewed again
  std::vector<std::string> expected = {
      "media.subscribeCurrentItem",   "media.subscribePlayerStatus",     // started
      "media.subscribeCurrentItem",   "media.subscribePlayerStatus",     // running, nothing received
      "media.subscribePlaybackPosition", "media.unsubscribePlaybackPosition",
      "media.unsubscribeCurrentItem", "media.unsubscribePlayerStatus",   // stopped
      "media.subscribeCurrentItem",   "media.subscribePlayerStatus"};    // running after the stop
  // The listener logs before it subscribes: the last renewal may still be
  // under way on the phone's thread.
  std::vector<std::string> ops;
  for (int i = 0; i < 2500 && ops.size() < expected.size(); ++i) {
    if (i > 0) usleep(2000);
    ops.clear();
    for (const std::string& call : Calls()) {
      if (call.find("\"op\":\"media.") != std::string::npos) ops.push_back(call.substr(7, call.find("\",") - 7));
    }
  }
  EXPECT_EQ(ops, expected);
  EXPECT_EQ(LogCount("[ML#][IPCHOX] update_play_position"), 1);
}

TEST_F(MediaListenerTest, NowPlayingDataAndTheNewestCoverArt) {
  const char* kLocator = "update_cover_art_url, id = ";
  // Title and artist: the now-playing data; album missing: "NULL".
  Current("\"number\":3,\"title\":\"Song\",\"artist\":\"Band\",\"genre\":\"Pop\"", "PNG-ONE", kLocator);
  EXPECT_EQ(LogCount("update_now_playing_data, appId = 0, valid = 1, title = Song, artist = Band, album = NULL, "
                     "genre = Pop, number = 3"),
            1);
  EXPECT_EQ(Read(Folder() + "/mirrorlink0.png"), "PNG-ONE");
  struct stat info = {};
  ASSERT_EQ(stat((Folder() + "/mirrorlink0.png").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(Folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(LogCount("id = 0, path = " + Folder() + "/mirrorlink0.png, host = [::1]:29734"), 1);
  EXPECT_EQ(LogCount("previous coverArt"), 0);

  // A title without an artist: no now-playing data, the cover art still.
  Current("\"title\":\"Only\"", "PNG-TWO", "id = 1, path");
  EXPECT_EQ(LogCount("update_now_playing_data"), 1);
  EXPECT_EQ(Read(Folder() + "/mirrorlink1.png"), "PNG-TWO");
  EXPECT_FALSE(Exists(Folder() + "/mirrorlink0.png"));
  EXPECT_EQ(LogCount("previous coverArt deleted successfully"), 1);

  // A marker without bytes: the index moves on, the path is empty, the
  // previous file goes.
  Current("\"title\":\"T\",\"artist\":\"A\"", "", "id = 2, path");
  EXPECT_EQ(LogCount("id = 2, path = , host"), 1);
  EXPECT_FALSE(Exists(Folder() + "/mirrorlink1.png"));
  EXPECT_FALSE(Exists(Folder() + "/mirrorlink2.png"));

  // No marker: nothing about cover art; then the next one finds no file of
  // its predecessor to remove.
  Current("\"artist\":\"A\"", nullptr, "artist = A");
  Current("", "PNG-THREE", "id = 3, path");
  EXPECT_EQ(LogCount("can not delete previous coverArt"), 1);
  EXPECT_EQ(Read(Folder() + "/mirrorlink3.png"), "PNG-THREE");
  EXPECT_EQ(MlMediaDataServiceCallback::getInstance()->nextCoverArtIndex(), 4u);
}

TEST_F(MediaListenerTest, PlantedLinksAreNeverFollowed) {
  // A link at the next file's name: the file is not written through it.
  std::string target = dir_ + "/victim";
  { std::ofstream(target) << "KEEP"; }
  mkdir((dir_ + "/tmp").c_str(), 0755);
  mkdir(Folder().c_str(), 0755);
  ASSERT_EQ(symlink(target.c_str(), (Folder() + "/mirrorlink0.png").c_str()), 0);
  Current("", "EVIL", "id = 0, path");
  EXPECT_EQ(Read(target), "KEEP");

  // The folder itself a link: refused, nothing written or removed there.
  std::string elsewhere = dir_ + "/elsewhere";
  mkdir(elsewhere.c_str(), 0755);
  { std::ofstream(elsewhere + "/mirrorlink0.png") << "KEEP"; }
  ASSERT_EQ(system(("rm -rf " + Folder()).c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), Folder().c_str()), 0);
  Current("", "EVIL", "id = 1, path");
  EXPECT_GE(LogCount("cover-art folder " + Folder() + " refused"), 1);
  EXPECT_FALSE(Exists(elsewhere + "/mirrorlink1.png"));
  EXPECT_EQ(Read(elsewhere + "/mirrorlink0.png"), "KEEP");
  EXPECT_EQ(LogCount("can not delete previous coverArt"), 1);
}

}  // namespace
}  // namespace ml_test
