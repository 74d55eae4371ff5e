// Reference from an element to an element of another service.
#ifndef HOX_HOX_ELEMENT_REMOTE_REF_H
#define HOX_HOX_ELEMENT_REMOTE_REF_H

#include <hox/HoxElementRef.h>
// Callers build references with HoxClientConnectOption::DEFAULT_USER.
#include <hoxc/HoxClientConnectOption.h>

#include <Poco/Types.h>

#include <string>

namespace ZIB {

/// A reference to an element of a service reached by host and port (a
/// rendering surface of the display management, a reset element of the
/// browser service's own "FactoryReset" service...). Written as
/// {"uri":"<uri>"}; when the host is the local host and a server of this
/// process listens on the port, the element is added as HoxElementRef does.
/// Elements of other processes are not fetched: writing JSON must not wait
/// for another service while a resource holds its lock.
class HoxElementRemoteRef : public HoxElementRef {
 public:
  /// Throws InvalidElementReferenceException for an unusable URI (empty, not
  /// beginning with "/", with a query, a fragment, blanks or control
  /// characters), an empty host or port 0.
  HoxElementRemoteRef(const std::string& uri, Poco::UInt16 port, const std::string& host,
                      const std::string& user, HoxObject* parent);
  ~HoxElementRemoteRef() override;

  Poco::UInt16 getPort() const;
  const std::string& getHost() const;
  const std::string& getUser() const;

  bool refToJSON(Poco::JSON::Object& object, const HoxQueryOption& option, int level) const override;
  void refToText(std::string& out, const HoxQueryOption& option, int level) const override;

 private:
  Poco::UInt16 _port;
  std::string _host;
  std::string _user;
  bool _localHost;
};

}  // namespace ZIB

#endif
