#ifndef DAX_ELF_FACTORY_READER_H
#define DAX_ELF_FACTORY_READER_H

#include <string>
#include <vector>

#include "DaxTypes.h"

namespace dax_engine {

/// Lists the defined, exported functions of the shared object at path whose
/// names begin with prefix, in the order of its dynamic symbol table. The
/// file is outside input: every offset and count is checked against its
/// size. 0, 38 when the file is not an ELF shared object of this machine or
/// is damaged, 52 when it cannot be read, 12 when memory runs out.
VelmoraError ReadExportedFunctions(const char* path, const char* prefix, std::vector<std::string>* names);

/// As ReadExportedFunctions, on an image already in memory.
VelmoraError ParseExportedFunctions(const unsigned char* image, size_t size, const char* prefix,
                                    std::vector<std::string>* names);

}  // namespace dax_engine

#endif  // DAX_ELF_FACTORY_READER_H
