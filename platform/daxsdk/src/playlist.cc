/*
 * Keeps a list of media entries, added as URLs or as live streams, and hands out one player for
 * it. The entries and their mutex sit in a block shared with that player, so both work on the same
 * list and the block lasts until neither holds it. The player is created on the first request and
 * kept for later ones.
 */
#include <memory>

#include "live_stream.h"
#include "player.h"

namespace velmora {
namespace {

class Playlist : public UnknownImpl<IVelmoraPlaylist> {
 public:
  Playlist() : items_(std::make_shared<PlaylistItems>()) {}

  VelmoraError AddUrl(const char* url, uint32_t /*flags*/) override {
    if (VelmoraError failure = SdkState::Get().Enter("AddUrl")) return failure;
    if (url == nullptr) return DAXERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(items_->mutex);
    items_->items.push_back({url, nullptr});
    return DAX_OK;
  }

  VelmoraError AddStream(IVelmoraLiveStream* stream, uint32_t /*flags*/) override {
    if (VelmoraError failure = SdkState::Get().Enter("AddStream")) return failure;
    auto* live = dynamic_cast<LiveStream*>(stream);
    if (live == nullptr) return DAXERR_WRONG_SOURCE;
    // This reference belongs to the list entry; the destructor gives it back. A null stream has
    // already failed the cast above.
    live->AddRef();
    std::lock_guard<std::mutex> lock(items_->mutex);
    items_->items.push_back({std::string(), live});
    return DAX_OK;
  }

  VelmoraError GetItem(uint32_t index, uint64_t* item) override {
    if (VelmoraError failure = SdkState::Get().Enter("GetItem")) return failure;
    if (item == nullptr) return DAXERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(items_->mutex);
    // Items are numbered from 1 and the handle is the number itself: with two entries, 1 and 2 are
    // answered, 0 and 3 are not found.
    if (index == 0 || index > items_->items.size()) return DAXERR_NOT_FOUND;
    *item = index;
    return DAX_OK;
  }

  VelmoraError GetPlayer(IVelmoraPlayer** player) override {
    if (VelmoraError failure = SdkState::Get().Enter("GetPlayer")) return failure;
    if (player == nullptr) return DAXERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(player_mutex_);
    if (player_ == nullptr) player_ = new Player(items_);
    // The reference from new stays with player_ until the destructor, so the caller needs one of
    // its own.
    player_->AddRef();
    *player = player_;
    return DAX_OK;
  }

 protected:
  ~Playlist() override {
    // Done before the items are locked, so a player that ends here is destroyed without that mutex
    // held.
    if (player_ != nullptr) player_->Release();
    // The player may outlive the playlist; its items stay with it, but a live
    // stream is given back only when neither needs it.
    std::lock_guard<std::mutex> lock(items_->mutex);
    for (PlaylistItems::Item& item : items_->items) {
      if (item.stream != nullptr) item.stream->Release();
      item.stream = nullptr;
    }
  }

 private:
  std::shared_ptr<PlaylistItems> items_;
  std::mutex player_mutex_;  // guards player_
  Player* player_ = nullptr;
};

}  // namespace
}  // namespace velmora

extern "C" VelmoraError VelmoraCreatePlaylist(IVelmoraPlaylist** playlist) {
  if (VelmoraError failure = velmora::SdkState::Get().Enter("VelmoraCreatePlaylist")) {
    return failure;
  }
  if (playlist == nullptr) return DAXERR_INVALID_ARG;
  *playlist = new velmora::Playlist();
  return DAX_OK;
}
