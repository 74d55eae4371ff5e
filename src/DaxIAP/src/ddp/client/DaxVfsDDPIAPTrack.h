#ifndef DAX_VFS_DDP_IAP_TRACK_H
#define DAX_VFS_DDP_IAP_TRACK_H

#include "DDPBuffer.h"
#include "DDPTransport.h"
#include "DaxArray.h"
#include "DaxClass.h"
#include "DaxMedia.h"
#include "DaxSharedPtr.h"
#include "DaxString.h"
#include "DaxVfsDDPIAPTrackImplClientStub.h"
#include "IDaxIAPDevice.h"

class DaxVfsDDPIAPTrack;

/// The handle an asynchronous request of the remote track carries: it
/// takes the outcome back to the caller's response, on the proxy's
/// threading dispatcher, and is then removed from both lists. It holds the
/// response weakly, so a caller that lets its response go is never waited
/// for; the first outcome is the only one delivered.
class DaxVfsDDPIAPResponseClient final : public dax::ddp::IIAPResponse {
 public:
  DaxVfsDDPIAPResponseClient(const DaxIAPResponseRef& response, DaxVfsDDPIAPTrack* track,
                             DDPThreadingDispatcher* dispatcher);
  ~DaxVfsDDPIAPResponseClient() override;
  /// 12 when its lock could not be made.
  VelmoraError status() const { return m_lock.status == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY; }

  void OperationResult(VelmoraError error) override;
  uint32_t IsCanceled() override;
  void SetData(const uint8_t* bytes, size_t length) override;

 private:
  DaxSharedRef<DaxIAPResponse> Response();

  dax::DDPMutex m_lock;
  DaxWeakRef<DaxIAPResponse> m_response;
  DaxVfsDDPIAPTrack* m_track;
  DDPThreadingDispatcher* m_dispatcher;
};

/// The track of an Apple device that another process serves
/// ("ddpiaptrack://<address>?PATH=<track path in the serving process>"):
/// made by DaxCreateVfsDDPIAPTrack, it connects to the serving process, has
/// it create the track of the path, copies the track's metadata into its
/// metapool with every path rewritten to reach its target through DDP, and
/// sends each track operation as one synchronous request. Operations that
/// complete through a response send the handle of a wrapper, whose outcome
/// the serving process reports back; the writer side stays in the serving
/// process (16 here).
///
/// Any thread may call any operation; no request has a time limit; once
/// the connection has ended every request answers 14 and the asynchronous
/// ones complete their response with it. The proxy never reconnects.
class DaxVfsDDPIAPTrack : public DaxClass, public IDaxVfsIAPTrack {
 public:
  DaxVfsDDPIAPTrack();
  DAX_UNKNOWN_FORWARD(DaxClass)

  /// Connects, has the serving process create the track and copies its
  /// metadata: 0; 13 or 12 for the response list's lock; 11 without a URL
  /// or path; the decoder's, stub's, task source's or serving process's
  /// error; the copy's error.
  VelmoraError Create(DaxClassAttributes& attributes) override;

  // IDaxVfs.
  const char* GetURL() override { return m_url.c_str(); }
  const char* GetContentType() override { return nullptr; }
  /// Value B of the serving process's "Create" reply.
  uint32_t GetCaps() override { return m_value_b; }
  /// Value A of the serving process's "Create" reply.
  uint32_t GetType() override { return m_value_a; }
  VelmoraError GetStats(VelmoraVfsStats*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError Close() override { return DAX_OK; }
  VelmoraError WakeDevice() override { return DAX_OK; }
  VelmoraError Cancel() override;
  VelmoraError Enable() override;
  VelmoraError GetSource(void**, const char*) override { return DAXERR_NOT_MINE; }

  // The writer side belongs to the serving process.
  VelmoraError Write(const void*, size_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WritePlayStatus(const DaxIAPPlayStatus&) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WritePool(IDaxPool*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WriteFormat(const VelmoraMediaType*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WriteError(VelmoraError) override { return DAXERR_NOT_IMPLEMENTED; }

  VelmoraError AttachTrack() override;
  VelmoraError DetachTrack() override;
  void EnableStreaming(const DaxIAPResponseRef& response) override;
  void DisableStreaming(const DaxIAPResponseRef& response) override;
  VelmoraError ChangeDevicePlayback(bool start) override;
  VelmoraError Unblock() override;
  VelmoraError CanSeek() override;
  VelmoraError CanNextTrack() override;
  VelmoraError CanPreviousTrack() override;
  VelmoraError HasChapters() override;
  VelmoraError GetIAPMediaType(uint32_t* type) override;
  void SetSpeed(int32_t speed, const DaxIAPResponseRef& response) override;
  void Seek(uint32_t position_ms, const DaxIAPResponseRef& response) override;
  void SeekChapter(uint32_t chapter, const DaxIAPResponseRef& response) override;
  void NextTrack(const DaxIAPResponseRef& response) override;
  void PreviousTrack(const DaxIAPResponseRef& response) override;
  void PlayNowPlayingIndex(uint32_t index, const DaxIAPResponseRef& response) override;
  void KeyUserEvent(uint32_t event, uint32_t key, int32_t value, const DaxIAPResponseRef& response) override;
  void RefreshKeyUserEvents(const DaxIAPResponseRef& response) override;
  void CheckUpdateTimeout() override;
  VelmoraError GetAudiobookSpeed(int32_t* permille) override;
  void SetAudiobookSpeed(int32_t permille, const DaxIAPResponseRef& response) override;
  void ScanForward(const DaxIAPResponseRef& response) override;
  void ScanBackwards(const DaxIAPResponseRef& response) override;
  /// Sets *read to 0 first; 0 for a size of 0, 11 for a null buffer
  /// (nothing sent); the serving process's error; 50 when its bytes cannot
  /// be delivered as asked (more than size, or fewer without read); else
  /// the bytes and 0.
  VelmoraError Read(void* buffer, size_t size, size_t* read) override;
  VelmoraError ReadPlayStatus(DaxIAPPlayStatus* status) override;
  /// A new pool with the served track's pending metadata (no rewrite).
  VelmoraError ReadPool(IDaxPool** pool) override;
  /// The served format, loaded from its serialised form; *media keeps its
  /// format on any failure (the load's error).
  VelmoraError ReadFormat(DaxMedia* media) override;

  /// Under the response-list lock: drops wrapper from both lists (nothing
  /// when it is not listed). Runs on the threading dispatcher.
  void remove_ptr(const dax::ddp::IIAPResponse* wrapper);
  /// The stub (tests: its list).
  dax::ddp::IAPTrackClient& Stub() { return m_stub; }
  /// Wrappers whose outcome is not delivered yet.
  uint32_t ResponseCount();

  /// Copies source into destination, each VFS path rewritten to reach its
  /// target through address (the address text of a ddp URL): 0, or the
  /// first failure of either pool.
  static VelmoraError CopyRewritten(IDaxPool* source, IDaxPool* destination, const char* address);

  // The replies' decoders (self names the proxy in log lines). Each reads
  // the values after the error at position and writes its outputs only
  // when they are all there.
  /// Values A and B and the metadata into temporary, copied rewritten into
  /// own when given: 0; 11 for a reply short of them; the copy's error.
  static VelmoraError DecodeCreate(const DDPReadBuffer& reply, uint64_t position, uint32_t* a, uint32_t* b,
                                   IDaxPool* temporary, IDaxPool* own, const char* address, const void* self);
  /// The bytes of a "Read" reply into buffer as Read delivers them.
  static VelmoraError DecodeRead(const DDPReadBuffer& reply, uint64_t position, void* buffer, size_t size,
                                 size_t* read, const void* self);
  static VelmoraError DecodePlayStatus(const DDPReadBuffer& reply, uint64_t* position, DaxIAPPlayStatus* status,
                                       const void* self);
  static VelmoraError DecodeFormat(const DDPReadBuffer& reply, uint64_t position, DaxMedia* media,
                                   const void* self);

 protected:
  ~DaxVfsDDPIAPTrack() override;

 private:
  dax::shared_ptr<DDPSharedWriteBuffer> Begin(const char* request, uint8_t type = 0);
  VelmoraError Send(const char* name, const dax::shared_ptr<DDPSharedWriteBuffer>& request,
                    dax::ReceivedBuffer* reply = nullptr);
  VelmoraError Plain(const char* request);
  /// The wrapper of response, listed; empty (response completed with 12)
  /// when it cannot be made or listed.
  dax::shared_ptr<DaxVfsDDPIAPResponseClient> handle_response_pointer(const DaxIAPResponseRef& response);
  /// Sends request (type 6, its values pushed; the handle goes last) with
  /// wrapper's handle; a failed send is the wrapper's outcome.
  void SendWithResponse(const dax::shared_ptr<DaxVfsDDPIAPResponseClient>& wrapper,
                        const dax::shared_ptr<DDPSharedWriteBuffer>& request);

  dax::ddp::IAPTrackClient m_stub;
  DaxString m_url;
  DaxString m_address;
  uint32_t m_value_a;
  uint32_t m_value_b;
  DDPThreadingDispatcher m_threading;
  dax::DDPMutex m_responses_lock;
  DaxArray<dax::shared_ptr<DaxVfsDDPIAPResponseClient>> m_responses;
};

#endif  // DAX_VFS_DDP_IAP_TRACK_H
