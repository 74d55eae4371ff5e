#include "hox/client/audioinfo/audio_info_client.h"

#include <zunder/qd_log.h>

namespace hox {

namespace {

constexpr int kTraceCategory = 0xA00;
constexpr int kTraceSubcategory = 0x300;

}  // namespace

const char AudioInfoClient::kResourceUri[] =
    "/AudioInformation/entertainmentSources/";
const char AudioInfoClient::kState[] = "state";
const char AudioInfoClient::STATE_ENTERTAINMENTSOURCE_REQUESTED[] =
    "ENTERTAINMENTSOURCE_REQUESTED";
const char AudioInfoClient::STATE_ENTERTAINMENTSOURCE_INACTIVE[] =
    "ENTERTAINMENTSOURCE_INACTIVE";

AudioInfoClient::AudioInfoClient(unsigned short port) : HoxClient(port, nullptr) {}

bool AudioInfoClient::PostState(const std::string& uri,
                                const std::string& state) {
  qd_log_print(__FILE__, "PostState", __LINE__, QD_LOG_LEVEL_NORMAL,
               kTraceCategory, kTraceSubcategory, "uri:%s %s", uri.c_str(),
               state.c_str());
  if (uri.empty())
    return false;
  return PostProperty(uri, kState, state);
}

bool AudioInfoClient::PostStateRequested(const std::string& uri) {
  return PostState(uri, STATE_ENTERTAINMENTSOURCE_REQUESTED);
}

bool AudioInfoClient::PostStateInactive(const std::string& uri) {
  return PostState(uri, STATE_ENTERTAINMENTSOURCE_INACTIVE);
}

std::string AudioInfoClient::PostStateRequestedFirst() {
  return CreateSource("PostStateRequestedFirst",
                      STATE_ENTERTAINMENTSOURCE_REQUESTED);
}

std::string AudioInfoClient::CreateAudioInfo(const std::string& unused) {
  (void)unused;
  return CreateSource("CreateAudioInfo", STATE_ENTERTAINMENTSOURCE_INACTIVE);
}

std::string AudioInfoClient::CreateSource(const char* function,
                                          const char* state) {
  const std::string uri =
      CreateElement(kResourceUri, PropertyMap{{kState, std::string(state)}});
  qd_log_print(__FILE__, function, __LINE__, QD_LOG_LEVEL_NORMAL,
               kTraceCategory, kTraceSubcategory, "CreateElement get URI:%s",
               uri.c_str());
  if (!uri.empty())
    Subscribe(uri);
  return uri;
}

}  // namespace hox
