// An in-process queue of packets between threads: at most 100 packets, many
// producers and consumers (a mutex for the queue, a semaphore for waiting).
#pragma once

#include <deque>
#include <mutex>

#include <semaphore.h>

namespace frame {

// One queued packet; owns a copy of its data.
struct RecvMsgPkt {
  RecvMsgPkt(unsigned long src, unsigned int len, const char* data);
  ~RecvMsgPkt();
  RecvMsgPkt(const RecvMsgPkt&) = delete;
  RecvMsgPkt& operator=(const RecvMsgPkt&) = delete;

  unsigned long src;
  unsigned int len;
  char* data;
};

class Message {
 public:
  Message();
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // Appends a copy; a full queue (100 packets) drops it silently.
  void push(unsigned long src, unsigned int len, const char* data);
  // The front packet or null; the caller deletes it.
  RecvMsgPkt* pop();
  // Waits up to 15 s (divided by the test time scale) for a packet; null on
  // time-out, or when a plain pop took the packet first.
  RecvMsgPkt* blocked_pop();
  // Pops and deletes every packet.
  void clear_message();

  static constexpr int kMaxPackets = 100;

 private:
  int m_count = 0;
  std::mutex m_mutex;  // guards m_count and m_queue
  sem_t m_sem;
  bool m_sem_ok = false;
  std::deque<RecvMsgPkt*> m_queue;
};

}  // namespace frame
