// The kernel IPC library on the broker: packet sizes, channel numbers,
// delivery to several readers, refusals, the reader's one buffer, and a
// broker that does not answer.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kipc/interface.h>

#include <signal.h>

#include "kipc_test_peer.h"

namespace {

TEST(KipcLengths, BufferSizesAndOverflow) {
  struct Case {
    unsigned int len;
    unsigned int sent;
    unsigned int buffer;
    bool overflow;
  } cases[] = {
      {0, 0, 512, false},         {100, 100, 512, false},     {511, 511, 512, false},
      {512, 512, 1024, false},    {26624, 26624, 27136, false}, {26625, 26624, 27136, true},
  };
  for (const Case& c : cases) {
    kipc_msg_pkt_t pkt = {};
    testing::internal::CaptureStdout();
    kipc::CommunicationService::set_lengths(pkt, c.len);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(pkt.len, c.sent) << c.len;
    EXPECT_EQ(pkt.buf_size, c.buffer) << c.len;
    EXPECT_EQ(out, c.overflow ? "[set_lengths]size overflow len : " + std::to_string(c.len) + "\n" : "")
        << c.len;
  }
}

TEST(KipcLengths, ChannelNumbers) {
  struct Case {
    unsigned long id;
    unsigned long channel;
  } cases[] = {{0x1000000, 24}, {0x100, 8}, {0, 0}, {1, 0}, {0x800000000000000, 59}};
  for (const Case& c : cases) EXPECT_EQ(kipc::CommunicationService::channel_of(c.id), c.channel) << c.id;
}

// A thread that takes one packet on `endpoint` (its first receive registers
// the reader at the broker).
std::thread ReadOnce(kipc::Interface& endpoint) {
  return std::thread([&endpoint] {
    unsigned long src;
    unsigned int len;
    char* data;
    endpoint.recv_pkt(src, len, &data);
  });
}

class KipcOnBroker : public testing::Test {
 protected:
  kipc_test::BrokerProcess broker_;
};

// Reads `count` packets on `endpoint` in a thread; the test then compares.
struct Reads {
  unsigned long src[4] = {};
  std::string data[4];
  char* buffer[4] = {};
  int result[4] = {};
};

TEST_F(KipcOnBroker, TwoBitDestinationReachesBothReaders) {
  kipc::Interface a(0x100), b(0x200), sender(0x1000);
  auto read_one = [](kipc::Interface* endpoint, Reads* reads, int count) {
    for (int i = 0; i < count; ++i) {
      unsigned long src = 0;
      unsigned int len = 0;
      char* data = nullptr;
      reads->result[i] = endpoint->recv_pkt(src, len, &data);
      reads->src[i] = src;
      reads->data[i].assign(data, len);
    }
  };
  Reads ra, rb, rs;
  std::thread ta(read_one, &a, &ra, 2), tb(read_one, &b, &rb, 2), ts(read_one, &sender, &rs, 1);
  kipc_test::RawPeer pinger(broker_.path(), 0);
  ASSERT_TRUE(pinger.Ping(0x100));
  ASSERT_TRUE(pinger.Ping(0x200));
  ASSERT_TRUE(pinger.Ping(0x1000));
  ts.join();  // the sender's reader is registered: it may speak for 0x1000
  char text[] = "to both";
  EXPECT_EQ(sender.send_pkt(0x300, 7, text), 0);
  ta.join();
  tb.join();
  for (Reads* r : {&ra, &rb}) {
    EXPECT_EQ(r->result[1], 0);
    EXPECT_EQ(r->src[1], 0x1000u);
    EXPECT_EQ(r->data[1], "to both");
  }
}

TEST_F(KipcOnBroker, SourceNotReadByTheProcessIsRefused) {
  // 0x4000 has a writer but its reader never read: nobody of this process
  // reads the id, so the broker refuses to let it speak.
  kipc::Interface lone(0x4000);
  kipc_test::RawPeer target(broker_.path(), 0x8000);
  char text[] = "x";
  EXPECT_LT(lone.send_pkt(0x8000, 1, text), 0);
  // Another process claiming an id this process reads is refused as well.
  kipc::Interface owner(0x100);
  std::thread reader = ReadOnce(owner);
  kipc_test::RawPeer pinger(broker_.path(), 0);
  ASSERT_TRUE(pinger.Ping(0x100));
  reader.join();
  pid_t child = fork();
  if (child == 0) {
    kipc_test::RawPeer impostor(broker_.path(), 0);
    _exit(impostor.Send(0x100, 0x8000, "x") < 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  kipc_test::Packet packet;
  EXPECT_FALSE(target.Receive(&packet, 100));
}

TEST_F(KipcOnBroker, AnIdIsReadByOneConnection) {
  kipc_test::RawPeer first(broker_.path(), 0x20);
  kipc_test::RawPeer second(broker_.path(), 0x20);
  EXPECT_TRUE(first.registered());
  EXPECT_FALSE(second.registered());
}

TEST_F(KipcOnBroker, ARegistrationReadsOneIdOnly) {
  // Several bits would let one connection take other processes' ids and
  // lock their readers out: refused, and the ids stay free for their owners.
  struct Case {
    uint64_t claimed, owner;
  } cases[] = {
      {0x30, 0x10},
      {0x1000000 | 0x10000000000ull, 0x1000000},
      {0x8000000000000001ull, 0x8000000000000000ull},
      {~0ull, 0x4},
  };
  std::vector<std::unique_ptr<kipc_test::RawPeer>> owners;
  kipc_test::RawPeer pinger(broker_.path(), 0);
  for (const Case& c : cases) {
    kipc_test::RawPeer claimer(broker_.path(), c.claimed);
    EXPECT_EQ(claimer.registration(), -EINVAL) << std::hex << c.claimed;
    owners.push_back(std::make_unique<kipc_test::RawPeer>(broker_.path(), c.owner));
    EXPECT_TRUE(owners.back()->registered()) << std::hex << c.owner;
    int expected = 0;
    for (const Case& known : cases) {
      if (&known <= &c && (known.owner & c.claimed) != 0) ++expected;
    }
    EXPECT_EQ(pinger.Send(0, c.claimed, "x"), expected) << std::hex << c.claimed;  // owners only
  }
}

TEST_F(KipcOnBroker, TwoReadsReturnTheSameBuffer) {
  kipc::Interface reader(0x100);
  Reads reads;
  std::atomic<bool> registered{false};
  std::thread thread([&] {
    for (int i = 0; i < 3; ++i) {
      unsigned long src = 0;
      unsigned int len = 0;
      reads.result[i] = reader.recv_pkt(src, len, &reads.buffer[i]);
      reads.data[i].assign(reads.buffer[i], len);
      registered = true;
    }
  });
  kipc_test::RawPeer peer(broker_.path(), 0);
  ASSERT_TRUE(peer.Ping(0x100));
  EXPECT_EQ(peer.Send(0, 0x100, "a longer first message"), 1);
  EXPECT_EQ(peer.Send(0, 0x100, "2nd"), 1);
  thread.join();
  EXPECT_EQ(reads.buffer[1], reads.buffer[0]);
  EXPECT_EQ(reads.buffer[2], reads.buffer[0]);
  EXPECT_EQ(reads.data[1], "a longer first message");
  EXPECT_EQ(reads.data[2], "2nd");
  // The buffer is cleared before each receive: nothing of the longer message
  // is left behind the shorter one.
  EXPECT_EQ(std::string(reads.buffer[2]), "2nd");
}

TEST_F(KipcOnBroker, PayloadOverTheLimitArrivesCut) {
  kipc::Interface endpoint(0x100);
  kipc_test::RawPeer receiver(broker_.path(), 0x200);
  std::thread reader = ReadOnce(endpoint);
  kipc_test::RawPeer pinger(broker_.path(), 0);
  ASSERT_TRUE(pinger.Ping(0x100));
  reader.join();
  for (unsigned int size : {26624u, 26625u}) {
    std::string payload(size, 'p');
    testing::internal::CaptureStdout();
    EXPECT_EQ(endpoint.send_pkt(0x200, size, &payload[0]), 0);
    testing::internal::GetCapturedStdout();
    kipc_test::Packet packet;
    ASSERT_TRUE(receiver.Receive(&packet));
    EXPECT_EQ(packet.payload.size(), 26624u) << size;
    EXPECT_EQ(packet.src, 0x100u);
  }
}

// A send waits for the broker's result only so long; its answer, coming
// later, must not be taken for the next packet's, so the writer stays shut.
TEST_F(KipcOnBroker, ASendTheBrokerDoesNotAnswerFailsInTimeAndTheWriterStaysShut) {
  using Clock = std::chrono::steady_clock;
  setenv("KIPC_RESULT_TIMEOUT_MS", "500", 1);
  kipc::Interface sender(0x1000);
  char text[] = "x";
  ASSERT_EQ(kill(broker_.pid(), SIGSTOP), 0);
  const Clock::time_point start = Clock::now();
  errno = 0;
  EXPECT_EQ(sender.send_pkt(0x100, 1, text), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::seconds(5));
  const Clock::time_point again = Clock::now();
  EXPECT_EQ(sender.send_pkt(0x100, 1, text), -1);
  EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(400)) << "the second send waited as well";
  ASSERT_EQ(kill(broker_.pid(), SIGCONT), 0);
  // The broker has the first packet and answers it now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sender.send_pkt(0x100, 1, text), -1);
}

TEST(KipcWithoutDriver, WriterAnswersMinusOneAndReaderFails) {
  setenv("KIPC_BROKER_SOCKET", "/nonexistent/kipc/broker.sock", 1);
  testing::internal::CaptureStderr();
  kipc::Interface endpoint(0x1000000);
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("[qvn-kipc][Open] /dev/csr open failed in pid : 0x1000000 # "), std::string::npos);
  EXPECT_NE(errors.find("[qvn-kipc][Open] /dev/css open failed in pid : 0x1000000 # "), std::string::npos);
  char text[] = "lost";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(endpoint.send_pkt(0x100, 4, text), -1);
  unsigned long src = 7;
  unsigned int len = 7;
  char* data = nullptr;
  EXPECT_LT(endpoint.recv_pkt(src, len, &data), 0);
  EXPECT_EQ(src, 7u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(endpoint.send_pkt(0x100, 4, nullptr), -3);
}

}  // namespace
