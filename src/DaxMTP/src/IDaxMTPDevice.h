#ifndef IDAX_MTP_DEVICE_H
#define IDAX_MTP_DEVICE_H

// What the folder and file objects of this plug-in ask of the one device
// object of their MTP device. Every object passes its requester (an opaque
// identity, compared only) with its requests; the device serialises them
// with its mutex, which waits for the device release.

#include <stdint.h>

#include "DaxTypes.h"
#include "IDaxEventSink.h"
#include "IDaxPool.h"
#include "IDaxUnknown.h"

/// The interface id, compared by address: the plug-in's own text object.
extern const char kDaxMTPDeviceIid[];

class IDaxMTPDevice : public IDaxUnknown {
 public:
  /// Closes the device (later requests answer 30) and leaves the registry.
  virtual void Disconnect() = 0;
  /// True when byte ranges of files can be read.
  virtual bool IsPartialReadSupported() = 0;
  /// Reads count bytes at offset of the file (storage, *handle, or, with
  /// handle 0, the URL's named path, resolved and handed back in *handle):
  /// 0 with *read; 11, 14 (blocked), 30, 162, or the device's error.
  virtual VelmoraError Read(uint32_t storage, uint32_t* handle, const char* url, uint8_t* buffer, uint64_t offset,
                            uint64_t count, uint32_t* read, void* requester) = 0;
  /// Refuses requester's reads (14) until UnblockRead: 0, or 12.
  virtual VelmoraError BlockRead(void* requester) = 0;
  virtual void UnblockRead(void* requester) = 0;
  /// Runs the opening exchange once per device (others wait for it): 0, 14
  /// for a cancelled requester, 30 once closed, or the exchange's error.
  virtual VelmoraError Connect(void* requester) = 0;
  /// Registers a requester (with its handle cache): 0, or 12.
  virtual VelmoraError AttachVfs(void* requester) = 0;
  /// Removes a requester's registration and its cancellation mark.
  virtual void DetachVfs(void* requester) = 0;
  /// Subscribes sink to changes below the URL's container: 0, 11, 12, 118.
  virtual VelmoraError AttachEvents(const char* url, IDaxEventSink* sink) = 0;
  /// Ends one subscription of sink: 0, or 11 when it has none.
  virtual VelmoraError DetachEvents(IDaxEventSink* sink) = 0;
  /// Lists the URL's container (its item 0 and the range of children) into pool.
  virtual VelmoraError BrowseEx(const char* url, void* requester, IDaxPool* pool, uint32_t* handle) = 0;
  /// Describes the URL's item as item 0 of pool.
  virtual VelmoraError GetFileInfo(const char* url, void* requester, IDaxPool* pool, uint32_t* handle) = 0;
  /// The VFS type word of the URL.
  virtual VelmoraError GetTypeEx(const char* url, void* requester, uint32_t* type) = 0;
  /// Ends requester's queued operations with 14 and refuses its later ones
  /// until Enable or DetachVfs: 0, 12, or the link's error.
  virtual VelmoraError Cancel(void* requester) = 0;
  virtual void Enable(void* requester) = 0;
};

#endif  // IDAX_MTP_DEVICE_H
