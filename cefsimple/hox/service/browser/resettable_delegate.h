// How the factory-reset controller registration tells the reset flow which
// resettable and which reset element belong together.

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_RESETTABLE_DELEGATE_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_RESETTABLE_DELEGATE_H_

#include <string>

namespace hox {

// Called on the thread that delivers the registration's resettable data.
class ResettableDelegate {
 public:
  virtual ~ResettableDelegate() = default;

  // `resettable_uri` is a resettable element at the factory-reset controller;
  // `reset_uri` the URI of the browser service's reset element that stands
  // for it.
  virtual void OnResettableHasReset(const std::string& resettable_uri,
                                    const std::string& reset_uri) = 0;
  // The resettable left the controller's list; `reset_uri` as given to
  // OnResettableHasReset.
  virtual void OnResettableResetDeleted(const std::string& resettable_uri,
                                        const std::string& reset_uri) = 0;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_RESETTABLE_DELEGATE_H_
