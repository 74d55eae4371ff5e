#ifndef DAX_MTP_OPS_H
#define DAX_MTP_OPS_H

// The operation objects the device object sends to an MTP device: one
// class per PTP operation, each made by a factory that returns a shared
// reference (empty when memory runs out). Execute runs on the link's
// command thread without the device mutex and touches only the
// operation's own records; PostProcess runs on the waiting thread with the
// mutex held and writes the caller's records or metapool items. The
// browse operations turn a failure other than a cancellation (14) or a
// departed device (30) into a zombie item, so that a browse still yields
// one item per requested object.

#include <stdint.h>

#include "DaxArray.h"
#include "DaxMTPDevCommon.h"
#include "DaxMTPOp.h"
#include "DaxMap.h"
#include "DaxString.h"
#include "DaxTypes.h"
#include "IDaxPool.h"

/// Descriptors of one object format by property code; owns its records.
class DaxMTPPropDescMap {
 public:
  typedef DaxMap<uint16_t, DaxMTPObjectPropDesc*> Map;

  DaxMTPPropDescMap() = default;
  ~DaxMTPPropDescMap() { Clear(); }
  DaxMTPPropDescMap(const DaxMTPPropDescMap&) = delete;
  DaxMTPPropDescMap& operator=(const DaxMTPPropDescMap&) = delete;

  /// Adds a copy of desc under its code unless the code is there already
  /// (the first one stays): 0, or 12.
  VelmoraError Insert(const DaxMTPObjectPropDesc& desc);
  /// The descriptor of code, or null.
  const DaxMTPObjectPropDesc* Find(uint16_t code) const;
  /// Copies every descriptor of other into this map (codes already here stay): 0, 12.
  VelmoraError CopyFrom(const DaxMTPPropDescMap& other);
  uint64_t size() const { return m_map.size(); }
  void Clear();

 private:
  Map m_map;
};

/// The cache of object-property descriptors per object format, kept by the
/// device object; it has its own lock (callers hold the device mutex too).
class IDaxMTPPropDescCache {
 public:
  virtual ~IDaxMTPPropDescCache() {}
  /// Copies the descriptors of format into *out (null: only asks): 0, 118
  /// when the format is not cached, or another error.
  virtual VelmoraError Get(uint16_t format, DaxMTPPropDescMap* out) = 0;
  /// Stores (a copy of) descriptors as those of format: 0, or an error.
  virtual VelmoraError Update(uint16_t format, const DaxMTPPropDescMap& descriptors) = 0;
};

/// The stand-in for "the link itself" as an owner, and the property codes
/// the value operations of the browse know.
constexpr uint16_t kDaxMTPPropObjectSize = 0xDC04;
constexpr uint16_t kDaxMTPPropHidden = 0xDC0D;
constexpr uint16_t kDaxMTPPropPUOID = 0xDC41;

/// The factories. Every one begins with transaction index, owner, time-out
/// (ms) and priority; out arguments are the caller's storage, filled by
/// PostProcess (GetObjectHandles) or by Execute (the others), and must
/// outlive the operation's return through the transaction table.
namespace DaxMTPOps {

DaxMTPOpRef CreateGetStorageIDs(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority, DaxMTPIdArray* out);
DaxMTPOpRef CreateGetStorageInfo(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority, uint32_t storageId,
                                 const char* device, uint32_t index, bool events, IDaxPool* pool);
DaxMTPOpRef CreateGetObjectHandles(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority,
                                   uint32_t storageId, uint32_t format, uint32_t parent, DaxMTPIdArray* out);
DaxMTPOpRef CreateGetObjectPropsSupported(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority,
                                          uint16_t format, DaxMTPCodeArray* out);
DaxMTPOpRef CreateGetObjectReferences(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority, uint32_t handle,
                                      DaxMTPIdArray* out);
DaxMTPOpRef CreateGetRawObjectInfo(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority, uint32_t handle,
                                   DaxMTPObjectInfo* out);
/// thumbFormat (optional) receives the object's thumbnail format on success.
DaxMTPOpRef CreateGetObjectInfo(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority, const char* device,
                                const char* namedPath, uint32_t index, uint32_t handle, bool references, bool events,
                                IDaxPool* pool, uint16_t* thumbFormat);
DaxMTPOpRef CreateGetObjectPropList(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority,
                                    IDaxMTPPropDescCache* cache, const char* device, const char* namedPath,
                                    uint32_t index, uint32_t handle, bool metadataMode, bool references, bool events,
                                    IDaxPool* pool);
DaxMTPOpRef CreateGetObjectPropDesc(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority, uint16_t property,
                                    uint16_t format, DaxMTPObjectPropDesc* out);
DaxMTPOpRef CreateGetPropObjectSize(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority, uint32_t handle,
                                    uint32_t index, IDaxPool* pool);
DaxMTPOpRef CreateGetPropPUOID(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority, uint32_t handle,
                               uint32_t index, IDaxPool* pool);
DaxMTPOpRef CreateGetPropHidden(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority, uint32_t handle,
                                uint32_t index, IDaxPool* pool);
/// Any property into *out (note the argument order, kept from the engine).
DaxMTPOpRef CreateGetObjectPropValue(int32_t trx, void* owner, uint16_t property, uint32_t timeoutMs, int32_t priority,
                                     uint32_t handle, DaxMTPPropValueRecord* out);
DaxMTPOpRef CreateGetDevicePropValue(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority, uint16_t property,
                                     DaxMTPPropValueRecord* out);
DaxMTPOpRef CreateGetPartialObject(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority, uint32_t handle,
                                   uint64_t offset, uint32_t count, uint8_t* buffer, uint32_t* received);
DaxMTPOpRef CreateGetThumbnail(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority, uint32_t handle,
                               DaxArray<uint8_t>* out);
DaxMTPOpRef CreateGetDeviceInfo(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority, DaxMTPDeviceInfo* out);
DaxMTPOpRef CreateGetNumObjects(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority, uint32_t storageId,
                                uint32_t format, uint32_t parent, uint32_t* count);
/// params holds up to five request parameters (copied); data (may be null) is copied too.
DaxMTPOpRef CreateSendVendorPacket(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority, uint16_t code,
                                   const uint32_t* params, uint32_t paramCount, const uint8_t* data, uint32_t size);

}  // namespace DaxMTPOps

#endif  // DAX_MTP_OPS_H
