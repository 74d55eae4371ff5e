// What the player manager and the bridges use of the audio-management client:
// its statuses, its posts to the sources and connections elements, the start
// handling, and the two callables through which it hands the service's
// verdicts back. The manager makes its client through a factory, so that the
// client of the audio-management service and a scripted one in tests are
// used the same way.
#ifndef PEER_MEDIA_NEW_VELMORA_PLAYER_AUDIO_FOCUS_CLIENT_H_
#define PEER_MEDIA_NEW_VELMORA_PLAYER_AUDIO_FOCUS_CLIENT_H_

#include <functional>
#include <string>

#include "include/cef_base.h"

namespace peer {
namespace media {

class AudioFocusClient : public virtual CefBase {
 public:
  // The fade state of the browser's audio source (0 until one was read).
  enum AudioStatus { kAudioStatusUnknown = 0, kMuted = 1, kReadyToFade = 2, kFadedIn = 3 };

  using HandleResponse = std::function<void(bool)>;
  using AudioAction = std::function<void(const std::string&)>;

  // Connects to the service and subscribes its elements: 0, or -1.
  virtual int Init() = 0;
  // While inactive the service's messages are ignored.
  virtual void SetAudioActive(bool active) = 0;
  // The audio management holds the browser's connection paused.
  virtual bool IsPauseHeld() = 0;
  // Replaces both callables (empty ones remove them). Called on the thread
  // that starts the handling, or on the client's delivery thread.
  virtual void SetCallbacks(HandleResponse on_handle_response, AudioAction on_audio_action) = 0;
  // Reads the statuses of the source from the service: 0, or -1.
  virtual int UpdateStatus() = 0;
  // The audio status stored by the last read or message.
  virtual int GetAudioStatus() = 0;
  // Posts a play status to the sources element: 0, or -1.
  virtual int PostToSourcesURL(const std::string& status) = 0;
  // Posts a status to the connections element: 0, or -1.
  virtual int PostToConnectionURL(const std::string& status) = 0;
  // Decides, with the service, whether the source may play now; answers
  // through the callables, possibly on the calling thread.
  virtual void DoAudioMGMTHandleStart() = 0;
  // The page paused its element (true) or plays it again (false): while it
  // is paused the client does not ask for the connection or post "playing"
  // on its own, so the source shows the element's real state.
  virtual void SetPausedByPage(bool /*paused*/) {}
  // Ends the subscriptions and empties the callables; no callable runs once
  // it returned.
  virtual void Shutdown() = 0;

 protected:
  ~AudioFocusClient() override {}
};

}  // namespace media
}  // namespace peer

#endif  // PEER_MEDIA_NEW_VELMORA_PLAYER_AUDIO_FOCUS_CLIENT_H_
