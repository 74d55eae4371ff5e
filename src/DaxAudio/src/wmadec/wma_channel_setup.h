#ifndef WMA_CHANNEL_SETUP_H
#define WMA_CHANNEL_SETUP_H

#include <stdint.h>

// Per-channel set-up words of the coding extensions: 28 32-bit words (112
// bytes), one record per channel, allocated zero-filled with the core.
struct WmaChannelSetup {
  int32_t savedSpectrumRef;      // word 0: the channel's saved-spectrum reference
  int32_t unused1[9];            // words 1..9
  int32_t bwxScaleCodes;         // 10: scale codes present
  int32_t bwxKinds24;            // 11: band kinds 2 and 4 allowed
  int32_t bwxSignPresent;        // 12
  int32_t bwxFlagPresent;        // 13
  int32_t bwxNoSecondSource;     // 14: second source position absent
  int32_t bwxPeakSelector;       // 15: peak-threshold selector
  int32_t bwxNoiseMode;          // 16
  int32_t bwxSourceMode;         // 17
  int32_t bwxJointMask;          // 18
  int32_t bwxGroupBitSet;        // 19: channel-group bit set
  int32_t bwxStartNotCoded;      // 20: start band not coded
  int32_t bwxExplicitWidths;     // 21
  int32_t bwxCodedWidths;        // 22
  int32_t bwxGroup;              // 23: band-extension group number, -1 none
  int32_t bwxCoarseBands;        // 24: coarse-list band count
  int32_t bwxFineBands;          // 25: fine-list band count
  int32_t groupId;               // 26
  int32_t splitOddKept;          // 27: odd last coefficient kept by the split
};

static_assert(sizeof(WmaChannelSetup) == 112, "the set-up record is 28 words");

#endif  // WMA_CHANNEL_SETUP_H
