// A process's endpoint on the kernel IPC driver: its reader and its writer,
// both for the same process id.
#pragma once

#include <memory>

#include <kipc/read_interface.h>
#include <kipc/write_interface.h>

namespace kipc {

class Interface {
 public:
  // Opens the reader, then the writer.
  explicit Interface(unsigned long id);
  // Releases the writer, then the reader.
  virtual ~Interface();

  // The reader's read; -3 without a reader. One thread reads an endpoint.
  int recv_pkt(unsigned long& src, unsigned int& len, char** data) const;
  // The writer's write; -3 without a writer. Any thread may send.
  int send_pkt(unsigned long dst, unsigned int len, char* data) const;

 private:
  std::shared_ptr<ReadInterface> m_read_obj;
  std::shared_ptr<WriteInterface> m_write_obj;
};

}  // namespace kipc
