// Client of the browser service's own "/browser/instances" resource.
#ifndef HOX_CLIENT_BROWSER_INSTANCE_INSTANCE_CLIENT_H_
#define HOX_CLIENT_BROWSER_INSTANCE_INSTANCE_CLIENT_H_

#include <string>

#include "hox/client/hox_client.h"

namespace hox {

// Creates browser instances, posts single attributes of one and follows the
// resource. The port given (normally 49585) is replaced by
// "BROWSER_SERVICE_PORT" when that holds a port number. Posts and creations
// run on the caller's thread.
class InstanceClient : public HoxClient {
 public:
  static const char kResourceUri[];  // "/browser/instances"
  // Attribute names.
  static const char kAudioInformation[];
  static const char kBrowserState[];
  static const char kEngine[];
  static const char kInputTarget[];
  static const char kInstanceState[];
  static const char kPageContentHeight[];
  static const char kPageContentWidth[];
  static const char kPageTitle[];
  static const char kRenderingSurface[];
  static const char kScrollPositionX[];
  static const char kScrollPositionY[];
  static const char kService[];
  static const char kUrl[];
  static const char kViewportHeight[];
  static const char kViewportWidth[];
  // Values of "instanceState".
  static const char kInstanceVisible[];    // "visible"
  static const char kInstanceInvisible[];  // "invisible"
  static const char kInstanceSuspend[];    // "suspended"
  // Values of "browserState".
  static const char kBrowserLoading[];      // "loading"
  static const char kBrowserComplete[];     // "complete"
  static const char kBrowserIdle[];         // "idle"
  static const char kBrowserNotFound[];     // "notFound"
  static const char kBrowserOutofMemory[];  // "outOfMemory"

  explicit InstanceClient(unsigned short port);
  // Writes a trace line with the client's address.
  ~InstanceClient() override;

  // Applies "BROWSER_SERVICE_PORT"; always 0.
  int WillPrepare() override;
  // Subscribes to "/browser/instances".
  bool SubscribeToResource();

  // Each posts one member to the instance element; false without sending
  // for an empty URI, else whether the post succeeded.
  bool PostInstanceState(const std::string& uri, const std::string& state);
  bool PostName(const std::string& uri, const std::string& name);
  bool PostScrollPositionX(const std::string& uri, int x);
  bool PostScrollPositionY(const std::string& uri, int y);
  bool PostService(const std::string& uri, const std::string& service);
  bool PostUrl(const std::string& uri, const std::string& url);

  // Creates an instance element; its URI, or empty.
  std::string CreateInstance(const std::string& engine,
                             const std::string& instance_state,
                             const std::string& name, const std::string& url,
                             int viewport_width, int viewport_height);
  // The same without viewport values: only the four texts are sent.
  std::string CreateInstance(const std::string& engine,
                             const std::string& instance_state,
                             const std::string& name, const std::string& url);

 private:
  template <typename Value>
  bool PostMember(const char* function, const std::string& uri,
                  const char* member, const Value& value);
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_INSTANCE_INSTANCE_CLIENT_H_
