// Calls run after a delay on one thread that the owner holds: the owner's
// destruction cancels what is still pending and joins the thread, so no call
// outlives the object it calls into, and the library that holds the code can
// be unloaded as soon as the owner is gone.
//
// Calls run in the order of their due time (those due at the same moment in
// the order they were scheduled), one at a time, outside the timer's lock: a
// call may schedule or cancel others.
#ifndef PEER_MEDIA_NEW_VELMORA_PLAYER_DELAYED_CALLS_H_
#define PEER_MEDIA_NEW_VELMORA_PLAYER_DELAYED_CALLS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace peer {
namespace media {

class DelayedCalls {
 public:
  using Ticket = uint64_t;

  DelayedCalls();
  // Stop().
  ~DelayedCalls();

  DelayedCalls(const DelayedCalls&) = delete;
  DelayedCalls& operator=(const DelayedCalls&) = delete;

  // Runs `call` once `delay` has passed, unless cancelled or stopped first.
  // After Stop nothing is scheduled (the answer is 0, never a real ticket).
  Ticket Schedule(std::chrono::milliseconds delay, std::function<void()> call);
  // The call of `ticket` will not run (it may be running now).
  void Cancel(Ticket ticket);
  // Pending calls are dropped and the thread ends; waits for a call under way.
  // From inside a call the thread is left to end on its own right after it.
  void Stop();
  // Calls scheduled and neither run, running nor cancelled.
  size_t pending() const;

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);

  // Shared with the thread, which may outlive the object only in the one
  // case Stop describes.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace media
}  // namespace peer

#endif  // PEER_MEDIA_NEW_VELMORA_PLAYER_DELAYED_CALLS_H_
