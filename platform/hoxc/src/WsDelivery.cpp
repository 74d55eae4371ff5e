#include "WsDelivery.h"

#include "EndingThreads.h"
#include "HoxcLog.h"

#include <Poco/Exception.h>

#include <exception>

namespace ZIB {

WsDelivery::WsDelivery(const std::string& name) : _state(std::make_shared<State>()) {
  _state->name = name;
  _thread = std::thread([state = _state, ended = _ended] {
    loop(state);
    *ended = true;
  });
}

WsDelivery::~WsDelivery() {
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->stop = true;
    _state->tasks.clear();
  }
  _state->wake.notify_all();
  _state->idle.notify_all();
  if (_thread.joinable()) {
    if (_thread.get_id() == std::this_thread::get_id()) {
      // The last owner let go inside a callback: the thread ends by itself
      // when the callback returns (it holds its own share of the state) and
      // is joined before the library's code goes.
      adoptEndingThread(std::move(_thread), _ended);
    } else {
      _thread.join();
    }
  }
}

void WsDelivery::post(std::function<void()> task, std::shared_ptr<WsDeliveryToken> token) {
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    if (_state->stop) return;
    _state->tasks.push_back(Task{std::move(task), std::move(token)});
  }
  _state->wake.notify_one();
}

bool WsDelivery::onDeliveryThread() const { return std::this_thread::get_id() == _thread.get_id(); }

void WsDelivery::waitIdle(const std::shared_ptr<WsDeliveryToken>& token) {
  if (onDeliveryThread()) return;
  std::unique_lock<std::mutex> lock(_state->mutex);
  _state->idle.wait(lock, [&] { return _state->stop || !_state->busy || _state->running != token; });
}

void WsDelivery::cancel(const std::shared_ptr<WsDeliveryToken>& token) {
  std::deque<Task> dropped;
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    for (auto it = _state->tasks.begin(); it != _state->tasks.end();) {
      if (it->token == token) {
        dropped.push_back(std::move(*it));
        it = _state->tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
  dropped.clear();  // without the lock: a callback's destructor may call back into its client
  waitIdle(token);
}

void WsDelivery::loop(std::shared_ptr<State> state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  while (true) {
    state->wake.wait(lock, [&] { return state->stop || !state->tasks.empty(); });
    if (state->stop) return;
    Task task = std::move(state->tasks.front());
    state->tasks.pop_front();
    if (task.token && task.token->cancelled.load()) {
      lock.unlock();
      task = Task();  // as after a run: released without the lock
      lock.lock();
      continue;
    }
    state->running = task.token;
    state->busy = true;
    lock.unlock();
    try {
      task.run();
    } catch (const Poco::Exception& error) {
      HOXC_ERROR("%s: callback failed: %s", state->name.c_str(), error.displayText().c_str());
    } catch (const std::exception& error) {
      HOXC_ERROR("%s: callback failed: %s", state->name.c_str(), error.what());
    } catch (...) {
      HOXC_ERROR("%s: callback failed with an unknown exception", state->name.c_str());
    }
    // The task, and the callback it may hold, go before the lock is taken
    // again: a callback's destructor may call back into its client.
    task = Task();
    lock.lock();
    state->busy = false;
    state->running.reset();
    state->idle.notify_all();
    if (state->stop) return;
  }
}

}  // namespace ZIB
