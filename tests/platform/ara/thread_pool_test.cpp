// The runtime's thread pools: tasks run once in order, a throwing task is
// dropped and the worker goes on, and RemoveTasks waits for a running task
// of its owner so that the owner may go right after.
#include "ara/com/internal/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ara/log/logging.h"

namespace {

using ara::com::internal::Task;
using ara::com::internal::ThreadPool;

class FunctionTask : public Task {
 public:
  FunctionTask(const void* owner, std::function<void()> run) : Task(owner), run_(std::move(run)) {}
  void Run() override { run_(); }

 private:
  std::function<void()> run_;
};

TEST(ThreadPoolTest, ThrowingTaskIsDroppedAndTheWorkerGoesOn) {
  std::mutex mutex;
  std::vector<std::string> errors;
  ara::log::SetCaptureHook([&](const std::string&, ara::log::LogLevel level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (level == ara::log::LogLevel::kError) errors.push_back(text);
  });
  {
    ThreadPool pool("Proxy", 1);
    std::atomic<int> ran{0};
    pool.AddTask(new FunctionTask(nullptr, [] { throw std::runtime_error("boom"); }));
    pool.AddTask(new FunctionTask(nullptr, [] { throw 42; }));
    std::promise<void> done;
    pool.AddTask(new FunctionTask(nullptr, [&] {
      ++ran;
      done.set_value();
    }));
    done.get_future().wait();
    EXPECT_EQ(1, ran.load());
  }
  ara::log::SetCaptureHook(nullptr);
  ASSERT_EQ(2u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].find("threw: boom. Task dropped."));
  EXPECT_NE(std::string::npos, errors[1].find("unknown exception"));
}

TEST(ThreadPoolTest, RemoveTasksDropsQueuedAndWaitsForRunning) {
  ThreadPool pool("", 1);
  int owner_a = 0;
  int owner_b = 0;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_finished{false};
  std::atomic<int> later_a{0};
  std::atomic<int> ran_b{0};
  pool.AddTask(new FunctionTask(&owner_a, [&] {
    started.set_value();
    released.wait();
    first_finished = true;
  }));
  pool.AddTask(new FunctionTask(&owner_a, [&] { ++later_a; }));
  pool.AddTask(new FunctionTask(&owner_b, [&] { ++ran_b; }));
  started.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
  });
  pool.RemoveTasks(&owner_a);
  // Returned only after the running task of owner_a did.
  EXPECT_TRUE(first_finished.load());
  releaser.join();
  std::promise<void> drained;
  pool.AddTask(new FunctionTask(nullptr, [&] { drained.set_value(); }));
  drained.get_future().wait();
  EXPECT_EQ(0, later_a.load());
  EXPECT_EQ(1, ran_b.load());
}

TEST(ThreadPoolTest, RemoveTasksFromTheOwnersOwnTaskDoesNotWaitForItself) {
  ThreadPool pool("", 2);
  int owner = 0;
  std::promise<void> done;
  pool.AddTask(new FunctionTask(&owner, [&] {
    pool.RemoveTasks(&owner);
    done.set_value();
  }));
  EXPECT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(10)));
}

TEST(ThreadPoolTest, NoTaskOfAnOwnerRunsOnceItsRemoveTasksHasReturned) {
  // Several owners, each queuing tasks from its own thread and going away
  // (RemoveTasks, then its state destroyed) while the workers run the
  // others' tasks; a task that ran on a gone owner would find it dead.
  ThreadPool pool("", 3);
  struct Owner {
    std::atomic<bool> alive{true};
    std::atomic<int> ran{0};
  };
  std::atomic<int> ran_on_gone{0};
  std::vector<std::thread> owners;
  for (int t = 0; t < 4; ++t) {
    owners.emplace_back([&] {
      for (int life = 0; life < 200; ++life) {
        auto owner = std::make_unique<Owner>();
        Owner* self = owner.get();
        for (int i = 0; i < 5; ++i) {
          pool.AddTask(new FunctionTask(self, [self, &ran_on_gone] {
            if (!self->alive.load()) ++ran_on_gone;
            ++self->ran;
          }));
        }
        pool.RemoveTasks(self);
        self->alive = false;
        owner.reset();
      }
    });
  }
  for (std::thread& owner : owners) owner.join();
  EXPECT_EQ(0, ran_on_gone.load());
}

}  // namespace
