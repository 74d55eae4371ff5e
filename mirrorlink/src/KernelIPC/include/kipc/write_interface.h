// The sending device of one process: "/dev/css".
#pragma once

#include <kipc/communication_service.h>

namespace kipc {

class WriteInterface : public CommunicationService {
 public:
  explicit WriteInterface(unsigned long id);
};

}  // namespace kipc
