// MLCoreManager: audio streams, voice command, notifications, launched
// applications and the data services.
#include <cstring>
#include <system_error>
#include <thread>

#include "MLAudioHoxSrcSubscriber.h"
#include "MLCommonDataBus.h"
#include "MLCoreManager.h"
#include "MLHMI_Factory.h"
#include "MLLog.h"
#include "MlUtils.h"

namespace {
// The HMI service is looked up at each use, so this code keeps no pointer to it between calls.
MLHMIBaseService* AudioHmi() { return MLHMI_Factory::get_instance(); }
}  // namespace

// The four stream queries go through askCore, which answers false while no core is set. The stop
// methods below rely on this: a true answer means a core was there to give it, so they call it
// without a null test of their own.
bool MLCoreManager::actIsAudioMainStarted() { return askCore(__func__, &MlCore::isAudioMainStarted); }

bool MLCoreManager::actIsAudioAltStarted() { return askCore(__func__, &MlCore::isAudioAltStarted); }

bool MLCoreManager::actIsAudioMainCheckStarted() { return askCore(__func__, &MlCore::isAudioMainCheckStarted); }

bool MLCoreManager::actIsAudioAltCheckStarted() { return askCore(__func__, &MlCore::isAudioAltCheckStarted); }

// Answers 0 when the stream already runs, -1 without a core, and otherwise whatever the core's
// start returns. A caller therefore cannot tell from 0 alone whether this call started the stream.
int MLCoreManager::actAudioMainStart() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
  // Held across both the query and the start. Without it two threads could both see the stream
  // stopped and both ask the core to start it.
  std::lock_guard<std::mutex> lock(m_mainAudioMutex);
  if (actIsAudioMainStarted()) {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] audioMain already started");
    return 0;
  }
  return m_pMLCore ? m_pMLCore->audioMainStart() : -1;
}

// Same scheme as actAudioMainStart, but with its own mutex, so a slow start of the main stream
// does not hold up the alternate one.
int MLCoreManager::actAudioAltStart() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
  std::lock_guard<std::mutex> lock(m_altAudioMutex);
  if (actIsAudioAltStarted()) {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] audioAlt already started");
    return 0;
  }
  return m_pMLCore ? m_pMLCore->audioAltStart() : -1;
}

// Stopping a stream that does not run, or stopping without a core, is logged and answered with 0,
// so callers may stop without asking first. The start mutex is not taken here.
int MLCoreManager::actAudioMainStop() {
  if (actIsAudioMainStarted()) {
    int result = m_pMLCore->audioMainStop();
    ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] audioMain stop done");
    return result;
  }
  ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] Main already stopped");
  return 0;
}

int MLCoreManager::actAudioAltStop() {
  if (actIsAudioAltStarted()) {
    int result = m_pMLCore->audioAltStop();
    ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] audioAlt stop done");
    return result;
  }
  ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] audioAlt already stopped");
  return 0;
}

// Asks the core to begin its check of the main stream, unless a main start is already requested or
// a check already runs. Both of those cases answer 0, and so does a missing core, where the start
// methods answer -1.
int MLCoreManager::actAudioMainCheckStart() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
  bool requested = getIsAudioMainStartRequested();
  if (!requested && !actIsAudioMainCheckStarted() && m_pMLCore) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] request main audio checking...");
    return m_pMLCore->audioMainCheckStart();
  }
  return 0;
}

// Unlike the main variant, this one does not look at the start request flag; only a check that
// already runs, or a missing core, keeps the request from being made.
int MLCoreManager::actAudioAltCheckStart() {
  if (!actIsAudioAltCheckStarted() && m_pMLCore) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] request alt audio checking...");
    return m_pMLCore->audioAltCheckStart();
  }
  return 0;
}

// The query guards the core pointer: without a core it answers false and the result is 0, the same
// as when no check runs.
int MLCoreManager::actAudioMainCheckStop() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
  return actIsAudioMainCheckStarted() ? m_pMLCore->audioMainCheckStop() : 0;
}

int MLCoreManager::actAudioAltCheckStop() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
  return actIsAudioAltCheckStarted() ? m_pMLCore->audioAltCheckStop() : 0;
}

int MLCoreManager::actAudioAnnStart() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
  std::lock_guard<std::mutex> lock(m_annAudioMutex);
  if (m_isAnnAudioStarted) {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] audioAnn already started");
    return 0;
  }
  int result = m_pMLCore ? m_pMLCore->audioAnnStart() : -1;
  m_isAnnAudioStarted = true;
  return result;
}

int MLCoreManager::actAudioAnnStop() {
  if (m_pMLCore && m_pMLCore->isAudioAltStarted()) {
    m_pMLCore->audioAltStop();
    ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] audioAnn stop done");
  } else {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] audioAnn already stopped");
  }
  return 0;
}

bool MLCoreManager::actIsAudioAnnStarted() { return m_pMLCore && m_pMLCore->isAudioAnnStarted(); }

// Voice and phone calls go straight to the core, with no start mutex and no test for a running
// stream, so a repeated start or stop reaches the core each time. Without a core the commands
// answer -1 and the queries false.
int MLCoreManager::actAudioVoiceStart() { return m_pMLCore ? m_pMLCore->audioVoiceStart() : -1; }
int MLCoreManager::actAudioVoiceStop() { return m_pMLCore ? m_pMLCore->audioVoiceStop() : -1; }
bool MLCoreManager::actIsAudioVoiceStarted() { return m_pMLCore && m_pMLCore->isAudioVoiceStarted(); }
int MLCoreManager::actAudioPhoneStart() { return m_pMLCore ? m_pMLCore->audioPhoneStart() : -1; }
int MLCoreManager::actAudioPhoneStop() { return m_pMLCore ? m_pMLCore->audioPhoneStop() : -1; }
bool MLCoreManager::actIsAudioPhoneStarted() { return m_pMLCore && m_pMLCore->isAudioPhoneStarted(); }

void MLCoreManager::setIsAudioMainStartRequested(bool requested) {
  storeFlag(__func__, m_isMainAudioStartRequested, "setMainAudioStartRequested", requested);
}

bool MLCoreManager::getIsAudioMainStartRequested() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] getMainAudioStartRequested = %d", m_isMainAudioStartRequested.load());
  return m_isMainAudioStartRequested;
}

void MLCoreManager::setIsAudioAltStartRequested(bool requested) {
  storeFlag(__func__, m_isAltAudioStartRequested, "m_isAltAudioStartRequested", requested);
}

bool MLCoreManager::getIsAudioAltStartRequested() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] m_isAltAudioStartRequested = %d", m_isAltAudioStartRequested.load());
  return m_isAltAudioStartRequested;
}

// The blocked flag is set before the core is asked and does not depend on its answer, so
// getIsAudioMainBlocked reports true even when this returns -1.
int MLCoreManager::actAudioAllBlocking() {
  m_isAudioMainBlocked = true;
  return m_pMLCore ? m_pMLCore->audioAllBlocking() : -1;
}

int MLCoreManager::actAudioAllUnblocking() {
  m_isAudioMainBlocked = false;
  return m_pMLCore ? m_pMLCore->audioAllUnblocking() : -1;
}

// Blocks one category, given in the caller's numbering; convertToCoreAudioCategory translates it
// for the core. A number outside 0 to 4 is still sent, as 9.
int MLCoreManager::actAudioCategoryBlocking(unsigned int category) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
  // Category 0 alone also moves the main audio flag. The test uses the caller's number, before
  // conversion; the core's number for the same category is 1.
  if (category == 0) m_isAudioMainBlocked = true;
  int core = convertToCoreAudioCategory(static_cast<int>(category));
  return m_pMLCore ? m_pMLCore->audioCategoryBlocking(core) : -1;
}

// Mirror of actAudioCategoryBlocking: category 0 clears the main audio flag, whether it was set by
// that method or by actAudioAllBlocking.
int MLCoreManager::actAudioCategoryUnblocking(unsigned int category) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
  if (category == 0) m_isAudioMainBlocked = false;
  int core = convertToCoreAudioCategory(static_cast<int>(category));
  return m_pMLCore ? m_pMLCore->audioCategoryUnblocking(core) : -1;
}

// Chooses what to stop from the request flags, not from what the core is running. A requested main
// start takes precedence and stops the main stream; otherwise a requested alternate start ends the
// check of the main stream. Both stop methods do nothing when their target is not running. With
// neither request pending, only a line is logged.
void MLCoreManager::handleMainAudioBlocking() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
  if (getIsAudioMainStartRequested()) {
    actAudioMainStop();
  } else if (m_isAltAudioStartRequested) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] m_isAltAudioStartRequested = %d", 1);
    actAudioMainCheckStop();
  } else {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] do not handle main audio status");
  }
}

int MLCoreManager::actAudioAppBlocking(unsigned int app, unsigned int reason) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] app_id = %d, reason = %d", app, reason);
  return -1;
}

// Translates by table position: 0 becomes 1, 1 becomes 5, 2 becomes 3, 3 becomes 2 and 4 stays 4.
// Anything else, negative numbers included, becomes 9 with an error line. The range test must
// match the table's length, so a new entry needs both changed.
int MLCoreManager::convertToCoreAudioCategory(int category) {
  static const int kCore[] = {1, 5, 3, 2, 4};
  int core = 9;
  if (category >= 0 && category <= 4) {
    core = kCore[category];
  } else {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] does not match to unblocking audio category");
  }
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] coreAudioCategory = %d", core);
  return core;
}

// Keeps a rank for the current audio rather than the category itself. -1 resets it and 0x50000
// sets it to 2 directly; 0x80001 to 0x80006 rank 3 and other categories rank 0.
void MLCoreManager::setCurAudioCategory(MlAppCategory category) {
  if (category == -1) {
    m_curAudioCategory = -1;
    return;
  }
  if (category == 0x50000) {
    m_curAudioCategory = 2;
    return;
  }
  int priority = (category >= 0x80001 && category <= 0x80006) ? 3 : 0;
  // These ranks can only raise the stored value. After a reset to -1, a category of rank 0 stores
  // 0, then 0x80002 stores 3, and a later category of rank 0 leaves the 3 in place until the next
  // reset or 0x50000.
  if (priority > m_curAudioCategory) m_curAudioCategory = priority;
}

void MLCoreManager::setAudioContextAppId(const char* appId) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] app_id = %s", appId ? appId : "(null)");
  // The id arrives as text and is kept as a number, so getAudioContextAppId returns the converted
  // value, not the text.
  m_audioContextAppId = MlUtils::hexToInt(appId);
}

int MLCoreManager::getAudioContextAppId() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] m_audioContextAppId = %d", m_audioContextAppId.load());
  return m_audioContextAppId;
}

int MLCoreManager::actVoiceCommandEnableReq() { return callCore(__func__, &MlCore::voiceCommandEnableReq); }

int MLCoreManager::actVoiceCommandDisableReq() { return callCore(__func__, &MlCore::voiceCommandDisableReq); }

bool MLCoreManager::actIsVoiceCommandEnabled() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
  return m_pMLCore && m_pMLCore->isVoiceCommandEnabled();
}

// Gives the core the answer to its audio input request. checkVCReady sends true at once when
// everything is ready; otherwise checkVCReadyThread sends true or false later.
int MLCoreManager::ackAudioInputStartRsp(bool ok) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] audioInputStartRsp : %d", ok);
  return m_pMLCore ? m_pMLCore->audioInputStartRsp(ok) : -1;
}

// Runs one of the core's yes/no queries through a member pointer. The null test comes first in the
// condition, so the query is not called without a core. The log line carries the caller's name,
// which is why callers pass their own __func__.
bool MLCoreManager::askCore(const char* caller, bool (MlCore::*query)()) {
  bool answer = m_pMLCore && (m_pMLCore->*query)();
  ML_LOG_FOR(caller, ML_LOG_NORMAL, "[ML#][CoreManager] %d", answer);
  return answer;
}

// Ready needs four things together: a requested audio connection, an active voice state,
// permission equal to 2, and status 0 for audio source 6. The permission starts at 1, so this
// stays false until setVcPermission stores 2.
bool MLCoreManager::isVCReady() {
  bool started = MLAudioHoxSrcSubscriber::getInstance()->getAudioStatus(6) == 0;
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s, vcPerm: %d, isVCAudioConnectReq: %d, isVCActiveState: %d, isVCStarted: %d\n",
         __func__, m_vcPermission.load(), m_isVCAudioConnectReq.load(), m_isVCActiveState.load(), started);
  return m_isVCAudioConnectReq && m_isVCActiveState && started && m_vcPermission == 2;
}

// Answers the core at once when voice input is ready; otherwise leaves the answer to a waiting
// thread, so the caller is not blocked while the conditions settle.
void MLCoreManager::checkVCReady() {
  bool ready = isVCReady();
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s, isReady: %d", __func__, ready);
  if (ready) {
    ackAudioInputStartRsp(true);
    return;
  }
  // Reset before the thread claim on purpose of effect: if a thread already waits, it shares this
  // counter and so gets a full new set of 20 rounds instead of a second thread being started.
  m_vcReadyRetryCount = 0;
  // Exactly one waiting thread: the flag is claimed before the thread starts.
  bool expected = false;
  if (!m_isVcReadyThreadRunning.compare_exchange_strong(expected, true)) return;
  try {
    // Detached, so nothing joins it; the manager passed here has to outlive the wait.
    std::thread(checkVCReadyThread, this).detach();
  } catch (const std::system_error& error) {
    // The claim must be given back when no thread came to life, or later calls would find the flag
    // set and never start one.
    m_isVcReadyThreadRunning = false;
    ML_LOG(ML_LOG_ERROR, "[ML#][HMIIntegrationSubscribe] Fail to create checkVCReady thread !! - %s\n", error.what());
  }
}

void* MLCoreManager::checkVCReadyThread(void* manager) {
  auto* self = static_cast<MLCoreManager*>(manager);
  self->m_isVcReadyThreadRunning = true;
  // Up to 20 rounds with a pause of 100 ms each, about two seconds unless checkVCReady resets the
  // counter meanwhile. The first test happens at once, and the loop ends after the last pause
  // without testing again.
  while (self->m_vcReadyRetryCount < 20) {
    if (self->isVCReady()) {
      self->ackAudioInputStartRsp(true);
      self->m_isVcReadyThreadRunning = false;
      return nullptr;
    }
    MlUtils::sleepMs(100);
    ++self->m_vcReadyRetryCount;
  }
  // The time ran out, so the core is told no rather than left without an answer. The running flag
  // is cleared after the answer here and on the successful path; while it stays set, no other
  // waiting thread can start.
  self->ackAudioInputStartRsp(false);
  self->m_isVcReadyThreadRunning = false;
  return nullptr;
}

// Returns false when the id is already in the map, and then keeps the older core id: emplace does
// not overwrite.
bool MLCoreManager::insertNotiID(int id, std::string coreId) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] setNotiId into Map. id = %d, notiId = %s", id, coreId.c_str());
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_notiIdMap.emplace(id, coreId).second;
}

// Returns a copy made under the lock, so the text stays valid after another thread erases the
// entry. `found` separates an unknown id from an entry whose text is empty.
std::string MLCoreManager::getNotiID(int id, bool* found) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  auto it = m_notiIdMap.find(id);
  if (found != nullptr) *found = it != m_notiIdMap.end();
  if (it == m_notiIdMap.end()) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] coreNotiId = %s", "(null)");
    return std::string();
  }
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] search");
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] coreNotiId = %s", it->second.c_str());
  return it->second;
}

void MLCoreManager::eraseNotiId(int id) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_notiIdMap.erase(id);
}

void MLCoreManager::clearNotificationMap() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] clear Notification Map Data");
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_notiIdMap.clear();
}

bool MLCoreManager::isNotificationMapEmpty() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_notiIdMap.empty();
}

// Fills the manager's single record, creating it on first use. The lock ends on return while the
// pointer still refers to the shared record, so a caller that must not see it change holds m_mutex
// around both the call and the reading, as actInvokeNotiAction does.
MlUserNotiInfo* MLCoreManager::actgetNotiInfo(const char* coreId) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] actgetNotiInfo %s\n", coreId ? coreId : "(null)");
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_pNotiInfo == nullptr) {
    m_pNotiInfo = new MlUserNotiInfo();
  }
  // Wipes what the previous notification left, so without a core the caller gets an empty record
  // with no actions.
  std::memset(m_pNotiInfo, 0, sizeof *m_pNotiInfo);
  if (m_pMLCore != nullptr) m_pMLCore->getNotiInfo(coreId, m_pNotiInfo);
  // Texts from the core end within their fields whatever it wrote.
  m_pNotiInfo->notiId[sizeof m_pNotiInfo->notiId - 1] = '\0';
  m_pNotiInfo->title[sizeof m_pNotiInfo->title - 1] = '\0';
  m_pNotiInfo->body[sizeof m_pNotiInfo->body - 1] = '\0';
  m_pNotiInfo->appId[sizeof m_pNotiInfo->appId - 1] = '\0';
  // The count is forced into 0 to ML_MAX_NOTI_ACTIONS, since callers use it as a loop bound over
  // the actions: -1 becomes 0, and a count above the maximum becomes the maximum.
  if (m_pNotiInfo->actionCount < 0 || m_pNotiInfo->actionCount > ML_MAX_NOTI_ACTIONS) {
    m_pNotiInfo->actionCount = m_pNotiInfo->actionCount < 0 ? 0 : ML_MAX_NOTI_ACTIONS;
  }
  return m_pNotiInfo;
}

// Turns the HMI's numeric id back into the core's id, forgets it, then passes the chosen action to
// the notification service. As the id is erased, a second call for the same showing ends at the
// unknown id branch.
void MLCoreManager::actInvokeNotiAction(int id, int actionId) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] notiId %d, actionId %d\n", id, actionId);
  bool found = false;
  std::string coreId = getNotiID(id, &found);
  if (!found) {
    // An id the HMI invented or that was already handled: nothing to
    // invoke on the phone.
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] notiId %d is not known, no action invoked", id);
    return;
  }
  // Forgotten before the phone hears of the action: a phone that shows the
  // notification again at once (a reply that updates it) would otherwise
  // meet its id still here and the new showing would be dropped as a
  // duplicate.
  eraseNotiId(id);
  // Action 0 needs no lookup in the notification's own actions; it is sent with a fixed id text.
  if (actionId == 0) {
    if (m_pNotiService) m_pNotiService->invokeAction(coreId.c_str(), "0x00");
  } else {
    std::string chosen;
    bool hasActions = false;
    {
      // Taken again inside actgetNotiInfo, which works because the mutex is recursive. Holding it
      // here keeps the shared record unchanged while the action id is copied into `chosen`; the
      // block ends before the service is called, so that call runs without the lock.
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      MlUserNotiInfo* info = actgetNotiInfo(coreId.c_str());
      if (info->actions != nullptr && info->actionCount > 0) {
        hasActions = true;
        // The first action is the fallback when no id matches. With actions that convert to 1 and
        // 2, actionId 2 picks the second, while 7 picks the first. The loop does not stop at a
        // match, so among equal ids the last one wins.
        chosen = info->actions[0].actionId;
        for (int i = 0; i < info->actionCount; ++i) {
          if (MlUtils::hexToInt(info->actions[i].actionId) == actionId) chosen = info->actions[i].actionId;
        }
      }
    }
    if (!hasActions) {
      ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] Notification info is null");
    } else if (m_pNotiService) {
      m_pNotiService->invokeAction(coreId.c_str(), chosen.c_str());
    }
  }
}

// Tells the HMI that the phone view is available once the map holds exactly one application. An id
// already present keeps its old flag, and inserting it again while it is the sole entry tells the
// HMI again.
void MLCoreManager::insertLaunchedAppIdMap(int app, bool flag) {
  bool tell;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_launchedAppIdMap.emplace(app, flag);
    tell = m_launchedAppIdMap.size() == 1;
  }
  // Decided under the lock but called after its release, so the HMI may call back into the manager
  // from another thread without waiting on this one.
  if (tell) AudioHmi()->update_phone_view_available(true, 1);
}

// Counterpart of insertLaunchedAppIdMap: the HMI hears that the view is gone when the map is empty
// afterwards, which includes erasing an unknown id from an empty map.
void MLCoreManager::eraseLaunchedAppIdMap(int app) {
  bool tell;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_launchedAppIdMap.erase(app);
    tell = m_launchedAppIdMap.empty();
  }
  if (tell) AudioHmi()->update_phone_view_available(false, 1);
}

// Empties the map without telling the HMI, unlike erasing the last application one by one.
void MLCoreManager::clearLaunchedAppIdMap() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_launchedAppIdMap.clear();
}

size_t MLCoreManager::launchedAppCount() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_launchedAppIdMap.size();
}

// The data service calls share one pattern: both the data bus and the service on it must be
// present, otherwise the answer is -1; if they are, the service's own result is passed through.
int MLCoreManager::actGpsCurrentCoord(int coord) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] MLCoreManager %s\n", __func__);
  return (m_pCDB && m_pCDB->gps()) ? m_pCDB->gps()->currentCoord(coord) : -1;
}

int MLCoreManager::actGpsNmea(long long timestamp, char* sentence) {
  ML_LOG(ML_LOG_DETAIL, "[ML#][CoreManager] MLCoreManager %s\n", __func__);
  return (m_pCDB && m_pCDB->gps()) ? m_pCDB->gps()->nmea(timestamp, sentence) : -1;
}

int MLCoreManager::actLocationCurrentCoord(int coord) {
  ML_LOG(ML_LOG_DETAIL, "[ML#][CoreManager] MLCoreManager %s\n", __func__);
  return (m_pCDB && m_pCDB->location()) ? m_pCDB->location()->currentCoord(coord) : -1;
}

int MLCoreManager::actLocationGeoLocation(long long timestamp, MlLocationCoordinates coordinates) {
  ML_LOG(ML_LOG_DETAIL, "[ML#][CoreManager] MLCoreManager %s\n", __func__);
  return (m_pCDB && m_pCDB->location()) ? m_pCDB->location()->geoLocation(timestamp, coordinates) : -1;
}

int MLCoreManager::actMediaStartService() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] MLCoreManager %s\n", __func__);
  return (m_pCDB && m_pCDB->media()) ? m_pCDB->media()->startService() : -1;
}

int MLCoreManager::actMediaStopService() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] MLCoreManager %s\n", __func__);
  return (m_pCDB && m_pCDB->media()) ? m_pCDB->media()->stopService() : -1;
}

// The media operations: one line each, then the service's operation.
#define ML_MEDIA_OPERATION(name, operation)                                  \
  int MLCoreManager::name() {                                                \
    ML_LOG(ML_LOG_DETAIL, "[ML#][CoreManager] MLCoreManager %s\n", #name);   \
    return (m_pCDB && m_pCDB->media()) ? m_pCDB->media()->operation() : -1; \
  }
// Each line defines one member function, which must also be declared in the class. The first name
// is the manager's method and the text in the log, the second is the operation called on the media
// service; several pairs differ in wording, such as CurrentactMedia and CurrentItem.
ML_MEDIA_OPERATION(actMediaGetPlayerStatus, getPlayerStatus)
ML_MEDIA_OPERATION(actMediaSubscribePlayerStatus, subscribePlayerStatus)
ML_MEDIA_OPERATION(actMediaUnsubscribePlayerStatus, unsubscribePlayerStatus)
ML_MEDIA_OPERATION(actMediaGetCurrentactMedia, getCurrentItem)
ML_MEDIA_OPERATION(actMediaSubscribeCurrentactMedia, subscribeCurrentItem)
ML_MEDIA_OPERATION(actMediaUnsubscribeCurrentactMedia, unsubscribeCurrentItem)
ML_MEDIA_OPERATION(actMediaGetNextactMedia, getNextItem)
ML_MEDIA_OPERATION(actMediaSubscribeNextactMedia, subscribeNextItem)
ML_MEDIA_OPERATION(actMediaUnsubscribeNextactMedia, unsubscribeNextItem)
ML_MEDIA_OPERATION(actMediaGetPlaybackPosition, getPlaybackPosition)
ML_MEDIA_OPERATION(actMediaSubscribePlaybackPosition, subscribePlaybackPosition)
ML_MEDIA_OPERATION(actMediaUnsubscribePlaybackPosition, unsubscribePlaybackPosition)
#undef ML_MEDIA_OPERATION

int MLCoreManager::actMediaControlactMediaItem(unsigned char control) {
  ML_LOG(ML_LOG_DETAIL, "[ML#][CoreManager] MLCoreManager %s %u\n", __func__, control);
  // Written out because the macro covers only operations without arguments. The control value goes
  // to the service unchecked by this method, and -1 again means no data bus or no media service.
  return (m_pCDB && m_pCDB->media()) ? m_pCDB->media()->controlItem(control) : -1;
}
