// Fuzz target of the answer parsing: any text as a REST answer's body is
// judged by IsRestResponseStatusOk (which may throw the JSON library's
// exception, as the request cycle expects) and read as the answer of
// UpdateStatus and UpdateConnectionStatus without throwing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <zunder/qd_log.h>

#include "audio_mgmt/audio_mgmt.h"
#include "audio_mgmt/hox/peer_rest_client.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CefRefPtr<audio_mgmt::AudioMGMT> client = [] {
    // Every unusable answer logs a line: the records are still built, only
    // not written.
    qd_log_set_threshold(1000);
    return CefRefPtr<audio_mgmt::AudioMGMT>(new audio_mgmt::AudioMGMT);
  }();
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    hox::RestClient::IsRestResponseStatusOk(body);
  } catch (const std::exception&) {
    // The request cycle catches these and reports an empty result.
  }
  const int32_t status = client->ApplyStatusAnswer(body);
  const int32_t connection = client->ApplyConnectionAnswer(body);
  if ((status != 0 && status != -1) || (connection != 0 && connection != -1)) std::abort();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = "{}[]\",:0123456789 \\u\x01\xffokdatsn";
  corpus.rounds = 20000;
  return corpus;
}
