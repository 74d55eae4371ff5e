// The device's queued callback executor, the shared monitor, and the
// holders on the executor's thread.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAPDevice.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "allocation_counter.h"
#include "base/dax_iap_test_client.h"
#include "eventually.h"
#include "log_capture.h"

namespace {

using dax_iap_test::Eventually;
using dax_iap_test::HolderSet;
using dax_iap_test::LogCapture;
using dax_iap_test::RecordingClient;

const DaxLogEx::Description kTestLog = {"Velmora/iAP/test/executor", "ExecutorTest", 0};
const DaxLogEx::Logger s_log(kTestLog);

/// A gate a test opens to let a held-back call go on.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cond.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers both a wakeup without cause and an Open that came before the Wait.
    m_cond.wait(lock, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_open = false;
};

/// A callable running a test function.
class FunctionCall : public DaxIAPCallable {
 public:
  explicit FunctionCall(std::function<VelmoraError()> f) : m_f(std::move(f)) {}
  VelmoraError Invoke() override { return m_f(); }
  // The copy carries its own std::function, so it does not depend on the original, which Post
  // keeps on its stack. What a lambda captured by reference must still outlive the queued call.
  DaxIAPCallable* Clone() const override { return new (std::nothrow) FunctionCall(m_f); }

 private:
  std::function<VelmoraError()> m_f;
};

// Wraps the function in a callable on the stack and hands it to Execute. An empty function becomes
// a null callable pointer. With wait 0 the result says whether the call was accepted; with wait 1
// it is the result of the function itself, unless the call was refused.
VelmoraError Post(CallbackExecutor& e, const char* name, std::function<VelmoraError()> f, uint8_t wait = 0) {
  // Noted before the move, because a moved-from std::function need not be empty or full.
  bool empty = !f;
  FunctionCall call(std::move(f));
  DaxIAPCallable* p = empty ? nullptr : &call;
  return e.Execute(name, &p, wait);
}

// Reads the calling thread's own name from the kernel, so it has to run inside a posted call to
// name the executor's thread.
std::string ThreadName() {
  std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(CallbackExecutorTest, TwoProducersRunOneAtATimeInTheirOwnOrderOnTheExecutorThread) {
  CallbackExecutor executor;
  ASSERT_EQ(executor.Create(), DAX_OK);
  std::mutex mutex;
  std::map<int, std::vector<int>> seen;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::string thread_name;
  const int kCalls = 300;
  auto produce = [&](int producer) {
    for (int i = 0; i < kCalls; ++i) {
      // ASSERT_EQ inside the lambda leaves just that producer's loop. The test body goes on, and
      // the check of the sizes below then fails as well.
      ASSERT_EQ(Post(executor, "Test::Produce",
                    [&, producer, i] {
                      // A second call running at the same time would raise the counter to 2 and be
                      // noted as an overlap. The counter is raised before the mutex is taken, as
                      // the mutex would otherwise hide the overlap.
                      if (++inside != 1) ++overlaps;
                      {
                        std::lock_guard<std::mutex> lock(mutex);
                        seen[producer].push_back(i);
                        if (thread_name.empty()) thread_name = ThreadName();
                      }
                      --inside;
                      return DAX_OK;
                    }),
                DAX_OK);
    }
  };
  std::thread a(produce, 1), b(produce, 2);
  a.join();
  b.join();
  executor.WaitUntilQueueEmpty();
  // An empty queue does not mean that the last call has finished, so the sizes are polled, under
  // the mutex the calls use.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen[1].size() == kCalls && seen[2].size() == kCalls;
  }));
  EXPECT_EQ(overlaps.load(), 0);
  for (int p : {1, 2}) {
    // Each list has exactly 300 entries at this point, so value i at position i rules out lost,
    // doubled and swapped calls. The order between the two producers is left open.
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
  EXPECT_EQ(thread_name, "DaxIAPDevice::C") << "the 15-byte cut of DaxIAPDevice::CallbackExec";
  executor.Delete();
}

TEST(CallbackExecutorTest, WaitReturnsTheResultNoWaitReturnsBeforeTheCallRan) {
  CallbackExecutor executor;
  ASSERT_EQ(executor.Create(), DAX_OK);
  EXPECT_EQ(Post(executor, "Test::Result", [] { return VelmoraError(17); }, 1), 17);
  Gate gate;
  std::atomic<bool> ran{false};
  // Accepted without waiting, so DAX_OK comes back although the function will return 17; that
  // later result reaches nobody.
  EXPECT_EQ(Post(executor, "Test::Held", [&] {
              gate.Wait();
              ran = true;
              return VelmoraError(17);
            }),
            DAX_OK);
  // Cannot fail by bad timing: the call may or may not have started, but it cannot pass the closed
  // gate.
  EXPECT_FALSE(ran.load());
  gate.Open();
  executor.WaitUntilQueueEmpty();
  // Post turns the empty function into a null pointer, so this call and the direct Execute below
  // give the executor the same input.
  EXPECT_EQ(Post(executor, "Test::Empty", nullptr, 1), DAX_OK) << "an empty call counts as 0";
  DaxIAPCallable* none = nullptr;
  EXPECT_EQ(executor.Execute("Test::Null", &none, 1), DAX_OK);
  EXPECT_TRUE(ran.load());
  executor.Delete();
}

TEST(CallbackExecutorTest, DeleteRunsTheQueuedCallsThenRefusesWithTheShutdownLine) {
  LogCapture log;
  CallbackExecutor executor;
  ASSERT_EQ(executor.Create(), DAX_OK);
  Gate gate;
  std::atomic<int> ran{0};
  // Holds the executor's thread, so that the ten calls pile up in the queue before Delete is
  // called.
  ASSERT_EQ(Post(executor, "Test::Gate", [&] {
              gate.Wait();
              return DAX_OK;
            }),
            DAX_OK);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Post(executor, "Test::Queued", [&] {
                ++ran;
                return DAX_OK;
              }),
              DAX_OK);
  }
  // Delete runs on its own thread because it returns after the queued calls have run, and those
  // wait for a gate this thread opens. Called here directly before Open, it would hang.
  std::thread deleter([&] { executor.Delete(); });
  gate.Open();
  deleter.join();
  // Holds whether the gate opened before or after Delete began: calls accepted earlier are run,
  // not dropped.
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(Post(executor, "Test::Late", [] { return DAX_OK; }), DAXERR_NOT_AVAILABLE);
  std::vector<LogCapture::Line> refused = log.Matching(
      "->Post: attempt to execute function 'Test::Late' after initiated shutdown of CallbackExecutor! -> ");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, DaxLogEx::LEVEL_ERROR);
  // A second Delete is harmless and leaves one log line.
  executor.Delete();
  EXPECT_EQ(log.Count("Delete() redundant"), 1u);
}

TEST(CallbackExecutorTest, WaitUntilQueueEmptyReturnsWhileTheLastCallStillRuns) {
  CallbackExecutor executor;
  ASSERT_EQ(executor.Create(), DAX_OK);
  Gate gate;
  std::atomic<bool> running{false};
  ASSERT_EQ(Post(executor, "Test::Long", [&] {
              running = true;
              gate.Wait();
              return DAX_OK;
            }),
            DAX_OK);
  // The call must have left the queue before the next step. Were it still queued,
  // WaitUntilQueueEmpty would wait for a call that may itself be waiting at the closed gate.
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  // The gate opens on the next line, so a version that waited for the running call too would hang
  // here.
  executor.WaitUntilQueueEmpty();  // returns although the call runs
  gate.Open();
  executor.Delete();
}

TEST(CallbackExecutorTest, WaitingCallFromTheExecutorThreadIsRefused) {
  LogCapture log;
  CallbackExecutor executor;
  ASSERT_EQ(executor.Create(), DAX_OK);
  // Starts at -1, so a nested Post that did not run cannot be taken for one that was refused.
  VelmoraError inner = -1;
  ASSERT_EQ(Post(executor, "Test::Outer",
                [&] {
                  // This runs on the executor's one thread. Waiting here would block the thread
                  // that has to run the inner call, so Execute must refuse instead of queueing.
                  // The outer call waits, so inner is set by the time it is checked.
                  inner = Post(executor, "Test::Inner", [] { return DAX_OK; }, 1);
                  return DAX_OK;
                },
                1),
            DAX_OK);
  EXPECT_EQ(inner, DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(log.Count("waiting call to function 'Test::Inner' from the executor thread itself refused"), 1u);
  executor.Delete();
}

TEST(CallbackExecutorTest, BeforeCreateAndAllocationFailures) {
  LogCapture log;
  CallbackExecutor executor;
  EXPECT_EQ(Post(executor, "Test::Early", [] { return DAX_OK; }), DAXERR_NOT_AVAILABLE);
  ASSERT_EQ(executor.Create(), DAX_OK);
  // Execute allocates the clone, the call record and its control block.
  for (uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // Declared outside the window, so that the check and its messages allocate normally again.
    VelmoraError err;
    {
      dax_iap_test::CountingWindow window(n);
      // Posted with wait 1 to show that a call that was not queued returns its error to the caller
      // at once instead of leaving it waiting for a result.
      err = Post(executor, "Test::NoMemory", [] { return DAX_OK; }, 1);
    }
    EXPECT_EQ(err, DAXERR_OUT_OF_MEMORY);
  }
  EXPECT_EQ(log.Count("->Execute: memory allocation error for async calling of callback."), 3u);

  // A full queue that cannot grow refuses; a waiting caller does not wait.
  Gate gate;
  std::atomic<bool> held{false};
  ASSERT_EQ(Post(executor, "Test::Gate", [&] {
              held = true;
              gate.Wait();
              return DAX_OK;
            }),
            DAX_OK);
  // The count of fillers below relies on this: a gate call still in the queue would take one of
  // the 256 places, and the last filler would make the queue grow too early.
  ASSERT_TRUE(Eventually([&] { return held.load(); })) << "the gate call left the queue";
  for (int i = 0; i < 256; ++i) ASSERT_EQ(Post(executor, "Test::Fill", [] { return DAX_OK; }), DAX_OK);
  VelmoraError err;
  {
    dax_iap_test::CountingWindow window(4);  // clone, record, block, then the queue's growth
    // Call 257 finds the queue full. Its first three allocations succeed and the fourth, for the
    // larger queue, fails.
    err = Post(executor, "Test::Overflow", [] { return DAX_OK; }, 1);
  }
  EXPECT_EQ(err, DAXERR_OUT_OF_MEMORY);
  EXPECT_EQ(log.Count("queue cannot grow for function 'Test::Overflow'"), 1u);
  gate.Open();
  // Calls run in order, so the result 5 comes after all the fillers and shows that the refused
  // call left the queue usable.
  EXPECT_EQ(Post(executor, "Test::After", [] { return VelmoraError(5); }, 1), 5) << "the queue grows again";
  executor.Delete();
}

TEST(CallbackExecutorTest, ExecuteRacingDeleteEitherRunsOrIsRefused) {
  // Three threads keep executing (one of them waiting for each result)
  // while a fourth deletes: every call is either accepted and then runs
  // before the thread ends, or refused with 13 and its line; nobody hangs.
  const int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    LogCapture log;
    CallbackExecutor executor;
    ASSERT_EQ(executor.Create(), DAX_OK);
    std::atomic<int> ran{0}, accepted{0}, refused{0}, wrong{0};
    std::atomic<bool> go{false};
    // The function returns 7, which a waiting thread must get back; the threads that do not wait
    // must get DAX_OK. A result that is neither this nor the refusal counts as wrong.
    auto execute = [&](uint8_t wait) {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        VelmoraError err = Post(executor, "Test::Racing", [&] {
          ++ran;
          return VelmoraError(7);
        }, wait);
        if (err == (wait ? 7 : DAX_OK)) {
          ++accepted;
        } else if (err == DAXERR_NOT_AVAILABLE) {
          // The loop ends at the first refusal, so a thread adds at most one, and a round has
          // between 0 and 3 refused calls, each with its log line.
          ++refused;
          break;  // the executor is gone for good
        } else {
          ++wrong;
        }
      }
    };
    std::thread a(execute, 0), b(execute, 1), c(execute, 0);
    std::thread deleter([&] {
      while (!go) std::this_thread::yield();
      // Shifts the moment of the Delete from round to round: none to four yields, for example two
      // in round 7.
      for (int i = 0; i < round % 5; ++i) std::this_thread::yield();
      executor.Delete();
    });
    go = true;
    a.join();
    b.join();
    c.join();
    // The counts are read after this join, because an accepted call without a waiter may still be
    // queued until Delete returns.
    deleter.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ran.load(), accepted.load()) << "every accepted call ran before the thread ended";
    // The log capture is new in each round, so its count can be set against this round's refusals.
    EXPECT_EQ(log.Count("after initiated shutdown of CallbackExecutor! -> "), static_cast<size_t>(refused.load()));
  }
}

// The monitor, probed from inside.
class ProbeMonitor : public DaxSharedMonitor {
 public:
  bool ExclusiveWaiting() { return Read(&m_exclusive_waiting) != 0; }
  uint32_t SharedCount() { return Read(&m_shared_count); }

 private:
  // Copies one field under the monitor's own mutex. The value can be out of date as soon as the
  // mutex is released, so tests poll it or read it while the state cannot change.
  template <class T>
  T Read(const T* field) {
    pthread_mutex_lock(&m_mutex);
    T v = *field;
    pthread_mutex_unlock(&m_mutex);
    return v;
  }
};

TEST(DaxSharedMonitorTest, WaitingLockBlocksALaterLockShared) {
  ProbeMonitor monitor;
  ASSERT_EQ(monitor.Create(), DAX_OK);
  monitor.LockShared();
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> lock(order_mutex);
    order.push_back(what);
  };
  std::thread writer([&] {
    monitor.Lock();
    note("writer");
    monitor.Unlock();
  });
  // The reader may start only once the writer is known to wait. Started earlier, it could join the
  // first shared hold, and the test would show nothing about the writer's precedence.
  ASSERT_TRUE(Eventually([&] { return monitor.ExclusiveWaiting(); }));
  std::thread reader([&] {
    monitor.LockShared();
    note("reader");
    monitor.UnlockShared();
  });
  // The reader queues behind the waiting writer: it cannot get in while the
  // first shared hold lasts.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The one hold is this thread's own; a reader that got past the writer would make it 2.
  EXPECT_EQ(monitor.SharedCount(), 1u);
  {
    std::lock_guard<std::mutex> lock(order_mutex);
    EXPECT_TRUE(order.empty());
  }
  // The last shared hold wakes both; who goes first is open.
  monitor.UnlockShared();
  writer.join();
  reader.join();
  EXPECT_EQ(order.size(), 2u);
  // Success shows that no hold of the three threads is left. The second try fails although it
  // comes from the same thread: the exclusive hold does not nest.
  EXPECT_TRUE(monitor.TryLock());
  EXPECT_FALSE(monitor.TryLock());
  monitor.Unlock();
}

TEST(DaxSharedMonitorTest, UpgradeWaitsForBothReadersAndTheLastHandsOver) {
  ProbeMonitor monitor;
  ASSERT_EQ(monitor.Create(), DAX_OK);
  // The upgrade hold lets other readers in beside it. It is taken on this thread and turned into
  // the exclusive one on another, so the monitor does not tie it to a thread.
  monitor.LockUpgrade();
  monitor.LockShared();
  monitor.LockShared();  // two other readers
  std::atomic<bool> upgraded{false};
  std::thread upgrader([&] {
    monitor.UnlockUpgradeAndLock();
    upgraded = true;
    monitor.Unlock();
  });
  // From here the count stands for the two readers' holds, and each UnlockShared below takes one
  // away.
  ASSERT_TRUE(Eventually([&] { return monitor.SharedCount() == 2u; }));
  monitor.UnlockShared();
  EXPECT_EQ(monitor.SharedCount(), 1u);
  EXPECT_FALSE(upgraded.load()) << "one reader still holds";
  monitor.UnlockShared();
  // The last UnlockShared has to wake the upgrader; if that wakeup were lost, the join would hang.
  upgrader.join();
  EXPECT_TRUE(upgraded.load());
  // Upgrade and back to shared; and a plain upgrade release.
  monitor.LockUpgrade();
  monitor.UnlockUpgradeAndLockShared();
  // The upgrade hold became exactly one shared hold, which has to be released in the usual way.
  EXPECT_EQ(monitor.SharedCount(), 1u);
  monitor.UnlockShared();
  monitor.LockUpgrade();
  monitor.UnlockUpgrade();
  // Succeeds only if neither of the two releases above left a hold behind.
  EXPECT_TRUE(monitor.TryLock());
  monitor.Unlock();
}

// Holders on the queued executor.
TEST(CallbackHolderQueuedTest, ClearWaitsForTheQueuedCallAndTheClientIsNeverCalledAfter) {
  CallbackExecutor executor;
  ASSERT_EQ(executor.Create(), DAX_OK);
  CallbackHolder<IDaxIAPPowerUpdates> holder("IAPPowerUpdates", &executor, s_log);
  ASSERT_EQ(holder.Create(&executor), DAX_OK);
  DaxSharedRef<RecordingClient> client;
  ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&client), DAX_OK);
  ASSERT_EQ(holder.SetCallbackInterface(DaxSharedRef<IDaxIAPPowerUpdates>(client), 0), DAX_OK);
  Gate gate;
  ASSERT_EQ(Post(executor, "Test::Gate", [&] {
              gate.Wait();
              return DAX_OK;
            }),
            DAX_OK);
  ASSERT_EQ(holder.OnPowerUpdate(DaxSharedRef<VelmoraIAPPowerUpdate>()), DAX_OK);
  std::atomic<bool> cleared{false};
  // Runs on its own thread, since ClearCallback blocks until the queued call has run, and the gate
  // in front of that call is opened by this thread.
  std::thread clearer([&] {
    holder.ClearCallback();
    cleared = true;
  });
  // Time for the clearing thread to get into ClearCallback. If it starts late, the check below
  // still passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(cleared.load()) << "the queued call still holds the holder";
  gate.Open();
  clearer.join();
  EXPECT_EQ(client->CallCount(), 1u) << "the call accepted before the clear ran";
  // Without a client the dispatch still reports DAX_OK, so the return value does not tell whether
  // somebody was called; the client's count does.
  EXPECT_EQ(holder.OnPowerUpdate(DaxSharedRef<VelmoraIAPPowerUpdate>()), DAX_OK);
  executor.WaitUntilQueueEmpty();
  // Comes before the last check, so that a stray call still in the queue would have run and been
  // counted.
  executor.Delete();
  EXPECT_EQ(client->CallCount(), 1u) << "never called after ClearCallback returned";
}

// A media-library client answering the two waiting requests on the
// executor's thread into the receiver on the asker's stack.
class LibraryClient : public IDaxIAPMediaLibraryAccess {
 public:
  VelmoraError OnOnMediaLibraryInformation(const DaxSharedRef<VelmoraIAPMediaLibraryInformation>*) override {
    return DAX_OK;
  }
  VelmoraError OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>*) override { return DAX_OK; }
  VelmoraError OnGetMediaItem(uint64_t id, IDaxIAPMediaItemList* list) override {
    // Kept for the test to compare with its own thread. The test reads it after the waiting
    // request has returned, so the two accesses do not overlap.
    thread = std::this_thread::get_id();
    if (id == 0) return 118;  // no such item
    VelmoraIAPMediaItemView item = {};
    item.PersistentIdentifier = {1, id};
    item.Title = {1, "Found it"};
    item.IsLiked = {1, 1};
    return list->Add(&item);
  }
  VelmoraError OnGetCollectionListing(VelmoraIAPCollectionListingRequest request, IDaxIAPMediaItemList* list,
                                      uint64_t* total) override {
    // Adds Limit items with running identifiers from StartIndex: start 100 and limit 70 give 100
    // to 169. The first failing Add ends the listing, and the total is then left unwritten.
    for (uint64_t i = 0; i < request.Limit; ++i) {
      VelmoraIAPMediaItemView item = {};
      item.PersistentIdentifier = {1, request.StartIndex + i};
      VelmoraError err = list->Add(&item);
      if (err) return err;
    }
    *total = 250;
    return DAX_OK;
  }
  VelmoraError OnOnArtwork(uint64_t, IDaxBlob*, const VelmoraIAPOptionalU32*) override { return DAX_OK; }
  VelmoraError OnOnStatus(uint32_t) override { return DAX_OK; }
  VelmoraError OnStopWatching(uint32_t) override { return DAX_OK; }
  std::thread::id thread;
};

// The receiver is a local of the asker, which is sound because these two requests wait: the holder
// returns after the client has filled it, so no queued call is left pointing at a dead stack
// frame.
TEST(CallbackHolderQueuedTest, WaitingRequestsFillTheReceiverOnTheAskersStack) {
  CallbackExecutor executor;
  ASSERT_EQ(executor.Create(), DAX_OK);
  CallbackHolder<IDaxIAPMediaLibraryAccess> holder("IAPMediaLibraryAccess", &executor, s_log);
  ASSERT_EQ(holder.Create(&executor), DAX_OK);
  DaxSharedRef<LibraryClient> client;
  ASSERT_EQ(DaxSharedRef<LibraryClient>::Make(&client), DAX_OK);
  ASSERT_EQ(holder.SetCallbackInterface(DaxSharedRef<IDaxIAPMediaLibraryAccess>(client), 0), DAX_OK);

  {
    DaxIAP2MediaItemList list;
    ASSERT_EQ(holder.OnGetMediaItem(42, &list), DAX_OK);
    ASSERT_EQ(list.Items().length(), 1u) << "filled before the request returned";
    EXPECT_EQ(list.Items()[0].PersistentIdentifier.Value, 42u);
    EXPECT_STREQ(list.Items()[0].Title.Value, "Found it");
    EXPECT_EQ(list.Items()[0].Flags() & VELMORA_IAP_ITEM_LIKED, VELMORA_IAP_ITEM_LIKED);
    EXPECT_NE(client->thread, std::this_thread::get_id()) << "answered on the executor's thread";
    DaxIAP2MediaItemList empty;
    // The 118 passes from the client through the executor and the holder unchanged, and the list
    // stays empty because the client returns before it adds an item.
    EXPECT_EQ(holder.OnGetMediaItem(0, &empty), 118) << "the client's own result comes back";
    EXPECT_EQ(empty.Items().length(), 0u);
  }
  {
    DaxIAP2MediaItemList list;
    uint64_t total = 0;
    VelmoraIAPCollectionListingRequest request = {};
    request.Kind = 6;
    request.StartIndex = 100;
    // Chosen above the list's first 64 places, so the 65th item forces one growth, to 128, while
    // the client is adding.
    request.Limit = 70;
    request.Options = 3;
    request.QueryIdentifier = 0xFFFFFFFE;
    ASSERT_EQ(holder.OnGetCollectionListing(request, &list, &total), DAX_OK);
    EXPECT_EQ(total, 250u);
    ASSERT_EQ(list.Items().length(), 70u);
    EXPECT_EQ(list.Items().capacity(), 128u) << "the device side's receiver: granularity 64, doubled when full";
    // The last of 70 items that start at 100: 100 + 69 = 169. It also shows that the items
    // survived the growth in order.
    EXPECT_EQ(list.Items()[69].PersistentIdentifier.Value, 169u);
  }
  holder.ClearCallback();
  executor.Delete();
}

TEST(CallbackHolderQueuedTest, ClientLetGoWhileQueuedLivesThroughItsCall) {
  CallbackExecutor executor;
  ASSERT_EQ(executor.Create(), DAX_OK);
  CallbackHolder<IDaxIAPWiFiInfoSharing> holder("IAPWiFiInfoSharing", &executor, s_log);
  ASSERT_EQ(holder.Create(&executor), DAX_OK);
  std::atomic<int> destroyed{0};
  DaxSharedRef<RecordingClient> client;
  ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&client, &destroyed), DAX_OK);
  // Three states: -1 if the hook did not run, 1 if the client was alive during its call, 0 if it
  // had been destroyed by then.
  std::atomic<int> alive_in_call{-1};
  client->hook = [&](const std::string&) { alive_in_call = destroyed.load() == 0 ? 1 : 0; };
  ASSERT_EQ(holder.SetCallbackInterface(DaxSharedRef<IDaxIAPWiFiInfoSharing>(client), 0), DAX_OK);
  Gate gate;
  ASSERT_EQ(Post(executor, "Test::Gate", [&] {
              gate.Wait();
              return DAX_OK;
            }),
            DAX_OK);
  ASSERT_EQ(holder.OnRequestAccessoryWiFiConfig(), DAX_OK);
  // From here the test holds no reference. The queued call is what keeps the client alive: it is
  // destroyed after that call, while the holder is still registered.
  client.reset();  // the owner lets it go while its call waits
  EXPECT_EQ(destroyed.load(), 0);
  gate.Open();
  executor.WaitUntilQueueEmpty();
  // Polled, because the queue counts as empty while the last call is still running and holding its
  // reference.
  ASSERT_TRUE(Eventually([&] { return destroyed.load() == 1; })) << "destroyed with the call object";
  EXPECT_EQ(alive_in_call.load(), 1);
  holder.ClearCallback();
  executor.Delete();
}

// A device-like owner: the fourteen holders and an announce holder on one
// executor, four producers dispatching to every feature while registrations
// flip. Every accepted call is delivered once, in per-producer order, and
// none after the ClearCallback that ended its registration returned.
TEST(CallbackHolderQueuedTest, SoakWithFlippingRegistrations) {
  CallbackExecutor executor;
  ASSERT_EQ(executor.Create(), DAX_OK);
  HolderSet holders(s_log);
  holders.CreateAll(&executor);
  const int kProducers = 4;
  const int kRounds = 150;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  // Shared by the clients of all generations, so the order is checked across a change of
  // registration too.
  std::map<std::string, int> last_seen;  // "producer/holder" -> last sequence delivered
  std::atomic<int> order_errors{0};
  std::atomic<int> after_clear{0};
  std::atomic<int> generation_cleared{0};  // registrations ended so far

  struct Registration {
    DaxSharedRef<RecordingClient> client;
    int generation;
  };
  auto new_client = [&](int gen) {
    DaxSharedRef<RecordingClient> c;
    EXPECT_EQ(DaxSharedRef<RecordingClient>::Make(&c), DAX_OK);
    // The generation is copied into the hook, while the counters and the map are taken by
    // reference. These locals die before the holders and the executor, so the test must clear and
    // delete before it returns.
    c->hook = [&, gen](const std::string& call) {
      // Once generation 0 has been cleared the counter is 1, so a call that still reaches client 0
      // is counted as an error, whichever holder it came from.
      if (gen < generation_cleared.load()) ++after_clear;
      // OnOnStatus carries producer * 100000 + sequence: per producer the
      // sequences delivered must rise strictly (in order, none twice).
      if (call.rfind("OnOnStatus(", 0) != 0) return;
      // Skips the 11 characters of "OnOnStatus(" and reads the number after it. For 200149 the key
      // is "2" and the sequence 149.
      long tag = std::stol(call.substr(11));
      std::lock_guard<std::mutex> lock(mutex);
      std::string key = std::to_string(tag / 100000);
      auto it = last_seen.find(key);
      // Gaps are fine, since calls dispatched while no client is registered are not delivered. A
      // sequence equal to or below the last one means a doubled or overtaken call.
      if (it != last_seen.end() && it->second >= tag % 100000) ++order_errors;
      last_seen[key] = static_cast<int>(tag % 100000);
    };
    return c;
  };
  Registration current{new_client(0), 0};
  holders.RegisterAll(current.client);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kRounds; ++i) {
        // Sequences end at 149, far below 100000, so they cannot run into the producer's digits.
        uint32_t tag = static_cast<uint32_t>(p * 100000 + i);
        // DAX_OK is expected whether or not a client is registered at that moment, because the
        // flipper may be between ClearAll and RegisterAll.
        EXPECT_EQ(holders.media_library.OnOnStatus(tag), DAX_OK);
        EXPECT_EQ(holders.media_library.OnStopWatching(tag), DAX_OK);
        EXPECT_EQ(holders.location_info.OnGPRMCDataStatusValuesNotification(tag), DAX_OK);
        EXPECT_EQ(holders.assistive_touch.OnAssistiveTouchInformation(1), DAX_OK);
        EXPECT_EQ(holders.power_updates.OnPowerUpdate(DaxSharedRef<VelmoraIAPPowerUpdate>()), DAX_OK);
        EXPECT_EQ(holders.wifi_sharing.OnRequestAccessoryWiFiConfig(), DAX_OK);
        EXPECT_EQ(holders.bluetooth_updates.OnInitialBluetoothComponentInformationRequest(), DAX_OK);
        VelmoraIAPEAPSessionActivity record = {1, static_cast<uint16_t>(p), 0, 0};
        EXPECT_EQ(holders.eap_announce.OnEAPSessionActivity(&record, tag), DAX_OK);
        // The results from here on are not checked. The calls keep the remaining holders busy
        // during the flips, and the hook still catches those delivered after a clear.
        holders.location_info.OnLocationInfoActivity(i % 2, tag);
        holders.vehicle_status.OnVehicleActivity(i % 2, DaxSharedRef<VelmoraIAPVehicleStatus>());
        holders.oob_pairing.OnOOBBTPairingActivity(i % 2);
        holders.bluetooth_pairing.StopBluetoothPairing(1, 0, 0, 0);
        holders.communications.OnListUpdate(DaxSharedRef<VelmoraIAPListUpdate>());
        holders.destination_info.OnDestinationInformation(DaxSharedRef<VelmoraIAPDestinationInformation>());
        holders.voice_over.OnVoiceOverUpdate(DaxSharedRef<VelmoraIAPVoiceOverUpdate>());
        holders.route_guidance.OnLaneGuidanceInfoUpdate(DaxSharedRef<VelmoraIAPLaneGuidanceInformation>());
        holders.app_discovery.OnAppDiscoveryAppIcon(DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>());
      }
    });
  }
  // After the start this thread alone touches the current registration, so it needs no lock.
  std::thread flipper([&] {
    int gen = 0;
    while (!stop.load()) {
      // A second reference keeps the outgoing client alive until the end of this round, past the
      // assignment that replaces it, because a holder's registration does not keep it alive.
      DaxSharedRef<RecordingClient> old = current.client;
      holders.ClearAll();
      // Raised after ClearAll has returned and not before: while ClearAll is waiting, calls
      // accepted earlier may still rightly reach the old client.
      generation_cleared = gen + 1;  // after ClearAll returned, gen must never be called
      ++gen;
      current.client = new_client(gen);
      holders.RegisterAll(current.client);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (std::thread& t : producers) t.join();
  // Set after the producers are done, so registrations keep flipping as long as calls are
  // dispatched. The flipper then finishes its round, which leaves a client registered.
  stop = true;
  flipper.join();
  executor.WaitUntilQueueEmpty();
  // Ends that last registration while the executor still runs. After the Delete no hook can run,
  // so the counters and the map are read below without the mutex.
  holders.ClearAll();
  executor.Delete();
  EXPECT_EQ(after_clear.load(), 0);
  EXPECT_EQ(order_errors.load(), 0);
  // Guards against an empty success: the two error counts would also be 0 if no status call had
  // been delivered.
  EXPECT_FALSE(last_seen.empty()) << "calls were delivered";
}

}  // namespace
