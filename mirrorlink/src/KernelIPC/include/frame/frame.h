// An event loop on a thread of its own: it waits for an event (a packet of
// the process's kernel IPC endpoint, a packet of an in-process queue, or
// nothing) and hands each one to event_handler. Named queues, a send over the
// endpoint and an optional process manager (heartbeats) come with it.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <frame/message.h>
#include <frame/process_mgr.h>
#include <kipc/interface.h>

namespace frame {

// 1: wait on the own queue with a time-out; any other value: poll it.
enum BLOCK { NON_BLOCKING = 0, BLOCKING = 1 };

struct QueueInfo {
  const char* name = nullptr;
  Message* queue = nullptr;
};

class Frame {
 public:
  using NamedQueues = std::initializer_list<std::pair<const char*, Message*>>;

  // A new endpoint for `id`; the loop reads its packets.
  Frame(unsigned long id, ProcessMgr* mgr);
  Frame(unsigned long id, NamedQueues queues, ProcessMgr* mgr);
  Frame(unsigned long id, const std::vector<QueueInfo>& queues, ProcessMgr* mgr);
  // No source: the handler is called again and again and does its own waiting.
  explicit Frame(ProcessMgr* mgr);
  // The loop takes packets from `own`.
  Frame(BLOCK mode, Message* own, ProcessMgr* mgr);
  Frame(BLOCK mode, Message* own, const std::vector<QueueInfo>& queues, ProcessMgr* mgr);
  // A given endpoint (owned or shared) for sending; the loop has no source.
  Frame(kipc::Interface* endpoint, ProcessMgr* mgr);
  Frame(std::shared_ptr<kipc::Interface> endpoint, ProcessMgr* mgr);
  // A given endpoint for sending; the loop takes packets from `own`.
  Frame(kipc::Interface* endpoint, BLOCK mode, Message* own, ProcessMgr* mgr);
  Frame(std::shared_ptr<kipc::Interface> endpoint, BLOCK mode, Message* own, ProcessMgr* mgr);
  // Neither joins nor deletes queues or the process manager: join first.
  virtual ~Frame();

  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Called on the loop thread for every event, one at a time.
  virtual int event_handler(unsigned long src, unsigned int len, char* data) = 0;

  // Starts the loop thread once; later calls do nothing.
  void run();
  // Ends the loop after its current wait and joins the thread.
  void join();

  // -3 without endpoint, else the endpoint's send_pkt.
  int send(unsigned long dst, unsigned int len, char* data) const;
  Message* find(const std::string& name) const;
  void push(const char* name, unsigned long src, unsigned int len, const char* data);
  void push(const std::string& name, unsigned long src, unsigned int len, const char* data);
  RecvMsgPkt* pop() const;
  RecvMsgPkt* blocked_pop() const;
  // Adds queues by name; a name already present keeps its first queue.
  void add_lst(NamedQueues queues);
  void add_lst(const std::vector<QueueInfo>& queues);

  // The endpoint, null when the frame has none (owned by the frame).
  kipc::Interface* endpoint() const { return m_process_if.get(); }
  bool is_running() const { return m_running; }

 private:
  void m_event_checker_kipc();
  void m_event_checker_message();
  void m_event_checker_no_message();
  void start_pass();
  void beat_if_due();

  BLOCK m_block = NON_BLOCKING;
  Message* m_message = nullptr;
  std::shared_ptr<kipc::Interface> m_process_if;
  ProcessMgr* m_process_mgr = nullptr;
  std::shared_ptr<std::thread> m_thread;
  void (Frame::*m_event_checker)() = nullptr;
  std::unordered_map<std::string, Message*> m_queues;
  std::atomic<bool> m_running{true};
  long long m_last_beat = 0;
};

}  // namespace frame
