// The engine's identification builders that come straight from the
// identification pool: the message lists with their removal rules, power,
// the team id and the languages.

#include "DaxIAP2.h"

#include <stdio.h>
#include <string.h>

#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "DaxPoolUtils.h"
#include "transport/DaxIAPTransport.h"

namespace {

const DaxLogEx::Description kIap2IdentifyLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_identify_log(kIap2IdentifyLogDescription);

// Tested as a bit, so other flags may be set beside it: 0x5 excludes EAP, 0x3 does not. The
// message lists and Identify_EAP both read it, which keeps the EAP messages and the EAP protocol
// groups in or out together.
constexpr uint32_t kIap2IdentifyExcludeEap = 0x4;

// The caller passes the table length by hand, so count must match the array given as ids.
bool Iap2IdentifyIsOneOf(uint16_t id, const uint16_t* ids, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (ids[i] == id) return true;
  return false;
}

}  // namespace

// Looks for a transport entry of type 2 that also has a MAC address; under protocol 2 the address
// is not required. Indexes run from 1 to count inclusive, and those without a type entry are
// skipped. A failed count reads as no component. m_pool is used unchecked, so callers test it
// first, as IdentifyMessageList does.
bool DaxIAP2::HasUsableBluetoothComponent() {
  uint32_t count = 0;
  if (m_pool->Count(DAXMETANAME_IAP_TRANSPORT_TYPE, &count) != DAX_OK) return false;
  for (uint32_t i = 1; i <= count; ++i) {
    if (m_pool->Exists(DAXMETANAME_IAP_TRANSPORT_TYPE, i) != DAX_OK) continue;
    if (get_uint32_from_pool_as<uint32_t>(m_pool, DAXMETANAME_IAP_TRANSPORT_TYPE, i) != 2) continue;
    if (m_pool->Exists(DAXMETANAME_IAP_BT_MAC_ADDRESS, i) == DAX_OK || m_protocol == 2) return true;
  }
  return false;
}

// Builds parameter 6 (sent) or 7 (received) by taking the pool's message ids in their order and
// dropping those that the configuration, the transport or the link's control session rules out.
// Ids found in none of the tables below pass through unchanged, so the pool decides what is
// declared and this method only ever removes.
VelmoraError DaxIAP2::IdentifyMessageList(DaxIAP2Message& message, bool sent) {
  if (!m_pool) return DAXERR_NOT_AVAILABLE;
  DaxArray<uint16_t> ids(1);
  get_array_from_pool(m_pool, sent ? DAXMETANAME_IAP_SEND_MSGS : DAXMETANAME_IAP_RECV_MSGS, &ids);
  bool exclude_eap = (get_uint32_from_pool_as<uint32_t>(m_pool, DAXMETANAME_IAP_IAP2_CONFIG_FLAGS, 0) &
                      kIap2IdentifyExcludeEap) != 0;
  bool bluetooth = HasUsableBluetoothComponent();
  // The transport's state is asked only under protocol 1. Without a transport object device_mode
  // is false, so the USB audio ids are dropped, as they are under every other protocol.
  bool device_mode = m_protocol == 1 && m_transport && m_transport->transport &&
                     (m_transport->transport->GetStateMask() & 0x2) != 0;
  // USB audio is declared only where the accessory is the USB device.
  bool drop_usb_audio = m_protocol == 1 ? !device_mode : true;
  DaxIAP2LinkRecord peer = m_link.PeerRecord();
  // Only the first session of the peer's record is examined. If it is not the control session the
  // version becomes 0, which matches neither 1 nor 2 below, and the authentication ids stay in the
  // list.
  uint8_t control_version = peer.sessions[0].id == kIAP2SessionControl ? peer.sessions[0].version : 0;

  // The sizes of these tables are repeated as literals in the conditions below. An id added to a
  // table is not matched until its count there is raised too.
  static const uint16_t kSentEap[] = {0xEA03};
  static const uint16_t kSentBluetooth[] = {0x4E01, 0x4E03, 0x4E05};
  static const uint16_t kSentUsbAudio[] = {0xDA00, 0xDA02};
  static const uint16_t kSentAuthV1[] = {0xAA01, 0xAA03, 0xAA06};
  static const uint16_t kSentAuthV2[] = {0xAA01, 0xAA03};
  static const uint16_t kRecvEap[] = {0xEA00, 0xEA01};
  static const uint16_t kRecvBluetooth[] = {0x4E04};
  static const uint16_t kRecvUsbAudio[] = {0xDA01};
  static const uint16_t kRecvAuth[] = {0xAA00, 0xAA02, 0xAA04, 0xAA05};

  DaxArray<uint8_t> wire(1);
  for (uint32_t i = 0; i < ids.length(); ++i) {
    uint16_t id = ids[i];
    bool removed;
    if (sent) {
      // Any single reason removes the id. Protocol 2 keeps the Bluetooth ids even when no
      // component was found. With control version 1, 0xAA06 goes along with 0xAA01 and 0xAA03;
      // with version 2 it stays if the pool lists it.
      removed = (exclude_eap && Iap2IdentifyIsOneOf(id, kSentEap, 1)) ||
                (!bluetooth && m_protocol != 2 && Iap2IdentifyIsOneOf(id, kSentBluetooth, 3)) ||
                (drop_usb_audio && Iap2IdentifyIsOneOf(id, kSentUsbAudio, 2)) ||
                (control_version == 1 && Iap2IdentifyIsOneOf(id, kSentAuthV1, 3)) ||
                (control_version == 2 && Iap2IdentifyIsOneOf(id, kSentAuthV2, 2));
    } else {
      // The same reasons apply to the received ids, except that control versions 1 and 2 both
      // remove all four authentication ids.
      removed = (exclude_eap && Iap2IdentifyIsOneOf(id, kRecvEap, 2)) ||
                (!bluetooth && m_protocol != 2 && Iap2IdentifyIsOneOf(id, kRecvBluetooth, 1)) ||
                (drop_usb_audio && Iap2IdentifyIsOneOf(id, kRecvUsbAudio, 1)) ||
                ((control_version == 1 || control_version == 2) && Iap2IdentifyIsOneOf(id, kRecvAuth, 4));
    }
    if (removed) continue;
    // Ids travel high byte first: 0x4E01 becomes 4E 01, so the parameter is two bytes long per
    // kept id.
    uint8_t be[2] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    if (wire.append(be, 2) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  }
  // The parameter is added even when nothing is left, then with a null pointer and length 0.
  return message.Params().AddParam(sent ? 6 : 7, wire.length() ? wire.data() : nullptr, wire.length()) == DAX_OK
             ? DAX_OK
             : DAXERR_OUT_OF_MEMORY;
}

VelmoraError DaxIAP2::Identify_SentMessages(DaxIAP2Message& message) { return IdentifyMessageList(message, true); }

VelmoraError DaxIAP2::Identify_ReceiveMessages(DaxIAP2Message& message) { return IdentifyMessageList(message, false); }

// Adds parameters 8 and 9 for protocols 1 to 3 and nothing, still successfully, for others. The
// capability comes from the pool only under protocol 1; protocols 2 and 3, or a null pool, declare
// 0.
VelmoraError DaxIAP2::Identify_Power(DaxIAP2Message& message) {
  if (m_protocol < 1 || m_protocol > 3) return DAX_OK;
  uint8_t capability =
      m_protocol == 1 && m_pool ? get_uint32_from_pool_as<uint8_t>(m_pool, DAXMETANAME_IAP_POWER_PROVIDING_CAP, 0) : 0;
  const uint8_t no_current[2] = {0, 0};
  if (message.Params().AddParam(8, &capability, 1) != DAX_OK ||
      message.Params().AddParam(9, no_current, sizeof no_current) != DAX_OK)
    return DAXERR_OUT_OF_MEMORY;
  return DAX_OK;
}

// The terminating zero is part of the value, so "en" takes three bytes and a null or empty text
// takes one. Callers that want an empty text left out must test for it before calling.
VelmoraError DaxIAP2::AddTextParam(DaxIAP2Message& message, uint32_t id, const char* text) {
  if (!text) text = "";
  return message.Params().AddParam(id, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1) == DAX_OK
             ? DAX_OK
             : DAXERR_OUT_OF_MEMORY;
}

// The team id is optional: a null pool or an absent or empty entry leaves parameter 11 out and
// still succeeds.
VelmoraError DaxIAP2::Identify_AppMatchTeamID(DaxIAP2Message& message) {
  DaxString team;
  if (!m_pool || !get_string_from_pool(m_pool, DAXMETANAME_IAP_BUNDLE_SEED_ID_PREFERENCE, 0, &team) || team.empty())
    return DAX_OK;
  return AddTextParam(message, 11, team.c_str());
}

// The current language is mandatory, unlike the team id, and its absence fails the call before
// anything is added. Supported languages then follow as repeated parameters 13, one for each
// non-empty entry.
VelmoraError DaxIAP2::Identify_Language(DaxIAP2Message& message) {
  DaxString language;
  if (!m_pool || !get_string_from_pool(m_pool, DAXMETANAME_IAP_CURRENT_LANGUAGE, 0, &language) || language.empty())
    return DAXERR_INVALID_ARG;
  VelmoraError err = AddTextParam(message, 12, language.c_str());
  uint32_t count = 0;
  if (m_pool->Count(DAXMETANAME_IAP_SUPPORTED_LANGUAGES, &count) != DAX_OK) count = 0;
  // These entries are counted from 0, whereas the transport and EAP entries start at 1. The first
  // failed add ends the loop and is returned.
  for (uint32_t i = 0; !err && i < count; ++i) {
    DaxString supported;
    if (get_string_from_pool(m_pool, DAXMETANAME_IAP_SUPPORTED_LANGUAGES, i, &supported) && !supported.empty())
      err = AddTextParam(message, 13, supported.c_str());
  }
  return err;
}

// Adds one group under parameter 10 for each EAP entry of the pool. An incomplete entry fails the
// whole call, though groups of earlier entries are already in the message by then, so on an error
// the message must not be taken as complete.
VelmoraError DaxIAP2::Identify_EAP(DaxIAP2Message& message) {
  if (!m_pool) return DAXERR_NOT_AVAILABLE;
  if (get_uint32_from_pool_as<uint32_t>(m_pool, DAXMETANAME_IAP_IAP2_CONFIG_FLAGS, 0) & kIap2IdentifyExcludeEap) {
    DAXLOG(s_iap2_identify_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->Identify_EAP: Identification configuration flag 'VELMORA_IAP_CONFIG_EXCLUDE_EAP' disables EAP. "
           "Ignoring relevant identification settings.",
           static_cast<void*>(this));
    return DAX_OK;
  }
  uint32_t count = 0;
  if (m_pool->Count(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, &count) != DAX_OK) count = 0;
  for (uint32_t i = 1; i <= count; ++i) {
    // The match action and the protocol name are both required for every index up to count, so a
    // gap in the numbering is an error here, not a skipped entry.
    if (m_pool->Exists(DAXMETANAME_IAP_EAP_MATCH_ACTION, i) != DAX_OK ||
        m_pool->Exists(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, i) != DAX_OK) {
      DAXLOG(s_iap2_identify_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->Identify_EAP: missing required EAP parameter for identifier %u", static_cast<void*>(this), i);
      return DAXERR_INVALID_ARG;
    }
    DaxString name;
    get_string_from_pool(m_pool, DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, i, &name);
    if (name.empty()) {
      DAXLOG(s_iap2_identify_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->Identify_EAP: protocol name for identifier %u must not be empty.", static_cast<void*>(this), i);
      return DAXERR_INVALID_ARG;
    }
    DaxIAP2Message::Group group;
    uint8_t identifier = static_cast<uint8_t>(i);
    uint8_t action = get_uint32_from_pool_as<uint8_t>(m_pool, DAXMETANAME_IAP_EAP_MATCH_ACTION, i);
    VelmoraError err = group.AddParam(0, &identifier, 1);
    if (!err)
      err = group.AddParam(1, reinterpret_cast<const uint8_t*>(name.c_str()), strlen(name.c_str()) + 1);
    if (!err) err = group.AddParam(2, &action, 1);
    // The native transport id is optional and is written high byte first, like the message ids.
    if (!err && m_pool->Exists(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, i) == DAX_OK) {
      uint16_t native = get_uint32_from_pool_as<uint16_t>(m_pool, DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, i);
      uint8_t be[2] = {static_cast<uint8_t>(native >> 8), static_cast<uint8_t>(native)};
      err = group.AddParam(3, be, sizeof be);
    }
    // This parameter has no payload; its presence is the whole statement. A stored 0 therefore has
    // the same effect as no entry.
    if (!err && m_pool->Exists(DAXMETANAME_IAP_EAP_APP_SUPPORTS_CARPLAY, i) == DAX_OK &&
        get_uint32_from_pool_as<uint16_t>(m_pool, DAXMETANAME_IAP_EAP_APP_SUPPORTS_CARPLAY, i) != 0)
      err = group.AddParam(4, nullptr, 0);
    if (!err) err = message.Params().AddGroup(10, group);
    if (err) return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

// The pool's text wins and the option is the fallback. When neither yields one the text ends up
// empty, and no error is reported. m_pool must not be null.
void DaxIAP2::IdentityText(const char* key, const char* option, DaxString* text) {
  if (!get_string_from_pool(m_pool, key, 0, text) || text->empty()) {
    text->clear();
    if (m_options && m_options->GetOption(option, text) != DAX_OK) text->clear();
  }
}

// Tries three sources in turn: a ready text in the pool, taken unchanged; an array of numbers in
// the pool; the option's text. Numbers 2, 0, 7 give "2.0.7". The fault text is used as a log
// format and receives just the object pointer, so it must hold exactly one %p.
VelmoraError DaxIAP2::IdentityVersion(const char* text_key, const char* numbers_key, const char* option,
                                      const char* fault, DaxString* version) {
  if (get_string_from_pool(m_pool, text_key, 0, version) && !version->empty()) return DAX_OK;
  DaxArray<uint8_t> numbers(1);
  get_array_from_pool(m_pool, numbers_key, &numbers);
  // Only an empty array falls back to the option. One with two or four numbers is kept and refused
  // by the length check below.
  if (numbers.length() == 0) {
    // The options' default text is read as three numbers; what cannot be
    // read counts as 0.
    DaxString fallback;
    int parts[3] = {0, 0, 0};
    // Parts that sscanf does not reach keep their zeros: "3.1" gives 3.1.0, and a missing option
    // gives 0.0.0.
    if (m_options && m_options->GetOption(option, &fallback) == DAX_OK)
      sscanf(fallback.c_str(), "%d.%d.%d", &parts[0], &parts[1], &parts[2]);
    for (int part : parts)
      if (numbers.append(static_cast<uint8_t>(part)) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  }
  if (numbers.length() != 3) {
    DAXLOG(s_iap2_identify_log, DaxLogEx::LEVEL_ERROR, fault, static_cast<void*>(this));
    return DAXERR_INVALID_ARG;
  }
  return version->format("%d.%d.%d", numbers[0], numbers[1], numbers[2]) == DAX_OK ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

// Gathers every text first and adds parameters 0 to 5 only after both versions are valid, so a bad
// version leaves the message untouched.
VelmoraError DaxIAP2::Identify_Identity(DaxIAP2Message& message) {
  if (!m_pool) return DAXERR_NOT_AVAILABLE;
  DaxString name;
  get_string_from_pool(m_pool, DAXMETANAME_IAP_ACCESSORY_NAME, 0, &name);
  // Under protocol 2 the adapter's name comes before the option's default. A failed read clears
  // the name so that the next source is still tried.
  if (name.empty() && m_protocol == 2 && m_transport && m_transport->transport &&
      m_transport->transport->GetParam_BT_Adapter_Name(&name) != DAX_OK)
    name.clear();
  if (name.empty() && m_options && m_options->GetOption(DAXOPTION_IAP_ACCESSORY_NAME, &name) != DAX_OK) name.clear();
  // An empty name is only warned about; parameter 0 is still sent, holding just the terminator.
  if (name.empty())
    DAXLOG(s_iap2_identify_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->Indentify_Identity: IAP_ACCESSORY_NAME is empty!",
           static_cast<void*>(this));
  DAXLOG(s_iap2_identify_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->Identify_Identity: Using '%s' as AccessoryName",
         static_cast<void*>(this), name.c_str());
  DaxString model, manufacturer, serial, firmware, hardware;
  IdentityText(DAXMETANAME_IAP_MODEL_IDENTIFIER, DAXOPTION_IAP_MODEL_IDENTIFIER, &model);
  IdentityText(DAXMETANAME_IAP_MANUFACTURER, DAXOPTION_IAP_MANUFACTURER, &manufacturer);
  IdentityText(DAXMETANAME_IAP_SERIAL_NO, DAXOPTION_IAP_SERIAL_NUMBER, &serial);
  VelmoraError err = IdentityVersion(DAXMETANAME_IAP_IAP2_FIRMWARE_VERSION, DAXMETANAME_IAP_FIRMWARE_VERSION,
                                     DAXOPTION_IAP_FIRMWARE_VERSION,
                                     "[0x%p]->Indentify_Identity: IAP_FIRMWARE_VERSION not correct (expecting 3 numbers)!",
                                     &firmware);
  if (!err)
    err = IdentityVersion(DAXMETANAME_IAP_IAP2_HARDWARE_VERSION, DAXMETANAME_IAP_HARDWARE_VERSION,
                          DAXOPTION_IAP_HARDWARE_VERSION,
                          "[0x%p]->Indentify_Identity: IAP_HARDWARE_VERSION not correct (expecting 3 numbers)!",
                          &hardware);
  if (err) return err;
  // The position in this array is the parameter id, so reordering it would change what each text
  // means. The pointers belong to the strings above, which must stay unmodified until the loop
  // ends.
  const char* texts[] = {name.c_str(), model.c_str(), manufacturer.c_str(),
                         serial.c_str(), firmware.c_str(), hardware.c_str()};
  for (uint32_t id = 0; id < 6; ++id) {
    err = AddTextParam(message, id, texts[id]);
    if (err) return err;
  }
  // Parameter 34 is added only when m_carplay is set. A missing plan id is logged and the
  // identification still succeeds.
  if (m_carplay) {
    DaxString plan;
    if (get_string_from_pool(m_pool, DAXMETANAME_IAP_ACCESSORY_PRODUCT_PLAN_UUID, 0, &plan) && !plan.empty())
      return AddTextParam(message, 34, plan.c_str());
    DAXLOG(s_iap2_identify_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->Indentify_Identity: ACCESSORY_PRODUCT_PLAN_UUID is empty!", static_cast<void*>(this));
  }
  return DAX_OK;
}
