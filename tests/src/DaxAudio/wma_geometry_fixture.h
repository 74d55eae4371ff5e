// A core with channel records and the geometry's buffers, as the
// configuration leaves them, for the tests of the tile list, the window and
// the delivery. Layouts are given per channel as size lists.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "wma_channel.h"
#include "wma_core.h"
#include "wma_geometry.h"
#include "wma_memory.h"

namespace wma_test {

class GeometryCore {
 public:
  GeometryCore(int32_t version, uint16_t channels, uint32_t frameSize, uint32_t sizeClasses = 4) {
    core_ = WmaCore_create();
    core_->version = version;
    core_->channelCount = core_->allocChannels = channels;
    core_->frameSize = frameSize;
    core_->sampleRate = 44100;
    core_->sizeClassCount = sizeClasses;
    core_->bitsPerSample = 16;
    channels_ = static_cast<WmaChannel*>(wma_mem_zalloc_array(channels, sizeof(WmaChannel)));
    core_->channelRecords = channels_;
    core_->listedChannels = static_cast<int16_t*>(wma_mem_zalloc_array(channels, sizeof(int16_t)));
    WmaCoreGeometry& g = core_->geometry;
    g.outShift = 5;
    g.coefEndFull = static_cast<int32_t>(frameSize);
    g.streamPhase = 3;
    allocResult_ = wma_rec_alloc_geometry(core_);
    g.outChannels = channels;
    g.outMask = core_->channelMask;
  }
  ~GeometryCore() {
    WmaCore_destroy(core_);
    wma_mem_free(channels_);
  }
  GeometryCore(const GeometryCore&) = delete;
  GeometryCore& operator=(const GeometryCore&) = delete;

  WmaCore* core() { return core_; }
  WmaChannel& channel(int c) { return channels_[c]; }
  int32_t allocResult() const { return allocResult_; }

  // Slot 0 of channel c: the previous frame's last size, then the sizes.
  void SetLayout(int c, int16_t previousLast, std::initializer_list<int16_t> sizes, int16_t nextFirst = 0) {
    WmaSubframeLayout& l = channels_[c].geometry.layouts[0];
    l.count = static_cast<int16_t>(sizes.size());
    l.entries[0] = previousLast;
    int i = 1;
    for (int16_t s : sizes) l.entries[i++] = s;
    l.entries[i] = nextFirst;
  }
  // The tile's channels.
  void List(std::initializer_list<int16_t> channels) {
    core_->listedCount = static_cast<int16_t>(channels.size());
    int i = 0;
    for (int16_t c : channels) core_->listedChannels[i++] = c;
  }

 private:
  WmaCore* core_;
  WmaChannel* channels_;
  int32_t allocResult_;
};

}  // namespace wma_test
