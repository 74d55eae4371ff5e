#ifndef DDP_TRANSPORT_H
#define DDP_TRANSPORT_H

// The byte stream of the engine's remote-procedure connections and the
// dispatchers that run their work (docs/ddp.md).
//
// DDPTransport is asynchronous: connect, read and write return at once and
// report through their completion, which runs on the transport's own thread
// (one epoll loop over a non-blocking socket). A read completes when all of
// its bytes arrived, or earlier with an error and the bytes it got; a write
// when all of its bytes went out, or earlier with an error. At most one read
// and one write are pending at a time.

#include "DaxFunction.h"
#include "DaxSocket.h"
#include "DaxTypes.h"

/// Completion of a connect: 0, or 30 when the peer could not be reached.
typedef dax::function<void(VelmoraError)> DDPConnectCompletion;
/// Completion of a read or write: 0 with every byte, or the error and the
/// bytes moved before it (50 the peer ended the stream, 30 the connection
/// broke or never existed, 14 the transport was closed).
typedef dax::function<void(VelmoraError, size_t)> DDPIoCompletion;

class DAX_API DDPTransport {
 public:
  virtual ~DDPTransport() {}
  /// Starts connecting to address: 0 (the completion reports the result),
  /// 11 for a null completion or a family other than the transport's,
  /// 13 while a connection exists or after Delete.
  virtual VelmoraError connect(const DaxSockAddr& address, DDPConnectCompletion completion) = 0;
  /// Reads exactly count bytes into buffer: 0 (the completion follows,
  /// with an error when there is no connection), 11 for a null buffer or
  /// completion, 13 while a read is pending or after Delete.
  virtual VelmoraError read(void* buffer, size_t count, DDPIoCompletion completion) = 0;
  /// Writes count bytes; the bytes must stay valid until the completion.
  /// Results as read.
  virtual VelmoraError write(const void* bytes, size_t count, DDPIoCompletion completion) = 0;
  /// Ends the connection: pending operations complete with 14.
  virtual void close() = 0;
  /// Shuts the socket down in both directions: the peer sees the end, a
  /// pending read completes with 50.
  virtual void shutdown() = 0;
};

/// A transport with its own I/O thread.
class DAX_API DDPTransportThread : public DDPTransport {
 public:
  DDPTransportThread();
  /// Runs Delete. When the last reference goes inside a completion (on the
  /// transport's own thread), the thread ends after that completion, what
  /// is pending completes with 14 there, and the loop frees itself.
  ~DDPTransportThread() override;
  DDPTransportThread(const DDPTransportThread&) = delete;
  DDPTransportThread& operator=(const DDPTransportThread&) = delete;

  /// Prepares the loop for one socket type and family (TCP 2 with 3, local
  /// stream 3 with 16): 0; 11 for another pair; 13 when created already;
  /// 12 when the loop's descriptors cannot be made.
  VelmoraError Create(uint32_t socket_type, uint32_t family);
  /// Starts the I/O thread: 0; 13 before Create, while running or after
  /// Delete; 12 when the thread cannot start.
  VelmoraError start();
  /// Stops and joins the thread, closes the socket and completes what is
  /// pending with 14 on the calling thread. 13 when called on the transport's
  /// own thread (a completion cannot delete its transport); 0 otherwise,
  /// also when there is nothing to delete.
  VelmoraError Delete();

  VelmoraError connect(const DaxSockAddr& address, DDPConnectCompletion completion) override;
  VelmoraError read(void* buffer, size_t count, DDPIoCompletion completion) override;
  VelmoraError write(const void* bytes, size_t count, DDPIoCompletion completion) override;
  void close() override;
  void shutdown() override;

  /// Transport threads running in this process now (for leak checks).
  static uint32_t RunningThreads();

 private:
  struct Loop;
  Loop* m_loop;
};

/// A dispatcher: tasks run one at a time, in the order they were given, on
/// the dispatcher's own thread.
typedef dax::function<void()> DDPTask;

/// Runs the incoming requests of one connection.
class DAX_API DDPSingleThreadDispatcher {
 public:
  DDPSingleThreadDispatcher();
  /// Runs stop and halt.
  ~DDPSingleThreadDispatcher();
  DDPSingleThreadDispatcher(const DDPSingleThreadDispatcher&) = delete;
  DDPSingleThreadDispatcher& operator=(const DDPSingleThreadDispatcher&) = delete;

  /// Starts the thread: 0; 13 when created already; 12 when it cannot start.
  VelmoraError Create();
  /// Queues a task: 0; 11 for an empty task; 13 before Create or after stop;
  /// 12 when memory runs out.
  VelmoraError execute(DDPTask task);
  /// Refuses further tasks and drops the queued ones not yet started; the
  /// running one finishes.
  void stop();
  /// Waits until the thread has ended (after stop): 0; 13 when called on the
  /// dispatcher's own thread.
  VelmoraError halt();

  /// Dispatcher threads of both kinds running in this process now.
  static uint32_t RunningThreads();

 private:
  struct Queue;
  Queue* m_queue;
};

/// Completes the callers' responses of one connection.
class DAX_API DDPThreadingDispatcher {
 public:
  DDPThreadingDispatcher();
  ~DDPThreadingDispatcher();
  DDPThreadingDispatcher(const DDPThreadingDispatcher&) = delete;
  DDPThreadingDispatcher& operator=(const DDPThreadingDispatcher&) = delete;

  /// As DDPSingleThreadDispatcher.
  VelmoraError Create();
  VelmoraError post(DDPTask task);
  void stop();
  VelmoraError halt();

 private:
  DDPSingleThreadDispatcher m_queue;
};

#endif  // DDP_TRANSPORT_H
