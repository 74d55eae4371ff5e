// The DDP transport thread and dispatchers over real sockets, TCP on
// loopback and AF_UNIX: whole reads and writes, the peer's end, refused
// connections, close and shutdown racing reads and writes from other
// threads, and teardown leaving no thread behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DDPTransport.h"
#include "DaxSharedPtr.h"

namespace {

// Each transport test drives a DDPTransportThread against a plain socket held by the test itself,
// so both ends of the stream can be checked. DDPPeerListener supplies the address and the accepted
// descriptor. DDPCompletionLog turns a completion that runs on another thread into something the
// test can wait for and inspect. The order is Create, start, connect, then reads and writes, with
// Delete or the destructor at the end. The dispatcher tests queue tasks instead and follow Create,
// execute, stop, halt. The limit below bounds the waits, so a lost completion fails a test rather
// than hanging it.
constexpr auto kDDPMustHappen = std::chrono::seconds(30);

// A listening socket the test accepts on: the plain peer of each case.
class DDPPeerListener {
 public:
  explicit DDPPeerListener(uint32_t family) : m_family(family) {
    if (family == DAX_SOCKET_FAMILY_INET) {
      m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The port was left at zero, so the kernel picks a free one and getsockname has to read it
      // back before the address can be handed out.
      bind(m_fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
      socklen_t length = sizeof in;
      getsockname(m_fd, reinterpret_cast<sockaddr*>(&in), &length);
      m_address.set_inet(DaxIpAddr(127, 0, 0, 1), ntohs(in.sin_port));
    } else {
      // mkdtemp rewrites the X characters in place, so this must be a writable array. A fresh
      // directory keeps the socket path unique, as bind fails on a path that already exists.
      char dir[] = "/tmp/ddp_transport_XXXXXX";
      m_dir = mkdtemp(dir);
      m_path = m_dir + "/s.sock";
      m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un un{};
      un.sun_family = AF_UNIX;
      snprintf(un.sun_path, sizeof un.sun_path, "%s", m_path.c_str());
      bind(m_fd, reinterpret_cast<sockaddr*>(&un), sizeof un);
      m_address.set_local(m_path.c_str());
    }
    // The kernel queues up to this backlog by itself, so a connect can succeed before the test
    // reaches accept_one.
    listen(m_fd, 64);
  }
  ~DDPPeerListener() {
    close(m_fd);
    // The path is empty for TCP. For AF_UNIX the socket file outlives its descriptor and must go
    // first, because rmdir removes only an empty directory.
    if (!m_path.empty()) {
      unlink(m_path.c_str());
      rmdir(m_dir.c_str());
    }
  }
  const DaxSockAddr& address() const { return m_address; }
  uint32_t socket_type() const {
    return m_family == DAX_SOCKET_FAMILY_INET ? DAX_SOCKET_TYPE_TCP : DAX_SOCKET_TYPE_LOCAL_STREAM;
  }
  uint32_t family() const { return m_family; }
  // The next connection, or -1 after 30 s.
  int accept_one() {
    pollfd p{m_fd, POLLIN, 0};
    // A timeout gives 0 and a failure gives -1. Both become -1 here, which the callers catch with
    // ASSERT_GE.
    if (poll(&p, 1, 30000) != 1) return -1;
    return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  uint32_t m_family;
  int m_fd = -1;
  std::string m_dir;
  std::string m_path;
  DaxSockAddr m_address;
};

// Collects the completions of one operation.
struct DDPCompletionLog {
  std::mutex mutex;
  std::condition_variable cv;
  // A count rather than a flag, so a test can also see a completion that ran twice. It is never
  // reset: a log used for a second operation would make wait return at once.
  int calls = 0;
  // Starts at a value other than DAX_OK, so a completion that has not run cannot pass for a
  // success.
  VelmoraError error = -1;
  size_t count = 0;
  std::thread::id thread;

  DDPIoCompletion io() {
    // The completion holds a bare pointer to the log, so the log must outlive the operation it was
    // given to.
    return [this](VelmoraError e, size_t n) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      error = e;
      count = n;
      thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  DDPConnectCompletion connected() {
    return [this](VelmoraError e) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      error = e;
      thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a completion that ran before the wait began. Seeing calls above 0 under
    // the mutex also makes the other fields visible, so tests read them afterwards without
    // locking.
    return cv.wait_for(lock, kDDPMustHappen, [this] { return calls > 0; });
  }
};

std::string DDPFamilyName(const testing::TestParamInfo<uint32_t>& info) {
  return info.param == DAX_SOCKET_FAMILY_INET ? "Tcp" : "Unix";
}

class DDPTransportTest : public testing::TestWithParam<uint32_t> {};

TEST_P(DDPTransportTest, WholeReadsAndWritesThenThePeersEnd) {
  DDPPeerListener listener(GetParam());
  DDPTransportThread transport;
  ASSERT_EQ(transport.Create(listener.socket_type(), listener.family()), DAX_OK);
  ASSERT_EQ(transport.start(), DAX_OK);
  DDPCompletionLog connected;
  ASSERT_EQ(transport.connect(listener.address(), connected.connected()), DAX_OK);
  int peer = listener.accept_one();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(connected.wait());
  EXPECT_EQ(connected.error, DAX_OK);
  EXPECT_NE(connected.thread, std::this_thread::get_id());
  // A transport takes one connection: a second connect is refused by its return value while the
  // first is up.
  EXPECT_EQ(transport.connect(listener.address(), connected.connected()), DAXERR_NOT_AVAILABLE);

  // A write larger than the socket buffers goes out whole.
  std::vector<uint8_t> out(1 << 20);
  // The pattern wraps at 256, so index 37 gives 259 and stores 3. Neighbouring bytes differ, which
  // exposes lost or shifted data.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  DDPCompletionLog written;
  // The buffer has to stay in place until the completion. This thread must go on to drain the
  // peer, since the write cannot finish while the socket buffers are full.
  ASSERT_EQ(transport.write(out.data(), out.size(), written.io()), DAX_OK);
  std::vector<uint8_t> got(out.size());
  size_t have = 0;
  while (have < got.size()) {
    // recv may return any part of what is left, so the loop adds up the pieces until the full
    // megabyte has arrived.
    ssize_t n = recv(peer, got.data() + have, got.size() - have, 0);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  ASSERT_TRUE(written.wait());
  EXPECT_EQ(written.error, DAX_OK);
  EXPECT_EQ(written.count, out.size());
  EXPECT_EQ(got, out);

  // A read completes only with all its bytes, sent one at a time.
  uint8_t in[16] = {};
  DDPCompletionLog read;
  ASSERT_EQ(transport.read(in, sizeof in, read.io()), DAX_OK);
  uint8_t second[4];
  // One read may be pending at a time. The refused one shares the same log, so the later check for
  // a single call also shows that its completion did not run.
  EXPECT_EQ(transport.read(second, sizeof second, read.io()), DAXERR_NOT_AVAILABLE);
  for (uint8_t i = 0; i < 16; ++i) {
    ASSERT_EQ(send(peer, &i, 1, MSG_NOSIGNAL), 1);
    // Pauses after the ninth byte, giving the transport time to hold a partly filled read.
    if (i == 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(read.wait());
  EXPECT_EQ(read.calls, 1);
  EXPECT_EQ(read.error, DAX_OK);
  EXPECT_EQ(read.count, 16u);
  for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(in[i], i);

  // The peer ends the stream in the middle of a read.
  DDPCompletionLog ended;
  ASSERT_EQ(transport.read(in, sizeof in, ended.io()), DAX_OK);
  ASSERT_EQ(send(peer, "abc", 3, MSG_NOSIGNAL), 3);
  close(peer);
  ASSERT_TRUE(ended.wait());
  EXPECT_EQ(ended.error, DAXERR_END_OF_FILE);
  // The count reports the bytes that did arrive, 3 of the 16 asked for, along with the error.
  EXPECT_EQ(ended.count, 3u);
  EXPECT_EQ(transport.Delete(), DAX_OK);
  EXPECT_EQ(transport.read(in, 1, ended.io()), DAXERR_NOT_AVAILABLE);
}

TEST_P(DDPTransportTest, NobodyListeningFailsTheConnectAndItsReads) {
  DaxSockAddr address;
  uint32_t type = DAX_SOCKET_TYPE_TCP;
  {
    // The listener lives only for this block. Its address is copied out first, then the destructor
    // leaves a TCP port nobody listens on or a path that has been unlinked.
    DDPPeerListener gone(GetParam());
    address = gone.address();
    type = gone.socket_type();
  }
  DDPTransportThread transport;
  ASSERT_EQ(transport.Create(type, GetParam()), DAX_OK);
  ASSERT_EQ(transport.start(), DAX_OK);
  DDPCompletionLog connected;
  // DAX_OK here says only that the connect was started. Its failure arrives through the
  // completion.
  ASSERT_EQ(transport.connect(address, connected.connected()), DAX_OK);
  // The read issued after the failed connect completes with its error.
  uint8_t header[4];
  DDPCompletionLog read;
  ASSERT_EQ(transport.read(header, sizeof header, read.io()), DAX_OK);
  ASSERT_TRUE(connected.wait());
  EXPECT_EQ(connected.error, DAXERR_NOT_CONNECTED);
  ASSERT_TRUE(read.wait());
  EXPECT_EQ(read.error, DAXERR_NOT_CONNECTED);
  EXPECT_EQ(read.count, 0u);
}

TEST_P(DDPTransportTest, ShutdownEndsAPendingReadAndThePeerSeesTheEnd) {
  DDPPeerListener listener(GetParam());
  DDPTransportThread transport;
  ASSERT_EQ(transport.Create(listener.socket_type(), listener.family()), DAX_OK);
  ASSERT_EQ(transport.start(), DAX_OK);
  DDPCompletionLog connected;
  ASSERT_EQ(transport.connect(listener.address(), connected.connected()), DAX_OK);
  int peer = listener.accept_one();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(connected.wait());
  uint8_t buffer[4];
  DDPCompletionLog read;
  ASSERT_EQ(transport.read(buffer, sizeof buffer, read.io()), DAX_OK);
  transport.shutdown();
  ASSERT_TRUE(read.wait());
  // A local shutdown ends the pending read as an end of stream, unlike Delete, which the teardown
  // test below expects to cancel it.
  EXPECT_EQ(read.error, DAXERR_END_OF_FILE);
  char c;
  // A return of 0 is the orderly end of the stream. An error would be -1.
  EXPECT_EQ(recv(peer, &c, 1, 0), 0);
  close(peer);
}

// Runs the three parameterised tests once per family, six cases in all, with the suffix Tcp or
// Unix in their names.
INSTANTIATE_TEST_SUITE_P(Families, DDPTransportTest,
                         testing::Values(uint32_t(DAX_SOCKET_FAMILY_INET), uint32_t(DAX_SOCKET_FAMILY_LOCAL)), DDPFamilyName);

TEST(DDPTransportThreadTest, CreateTakesOnlyMatchingTypeAndFamily) {
  struct Case {
    uint32_t type, family;
    VelmoraError expected;
  };
  // The first two rows are the accepted pairs. The next two cross the type of one with the family
  // of the other, and the last two match neither.
  const Case cases[] = {{2, 3, DAX_OK}, {3, 16, DAX_OK}, {3, 3, DAXERR_INVALID_ARG}, {2, 16, DAXERR_INVALID_ARG},
                        {0, 0, DAXERR_INVALID_ARG}, {1, 2, DAXERR_INVALID_ARG}};
  for (const Case& c : cases) {
    DDPTransportThread transport;
    EXPECT_EQ(transport.Create(c.type, c.family), c.expected) << c.type << "/" << c.family;
    // DAX_OK is zero, so this branch handles the accepted pairs. There a second Create must be
    // refused.
    if (!c.expected) {
      EXPECT_EQ(transport.Create(c.type, c.family), DAXERR_NOT_AVAILABLE);
      // An address of the other family is refused.
      DaxSockAddr other;
      if (c.family == DAX_SOCKET_FAMILY_INET) {
        other.set_local("/nonexistent");
      } else {
        other.set_inet(DaxIpAddr(127, 0, 0, 1), 1);
      }
      DDPCompletionLog r;
      // The address is checked in the call itself, even though start has not been called on this
      // transport.
      EXPECT_EQ(transport.connect(other, r.connected()), DAXERR_INVALID_ARG);
    } else {
      // A failed Create leaves nothing to start.
      EXPECT_EQ(transport.start(), DAXERR_NOT_AVAILABLE);
    }
  }
}

TEST(DDPTransportThreadTest, ACompletionCannotDeleteItsTransportButCanIssueTheNextOperation) {
  DDPPeerListener listener(DAX_SOCKET_FAMILY_LOCAL);
  DDPTransportThread transport;
  ASSERT_EQ(transport.Create(listener.socket_type(), listener.family()), DAX_OK);
  ASSERT_EQ(transport.start(), DAX_OK);
  DDPCompletionLog connected;
  ASSERT_EQ(transport.connect(listener.address(), connected.connected()), DAX_OK);
  int peer = listener.accept_one();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(connected.wait());
  uint8_t first[2];
  uint8_t second[2];
  DDPCompletionLog done;
  std::atomic<VelmoraError> delete_result{-1};
  ASSERT_EQ(transport.read(first, 2,
                           [&](VelmoraError, size_t) {
                             // Delete is called on the transport's own thread here and must be
                             // refused, leaving the transport usable for the read that follows.
                             delete_result = transport.Delete();
                             // The first read no longer counts as pending once its completion
                             // runs, so the next one is accepted from inside it.
                             transport.read(second, 2, done.io());
                           }),
            DAX_OK);
  // All four bytes may arrive together. The first read must take just "ab" and leave "cd" in the
  // stream for the second.
  ASSERT_EQ(send(peer, "abcd", 4, MSG_NOSIGNAL), 4);
  // Waiting for the second read is enough for both results, because delete_result is stored before
  // that read is issued.
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(delete_result.load(), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(done.error, DAX_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(second), 2), "cd");
  close(peer);
}

TEST(DDPTransportThreadTest, TheLastReferenceDroppedInACompletionEndsTheThread) {
  std::atomic<bool> done{false};
  {
    dax::shared_ptr<DDPTransportThread> held = dax::shared_ptr<DDPTransportThread>::make();
    ASSERT_EQ(held->Create(DAX_SOCKET_TYPE_LOCAL_STREAM, DAX_SOCKET_FAMILY_LOCAL), DAX_OK);
    ASSERT_EQ(held->start(), DAX_OK);
    DaxSockAddr nowhere;
    ASSERT_EQ(nowhere.set_local("/nonexistent/ddp.sock"), DAX_OK);
    // The move below empties held, so the connect call needs this plain pointer.
    DDPTransportThread* raw = held.get();
    // The completion holds the only reference and drops it.
    auto holder = std::make_shared<dax::shared_ptr<DDPTransportThread>>(std::move(held));
    ASSERT_EQ(raw->connect(nowhere,
                           [holder, &done](VelmoraError) {
                             holder->reset();
                             done = true;
                           }),
              DAX_OK);
  }
  auto limit = std::chrono::steady_clock::now() + kDDPMustHappen;
  // The thread can end only after the completion has returned, so done alone does not show that it
  // is gone. Both conditions are polled.
  while ((!done || DDPTransportThread::RunningThreads() != 0) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done);
  EXPECT_EQ(DDPTransportThread::RunningThreads(), 0u);
}

// Close and shutdown from other threads race a read and a write in flight,
// then the transport is deleted: every completion runs exactly once and no
// thread is left.
TEST(DDPTransportThreadTest, CloseAndShutdownRacingReadsAndWrites) {
  for (uint32_t family : {uint32_t(DAX_SOCKET_FAMILY_INET), uint32_t(DAX_SOCKET_FAMILY_LOCAL)}) {
    DDPPeerListener listener(family);
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(round);
      std::atomic<int> completions{0};
      {
        DDPTransportThread transport;
        ASSERT_EQ(transport.Create(listener.socket_type(), family), DAX_OK);
        ASSERT_EQ(transport.start(), DAX_OK);
        DDPCompletionLog connected;
        ASSERT_EQ(transport.connect(listener.address(), connected.connected()), DAX_OK);
        int peer = listener.accept_one();
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(connected.wait());
        std::vector<uint8_t> out(256 * 1024, 0x5A);
        std::vector<uint8_t> in(64);
        std::atomic<bool> go{false};
        // The reader keeps a read pending, the writer a write, each issuing
        // the next from the completion until the connection ends.
        // A chain ends with an error completion or a refused re-issue.
        std::atomic<int> reads_ended{0};
        std::atomic<int> writes_ended{0};
        // The completion passes itself to the next read, so it needs a named variable, captured by
        // reference, that lives until Delete has returned.
        DDPIoCompletion on_read = [&](VelmoraError e, size_t) {
          completions++;
          // An error stops the chain without a new read. Otherwise a nonzero return means the
          // re-issue was refused. Either way the counter goes up once per chain.
          if (e || transport.read(in.data(), in.size(), on_read)) reads_ended++;
        };
        DDPIoCompletion on_write = [&](VelmoraError e, size_t) {
          completions++;
          if (e || transport.write(out.data(), out.size(), on_write)) writes_ended++;
        };
        std::thread feeder([&] {
          std::vector<uint8_t> chunk(4096, 1);
          while (!go) std::this_thread::yield();
          // At most 8 times 4096 bytes, 32768 in all, enough for 512 reads of 64 bytes.
          // MSG_DONTWAIT keeps the feeder from blocking before it starts to drain.
          for (int i = 0; i < 8; ++i) send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          // Drain what the writer sends, until the end.
          std::vector<uint8_t> sink(65536);
          for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) break;
            if (recv(peer, sink.data(), sink.size(), 0) <= 0) break;
          }
        });
        std::thread reader([&] {
          while (!go) std::this_thread::yield();
          // If the close wins the race, the very first read is refused. No completion will run
          // then, so the end of the chain is counted here.
          if (transport.read(in.data(), in.size(), on_read)) reads_ended++;
        });
        std::thread writer([&] {
          while (!go) std::this_thread::yield();
          if (transport.write(out.data(), out.size(), on_write)) writes_ended++;
        });
        std::thread closer([&] {
          while (!go) std::this_thread::yield();
          // Odd rounds shut the connection down before closing it, even rounds only close it.
          if (round % 2) transport.shutdown();
          transport.close();
        });
        // Releases the spinning threads together, so their calls overlap as much as possible.
        go = true;
        reader.join();
        writer.join();
        closer.join();
        // Called after the three joins, so no test thread is still issuing operations. Completions
        // have finished when it returns, and the counters can be checked without waiting.
        EXPECT_EQ(transport.Delete(), DAX_OK);
        EXPECT_EQ(reads_ended.load(), 1);
        EXPECT_EQ(writes_ended.load(), 1);
        // Once deleted nothing is pending and nothing more runs.
        int after_delete = completions.load();
        EXPECT_EQ(transport.write(out.data(), 1, on_write), DAXERR_NOT_AVAILABLE);
        EXPECT_EQ(completions.load(), after_delete);
        ::shutdown(peer, SHUT_RDWR);
        // The peer's shutdown wakes the feeder from its poll. The descriptor is closed only after
        // the join, as the feeder uses it until then.
        feeder.join();
        close(peer);
      }
    }
  }
  EXPECT_EQ(DDPTransportThread::RunningThreads(), 0u);
}

size_t DDPOpenDescriptors() {
  // The count includes the dot entries and the descriptor of the directory stream itself. They add
  // the same amount every time, so only the comparison of two counts means something.
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

// Connect and teardown, a thousand times, with a dispatcher each as a proxy
// has: no transport or dispatcher thread and no descriptor is left.
TEST(DDPTransportThreadTest, AThousandConnectAndTeardownCyclesLeaveNothingBehind) {
  DDPPeerListener listener(DAX_SOCKET_FAMILY_LOCAL);
  // Taken after the listener is set up, so its socket is part of both counts.
  size_t descriptors = DDPOpenDescriptors();
  for (int i = 0; i < 1000; ++i) {
    DDPTransportThread transport;
    DDPSingleThreadDispatcher dispatcher;
    ASSERT_EQ(transport.Create(listener.socket_type(), listener.family()), DAX_OK);
    ASSERT_EQ(transport.start(), DAX_OK);
    ASSERT_EQ(dispatcher.Create(), DAX_OK);
    DDPCompletionLog connected;
    ASSERT_EQ(transport.connect(listener.address(), connected.connected()), DAX_OK);
    int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(connected.wait());
    uint8_t byte;
    DDPCompletionLog read;
    ASSERT_EQ(transport.read(&byte, 1, read.io()), DAX_OK);  // pending at teardown
    dispatcher.execute([] {});
    dispatcher.stop();
    ASSERT_EQ(dispatcher.halt(), DAX_OK);
    ASSERT_EQ(transport.Delete(), DAX_OK);
    // Read without a wait: Delete must have run the cancelled completion before it returned.
    EXPECT_EQ(read.calls, 1);
    EXPECT_EQ(read.error, DAXERR_CANCELLED);
    close(peer);
  }
  EXPECT_EQ(DDPTransportThread::RunningThreads(), 0u);
  EXPECT_EQ(DDPSingleThreadDispatcher::RunningThreads(), 0u);
  EXPECT_EQ(DDPOpenDescriptors(), descriptors);
}

TEST(DDPDispatcherTest, TasksRunInOrderOnTheirThreadUntilStopped) {
  DDPSingleThreadDispatcher dispatcher;
  EXPECT_EQ(dispatcher.execute([] {}), DAXERR_NOT_AVAILABLE);  // before Create
  ASSERT_EQ(dispatcher.Create(), DAX_OK);
  EXPECT_EQ(dispatcher.Create(), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(dispatcher.execute(DDPTask()), DAXERR_INVALID_ARG);

  // Four threads queue 500 tasks each: each thread's tasks run in its order,
  // one at a time, never on a caller's thread.
  std::mutex mutex;
  std::vector<int> ran;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::thread::id dispatcher_thread;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(dispatcher.execute([&, t, i] {
          // A nonzero value before the increment means another task was still between the add and
          // the subtract.
          if (running.fetch_add(1) != 0) overlapped = true;
          {
            std::lock_guard<std::mutex> lock(mutex);
            // Packs caller and position into one number: task 7 of caller 2 records 2007, which
            // splits back into 2 and 7. It works because i stays below 1000.
            ran.push_back(t * 1000 + i);
            dispatcher_thread = std::this_thread::get_id();
          }
          running.fetch_sub(1);
        }),
                  DAX_OK);
      }
    });
  }
  for (std::thread& c : callers) c.join();
  // A last task says when all before it ran.
  DDPCompletionLog last;
  DDPIoCompletion done = last.io();
  // Queued after the callers were joined, so it stands behind all 2000 tasks. Once it has run, the
  // vector can be read without the mutex.
  ASSERT_EQ(dispatcher.execute([&] { done(0, 0); }), DAX_OK);
  ASSERT_TRUE(last.wait());
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(ran.size(), 2000u);
  int next[4] = {0, 0, 0, 0};
  for (int v : ran) {
    // Callers may interleave freely, but within one caller the next value must be exactly one
    // higher than the last.
    EXPECT_EQ(v % 1000, next[v / 1000]);
    next[v / 1000] = v % 1000 + 1;
  }
  EXPECT_NE(dispatcher_thread, std::this_thread::get_id());

  // halt from a task is refused; stop drops the queued tasks but lets the
  // running one finish.
  std::mutex gate;
  // Held by the test so that the first task blocks on it and is still running when stop is called.
  gate.lock();
  std::atomic<VelmoraError> halt_in_task{-1};
  std::atomic<bool> started{false};
  std::atomic<int> after{0};
  auto kept = std::make_shared<int>(0);
  ASSERT_EQ(dispatcher.execute([&] {
    started = true;
    halt_in_task = dispatcher.halt();
    std::lock_guard<std::mutex> wait(gate);
  }),
            DAX_OK);
  auto limit = std::chrono::steady_clock::now() + kDDPMustHappen;
  while (!started && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_TRUE(started);
  // Each queued task carries its own copy of kept, which makes the use count show whether stop
  // destroyed them.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(dispatcher.execute([&, kept] { after++; }), DAX_OK);
  dispatcher.stop();
  EXPECT_EQ(kept.use_count(), 1);  // the dropped tasks released what they held
  EXPECT_EQ(dispatcher.execute([] {}), DAXERR_NOT_AVAILABLE);
  // This must come before halt, which waits for the running task, and that task waits for the
  // gate.
  gate.unlock();
  EXPECT_EQ(dispatcher.halt(), DAX_OK);
  EXPECT_EQ(halt_in_task.load(), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(after.load(), 0);
}

TEST(DDPDispatcherTest, ManyDispatchersTornDownLeaveNoThread) {
  for (int i = 0; i < 100; ++i) {
    std::atomic<int> ran{0};  // outlives the dispatchers, whose destructors run tasks
    DDPThreadingDispatcher posting;
    DDPSingleThreadDispatcher single;
    ASSERT_EQ(posting.Create(), DAX_OK);
    ASSERT_EQ(single.Create(), DAX_OK);
    for (int k = 0; k < 10; ++k) {
      posting.post([&] { ran++; });
      single.execute([&] { ran++; });
    }
    // Odd rounds stop and halt the posting dispatcher explicitly. The single one is left to its
    // destructor in every round.
    if (i % 2) {
      posting.stop();
      posting.halt();
    }
    // The rest goes with the destructors, in the middle of their queues.
  }
  EXPECT_EQ(DDPSingleThreadDispatcher::RunningThreads(), 0u);
}

}  // namespace
