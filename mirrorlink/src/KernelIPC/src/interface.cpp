/*
 * Pairs a reader and a writer for one process id and forwards each call to the matching device.
 * The reader gets a packet that lives as long as it does; the writer gets none, because each write
 * builds its own.
 */
#include <kipc/interface.h>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>

namespace kipc {

namespace {

std::shared_ptr<kipc_msg_pkt_t> MakeReaderPacket() {
  auto* pkt = new kipc_msg_pkt_t();
  pkt->len = KIPC_MAX_PAYLOAD;
  pkt->buf_size = KIPC_MAX_BUFFER;
  // If this allocation fails, data is null and each read returns -5.
  pkt->data = static_cast<char*>(std::calloc(KIPC_MAX_BUFFER, 1));
  // The deleter matches the two allocations: free for the calloc buffer, delete for the packet,
  // and the buffer first because its pointer is in the packet.
  return std::shared_ptr<kipc_msg_pkt_t>(pkt, [](kipc_msg_pkt_t* p) {
    std::free(p->data);
    delete p;
  });
}

}  // namespace

ReadInterface::ReadInterface(unsigned long id) : CommunicationService(id, MakeReaderPacket()) {
  Open(KIPC_RECV_DEVICE, O_RDONLY, 0777);
}

WriteInterface::WriteInterface(unsigned long id) : CommunicationService(id, nullptr) {
  Open(KIPC_SEND_DEVICE, O_WRONLY, 0777);
}

Interface::Interface(unsigned long id)
    : m_read_obj(std::make_shared<ReadInterface>(id)), m_write_obj(std::make_shared<WriteInterface>(id)) {}

Interface::~Interface() {
  m_write_obj.reset();
  m_read_obj.reset();
}

int Interface::recv_pkt(unsigned long& src, unsigned int& len, char** data) const {
  if (!m_read_obj) {
    std::fprintf(stderr, "[%s][%s]m_read_obj is nullptr\n", "qvn-kipc", "recv_pkt");
    return -3;
  }
  return m_read_obj->read(src, len, data);
}

int Interface::send_pkt(unsigned long dst, unsigned int len, char* data) const {
  if (!m_write_obj) {
    std::fprintf(stderr, "[%s][%s]m_write_obj is nullptr\n", "qvn-kipc", "send_pkt");
    return -3;
  }
  return m_write_obj->write(dst, len, data);
}

}  // namespace kipc
