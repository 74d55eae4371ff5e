#include "ElfFactoryReader.h"

#include <elf.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

#include <new>

namespace dax_engine {
namespace {

// Plug-ins are small; anything bigger is not one.
constexpr size_t kMaxImageSize = 512u * 1024u * 1024u;

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kNativeData = ELFDATA2LSB;
#else
constexpr unsigned char kNativeData = ELFDATA2MSB;
#endif

bool InBounds(size_t size, uint64_t offset, uint64_t length) {
  return offset <= size && length <= size - offset;
}

}  // namespace

VelmoraError ParseExportedFunctions(const unsigned char* image, size_t size, const char* prefix,
                                    std::vector<std::string>* names) {
  if (!image || !names) return DAXERR_INVALID_ARG;
  const size_t prefix_length = prefix ? strlen(prefix) : 0;
  if (size < sizeof(ElfW(Ehdr))) return DAXERR_CORRUPT;
  ElfW(Ehdr) eh;
  memcpy(&eh, image, sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return DAXERR_CORRUPT;
  if (eh.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) return DAXERR_CORRUPT;
  if (eh.e_ident[EI_DATA] != kNativeData) return DAXERR_CORRUPT;
  if (eh.e_type != ET_DYN) return DAXERR_CORRUPT;
  if (eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shnum == 0) return DAXERR_CORRUPT;
  if (!InBounds(size, eh.e_shoff, static_cast<uint64_t>(eh.e_shnum) * sizeof(ElfW(Shdr)))) return DAXERR_CORRUPT;

  auto section = [&](size_t i) {
    ElfW(Shdr) sh;
    memcpy(&sh, image + eh.e_shoff + i * sizeof(ElfW(Shdr)), sizeof sh);
    return sh;
  };
  names->clear();
  bool found_dynsym = false;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    ElfW(Shdr) sym = section(i);
    if (sym.sh_type != SHT_DYNSYM) continue;
    found_dynsym = true;
    if (sym.sh_entsize != sizeof(ElfW(Sym)) || !InBounds(size, sym.sh_offset, sym.sh_size)) return DAXERR_CORRUPT;
    if (sym.sh_link >= eh.e_shnum) return DAXERR_CORRUPT;
    ElfW(Shdr) str = section(sym.sh_link);
    if (str.sh_type != SHT_STRTAB || !InBounds(size, str.sh_offset, str.sh_size)) return DAXERR_CORRUPT;
    const char* strings = reinterpret_cast<const char*>(image + str.sh_offset);
    size_t count = sym.sh_size / sizeof(ElfW(Sym));
    for (size_t s = 0; s < count; ++s) {
      ElfW(Sym) entry;
      memcpy(&entry, image + sym.sh_offset + s * sizeof(ElfW(Sym)), sizeof entry);
      unsigned bind = ELF64_ST_BIND(entry.st_info);
      unsigned type = ELF64_ST_TYPE(entry.st_info);
      if (entry.st_shndx == SHN_UNDEF || type != STT_FUNC) continue;
      if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
      if (ELF64_ST_VISIBILITY(entry.st_other) != STV_DEFAULT) continue;
      if (entry.st_name >= str.sh_size) return DAXERR_CORRUPT;
      const char* name = strings + entry.st_name;
      size_t max = str.sh_size - entry.st_name;
      size_t length = strnlen(name, max);
      if (length == max) return DAXERR_CORRUPT;  // not terminated inside the table
      if (length < prefix_length || (prefix_length && memcmp(name, prefix, prefix_length) != 0)) continue;
      try {
        names->emplace_back(name, length);
      } catch (const std::bad_alloc&) {
        return DAXERR_OUT_OF_MEMORY;
      }
    }
  }
  return found_dynsym ? DAX_OK : DAXERR_CORRUPT;
}

VelmoraError ReadExportedFunctions(const char* path, const char* prefix, std::vector<std::string>* names) {
  if (!path || !names) return DAXERR_INVALID_ARG;
  FILE* f = fopen(path, "rb");
  if (!f) return DAXERR_NOT_FOUND_OBJECT;
  std::vector<unsigned char> image;
  VelmoraError err = DAX_OK;
  if (fseek(f, 0, SEEK_END) != 0) err = DAXERR_NOT_FOUND_OBJECT;
  long size = err ? -1 : ftell(f);
  if (!err && (size < 0 || static_cast<unsigned long>(size) > kMaxImageSize)) err = DAXERR_CORRUPT;
  if (!err) {
    try {
      image.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      err = DAXERR_OUT_OF_MEMORY;
    }
  }
  if (!err && (fseek(f, 0, SEEK_SET) != 0 || fread(image.data(), 1, image.size(), f) != image.size()))
    err = DAXERR_NOT_FOUND_OBJECT;
  fclose(f);
  if (err) return err;
  return ParseExportedFunctions(image.data(), image.size(), prefix, names);
}

}  // namespace dax_engine
