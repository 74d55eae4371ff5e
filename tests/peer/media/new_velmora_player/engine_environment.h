// The environment the media engine reads when a player or wrapper starts.
#pragma once

#include <test/ilm_host.h>

#include <cstdlib>

namespace peer_test {

// What each player test starts from: plug-ins initialised from /tmp, neither
// an audio device nor the engine's log switched on by an earlier test, and an
// IVI host that has forgotten every surface and count.
inline void ResetEngineEnvironment() {
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 1);
  unsetenv("VELMORA_OPTION_PLUGIN_AUDIO_DEVICE");
  unsetenv("VELMORA_LOG_ENABLED");
  ilm_hostReset();
}

}  // namespace peer_test
