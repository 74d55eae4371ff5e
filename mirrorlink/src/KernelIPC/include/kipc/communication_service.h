// One device of the kernel IPC driver, opened for one process id: the reader
// ("/dev/csr", one packet and buffer reused for every receive) or the writer
// ("/dev/css", a packet and buffer per send). Diagnostics go to the standard
// streams with the tag "qvn-kipc".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <kipc/kipc_driver.h>

namespace kipc {

class CommunicationService {
 public:
  // Stores the id and its channel number; the device is opened by the
  // derived constructor.
  CommunicationService(unsigned long id, const std::shared_ptr<kipc_msg_pkt_t>& pkt);
  // Id and channel number 0.
  explicit CommunicationService(const std::shared_ptr<kipc_msg_pkt_t>& pkt);
  // Closes the device; the last holder of a reader's packet frees its buffer.
  virtual ~CommunicationService();

  CommunicationService(const CommunicationService&) = delete;
  CommunicationService& operator=(const CommunicationService&) = delete;

  // Opens the device; the descriptor is kept whatever the result (-1 on
  // failure, with a line on standard error).
  void Open(const std::string& path, int flags, int mode);

  // Takes one packet addressed to this process, blocking in the driver until
  // one is there. 0: `src`, `len` and `data` hold the sender, the length and
  // the reader's buffer (valid until the next read); negative: the driver's
  // error, outputs untouched; -5 without a packet.
  int read(unsigned long& src, unsigned int& len, char** data);

  // Sends `len` bytes of `data` to the ids in `dst` (cut to 26624 bytes with a
  // line on standard output). The driver's result: 0 sent, negative refused
  // or failed; -3 for null data. Safe from several threads at once.
  int write(unsigned long dst, unsigned int len, char* data) const;

  unsigned long id() const { return m_id; }
  unsigned long channel() const { return m_channel; }
  int fd() const { return m_fd; }

  // The index of the highest set bit of `id` (0 for 0).
  static unsigned long channel_of(unsigned long id);
  // Sets the packet's length and buffer size for a payload of `len` bytes:
  // the length plus one rounded up to a multiple of 512, at most 27136, the
  // length cut to 26624 with a line on standard output.
  static void set_lengths(kipc_msg_pkt_t& pkt, unsigned int len);

 protected:
  unsigned long m_id = 0;
  unsigned long m_channel = 0;
  uint8_t m_read_fail = 0;
  int m_fd = -1;
  std::shared_ptr<kipc_msg_pkt_t> m_pkt;
};

}  // namespace kipc
