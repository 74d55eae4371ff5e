// Lets a test wait for what it queued on one of the runtime's thread pools.
#pragma once

#include <future>
#include <string>

#include "ara/com/types.h"
#include "ara/com/internal/task.h"
#include "ara/com/runtime.h"

namespace telvo_test {

// Returns once the pool of `assignment` has run every task queued before the
// call: the pools the tests use have one worker, so a marker queued behind
// them ends after them.
inline void DrainThreadPool(const std::string& assignment) {
  std::promise<void> done;
  struct Marker : ara::com::internal::Task {
    explicit Marker(std::promise<void>& p) : Task(nullptr), promise(p) {}
    void Run() override { promise.set_value(); }
    std::promise<void>& promise;
  };
  ara::com::Runtime::getInstance()
      .RequestThreadPoolAssignment(assignment, ara::com::InstanceIdentifier::ParseString(""))
      .AddTask(new Marker(done));
  done.get_future().wait();
}

}  // namespace telvo_test
