// A port whose audio channel is one end of a socket pair, for the programs
// that feed the audio channel bytes of their own (the fuzz target, the
// differential probe); it has no control channel.
#pragma once

#include "DaxTransport.h"

class SocketPairPort : public DaxTransport {
 public:
  /// `fd` becomes the channel's; the channel closes it.
  explicit SocketPairPort(int fd) : m_fd(fd) {}
  VelmoraError Send(const uint8_t*, size_t, size_t*) override { return DAXERR_NOT_CONNECTED; }
  VelmoraError Recv(DaxArray<uint8_t>&) override { return DAXERR_NOT_CONNECTED; }
  VelmoraError Abort() override { return DAX_OK; }
  VelmoraError GetParam(CTLI_PARAM, ctli_params*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError OpenAudio(int* fd) override {
    *fd = m_fd;
    return DAX_OK;
  }

 private:
  int m_fd;
};
