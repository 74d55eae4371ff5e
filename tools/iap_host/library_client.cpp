/*
 * Keeps a copy of the media libraries a device reports, answers item and listing requests from
 * that copy, and runs the console's library commands. Library callbacks fill maps under the
 * client's mutex, and List, PrintItem and the two request callbacks read the same maps. When an
 * update reports progress 100, its library identifier is queued and a notifier wakes the console's
 * reporter thread, which takes the queue and sends the progress back to the device. The console
 * has a mutex of its own, so the client calls the notifier only after giving up its own lock.
 */
#include "library_client.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <set>

#include "DaxIAPMediaLibraryCommands.h"
#include "checked_number.h"
#include "host_print.h"
#include "iap_console.h"

namespace {

// Item properties the updates are asked for: identifiers and texts 0 to 19,
// resident 25, chapters 27.
constexpr uint64_t kLibraryItemProperties = 0xFFFFFull | (1ull << 25) | (1ull << 27);
// The playlist properties: 0 to 6 (the item list by UID-list transfer), and
// with a content mask also 7, the contents by transfer (which the device
// takes only on a version-2 file-transfer session).
constexpr uint32_t kLibraryPlaylistProperties = 0x7F;
// Bit 7, added by the updates command only when a nonzero content mask was typed: 0x7F | 0x80 =
// 0xFF.
constexpr uint32_t kLibraryPlaylistContent = 0x80;

// Returns the text quoted for JSON; null gives an empty pair of quotes. Bytes are read as unsigned
// because UTF-8 bytes from 0x80 up could be negative as plain char and would then be taken for
// control characters. They pass through unchanged.
std::string JsonText(const char* text) {
  std::string out = "\"";
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text ? text : ""); *c; ++c) {
    if (*c == '"' || *c == '\\') {
      out += '\\';
      out += static_cast<char>(*c);
    } else if (*c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04x", *c);
      out += escaped;
    } else {
      out += static_cast<char>(*c);
    }
  }
  return out + "\"";
}

// One item as a JSON object with the property names of the device's data
// file, the present properties only.
std::string ItemJson(const VelmoraIAPMediaItemView& item) {
  std::string out = "{";
  auto add = [&out](const char* name, const std::string& value) {
    // Only the opening brace is there before the first property, so a size above 1 means that a
    // separator is needed. With just an identifier 7 and a rating 3 present, the result is {"id":
    // 7, "rating": 3}.
    if (out.size() > 1) out += ", ";
    out += "\"";
    out += name;
    out += "\": " + value;
  };
  // The widest unsigned type takes the numeric properties of every width, so one helper serves
  // both identifiers and small counts.
  auto number = [&add](const char* name, uint8_t present, unsigned long long value) {
    if (present) add(name, std::to_string(value));
  };
  auto text = [&add](const char* name, const VelmoraIAPOptionalString& value) {
    if (value.Present) add(name, JsonText(value.Value));
  };
  auto flag = [&add](const char* name, const VelmoraIAPOptionalU8& value) {
    if (value.Present) add(name, value.Value ? "true" : "false");
  };
  number("id", item.PersistentIdentifier.Present, item.PersistentIdentifier.Value);
  text("title", item.Title);
  number("media_type", item.MediaType.Present, item.MediaType.Value);
  number("rating", item.Rating.Present, item.Rating.Value);
  number("duration_ms", item.PlaybackDurationInMilliseconds.Present, item.PlaybackDurationInMilliseconds.Value);
  number("album_id", item.AlbumPersistentIdentifier.Present, item.AlbumPersistentIdentifier.Value);
  text("album", item.AlbumTitle);
  number("track_number", item.AlbumTrackNumber.Present, item.AlbumTrackNumber.Value);
  number("track_count", item.AlbumTrackCount.Present, item.AlbumTrackCount.Value);
  number("disc_number", item.AlbumDiscNumber.Present, item.AlbumDiscNumber.Value);
  number("disc_count", item.AlbumDiscCount.Present, item.AlbumDiscCount.Value);
  number("artist_id", item.ArtistPersistentIdentifier.Present, item.ArtistPersistentIdentifier.Value);
  text("artist", item.Artist);
  number("album_artist_id", item.AlbumArtistPersistentIdentifier.Present, item.AlbumArtistPersistentIdentifier.Value);
  text("album_artist", item.AlbumArtist);
  number("genre_id", item.GenrePersistentIdentifier.Present, item.GenrePersistentIdentifier.Value);
  text("genre", item.Genre);
  number("composer_id", item.ComposerPersistentIdentifier.Present, item.ComposerPersistentIdentifier.Value);
  text("composer", item.Composer);
  flag("compilation", item.IsPartOfCompilation);
  flag("like_supported", item.IsLikeSupported);
  flag("ban_supported", item.IsBanSupported);
  flag("liked", item.IsLiked);
  flag("banned", item.IsBanned);
  flag("resident", item.IsResidentOnDevice);
  number("chapters", item.ChapterCount.Present, item.ChapterCount.Value);
  return out + "}";
}

// The collection an item belongs to in listing slot k (playlist, artist,
// album, album artist, genre, composer: the collection types' order); slot
// 0 is checked by membership.
bool InCollection(const VelmoraIAPMediaItemView& item, int slot, uint64_t id) {
  // An absent property never matches, even when the wanted identifier is 0, because Present is
  // tested before the value.
  switch (slot) {
    case 1: return item.ArtistPersistentIdentifier.Present && item.ArtistPersistentIdentifier.Value == id;
    case 2: return item.AlbumPersistentIdentifier.Present && item.AlbumPersistentIdentifier.Value == id;
    case 3: return item.AlbumArtistPersistentIdentifier.Present && item.AlbumArtistPersistentIdentifier.Value == id;
    case 4: return item.GenrePersistentIdentifier.Present && item.GenrePersistentIdentifier.Value == id;
    case 5: return item.ComposerPersistentIdentifier.Present && item.ComposerPersistentIdentifier.Value == id;
    default: return false;
  }
}

// The identifier a listing of kind 1 to 5 groups by (the same slots).
bool GroupOf(const VelmoraIAPMediaItemView& item, uint32_t kind, uint64_t* id) {
  // The null entry at index 0 keeps the indexes equal to the kinds. The range check below has to
  // come before the lookup, since it keeps kind 0 from dereferencing that null and kinds above 5
  // from reading past the array.
  const VelmoraIAPOptionalU64* slots[] = {nullptr, &item.ArtistPersistentIdentifier, &item.AlbumPersistentIdentifier,
                                          &item.AlbumArtistPersistentIdentifier, &item.GenrePersistentIdentifier,
                                          &item.ComposerPersistentIdentifier};
  if (kind < 1 || kind > 5 || !slots[kind]->Present) return false;
  *id = slots[kind]->Value;
  return true;
}

}  // namespace

// Records a library's name and type under its unique identifier; a missing identifier is kept as
// the empty string. A repeated report overwrites name and type but leaves items, playlists and
// revision as they are.
VelmoraError LibraryClient::OnOnMediaLibraryInformation(const DaxSharedRef<VelmoraIAPMediaLibraryInformation>* info) {
  if (!info || !*info) {
    HostPrint("callback OnOnMediaLibraryInformation(null)\n");
    return DAXERR_INVALID_ARG;
  }
  const VelmoraIAPMediaLibraryInformation& i = **info;
  const char* name = i.Name.Present && i.Name.Value ? i.Name.Value : "";
  const char* uid = i.UniqueIdentifier.Present && i.UniqueIdentifier.Value ? i.UniqueIdentifier.Value : "";
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The order list gets an identifier only at its first appearance, whether that comes from an
    // information or an update callback. This must be tested before the map's operator[] below,
    // which creates the entry.
    if (m_libraries.find(uid) == m_libraries.end()) m_order.push_back(uid);
    Library& library = m_libraries[uid];
    library.name = name;
    library.type = i.Type.Value;
  }
  HostPrint("callback OnOnMediaLibraryInformation(%s,%s,%u)\n", name, uid, i.Type.Value);
  return DAX_OK;
}

// Applies one update to the stored library, creating the library if no information came first.
// Reset goes first, then deletions, then additions, so an item that one update both deletes and
// sends ends up present, and a reset does not wipe the content that arrives with it.
VelmoraError LibraryClient::OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>* update) {
  if (!update || !*update) {
    HostPrint("callback OnOnMediaLibraryUpdate(null)\n");
    return DAXERR_INVALID_ARG;
  }
  const MediaLibraryUpdateInfo& u = **update;
  const char* uid = u.MediaLibraryUniqueIdentifier.Present && u.MediaLibraryUniqueIdentifier.Value
                        ? u.MediaLibraryUniqueIdentifier.Value
                        : "";
  // -1 stands for an update without progress; it leaves the stored progress alone and is printed
  // as -1.
  int progress = u.MediaLibraryUpdateProgress.Present ? u.MediaLibraryUpdateProgress.Value : -1;
  // Completion is only noted while the lock is held. Notify locks the same non-recursive mutex, so
  // calling it inside the block would deadlock.
  bool notify = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_libraries.find(uid) == m_libraries.end()) m_order.push_back(uid);
    Library& library = m_libraries[uid];
    ++library.updates;
    if (u.MediaLibraryReset) {
      library.items.clear();
      library.playlists.clear();
    }
    for (uint64_t i = 0; i < u.MediaItemDeletePersistentIdentifiers.Count; ++i) {
      library.items.erase(u.MediaItemDeletePersistentIdentifiers.Items[i]);
    }
    for (uint64_t i = 0; i < u.MediaPlaylistDeletePersistentIdentifier.Count; ++i) {
      library.playlists.erase(u.MediaPlaylistDeletePersistentIdentifier.Items[i]);
    }
    for (uint64_t i = 0; i < u.MediaItems.Count; ++i) {
      const VelmoraIAPMediaItemView& view = u.MediaItems.Items[i];
      // Without an identifier there is no key to store the item under, so it is skipped; an item
      // whose Store fails is skipped as well, and any earlier entry of that identifier stays.
      if (!view.PersistentIdentifier.Present) continue;
      std::unique_ptr<VelmoraIAPMediaItem> item(new VelmoraIAPMediaItem);
      if (item->Store(view, 0) != DAX_OK) continue;
      // The new object replaces the whole earlier entry. Pointers to the old item end here, which
      // is why readers use item pointers only while holding the lock.
      library.items[view.PersistentIdentifier.Value] = std::move(item);
    }
    for (uint64_t i = 0; i < u.MediaPlaylists.Count; ++i) {
      const VelmoraIAPMediaPlaylistView& view = u.MediaPlaylists.Items[i];
      if (!view.PersistentIdentifier.Present) continue;
      // Unlike items, playlists are merged: an existing entry is changed in place, and only the
      // properties present in this update overwrite the earlier ones.
      Playlist& playlist = library.playlists[view.PersistentIdentifier.Value];
      if (view.Name.Present && view.Name.Value) playlist.name = view.Name.Value;
      if (view.ParentPersistentIdentifier.Present) {
        playlist.has_parent = true;
        playlist.parent = view.ParentPersistentIdentifier.Value;
      }
      if (view.Flag1.Present) playlist.genius = view.Flag1.Value;
      if (view.Flag2.Present) playlist.folder = view.Flag2.Value;
      if (view.Flag3.Present) playlist.radio = view.Flag3.Value;
      // A nonempty identifier list replaces the members. Otherwise contents that have arrived do
      // so, even with a count of 0, which empties the playlist. With neither, or with contents
      // still pending, the earlier members stay.
      if (view.ItemIdentifiers.Count) {
        playlist.items.assign(view.ItemIdentifiers.Items, view.ItemIdentifiers.Items + view.ItemIdentifiers.Count);
      } else if (view.MediaItems.Items && !VelmoraIAPIsContentPending(view)) {
        playlist.content = true;
        playlist.items.clear();
        for (uint64_t k = 0; k < view.MediaItems.Count; ++k) {
          const VelmoraIAPMediaItemView& member = view.MediaItems.Items[k];
          // Just the identifiers of the contents are kept. A listing looks them up among the
          // library's items, so members not sent as library items do not show up there.
          if (member.PersistentIdentifier.Present) playlist.items.push_back(member.PersistentIdentifier.Value);
        }
      }
    }
    if (u.MediaLibraryRevision.Present && u.MediaLibraryRevision.Value) library.revision = u.MediaLibraryRevision.Value;
    if (progress >= 0) library.progress = progress;
    // The identifier is queued under the lock before the notifier runs, so the reporter finds it
    // when it wakes. Reaching 100 twice before the queue is taken queues it twice.
    if (progress == 100) {
      m_completed.push_back(uid);
      notify = true;
    }
  }
  HostPrint("callback OnOnMediaLibraryUpdate(%s,%llu items,%llu playlists,%llu deleted,%llu deleted playlists,%s%d)\n",
            uid, static_cast<unsigned long long>(u.MediaItems.Count),
            static_cast<unsigned long long>(u.MediaPlaylists.Count),
            static_cast<unsigned long long>(u.MediaItemDeletePersistentIdentifiers.Count),
            static_cast<unsigned long long>(u.MediaPlaylistDeletePersistentIdentifier.Count),
            u.MediaLibraryReset ? "reset," : "", progress);
  if (notify) Notify();
  return DAX_OK;
}

// Hands the first stored item with this identifier to the list, searching library by library. An
// unknown identifier gives DAXERR_NOT_FOUND, even with a null list.
VelmoraError LibraryClient::OnGetMediaItem(uint64_t persistent_id, IDaxIAPMediaItemList* list) {
  VelmoraError result = DAXERR_NOT_FOUND;
  {
    // Held across Add as well, because the item belongs to the map and an update on another thread
    // could free it.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& library : m_libraries) {
      auto it = library.second.items.find(persistent_id);
      if (it == library.second.items.end()) continue;
      result = list ? list->Add(it->second.get()) : DAXERR_INVALID_ARG;
      break;
    }
  }
  HostPrint("callback OnGetMediaItem(%llu): %s\n", static_cast<unsigned long long>(persistent_id),
            HostErrorText(result).c_str());
  return result;
}

// Builds a listing in three steps: gather candidates per library, filter and group them, then pass
// the requested part to the list. Kind 6 lists every matching item, kinds 1 to 5 one item per
// collection. The total is the full number of matches, however few are handed over; it is not
// written when the request is refused.
VelmoraError LibraryClient::OnGetCollectionListing(VelmoraIAPCollectionListingRequest request,
                                                   IDaxIAPMediaItemList* list, uint64_t* total) {
  VelmoraError result = DAX_OK;
  uint64_t count = 0;
  uint64_t added = 0;
  // An unsupported kind is reported ahead of null pointers, so the result tells the two refusals
  // apart.
  if (request.Kind > 6 || !list || !total) {
    // Only the item listings (tracks, and one item per collection) are kept here.
    result = request.Kind > 6 ? DAXERR_NOT_IMPLEMENTED : DAXERR_INVALID_ARG;
  } else {
    // The raw item pointers gathered below point into the libraries, so the lock stays until the
    // last Add.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<const VelmoraIAPMediaItem*> entries;
    for (const std::string& uid : m_order) {
      const Library& library = m_libraries[uid];
      std::vector<const VelmoraIAPMediaItem*> candidates;
      if (request.CollectionIdentifiers[0].Present) {
        auto playlist = library.playlists.find(request.CollectionIdentifiers[0].Value);
        // Playlist identifiers are looked up per library; a library without this playlist adds
        // nothing.
        if (playlist == library.playlists.end()) continue;
        // Following the playlist's own list keeps its order and its repeated members; identifiers
        // with no stored item are passed over.
        for (uint64_t id : playlist->second.items) {
          auto item = library.items.find(id);
          if (item != library.items.end()) candidates.push_back(item->second.get());
        }
      } else {
        for (const auto& item : library.items) candidates.push_back(item.second.get());
      }
      // One set per library: the same album identifier in two libraries gives two entries.
      std::set<uint64_t> groups;
      for (const VelmoraIAPMediaItem* item : candidates) {
        bool match = true;
        // The collections given must all match, so an artist together with an album narrows the
        // listing to items having both.
        for (int slot = 1; slot < 6 && match; ++slot) {
          if (request.CollectionIdentifiers[slot].Present) {
            match = InCollection(*item, slot, request.CollectionIdentifiers[slot].Value);
          }
        }
        uint64_t group = 0;
        // For kinds 1 to 5 the first item of each group represents it, and items without the
        // grouping property drop out. With kind 2 and albums 5, 5, 9, the second item fails to
        // insert 5 and is skipped, leaving two entries.
        if (!match || (request.Kind != 6 && (!GroupOf(*item, request.Kind, &group) || !groups.insert(group).second))) {
          continue;
        }
        entries.push_back(item);
      }
    }
    // A playlist request is left out of the sort so that the playlist's order survives. The sort
    // covers the matches of all libraries together, and being stable it keeps equal track numbers
    // in the order they were gathered.
    if (request.Kind == 6 && request.ListingMode != 2 && !request.CollectionIdentifiers[0].Present &&
        request.CollectionIdentifiers[2].Present) {
      // An album's items in track order.
      std::stable_sort(entries.begin(), entries.end(), [](const VelmoraIAPMediaItem* a, const VelmoraIAPMediaItem* b) {
        return a->AlbumTrackNumber.Value < b->AlbumTrackNumber.Value;
      });
    }
    count = entries.size();
    // Options 0 asks for the count alone. Option 3 takes a window, other values take everything.
    // With 10 matches, start 8 and limit 5, entries 8 and 9 are added and the total is still 10. A
    // start at or past the end adds nothing, and a failed Add ends the loop.
    if (request.Options != 0) {
      uint64_t first = request.Options == 3 ? request.StartIndex : 0;
      uint64_t limit = request.Options == 3 ? request.Limit : count;
      for (uint64_t i = first; i < count && added < limit && result == DAX_OK; ++i, ++added) {
        result = list->Add(entries[i]);
      }
    }
    *total = count;
  }
  HostPrint("callback OnGetCollectionListing(kind %u, options %llu, start %u, limit %llu): %llu of %llu, %s\n",
            request.Kind, static_cast<unsigned long long>(request.Options), request.StartIndex,
            static_cast<unsigned long long>(request.Limit), static_cast<unsigned long long>(added),
            static_cast<unsigned long long>(count), HostErrorText(result).c_str());
  return result;
}

// Stores the artwork bytes by item identifier, replacing earlier ones. Without a blob an empty
// entry is stored. A duration is written only when present, so an earlier one otherwise remains.
VelmoraError LibraryClient::OnOnArtwork(uint64_t persistent_id, IDaxBlob* artwork,
                                        const VelmoraIAPOptionalU32* duration_ms) {
  uint32_t size = artwork ? artwork->GetSize() : 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint8_t* bytes = artwork ? static_cast<const uint8_t*>(artwork->GetData()) : nullptr;
    // Both ends of the range are null when there are no bytes, which assigns an empty vector
    // without doing arithmetic on a null pointer.
    m_artwork[persistent_id].assign(bytes, bytes ? bytes + size : bytes);
    if (duration_ms && duration_ms->Present) m_artwork_duration[persistent_id] = duration_ms->Value;
  }
  if (duration_ms && duration_ms->Present) {
    HostPrint("callback OnOnArtwork(%llu,%u bytes,%u ms)\n", static_cast<unsigned long long>(persistent_id), size,
              duration_ms->Value);
  } else {
    HostPrint("callback OnOnArtwork(%llu,%u bytes,-)\n", static_cast<unsigned long long>(persistent_id), size);
  }
  return DAX_OK;
}

VelmoraError LibraryClient::OnOnStatus(uint32_t mask) {
  HostPrint("callback OnOnStatus(0x%x)\n", mask);
  return DAX_OK;
}

VelmoraError LibraryClient::OnStopWatching(uint32_t query_id) {
  HostPrint("callback OnStopWatching(%u)\n", query_id);
  return DAX_OK;
}

void LibraryClient::List() {
  // Printing under this lock cannot deadlock with HostPrint's own, since HostPrint takes no other
  // lock while it holds that one.
  std::lock_guard<std::mutex> lock(m_mutex);
  HostPrint("library ls: %zu libraries\n", m_order.size());
  for (const std::string& uid : m_order) {
    const Library& library = m_libraries[uid];
    HostPrint("  %s %s type %u: %zu items, %zu playlists, revision %s, progress %d, %llu updates\n", uid.c_str(),
              JsonText(library.name.c_str()).c_str(), library.type, library.items.size(), library.playlists.size(),
              library.revision.empty() ? "-" : library.revision.c_str(), library.progress,
              static_cast<unsigned long long>(library.updates));
    for (const auto& entry : library.playlists) {
      const Playlist& p = entry.second;
      std::string items;
      for (uint64_t id : p.items) items += (items.empty() ? "" : ", ") + std::to_string(id);
      // The temporary strings behind these c_str() calls, the conditional parent text included,
      // live until the end of the full expression, so they outlast the call.
      HostPrint("    playlist %llu: {\"id\": %llu, \"name\": %s%s, \"genius\": %s, \"folder\": %s, \"radio\": %s, "
                "\"content\": %s, \"items\": [%s]}\n",
                static_cast<unsigned long long>(entry.first), static_cast<unsigned long long>(entry.first),
                JsonText(p.name.c_str()).c_str(),
                p.has_parent ? (", \"parent\": " + std::to_string(p.parent)).c_str() : "", p.genius ? "true" : "false",
                p.folder ? "true" : "false", p.radio ? "true" : "false", p.content ? "true" : "false", items.c_str());
    }
  }
}

// Prints the item from the first library that holds it, in order of first appearance, with the
// size of its artwork.
void LibraryClient::PrintItem(uint64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const std::string& uid : m_order) {
    const Library& library = m_libraries[uid];
    auto it = library.items.find(id);
    if (it == library.items.end()) continue;
    auto art = m_artwork.find(id);
    HostPrint("library item %llu: %s %s, artwork %zu bytes\n", static_cast<unsigned long long>(id), uid.c_str(),
              ItemJson(*it->second).c_str(), art == m_artwork.end() ? static_cast<size_t>(0) : art->second.size());
    return;
  }
  // Artwork is kept apart from the libraries and outlives deletions and resets, so it can exist
  // for an identifier that no library lists.
  auto art = m_artwork.find(id);
  if (art != m_artwork.end()) {
    return HostPrint("library item %llu: not in a library, artwork %zu bytes\n", static_cast<unsigned long long>(id),
                     art->second.size());
  }
  HostPrint("library item %llu: no such item\n", static_cast<unsigned long long>(id));
}

// Swapping empties the queue in the same locked step, so each queued completion is handed out once
// and one arriving later waits for the next call.
std::vector<std::string> LibraryClient::TakeCompleted() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> out;
  out.swap(m_completed);
  return out;
}

void LibraryClient::SetNotifier(std::function<void()> notify) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_notify = std::move(notify);
}

// Copies the notifier under the lock and calls it outside. The notifier takes the console's mutex,
// and holding both here would tie the two locks to one order everywhere.
void LibraryClient::Notify() {
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    notify = m_notify;
  }
  if (notify) notify();
}

LibraryConsole::LibraryConsole(IConsoleDevices* devices) : m_devices(devices) {
  m_client = new LibraryClient;
  // m_client is a plain pointer beside the reference in m_client_ref, and null marks a failed
  // setup. Execute then refuses every command.
  if (DaxSharedRef<IDaxIAPMediaLibraryAccess>::Adopt(m_client, &m_client_ref) != DAX_OK) m_client = nullptr;
  if (m_client) {
    m_client->SetNotifier([this] {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_wake = true;
      m_cv.notify_all();
    });
  }
  // Started even without a client, so that the destructor can join unconditionally. With no
  // notifier set, m_wake stays false and the thread just sleeps until the stop, never touching the
  // null client.
  m_reporter = std::thread([this] { Report(); });
}

LibraryConsole::~LibraryConsole() {
  // The notifier captures this console, so it is taken out before the console's members go; an
  // update that looks for it afterwards finds an empty function.
  if (m_client) m_client->SetNotifier(nullptr);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
    m_cv.notify_all();
  }
  m_reporter.join();
}

// Sends progress 100 for completed libraries from a thread of its own, so the update callback
// returns without waiting for a device operation. A stop ends the wait at once, but a batch
// already taken is finished first.
void LibraryConsole::Report() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stop) {
    m_cv.wait(lock, [this] { return m_wake || m_stop; });
    if (m_stop) break;
    // Cleared before the queue is taken: a completion arriving during the loop sets it again, and
    // the next wait returns immediately instead of missing it.
    m_wake = false;
    // Released for the device calls, because the notifier needs this mutex and an update callback
    // would otherwise block until they end.
    lock.unlock();
    for (const std::string& uid : m_client->TakeCompleted()) {
      std::string url;
      PrintingClients* clients = nullptr;
      IDaxIAPDevice* device = m_devices->Current(&url, &clients);
      if (!device) {
        HostPrint("library progress %s 100: no device\n", uid.c_str());
        // The identifier has already left the queue, so without a device this completion is
        // reported as such and not tried again.
        continue;
      }
      VelmoraError result = device->SetMediaLibraryProgress(uid.c_str(), 100);
      // Current returns the device with a new reference, which has to be released after use.
      device->Release();
      HostPrint("library progress %s 100: %s\n", uid.c_str(), HostErrorText(result).c_str());
    }
    lock.lock();
  }
}

// Runs one library command. The words are checked for verb and count before a device is asked for,
// and ls and item read only the stored copy, so they also work with nothing connected.
void LibraryConsole::Execute(const std::vector<std::string>& words) {
  const std::string verb = words.size() > 1 ? words[1] : "";
  if (!m_client) return HostPrint("library: no memory for the client\n");
  if (verb == "ls") return m_client->List();
  if (verb == "item" && words.size() > 2) {
    uint64_t id = 0;
    if (!iap_host_numbers::ParseChecked(words[2], &id)) return HostPrint("library item: %s is no identifier\n", words[2].c_str());
    return m_client->PrintItem(id);
  }
  // The word counts tested here make the later uses of words[2] valid. An item command without an
  // identifier also ends up at the usage text.
  const bool known = verb == "start" || verb == "stop" || (verb == "updates" && words.size() > 2) ||
                     (verb == "stop-updates" && words.size() > 2) || (verb == "status" && words.size() > 2);
  if (!known) {
    return HostPrint(
        "usage: library start [flags] | library stop | library updates <uid> [revision|-] [content mask] | "
        "library stop-updates <uid> | library status <mask> | library ls | library item <uid>\n");
  }
  std::string url;
  PrintingClients* clients = nullptr;
  // From here each way out must release this reference, including the early returns for unreadable
  // numbers.
  IDaxIAPDevice* device = m_devices->Current(&url, &clients);
  if (!device) return HostPrint("no device\n");
  VelmoraError result = DAX_OK;
  if (verb == "start") {
    uint32_t flags = 0;
    if (words.size() > 2 && !iap_host_numbers::ParseChecked(words[2], &flags)) {
      device->Release();
      return HostPrint("library start: %s is no flag word\n", words[2].c_str());
    }
    result = device->StartMediaLibraryInformation(m_client_ref, flags);
  } else if (verb == "stop") {
    result = device->StopMediaLibraryInformation();
  } else if (verb == "updates") {
    VelmoraIAPMediaLibraryUpdateArguments args = {};
    // A dash holds the revision's place so that a mask can follow: "library updates U - 3" passes
    // a null revision and content mask 3. The pointer refers to the caller's word, which lasts
    // beyond the call. ls prints the same dash for a library with no revision.
    args.last_known_revision = words.size() > 3 && words[3] != "-" ? words[3].c_str() : nullptr;
    args.media_item_properties = kLibraryItemProperties;
    args.playlist_properties = kLibraryPlaylistProperties;
    // When no mask is typed, the zeroed arguments leave it at 0 and the contents bit below is not
    // set.
    if (words.size() > 4 && !iap_host_numbers::ParseChecked(words[4], &args.playlist_content_properties)) {
      device->Release();
      return HostPrint("library updates: %s is no mask\n", words[4].c_str());
    }
    if (args.playlist_content_properties) args.playlist_properties |= kLibraryPlaylistContent;
    result = device->StartMediaLibraryUpdates(words[2].c_str(), &args);
  } else if (verb == "stop-updates") {
    result = device->StopMediaLibraryUpdates(words[2].c_str());
  } else {
    uint32_t mask = 0;
    if (!iap_host_numbers::ParseChecked(words[2], &mask)) {
      device->Release();
      return HostPrint("library status: %s is no mask\n", words[2].c_str());
    }
    result = device->SetMediaLibraryStatus(mask);
  }
  device->Release();
  HostPrint("library %s: %s\n", verb.c_str(), HostErrorText(result).c_str());
}
