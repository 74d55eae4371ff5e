// The engine's destination sharing: the accessory's start, stop and status
// requests, posted without waiting, and the device's destination handed to
// the destination client as a record of its own. No state is kept.

#include <string.h>

#include "DaxIAP2.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kIap2DestinationLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_destination_log(kIap2DestinationLogDescription);

enum : uint32_t {
  kIap2DestinationStart = 0x10DA,
  kIap2DestinationStop = 0x10DC,
  kIap2DestinationStatus = 0x10DD,
};

/// The pair list's limit.
constexpr uint32_t kIap2DestinationMaxPairs = 0x0FFFFFFF;

// Reads four bytes, most significant first, so 00 00 01 2C gives 300. The length is not tested
// here: both callers check for exactly 4 bytes first. Each byte is widened before its shift,
// because a plain int would overflow with a top byte of 0x80 or more.
uint32_t Iap2DestinationLong(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

/// A pair group: exactly sub-ids 0 and 1 (either order), 4 bytes each.
bool Iap2DestinationPair(const uint8_t* data, size_t length, VelmoraIAPDestinationPair* pair) {
  DaxIAP2Message::Group group;
  if (group.Decode(data, length) != DAX_OK || group.Count() != 2) return false;
  // Two entries, no id above 1 and no repeat together prove that both values are present. Ids 1
  // then 0 pass; 0 then 0 fails at the second entry.
  bool seen[2] = {false, false};
  for (uint32_t i = 0; i < 2; ++i) {
    const DaxIAP2Message::Group::Entry& p = group.At(i);
    // The id test must stay first, because it keeps the index into seen within its two slots. On a
    // false return one half of the pair may already be written, so the caller must drop it.
    if (p.id > 1 || seen[p.id] || p.length != 4) return false;
    seen[p.id] = true;
    (p.id == 0 ? pair->Value0 : pair->Value1) = Iap2DestinationLong(p.data);
  }
  return true;
}

}  // namespace

VelmoraError DaxIAP2::StartDestinationInformation(bool request_source_name) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_destination_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartDestinationInformation()", self);
  DaxIAP2Message message(kIap2DestinationStart);
  if (request_source_name) {
    // The parameter has no payload: its presence alone is the request, so a false argument simply
    // leaves it out.
    VelmoraError err = message.Params().AddParam(0, nullptr, 0);
    if (err) {
      DAXLOG(s_iap2_destination_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->StartDestinationInformation: error sourceName marker to packet: %e", self, err);
      return err;
    }
  }
  VelmoraError err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_destination_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartDestinationInformation: error posting packet: %e",
           self, err);
  return err;
}

VelmoraError DaxIAP2::StopDestinationInformation() {
  DaxIAP2Message message(kIap2DestinationStop);
  VelmoraError err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_destination_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StopDestinationInformation: error posting packet: %e",
           static_cast<void*>(this), err);
  return err;
}

// A nonzero flag_a adds an empty parameter 1, and flags_b is then not looked at; otherwise flags_b
// becomes group 2. A null text still sends parameter 0, but without a payload.
VelmoraError DaxIAP2::DestinationInformationStatus(const char* text, int32_t flag_a, int32_t flags_b) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_destination_log, DaxLogEx::LEVEL_INFO, "[0x%p]->DestinationInformationStatus(%s, %d, %d)", self,
         text ? text : "(null)", flag_a, flags_b);
  DaxIAP2Message message(kIap2DestinationStatus);
  DaxIAP2Message::Group& params = message.Params();
  // The length counts the closing zero byte, so a text of 3 characters is sent as 4 bytes.
  VelmoraError err = text ? params.AddParam(0, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1)
                          : params.AddParam(0, nullptr, 0);
  if (!err && flag_a) {
    err = params.AddParam(1, nullptr, 0);
  } else if (!err && flags_b) {
    DaxIAP2Message::Group markers;
    // Bit n of flags_b turns into an empty entry with id 2 + n, so a value of 5 gives entries 2
    // and 4. The loop ends at the first add that fails.
    for (uint32_t bit = 0; bit < 3 && !err; ++bit)
      if (flags_b & (1 << bit)) err = markers.AddParam(2 + bit, nullptr, 0);
    if (!err) err = params.AddGroup(2, markers);
  }
  // A status missing a part would tell the device something else: it is
  // not sent at all.
  if (err) {
    DAXLOG(s_iap2_destination_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->DestinationInformationStatus: error adding parameters to packet: %e", self, err);
    return err;
  }
  err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_destination_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->DestinationInformationStatus: error posting packet: %e", self, err);
  return err;
}

// Gathers the parameters into a view that only points at the texts and pairs, then has Store copy
// it into the shared record. Order does not matter: a repeated text or number overwrites the
// earlier one, while each filled group 4 adds another pair.
VelmoraError DaxIAP2::OnDestinationInformation(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  VelmoraIAPDestinationInformationView view = {};
  DaxIAP2Texts texts;  // until Store has copied the view
  DaxArray<VelmoraIAPDestinationPair> pairs(1);
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = params.At(i);
    switch (p.id) {
      case 0:
        if (const char* text = texts.Read(p)) view.Parameter0 = text;
        break;
      case 1:
        if (const char* text = texts.Read(p)) view.Parameter1Present = 1, view.Parameter1 = text;
        break;
      case 3:
        if (const char* text = texts.Read(p)) view.Parameter3 = text;
        break;
      case 5:
        // A number of another length is skipped and the field keeps what it had, 0 at first. A
        // malformed group, by contrast, ends the whole message.
        if (p.length == 4) view.Parameter5 = Iap2DestinationLong(p.data);
        break;
      case 6:
        if (const char* text = texts.Read(p)) view.Parameter6 = text;
        break;
      case 7:
        if (const char* text = texts.Read(p)) view.Parameter7Present = 1, view.Parameter7 = text;
        break;
      case 2:
      case 4: {
        // An empty group adds nothing and is no error. It must leave before the pair check, which
        // would refuse it.
        if (p.length == 0) break;
        VelmoraIAPDestinationPair pair = {0, 0};
        if (!Iap2DestinationPair(p.data, p.length, &pair)) {
          DAXLOG(s_iap2_destination_log, DaxLogEx::LEVEL_INFO,
                 "[0x%p]->OnDestinationInformation: malformed group parameter %u", self, p.id);
          return DAXERR_CORRUPT;
        }
        if (p.id == 2) {
          view.Parameter2Value0 = pair.Value0, view.Parameter2Value1 = pair.Value1;
        } else if (pairs.length() >= kIap2DestinationMaxPairs || pairs.append(pair) != DAX_OK) {
          return DAXERR_OUT_OF_MEMORY;
        }
        break;
      }
      default:
        break;
    }
  }
  view.PairCount = pairs.length();
  // Taken only after the loop, because an append may move the array's storage.
  view.Pairs = pairs.length() ? pairs.data() : nullptr;
  DaxSharedRef<VelmoraIAPDestinationInformation> info;
  if (DaxSharedRef<VelmoraIAPDestinationInformation>::Make(&info) != DAX_OK) {
    DAXLOG(s_iap2_destination_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnDestinationInformation: failed to allocate memory for DestinationInformation structure!", self);
    return DAXERR_OUT_OF_MEMORY;
  }
  IDaxIAPDestinationInfo* client = m_destination_info;
  // Without a client the message counts as handled, even if a text could not be read, since that
  // error is looked at only below.
  if (!client) return DAX_OK;
  // A text error noted during the loop wins and Store is not run, so the client gets no record
  // that lacks a text for that reason.
  VelmoraError err = texts.Error() ? texts.Error() : info.get()->Store(view, pairs);
  if (err) return err;
  return client->OnDestinationInformation(info);
}
