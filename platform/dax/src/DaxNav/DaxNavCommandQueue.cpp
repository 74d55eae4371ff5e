/*
 * Carries commands from other threads to the navigator thread in a linked list guarded by m_mutex.
 * SendCommand leaves the record with its sender and waits on a signal that NavCmd::Error sets;
 * PostCommand gives the record away to be deleted by Error. A record taken from the queue must
 * therefore be finished through Error, or its sender keeps waiting. CancelQueue refuses new
 * commands and finishes the waiting ones, and Reopen must follow before a new thread uses the
 * queue.
 */
#include "DaxNavCommand.h"

#include "DaxLogEx.h"

namespace {
const DaxLogEx::Description kNavQueueLogDescription = {"Velmora/nav/commands", "DaxNavCommandQueue", 0};
const DaxLogEx::Logger s_navQueueLog(kNavQueueLogDescription);
}  // namespace

NavCmd::NavCmd(uint32_t command, uint64_t word0, uint64_t word1, uint64_t word2)
    : id(command), word{word0, word1, word2}, refs{nullptr, nullptr, nullptr}, self_deleting(0), result(DAX_OK) {}

NavCmd::~NavCmd() {
  for (int i = 2; i >= 0; --i) {
    if (refs[i]) refs[i]->Release();
    refs[i] = nullptr;
  }
}

// Only the id and words change, so references, ownership and a waiting sender carry over to the
// new command.
NavCmd* NavCmd::Assign(uint32_t command, uint64_t word0, uint64_t word1, uint64_t word2) {
  id = command;
  word[0] = word0;
  word[1] = word1;
  word[2] = word2;
  return this;
}

NavCmd* NavCmd::Error(VelmoraError code) {
  result = code;
  if (self_deleting) {
    delete this;
    return nullptr;
  }
  // The sender may return and drop the record as soon as the bit is set:
  // nothing of it is touched afterwards.
  DaxSignal* done = m_done;
  m_done = nullptr;
  if (done) done->broadcast_bitwise_or(1);
  return nullptr;
}

DaxNavCommandQueue::DaxNavCommandQueue() {}

DaxNavCommandQueue::~DaxNavCommandQueue() { DeleteQueue(); }

VelmoraError DaxNavCommandQueue::Create(IDaxNavCommandProcessor* processor) {
  if (!processor) return DAXERR_INVALID_ARG;
  if (Ready()) return DAXERR_NOT_AVAILABLE;
  m_mutex_status = pthread_mutex_init(&m_mutex, nullptr);
  if (m_mutex_status) return DAXERR_OUT_OF_MEMORY;
  if (m_cond.Create() != DAX_OK) {
    pthread_mutex_destroy(&m_mutex);
    // -1 marks the queue as not ready, so a later Create can start afresh.
    m_mutex_status = -1;
    return DAXERR_OUT_OF_MEMORY;
  }
  m_processor = processor;
  m_cancelled = false;
  return DAX_OK;
}

void DaxNavCommandQueue::SetNavigatorThread() {
  if (!Ready()) return;
  pthread_mutex_lock(&m_mutex);
  m_thread = pthread_self();
  m_has_thread = true;
  pthread_mutex_unlock(&m_mutex);
}

VelmoraError DaxNavCommandQueue::Reopen() {
  if (!Ready()) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  m_cancelled = false;
  // The old thread id must not match any more, since the system may give it to another thread.
  m_has_thread = false;
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

bool DaxNavCommandQueue::OnNavigatorThread() {
  if (!Ready()) return false;
  pthread_mutex_lock(&m_mutex);
  bool on = m_has_thread && pthread_equal(m_thread, pthread_self());
  pthread_mutex_unlock(&m_mutex);
  return on;
}

VelmoraError DaxNavCommandQueue::Queue(NavCmd* cmd) {
  pthread_mutex_lock(&m_mutex);
  // Checked under the same lock that adds the record, so nothing slips in behind CancelQueue and
  // waits for a reader that is gone.
  if (m_cancelled) {
    pthread_mutex_unlock(&m_mutex);
    return DAXERR_CANCELLED;
  }
  cmd->m_next = nullptr;
  if (m_tail)
    m_tail->m_next = cmd;
  else
    m_head = cmd;
  m_tail = cmd;
  m_cond.Broadcast();
  pthread_mutex_unlock(&m_mutex);
  // A navigator thread blocked in a read sees the command only when the
  // read is released.
  m_processor->UnblockThread();
  return DAX_OK;
}

VelmoraError DaxNavCommandQueue::SendCommand(NavCmd* cmd) {
  if (!cmd) return DAXERR_INVALID_ARG;
  if (!Ready()) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  // Waiting here would block the very thread that has to answer, so the command is run directly,
  // ahead of those queued.
  bool inline_run = m_has_thread && pthread_equal(m_thread, pthread_self());
  bool cancelled = m_cancelled;
  pthread_mutex_unlock(&m_mutex);
  if (cancelled) return DAXERR_CANCELLED;
  if (inline_run) {
    NavCmd* left = m_processor->ProcessCommand(cmd);
    if (left) {
      DAXLOG(s_navQueueLog, DaxLogEx::LEVEL_WARNING,
             "SendCommand(%u): passed on by its handler on the navigator thread itself -> %e", left->id,
             DAXERR_NOT_AVAILABLE);
      left->Error(DAXERR_NOT_AVAILABLE);
    }
    // The result is read after finishing, so a record sent this way must not be self-deleting.
    return cmd->result;
  }
  DaxSignal done;
  if (done.Create() != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  cmd->m_done = &done;
  cmd->result = DAX_OK;
  VelmoraError err = Queue(cmd);
  if (err) {
    // The signal lives on this stack frame, so the record must not keep its address.
    cmd->m_done = nullptr;
    return err;
  }
  done.wait(1, DaxSignal::kInfinite, nullptr);
  return cmd->result;
}

VelmoraError DaxNavCommandQueue::PostCommand(NavCmd* cmd) {
  if (!cmd) return DAXERR_INVALID_ARG;
  // From here the queue owns the record, also on failure; it must come from new, and the caller
  // must not use it again.
  cmd->self_deleting = 1;
  if (!Ready()) {
    cmd->Error(DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  VelmoraError err = Queue(cmd);
  if (err) cmd->Error(err);
  return err;
}

NavCmd* DaxNavCommandQueue::ReadCommand(bool wait) {
  if (!Ready()) return nullptr;
  pthread_mutex_lock(&m_mutex);
  while (wait && !m_head && !m_cancelled) m_cond.Wait(&m_mutex);
  NavCmd* cmd = m_head;
  if (cmd) {
    m_head = cmd->m_next;
    // Otherwise the next Queue would append to a record already handed out.
    if (!m_head) m_tail = nullptr;
    cmd->m_next = nullptr;
  }
  pthread_mutex_unlock(&m_mutex);
  return cmd;
}

bool DaxNavCommandQueue::PeekCommand() {
  if (!Ready()) return false;
  pthread_mutex_lock(&m_mutex);
  bool queued = m_head != nullptr;
  pthread_mutex_unlock(&m_mutex);
  return queued;
}

NavCmd* DaxNavCommandQueue::TakeAll() {
  // The caller holds m_mutex.
  NavCmd* all = m_head;
  m_head = m_tail = nullptr;
  return all;
}

void DaxNavCommandQueue::RemoveAll(VelmoraError code) {
  if (!Ready()) return;
  pthread_mutex_lock(&m_mutex);
  NavCmd* cmd = TakeAll();
  pthread_mutex_unlock(&m_mutex);
  // Finished outside the lock: a sender woken may queue again at once.
  while (cmd) {
    // Read first, as Error may delete the record or let its sender drop it.
    NavCmd* next = cmd->m_next;
    cmd->m_next = nullptr;
    cmd->Error(code);
    cmd = next;
  }
}

void DaxNavCommandQueue::CancelQueue() {
  if (!Ready()) return;
  pthread_mutex_lock(&m_mutex);
  // Set before the list is emptied, so no command can arrive afterwards.
  m_cancelled = true;
  m_cond.Broadcast();
  pthread_mutex_unlock(&m_mutex);
  RemoveAll(DAXERR_CANCELLED);
}

void DaxNavCommandQueue::DeleteQueue() {
  if (!Ready()) return;
  CancelQueue();
  m_cond.Destroy();
  pthread_mutex_destroy(&m_mutex);
  m_mutex_status = -1;
}
