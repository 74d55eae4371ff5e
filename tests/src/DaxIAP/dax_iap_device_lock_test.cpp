// The device lock's conversions and guards, with real threads.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "DaxSharedMonitor.h"
#include "eventually.h"

namespace {

using dax_iap_test::Eventually;

// The kernel's thread id, the form in which the lock reports its owners; 0 from the lock means no
// owner.
int32_t Tid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

// The lock, probed from inside.
class ProbeLock : public UpgradableLock {
 public:
  // Reads the count under the lock's internal mutex, so the value is never caught halfway through
  // another thread's change. The mutex is held for the read alone and does not count as a hold on
  // the lock.
  uint32_t Readers() {
    pthread_mutex_lock(&m_mutex);
    uint32_t v = m_shared_count;
    pthread_mutex_unlock(&m_mutex);
    return v;
  }
  bool Upgrading() {
    pthread_mutex_lock(&m_mutex);
    bool v = m_upgrading != 0;
    pthread_mutex_unlock(&m_mutex);
    return v;
  }
};

TEST(UpgradableLockTest, OfTwoSimultaneousTryUpgradesExactlyOneWins) {
  // The outcome depends on timing, so the race is repeated with a new lock each round.
  for (int round = 0; round < 200; ++round) {
    ProbeLock lock;
    ASSERT_EQ(lock.Create(), DAX_OK);
    std::atomic<int> ready{0};
    std::atomic<int> won{0};
    std::atomic<int> kept_shared{0};
    auto contender = [&] {
      UpgradableLock::SharedGuard shared(&lock);
      ++ready;
      // Spins until both threads hold the lock shared; otherwise one could finish before the other
      // had begun and there would be no contest.
      while (ready.load() < 2) {}
      UpgradableLock::UpgradeGuard upgrade = lock.TryUnlockSharedAndLockUpgrade(&shared);
      EXPECT_NE(upgrade.Owns(), shared.Owns()) << "the hold moves or stays, never both";
      if (upgrade.Owns()) {
        ++won;
        EXPECT_EQ(lock.UpgradeOwner(), Tid());
      }
      if (shared.Owns()) ++kept_shared;
      // Both wait here so that neither releases before the other tried.
      ++ready;
      // The counter goes from 2 to 4 as both finish trying. If the winner left earlier, the loser
      // could still succeed and won would reach 2.
      while (ready.load() < 4) {}
    };
    std::thread a(contender), b(contender);
    a.join();
    b.join();
    ASSERT_EQ(won.load(), 1) << "round " << round;
    ASSERT_EQ(kept_shared.load(), 1) << "round " << round;
    EXPECT_EQ(lock.Readers(), 0u);
    EXPECT_EQ(lock.UpgradeOwner(), 0);
  }
}

TEST(UpgradableLockTest, UpgradeToSharedLetsAWaitingUpgraderInWhileTheFirstStillReads) {
  ProbeLock lock;
  ASSERT_EQ(lock.Create(), DAX_OK);
  UpgradableLock::UpgradeGuard first(&lock);
  std::atomic<bool> second_in{false};
  std::thread second([&] {
    UpgradableLock::UpgradeGuard upgrade(&lock);
    second_in = true;
    EXPECT_EQ(lock.UpgradeOwner(), Tid());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second_in.load()) << "one upgrader at a time";
  // Taken and released at once to get a guard that is tied to the lock but owns nothing, ready for
  // ToShared to fill.
  UpgradableLock::SharedGuard reading(&lock);
  reading.Release();
  first.ToShared(&reading);
  EXPECT_TRUE(reading.Owns());
  EXPECT_FALSE(first.Owns());
  // The second thread gets in although this one still reads: the upgradable hold excludes other
  // upgraders, not readers.
  ASSERT_TRUE(Eventually([&] { return second_in.load(); }));
  second.join();
  EXPECT_EQ(lock.Readers(), 1u) << "the first thread still reads";
}

TEST(UpgradableLockTest, ExclusiveGuardWaitsForReadersAndGoesBackToUpgrade) {
  ProbeLock lock;
  ASSERT_EQ(lock.Create(), DAX_OK);
  std::atomic<int> phase{0};
  std::thread reader([&] {
    UpgradableLock::SharedGuard shared(&lock);
    phase = 1;
    // Keeps reading until the main thread has the upgradable hold, then 20 ms more, so that the
    // exclusive request meets an active reader.
    while (phase.load() < 2) {}
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  ASSERT_TRUE(Eventually([&] { return phase.load() == 1; }));
  {
    UpgradableLock::UpgradeGuard upgrade(&lock);
    phase = 2;
    {
      // Takes the hold over from upgrade, waits for the readers to leave, and hands the hold back
      // when its scope ends.
      UpgradableLock::UpgradeToExclusiveGuard exclusive(&upgrade);
      EXPECT_TRUE(exclusive.Owns());
      EXPECT_FALSE(upgrade.Owns());
      EXPECT_EQ(lock.ExclusiveOwner(), Tid());
      EXPECT_EQ(lock.Readers(), 0u) << "the reader has left";
    }
    EXPECT_TRUE(upgrade.Owns()) << "back to the upgradable hold";
    EXPECT_EQ(lock.ExclusiveOwner(), 0);
    EXPECT_EQ(lock.UpgradeOwner(), Tid());
    // A new reader may enter next to the upgrader.
    std::thread late([&] { UpgradableLock::SharedGuard shared(&lock); });
    // The join would hang if the lock still kept readers out after the step down from exclusive.
    late.join();
  }
  reader.join();
  EXPECT_FALSE(lock.Upgrading());
  // Succeeds when no hold of any kind is left over, and so needs the Unlock that follows.
  EXPECT_TRUE(lock.TryLock());
  lock.Unlock();
  EXPECT_EQ(lock.LastFailure(), DAX_OK);
}

TEST(UpgradableLockTest, TryUpgradeFailsWhileAnotherUpgradesOrAWriterWaits) {
  ProbeLock lock;
  ASSERT_EQ(lock.Create(), DAX_OK);
  // Another thread holds the upgradable lock (the disconnect in progress).
  std::atomic<int> phase{0};
  std::thread disconnect([&] {
    UpgradableLock::UpgradeGuard upgrade(&lock);
    phase = 1;
    while (phase.load() < 2) {}
    UpgradableLock::UpgradeToExclusiveGuard exclusive(&upgrade);  // waits for the connection's read
    phase = 3;
  });
  ASSERT_TRUE(Eventually([&] { return phase.load() == 1; }));
  {
    UpgradableLock::SharedGuard shared(&lock);
    // Trying instead of waiting matters here: the other thread is about to wait for this reader to
    // leave, so waiting for its upgradable hold while still reading would block both for good.
    UpgradableLock::UpgradeGuard upgrade = lock.TryUnlockSharedAndLockUpgrade(&shared);
    EXPECT_FALSE(upgrade.Owns());
    EXPECT_TRUE(shared.Owns());
    // A guard that owns nothing converts to nothing.
    UpgradableLock::UpgradeToExclusiveGuard nothing(&upgrade);
    EXPECT_FALSE(nothing.Owns());
    // Set while the shared hold is still in place. The other thread then asks for exclusive and
    // can reach phase 3 after this block ends, which is why the join stands outside it.
    phase = 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(phase.load(), 2) << "the exclusive hold waits for this reader";
  }
  disconnect.join();
  EXPECT_EQ(phase.load(), 3);
  EXPECT_EQ(lock.Readers(), 0u);
}

}  // namespace
