// A unit of work for the runtime's thread pools.
#pragma once

namespace ara {
namespace com {
namespace internal {

class Task {
 public:
  // `owner` identifies whose task it is, for ThreadPool::RemoveTasks; null
  // for tasks nobody removes.
  explicit Task(const void* owner) : owner_(owner) {}
  virtual ~Task() = default;
  virtual void Run() = 0;
  const void* GetOwner() const { return owner_; }

 private:
  const void* owner_;
};

}  // namespace internal
}  // namespace com
}  // namespace ara
