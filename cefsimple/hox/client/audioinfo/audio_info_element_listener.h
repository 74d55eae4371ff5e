// Observer of one entertainment source of the audio information service.
#ifndef HOX_CLIENT_AUDIOINFO_AUDIO_INFO_ELEMENT_LISTENER_H_
#define HOX_CLIENT_AUDIOINFO_AUDIO_INFO_ELEMENT_LISTENER_H_

#include <string>

#include "hox/client/hox_element_listener.h"

namespace hox {

class AudioInfoElementListener : public HoxElementListener {
 public:
  // Writes a trace line with the listener's address.
  ~AudioInfoElementListener() override;

  void OnAfterDataUpdated(const std::string& uri) override { (void)uri; }
  void OnBeforeDataUpdated(const std::string& uri) override { (void)uri; }
  // A published "state" other than "ENTERTAINMENTSOURCE_REQUESTED", on every
  // message that carries it. WebSocket thread.
  virtual void OnStateChange(const std::string& uri, const std::string& state) {
    (void)uri;
    (void)state;
  }
};

}  // namespace hox

#endif  // HOX_CLIENT_AUDIOINFO_AUDIO_INFO_ELEMENT_LISTENER_H_
