#ifndef DAX_IAP_TEST_IAP1_SCRIPTED_RIG_H
#define DAX_IAP_TEST_IAP1_SCRIPTED_RIG_H

// What the iAP1 link and engine tests start from: a scripted wire in place
// of the accessory port (every transport created meanwhile runs over it),
// a transport to create on it, the packets written so far as the device
// reads them, and the process's thread count before the test.

#include <memory>
#include <vector>

#include "device_fixture.h"
#include "iap1_link_support.h"
#include "scripted_transport.h"
#include "transport/DaxIAPTransport.h"

namespace dax_iap_test {

class IAP1ScriptedRig {
 protected:
  IAP1ScriptedRig() : threads_at_start(ThreadCount()), wire(std::make_shared<Wire>()), hook(new WireHook(wire)) {
    create_params.url = "usb://1-1";
  }

  /// The packets written so far, decoded with or without transaction ids.
  std::vector<IAP1Seen> Written(bool with_ids = true) {
    std::vector<IAP1Seen> out;
    for (const Bytes& b : wire->Sent()) out.push_back(IAP1Parse(b, with_ids));
    return out;
  }
  size_t WrittenCount() { return wire->Sent().size(); }
  /// Waits (bounded by the wire) until n packets were written.
  bool WaitWritten(size_t n) {
    return wire->WaitFor([&] { return wire->sent.size() >= n; });
  }

  int threads_at_start;
  std::shared_ptr<Wire> wire;
  std::unique_ptr<WireHook> hook;
  ctli_create_params create_params{};
  DaxIAPTransport transport;
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_IAP1_SCRIPTED_RIG_H
