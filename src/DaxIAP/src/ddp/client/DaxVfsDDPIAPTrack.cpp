/*
 * Stands in for a media track that lives in another process: calls are written into requests, sent
 * through the stub, and the replies decoded into the caller's values. Create has to succeed first,
 * since it sets up the lock, the dispatcher and the connection, then has the peer open the track
 * and copies its metadata with the paths redirected to the peer. Queries and simple commands
 * return the error of their request. Playback controls return nothing; their outcome goes to a
 * wrapper around the caller's response, listed in m_responses, which hands it over on the
 * dispatcher and is then removed. Queued tasks hold plain pointers to the track, so the destructor
 * stops the dispatcher before it drops the wrappers.
 */
#include "DaxVfsDDPIAPTrack.h"

#include <string.h>

#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "DaxPlugin/DaxFactory.h"
#include "DaxPlugin/DaxPluginExport.h"
#include "DaxDDPPoolMap.h"
#include "DaxSocket.h"
#include "IDaxPool.h"
#include "base/DaxIAPPlayStatus.h"

using dax::ReceivedBuffer;
using dax::shared_ptr;

namespace {

const DaxLogEx::Description kDDPIAPTrackLogDescription = {"Velmora/iAP/VFS/DDP/track", "DaxVfsDDPIAPTrack", 0};
const DaxLogEx::Logger s_ddpIAPTrackLog(kDDPIAPTrackLogDescription);

// Ends with nullptr. QueryInterface below answers the same two ids, so a change to one belongs in
// the other too.
const char* const kDDPIAPTrackIids[] = {IDaxVfs::iid, IDaxVfsIAPTrack::iid, nullptr};
// A URL and non-zero flags are demanded, but a pool is not: without one, DecodeCreate reads the
// peer's metadata and skips the copy.
const DaxFactoryRule kDDPIAPTrackRule = {"ddpiaptrack", kDDPIAPTrackIids, DAX_SOURCE_ABSENT,
                                         /*url_required=*/true,  /*flags_clear=*/0,
                                         /*flags_nonzero=*/true, /*pool_required=*/false};
const DaxFactoryNames kDDPIAPTrackNames = {"DaxCreateVfsDDPIAPTrack", "DaxVfsDDPIAPTrack",
                                           "%s: pvfs[0x%p]->Create() returned %e",
                                           "DaxCreateVfsDDPIAPTrack: pvfs[0x%p]->QueryInterface(0x%p, %s) returned %e"};

// The scheme a path of the served track's metadata takes on this side.
const char* DDPTrackScheme(const DaxString& scheme, uint32_t flags) {
  // One exact scheme name, in lower case, and its replacement.
  struct Rewrite {
    const char* from;
    const char* to;
  };
  static const Rewrite kRewrites[] = {
      {"iaptrack", "ddpiaptrack"},   {"iapneap", "ddpdataport"},     {"aapvec", "ddpdataport"},
      {"avrcp", "ddp"},              {"avrcptrack", "ddpavrcptrack"}, {"a2dptrack", "ddpa2dptrack"},
      {"audiocapture", "ddpaudiocapture"}};
  // The table goes first, so a listed scheme keeps its replacement whatever the flags say;
  // "iaptrack" with flags 1 gives "ddpiaptrack", not "ddpfile".
  for (const Rewrite& r : kRewrites)
    if (scheme.cmp(r.from) == 0) return r.to;
  // For an unlisted scheme bit 1 wins, then bit 2: flags 5 give "ddpfile", 6 give "ddp", 4 alone
  // gives "ddpdisc", and 0 gives "ddp".
  if (flags & 1u) return "ddpfile";
  if ((flags & 2u) || !(flags & 4u)) return "ddp";
  return "ddpdisc";
}

// Lowers ASCII letters and leaves other bytes as they are. The result is built in a second string,
// so a failed append leaves *text with its old contents.
void DDPLowerCase(DaxString* text) {
  DaxString lower;
  for (uint32_t i = 0; i < text->length(); ++i) {
    char c = text->c_str()[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.append(&c, 1)) return;
  }
  text->assign(lower);
}

}  // namespace

// ---- the response wrapper ---------------------------------------------------

DaxVfsDDPIAPResponseClient::DaxVfsDDPIAPResponseClient(const DaxIAPResponseRef& response, DaxVfsDDPIAPTrack* track,
                                                       DDPThreadingDispatcher* dispatcher)
    : m_response(response), m_track(track), m_dispatcher(dispatcher) {
  m_lock.Create();
}

DaxVfsDDPIAPResponseClient::~DaxVfsDDPIAPResponseClient() {
  m_response.reset();
  m_lock.Destroy();
}

// Turns the stored reference into a strong one, empty once an outcome has been taken or the
// response is gone. The lock is needed because OperationResult may reset m_response from another
// thread; the strong reference keeps the response alive after the unlock.
DaxSharedRef<DaxIAPResponse> DaxVfsDDPIAPResponseClient::Response() {
  m_lock.lock();
  DaxSharedRef<DaxIAPResponse> strong = m_response.Lock();
  m_lock.unlock();
  return strong;
}

// Delivers the outcome through the dispatcher, not on the calling thread. A second call finds the
// reference already taken, so its task tells nobody and merely asks for a removal that has nothing
// left to remove.
void DaxVfsDDPIAPResponseClient::OperationResult(VelmoraError error) {
  // The first outcome takes the reference, so that no second one reaches
  // the caller.
  m_lock.lock();
  DaxSharedRef<DaxIAPResponse> strong = m_response.Lock();
  m_response.reset();
  m_lock.unlock();
  DAXLOG(s_ddpIAPTrackLog, -1, "[0x%p]::IAPResponseClient[0x%p]->OperationResult(%e, 0x%p)",
         static_cast<void*>(m_track), static_cast<void*>(this), error, static_cast<void*>(strong.get()));
  // The task captures copies rather than this, since the wrapper may be gone by the time it runs.
  // self serves remove_ptr as a key to compare and is not dereferenced in the task.
  DaxVfsDDPIAPTrack* track = m_track;
  const dax::ddp::IIAPResponse* self = this;
  // A response that is gone has nobody to tell; its wrapper leaves the
  // lists all the same.
  DDPTask task = [strong, error, track, self]() {
    if (strong) strong->OperationResult(error);
    track->remove_ptr(self);
  };
  // A task that could not be built tests false and is reported as out of memory instead of being
  // posted.
  VelmoraError err = task ? m_dispatcher->post(task) : DAXERR_OUT_OF_MEMORY;
  if (err) {
    DAXLOG(s_ddpIAPTrackLog, 3, "[0x%p]::IAPResponseClient[0x%p]->OperationResult: not delivered: %e",
           static_cast<void*>(m_track), static_cast<void*>(this), err);
  }
}

// Returns 1 while the caller's response exists and is active. Otherwise it returns 0 and queues
// the wrapper's removal. The removal is posted rather than done here because remove_ptr drops the
// list's reference, possibly the last one, to the object whose method is still running.
uint32_t DaxVfsDDPIAPResponseClient::IsCanceled() {
  DaxSharedRef<DaxIAPResponse> strong = Response();
  if (strong && strong->IsActive()) return 1;
  DaxVfsDDPIAPTrack* track = m_track;
  const dax::ddp::IIAPResponse* self = this;
  DDPTask task = [track, self]() { track->remove_ptr(self); };
  if (task) m_dispatcher->post(task);
  return 0;
}

// Runs on the calling thread, unlike the outcome. Bytes that arrive after OperationResult has
// taken the reference are dropped.
void DaxVfsDDPIAPResponseClient::SetData(const uint8_t* bytes, size_t length) {
  DaxSharedRef<DaxIAPResponse> strong = Response();
  if (strong) strong->SetData(bytes, length);
}

// ---- the track proxy --------------------------------------------------------

DaxVfsDDPIAPTrack::DaxVfsDDPIAPTrack() : m_value_a(0), m_value_b(0) {
  DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->ctor()", static_cast<void*>(this));
}

// The order of the steps matters: tasks call remove_ptr on this track, which uses the stub, the
// list and the lock, so the list is cleared and the lock destroyed after the dispatcher has
// halted.
DaxVfsDDPIAPTrack::~DaxVfsDDPIAPTrack() {
  DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete()", static_cast<void*>(this));
  m_url.clear();
  m_value_a = 0;
  m_value_b = 0;
  // No outcome is delivered after this; then no callback request runs and
  // the connection ends.
  m_threading.stop();
  m_stub.Teardown();
  m_threading.halt();
  DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->dtor()", static_cast<void*>(this));
  m_responses.clear();
  m_responses_lock.Destroy();
}

// The ids are compared as pointers, not as text, so a caller has to pass the interface's own
// constant; anything else goes to DaxClass. On success the caller owns one new reference, and a
// null out is refused before that reference is taken.
VelmoraError DaxVfsDDPIAPTrack::QueryInterface(void** out, const char* iid) {
  if (iid == IDaxVfs::iid || iid == IDaxVfsIAPTrack::iid) {
    if (!out) return DAXERR_INVALID_ARG;
    AddRef();
    *out = static_cast<IDaxVfsIAPTrack*>(this);
    return DAX_OK;
  }
  return DaxClass::QueryInterface(out, iid);
}

// Builds the proxy in stages: base class, lock and dispatcher, address, connection, then the
// peer's own Create. A failure at one stage returns its error and leaves the later ones undone.
VelmoraError DaxVfsDDPIAPTrack::Create(DaxClassAttributes& attributes) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create()", self);
  VelmoraError err = DaxClass::Create(attributes);
  if (err) {
    DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->Create: DaxClass::Create failed. %e", self, err);
    return err;
  }
  // Both come before the connection because wrappers and their tasks depend on them. remove_ptr
  // and ResponseCount test the lock's status for the case that this step was not reached or
  // failed.
  err = m_responses_lock.Create();
  if (!err) err = m_threading.Create();
  if (err) return err;
  if (!attributes.url || !attributes.url[0]) {
    DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->Create: URL empty", self);
    return DAXERR_INVALID_ARG;
  }
  if (m_url.assign(attributes.url)) return DAXERR_OUT_OF_MEMORY;
  DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create: using URL: %s", self, m_url.c_str());
  DaxSockAddr address;
  // The address is decoded from the URL and then kept as text in m_address, which CopyRewritten
  // puts into the metadata paths so that they point at the same peer.
  err = DaxSocket::DecodeURL(m_url.c_str(), &address);
  if (!err) err = address.toString(&m_address);
  if (err) {
    DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->Create: URL decode failed %e", self, err);
    return err;
  }
  DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create: connect to: %s", self, m_address.c_str());
  // Every wait on the serving process is bounded: one that stops answering
  // costs the caller the bound, and Close and teardown never wait longer.
  IDaxOptions* options = attributes.io.options;
  // Values from 1 to 0x7FFFFFFF are passed on as they are; a missing option, 0, a negative number
  // or 3000000000 becomes 0. The value is set before Construct so that it is in place when the
  // connection is made.
  const int64_t bound = options ? options->GetOptionInt(DAXOPTION_IAP_DDP_CALL_TIMEOUT_MS, 0) : 0;
  m_stub.set_call_timeout(bound > 0 && bound <= 0x7FFFFFFF ? static_cast<uint32_t>(bound) : 0);
  err = m_stub.Construct(address, attributes.flags);
  if (err) {
    DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->Create: stub failed %e", self, err);
    return err;
  }
  IDaxTaskSource* task = attributes.task_source;
  bool attached = false;
  if (task) {
    // An attach that fails only means the task does not know of us; its
    // state says whether to go on.
    attached = task->Attach(static_cast<DaxClass*>(this)) == DAX_OK;
    // Asked even when the attach failed: a non-zero state becomes the error of Create, before the
    // peer is asked for anything.
    err = task->GetState();
    if (err) {
      DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->Create: task source cancelled. %e", self, err);
      // Detach is paired with a successful Attach. Later failures do not return directly but run
      // on to the Detach at the end; a new early return in between would leave the task attached.
      if (attached) task->Detach(static_cast<DaxClass*>(this));
      return err;
    }
  }
  DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create: connected and started. Going to create peer data",
         self);
  // path enters remove_ddp as the whole URL and comes out as the path to open in the serving
  // process, with the removed part in ddp. If either is empty there is nothing to connect to or
  // nothing to open.
  DaxString path, ddp;
  err = path.assign(m_url.c_str());
  if (!err) err = path.remove_ddp(&ddp);
  IDaxPool* temporary = nullptr;
  if (!err && (ddp.empty() || path.empty())) {
    DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->Create: could not find a path to open", self);
    err = DAXERR_INVALID_ARG;
  }
  // The peer's metadata is first read into this temporary pool, because its paths are valid in the
  // serving process and have to be rewritten before they reach the object's own pool.
  if (!err) err = DaxCreatePool(&temporary);
  if (!err) {
    // The values are pushed in the order path, parameters, flags. Null parameters travel as an
    // empty string, so the number of values stays the same.
    shared_ptr<DDPSharedWriteBuffer> request = Begin("Create");
    if (request) {
      request->push_string(path);
      request->push_string(attributes.params ? attributes.params : "");
      request->push_unsigned32(attributes.flags);
    }
    ReceivedBuffer reply;
    err = m_stub.send_request(request, &reply);
    if (err) {
      DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->Create: peer returned error: %e", self, err);
    } else {
      err = DecodeCreate(*reply.buffer, reply.position, &m_value_a, &m_value_b, temporary, ClassIO().pool,
                         m_address.c_str(), self);
    }
  }
  // Success and failure both come through here, which is why the steps above test err instead of
  // returning.
  if (temporary) temporary->Release();
  if (attached) task->Detach(static_cast<DaxClass*>(this));
  return err;
}

// Reads two numbers and a pool map, in that order. *a and *b are written once all three have been
// read, so a short reply leaves them untouched; an error from the copy that follows comes after
// they are set.
VelmoraError DaxVfsDDPIAPTrack::DecodeCreate(const DDPReadBuffer& reply, uint64_t position, uint32_t* a, uint32_t* b,
                                             IDaxPool* temporary, IDaxPool* own, const char* address,
                                             const void* self) {
  uint32_t value_a = 0, value_b = 0;
  if (reply.get_unsigned32(&position, &value_a) || reply.get_unsigned32(&position, &value_b) ||
      dax::ddp::ReadPoolMap(reply, &position, temporary)) {
    DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->Create: reply %u without its values", self, reply.id());
    return DAXERR_INVALID_ARG;
  }
  *a = value_a;
  *b = value_b;
  // Without an own pool the metadata has nowhere to go, and that counts as success.
  return own ? CopyRewritten(temporary, own, address) : DAX_OK;
}

VelmoraError DaxVfsDDPIAPTrack::CopyRewritten(IDaxPool* source, IDaxPool* destination, const char* address) {
  // Positions start at 1, and DAXERR_NOT_FOUND is the normal end of the walk, so an empty source
  // returns DAX_OK.
  for (uint32_t position = 1;; ++position) {
    dax::ddp::PoolItem item;
    VelmoraError err = item.Read(source, position);
    if (err == DAXERR_NOT_FOUND) return DAX_OK;
    if (err) return err;
    DaxString rewritten;
    bool rewrite = item.type == DAX_POOL_STRING && item.name.cmp(DAXMETANAME_VFS_PATH) == 0;
    if (rewrite) {
      uint32_t flags = 0;
      // The type is looked up under the path's own index, which pairs the two when a pool holds
      // several paths. A path without a type counts as flags 0, so an unlisted scheme becomes
      // "ddp".
      if (source->GetUint32(DAXMETANAME_VFS_TYPE, 0, item.index, &flags)) flags = 0;
      DaxString scheme;
      err = scheme.assign(item.text);
      if (!err) err = scheme.url_protocol();
      if (!err) {
        // The scheme table is in lower case, so "IAPTrack" has to be lowered before it is
        // compared.
        DDPLowerCase(&scheme);
        err = rewritten.format("%s://%s", DDPTrackScheme(scheme, flags), address);
      }
      if (!err) err = rewritten.append_ddp_path(item.text.c_str());
      if (err) return err;
    }
    // The null pointer tells AddTo that there is no replacement text.
    err = item.AddTo(destination, rewrite ? rewritten.c_str() : nullptr);
    if (err) return err;
  }
}

// May return an empty pointer, which is why callers test it before pushing values. They still hand
// it to the send, so that a request that could not be made ends in the ordinary error path.
shared_ptr<DDPSharedWriteBuffer> DaxVfsDDPIAPTrack::Begin(const char* request, uint8_t type) {
  return m_stub.begin_request(type, request);
}

VelmoraError DaxVfsDDPIAPTrack::Send(const char* name, const shared_ptr<DDPSharedWriteBuffer>& request,
                                     ReceivedBuffer* reply) {
  DAXLOG(s_ddpIAPTrackLog, -1, "[0x%p]->%s()", static_cast<void*>(this), name);
  return m_stub.send_request(request, reply);
}

VelmoraError DaxVfsDDPIAPTrack::Plain(const char* request) { return Send(request, Begin(request)); }

// Attach and detach go straight to the stub, without the trace line that Send writes; the error
// returned is the same.
VelmoraError DaxVfsDDPIAPTrack::AttachTrack() { return m_stub.send_request(Begin("AttachTrack")); }
VelmoraError DaxVfsDDPIAPTrack::DetachTrack() { return m_stub.send_request(Begin("DetachTrack")); }
VelmoraError DaxVfsDDPIAPTrack::Cancel() { return Plain("Cancel"); }
VelmoraError DaxVfsDDPIAPTrack::Enable() { return Plain("Enable"); }
VelmoraError DaxVfsDDPIAPTrack::Unblock() { return Plain("Unblock"); }
VelmoraError DaxVfsDDPIAPTrack::CanSeek() { return Plain("CanSeek"); }
VelmoraError DaxVfsDDPIAPTrack::CanNextTrack() { return Plain("CanNextTrack"); }
VelmoraError DaxVfsDDPIAPTrack::CanPreviousTrack() { return Plain("CanPreviousTrack"); }
VelmoraError DaxVfsDDPIAPTrack::HasChapters() { return Plain("HasChapters"); }
// There is no return value, so the error of the request is dropped.
void DaxVfsDDPIAPTrack::CheckUpdateTimeout() { Plain("CheckUpdateTimeout"); }

VelmoraError DaxVfsDDPIAPTrack::ChangeDevicePlayback(bool start) {
  shared_ptr<DDPSharedWriteBuffer> r = Begin("ChangeDevicePlayback");
  if (r) r->push_bool(start);
  return Send("ChangeDevicePlayback", r);
}

// *type is written after the number has been read, so a failure leaves it untouched. A null type
// still costs a request and returns DAX_OK.
VelmoraError DaxVfsDDPIAPTrack::GetIAPMediaType(uint32_t* type) {
  ReceivedBuffer reply;
  VelmoraError err = Send("GetIAPMediaType", Begin("GetIAPMediaType"), &reply);
  if (err) return err;
  uint32_t value = 0;
  if (reply.buffer->get_unsigned32(&reply.position, &value)) return DAXERR_INVALID_ARG;
  if (type) *type = value;
  return DAX_OK;
}

VelmoraError DaxVfsDDPIAPTrack::GetAudiobookSpeed(int32_t* permille) {
  ReceivedBuffer reply;
  VelmoraError err = Send("GetAudiobookSpeed", Begin("GetAudiobookSpeed"), &reply);
  if (err) return err;
  int32_t value = 0;
  if (reply.buffer->get_signed32(&reply.position, &value)) return DAXERR_INVALID_ARG;
  if (permille) *permille = value;
  return DAX_OK;
}

// *read is cleared first, so it is 0 after a failure. A size of 0 succeeds without a request, even
// with a null buffer, because that test comes before the buffer test.
VelmoraError DaxVfsDDPIAPTrack::Read(void* buffer, size_t size, size_t* read) {
  void* self = static_cast<void*>(this);
  if (read) *read = 0;
  if (size == 0) return DAX_OK;
  if (!buffer) return DAXERR_INVALID_ARG;
  shared_ptr<DDPSharedWriteBuffer> r = Begin("Read");
  if (r) r->push_unsigned64(size);
  ReceivedBuffer reply;
  VelmoraError err = Send("Read", r, &reply);
  if (err) {
    // The codes the reader acts on are not failures of the request.
    if (err != DAXERR_NOT_AVAILABLE && err != DAXERR_UNBLOCKED && err != 106)
      DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Read: returns %e -- %u", self, err,
             static_cast<unsigned>(size));
    return err;
  }
  return DecodeRead(*reply.buffer, reply.position, buffer, size, read, self);
}

VelmoraError DaxVfsDDPIAPTrack::ReadPlayStatus(DaxIAPPlayStatus* status) {
  ReceivedBuffer reply;
  VelmoraError err = Send("ReadPlayStatus", Begin("ReadPlayStatus"), &reply);
  if (err) return err;
  return DecodePlayStatus(*reply.buffer, &reply.position, status, this);
}

// Hands out a new pool filled from the reply. A null out is noticed after the request has been
// made, and *out is not written on failure.
VelmoraError DaxVfsDDPIAPTrack::ReadPool(IDaxPool** out) {
  void* self = static_cast<void*>(this);
  IDaxPool* pool = nullptr;
  VelmoraError err = DaxCreatePool(&pool);
  if (err) return err;
  ReceivedBuffer reply;
  err = Send("ReadPool", Begin("ReadPool"), &reply);
  if (!err) err = dax::ddp::ReadPoolMap(*reply.buffer, &reply.position, pool);
  if (!err && !out) err = DAXERR_INVALID_ARG;
  if (!err) {
    // The extra reference belongs to the caller. The Release below gives up the local one on both
    // paths, so a pool that was not handed out is freed there.
    pool->AddRef();
    *out = pool;
    DAXLOG(s_ddpIAPTrackLog, -1, "[0x%p]->ReadPool: sync request returned: %e", self, err);
  }
  pool->Release();
  return err;
}

VelmoraError DaxVfsDDPIAPTrack::ReadFormat(DaxMedia* media) {
  void* self = static_cast<void*>(this);
  ReceivedBuffer reply;
  VelmoraError err = Send("ReadFormat", Begin("ReadFormat"), &reply);
  if (err) return err;
  return DecodeFormat(*reply.buffer, reply.position, media, self);
}

// Expects a byte block followed by a 64-bit count. Both have to be present before anything is
// copied, so a malformed reply leaves the buffer untouched.
VelmoraError DaxVfsDDPIAPTrack::DecodeRead(const DDPReadBuffer& reply, uint64_t position, void* buffer, size_t size,
                                           size_t* read, const void* self) {
  // The bytes are copied straight out of the reply.
  const DDPReadBuffer* in = &reply;
  // begin stays at the start of the block while skip moves after to its end, which also checks
  // that the block is complete.
  uint64_t begin = position, after = begin;
  uint64_t stated = 0;
  bool whole = in->kind(begin) == DDP_KIND_BINARY && !in->skip(&after);
  uint64_t count_at = after;
  if (!whole || in->get_unsigned64(&count_at, &stated)) {
    DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Read: reply %u without its data", self, in->id());
    return DAXERR_INVALID_ARG;
  }
  // The payload starts 5 bytes into the block: one that runs from 20 to 125 carries 100 bytes,
  // beginning at 25.
  size_t length = static_cast<size_t>(after - begin - 5);
  // A differing count is merely logged; the length measured from the block decides what is copied.
  if (stated != length) {
    DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->Read: buffer request and actual size out of sync: %zu vs %llu", self, length,
           static_cast<unsigned long long>(stated));
  }
  // More bytes than were asked for would overrun the buffer. Fewer are accepted if read can report
  // it: with size 100 and 60 bytes received, a caller without read gets DAXERR_END_OF_FILE instead
  // of a short read it could not notice.
  if (length > size || (length < size && !read)) return DAXERR_END_OF_FILE;
  if (length) memcpy(buffer, in->data() + begin + 5, length);
  if (read) *read = length;
  DAXLOG(s_ddpIAPTrackLog, -1, "[0x%p]->Read: sync request returned: %e", self, DAX_OK);
  return DAX_OK;
}

// *position moves past the values as they are read, even when a later one is missing. *status is
// written in one copy at the end, so a failed decode leaves it as it was.
VelmoraError DaxVfsDDPIAPTrack::DecodePlayStatus(const DDPReadBuffer& reply, uint64_t* position,
                                                 DaxIAPPlayStatus* status, const void* self) {
  const DDPReadBuffer* in = &reply;
  uint64_t* p = position;
  DaxIAPPlayStatus s;
  memset(&s, 0, sizeof(s));
  uint64_t u64[4] = {};
  uint32_t u32[8] = {};
  int32_t index = 0;
  uint16_t u16[4] = {};
  bool flags[2] = {};
  // The order of these calls is the order of the values in the reply. The chain stops at the first
  // value that fails, and swapping two reads would put values into the wrong fields.
  bool whole = !in->get_unsigned64(p, &u64[0]) && !in->get_unsigned32(p, &u32[0]) &&
               !in->get_unsigned32(p, &u32[1]) && !in->get_unsigned32(p, &u32[2]) && !in->get_signed32(p, &index) &&
               !in->get_unsigned32(p, &u32[3]) && !in->get_unsigned32(p, &u32[4]) &&
               !in->get_unsigned32(p, &u32[5]) && !in->get_unsigned16(p, &u16[0]) &&
               !in->get_unsigned16(p, &u16[1]) && !in->get_unsigned64(p, &u64[1]) && !in->get_bool(p, &flags[0]) &&
               !in->get_unsigned64(p, &u64[2]) && !in->get_bool(p, &flags[1]) && !in->get_unsigned16(p, &u16[2]) &&
               !in->get_unsigned16(p, &u16[3]) && !in->get_unsigned32(p, &u32[6]) &&
               !in->get_unsigned32(p, &u32[7]) && !in->get_unsigned64(p, &u64[3]);
  if (!whole) {
    DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadPlayStatus: reply %u without its 19 values",
           self, in->id());
    return DAXERR_INVALID_ARG;
  }
  s.track_id = u64[0];
  s.position_ms = u32[0];
  s.track_length_ms = u32[1];
  s.state = u32[2];
  s.now_playing_index = index;
  s.now_playing_count = u32[3];
  s.flags = u32[4];
  s.seek = u32[5];
  s.speed = u16[0];
  s.audiobook_speed = u16[1];
  s.track_uid = u64[1];
  // The three reserved values fill the ten reserved bytes in their order.
  s.reserved1[0] = flags[0] ? 1 : 0;
  // memcpy is used because the eight bytes start at offset 1 of a byte array, where a 64-bit store
  // could be misaligned. Offsets 0 and 9 hold the two flags, which makes 1 + 8 + 1 = 10 bytes.
  memcpy(&s.reserved1[1], &u64[2], 8);
  s.reserved1[9] = flags[1] ? 1 : 0;
  s.chapter_index = u16[2];
  s.chapter_count = u16[3];
  s.shuffle = u32[6];
  s.repeat = u32[7];
  s.title_hash = u64[3];
  // A null status is refused after the values have been read, so *position has moved on by then.
  if (!status) return DAXERR_INVALID_ARG;
  memcpy(static_cast<void*>(status), &s, sizeof(s));
  return DAX_OK;
}

// Loads the format from a byte block, whose payload starts 5 bytes in as in DecodeRead. It goes
// through a local object, so *media keeps its value when the block is missing or Load fails.
VelmoraError DaxVfsDDPIAPTrack::DecodeFormat(const DDPReadBuffer& reply, uint64_t position, DaxMedia* media,
                                             const void* self) {
  const DDPReadBuffer* in = &reply;
  uint64_t begin = position, end = begin;
  if (in->kind(begin) != DDP_KIND_BINARY || in->skip(&end)) {
    DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_WARNING, "[0x%p]->ReadFormat: sync request could not load DaxMedia",
           self);
    return DAXERR_INVALID_ARG;
  }
  DaxMedia loaded;
  VelmoraError err = loaded.Load(in->data() + begin + 5, static_cast<size_t>(end - begin - 5));
  if (err) {
    DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_WARNING, "[0x%p]->ReadFormat: sync request could not load DaxMedia",
           self);
    return err;
  }
  if (!media) return DAXERR_INVALID_ARG;
  *media = loaded;
  DAXLOG(s_ddpIAPTrackLog, -1, "[0x%p]->ReadFormat: sync request returned: %e", self, DAX_OK);
  return DAX_OK;
}

// ---- operations completed through a response --------------------------------

shared_ptr<DaxVfsDDPIAPResponseClient> DaxVfsDDPIAPTrack::handle_response_pointer(const DaxIAPResponseRef& response) {
  void* self = static_cast<void*>(this);
  shared_ptr<DaxVfsDDPIAPResponseClient> wrapper;
  // The wrapper gets plain pointers to the track and its dispatcher, so it relies on the track
  // outliving it.
  DaxVfsDDPIAPResponseClient* made = new (std::nothrow) DaxVfsDDPIAPResponseClient(response, this, &m_threading);
  // A wrapper whose setup failed is deleted here, before a shared pointer owns it.
  if (made && made->status()) {
    delete made;
    made = nullptr;
  }
  if (made && !wrapper.adopt(made)) wrapper.reset();
  if (!wrapper) {
    DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->handle_response_pointer: response pointer alloc failed! [0x%p]",
           self, static_cast<void*>(response.get()));
  } else {
    DAXLOG(s_ddpIAPTrackLog, -1, "[0x%p]->handle_response_pointer: new response pointer [0x%p]", self,
           static_cast<void*>(wrapper.get()));
    m_responses_lock.lock();
    // Length and capacity are taken under the lock and before the append, so that the failure
    // message shows the state the append started from.
    uint32_t before = m_responses.length(), capacity = m_responses.capacity();
    // The list's reference keeps the wrapper alive while the operation is pending, after the
    // caller's own pointer has gone out of scope. remove_ptr gives it up.
    VelmoraError err = m_responses.append(wrapper);
    m_responses_lock.unlock();
    if (err) {
      DAXLOG(s_ddpIAPTrackLog, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->handle_response_pointer: queueing response pointer [0x%p] failed! old size = %zu, capacity = "
             "%zu, new size = %zu",
             self, static_cast<void*>(wrapper.get()), static_cast<size_t>(before), static_cast<size_t>(capacity),
             static_cast<size_t>(before + 1));
      wrapper.reset();
    }
  }
  // With no wrapper the caller is told directly, on its own thread, and gets an empty pointer
  // back. Callers therefore just return, since a second report would complete the response twice.
  if (!wrapper && response) response->OperationResult(DAXERR_OUT_OF_MEMORY);
  return wrapper;
}

void DaxVfsDDPIAPTrack::SendWithResponse(const shared_ptr<DaxVfsDDPIAPResponseClient>& wrapper,
                                         const shared_ptr<DDPSharedWriteBuffer>& request) {
  // The address goes last, after the operation's own values. It is cast to IIAPResponse first
  // because that base may lie at another address than the object; remove_ptr compares the same
  // form.
  if (request) request->push_pointer(static_cast<const void*>(static_cast<dax::ddp::IIAPResponse*>(wrapper.get())));
  // Registration comes before the send, so that an outcome arriving at once already finds its
  // wrapper.
  VelmoraError err = m_stub.register_response(shared_ptr<dax::ddp::IIAPResponse>(wrapper));
  if (!err) err = m_stub.send_request(request);
  // A failed registration or send goes through the wrapper too, so the caller hears of it on the
  // dispatcher and the wrapper leaves the list. If an outcome got there first, this one is
  // ignored.
  if (err) wrapper->OperationResult(err);
}

// The body of an operation completed through its response: the wrapper,
// the request with the statements that push its values, the send.
#define DAX_DDP_TRACK_ASYNC(name, ...)                                                  \
  DAXLOG(s_ddpIAPTrackLog, -1, "[0x%p]->%s()", static_cast<void*>(this), name);         \
  shared_ptr<DaxVfsDDPIAPResponseClient> wrapper = handle_response_pointer(response);   \
  if (!wrapper) return;                                                                 \
  shared_ptr<DDPSharedWriteBuffer> r = Begin(name, 6);                                  \
  if (r) __VA_ARGS__                                                                    \
  SendWithResponse(wrapper, r);

// This and the operations below differ in their name and the values they push. A failed wrapper
// ends the call early, because handle_response_pointer has already reported it.
void DaxVfsDDPIAPTrack::EnableStreaming(const DaxIAPResponseRef& response) {
  DAX_DDP_TRACK_ASYNC("EnableStreaming", {})
}
void DaxVfsDDPIAPTrack::DisableStreaming(const DaxIAPResponseRef& response) {
  DAX_DDP_TRACK_ASYNC("DisableStreaming", {})
}
void DaxVfsDDPIAPTrack::SetSpeed(int32_t speed, const DaxIAPResponseRef& response) {
  DAX_DDP_TRACK_ASYNC("SetSpeed", { r->push_signed32(speed); })
}
void DaxVfsDDPIAPTrack::Seek(uint32_t position_ms, const DaxIAPResponseRef& response) {
  DAX_DDP_TRACK_ASYNC("Seek", { r->push_unsigned32(position_ms); })
}
void DaxVfsDDPIAPTrack::SeekChapter(uint32_t chapter, const DaxIAPResponseRef& response) {
  DAX_DDP_TRACK_ASYNC("SeekChapter", { r->push_unsigned32(chapter); })
}
void DaxVfsDDPIAPTrack::NextTrack(const DaxIAPResponseRef& response) { DAX_DDP_TRACK_ASYNC("NextTrack", {}) }
void DaxVfsDDPIAPTrack::PreviousTrack(const DaxIAPResponseRef& response) {
  DAX_DDP_TRACK_ASYNC("PreviousTrack", {})
}
void DaxVfsDDPIAPTrack::PlayNowPlayingIndex(uint32_t index, const DaxIAPResponseRef& response) {
  DAX_DDP_TRACK_ASYNC("PlayNowPlayingIndex", { r->push_unsigned32(index); })
}
// Event, key and value are pushed in this order ahead of the response address; the value is
// signed, unlike the other two.
void DaxVfsDDPIAPTrack::KeyUserEvent(uint32_t event, uint32_t key, int32_t value,
                                     const DaxIAPResponseRef& response) {
  DAX_DDP_TRACK_ASYNC("KeyUserEvent", {
    r->push_unsigned32(event);
    r->push_unsigned32(key);
    r->push_signed32(value);
  })
}
void DaxVfsDDPIAPTrack::RefreshKeyUserEvents(const DaxIAPResponseRef& response) {
  DAX_DDP_TRACK_ASYNC("RefreshKeyUserEvents", {})
}
void DaxVfsDDPIAPTrack::SetAudiobookSpeed(int32_t permille, const DaxIAPResponseRef& response) {
  DAX_DDP_TRACK_ASYNC("SetAudiobookSpeed", { r->push_signed32(permille); })
}
void DaxVfsDDPIAPTrack::ScanForward(const DaxIAPResponseRef& response) { DAX_DDP_TRACK_ASYNC("ScanForward", {}) }
void DaxVfsDDPIAPTrack::ScanBackwards(const DaxIAPResponseRef& response) {
  DAX_DDP_TRACK_ASYNC("ScanBackwards", {})
}
#undef DAX_DDP_TRACK_ASYNC

// Takes a wrapper off the stub and the list. A pointer that is not listed is ignored, so repeated
// removals of the same wrapper do no harm.
void DaxVfsDDPIAPTrack::remove_ptr(const dax::ddp::IIAPResponse* wrapper) {
  if (m_responses_lock.status != 0) return;
  m_responses_lock.lock();
  // The length doubles as "not found". With three entries found starts at 3; a match at index 1
  // sets it to 1, which ends the loop and passes the test below.
  uint32_t found = m_responses.length();
  for (uint32_t i = 0; i < m_responses.length() && found == m_responses.length(); ++i) {
    if (static_cast<const dax::ddp::IIAPResponse*>(m_responses[i].get()) == wrapper) found = i;
  }
  if (found < m_responses.length()) {
    // Unregistered before the list drops its reference, which may be the last one and destroy the
    // wrapper.
    m_stub.unregister_response(wrapper);
    m_responses.remove(found, 1);
    DAXLOG(s_ddpIAPTrackLog, -1, "[0x%p]->remove_ptr: removed response [0x%p]. vector size = %zu",
           static_cast<void*>(this), static_cast<const void*>(wrapper), static_cast<size_t>(m_responses.length()));
  }
  m_responses_lock.unlock();
}

// Counts the operations whose wrapper is still listed, including those whose outcome is queued but
// not yet delivered. Before the lock exists the answer is 0.
uint32_t DaxVfsDDPIAPTrack::ResponseCount() {
  if (m_responses_lock.status != 0) return 0;
  m_responses_lock.lock();
  uint32_t count = m_responses.length();
  m_responses_lock.unlock();
  return count;
}

// The factory applies the rule and the names above to the attributes; Create still checks the URL
// itself.
DAX_PLUGIN_EXPORT VelmoraError DaxCreateVfsDDPIAPTrack(void** out, DaxClassAttributes& attributes) {
  return DaxFactory<DaxVfsDDPIAPTrack>(out, attributes, kDDPIAPTrackRule, kDDPIAPTrackNames, s_ddpIAPTrackLog);
}
