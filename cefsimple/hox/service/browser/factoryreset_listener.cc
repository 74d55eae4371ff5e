/*
 * Carries out a factory reset as a chain of callbacks that crosses threads. A change of the reset
 * element to factory default starts it on the delivery thread, which posts the cleared cache,
 * deletes the instances and then hands over to a waiting thread. That thread watches the process
 * table, which the pipe reader fills and empties, and goes on to the storage deletion only when
 * the table is empty. Each path ends by running the done callback once, with the result that
 * ResetComplete posts. Separate mutexes guard the URIs, the table and the thread list, and none is
 * held while another is taken.
 */
#include "hox/service/browser/factoryreset_listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <hox/HoxObject.h>

#include "hox/client/browser/engine/engine_client.h"
#include "hox/client/browser/instance/instance_client.h"
#include "hox/client/factoryreset/reset/reset_element_message_handler.h"
#include "hox/client/factoryresetcontroller/resettable/resettable_client.h"
#include "hox/client/hox_log.h"
#include "hox/client/subscription_keeper.h"
#include "hox/service/factoryreset/reset/reset_resource.h"
#include "include/base/cef_bind.h"
#include "include/base/cef_logging.h"
#include "include/cef_parser.h"

namespace hox {

namespace {

const char kFactoryResetListenerName[] = "FactoryResetListener";

// Removes the entries of the open directory `dir_fd` (see RemoveDirectory).
// Entries are reached relative to their directory and never through a
// symbolic link, so a link planted in the storage, or a directory swapped for
// a link while the removal runs, cannot lead outside it. Closes `dir_fd`.
int RemoveEntries(int dir_fd, int depth) {
  // On success the stream owns dir_fd and closedir releases it; on failure the descriptor still
  // belongs to this function and must be closed here.
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return -1;
  }
  // Names first: the directory is changed while it is removed.
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // One failed entry does not end the loop: the rest is still removed and the failure is kept for
  // the return value.
  int failed = 0;
  for (const std::string& name : names) {
    struct stat status;
    // Looks at the entry itself, so a link to a directory shows up as a link and is unlinked below
    // instead of being entered.
    if (fstatat(dirfd(dir), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      failed = 1;
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      // O_NOFOLLOW repeats the check at the moment of opening: if the directory was replaced by a
      // link since fstatat, the open fails and the entry counts as failed.
      const int child =
          openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        failed = 1;
        continue;
      }
      // The depth falls by one per level. Starting with 0, files here go and a sub-directory is
      // emptied at depth -1 and then removed. Starting with 1, files here stay, a sub-directory is
      // emptied at depth 0, and the sub-directory itself stays because 1 - 1 is not negative.
      if (RemoveEntries(child, depth - 1) != 0) failed = 1;
      // Must follow the recursion, since AT_REMOVEDIR removes only an empty directory.
      if (depth - 1 < 0 && unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0) failed = 1;
    } else if (depth < 1) {
      // Files, links, pipes, sockets: a link goes as a link.
      if (unlinkat(dirfd(dir), name.c_str(), 0) != 0) failed = 1;
    }
  }
  closedir(dir);
  return failed;
}

}  // namespace

int RemoveDirectory(const std::string& path, int depth) {
  // The storage path itself may be a link (it is configured); below it no
  // link is followed.
  const int dir_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // RemoveEntries takes over dir_fd, so it is not closed here. The result is -1 when a directory
  // could not be opened or read as a stream at the top, and 1 when some entry failed; callers
  // should test for non-zero.
  int result = dir_fd < 0 ? -1 : RemoveEntries(dir_fd, depth);
  // The rmdir is tried even after a failure, but its own failure does not replace an earlier
  // result.
  if (depth < 0 && rmdir(path.c_str()) != 0 && result == 0) result = -1;
  return result;
}

const char FactoryResetListener::kWebEngineUserStoragePath[] = "/qvn/webengine/user_storage";

FactoryResetListener::FactoryResetListener(const std::string& engine_uri)
    : engine_uri_(engine_uri), is_factory_default_(false), stopping_(false) {
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, kFactoryResetListenerName) << " " << static_cast<const void*>(this);

  // Nothing is subscribed yet. The first subscription is made in OnResettableHasReset, once the
  // URI of the reset element is known.
  reset_client_ = new ResetClient(kBrowserServicePort);
  ResetElementMessageHandler* handler = new ResetElementMessageHandler();
  handler->listener_ = this;
  // The client's own router owns the handler from here on.
  reset_client_->GetMessageHandler()->SetElementMessageHandler(handler);
  keeper_.reset(new SubscriptionKeeper(reset_client_.get(), kFactoryResetListenerName));

  fifo_read_handler_.reset(new fifo::FifoReadHandler());
  fifo_read_handler_->Init(fifo::FifoReadHandler::kDefaultFifoPathForBrowserService);
  // Set before Start, because the reader thread may deliver a message as soon as it runs.
  fifo_read_handler_->on_data_changed_ = [this](const std::string& key,
                                                const std::string& message) {
    HandleFifoData(key, message);
  };
  fifo_read_handler_->Start();
}

FactoryResetListener::~FactoryResetListener() {
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "~FactoryResetListener") << " "
            << static_cast<const void*>(this);
  // First the deliveries: once the client is gone no reset can start, so no
  // waiting thread is added while the others are joined.
  keeper_.reset();
  // Released after the keeper, which was given a plain pointer to this client.
  reset_client_ = nullptr;

  // The list is moved out so that the joins run without wait_mutex_. The waiting threads need that
  // mutex to see stopping_ and to set their finished flag, so joining under it would deadlock.
  std::list<WaitingThread> threads;
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    stopping_ = true;
    threads.swap(waiting_threads_);
  }
  stop_condition_.notify_all();
  for (WaitingThread& waiting : threads) {
    // A thread still in its wait gives up at once, while one already deleting the storage finishes
    // that and posts its result first. The members it uses must stay alive until here.
    if (waiting.thread.joinable()) waiting.thread.join();
  }

  // Stops the reader thread before the table goes.
  fifo_read_handler_.reset();
}

// The checks go from the outside in, since each step relies on the one before: the root must be a
// dictionary before its keys are asked for. For {"data":5} the key exists but GetDictionary gives
// null, so the answer is kIncomplete. The two output strings are written only when kStatus is
// returned.
FactoryResetListener::StatusMessage FactoryResetListener::ParseProcessStatus(
    const std::string& message, std::string* process_id, std::string* status) {
  CefRefPtr<CefValue> root = CefParseJSON(CefString(message), JSON_PARSER_RFC);
  if (!root) return StatusMessage::kNotJson;
  if (root->GetType() != VTYPE_DICTIONARY) return StatusMessage::kNoDictionary;
  CefRefPtr<CefDictionaryValue> dictionary = root->GetDictionary();
  if (!dictionary->HasKey("data")) return StatusMessage::kNoData;
  CefRefPtr<CefDictionaryValue> data = dictionary->GetDictionary("data");
  if (!data || !data->HasKey(fifo::FifoReadHandler::kProcessId) ||
      !data->HasKey(fifo::FifoReadHandler::kProcessStatus)) {
    return StatusMessage::kIncomplete;
  }
  *process_id = data->GetString(fifo::FifoReadHandler::kProcessId).ToString();
  *status = data->GetString(fifo::FifoReadHandler::kProcessStatus).ToString();
  return StatusMessage::kStatus;
}

void FactoryResetListener::HandleFifoData(const std::string& key, const std::string& message) {
  (void)key;
  std::string process_id;
  std::string status;
  switch (ParseProcessStatus(message, &process_id, &status)) {
    case StatusMessage::kNotJson:
      LOG(ERROR) << LogPrefix(kFactoryResetListenerName, "HandleFifoData") << " ROOT ERROR";
      return;
    case StatusMessage::kNoDictionary:
      LOG(ERROR) << LogPrefix(kFactoryResetListenerName, "HandleFifoData") << " GetDictionary missing";
      return;
    case StatusMessage::kNoData:
      LOG(ERROR) << LogPrefix(kFactoryResetListenerName, "HandleFifoData") << " DATA field is missing";
      return;
    // Dropped without a log line; the process table keeps its last state.
    case StatusMessage::kIncomplete:
      return;
    case StatusMessage::kStatus:
      break;
  }
  {
    // The block ends the lock before the callbacks below, which take the same mutex; it is not
    // recursive, so calling them while holding it would deadlock.
    std::lock_guard<std::mutex> lock(table_mutex_);
    process_table_[process_id] = status;
  }
  // Any status other than shutdown counts the process as live, so a reset waits for it.
  if (status == fifo::FifoReadHandler::kProcessStatusShutdown) {
    OnBrowserProcessShutdown(process_id);
  } else {
    OnBrowserProcessActive(process_id);
  }
}

void FactoryResetListener::OnBrowserProcessActive(const std::string& process_id) {
  (void)process_id;
  std::lock_guard<std::mutex> lock(table_mutex_);
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "OnBrowserProcessActive")
            << " Browser process count: " << process_table_.size();
}

// HandleFifoData has already stored the shutdown status under this id, so the first count still
// includes the process. With a single process the log shows 1 and then 0. A shutdown from an id
// not seen before is added and erased again, which leaves the table as it was.
void FactoryResetListener::OnBrowserProcessShutdown(const std::string& process_id) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "OnBrowserProcessShutdown")
            << " Browser process count: " << process_table_.size();
  // Erasing the last entry is what lets WaitAllBrowserPrcessShutdown end early.
  process_table_.erase(process_id);
  std::size_t index = 0;
  for (const auto& entry : process_table_) {
    LOG(INFO) << LogPrefix(kFactoryResetListenerName, "OnBrowserProcessShutdown") << " [" << index++ << "]"
              << entry.first;
  }
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "OnBrowserProcessShutdown")
            << " Browser process count: " << process_table_.size();
}

void FactoryResetListener::OnBeforeDataUpdated(const std::string& uri) {
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "OnBeforeDataUpdated") << " "
            << static_cast<const void*>(this) << " " << uri;
}

void FactoryResetListener::OnAfterDataUpdated(const std::string& uri) {
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "OnAfterDataUpdated") << " "
            << static_cast<const void*>(this) << " " << uri;
}

void FactoryResetListener::OnCategoryChange(const std::string& uri,
                                            const std::string& category) {
  // Locked because ResetComplete reads the category on a waiting thread.
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (category == category_) return;
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "OnCategoryChange") << "[" << uri
            << "] category: " << category;
  category_ = category;
}

void FactoryResetListener::OnLastResetChange(const std::string& uri,
                                             const std::string& last_reset) {
  if (last_reset == last_reset_) return;
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "OnLastResetChange") << "[" << uri
            << "] last_reset: " << last_reset;
  last_reset_ = last_reset;
}

void FactoryResetListener::OnRestrictionReasonChange(const std::string& uri,
                                                     const std::string& reason) {
  if (reason == restriction_reason_) return;
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "OnRestrictionReasonChange") << "[" << uri
            << "] restriction_reason: " << reason;
  restriction_reason_ = reason;
}

// Acts on changes, not on values. The stored flag starts as false, so a first report of true
// starts a reset, a repeated true does nothing, and a report of false only rearms it for the next
// true.
void FactoryResetListener::OnIsFactoryDefaultChange(const std::string& uri,
                                                    bool is_factory_default) {
  if (is_factory_default == is_factory_default_) return;
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "OnIsFactoryDefaultChange") << "[" << uri
            << "] is_factory_default: " << (is_factory_default ? 1 : 0);
  if (is_factory_default) {
    // Unretained is enough because the destructor joins the waiting threads that run this callback
    // before the listener goes. The call returns once the wait has been handed to its thread, so
    // the delivery thread is not held for the shutdown timeout.
    DoFactoryReset(base::Bind(&FactoryResetListener::ResetComplete, base::Unretained(this)));
  }
  is_factory_default_ = is_factory_default;
}

void FactoryResetListener::OnResettableHasReset(const std::string& resettable_uri,
                                                const std::string& reset_uri) {
  // The old URI has to be read before it is overwritten, in the same hold of the lock. The lock is
  // then released so that the subscription request does not block readers of the state.
  std::string previous_reset;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    previous_reset = reset_uri_;
    resettable_uri_ = resettable_uri;
    reset_uri_ = reset_uri;
  }
  // A restarted controller offers the browser's resettable anew for the
  // same reset element: one subscription to it is enough.
  if (previous_reset == reset_uri && keeper_->IsSubscribed(reset_uri)) {
    LOG(INFO) << LogPrefix(kFactoryResetListenerName, "OnResettableHasReset") << " reset " << reset_uri
              << " already followed";
    return;
  }
  const bool subscribed = reset_client_->Subscribe(reset_uri);
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "OnResettableHasReset") << " subscribe to reset "
            << reset_uri << (subscribed ? " successed" : " failed");
  // Followed from now on, also across a failed try or a lost connection.
  keeper_->Keep(reset_uri, subscribed);
}

void FactoryResetListener::OnResettableResetDeleted(const std::string& resettable_uri,
                                                    const std::string& reset_uri) {
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "OnResettableResetDeleted") << " " << resettable_uri
            << " with " << reset_uri;
  {
    // The controller reports the new resettable before the old one's
    // deletion: the reset element stays followed for the new one.
    std::lock_guard<std::mutex> lock(state_mutex_);
    // For example, a controller that replaces resettable A by B for one reset element reports B
    // first, which stores B. The deletion of A then does not match the stored B, and the
    // subscription stays.
    if (resettable_uri != resettable_uri_) {
      LOG(INFO) << LogPrefix(kFactoryResetListenerName, "OnResettableResetDeleted") << " "
                << resettable_uri_ << " now stands for the reset; still followed";
      return;
    }
  }
  // The keeper forgets the element first, so that it does not renew the subscription that the next
  // line ends.
  keeper_->Forget(reset_uri);
  reset_client_->Unsubscribe(reset_uri);
}

// The steps after the deletion of the instances are passed along as callbacks: next runs when the
// process table is empty and receives done, while a failure before that runs done directly with
// false.
void FactoryResetListener::DoFactoryReset(DoneCallback done) {
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "DoFactoryReset");
  DoDeleteCache();
  NextCallback next = base::Bind(&FactoryResetListener::DoDeleteUserData, base::Unretained(this));
  DoCloseBrowsers(next, done);
}

void FactoryResetListener::DoDeleteCache() {
  // This replaces the element's cacheUsed value, which EngineResource::CreateElement starts at
  // 2147483647.
  const int kCacheCleared = 0;
  EngineClient engine_client(kBrowserServicePort);
  engine_client.PostProperty(engine_uri_, EngineClient::kCacheUsed, kCacheCleared);
}

void FactoryResetListener::DoCloseBrowsers(NextCallback next, DoneCallback done) {
  InstanceClient instance_client(kBrowserServicePort);
  Poco::JSON::Array::Ptr instances = instance_client.SendHttpRequestAndGetDataJsonArray(
      std::string(InstanceClient::kResourceUri) + "/");
  // Without the list of instances the reset ends here: no waiting thread is started and the user
  // storage is left untouched. An empty list is no failure and still goes through the wait, since
  // the table may hold processes that have yet to report.
  if (instances.isNull()) {
    done.Run(false);
    LOG(ERROR) << LogPrefix(kFactoryResetListenerName, "DoCloseBrowsers") << " Failed to get "
               << InstanceClient::kResourceUri;
    return;
  }
  for (std::size_t i = 0; i < instances->size(); ++i) {
    Poco::JSON::Object::Ptr instance = instances->getObject(i);
    if (instance.isNull() || !instance->has(ZIB::HoxObject::KEY_URI)) continue;
    std::string uri;
    // The conversion throws when the value cannot be turned into text; caught per entry, so that
    // the remaining instances are still deleted.
    try {
      uri = instance->get(ZIB::HoxObject::KEY_URI).convert<std::string>();
    } catch (const Poco::Exception& e) {
      LOG(ERROR) << LogPrefix(kFactoryResetListenerName, "DoCloseBrowsers") << " " << e.displayText();
      continue;
    }
    LOG(INFO) << LogPrefix(kFactoryResetListenerName, "DoCloseBrowsers") << " Delete: " << uri;
    // Each browser process reports "shutdown" on the status pipe once its
    // instance is gone; the wait below counts on that.
    instance_client.Delete(uri);
  }
  StartWaitingThread(next, done);
}

void FactoryResetListener::StartWaitingThread(NextCallback next, DoneCallback done) {
  {
    // Held from the check of stopping_ until the thread is in the list. The destructor sets the
    // flag and takes the list under the same mutex, so it either finds the new thread there or
    // prevents its start.
    std::lock_guard<std::mutex> lock(wait_mutex_);
    if (!stopping_) {
      for (auto it = waiting_threads_.begin(); it != waiting_threads_.end();) {
        // Joining under wait_mutex_ cannot deadlock here: the flag is set as the thread's last
        // step while it holds this mutex, so once it reads true the thread needs the mutex no
        // more.
        if (*it->finished) {
          it->thread.join();
          it = waiting_threads_.erase(it);
        } else {
          ++it;
        }
      }
      // Shared by the list entry and the lambda, so the thread can set its flag wherever the entry
      // has been moved, for example into the destructor's local list.
      std::shared_ptr<bool> finished = std::make_shared<bool>(false);
      // Joined by the destructor (or by a later reset once finished), so the
      // wait never outlives the listener it works on.
      waiting_threads_.push_back(WaitingThread{
          std::thread([this, next, done, finished]() {
            WaitAllBrowserPrcessShutdown(kShutdownTimeoutMillis, next, done);
            std::lock_guard<std::mutex> finished_lock(wait_mutex_);
            *finished = true;
          }),
          finished});
      LOG(INFO) << LogPrefix(kFactoryResetListenerName, "DoCloseBrowsers")
                << " Wait AllBrowserPrcessShutdown detached... ";
      return;
    }
  }
  // The listener is going: the reset cannot complete.
  done.Run(false);
}

bool FactoryResetListener::ProcessTableEmpty() const {
  std::lock_guard<std::mutex> lock(table_mutex_);
  return process_table_.empty();
}

// The limit is counted in polls: 20000 ms / 10 ms gives 2000. The loop pauses before its first
// look at the table, so even an empty table costs one pause, and a timeout below 10 ms gives 0
// polls but still one round.
void FactoryResetListener::WaitAllBrowserPrcessShutdown(unsigned long timeout_ms,
                                                        NextCallback next, DoneCallback done) {
  const unsigned long polls = timeout_ms / kPollMillis;
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "WaitAllBrowserPrcessShutdown")
            << " Wait AllBrowserPrcessShutdown IN " << polls;
  unsigned long count = 0;
  bool stopped = false;
  do {
    // Released at the end of each round, before ProcessTableEmpty takes table_mutex_. The wait
    // itself gives it up too, so the destructor can set stopping_ meanwhile.
    std::unique_lock<std::mutex> lock(wait_mutex_);
    // Returns the value of stopping_: false after a full pause, true as soon as the destructor has
    // set it and notified.
    stopped = stop_condition_.wait_for(lock, std::chrono::milliseconds(kPollMillis),
                                       [this]() { return stopping_; });
    ++count;
  } while (!stopped && !ProcessTableEmpty() && count < polls);

  std::size_t remaining = 0;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    // The table is read once more, and this count decides. A process that became active after the
    // loop's last look therefore still stops the deletion.
    remaining = process_table_.size();
  }
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "WaitAllBrowserPrcessShutdown")
            << " Wait AllBrowserPrcessShutdown OUT ... " << count << ": " << remaining;
  // Tested before the count, so a listener that is going reports failure even if the table has
  // just become empty, and does not begin the storage deletion.
  if (stopped) {
    LOG(ERROR) << LogPrefix(kFactoryResetListenerName, "WaitAllBrowserPrcessShutdown")
               << " service shutting down, reset not completed";
    done.Run(false);
    return;
  }
  // The storage is not touched while processes remain that may still use it. Clearing the table
  // keeps entries that never reported a shutdown from making the next reset time out as well.
  if (remaining != 0) {
    done.Run(false);
    // Processes that report later start from an empty table.
    std::lock_guard<std::mutex> lock(table_mutex_);
    process_table_.clear();
    return;
  }
  // Runs on this waiting thread, as do the done callback and the post of the result.
  next.Run(done);
}

void FactoryResetListener::DoDeleteUserData(DoneCallback done) {
  std::string path = kWebEngineUserStoragePath;
  // A variable that is set but empty also replaces the default; the open then fails on the empty
  // path and the reset reports failure.
  if (const char* configured = std::getenv("WEBENGINE_USER_STORAGE_PATH")) path = configured;
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "DoDeleteUserData") << " user_storage_path:" << path;
  // Depth 0 empties the storage but keeps its directory. Both failure codes, -1 and 1, become
  // false.
  done.Run(RemoveDirectory(path, 0) == 0);
}

// Runs on the waiting thread, or on the thread that started the reset when it fails before the
// wait. The URI and the category are copied under the lock and posted after it is released, so a
// slow request does not block the callbacks that update them.
void FactoryResetListener::ResetComplete(bool ok) {
  std::string resettable_uri;
  std::string category;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    resettable_uri = resettable_uri_;
    category = category_;
  }
  const std::string& state = ok ? ResettableClient::kStateOk : ResettableClient::kStateFailed;
  ResettableClient resettable_client(kControllerPort);
  LOG(INFO) << LogPrefix(kFactoryResetListenerName, "ResetComplete") << " Post " << ResettableClient::kState
            << " " << state << " to " << resettable_uri;
  HoxClient::PropertyMap properties;
  properties[ZIB::HoxObject::KEY_NAME] = ResetResource::kBrowserResetName;
  properties[ResettableClient::kCategory] = category;
  // Posted together with the state and taken from the same result, so the two agree: true goes
  // with the ok state, false with the failed one.
  properties[ResettableClient::kIsFactoryDefault] = ok;
  properties[ResettableClient::kState] = state;
  resettable_client.PostProperties(resettable_uri, properties);
}

// Returned by value, like the two URIs below: the copy is made before the lock is released,
// whereas a reference would be read while other threads write.
std::map<std::string, std::string> FactoryResetListener::ProcessTable() const {
  std::lock_guard<std::mutex> lock(table_mutex_);
  return process_table_;
}

std::string FactoryResetListener::resettable_uri() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return resettable_uri_;
}

std::string FactoryResetListener::reset_uri() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return reset_uri_;
}

}  // namespace hox
