// The engine's Wi-Fi information sharing and assistive touch: requests
// posted without waiting, the device's Wi-Fi information and assistive-touch
// state handed to their clients. The accessory's Wi-Fi configuration is a
// secret: the link's dump of it shows the message header only.

#include <string.h>

#include "DaxIAP2.h"
#include "DaxLogEx.h"

namespace {

// PostBare posts a message that has no parameters, and serves the VoiceOver requests as well as
// the plain ones here. The accessory's configuration is the one request here with parameters,
// added one by one until the first error. The handlers work the other way: they read what the
// device sent, then call the client for Wi-Fi sharing or assistive touch. An absent client is
// answered differently: Wi-Fi information is dropped with DAX_OK, while the other two handlers
// return DAXERR_INVALID_REQUEST.
const DaxLogEx::Description kIap2WiFiLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_wifi_log(kIap2WiFiLogDescription);

enum : uint32_t {
  kIap2AssistiveTouchStart = 0x5400,
  kIap2AssistiveTouchStop = 0x5401,
  kIap2AssistiveTouchInformationStart = 0x5402,
  kIap2AssistiveTouchInformationStop = 0x5404,
  kIap2WiFiRequest = 0x5700,
  kIap2WiFiConfiguration = 0x5703,
};

/// Bytes of a message the link may dump when its parameters are secret.
constexpr size_t kIap2WiFiHeaderOnly = 6;

}  // namespace

// operation just names the caller in the log, while message_id decides what is sent. Success means
// the message was posted, not that the device has acted on it.
VelmoraError DaxIAP2::PostBare(const char* operation, uint32_t message_id) {
  DAXLOG(s_iap2_wifi_log, DaxLogEx::LEVEL_INFO, "[0x%p]->%s()", static_cast<void*>(this), operation);
  DaxIAP2Message message(message_id);
  VelmoraError err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_wifi_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: error posting packet: %e", static_cast<void*>(this),
           operation, err);
  return err;
}

VelmoraError DaxIAP2::RequestWiFiInformation() { return PostBare("RequestWiFiInformation", kIap2WiFiRequest); }
VelmoraError DaxIAP2::StartAssistiveTouch() { return PostBare("StartAssistiveTouch", kIap2AssistiveTouchStart); }
VelmoraError DaxIAP2::StopAssistiveTouch() { return PostBare("StopAssistiveTouch", kIap2AssistiveTouchStop); }
VelmoraError DaxIAP2::StartAssistiveTouchInformation() {
  return PostBare("StartAssistiveTouchInformation", kIap2AssistiveTouchInformationStart);
}
VelmoraError DaxIAP2::StopAssistiveTouchInformation() {
  return PostBare("StopAssistiveTouchInformation", kIap2AssistiveTouchInformationStop);
}

// Parameter 1 is sent even when it has no text; 2, 3 and 4 follow if their has flags are set.
// After the first failure no more parameters are added and nothing is posted.
VelmoraError DaxIAP2::AccessoryWiFiConfigurationInformation(const VelmoraIAPAccessoryWiFiConfiguration& config) {
  void* self = static_cast<void*>(this);
  // The network's name may be logged; the rest of the configuration not.
  DAXLOG(s_iap2_wifi_log, DaxLogEx::LEVEL_INFO, "[0x%p]->AccessoryWiFiConfigurationInformation(%s, ...)", self,
         config.configText1 ? config.configText1 : "(null)");
  DaxIAP2Message message(kIap2WiFiConfiguration);
  DaxIAP2Message::Group& params = message.Params();
  const char* text1 = config.configText1;
  // A text goes with its terminating zero, so "Net" takes 4 bytes; a null text becomes a parameter
  // of length 0.
  VelmoraError err = text1 ? params.AddParam(1, reinterpret_cast<const uint8_t*>(text1), strlen(text1) + 1)
                           : params.AddParam(1, nullptr, 0);
  if (!err && config.hasConfigText2) {
    // Flagged but null is sent as an empty text, a single zero byte, unlike parameter 1, where
    // null means no bytes at all.
    const char* text2 = config.configText2 ? config.configText2 : "";
    err = params.AddParam(2, reinterpret_cast<const uint8_t*>(text2), strlen(text2) + 1);
  }
  if (!err && config.hasConfigByte3) err = params.AddParam(3, &config.configByte3, 1);
  if (!err && config.hasConfigByte4) err = params.AddParam(4, &config.configByte4, 1);
  if (err) return err;
  // The dump limit has to stay with this message, because its parameters hold the values that the
  // log line above leaves out.
  err = SendControlMessageAsync(message, kIap2WiFiHeaderOnly);
  if (err)
    DAXLOG(s_iap2_wifi_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->AccessoryWiFiConfigurationInformation: error posting packet: %e",
           self, err);
  return err;
}

VelmoraError DaxIAP2::OnWiFiInformation(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_wifi_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnWiFiInformation()", self);
  DaxSharedRef<VelmoraIAPWiFiInformation> info;
  if (DaxSharedRef<VelmoraIAPWiFiInformation>::Make(&info) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  // Starts with its presence flags at zero, so a text the device leaves out stays marked absent.
  VelmoraIAPWiFiInformationView view = {};
  DaxIAP2Texts texts;  // until Store has copied the view
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = params.At(i);
    // Taken when it is exactly one byte long; otherwise Parameter0 keeps its earlier value, zero
    // at the start.
    if (p.id == 0 && p.length == 1) view.Parameter0 = p.data[0];
    const char* text = p.id == 2 || p.id == 3 ? texts.Read(p) : nullptr;
    // The comma puts both assignments under the one if, so the flag is set together with its text.
    if (text && p.id == 2) view.Parameter2Present = 1, view.Parameter2 = text;
    if (text && p.id == 3) view.Parameter3Present = 1, view.Parameter3 = text;
  }
  IDaxIAPWiFiInfoSharing* client = m_wifi_info_sharing;
  if (!client) return DAX_OK;
  // A record whose texts could not be copied would reach the client with
  // empty texts as if the device had sent them: nobody is called instead.
  VelmoraError err = texts.Error() ? texts.Error() : info.get()->Store(view);
  if (err) {
    DAXLOG(s_iap2_wifi_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnWiFiInformation: error storing information: %e", self,
           err);
    return err;
  }
  return client->OnWifiInformation(info);
}

VelmoraError DaxIAP2::OnRequestAccessoryWifiConfigurationInformation(DaxIAP2Message&, DaxIAP2Packet*) {
  DAXLOG(s_iap2_wifi_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnRequestAccessoryWifiConfigurationInformation()",
         static_cast<void*>(this));
  IDaxIAPWiFiInfoSharing* client = m_wifi_info_sharing;
  // Just passes the request on and returns the client's result; no configuration is sent from
  // here.
  return client ? client->OnRequestAccessoryWiFiConfig() : DAXERR_INVALID_REQUEST;
}

VelmoraError DaxIAP2::OnAssistiveTouchInformation(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  const DaxIAP2Message::Group& params = message.Params();
  // Has to come first, since At(0) below needs an entry to exist.
  if (params.Count() == 0) {
    DAXLOG(s_iap2_wifi_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->OnAssistiveTouchInformation: missing message parameter. iAP2 spec. violation!", self);
    return DAXERR_INVALID_ARG;
  }
  const DaxIAP2Message::Group::Entry& first = params.At(0);
  if (first.id != 0) {
    DAXLOG(s_iap2_wifi_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->OnAssistiveTouchInformation: wrong message parameter. iAP2 spec. violation!", self);
    return DAXERR_INVALID_ARG;
  }
  uint8_t on = 0;
  // A non-zero byte is reported as 1, so 0x80 reaches the client as 1. With another length, on
  // stays 0 and the client is still called with that 0.
  if (first.length == 1) {
    on = first.data[0] != 0;
  } else {
    DAXLOG(s_iap2_wifi_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->OnAssistiveTouchInformation: wrong message parameter length. iAP2 spec. violation!", self);
  }
  IDaxIAPAssistiveTouch* client = m_assistive_touch;
  if (!client) return DAXERR_INVALID_REQUEST;
  VelmoraError err = client->OnAssistiveTouchInformation(on);
  if (err)
    DAXLOG(s_iap2_wifi_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnAssistiveTouchInformation: passing information returned: %e",
           self, err);
  return err;
}
