// The identifier objects of the interfaces the engine publishes. Their
// addresses are the identities QueryInterface compares.

#include <string.h>

#include "DaxInterfaces.h"
#include "IDaxEventSink.h"
#include "IDaxOptions.h"
#include "IDaxPool.h"

#define DAX_DEFINE_IID(name) const char name::iid[] = #name;

DAX_DEFINE_IID(IDaxUnknown)
DAX_DEFINE_IID(IDaxPool)
DAX_DEFINE_IID(IDaxBlob)
DAX_DEFINE_IID(IDaxOptions)
DAX_DEFINE_IID(IDaxEventSink)
DAX_DEFINE_IID(IDaxDevice)
DAX_DEFINE_IID(IDaxVfs)
DAX_DEFINE_IID(IDaxVfsFolder)
DAX_DEFINE_IID(IDaxVfsFile)
DAX_DEFINE_IID(IDaxVfsParameters)
DAX_DEFINE_IID(IDaxVfsTrackSelector)
DAX_DEFINE_IID(IDaxVfsCancelable)
DAX_DEFINE_IID(IDaxVfsRemoteControl)
DAX_DEFINE_IID(IDaxVfsIAPUIDSelector)
DAX_DEFINE_IID(IDaxVfsIAPDevice)
DAX_DEFINE_IID(IDaxVfsIAPTrack)
DAX_DEFINE_IID(IDaxVfsHttpClient)
DAX_DEFINE_IID(IDaxVfsPathResolver)
DAX_DEFINE_IID(IDaxNav)
DAX_DEFINE_IID(IDaxIAP)
DAX_DEFINE_IID(IDaxDataPort)
DAX_DEFINE_IID(IDaxCloudCache)
DAX_DEFINE_IID(IDaxTrackStorage)
DAX_DEFINE_IID(IDaxTrackStorageInternalComponentsProvider)
DAX_DEFINE_IID(IDaxTrackStorageProviderCallback)

const char* DaxFindInterfaceId(const char* name) {
  static const char* const kPublished[] = {
      IDaxUnknown::iid, IDaxPool::iid, IDaxBlob::iid, IDaxOptions::iid, IDaxEventSink::iid,
      IDaxDevice::iid, IDaxVfs::iid, IDaxVfsFolder::iid, IDaxVfsFile::iid, IDaxVfsParameters::iid,
      IDaxVfsTrackSelector::iid, IDaxVfsCancelable::iid, IDaxVfsRemoteControl::iid,
      IDaxVfsIAPUIDSelector::iid, IDaxVfsIAPDevice::iid, IDaxVfsIAPTrack::iid, IDaxVfsHttpClient::iid,
      IDaxVfsPathResolver::iid, IDaxNav::iid, IDaxIAP::iid, IDaxDataPort::iid, IDaxCloudCache::iid,
      IDaxTrackStorage::iid, IDaxTrackStorageInternalComponentsProvider::iid,
      IDaxTrackStorageProviderCallback::iid,
  };
  if (!name) return nullptr;
  for (const char* id : kPublished)
    if (strcmp(id, name) == 0) return id;
  return nullptr;
}
