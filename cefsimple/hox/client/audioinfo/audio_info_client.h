// Client of the audio information service's entertainment sources.
#ifndef HOX_CLIENT_AUDIOINFO_AUDIO_INFO_CLIENT_H_
#define HOX_CLIENT_AUDIOINFO_AUDIO_INFO_CLIENT_H_

#include <string>

#include "hox/client/hox_client.h"

namespace hox {

// Creates, subscribes to, posts the state of and deletes entertainment
// sources. To follow a source, install an AudioInfoElementMessageHandler in
// the client's router first. REST calls run on the caller's thread.
class AudioInfoClient : public HoxClient {
 public:
  static const char kResourceUri[];  // "/AudioInformation/entertainmentSources/"
  static const char kState[];        // "state"
  static const char STATE_ENTERTAINMENTSOURCE_REQUESTED[];
  static const char STATE_ENTERTAINMENTSOURCE_INACTIVE[];

  // The port is used as given; no environment variable replaces it.
  explicit AudioInfoClient(unsigned short port);

  // Posts {"state": state}; false without sending for an empty URI.
  bool PostState(const std::string& uri, const std::string& state);
  bool PostStateRequested(const std::string& uri);
  bool PostStateInactive(const std::string& uri);
  // Creates a source in state "ENTERTAINMENTSOURCE_REQUESTED" and subscribes
  // to it; its URI, or empty.
  std::string PostStateRequestedFirst();
  // Creates a source in state "ENTERTAINMENTSOURCE_INACTIVE" and subscribes
  // to it; its URI, or empty. The argument is not used.
  std::string CreateAudioInfo(const std::string& unused);

 private:
  std::string CreateSource(const char* function, const char* state);
};

}  // namespace hox

#endif  // HOX_CLIENT_AUDIOINFO_AUDIO_INFO_CLIENT_H_
