// yom_menu: plays the head unit's engineering menu for MirrorLink.
//
//   yom_menu ro                 prints the nine words of "shm_mirror_link_ro"
//   yom_menu ro 2=1 6=2         sets words 2 and 6 (the others as they are),
//                               writes the segment and notifies its subscribers
//   yom_menu rw                 prints "shm_mirror_link_rw": DAP status, certificate type
//   yom_menu rw dap=1 cert=1    sets them the same way
//
// Prints the segment after the change as one line ("ro w0 ... w8" or
// "rw dap cert"); exits 1 when the segment cannot be read or written.
// HEADUNIT_FS_ROOT and KIPC_BROKER_SOCKET are honoured as by the service.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <shm/ssm_interface.h>

namespace {

int Usage(FILE* out = stderr) {
  std::fprintf(out, "usage: yom_menu ro [WORD=VALUE ...] | yom_menu rw [dap=N] [cert=N] | yom_menu --help\n");
  return 2;
}

bool ParseAssignment(const char* text, std::string& key, uint32_t& value) {
  const char* equals = std::strchr(text, '=');
  if (equals == nullptr || equals == text || equals[1] == '\0') return false;
  key.assign(text, equals);
  char* end = nullptr;
  unsigned long parsed = std::strtoul(equals + 1, &end, 0);
  if (*end != '\0' || parsed > 0xFFFFFFFFUL) return false;
  value = static_cast<uint32_t>(parsed);
  return true;
}

int Ro(int argc, char** argv) {
  uint32_t words[9] = {};
  int read = ssmInterface::read_ssm(ssmID::SHM_MIRROR_LINK_RO, reinterpret_cast<char*>(words));
  if (read < 0 && argc == 0) {
    std::fprintf(stderr, "yom_menu: shm_mirror_link_ro cannot be read (%d)\n", read);
    return 1;
  }
  for (int i = 0; i < argc; ++i) {
    std::string key;
    uint32_t value = 0;
    if (!ParseAssignment(argv[i], key, value)) return Usage();
    char* end = nullptr;
    long word = std::strtol(key.c_str(), &end, 10);
    if (*end != '\0' || word < 0 || word > 8) return Usage();
    words[word] = value;
  }
  if (argc > 0) {
    int written = ssmInterface::write_ssm(ssmID::SHM_MIRROR_LINK_RO, reinterpret_cast<char*>(words), sizeof words);
    if (written < 0) {
      std::fprintf(stderr, "yom_menu: shm_mirror_link_ro cannot be written (%d)\n", written);
      return 1;
    }
  }
  std::printf("ro");
  for (uint32_t word : words) std::printf(" %u", word);
  std::printf("\n");
  return 0;
}

int Rw(int argc, char** argv) {
  char bytes[5] = {};
  int read = ssmInterface::read_ssm(ssmID::SHM_MIRROR_LINK_RW, bytes);
  if (read < 0 && argc == 0) {
    std::fprintf(stderr, "yom_menu: shm_mirror_link_rw cannot be read (%d)\n", read);
    return 1;
  }
  for (int i = 0; i < argc; ++i) {
    std::string key;
    uint32_t value = 0;
    if (!ParseAssignment(argv[i], key, value)) return Usage();
    if (key == "dap" && value <= 0xFF) {
      bytes[0] = static_cast<char>(value);
    } else if (key == "cert") {
      std::memcpy(bytes + 1, &value, sizeof value);
    } else {
      return Usage();
    }
  }
  if (argc > 0) {
    int written = ssmInterface::write_ssm(ssmID::SHM_MIRROR_LINK_RW, bytes, sizeof bytes);
    if (written < 0) {
      std::fprintf(stderr, "yom_menu: shm_mirror_link_rw cannot be written (%d)\n", written);
      return 1;
    }
  }
  uint32_t cert = 0;
  std::memcpy(&cert, bytes + 1, sizeof cert);
  std::printf("rw %u %u\n", static_cast<unsigned char>(bytes[0]), cert);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --help anywhere: the usage on standard output and nothing started.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) return Usage(stdout), 0;
  }
  if (argc < 2) return Usage();
  std::string segment = argv[1];
  if (segment == "ro") return Ro(argc - 2, argv + 2);
  if (segment == "rw") return Rw(argc - 2, argv + 2);
  return Usage();
}
