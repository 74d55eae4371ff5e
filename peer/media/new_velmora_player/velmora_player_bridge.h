// The Player the web engine holds for one media element. It plays nothing
// itself: it has the manager make a VelmoraPlayer and keeps the two ids by
// which it finds that player again at every call; start and pause also speak
// to the audio-management client for the element.
//
// Threads: the engine may call from any thread; the bridge has no mutable
// state after construction. A forwarded call holds counted references to the
// manager and the player for its duration.
#ifndef PEER_MEDIA_NEW_VELMORA_PLAYER_VELMORA_PLAYER_BRIDGE_H_
#define PEER_MEDIA_NEW_VELMORA_PLAYER_VELMORA_PLAYER_BRIDGE_H_

#include <atomic>
#include <map>
#include <string>

#include "include/cef_base.h"
#include "include/media/peer_media_player.h"

namespace peer {
namespace media {

class VelmoraPlayer;
class VelmoraPlayerManager;

// Whether the last successful probe found video under IVI operation; read by
// every bridge construction for its player.
extern std::atomic<bool> last_probe_has_video;

class VelmoraPlayerBridge : public Player {
 public:
  VelmoraPlayerBridge(PlayerListener* listener, unsigned long render_group_id);
  // Releases the player when the engine did not, and gives the bridge id up.
  ~VelmoraPlayerBridge() override;

  bool setDataSource(const std::string& url,
                     const std::map<std::string, std::string>& headers) override;
  void setSurface(MediaSurfaceType type, const Rect& rect) override;
  void toggleFullscreen(bool fullscreen) override;
  bool prepareAsync() override;
  void destroy() override;
  void release() override;
  void start() override;
  void pause() override;
  bool isPlaying() override;
  bool hasVideo() override;
  bool hasAudio() override;
  int getVideoWidth() override;
  int getVideoHeight() override;
  int getCurrentPosition() override;
  int getDuration() override;
  void setVolume(double volume) override;
  void setRate(double rate) override;
  void seekTo(int position) override;
  bool canPause() override;
  bool canSeekForward() override;
  bool canSeekBackward() override;

  int player_id() const { return player_id_; }
  int bridge_id() const { return bridge_id_; }

 private:
  // The manager and this bridge's player, or false (with the miss message
  // when the manager exists but the player does not), logged as `function`.
  bool Find(const char* function, CefRefPtr<VelmoraPlayerManager>* manager,
            CefRefPtr<VelmoraPlayer>* player);

  const unsigned long render_group_id_;
  PlayerListener* const listener_;
  int player_id_;
  int bridge_id_;
};

}  // namespace media
}  // namespace peer

#endif  // PEER_MEDIA_NEW_VELMORA_PLAYER_VELMORA_PLAYER_BRIDGE_H_
