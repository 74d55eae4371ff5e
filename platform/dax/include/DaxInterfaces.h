#ifndef DAX_INTERFACES_H
#define DAX_INTERFACES_H

// Interfaces whose identifiers the engine publishes. Their operations come with
// the objects that implement them; this header gives every plug-in the one
// identifier object per interface, so that QueryInterface can compare by
// address across the engine and all plug-ins.

#include "IDaxUnknown.h"

#define DAX_DECLARE_INTERFACE(name)                 \
  class name : public IDaxUnknown {                 \
   public:                                          \
    /** Identifier of this interface: #name. */     \
    static DAX_API const char iid[];                \
  };

/// A device object kept by the engine's device registry.
DAX_DECLARE_INTERFACE(IDaxDevice)
/// Base interface of every virtual-file-system object.
DAX_DECLARE_INTERFACE(IDaxVfs)
/// A folder that lists its content.
DAX_DECLARE_INTERFACE(IDaxVfsFolder)
/// A readable file.
DAX_DECLARE_INTERFACE(IDaxVfsFile)
/// Parameters of a VFS object.
DAX_DECLARE_INTERFACE(IDaxVfsParameters)
/// Selection of tracks for playback.
DAX_DECLARE_INTERFACE(IDaxVfsTrackSelector)
/// A VFS operation that can be cancelled.
DAX_DECLARE_INTERFACE(IDaxVfsCancelable)
/// Remote control of a playing device.
DAX_DECLARE_INTERFACE(IDaxVfsRemoteControl)
/// Selection by unique identifier on an iAP device.
DAX_DECLARE_INTERFACE(IDaxVfsIAPUIDSelector)
/// Device view of an Apple device.
DAX_DECLARE_INTERFACE(IDaxVfsIAPDevice)
/// Track source of an Apple device.
DAX_DECLARE_INTERFACE(IDaxVfsIAPTrack)
/// HTTP client VFS.
DAX_DECLARE_INTERFACE(IDaxVfsHttpClient)
/// Path resolution of a VFS.
DAX_DECLARE_INTERFACE(IDaxVfsPathResolver)
/// Navigator (player of one track).
DAX_DECLARE_INTERFACE(IDaxNav)
/// SDK interface of the iAP plug-in.
DAX_DECLARE_INTERFACE(IDaxIAP)
/// Byte-stream data port.
DAX_DECLARE_INTERFACE(IDaxDataPort)
/// Track cache component.
DAX_DECLARE_INTERFACE(IDaxCloudCache)
/// Track storage of the engine.
DAX_DECLARE_INTERFACE(IDaxTrackStorage)
/// Component provider of the track storage.
DAX_DECLARE_INTERFACE(IDaxTrackStorageInternalComponentsProvider)
/// Provider callback of the track storage.
DAX_DECLARE_INTERFACE(IDaxTrackStorageProviderCallback)

#undef DAX_DECLARE_INTERFACE

/// The published identifier object whose text is name (such as "IDaxVfs"),
/// for requests that carry an interface by name (command lines, remote
/// requests); null when the engine publishes no such interface.
DAX_API const char* DaxFindInterfaceId(const char* name);

#endif  // DAX_INTERFACES_H
