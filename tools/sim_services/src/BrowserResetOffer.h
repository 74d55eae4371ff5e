// The simulated factory-reset controller's part in the browser's factory
// reset, as the head unit's controller plays it: once the service registry
// lists the browser's "FactoryReset" service and that service serves its
// reset element "browser_reset", the controller offers a resettable named
// "browser_reset" that names the element; it shows every result ("ok",
// "failed") that the browser reports on it.
#ifndef HEADUNIT_SIM_BROWSER_RESET_OFFER_H
#define HEADUNIT_SIM_BROWSER_RESET_OFFER_H

#include <Poco/Types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

/// Looks every `pollMillis` at the registry, the browser's resets and the
/// offered resettable, over REST on the local host. A browser service that
/// restarts (its reset element gets a new URI) has the resettable pointed at
/// the new element.
class BrowserResetOffer {
 public:
  /// Lines for the person watching, such as
  /// "factoryresetcontroller: browser_reset reports ok".
  using Output = std::function<void(const std::string& line)>;

  BrowserResetOffer(Poco::UInt16 registryPort, Poco::UInt16 controllerPort, Output output,
                    long pollMillis = 200);
  /// Stops and joins the thread.
  ~BrowserResetOffer();

  BrowserResetOffer(const BrowserResetOffer&) = delete;
  BrowserResetOffer& operator=(const BrowserResetOffer&) = delete;

 private:
  void run();
  void look();

  const Poco::UInt16 _registryPort;
  const Poco::UInt16 _controllerPort;
  const Output _output;
  const long _pollMillis;
  std::string _offered;      // URI of the offered resettable at the controller
  std::string _resetUri;     // the reset element it names
  std::string _shownState;   // last result shown
  std::mutex _mutex;
  std::condition_variable _stop;
  bool _stopping = false;
  std::thread _thread;
};

}  // namespace sim

#endif
