#ifndef DAX_IAP_TEST_IAP2_BROWSE_RIG_H
#define DAX_IAP_TEST_IAP2_BROWSE_RIG_H

// An open iAP2 device on a scripted wire with a media-library client that
// answers collection queries from a fixed data set, and the helpers that
// read a listing back: what the browsing tests, fuzz target and benchmark
// start from.

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DaxIAP2Device.h"
#include "DaxIAP2FileTransfer.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxMetaNames.h"
#include "base/DaxIAPPlayStatus.h"
#include "iap2_engine_rig.h"

namespace dax_iap_test {

/// One item of the fixed data set (0 / empty: the property is absent).
struct BrowseItem {
  uint64_t id;
  std::string title;
  uint8_t media_type;  ///< the category code 7 to 11 the item belongs to, else 0
  uint64_t album_id;
  std::string album;
  uint64_t artist_id;
  std::string artist;
  uint64_t album_artist_id;
  std::string album_artist;
  uint64_t genre_id;
  std::string genre;
  uint64_t composer_id;
  std::string composer;
};

/// A media-library client over a fixed data set. Listings of kinds 1 to 5
/// give one item per collection (its first track), in data-set order;
/// kind 0 one item per playlist {id, name}; 6 the tracks; 7 to 11 the
/// items of that media type, grouped by album for 7, 8 and 10. Filter
/// slots restrict the tracks; the page is StartIndex and Limit; properties
/// 0 ask for the total only. Every query is kept.
class FixedLibraryClient : public IDaxIAPMediaLibraryAccess {
 public:
  std::vector<BrowseItem> items;
  std::map<uint64_t, std::pair<std::string, std::vector<uint64_t>>> playlists;  ///< id -> name, items
  VelmoraError listing_result = DAX_OK;  ///< answered instead of a listing when not 0

  VelmoraError OnOnMediaLibraryInformation(const DaxSharedRef<VelmoraIAPMediaLibraryInformation>*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++infos;
    return DAX_OK;
  }
  VelmoraError OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>*) override { return DAX_OK; }
  VelmoraError OnGetMediaItem(uint64_t id, IDaxIAPMediaItemList* list) override {
    for (const BrowseItem& item : items)
      if (item.id == id) return Add(item, list);
    return DAXERR_NOT_FOUND;
  }
  VelmoraError OnGetCollectionListing(VelmoraIAPCollectionListingRequest q, IDaxIAPMediaItemList* list,
                                      uint64_t* total) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      queries.push_back(q);
    }
    if (listing_result) return listing_result;
    std::vector<BrowseItem> entries;
    if (q.Kind == 0) {
      for (const auto& p : playlists) {
        BrowseItem entry{};
        entry.id = p.first;
        entry.title = p.second.first;
        entries.push_back(entry);
      }
    } else {
      std::vector<const BrowseItem*> tracks;
      if (q.CollectionIdentifiers[0].Present) {
        auto p = playlists.find(q.CollectionIdentifiers[0].Value);
        if (p != playlists.end())
          for (uint64_t id : p->second.second)
            for (const BrowseItem& item : items)
              if (item.id == id) tracks.push_back(&item);
      } else {
        for (const BrowseItem& item : items) tracks.push_back(&item);
      }
      std::set<uint64_t> groups;
      for (const BrowseItem* item : tracks) {
        const uint64_t slots[6] = {0, item->artist_id, item->album_id, item->album_artist_id, item->genre_id,
                                   item->composer_id};
        bool match = true;
        for (int s = 1; s < 6; ++s)
          if (q.CollectionIdentifiers[s].Present && slots[s] != q.CollectionIdentifiers[s].Value) match = false;
        if (!match) continue;
        if (q.Kind >= 7 && item->media_type != q.Kind) continue;
        uint64_t group = 0;
        if (q.Kind >= 1 && q.Kind <= 5) group = slots[q.Kind];
        if (q.Kind == 7 || q.Kind == 8 || q.Kind == 10) group = item->album_id;
        const bool grouped = !(q.Kind == 6 || q.Kind == 9 || q.Kind == 11);
        if (!grouped || (group && groups.insert(group).second)) entries.push_back(*item);
      }
    }
    *total = entries.size();
    if (!q.Options) return DAX_OK;
    for (uint64_t i = q.StartIndex, n = 0; i < entries.size() && n < q.Limit; ++i, ++n) {
      VelmoraError err = Add(entries[i], list);
      if (err) return err;
    }
    return DAX_OK;
  }
  VelmoraError OnOnArtwork(uint64_t, IDaxBlob*, const VelmoraIAPOptionalU32*) override { return DAX_OK; }
  VelmoraError OnOnStatus(uint32_t) override { return DAX_OK; }
  VelmoraError OnStopWatching(uint32_t) override { return DAX_OK; }

  std::vector<VelmoraIAPCollectionListingRequest> TakeQueries() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<VelmoraIAPCollectionListingRequest> out;
    out.swap(queries);
    return out;
  }
  int Infos() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return infos;
  }

 private:
  static VelmoraError Add(const BrowseItem& item, IDaxIAPMediaItemList* list) {
    VelmoraIAPMediaItemView v;
    memset(&v, 0, sizeof v);
    auto u64 = [](VelmoraIAPOptionalU64& f, uint64_t value) {
      f.Present = value != 0;
      f.Value = value;
    };
    auto text = [](VelmoraIAPOptionalString& f, const std::string& value) {
      f.Present = !value.empty();
      f.Value = value.c_str();
    };
    u64(v.PersistentIdentifier, item.id);
    text(v.Title, item.title);
    u64(v.AlbumPersistentIdentifier, item.album_id);
    text(v.AlbumTitle, item.album);
    u64(v.ArtistPersistentIdentifier, item.artist_id);
    text(v.Artist, item.artist);
    u64(v.AlbumArtistPersistentIdentifier, item.album_artist_id);
    text(v.AlbumArtist, item.album_artist);
    u64(v.GenrePersistentIdentifier, item.genre_id);
    text(v.Genre, item.genre);
    u64(v.ComposerPersistentIdentifier, item.composer_id);
    text(v.Composer, item.composer);
    v.MediaType.Present = item.media_type != 0;
    v.MediaType.Value = item.media_type;
    return list->Add(&v);
  }
  std::mutex m_mutex;
  std::vector<VelmoraIAPCollectionListingRequest> queries;
  int infos = 0;
};

inline Bytes BrowseText(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

/// A finished playback-queue transfer holding bytes.
class BrowseQueueTransfer : public DaxIAP2FileTransfer {
 public:
  BrowseQueueTransfer(uint32_t type, const Bytes& bytes) : m_bytes(bytes) { Init_Playlist(200, type, 0, nullptr); }
  const uint8_t* GetData() override { return m_bytes.empty() ? nullptr : m_bytes.data(); }
  uint32_t GetLength() override { return static_cast<uint32_t>(m_bytes.size()); }

 private:
  Bytes m_bytes;
};

/// An open device (Wi-Fi) named name with client attached and two
/// libraries announced: "LOCAL-1" (type 0) and "R-2" (type 2).
struct Iap2BrowseRig {
  /// attach: the client is attached; radio: the type-2 library is announced.
  explicit Iap2BrowseRig(const char* name = "Fake iPhone", const char* local_id = "LOCAL-1", bool attach = true,
                         bool radio = true)
      : wire(std::make_shared<Wire>()), hook(wire), device(wire) {
    wire->SetProtocol(3);
    ctli_create_params params{};
    params.url = "wifi://phone";
    transport.Create(&params, nullptr);
    pool.U32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x4E09);
    pool.U32(DAXMETANAME_IAP_RECV_MSGS, 2, 0x4E0C);
    open.SetPool(pool.pool);
    auto made = std::async(std::launch::async, [this] {
      DaxIAPSinks sinks = {nullptr, nullptr, nullptr};
      DaxIAPComponents components = {&transport, nullptr, nullptr};
      return iap2.Create("wifi://phone", open, sinks, components, nullptr);
    });
    Eventually([this] {
      bool syn = false;
      for (const auto& s : device.Seen_()) {
        if (s.packet.control & 0x80) syn = true;
        else if (syn) return true;
      }
      return false;
    });
    device.SendData(1, Iap2ControlMessage(0xAA05));
    device.SendData(1, Iap2ControlMessage(0x1D02));
    device.SendData(1, Iap2ControlMessage(0x4E09, {{0, BrowseText(name)}}));
    device.SendData(1, Iap2ControlMessage(0x4E0C, {{0, BrowseText("1234-ABCD")}}));
    created = made.get();
    if (created) return;
    if (!attach) return;
    created = iap2.StartMediaLibraryInformation(&client, 3);
    if (created) return;
    Eventually([&] {
      for (const Bytes& b : device.Taken(1))
        if (b.size() >= 6 && b[4] == 0x4C && b[5] == 0x00) return true;
      return false;
    });
    auto group = [](const char* n, const char* id, uint8_t type) {
      Bytes g = Iap2ControlMessage(0, {{0, BrowseText(n)}, {1, BrowseText(id)}, {2, {type}}});
      return Bytes(g.begin() + 6, g.end());
    };
    std::vector<Iap2Param> libraries = {{0, group("iPhone", local_id, 0)}};
    if (radio) libraries.push_back({0, group("Radio", "R-2", 2)});
    device.SendData(1, Iap2ControlMessage(0x4C01, libraries));
    if (!Eventually([&] { return client.Infos() == static_cast<int>(libraries.size()); })) created = DAXERR_TIMEOUT;
  }
  ~Iap2BrowseRig() {
    transport.Abort();
    iap2.Delete();
  }
  /// The queue as offered, from a transfer of type with bytes.
  VelmoraError SetQueue(uint32_t type, const Bytes& bytes) {
    DaxIAPPlayStatus status;
    DaxIAPPlayStatusInit(&status);
    status.reserved1[0] = 1;
    iap2.OnNowPlayingPlayback(&status);
    BrowseQueueTransfer transfer(type, bytes);
    return iap2.OnNowPlayingPlaylist(&transfer);
  }

  std::shared_ptr<Wire> wire;
  WireHook hook;
  Iap2ScriptedDevice device;
  DaxIAPTransport transport;
  TestPool pool;
  DaxIAPOpenParameters open;
  FixedLibraryClient client;
  DaxIAP2Device iap2;
  VelmoraError created = DAX_OK;
};

/// A queue given as UIDs (8 big-endian bytes each).
inline Bytes BrowseUidQueue(const std::vector<uint64_t>& uids) {
  Bytes out;
  for (uint64_t u : uids)
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(u >> shift));
  return out;
}

/// A queue given as items: {uid (0: none), title}.
inline Bytes BrowseItemQueue(const std::vector<std::pair<uint64_t, std::string>>& items) {
  Bytes out = {0, 8, 0, 0};
  const uint32_t n = static_cast<uint32_t>(items.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  Bytes start = {0, 8, 0, 1, 0, 0, 0, 0};
  out.insert(out.end(), start.begin(), start.end());
  for (const auto& item : items) {
    std::vector<Iap2Param> params;
    if (item.first) params.push_back({0, BrowseUidQueue({item.first})});
    params.push_back({1, BrowseText(item.second)});
    Bytes group = Iap2ControlMessage(0, params);
    Bytes entry = {0, 0, 0, 2};
    entry.insert(entry.end(), group.begin() + 6, group.end());
    entry[0] = static_cast<uint8_t>(entry.size() >> 8);
    entry[1] = static_cast<uint8_t>(entry.size());
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

/// The pool as "key[index]=value" lines in pool order: texts as they are,
/// numbers in decimal, binary items as their byte count.
inline std::vector<std::string> BrowseLines(IDaxPool* pool) {
  std::vector<std::string> out;
  uint32_t count = 0;
  pool->GetItemCount(&count);
  for (uint32_t i = 1; i <= count; ++i) {
    DaxString name;
    uint32_t stamp = 0, index = 0, type = 0;
    if (pool->GetItem(i, &name, &stamp, &index, &type) != DAX_OK) continue;
    std::string line = std::string(name.c_str()) + "[" + std::to_string(index) + "]=";
    if (type == DAX_POOL_STRING) {
      DaxString text;
      pool->GetString(name.c_str(), 0, index, &text);
      line += text.c_str();
    } else if (type == DAX_POOL_UINT32) {
      uint32_t v = 0;
      pool->GetUint32(name.c_str(), 0, index, &v);
      line += std::to_string(v);
    } else if (type == DAX_POOL_UINT64) {
      uint64_t v = 0;
      pool->GetUint64(name.c_str(), 0, index, &v);
      line += std::to_string(v);
    } else {
      IDaxBlob* blob = nullptr;
      pool->GetData(name.c_str(), 0, index, &blob);
      line += "<" + std::to_string(blob ? blob->GetSize() : 0) + " bytes>";
      if (blob) blob->Release();
    }
    out.push_back(line);
  }
  return out;
}

/// The values of the pool's MMID list, decoded with the engine's reader
/// (the first is the least value, the others are added to it); false when
/// there is none or it does not decode.
inline bool BrowseMmids(IDaxPool* pool, std::vector<uint64_t>* values) {
  values->clear();
  IDaxBlob* blob = nullptr;
  if (pool->GetData(DAXMETANAME_VFS_UPNP_MMID, 0, 0, &blob) != DAX_OK || !blob) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(blob->GetData());
  uint32_t size = blob->GetSize(), at = 0;
  uint64_t least = 0;
  bool ok = true;
  bool first = true;
  while (ok && at < size) {
    uint64_t v = 0;
    uint32_t n = DaxReadMetaUint64(bytes + at, size - at, &v);
    if (!n) ok = false;
    at += n;
    if (first) least = v;
    else values->push_back(least + v);
    first = false;
  }
  blob->Release();
  if (first) return false;
  if (values->empty()) values->push_back(least);  // the empty list: the least value alone
  return ok;
}


/// The fixed data set of the browsing tests.
inline void FillBrowseData(FixedLibraryClient& c) {
  c.items = {
      {101, "Alpha", 0, 501, "First", 301, "Ann", 0, "", 901, "Rock", 801, "Cee"},
      {102, "Beta", 0, 501, "First", 305, "Cat", 351, "Various", 901, "Rock", 801, "Cee"},
      {103, "Gamma", 0, 502, "Second", 302, "Bob", 0, "", 902, "Jazz", 802, "Dee"},
      {104, "Delta", 8, 503, "Pod", 303, "Host", 0, "", 903, "Talk", 0, ""},
      {105, "Epsilon", 7, 504, "Book", 304, "Reader", 0, "", 0, "", 0, ""},
      {106, "Genius One", 9, 0, "", 0, "", 0, "", 0, "", 0, ""},
      {107, "Station", 11, 0, "", 0, "", 0, "", 0, "", 0, ""},
      {12345, "12345", 0, 502, "Second", 302, "Bob", 0, "", 902, "Jazz", 802, "Dee"},
  };
  c.playlists[701] = {"Mix", {103, 12345, 101}};
}

/// FNV-1a 64 of a text.
inline uint64_t BrowseFnv(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

/// The engine's compact encoding of values, one after the other.
inline std::vector<uint8_t> BrowseEncoding(const std::vector<uint64_t>& values) {
  std::vector<uint8_t> out;
  for (uint64_t v : values) {
    uint8_t b[10];
    uint32_t n = DaxWriteMetaUint64(b, v);
    out.insert(out.end(), b, b + n);
  }
  return out;
}

/// The pairwise algorithm as the reference: every later position holding
/// the value is given the hash of "<value>.<n>", five bases in turn; the
/// MMID item into *item, false when every base collides.
inline bool BrowsePairwiseUniqueIds(const std::vector<uint64_t>& in, std::vector<uint8_t>* item) {
  std::vector<uint64_t> v = in;
  bool repeated = false;
  for (size_t i = 0; i < v.size() && !repeated; ++i)
    for (size_t j = i + 1; j < v.size() && !repeated; ++j) repeated = v[i] == v[j];
  if (repeated) {
    bool done = false;
    for (int k = 0; k < 5 && !done; ++k) {
      v = in;
      std::set<uint64_t> seen;
      done = true;
      for (size_t i = 0; i < v.size() && done; ++i) {
        int n = 1 + k * 65535;
        for (size_t j = i + 1; j < v.size() && done; ++j) {
          if (v[j] != v[i]) continue;
          uint64_t h = BrowseFnv(std::to_string(v[i]) + "." + std::to_string(n));
          if (seen.count(h)) done = false;
          else {
            v[j] = h;
            ++n;
          }
        }
        seen.insert(v[i]);
      }
    }
    if (!done) return false;
  }
  uint64_t least = v.empty() ? ~0ull : *std::min_element(v.begin(), v.end());
  std::vector<uint64_t> seq = {least};
  for (uint64_t x : v) seq.push_back(x - least);
  *item = BrowseEncoding(seq);
  return true;
}

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_IAP2_BROWSE_RIG_H
