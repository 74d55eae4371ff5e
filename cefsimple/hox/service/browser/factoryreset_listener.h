// The browser's share of a head-unit factory reset: keeps the table of live
// browser processes from the status pipe "/tmp/fifo_io_bs", follows the
// browser's reset element "browser_reset", and when its isFactoryDefault
// turns true clears the engine cache, deletes every browser instance, waits
// for every browser process to report its shutdown, empties the web engine's
// user storage and reports "ok" or "failed" to the browser's resettable at
// the factory-reset controller.

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_FACTORYRESET_LISTENER_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_FACTORYRESET_LISTENER_H_

#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hox/client/factoryreset/reset/reset_client.h"
#include "hox/client/factoryreset/reset/reset_element_listener.h"
#include "hox/fifo_read_handler.h"
#include "hox/service/browser/resettable_delegate.h"
#include "include/base/cef_callback.h"

namespace hox {

class SubscriptionKeeper;

// Removes what lies below `path`: with depth 0 every entry below it,
// sub-directories included, while the directory itself stays; with a
// negative depth the directory goes too; with a positive depth only
// directories are descended into and other entries stay. Symbolic links are
// never followed below `path`: a link is removed as a link and what it
// points to is left alone. 0 on success, non-zero when the directory cannot
// be opened or an entry cannot be removed (the others are still tried).
int RemoveDirectory(const std::string& path, int depth);

// Threads: the pipe reader's thread runs HandleFifoData and the process
// callbacks; the reset client's delivery thread runs the reset-element
// callbacks and, from OnIsFactoryDefaultChange, the first steps of a reset;
// the controller registration's delivery thread runs the delegate calls;
// one waiting thread per reset, owned by the listener, runs the wait, the
// storage deletion and the result.
class FactoryResetListener : public ResetElementListener, public ResettableDelegate {
 public:
  // Default location of the web engine's user storage;
  // "WEBENGINE_USER_STORAGE_PATH" replaces it.
  static const char kWebEngineUserStoragePath[];  // "/qvn/webengine/user_storage"
  // Port of the browser service ("BROWSER_SERVICE_PORT" overrides it) and
  // of the factory-reset controller ("FACTORYRESETCONTROLLER_SERVICE_PORT").
  static constexpr unsigned short kBrowserServicePort = 49585;
  static constexpr unsigned short kControllerPort = 49602;
  // Longest wait for the browser processes to report their shutdown, and
  // the pause between two looks at the process table.
  static constexpr unsigned long kShutdownTimeoutMillis = 20000;
  static constexpr int kPollMillis = 10;

  // Run with true when the reset succeeded.
  typedef base::Callback<void(bool)> DoneCallback;
  // The step that follows the wait; takes the done callback.
  typedef base::Callback<void(DoneCallback)> NextCallback;

  // `engine_uri` is the URI of the engine element "webApps_engine". Creates
  // the status pipe and starts reading it.
  explicit FactoryResetListener(const std::string& engine_uri);
  // Ends the reset client's deliveries (no reset can start any more), ends
  // and joins every waiting thread (an unfinished reset reports "failed"),
  // then stops the pipe reader.
  ~FactoryResetListener() override;

  // What ParseProcessStatus made of a status message.
  enum class StatusMessage {
    kStatus,         // process id and status read
    kNotJson,        // no JSON value
    kNoDictionary,   // JSON, but no object
    kNoData,         // an object without "data"
    kIncomplete,     // "data" no object, or without "processId"/"processStatus"
  };

  // Reads one status message {"data":{"processId":...,"processStatus":...}};
  // a value of another JSON type reads as the empty text. Any thread.
  static StatusMessage ParseProcessStatus(const std::string& message, std::string* process_id,
                                          std::string* status);

  // Pipe reader callback: one framed status message; updates the process
  // table. `key` is unused.
  void HandleFifoData(const std::string& key, const std::string& message);
  void OnBrowserProcessActive(const std::string& process_id);
  void OnBrowserProcessShutdown(const std::string& process_id);

  // The reset sequence; see the class comment for the threads.
  void DoFactoryReset(DoneCallback done);
  void DoDeleteCache();
  void DoCloseBrowsers(NextCallback next, DoneCallback done);
  void WaitAllBrowserPrcessShutdown(unsigned long timeout_ms, NextCallback next,
                                    DoneCallback done);
  void DoDeleteUserData(DoneCallback done);
  void ResetComplete(bool ok);

  // ResetElementListener.
  void OnAfterDataUpdated(const std::string& uri) override;
  void OnBeforeDataUpdated(const std::string& uri) override;
  void OnCategoryChange(const std::string& uri, const std::string& category) override;
  void OnIsFactoryDefaultChange(const std::string& uri, bool is_factory_default) override;
  void OnLastResetChange(const std::string& uri, const std::string& last_reset) override;
  void OnRestrictionReasonChange(const std::string& uri, const std::string& reason) override;

  // ResettableDelegate.
  void OnResettableHasReset(const std::string& resettable_uri,
                            const std::string& reset_uri) override;
  void OnResettableResetDeleted(const std::string& resettable_uri,
                                const std::string& reset_uri) override;

  // A copy of the process table (process id to last status). Any thread.
  std::map<std::string, std::string> ProcessTable() const;
  // The stored resettable and reset URIs. Any thread.
  std::string resettable_uri() const;
  std::string reset_uri() const;

 private:
  struct WaitingThread {
    std::thread thread;
    std::shared_ptr<bool> finished;  // guarded by wait_mutex_
  };

  // Starts the wait of one reset on a thread of its own. Joins the waiting
  // threads that have finished.
  void StartWaitingThread(NextCallback next, DoneCallback done);
  bool ProcessTableEmpty() const;

  const std::string engine_uri_;
  CefRefPtr<ResetClient> reset_client_;
  // Keeps the reset element subscribed across failed tries and lost
  // connections.
  std::unique_ptr<SubscriptionKeeper> keeper_;

  // Guards resettable_uri_, reset_uri_ and category_: written on the
  // delivery threads, read on the waiting threads.
  mutable std::mutex state_mutex_;
  std::string resettable_uri_;
  std::string reset_uri_;
  std::string category_;

  // Touched only on the reset client's delivery thread.
  bool is_factory_default_;
  std::string last_reset_;
  std::string restriction_reason_;

  // Guards process_table_: written by the pipe reader, read and emptied by
  // the waiting threads.
  mutable std::mutex table_mutex_;
  std::map<std::string, std::string> process_table_;

  // Guards waiting_threads_ and stopping_; stop_condition_ wakes the waits
  // when the listener goes.
  std::mutex wait_mutex_;
  std::condition_variable stop_condition_;
  bool stopping_;
  std::list<WaitingThread> waiting_threads_;

  std::unique_ptr<fifo::FifoReadHandler> fifo_read_handler_;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_FACTORYRESET_LISTENER_H_
