#include "hox/client/audioinfo/audio_info_element_listener.h"

#include "hox/client/hox_log.h"

namespace hox {

AudioInfoElementListener::~AudioInfoElementListener() {
  LOG(INFO) << LogPrefix("AudioInfoElementListener", "~AudioInfoElementListener")
            << " " << static_cast<const void*>(this);
}

}  // namespace hox
