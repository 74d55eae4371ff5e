/*
 * Runs a worker thread that feeds event_handler from one of three sources, chosen by the
 * constructor: the kernel endpoint, a Message queue, or nothing at all. run() starts the chosen
 * loop and join() clears m_running and waits for it to end. Each loop first registers with the
 * ProcessMgr, if there is one, and then reports a heartbeat between passes. Apart from the loop, a
 * Frame sends through its endpoint and sorts packets into named queues, which it does not own.
 */
#include <frame/frame.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include <frame/time_scale.h>

namespace frame {

namespace {

constexpr const char* kFrameTag = "qvn-kipc";
constexpr long long kHeartbeatSeconds = 15;

// Whole seconds of a monotonic clock, each divided by the test time scale:
// heartbeats count time that cannot jump with the wall clock.
long long ScaledSeconds() {
  // The divisor is the length of one counted second: at scale 10 it is 100000000 ns, so 15 counted
  // seconds pass in 1.5 real ones. The scale is at most 1000000, so the divisor never reaches
  // zero.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  return ns / (1000000000LL / time_scale());
}

void WarnInvalid() { std::fprintf(stdout, "[%s][%s]unvalid arg\n", kFrameTag, "Frame"); }

}  // namespace

Frame::Frame(unsigned long id, ProcessMgr* mgr)
    : m_process_if(std::make_shared<kipc::Interface>(id)),
      m_process_mgr(mgr),
      m_event_checker(&Frame::m_event_checker_kipc) {}

Frame::Frame(unsigned long id, NamedQueues queues, ProcessMgr* mgr) : Frame(id, mgr) { add_lst(queues); }

Frame::Frame(unsigned long id, const std::vector<QueueInfo>& queues, ProcessMgr* mgr) : Frame(id, mgr) {
  add_lst(queues);
}

Frame::Frame(ProcessMgr* mgr) : m_process_mgr(mgr), m_event_checker(&Frame::m_event_checker_no_message) {}

Frame::Frame(BLOCK mode, Message* own, ProcessMgr* mgr)
    : m_block(mode), m_message(own), m_process_mgr(mgr), m_event_checker(&Frame::m_event_checker_message) {}

Frame::Frame(BLOCK mode, Message* own, const std::vector<QueueInfo>& queues, ProcessMgr* mgr)
    : Frame(mode, own, mgr) {
  add_lst(queues);
}

// The shared_ptr takes ownership of the raw pointer, so the caller must not delete the endpoint.
Frame::Frame(kipc::Interface* endpoint, ProcessMgr* mgr)
    : Frame(std::shared_ptr<kipc::Interface>(endpoint), mgr) {}

// The loop chosen here does not receive from the endpoint; it is kept for send(). With a null
// endpoint the object still exists, but send() returns -3.
Frame::Frame(std::shared_ptr<kipc::Interface> endpoint, ProcessMgr* mgr)
    : m_block(BLOCKING), m_process_mgr(mgr), m_event_checker(&Frame::m_event_checker_no_message) {
  if (!endpoint) {
    WarnInvalid();
    return;
  }
  m_process_if = std::move(endpoint);
}

Frame::Frame(kipc::Interface* endpoint, BLOCK mode, Message* own, ProcessMgr* mgr)
    : Frame(std::shared_ptr<kipc::Interface>(endpoint), mode, own, mgr) {}

Frame::Frame(std::shared_ptr<kipc::Interface> endpoint, BLOCK mode, Message* own, ProcessMgr* mgr)
    : m_block(mode), m_message(own), m_process_mgr(mgr), m_event_checker(&Frame::m_event_checker_message) {
  if (!endpoint) {
    WarnInvalid();
    return;
  }
  m_process_if = std::move(endpoint);
}

// After run(), join() must come before destruction: destroying a std::thread that is still
// joinable terminates the process.
Frame::~Frame() = default;

void Frame::run() {
  // m_thread stays set after join(), so a Frame runs at most once.
  if (m_thread || m_event_checker == nullptr) return;
  m_thread = std::make_shared<std::thread>(m_event_checker, this);
}

void Frame::join() {
  // The loop tests the flag only between passes, so join() waits until a receive, a blocked pop or
  // a running handler returns.
  m_running = false;
  if (m_thread && m_thread->joinable()) m_thread->join();
}

int Frame::send(unsigned long dst, unsigned int len, char* data) const {
  if (!m_process_if) return -3;
  return m_process_if->send_pkt(dst, len, data);
}

Message* Frame::find(const std::string& name) const {
  auto it = m_queues.find(name);
  return it == m_queues.end() ? nullptr : it->second;
}

void Frame::push(const char* name, unsigned long src, unsigned int len, const char* data) {
  // Building a std::string from a null pointer is undefined, so the name is tested first.
  if (name == nullptr) return;
  push(std::string(name), src, len, data);
}

void Frame::push(const std::string& name, unsigned long src, unsigned int len, const char* data) {
  // A packet for an unknown name is dropped without a message.
  if (Message* queue = find(name)) queue->push(src, len, data);
}

// The caller owns the returned packet and must delete it; nullptr means no packet or no queue.
RecvMsgPkt* Frame::pop() const { return m_message ? m_message->pop() : nullptr; }

RecvMsgPkt* Frame::blocked_pop() const { return m_message ? m_message->blocked_pop() : nullptr; }

void Frame::add_lst(NamedQueues queues) {
  for (const auto& entry : queues) {
    // emplace keeps the first queue when a name appears twice.
    if (entry.first != nullptr) m_queues.emplace(entry.first, entry.second);
  }
}

void Frame::add_lst(const std::vector<QueueInfo>& queues) {
  for (const auto& entry : queues) {
    if (entry.name != nullptr) m_queues.emplace(entry.name, entry.queue);
  }
}

void Frame::start_pass() {
  if (m_process_mgr == nullptr) return;
  m_process_mgr->create(this);
  m_last_beat = ScaledSeconds();
}

void Frame::beat_if_due() {
  if (m_process_mgr == nullptr) return;
  long long now = ScaledSeconds();
  // Counts whole seconds, so a difference of 15 does not beat yet and 16 does. A pass that blocks
  // delays the beat until it ends.
  if (now - m_last_beat > kHeartbeatSeconds) {
    m_process_mgr->heartbeat(this);
    m_last_beat = now;
  }
}

void Frame::m_event_checker_kipc() {
  start_pass();
  // Failed receives (a device that did not open, a broker that went away)
  // are retried after a pause, so the loop never spins a core; one line per
  // run of failures.
  bool failing = false;
  while (m_running) {
    beat_if_due();
    // Without an endpoint the loop still beats and still notices join().
    if (!m_process_if) {
      std::this_thread::sleep_for(scaled(std::chrono::milliseconds(100)));
      continue;
    }
    unsigned long src = 0;
    unsigned int len = 0;
    char* data = nullptr;
    int result = m_process_if->recv_pkt(src, len, &data);
    if (result != 0) {
      if (!failing) std::fprintf(stderr, "[%s][%s]receive failed (%d); retrying every 100 ms\n", kFrameTag, "Frame", result);
      failing = true;
      std::this_thread::sleep_for(scaled(std::chrono::milliseconds(100)));
      continue;
    }
    failing = false;
    // data points into the reader's reused buffer, so the handler must copy whatever it needs
    // after returning.
    event_handler(src, len, data);
  }
}

void Frame::m_event_checker_message() {
  start_pass();
  while (m_running) {
    beat_if_due();
    // A blocking pop gives up after its time limit, which lets the loop beat and test m_running
    // even when no packets come.
    RecvMsgPkt* packet = (m_block == BLOCKING) ? blocked_pop() : pop();
    if (packet == nullptr) {
      // In the other mode an empty queue still calls the handler, giving it a turn on each pass.
      if (m_block != BLOCKING) event_handler(0, 0, nullptr);
      continue;
    }
    event_handler(packet->src, packet->len, packet->data);
    // The packet ends here, so the handler must not keep its data pointer.
    delete packet;
  }
}

void Frame::m_event_checker_no_message() {
  start_pass();
  while (m_running) {
    beat_if_due();
    // The loop has no pause of its own; the handler sets its pace.
    event_handler(0, 0, nullptr);
  }
}

}  // namespace frame
