#ifndef HEADUNIT_TEST_VFS_TRACK_STUB_H
#define HEADUNIT_TEST_VFS_TRACK_STUB_H

// The common VFS operations of a track object that stands outside the
// engine's front ends (a test's recording track, iap_host's file track):
// the device's audio reader uses only the five write operations, so nothing
// stands behind these.

#include "DaxInterfaces.h"

class VfsTrackStub : public IDaxVfsIAPTrack {
 public:
  const char* GetURL() override { return ""; }
  const char* GetContentType() override { return nullptr; }
  uint32_t GetCaps() override { return 0; }
  uint32_t GetType() override { return 1; }  // a file
  VelmoraError GetStats(VelmoraVfsStats*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError Close() override { return DAX_OK; }
  VelmoraError WakeDevice() override { return DAX_OK; }
  VelmoraError Cancel() override { return DAX_OK; }
  VelmoraError Enable() override { return DAX_OK; }
  VelmoraError GetSource(void**, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
};

#endif  // HEADUNIT_TEST_VFS_TRACK_STUB_H
