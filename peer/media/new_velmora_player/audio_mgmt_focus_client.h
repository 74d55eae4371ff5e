// The player manager's audio client made of the audio-management client: it
// passes the manager's calls to audio_mgmt::AudioMGMT and relays that
// client's verdicts to the callables the manager installed.
#ifndef PEER_MEDIA_NEW_VELMORA_PLAYER_AUDIO_MGMT_FOCUS_CLIENT_H_
#define PEER_MEDIA_NEW_VELMORA_PLAYER_AUDIO_MGMT_FOCUS_CLIENT_H_

#include "audio_focus_client.h"

namespace peer {
namespace media {

// A new client of the audio-management service (not initialised yet).
CefRefPtr<AudioFocusClient> MakeAudioMGMTFocusClient();

}  // namespace media
}  // namespace peer

#endif  // PEER_MEDIA_NEW_VELMORA_PLAYER_AUDIO_MGMT_FOCUS_CLIENT_H_
