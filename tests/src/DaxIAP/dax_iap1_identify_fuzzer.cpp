// Fuzz target of what the device says to the engine's identification,
// authentication, answer handlers and device-information commands. The
// first byte picks the mode, the second a variant:
//   0: ProcessAckFIDTokenValues of an AckFIDTokenValues payload (the rest),
//      the variant being the number of tokens sent;
//   1: an answer handler (variant: its class) handed an answer packet
//      (lingo, 16-bit command, the rest as payload);
//   2: a device command to an engine over a scripted transport: variant 0
//      GetAccessoryInfo, 1 GetAccessoryCaps, 2 GetAccessoryAuthenticationSignature
//      with the rest as payload;
//   3: a synchronous command (variant: which) answered by the packet in the
//      rest (lingo, 16-bit command, payload), with the request's id;
//   4: a whole identification against a device that answers every request
//      with the next [length][lingo][command][payload] record of the rest.
// Seeds: dax_iap1_identify_fuzzer_seeds.
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DaxIAP1.h"
#include "DaxIAP1Responses.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "fuzz/fuzz_target.h"
#include "iap1_link_support.h"
#include "scripted_transport.h"
#include "transport/DaxIAPTransport.h"

namespace {

using dax_iap_test::Bytes;

/// An engine over a scripted transport whose device answers by reply.
struct FuzzEngine {
  std::shared_ptr<dax_iap_test::Wire> wire = std::make_shared<dax_iap_test::Wire>();
  dax_iap_test::WireHook hook{wire};
  DaxIAPTransport transport;
  IDaxPool* pool = nullptr;
  DaxIAPOpenParameters open;
  dax_iap_test::NullIAP1Owner owner;
  DaxIAP1 engine;
  bool made = false;

  explicit FuzzEngine(std::function<std::vector<Bytes>(const Bytes&)> reply) {
    wire->reply = [reply](const Bytes& packet, int) { return reply(packet); };
    ctli_create_params params{};
    params.url = "usb://1-1";
    if (transport.Create(&params, nullptr) != DAX_OK) return;
    DaxCreatePool(&pool);
    add_to_metapool(pool, iAP1_meta_entries, iAP1_meta_entries_count);
    // Nothing waits long for an answer that does not come.
    pool->AddUint32(DAXMETANAME_IAP_COMMAND_TIMEOUT, 0, 30);
    pool->AddUint32(DAXMETANAME_IAP_FIRMWARE_VERSION, 0, 1);
    pool->AddUint32(DAXMETANAME_IAP_FIRMWARE_VERSION, 1, 0);
    pool->AddUint32(DAXMETANAME_IAP_FIRMWARE_VERSION, 2, 0);
    pool->AddUint32(DAXMETANAME_IAP_HARDWARE_VERSION, 0, 1);
    pool->AddUint32(DAXMETANAME_IAP_HARDWARE_VERSION, 1, 0);
    pool->AddUint32(DAXMETANAME_IAP_HARDWARE_VERSION, 2, 0);
    pool->AddString(DAXMETANAME_IAP_ACCESSORY_NAME, 0, "fuzz");
    pool->AddString(DAXMETANAME_IAP_MANUFACTURER, 0, "fuzz");
    pool->AddString(DAXMETANAME_IAP_MODEL_IDENTIFIER, 0, "fuzz");
    open.SetPool(pool);
    made = engine.Create(open, DaxIAPComponents{&transport, nullptr, nullptr}, nullptr, &owner) == DAX_OK;
  }
  ~FuzzEngine() {
    transport.Abort();
    engine.Delete();
    transport.Delete();
    if (pool) pool->Release();
  }
};

/// The answer packet of [lingo][command hi][command lo][payload...].
Bytes AnswerFrom(const uint8_t* data, size_t size, int32_t tid) {
  if (size < 3) return {};
  return dax_iap_test::IAP1Packet(data[0], (data[1] << 8) | data[2], tid, Bytes(data + 3, data + size));
}

void AckTokens(uint8_t sent, const uint8_t* data, size_t size) {
  dax_iap_test::PlainCmd answer(0x00, 0x3A, -1, 1, Bytes(data, data + size));
  DaxIAP1 engine;
  VelmoraIAPIAP1Rejection rejection;
  memset(&rejection, 0, sizeof rejection);
  engine.ProcessAckFIDTokenValues(answer.cmd, sent, &rejection);
}

void Handler(uint8_t which, const uint8_t* data, size_t size) {
  if (size < 3) return;
  DaxSharedRef<dax_iap_test::RecordingCompletion> completion;
  DaxSharedRef<dax_iap_test::RecordingCompletion>::Make(&completion);
  DaxSharedRef<DaxIAPResponse> c(completion);
  DaxIAP1 engine;  // not created: resends fail to send, side effects only log
  uint32_t count = 0;
  DaxArray<DaxString> names;
  names.resize(3);
  DaxArray<IAP1TrackInfo> records;
  records.resize(2);
  DaxArray<DaxString> titles;
  DaxArray<uint64_t> uids;
  IAP1IndexedTrackInfo indexed;
  DaxString text;
  DaxArray<uint8_t> art;
  uint8_t byte = 0;
  int32_t offset = 0;
  uint32_t section = 0, remaining = 8;
  IDaxPool* pool = nullptr;
  DaxCreatePool(&pool);
  IAP1TrackInfosRequest infos{2, 0x83, 0, 2, pool};
  DaxArray<uint8_t> launch(1);
  const uint8_t launch_bytes[] = {0, 1, 0, 'a', 0};
  launch.append(launch_bytes, sizeof launch_bytes);
  DaxIAP1Response* h = nullptr;
  switch (which % 24) {
    case 0: h = new ResetDBSelectionResponse(c); break;
    case 1: h = new ResetDBSelectionHierarchyResponse(c, &engine, 2, 5); break;
    case 2: h = new SelectDBRecordResponse(c, &engine, 7, 2); break;
    case 3: h = new PlayCurrentSelectionResponse(c, &engine); break;
    case 4: h = new SetCurrentPlayingTrackResponse(c, &engine); break;
    case 5: h = new PlayControlResponse(c, &engine, 8, 0); break;
    case 6: h = new OldPlayControlResponse(c, &engine, 14); break;
    case 7: h = new SetAudiobookSpeedResponse(c); break;
    case 8: h = new GetNumberDBRecordsResponse(c, &count, 0x120A); break;
    case 9: h = new RetrieveDBRecordsResponse(c, &names, names.length()); break;
    case 10: h = new GetUIDTrackInfoResponse(c, &records); break;
    case 11: h = new GetDBTrackInfoResponse(c, &records); break;
    case 12: h = new GetPBTrackInfoResponse(c, &records); break;
    case 13: h = new GetDBTrackInfosResponse(c, &infos); break;
    case 14: h = new GetPBTrackTitlesResponse(c, &titles, &uids); break;
    case 15: h = new GetIndexedPlayingTrackInfoResponse(c, data[0] % 8, &indexed); break;
    case 16: h = new GetIndexedPlayingTrackTitleResponse(c, &text); break;
    case 17: h = new GetTrackArtworkResponse(c, &art); break;
    case 18: h = new GetArtworkResponse(c, &art); break;
    case 19: h = new GetPlaylistInfoResponse(c, &byte); break;
    case 20: h = new PrepareUIDListResponse(c, &offset, &section, &remaining, 4, 1); break;
    case 21: h = new RequestAppLaunchResponse(c, &engine, 1, &launch, 0); break;
    case 22: h = new SetiPodStateInfoResponse(c); break;
    default: h = new PlayPreparedUIDListResponse(c); break;
  }
  h->AddRef();
  DaxIAP1Cmd* cmd = new DaxIAP1Cmd(h);
  cmd->AddRef();
  cmd->Create(data[0], (data[1] << 8) | data[2], -1, 0, data + 3, static_cast<uint32_t>(size - 3));
  h->CallCommandResponse();
  cmd->Release();
  h->Release();
  pool->Release();
}

void DeviceCommand(uint8_t which, const uint8_t* data, size_t size) {
  FuzzEngine f([](const Bytes&) { return std::vector<Bytes>{}; });
  if (!f.made) return;
  static const uint32_t kCommands[3][2] = {{0x00, 0x27}, {0x0E, 0x01}, {0x00, 0x17}};
  const uint32_t* c = kCommands[which % 3];
  dax_iap_test::PlainCmd command(c[0], c[1], -1, 9, Bytes(data, data + size));
  // The first GetAccessoryInfo only marks the request: a second one answers.
  if (which % 3 == 0) f.engine.OnDeviceCommand(command.cmd);
  f.engine.OnDeviceCommand(command.cmd);
}

void Synchronous(uint8_t which, const uint8_t* data, size_t size) {
  Bytes answer(data, data + size);
  FuzzEngine f([answer](const Bytes& packet) {
    dax_iap_test::IAP1Seen seen = dax_iap_test::IAP1Parse(packet, true);
    Bytes reply = AnswerFrom(answer.data(), answer.size(), seen.tid);
    return reply.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{reply};
  });
  if (!f.made) return;
  DaxIAP1& e = f.engine;
  DaxString text;
  uint8_t bytes[3];
  uint64_t mask = 0;
  DaxIAPPlayStatus status;
  int32_t count = 0;
  uint32_t index = 0;
  IAP1DBiTunesInfo info;
  DaxArray<IAP1ArtworkFormat> formats;
  DaxArray<uint32_t> times;
  uint32_t size32 = 0;
  uint64_t options = 0;
  uint16_t version = 0;
  switch (which % 22) {
    case 0: e.RequestIpodName(&text); break;
    case 1: e.RequestIpodSoftwareVersion(bytes); break;
    case 2: e.RequestiPodSerialNum(&text); break;
    case 3: e.GetSupportedEventNotification(&mask); break;
    case 4: e.SetEventNotification(4); break;
    case 5: e.SetPlayStatusChangeNotification(0x1B0F); break;
    case 6: e.SetRemoteEventNotification(0x50010); break;
    case 7: e.RequestExtendedInterfaceMode(); break;
    case 8: e.SetUIMode(1); break;
    case 9: e.GetPlayStatus(&status); break;
    case 10: e.GetNumPlayingTracks(&count); break;
    case 11: e.GetCurrentPlayingTrackIndex(&index); break;
    case 12: e.GetRepeat(bytes); break;
    case 13: e.GetDBiTunesInfo(&info); break;
    case 14: e.GetArtworkFormats(&formats); break;
    case 15: e.GetArtworkTimes(2, 1, 1, 0, 4, &times); break;
    case 16: e.UpdateMediaType(); break;
    case 17: e.RequestTransportMaxPayloadSize(&size32); break;
    case 18: e.GetiPodOptionsForLingo(0, &options); break;
    case 19: e.RequestLingoProtocolVersion(4, &version); break;
    case 20: e.EndIDPS(0); break;
    default: e.IdentifyDeviceLingoes(false); break;
  }
}

void Identification(const uint8_t* data, size_t size) {
  auto records = std::make_shared<std::vector<Bytes>>();
  for (size_t at = 0; at < size;) {
    size_t n = std::min<size_t>(data[at], size - at - 1);
    records->push_back(Bytes(data + at + 1, data + at + 1 + n));
    at += 1 + n;
  }
  auto next = std::make_shared<std::atomic<size_t>>(0);
  FuzzEngine f([records, next](const Bytes& packet) {
    dax_iap_test::IAP1Seen seen = dax_iap_test::IAP1Parse(packet, true);
    size_t i = (*next)++;
    if (i >= records->size()) return std::vector<Bytes>{};
    const Bytes& r = (*records)[i];
    Bytes reply = AnswerFrom(r.data(), r.size(), seen.tid);
    return reply.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{reply};
  });
  if (!f.made) return;
  // The waits for the authentication end with the link: the transport
  // ends once every record was used.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 50 && !done && *next < records->size() + 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!done) f.transport.Abort();
  });
  f.engine.Identification();
  done = true;
  watchdog.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A malformed input is an error line of the code under test; written
  // out, the lines would cost many times the input itself.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  if (size < 2) return 0;
  uint8_t variant = data[1];
  data += 2;
  size -= 2;
  switch (data[-2] % 5) {
    case 0: AckTokens(variant, data, size); break;
    case 1: Handler(variant, data, size); break;
    case 2: DeviceCommand(variant, data, size); break;
    case 3: Synchronous(variant, data, size); break;
    default: Identification(data, size); break;
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x05\x0A\x0C\x10\x13\x27\x3A\x4C\x55\xFF", 15);
  corpus.rounds = 200;
  return corpus;
}
