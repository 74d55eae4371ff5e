// The DDP protocol layer over a scripted transport whose completions run on
// a thread of its own: message ids and their wrap, responses to the right
// waiter, framing of bodies in pieces, the read buffer's growth, what
// reaches the receive function, the end of the connection with waiters, a
// write error, and the peer's length words and unasked-for responses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DaxDDPProtocol.h"

namespace {

using dax::DDPProtocolImpl;
using dax::ReceivedBuffer;
using dax::shared_ptr;

constexpr auto kProtocolMustHappen = std::chrono::seconds(30);

// A transport that keeps what is written and delivers what the test feeds,
// each completion on its own loop thread as the real transport does.
class ScriptedTransport : public DDPTransport {
 public:
  ScriptedTransport() : m_loop([this] { run(); }) {}
  ~ScriptedTransport() override { stop(); }
  // Ends the loop thread (from the test's thread: the last reference may
  // otherwise go on the loop thread itself).
  void stop() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_all();
    if (m_loop.joinable()) m_loop.join();
  }

  VelmoraError connect(const DaxSockAddr&, DDPConnectCompletion) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError read(void* buffer, size_t count, DDPIoCompletion completion) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reading) return DAXERR_NOT_AVAILABLE;
    m_reading = true;
    m_read_buffer = static_cast<uint8_t*>(buffer);
    m_read_count = count;
    m_read_done = completion;
    m_cv.notify_all();
    return DAX_OK;
  }
  VelmoraError write(const void* bytes, size_t count, DDPIoCompletion completion) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_write_calls;
    m_writes.push_back({std::vector<uint8_t>(static_cast<const uint8_t*>(bytes),
                                             static_cast<const uint8_t*>(bytes) + count),
                        completion});
    m_cv.notify_all();
    return DAX_OK;
  }
  void close() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_closes;
    m_ended = true;
    m_cv.notify_all();
  }
  void shutdown() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
    m_cv.notify_all();
  }

  // Bytes from the peer.
  void feed(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inbound.insert(m_inbound.end(), bytes.begin(), bytes.end());
    m_cv.notify_all();
  }
  void feed(const DDPWriteBuffer& message) {
    feed(std::vector<uint8_t>(message.payload(), message.payload() + message.size()));
  }
  // The peer ends the stream once what was fed is read.
  void end() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
    m_cv.notify_all();
  }
  // Body reads complete with at most this many bytes (the length word is
  // always read whole, as the real transport does).
  void set_piece(size_t piece) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_piece = piece;
  }
  // Writes wait until released; failed ones complete with 30.
  void hold_writes(bool hold) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = hold;
    m_cv.notify_all();
  }
  void fail_writes(bool fail) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fail = fail;
  }
  // Writes complete in pieces of this many bytes.
  void set_write_piece(size_t piece) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_write_piece = piece;
  }
  // Every byte written so far, and how many messages they make.
  std::vector<uint8_t> written() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_written;
  }
  int closes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closes;
  }
  int write_calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_write_calls;
  }
  // Waits until pred holds over the written bytes.
  bool wait_written(const std::function<bool(const std::vector<uint8_t>&)>& pred) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kProtocolMustHappen, [&] { return pred(m_written); });
  }
  bool idle_reading() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kProtocolMustHappen, [&] { return m_reading && m_inbound.empty(); });
  }

 private:
  struct Write {
    std::vector<uint8_t> bytes;
    DDPIoCompletion done;
  };

  void run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_cv.wait(lock, [this] { return m_stop || (!m_writes.empty() && !m_hold) || (m_reading && deliverable()); });
      if (m_stop) return;
      if (!m_writes.empty() && !m_hold) {
        Write w = std::move(m_writes.front());
        m_writes.pop_front();
        size_t count = std::min(w.bytes.size(), m_write_piece);
        VelmoraError error = m_fail ? DAXERR_NOT_CONNECTED : DAX_OK;
        if (!error) m_written.insert(m_written.end(), w.bytes.begin(), w.bytes.begin() + count);
        m_cv.notify_all();
        lock.unlock();
        w.done(error, error ? 0 : count);
        lock.lock();
        continue;
      }
      if (m_reading) {
        size_t want = m_read_count;
        size_t have = m_inbound.size();
        VelmoraError error = DAX_OK;
        size_t count = 0;
        if (have >= want || (want > 4 && have >= 1 && have >= std::min(want, m_piece))) {  // as deliverable()
          count = want > 4 ? std::min(want, std::min(have, m_piece)) : want;
        } else if (m_ended) {
          count = have;
          error = DAXERR_END_OF_FILE;
        } else {
          continue;
        }
        std::copy(m_inbound.begin(), m_inbound.begin() + count, m_read_buffer);
        m_inbound.erase(m_inbound.begin(), m_inbound.begin() + count);
        DDPIoCompletion done = std::move(m_read_done);
        m_reading = false;
        m_cv.notify_all();
        lock.unlock();
        done(error, count);
        lock.lock();
      }
    }
  }

  // A read can complete now: all its bytes, a piece of a body, or the end.
  bool deliverable() const {
    size_t have = m_inbound.size();
    return have >= m_read_count || (m_read_count > 4 && have >= 1 && have >= std::min(m_read_count, m_piece)) ||
           m_ended;
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stop = false;
  bool m_reading = false;
  uint8_t* m_read_buffer = nullptr;
  size_t m_read_count = 0;
  DDPIoCompletion m_read_done;
  std::deque<uint8_t> m_inbound;
  bool m_ended = false;
  size_t m_piece = SIZE_MAX;
  std::deque<Write> m_writes;
  bool m_hold = false;
  bool m_fail = false;
  size_t m_write_piece = SIZE_MAX;
  int m_write_calls = 0;
  std::vector<uint8_t> m_written;
  int m_closes = 0;
  std::thread m_loop;
};

// Messages in the written bytes.
std::vector<std::vector<uint8_t>> Frames(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  while (bytes.size() - at >= 4) {
    uint32_t length = (bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3];
    if (bytes.size() - at - 4 < length) break;
    frames.emplace_back(bytes.begin() + at, bytes.begin() + at + 4 + length);
    at += 4 + length;
  }
  return frames;
}

uint32_t FrameId(const std::vector<uint8_t>& f) { return (f[4] << 24) | (f[5] << 16) | (f[6] << 8) | f[7]; }

struct Fixture {
  shared_ptr<ScriptedTransport> transport = shared_ptr<ScriptedTransport>::make();
  shared_ptr<DDPProtocolImpl> protocol = shared_ptr<DDPProtocolImpl>::make();
  std::mutex mutex;
  std::vector<ReceivedBuffer> received;  // what reached the receive function

  Fixture() {
    protocol->set_self(protocol);
    EXPECT_EQ(protocol->Create(shared_ptr<DDPTransport>(transport),
                               [this](const ReceivedBuffer& r) {
                                 std::lock_guard<std::mutex> lock(mutex);
                                 received.push_back(r);
                               }),
              DAX_OK);
    protocol->start_receiving();
  }
  ~Fixture() {
    protocol->detach_transport();
    transport->stop();
    protocol.reset();
  }
  // A request of type on its own thread; its response lands in *out.
  std::thread request(uint8_t type, ReceivedBuffer* out, uint32_t* id) {
    shared_ptr<DDPSharedWriteBuffer> b = protocol->create_buffer(type);
    b->push_unsigned32(0x18);
    *id = b->id();
    return std::thread([this, b, out] { *out = protocol->sync_send_buffer(b); });
  }
  bool wait_awaiting(uint32_t n) {
    auto limit = std::chrono::steady_clock::now() + kProtocolMustHappen;
    while (protocol->awaiting() != n && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return protocol->awaiting() == n;
  }
  size_t received_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  }
};

// The first value of a response, and its type.
VelmoraError ErrorOf(const ReceivedBuffer& r) {
  VelmoraError e = -1;
  uint64_t pos = r.position;
  if (!r.buffer || r.buffer->get_error(&pos, &e)) return -1;
  return e;
}

DDPWriteBuffer* Response(uint32_t id, uint8_t type, VelmoraError error, uint32_t value) {
  DDPWriteBuffer* r = new DDPWriteBuffer(id, type);
  r->push_error(error);
  r->push_unsigned32(value);
  return r;
}

TEST(DDPProtocolTest, IdsCountFromZeroAndWrapAfterTheLargest) {
  Fixture f;
  EXPECT_EQ(f.protocol->create_buffer(0)->id(), 0u);
  EXPECT_EQ(f.protocol->create_buffer(6)->id(), 1u);
  EXPECT_EQ(f.protocol->create_buffer(0)->id(), 2u);
  f.protocol->preset_counter(4294967295ull);
  EXPECT_EQ(f.protocol->create_buffer(0)->id(), 4294967295u);
  EXPECT_EQ(f.protocol->create_buffer(0)->id(), 0u);
  shared_ptr<DDPSharedWriteBuffer> b = f.protocol->create_buffer(6);
  EXPECT_EQ(b->id(), 1u);
  EXPECT_EQ(b->type(), 6);
}

TEST(DDPProtocolTest, EachWaiterGetsItsOwnResponseInAnyOrder) {
  Fixture f;
  f.protocol->preset_counter(5);
  ReceivedBuffer r5, r6;
  uint32_t id5 = 0, id6 = 0;
  std::thread t5 = f.request(0, &r5, &id5);
  std::thread t6 = f.request(6, &r6, &id6);
  ASSERT_EQ(id5, 5u);
  ASSERT_EQ(id6, 6u);
  ASSERT_TRUE(f.transport->wait_written([](const std::vector<uint8_t>& w) { return Frames(w).size() == 2; }));
  std::unique_ptr<DDPWriteBuffer> a6(Response(6, 7, 0, 66));
  f.transport->feed(*a6);
  t6.join();
  EXPECT_EQ(ErrorOf(r6), 0);
  uint64_t pos = r6.position + 5;
  uint32_t v = 0;
  EXPECT_EQ(r6.buffer->get_unsigned32(&pos, &v), DAX_OK);
  EXPECT_EQ(v, 66u);
  EXPECT_EQ(r6.buffer->type(), 7);
  EXPECT_EQ(f.protocol->awaiting(), 1u);  // 5 still waits
  std::unique_ptr<DDPWriteBuffer> a5(Response(5, 1, 0, 55));
  f.transport->feed(*a5);
  t5.join();
  EXPECT_EQ(ErrorOf(r5), 0);
  EXPECT_EQ(r5.buffer->id(), 5u);
  EXPECT_EQ(f.received_count(), 0u);  // responses never reach the receive function
}

// A peer that stops answering costs each waiter its bound: both threads
// get 24 and stop waiting; a response that comes later answers nobody, and
// one fed while a third waiter's bound runs out answers it once or not at
// all (24), never twice.
TEST(DDPProtocolTest, ASilentPeerCostsEachWaiterItsBoundAndLateResponsesAreDropped) {
  Fixture f;
  const uint32_t kBound = 200;
  std::vector<ReceivedBuffer> results(2);
  std::vector<uint32_t> ids(2);
  std::vector<std::thread> waiters;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    shared_ptr<DDPSharedWriteBuffer> b = f.protocol->create_buffer(6);
    b->push_unsigned32(0x18);
    ids[i] = b->id();
    waiters.emplace_back([&f, b, &results, i] { results[i] = f.protocol->sync_send_buffer(b, kBound); });
  }
  for (auto& w : waiters) w.join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kBound));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ErrorOf(results[i]), DAXERR_TIMEOUT) << "waiter " << i;
    EXPECT_EQ(results[i].buffer->id(), ids[i]) << "waiter " << i;
  }
  EXPECT_EQ(f.protocol->awaiting(), 0u);
  std::unique_ptr<DDPWriteBuffer> late(Response(ids[0], 7, 0, 1));
  f.transport->feed(*late);
  // The race of a response with the bound.
  shared_ptr<DDPSharedWriteBuffer> b = f.protocol->create_buffer(6);
  b->push_unsigned32(0x18);
  const uint32_t id = b->id();
  ReceivedBuffer raced;
  std::thread waiter([&] { raced = f.protocol->sync_send_buffer(b, 5); });
  std::unique_ptr<DDPWriteBuffer> answer(Response(id, 7, 0, 2));
  f.transport->feed(*answer);
  waiter.join();
  EXPECT_TRUE(ErrorOf(raced) == DAX_OK || ErrorOf(raced) == DAXERR_TIMEOUT) << ErrorOf(raced);
  EXPECT_EQ(raced.buffer->id(), id);
  EXPECT_TRUE(f.wait_awaiting(0));
  EXPECT_EQ(f.received_count(), 0u);  // responses never reach the receive function
}

TEST(DDPProtocolTest, RequestsOfThePeerReachTheReceiveFunctionAndResponsesNever) {
  Fixture f;
  for (uint8_t type : {0, 6, 1, 7, 2, 255}) {
    DDPWriteBuffer m(100 + type, type);
    m.push_string("OnPowerUpdate");
    f.transport->feed(m);
  }
  ASSERT_TRUE(f.transport->idle_reading());
  std::lock_guard<std::mutex> lock(f.mutex);
  ASSERT_EQ(f.received.size(), 4u);  // 0, 6, and every type that is not a response
  EXPECT_EQ(f.received[0].buffer->type(), 0);
  EXPECT_EQ(f.received[1].buffer->type(), 6);
  EXPECT_EQ(f.received[2].buffer->type(), 2);
  EXPECT_EQ(f.received[3].buffer->type(), 255);
  for (const ReceivedBuffer& r : f.received) EXPECT_EQ(r.position, kDDPHeaderSize);
}

TEST(DDPProtocolTest, ABodyInSingleBytesIsHandedOnOnceAndTheBufferOnlyGrows) {
  Fixture f;
  EXPECT_EQ(f.protocol->read_buffer_capacity(), 1024u);
  f.transport->set_piece(1);
  DDPWriteBuffer big(1, 0);
  std::vector<uint8_t> payload(5000 - 5 - 5, 0xA5);
  big.push_binary_array(payload.data(), payload.size());
  ASSERT_EQ(big.size(), 5004u);
  f.transport->feed(big);
  ASSERT_TRUE(f.transport->idle_reading());
  EXPECT_EQ(f.protocol->read_buffer_capacity(), 5004u);
  DDPWriteBuffer small(2, 0);
  small.push_bool(true);
  f.transport->feed(small);
  ASSERT_TRUE(f.transport->idle_reading());
  EXPECT_EQ(f.protocol->read_buffer_capacity(), 5004u);
  std::lock_guard<std::mutex> lock(f.mutex);
  ASSERT_EQ(f.received.size(), 2u);
  EXPECT_EQ(f.received[0].buffer->size(), 5004u);
  uint64_t pos = kDDPHeaderSize;
  DaxArray<uint8_t> got;
  ASSERT_EQ(f.received[0].buffer->get_binary_array(&pos, &got), DAX_OK);
  EXPECT_EQ(got.length(), payload.size());
  EXPECT_EQ(got[4989], 0xA5);
  // The earlier message kept its own bytes while the buffer was reused.
  EXPECT_EQ(f.received[1].buffer->size(), 11u);
}

// Every length word outside 5 to 16 MiB ends the connection: nothing is
// allocated for it and every waiter is answered.
TEST(DDPProtocolTest, LengthWordsOutsideTheFrameEndTheConnection) {
  const uint32_t lengths[] = {0, 1, 4, kDDPMaxLength + 1, 0xFFFFFFFCu, 0xFFFFFFFFu};
  for (uint32_t length : lengths) {
    SCOPED_TRACE(length);
    Fixture f;
    ReceivedBuffer r;
    uint32_t id = 0;
    std::thread t = f.request(0, &r, &id);
    ASSERT_TRUE(f.wait_awaiting(1));
    f.transport->feed({static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                       static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0, 0, 1, 0x0d, 0, 0,
                       0, 0});
    t.join();
    EXPECT_EQ(ErrorOf(r), DAXERR_CANCELLED);
    EXPECT_EQ(r.buffer->type(), 1);
    EXPECT_TRUE(f.protocol->closed());
    EXPECT_EQ(f.transport->closes(), 1);
    EXPECT_EQ(f.protocol->read_buffer_capacity(), 1024u);
  }
}

TEST(DDPProtocolTest, AThreeByteLengthEndsTheConnectionAndEveryWaiterGets14) {
  Fixture f;
  ReceivedBuffer r[3];
  uint32_t ids[3];
  const uint8_t types[3] = {0, 6, 0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.push_back(f.request(types[i], &r[i], &ids[i]));
  ASSERT_TRUE(f.wait_awaiting(3));
  f.transport->feed({0, 0, 0});
  f.transport->end();
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ErrorOf(r[i]), DAXERR_CANCELLED);
    EXPECT_EQ(r[i].buffer->id(), ids[i]);
    EXPECT_EQ(r[i].buffer->type(), types[i] ? 7 : 1);
  }
  EXPECT_TRUE(f.protocol->closed());
  EXPECT_EQ(f.protocol->awaiting(), 0u);
  // Later requests are answered at once.
  ReceivedBuffer late;
  uint32_t id = 0;
  f.request(0, &late, &id).join();
  EXPECT_EQ(ErrorOf(late), DAXERR_CANCELLED);
}

// A response the peer sent just before it closed is the request's answer.
TEST(DDPProtocolTest, AResponseThatCameBeforeTheEndIsReturned) {
  Fixture f;
  ReceivedBuffer r;
  uint32_t id = 0;
  std::thread t = f.request(6, &r, &id);
  ASSERT_TRUE(f.wait_awaiting(1));
  std::unique_ptr<DDPWriteBuffer> a(Response(id, 7, 0, 2));
  f.transport->feed(*a);
  f.transport->end();
  t.join();
  EXPECT_EQ(ErrorOf(r), DAX_OK);
}

TEST(DDPProtocolTest, AWriteErrorAnswersTheHead12AndEndsTheConnectionForTheOthers) {
  Fixture f;
  f.transport->hold_writes(true);
  f.transport->fail_writes(true);
  ReceivedBuffer r[3];
  uint32_t ids[3];
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.push_back(f.request(i == 1 ? 6 : 0, &r[i], &ids[i]));
    ASSERT_TRUE(f.wait_awaiting(i + 1));
  }
  EXPECT_EQ(f.transport->write_calls(), 1);  // one write in flight, two queued
  f.transport->hold_writes(false);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ErrorOf(r[0]), DAXERR_OUT_OF_MEMORY);
  EXPECT_EQ(ErrorOf(r[1]), DAXERR_CANCELLED);
  EXPECT_EQ(r[1].buffer->type(), 7);
  EXPECT_EQ(ErrorOf(r[2]), DAXERR_CANCELLED);
  EXPECT_TRUE(f.protocol->closed());
  EXPECT_EQ(f.transport->write_calls(), 1);
}

// A request whose values passed the frame's limit is never written: it alone
// fails with 12 and the connection goes on.
TEST(DDPProtocolTest, ARequestTooLargeToWriteFailsAloneWith12) {
  Fixture f;
  shared_ptr<DDPSharedWriteBuffer> big = f.protocol->create_buffer(0);
  std::vector<uint8_t> bytes(kDDPMaxLength, 0);
  big->push_binary_array(bytes.data(), bytes.size());
  ASSERT_NE(big->error(), DAX_OK);
  ReceivedBuffer r = f.protocol->sync_send_buffer(big);
  EXPECT_EQ(ErrorOf(r), DAXERR_OUT_OF_MEMORY);
  EXPECT_EQ(f.transport->write_calls(), 0);
  EXPECT_FALSE(f.protocol->closed());
  ReceivedBuffer next;
  uint32_t id = 0;
  std::thread t = f.request(6, &next, &id);
  ASSERT_TRUE(f.wait_awaiting(1));
  std::unique_ptr<DDPWriteBuffer> a(Response(id, 7, 0, 1));
  f.transport->feed(*a);
  t.join();
  EXPECT_EQ(ErrorOf(next), DAX_OK);
}

TEST(DDPProtocolTest, PartialWritesGoOnFromTheirPositionInOrder) {
  Fixture f;
  f.transport->set_write_piece(3);
  for (int i = 0; i < 4; ++i) {
    shared_ptr<DDPSharedWriteBuffer> b = f.protocol->create_buffer(1);
    b->push_error(0);
    b->push_string("answer");
    f.protocol->async_send_buffer(b);
  }
  ASSERT_TRUE(f.transport->wait_written([](const std::vector<uint8_t>& w) { return Frames(w).size() == 4; }));
  std::vector<std::vector<uint8_t>> frames = Frames(f.transport->written());
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(FrameId(frames[i]), i);
  EXPECT_EQ(f.transport->written().size(), 4u * frames[0].size());
}

// Responses nobody waits for are dropped: they neither pile up nor answer a
// later request that happens to carry their id.
TEST(DDPProtocolTest, UnaskedResponsesAreDroppedAndNeverAnswerALaterRequest) {
  Fixture f;
  for (uint32_t id = 0; id < 1000; ++id) {
    std::unique_ptr<DDPWriteBuffer> stale(Response(id % 3, 1, 0, 111));
    f.transport->feed(*stale);
  }
  ASSERT_TRUE(f.transport->idle_reading());
  ReceivedBuffer r;
  uint32_t id = 99;
  std::thread t = f.request(0, &r, &id);
  ASSERT_EQ(id, 0u);
  ASSERT_TRUE(f.wait_awaiting(1));
  std::unique_ptr<DDPWriteBuffer> mine(Response(0, 1, 0, 222));
  f.transport->feed(*mine);
  t.join();
  uint64_t pos = r.position + 5;
  uint32_t v = 0;
  ASSERT_EQ(r.buffer->get_unsigned32(&pos, &v), DAX_OK);
  EXPECT_EQ(v, 222u);
  // A second response for the same id finds no waiter either.
  f.transport->feed(*mine);
  ASSERT_TRUE(f.transport->idle_reading());
  EXPECT_EQ(f.protocol->awaiting(), 0u);
}

TEST(DDPProtocolTest, CreateWithoutTransportAndTwiceAndANeverConnectedTeardown) {
  shared_ptr<DDPProtocolImpl> p = shared_ptr<DDPProtocolImpl>::make();
  p->set_self(p);
  // Before Create nothing is connected and nothing is sent.
  EXPECT_TRUE(p->closed());
  EXPECT_EQ(p->awaiting(), 0u);
  ReceivedBuffer early = p->sync_send_buffer(p->create_buffer(0));
  EXPECT_EQ(ErrorOf(early), DAXERR_CANCELLED);
  EXPECT_EQ(early.buffer->id(), 0u);
  p->async_send_buffer(p->create_buffer(1));
  EXPECT_EQ(p->Create(shared_ptr<DDPTransport>(), nullptr), DAXERR_OUT_OF_MEMORY);
  shared_ptr<ScriptedTransport> t = shared_ptr<ScriptedTransport>::make();
  EXPECT_EQ(p->Create(shared_ptr<DDPTransport>(t), nullptr), DAX_OK);
  EXPECT_EQ(p->Create(shared_ptr<DDPTransport>(t), nullptr), DAXERR_NOT_AVAILABLE);
  // Before receiving started a request is answered 14 at once (Create
  // started the ids again).
  shared_ptr<DDPSharedWriteBuffer> b = p->create_buffer(6);
  EXPECT_EQ(b->id(), 0u);
  ReceivedBuffer r = p->sync_send_buffer(b);
  EXPECT_EQ(ErrorOf(r), DAXERR_CANCELLED);
  EXPECT_EQ(r.buffer->type(), 7);
  // Never connected: destroyed at once, the transport told to close.
  p.reset();
  EXPECT_EQ(t->closes(), 1);
  t->stop();
}

}  // namespace
