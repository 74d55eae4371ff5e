// Fuzz target of the metadata serializer and the hash text: any bytes are
// refused with 38 or read into a container that serializes back to the
// same bytes; any text is a hash that writes back equal, or 38; any text
// is refused with 38 or read as metadata text whose own text reads back
// to the same container.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DaxMetadata.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dax::metadata::Container container;
  VelmoraError err = dax::trackstorage::serializer::deserialize(data, size, &container);
  if (err == DAX_OK) {
    DaxArray<uint8_t> again;
    if (dax::trackstorage::serializer::serialize(container, &again) != DAX_OK || again.length() != size ||
        (size && memcmp(again.data(), data, size) != 0)) {
      std::fprintf(stderr, "a container does not serialize back\n");
      std::abort();
    }
  } else if (err != DAXERR_CORRUPT) {
    std::abort();
  }
  dax::metadata::Container from_text;
  err = dax::trackstorage::serializer::deserialize(reinterpret_cast<const char*>(data), size, &from_text);
  if (err == DAX_OK) {
    DaxString text;
    dax::metadata::Container again;
    if (dax::trackstorage::serializer::serialize(from_text, &text) != DAX_OK ||
        dax::trackstorage::serializer::deserialize(text.c_str(), text.length(), &again) != DAX_OK ||
        !(again == from_text)) {
      std::fprintf(stderr, "metadata text does not read back\n");
      std::abort();
    }
  } else if (err != DAXERR_CORRUPT) {
    std::abort();
  }
  dax::metadata::Hash hash;
  err = dax::metadata::Hash::from_string(reinterpret_cast<const char*>(data), size, &hash);
  if (err == DAX_OK) {
    DaxString text;
    dax::metadata::Hash back;
    if (hash.to_string(&text) != DAX_OK || dax::metadata::Hash::from_string(text.c_str(), text.length(), &back) ||
        !(back == hash))
      std::abort();
  } else if (err != DAXERR_CORRUPT) {
    std::abort();
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("DXM1\x00\x01\x02\xff" "abcdef0123456789" "=&%", 27);
  corpus.rounds = 20000;
  return corpus;
}
