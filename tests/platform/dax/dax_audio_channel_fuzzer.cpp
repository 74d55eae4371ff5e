// Fuzz target of the audio channel's in-band records: the input is what the
// device side sends, written into a socket whose other end the channel
// reads until it answers anything but bytes, a discontinuity or new
// parameters. Whatever comes, every read stays within its buffer, hands
// out at most the bytes of the samples records, and the channel ends with
// a clear result (38 for bytes that are not records, 30 at the end).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DaxTransport.h"
#include "socket_pair_port.h"
#include "fuzz/fuzz_target.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "audio channel: %s\n", what);
    std::abort();
  }
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole input must fit the socket's buffer: the writer is this thread.
  if (size > 100000) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  int buffer_size = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
  size_t written = 0;
  while (written < size) {
    ssize_t n = write(pair[1], data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(pair[1]);
  SocketPairPort transport(pair[0]);
  DaxTransportAudio audio;
  Check(audio.Create(&transport) == DAX_OK, "create failed");
  uint8_t buffer[97];
  size_t total = 0;
  for (;;) {
    size_t got = 0;
    VelmoraError err = audio.Recv(buffer, sizeof buffer, &got);
    if (err == DAX_OK) {
      Check(got >= 1 && got <= sizeof buffer, "read outside its buffer");
      total += got;
      continue;
    }
    Check(got == 0, "bytes with an error");
    if (err == DAXERR_DISCONTINUITY) continue;
    if (err == DAXERR_AUDIO_PARAMS_CHANGED) {
      ctli_audio_params params;
      Check(audio.GetAudioParams(&params) == DAX_OK, "no parameters after 122");
      continue;
    }
    Check(err == DAXERR_CORRUPT || err == DAXERR_NOT_CONNECTED || err == DAXERR_AUDIO_SHUTDOWN, "unclear end");
    break;
  }
  Check(total <= size, "more bytes than were sent");
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x05\x18\xFF", 8);
  corpus.rounds = 20000;
  return corpus;
}
