// The "instances" resource of the "browser" service: one element per browser
// instance.
//
// Creating an instance is refused while the head unit is short of memory;
// otherwise the instance gets a rendering surface at the display management
// and a touch input target at the input service, the list is published and,
// with the resource's lock let go, the browser's reset entry is marked as no
// longer at factory default.
//
// Browser processes report page state on the named pipe "/tmp/fifo_io", one
// framed message per report:
//   {"data":{"id":"<instance id>", "browserState":"loading", "pageTitle":"...",
//            "pageContentWidth":"1560", "pageContentHeight":"2000",
//            "scrollPositionX":"0", "scrollPositionY":"120",
//            "audioInformation":"/AudioInformation/entertainmentSources/<id>"}}
// "id" names the instance; every other key is optional. The numbers may be
// JSON numbers or texts holding decimal integers.

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_INSTANCES_INSTANCE_RESOURCE_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_INSTANCES_INSTANCE_RESOURCE_H_

#include <memory>
#include <string>

#include "hox/fifo_read_handler.h"
#include "hox/service/browser/instances/instance_element.h"
#include "hox/service/element_resource.h"

namespace hox {

class InstanceResource : public ElementResource<InstanceElement> {
 public:
  static const std::string RESOURCE_NAME;  // "instances"
  // Port of the browser service's own resources (engines, resets) when
  // "BROWSER_SERVICE_PORT" does not name the one start-up serves.
  static const unsigned short kBrowserServicePort = 49585;

  // Builds the resource below the "browser" service and starts reading the
  // page-state pipe.
  explicit InstanceResource(ZIB::HoxObject* parent);
  // Stops the pipe reader, then deletes every instance (and so the objects
  // the instances own at the other services).
  ~InstanceResource() override;

  void onCreateElement(ZIB::HoxRequest& request, ZIB::HoxResponse& response) override;
  // With a field selection the answer is the element's JSON at level 1.
  void onReadElement(const std::string& id, ZIB::HoxRequest& request,
                     ZIB::HoxResponse& response) override;
  // Logs and queues the publication; takes no lock.
  void publishElement(const ZIB::HoxElement* element) override;

  // Deletes every instance and publishes the (empty) list. Called by
  // start-up at shutdown while the server still serves.
  void ClearElements() override;

  // Applies one page-state message to the instance it names and publishes
  // that instance. Runs on the pipe reader's thread; never throws. True when
  // the message had a "data" object.
  bool getFifoData(const std::string& message);
  // The pipe reader's callback; the key is not used.
  void doFifoDataPublish(const std::string& key, const std::string& message);

  // URI of the engine element "webApps_engine"; set by start-up before the
  // server starts, when the factory reset is enabled. After each creation
  // the instance resource reads it to find the browser's reset element.
  std::string engine_uri_;

 protected:
  const Sorter& sorter() const override;

 private:
  // Marks the browser's reset element as no longer at factory default.
  void LeaveFactoryDefault();

  std::unique_ptr<fifo::FifoReadHandler> fifo_reader_;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_INSTANCES_INSTANCE_RESOURCE_H_
