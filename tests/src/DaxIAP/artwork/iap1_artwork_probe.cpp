// The iAP1 artwork encoder on a file: iap1_artwork_probe <artwork> <png>
// reads the artwork as a device sends it and writes the PNG; the exit
// status is the encoder's result.
#include <stdio.h>

#include <vector>

#include "DaxIAP1Artwork.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <artwork> <png>\n", argv[0]);
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (!in) return 2;
  std::vector<uint8_t> bytes;
  int c;
  while ((c = fgetc(in)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  fclose(in);
  DaxArray<uint8_t> artwork;
  if (!bytes.empty()) artwork.append(bytes.data(), static_cast<uint32_t>(bytes.size()));
  VelmoraError err = IAP1EncodeArtwork(nullptr, &artwork);
  if (err) return static_cast<int>(err);
  FILE* out = fopen(argv[2], "wb");
  if (!out || fwrite(artwork.data(), 1, artwork.length(), out) != artwork.length()) return 2;
  return fclose(out) == 0 ? 0 : 2;
}
