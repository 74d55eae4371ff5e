// Figures of the iAP2 device's media side (docs/iap2-media.md), side by side
// in one run:
// - a library of 10,000 items in MediaLibraryUpdates of 500 items, from the
//   first update the scripted device sends to the client's store of the
//   last, beside the same updates decoded with DaxIAP2Message::Decode
//   alone (each item group included);
// - NowPlayingUpdates absorbed: a scripted device sends a batch of updates
//   (a new item with its title, artist, album, duration and identifier, and
//   the play status) over the link; the batch counts once the device's track
//   pool carries the last one's title;
// - the same messages decoded with DaxIAP2Message::Decode alone, their two
//   groups included;
// - a 4 MiB cover art by file transfer (a NowPlayingUpdate announcing it,
//   the set-up and the data in datagrams of 60,000 bytes on the
//   file-transfer session) until the track pool holds the image, beside
//   the same datagrams carried by the bare link over the same kind of
//   scripted wire to a listener that only counts them.
// Run by hand: <build>/tests/src/DaxIAP/dax_iap2_media_benchmark

#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAP2Device.h"
#include "DaxIAP2Message.h"
#include "DaxMetaNames.h"
#include "counting_library_client.h"
#include "eventually.h"
#include "iap2_engine_rig.h"
#include "DaxIAP2Link.h"
#include "IDaxBlob.h"
#include "transport/DaxIAPTransport.h"

namespace {

using dax_iap_test::Bytes;
using dax_iap_test::Iap2ControlMessage;

const int kNowPlayingBatch = 200;

Bytes NowPlayingBenchText(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}
Bytes NowPlayingBenchGroup(const std::vector<dax_iap_test::Iap2Param>& params) {
  Bytes g = Iap2ControlMessage(0, params);
  return Bytes(g.begin() + 6, g.end());
}
/// Update k of a batch: item k (a new identifier and title) and its status.
Bytes NowPlayingBenchUpdate(int k) {
  Bytes uid(8, 0);
  for (int i = 0; i < 8; ++i) uid[i] = static_cast<uint8_t>((1000 + k) >> (56 - 8 * i));
  return Iap2ControlMessage(
      0x5001, {{0, NowPlayingBenchGroup({{0, uid},
                                         {1, NowPlayingBenchText("Track " + std::to_string(k))},
                                         {4, {0, 2, 0xC3, 0x08}},
                                         {6, NowPlayingBenchText("Coastline")},
                                         {12, NowPlayingBenchText("The Tide Clocks")}})},
               {1, NowPlayingBenchGroup({{0, {static_cast<uint8_t>(1 + (k & 1))}},
                                         {1, {0, 0, 0x2E, 0xE0}},
                                         {3, {0, 0, 0, 11}},
                                         {13, {1}}})}});
}

/// The device open on a scripted wire, now playing declared.
struct NowPlayingBenchRig {
  NowPlayingBenchRig() : wire(std::make_shared<dax_iap_test::Wire>()), hook(wire), device(wire) {
    wire->SetProtocol(3);
    ctli_create_params params{};
    params.url = "wifi://phone";
    transport.Create(&params, nullptr);
    pool.U32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x4E09);
    pool.U32(DAXMETANAME_IAP_RECV_MSGS, 2, 0x4E0C);
    pool.U32(DAXMETANAME_IAP_RECV_MSGS, 3, 0x5001);
    pool.U32(DAXMETANAME_IAP_RECV_MSGS, 4, 0x4C04);
    pool.U32(DAXMETANAME_IAP_SEND_MSGS, 0, 0x5000);
    open.SetPool(pool.pool);
    auto created = std::async(std::launch::async, [this] {
      DaxIAPSinks sinks = {nullptr, nullptr, nullptr};
      DaxIAPComponents components = {&transport, nullptr, nullptr};
      return iap2.Create("wifi://phone", open, sinks, components, nullptr);
    });
    // The link is up once the accessory sent its first packet after the SYN.
    dax_iap_test::Eventually([this] {
      bool syn = false;
      for (const auto& s : device.Seen_()) {
        if (s.packet.control & 0x80) syn = true;
        else if (syn) return true;
      }
      return false;
    });
    device.SendData(1, Iap2ControlMessage(0xAA05));
    device.SendData(1, Iap2ControlMessage(0x1D02));
    device.SendData(1, Iap2ControlMessage(0x4E09, {{0, NowPlayingBenchText("Fake iPhone")}}));
    device.SendData(1, Iap2ControlMessage(0x4E0C, {{0, NowPlayingBenchText("1234-ABCD")}}));
    result = created.get();
  }
  ~NowPlayingBenchRig() {
    transport.Abort();
    iap2.Delete();
  }
  bool TitleIs(const std::string& title) {
    DaxString text;
    return iap2.TrackPool() && iap2.TrackPool()->GetString(DAXMETANAME_TITLE, 0, 0, &text) == DAX_OK &&
           title == text.c_str();
  }

  std::shared_ptr<dax_iap_test::Wire> wire;
  dax_iap_test::WireHook hook;
  dax_iap_test::Iap2ScriptedDevice device;
  DaxIAPTransport transport;
  dax_iap_test::TestPool pool;
  DaxIAPOpenParameters open;
  DaxIAP2Device iap2;
  VelmoraError result;
};

/// A media-library client that stores every update's items, as a client
/// keeping the library would (copies of the items by their identifier).
class MediaBenchLibrary : public CountingLibraryClient {
 public:
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.clear();
  }

 protected:
  void Store(const MediaLibraryUpdateInfo& u) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (uint64_t i = 0; i < u.MediaItems.Count; ++i) {
      const VelmoraIAPMediaItemView& view = u.MediaItems.Items[i];
      m_items.emplace_back(view.PersistentIdentifier.Value, view.Title.Value ? view.Title.Value : "");
    }
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<uint64_t, std::string>> m_items;
};

const int kMediaBenchItems = 10000;
const int kMediaBenchPerUpdate = 500;

/// The library's updates: 500 items each (identifier, title, album,
/// artist, genre, their identifiers, duration, track number), the
/// revision, a progress reaching 100 with the last.
std::vector<Bytes> MediaBenchLibraryUpdates() {
  std::vector<Bytes> out;
  auto big = [](uint64_t v, int n) {
    Bytes b;
    for (int shift = (n - 1) * 8; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
    return b;
  };
  const int updates = kMediaBenchItems / kMediaBenchPerUpdate;
  for (int u = 0; u < updates; ++u) {
    std::vector<dax_iap_test::Iap2Param> params = {{0, NowPlayingBenchText("LIB-1")},
                                                   {1, NowPlayingBenchText("r" + std::to_string(u))}};
    for (int k = 0; k < kMediaBenchPerUpdate; ++k) {
      uint64_t id = 100000 + static_cast<uint64_t>(u * kMediaBenchPerUpdate + k);
      params.push_back({2, NowPlayingBenchGroup({{0, big(id, 8)},
                                                 {1, NowPlayingBenchText("Track " + std::to_string(id))},
                                                 {4, big(181000 + k, 4)},
                                                 {5, big(500 + k / 10, 8)},
                                                 {6, NowPlayingBenchText("Album " + std::to_string(k / 10))},
                                                 {7, big(1 + k % 10, 2)},
                                                 {11, big(300 + k / 50, 8)},
                                                 {12, NowPlayingBenchText("Artist " + std::to_string(k / 50))},
                                                 {15, big(9000 + k % 7, 8)},
                                                 {16, NowPlayingBenchText("Genre")}})});
    }
    params.push_back({7, {static_cast<uint8_t>(u == updates - 1 ? 100 : (u + 1) * 100 / updates)}});
    out.push_back(Iap2ControlMessage(0x4C04, params));
  }
  return out;
}

void BM_LibraryOf10000ItemsToTheClient(benchmark::State& state) {
  NowPlayingBenchRig rig;
  MediaBenchLibrary client;
  if (rig.result != DAX_OK || rig.iap2.StartMediaLibraryInformation(&client, 3) != DAX_OK) {
    state.SkipWithError("the device did not open");
    return;
  }
  Bytes group = NowPlayingBenchGroup(
      {{0, NowPlayingBenchText("Phone")}, {1, NowPlayingBenchText("LIB-1")}, {2, {0}}});
  rig.device.SendData(1, Iap2ControlMessage(0x4C01, {{0, group}}));
  dax_iap_test::Eventually([&] { return client.informations == 1; });
  const std::vector<Bytes> updates = MediaBenchLibraryUpdates();
  for (auto _ : state) {
    state.PauseTiming();
    client.Clear();
    const int before = client.updates;
    state.ResumeTiming();
    for (const Bytes& update : updates) rig.device.SendData(1, update);
    while (client.updates < before + static_cast<int>(updates.size())) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kMediaBenchItems);
}
BENCHMARK(BM_LibraryOf10000ItemsToTheClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibraryOf10000ItemsDecodedAlone(benchmark::State& state) {
  const std::vector<Bytes> updates = MediaBenchLibraryUpdates();
  for (auto _ : state) {
    for (const Bytes& update : updates) {
      DaxIAP2Message message(0);
      benchmark::DoNotOptimize(message.Decode(update.data(), update.size()));
      for (uint32_t i = 0; i < message.Params().Count(); ++i) {
        const DaxIAP2Message::Group::Entry& entry = message.Params().At(i);
        if (entry.id != 2) continue;
        DaxIAP2Message::Group item;
        benchmark::DoNotOptimize(item.Decode(entry.data, entry.length));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kMediaBenchItems);
}
BENCHMARK(BM_LibraryOf10000ItemsDecodedAlone)->Unit(benchmark::kMillisecond);

void BM_NowPlayingUpdatesAbsorbedByTheDevice(benchmark::State& state) {
  NowPlayingBenchRig rig;
  if (rig.result != DAX_OK) {
    state.SkipWithError("the device did not open");
    return;
  }
  std::vector<Bytes> batch;
  for (int k = 0; k < kNowPlayingBatch; ++k) batch.push_back(NowPlayingBenchUpdate(k));
  // Every batch ends with a title the one before did not.
  int round = 0;
  for (auto _ : state) {
    Bytes last = NowPlayingBenchUpdate(100000 + round);
    std::string title = "Track " + std::to_string(100000 + round++);
    for (const Bytes& update : batch) rig.device.SendData(1, update);
    rig.device.SendData(1, last);
    while (!rig.TitleIs(title)) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * (kNowPlayingBatch + 1));
}
BENCHMARK(BM_NowPlayingUpdatesAbsorbedByTheDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NowPlayingUpdatesDecodedAlone(benchmark::State& state) {
  std::vector<Bytes> batch;
  for (int k = 0; k <= kNowPlayingBatch; ++k) batch.push_back(NowPlayingBenchUpdate(k));
  for (auto _ : state) {
    for (const Bytes& update : batch) {
      DaxIAP2Message message(0);
      benchmark::DoNotOptimize(message.Decode(update.data(), update.size()));
      for (uint32_t i = 0; i < message.Params().Count(); ++i) {
        const DaxIAP2Message::Group::Entry& entry = message.Params().At(i);
        DaxIAP2Message::Group group;
        benchmark::DoNotOptimize(group.Decode(entry.data, entry.length));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * (kNowPlayingBatch + 1));
}
BENCHMARK(BM_NowPlayingUpdatesDecodedAlone)->Unit(benchmark::kMillisecond);

const size_t kCoverBenchSize = 4u << 20;
const size_t kCoverBenchPiece = 60000;

/// The device's datagrams of one cover art transfer id (version 2 set-up).
std::vector<Bytes> CoverBenchDatagrams(uint8_t id) {
  std::vector<Bytes> out;
  Bytes setup = {id, 0x04};
  for (int shift = 56; shift >= 0; shift -= 8) setup.push_back(static_cast<uint8_t>(kCoverBenchSize >> shift));
  setup.insert(setup.end(), {0, 2});
  out.push_back(setup);
  for (size_t at = 0; at < kCoverBenchSize; at += kCoverBenchPiece) {
    const size_t n = std::min(kCoverBenchPiece, kCoverBenchSize - at);
    uint8_t code = at == 0 ? 0x80 : at + n >= kCoverBenchSize ? 0x40 : 0x00;
    Bytes d = {id, code};
    for (size_t i = 0; i < n; ++i) d.push_back(static_cast<uint8_t>((at + i) * 31 + ((at + i) >> 12)));
    out.push_back(std::move(d));
  }
  // The last byte names the transfer, so that an image is told from the
  // one before it.
  out.back().back() = id;
  return out;
}

/// Whether the track pool holds the whole image of transfer id.
bool CoverBenchHasImage(DaxIAP2Device& iap2, uint8_t id) {
  IDaxBlob* blob = nullptr;
  bool whole = false;
  if (iap2.TrackPool() && iap2.TrackPool()->GetData(DAXMETANAME_IMAGE, 0, 0, &blob) == DAX_OK && blob) {
    whole = blob->GetSize() == kCoverBenchSize && static_cast<const uint8_t*>(blob->GetData())[kCoverBenchSize - 1] == id;
    blob->Release();
  }
  return whole;
}

void BM_CoverArt4MiBToTheTrackPool(benchmark::State& state) {
  NowPlayingBenchRig rig;
  if (rig.result != DAX_OK) {
    state.SkipWithError("the device did not open");
    return;
  }
  std::vector<std::vector<Bytes>> transfers;
  for (int id = 200; id < 210; ++id) transfers.push_back(CoverBenchDatagrams(static_cast<uint8_t>(id)));
  int round = 0;
  for (auto _ : state) {
    const int id = 200 + round % 10;
    const std::vector<Bytes>& datagrams = transfers[static_cast<size_t>(round % 10)];
    Bytes uid(8, 0);
    uid[7] = static_cast<uint8_t>(round++);
    // A new item announcing its artwork: the old image leaves the pool.
    rig.device.SendData(1, Iap2ControlMessage(0x5001, {{0, NowPlayingBenchGroup({{0, uid},
                                                                                 {1, NowPlayingBenchText("Cover")},
                                                                                 {26, {static_cast<uint8_t>(id)}}})}}));
    for (const Bytes& d : datagrams) rig.device.SendData(2, d);
    while (!CoverBenchHasImage(rig.iap2, static_cast<uint8_t>(id))) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCoverBenchSize));
}
BENCHMARK(BM_CoverArt4MiBToTheTrackPool)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The link's listener of the baseline: counts the payload bytes only.
class CoverBenchCountingListener : public IDaxIAP2LinkListener {
 public:
  VelmoraError OnPacket(DaxIAP2Packet* packet) override {
    bytes += packet->payload.length();
    return DAX_OK;
  }
  void OnLinkError(VelmoraError) override {}
  std::atomic<size_t> bytes{0};
};

void BM_CoverArt4MiBOverTheBareLink(benchmark::State& state) {
  auto wire = std::make_shared<dax_iap_test::Wire>();
  dax_iap_test::WireHook hook(wire);
  dax_iap_test::Iap2ScriptedDevice device(wire);
  DaxIAPTransport transport;
  ctli_create_params transport_params{};
  transport_params.url = "usb://1-1";
  transport.Create(&transport_params, nullptr);
  CoverBenchCountingListener listener;
  DaxIAP2Link link;
  // The parameters the device object's engine proposes, with the
  // file-transfer session.
  const DaxIAP2LinkParams params = {1, 5, 65535, 2000, 22, 30, 3};
  if (link.Create(nullptr, &transport, &listener, params, 0x04) != DAX_OK) {
    state.SkipWithError("link not up");
    transport.Abort();
    link.Delete();
    return;
  }
  const std::vector<Bytes> datagrams = CoverBenchDatagrams(200);
  size_t total = 0;
  for (const Bytes& d : datagrams) total += d.size();
  for (auto _ : state) {
    const size_t before = listener.bytes;
    for (const Bytes& d : datagrams) device.SendData(2, d);
    while (listener.bytes < before + total) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCoverBenchSize));
  transport.Abort();
  link.Delete();
}
BENCHMARK(BM_CoverArt4MiBOverTheBareLink)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
