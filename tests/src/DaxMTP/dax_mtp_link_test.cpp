// The MTP link against the fake MTP device as a process: posting outside
// the running state, priority order, cancelling queued and running
// operations, time-outs, the event table, failing event reads, unplugging
// and closing with the threads joined. Labelled tsan: posting and cancelling
// threads meet the command and event threads.

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxMTPLink.h"
#include "DaxMTPOps.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "allocation_counter.h"
#include "fake_mtp_process.h"

namespace {

// Folder that StartFake serves as the storage "Internal storage". It lies in the source tree, so
// the tests need HEADUNIT_SOURCE_DIR to point at a checkout.
const std::string kLinkMusic = std::string(HEADUNIT_SOURCE_DIR) + "/tests/src/DaxMTP/data/music";
constexpr uint32_t kLinkTimeout = 5000;
constexpr uint32_t kLinkStorage = 0x00010001;
// Upper bound for waits, not a pause: each waiter returns as soon as its condition holds.
// Generous, so that a slow machine does not fail a test that would pass.
constexpr int kLinkWaitMs = 20000;

// Linux keeps at most 15 characters of a thread name. That is why the tests compare with
// "DaxMTPLink::Pro" and "DaxMTPLink::Eve", which are exactly 15 long.
std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (entry->d_name[0] == '.') continue;
    // A thread can end between readdir and this open. The read then fails and leaves name empty,
    // which adds an entry that matches no name the tests look for.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Exact match on the whole, possibly cut, name. Several threads may share one, so this is a count
// and not a yes or no.
int CountThreads(const std::string& name) {
  std::vector<std::string> names = ThreadNames();
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

// The number of threads called name once it is count (a new thread names
// itself after it starts, and a joined one stays listed in /proc for a
// moment), or what it is after the wait.
int ThreadsOnceThere(const std::string& name, int count) {
  // Polls about once a millisecond, since /proc offers nothing to wait on here. The limit counts
  // rounds and not elapsed time, so the longest wait is somewhat over kLinkWaitMs.
  for (int i = 0; i < kLinkWaitMs && CountThreads(name) != count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return CountThreads(name);
}

// Records every sink call with its argument and the calling thread's name.
class RecordingLinkSink final : public IDaxMTPLinkEvents {
 public:
  // One recorded call. Callbacks without a parameter store 0 as argument, so a 0 there says
  // nothing about what the device sent.
  struct Call {
    std::string what;
    uint32_t argument;
    std::string thread;
  };
  void OnCancelTransaction() override { Add("CancelTransaction", 0); }
  void OnObjectAddedEvent(uint32_t h) override { Add("ObjectAdded", h); }
  void OnObjectRemoved(uint32_t h) override { Add("ObjectRemoved", h); }
  void OnStoreAdded(uint32_t s) override { Add("StoreAdded", s); }
  void OnStoreRemoved(uint32_t s) override { Add("StoreRemoved", s); }
  void OnDevicePropChanged(uint32_t p) override { Add("DevicePropChanged", p); }
  void OnObjectInfoChanged(uint32_t h) override { Add("ObjectInfoChanged", h); }
  void OnDeviceInfoChanged() override { Add("DeviceInfoChanged", 0); }
  void OnRequestObjectTransfer(uint32_t h) override { Add("RequestObjectTransfer", h); }
  void OnStoreFull(uint32_t s) override { Add("StoreFull", s); }
  void OnDeviceReset() override { Add("DeviceReset", 0); }
  void OnStorageInfoChanged(uint32_t s) override { Add("StorageInfoChanged", s); }
  void OnEventReadFailed() override { Add("EventReadFailed", 0); }
  void OnDeviceError(VelmoraError e) override { Add("DeviceError", static_cast<uint32_t>(e)); }

  /// Waits until count calls arrived; the calls so far.
  std::vector<Call> WaitFor(size_t count) {
    // On a time-out this returns the shorter list instead of failing, so callers must check the
    // size before indexing. It can also return more than count calls if others arrived meanwhile.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(kLinkWaitMs), [&] { return m_calls.size() >= count; });
    return m_calls;
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }

 private:
  // Runs on whichever link thread makes the callback, so ThreadName() here tells the command
  // thread from the event thread. The list is guarded by the sink's own mutex, apart from the
  // fixture's.
  void Add(const char* what, uint32_t argument) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back({what, argument, ThreadName()});
    m_changed.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Call> m_calls;
};

// Fixture that joins one fake device, one link, one operation table and one open transaction. The
// link and the table are given the same m_mutex, and the tests hold it around their calls to Post,
// Collect, CancelOps and CloseMTPDevice. Usual order in a test: Start, Lock, Post, Collect,
// Unlock, then look at what the fake saw.
class MtpLinkTest : public testing::Test {
 protected:
  void SetUp() override { pthread_mutex_init(&m_mutex, nullptr); }
  void TearDown() override {
    // The link is closed before its transaction ends, so operations still queued are handed back
    // while their transaction exists. The link is then destroyed before the mutex it holds a
    // pointer to.
    Lock();
    if (m_link) m_link->CloseMTPDevice();
    if (m_trx >= 0) m_table.EndTrx(m_trx);
    Unlock();
    m_link.reset();
    pthread_mutex_destroy(&m_mutex);
  }
  void Lock() { pthread_mutex_lock(&m_mutex); }
  void Unlock() { pthread_mutex_unlock(&m_mutex); }

  void StartFake(std::vector<std::string> options = {}) {
    // Appended after the caller's options, so the music storage is present in each test, also
    // beside a --tree storage.
    options.insert(options.end(), {"--storage", "Internal storage=" + kLinkMusic});
    m_fake.reset(new FakeMtpProcess(options));
    ASSERT_TRUE(m_fake->Ready());
    // Points the USB device directory at the fake's own one, so the link finds the fake there. It
    // must be set before the link is created.
    ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_USB_DEVICE_DIR, m_fake->UsbDir().c_str()), DAX_OK);
  }
  // Creates the link; opens the session too unless told not to.
  void Start(std::vector<std::string> options = {}, bool open = true) {
    StartFake(options);
    OpenLink(open);
  }
  // A new link on the fake (the last one closed and its transaction ended).
  void OpenLink(bool open = true) {
    // Same order as in TearDown: close, end the transaction, then destroy the link outside the
    // lock. On the first call there is neither link nor transaction and both steps are skipped.
    Lock();
    if (m_link) m_link->CloseMTPDevice();
    if (m_trx >= 0) m_table.EndTrx(m_trx);
    // Marks the transaction as ended, so that TearDown does not end it a second time if a step
    // below fails before BeginTrx.
    m_trx = -1;
    Unlock();
    m_link.reset();
    // The table must wait on the same mutex that Create hands to the link, because the link's
    // threads finish operations that a test thread is waiting for.
    m_table.SetMutex(&m_mutex);
    m_link.reset(new DaxMTPLink);
    DaxMTPDevAttrs attributes = {};
    attributes.idVendor = 0x1D6B;
    attributes.idProduct = 0x0104;
    Lock();
    ASSERT_EQ(m_link->Create("mtp://1-2", nullptr, attributes, &m_mutex, &m_table, &m_sink), DAX_OK);
    ASSERT_EQ(m_table.BeginTrx(&m_trx), DAX_OK);
    if (open) {
      ASSERT_EQ(m_link->OpenMTPDevice(kLinkTimeout), DAX_OK);
    }
    Unlock();
    // Takes the OpenSession line (0x1002) out of the fake's output, so later waits start with the
    // test's own transactions. Done after Unlock, as reading the fake's output does not need the
    // mutex.
    if (open) {
      ASSERT_FALSE(WaitTransaction(0x1002).empty());
    }
  }
  // Posts op in this test's transaction (mutex held): PostOp's result.
  VelmoraError Post(const DaxMTPOpRef& op) {
    EXPECT_TRUE(op);
    // The table has to know the operation before the link can finish it, so AddOp comes before
    // PostOp.
    if (m_table.AddOp(op.get()) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    // A refused operation is finished by hand below. It therefore still comes back through
    // Collect, and a test that expects a refusal has one more operation to collect.
    VelmoraError e = m_link->PostOp(op);
    if (e != DAX_OK) {
      // Not queued: hand it back as the poster would see it.
      op->SetResult(e);
      m_table.OpFinished(op);
    }
    return e;
  }
  // Waits (mutex held) until count operations came back.
  std::vector<DaxMTPOpRef> Collect(size_t count) {
    DaxArray<DaxMTPOpRef> ops;
    // Starts at 1 so that the first wait takes place; from then on the table sets it.
    int32_t pending = 1;
    // Ends early once nothing is pending. Asking for more than was posted is thus allowed and
    // returns what there is: Collect(2) with one operation outstanding gives one.
    while (ops.length() < count && pending > 0) {
      if (m_table.WaitForTrx(m_trx, &ops, &pending) != DAX_OK) break;
    }
    std::vector<DaxMTPOpRef> out;
    for (uint32_t i = 0; i < ops.length(); ++i) out.push_back(ops[i]);
    return out;
  }
  // The fake's next transaction line of operation code ("" when none came).
  std::string WaitTransaction(uint32_t code, int ms = kLinkWaitMs) {
    // The deadline is fixed once, so lines of other operations that are read and dropped do not
    // prolong the wait.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      std::string line = m_fake->WaitEvent("transaction", std::max(left, 0));
      // The fake prints codes in decimal: 0x1004 is compared as "4100". Lines of other operations
      // are consumed on the way, so tests must wait for transactions in the order the device saw
      // them.
      if (line.empty() || FakeMtpProcess::Field(line, "operation") == std::to_string(code)) return line;
    }
  }

  pthread_mutex_t m_mutex;
  DaxMTPTransactions m_table;
  RecordingLinkSink m_sink;
  std::unique_ptr<FakeMtpProcess> m_fake;
  std::unique_ptr<DaxMTPLink> m_link;
  // -1 means that no transaction is open.
  int32_t m_trx = -1;
  // Owners are told apart by address alone; the value is not used. The second one lets a test
  // check that cancelling for one owner spares the other's operations.
  int m_owner = 0;
  int m_otherOwner = 0;
};

TEST_F(MtpLinkTest, PostingBeforeTheSessionAndAfterTheCloseIsRefused) {
  // Creates the link without opening the session, which is the state the first refusal needs.
  Start({}, false);
  DaxMTPIdArray storages;
  Lock();
  EXPECT_EQ(Post(DaxMTPOps::CreateGetStorageIDs(m_trx, &m_owner, kLinkTimeout, 0, &storages)), DAXERR_NOT_CONNECTED);
  ASSERT_EQ(m_link->OpenMTPDevice(kLinkTimeout), DAX_OK);
  EXPECT_EQ(m_link->OpenMTPDevice(kLinkTimeout), DAXERR_NOT_AVAILABLE) << "a second open";
  ASSERT_EQ(Post(DaxMTPOps::CreateGetStorageIDs(m_trx, &m_owner, kLinkTimeout, 0, &storages)), DAX_OK);
  // Both operations come back, the refused one first because Post finished it before the other was
  // even queued.
  std::vector<DaxMTPOpRef> back = Collect(2);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0]->GetResult(), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(back[1]->GetResult(), DAX_OK);
  ASSERT_EQ(storages.length(), 1u);
  EXPECT_EQ(storages[0], kLinkStorage);
  ASSERT_EQ(m_link->CloseMTPDevice(), DAX_OK);
  EXPECT_EQ(Post(DaxMTPOps::CreateGetStorageIDs(m_trx, &m_owner, kLinkTimeout, 0, &storages)), DAXERR_NOT_CONNECTED);
  // Takes the refused operation back from the table; the test has already checked its result.
  Collect(1);
  Unlock();
  EXPECT_FALSE(WaitTransaction(0x1003).empty()) << "the close ends the session";
}

TEST_F(MtpLinkTest, HigherPrioritiesRunFirstAndEqualOnesInPostingOrder) {
  // The first operation holds the command thread while the others queue.
  Start();
  // 4100 is 0x1004, GetStorageIDs. The delay keeps that operation running long enough for the
  // three below to be in the queue together.
  ASSERT_TRUE(m_fake->Command(R"(rule {"operation": 4100, "occurrence": 1, "delay_ms": 300})"));
  DaxMTPIdArray storages;
  DaxMTPObjectInfo infos[3];
  Lock();
  // Priority 100 puts this one in front even if the command thread has not picked it up before the
  // others are posted.
  ASSERT_EQ(Post(DaxMTPOps::CreateGetStorageIDs(m_trx, &m_owner, kLinkTimeout, 100, &storages)), DAX_OK);
  ASSERT_EQ(Post(DaxMTPOps::CreateGetRawObjectInfo(m_trx, &m_owner, kLinkTimeout, 5, 1, &infos[0])), DAX_OK);
  ASSERT_EQ(Post(DaxMTPOps::CreateGetRawObjectInfo(m_trx, &m_owner, kLinkTimeout, 5, 2, &infos[1])), DAX_OK);
  ASSERT_EQ(Post(DaxMTPOps::CreateGetRawObjectInfo(m_trx, &m_owner, kLinkTimeout, 9, 3, &infos[2])), DAX_OK);
  std::vector<DaxMTPOpRef> back = Collect(4);
  Unlock();
  ASSERT_EQ(back.size(), 4u);
  for (const DaxMTPOpRef& op : back) EXPECT_EQ(op->GetResult(), DAX_OK) << op->GetName();
  ASSERT_FALSE(WaitTransaction(0x1004).empty());
  // The order is read from what the device received, not from the order in which results came
  // back. The object handles 1, 2 and 3 serve as labels for the three requests.
  std::vector<std::string> handles;
  for (int i = 0; i < 3; ++i) {
    std::string line = WaitTransaction(0x1008);
    ASSERT_FALSE(line.empty());
    handles.push_back(FakeMtpProcess::Field(line, "parameters"));
  }
  // Handle 3 was posted last but has priority 9, so it overtakes 1 and 2. These share priority 5
  // and keep their posting order.
  EXPECT_EQ(handles, (std::vector<std::string>{"[3]", "[1]", "[2]"}));
}

TEST_F(MtpLinkTest, CancellingAnOwnersQueuedOperationsReturnsThemUnexecuted) {
  Start();
  ASSERT_TRUE(m_fake->Command(R"(rule {"operation": 4100, "occurrence": 1, "delay_ms": 300})"));
  DaxMTPIdArray storages;
  uint32_t counts[3] = {};
  Lock();
  // Belongs to the other owner and runs first, delayed by the rule. The three operations of
  // m_owner at priority 0 are thus still queued when CancelOps is called.
  ASSERT_EQ(Post(DaxMTPOps::CreateGetStorageIDs(m_trx, &m_otherOwner, kLinkTimeout, 100, &storages)), DAX_OK);
  for (uint32_t& count : counts)
    ASSERT_EQ(Post(DaxMTPOps::CreateGetNumObjects(m_trx, &m_owner, kLinkTimeout, 0, kLinkStorage, 0, 0, &count)),
              DAX_OK);
  {
    // Handing back needs no memory, even when none is left.
    dax_iap_test::CountingWindow noMemory(1, 1);
    EXPECT_EQ(m_link->CancelOps(&m_owner), DAX_OK);
  }
  // A null owner is refused and does not mean "cancel for all owners".
  EXPECT_EQ(m_link->CancelOps(nullptr), DAXERR_INVALID_ARG);
  // All four come back: three cancelled ones and the delayed one, which runs to its normal end.
  std::vector<DaxMTPOpRef> back = Collect(4);
  // A later operation proves the cancelled ones never reached the device.
  ASSERT_EQ(Post(DaxMTPOps::CreateGetStorageIDs(m_trx, &m_owner, kLinkTimeout, 0, &storages)), DAX_OK);
  std::vector<DaxMTPOpRef> last = Collect(1);
  Unlock();
  ASSERT_EQ(back.size(), 4u);
  int cancelled = 0;
  for (const DaxMTPOpRef& op : back) {
    if (op->GetOwner() == &m_owner) {
      EXPECT_EQ(op->GetResult(), DAXERR_CANCELLED);
      ++cancelled;
    } else {
      EXPECT_EQ(op->GetResult(), DAX_OK);
    }
  }
  EXPECT_EQ(cancelled, 3);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]->GetResult(), DAX_OK);
  ASSERT_FALSE(WaitTransaction(0x1004).empty());
  // The transaction right after the first 0x1004 must be the second 0x1004. Had a cancelled
  // GetNumObjects reached the device, its line would stand here.
  std::string next = m_fake->WaitEvent("transaction");
  EXPECT_EQ(FakeMtpProcess::Field(next, "operation"), std::to_string(0x1004)) << next;
}

TEST_F(MtpLinkTest, ARunningHandleListingCancelledReturnsAtOnceAndOnlyOnce) {
  Start();
  // 4103 is 0x1007, GetObjectHandles. The 400 ms give the test time to cancel while the device is
  // still working on it.
  ASSERT_TRUE(m_fake->Command(R"(rule {"operation": 4103, "occurrence": 1, "delay_ms": 400})"));
  DaxMTPIdArray handles;
  DaxMTPIdArray storages;
  Lock();
  ASSERT_EQ(Post(DaxMTPOps::CreateGetObjectHandles(m_trx, &m_owner, kLinkTimeout, 0, kLinkStorage, 0, 0xFFFFFFFF,
                                                   &handles)),
            DAX_OK);
  // The state is read under the mutex, but the mutex is released between the looks so that the
  // command thread can take the operation from the queue.
  while (!m_link->IsExecuting()) {
    Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Lock();
  }
  ASSERT_EQ(m_link->CancelOps(&m_owner), DAX_OK);
  // Handed back within CancelOps: nothing is pending any more.
  DaxArray<DaxMTPOpRef> ops;
  // Starts at a value the check below rejects, so the 0 must have been written by WaitForTrx.
  int32_t pending = -1;
  ASSERT_EQ(m_table.WaitForTrx(m_trx, &ops, &pending), DAX_OK);
  ASSERT_EQ(ops.length(), 1u);
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(ops[0]->GetResult(), DAXERR_CANCELLED);
  EXPECT_EQ(handles.length(), 0u) << "a cancelled listing leaves the caller's array alone";
  ops.clear();
  // The next operation runs after the abandoned one; only it comes back.
  ASSERT_EQ(Post(DaxMTPOps::CreateGetStorageIDs(m_trx, &m_owner, kLinkTimeout, 0, &storages)), DAX_OK);
  // Asks for two on purpose. Collect stops when nothing is pending, so getting one shows that the
  // cancelled listing was not handed back again when it ended at the device.
  std::vector<DaxMTPOpRef> back = Collect(2);
  Unlock();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_STREQ(back[0]->GetName(), "GetStorageIDs");
  EXPECT_FALSE(WaitTransaction(0x1007).empty()) << "the listing still ran to its end";
}

TEST_F(MtpLinkTest, ATimeOutCancelsAtTheDeviceAndIsReported) {
  Start();
  ASSERT_TRUE(m_fake->Command(R"(rule {"operation": 4100, "occurrence": 1, "no_answer": true})"));
  DaxMTPIdArray storages;
  Lock();
  // A time-out of 300 ms instead of kLinkTimeout, as the fake will not answer and the test has to
  // sit it out.
  ASSERT_EQ(Post(DaxMTPOps::CreateGetStorageIDs(m_trx, &m_owner, 300, 0, &storages)), DAX_OK);
  std::vector<DaxMTPOpRef> back = Collect(1);
  Unlock();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]->GetResult(), DAXERR_TIMEOUT);
  EXPECT_TRUE(back[0]->IsCancelled());
  EXPECT_FALSE(m_fake->WaitEvent("cancel").empty()) << "the class cancel request";
  std::vector<RecordingLinkSink::Call> calls = m_sink.WaitFor(1);
  // More calls may follow, so only the first is checked. It comes from the command thread, which
  // ran the operation that timed out.
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "DeviceError");
  EXPECT_EQ(calls[0].argument, static_cast<uint32_t>(DAXERR_TIMEOUT));
  EXPECT_EQ(calls[0].thread, "DaxMTPLink::Pro");
}

TEST_F(MtpLinkTest, EventsReachTheirHandlersWithTheirFirstParameter) {
  Start();
  // One event to send and the call it should cause. An empty what means no call is expected;
  // argument 0 means the argument is not checked.
  struct Case {
    uint32_t code;
    const char* what;
    uint32_t argument;
  };
  const Case cases[] = {
      {0x4001, "CancelTransaction", 0},   {0x4002, "ObjectAdded", 11},         {0x4003, "ObjectRemoved", 12},
      {0x4004, "StoreAdded", 0x20001},    {0x4005, "StoreRemoved", 0x20001},   {0x4006, "DevicePropChanged", 0xD402},
      {0x4007, "ObjectInfoChanged", 13},  {0x4008, "DeviceInfoChanged", 0},    {0x4009, "RequestObjectTransfer", 14},
      {0x400A, "StoreFull", 0x10001},     {0x400B, "DeviceReset", 0},          {0x400C, "StorageInfoChanged", 0x10001},
      {0x8001, "EventReadFailed", 0},     {0x9999, "", 0} /* logged only */,   {0x8002, "DeviceError", 30},
      {0x4002, "ObjectAdded", 15} /* reading goes on after 0x8002 */,
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    // Events whose argument is not checked are still sent with a parameter, 7. The second
    // parameter is 99 in each event, so a handler given the wrong one would show. The row {0x4002,
    // "ObjectAdded", 11} is sent as "event 16386 11 99".
    uint32_t p1 = c.argument ? c.argument : 7;
    ASSERT_TRUE(m_fake->Command("event " + std::to_string(c.code) + " " + std::to_string(p1) + " 99"));
    if (*c.what) ++expected;
  }
  std::vector<RecordingLinkSink::Call> calls = m_sink.WaitFor(expected);
  // Sixteen events are sent and fifteen calls expected, as 0x9999 causes none. An extra call among
  // them would also shift the names compared below.
  ASSERT_EQ(calls.size(), expected);
  size_t i = 0;
  for (const Case& c : cases) {
    // Rows without a call do not advance i, which keeps calls[i] in step with the table.
    if (!*c.what) continue;
    EXPECT_EQ(calls[i].what, c.what) << std::hex << c.code;
    if (c.argument) {
      EXPECT_EQ(calls[i].argument, c.argument) << std::hex << c.code;
    }
    EXPECT_EQ(calls[i].thread, "DaxMTPLink::Eve");
    ++i;
  }
}

TEST_F(MtpLinkTest, UnpluggedWhileIdleTheEventThreadReportsAndEnds) {
  Start();
  // Both threads are first seen alive. Without this, the zero counts below could simply mean that
  // a thread had not yet named itself.
  EXPECT_EQ(ThreadsOnceThere("DaxMTPLink::Eve", 1), 1);
  EXPECT_EQ(ThreadsOnceThere("DaxMTPLink::Pro", 1), 1);
  ASSERT_TRUE(m_fake->Command("unplug"));
  std::vector<RecordingLinkSink::Call> calls = m_sink.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "DeviceError");
  EXPECT_EQ(calls[0].argument, 30u);
  EXPECT_EQ(calls[0].thread, "DaxMTPLink::Eve");
  EXPECT_EQ(ThreadsOnceThere("DaxMTPLink::Eve", 0), 0) << "the event thread ended";
  // An operation now fails with 30 and leaves the link failed.
  DaxMTPIdArray storages;
  Lock();
  // Posting still works here: the unplugging noticed by the event thread does not by itself stop
  // the link from accepting operations. The failure of this one moves it to eFailed, and the next
  // post is refused at once.
  ASSERT_EQ(Post(DaxMTPOps::CreateGetStorageIDs(m_trx, &m_owner, kLinkTimeout, 0, &storages)), DAX_OK);
  std::vector<DaxMTPOpRef> back = Collect(1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]->GetResult(), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(m_link->GetState(), DaxMTPLink::eFailed);
  EXPECT_EQ(Post(DaxMTPOps::CreateGetStorageIDs(m_trx, &m_owner, kLinkTimeout, 0, &storages)), DAXERR_NOT_CONNECTED);
  Collect(1);
  // A failed link can still be closed, and closing is what ends the command thread.
  EXPECT_EQ(m_link->CloseMTPDevice(), DAX_OK);
  Unlock();
  EXPECT_EQ(ThreadsOnceThere("DaxMTPLink::Pro", 0), 0);
}

TEST_F(MtpLinkTest, FailingEventReadsAreReportedOnceAndACloseEndsThePause) {
  Start();
  // Each stall fails one read of the interrupt endpoint.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m_fake->Command("stall 0x83"));
  std::vector<RecordingLinkSink::Call> calls = m_sink.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "EventReadFailed");
  Lock();
  // The event thread may be pausing after a failed read at this point; the close has to end that
  // pause to join it.
  EXPECT_EQ(m_link->CloseMTPDevice(), DAX_OK);
  Unlock();
  EXPECT_EQ(m_sink.Calls().size(), 1u) << "later failures pause without a report";
  EXPECT_EQ(ThreadsOnceThere("DaxMTPLink::Eve", 0), 0);
}

TEST_F(MtpLinkTest, ClosingEndsQueuedOperationsClosesTheSessionAndJoinsBothThreads) {
  Start();
  // The delay of 1500 ms makes it likely that the first operation is still running when the link
  // is closed, with three more behind it.
  ASSERT_TRUE(m_fake->Command(R"(rule {"operation": 4100, "occurrence": 1, "delay_ms": 1500})"));
  DaxMTPIdArray storages;
  uint32_t counts[3] = {};
  Lock();
  ASSERT_EQ(Post(DaxMTPOps::CreateGetStorageIDs(m_trx, &m_owner, kLinkTimeout, 100, &storages)), DAX_OK);
  for (uint32_t& count : counts)
    ASSERT_EQ(Post(DaxMTPOps::CreateGetNumObjects(m_trx, &m_owner, kLinkTimeout, 0, kLinkStorage, 0, 0, &count)),
              DAX_OK);
  // Released while waiting for the thread to appear, so that the wait does not hold up the link's
  // threads.
  Unlock();
  EXPECT_EQ(ThreadsOnceThere("DaxMTPLink::Pro", 1), 1);
  Lock();
  ASSERT_EQ(m_link->CloseMTPDevice(), DAX_OK);
  // Checked with the mutex still held: the threads must be gone through the close itself, not
  // because the test let go of the lock afterwards.
  EXPECT_EQ(ThreadsOnceThere("DaxMTPLink::Pro", 0), 0);
  EXPECT_EQ(ThreadsOnceThere("DaxMTPLink::Eve", 0), 0);
  std::vector<DaxMTPOpRef> back = Collect(4);
  Unlock();
  ASSERT_EQ(back.size(), 4u);
  int cancelled = 0;
  // Adds 1 for each cancelled result. The total is 3 if the running operation finished and 4 if
  // the close cancelled it too.
  for (const DaxMTPOpRef& op : back) cancelled += op->GetResult() == DAXERR_CANCELLED;
  EXPECT_GE(cancelled, 3) << "the queued ones end with 14 (the running one may finish or be cancelled)";
  EXPECT_FALSE(WaitTransaction(0x1003).empty()) << "CloseSession";
}

// Posting and cancelling threads beside the command and event threads,
// while the fake sends events.
TEST_F(MtpLinkTest, PostersAndCancellersMeetTheLinksThreads) {
  Start();
  std::atomic<bool> stop(false);
  std::atomic<int> returned(0);
  auto poster = [&](int* owner) {
    // Each poster has a transaction of its own, so it waits for its own operations and cannot
    // collect those of the other thread.
    int32_t trx = -1;
    pthread_mutex_lock(&m_mutex);
    m_table.BeginTrx(&trx);
    pthread_mutex_unlock(&m_mutex);
    for (int round = 0; round < 40; ++round) {
      // The operations write into this array, which lives for one round. The round therefore waits
      // for its results before the array goes out of scope.
      uint32_t counts[4] = {};
      pthread_mutex_lock(&m_mutex);
      int posted = 0;
      for (uint32_t& count : counts) {
        // Priorities cycle through 0, 1 and 2, so operations from both threads get sorted among
        // each other in the queue.
        DaxMTPOpRef op = DaxMTPOps::CreateGetNumObjects(trx, owner, kLinkTimeout, round % 3, kLinkStorage, 0, 0,
                                                        &count);
        if (m_table.AddOp(op.get()) == DAX_OK && m_link->PostOp(op) == DAX_OK) ++posted;
      }
      DaxArray<DaxMTPOpRef> ops;
      int32_t pending = 1;
      while (static_cast<int>(ops.length()) < posted && pending > 0) m_table.WaitForTrx(trx, &ops, &pending);
      // Counts cancelled and completed operations alike; what matters is that each comes back, not
      // how it ended.
      returned += static_cast<int>(ops.length());
      pthread_mutex_unlock(&m_mutex);
    }
    pthread_mutex_lock(&m_mutex);
    m_table.EndTrx(trx);
    pthread_mutex_unlock(&m_mutex);
  };
  int ownerA = 0, ownerB = 0;
  std::thread a(poster, &ownerA), b(poster, &ownerB);
  std::thread canceller([&] {
    while (!stop) {
      pthread_mutex_lock(&m_mutex);
      // Cancels for one poster only, so the operations of ownerA run beside those being cancelled.
      m_link->CancelOps(&ownerB);
      pthread_mutex_unlock(&m_mutex);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // 16386 is 0x4002, the object-added event. It keeps the event thread calling the sink while
  // operations are posted and cancelled.
  for (int i = 0; i < 20; ++i) m_fake->Send("event 16386 " + std::to_string(i + 1));
  // The posters are joined before the canceller is stopped, so cancelling goes on for as long as
  // there is something to cancel.
  a.join();
  b.join();
  stop = true;
  canceller.join();
  // 2 posters with 40 rounds of 4 operations make 320. A refused post would lower the total, a
  // lost or doubled result would change it too.
  EXPECT_EQ(returned.load(), 2 * 40 * 4) << "every posted operation came back once";
}

}  // namespace

namespace {

// The time factor of the tests' bounds on a slow machine (1 unless set).
double TestTimeScale() {
  const char* text = getenv("HEADUNIT_TEST_TIME_SCALE");
  // Text that is not a number gives 0 from atof. That and any other factor below 1 becomes 1, so
  // the bounds can be stretched but not tightened.
  double scale = text ? atof(text) : 1.0;
  return scale >= 1.0 ? scale : 1.0;
}

// Lower-case hex digest: 32 bytes give 64 characters. Used to compare a whole megabyte in one
// short expectation.
std::string Sha256Hex(const uint8_t* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data, size, digest, &n, EVP_sha256(), nullptr);
  std::string out;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", digest[i]);
    out += b;
  }
  return out;
}

// The fake's seeded content: byte i of seed s.
uint8_t FaultSeededByte(uint64_t i, uint32_t seed) {
  // The product wraps at 32 bits and its top byte is taken: for i = 0 and seed 7 it is 1401181143,
  // whose top byte is 0x53. The pattern repeats every 65536 bytes. It must agree with the fake's
  // generator, or each digest check fails.
  return static_cast<uint8_t>((static_cast<uint32_t>((i % 65536) + seed) * 2654435761u) >> 24);
}

// Beside the music folder (handles 1 to 5) a second storage holds a file
// of 1 MiB of seeded content (handle 6) and a folder (7).
constexpr uint32_t kFaultStorage = 0x00020001;
constexpr uint32_t kFaultFile = 6, kFaultFolder = 7;
// 1048576 bytes. Size and seed are repeated as text in kFaultTree, so a change here has to be made
// there too.
constexpr uint32_t kFaultFileSize = 1 << 20;
constexpr uint32_t kFaultSeed = 7;
const char kFaultTree[] =
    R"({"storages": [{"description": "Card", "objects": [{"name": "big.bin", "size": 1048576, "seed": 7},)"
    R"( {"name": "Music", "folder": true, "children": [{"name": "a.mp3", "size": 3000}]}]}]})";

// Adds a card with known content to the fixture, and helpers that run one operation at a time and
// check the data it brings.
class MtpLinkFaultTest : public MtpLinkTest {
 protected:
  void SetUp() override {
    // The base comes first because it initialises the mutex that its TearDown uses.
    MtpLinkTest::SetUp();
    char pattern[] = "/tmp/mtp_fault_tree_XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    // The -1 leaves out the literal's closing zero byte, which is not part of the JSON.
    ASSERT_EQ(write(fd, kFaultTree, sizeof kFaultTree - 1), static_cast<ssize_t>(sizeof kFaultTree - 1));
    close(fd);
    m_treeFile = pattern;
    std::vector<uint8_t> expected(kFaultFileSize);
    // The expected digest is worked out here from the seed, independently of anything that crosses
    // the link.
    for (uint32_t i = 0; i < kFaultFileSize; ++i) expected[i] = FaultSeededByte(i, kFaultSeed);
    m_expectedSha = Sha256Hex(expected.data(), expected.size());
    m_page.resize(kFaultFileSize);
  }
  void TearDown() override {
    // The link is closed before the tree file is removed.
    MtpLinkTest::TearDown();
    unlink(m_treeFile.c_str());
  }
  // Runs one operation through the link: its result.
  VelmoraError Run(const DaxMTPOpRef& op) {
    Lock();
    VelmoraError e = Post(op);
    // Collected even when Post failed, since Post hands a refused operation back through the
    // table. Left there, it would turn up as the result of the next Run.
    std::vector<DaxMTPOpRef> back = Collect(1);
    Unlock();
    if (e != DAX_OK) return e;
    return back.size() == 1 ? back[0]->GetResult() : DAXERR_TIMEOUT;
  }
  // The whole file in one GetPartialObject: its result; *sha the digest
  // of what came.
  VelmoraError ReadFile(uint32_t timeoutMs, std::string* sha) {
    uint32_t received = 0;
    // Clears the data of the read before, which could otherwise pass for a correct answer when
    // nothing new arrives.
    std::fill(m_page.begin(), m_page.end(), 0);
    VelmoraError e = Run(DaxMTPOps::CreateGetPartialObject(m_trx, &m_owner, timeoutMs, 0, kFaultFile, 0, kFaultFileSize,
                                                           m_page.data(), &received));
    *sha = e == DAX_OK && received == kFaultFileSize ? Sha256Hex(m_page.data(), received) : "";
    return e;
  }
  // Ten transactions that must each bring the right data: the listing of
  // the card, the file's ObjectInfo and the whole file, in turn.
  void TenTransactionsBringTheRightData() {
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      // Rounds 0, 3, 6 and 9 list, 1, 4 and 7 ask for the info, and 2, 5 and 8 read the file. A
      // small and a large data phase thus follow each other on the same link.
      if (i % 3 == 0) {
        DaxMTPIdArray handles;
        ASSERT_EQ(Run(DaxMTPOps::CreateGetObjectHandles(m_trx, &m_owner, kLinkTimeout, 0, kFaultStorage, 0, 0xFFFFFFFF,
                                                        &handles)),
                  DAX_OK);
        // Two, not three: a.mp3 lies inside the folder, and the parent 0xFFFFFFFF lists the top
        // level of the storage.
        ASSERT_EQ(handles.length(), 2u);
        EXPECT_EQ(handles[0], kFaultFile);
        EXPECT_EQ(handles[1], kFaultFolder);
      } else if (i % 3 == 1) {
        DaxMTPObjectInfo info;
        ASSERT_EQ(Run(DaxMTPOps::CreateGetRawObjectInfo(m_trx, &m_owner, kLinkTimeout, 0, kFaultFile, &info)), DAX_OK);
        EXPECT_STREQ(info.filename.c_str(), "big.bin");
        EXPECT_EQ(info.objectCompressedSize, kFaultFileSize);
        EXPECT_EQ(info.storageId, kFaultStorage);
      } else {
        std::string sha;
        ASSERT_EQ(ReadFile(kLinkTimeout, &sha), DAX_OK);
        EXPECT_EQ(sha, m_expectedSha);
      }
    }
  }

  std::string m_treeFile;
  std::string m_expectedSha;
  std::vector<uint8_t> m_page;
};

// One misbehaving exchange of each kind: the request it meets gets its
// error (or, where the engine recovers within the request, its data), and
// the same link then serves ten transactions with the right data. The
// recovery runs on the link's command thread beside its event thread.
TEST_F(MtpLinkFaultTest, OneBadExchangeLeavesTheDeviceUsable) {
  // The silence outlasts the request's time-out by half of it.
  const uint32_t shortTimeout = static_cast<uint32_t>(400 * TestTimeScale());
  // With scale 1 the request gives up after 400 ms and the fake stays silent for 600 ms. The
  // time-out thus strikes during the silence, and the rest of the data can arrive while the link
  // is recovering.
  const std::string silence = std::to_string(shortTimeout * 3 / 2);
  enum Request { kStorages, kHandles, kRead };
  const struct {
    const char* name;
    // Each rule applies once, so the exchanges after the bad one are normal. A case that must go
    // wrong twice, like the stall on the retry, lists its rule twice.
    std::vector<std::string> rules;
    Request request;
    // Time-out for the bad request; the ten checks that follow use kLinkTimeout.
    uint32_t timeout;
    VelmoraError error;
  } kCases[] = {
      {"oversized data container", {R"({"operation": 4123, "once": true, "extra_bytes": 10})"}, kRead, kLinkTimeout,
       200},
      {"data container of another operation", {R"({"operation": 4123, "once": true, "wrong_code": true})"}, kRead,
       kLinkTimeout, 200},
      {"3 zero-length packets before the response", {R"({"operation": 4100, "once": true, "zlps": 3})"}, kStorages,
       kLinkTimeout, DAX_OK},
      {"16 zero-length packets before the response", {R"({"operation": 4100, "once": true, "zlps": 16})"}, kStorages,
       kLinkTimeout, DAX_OK},
      {"20 zero-length packets before the response", {R"({"operation": 4100, "once": true, "zlps": 20})"}, kStorages,
       kLinkTimeout, 200},
      {"20 zero-length packets after a read", {R"({"operation": 4123, "once": true, "zlps": 20})"}, kRead,
       kLinkTimeout, 200},
      {"wrong transaction id", {R"({"operation": 4103, "once": true, "wrong_id": true})"}, kHandles, kLinkTimeout,
       200},
      {"stall, cleared and retried", {R"({"operation": 4100, "once": true, "stall": true})"}, kStorages, kLinkTimeout,
       DAX_OK},
      {"stall, and again on the retry",
       {R"({"operation": 4100, "once": true, "stall": true})", R"({"operation": 4100, "once": true, "stall": true})"},
       kStorages,
       kLinkTimeout,
       200},
      {"silence during a read",
       {R"({"operation": 4123, "once": true, "pause_after": 512, "pause_ms": )" + silence + "}"},
       kRead,
       shortTimeout,
       DAXERR_TIMEOUT},
      {"GetPartialObject answered without its data",
       {R"({"operation": 4123, "once": true, "ok_instead_of_data": true})"},
       kRead,
       kLinkTimeout,
       DAXERR_CORRUPT},
      {"8-byte response", {R"({"operation": 4100, "once": true, "response_bytes": 8})"}, kStorages, kLinkTimeout, 200},
      {"unplugged during a read", {R"({"operation": 4123, "once": true, "unplug_after": 100000})"}, kRead,
       kLinkTimeout, DAXERR_NOT_CONNECTED},
  };
  // The card comes in addition to the music storage, hence the two storage ids expected below.
  StartFake({"--tree", m_treeFile});
  // One link serves the cases in turn, so each starts from the state the one before left behind.
  // It is replaced only after the unplugging.
  OpenLink();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& rule : c.rules) ASSERT_TRUE(m_fake->Command("rule " + rule));
    VelmoraError e = DAX_OK;
    if (c.request == kStorages) {
      DaxMTPIdArray storages;
      e = Run(DaxMTPOps::CreateGetStorageIDs(m_trx, &m_owner, c.timeout, 0, &storages));
      if (e == DAX_OK) {
        EXPECT_EQ(storages.length(), 2u) << "a request that succeeds brings its data";
      }
    } else if (c.request == kHandles) {
      DaxMTPIdArray handles;
      e = Run(DaxMTPOps::CreateGetObjectHandles(m_trx, &m_owner, c.timeout, 0, kFaultStorage, 0, 0xFFFFFFFF,
                                                &handles));
    } else {
      std::string sha;
      e = ReadFile(c.timeout, &sha);
      if (e == DAX_OK) {
        EXPECT_EQ(sha, m_expectedSha) << "a request that succeeds brings its data";
      }
    }
    // Compared for success as well: a case with DAX_OK must recover within the request, without
    // the caller noticing.
    EXPECT_EQ(e, c.error);
    if (c.error == DAXERR_NOT_CONNECTED) {
      // Gone is gone until the device returns: then a new link serves it.
      ASSERT_FALSE(m_fake->WaitEvent("unplugged").empty());
      // Each step is confirmed by the fake before the next one. Opening a link before "connected"
      // could find no device and fail for the wrong reason.
      m_fake->Send("plug");
      ASSERT_FALSE(m_fake->WaitEvent("connected").empty());
      OpenLink();
    }
    // Bytes left over from the bad exchange, or a transaction id out of step, would show here as
    // an error or as wrong data.
    TenTransactionsBringTheRightData();
  }
}

}  // namespace
