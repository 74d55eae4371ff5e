// The media peer as a web engine's browser process reaches it: librodan_peer
// opened with dlopen, its exported entry points looked up by name, the player
// manager constructed in memory the host provides and driven through these
// pointers and its virtual functions. Nothing of the peer is linked.
#ifndef TOOLS_MEDIA_HOST_PEER_LIBRARY_H_
#define TOOLS_MEDIA_HOST_PEER_LIBRARY_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "include/cef_base.h"
#include "include/media/peer_media_player.h"
#include "velmora_player_manager.h"

namespace media_host {

using Manager = peer::media::VelmoraPlayerManager;
using JavascriptAudioRequestType = Manager::JavascriptAudioRequestType;

class PeerLibrary {
 public:
  // Opens `path` and resolves every entry point; false with `error` set
  // (what is missing, in the loader's words) when one cannot be had.
  bool Load(const std::string& path, std::string* error);

  // Closes the library; only once the host dropped the manager and every
  // element (nothing of the peer runs on after its manager has gone).
  void Unload();

  // Constructs the process's one manager (it reads the global command line
  // and starts its audio-management client). The host holds the reference.
  CefRefPtr<Manager> ConstructManager();

  // The library's own (non-virtual) members of the manager.
  void (*set_audio_mgmt_enabled)(Manager*, bool) = nullptr;
  void (*set_ivi_enabled)(Manager*, bool) = nullptr;
  void (*set_on_audio_requested)(Manager*, std::function<void(unsigned long)>) = nullptr;
  void (*set_on_javascript_audio_requested)(
      Manager*, std::function<void(unsigned long, JavascriptAudioRequestType)>) = nullptr;
  void (*set_on_audio_inactivate)(Manager*, std::function<void(unsigned long)>) = nullptr;
  void (*set_get_display_id)(Manager*, std::function<int(unsigned long)>) = nullptr;

  // The engine's entry points.
  peer::media::Player* (*create)(peer::media::PlayerListener*, unsigned long) = nullptr;
  bool (*extract_media_metadata)(const std::string&, const std::map<std::string, std::string>&,
                                 long*, int*, int*) = nullptr;
  bool (*is_supported_source_type)(const std::string&, const std::vector<std::string>&,
                                   unsigned int, unsigned int, unsigned int, unsigned int,
                                   unsigned int, const std::string&, peer::media::ParserType*,
                                   bool*, bool*) = nullptr;
  bool (*is_supported_mime_type)(const std::string&) = nullptr;
  bool (*is_supported_format)(const std::string&, const std::vector<std::string>&) = nullptr;
  bool (*is_supported_encrypted_format)(const std::string&,
                                        const std::vector<std::string>&) = nullptr;

 private:
  void* handle_ = nullptr;
  void (*construct_manager_)(void*) = nullptr;
};

}  // namespace media_host

#endif  // TOOLS_MEDIA_HOST_PEER_LIBRARY_H_
