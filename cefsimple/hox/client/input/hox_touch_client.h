// Client of the input service's input targets and their input-state classes.
#ifndef HOX_CLIENT_INPUT_HOX_TOUCH_CLIENT_H_
#define HOX_CLIENT_INPUT_HOX_TOUCH_CLIENT_H_

#include <string>

#include "hox/client/hox_client.h"

namespace hox {

// Creates the touch input target of an instance and follows at most one
// input target and one input-state class, the element that carries the touch
// data. The port given (normally 49611) is replaced by "INPUT_SERVICE_PORT"
// when that holds a port number. One client is used from one thread at a
// time.
class HoxTouchClient : public HoxClient {
 public:
  static const char kResourceUri[];        // "/input/inputTargets"
  static const char kInputTypeSelector[];  // "inputTypeSelector"
  static const char kInputTypeTouch[];     // "touch"
  static const char kInputStateClass[];    // "inputStateClass"

  explicit HoxTouchClient(int port);
  // Writes a trace line with the client's address.
  ~HoxTouchClient() override;

  // Applies "INPUT_SERVICE_PORT" and logs the port in use; always 0.
  int WillPrepare() override;
  // Creates a touch input target and remembers its URI (also when empty);
  // no subscription is made.
  std::string CreateInputTargetObject(const std::string& name);
  // Follows the input target `uri` instead of the one remembered; false for
  // an empty URI, which changes nothing.
  bool Subscribe(const std::string& uri) override;
  // Subscribes the remembered input target again; false without one.
  bool Subscribe();
  // Follows the input-state class `uri` instead of the one remembered; false
  // for an empty URI, which changes nothing.
  bool SubscribeToInputStateClass(const std::string& uri);
  // Reads the remembered input target and follows the input-state class it
  // names. Malformed data is logged and ends the call. Always 0.
  int SubscribeToInputStateClassFromInputTarget();

 private:
  std::string input_target_uri_;
  std::string input_state_class_uri_;
};

}  // namespace hox

#endif  // HOX_CLIENT_INPUT_HOX_TOUCH_CLIENT_H_
