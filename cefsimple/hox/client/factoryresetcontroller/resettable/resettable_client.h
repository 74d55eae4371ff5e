// Client of the factory-reset controller's "/factoryresetcontroller/resettables".
#ifndef HOX_CLIENT_FACTORYRESETCONTROLLER_RESETTABLE_RESETTABLE_CLIENT_H_
#define HOX_CLIENT_FACTORYRESETCONTROLLER_RESETTABLE_RESETTABLE_CLIENT_H_

#include <string>

#include "hox/client/hox_client.h"

namespace hox {

// Registers the browser as a resettable and reports its reset state. The
// port given (normally 49602) is replaced by
// "FACTORYRESETCONTROLLER_SERVICE_PORT" when that holds a port number.
class ResettableClient : public HoxClient {
 public:
  static const char kServiceName[];   // "factoryresetcontroller"
  static const char kResourceUri[];   // "/factoryresetcontroller/resettables"
  static const char kCategory[];      // "category"
  static const char kIsFactoryDefault[];
  static const char kResettableClientsResets[];
  static const char kState[];  // "state"
  // States of a resettable.
  static const std::string kStateIdle;          // "idle"
  static const std::string kStateResetRequest;  // "resetRequest"
  static const std::string kStatePerforming;    // "performing"
  static const std::string kStateOk;            // "ok"
  static const std::string kStateFailed;        // "failed"

  // Writes a trace line with the client's address.
  explicit ResettableClient(unsigned short port);
  // Writes a trace line with the client's address.
  ~ResettableClient() override;

  // Applies "FACTORYRESETCONTROLLER_SERVICE_PORT"; always 0.
  int WillPrepare() override;
  // Subscribes to the resettables, followed by "/?" and the query when the
  // query is not empty.
  bool SubscribeToResource(const std::string& query);
  // Posts "isFactoryDefault" as a JSON text (such as "true"); false without
  // sending for an empty URI.
  bool PostIsFactoryDefault(const std::string& uri, const std::string& value);
  // Posts "state"; false without sending for an empty URI.
  bool PostState(const std::string& uri, const std::string& state);
  // Registers a resettable; its URI, or empty.
  std::string CreateResettable(const std::string& name,
                               const std::string& category,
                               bool is_factory_default,
                               const std::string& resettable_clients_resets,
                               const std::string& state);

 private:
  bool PostMember(const char* function, const std::string& uri,
                  const char* member, const std::string& value);
};

}  // namespace hox

#endif  // HOX_CLIENT_FACTORYRESETCONTROLLER_RESETTABLE_RESETTABLE_CLIENT_H_
