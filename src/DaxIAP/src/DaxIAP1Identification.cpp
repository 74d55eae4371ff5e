// The engine's identification of the accessory: IDPS with FID tokens, or
// IdentifyDeviceLingoes for a device that refuses IDPS, and the answers to
// the device's GetAccessoryInfo and the Location lingo's GetAccessoryCaps.

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "DaxAtomic.h"
#include "DaxIAP1.h"
#include "DaxIAP1Metapool.h"
#include "DaxIAP1Responses.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "transport/DaxIAPTransport.h"

namespace {

const DaxLogEx::Description kIAP1IdentifyLogDescription = {"Velmora/iAP/iAP1/protocol", "DaxIAP1", 0};
const DaxLogEx::Logger s_iap1_identify_log(kIAP1IdentifyLogDescription);

// Reply command number expected where the device answers a request with a plain acknowledgement
// and no data, as StartIDPS and IdentifyDeviceLingoes do.
constexpr int32_t kIAP1IdentifyGeneralAck = 0x02;
constexpr uint32_t kIAP1IdentifyLingoLocation = 0x0E;
constexpr uint32_t kIAP1IdentifyLingoDigitalAudio = 0x0A;
// Taken by RequestTransportMaxPayloadSize when the device refuses the size request with status 4
// or 0x10, so an older device still gets a usable size instead of ending the identification.
constexpr uint32_t kIAP1IdentifyDefaultPayload = 506;
/// Below this a UID-list section holds no UID and the data senders have
/// no room left after their headers.
constexpr uint32_t kIAP1IdentifySmallestPayload = 12;
// A size configured in the pool must be above this to replace the device's own value. Exactly 252
// is still ignored, 253 is the smallest that counts.
constexpr uint32_t kIAP1IdentifyShortFormLimit = 252;
// Tested against the General lingo's option mask. The bit number is also the index in
// kIAP1IdentifyGeneralOptionNames, where entry 13 is the text about iOS applications and entry 23
// the one about restricted token handling.
constexpr uint64_t kIAP1IdentifyOptionEAP = 0x2000;          // bit 13
constexpr uint64_t kIAP1IdentifyOptionRestricted = 0x800000;  // bit 23
// Bit of the pool's configuration flags. With it set, the protocol, bundle seed and metadata
// tokens are all left out, and TokenAccessoryCaps clears the matching capability bit.
constexpr uint32_t kIAP1IdentifyExcludeEAP = 0x4;
// The index of a protocol travels in one byte and starts at 1, so 255 is the highest number a
// token can carry.
constexpr uint32_t kIAP1IdentifyMaxProtocols = 255;
constexpr VelmoraError kIAP1IdentifyTooLong = 34;
constexpr VelmoraError kIAP1IdentifyMalformed = 38;
// The one result that Identification answers with another attempt; every other result ends it at
// once.
constexpr VelmoraError kIAP1IdentifyTransient = 40;
// ProcessAckFIDTokenValues returns this for a refusal the client can react to. IdentifyInternal
// reads it as the signal to ask the client and perhaps build the tokens anew, so no other failure
// on that path may reuse the value.
constexpr VelmoraError kIAP1IdentifyTokenRefused = 113;
// Stands in for the client's answer when no result interface is set. Being nonzero it ends the
// retry loop, which would otherwise repeat the same refused tokens without end.
constexpr VelmoraError kIAP1IdentifyNoClient = 18;

// The index is the bit number in the General lingo's option mask, so an entry must not be moved. A
// null entry makes WalkLingoOptions print the bit as reserved.
const char* const kIAP1IdentifyGeneralOptionNames[32] = {
    "line out usage", "video output", "ntsc video signal format", "pal video signal format",
    "composite video out connection", "s-video video out connection", "component video out connection",
    "closed captioning", "video aspect ratio 4:3", "video aspect ratio 16:9", "subtitles",
    "video alternate audio channel", nullptr, "communication with iOS applications", "apple device notifications",
    nullptr, nullptr, nullptr, nullptr, "pause on power removal preference control", nullptr, nullptr, nullptr,
    "restricted IDPS token handling", "request application launch", nullptr,
    "SetiPodPreference supports switching audio", "usb host mode invoked by hardware",
    "usb host mode supports audio output streaming", "usb host mode supports audio input streaming",
    "usb host mode does not support maximum current draw in low power mode", nullptr};
// Indexed by bit number like the General table, but only bits 0 to 7 have a text. WalkLingoOptions
// checks the bound before it reads here.
const char* const kIAP1IdentifyExtendedOptionNames[8] = {
    "video browsing",
    "supports GetDBiTunesInfo, GetUIDTrackInfo, GetDBTrackInfo and GetPBTrackInfo",
    "supports nested playlists",
    "supports genius playlist creation and refresh",
    "supports SetDisplayImage",
    "accessory can access the list of categories that the apple device supports",
    "supports PlayControl play and pause",
    "supports UID based artwork commands"};

/// FID subtypes in the order of the rejection record.
const uint8_t kIAP1IdentifySubtypes[10] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x0E, 0x0F};
// Runs parallel to kIAP1IdentifySubtypes: slot i here names the subtype at slot i there, and the
// same slot indexes the tokens of the rejection record. A new subtype has to be added to both
// tables at the same position.
const char* const kIAP1IdentifyTokenNames[10] = {
    "IdentifyToken", "AccessoryCapsToken", "AccessoryInfoToken", "iPodPreferenceToken", "EAProtocolToken",
    "BundleSeedIDPrefToken", "ScreenInfoToken (deprecated)", "EAProtocolMetadataToken",
    "AccessoryDigitalAudioSampleRatesToken", "AccessoryDigitalVideoDelayToken"};
// Indexed by the status byte the device returns for a token. The byte may be anything up to 255,
// so the reader checks for less than 6 first and prints "reserved" otherwise.
const char* const kIAP1IdentifyTokenStatus[6] = {
    "accepted", "required token value-field failed", "optional token value-field recognized, but failed",
    "token not supported", "lingoes busy", "maximum connections reached"};

// Maps a subtype to its slot because the subtypes have gaps: 0x05 is slot 5, 0x07 is slot 6 and
// 0x0F is slot 9, while 0x06 gives -1. Callers must test for the negative result before using it
// as an index.
int IAP1IdentifyRecordSlot(uint8_t subtype) {
  for (int i = 0; i < 10; ++i)
    if (kIAP1IdentifySubtypes[i] == subtype) return i;
  return -1;
}

const char* IAP1IdentifyTokenName(uint8_t subtype) {
  int slot = IAP1IdentifyRecordSlot(subtype);
  return slot < 0 ? "unknown token" : kIAP1IdentifyTokenNames[slot];
}

/// Releases the answer packet at scope end.
struct IAP1IdentifyAnswer {
  // Starts at null so that the destructor has nothing to release when a send fails without
  // delivering a packet.
  IAP1IdentifyAnswer() : cmd(nullptr) {}
  ~IAP1IdentifyAnswer() {
    if (cmd) cmd->Release();
  }
  // Copying is forbidden because two holders of one packet would both release it in their
  // destructors.
  IAP1IdentifyAnswer(const IAP1IdentifyAnswer&) = delete;
  IAP1IdentifyAnswer& operator=(const IAP1IdentifyAnswer&) = delete;
  // True for a data answer with this command number on the General lingo. The last test excludes
  // acknowledgements, for which GetAckedCommand yields something other than 0xFFFFFFFF. It reads
  // through cmd, so call it only after the send succeeded.
  bool Is(uint32_t command) const {
    return cmd->lingo == kIAP1LingoGeneral && cmd->command == command && GetAckedCommand(cmd, nullptr) == 0xFFFFFFFFu;
  }
  // True when the packet acknowledges the given command; status then holds the device's verdict.
  // An acknowledgement alone is no success, so callers still compare the status with 0.
  bool Acks(uint32_t command, uint32_t* status) const { return GetAckedCommand(cmd, status) == command; }
  DaxIAP1Cmd* cmd;
};

/// Counts a thread inside Identification for the engine's Delete.
struct IAP1IdentifyInside {
  // Counting in the constructor and destructor covers each return path of Identification,
  // including the pauses between attempts, so the count cannot stay raised after the thread has
  // left.
  explicit IAP1IdentifyInside(volatile int32_t* counter) : m_counter(counter) { DaxInterlockedIncrement(m_counter); }
  ~IAP1IdentifyInside() { DaxInterlockedDecrement(m_counter); }
  volatile int32_t* m_counter;
};

}  // namespace

// Reads the size under m_resource_a, as SetMaxOutgoingPayload writes it under the same lock. When
// the status of that mutex is nonzero the lock is not touched and the field is read directly.
uint32_t DaxIAP1::MaxOutgoingPayload() {
  if (m_resource_a_status != 0) return m_max_outgoing_payload;
  pthread_mutex_lock(&m_resource_a);
  uint32_t size = m_max_outgoing_payload;
  pthread_mutex_unlock(&m_resource_a);
  return size;
}

void DaxIAP1::SetMaxOutgoingPayload(uint32_t size) {
  // With a nonzero mutex status the new size is dropped and the earlier one stays in force, since
  // writing would need the lock.
  if (m_resource_a_status != 0) return;
  pthread_mutex_lock(&m_resource_a);
  m_max_outgoing_payload = size;
  pthread_mutex_unlock(&m_resource_a);
}

// Returns DAX_OK in every case, even if the setter kept the old size, so the result says nothing
// about whether the value was taken.
VelmoraError DaxIAP1::StoreMaxPayload(uint32_t size) {
  SetMaxOutgoingPayload(size);
  return DAX_OK;
}

// Must run on a size reported by the device before StoreMaxPayload gets it. A size of 12 passes
// and 11 is refused with DAXERR_INVALID_REQUEST. The flow text only names the caller in the log.
VelmoraError DaxIAP1::CheckDevicePayload(const char* flow, uint32_t size) {
  if (size >= kIAP1IdentifySmallestPayload) return DAX_OK;
  // The senders divide by and subtract from this size: a device reporting
  // less cannot be served.
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
         "[0x%p]->%s: device reports a maximum payload size of %u, below the %u bytes the accessory needs: %e",
         static_cast<void*>(this), flow, size, kIAP1IdentifySmallestPayload, DAXERR_INVALID_REQUEST);
  return DAXERR_INVALID_REQUEST;
}

// Runs up to three attempts of IdentifyInternal on the calling thread and blocks for five seconds
// after each transient failure. Success and any other error are returned directly. Without an
// identification pool there is nothing to announce, so it returns DAXERR_MORE_DATA before any
// command is sent.
VelmoraError DaxIAP1::Identification() {
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Identification()", static_cast<void*>(this));
  IAP1IdentifyInside inside(&m_identifying);
  if (!m_identification_pool) return DAXERR_MORE_DATA;
  for (int attempt = 0; attempt < 3; ++attempt) {
    VelmoraError err = IdentifyInternal();
    if (err != kIAP1IdentifyTransient) return err;
    struct timespec pause = {5, 0};
    nanosleep(&pause, nullptr);
  }
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Identification: failed three times, giving up",
         static_cast<void*>(this));
  return DAXERR_UNEXPECTED;
}

// Asks the device to begin IDPS and sorts the answer for IdentifyInternal: DAX_OK goes on with
// tokens, DAXERR_INVALID_ARG switches to the older identification, and the rest ends the attempt.
// No other path in here may return DAXERR_INVALID_ARG for an acknowledged request, or a failing
// device would be taken for one without IDPS.
VelmoraError DaxIAP1::StartIDPS() {
  VelmoraError result = DAX_OK;
  for (int sends = 1; sends <= 3; ++sends) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->StartIDPS()", static_cast<void*>(this));
    // Declared inside the loop so that the packet of one send is released before the next send
    // fills a fresh holder.
    IAP1IdentifyAnswer a;
    result = SendIAP1Command(&a.cmd, kIAP1LingoGeneral, 0x38, kIAP1IdentifyGeneralAck, 2, -1, nullptr, 0);
    uint32_t status = 0;
    if (result) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartIDPS: error sending command: %e",
             static_cast<void*>(this), result);
    } else if (a.Acks(0x38, &status)) {
      if (status == 0) return DAX_OK;
      if (status == 4) return DAXERR_INVALID_ARG;  // no IDPS on this device
      print_ack_error(this, "StartIDPS", status);
      result = status == 0x0F ? 112 : DAXERR_INVALID_REQUEST;
    } else {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartIDPS: unknown response received from device: %e",
             static_cast<void*>(this), DAXERR_UNEXPECTED);
      result = DAXERR_UNEXPECTED;
    }
    // Only a timeout is worth sending again. A refusal, an odd answer or another send error leaves
    // the loop with its own code, and after the third timeout the timeout itself is returned.
    if (result != DAXERR_TIMEOUT) break;
  }
  return result;
}

// One complete attempt. The order matters: IDPS has to be open before tokens go out, the payload
// size must be known before they are split into packets, the lingo options must be read before the
// tokens are built from them, and EndIDPS closes the exchange before authentication is awaited.
VelmoraError DaxIAP1::IdentifyInternal() {
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->IdentifyInternal()", static_cast<void*>(this));
  if (m_auth_mutex_status == 0) {
    pthread_mutex_lock(&m_auth_mutex);
    // A cancel stays: Delete may have come before this attempt.
    m_auth_flags &= kIAP1AuthCanceled;
    pthread_mutex_unlock(&m_auth_mutex);
  }
  VelmoraError err = StartIDPS();
  // Recorded before the branches below, so that m_idps already tells which of the two
  // identifications is running when the following commands are sent.
  m_idps = err == DAX_OK ? 1 : 0;
  if (err == DAXERR_INVALID_ARG) return IdentifyNonIDPS();
  if (err) {
    // The code 164 is passed on without the log line, as the hint about a hard reset is meant for
    // the other failures.
    if (err != 164)
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->IdentifyInternal: got no response to StartIDPs -- You should hardreset the device!",
             static_cast<void*>(this));
    return err;
  }
  uint32_t size = 0;
  err = RequestTransportMaxPayloadSize(&size);
  if (err) return err;
  err = CheckDevicePayload("IdentifyInternal", size);
  if (err) return err;
  uint32_t configured = 0;
  // The pool may lower the size but not raise it above what the device accepts. With 506 from the
  // device, a configured 300 gives 300, while 200 (not above 252) and 1000 (above 506) both leave
  // 506.
  if (PoolValue(DAXMETANAME_IAP_OUTGOING_MAX_PAYLOAD_SIZE, &configured) && configured > kIAP1IdentifyShortFormLimit &&
      configured <= size)
    size = configured;
  StoreMaxPayload(size);

  // Each round rereads the lingoes and rebuilds all tokens from the pool, so changes the client
  // makes while handling a rejection take effect. The loop is left by success, by an error other
  // than a refused token, or by the client's nonzero answer.
  for (;;) {
    err = WalkLingoOptions();
    if (err) return err;
    VelmoraIAPIAP1Rejection rejection;
    // Cleared for each round, otherwise a token refused earlier would be reported to the client
    // again.
    memset(&rejection, 0, sizeof rejection);
    err = SetFIDTokenValues(&rejection);
    if (err != kIAP1IdentifyTokenRefused) break;
    IDaxIAPIdentificationResult* client = m_identification_result;
    // The client's return value decides: zero means try again with the present pool, anything else
    // becomes the result of the identification.
    VelmoraError answer = client ? client->OnIAP1Rejected(&rejection) : kIAP1IdentifyNoClient;
    if (answer) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->IdentifyInternal: giving up identification",
             static_cast<void*>(this));
      return answer;
    }
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->IdentifyInternal: retry identification",
           static_cast<void*>(this));
    uint32_t flags = 0;
    // Reread because the client may have changed the flags. Either of the two low bits disables
    // the media engine: flags 0x1, 0x2 or 0x3 give 1, while 0x4 or no flags at all give 0.
    // TokenAccessoryCaps and TokenSampleRates depend on this in the next round.
    m_media_engine_disabled = PoolValue(DAXMETANAME_IAP_IAP1_CONFIG_FLAGS, &flags) && (flags & 0x3) ? 1 : 0;
  }
  // Reached with the outcome of the last token round; EndIDPS may only follow when all tokens were
  // accepted.
  if (err) return err;
  err = EndIDPS(0);
  if (!err) err = RequestIpodSoftwareVersion(m_ipod_software_version);
  if (err) return err;
  err = WaitAuthenticationComplete();
  if (err) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->IdentifyInternal: WaitAuthenticationComplete returned %e",
           static_cast<void*>(this), err);
    return err;
  }
  // Lingoes with a nonzero option mask are skipped here, so only those that reported no options
  // are asked for a version.
  return RequestVersionsOfLingoes(true);
}

// Asks the device for the options of each configured lingo and stores them in m_lingo_options, on
// which the token builders rely. Lingoes the device does not support are removed from the pool
// itself, so TokenIdentify and RequestVersionsOfLingoes no longer see them. An empty list passes
// with DAX_OK.
VelmoraError DaxIAP1::WalkLingoOptions() {
  IDaxPool* pool = m_identification_pool;
  uint32_t left = 0;
  if (pool->Count(DAXMETANAME_IAP_IAP1_LINGOS, &left) != DAX_OK) left = 0;
  // Removing a value leaves a gap at its index: walk the indexes until
  // every value present at the start was seen.
  for (uint32_t j = 0; left > 0 && j <= 0xFFFF; ++j) {
    uint32_t lingo = 0;
    VelmoraError err = pool->GetUint32(DAXMETANAME_IAP_IAP1_LINGOS, 0, j, &lingo);
    // A gap from an earlier removal does not count as a seen value. With values at 0, 1 and 3 the
    // count is 3: index 2 is skipped without lowering it, and index 3 brings it to 0. Index 0 is
    // excluded because the General lingo has to be there.
    if (err == DAXERR_NOT_FOUND && j > 0) continue;
    if (err) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->IdentifyInternal: IDaxPool::GetUint32(\"%s\", 0, %u) returned %e", static_cast<void*>(this),
             DAXMETANAME_IAP_IAP1_LINGOS, j, err);
      if (j == 0) return DAXERR_INVALID_ARG;
      // The value exists but could not be read as a number. It is counted as seen, otherwise the
      // walk would go on to index 0xFFFF looking for it.
      --left;
      continue;
    }
    --left;
    // The General lingo carries the commands of the identification itself, so the list is refused
    // unless it comes first.
    if (j == 0 && lingo != kIAP1LingoGeneral) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG,
             "[0x%p]->IdentifyInternal: general lingo must be present and the first lingo in the configuration meta "
             "request!",
             static_cast<void*>(this));
      return DAXERR_INVALID_ARG;
    }
    // Digital audio is offered over USB only. On another transport the lingo is removed before the
    // device is even asked about it.
    if (j > 0 && lingo == kIAP1IdentifyLingoDigitalAudio && !OnUsb()) {
      pool->RemoveItem(DAXMETANAME_IAP_IAP1_LINGOS, j);
      continue;
    }
    uint64_t options = 0;
    err = GetiPodOptionsForLingo(lingo, &options);
    // GetiPodOptionsForLingo uses this code solely for a lingo the device does not know. That
    // costs one lingo, whereas any other error ends the identification.
    if (err == DAXERR_INVALID_ARG) {
      pool->RemoveItem(DAXMETANAME_IAP_IAP1_LINGOS, j);
      continue;
    }
    if (err) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->IdentifyInternal: GetiPodOptionsForLingo returned %e",
             static_cast<void*>(this), err);
      return err;
    }
    uint8_t id = static_cast<uint8_t>(lingo);
    // The option table is indexed by lingo number and the guard keeps writes to its first 16
    // entries. A higher number is still queried, but its options are not kept.
    if (id < 16) m_lingo_options[id] = options;
    // Only these two lingoes have name tables, so the listing of single bits below is for the log
    // alone and changes no state.
    if (id != kIAP1LingoGeneral && id != kIAP1LingoExtended) continue;
    for (uint32_t bit = 0; bit < 64; ++bit) {
      if (!(options & (1ull << bit))) continue;
      const char* name = nullptr;
      if (id == kIAP1LingoGeneral && bit < 32) name = kIAP1IdentifyGeneralOptionNames[bit];
      if (id == kIAP1LingoExtended && bit < 8) name = kIAP1IdentifyExtendedOptionNames[bit];
      if (name)
        DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "-> %02u: %s", bit, name);
      else
        DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "-> %02u: reserved:%02u", bit, bit);
    }
  }
  return DAX_OK;
}

// Fetches the protocol version of the lingoes still in the pool and stops at the first error. The
// IDPS path passes true and skips lingoes whose options are known; the other path passes false, as
// it has not run WalkLingoOptions. The flag also picks the caller's name in the log.
VelmoraError DaxIAP1::RequestVersionsOfLingoes(bool only_without_options) {
  DaxArray<uint32_t> lingoes;
  get_array_from_pool(s_iap1_identify_log, m_identification_pool, DAXMETANAME_IAP_IAP1_LINGOS, &lingoes);
  for (uint32_t i = 0; i < lingoes.length(); ++i) {
    uint8_t id = static_cast<uint8_t>(lingoes[i]);
    // Numbers of 16 and above have no stored options, so they are asked in both modes, though
    // their version is not stored below.
    if (only_without_options && id < 16 && m_lingo_options[id]) continue;
    uint16_t version = 0;
    VelmoraError err = RequestLingoProtocolVersion(lingoes[i], &version);
    if (err) {
      if (only_without_options)
        DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->IdentifyInternal; RequestLingoProtocolVersion returned %e",
               static_cast<void*>(this), err);
      else
        DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->IdentifyNonIDPS: RequestLingoProtocolVersion(%u) returned %e", static_cast<void*>(this),
               lingoes[i], err);
      return err;
    }
    if (id < 16) m_lingo_versions[id] = version;
  }
  return DAX_OK;
}

// Identification for a device that refused IDPS. It announces the General lingo alone, waits until
// the device asks for accessory information, and then announces the full list. OnGetAccessoryInfo
// runs the other half by setting the flag waited for here, so it has to be called on a different
// thread than this one.
VelmoraError DaxIAP1::IdentifyNonIDPS() {
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->IdentifyNonIDPS()", static_cast<void*>(this));
  // Flags other than zero mean that something, such as a cancel, has already arrived, and then the
  // full list is announced straight away.
  bool general_only = AuthFlags() == 0;
  VelmoraError err = IdentifyDeviceLingoes(general_only);
  if (err) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->IdentifyNonIDPS: IdentifyDeviceLingoes(%d) returned %e",
           static_cast<void*>(this), general_only ? 1 : 0, err);
    return err;
  }
  uint32_t size = 0;
  err = RequestTransportMaxPayloadSize(&size);
  if (!err) err = CheckDevicePayload("IdentifyNonIDPS", size);
  if (err) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->IdentifyNonIDPS: RequestTransportMaxPayloadSize returned %e",
           static_cast<void*>(this), err);
    return err;
  }
  // No configured size is considered on this path; the device's own value, or the default of 506,
  // is used as it is.
  StoreMaxPayload(size);
  // These waits end also when the link fails or the engine is deleted:
  // the device that was to ask is gone, and the outcome decides.
  const uint32_t gone = kIAP1AuthInterrupted | kIAP1AuthCanceled;
  // The wait returns the flags that ended it. If an interrupt or cancel is among them, no further
  // command is sent and WaitAuthenticationComplete supplies the final result.
  if (WaitAuthFlags(kIAP1AuthInfoRequested | gone) & gone) return WaitAuthenticationComplete();
  err = IdentifyDeviceLingoes(false);
  if (err) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->IdentifyNonIDPS: IdentifyDeviceLingoes(%d) returned %e",
           static_cast<void*>(this), 0, err);
    return err;
  }
  // These two USB products need the full announcement twice. The second one is held back until
  // kIAP1AuthFirstInfoIgnored is set, with the same early exit as the wait above.
  if (m_usb_product_id == 0x1261 || m_usb_product_id == 0x1263) {
    if (WaitAuthFlags(kIAP1AuthFirstInfoIgnored | gone) & gone) return WaitAuthenticationComplete();
    err = IdentifyDeviceLingoes(false);
    if (err) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->IdentifyNonIDPS: second IdentifyDeviceLingoes(%d) returned %e", static_cast<void*>(this), 0, err);
      return err;
    }
  }
  err = RequestIpodSoftwareVersion(m_ipod_software_version);
  if (err) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->IdentifyNonIDPS: RequestIpodSoftwareVersion() returned %e",
           static_cast<void*>(this), err);
    return err;
  }
  err = RequestVersionsOfLingoes(false);
  if (err) return err;
  err = WaitAuthenticationComplete();
  if (err)
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->IdentifyNonIDPS: WaitAuthenticationComplete() returned %e",
           static_cast<void*>(this), err);
  return err;
}

// Sends three big-endian words: lingo mask, options and device id. For lingoes 0, 2 and 10 the
// mask is 1 + 4 + 0x400 = 0x405, and the body reads 00 00 04 05, 00 00 00 02, 00 00 02 00. With
// general_only the mask is 1 and the other two words are 0.
VelmoraError DaxIAP1::IdentifyDeviceLingoes(bool general_only) {
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->IdentifyDeviceLingoes()", static_cast<void*>(this));
  uint32_t mask = 1, options = 0, device_id = 0;
  if (!general_only) {
    DaxArray<uint32_t> lingoes;
    get_array_from_pool(s_iap1_identify_log, m_identification_pool, DAXMETANAME_IAP_IAP1_LINGOS, &lingoes);
    mask = 0;
    // The remainder keeps the shift below the width of the word, as shifting a 32-bit value by 32
    // or more is undefined.
    for (uint32_t i = 0; i < lingoes.length(); ++i) mask |= 1u << (lingoes[i] % 32);
    options = 0x00000002;
    device_id = 0x00000200;
  }
  uint8_t body[12];
  IAP1WriteBE(body, mask, 4);
  IAP1WriteBE(body + 4, options, 4);
  IAP1WriteBE(body + 8, device_id, 4);
  IAP1IdentifyAnswer a;
  VelmoraError err =
      SendIAP1Command(&a.cmd, kIAP1LingoGeneral, 0x13, kIAP1IdentifyGeneralAck, 2, -1, body, sizeof body);
  if (err) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->IdentifyDeviceLingoes: error sending command: %e",
           static_cast<void*>(this), err);
    return err;
  }
  uint32_t status = 0;
  if (!a.Acks(0x13, &status)) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->IdentifyDeviceLingoes: unknown response received from device: %e", static_cast<void*>(this),
           DAXERR_UNEXPECTED);
    return DAXERR_UNEXPECTED;
  }
  if (status == 0) return DAX_OK;
  // Status 2 gets a code of its own, so the caller can tell a refused set of lingoes from the
  // other refusals, which end as DAXERR_INVALID_REQUEST.
  if (status == 2) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->IdentifyDeviceLingoes: accessory claimed an unsupported language: %e", static_cast<void*>(this),
           DAXERR_NOT_SUPPORTED);
    return DAXERR_NOT_SUPPORTED;
  }
  print_ack_error(this, "IdentifyDeviceLingoes", status);
  return DAXERR_INVALID_REQUEST;
}

// Sets size only when it returns DAX_OK. The answer must hold exactly two bytes, high byte first:
// 01 FA gives 506. The value is not judged here, so callers pass it to CheckDevicePayload before
// storing it.
VelmoraError DaxIAP1::RequestTransportMaxPayloadSize(uint32_t* size) {
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->RequestTransportMaxPayloadSize()", static_cast<void*>(this));
  IAP1IdentifyAnswer a;
  VelmoraError err = SendIAP1Command(&a.cmd, kIAP1LingoGeneral, 0x11, 0x12, 2, -1, nullptr, 0);
  if (err) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->RequestTransportMaxPayloadSize: error sending command: %e",
           static_cast<void*>(this), err);
    return err;
  }
  uint32_t status = 0;
  if (a.Is(0x12)) {
    if (a.cmd->payload.length() != 2) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->RequestTransportMaxPayloadSize: invalid payload size received from device: %e",
             static_cast<void*>(this), DAXERR_INVALID_REQUEST);
      return DAXERR_INVALID_REQUEST;
    }
    *size = static_cast<uint32_t>((a.cmd->payload[0] << 8) | a.cmd->payload[1]);
    return DAX_OK;
  }
  if (a.Acks(0x11, &status)) {
    // These two statuses are taken as a device that cannot report its size rather than as a
    // failure.
    if (status == 4 || status == 0x10) {
      *size = kIAP1IdentifyDefaultPayload;
      return DAX_OK;
    }
    print_ack_error(this, "RequestTransportMaxPayloadSize", status);
    return DAXERR_INVALID_REQUEST;
  }
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
         "[0x%p]->RequestTransportMaxPayloadSize: unknown response received from device: %e", static_cast<void*>(this),
         DAXERR_UNEXPECTED);
  return DAXERR_UNEXPECTED;
}

// Returns the 64 option bits of one lingo. DAXERR_INVALID_ARG is reserved for a lingo the device
// does not support, because WalkLingoOptions removes the lingo on that code. On any failure
// options is left as it was.
VelmoraError DaxIAP1::GetiPodOptionsForLingo(uint32_t lingo, uint64_t* options) {
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetiPodOptionsForLingo(%d)", static_cast<void*>(this),
         static_cast<int>(lingo));
  uint8_t id = static_cast<uint8_t>(lingo);
  IAP1IdentifyAnswer a;
  VelmoraError err = SendIAP1Command(&a.cmd, kIAP1LingoGeneral, 0x4B, 0x4C, 2, -1, &id, 1);
  if (err) return err;
  uint32_t status = 0;
  // The answer repeats the lingo number, followed by eight bytes. Checking length and number keeps
  // a late answer for another lingo from being stored under this one; such a packet ends as an
  // unknown response.
  if (a.Is(0x4C) && a.cmd->payload.length() == 9 && a.cmd->payload[0] == id) {
    uint64_t value = 0;
    // Builds the value from the highest byte down. The bytes 00 00 00 00 00 80 20 00 become
    // 0x802000, which has both bit 23 and bit 13 set.
    for (int i = 1; i <= 8; ++i) value = (value << 8) | a.cmd->payload[i];
    *options = value;
    return DAX_OK;
  }
  if (a.Acks(0x4B, &status)) {
    if (status == 4) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_INFO,
             "[0x%p]->GetiPodOptionsForLingo: lingo %d is not supported by the Apple device.", static_cast<void*>(this),
             static_cast<int>(id));
      return DAXERR_INVALID_ARG;
    }
    print_ack_error(this, "GetiPodOptionsForLingo", status);
    return DAXERR_INVALID_REQUEST;
  }
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetiPodOptionsForLingo: unknown response received from device: %e",
         static_cast<void*>(this), DAXERR_UNEXPECTED);
  return DAXERR_UNEXPECTED;
}

VelmoraError DaxIAP1::RequestLingoProtocolVersion(uint32_t lingo, uint16_t* version) {
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->RequestLingoProtocolVersion()", static_cast<void*>(this));
  uint8_t id = static_cast<uint8_t>(lingo);
  IAP1IdentifyAnswer a;
  VelmoraError err = SendIAP1Command(&a.cmd, kIAP1LingoGeneral, 0x0F, 0x10, 2, -1, &id, 1);
  if (err) return err;
  // Expects the lingo number repeated and two version bytes. The first goes to the high half, so
  // 01 09 is stored as 0x0109. Whatever else arrives is handed to Refused to find the error.
  if (a.Is(0x10) && a.cmd->payload.length() == 3 && a.cmd->payload[0] == id) {
    *version = static_cast<uint16_t>((a.cmd->payload[1] << 8) | a.cmd->payload[2]);
    return DAX_OK;
  }
  return Refused("RequestLingoProtocolVersion", a.cmd, 0x0F);
}

// Ends the token exchange. Only a one-byte answer holding 0 counts as success; a data answer with
// another value goes to Refused just like an acknowledgement.
VelmoraError DaxIAP1::EndIDPS(uint8_t status_byte) {
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->EndIDPS(%d)", static_cast<void*>(this), status_byte);
  IAP1IdentifyAnswer a;
  VelmoraError err = SendIAP1Command(&a.cmd, kIAP1LingoGeneral, 0x3B, 0x3C, 2, -1, &status_byte, 1);
  if (err) return err;
  if (a.Is(0x3C) && a.cmd->payload.length() == 1 && a.cmd->payload[0] == 0) return DAX_OK;
  return Refused("EndIDPS", a.cmd, 0x3B);
}

// ---- FID tokens ----

VelmoraError DaxIAP1::AddToken(DaxArray<uint8_t>* tokens, uint32_t* count, uint8_t subtype, const uint8_t* body,
                               uint32_t length) {
  // The length byte counts type, subtype and body: a longer token cannot
  // be written at all.
  if (length + 2 > 0xFF) {
    // The body may hold at most 253 bytes, as 253 + 2 = 255 still fits the length byte. The size
    // in the log is length + 3, because it includes the length byte itself.
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SetFIDTokenValues: %s of %u bytes is too long: %e",
           static_cast<void*>(this), IAP1IdentifyTokenName(subtype), length + 3, kIAP1IdentifyTooLong);
    return kIAP1IdentifyTooLong;
  }
  // The length byte does not count itself. A body of 4 bytes gives 06 00 and the subtype, 7 bytes
  // in all. SendFIDTokens steps from token to token by this byte, so it must match what is
  // appended after it.
  uint8_t head[3] = {static_cast<uint8_t>(length + 2), 0x00, subtype};
  if (tokens->append(head, 3) || tokens->append(body, length)) return DAXERR_OUT_OF_MEMORY;
  // Raised only after both appends succeeded. The builders return an error at once when one fails,
  // so a half-written token is not sent.
  ++*count;
  return DAX_OK;
}

VelmoraError DaxIAP1::AddStringToken(DaxArray<uint8_t>* tokens, uint32_t* count, uint8_t subtype,
                                     const uint8_t* head, uint32_t head_length, const DaxString& text) {
  DaxArray<uint8_t> body(1);
  // The terminating zero belongs to the token. With a one-byte head, the text "Dock" gives a body
  // of 1 + 4 + 1 = 6 bytes and a length byte of 8. AddToken's limit then leaves room for 251
  // characters, or 252 without a head.
  if (body.append(head, head_length) || body.append(reinterpret_cast<const uint8_t*>(text.c_str()), text.length() + 1))
    return DAXERR_OUT_OF_MEMORY;
  return AddToken(tokens, count, subtype, body.data(), body.length());
}

// Looks in the identification pool first and takes the engine's option only if that gave nothing.
// A failed option lookup clears the text, so callers can rely on empty meaning that neither source
// has it.
void DaxIAP1::IdentityText(const char* key, const char* option, DaxString* text) {
  get_string_from_pool(s_iap1_identify_log, m_identification_pool, key, 0, text);
  if (text->empty() && m_options && m_options->GetOption(option, text) != DAX_OK) text->clear();
}

// Tries the pool, then the Bluetooth adapter's name, then the option, and stops at the first that
// is not empty. The adapter is asked only when the transport protocol is 2 and a transport exists.
// A failed source clears the name so that the next one is tried.
void DaxIAP1::AccessoryName(DaxString* name) {
  get_string_from_pool(s_iap1_identify_log, m_identification_pool, DAXMETANAME_IAP_ACCESSORY_NAME, 0, name);
  DaxIAPTransport* transport = m_components ? m_components->transport : nullptr;
  if (name->empty() && m_transport_protocol == 2 && transport && transport->GetParam_BT_Adapter_Name(name) != DAX_OK)
    name->clear();
  if (name->empty() && m_options && m_options->GetOption(DAXOPTION_IAP_ACCESSORY_NAME, name) != DAX_OK) name->clear();
}

// Fills the three version bytes from a pool array or, without one, from an option such as "1.2.3".
// DAXERR_NOT_FOUND means no source has it, DAXERR_INVALID_ARG that it exists in the wrong form,
// like "1.2" or an array of two numbers. The version array is written only on success, which
// OnGetAccessoryInfo uses to keep its zeros.
VelmoraError DaxIAP1::IdentityVersion(const char* key, const char* option, uint8_t version[3]) {
  DaxArray<uint32_t> numbers;
  get_array_from_pool(s_iap1_identify_log, m_identification_pool, key, &numbers);
  if (numbers.length() == 0) {
    DaxString text;
    if (!m_options || m_options->GetOption(option, &text) != DAX_OK || text.empty()) return DAXERR_NOT_FOUND;
    int parts[3] = {0, 0, 0};
    if (sscanf(text.c_str(), "%d.%d.%d", &parts[0], &parts[1], &parts[2]) != 3) return DAXERR_INVALID_ARG;
    for (int i = 0; i < 3; ++i) version[i] = static_cast<uint8_t>(parts[i]);
    return DAX_OK;
  }
  if (numbers.length() != 3) return DAXERR_INVALID_ARG;
  for (int i = 0; i < 3; ++i) version[i] = static_cast<uint8_t>(numbers[i]);
  return DAX_OK;
}

// Writes the lingo count, one byte per lingo, then the device options and device id as four bytes
// each. Three lingoes give a body of 1 + 3 + 8 = 12 bytes. It reads the pool after
// WalkLingoOptions has removed what the device or the transport does not support.
VelmoraError DaxIAP1::TokenIdentify(DaxArray<uint8_t>* tokens, uint32_t* count) {
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SetFID_IdentifyToken(x,y,%u)", static_cast<void*>(this),
         *count);
  DaxArray<uint8_t> lingoes;
  get_array_from_pool(s_iap1_identify_log, m_identification_pool, DAXMETANAME_IAP_IAP1_LINGOS, &lingoes);
  DaxArray<uint8_t> body(1);
  uint8_t n = static_cast<uint8_t>(lingoes.length());
  uint8_t tail[8];
  IAP1WriteBE(tail, get_uint32_from_pool_as(s_iap1_identify_log, m_identification_pool,
                                                  DAXMETANAME_IAP_DEVICE_OPTIONS, 0), 4);
  IAP1WriteBE(tail + 4, get_uint32_from_pool_as(s_iap1_identify_log, m_identification_pool,
                                                      DAXMETANAME_IAP_DEVICE_ID, 0), 4);
  // The count is checked first, so that the byte n, cut to 8 bits above, is not appended when it
  // could be wrong. The return below repeats the check to tell too many lingoes from a failed
  // append.
  if (lingoes.length() > 0xFF || body.append(&n, 1) || body.append(lingoes.data(), lingoes.length()) ||
      body.append(tail, 8))
    return lingoes.length() > 0xFF ? kIAP1IdentifyTooLong : DAXERR_OUT_OF_MEMORY;
  return AddToken(tokens, count, 0x00, body.data(), body.length());
}

// Starts from the configured capabilities and clears the bits the present connection cannot back
// up; it adds none. For example, 0xC0A10 off USB, without restricted handling but with protocols
// allowed, loses 0x810 and 0xC0000 and is sent as 0x200.
VelmoraError DaxIAP1::TokenAccessoryCaps(DaxArray<uint8_t>* tokens, uint32_t* count) {
  uint64_t caps = 0;
  if (m_identification_pool->GetUint64(DAXMETANAME_IAP_ACCESSORY_CAPS, 0, 0, &caps) != DAX_OK) caps = 0;
  uint64_t general = m_lingo_options[kIAP1LingoGeneral];
  uint32_t flags = get_uint32_from_pool_as(s_iap1_identify_log, m_identification_pool,
                                           DAXMETANAME_IAP_IAP1_CONFIG_FLAGS, 0);
  // Clears bits 4 and 11, which are kept on USB only. Bit 11 also needs the media engine, hence
  // the separate line that follows.
  if (!OnUsb()) caps &= ~0x810ull;
  if (m_media_engine_disabled) caps &= ~0x800ull;
  if (!(general & kIAP1IdentifyOptionRestricted)) caps &= ~0xC0000ull;
  if (!(general & kIAP1IdentifyOptionEAP)) caps &= ~0x200ull;
  // These conditions match the ones in TokenEAProtocols: device option, at least one bundle id,
  // and no exclude flag. Keep both in step, or the device would be told of a capability whose
  // tokens do not follow.
  uint32_t protocols = 0;
  if (m_identification_pool->Count(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, &protocols) != DAX_OK || protocols == 0 ||
      (flags & kIAP1IdentifyExcludeEAP))
    caps &= ~0x200ull;
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG,
         "[0x%p]->SetFID_AccessoryCapsToken: final capabilities value = 0x%016llX", static_cast<void*>(this),
         static_cast<unsigned long long>(caps));
  uint8_t body[8];
  IAP1WriteBE(body, caps, 8);
  return AddToken(tokens, count, 0x01, body, sizeof body);
}

// Emits one token per piece of information, all of subtype 0x02, with the first body byte telling
// which piece it is. Everything required is gathered and checked before the first token is
// written. The chain of err tests lets the first failure skip the remaining tokens and become the
// result.
VelmoraError DaxIAP1::TokenAccessoryInfo(DaxArray<uint8_t>* tokens, uint32_t* count) {
  DaxString name, model, manufacturer, serial;
  AccessoryName(&name);
  if (name.empty())
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->SetFID_AccessoryInfoToken: IAP_ACCESSORY_NAME is empty!",
           static_cast<void*>(this));
  IdentityText(DAXMETANAME_IAP_MODEL_IDENTIFIER, DAXOPTION_IAP_MODEL_IDENTIFIER, &model);
  IdentityText(DAXMETANAME_IAP_MANUFACTURER, DAXOPTION_IAP_MANUFACTURER, &manufacturer);
  IdentityText(DAXMETANAME_IAP_SERIAL_NO, DAXOPTION_IAP_SERIAL_NUMBER, &serial);
  uint8_t firmware[3], hardware[3];
  VelmoraError fw = IdentityVersion(DAXMETANAME_IAP_FIRMWARE_VERSION, DAXOPTION_IAP_FIRMWARE_VERSION, firmware);
  VelmoraError hw = IdentityVersion(DAXMETANAME_IAP_HARDWARE_VERSION, DAXOPTION_IAP_HARDWARE_VERSION, hardware);
  // A malformed version is handled ahead of the list of absent items, because there a nonzero fw
  // or hw is reported as a version that was not set.
  if (fw == DAXERR_INVALID_ARG || hw == DAXERR_INVALID_ARG) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->SetFID_AccessoryInfoToken: invalid size of firmware or hardware version array: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // Picks the first absent item in this order for the log. The serial number is not in the list;
  // it is optional and its token is simply left out when empty.
  const char* missing = name.empty()           ? "accessory name"
                        : fw                    ? "accessory firmware version"
                        : hw                    ? "accessory hardware version"
                        : manufacturer.empty()  ? "accessory manufacturer"
                        : model.empty()         ? "accessory model identifier"
                                                : nullptr;
  if (missing) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->SetFID_AccessoryInfoToken: required '%s' info token not set!", static_cast<void*>(this), missing);
    return DAXERR_INVALID_ARG;
  }
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SetFID_AccessoryInfoToken(x,y,%u)",
         static_cast<void*>(this), *count);
  uint8_t type = 0x01;
  VelmoraError err = AddStringToken(tokens, count, 0x02, &type, 1, name);
  uint8_t version[4] = {0x04, firmware[0], firmware[1], firmware[2]};
  if (!err) err = AddToken(tokens, count, 0x02, version, 4);
  version[0] = 0x05;
  memcpy(version + 1, hardware, 3);
  if (!err) err = AddToken(tokens, count, 0x02, version, 4);
  type = 0x06;
  if (!err) err = AddStringToken(tokens, count, 0x02, &type, 1, manufacturer);
  type = 0x07;
  if (!err) err = AddStringToken(tokens, count, 0x02, &type, 1, model);
  type = 0x08;
  if (!err && !serial.empty()) err = AddStringToken(tokens, count, 0x02, &type, 1, serial);
  uint32_t value = 0;
  if (!err && PoolValue(DAXMETANAME_IAP_INCOMING_MAX_PAYLOAD_SIZE, &value)) {
    uint8_t body[3] = {0x09, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    err = AddToken(tokens, count, 0x02, body, 3);
  }
  if (!err && PoolValue(DAXMETANAME_IAP_ACCESSORY_STATUS, &value)) {
    // For these two products on USB the bit 0x2 is taken out of the status. A status of 0x2 then
    // becomes 0 and sends no token at all, while 0x6 is sent as 0x4.
    if (OnUsb() && (m_usb_product_id == 0x1291 || m_usb_product_id == 0x1265) && (value & 0x2)) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->SetFID_AccessoryInfoToken: Removing bluetooth support flag from ACCESSORY_STATUS status",
             static_cast<void*>(this));
      value &= ~0x2u;
    }
    if (value) {
      uint8_t body[5] = {0x0B};
      IAP1WriteBE(body + 1, value, 4);
      err = AddToken(tokens, count, 0x02, body, 5);
    }
  }
  if (!err) {
    // Unlike the status, this value is sent even when it is 0, which is also what goes out when
    // neither the pool nor the options supply one.
    if (!PoolValue(DAXMETANAME_IAP_ACCESSORY_RF_CERTIFICATIONS, &value))
      value = m_options ? static_cast<uint32_t>(m_options->GetOptionInt(DAXOPTION_IAP_RF_CERTIFICATIONS, 0)) : 0;
    uint8_t body[5] = {0x0C};
    IAP1WriteBE(body + 1, value, 4);
    err = AddToken(tokens, count, 0x02, body, 5);
  }
  return err;
}

// Class and setting are two pool lists joined by index: entry i of one belongs to entry i of the
// other. A pair with an unreadable half is logged and skipped, and the other pairs still go out.
VelmoraError DaxIAP1::TokenPreferences(DaxArray<uint8_t>* tokens, uint32_t* count) {
  uint32_t n = 0;
  if (m_identification_pool->Count(DAXMETANAME_IAP_IPOD_PREF_CLASS, &n) != DAX_OK || n == 0) return DAX_OK;
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SetFID_iPodPreferenceToken(x,y,%u)",
         static_cast<void*>(this), *count);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t pref = 0, setting = 0;
    VelmoraError err = m_identification_pool->GetUint32(DAXMETANAME_IAP_IPOD_PREF_CLASS, 0, i, &pref);
    const char* key = DAXMETANAME_IAP_IPOD_PREF_CLASS;
    if (!err) {
      err = m_identification_pool->GetUint32(DAXMETANAME_IAP_PREF_CLASS_SETTING, 0, i, &setting);
      key = DAXMETANAME_IAP_PREF_CLASS_SETTING;
    }
    if (err) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->SetFID_iPodPreferenceToken: IDaxPool::GetUint32(\"%s\", 0, %u) returned %e",
             static_cast<void*>(this), key, i, err);
      continue;
    }
    uint8_t body[3] = {static_cast<uint8_t>(pref), static_cast<uint8_t>(setting), 0x01};
    err = AddToken(tokens, count, 0x03, body, 3);
    if (err) return err;
  }
  return DAX_OK;
}

// Sends one token per configured bundle id, made of its index byte and the text. Having no ids, a
// device without the EAP option, or the exclude flag are ordinary cases that return DAX_OK without
// a token.
VelmoraError DaxIAP1::TokenEAProtocols(DaxArray<uint8_t>* tokens, uint32_t* count) {
  uint32_t n = 0;
  if (m_identification_pool->Count(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, &n) != DAX_OK || n == 0) return DAX_OK;
  if (!(m_lingo_options[kIAP1LingoGeneral] & kIAP1IdentifyOptionEAP)) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->SetFID_EAProtocolToken: Apple device does not support EA protocol! Excluding EAProtocolToken.",
           static_cast<void*>(this));
    return DAX_OK;
  }
  if (get_uint32_from_pool_as(s_iap1_identify_log, m_identification_pool, DAXMETANAME_IAP_IAP1_CONFIG_FLAGS, 0) &
      kIAP1IdentifyExcludeEAP) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->SetFID_EAProtocolToken: identification configuration flag 'VELMORA_IAP_CONFIG_EXCLUDE_EAP' "
           "disables EAP! Excluding EAProtocolToken.",
           static_cast<void*>(this));
    return DAX_OK;
  }
  if (n > kIAP1IdentifyMaxProtocols) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->SetFID_EAProtocolToken: truncating the number of EAPProtocolTokens.", static_cast<void*>(this));
    n = kIAP1IdentifyMaxProtocols;
  }
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SetFID_EAProtocolToken(x,y,%u)", static_cast<void*>(this),
         *count);
  // Pool index and token index are the same number and start at 1. A skipped entry leaves its
  // number unused, so the later ones keep theirs and still match the indexes that TokenEAMetadata
  // sends.
  for (uint32_t i = 1; i <= n; ++i) {
    DaxString protocol;
    VelmoraError err = m_identification_pool->GetString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 0, i, &protocol);
    if (err) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->SetFID_EAProtocolToken: IDaxPool::GetString(\"%s\", 0, %u) returned %e", static_cast<void*>(this),
             DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, i, err);
      continue;
    }
    if (protocol.empty()) continue;
    uint8_t index = static_cast<uint8_t>(i);
    err = AddStringToken(tokens, count, 0x04, &index, 1, protocol);
    if (err) return err;
  }
  return DAX_OK;
}

// Has no index byte in front of the text, as there is a single seed. An empty seed returns before
// the device's options are looked at, so nothing is logged for an accessory that does not use it.
VelmoraError DaxIAP1::TokenBundleSeed(DaxArray<uint8_t>* tokens, uint32_t* count) {
  DaxString seed;
  get_string_from_pool(s_iap1_identify_log, m_identification_pool, DAXMETANAME_IAP_BUNDLE_SEED_ID_PREFERENCE, 0, &seed);
  if (seed.empty()) return DAX_OK;
  if (!(m_lingo_options[kIAP1LingoGeneral] & kIAP1IdentifyOptionEAP)) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->SetFID_BundleSeedIDPrefToken: Apple device does not support EA protocol! Excluding "
           "BundleSeedIDPrefToken.",
           static_cast<void*>(this));
    return DAX_OK;
  }
  if (get_uint32_from_pool_as(s_iap1_identify_log, m_identification_pool, DAXMETANAME_IAP_IAP1_CONFIG_FLAGS, 0) &
      kIAP1IdentifyExcludeEAP) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->SetFID_BundleSeedIDPrefToken: identification configuration flag 'VELMORA_IAP_CONFIG_EXCLUDE_EAP' "
           "disables EAP! Excluding BundleSeedIDPrefToken.",
           static_cast<void*>(this));
    return DAX_OK;
  }
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SetFID_BundleSeedIDPrefToken(x,y,%u)",
         static_cast<void*>(this), *count);
  return AddStringToken(tokens, count, 0x05, nullptr, 0, seed);
}

// Sends an index and an action byte per entry. It needs both device options: restricted token
// handling, tested first and without a log line, and EAP, tested after the pool is known to hold
// entries.
VelmoraError DaxIAP1::TokenEAMetadata(DaxArray<uint8_t>* tokens, uint32_t* count) {
  if (!(m_lingo_options[kIAP1LingoGeneral] & kIAP1IdentifyOptionRestricted)) return DAX_OK;
  if (get_uint32_from_pool_as(s_iap1_identify_log, m_identification_pool, DAXMETANAME_IAP_IAP1_CONFIG_FLAGS, 0) &
      kIAP1IdentifyExcludeEAP) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->SetFID_EAProtocolMetadataToken: identification configuration flag "
           "'VELMORA_IAP_CONFIG_EXCLUDE_EAP' disables EAP! Excluding EAProtocolMetadataToken.",
           static_cast<void*>(this));
    return DAX_OK;
  }
  uint32_t n = 0;
  if (m_identification_pool->Count(DAXMETANAME_IAP_EAP_MATCH_ACTION, &n) != DAX_OK || n == 0) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->SetFID_EAProtocolMetadataToken: no EAP configuration settings found! Excluding "
           "EAProtocolMetadataToken.",
           static_cast<void*>(this));
    return DAX_OK;
  }
  if (!(m_lingo_options[kIAP1LingoGeneral] & kIAP1IdentifyOptionEAP)) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->SetFID_EAProtocolMetadataToken: Apple device does not support EA protocol! Excluding "
           "EAProtocolMetadataToken.",
           static_cast<void*>(this));
    return DAX_OK;
  }
  if (n > kIAP1IdentifyMaxProtocols) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->SetFID_EAProtocolMetadataToken: truncating the number of EAProtocolMetadataTokens.",
           static_cast<void*>(this));
    n = kIAP1IdentifyMaxProtocols;
  }
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SetFID_EAProtocolMetadataToken(x,y,%u)",
         static_cast<void*>(this), *count);
  // Counts from 1 like TokenEAProtocols, so the action at pool index 3 travels with index byte 3,
  // the same number as the third bundle id.
  for (uint32_t i = 1; i <= n; ++i) {
    uint32_t action = 0;
    VelmoraError err = m_identification_pool->GetUint32(DAXMETANAME_IAP_EAP_MATCH_ACTION, 0, i, &action);
    if (err) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->SetFID_EAProtocolMetadataToken: IDaxPool::GetUint32(\"%s\", 0, %u) returned %e",
             static_cast<void*>(this), DAXMETANAME_IAP_EAP_MATCH_ACTION, i, err);
      continue;
    }
    uint8_t body[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(action)};
    err = AddToken(tokens, count, 0x08, body, 2);
    if (err) return err;
  }
  return DAX_OK;
}

VelmoraError DaxIAP1::TokenSampleRates(DaxArray<uint8_t>* tokens, uint32_t* count) {
  // The token needs restricted token handling, an enabled media engine and USB. If one of them is
  // absent, it is left out and identification goes on.
  if (!(m_lingo_options[kIAP1LingoGeneral] & kIAP1IdentifyOptionRestricted) || m_media_engine_disabled || !OnUsb())
    return DAX_OK;
  DaxArray<uint32_t> rates;
  get_array_from_pool(s_iap1_identify_log, m_identification_pool, DAXMETANAME_IAP_SAMPLE_RATES, &rates);
  if (rates.length() == 0) return DAX_OK;
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SetFID_AccessoryDigitalAudioSampleRatesToken(x,y,%u)",
         static_cast<void*>(this), *count);
  DaxArray<uint8_t> body(1);
  // 63 rates take 252 bytes, and with type and subtype 254, which fits the length byte; 64 rates
  // would need 258. The limit is tested before the resize, and the return below uses it again to
  // choose the error.
  if (rates.length() > 63 || body.resize(rates.length() * 4))
    return rates.length() > 63 ? kIAP1IdentifyTooLong : DAXERR_OUT_OF_MEMORY;
  // Each rate takes four bytes with the highest first, so 44100 is written as 00 00 AC 44.
  for (uint32_t i = 0; i < rates.length(); ++i) IAP1WriteBE(body.data() + 4 * i, rates[i], 4);
  return AddToken(tokens, count, 0x0E, body.data(), body.length());
}

VelmoraError DaxIAP1::TokenVideoDelay(DaxArray<uint8_t>* tokens, uint32_t* count) {
  uint32_t delay = 0;
  // The pool is read last in the condition, so delay holds the configured value when the token is
  // built. A configured delay of 0 is still sent; only an absent one leaves the token out.
  if (!(m_lingo_options[kIAP1LingoGeneral] & kIAP1IdentifyOptionRestricted) || !OnUsb() ||
      !PoolValue(DAXMETANAME_IAP_VIDEO_DELAY, &delay))
    return DAX_OK;
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SetFID_AccessoryDigitalVideoDelayToken(x,y,%u)",
         static_cast<void*>(this), *count);
  uint8_t body[4];
  IAP1WriteBE(body, delay, 4);
  return AddToken(tokens, count, 0x0F, body, 4);
}

// Collects all tokens in one buffer before anything is sent, so a configuration error shows up
// without the device having received part of the set. Refusals by the device are noted in the
// rejection record, which the caller must have cleared.
VelmoraError DaxIAP1::SetFIDTokenValues(VelmoraIAPIAP1Rejection* rejection) {
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SetFIDTokenValues()", static_cast<void*>(this));
  DaxArray<uint8_t> tokens(256);
  uint32_t count = 0;
  // The order of this list is the order of the tokens on the wire, with the identify token
  // leading. A builder that has nothing to say returns DAX_OK and leaves the buffer unchanged.
  VelmoraError (DaxIAP1::*builders[])(DaxArray<uint8_t>*, uint32_t*) = {
      &DaxIAP1::TokenIdentify,    &DaxIAP1::TokenAccessoryCaps, &DaxIAP1::TokenAccessoryInfo,
      &DaxIAP1::TokenPreferences, &DaxIAP1::TokenEAProtocols,   &DaxIAP1::TokenBundleSeed,
      &DaxIAP1::TokenEAMetadata,  &DaxIAP1::TokenSampleRates,   &DaxIAP1::TokenVideoDelay};
  for (auto builder : builders) {
    VelmoraError err = (this->*builder)(&tokens, &count);
    if (err) return err;
  }
  return SendFIDTokens(tokens, count, rejection);
}

// Splits the token buffer into packets and waits for the answer to each before sending the next;
// the first error stops the rest. It relies on the length bytes AddToken wrote. The count
// parameter serves the log only, as each packet counts its own tokens.
VelmoraError DaxIAP1::SendFIDTokens(const DaxArray<uint8_t>& tokens, uint32_t count,
                                    VelmoraIAPIAP1Rejection* rejection) {
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->SendFIDTokens(%u items)", static_cast<void*>(this), count);
  uint32_t max = MaxOutgoingPayload();
  const uint8_t* all = tokens.data();
  uint32_t length = tokens.length();
  uint32_t at = 0;
  while (at < length) {
    // One packet: the count byte and as many whole tokens as fit.
    uint32_t end = at;
    uint32_t in_packet = 0;
    // The 1 in front is the packet's count byte, and all[end] + 1 is the full size of the next
    // token. With a maximum of 30 and tokens of 15, 11 and 7 bytes, the first two need 27 and fit;
    // the third would make 34 and starts the next packet.
    while (end < length && 1 + (end - at) + all[end] + 1u <= max) {
      end += all[end] + 1u;
      ++in_packet;
    }
    // Not even one token fits. Without this exit the position would not advance and the loop would
    // send empty packets forever.
    if (in_packet == 0) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->SendFIDTokens: %s of %u bytes does not fit the maximum payload of %u bytes: %e",
             static_cast<void*>(this), IAP1IdentifyTokenName(all[at + 2]), all[at] + 1u, max, kIAP1IdentifyTooLong);
      return kIAP1IdentifyTooLong;
    }
    DaxArray<uint8_t> packet(1);
    uint8_t n = static_cast<uint8_t>(in_packet);
    if (packet.append(&n, 1) || packet.append(all + at, end - at)) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendFIDTokens: Error appending packet payload : %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
    IAP1IdentifyAnswer a;
    VelmoraError err =
        SendIAP1Command(&a.cmd, kIAP1LingoGeneral, 0x39, 0x3A, 2, -1, packet.data(), packet.length());
    if (err) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendFIDTokens: error sending command: %e",
             static_cast<void*>(this), err);
      return err;
    }
    uint32_t status = 0;
    // A plain acknowledgement means the packet as a whole was turned down, as the normal answer is
    // a list with a status per token. Neither code returned here is the one that makes
    // IdentifyInternal ask the client.
    if (a.Acks(0x39, &status)) {
      if (status == 2) {
        DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendFIDTokens: iPodAck: command failed (%d) -> %e",
               static_cast<void*>(this), static_cast<int>(status), 92);
        return 92;
      }
      print_ack_error(this, "SendFIDTokens", status);
      return DAXERR_INVALID_REQUEST;
    }
    err = ProcessAckFIDTokenValues(a.cmd, in_packet, rejection);
    if (err) return err;
    // Moves on only after every acknowledged token in this packet was accepted.
    at = end;
  }
  return DAX_OK;
}

// Decodes the device's verdict on one packet: a count byte, then for each token a size, type,
// subtype, status and possibly more bytes. The size does not count itself. The answer 01 03 00 02
// 00 reports one token of subtype 0x02 as accepted and ends exactly at its fifth byte.
VelmoraError DaxIAP1::ProcessAckFIDTokenValues(const DaxIAP1Cmd* answer, uint32_t sent,
                                               VelmoraIAPIAP1Rejection* rejection) {
  if (!answer || answer->lingo != kIAP1LingoGeneral || answer->command != 0x3A || answer->payload.length() == 0) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->ProcessAckFIDTokenValues: unknown response received from device: %e", static_cast<void*>(this),
           DAXERR_UNEXPECTED);
    return DAXERR_UNEXPECTED;
  }
  const uint8_t* p = answer->payload.data();
  uint32_t length = answer->payload.length();
  uint32_t acks = p[0];
  // A differing count is only logged. The tokens that are listed are still checked, and the result
  // depends on them alone.
  if (acks != sent)
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->ProcessAckFIDTokenValues: accessory acknowledged only %d of %u tokens.", static_cast<void*>(this),
           static_cast<int>(acks), sent);
  if (acks == 0) {
    if (length == 1) return DAX_OK;
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->ProcessAckFIDTokenValues: AckFIDTokenValues - payload size invalid: %e", static_cast<void*>(this),
           kIAP1IdentifyMalformed);
    return kIAP1IdentifyMalformed;
  }
  // One acknowledged token needs at least 1 + 4 = 5 bytes. This check makes the first reads in the
  // loop stay inside the payload.
  if (length <= 4) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->ProcessAckFIDTokenValues: error decoding AckFIDTokenValues packet: %e", static_cast<void*>(this),
           kIAP1IdentifyMalformed);
    return kIAP1IdentifyMalformed;
  }
  uint32_t at = 1;
  for (uint32_t k = 0; k < acks; ++k) {
    uint32_t size = p[at];
    // Type, subtype and status make up the smallest entry. A lower size would let the status be
    // read from the following entry.
    if (size < 3) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->ProcessAckFIDTokenValues: AckFIDTokenValues - length of token %d is too short: %e",
             static_cast<void*>(this), static_cast<int>(k), kIAP1IdentifyMalformed);
      return kIAP1IdentifyMalformed;
    }
    // The entry must end within the payload, because the list of busy lingoes below runs up to the
    // end given by this size.
    if (at + 1 + size > length) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_INFO,
             "[0x%p]->ProcessAckFIDTokenValues: AckFIDTokenValues payload size too small: %e", static_cast<void*>(this),
             kIAP1IdentifyMalformed);
      return kIAP1IdentifyMalformed;
    }
    uint8_t type = p[at + 1], subtype = p[at + 2], status = p[at + 3];
    if (status != 0) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->ProcessAckFIDTokenValues: AckFIDTokenValues - invalid status (0x%02x - '%s') received for token "
             "0x%02x:0x%02x",
             static_cast<void*>(this), status, status < 6 ? kIAP1IdentifyTokenStatus[status] : "reserved", type, subtype);
      // The first refused token ends the decoding, so one call marks at most one slot of the
      // record. The status is stored as the device sent it, including values that have no text.
      int slot = IAP1IdentifyRecordSlot(subtype);
      if (slot >= 0 && rejection) {
        rejection->tokens[slot].rejected = 1;
        rejection->tokens[slot].status = status;
      }
      const char* check = "[0x%p]->ProcessAckFIDTokenValues: AckFIDTokenValues - ... Please check your identification metapool!";
      if (slot == 0) {
        DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ProcessAckFIDTokenValues: AckFIDTokenValues - 'IdentifyToken' not accepted by iAP device!",
               static_cast<void*>(this));
        // With status 4 the bytes after the status name the lingoes in use. An entry of size 5
        // carries two of them, at at + 4 and at + 5.
        if (status == 4)
          for (uint32_t b = at + 4; b < at + 1 + size; ++b)
            DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
                   "[0x%p]->ProcessAckFIDTokenValues: AckFIDTokenValues - ... Lingo 0x%02X is busy!",
                   static_cast<void*>(this), p[b]);
        DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, check, static_cast<void*>(this));
        // A refused identify token is not offered to the client for a retry: this code is not the
        // one IdentifyInternal looks for, so the identification ends here.
        return kIAP1IdentifyMalformed;
      }
      if (slot > 0)
        DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ProcessAckFIDTokenValues: AckFIDTokenValues - '%s' not accepted by iAP device.",
               static_cast<void*>(this), kIAP1IdentifyTokenNames[slot]);
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, check, static_cast<void*>(this));
      // Known tokens other than the identify token lead to the client's decision. A subtype
      // without a slot cannot be described in the record, so it ends the identification as
      // malformed.
      return slot > 0 ? kIAP1IdentifyTokenRefused : kIAP1IdentifyMalformed;
    }
    at += 1 + size;
    // Before the next round at least four bytes must remain for size, type, subtype and status.
    // The subtraction cannot wrap, as the check above keeps at within length.
    if (k + 1 < acks && length - at < 4) {
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->ProcessAckFIDTokenValues: error decoding AckFIDTokenValues packet: %e", static_cast<void*>(this),
             kIAP1IdentifyMalformed);
      return kIAP1IdentifyMalformed;
    }
  }
  // Bytes left after the last entry mean that count and content disagree, so the answer is refused
  // although each listed token was accepted.
  if (at != length) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->ProcessAckFIDTokenValues: AckFIDTokenValues - payload size invalid: %e", static_cast<void*>(this),
           kIAP1IdentifyMalformed);
    return kIAP1IdentifyMalformed;
  }
  return DAX_OK;
}

// ---- the device's requests for the accessory's information ----

VelmoraError DaxIAP1::OnGetAccessoryInfo(DaxIAP1Cmd* command) {
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->OnGetAccessoryInfo()", static_cast<void*>(this));
  if (m_auth_mutex_status == 0) {
    pthread_mutex_lock(&m_auth_mutex);
    // Tested and set under one lock, so only one request can be the first. A cancel already noted
    // makes the flags nonzero, and the request is then answered normally.
    bool first = m_auth_flags == 0;
    if (first) {
      // A device without IDPS asks once before it knows the accessory; the
      // non-IDPS identification goes on when it did.
      m_auth_flags |= kIAP1AuthInfoRequested;
      m_auth_condition.Broadcast();
    }
    pthread_mutex_unlock(&m_auth_mutex);
    // The first request gets no reply. The broadcast wakes IdentifyNonIDPS, which then announces
    // the full list of lingoes.
    if (first) return DAX_OK;
  }
  if (command->payload.length() == 0) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnGetAccessoryInfo: invalid payload size!",
           static_cast<void*>(this));
    return DAXERR_INVALID_ARG;
  }
  uint8_t type = command->payload[0];
  // Each reply begins with the requested type, followed by its data. The switch appends numbers
  // directly and only collects texts, which are added together after it.
  DaxArray<uint8_t> body(1);
  VelmoraError err = body.append(&type, 1);
  DaxString text;
  uint8_t bytes[4];
  uint32_t value = 0;
  switch (type) {
    case 0x00:
      IAP1WriteBE(bytes, get_uint32_from_pool_as(s_iap1_identify_log, m_identification_pool,
                                                       DAXMETANAME_IAP_ACCESSORY_INFO, 0), 4);
      if (!err) err = body.append(bytes, 4);
      break;
    case 0x01:
      AccessoryName(&text);
      break;
    case 0x04:
    case 0x05: {
      // Preset to zeros because the result of IdentityVersion is not checked: an absent or
      // malformed version is answered as 0.0.0 instead of leaving the device without a reply.
      uint8_t version[3] = {0, 0, 0};
      IdentityVersion(type == 0x04 ? DAXMETANAME_IAP_FIRMWARE_VERSION : DAXMETANAME_IAP_HARDWARE_VERSION,
                      type == 0x04 ? DAXOPTION_IAP_FIRMWARE_VERSION : DAXOPTION_IAP_HARDWARE_VERSION, version);
      if (!err) err = body.append(version, 3);
      break;
    }
    case 0x06:
      IdentityText(DAXMETANAME_IAP_MANUFACTURER, DAXOPTION_IAP_MANUFACTURER, &text);
      break;
    case 0x07:
      IdentityText(DAXMETANAME_IAP_MODEL_IDENTIFIER, DAXOPTION_IAP_MODEL_IDENTIFIER, &text);
      break;
    case 0x08:
      IdentityText(DAXMETANAME_IAP_SERIAL_NO, DAXOPTION_IAP_SERIAL_NUMBER, &text);
      break;
    case 0x09:
      // Without a configured size the reply is 65529, sent as FF F9. TokenAccessoryInfo leaves its
      // token out in the same case.
      if (!PoolValue(DAXMETANAME_IAP_INCOMING_MAX_PAYLOAD_SIZE, &value)) value = 0xFFF9;
      IAP1WriteBE(bytes, value, 2);
      if (!err) err = body.append(bytes, 2);
      break;
    default:
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnGetAccessoryInfo: unknown accessory info (%d) requested: %e",
             static_cast<void*>(this), type, DAXERR_INVALID_REQUEST);
      return DAXERR_INVALID_REQUEST;
  }
  // Type 0x01 and types 0x06 to 0x08 are the texts. The terminating zero is included, so an
  // unknown name or serial number is answered with the type and a single zero byte.
  if (!err && (type == 0x01 || (type >= 0x06 && type <= 0x08)))
    err = body.append(reinterpret_cast<const uint8_t*>(text.c_str()), text.length() + 1);
  // Up to here err can only come from an append, which is why it is reported as lack of memory
  // whatever its value.
  if (err) {
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnGetAccessoryInfo: error allocating payload memory!",
           static_cast<void*>(this));
    return DAXERR_OUT_OF_MEMORY;
  }
  // The reply carries the transaction id of the request, by which the device pairs the two.
  err = PostIAP1Command(kIAP1LingoGeneral, 0x28, command->transaction_id, 2, body.data(), body.length());
  if (err)
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnGetAccessoryInfo: error sending RetAccessoryInfo command: %e",
           static_cast<void*>(this), err);
  return err;
}

// Answers the Location lingo's capability request with fixed values; neither the pool nor the
// device's options are read. Replies go out under the transaction id of the request.
VelmoraError DaxIAP1::OnGetAccessoryCaps(DaxIAP1Cmd* command) {
  DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->OnGetAccessoryCaps()", static_cast<void*>(this));
  // An empty request is treated as type 0xFF, which falls into the default case and is refused
  // without reading the payload.
  uint8_t type = command->payload.length() ? command->payload[0] : 0xFF;
  VelmoraError err = DAX_OK;
  switch (type) {
    case 0x00: {
      // Three leading bytes and two 8-byte big-endian values make 3 + 8 + 8 = 19. They hold 4 from
      // offset 3 and 3 from offset 11, so a change in size must move both offsets.
      uint8_t body[19] = {0x00, 0x01, 0x00};
      IAP1WriteBE(body + 3, 4, 8);
      IAP1WriteBE(body + 11, 3, 8);
      err = PostIAP1Command(kIAP1IdentifyLingoLocation, 0x02, command->transaction_id, 2, body, sizeof body);
      break;
    }
    case 0x01: {
      uint8_t body[9] = {0x01};
      IAP1WriteBE(body + 1, 1, 8);
      err = PostIAP1Command(kIAP1IdentifyLingoLocation, 0x02, command->transaction_id, 2, body, sizeof body);
      break;
    }
    case 0x02: {
      // This type is answered with an acknowledgement, command 0x00, that carries status 0x04 and
      // the number of the refused command. It returns from within the case because the log line
      // after the switch speaks of the other reply.
      uint8_t body[2] = {0x04, static_cast<uint8_t>(command->command)};
      err = PostIAP1Command(kIAP1IdentifyLingoLocation, 0x00, command->transaction_id, 2, body, sizeof body);
      if (err)
        DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnGetAccessoryCaps: error posting AccessoryAck command: %e",
               static_cast<void*>(this), err);
      return err;
    }
    default:
      DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnGetAccessoryCaps: reserved/invalid capability %d: %e",
             static_cast<void*>(this), type, DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
  }
  if (err)
    DAXLOG(s_iap1_identify_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnGetAccessoryCaps: error posting RetAccessoryCaps command: %e",
           static_cast<void*>(this), err);
  return err;
}
