// wma_tables: writes synthetic WMA code tables in the table file format, and
// checks a table file with the plug-in's own loader.
//
//   wma_tables write --seed N [-o FILE]   (standard output without -o)
//   wma_tables check FILE                 (each fault on a line; exit 1 on any)
//   wma_tables stream --table-seed N [options] -o FILE.wav [-d FILE.json]
//                                          (a version-3 stream coded with the
//                                           tables of that seed, and what it codes)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wma_result.h"
#include "wma_tables.h"
#include "wma_stream_writer.h"
#include "wma_tables_synth.h"

namespace {

// Returns the exit status as well as printing, so callers can write "return Usage()". Status 2
// means the command line was wrong; status 1 is kept for work that was attempted and failed.
int Usage() {
  std::fprintf(stderr,
               "usage: wma_tables write --seed N [-o FILE]\n"
               "       wma_tables check FILE\n"
               "       wma_tables stream --table-seed N [--seed N] [--channels 1..6] [--bits 16|24]\n"
               "                         [--rate HZ] [--sizes 0..4] [--per-channel-layout]\n"
               "                         [--groups identity|midside|rotation|default|mixed]\n"
               "                         [--frames N] [--block-align BYTES] [--bytes-per-second N]\n"
               "                         -o FILE.wav [-d FILE.json]\n");
  return 2;
}

// Base 0 lets the prefix choose the notation: "16", "0x10" and "020" all give 16. The text must be
// consumed to its end, and *out is left untouched on failure.
bool ParseNumber(const char* text, unsigned long long low, unsigned long long high, unsigned long long* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 0);
  // strtoull accepts a minus sign and wraps, so "-1" would arrive as the largest unsigned value;
  // hence the test of the first character. errno reports overflow, and end == text means there
  // were no digits.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v < low || v > high) return false;
  *out = v;
  return true;
}

bool WriteBytes(const char* path, const void* data, size_t size) {
  FILE* out = std::fopen(path, "wb");
  if (!out) {
    std::perror(path);
    return false;
  }
  bool ok = std::fwrite(data, 1, size, out) == size;
  // fclose flushes what is still buffered, so a full disk may show only here. It stands left of &&
  // so that the file is closed even after a short write.
  ok = std::fclose(out) == 0 && ok;
  return ok;
}

int Stream(int argc, char** argv) {
  // Indexed by channel count, with entry 0 as filler. Each mask has as many bits set as there are
  // channels: 0x33 has four, 0x37 five.
  static const uint32_t kMasks[7] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F};
  wma_stream_writer::Spec spec;
  const char* output = nullptr;
  const char* description = nullptr;
  bool tableSeed = false;
  uint32_t bytesPerSecond = 0;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    unsigned long long v = 0;
    bool hasValue = i + 1 < argc;
    // The one option without a value, so it is tested before hasValue; every branch below may then
    // read argv[i + 1].
    if (a == "--per-channel-layout") {
      spec.sharedLayout = false;
    } else if (!hasValue) {
      return Usage();
    } else if (a == "-o") {
      output = argv[++i];
    } else if (a == "-d") {
      description = argv[++i];
    } else if (a == "--groups") {
      std::string g = argv[++i];
      using G = wma_stream_writer::Groups;
      if (g == "identity") spec.groups = G::kIdentity;
      else if (g == "midside") spec.groups = G::kMidSide;
      else if (g == "rotation") spec.groups = G::kRotation;
      else if (g == "default") spec.groups = G::kDefault;
      else if (g == "mixed") spec.groups = G::kMixed;
      else return Usage();
    } else if (!ParseNumber(argv[i + 1], 0, ~0ull, &v)) {
      std::fprintf(stderr, "wma_tables: %s \"%s\" is not a number in range\n", a.c_str(), argv[i + 1]);
      return 2;
    } else {
      // The value is parsed over the full 64-bit range first, and each branch applies its own
      // limits. A name that matches no branch ends in the same final message as a value outside
      // its limits.
      ++i;
      if (a == "--table-seed") {
        spec.tableSeed = v;
        tableSeed = true;
      } else if (a == "--seed") {
        spec.seed = v;
      } else if (a == "--channels" && v >= 1 && v <= 6) {
        spec.channels = static_cast<uint16_t>(v);
        spec.channelMask = kMasks[v];
      } else if (a == "--bits" && (v == 16 || v == 24)) {
        spec.bitsPerSample = static_cast<uint16_t>(v);
      } else if (a == "--rate" && v >= 8000 && v <= 96000) {
        spec.sampleRate = static_cast<uint32_t>(v);
      } else if (a == "--sizes" && v <= 4) {
        spec.sizesLog2 = static_cast<uint32_t>(v);
      } else if (a == "--frames" && v >= 1 && v <= 10000) {
        spec.frames = static_cast<uint32_t>(v);
      } else if (a == "--block-align" && v >= 64 && v <= 65535) {
        spec.blockAlign = static_cast<uint16_t>(v);
      } else if (a == "--bytes-per-second" && v >= 1000 && v <= 10000000) {
        // Held outside spec so that zero can mean "not given"; the accepted minimum is 1000, so no
        // real value collides with it.
        bytesPerSecond = static_cast<uint32_t>(v);
      } else {
        std::fprintf(stderr, "wma_tables: %s %llu is out of range\n", a.c_str(), v);
        return 2;
      }
    }
  }
  // Spec has a default table seed, but the caller must still name one, because the stream can only
  // be decoded with the tables of that same seed.
  if (!output || !tableSeed) return Usage();
  // Computed after the loop, so the order of the options does not matter. The default is 8000
  // bytes per second for each channel and sample byte: stereo at 16 bits gives 8000 * 2 * 2 =
  // 32000.
  spec.bytesPerSecond = bytesPerSecond ? bytesPerSecond : 8000u * spec.channels * (spec.bitsPerSample / 8u);
  wma_stream_writer::Written written;
  std::string error;
  if (!wma_stream_writer::Write(spec, &written, &error)) {
    std::fprintf(stderr, "wma_tables: %s\n", error.c_str());
    return 1;
  }
  // The stream goes out first; if the description then fails, the WAV file stays on disk and the
  // status is 1.
  if (!WriteBytes(output, written.wav.data(), written.wav.size())) return 1;
  if (description && !WriteBytes(description, written.description.data(), written.description.size())) return 1;
  std::printf("%u packets of %u bytes, frame size %u\n", written.packetCount, spec.blockAlign, written.frameSize);
  return 0;
}

// Callback that Check hands to the loader. Faults go to standard output, the same stream as the
// final "ok" or "refused" line.
void PrintFault(void*, const char* table, const char* fault) { std::printf("%s: %s\n", table, fault); }

int Write(int argc, char** argv) {
  const char* seedText = nullptr;
  const char* output = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seedText = argv[++i];
    } else if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      output = argv[++i];
    } else {
      return Usage();
    }
  }
  // The seed is kept as text until here, so a missing seed is told apart from a seed of 0, which
  // is valid.
  if (!seedText) return Usage();
  char* end = nullptr;
  errno = 0;
  unsigned long long seed = std::strtoull(seedText, &end, 0);
  if (errno != 0 || end == seedText || *end != '\0' || seedText[0] == '-') {
    std::fprintf(stderr, "wma_tables: seed \"%s\" is not an unsigned number\n", seedText);
    return 2;
  }
  // The whole file is built in memory before the output is opened, so a rejected seed never
  // truncates an existing file.
  std::vector<uint8_t> bytes = wma_tables_synth::WriteFile(seed);
  FILE* out = output ? std::fopen(output, "wb") : stdout;
  if (!out) {
    std::perror(output);
    return 1;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // Only a file opened here is closed; standard output is not ours to close.
  if (output) ok = std::fclose(out) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "wma_tables: writing failed\n");
    return 1;
  }
  return 0;
}

int Check(int argc, char** argv) {
  if (argc != 3) return Usage();
  WmaTableRegistry* registry = nullptr;
  int32_t result = wma_tables_load(argv[2], &registry, PrintFault, nullptr);
  if (result != WMA_OK) {
    // The cast prints a negative result as its eight-digit bit pattern.
    std::printf("refused: 0x%08X\n", static_cast<unsigned>(result));
    return 1;
  }
  // The count is read before the registry is released; after a successful load, freeing it is up
  // to this function.
  std::printf("ok: %u tables\n", registry->count);
  wma_tables_free(registry);
  return 0;
}

}  // namespace

// Subcommands receive the full argument list, which is why their own parsing starts at index 2.
int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  if (std::strcmp(argv[1], "write") == 0) return Write(argc, argv);
  if (std::strcmp(argv[1], "check") == 0) return Check(argc, argv);
  if (std::strcmp(argv[1], "stream") == 0) return Stream(argc, argv);
  return Usage();
}
