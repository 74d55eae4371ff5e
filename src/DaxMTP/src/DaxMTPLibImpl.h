#ifndef DAX_MTP_LIB_IMPL_H
#define DAX_MTP_LIB_IMPL_H

// The synchronous PTP layer: opens the USB device with its MTP
// configuration, runs one transaction at a time over the USB transport,
// opens and closes the session and offers one wrapper per PTP operation
// the plug-in uses, each returning a VelmoraError. The link's command
// thread runs transactions and wrappers; its event thread calls ReadEvent
// beside them; CancelReq may come from a third thread. No locks of its own.

#include <stdint.h>

#include "DaxArray.h"
#include "DaxMTPBase.h"
#include "DaxMTPDataIO.h"
#include "DaxMTPDevCommon.h"
#include "DaxMTPUsbTransport.h"
#include "DaxString.h"
#include "IDaxUSBLib.h"

/// One opened device.
struct DaxMTPHandleInternal {
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  DaxPTPConfig config = {};
  DaxMTPUsbTransport* transport = nullptr;  ///< owned
  uint32_t sessionId = 0;
  DaxString url;
  DaxString product;
  DaxString manufacturer;
  DaxString serialNumber;
  DaxMTPDevAttrs attributes = {};
  IDaxUSBLib* usbLib = nullptr;  ///< owned (Destroy)
};

/// An event as the engine reads it.
struct DaxMTPEvent {
  uint16_t code;
  uint32_t sessionId;
  uint32_t transactionId;
  uint32_t params[3];
};

/// VelmoraError of a response code.
VelmoraError DaxMTPErrorOfResponse(uint16_t code);

class DaxMTPLibImpl {
 public:
  /// The vendor id of devices that are given the system UUID.
  static constexpr uint16_t kSamsungVendorId = 0x04E8;
  /// The UUID argument that asks for the system UUID.
  static constexpr const char* kSeedUUID = "__seed__";

  DaxMTPLibImpl();
  virtual ~DaxMTPLibImpl();
  DaxMTPLibImpl(const DaxMTPLibImpl&) = delete;
  DaxMTPLibImpl& operator=(const DaxMTPLibImpl&) = delete;

  // Transaction level.
  /// Command, optional data phase (source or sink, never both), response.
  /// A phase that fails at the transport (a stall, a time-out, a malformed
  /// or foreign container) leaves the device ready for the next
  /// transaction: the transport resynchronises, and a stalled transaction
  /// without a data phase to the device already sent runs once more.
  uint16_t ExecutePTPTransaction(DaxPTPContainer* request, IDaxMTPDataInput* source, IDaxMTPDataOutput* sink,
                                 uint32_t timeoutMs);
  VelmoraError CancelReq(uint32_t timeoutMs);
  VelmoraError ReadEvent(uint32_t timeoutMs, DaxMTPEvent* event);

  // Device level.
  VelmoraError CreateMTPDevice(const char* url, const DaxMTPDevAttrs& attributes, const char* uuid);
  VelmoraError ReCreateMTPDevice(const char* url, const char* uuid, const DaxMTPDevAttrs& attributes);
  VelmoraError OpenMTPDevice(const char* uuid, uint32_t timeoutMs);
  VelmoraError CloseMTPDevice();
  VelmoraError DestroyMTPDevice();
  VelmoraError GetUSBAttrs(uint16_t* vid, uint16_t* pid, DaxString* product, DaxString* manufacturer,
                           DaxString* serial);
  const DaxMTPHandleInternal* Handle() const { return m_handle; }

  // Operations (timeouts in ms; 30 without a handle).
  uint16_t OpenSession(uint32_t sessionId, uint32_t timeoutMs);
  uint16_t CloseSession(uint32_t timeoutMs);
  VelmoraError GetDeviceInfo(uint32_t timeoutMs, DaxMTPDeviceInfo* out);
  VelmoraError GetStorageIDs(uint32_t timeoutMs, DaxMTPIdArray* out);
  VelmoraError GetStorageInfo(uint32_t timeoutMs, uint32_t storageId, DaxMTPStorageInfo* out);
  VelmoraError GetNumObjects(uint32_t timeoutMs, uint32_t storageId, uint32_t format, uint32_t parent, uint32_t* count);
  VelmoraError GetObjectHandles(uint32_t timeoutMs, uint32_t storageId, uint32_t format, uint32_t parent,
                                DaxMTPIdArray* out);
  VelmoraError GetObjectInfo(uint32_t timeoutMs, uint32_t handle, DaxMTPObjectInfo* out);
  VelmoraError GetThumb(uint32_t timeoutMs, uint32_t handle, DaxArray<uint8_t>* out);
  VelmoraError GetDevicePropValue(uint32_t timeoutMs, uint16_t property, DaxMTPPropValueRecord* out);
  VelmoraError GetPartialObject(uint32_t timeoutMs, uint32_t handle, uint64_t offset, uint32_t count, uint8_t* buffer,
                                uint32_t* received);
  VelmoraError GetObjectPropsSupported(uint32_t timeoutMs, uint16_t format, DaxMTPCodeArray* out);
  VelmoraError GetObjectPropDesc(uint32_t timeoutMs, uint16_t property, uint16_t format, DaxMTPObjectPropDesc* out);
  VelmoraError GetObjectPropValue(uint32_t timeoutMs, uint32_t handle, uint16_t property, DaxMTPPropValueRecord* out);
  VelmoraError GetObjectPropList(uint32_t timeoutMs, uint32_t handle, uint32_t format, uint32_t property,
                                 uint32_t group, uint32_t depth, DaxMTPObjectPropList* out);
  VelmoraError GetObjectReferences(uint32_t timeoutMs, uint32_t handle, DaxMTPIdArray* out);
  VelmoraError SendVendorPacket(uint32_t timeoutMs, uint16_t code, const uint32_t* params, uint32_t paramCount,
                                const uint8_t* data, uint32_t size);

 protected:
  /// The transport a new handle gets (tests give their own).
  virtual DaxMTPUsbTransport* NewTransport();

 private:
  /// One attempt of ExecutePTPTransaction's three phases.
  uint16_t RunTransaction(DaxPTPContainer* request, IDaxMTPDataInput* source, IDaxMTPDataOutput* sink,
                          uint32_t timeoutMs);
  VelmoraError BuildMTPDeviceImpl(const char* url, const DaxMTPDevAttrs& attributes, const char* uuid);
  VelmoraError InitMTPTransport(DaxMTPHandleInternal* handle, const char* uuid);
  void SendUUID(DaxMTPHandleInternal* handle, DaxUSBDevice* device, const char* uuid);
  void DestroyHandle(DaxMTPHandleInternal* handle);
  /// Runs a transaction whose data lands in the receive buffer; rc the response.
  VelmoraError ReceiveDataset(DaxPTPContainer* request, uint32_t timeoutMs, const char* failure, uint16_t* rc);

  /// Runs a transaction whose data is a PTP array of 32-bit ids into out.
  VelmoraError ReceiveIdArray(DaxPTPContainer* request, uint32_t timeoutMs, const char* failure,
                              const char* unpackFailure, DaxMTPIdArray* out);

  DaxMTPHandleInternal* m_handle;
  DaxMTPMemoryBuffer m_receiveBuffer;
};

#endif  // DAX_MTP_LIB_IMPL_H
