/*
 * Brings up the vehicle-data runtime in the background and holds one GNSS subscription shared by
 * several requesters. The first getInstance call spawns a thread running initSomeIpClient, which
 * waits for the daemon, initialises the runtime, creates the activity and then raises mIsReady.
 * Until then startFindService returns false and its caller has to try again. Requesters are bits
 * in a mask: the first successful start subscribes, and removing the last bit unsubscribes. The
 * time subscriber is started and stopped along with the subscription. m_mutex serialises starts,
 * stops and the creation of the activity.
 */
#include "MLSomeIPServiceClient.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include <shm/fs_root.h>

#include "MLLog.h"
#include "MLSomeIPServiceCallback.h"
#include "MLTimeServiceSubscribe.h"
#include "MlUtils.h"
#include "ara/com/exceptions.h"
#include "ara/com/runtime.h"
#include "ara/log/logging.h"
#include "drn/services/gnss/gnss_proxy.h"

MLSomeIPServiceClient* MLSomeIPServiceClient::m_pInstance = nullptr;
ITELVOSomeipServiceCB* MLSomeIPServiceClient::m_pCb = nullptr;

MLSomeIPServiceClient* MLSomeIPServiceClient::getInstance() {
  if (m_pInstance != nullptr) return m_pInstance;
  ML_LOG(ML_LOG_NORMAL, "[ML#][SomeIPServiceClient] %s\n", __func__);
  MLSomeIPServiceCallback* callback = MLSomeIPServiceCallback::getInstance();
  m_pInstance = new MLSomeIPServiceClient(callback);
  m_pCb = callback;
  if (m_pInstance != nullptr && m_pCb != nullptr) {
    try {
      // Detached so that the caller does not sit through the daemon checks. If the thread cannot
      // be created, the client still exists but mIsReady stays false, so startFindService keeps
      // returning false.
      std::thread(&MLSomeIPServiceClient::initSomeIpClient, m_pInstance).detach();
    } catch (const std::system_error& error) {
      ML_LOG(ML_LOG_ERROR, "[ML#][SomeIPServiceClient] Fail to create initSomeIpClient thread !! - %s\n",
             error.what());
    }
  } else {
    ML_LOG(ML_LOG_ERROR, "[ML#][SomeIPServiceClient] %s - m_pInstance or m_pCb are NULL\n", __func__);
  }
  return m_pInstance;
}

void MLSomeIPServiceClient::Destroy() {
  delete m_pInstance;
  m_pInstance = nullptr;
  m_pCb = nullptr;  // the callback singleton itself is never deleted
}

MLSomeIPServiceClient::MLSomeIPServiceClient(MLSomeIPServiceCallback* callback, MLTimeServiceSubscribe* timeSource,
                                             std::string daemonName)
    : mCallback(callback), mTimeSource(timeSource), mDaemonName(std::move(daemonName)) {}

MLSomeIPServiceClient::~MLSomeIPServiceClient() {
  // Lets a start or stop under way finish before the activity is released.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (activity && mIsStarted) activity->unSubscribe();
  activity.reset();
}

bool MLSomeIPServiceClient::isDeamonRunning(const char* processName) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][SomeIPServiceClient] %s - processName: %s\n", __func__, processName);
  char command[100];
  // The 13 characters before the name leave room for 86 of its own in the buffer; a longer name is
  // cut.
  std::snprintf(command, sizeof command, "ps -e | grep %s", processName);
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) return false;
  char line[1024];
  bool running = false;
  if (std::fgets(line, sizeof line, pipe) == nullptr) {
    ML_LOG(ML_LOG_ERROR, "[ML#][SomeIPServiceClient] %s - error fgets\n", __func__);
  } else {
    running = std::strstr(line, processName) != nullptr;
  }
  // Read to the end so that ps and grep never block on a full pipe.
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
  }
  pclose(pipe);
  ML_LOG(ML_LOG_NORMAL, "[ML#][SomeIPServiceClient] %s - %s is running? %d\n", __func__, processName, running);
  return running;
}

void* MLSomeIPServiceClient::initSomeIpClient(void* client) {
  auto* self = static_cast<MLSomeIPServiceClient*>(client);
  bool daemon = false;
  // At worst 20 checks with a 500 ms pause after each, the last included: about 10 s of waiting at
  // time scale 1 before the thread gives up and leaves the client not ready.
  for (int check = 0; check < kDaemonChecks; ++check) {
    if (self->isDeamonRunning(self->mDaemonName.c_str())) {
      daemon = true;
      break;
    }
    ML_LOG(ML_LOG_ERROR, "[ML#][SomeIPServiceClient] %s - %s is not ready\n", __func__, self->mDaemonName.c_str());
    self->mIsReady = false;
    MlUtils::sleepMs(kDaemonCheckPauseMs);
  }
  if (daemon) {
    // An unreadable application file raises std::runtime_error: caught like
    // the runtime's system errors, or it would end the process from this
    // thread.
    try {
      ara::com::Runtime::getInstance().Initialize(shm::fs_path(kApplicationFile));
      {
        // Held only for the creation and not during Initialize, so a startFindService call in the
        // meantime returns false at once instead of waiting for the runtime.
        std::lock_guard<std::mutex> lock(self->m_mutex);
        if (!self->activity) self->activity = std::make_shared<GnssProxyActivity>(self->mCallback);
      }
      // Set only once the activity exists, so a startFindService that sees the flag also finds the
      // activity. An exception from InitLogging below takes the flag back.
      self->mIsReady = true;
      ara::log::InitLogging("MirrorLink", "TELVO-SOME/IP Client", ara::log::LogLevel::kDebug,
                            ara::log::LogMode::kConsole);
    } catch (const std::exception& error) {
      self->mIsReady = false;
      ML_LOG(ML_LOG_ERROR, "[ML#][SomeIPServiceClient] %s - Exception = %s\n", __func__, error.what());
    }
  }
  ML_LOG(ML_LOG_NORMAL, "[ML#][SomeIPServiceClient] %s - mIsReady : %d\n", __func__, self->mIsReady.load());
  return nullptr;
}

bool MLSomeIPServiceClient::startFindService(unsigned char requester) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // With GPS (1) subscribed, location (2) makes the mask 3 and the next line returns true without
  // a second subscription.
  requesters |= requester;
  if (mIsStarted) return true;
  if (!mIsReady) {
    ML_LOG(ML_LOG_ERROR, "[ML#][SomeIPServiceClient] %s - mIsSomeIPReady is NOT ready\n", __func__);
  } else {
    ML_LOG(ML_LOG_NORMAL, "[ML#][SomeIPServiceClient] %s\n", __func__);
    if (activity) {
      try {
        using drn::services::gnss::proxy::GNSSProxy;
        ara::com::ServiceHandleContainer handles = ara::com::Runtime::getInstance().GetBindingPool().FindService(
            GNSSProxy::kServiceIdentifier, &GNSSProxy::proxy_id_, ara::com::InstanceIdentifier::Any);
        if (handles.empty()) {
          ML_LOG(ML_LOG_NORMAL, "[ML#][SomeIPServiceClient] %s - GNSS service not found\n", __func__);
          mIsStarted = false;
          return false;
        }
        // Takes the first instance found, and only when the activity holds no proxy yet, so a
        // later start can reuse the earlier one.
        if (!activity->m_proxy) activity->m_proxy = std::make_shared<GNSSProxy>(handles.front());
        activity->subscribe();
        mIsStarted = true;
        // Drops samples left from an earlier subscription, so that the pushes wait for a fresh one
        // instead of sending an old position.
        mCallback->clearData();
      } catch (const ara::com::IamAccessDeniedException& error) {
        ML_LOG(ML_LOG_ERROR, "[ML#][SomeIPServiceClient] %s - IamAccessDeniedException = %s\n", __func__,
               error.what());
      } catch (const std::exception& error) {
        ML_LOG(ML_LOG_ERROR, "[ML#][SomeIPServiceClient] Exception occurred from FindService()");
        ML_LOG(ML_LOG_DETAIL, "[ML#][SomeIPServiceClient] %s - %s\n", __func__, error.what());
        try {
          // subscribe may have thrown halfway, so whatever it set up is withdrawn. This call can
          // throw as well, hence the inner try.
          activity->unSubscribe();
        } catch (const std::exception&) {
          ML_LOG(ML_LOG_ERROR, "[ML#][SomeIPServiceClient] Exception occurred from unSubscribe()");
        }
      }
    }
  }
  // A sentence needs a time as well as a sample, so the time subscriber runs only alongside a
  // subscription.
  if (mIsStarted) startTimeService();
  return mIsStarted;
}

void MLSomeIPServiceClient::stopFindService(unsigned char requester) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // From mask 3, removing GPS leaves 2 and the subscription stays; removing location then gives 0
  // and ends it.
  requesters &= static_cast<uint8_t>(~requester);
  if (!mIsStarted || requesters != 0) return;
  stopTimeService();
  if (!mIsReady) {
    ML_LOG(ML_LOG_ERROR, "[ML#][SomeIPServiceClient] %s - mIsSomeIPReady is NOT ready\n", __func__);
    return;
  }
  ML_LOG(ML_LOG_NORMAL, "[ML#][SomeIPServiceClient] %s\n", __func__);
  try {
    if (activity) activity->unSubscribe();
  } catch (const std::exception&) {
    ML_LOG(ML_LOG_ERROR, "[ML#][SomeIPServiceClient] Exception occurred from unSubscribe()");
  }
  // Cleared even when unSubscribe threw, so that the next start subscribes afresh instead of
  // returning early.
  mIsStarted = false;
}

void MLSomeIPServiceClient::startTimeService() {
  (mTimeSource != nullptr ? mTimeSource : MLTimeServiceSubscribe::getInstance())->startTimeServiceSubscribe();
}

void MLSomeIPServiceClient::stopTimeService() {
  (mTimeSource != nullptr ? mTimeSource : MLTimeServiceSubscribe::getInstance())->stopTimeServiceSubscribe();
}
