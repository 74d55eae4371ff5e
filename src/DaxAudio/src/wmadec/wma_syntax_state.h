#ifndef WMA_SYNTAX_STATE_H
#define WMA_SYNTAX_STATE_H

// The resumable parsers of the main bit reader (frame header, mix matrix,
// channel groups, quantiser step and modifiers, scale factors) keep their
// state number, loop indices and partial values here, so that a read that
// runs out of input (0x80040004) returns at once and the next call continues
// at the same element. The decoder embeds one WmaSyntaxState (`syntax`),
// every channel one WmaChannelSyntax (`syntax`); wma_syn_alloc_state and
// wma_syn_free_state manage the arrays.

#include <stdint.h>

#include "wma_huffman.h"

struct WmaDecoder;

// One channel group of a version-3 tile's channel transform.
struct WmaChannelGroup {
  int32_t channelCount;
  uint32_t members[32];    // flag per channel number
  uint32_t pass;           // 1: a group of the first partition
  uint32_t fixed;          // the matrix is set by the syntax, not built from angles
  uint32_t fixedKind;      // 1 45-degree pair, 2 identity, 3 default matrix; 0 explicit
  uint32_t allBands;
  uint32_t bandOn[28];
  int8_t angles[32 * 31 / 2];
  uint8_t signs[32];
  int32_t* matrix;         // channelCount x channelCount Q30, row-major (into the groups' block)
};

// Escape-coded index descriptor of the extension readers.
struct WmaValueCode {
  int32_t count;           // values
  int32_t windowStart;     // a
  int32_t escapePos;       // b
  int32_t extraBits;       // e
  const WmaHuffTable* table;
};

struct WmaSyntaxState {
  // Frame header.
  uint32_t frameHeaderState;     // 0 done, 1 later frames, 2 first frame, 3 .. 11
  uint32_t lengthPrefix;         // version 3: frames start with their length
  uint32_t lengthWidth;          // W
  uint32_t frameLength;          // bits
  uint32_t drcCodeFlag;
  uint8_t drcCode;
  uint32_t leadingTrimFlag, trailingTrimFlag;
  uint32_t leadingTrim, trailingTrim;
  uint32_t llValidLength;
  uint32_t sharedLayout;
  uint32_t lastTile;
  uint16_t framesToCome;
  uint32_t dropPending;
  uint32_t startupCountdown;
  int64_t samplesToDrop;

  // Mix matrix.
  uint32_t mixState;             // 0 .. 4
  int32_t mixRow, mixColumn;
  uint32_t mixPresent, mixExplicit, mixPrevPresent;
  int32_t* mixCurrent;           // channels x channels Q30 (owned)
  int32_t* mixPrevious;          // (owned)

  // Channel groups.
  uint32_t groupState;           // 0 .. 9
  int32_t groupsRemaining;
  uint32_t twoPass;
  int32_t groupIndex;
  int32_t angleIndex, signIndex;
  uint32_t assigned[32];

  // Quantiser step and modifiers.
  int32_t stepDirection;         // 0x7FFFFFFF before the first read
  uint32_t stepContinues;
  int32_t modifierWidth;
  int16_t modifierChannel;       // -1 before the width is read

  // Scale factors.
  int16_t sfChannel;             // index into the tile's channel list
  int16_t sfBand;
  uint32_t sfEscape;             // 0, or 3 while an escape is pending
  int16_t sfPosition;            // band position of the run-level deltas
  const WmaHuffTable* sfCodeV12;     // symbol s means a difference s - 60
  const WmaHuffTable* sfCodeV3;
  const WmaHuffTable* sfDeltaCode;   // version-3 run-level deltas
  const int32_t* sfDeltaRuns;        // by symbol - 2
  const int32_t* sfDeltaLevels;
  int32_t sfDeltaCount;              // entries of the two lists
  uint32_t lpcIndex;                 // code index of the LPC reader

  // Subframe header.
  uint32_t subframeHeaderState;      // 0 .. 52, 10 when done
  int16_t subChannel;                // index into the tile's channel list
  uint32_t msStereo;                 // versions 1 and 2, two channels
  uint32_t vectorCountPresent;
  uint32_t payloadPresent;
  uint32_t payloadBits;              // length of the tile payload
  uint32_t payloadLeft;              // bits still to store or skip
  uint8_t* payload;                  // the WmaTilePayload bytes (not owned)
  uint32_t payloadCapacity;          // bytes
  uint32_t bwxMode;                  // band-extension mode 0 .. 3 (payloads are kept in 1 .. 3)
  uint32_t tableClass;               // run-level table class 1 .. 3
  const void* rlSets[6];             // run-level table sets by (class - 1) x 2 + side
  uint32_t noiseCoding;              // versions 1 and 2: noise substitution follows the step
  int32_t (*noiseReader)(WmaDecoder* decoder);  // its syntax (null: none)
  const WmaHuffTable* noisePowerCode;  // symbol s means a power difference s - 18
  uint32_t noisePhase;               // 0 flags, 1 powers
  int16_t noiseChannel;              // channel of the noise reader
  int32_t noiseBand;                 // noise band whose power is next
  // Lossless tile header.
  uint32_t llTile;
  uint32_t llKeepLeft, llKeepRight, llSeekable, llRaw, llLpcOn;
  int16_t llLpcOrder;
  uint32_t llLpcShift, llLpcIntBits, llTileScale, llDeemphCoef;
  uint32_t llFilterSub;              // 0 count, 1 orders, 2 shifts of the channel's filters
  uint32_t llFilterIndex;
  uint32_t llConfigured;
  uint32_t llOptionLpc;
};

struct WmaChannelSyntax {
  uint8_t quantModifier;         // dB
  uint64_t modifierGain;         // packed gain of the modifier
  int32_t sfValid;               // scale factors were read in the frame
  int32_t sfStep;                // 1 .. 4
  int32_t sfSize, sfBandCount;   // size and band count they were coded at
  uint32_t sfHeaderDone;
  int32_t scaleFactors[28];
  int32_t savedScaleFactors[28];
  uint8_t lpcCodes[10];
  uint32_t msStereo;
  uint16_t codedEnd;
  uint32_t vectorGroups;         // 4-coefficient groups the vector decoder reads first
  int32_t rlSet;                 // run-level table set installed for the tile, -1 none
  const void* rlTables;          // that set
};

// Allocates the mix matrices for the core's channel count: 0 or 0x8007000E.
int32_t wma_syn_alloc_state(WmaDecoder* decoder);
void wma_syn_free_state(WmaDecoder* decoder);

#endif  // WMA_SYNTAX_STATE_H
