#ifndef DAX_CLOUD_CACHE_H
#define DAX_CLOUD_CACHE_H

#include "DaxCloudCacheClient.h"
#include "DaxInterfaces.h"
#include "DaxSharedPtr.h"
#include "DaxString.h"
#include "DaxUnknown.h"

class IDaxCallbackRegistry;
struct DaxCloudCacheLocalServer;

/// The track cache component the plug-in hands to the engine: a local
/// cache server with its track queue (server mode) or a client of a server
/// elsewhere (client mode). Reset, PausePrefetching and the control
/// operations go through the connected cache client. No lock of its own:
/// CreateServer, ConnectToServer and teardown come from one engine thread
/// at a time; teardown runs once (an atomic delete counter).
class DaxCloudCache : public IDaxCloudCache, public IDaxCloudCacheControl, public DaxUnknown {
 public:
  DaxCloudCache();
  ~DaxCloudCache() override;

  DAX_UNKNOWN_FORWARD(DaxUnknown)

  /// Makes the callback registry: 0 or its error.
  VelmoraError Create();
  /// Tears down once: the client, then the server, then the registry.
  void Delete();

  VelmoraError Cancel() override;
  VelmoraError Enable() override;
  VelmoraError CreateServer(const char* folder, uint32_t quota_mib) override;
  VelmoraError ConnectToServer(const char* url) override;
  VelmoraError GetServerURL(DaxString* out) override;
  VelmoraError Reset(const char* service_id, const char* user_id, uint32_t mode) override;
  VelmoraError PausePrefetching(uint32_t pause) override;
  VelmoraError Control2(uint64_t first, uint64_t second) override;
  VelmoraError Control3(uint64_t first, uint64_t second, uint64_t third) override;

  /// The connected client (tests and tries), or an empty holder.
  dax::shared_ptr<DaxCloudCacheClient> Client() const { return m_client; }

 private:
  volatile int32_t m_deleteCount;
  dax::shared_ptr<DaxCloudCacheClient> m_client;
  DaxCloudCacheLocalServer* m_server;
  IDaxCallbackRegistry* m_registry;
  DaxString m_connectedUrl;
};

#endif  // DAX_CLOUD_CACHE_H
