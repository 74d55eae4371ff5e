// The receiving device of one process: "/dev/csr" with a 27136-byte buffer.
#pragma once

#include <kipc/communication_service.h>

namespace kipc {

class ReadInterface : public CommunicationService {
 public:
  explicit ReadInterface(unsigned long id);
};

}  // namespace kipc
