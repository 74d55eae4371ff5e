// The kernel IPC driver's routing, played in user space: each process
// connects once per device; readers register the id they read, packets go to
// every reader whose id bit is in the destination. A process speaks only for
// the ids its own connections read (or for 0, shared-memory notifications).
// kipc_broker runs it on its listening socket; what a connection sends is
// outside input, read with the length it came with.
#ifndef KIPC_SRC_BROKER_H
#define KIPC_SRC_BROKER_H

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

// One line of the broker's log on standard error, "kipc_broker: " first.
void BrokerLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

struct BrokerConnection {
  int fd = -1;
  pid_t pid = 0;
  bool registered = false;
  uint64_t reads = 0;
  std::deque<std::vector<unsigned char>> queued;
};

class Broker {
 public:
  // Routes for the connections accepted on `listener` (not owned).
  // `while_waiting`: the signal mask during the wait for the connections,
  // the only place where the stop signals are let through.
  Broker(int listener, const sigset_t& while_waiting);
  // Closes the connections it accepted.
  ~Broker();

  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Steps until `stop` is set (by a signal) or the wait fails.
  void Run(const volatile sig_atomic_t& stop);
  // One wait for the connections (at most `timeout`, none: until one is
  // ready or a signal comes) and what was ready handled: a new connection,
  // a message, a queue to flush. False when the wait failed.
  bool Step(const struct timespec* timeout);

 private:
  void Accept();
  void Drop(int fd);
  void Answer(int fd, int32_t result);
  void Queue(int fd, std::vector<unsigned char> message);
  void Flush(int fd);
  void ReadFrom(int fd);
  void Register(BrokerConnection& connection, const std::vector<unsigned char>& message);
  bool SpeaksFor(pid_t pid, uint64_t src) const;
  void Route(BrokerConnection& connection, const std::vector<unsigned char>& message);

  int listener_;
  sigset_t while_waiting_;
  std::map<int, BrokerConnection> connections_;
};

#endif
