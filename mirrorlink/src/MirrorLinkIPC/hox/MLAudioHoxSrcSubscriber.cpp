/*
 * Follows the state of the MirrorLink audio connections and turns each change into start, stop,
 * block or unblock calls on the core. sCreate builds the single instance, opens two WebSocket
 * clients and subscribes the paths; afterwards everything is driven by messages. onMessage handles
 * the single connections, and onGlobalEntertainmentChanged handles which connection currently owns
 * the entertainment audio. Both store what they learn first and act only while the core's status
 * is 1. Other threads read the stored states through the getters.
 */
#include "MLAudioHoxSrcSubscriber.h"

#include <mutex>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <hoxc/HoxClientException.h>
#include <hoxc/WsEventHandler.h>
#include <hoxc/WsSubscribeCondition.h>

#include "MLAudioHoxClient.h"
#include "MLCoreManager.h"
#include "MLHMI_Factory.h"
#include "MLHMIBaseService.h"
#include "MLLog.h"

const std::string MLAudioHoxSrcSubscriber::KEY_ID = "id";
const std::string MLAudioHoxSrcSubscriber::KEY_STATUS = "status";

MLAudioHoxSrcSubscriber* MLAudioHoxSrcSubscriber::ms_pAudioHoxClient = nullptr;

namespace {

// The first four are the connections that MLAudioHoxClient posts to for types 0, 2, 3 and 6. Both
// files must agree, or a posted start would never show up in the status kept here.
const std::string kEntertainment = "646fda12-f747-5a7c-afc1-d917b9710096";
const std::string kNavigation = "646fda12-f747-5a7c-afc1-d917b971009b";
const std::string kAnnouncement = "646fda12-f747-5a7c-afc1-d917b971009a";
const std::string kMicInput = "646fda12-f747-5a7c-afc1-d917b971009c";
const std::string kSourceSubscriberUserMute = "646fda12-f747-5a7c-afc1-d917b9710002";
const std::string kSpeech = "646fda12-f747-5a7c-afc1-d917b9710099";
const std::string kGlobals =
    "/audiomanagement/globals/111ee2c9-d0b3-5d9d-8768-e1a12706b3fa?$fields=entertainmentConnection";

// Guards the creation of the instance (start-up and the listener threads).
std::mutex g_sourceSubscriberCreateMutex;

std::string ConnectionPath(const std::string& id) { return "/audiomanagement/connections/" + id + "?$fields=status"; }

}  // namespace

void MLAudioHoxSrcSubscriber::sCreate() {
  MLAudioHoxSrcSubscriber* created = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_sourceSubscriberCreateMutex);
    // An instance made earlier by getInstance also ends the call here, and then nothing is
    // subscribed.
    if (ms_pAudioHoxClient != nullptr) return;
    created = ms_pAudioHoxClient = new MLAudioHoxSrcSubscriber(MLAudioHoxClient::kHost, MLAudioHoxClient::kPort);
  }
  // Must come before the subscriptions: without a client, subscribe returns at once and does
  // nothing.
  created->InitAudioHoxClient();
  created->subScribeEntertainmentSource();
  created->subScribeNavigationSource();
  created->subScribeAnnouncementSource();
  created->subScribeGlobalEntertainmentSource();
  created->subScribeUserMute();
  created->subScribeMicInputSource();
}

// Creates the object without opening a client, so the stored states do not follow the audio
// management until sCreate's steps have run.
MLAudioHoxSrcSubscriber* MLAudioHoxSrcSubscriber::getInstance() {
  std::lock_guard<std::mutex> lock(g_sourceSubscriberCreateMutex);
  if (ms_pAudioHoxClient == nullptr) {
    ms_pAudioHoxClient = new MLAudioHoxSrcSubscriber(MLAudioHoxClient::kHost, MLAudioHoxClient::kPort);
  }
  return ms_pAudioHoxClient;
}

// Pointers obtained earlier from getInstance are invalid after this.
void MLAudioHoxSrcSubscriber::sDestroy() {
  std::lock_guard<std::mutex> lock(g_sourceSubscriberCreateMutex);
  delete ms_pAudioHoxClient;
  ms_pAudioHoxClient = nullptr;
}

MLAudioHoxSrcSubscriber::MLAudioHoxSrcSubscriber(const std::string& host, unsigned int port)
    : m_host(host), m_port(port) {}

MLAudioHoxSrcSubscriber::~MLAudioHoxSrcSubscriber() {
  for (std::unique_ptr<ZIB::WsClient>* client : {&m_pConnectionsClient, &m_pGlobalsClient}) {
    // Keeps a failing close from leaving the destructor, and lets the second client be closed as
    // well. The Poco exception is caught first because it also derives from std::exception.
    try {
      if (*client) (*client)->close();
    } catch (const Poco::NullPointerException& error) {
      ML_LOG(ML_LOG_ERROR, "[ML#][AudioHoxSrcSubscriber][%s][Poco::NullPointerException] : %s\n",
             "~MLAudioHoxSrcSubscriber", error.displayText().c_str());
    } catch (const std::exception& error) {
      ML_LOG(ML_LOG_ERROR, "[ML#][AudioHoxSrcSubscriber][%s][exception] : %s\n", "~MLAudioHoxSrcSubscriber",
             error.what());
    }
    client->reset();
  }
}

// Opens two clients because their messages differ: one kind carries a connection's id and status
// directly, the other nests the connection in a further object. Each therefore needs its own
// callback.
void MLAudioHoxSrcSubscriber::InitAudioHoxClient() {
  try {
    ZIB::WsEventHandler<MLAudioHoxSrcSubscriber> connections(this, &MLAudioHoxSrcSubscriber::onMessage,
                                                             &MLAudioHoxSrcSubscriber::onClosed);
    m_pConnectionsClient.reset(
        new ZIB::WsClient(m_host, static_cast<Poco::UInt16>(m_port), connections, false, false, "", true));
    ZIB::WsEventHandler<MLAudioHoxSrcSubscriber> globals(this, &MLAudioHoxSrcSubscriber::onGlobalEntertainmentChanged,
                                                         &MLAudioHoxSrcSubscriber::onClosed);
    m_pGlobalsClient.reset(
        new ZIB::WsClient(m_host, static_cast<Poco::UInt16>(m_port), globals, false, false, "", true));
  } catch (const Poco::SystemException&) {
    // A client that could not be built stays null, and the subscriptions meant for it are then
    // skipped by subscribe.
    ML_LOG(ML_LOG_ERROR, "[ML#][AudioHoxSrcSubscriber] Init AudioHoxSrcSubscriber got Exception");
  }
}

// Makes a single attempt. Failures are logged here, so sCreate goes on with the remaining paths.
void MLAudioHoxSrcSubscriber::subscribe(ZIB::WsClient* client, const std::string& path) {
  if (client == nullptr) return;
  try {
    client->subscribe(ZIB::WsSubscribeCondition(path, 0, 0, ZIB::WsClient::NO_AUTH_TOKEN, false));
  } catch (const ZIB::HoxClientException& error) {
    ML_LOG(ML_LOG_ERROR, "[ML#][AudioHoxSrcSubscriber][HoxClientException] : %s\n", error.what());
  } catch (const std::exception& error) {
    ML_LOG(ML_LOG_ERROR, "[ML#][AudioHoxSrcSubscriber][exception] : %s\n", error.what());
  }
}

void MLAudioHoxSrcSubscriber::subScribeEntertainmentSource() {
  subscribe(m_pConnectionsClient.get(), ConnectionPath(kEntertainment));
}
void MLAudioHoxSrcSubscriber::subScribeNavigationSource() {
  subscribe(m_pConnectionsClient.get(), ConnectionPath(kNavigation));
}
void MLAudioHoxSrcSubscriber::subScribeAnnouncementSource() {
  subscribe(m_pConnectionsClient.get(), ConnectionPath(kAnnouncement));
}
void MLAudioHoxSrcSubscriber::subScribeGlobalEntertainmentSource() { subscribe(m_pGlobalsClient.get(), kGlobals); }
void MLAudioHoxSrcSubscriber::subScribeUserMute() { subscribe(m_pConnectionsClient.get(), ConnectionPath(kSourceSubscriberUserMute)); }
void MLAudioHoxSrcSubscriber::subScribeMicInputSource() {
  subscribe(m_pConnectionsClient.get(), ConnectionPath(kMicInput));
}
void MLAudioHoxSrcSubscriber::subScribeSpeechSource() { subscribe(m_pConnectionsClient.get(), ConnectionPath(kSpeech)); }

// Returns 0 for started, 1 for paused and 2 for stopped, as onMessage stores them. An unknown type
// counts as stopped.
int MLAudioHoxSrcSubscriber::getAudioStatus(int audioType) {
  switch (audioType) {
    case 0:
      return m_entertainmentStatus;
    case 2:
      return m_navigationStatus;
    case 3:
      return m_announcementStatus;
    case 6:
      return m_micInputStatus;
    default:
      ML_LOG(ML_LOG_ERROR, "[ML#][AudioHoxSrcSubscriber] audio Category not recognized - audioConnection = %d",
             audioType);
      return 2;
  }
}

bool MLAudioHoxSrcSubscriber::getIsAudioMixing() {
  // Read once, so the logged value and the returned one are the same even if the flag changes in
  // between.
  bool mixing = m_isAudioMixing;
  ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxSrcSubscriber] audio Mixing = %d", mixing);
  return mixing;
}

bool MLAudioHoxSrcSubscriber::getIsAudioUserMuted() {
  bool muted = m_isAudioUserMuted;
  ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxSrcSubscriber] userMuted = %d", muted);
  return muted;
}

// Marks the four connections as stopped until new messages arrive; the mute, mixing and global
// entertainment flags keep their values.
void MLAudioHoxSrcSubscriber::resetAudioStatus() {
  m_entertainmentStatus = 2;
  m_announcementStatus = 2;
  m_navigationStatus = 2;
  m_micInputStatus = 2;
}

Poco::JSON::Object::Ptr MLAudioHoxSrcSubscriber::dataOf(const ZIB::WsClientMessage& message) {
  // Null tells the callers to ignore the message, whereas a malformed data message throws.
  if (message.getType() != ZIB::WsClientMessage::TYPE_DATA) return nullptr;
  // A message without the data object throws into the client library, which
  // logs it; nothing changes.
  Poco::JSON::Object::Ptr body = message.getJSON();
  if (body.isNull()) throw Poco::NullPointerException("message without a JSON body");
  Poco::JSON::Object::Ptr data = body->getObject(ZIB::WsClientMessage::FIELD_DATA);
  if (data.isNull()) throw Poco::NullPointerException("message without \"data\"");
  return data;
}

// Every status is stored when it arrives, so getAudioStatus never lags the
// audio management; the audio operations run only while the connection is
// ready (status 1).
void MLAudioHoxSrcSubscriber::onMessage(const ZIB::WsClient&, const ZIB::WsClientMessage& message) {
  Poco::JSON::Object::Ptr data = dataOf(message);
  if (data.isNull()) return;
  const std::string id = data->get(KEY_ID).convert<std::string>();
  const std::string text = data->get(KEY_STATUS).convert<std::string>();
  // An unknown text becomes -1, which the branches below reject before storing, so the last known
  // status stays.
  int status = text == "started" ? 0 : text == "paused" ? 1 : text == "stopped" ? 2 : -1;
  MLCoreManager* core = MLCoreManager::getInstance();
  // Read once, so the whole message is handled under one answer even if the core's status changes
  // meanwhile.
  const bool ready = core->getStatus() == 1;
  auto logRow = [&text](const char* name) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxSrcSubscriber] %s %s", name, text.c_str());
  };
  if (id == kEntertainment) {
    if (status < 0) return;
    m_entertainmentStatus = status;
    if (!ready) return;
    logRow("ENT_AMP_MIRRORLINK_MEDIA");
    if (status == 0) {
      // A start that was requested and has not happened yet is carried out now. In all other cases
      // the core only checks the start, and a block on category 0 is lifted.
      if (core->getIsAudioMainStartRequested() && !core->actIsAudioMainStarted()) {
        core->actAudioMainStart();
      } else {
        core->actAudioMainCheckStart();
        if (core->getIsAudioMainBlocked()) core->actAudioCategoryUnblocking(0);
      }
    } else if (status == 1) {
      // While paused, a requested alternative stream is stopped and the entertainment connection
      // is posted as stopped. Otherwise the main audio is blocked and then stopped, unless audio
      // is being mixed: then it is left running.
      if (core->getIsAudioAltStartRequested()) {
        ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxSrcSubscriber] ENT_AMP_MIRRORLINK_MEDIA paused case - altStarted ");
        core->actAudioAltStop();
        MLAudioHoxClient::getInstance()->SendEntStopToAudio();
      } else if (!getIsAudioMixing()) {
        ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxSrcSubscriber] ENT_AMP_MIRRORLINK_MEDIA paused case - audioisNotMixing ");
        core->actAudioCategoryBlocking(0);
        core->actAudioMainStop();
      }
    } else {
      // With surface status 1 only the final stop runs; otherwise the category is blocked and the
      // stop checked first.
      if (core->getSurfaceStatus() != 1) {
        core->actAudioCategoryBlocking(0);
        core->actAudioMainCheckStop();
      }
      core->actAudioMainStop();
    }
  } else if (id == kAnnouncement) {
    if (status < 0) return;
    m_announcementStatus = status;
    if (!ready) return;
    logRow("ANN_AMP_MIRRORLINK_ANNOUNCEMENT");
    // An announcement starts only if the alternative stream was requested; without that, "started"
    // is stored and nothing else happens. A pause is likewise only stored.
    if (status == 0 && core->getIsAudioAltStartRequested()) {
      MLAudioHoxClient::getInstance()->SendToPlayStatusToAudio("playing", 0);
      // The category is unblocked before the start and, on the way back, blocked before the stop.
      core->actAudioCategoryUnblocking(3);
      core->actAudioAnnStart();
    } else if (status == 2 && !core->getIsAudioMainStartRequested()) {
      core->actAudioCategoryBlocking(3);
      core->actAudioAnnStop();
    }
  } else if (id == kNavigation) {
    if (status < 0) return;
    m_navigationStatus = status;
    if (!ready) return;
    logRow("NAV_AMP_MIRRORLINK_NAVIGATION");
    // Same conditions as for announcements, but with the alternative stream's calls and without
    // blocking a category.
    if (status == 0 && core->getIsAudioAltStartRequested()) {
      MLAudioHoxClient::getInstance()->SendToPlayStatusToAudio("playing", 0);
      core->actAudioAltStart();
    } else if (status == 2 && !core->getIsAudioMainStartRequested()) {
      core->actAudioAltStop();
    }
  } else if (id == kMicInput) {
    if (status < 0) return;
    // Stores the new status and fetches the old one in a single step, so two messages cannot both
    // see the same change.
    int before = m_micInputStatus.exchange(status);
    if (!ready) return;
    logRow("MIC_AMP_MIRRORLINK_INPUT");
    if (status == 0) {
      // Type 6 is the microphone input, as in getAudioStatus; the request is made only while voice
      // command is off.
      if (!core->actIsVoiceCommandEnabled()) MLHMI_Factory::get_instance()->update_audio_connection_requested(6, false, 1);
    } else if (before == 0 && core->actIsVoiceCommandEnabled()) {
      core->actVoiceCommandDisableReq();
    }
  } else if (id == kSourceSubscriberUserMute) {
    // "paused" has no meaning for the mute, so it leaves the flag as it was.
    if (status != 0 && status != 2) return;
    // This connection is the mute itself: started means muted, stopped means audible again.
    m_isAudioUserMuted = status == 0;
    if (!ready) return;
    logRow("FCT_AMP_USER_MUTE");
    // The end of the mute lifts a block on the main audio; its beginning changes only the flag.
    if (status == 2 && core->getIsAudioMainBlocked()) core->actAudioCategoryUnblocking(0);
  }
}

void MLAudioHoxSrcSubscriber::onGlobalEntertainmentChanged(const ZIB::WsClient&, const ZIB::WsClientMessage& message) {
  Poco::JSON::Object::Ptr data = dataOf(message);
  if (data.isNull()) return;
  Poco::JSON::Object::Ptr connection = data->getObject("entertainmentConnection");
  // A message that does not name the owning connection leaves the stored flag unchanged.
  if (connection.isNull()) return;
  const bool mirrorLink = connection->get(KEY_ID).convert<std::string>() == kEntertainment;
  // Stored before the readiness test, so an ownership change during start-up is not lost.
  m_isGlobalEntertainmentIsMirrorLink = mirrorLink;
  if (MLCoreManager::getInstance()->getStatus() != 1) return;
  if (mirrorLink) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxSrcSubscriber] Global Entertainment is in MirrorLink");
  } else {
    ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxSrcSubscriber] HandleMainAudioBlocking");
    // Another connection now owns the entertainment audio, so the core decides about blocking the
    // main stream.
    MLCoreManager::getInstance()->handleMainAudioBlocking();
  }
}

// Serves both clients; closing changes no stored status and does not reconnect.
void MLAudioHoxSrcSubscriber::onClosed(const ZIB::WsClient&) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][MLAudioHoxSrcSubscriber::onClosed] HOX websocket closed\n");
}
