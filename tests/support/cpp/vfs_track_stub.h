/*
 * Gives every call below a fixed answer, so that a concrete track derives from the class and
 * overrides only what it really does. The answers come in three kinds: success for the calls that
 * open or stop nothing here, DAXERR_NOT_IMPLEMENTED where a result would be needed, and an empty
 * body where the call returns nothing. No state is kept, so no call changes what a later one
 * answers.
 */
#ifndef HEADUNIT_TEST_VFS_TRACK_STUB_H
#define HEADUNIT_TEST_VFS_TRACK_STUB_H

// The common VFS operations of a track object that stands outside the
// engine's front ends (a test's recording track, iap_host's file track):
// the device's audio reader uses only the five write operations, so nothing
// stands behind these, and the navigator's operations answer 16 (void ones
// do nothing).

#include "DaxInterfaces.h"

// Reference counting and the write operations are not defined here; a derived class has to bring
// them.
class VfsTrackStub : public IDaxVfsIAPTrack {
 public:
  const char* GetURL() override { return ""; }
  // Null, not an empty string as for the URL: a caller must test it before reading it as text.
  const char* GetContentType() override { return nullptr; }
  uint32_t GetCaps() override { return 0; }
  uint32_t GetType() override { return 1; }  // a file
  // The out parameter stays unwritten, here and in the other failing calls that take one, so a
  // caller must check the result before using it.
  VelmoraError GetStats(VelmoraVfsStats*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  // Succeeds without doing anything, so a derived track that holds a file or buffer must override
  // this to release it.
  VelmoraError Close() override { return DAX_OK; }
  VelmoraError WakeDevice() override { return DAX_OK; }
  VelmoraError Cancel() override { return DAX_OK; }
  VelmoraError Enable() override { return DAX_OK; }
  VelmoraError GetSource(void**, const char*) override { return DAXERR_NOT_IMPLEMENTED; }

  VelmoraError AttachTrack() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError DetachTrack() override { return DAXERR_NOT_IMPLEMENTED; }
  // The response is neither completed nor kept; code that waits for it would get no answer from
  // this body.
  void EnableStreaming(const DaxSharedRef<DaxIAPResponse>&) override {}
  void DisableStreaming(const DaxSharedRef<DaxIAPResponse>&) override {}
  VelmoraError ChangeDevicePlayback(bool) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError Unblock() override { return DAXERR_NOT_IMPLEMENTED; }
  // The answer is an error code, not a bool: a nonzero value here means no.
  VelmoraError CanSeek() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError CanNextTrack() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError CanPreviousTrack() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError HasChapters() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError GetIAPMediaType(uint32_t*) override { return DAXERR_NOT_IMPLEMENTED; }
  void SetSpeed(int32_t, const DaxSharedRef<DaxIAPResponse>&) override {}
  void Seek(uint32_t, const DaxSharedRef<DaxIAPResponse>&) override {}
  void SeekChapter(uint32_t, const DaxSharedRef<DaxIAPResponse>&) override {}
  void NextTrack(const DaxSharedRef<DaxIAPResponse>&) override {}
  void PreviousTrack(const DaxSharedRef<DaxIAPResponse>&) override {}
  void PlayNowPlayingIndex(uint32_t, const DaxSharedRef<DaxIAPResponse>&) override {}
  void KeyUserEvent(uint32_t, uint32_t, int32_t, const DaxSharedRef<DaxIAPResponse>&) override {}
  void RefreshKeyUserEvents(const DaxSharedRef<DaxIAPResponse>&) override {}
  void CheckUpdateTimeout() override {}
  VelmoraError GetAudiobookSpeed(int32_t*) override { return DAXERR_NOT_IMPLEMENTED; }
  void SetAudiobookSpeed(int32_t, const DaxSharedRef<DaxIAPResponse>&) override {}
  void ScanForward(const DaxSharedRef<DaxIAPResponse>&) override {}
  void ScanBackwards(const DaxSharedRef<DaxIAPResponse>&) override {}
  // Fails without setting the byte count, which differs from an end of file with zero bytes read.
  VelmoraError Read(void*, size_t, size_t*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError ReadPlayStatus(DaxIAPPlayStatus*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError ReadPool(IDaxPool**) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError ReadFormat(DaxMedia*) override { return DAXERR_NOT_IMPLEMENTED; }
};

#endif  // HEADUNIT_TEST_VFS_TRACK_STUB_H
