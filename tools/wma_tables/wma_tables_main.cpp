// wma_tables: writes synthetic WMA code tables in the table file format, and
// checks a table file with the plug-in's own loader.
//
//   wma_tables write --seed N [-o FILE]   (standard output without -o)
//   wma_tables check FILE                 (each fault on a line; exit 1 on any)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wma_result.h"
#include "wma_tables.h"
#include "wma_tables_synth.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: wma_tables write --seed N [-o FILE]\n       wma_tables check FILE\n");
  return 2;
}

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
  if (!seedText) return Usage();
  char* end = nullptr;
  errno = 0;
  unsigned long long seed = std::strtoull(seedText, &end, 0);
  if (errno != 0 || end == seedText || *end != '\0' || seedText[0] == '-') {
    std::fprintf(stderr, "wma_tables: seed \"%s\" is not an unsigned number\n", seedText);
    return 2;
  }
  std::vector<uint8_t> bytes = wma_tables_synth::WriteFile(seed);
  FILE* out = output ? std::fopen(output, "wb") : stdout;
  if (!out) {
    std::perror(output);
    return 1;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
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
    std::printf("refused: 0x%08X\n", static_cast<unsigned>(result));
    return 1;
  }
  std::printf("ok: %u tables\n", registry->count);
  wma_tables_free(registry);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  if (std::strcmp(argv[1], "write") == 0) return Write(argc, argv);
  if (std::strcmp(argv[1], "check") == 0) return Check(argc, argv);
  return Usage();
}
