// The identifier objects of the interfaces the engine publishes. Their
// addresses are the identities QueryInterface compares.

#include <string.h>

#include "DaxInterfaces.h"
#include "DaxNavEngine.h"
#include "DaxTrackStorage.h"
#include "IDaxCallbackRegistry.h"
#include "IDaxEventSink.h"
#include "IDaxOptions.h"
#include "IDaxPool.h"

// The text is the class name itself, and each array is a separate object, which gives each
// interface its own address.
#define DAX_DEFINE_IID(name) const char name::iid[] = #name;
// The trailing comma lets the expansion stand directly before further entries in an initializer
// list.
#define DAX_LIST_IID(name) name::iid,

// Every published interface, once: defines the identifiers and lists them
// for DaxFindInterfaceId.
#define DAX_PUBLISHED_INTERFACES(X)                   \
  X(IDaxUnknown)                                      \
  X(IDaxPool)                                         \
  X(IDaxBlob)                                         \
  X(IDaxOptions)                                      \
  X(IDaxEventSink)                                    \
  X(IDaxDevice)                                       \
  X(IDaxDeviceClass)                                  \
  X(IDaxVfs)                                          \
  X(IDaxVfsFolder)                                    \
  X(IDaxVfsFolderExtended)                            \
  X(IDaxVfsFile)                                      \
  X(IDaxVfsParameters)                                \
  X(IDaxVfsTrackSelector)                             \
  X(IDaxVfsCancelable)                                \
  X(IDaxVfsRemoteControl)                             \
  X(IDaxVfsIAPUIDSelector)                            \
  X(IDaxVfsIAPTrack)                                  \
  X(IDaxVfsHttpClient)                                \
  X(IDaxVfsPathResolver)                              \
  X(IDaxNav)                                          \
  X(IDaxNavOutput)                                    \
  X(IDaxNavMediaSource)                               \
  X(IDaxNavTimeReference)                             \
  X(IDaxIAP)                                          \
  X(IDaxAppleAuth)                                    \
  X(IDaxDataPort)                                     \
  X(IDaxTaskSource)                                   \
  X(IDaxCloudCache)                                   \
  X(IDaxTrackStorage)                                 \
  X(IDaxTrackStorageInternalComponentsProvider)       \
  X(IDaxTrackStorageProviderCallback)                 \
  X(IDaxCallbackRegistry)

// One list drives both the definitions here and the lookup table below, so an interface added to
// it gets its identifier and becomes findable in the same step.
DAX_PUBLISHED_INTERFACES(DAX_DEFINE_IID)

const char DaxPluginInterfaceIds::IDaxIAPDevice[] = "IDaxIAPDevice";
const char DaxPluginInterfaceIds::IDaxVfsIAPDevice[] = "IDaxVfsIAPDevice";

// Turns a name held anywhere in memory into the identifier object with the same text. Callers need
// this before QueryInterface, because a copy of "IDaxVfs" in another buffer has a different
// address and would be refused there.
const char* DaxFindInterfaceId(const char* name) {
  // The two plugin identifiers belong to DaxPluginInterfaceIds rather than to interface classes of
  // their own, so the macro list cannot produce them and they are added by hand.
  static const char* const kPublished[] = {DAX_PUBLISHED_INTERFACES(DAX_LIST_IID) DaxPluginInterfaceIds::IDaxIAPDevice,
                                         DaxPluginInterfaceIds::IDaxVfsIAPDevice};
  if (!name) return nullptr;
  // The match is exact and case-sensitive; an unknown name falls through to null.
  for (const char* id : kPublished)
    if (strcmp(id, name) == 0) return id;
  return nullptr;
}

#undef DAX_DEFINE_IID
#undef DAX_LIST_IID
#undef DAX_PUBLISHED_INTERFACES
