// The web engine's entry points into the media peer: the capability queries
// it asks before it creates a player for a media element, the factory of the
// element's Player, the probe of a media URL, and the bridge that forwards
// the element's calls to its VelmoraPlayer.
#include "velmora_player_bridge.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "include/media/peer_media_player.h"
#include "log_message.h"
#include "velmora_player.h"
#include "velmora_player_manager.h"
#include "velmora_wrapper.h"

// The library is built with hidden visibility; the engine's entry points are
// the exceptions (exports.map lists them).
#define PEER_EXPORT __attribute__((visibility("default")))

namespace peer {
namespace media {

namespace {

// The engine has no way to see the peer's view of a source type other than
// the answer, so the request is echoed on standard error for whoever watches.
void WriteSourceTypeDiagnostic(const std::string& mime_type, const std::vector<std::string>& codecs,
                               unsigned int width, unsigned int height, unsigned int frame_rate,
                               unsigned int bit_rate, unsigned int channels,
                               const std::string& eotf) {
  // Builds the whole line first, for example: video/webm; codecs="vp9"; width=1280; height=720.
  std::string text = mime_type;
  if (!codecs.empty()) {
    text += "; codecs=\"";
    for (const std::string& codec : codecs) text += codec;
    text += '"';
  }
  const struct {
    const char* name;
    unsigned int value;
  } numbers[] = {{"width", width},
                 {"height", height},
                 {"framerate", frame_rate},
                 {"bitrate", bit_rate},
                 {"channels", channels}};
  for (const auto& number : numbers) {
    // Zero stands for a value that was not given, so it is left out.
    if (number.value == 0) continue;
    text += "; ";
    text += number.name;
    text += '=';
    text += std::to_string(number.value);
  }
  if (!eotf.empty()) text += "; eotf=" + eotf;
  // One write of the finished text keeps its parts together when other threads also write to
  // standard error.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Decides by the numeric limits alone; codecs and eotf go into the diagnostic but do not affect
// the answer. A MIME type it does not know is still accepted, with kParserDefault and both flags
// false.
PEER_EXPORT bool MediaIsSupportedMediaSourceTypePeer(const std::string& mime_type,
                                         const std::vector<std::string>& codecs,
                                         unsigned int width, unsigned int height,
                                         unsigned int frame_rate, unsigned int bit_rate,
                                         unsigned int channels, const std::string& eotf,
                                         ParserType* parser_type, bool* is_audio,
                                         bool* is_video) {
  WriteSourceTypeDiagnostic(mime_type, codecs, width, height, frame_rate, bit_rate, channels, eotf);
  // The limits are inclusive: 4096x2160 at 60 frames passes, a width of 4097 does not, and zeros
  // pass. On refusal the output parameters are left untouched, so callers must not read them after
  // false.
  if (width > 4096 || height > 2160 || frame_rate > 60 || channels > 10 ||
      bit_rate > 1999999999u) {
    return false;
  }
  // Whole strings are compared, so a type with parameters appended matches neither and gets the
  // default parser.
  const bool webm = mime_type == "audio/webm" || mime_type == "video/webm";
  const bool mp4 = mime_type == "audio/mp4" || mime_type == "video/mp4";
  // Each output pointer is optional and is skipped when null.
  if (is_audio != nullptr) *is_audio = mime_type == "audio/webm" || mime_type == "audio/mp4";
  if (is_video != nullptr) *is_video = mime_type == "video/webm" || mime_type == "video/mp4";
  if (parser_type != nullptr) *parser_type = webm ? kParserWebM : mp4 ? kParserMp4 : kParserDefault;
  return true;
}

PEER_EXPORT bool MediaIsSupportedMediaMimeTypePeer(const std::string& /*mime_type*/) { return true; }

// Answers for plain playback, apart from the source-type query above. The codecs are checked
// first, then the container must be in the list.
PEER_EXPORT bool MediaIsSupportedMediaFormatPeer(const std::string& mime_type,
                                     const std::vector<std::string>& codecs) {
  for (const std::string& codec : codecs) {
    // One such codec refuses the whole format, even in a container that is listed. An empty codec
    // list passes this loop.
    if (codec == "ac-3" || codec == "ec-3") return false;
  }
  // Only audio types and application/ogg are listed, so video/mp4, for example, gets false here
  // although the source-type query accepts it.
  static const char* const kPlayable[] = {
      "audio/aac",   "audio/mpeg", "audio/pcm",      "audio/vorbis", "audio/opus",
      "audio/x-wav", "audio/mp4",  "audio/webm",     "audio/wave",   "audio/wav",
      "audio/x-pn-wav", "audio/ogg", "application/ogg"};
  for (const char* playable : kPlayable) {
    if (mime_type == playable) return true;
  }
  return false;
}

// No encrypted format is accepted, whatever the type or codecs.
PEER_EXPORT bool MediaIsSupportedEncryptedMediaFormatPeer(const std::string& /*mime_type*/,
                                              const std::vector<std::string>& /*codecs*/) {
  return false;
}

// ---- the factory, the probe and the bridge ---------------------------------

std::atomic<bool> last_probe_has_video{false};

namespace {

constexpr const char* kMiss = "cannot find player, maybe already releaseed";

}  // namespace

// The caller receives a raw pointer and owns it. Deleting it runs the bridge's destructor, which
// gives the player and the bridge id back.
PEER_EXPORT Player* Player::create(PlayerListener* listener, unsigned long render_group_id) {
  return new VelmoraPlayerBridge(listener, render_group_id);
}

PEER_EXPORT bool Player::ExtractMediaMetadata(const std::string& url,
                                              const std::map<std::string, std::string>& /*headers*/,
                                              long* duration, int* width, int* height) {
  // Zeroed before anything can fail, so a caller that ignores a false result still reads defined
  // values. Width and height keep this 0 after a successful probe too; only the duration is filled
  // in.
  if (width != nullptr) *width = 0;
  if (height != nullptr) *height = 0;
  if (duration != nullptr) *duration = 0;
  CefRefPtr<VelmoraPlayerManager> manager = VelmoraPlayerManager::AcquireSingleInstance();
  if (!manager) {
    PEER_LOG(192) << "VelmoraPlayerManager is null";
    return false;
  }
  const bool ivi = manager->IsIviEnabled();
  // The probe uses a wrapper of its own, destroyed on return, so it does not disturb any element's
  // player.
  std::unique_ptr<VelmoraWrapper> wrapper(new VelmoraWrapper(manager->GetCaCertPath(), ivi));
  const VelmoraError result = wrapper->Probe(url, manager->proxy_server(url));
  if (result != DAX_OK) {
    const char* text = VelmoraErrorToString(result);
    PEER_LOG(128) << (text != nullptr ? text : "");
    return false;
  }
  if (duration != nullptr) *duration = static_cast<long>(wrapper->duration_ms_);
  // The result outlives this call: the next bridge constructed passes it to CreateVelmoraPlayer.
  // It belongs to the latest successful probe, whatever its URL, and a failed probe leaves the
  // previous value standing. Without ivi it is stored as false even when the media has video.
  if (ivi && wrapper->has_video_) {
    last_probe_has_video.store(true);
    PEER_LOG(128) << "has_video : " << 1;
    PEER_LOG(128) << " has video" << " (" << (width != nullptr ? *width : 0) << "x"
                  << (height != nullptr ? *height : 0) << ")";
  } else {
    PEER_LOG(128) << "has_video : " << 0;
    last_probe_has_video.store(false);
  }
  return true;
}

VelmoraPlayerBridge::VelmoraPlayerBridge(PlayerListener* listener, unsigned long render_group_id)
    : render_group_id_(render_group_id),
      listener_(listener),
      player_id_(VelmoraPlayerManager::kNoPlayerId),
      bridge_id_(VelmoraPlayerManager::kNoBridgeId) {
  PEER_LOG(128) << "VelmoraPlayerBridge";
  // Without a manager both ids keep their "none" values. The object remains usable: Find then
  // returns false and the calls answer with defaults.
  CefRefPtr<VelmoraPlayerManager> manager = VelmoraPlayerManager::AcquireSingleInstance();
  if (!manager) return;
  bridge_id_ = manager->GetBridgeId();
  // Every bridge id is held by a live bridge: this one acts as a bridge
  // without manager.
  if (bridge_id_ == VelmoraPlayerManager::kNoBridgeId) return;
  // The bridge id is obtained first because the player is registered under it; later lookups need
  // both ids to match.
  player_id_ = manager->CreateVelmoraPlayer(listener_, render_group_id_, bridge_id_,
                                            last_probe_has_video.load());
  PEER_LOG(128) << "VelmoraPlayerBridge SetLoop(true)";
  manager->SetLoopAudio(true);
}

VelmoraPlayerBridge::~VelmoraPlayerBridge() {
  PEER_LOG(128) << "~VelmoraPlayerBridge";
  // No bridge id means the constructor created no player, so there is nothing to give back.
  if (bridge_id_ == VelmoraPlayerManager::kNoBridgeId) return;
  CefRefPtr<VelmoraPlayerManager> manager = VelmoraPlayerManager::AcquireSingleInstance();
  if (!manager) return;
  // An element deleted without release must not leave its player behind:
  // eviction would later call the deleted element's listener.
  manager->ReleaseVelmoraPlayer(player_id_, bridge_id_);
  // The id is given up last. Freed earlier, it could go to a new bridge while this one's player
  // was still registered under it. release() may already have run, so the call above has to cope
  // with a player that is gone.
  manager->DeleteBridgeId(bridge_id_);
}

// Common first step of the forwarding calls: fetches the manager and looks the player up afresh
// each time, since the manager may have dropped it since the last call. On true both references
// are set, and they keep the two objects alive while the caller uses them.
bool VelmoraPlayerBridge::Find(const char* function, CefRefPtr<VelmoraPlayerManager>* manager,
                               CefRefPtr<VelmoraPlayer>* player) {
  *manager = VelmoraPlayerManager::AcquireSingleInstance();
  // A missing manager or bridge id returns without a log line; only a failed lookup is logged.
  if (!*manager || bridge_id_ == VelmoraPlayerManager::kNoBridgeId) return false;
  *player = (*manager)->FindPlayerOfBridge(player_id_, bridge_id_);
  if (*player) return true;
  // Logged under the name of the calling method, which passes its __func__, so the entry shows
  // which call missed.
  PEER_LOG_AS(function, 128) << kMiss;
  return false;
}

bool VelmoraPlayerBridge::setDataSource(const std::string& url,
                                        const std::map<std::string, std::string>& headers) {
  PEER_LOG(128) << "setDataSource";
  CefRefPtr<VelmoraPlayerManager> manager;
  CefRefPtr<VelmoraPlayer> player;
  // The answer is true with or without a player. When a player's set-up fails, the listener learns
  // of it later, as onError from openTrack.
  if (Find(__func__, &manager, &player)) player->setDataSource(url, headers);
  return true;
}

void VelmoraPlayerBridge::setSurface(MediaSurfaceType type, const Rect& rect) {
  PEER_LOG(128) << "setSurface";
  CefRefPtr<VelmoraPlayerManager> manager;
  CefRefPtr<VelmoraPlayer> player;
  // The rectangle is forwarded only when ivi is enabled, and the player drops it again if it has
  // no display id.
  if (Find(__func__, &manager, &player) && manager->IsIviEnabled()) player->setSurface(type, rect);
}

void VelmoraPlayerBridge::toggleFullscreen(bool /*fullscreen*/) {}

bool VelmoraPlayerBridge::prepareAsync() {
  PEER_LOG(128) << "prepareAsync";
  CefRefPtr<VelmoraPlayerManager> manager;
  CefRefPtr<VelmoraPlayer> player;
  if (!Find(__func__, &manager, &player)) return false;
  // Opens nothing itself: it asks for audio focus, and the manager opens the media once that is
  // granted. A true result therefore means "requested", and onPrepared or onError follows later.
  manager->updateAudioRequested(render_group_id_, player_id_);
  return true;
}

// Only logs; the player is given up by release() or by the destructor.
void VelmoraPlayerBridge::destroy() { PEER_LOG(128) << "destroy"; }

void VelmoraPlayerBridge::release() {
  PEER_LOG(128) << "release";
  // Gives back the player but keeps the bridge id until destruction. Calls made after this find no
  // player and answer with defaults.
  if (bridge_id_ == VelmoraPlayerManager::kNoBridgeId) return;
  if (CefRefPtr<VelmoraPlayerManager> manager = VelmoraPlayerManager::AcquireSingleInstance()) {
    manager->ReleaseVelmoraPlayer(player_id_, bridge_id_);
  }
}

// Plays at once only if the audio management currently allows it. Otherwise the wish is noted on
// the player, the connection is requested, and the later "may play" does the starting.
void VelmoraPlayerBridge::start() {
  PEER_LOG(128) << "start";
  CefRefPtr<VelmoraPlayerManager> manager;
  CefRefPtr<VelmoraPlayer> player;
  if (!Find(__func__, &manager, &player)) return;
  PEER_LOG(128) << "VelmoraPlayerBridge SetLoop(true)";
  manager->SetLoopAudio(true);
  CefRefPtr<AudioFocusClient> client = manager->GetAudioMGMT();
  if (!client) {
    // Without the audio management nobody can fade the source in.
    PEER_LOG(192) << "need AudioMGMT fade in: no AudioMGMT";
    return;
  }
  // Refreshes the status that GetAudioStatus reads below, so it has to come first.
  if (client->UpdateStatus() != 0) {
    // No answer in time (or none that can be read): the source's status is
    // not known, so the element does not play on an old one.
    PEER_LOG(192) << "need AudioMGMT fade in: the audio management did not answer";
    return;
  }
  // While a pause is held, the page's start is refused: "stopped" is posted and no start is noted
  // for later.
  if (client->IsPauseHeld()) {
    client->PostToConnectionURL("stopped");
    return;
  }
  const int status = client->GetAudioStatus();
  // The page now wants to play, which ends the pause that pause() recorded.
  client->SetPausedByPage(false);
  if (status == AudioFocusClient::kFadedIn || status == AudioFocusClient::kReadyToFade) {
    // Drops an older noted start, so that a later "may play" does not start the player a second
    // time.
    player->SetStartWanted(false);
    player->start();
    client->PostToSourcesURL("playing");
    return;
  }
  // The source was muted (after the page's own pause, say): the audio
  // management is asked for the connection, and its "may play" starts the
  // player.
  PEER_LOG(192) << "need AudioMGMT fade in";
  // Noted before the request is posted, because the "may play" that consumes it can arrive on
  // another thread at once.
  player->SetStartWanted(true);
  // The count is taken before posting. If it is 7 here and the answer raises it to 8 before the
  // wait begins, the wait can still tell that answer from earlier ones; read after posting, it
  // would already include it.
  const uint64_t answers = manager->AudioAnswers();
  client->PostToConnectionURL("started");
  manager->AwaitAudioAnswer(answers);
}

void VelmoraPlayerBridge::pause() {
  PEER_LOG(128) << "pause";
  CefRefPtr<VelmoraPlayerManager> manager;
  CefRefPtr<VelmoraPlayer> player;
  if (!Find(__func__, &manager, &player)) return;
  // Cleared before pausing, so that an answer still on its way to an earlier start() cannot set
  // the player going again.
  player->SetStartWanted(false);
  player->pause();
  // The player is paused even without the audio management; only the notifications depend on it.
  if (CefRefPtr<AudioFocusClient> client = manager->GetAudioMGMT()) {
    // Records that the page itself paused; start() takes this back. The source is then reported as
    // "muted" if a pause is held and as "idle" otherwise.
    client->SetPausedByPage(true);
    client->PostToSourcesURL(client->IsPauseHeld() ? "muted" : "idle");
  }
}

bool VelmoraPlayerBridge::isPlaying() {
  PEER_LOG(128) << "isPlaying";
  CefRefPtr<VelmoraPlayerManager> manager;
  CefRefPtr<VelmoraPlayer> player;
  // The right-hand side runs only when Find succeeded, so `player` is not null there. A missing
  // player reads as false, here and in the other yes/no queries.
  return Find(__func__, &manager, &player) && player->isPlaying();
}

bool VelmoraPlayerBridge::hasVideo() {
  PEER_LOG(128) << "hasVideo";
  CefRefPtr<VelmoraPlayerManager> manager;
  CefRefPtr<VelmoraPlayer> player;
  return Find(__func__, &manager, &player) && player->hasVideo();
}

bool VelmoraPlayerBridge::hasAudio() {
  PEER_LOG(128) << "hasAudio";
  CefRefPtr<VelmoraPlayerManager> manager;
  CefRefPtr<VelmoraPlayer> player;
  return Find(__func__, &manager, &player) && player->hasAudio();
}

// The engine lays the element out before any media is known; the peer places
// the video itself, so a fixed size is answered.
int VelmoraPlayerBridge::getVideoWidth() { return 1280; }
int VelmoraPlayerBridge::getVideoHeight() { return 720; }

int VelmoraPlayerBridge::getCurrentPosition() {
  CefRefPtr<VelmoraPlayerManager> manager;
  CefRefPtr<VelmoraPlayer> player;
  // In milliseconds; a missing player and a position not above zero both give 0.
  return Find(__func__, &manager, &player) ? player->getCurrentPosition() : 0;
}

int VelmoraPlayerBridge::getDuration() {
  PEER_LOG(128) << "getDuration";
  CefRefPtr<VelmoraPlayerManager> manager;
  CefRefPtr<VelmoraPlayer> player;
  // In milliseconds, and 0 without a player, so 0 does not tell an unknown duration from a missing
  // player.
  return Find(__func__, &manager, &player) ? player->getDuration() : 0;
}

void VelmoraPlayerBridge::setVolume(double /*volume*/) {}

void VelmoraPlayerBridge::setRate(double rate) {
  PEER_LOG(128) << "setRate";
  CefRefPtr<VelmoraPlayerManager> manager;
  CefRefPtr<VelmoraPlayer> player;
  // Without a player the rate is dropped, not kept for a later one.
  if (Find(__func__, &manager, &player)) player->setRate(rate);
}

void VelmoraPlayerBridge::seekTo(int position) {
  PEER_LOG(128) << "seekTo";
  CefRefPtr<VelmoraPlayerManager> manager;
  CefRefPtr<VelmoraPlayer> player;
  // The player sends onSeekComplete even when the seek fails, but without a player nothing is sent
  // at all.
  if (Find(__func__, &manager, &player)) player->seekTo(position);
}

bool VelmoraPlayerBridge::canPause() {
  PEER_LOG(128) << "canPause";
  CefRefPtr<VelmoraPlayerManager> manager;
  CefRefPtr<VelmoraPlayer> player;
  // The player's flag starts as true, so this can answer yes before the media is open.
  return Find(__func__, &manager, &player) && player->canPause();
}

bool VelmoraPlayerBridge::canSeekForward() {
  PEER_LOG(128) << "canSeekForward";
  CefRefPtr<VelmoraPlayerManager> manager;
  CefRefPtr<VelmoraPlayer> player;
  // False until an OnProhibitedUops event with a non-zero word has reached the player;
  // canSeekBackward follows the same event.
  return Find(__func__, &manager, &player) && player->canSeekForward();
}

bool VelmoraPlayerBridge::canSeekBackward() {
  PEER_LOG(128) << "canSeekBackward";
  CefRefPtr<VelmoraPlayerManager> manager;
  CefRefPtr<VelmoraPlayer> player;
  return Find(__func__, &manager, &player) && player->canSeekBackward();
}

}  // namespace media
}  // namespace peer

#undef PEER_EXPORT
