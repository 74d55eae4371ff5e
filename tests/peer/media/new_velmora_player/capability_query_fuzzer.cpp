// Fuzz target of the capability queries: any MIME type and codec strings,
// any limits, give an answer and write only the diagnostic text.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "include/media/peer_media_player.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Five limits from the first bytes, then MIME type and codecs split at ','.
  unsigned int limits[5] = {0, 0, 0, 0, 0};
  const size_t limit_bytes = size < sizeof limits ? size : sizeof limits;
  std::memcpy(limits, data, limit_bytes);
  const std::string rest(reinterpret_cast<const char*>(data) + limit_bytes, size - limit_bytes);
  std::vector<std::string> parts;
  size_t begin = 0;
  for (;;) {
    const size_t comma = rest.find(',', begin);
    parts.push_back(rest.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  const std::string mime = parts.front();
  const std::vector<std::string> codecs(parts.begin() + 1, parts.end());

  // The query writes its diagnostic text to standard error, a line per
  // input; only that call writes into /dev/null, so that the fuzzer's
  // statistics and a sanitizer's report elsewhere still reach the log.
  static const int kCapabilityQueryNull = open("/dev/null", O_WRONLY);
  static const int kCapabilityQueryStderr = dup(STDERR_FILENO);
  std::fflush(stderr);
  dup2(kCapabilityQueryNull, STDERR_FILENO);
  peer::media::ParserType parser = peer::media::kParserDefault;
  bool audio = false, video = false;
  const bool source = peer::media::MediaIsSupportedMediaSourceTypePeer(
      mime, codecs, limits[0], limits[1], limits[2], limits[3], limits[4], mime, &parser, &audio,
      &video);
  std::fflush(stderr);
  dup2(kCapabilityQueryStderr, STDERR_FILENO);
  if (source && audio && video) std::abort();
  if (source && parser != peer::media::kParserWebM && parser != peer::media::kParserMp4 &&
      parser != peer::media::kParserDefault) {
    std::abort();
  }
  const bool format = peer::media::MediaIsSupportedMediaFormatPeer(mime, codecs);
  if (format && mime.compare(0, 6, "video/") == 0) std::abort();
  if (!peer::media::MediaIsSupportedMediaMimeTypePeer(mime)) std::abort();
  if (peer::media::MediaIsSupportedEncryptedMediaFormatPeer(mime, codecs)) std::abort();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = std::string("/,-.0123456789aeouvwmp\0\xff", 25);
  corpus.rounds = 20000;
  return corpus;
}
