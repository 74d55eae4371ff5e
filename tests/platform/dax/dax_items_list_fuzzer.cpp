// Fuzz target of the encoded item lists: the input describes items ("key"
// and "value" lines alternating, an empty line starts the next item); they
// are written with FormatUPnPEncodedItemsList, unescaped once as a client
// does, and read back with ParseUPnPEncodedItemsList: the same items come
// back, or the writer refused a key that is no XML name.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DaxCloudCommon.h"
#include "DaxXmlDocument.h"
#include "fuzz/fuzz_target.h"

namespace {

void FailItemsCheck(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void CheckItemsRoundTrip(const std::string& input) {
  DaxCloudCommon::ItemList items;
  DaxCloudCommon::ItemMap* item = items.AppendNew();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= input.size()) {
    size_t eol = input.find('\n', start);
    if (eol == std::string::npos) eol = input.size();
    lines.push_back(input.substr(start, eol - start));
    start = eol + 1;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) {
      item = items.AppendNew();
      continue;
    }
    std::string value = i + 1 < lines.size() ? lines[++i] : "";
    // Texts with a NUL or bytes XML cannot carry are outside what the
    // cache writes into a list.
    for (char c : lines[i] + value)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return;
    if (item->Get(lines[i].c_str())) continue;
    if (item->Set(lines[i].c_str(), value.c_str()) != DAX_OK) return;
  }
  DaxString text;
  VelmoraError err = DaxCloudCommon::FormatUPnPEncodedItemsList(&text, items, "Item");
  if (err == DAXERR_INVALID_ARG) return;
  if (err != DAX_OK) FailItemsCheck("writer failed");
  std::string wrapped = std::string("<Response>") + text.c_str() + "</Response>";
  DaxXmlDocument doc;
  if (doc.Parse(wrapped.data(), static_cast<uint32_t>(wrapped.size())) != DAX_OK) {
    if (wrapped.size() > DaxXmlDocument::kMaxBytes) return;
    FailItemsCheck("the written text does not sit in an element");
  }
  std::string list = doc.Root()->Text();
  DaxCloudCommon::ItemList back;
  if (DaxCloudCommon::ParseUPnPEncodedItemsList(list.data(), static_cast<uint32_t>(list.size()), &back) != DAX_OK)
    FailItemsCheck("the list does not read back");
  if (back.Count() != items.Count()) FailItemsCheck("item count differs");
  for (uint32_t i = 0; i < items.Count(); ++i) {
    if (back.At(i)->Count() != items.At(i)->Count()) FailItemsCheck("key count differs");
    for (uint32_t k = 0; k < items.At(i)->Count(); ++k) {
      const char* value = back.At(i)->Get(items.At(i)->KeyAt(k));
      if (!value || std::string(value) != items.At(i)->ValueAt(k)) FailItemsCheck("a value differs");
    }
  }
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckItemsRoundTrip)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "<>&\"';#\nxA_1.- ";
  corpus.rounds = 20000;
  return corpus;
}
