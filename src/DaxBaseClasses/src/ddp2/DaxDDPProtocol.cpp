/*
 * Runs a request and response protocol of length-prefixed messages over an asynchronous transport.
 * Outgoing messages wait in a queue whose head is the one being written, and each finished write
 * starts the next; incoming data goes through header, body and dispatch before the next header is
 * read. A response wakes the thread in sync_send_buffer that waits for its id, while other
 * messages go to the receive function. m_send_mutex guards the queue, m_recv_mutex the transport
 * pointer, the closed flag and the awaited and response lists. Create comes first, then
 * start_receiving; failed reads and writes end in handle_eof, which releases the waiters.
 */
#include "DaxDDPProtocol.h"

#include <sys/types.h>
#include <time.h>

#include "DaxLogEx.h"

namespace dax {

namespace {

const DaxLogEx::Description kDDPProtocolLogDescription = {"Velmora/DDP/base/ProtocolImpl", "dax::DDPProtocolImpl",
                                                          0};
const DaxLogEx::Logger s_ddp_protocol_log(kDDPProtocolLogDescription);

// The read buffer's first size, before any message asked for more.
constexpr uint32_t kInitialReadBuffer = 1024;

// Big-endian: the bytes 00 00 01 2C give 300. The casts come before the shifts so that a high
// first byte is not shifted into the sign of an int.
uint32_t LengthWord(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

}  // namespace

// A status of 0 means created, and the rest of the class tests it before locking. A second Create
// is refused, as initialising a live mutex again is undefined.
VelmoraError DDPMutex::Create() {
  if (status == 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return DAXERR_OUT_OF_MEMORY;
  // A normal mutex is not recursive: a thread that locks it twice deadlocks. Methods that take a
  // lock must therefore not be called with that lock held.
  int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL);
  if (rc == 0) rc = pthread_mutex_init(&mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) return DAXERR_OUT_OF_MEMORY;
  status = 0;
  return DAX_OK;
}

void DDPMutex::Destroy() {
  if (status != 0) return;
  pthread_mutex_destroy(&mutex);
  status = -1;
}

VelmoraError DDPCondition::Create() {
  if (status == 0) return DAXERR_NOT_AVAILABLE;
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return DAXERR_OUT_OF_MEMORY;
  // Must stay the clock that sync_send_buffer reads for its deadline. The monotonic clock also
  // keeps timeouts right when the wall clock is set.
  int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(&cond, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) return DAXERR_OUT_OF_MEMORY;
  status = 0;
  return DAX_OK;
}

void DDPCondition::Destroy() {
  if (status != 0) return;
  pthread_cond_destroy(&cond);
  status = -1;
}

// Starts out closed, so a sync_send_buffer before start_receiving is answered as cancelled instead
// of waiting.
DDPProtocolImpl::DDPProtocolImpl() : m_counter(0), m_closed(1), m_read_buffer(1) {
  m_read_buffer.resize(kInitialReadBuffer);
  DAXLOG(s_ddp_protocol_log, 0, "[0x%p]->ctor()", static_cast<void*>(this));
}

DDPProtocolImpl::~DDPProtocolImpl() {
  DAXLOG(s_ddp_protocol_log, 0, "[0x%p]->dtor: enter", static_cast<void*>(this));
  // Every pending read and write holds a reference, so none is left now and
  // nothing can end the connection any more: no waiting here.
  if (m_transport) {
    DAXLOG(s_ddp_protocol_log, 0, "[0x%p]->dtor: shutting down transport", static_cast<void*>(this));
    m_transport->shutdown();
    m_transport->close();
  }
  m_send_mutex.Destroy();
  m_recv_condition.Destroy();
  m_recv_mutex.Destroy();
  DAXLOG(s_ddp_protocol_log, 0, "[0x%p]->dtor()", static_cast<void*>(this));
  m_responses.clear();
  m_recv_fn = nullptr;
  m_send_queue.clear();
  m_counter_mutex.Destroy();
  m_transport.reset();
}

// Not locked, so it must finish before other threads use the object. A failure midway leaves the
// earlier locks created; the destructor releases just those whose status is 0.
VelmoraError DDPProtocolImpl::Create(const shared_ptr<DDPTransport>& transport, const ReceiveFunction& recv_fn) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_ddp_protocol_log, 0, "[0x%p]->Create: with recv fn", self);
  if (&recv_fn != &m_recv_fn) m_recv_fn = recv_fn;
  m_transport = transport;
  if (!m_transport) {
    DAXLOG(s_ddp_protocol_log, 5, "[0x%p]->Create: no transport given", self);
    return DAXERR_OUT_OF_MEMORY;
  }
  // Resets the ids, so preset_counter has an effect only when called after this.
  m_counter = 0;
  VelmoraError err = m_counter_mutex.Create();
  if (err) {
    DAXLOG(s_ddp_protocol_log, 5, "[0x%p]->Create: counter mutex create failed, %e", self, err);
    return err;
  }
  err = m_send_mutex.Create();
  if (err) {
    DAXLOG(s_ddp_protocol_log, 5, "[0x%p]->Create: send mutex create failed, %e", self, err);
    return err;
  }
  err = m_recv_mutex.Create();
  if (err) {
    DAXLOG(s_ddp_protocol_log, 5, "[0x%p]->Create: recv mutex create failed, %e", self, err);
    return err;
  }
  err = m_recv_condition.Create();
  if (err) {
    DAXLOG(s_ddp_protocol_log, 5, "[0x%p]->Create: recv condition create failed, %e", self, err);
    return err;
  }
  if (!m_recv_fn) {
    // Captures the bare address for the log line alone. A shared pointer here would make the
    // object own itself and never be destroyed.
    m_recv_fn = [self](const ReceivedBuffer&) {
      DAXLOG(s_ddp_protocol_log, 1, "[0x%p]->unexpected_request()", self);
    };
  }
  return DAX_OK;
}

shared_ptr<DDPSharedWriteBuffer> DDPProtocolImpl::create_buffer(uint8_t type) {
  // Before Create no other thread can hold the object yet: no lock to take.
  bool locked = m_counter_mutex.status == 0;
  if (locked) m_counter_mutex.lock();
  // The counter has 64 bits but a message id only 32, so ids wrap: the counter value 0x100000000
  // gives id 0 again.
  uint64_t id = m_counter++;
  if (locked) m_counter_mutex.unlock();
  return shared_ptr<DDPSharedWriteBuffer>::make(static_cast<uint32_t>(id), type);
}

uint32_t DDPProtocolImpl::awaiting() {
  if (m_recv_mutex.status != 0) return 0;
  m_recv_mutex.lock();
  uint32_t count = m_awaited.length();
  m_recv_mutex.unlock();
  return count;
}

void DDPProtocolImpl::preset_counter(uint64_t counter) {
  bool locked = m_counter_mutex.status == 0;
  if (locked) m_counter_mutex.lock();
  m_counter = counter;
  if (locked) m_counter_mutex.unlock();
}

// Hands out a reference of its own, so that a caller can go on using the transport unlocked while
// another thread detaches it. It takes m_recv_mutex and must not be called with that held.
shared_ptr<DDPTransport> DDPProtocolImpl::transport() {
  if (m_recv_mutex.status != 0) return m_transport;
  m_recv_mutex.lock();
  shared_ptr<DDPTransport> t = m_transport;
  m_recv_mutex.unlock();
  return t;
}

void DDPProtocolImpl::detach_transport() {
  if (m_recv_mutex.status != 0) {
    m_transport.reset();
    return;
  }
  m_recv_mutex.lock();
  // Only the pointer is moved under the lock. The reference is dropped when gone leaves scope,
  // after the unlock, so a transport destroyed here does not run its destructor inside the lock.
  shared_ptr<DDPTransport> gone(static_cast<shared_ptr<DDPTransport>&&>(m_transport));
  m_recv_mutex.unlock();
}

bool DDPProtocolImpl::closed() {
  if (m_recv_mutex.status != 0) return true;  // before Create: never connected
  m_recv_mutex.lock();
  bool result = m_closed != 0;
  m_recv_mutex.unlock();
  return result;
}

// ------------------------------------------------------------------ sending

void DDPProtocolImpl::async_send_buffer(const shared_ptr<DDPSharedWriteBuffer>& buffer) {
  if (!buffer || m_send_mutex.status != 0) return;  // not created: nothing is ever written
  if (buffer->error()) {
    // A message its values did not fit into is never written; its request
    // alone fails, as one that could not be written.
    DAXLOG(s_ddp_protocol_log, 4, "[0x%p]->async_send_buffer: message %u not written: %e", static_cast<void*>(this),
           buffer->id(), buffer->error());
    fail_unsent(buffer);
    return;
  }
  m_send_mutex.lock();
  DAXLOG(s_ddp_protocol_log, -1, "[0x%p]->async_send_buffer: send: %d:%d -- %u", static_cast<void*>(this),
         static_cast<int>(buffer->id()), buffer->type(), static_cast<unsigned>(buffer->size()));
  VelmoraError err = m_send_queue.append(buffer);
  // Read under the same lock as the append. Read later, two senders could both see 2 and neither
  // would start the write.
  uint32_t length = m_send_queue.length();
  m_send_mutex.unlock();
  shared_ptr<DDPProtocolImpl> self = m_self.lock();
  if (err) {
    // Not queued: this request alone fails, as one that could not be written.
    fail_unsent(buffer);
    return;
  }
  // Length 1 means the queue was empty and this caller has to start writing. With more, a write is
  // already under way and handle_write reaches this message in its turn.
  if (length != 1 || !self) return;
  write_head(self, buffer, 0);
}

void DDPProtocolImpl::fail_unsent(const shared_ptr<DDPSharedWriteBuffer>& buffer) {
  uint8_t type = buffer->type();
  if (type == 1 || type == 7) return;  // an answer: nobody waits for it here
  ReceivedBuffer fake;
  // Goes the way of a real response, so a waiter in sync_send_buffer wakes with the error; with
  // nobody waiting for the id it is dropped. This takes m_recv_mutex, so the caller must not hold
  // it.
  if (made_up(buffer->id(), type, DAXERR_OUT_OF_MEMORY, &fake)) handle_received_buffer(fake);
}

void DDPProtocolImpl::write_head(const shared_ptr<DDPProtocolImpl>& self,
                                 const shared_ptr<DDPSharedWriteBuffer>& head, size_t position) {
  shared_ptr<DDPTransport> t = transport();
  VelmoraError err = DAXERR_NOT_CONNECTED;
  if (t) {
    // The callback's reference keeps the object alive until the write completes, even if its owner
    // has let go. The message itself is kept by the queue, which is why it stays at the head
    // during the write.
    shared_ptr<DDPProtocolImpl> keep = self;
    err = t->write(head->payload() + position, head->size() - position,
                   [keep, position](VelmoraError e, size_t written) { keep->handle_write(keep, e, written, position); });
  }
  // A write refused at once, or a detached transport, takes the same error path as a write that
  // failed later.
  if (err) handle_write(self, err, 0, position);
}

void DDPProtocolImpl::handle_write(const shared_ptr<DDPProtocolImpl>& self, VelmoraError error, size_t written,
                                   size_t position) {
  void* me = static_cast<void*>(this);
  if (!error) {
    shared_ptr<DDPSharedWriteBuffer> next;
    size_t next_position = 0;
    m_send_mutex.lock();
    if (m_send_queue.length() > 0) {
      size_t done = position + written;
      // A partial write continues with the same message: of 100 bytes, 60 written from position 0
      // lead to a write of 40 from position 60. Only when all are out is the head removed and the
      // next one started at 0.
      if (done < m_send_queue[0]->size()) {
        next = m_send_queue[0];
        next_position = done;
      } else {
        m_send_queue.remove(0, 1);
        if (m_send_queue.length() > 0) next = m_send_queue[0];
      }
    }
    m_send_mutex.unlock();
    // The next write goes out after the lock is released, so that a
    // transport completing at once cannot come back into it.
    if (next) write_head(self, next, next_position);
    return;
  }
  DAXLOG(s_ddp_protocol_log, 0, "[0x%p]->handle_write: got an error: %e", me, error);
  m_send_mutex.lock();
  bool had_head = m_send_queue.length() > 0;
  // Copied before the clear, which drops the queue's reference to the message.
  uint32_t id = had_head ? m_send_queue[0]->id() : 0;
  uint8_t type = had_head ? m_send_queue[0]->type() : 0;
  m_send_queue.clear();
  m_send_mutex.unlock();
  // Only types 0 and 6 get an answer here, of type 1 and 7. It has to be delivered before
  // handle_eof, or the waiter could see the closed flag first and report a cancellation instead of
  // the failed write.
  if (had_head && (type == 0 || type == 6)) {
    ReceivedBuffer fake;
    if (made_up(id, type, DAXERR_OUT_OF_MEMORY, &fake)) {
      DAXLOG(s_ddp_protocol_log, 3, "[0x%p]handle_write: Create fake buffer for handle", me);
      handle_received_buffer(fake);
    }
  }
  // A stream that failed a write is not usable: end it, so that the
  // requests queued behind the head are answered (14) rather than left waiting.
  handle_eof();
}

// Writes an error response and parses it back, so the caller reads it just like one from the peer,
// starting behind the header. On failure it returns false and leaves out untouched.
bool DDPProtocolImpl::made_up(uint32_t id, uint8_t request_type, VelmoraError error, ReceivedBuffer* out) {
  DDPWriteBuffer fake(id, request_type ? 7 : 1);
  fake.push_error(error);
  shared_ptr<DDPReadBuffer> read = shared_ptr<DDPReadBuffer>::make();
  if (!read || fake.error() || read->assign(fake.payload(), fake.size())) return false;
  out->buffer = read;
  out->position = kDDPHeaderSize;
  return true;
}

// The caller holds m_recv_mutex. Removes the first match only; an id not in the list is no error.
void DDPProtocolImpl::forget_awaited(uint32_t id) {
  for (uint32_t i = 0; i < m_awaited.length(); ++i) {
    if (m_awaited[i] == id) {
      m_awaited.remove(i, 1);
      return;
    }
  }
}

// Blocks until the response arrives, the connection ends or the timeout passes; a timeout of 0
// waits without limit. The last two cases yield a made-up error response, so the caller has one
// kind of result to read.
ReceivedBuffer DDPProtocolImpl::sync_send_buffer(const shared_ptr<DDPSharedWriteBuffer>& buffer, uint32_t timeout_ms) {
  void* me = static_cast<void*>(this);
  ReceivedBuffer result;
  if (!buffer) return result;
  uint32_t id = buffer->id();
  uint8_t type = buffer->type();
  bool ended = true;
  VelmoraError why = DAXERR_CANCELLED;
  struct timespec deadline = {0, 0};
  if (timeout_ms) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    // Both parts are below one second, so a single carry is enough: 2500 ms from 10.7 s gives 12 s
    // and 1200000000 ns, which becomes 13 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  if (m_recv_mutex.status == 0) {
    // Noted before it is sent, so that its response, however early, is kept.
    m_recv_mutex.lock();
    // A closed connection sends nothing and falls through to the cancelled answer at the end. The
    // flag is tested under the same lock as the append, so handle_eof cannot slip in between.
    VelmoraError err = m_closed ? DAXERR_CANCELLED : m_awaited.append(id);
    m_recv_mutex.unlock();
    if (err == DAXERR_OUT_OF_MEMORY) {
      made_up(id, type, DAXERR_OUT_OF_MEMORY, &result);
      return result;
    }
    if (!err) {
      // Called without the lock, since a message that cannot be sent is answered at once through
      // handle_received_buffer, which takes it.
      async_send_buffer(buffer);
      DAXLOG(s_ddp_protocol_log, -1, "[0x%p]->sync_send_buffer: Waiting for response of: %d:%d", me,
             static_cast<int>(id), type);
      // The list and the flag are checked before the first wait and under the lock, so a response
      // or an end that came during the send is not missed.
      m_recv_mutex.lock();
      for (;;) {
        // The list first: a response that came before the end is the answer.
        bool found = false;
        for (uint32_t i = 0; i < m_responses.length(); ++i) {
          // All waiters share one condition and wake together, so each looks for its own id and
          // leaves the other responses alone.
          if (m_responses[i].buffer->id() == id) {
            result = m_responses[i];
            m_responses.remove(i, 1);
            found = true;
            break;
          }
        }
        if (found) {
          DAXLOG(s_ddp_protocol_log, -1, "[0x%p]->sync_send_buffer: Received response: %d:%d", me,
                 static_cast<int>(id), result.buffer->type());
          ended = false;
          break;
        }
        if (m_closed) {
          // Without this the id would stay in the list, and a later response would be stored with
          // nobody left to take it.
          forget_awaited(id);
          break;
        }
        DAXLOG(s_ddp_protocol_log, -1, "[0x%p]->sync_send_buffer: Waiting for id: %d", me, static_cast<int>(id));
        if (!timeout_ms) {
          m_recv_condition.wait(m_recv_mutex);
        } else if (m_recv_condition.wait_until(m_recv_mutex, deadline)) {
          // One last look: a response that came with the deadline counts.
          bool late = false;
          for (uint32_t i = 0; i < m_responses.length() && !late; ++i) late = m_responses[i].buffer->id() == id;
          if (late) continue;
          DAXLOG(s_ddp_protocol_log, 3, "[0x%p]->sync_send_buffer: no response to %d:%d in %u ms", me,
                 static_cast<int>(id), type, timeout_ms);
          // From here on a response to this id counts as unawaited and is dropped on arrival.
          forget_awaited(id);
          why = DAXERR_TIMEOUT;
          break;
        }
      }
      m_recv_mutex.unlock();
    }
  }
  if (ended) made_up(id, type, why, &result);
  return result;
}

// ------------------------------------------------------------------ receiving

void DDPProtocolImpl::start_receiving() {
  if (m_recv_mutex.status != 0) return;  // not created: stays ended
  m_recv_mutex.lock();
  // Cleared before the first read is issued: that read may fail at once, and clearing the flag
  // afterwards would wipe out the end that handle_eof recorded.
  m_closed = 0;
  m_recv_mutex.unlock();
  shared_ptr<DDPProtocolImpl> self = m_self.lock();
  if (self) read_next_header(self);
}

// Only one read is under way at a time, each started by the handler of the one before, so
// m_read_buffer needs no lock.
void DDPProtocolImpl::read_next_header(const shared_ptr<DDPProtocolImpl>& self) {
  shared_ptr<DDPTransport> t = transport();
  VelmoraError err = DAXERR_NOT_CONNECTED;
  if (t) {
    shared_ptr<DDPProtocolImpl> keep = self;
    err = t->read(m_read_buffer.data(), 4,
                  [keep](VelmoraError e, size_t count) { keep->handle_read_header(keep, e, count); });
  }
  if (err) handle_read_header(self, err, 0);
}

void DDPProtocolImpl::handle_read_header(const shared_ptr<DDPProtocolImpl>& self, VelmoraError error, size_t count) {
  void* me = static_cast<void*>(this);
  // Unlike the body, the header is not collected in parts: fewer than 4 bytes end the connection.
  if (error || count != 4) {
    DAXLOG(s_ddp_protocol_log, 0, "[0x%p]->handle_read_header: got an error: %e - %zd", me, error,
           static_cast<ssize_t>(count));
    handle_eof();
    return;
  }
  DAXLOG(s_ddp_protocol_log, -1, "[0x%p]->handle_read_header: received header data: %zd", me,
         static_cast<ssize_t>(count));
  uint32_t length = LengthWord(m_read_buffer.data());
  // The peer's length word decides an allocation and a read: outside the
  // frame's bounds it is a broken stream, never a size to trust.
  if (length < kDDPMinLength || length > kDDPMaxLength) {
    DAXLOG(s_ddp_protocol_log, 4, "[0x%p]->handle_read_header: length %u outside %u to %u, ending the connection",
           me, length, kDDPMinLength, kDDPMaxLength);
    handle_eof();
    return;
  }
  // length does not count its own 4 bytes, hence the + 4. The buffer grows when needed and is kept
  // for later messages. The length word has to survive in bytes 0 to 3, where read_body and
  // handle_read decode it again.
  if (m_read_buffer.length() < length + 4 && m_read_buffer.resize(length + 4)) {
    DAXLOG(s_ddp_protocol_log, 4, "[0x%p]->handle_read_header: no room for %u bytes, ending the connection", me,
           length + 4);
    handle_eof();
    return;
  }
  read_body(self, 0);
}

void DDPProtocolImpl::read_body(const shared_ptr<DDPProtocolImpl>& self, uint32_t got) {
  uint32_t length = LengthWord(m_read_buffer.data());
  shared_ptr<DDPTransport> t = transport();
  VelmoraError err = DAXERR_NOT_CONNECTED;
  if (t) {
    shared_ptr<DDPProtocolImpl> keep = self;
    // With length 300 and 120 bytes already there, this asks for 180 more at offset 124, behind
    // the length word.
    err = t->read(m_read_buffer.data() + 4 + got, length - got,
                  [keep, got](VelmoraError e, size_t n) { keep->handle_read(keep, e, n, got); });
  }
  if (err) handle_read(self, err, 0, got);
}

void DDPProtocolImpl::handle_read(const shared_ptr<DDPProtocolImpl>& self, VelmoraError error, size_t count,
                                  uint32_t position) {
  void* me = static_cast<void*>(this);
  uint32_t length = LengthWord(m_read_buffer.data());
  // read_body is called again only while got is below length, so the unsigned subtraction cannot
  // wrap. A read of 0 bytes counts as the end of the stream.
  if (error || count == 0 || count > length - position) {
    DAXLOG(s_ddp_protocol_log, 0, "[0x%p]->handle_read: got an error: %e - %zd", me, error,
           static_cast<ssize_t>(count));
    handle_eof();
    return;
  }
  DAXLOG(s_ddp_protocol_log, -1, "[0x%p]->handle_read: received payload data: %zd, pos: %u", me,
         static_cast<ssize_t>(count), position);
  uint32_t got = position + static_cast<uint32_t>(count);
  if (got < length) {
    DAXLOG(s_ddp_protocol_log, -1, "[0x%p]->handle_read: missing payload data: %u, total: %u", me, length - got,
           length);
    read_body(self, got);
    return;
  }
  ReceivedBuffer received;
  received.buffer = shared_ptr<DDPReadBuffer>::make();
  VelmoraError err =
      received.buffer ? received.buffer->assign(m_read_buffer.data(), length + 4) : DAXERR_OUT_OF_MEMORY;
  if (err) {
    DAXLOG(s_ddp_protocol_log, 4, "[0x%p]->handle_read: message of %u bytes not kept: %e", me, length, err);
    handle_eof();
    return;
  }
  received.position = kDDPHeaderSize;
  DAXLOG(s_ddp_protocol_log, -1, "[0x%p]->handle_read: received buffer: %d:%d", me,
         static_cast<int>(received.buffer->id()), received.buffer->type());
  // The next read starts only after the message has been dealt with, which keeps messages in order
  // and leaves m_read_buffer alone until then.
  handle_received_buffer(received);
  read_next_header(self);
}

// Splits incoming messages: types 1 and 7 are responses matched by id, the rest goes to the
// receive function. Made-up responses come through here too, from the sending side.
void DDPProtocolImpl::handle_received_buffer(const ReceivedBuffer& received) {
  void* me = static_cast<void*>(this);
  uint32_t id = received.buffer->id();
  uint8_t type = received.buffer->type();
  if (type == 1 || type == 7) {
    DAXLOG(s_ddp_protocol_log, -1, "[0x%p]->handle_received_buffer: store response buffer %d:%d", me,
           static_cast<int>(id), type);
    m_recv_mutex.lock();
    bool awaited = false;
    for (uint32_t i = 0; i < m_awaited.length(); ++i) {
      if (m_awaited[i] == id) {
        awaited = true;
        break;
      }
    }
    VelmoraError err = DAX_OK;
    if (awaited) {
      err = m_responses.append(received);
      // Forgotten only once the response is stored, so a second response with the same id is
      // dropped. If storing fails the id stays, and the waiter removes it when handle_eof wakes
      // it.
      if (!err) forget_awaited(id);
    }
    if (awaited) m_recv_condition.broadcast();
    m_recv_mutex.unlock();
    // Kept only for a waiter: anything else would grow without bound and,
    // once the ids wrap, answer a later request.
    if (!awaited) DAXLOG(s_ddp_protocol_log, 3, "[0x%p]->handle_received_buffer: response %u:%d nobody waits for, dropped", me, id, type);
    if (err) {
      DAXLOG(s_ddp_protocol_log, 4, "[0x%p]->handle_received_buffer: response %u not kept: %e", me, id, err);
      // After the unlock, because handle_eof takes m_recv_mutex itself. It ends the wait that
      // would otherwise go on for a response that is lost.
      handle_eof();
    }
    return;
  }
  DAXLOG(s_ddp_protocol_log, -1, "[0x%p]->handle_received_buffer: async handle response buffer %d:%d", me,
         static_cast<int>(id), type);
  // Runs without a lock, so the function may send. For messages off the stream it holds up the
  // next read, so a sync_send_buffer on this connection from inside it would wait for a response
  // that is not being read.
  m_recv_fn(received);
}

// May run more than once, for example when a read and a write both fail. Stored responses stay in
// the list, so a waiter whose answer came before the end still gets it.
void DDPProtocolImpl::handle_eof() {
  DAXLOG(s_ddp_protocol_log, 0, "[0x%p]->handle_eof()", static_cast<void*>(this));
  // Fetched before the lock below, as transport() takes the same mutex; close also runs outside
  // it, so a read that fails during the close can come back here.
  shared_ptr<DDPTransport> t = transport();
  if (t) t->close();
  m_recv_mutex.lock();
  m_closed = 1;
  m_recv_condition.broadcast();
  m_recv_mutex.unlock();
}

}  // namespace dax
