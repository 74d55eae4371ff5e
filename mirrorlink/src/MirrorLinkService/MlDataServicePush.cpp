/*
 * Couples a requester's subscription to a push timer, with pushTimer itself as the running flag.
 */
#include "MlDataServicePush.h"

#include "MLCoreManager.h"
#include "MLSomeIPServiceClient.h"

namespace {
constexpr int kPushPeriodMs = 500;
}

MlDataServicePush::MlDataServicePush(unsigned char requester, int timerIndex, void (*push)(int))
    : mRequester(requester), mTimerIndex(timerIndex), mPush(push) {}

MlDataServicePush::~MlDataServicePush() = default;

void MlDataServicePush::start() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (pushTimer) return;
  // Subscribing comes first: on failure no timer is created, so running() stays false and a later
  // start can try again.
  if (!MLSomeIPServiceClient::getInstance()->startFindService(mRequester)) return;
  MLCoreManager::getInstance()->actGpsCurrentCoord(1);
  pushTimer.reset(new MLTimer(mPush));
  pushTimer->start(kPushPeriodMs, mTimerIndex);
}

void MlDataServicePush::stop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!pushTimer) return;
  // Stopped before the requester is given up, so no push outlives the subscription. m_mutex is
  // held while the expiry finishes, so the push function must not call this object.
  pushTimer->stop(mTimerIndex);
  pushTimer.reset();
  MLSomeIPServiceClient::getInstance()->stopFindService(mRequester);
}

bool MlDataServicePush::running() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return pushTimer != nullptr;
}
