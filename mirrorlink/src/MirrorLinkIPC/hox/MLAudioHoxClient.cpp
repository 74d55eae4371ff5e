/*
 * Posts play and connection states to the head unit's audio management and answers its fading and
 * muting messages. sCreate builds the single instance and opens one WebSocket client per source,
 * main and microphone. Each incoming message passes through audioStatusOf, is stored, and, while
 * the core's status is 1, may be answered by a play-status post. Outgoing calls build a small JSON
 * body and meet in post, whose exceptions the callers log. If getInstance creates the object
 * first, sCreate finds it and subscribes nothing.
 */
#include "MLAudioHoxClient.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <hoxc/HoxClientException.h>
#include <hoxc/HoxClientRequest.h>
#include <hoxc/HoxServerResponse.h>
#include <hoxc/WsEventHandler.h>
#include <hoxc/WsSubscribeCondition.h>

#include "MLAudioHoxSrcSubscriber.h"
#include "MLCoreManager.h"
#include "MLLog.h"
#include "MlUtils.h"

const std::string MLAudioHoxClient::KEY_PLAY_STATUS = "playStatus";
const std::string MLAudioHoxClient::KEY_AUDIO_STATUS = "audioStatus";
const std::string MLAudioHoxClient::KEY_STATUS = "status";
const std::string MLAudioHoxClient::KEY_ID = "id";
const std::string MLAudioHoxClient::KEY_POSTID = "postIdentifier";

MLAudioHoxClient* MLAudioHoxClient::ms_pAudioHoxClient = nullptr;

namespace {

const std::string kSources = "/audiomanagement/sources/";
const std::string kConnections = "/audiomanagement/connections/";
const std::string kMainSource = "07944a49-863c-52db-8c01-0995e3b50096";
const std::string kMicSource = "07944a49-863c-52db-8c01-0995e3b50002";
const std::string kAudioClientUserMute = "646fda12-f747-5a7c-afc1-d917b9710002";

// Guards the creation of the instance: the core's listener threads may ask
// for it while start-up creates it.
std::mutex g_audioClientCreateMutex;

// The connection of a MirrorLink audio type; empty for types without one.
std::string ConnectionOf(int audioType) {
  switch (audioType) {
    case 0:
      return "646fda12-f747-5a7c-afc1-d917b9710096";
    case 2:
      return "646fda12-f747-5a7c-afc1-d917b971009b";
    case 3:
      return "646fda12-f747-5a7c-afc1-d917b971009a";
    case 6:
      return "646fda12-f747-5a7c-afc1-d917b971009c";
    default:
      return std::string();
  }
}

}  // namespace

void MLAudioHoxClient::sCreate() {
  // Set only by the call that creates the instance, so the subscriptions below run once and use a
  // pointer read under the lock.
  MLAudioHoxClient* created = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_audioClientCreateMutex);
    if (ms_pAudioHoxClient != nullptr) return;
    created = ms_pAudioHoxClient = new MLAudioHoxClient(kHost, kPort);
  }
  // Outside the lock: the subscriptions take up to 14 × 500 ms per source
  // and other threads may post meanwhile.
  created->createRuvuzedoduVeraziredorMainClient();
  created->createMicrophoneInputRuvuzedoduVeraziredorClient();
}

MLAudioHoxClient* MLAudioHoxClient::getInstance() {
  std::lock_guard<std::mutex> lock(g_audioClientCreateMutex);
  if (ms_pAudioHoxClient == nullptr) ms_pAudioHoxClient = new MLAudioHoxClient(kHost, kPort);
  return ms_pAudioHoxClient;
}

// Pointers from an earlier getInstance are invalid after this, and a later getInstance builds a
// new client without subscriptions.
void MLAudioHoxClient::sDestroy() {
  std::lock_guard<std::mutex> lock(g_audioClientCreateMutex);
  delete ms_pAudioHoxClient;
  ms_pAudioHoxClient = nullptr;
}

MLAudioHoxClient::MLAudioHoxClient(const std::string& host, unsigned int port)
    : ZIB::HoxClient(host, static_cast<Poco::UInt16>(port), false, false, "", true) {}

MLAudioHoxClient::~MLAudioHoxClient() {
  // Each client has its own try, so a failing close neither skips the other client nor leaves the
  // destructor, which would terminate the process.
  for (std::unique_ptr<ZIB::WsClient>* client : {&m_pMainClient, &m_pMicClient}) {
    try {
      if (*client) (*client)->close();
    } catch (const std::exception& error) {
      ML_LOG(ML_LOG_ERROR, "[ML#][AudioHoxClient][exception] : %s\n", error.what());
    }
    // Ends the client while the mutexes and status texts used by its callbacks still exist. Those
    // members are declared after the clients, so automatic destruction would remove them first.
    client->reset();
  }
}

// Makes the same two subscriptions as sCreate on an existing object, replacing any clients already
// in the slots.
void MLAudioHoxClient::InitAudioHoxClient() {
  createRuvuzedoduVeraziredorMainClient();
  createMicrophoneInputRuvuzedoduVeraziredorClient();
}

void MLAudioHoxClient::createRuvuzedoduVeraziredorMainClient() { followSource(m_pMainClient, kMainSource, true); }

void MLAudioHoxClient::createMicrophoneInputRuvuzedoduVeraziredorClient() {
  followSource(m_pMicClient, kMicSource, false);
}

// Builds a WebSocket client whose callbacks match the source, then tries to subscribe until it
// succeeds, the attempts run out or the process is stopping. The call blocks its thread
// throughout. When it gives up, the client stays in the slot without a subscription and the caller
// is not told.
void MLAudioHoxClient::followSource(std::unique_ptr<ZIB::WsClient>& slot, const std::string& sourceId, bool main) {
  const char* name = main ? "SmartphoneIntegartionMain" : "MicrophoneProcessing";
  try {
    // Both sources send the same kind of message, so the callback, chosen here by the main flag,
    // is what tells them apart.
    ZIB::WsEventHandler<MLAudioHoxClient> handler(
        this, main ? &MLAudioHoxClient::onMessage : &MLAudioHoxClient::onMicrophoneStatusChanged,
        main ? &MLAudioHoxClient::onClosed : &MLAudioHoxClient::onClosedMicrophoneProcessing);
    slot.reset(new ZIB::WsClient(kHost, static_cast<Poco::UInt16>(kPort), handler, false, false, "", true));
  } catch (const Poco::SystemException&) {
    ML_LOG(ML_LOG_ERROR, "[ML#][AudioHoxClient] Init %s got Exception", name);
    // The exception came before reset ran, so the slot keeps its former content, which is null on
    // the first call.
    return;
  }
  // Asks for the one field that audioStatusOf reads.
  const std::string path = kSources + sourceId + "?$fields=audioStatus";
  for (int attempt = 0; attempt < kSubscribeAttempts && !MlUtils::stopRequested(); ++attempt) {
    try {
      // A false result and an exception both lead to the pause below and another attempt; the
      // pauses add up to 7 seconds at most, besides the time of the requests.
      if (slot->subscribe(ZIB::WsSubscribeCondition(path, 0, 0, ZIB::WsClient::NO_AUTH_TOKEN, false))) {
        ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxClient] %s subscribed successfully", name);
        return;
      }
    } catch (const ZIB::HoxClientException& error) {
      ML_LOG(ML_LOG_ERROR, "[ML#][AudioHoxClient][HoxClientException] : %s\n", error.what());
    } catch (const std::exception& error) {
      ML_LOG(ML_LOG_ERROR, "[ML#][AudioHoxClient][exception] : %s\n", error.what());
    }
    // False means that the process began to stop during the pause, so no further attempt is made.
    if (!MlUtils::sleepUnlessStopping(500)) break;
  }
}

// Sends the body and leaves failures to the caller as exceptions; the response content is not
// examined, so success here means only that send did not throw.
void MLAudioHoxClient::post(const std::string& path, const Poco::JSON::Object& body) {
  ZIB::HoxClientPostRequest request(path);
  request.setBody(body);
  ZIB::HoxServerResponse response(request);
  send(request, response);
}

// Shared by both play-status calls. The lock is held across the request, so play statuses leave
// one at a time and a slow request holds up the next caller. The audio type is only recorded; it
// changes neither the path nor the body.
void MLAudioHoxClient::postPlayStatus(const std::string& path, const std::string& playStatus, int audioType) {
  std::lock_guard<std::mutex> lock(m_playStatusMutex);
  m_audioType = audioType;
  Poco::JSON::Object body;
  body.set(KEY_PLAY_STATUS, playStatus);
  try {
    post(path, body);
  } catch (const std::exception& error) {
    ML_LOG(ML_LOG_ERROR, "[ML#][AudioHoxClient][exception] : %s\n", error.what());
  }
}

void MLAudioHoxClient::SendToPlayStatusToAudio(const std::string& playStatus, int audioType) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxClient] SendToPlayStatusToAudio : %s\n", playStatus.c_str());
  postPlayStatus(kSources + kMainSource, playStatus, audioType);
}

void MLAudioHoxClient::SendPlayStatusMircophonePressing(const std::string& playStatus, int audioType) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxClient] SendPlayStatusMircophonePressing : %s\n", playStatus.c_str());
  postPlayStatus(kSources + kMicSource, playStatus, audioType);
}

bool MLAudioHoxClient::SendConnectionStatus(int audioType, bool isStarted) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxClient] %s, audioType = %d, isStarted = %d", "SendConnectionStatus", audioType,
         isStarted ? 1 : 0);
  std::lock_guard<std::mutex> lock(m_connectionMutex);
  // For type 2 and isStarted true, this picks the navigation connection and the body below carries
  // "started" with a fresh identifier.
  std::string connection = ConnectionOf(audioType);
  // Without this test an unknown type would post to the bare connections path.
  if (connection.empty()) {
    ML_LOG(ML_LOG_ERROR,
           "[ML#][AudioHoxClient] unknown audio source. will not handle audio connection for this audio stream, "
           "audioType = %d",
           audioType);
    return false;
  }
  Poco::JSON::Object body;
  // Made anew for each request, so a repeated start or stop does not reuse an identifier.
  body.set(KEY_POSTID, genPostIdentifier());
  body.set(KEY_STATUS, std::string(isStarted ? "started" : "stopped"));
  try {
    post(kConnections + connection, body);
  } catch (const std::exception& error) {
    ML_LOG(ML_LOG_ERROR, "[ML#][AudioHoxClient][exception] : %s\n", error.what());
    // The caller learns of the failure from the result; the exception goes no further.
    return false;
  }
  return true;
}

// Stops the type 0 connection. Unlike SendConnectionStatus(0, false), the body has no
// postIdentifier and a failure is only logged.
void MLAudioHoxClient::SendEntStopToAudio() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxClient] %s", "SendEntStopToAudio");
  Poco::JSON::Object body;
  body.set(KEY_STATUS, std::string("stopped"));
  try {
    post(kConnections + ConnectionOf(0), body);
  } catch (const std::exception& error) {
    ML_LOG(ML_LOG_ERROR, "[ML#][AudioHoxClient][exception] : %s\n", error.what());
  }
}

// Stops the user-mute connection. MLAudioHoxSrcSubscriber follows the same connection and clears
// its muted flag when "stopped" is reported there.
void MLAudioHoxClient::sendAudioUserMutedStopped() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxClient] %s", "sendAudioUserMutedStopped");
  Poco::JSON::Object body;
  body.set(KEY_STATUS, std::string("stopped"));
  try {
    post(kConnections + kAudioClientUserMute, body);
  } catch (const std::exception& error) {
    ML_LOG(ML_LOG_ERROR, "[ML#][AudioHoxClient][exception] : %s\n", error.what());
  }
}

std::string MLAudioHoxClient::genPostIdentifier() {
  // A real random source: two posts within one second must not share an
  // identifier.
  static std::mutex mutex;
  static std::random_device device;
  // Two 32-bit draws form the 64-bit seed, once per process; later identifiers come from the
  // generator alone.
  static std::mt19937_64 generator(((static_cast<uint64_t>(device()) << 32) ^ device()));
  // The generator changes its state with each draw and is shared by all callers, so the draws need
  // the lock.
  std::lock_guard<std::mutex> lock(mutex);
  static const char kHex[] = "0123456789ABCDEF";
  // The variant range 8 to 11 picks one of the digits 8, 9, A and B.
  std::uniform_int_distribution<int> digit(0, 15), variant(8, 11);
  std::string text(36, '0');
  for (int i = 0; i < 36; ++i) {
    // The hyphens split the text into groups of 8, 4, 4, 4 and 12 digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      text[i] = '-';
    } else if (i == 14) {
      // The first digit of the third group carries the UUID version.
      text[i] = '4';
    } else if (i == 19) {
      // The first digit of the fourth group carries the UUID variant, hence its narrower range.
      text[i] = kHex[variant(generator)];
    } else {
      text[i] = kHex[digit(generator)];
    }
  }
  return text;
}

void MLAudioHoxClient::setHoxAudioStatus(const std::string& status) {
  std::lock_guard<std::mutex> lock(m_statusMutex);
  m_hoxAudioStatus = status;
}

// Returns a copy made under the lock, so a status arriving meanwhile cannot change the caller's
// text.
std::string MLAudioHoxClient::getHoxAudioStatus() {
  std::lock_guard<std::mutex> lock(m_statusMutex);
  return m_hoxAudioStatus;
}

void MLAudioHoxClient::setMicrophoneStatus(const std::string& status) {
  std::lock_guard<std::mutex> lock(m_statusMutex);
  m_microphoneStatus = status;
}

std::string MLAudioHoxClient::getHoxMicrophoneStatus() {
  std::lock_guard<std::mutex> lock(m_statusMutex);
  return m_microphoneStatus;
}

std::string MLAudioHoxClient::audioStatusOf(const ZIB::WsClientMessage& message) {
  // The message type alone decides this; whether the core is ready is tested by the callbacks
  // after they store the status.
  if (message.getType() != ZIB::WsClientMessage::TYPE_DATA) return std::string();
  // A message without the data object or its "audioStatus" throws into the
  // client library, which logs it; nothing changes.
  Poco::JSON::Object::Ptr body = message.getJSON();
  if (body.isNull()) throw Poco::NullPointerException("message without a JSON body");
  Poco::JSON::Object::Ptr data = body->getObject(ZIB::WsClientMessage::FIELD_DATA);
  if (data.isNull()) throw Poco::NullPointerException("message without \"data\"");
  return data->get(KEY_AUDIO_STATUS).convert<std::string>();
}

// A status is stored whenever it arrives, so that the stored one never lags
// the audio management; it is answered only while the connection is ready.
void MLAudioHoxClient::onMessage(const ZIB::WsClient&, const ZIB::WsClientMessage& message) {
  std::string status = audioStatusOf(message);
  // Also ends the handling of messages that carry no data, since their empty text matches none of
  // the three.
  if (status != "readyToFade" && status != "muted" && status != "fadedIn") return;
  setHoxAudioStatus(status);
  // The status is already stored, so a message that comes too early is remembered but gets no
  // answer.
  if (MLCoreManager::getInstance()->getStatus() != 1) return;
  ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxClient::onMessage] %s", status.c_str());
  // "readyToFade" is answered with "playing" and "muted" with "idle"; "fadedIn" is stored and
  // needs no answer.
  if (status == "readyToFade") {
    SendToPlayStatusToAudio("playing", 0);
  } else if (status == "muted") {
    // Status 2 means that the entertainment connection is stopped; "idle" is then not posted.
    if (MLAudioHoxSrcSubscriber::getInstance()->getAudioStatus(0) != 2) SendToPlayStatusToAudio("idle", 0);
  }
}

void MLAudioHoxClient::onMicrophoneStatusChanged(const ZIB::WsClient&, const ZIB::WsClientMessage& message) {
  std::string status = audioStatusOf(message);
  // Accepts the same three texts as onMessage but stores them apart, so the two sources do not
  // overwrite each other.
  if (status != "readyToFade" && status != "muted" && status != "fadedIn") return;
  setMicrophoneStatus(status);
  if (MLCoreManager::getInstance()->getStatus() != 1) return;
  ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxClient::onMicrophoneStatusChanged] %s", status.c_str());
  if (status == "readyToFade") {
    SendPlayStatusMircophonePressing("playing", 0);
  } else if (status == "muted") {
    // Here "muted" gets its "idle" answer whatever state the connections are in, unlike the main
    // source.
    SendPlayStatusMircophonePressing("idle", 0);
  }
}

void MLAudioHoxClient::onClosed(const ZIB::WsClient&) {
  // Only logged: the stored status keeps its last value and no new subscription is started here.
  ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxClient::onClosed] HOX websocket closed\n");
}

void MLAudioHoxClient::onClosedMicrophoneProcessing(const ZIB::WsClient&) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxClient::onClosedMicrophoneProcessing] HOX websocket closed\n");
}
