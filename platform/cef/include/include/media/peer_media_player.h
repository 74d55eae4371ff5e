// The web engine's media player interfaces: what the engine calls on a media
// peer loaded into a browser process (Player and the capability queries) and
// what the peer calls back (PlayerListener). The peer implements Player and
// the queries; the engine implements PlayerListener. Both sides are compiled
// against this header, so the order of the virtual functions below is the
// order of their virtual-function tables and must not change.
#ifndef CEF_INCLUDE_MEDIA_PEER_MEDIA_PLAYER_H_
#define CEF_INCLUDE_MEDIA_PEER_MEDIA_PLAYER_H_

#include <map>
#include <string>
#include <vector>

namespace peer {
namespace media {

// The demultiplexer the engine uses for a media source.
enum ParserType {
  kParserWebM = 0,
  kParserOgg = 1,
  kParserMp3 = 2,
  kParserMp4 = 3,
  kParserAdts = 4,
  kParserDefault = 5,
};

// The engine's callbacks for one media element. Never owned by the peer;
// called from the peer's threads (engine calls, media-engine event delivery,
// audio-management delivery).
class PlayerListener {
 public:
  // Engine-side notifications that the peer never calls.
  virtual void onMediaInterrupted() {}
  virtual void onMediaResumed() {}

  // Playback failed or was ended by the system; `what` is always 1.
  virtual void onError(int what) = 0;
  // The media engine reported the video format.
  virtual void onVideoSizeChanged(int width, int height) = 0;
  // The buffered share of the media changed (above 0).
  virtual void onBufferingUpdate(int percent) = 0;
  // The media opened; sent once per player.
  virtual void onPrepared() = 0;
  // Playback reached the end.
  virtual void onPlaybackComplete() = 0;
  // A seekTo request was handled, successful or not.
  virtual void onSeekComplete() = 0;
  // The playing state changed without an engine request.
  virtual void onPlaybackStateChanged() = 0;

  virtual ~PlayerListener() {}
};

// One media element's player, made by the peer's Player::create and owned by
// the engine, which deletes it through this interface.
class Player {
 public:
  // How the video is shown; stored by the peer, not interpreted.
  enum MediaSurfaceType {
    kSurfaceNone = 0,
    kSurfaceHole = 1,
    kSurfaceTexture = 2,
  };

  // Page rectangle of the video in pixels.
  struct Rect {
    int x;
    int y;
    int width;
    int height;
  };

  // Makes the player of one media element; `render_group_id` groups the
  // elements that share one audio-focus decision. Exported by the peer.
  static Player* create(PlayerListener* listener, unsigned long render_group_id);
  // Probes `url` for its duration and video size. Exported by the peer.
  static bool ExtractMediaMetadata(const std::string& url,
                                   const std::map<std::string, std::string>& headers,
                                   long* duration, int* width, int* height);

  virtual bool setDataSource(const std::string& url,
                             const std::map<std::string, std::string>& headers) = 0;
  virtual void setSurface(MediaSurfaceType type, const Rect& rect) = 0;
  virtual void toggleFullscreen(bool fullscreen) = 0;
  virtual bool prepareAsync() = 0;
  virtual void destroy() = 0;
  virtual void release() = 0;
  virtual void start() = 0;
  virtual void pause() = 0;
  virtual bool isPlaying() = 0;
  virtual bool hasVideo() = 0;
  virtual bool hasAudio() = 0;
  virtual int getVideoWidth() = 0;
  virtual int getVideoHeight() = 0;
  virtual int getCurrentPosition() = 0;
  virtual int getDuration() = 0;
  virtual void setVolume(double volume) = 0;
  virtual void setRate(double rate) = 0;
  virtual void seekTo(int position) = 0;
  virtual bool canPause() = 0;
  virtual bool canSeekForward() = 0;
  virtual bool canSeekBackward() = 0;

  virtual ~Player() {}
};

// Capability queries, exported by the peer and asked by the engine before it
// creates a player. Any thread; they keep no state.

// Whether a media source of this type and these limits can play (0 means a
// value was not given). Fills the non-null out-parameters with the parser to
// use and whether the type is audio or video.
bool MediaIsSupportedMediaSourceTypePeer(const std::string& mime_type,
                                         const std::vector<std::string>& codecs,
                                         unsigned int width, unsigned int height,
                                         unsigned int frame_rate, unsigned int bit_rate,
                                         unsigned int channels, const std::string& eotf,
                                         ParserType* parser_type, bool* is_audio,
                                         bool* is_video);
// Whether the MIME type can play at all.
bool MediaIsSupportedMediaMimeTypePeer(const std::string& mime_type);
// Whether a media file of this type and these codecs can play.
bool MediaIsSupportedMediaFormatPeer(const std::string& mime_type,
                                     const std::vector<std::string>& codecs);
// Whether encrypted media of this type and these codecs can play.
bool MediaIsSupportedEncryptedMediaFormatPeer(const std::string& mime_type,
                                              const std::vector<std::string>& codecs);

}  // namespace media
}  // namespace peer

#endif  // CEF_INCLUDE_MEDIA_PEER_MEDIA_PLAYER_H_
