#ifndef DAX_PLUGIN_DAX_FACTORY_H
#define DAX_PLUGIN_DAX_FACTORY_H

#include <string.h>

#include <new>

#include "DaxClassAttributes.h"
#include "DaxLogEx.h"
#include "DaxString.h"

// The factory sequence every plug-in factory follows, so that a factory is a
// few lines:
//
//   const char* const kIids[] = {IDaxVfs::iid, IDaxVfsIAPDevice::iid, nullptr};
//   const DaxFactoryRule kRule = {"iapdevice", kIids, DAX_SOURCE_ABSENT,
//                                 /*url_required=*/true, /*flags_clear=*/0x200,
//                                 /*flags_nonzero=*/false, /*pool_required=*/false};
//   const DaxFactoryNames kNames = {"DaxCreateVfsIAPDevice", "DaxVfsIAPDevice"};
//
//   DAX_PLUGIN_EXPORT VelmoraError DaxCreateVfsIAPDevice(void** out, DaxClassAttributes& a) {
//     return DaxFactory<DaxVfsIAPDevice>(out, a, kRule, kNames, s_log);
//   }

/// What a factory asks of the source object of a request.
enum DaxFactorySource {
  DAX_SOURCE_ANY,      ///< Present or not.
  DAX_SOURCE_ABSENT,   ///< Must be absent.
  DAX_SOURCE_PRESENT,  ///< Must be present.
};

/// The decline tests of one factory. A request that fails any of them is not
/// for the factory (23). The tests have no side effects and allocate no
/// object.
struct DaxFactoryRule {
  const char* scheme;             ///< URL scheme the request must have ("iapdevice"), or null.
  const char* const* iids;        ///< Accepted interface identifiers, compared with strcmp,
                                  ///< ending with null; null accepts any (even none).
  DaxFactorySource source;        ///< Rule for the source object.
  bool url_required;              ///< The request must carry a URL.
  uint32_t flags_clear;           ///< Flag bits that must be clear (0x200 for the local VFS).
  bool flags_nonzero;             ///< The flag word must not be 0 (remote proxies).
  bool pool_required;             ///< The request must carry a metapool.
};

/// The texts a factory logs on its failure paths; each takes the arguments
/// named in its comment. The defaults are the VFS factories' lines; a
/// factory whose lines carry its own name writes the name into the text.
struct DaxFactoryNames {
  const char* factory;       ///< Export name, such as "DaxCreateVfsIAPDevice".
  const char* class_name;    ///< Class created, such as "DaxVfsIAPDevice".
  const char* create_failed = "%s: pvfs[0x%p]->Create() returned %e";  ///< factory, object, error
  const char* query_result = "pvfs[0x%p]->QueryInterface(0x%p, %s) returned %e";  ///< object, out, iid, error
};

/// Step 1 of every factory: 0 when the request passes every test of rule,
/// 23 when it fails one, 12 when the URL cannot be copied to read its
/// scheme. The copy is released on every path.
inline VelmoraError DaxFactoryAccepts(const DaxFactoryRule& rule, const DaxClassAttributes& attributes) {
  if (rule.source == DAX_SOURCE_ABSENT && attributes.source) return DAXERR_NOT_MINE;
  if (rule.source == DAX_SOURCE_PRESENT && !attributes.source) return DAXERR_NOT_MINE;
  if ((rule.url_required || rule.scheme) && !attributes.url) return DAXERR_NOT_MINE;
  if (rule.flags_clear & attributes.flags) return DAXERR_NOT_MINE;
  if (rule.flags_nonzero && attributes.flags == 0) return DAXERR_NOT_MINE;
  if (rule.pool_required && !attributes.io.pool) return DAXERR_NOT_MINE;
  if (rule.iids) {
    if (!attributes.iid) return DAXERR_NOT_MINE;
    bool known = false;
    for (const char* const* id = rule.iids; *id && !known; ++id) known = strcmp(*id, attributes.iid) == 0;
    if (!known) return DAXERR_NOT_MINE;
  }
  if (rule.scheme) {
    DaxString scheme;
    VelmoraError err = scheme.assign(attributes.url);
    if (!err) err = scheme.url_protocol();
    if (err) return err;
    if (scheme.cmp(rule.scheme) != 0) return DAXERR_NOT_MINE;
  }
  return DAX_OK;
}

/// Steps 2 to 6 of every factory, for a class T derived from the engine's
/// DaxClass or DaxDeviceClass: allocate without throwing (12, logged), run
/// the constructor with args, take the factory's reference, Create
/// (a failure is logged and destroys the object), QueryInterface for the
/// requested identifier into out (11 for a null out destroys the object
/// again), then drop the factory's reference. On success the caller holds
/// the only reference.
template <class T, class... Args>
VelmoraError DaxFactoryCreate(void** out, DaxClassAttributes& attributes, const DaxFactoryNames& names,
                              const DaxLogEx::Logger& log, Args... args) {
  T* object = new (std::nothrow) T(args...);
  if (!object) {
    DAXLOG(log, DaxLogEx::LEVEL_ERROR, "%s: Error creating %s: %e", names.factory, names.class_name,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  object->AddRef();
  VelmoraError err = object->Create(attributes);
  if (err) {
    DAXLOG(log, DaxLogEx::LEVEL_ERROR, names.create_failed, names.factory, static_cast<void*>(object), err);
    object->Release();
    return err;
  }
  err = object->QueryInterface(out, attributes.iid);
  DAXLOG(log, DaxLogEx::LEVEL_DEBUG, names.query_result, static_cast<void*>(object), static_cast<void*>(out),
         attributes.iid ? attributes.iid : "(null)", err);
  object->Release();
  return err;
}

/// A whole factory: the decline tests of rule, then DaxFactoryCreate.
template <class T, class... Args>
VelmoraError DaxFactory(void** out, DaxClassAttributes& attributes, const DaxFactoryRule& rule,
                        const DaxFactoryNames& names, const DaxLogEx::Logger& log, Args... args) {
  VelmoraError err = DaxFactoryAccepts(rule, attributes);
  if (err) return err;
  return DaxFactoryCreate<T>(out, attributes, names, log, args...);
}

#endif  // DAX_PLUGIN_DAX_FACTORY_H
