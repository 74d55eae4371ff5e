/*
 * A bounded first-in, first-out queue of packets between threads, each packet holding its own copy
 * of the bytes. push appends under the mutex and posts a semaphore; blocked_pop waits on that
 * semaphore and then takes the front through pop. Whoever pops a packet owns it, and packets left
 * at destruction are deleted.
 */
#include <frame/message.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include <frame/time_scale.h>

namespace frame {

namespace {
constexpr const char* kMessageTag = "qvn-kipc";
}

RecvMsgPkt::RecvMsgPkt(unsigned long source, unsigned int length, const char* bytes)
    : src(source), len(length), data(nullptr) {
  if (length == 0) return;
  data = new (std::nothrow) char[length];
  if (data == nullptr) {
    std::fprintf(stdout, "[%s][%s] alloc fail\n", kMessageTag, "RecvMsgPkt");
    // Keeps len and data in step: a failed copy becomes an empty packet instead of a length
    // without bytes.
    len = 0;
    return;
  }
  if (bytes != nullptr) {
    std::memcpy(data, bytes, length);
  } else {
    std::memset(data, 0, length);
  }
}

RecvMsgPkt::~RecvMsgPkt() { delete[] data; }

Message::Message() {
  if (sem_init(&m_sem, 0, 0) != 0) {
    std::fprintf(stdout, "[%s][%s] %s\n", "Message", kMessageTag, std::strerror(errno));
  } else {
    m_sem_ok = true;
  }
}

Message::~Message() {
  clear_message();
  if (m_sem_ok && sem_destroy(&m_sem) != 0) {
    std::fprintf(stdout, "[%s][%s] %s\n", kMessageTag, "~Message", std::strerror(errno));
  }
}

void Message::push(unsigned long src, unsigned int len, const char* data) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A full queue drops the new packet and keeps the older ones.
  if (m_count >= kMaxPackets) return;
  try {
    m_queue.push_back(new RecvMsgPkt(src, len, data));
  } catch (const std::exception& error) {
    std::fprintf(stdout, "[%s][%s]alloc fail %s\n", kMessageTag, "push", error.what());
    return;
  }
  ++m_count;
  if (m_sem_ok) sem_post(&m_sem);
}

RecvMsgPkt* Message::pop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Leaves the semaphore count alone, so a blocked_pop after a direct pop may wake to an empty
  // queue and return nullptr early.
  if (m_queue.empty()) return nullptr;
  RecvMsgPkt* front = m_queue.front();
  m_queue.pop_front();
  --m_count;
  return front;
}

RecvMsgPkt* Message::blocked_pop() {
  struct timespec deadline;
  if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
    std::fprintf(stdout, "[%s][%s] %s\n", kMessageTag, "blocked_pop", "failed to get time");
    return nullptr;
  }
  long long wait_ns = scaled(std::chrono::seconds(15)).count();
  // sem_timedwait takes an absolute wall-clock time with nanoseconds below one second, so the
  // excess moves to tv_sec: 900000000 + 15000000000 adds 15 seconds and leaves 900000000.
  long long total_ns = deadline.tv_nsec + wait_ns;
  deadline.tv_sec += static_cast<time_t>(total_ns / 1000000000LL);
  deadline.tv_nsec = static_cast<long>(total_ns % 1000000000LL);
  if (!m_sem_ok) return nullptr;
  for (;;) {
    if (sem_timedwait(&m_sem, &deadline) == 0) return pop();
    // A signal ended the wait; the deadline is absolute, so retrying does not extend it.
    if (errno == EINTR) continue;
    if (errno != ETIMEDOUT) std::fprintf(stdout, "[%s][%s] %s\n", kMessageTag, "blocked_pop", std::strerror(errno));
    return nullptr;
  }
}

void Message::clear_message() {
  while (RecvMsgPkt* packet = pop()) delete packet;
}

}  // namespace frame
