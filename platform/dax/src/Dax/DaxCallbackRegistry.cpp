// The engine's callback registry: (id, interface id) -> pointer, with
// registrations whose release unregisters.

#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "DaxAtomic.h"
#include "DaxSingleInterfaceObject.h"
#include "IDaxCallbackRegistry.h"

const char DaxCallbackRegistryIds::DaxTrackStorageProvider[] = "DaxTrackStorageProvider";

namespace {

class DaxCallbackRegistryImpl;

// Keeps the registry alive: a registration may outlive its registry's
// other users.
class DaxCallbackRegistration : public DaxSingleInterfaceObject<IDaxUnknown> {
 public:
  DaxCallbackRegistration(DaxCallbackRegistryImpl* registry, uint64_t key);
  ~DaxCallbackRegistration() override;

 private:
  // A counted reference, taken in the constructor and released in the destructor.
  DaxCallbackRegistryImpl* m_registry;
  uint64_t m_key;
};

// Stores callbacks as bare pointers and takes no reference to them. An entry lives as long as the
// registration handed out for it, so the owner of a callback must keep it valid until that
// registration is gone. The registry does not point back at registrations, so their references to
// it form no cycle.
class DaxCallbackRegistryImpl : public DaxSingleInterfaceObject<IDaxCallbackRegistry> {
 public:
  // Each pair of id and interface id holds one callback; a second one is refused, not put in place
  // of the first.
  VelmoraError Register(const DaxString& id, const DaxString& iid, void* callback,
                        IDaxUnknown** registration) override {
    if (id.empty() || iid.empty() || !callback || !registration) return DAXERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Entry& e : m_entries)
      if (e.id == id.c_str() && e.iid == iid.c_str()) return DAXERR_NOT_AVAILABLE;
    uint64_t key = ++m_next_key;
    try {
      m_entries.push_back(Entry{id.c_str(), iid.c_str(), callback, key});
    } catch (const std::bad_alloc&) {
      return DAXERR_OUT_OF_MEMORY;
    }
    DaxCallbackRegistration* r = new (std::nothrow) DaxCallbackRegistration(this, key);
    if (!r) {
      // The lock is still held, so the last entry is the one just added.
      m_entries.pop_back();
      return DAXERR_OUT_OF_MEMORY;
    }
    *registration = r;
    return DAX_OK;
  }

  // Hands out the stored pointer as it is, without a reference. The lock covers the search only,
  // not the caller's later use of the callback.
  VelmoraError Lookup(const char* id, const char* iid, void** out) override {
    if (!id || !iid || !out) return DAXERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Entry& e : m_entries) {
      if (e.id == id && e.iid == iid) {
        *out = e.callback;
        return DAX_OK;
      }
    }
    return DAXERR_NOT_FOUND;
  }

  // Called from the destructor of a registration. It takes the mutex, so a registration must not
  // be destroyed while the registry holds it.
  void Unregister(uint64_t key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_entries.size(); ++i) {
      if (m_entries[i].key == key) {
        m_entries.erase(m_entries.begin() + static_cast<long>(i));
        return;
      }
    }
  }

 private:
  struct Entry {
    std::string id;
    std::string iid;
    void* callback;
    uint64_t key;  // never reused: a late release cannot remove a newer entry
  };
  std::mutex m_mutex;
  std::vector<Entry> m_entries;
  uint64_t m_next_key = 0;
};

DaxCallbackRegistration::DaxCallbackRegistration(DaxCallbackRegistryImpl* registry, uint64_t key)
    : m_registry(registry), m_key(key) {
  m_registry->AddRef();
}

DaxCallbackRegistration::~DaxCallbackRegistration() {
  // Unregister comes first, because Release may drop the last reference and destroy the registry.
  m_registry->Unregister(m_key);
  m_registry->Release();
}

}  // namespace

VelmoraError IDaxCallbackRegistry::Create(IDaxCallbackRegistry** out) {
  if (!out) return DAXERR_INVALID_ARG;
  DaxCallbackRegistryImpl* registry = new (std::nothrow) DaxCallbackRegistryImpl;
  if (!registry) return DAXERR_OUT_OF_MEMORY;
  *out = registry;
  return DAX_OK;
}
