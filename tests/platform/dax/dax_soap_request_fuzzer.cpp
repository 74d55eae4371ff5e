// Fuzz target of the SOAP action reader (and the XML reader under it): the
// first line is the SOAPACTION header, the rest the request body. Any input
// is read into an action with text arguments or answered with a UPnP error
// code, never anything else.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DaxSoapReader.h"
#include "fuzz/fuzz_target.h"

namespace {

void CheckSoapRequest(const std::string& input) {
  size_t eol = input.find('\n');
  std::string header = eol == std::string::npos ? input : input.substr(0, eol);
  std::string body = eol == std::string::npos ? std::string() : input.substr(eol + 1);
  IDaxPool* arguments = nullptr;
  if (DaxCreatePool(&arguments) != DAX_OK) return;
  DaxSoapRequest request;
  int code = DaxSoapReadRequest(body.data(), static_cast<uint32_t>(body.size()), header.c_str(), &request, arguments);
  if (code != 0 && code != 401 && code != 402 && code != 501) {
    std::fprintf(stderr, "unexpected UPnP error %d\n", code);
    std::abort();
  }
  if (code == 0 && (request.action.empty() || request.service_type.empty())) {
    std::fprintf(stderr, "an action without name or service was accepted\n");
    std::abort();
  }
  uint32_t count = 0;
  arguments->GetItemCount(&count);
  for (uint32_t i = 1; code == 0 && i <= count; ++i) {
    DaxString name, value;
    uint32_t stamp = 0, index = 0, type = 0;
    if (arguments->GetItem(i, &name, &stamp, &index, &type) != DAX_OK || type != DAX_POOL_STRING) {
      std::fprintf(stderr, "argument %u is not a text\n", i);
      std::abort();
    }
  }
  arguments->Release();
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckSoapRequest)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "<>/:=\"'&;#!?[]x \n";
  corpus.rounds = 20000;
  return corpus;
}
