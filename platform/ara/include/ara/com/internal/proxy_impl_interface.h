// The base of every generated proxy implementation interface.
#pragma once

namespace ara {
namespace com {
namespace internal {

struct ProxyIdObject;

class ProxyImplInterface {
 public:
  virtual ~ProxyImplInterface() = default;
  virtual const ProxyIdObject* GetProxyIdObject() const = 0;
  virtual void Initialize() = 0;
  virtual void DeInitialize() = 0;
};

}  // namespace internal
}  // namespace com
}  // namespace ara
