// The track cache component: the plug-in's one object and its factory.

#include "DaxCloudCache.h"

#include <new>

#include "DaxAtomic.h"
#include "DaxClassAttributes.h"
#include "DaxClassFactory.h"
#include "DaxCloudCacheServer.h"
#include "DaxCloudCacheTrackQueue.h"
#include "DaxLogEx.h"
#include "DaxPlugin/DaxPluginExport.h"
#include "IDaxCallbackRegistry.h"

namespace {

const DaxLogEx::Description kCloudCacheLogDescription = {"Velmora/Cloud/Cache", "DaxCloudCache", 0};
const DaxLogEx::Logger s_cloudCacheLog(kCloudCacheLogDescription);

#define CLOUDCACHE_LOG(level, ...) DAXLOG(s_cloudCacheLog, level, __VA_ARGS__)

}  // namespace

/// A local server and the track queue it prefetches with; the server goes
/// first (declared last), so the queue outlives every action.
struct DaxCloudCacheLocalServer {
  DaxCloudCacheTrackQueue queue;
  DaxCloudCacheServer server{&queue};
};

DaxCloudCache::DaxCloudCache() : m_deleteCount(0), m_server(nullptr), m_registry(nullptr) {}

// Delete() does nothing but count when it has run before, so a server or registry made after that
// first teardown is still held here. The two checks that follow free such leftovers; after a first
// Delete() both pointers are null and nothing is freed twice.
DaxCloudCache::~DaxCloudCache() {
  Delete();
  delete m_server;
  if (m_registry) m_registry->Release();
}

VelmoraError DaxCloudCache::QueryInterface(void** out, const char* iid) {
  // Identifiers are compared by identity, as the engine hands them out.
  if (iid == IDaxCloudCache::iid || iid == IDaxVfsCancelable::iid) {
    // A null out is refused for the two identifiers handled here; any other identifier goes to the
    // base class with out unchecked.
    if (!out) return DAXERR_INVALID_ARG;
    // The reference belongs to whoever receives the pointer and must be matched by a Release().
    AddRef();
    *out = static_cast<IDaxCloudCache*>(this);
    return DAX_OK;
  }
  return DaxUnknown::QueryInterface(out, iid);
}

VelmoraError DaxCloudCache::Create() {
  // Zeroing the counter arms Delete() again, so an object that was torn down can be created anew
  // and torn down once more.
  int32_t old = DaxInterlockedExchange(&m_deleteCount, 0);
  CLOUDCACHE_LOG(DaxLogEx::LEVEL_INFO, "Create([0x%p]) count = %d", static_cast<void*>(this), old);
  m_connectedUrl.clear();
  // A second Create() without a Delete() between would otherwise lose the reference to the old
  // registry.
  if (m_registry) {
    m_registry->Release();
    m_registry = nullptr;
  }
  VelmoraError err = IDaxCallbackRegistry::Create(&m_registry);
  CLOUDCACHE_LOG(DaxLogEx::LEVEL_TRACE, "Create() returned %e", err);
  return err;
}

void DaxCloudCache::Delete() {
  // The exchange returns the value before the addition, so of several calls just the one that
  // reads 0 goes on: a first call reads 0 and tears down, a second reads 1 and returns.
  int32_t old = DaxInterlockedExchangeAdd(&m_deleteCount, 1);
  CLOUDCACHE_LOG(DaxLogEx::LEVEL_INFO, "Delete([0x%p]) count = %d", static_cast<void*>(this), old);
  if (old != 0) {
    CLOUDCACHE_LOG(DaxLogEx::LEVEL_DEBUG, "Delete([0x%p]) redundant", static_cast<void*>(this));
    return;
  }
  // This drops the component's own reference to the client; a holder obtained through Client() can
  // keep it alive past this point.
  m_client.reset();
  if (m_server) {
    m_server->server.Delete();
    delete m_server;
    m_server = nullptr;
  }
  if (m_registry) {
    m_registry->Release();
    m_registry = nullptr;
  }
  CLOUDCACHE_LOG(DaxLogEx::LEVEL_TRACE, "Delete() returned %e", DAX_OK);
}

VelmoraError DaxCloudCache::Cancel() {
  CLOUDCACHE_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->Cancel()", static_cast<void*>(this));
  return DAX_OK;
}

VelmoraError DaxCloudCache::Enable() {
  CLOUDCACHE_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->Enable()", static_cast<void*>(this));
  return DAX_OK;
}

// The new server is created and connected before the old one is touched, so a failure on the way
// leaves m_server as it was. Each failure path after the allocation calls the server's Delete()
// and then frees the pair, since ownership passes to m_server at the very end.
VelmoraError DaxCloudCache::CreateServer(const char* folder, uint32_t quota_mib) {
  CLOUDCACHE_LOG(DaxLogEx::LEVEL_INFO, "[0x%p]->CreateServer(%s, %u)", static_cast<void*>(this), folder ? folder : "",
                 quota_mib);
  DaxCloudCacheLocalServer* created = new (std::nothrow) DaxCloudCacheLocalServer;
  if (!created) {
    CLOUDCACHE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->CreateServer() Error allocating DaxCloudCacheServer: %e",
                   static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraError err = created->server.Create(g_class_factory.Options(), folder, quota_mib);
  if (err) {
    CLOUDCACHE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->CreateServer() Error creating DaxCloudCacheServer: %e",
                   static_cast<void*>(this), err);
    created->server.Delete();
    delete created;
    return err;
  }
  DaxString url;
  if ((err = created->server.GetServerURL(&url))) {
    CLOUDCACHE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->CreateServer() Error reading server URL: %e",
                   static_cast<void*>(this), err);
    created->server.Delete();
    delete created;
    return err;
  }
  // The component talks to its own server through a client and URL, the same way as to one
  // elsewhere, so Reset and the control calls need no separate path for server mode.
  if ((err = ConnectToServer(url.c_str()))) {
    CLOUDCACHE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->CreateServer() Error connecting to DaxCloudCacheServer: %e",
                   static_cast<void*>(this), err);
    created->server.Delete();
    delete created;
    return err;
  }
  // By now m_client points at the new server, so the old one can be stopped without cutting off
  // the client in use.
  if (m_server) {
    m_server->server.Delete();
    delete m_server;
  }
  m_server = created;
  return DAX_OK;
}

VelmoraError DaxCloudCache::ConnectToServer(const char* url) {
  CLOUDCACHE_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->ConnectToServer(%s)", static_cast<void*>(this), url ? url : "");
  if (!url) return DAXERR_INVALID_ARG;
  m_connectedUrl.assign(url);
  // Made by the engine, whose destructor frees it with its own allocator.
  DaxCloudCacheClient* client = DaxCloudCacheClient::New();
  if (!client) {
    CLOUDCACHE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectToServer() Error allocating DaxCloudCacheClient: %e",
                   static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraError err = client->Create(url, false);
  if (err) {
    CLOUDCACHE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectToServer() Error creating DaxCloudCacheClient: %e",
                   static_cast<void*>(this), err);
    delete client;
    return err;
  }
  DaxString no_name;
  // The short circuit keeps the order: the registry is handed over after the connection stands,
  // and err holds the error of whichever step failed.
  if ((err = client->ConnectToCache()) || (err = client->SetCallbackRegistry(m_registry, no_name))) {
    CLOUDCACHE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectToServer() Error connecting DaxCloudCacheClient: %e",
                   static_cast<void*>(this), err);
    // Until adopt() takes it, the client is a plain pointer owned by this function, so the failure
    // paths here must delete it themselves.
    delete client;
    return err;
  }
  // The previous client goes when its last holder does.
  if (!m_client.adopt(client)) return DAXERR_OUT_OF_MEMORY;  // adopt freed the client
  // The client gets a weak reference to itself; a shared one would keep its own count above zero
  // and it would never be freed.
  m_client->SetSelf(dax::weak_ptr<DaxCloudCacheClient>(m_client));
  return DAX_OK;
}

VelmoraError DaxCloudCache::GetServerURL(DaxString* out) {
  if (!out) return DAXERR_INVALID_ARG;
  // The text is empty before the first connection and after Create(), which clears it.
  if (m_connectedUrl.empty()) return DAXERR_NOT_AVAILABLE;
  return out->assign(m_connectedUrl);
}

VelmoraError DaxCloudCache::Reset(const char* service_id, const char* user_id, uint32_t mode) {
  // The local copy holds a reference for the length of the call, so the client stays alive even if
  // m_client is replaced or reset before the call returns.
  dax::shared_ptr<DaxCloudCacheClient> client = m_client;
  if (!client) return DAXERR_INVALID_ARG;
  DaxString service, user;
  // Null identifiers are passed on as empty texts; a nonzero result from either assign means the
  // copy failed.
  if (service.assign(service_id ? service_id : "") || user.assign(user_id ? user_id : ""))
    return DAXERR_OUT_OF_MEMORY;
  return client->Reset(service, user, mode);
}

VelmoraError DaxCloudCache::PausePrefetching(uint32_t pause) {
  dax::shared_ptr<DaxCloudCacheClient> client = m_client;
  if (!client) return DAXERR_INVALID_ARG;
  return client->PausePrefetching(pause);
}

VelmoraError DaxCloudCache::Control2(uint64_t first, uint64_t second) {
  dax::shared_ptr<DaxCloudCacheClient> client = m_client;
  if (!client) return DAXERR_OUT_OF_MEMORY;
  return client->Control2(first, second);
}

VelmoraError DaxCloudCache::Control3(uint64_t first, uint64_t second, uint64_t third) {
  dax::shared_ptr<DaxCloudCacheClient> client = m_client;
  if (!client) return DAXERR_OUT_OF_MEMORY;
  return client->Control3(first, second, third);
}

// Hands out a ready component or an error. The reference taken first keeps the object alive
// through Create() and QueryInterface(), and a failed Create() gives it back, which disposes of
// the object.
DAX_PLUGIN_EXPORT VelmoraError DaxCreateCloudCache(void** out, DaxClassAttributes& attributes) {
  DaxCloudCache* cache = new (std::nothrow) DaxCloudCache;
  if (!cache) return DAXERR_OUT_OF_MEMORY;
  cache->AddRef();
  VelmoraError err = cache->Create();
  if (err) {
    cache->Release();
    return err;
  }
  // On success the caller holds the reference QueryInterface() added, and the Release() below
  // drops the factory's own. For an unsupported identifier no reference was added, so that same
  // Release() ends the object.
  err = cache->QueryInterface(out, attributes.iid);
  cache->Release();
  return err;
}
