/*
 * Exchanges packets with the kernel IPC driver over one device file per object: Open gets the
 * descriptor, read and write both pass a packet to the same ioctl, and the destructor closes the
 * device. Reading reuses one packet held by the object, so received bytes last only until the next
 * read. Writing builds its own packet and buffer on each call, so concurrent senders share no
 * buffer.
 */
#include <kipc/communication_service.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kipc {

namespace {
constexpr const char* kCommunicationTag = "qvn-kipc";
constexpr unsigned int kBufferStep = 512;
}  // namespace

CommunicationService::CommunicationService(unsigned long id, const std::shared_ptr<kipc_msg_pkt_t>& pkt)
    : m_id(id), m_channel(channel_of(id)), m_pkt(pkt) {}

CommunicationService::CommunicationService(const std::shared_ptr<kipc_msg_pkt_t>& pkt) : m_pkt(pkt) {}

CommunicationService::~CommunicationService() {
  if (m_fd != -1) kipc_dev_close(m_fd);
}

// Position of the highest set bit: 8 and 10 both give 3, while 0 and 1 give 0.
unsigned long CommunicationService::channel_of(unsigned long id) {
  unsigned long channel = 0;
  while (id > 1) {
    id >>= 1;
    ++channel;
  }
  return channel;
}

void CommunicationService::set_lengths(kipc_msg_pkt_t& pkt, unsigned int len) {
  if (len > KIPC_MAX_PAYLOAD) {
    std::fprintf(stdout, "[%s]size overflow len : %u\n", "set_lengths", len);
    std::fflush(stdout);
    pkt.len = KIPC_MAX_PAYLOAD;
    pkt.buf_size = KIPC_MAX_BUFFER;
    return;
  }
  pkt.len = len;
  // Rounds up to a multiple of 512 and leaves at least one zero byte after the data: 0 and 511
  // give 512, 512 gives 1024.
  pkt.buf_size = (len + 1 + kBufferStep - 1) / kBufferStep * kBufferStep;
}

void CommunicationService::Open(const std::string& path, int flags, int mode) {
  m_fd = kipc_dev_open(path.c_str(), flags, mode);
  // A failed open does not stop construction; the descriptor stays negative and later calls return
  // what the ioctl reports for it.
  if (m_fd < 0) {
    std::fprintf(stderr, "[%s][%s] %s open failed in pid : 0x%lx # %s \n", kCommunicationTag, "Open", path.c_str(), m_id,
                 std::strerror(errno));
  }
}

int CommunicationService::read(unsigned long& src, unsigned int& len, char** data) {
  if (!m_pkt || m_pkt->data == nullptr) {
    ++m_read_fail;  // wraps at 256: one line per 256 failures
    if (m_read_fail == 255) {
      std::fprintf(stderr, "[%s][%s]%s in pid : 0x%lx\n", kCommunicationTag, "read", "read buff is null", m_id);
    }
    return -5;
  }
  m_pkt->src = m_channel;
  // Clears what a longer earlier message may have left behind.
  std::memset(m_pkt->data, 0, KIPC_MAX_PAYLOAD);
  int result = kipc_dev_ioctl(m_fd, KIPC_IOCTL_PACKET, m_pkt.get());
  if (result < 0) return result;
  src = m_pkt->src;
  len = m_pkt->len;
  *data = m_pkt->data;
  return result;
}

int CommunicationService::write(unsigned long dst, unsigned int len, char* data) const {
  if (data == nullptr) return -3;
  kipc_msg_pkt_t pkt = {};
  pkt.src = m_id;
  pkt.dst = dst;
  pkt.reserved = 0;
  set_lengths(pkt, len);
  std::vector<char> buffer(pkt.buf_size, 0);
  std::memcpy(buffer.data(), data, pkt.len);
  pkt.data = buffer.data();
  return kipc_dev_ioctl(m_fd, KIPC_IOCTL_PACKET, &pkt);
}

}  // namespace kipc
