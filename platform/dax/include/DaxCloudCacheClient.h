#ifndef DAX_CLOUD_CACHE_CLIENT_H
#define DAX_CLOUD_CACHE_CLIENT_H

#include "DaxSharedPtr.h"
#include "DaxString.h"
#include "DaxTypes.h"

class IDaxCallbackRegistry;
class DaxHTTPConnectionTracker;

/// What every cloud client of the engine shares: the callback registry it
/// reports through. Not thread-safe: set up before use.
class DAX_API DaxCloudClient {
 public:
  DaxCloudClient();
  virtual ~DaxCloudClient();
  DaxCloudClient(const DaxCloudClient&) = delete;
  DaxCloudClient& operator=(const DaxCloudClient&) = delete;
  /// Keeps a reference to registry under name: 0, 11 for a null registry, 12.
  VelmoraError SetCallbackRegistry(IDaxCallbackRegistry* registry, const DaxString& name);
  /// The registry set, or null (borrowed).
  IDaxCallbackRegistry* CallbackRegistry() const { return m_registry; }

 private:
  IDaxCallbackRegistry* m_registry;
  DaxString m_registryName;
};

/// The engine's client of a track cache server: it finds the server's
/// control URL from its "cloudcache://" description URL and calls its
/// actions over SOAP (each wait 10 s at most). Reset(service, user, mode)
/// calls Reset with Mode "incomplete" for mode 1 and "all" otherwise;
/// PausePrefetching(pause) calls PausePrefetching with Pause 1 or 0. The
/// two control operations are recorded with their arguments (the calls are
/// the engine's; nothing on the server answers them). Calls may come from
/// several threads once ConnectToCache succeeded.
class DAX_API DaxCloudCacheClient : public DaxCloudClient {
 public:
  /// A new client made by the engine, or null when memory runs out. A
  /// plug-in makes its clients here, not with its own operator new: the
  /// engine's destructor frees them with the engine's allocator.
  static DaxCloudCacheClient* New();
  DaxCloudCacheClient();
  ~DaxCloudCacheClient() override;

  /// Takes the server's URL: 0, 11 for a null or empty one, 12. The flag is
  /// the engine's (callers pass false).
  VelmoraError Create(const char* url, bool flag);
  /// Reads the description and finds the cache service's control URL: 0;
  /// 30 when the server cannot be reached or describes no cache service.
  VelmoraError ConnectToCache();
  /// Fills the weak reference the client keeps to itself (by its holder).
  void SetSelf(const dax::weak_ptr<DaxCloudCacheClient>& self) { m_self = self; }

  /// Recorded operations (the component's second interface): 0.
  virtual VelmoraError Control2(uint64_t first, uint64_t second);
  virtual VelmoraError Control3(uint64_t first, uint64_t second, uint64_t third);
  /// The server's Reset action: 0; 30 before ConnectToCache; 17 when the
  /// server refuses; a transport error as it came.
  virtual VelmoraError Reset(const DaxString& service_id, const DaxString& user_id, uint32_t mode);
  /// The server's PausePrefetching action, with results as Reset.
  virtual VelmoraError PausePrefetching(uint32_t pause);

  /// The last control call as "Control2(a, b)" or "Control3(a, b, c)"
  /// ("" when none), for tests and tries.
  VelmoraError LastControlCall(DaxString* out) const;

  struct Impl;

 private:
  VelmoraError CallAction(const char* action, const char* arguments);
  Impl* m_impl;
  dax::weak_ptr<DaxCloudCacheClient> m_self;
};

#endif  // DAX_CLOUD_CACHE_CLIENT_H
