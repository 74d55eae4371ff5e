#ifndef DAX_INTERFACES_H
#define DAX_INTERFACES_H

// Interfaces the engine publishes. Each has one identifier object, defined in
// libDax, so that QueryInterface compares identifiers by address across the
// engine and every plug-in: one plug-in can call the objects of another
// through these tables. The operations follow the five common slots (AddRef,
// Release, QueryInterface, destructor, deleting destructor) in the order
// given here; that order is the contract between the objects and their
// callers. Interfaces without operations here get theirs with the objects
// that implement them.

#include "DaxArray.h"
#include "DaxString.h"
#include "IDaxPool.h"
#include "IDaxUnknown.h"

struct VelmoraMediaType;
struct DaxIAPPlayStatus;
class DaxMedia;
class DaxIAPResponse;
template <class T>
class DaxSharedRef;
struct VelmoraIAPUIDList;

#define DAX_DECLARE_INTERFACE(name, base)           \
  class name : public base {                        \
   public:                                          \
    /** Identifier of this interface: #name. */     \
    static DAX_API const char iid[];                \
  };

/// Identifier declaration inside an interface with operations.
#define DAX_INTERFACE_ID \
  /** Identifier of this interface (its name). */ \
  static DAX_API const char iid[];

/// A device object kept by the engine's device registry: the common
/// operations only.
DAX_DECLARE_INTERFACE(IDaxDevice, IDaxUnknown)

/// The class interface of a device object, through which the registry ends
/// the device's life. DaxDeviceClass implements it.
class IDaxDeviceClass : public IDaxUnknown {
 public:
  /// Tears the device down; the registry calls it once, when it lets the
  /// device go (disconnection or end of the keep-alive time).
  virtual VelmoraError Delete() = 0;
  /// How long the registry keeps the device after its last user let it go,
  /// in ms; DAX_KEEP_ALIVE_UNLIMITED keeps it until it is disconnected.
  virtual uint32_t KeepAliveDurationMS() = 0;
  /// The current number of references (read atomically).
  virtual int32_t ReferenceCount() = 0;

  DAX_INTERFACE_ID
};

/// Keep-alive time of a device that stays registered until disconnected.
#define DAX_KEEP_ALIVE_UNLIMITED 0xFFFFFFFFu

/// Statistics record of a VFS object (our layout: sizes in bytes, time in
/// seconds of the real-time clock).
struct VelmoraVfsStats {
  uint64_t size;       ///< Size of the object.
  uint64_t available;  ///< Free room below it (storages).
  uint32_t time;       ///< Last change.
  uint32_t reserved[3];
};

/// Cache hints of a file; the engine reads the file in pages of page_size bytes.
struct VelmoraFileCacheHints {
  uint32_t page_size;  ///< Page size in bytes (first member).
  uint32_t reserved[3];
};

/// Selection record of IDaxVfsTrackSelector::Select.
struct VelmoraTrackSelection {
  uint64_t mmid;            ///< Media-library identifier.
  uint32_t index;           ///< Chosen entry, 1-based; 0 = none.
  uint64_t start_item_uid;  ///< Item to start with; 0 = none.
  uint32_t flags;           ///< Bit 0: a range is selected.
};

/// Base interface of every virtual-file-system object.
class IDaxVfs : public IDaxUnknown {
 public:
  /// The object's URL ("" when none is stored); valid while the object lives.
  virtual const char* GetURL() = 0;
  /// MIME type of the content, or null.
  virtual const char* GetContentType() = 0;
  /// Capability bits (bit 0: byte ranges can be read); 0 when none.
  virtual uint32_t GetCaps() = 0;
  /// Type word of the object (bit 0: a file; bit 0x200: sends change events).
  virtual uint32_t GetType() = 0;
  /// Fills stats: 0, or 16 when the object keeps none.
  virtual VelmoraError GetStats(VelmoraVfsStats* stats) = 0;
  /// Opens the parent object with interface iid into out.
  virtual VelmoraError OpenParent(void** out, const char* iid) = 0;
  /// Ends the object's work with its device (16 where another operation closes it).
  virtual VelmoraError Close() = 0;
  /// Wakes a sleeping device up.
  virtual VelmoraError WakeDevice() = 0;
  /// Cancels pending and later operations until Enable.
  virtual VelmoraError Cancel() = 0;
  /// Lifts a Cancel.
  virtual VelmoraError Enable() = 0;
  /// Hands out interface iid of the object this one sits on (its device).
  virtual VelmoraError GetSource(void** out, const char* iid) = 0;

  DAX_INTERFACE_ID
};

/// A folder that lists its content into the metapool it was created with.
class IDaxVfsFolder : public IDaxVfs {
 public:
  /// Fills the object's metapool with the listing (or the folder's own
  /// metadata, as the creation flags say).
  virtual VelmoraError CreateMetadata() = 0;
  /// Creates the sub-folder name.
  virtual VelmoraError CreateFolder(const char* name) = 0;
  /// Deletes the entry name (a file, or an empty sub-folder).
  virtual VelmoraError DeleteEntry(const char* name) = 0;
  /// Renames the entry from to to.
  virtual VelmoraError RenameEntry(const char* from, const char* to) = 0;

  DAX_INTERFACE_ID
};

/// A folder that can also list into a metapool its caller gives.
class IDaxVfsFolderExtended : public IDaxVfsFolder {
 public:
  /// Fills pool with the listing, as CreateMetadata does with the object's own.
  virtual VelmoraError CreateMetadataInto(IDaxPool* pool) = 0;

  DAX_INTERFACE_ID
};

/// A file whose bytes are read (and written) by offset.
class IDaxVfsFile : public IDaxVfs {
 public:
  /// Fills the cache hints.
  virtual VelmoraError GetCacheHints(VelmoraFileCacheHints* hints) = 0;
  /// Size in bytes; 0x8000000000000000 when unknown.
  virtual uint64_t GetSize() = 0;
  /// Playing time in engine time units; -1 when unknown.
  virtual int64_t GetDuration() = 0;
  /// Reads up to size bytes at offset; *read (optional) receives the count.
  /// 50 at the end of the file.
  virtual VelmoraError Read(void* buffer, uint64_t offset, size_t size, size_t* read) = 0;
  /// Writes size bytes at offset; *written (optional) receives the count.
  virtual VelmoraError Write(const void* data, uint64_t offset, size_t size, size_t* written) = 0;
  /// Cuts or extends the file to size bytes.
  virtual VelmoraError SetSize(uint64_t size) = 0;
  /// Writes buffered data out.
  virtual VelmoraError Flush() = 0;
  /// Opens the file again at url (after its device came back).
  virtual VelmoraError Reconnect(const char* url) = 0;

  DAX_INTERFACE_ID
};

/// Parameters of a VFS object that may change after creation.
class IDaxVfsParameters : public IDaxUnknown {
 public:
  /// Takes parameters in URL-parameter form ("index=1&count=20").
  virtual VelmoraError SetParameters(const char* parameters) = 0;

  DAX_INTERFACE_ID
};

/// Selection of tracks for playback.
class IDaxVfsTrackSelector : public IDaxUnknown {
 public:
  /// Plays the selection.
  virtual VelmoraError Select(const VelmoraTrackSelection* selection) = 0;

  DAX_INTERFACE_ID
};

/// Work that can be cancelled.
class IDaxVfsCancelable : public IDaxUnknown {
 public:
  /// Cancels pending and later operations until Enable.
  virtual VelmoraError Cancel() = 0;
  /// Lifts a Cancel.
  virtual VelmoraError Enable() = 0;

  DAX_INTERFACE_ID
};

/// Repeat and shuffle of the device a folder belongs to.
class IDaxVfsRemoteControl : public IDaxUnknown {
 public:
  /// Sets the repeat mode.
  virtual VelmoraError SetRepeat(uint32_t mode) = 0;
  /// Sets the shuffle mode.
  virtual VelmoraError SetShuffle(uint32_t mode) = 0;
  /// Reads the repeat mode.
  virtual VelmoraError GetRepeat(uint32_t* mode) = 0;
  /// Reads the shuffle mode.
  virtual VelmoraError GetShuffle(uint32_t* mode) = 0;

  DAX_INTERFACE_ID
};

/// Turns path names relative to an object (a playlist's entries) into URLs.
class IDaxVfsPathResolver : public IDaxUnknown {
 public:
  /// Replaces each entry of list by its resolved URL, in place.
  virtual VelmoraError ResolvePaths(DaxArray<DaxString>& list) = 0;

  DAX_INTERFACE_ID
};

/// A byte stream to a peer.
class IDaxDataPort : public IDaxUnknown {
 public:
  /// Receives up to size bytes; *received gets the count. Blocks.
  virtual VelmoraError Recv(void* buffer, size_t size, size_t* received) = 0;
  /// Sends size bytes; *sent gets the count. Blocks.
  virtual VelmoraError Send(const void* data, size_t size, size_t* sent) = 0;
  /// Ends the stream.
  virtual VelmoraError Close() = 0;
  /// Makes pending and later transfers end with 14 until Enable.
  virtual VelmoraError Cancel() = 0;
  /// Lifts a Cancel.
  virtual VelmoraError Enable() = 0;

  DAX_INTERFACE_ID
};

/// The task a creation request belongs to: objects attach to it while they
/// work for it, and stop when it is cancelled.
class IDaxTaskSource : public IDaxUnknown {
 public:
  /// Attaches task (a reference is kept until Detach): 0, or the
  /// cancellation code when the task is already cancelled (not attached).
  virtual VelmoraError Attach(IDaxUnknown* task) = 0;
  /// Detaches task: 0, or 118 when it is not attached.
  virtual VelmoraError Detach(IDaxUnknown* task) = 0;
  /// 0 while the task goes on; its cancellation code once cancelled.
  virtual VelmoraError GetState() = 0;

  DAX_INTERFACE_ID
};

// Record and value types of the navigator interface; their layouts belong to
// the navigator's objects.
struct VelmoraPosition;
struct DaxSeekTitle;
struct VelmoraPoint;
struct VelmoraMediaInfo;
struct VelmoraTitle;
struct VelmoraChapter;
struct DaxNavStatus;
struct VelmoraBuffered;
struct DaxRect;
struct DaxOperations;
class DaxCharArray;
enum VELMORA_MENU : uint32_t;
enum DAXBUTTONDIR : uint32_t;
enum VELMORA_KEYEVENT : uint32_t;
enum VELMORA_KEY : uint32_t;
enum VELMORA_KEYMODIFIER : uint32_t;
enum VELMORA_MOUSEEVENT : uint32_t;
enum NAV_SIGNAL : uint32_t;

/// The navigator: plays one source object. Every command returns once the
/// navigator thread has finished it.
class IDaxNav : public IDaxUnknown {
 public:
  virtual VelmoraError GetCapabilities(uint32_t* caps) = 0;
  /// Interface iid of the source object the navigator plays.
  virtual VelmoraError QueryVfsInterface(void** out, const char* iid) = 0;
  /// Identifier of the interface the navigator wants of its source.
  virtual const char* GetVfsIid() = 0;
  virtual VelmoraError SetAudioRenderer(IDaxUnknown* renderer) = 0;
  virtual VelmoraError SetVideoRenderer(IDaxUnknown* renderer) = 0;
  virtual VelmoraError UpdateAudioParams(const VelmoraMediaType* type) = 0;
  virtual VelmoraError UpdateVideoParams(const VelmoraMediaType* type) = 0;
  virtual VelmoraError InitThread() = 0;
  virtual VelmoraError ExitThread() = 0;
  virtual VelmoraError Play() = 0;
  virtual VelmoraError Stop() = 0;
  virtual VelmoraError NextTrack() = 0;
  virtual VelmoraError PrevTrack() = 0;
  virtual VelmoraError Seek(const VelmoraPosition* position) = 0;
  virtual VelmoraError SeekTitle(const DaxSeekTitle* title) = 0;
  virtual VelmoraError ShowMenu(VELMORA_MENU menu) = 0;
  virtual VelmoraError ResumeTitle() = 0;
  virtual VelmoraError ReturnFromSubMenu() = 0;
  virtual VelmoraError PrevChapter() = 0;
  virtual VelmoraError NextChapter() = 0;
  virtual VelmoraError ReplayChapter() = 0;
  virtual VelmoraError StepForward() = 0;
  virtual VelmoraError StepBackwards() = 0;
  virtual VelmoraError SetRepeatChapter(unsigned value) = 0;
  virtual VelmoraError SetRepeatTitle(unsigned value) = 0;
  virtual VelmoraError SetTimeInterval(unsigned value) = 0;
  virtual VelmoraError SetEndOfPlaylist(unsigned value) = 0;
  virtual VelmoraError SetSpeed(int speed) = 0;
  virtual VelmoraError ShiftTime(long long time) = 0;
  virtual VelmoraError SetScanTime(unsigned value) = 0;
  virtual VelmoraError SetRepeat(unsigned value) = 0;
  virtual VelmoraError SetShuffle(unsigned value) = 0;
  virtual VelmoraError SetAudio(unsigned value) = 0;
  virtual VelmoraError SetAngle(unsigned value) = 0;
  virtual VelmoraError SetSubpicture(unsigned value) = 0;
  virtual VelmoraError SetSubpictureStyle(unsigned value) = 0;
  virtual VelmoraError SetSecondaryVideo(unsigned value) = 0;
  virtual VelmoraError SetSecondaryAudio(unsigned value) = 0;
  virtual VelmoraError SelectButton(unsigned button) = 0;
  virtual VelmoraError SelectActivateButton(unsigned button) = 0;
  virtual VelmoraError SelectAtPosition(const VelmoraPoint* point) = 0;
  virtual VelmoraError SelectRelativeButton(DAXBUTTONDIR direction) = 0;
  virtual VelmoraError ActivateButton() = 0;
  virtual VelmoraError ActivateAtPosition(const VelmoraPoint* point) = 0;
  virtual VelmoraError NotifyOpenGapless() = 0;
  virtual VelmoraError FinishGapless() = 0;
  virtual VelmoraError RevertGapless() = 0;
  virtual VelmoraError AcceptParentalLevel(unsigned level) = 0;
  virtual VelmoraError AcceptCMI(unsigned value) = 0;
  virtual VelmoraError KeyUserEvent(VELMORA_KEYEVENT event, VELMORA_KEY key, int value) = 0;
  virtual VelmoraError KeyEvent(VELMORA_KEYEVENT event, VELMORA_KEYMODIFIER modifier, unsigned key) = 0;
  virtual VelmoraError MouseEvent(VELMORA_MOUSEEVENT event, const VelmoraPoint* point) = 0;
  virtual VelmoraError OpenVfs(IDaxVfs* vfs) = 0;
  virtual VelmoraError CloseVfs() = 0;
  virtual VelmoraError ScanForward() = 0;
  virtual VelmoraError ScanBackwards() = 0;
  virtual VelmoraError GetAudiobookSpeed(int* speed) = 0;
  virtual VelmoraError SetAudiobookSpeed(int speed) = 0;
  virtual VelmoraError AddExternalSubtitle(const char* url) = 0;
  virtual VelmoraError GetMediaInfo(VelmoraMediaInfo* info) = 0;
  virtual VelmoraError GetTitleInfo(VelmoraTitle* title) = 0;
  virtual VelmoraError GetTitleFlags(VelmoraTitle* title) = 0;
  virtual VelmoraError GetChapterInfo(VelmoraChapter* chapter) = 0;
  virtual VelmoraError GetStatus(DaxNavStatus* status) = 0;
  virtual VelmoraError GetNavDownloadAsyncStatus(void* status) = 0;
  virtual VelmoraError GetPosition(VelmoraPosition* position) = 0;
  virtual VelmoraError GetDuration(VelmoraPosition* duration) = 0;
  virtual VelmoraError GetBuffered(VelmoraBuffered* buffered) = 0;
  virtual VelmoraError GetButtonRect(unsigned button, DaxRect* rect) = 0;
  virtual VelmoraError GetButtonAtPosition(unsigned* button, const VelmoraPoint* point) = 0;
  virtual VelmoraError GetAudioAttributes(unsigned index, VelmoraMediaType* type) = 0;
  virtual VelmoraError GetAngleAttributes(unsigned index, VelmoraMediaType* type) = 0;
  virtual VelmoraError GetSubpictureAttributes(unsigned index, VelmoraMediaType* type) = 0;
  virtual VelmoraError GetSecondaryVideoAttributes(unsigned index, VelmoraMediaType* type) = 0;
  virtual VelmoraError GetSecondaryAudioAttributes(unsigned index, VelmoraMediaType* type) = 0;
  virtual VelmoraError SaveState() = 0;
  virtual VelmoraError GetSavedState(DaxCharArray* state) = 0;
  virtual VelmoraError RestoreState(const void* data, unsigned long size) = 0;
  virtual VelmoraError GetOperations(DaxOperations* operations) = 0;
  // The engine's signal senders: each posts a command to the navigator thread.
  virtual VelmoraError SignalFrameAdvance(long long position) = 0;
  virtual VelmoraError SignalAudio(NAV_SIGNAL signal) = 0;
  virtual VelmoraError SignalAudioWatermarkMute(unsigned mute) = 0;
  virtual VelmoraError SignalAudioCorrelation(VelmoraError error, int value, unsigned flags) = 0;
  virtual VelmoraError SignalVideo(NAV_SIGNAL signal) = 0;
  virtual VelmoraError SignalSubpictureResend() = 0;
  virtual VelmoraError SignalGraphError(VelmoraError error) = 0;
  virtual VelmoraError SignalStreamError(unsigned stream, VelmoraError error) = 0;
  virtual VelmoraError SignalMetadata() = 0;
  virtual VelmoraError SignalStreamEOS(unsigned stream) = 0;
  virtual VelmoraError SignalDuration(long long duration) = 0;
  virtual VelmoraError SignalCMIChanged(unsigned value) = 0;
  virtual VelmoraError SignalMasterReadyRequest() = 0;
  virtual VelmoraError SignalPause() = 0;

  DAX_INTERFACE_ID
};

/// Playback of a selection on an Apple device, through a folder of it (the
/// iAP plug-in's list record: big-endian identifiers).
class IDaxVfsIAPUIDSelector : public IDaxUnknown {
 public:
  /// Plays the items of uids of library library_id from start_index.
  virtual VelmoraError PlayUIDSelection(const char* library_id, const VelmoraIAPUIDList* uids,
                                        uint32_t start_index) = 0;
  /// Plays one collection of library library_id (with its composer and
  /// genre restriction, 0 for none) of collection type from start_index.
  virtual VelmoraError PlayMediaLibraryCollection(const char* library_id, uint64_t collection, uint64_t composer,
                                                  uint64_t genre, uint32_t type, uint32_t start_index) = 0;

  DAX_INTERFACE_ID
};
/// Track source of an Apple device (its first operations are IDaxVfs's).
/// Two sides meet in it: the iAP plug-in's audio reader writes the device's
/// audio, play status, metadata, format and errors into it (slots 16 to 20:
/// with the reader's own lock held, from its reader thread or from the
/// protocol stacks' threads, results ignored; an implementation must not
/// call back into the device from them), and the navigator drives it and
/// reads it on its own threads (slots 21 to 48). Objects that stand only on
/// the writer side answer the others 16 (void operations do nothing).
class IDaxVfsIAPTrack : public IDaxVfs {
 public:
  // Slots 16 to 20: the writer side.
  /// Appends size audio bytes to the track's buffer (dropping the oldest
  /// when it overflows): 0; 11 for a null buffer with a size.
  virtual VelmoraError Write(const void* data, size_t size) = 0;
  /// Copies the whole play-status record (the iAP plug-in's
  /// DaxIAPPlayStatus) and wakes the reader.
  virtual VelmoraError WritePlayStatus(const DaxIAPPlayStatus& status) = 0;
  /// In now-playing mode keeps a reference to the metadata pool (releasing
  /// the one before) and wakes the reader; otherwise only logs.
  virtual VelmoraError WritePool(IDaxPool* pool) = 0;
  /// Copies type (MediaTypeCopy), marks a format change, wakes the reader.
  virtual VelmoraError WriteFormat(const VelmoraMediaType* type) = 0;
  /// Stores an error for the track's reader (31: a discontinuity, the
  /// track's timing starts again) and wakes it.
  virtual VelmoraError WriteError(VelmoraError error) = 0;

  // Slots 21 to 26: attachment, streaming and playback.
  virtual VelmoraError AttachTrack() = 0;
  virtual VelmoraError DetachTrack() = 0;
  /// The outcome goes to response (the device completes it).
  virtual void EnableStreaming(const DaxSharedRef<DaxIAPResponse>& response) = 0;
  virtual void DisableStreaming(const DaxSharedRef<DaxIAPResponse>& response) = 0;
  virtual VelmoraError ChangeDevicePlayback(bool start) = 0;
  /// Releases one blocked (or the next) Read or ReadFormat with 15.
  virtual VelmoraError Unblock() = 0;
  // Slots 27 to 44: what the device can do, and commands passed to it.
  virtual VelmoraError CanSeek() = 0;
  virtual VelmoraError CanNextTrack() = 0;
  virtual VelmoraError CanPreviousTrack() = 0;
  virtual VelmoraError HasChapters() = 0;
  virtual VelmoraError GetIAPMediaType(uint32_t* type) = 0;
  virtual void SetSpeed(int32_t speed, const DaxSharedRef<DaxIAPResponse>& response) = 0;
  virtual void Seek(uint32_t position_ms, const DaxSharedRef<DaxIAPResponse>& response) = 0;
  virtual void SeekChapter(uint32_t chapter, const DaxSharedRef<DaxIAPResponse>& response) = 0;
  virtual void NextTrack(const DaxSharedRef<DaxIAPResponse>& response) = 0;
  virtual void PreviousTrack(const DaxSharedRef<DaxIAPResponse>& response) = 0;
  virtual void PlayNowPlayingIndex(uint32_t index, const DaxSharedRef<DaxIAPResponse>& response) = 0;
  virtual void KeyUserEvent(uint32_t event, uint32_t key, int32_t value,
                            const DaxSharedRef<DaxIAPResponse>& response) = 0;
  virtual void RefreshKeyUserEvents(const DaxSharedRef<DaxIAPResponse>& response) = 0;
  /// Called by the navigator between reads: lets the track notice that the
  /// device stopped reporting.
  virtual void CheckUpdateTimeout() = 0;
  virtual VelmoraError GetAudiobookSpeed(int32_t* permille) = 0;
  virtual void SetAudiobookSpeed(int32_t permille, const DaxSharedRef<DaxIAPResponse>& response) = 0;
  virtual void ScanForward(const DaxSharedRef<DaxIAPResponse>& response) = 0;
  virtual void ScanBackwards(const DaxSharedRef<DaxIAPResponse>& response) = 0;
  // Slots 45 to 48: the reader side.
  /// Blocking read of audio; *read (optional) receives the count.
  virtual VelmoraError Read(void* buffer, size_t size, size_t* read) = 0;
  virtual VelmoraError ReadPlayStatus(DaxIAPPlayStatus* status) = 0;
  /// Hands over the pending metadata pool (the caller's reference).
  virtual VelmoraError ReadPool(IDaxPool** pool) = 0;
  /// Blocks until a format is known and copies it into *media.
  virtual VelmoraError ReadFormat(DaxMedia* media) = 0;

  DAX_INTERFACE_ID
};
/// Size value of IDaxVfsHttpClient (and of resources) that is not known.
#define DAX_HTTP_SIZE_UNKNOWN 0x8000000000000000ull

/// A resource reached over HTTP, as the engine's HTTP server reads it to
/// answer a client: the proxy VFS of a track-cache URL is one (it serves the
/// bytes the track storage holds and fetches the missing ones from the remote
/// URL, storing them). Every operation may be called from any thread; reads
/// at different offsets may run at once. Waits are bounded by the caller's
/// time-out, and Cancel (of IDaxVfs) ends every wait at once with 14 until
/// Enable. GetURL is the object's URL; GetContentType is the resource's
/// media type (null until Open has learnt it; the text then stays valid and
/// unchanged while the object lives); GetCaps bit 0: byte ranges can be read.
class IDaxVfsHttpClient : public IDaxVfs {
 public:
  /// Size of the resource in bytes when it is known now (from the cache, or
  /// from an answer of the remote server), else DAX_HTTP_SIZE_UNKNOWN.
  /// Never waits.
  virtual uint64_t GetSize() = 0;
  /// Learns the size and the media type: from the cache when it knows them,
  /// else by asking the remote server, waiting at most timeout_ms. 0 when
  /// known (GetSize may still say unknown for a server that sends no
  /// length); 24 no answer in time; 14 cancelled; 30 the remote server cannot
  /// be reached; 52 it answered 404; 38 it answered another failure or
  /// something unusable (GetRemoteStatus tells the status); 118 the object
  /// may only serve cached bytes and knows nothing of the resource.
  virtual VelmoraError Open(uint32_t timeout_ms) = 0;
  /// Reads up to size bytes at offset into buffer; *read (required) gets the
  /// count, at least 1 on success, never more than the bytes that are there:
  /// cached bytes come at once, missing ones are fetched (or their fetch
  /// that is already running is waited for) at most timeout_ms. 50 at or
  /// past the end of a known size; 24 no byte in time; 14 cancelled; 118 the
  /// object may only serve cached bytes and the byte at offset is not
  /// cached; 11 null buffer or read; the remote server's failures as Open.
  virtual VelmoraError ReadAt(void* buffer, uint64_t offset, size_t size, size_t* read, uint32_t timeout_ms) = 0;
  /// HTTP status of the remote server's last answer; 0 when it has not been
  /// asked (everything came from the cache) or could not be reached.
  virtual uint32_t GetRemoteStatus() = 0;

  DAX_INTERFACE_ID
};
/// SDK interface of the iAP plug-in.
DAX_DECLARE_INTERFACE(IDaxIAP, IDaxUnknown)
/// Track cache component (cancellable): a local cache server, or a client
/// of one on another unit. Operations acting on the cache go through the
/// connected cache client.
class IDaxCloudCache : public IDaxVfsCancelable {
 public:
  /// Builds a local cache server on folder with a quota (MiB) and connects
  /// to it; the server held before is destroyed once the client has moved.
  virtual VelmoraError CreateServer(const char* folder, uint32_t quota_mib) = 0;
  /// Connects a cache client to the server at url ("cloudcache://…").
  virtual VelmoraError ConnectToServer(const char* url) = 0;
  /// The URL last given to ConnectToServer: 0, or 13 when none.
  virtual VelmoraError GetServerURL(DaxString* out) = 0;
  /// Resets the tracks of a service and user (mode 1: only incomplete ones).
  virtual VelmoraError Reset(const char* service_id, const char* user_id, uint32_t mode) = 0;
  /// Pauses (1) or resumes (0) prefetching.
  virtual VelmoraError PausePrefetching(uint32_t pause) = 0;

  DAX_INTERFACE_ID
};

/// The track cache component's second interface: two operations the
/// component passes to its cache client with their arguments unchanged.
class IDaxCloudCacheControl {
 public:
  virtual ~IDaxCloudCacheControl() {}
  virtual VelmoraError Control2(uint64_t first, uint64_t second) = 0;
  virtual VelmoraError Control3(uint64_t first, uint64_t second, uint64_t third) = 0;
};
// The track storage's interfaces are in DaxTrackStorage.h.

/// The engine's Apple authentication component (class "DaxAppleAuth"): the
/// accessory's certificate, its serial number, and the signature of a
/// challenge. Each operation writes at most capacity bytes and the count it
/// wrote in *length; 55 means the authentication device cannot be accessed.
class IDaxAppleAuth : public IDaxUnknown {
 public:
  /// The certificate's serial number as hexadecimal text (NUL-terminated
  /// when it fits): 0; 11 null arguments; 34 buffer too small.
  virtual VelmoraError ReadSerialNumber(uint8_t* buffer, uint32_t capacity, uint32_t* length) = 0;
  /// The accessory certificate (DER): 0; 11 null arguments; 34 when it is
  /// larger than capacity (nothing written).
  virtual VelmoraError ReadCertificate(uint8_t* buffer, uint32_t capacity, uint32_t* length) = 0;
  /// Signs challenge (challenge_length bytes; null when empty): 0 with the
  /// signature; 11 null arguments; 34 buffer too small.
  virtual VelmoraError SignChallenge(uint8_t* signature, uint32_t capacity, uint32_t* length,
                                     const uint8_t* challenge, uint32_t challenge_length) = 0;

  DAX_INTERFACE_ID
};

#undef DAX_DECLARE_INTERFACE
#undef DAX_INTERFACE_ID

/// Identifiers of interfaces whose operations a plug-in declares itself:
/// the engine publishes only the identifier object, so that the engine,
/// front ends and plug-ins compare them by address.
namespace DaxPluginInterfaceIds {
/// libDaxIAP's device interface ("IDaxIAPDevice").
extern DAX_API const char IDaxIAPDevice[];
/// libDaxIAP's device view of an Apple device ("IDaxVfsIAPDevice"): an
/// IDaxVfs whose further operations the plug-in's IDaxVfsIAPDevice.h
/// declares, for the plug-in, the remote proxy and the SDK facade alike.
extern DAX_API const char IDaxVfsIAPDevice[];
}  // namespace DaxPluginInterfaceIds

/// The published identifier object whose text is name (such as "IDaxVfs"),
/// for requests that carry an interface by name (command lines, remote
/// requests); null when the engine publishes no such interface.
DAX_API const char* DaxFindInterfaceId(const char* name);

/// Creates a task source with one reference: 0, 11 or 12. Cancel it with
/// DaxCancelTaskSource.
DAX_API VelmoraError DaxCreateTaskSource(IDaxTaskSource** source);
/// Cancels source with code (not 0): later Attach and GetState answer it,
/// and every attached object that answers IDaxVfsCancelable or IDaxVfs is
/// told to Cancel (outside the source's lock). 11 for a null source or code 0.
DAX_API VelmoraError DaxCancelTaskSource(IDaxTaskSource* source, VelmoraError code);

#endif  // DAX_INTERFACES_H
