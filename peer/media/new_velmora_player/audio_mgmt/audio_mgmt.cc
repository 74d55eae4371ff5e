/*
 * Negotiates with the audio-management service whether the page may play, and turns the service's
 * notifications into posts and callbacks. Init subscribes three elements; their messages reach
 * OnDataMessage, which stores the statuses and asks DecideSource or DecideConnection for a list of
 * steps. DoAudioMGMTHandleStart reads the statuses afresh and takes its steps from DecideStart.
 * Statuses and flags are guarded by lock_: the Decide methods run with it held, and Run carries
 * out the steps after its release, because posting takes it again. The verdict on a start can
 * therefore come later, from a source notification.
 */
#include "audio_mgmt/audio_mgmt.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <typeinfo>
#include <utility>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/NetException.h>

#include <hoxc/HoxClientException.h>

#include "log_message.h"

namespace audio_mgmt {

constexpr int32_t AudioMGMT::kDefaultServicePort;
constexpr std::chrono::milliseconds AudioMGMT::kFirstDataBound;
constexpr char AudioMGMT::kDefaultSourcesUrl[];
constexpr char AudioMGMT::kDefaultConnectionsUrl[];
constexpr char AudioMGMT::kDefaultConnectionsUserMuteUrl[];
const std::string AudioMGMT::kPostIdentifier = "zolb";

namespace {

// The bits of AudioMGMT::first_data_seen_.
constexpr unsigned kSourceData = 1;
constexpr unsigned kConnectionData = 2;
constexpr unsigned kUserMuteData = 4;
// AwaitFirstData waits until these three bits are set, one for each subscription Init makes.
constexpr unsigned kAllFirstData = kSourceData | kConnectionData | kUserMuteData;

// A value of the environment, or `fallback` when the variable is not set (a
// variable set to the empty text gives the empty text).
std::string EnvironmentOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

// "AUDIO_MGMT_SERVICE_PORT" read as a decimal number (leading blanks and a
// sign accepted, reading stops at the first other character). A value with
// no leading number, outside 0 to 65535 or beyond the conversion is refused
// and the default kept, never cut down to 16 bits.
uint16_t ServicePort() {
  const char* value = std::getenv("AUDIO_MGMT_SERVICE_PORT");
  if (value == nullptr) return static_cast<uint16_t>(AudioMGMT::kDefaultServicePort);
  // strtoll reports an overflow through errno but does not reset it on success, so an old ERANGE
  // would make a good value look bad.
  errno = 0;
  char* end = nullptr;
  const long long number = std::strtoll(value, &end, 10);
  if (end == value || errno == ERANGE || number < 0 || number > 65535) {
    PEER_LOG_AS("Init", 128) << "Init AUDIO_MGMT_SERVICE_PORT \"" << hox::Excerpt(value)
                             << "\" is no port from 0 to 65535, keeping " << AudioMGMT::kDefaultServicePort;
    return static_cast<uint16_t>(AudioMGMT::kDefaultServicePort);
  }
  return static_cast<uint16_t>(number);
}

// The JSON library's truth of a parsed value: an object or array with
// members, a non-zero number, a text other than "", "0" and "false".
bool IsTrue(const Poco::Dynamic::Var& value) {
  if (value.isEmpty()) return false;
  if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
    Poco::JSON::Object::Ptr object = value.extract<Poco::JSON::Object::Ptr>();
    return !object.isNull() && object->size() > 0;
  }
  if (value.type() == typeid(Poco::JSON::Array::Ptr)) {
    Poco::JSON::Array::Ptr array = value.extract<Poco::JSON::Array::Ptr>();
    return !array.isNull() && array->size() > 0;
  }
  try {
    return value.convert<bool>();
  } catch (const std::exception&) {
    // A value that has no conversion to bool still is a value, so it counts as true.
    return true;
  }
}

// A member that must be a word: its text, or false when it is an object or
// array (which no status word can be).
bool WordOf(const Poco::JSON::Object::Ptr& object, const std::string& name, std::string& word) {
  // get gives an empty value for a missing member, which ends as an empty word; callers that must
  // tell the two apart ask has() first.
  const Poco::Dynamic::Var value = object->get(name);
  if (value.type() == typeid(Poco::JSON::Object::Ptr) || value.type() == typeid(Poco::JSON::Array::Ptr))
    return false;
  word = value.isEmpty() ? std::string() : value.convert<std::string>();
  return true;
}

// Stores a converted word; 0 (a word not in its table) keeps the field.
template <typename Status>
void StoreKnown(const char* function, Status value, Status& field) {
  if (value == 0) {
    PEER_LOG_AS(function, 128) << function << " It must not happen!";
    return;
  }
  field = value;
}

}  // namespace

// The statuses start at 0, which stands for no known word, and so match no case in the Decide
// methods until a read or a message has filled them. The process id makes the post identifier
// differ between processes running at the same time.
AudioMGMT::AudioMGMT()
    : post_identifier_(kPostIdentifier + std::to_string(getpid())),
      audio_status_(static_cast<AudioStatus>(0)),
      play_status_(static_cast<PlayStatus>(0)),
      connection_status_(static_cast<ConnectionStatus>(0)),
      connection_user_mute_status_(static_cast<ConnectionStatus>(0)),
      port_(0),
      stopped_by_audio_mgmt_(false),
      paused_by_audio_mgmt_(false),
      stopped_while_paused_(false),
      first_data_seen_(0),
      awaiting_first_data_(false),
      audio_activated_(lock_) {}

AudioMGMT::~AudioMGMT() {
  hox::Message::Disconnect(port_);
  // The subscriptions end first; once the message object has gone no
  // delivery reaches OnDataMessage, so the callables and the REST client
  // can go after it.
  message_.reset();
}

// Stricter than ServicePort: the whole text must be a number from 1 to 600000. "5000" is taken,
// while "5000ms", "0" and "600001" keep the default.
std::chrono::milliseconds AudioMGMT::RequestTimeout() {
  const char* value = std::getenv("AUDIO_MGMT_REQUEST_TIMEOUT_MS");
  if (value == nullptr) return AudioMGMT::kDefaultRequestTimeout;
  errno = 0;
  char* end = nullptr;
  const long long number = std::strtoll(value, &end, 10);
  if (end == value || *end != '\0' || errno == ERANGE || number <= 0 || number > 600000) {
    PEER_LOG_AS("Init", 128) << "Init AUDIO_MGMT_REQUEST_TIMEOUT_MS \"" << hox::Excerpt(value)
                             << "\" is no time-out, keeping " << AudioMGMT::kDefaultRequestTimeout.count() << " ms";
    return AudioMGMT::kDefaultRequestTimeout;
  }
  return std::chrono::milliseconds(number);
}

// Returns 0 once the three subscriptions are made, or -1 when creating the clients or subscribing
// throws. Late first data is no failure: it is logged and Init still returns 0.
int32_t AudioMGMT::Init() {
  const uint16_t port = ServicePort();
  const std::string connections = EnvironmentOr("AUDIO_MGMT_CONNECTIONS_URL", kDefaultConnectionsUrl);
  const std::string sources = EnvironmentOr("AUDIO_MGMT_SOURCES_URL", kDefaultSourcesUrl);
  const std::string user_mute =
      EnvironmentOr("AUDIO_MGMT_CONNECTIONS_USER_MUTE_URL", kDefaultConnectionsUserMuteUrl);
  {
    // The posting and reading methods copy these addresses under the same lock, possibly on
    // another thread.
    std::lock_guard<std::mutex> guard(lock_);
    port_ = port;
    connections_url_ = connections;
    sources_url_ = sources;
    connections_user_mute_url_ = user_mute;
  }
  // A second Init ends the old subscriptions before it makes new ones, so no
  // notification comes twice.
  message_.reset();
  {
    std::lock_guard<std::mutex> guard(lock_);
    first_data_seen_ = 0;
    // Must be set before the subscriptions are made, because their first data may arrive while
    // Init is still subscribing; with the gate closed OnDataMessage would drop it and the wait
    // would run to its bound.
    awaiting_first_data_ = true;
  }
  int32_t result = 0;
  try {
    std::shared_ptr<hox::RestClient> rest_client = hox::RestClient::Create(port);
    rest_client->SetTimeout(RequestTimeout());
    {
      // Only the pointer is swapped under the lock. A request already running on another thread
      // holds its own reference, so the old client lives until that request is over.
      std::lock_guard<std::mutex> guard(lock_);
      rest_client_ = std::move(rest_client);
    }
    message_ = hox::Message::Create(port);
    // The handler is in place before the first Subscribe, so no message can arrive without one.
    message_->message_handler_ = [this](std::string text) { OnDataMessage(std::move(text)); };
    message_->Subscribe(sources);
    message_->Subscribe(connections);
    message_->Subscribe(user_mute);
  } catch (const ZIB::HoxClientException& error) {
    PEER_LOG(128) << "HoxClientException " << error.what();
    result = -1;
  } catch (const Poco::Net::ConnectionResetException& error) {
    PEER_LOG(128) << "HoxClientException " << error.what();
    result = -1;
  } catch (const std::exception& error) {
    PEER_LOG(128) << "HoxClientException " << error.what();
    result = -1;
  }
  if (result == 0) AwaitFirstData();
  std::lock_guard<std::mutex> guard(lock_);
  // From here on a closed gate drops messages again. This is reached after a failure too, so the
  // exception does not leave the waiting state on.
  awaiting_first_data_ = false;
  return result;
}

// The service answers each subscription with its current state a few
// milliseconds later. A grant made before that data has arrived would meet
// the connection's "stopped" as news and stop a page that goes on playing,
// so the data is let in while the gate is still closed.
void AudioMGMT::AwaitFirstData() {
  std::unique_lock<std::mutex> guard(lock_);
  // The wait gives up the lock, which lets OnDataMessage set the bits. The condition is tested
  // before the first wait, so data that came during the subscribing ends it at once.
  if (first_data_.wait_for(guard, kFirstDataBound, [this] { return first_data_seen_ == kAllFirstData; })) return;
  PEER_LOG_AS("Init", 128) << "Init no first data from the audio management within " << kFirstDataBound.count()
                           << " ms (source " << ((first_data_seen_ & kSourceData) != 0) << ", connection "
                           << ((first_data_seen_ & kConnectionData) != 0) << ", user mute "
                           << ((first_data_seen_ & kUserMuteData) != 0) << "), going on";
}

// Hands out a shared reference, so the caller can send without holding lock_ and the client cannot
// go away during the request.
std::shared_ptr<hox::RestClient> AudioMGMT::RestClientNow() const {
  std::lock_guard<std::mutex> guard(lock_);
  return rest_client_;
}

std::unique_ptr<ZIB::HoxServerResponse> AudioMGMT::SendHttpRequest(const std::string& path,
                                                                   const std::string& body,
                                                                   hox::RestClient::HttpMethod method,
                                                                   bool* answered) {
  // Cleared before the client is looked up, so that a call made before Init reads as "no answer"
  // and not as a leftover true.
  if (answered != nullptr) *answered = false;
  std::shared_ptr<hox::RestClient> rest_client = RestClientNow();
  if (!rest_client) return nullptr;
  PEER_LOG(128) << "AudioMGMT::SendHttpRequest " << body;
  return rest_client->SendHttpRequest(path, body, method, answered);
}

std::unique_ptr<ZIB::HoxServerResponse> AudioMGMT::SendHttpRequest(const std::string& path) {
  return SendHttpRequest(path, std::string(), hox::RestClient::kGet);
}

// piece1 must end inside an open quotation mark, which the text after the word closes. With the
// word "started" and process id 123 the connection body is {"status": "started",
// "postIdentifier":"zolb123"}. The word goes in without escaping, so it must hold no quotation
// mark or backslash.
std::string AudioMGMT::PostBody(const char* piece1, const std::string& word) const {
  return piece1 + word + "\", \"postIdentifier\":\"" + post_identifier_ + "\"}";
}

// Success means that a response object came back; its content is not looked at, so a caller learns
// the effect of a post from later notifications.
int32_t AudioMGMT::Post(const char* function, const std::string& path, const std::string& body) {
  if (!SendHttpRequest(path, body, hox::RestClient::kPost)) {
    PEER_LOG_AS(function, 128) << function << " failed to send audio-mgmt";
    return -1;
  }
  return 0;
}

int32_t AudioMGMT::PostToConnectionURL(std::string status) {
  std::string path;
  {
    // The address is copied and the lock released before the request: SendHttpRequest takes lock_
    // again for the client, and a std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> guard(lock_);
    path = connections_url_;
  }
  return Post("PostToConnectionURL", path, PostBody("{\"status\": \"", status));
}

int32_t AudioMGMT::PostToSourcesURL(std::string play_status) {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(lock_);
    path = sources_url_;
  }
  return Post("PostToSourcesURL", path, PostBody("{\"playStatus\": \"", play_status));
}

// The comparison is exact, including upper and lower case: "readyToFade" is found, "readytofade"
// gives 0. StoreKnown takes that 0 as a sign to keep the present status.
AudioStatus AudioMGMT::ConvertStringToAudioStatus(std::string status) {
  static const std::map<std::string, AudioStatus> table = {
      {"muted", AUDIO_STATUS_MUTED}, {"readyToFade", AUDIO_STATUS_READY_TO_FADE}, {"fadedIn", AUDIO_STATUS_FADE_IN}};
  auto found = table.find(status);
  return found == table.end() ? static_cast<AudioStatus>(0) : found->second;
}

PlayStatus AudioMGMT::ConvertStringToPlayStatus(std::string status) {
  static const std::map<std::string, PlayStatus> table = {{"idle", PLAY_STATUS_IDLE},
                                                          {"playing", PLAY_STATUS_PLAYING},
                                                          {"muted", PLAY_STATUS_MUTED},
                                                          {"mute", PLAY_STATUS_MUTE}};
  auto found = table.find(status);
  return found == table.end() ? static_cast<PlayStatus>(0) : found->second;
}

ConnectionStatus AudioMGMT::ConvertStringToConnectionStatus(std::string status) {
  static const std::map<std::string, ConnectionStatus> table = {{"started", CONNECTION_STATUS_STARTED},
                                                                {"stopped", CONNECTION_STATUS_STOPPED},
                                                                {"paused", CONNECTION_STATUS_PAUSED}};
  auto found = table.find(status);
  return found == table.end() ? static_cast<ConnectionStatus>(0) : found->second;
}

// This and the other Store methods change a field without locking, so the caller must hold lock_.
// That lets ApplyStatusAnswer and OnDataMessage store two words as one step.
void AudioMGMT::StoreAudioStatus(const char* function, const std::string& word) {
  StoreKnown(function, ConvertStringToAudioStatus(word), audio_status_);
}

void AudioMGMT::StorePlayStatus(const char* function, const std::string& word) {
  StoreKnown(function, ConvertStringToPlayStatus(word), play_status_);
}

void AudioMGMT::StoreConnectionStatus(const char* function, const std::string& word) {
  StoreKnown(function, ConvertStringToConnectionStatus(word), connection_status_);
}

void AudioMGMT::StoreConnectionUserMuteStatus(const char* function, const std::string& word) {
  StoreKnown(function, ConvertStringToConnectionStatus(word), connection_user_mute_status_);
}

// The overloads that take an enum value store it as it is, without the check for 0 that the ones
// taking a word go through.
void AudioMGMT::SetAudioStatus(AudioStatus status) {
  std::lock_guard<std::mutex> guard(lock_);
  audio_status_ = status;
}

void AudioMGMT::SetPlayStatus(PlayStatus status) {
  std::lock_guard<std::mutex> guard(lock_);
  play_status_ = status;
}

void AudioMGMT::SetAudioStatus(std::string status) {
  std::lock_guard<std::mutex> guard(lock_);
  StoreAudioStatus("SetAudioStatus", status);
}

void AudioMGMT::SetPlayStatus(std::string status) {
  std::lock_guard<std::mutex> guard(lock_);
  StorePlayStatus("SetPlayStatus", status);
}

void AudioMGMT::SetConnectionStatus(std::string status) {
  std::lock_guard<std::mutex> guard(lock_);
  StoreConnectionStatus("SetConnectionStatus", status);
}

void AudioMGMT::SetConnectionUserMuteStatus(std::string status) {
  std::lock_guard<std::mutex> guard(lock_);
  StoreConnectionUserMuteStatus("SetConnectionUserMuteStatus", status);
}

AudioStatus AudioMGMT::GetAudioStatus() const {
  std::lock_guard<std::mutex> guard(lock_);
  return audio_status_;
}

PlayStatus AudioMGMT::GetPlayStatus() const {
  std::lock_guard<std::mutex> guard(lock_);
  return play_status_;
}

ConnectionStatus AudioMGMT::GetConnectionStatus() const {
  std::lock_guard<std::mutex> guard(lock_);
  return connection_status_;
}

// DecideSource looks at this flag before it asks for the connection or posts "playing". A new
// start through DoAudioMGMTHandleStart clears it.
void AudioMGMT::SetPausedByPage(bool paused) {
  std::lock_guard<std::mutex> guard(lock_);
  paused_by_page_ = paused;
}

bool AudioMGMT::IsPausedByAudioMGMT() const {
  std::lock_guard<std::mutex> guard(lock_);
  return paused_by_audio_mgmt_;
}

// Copies the fields under one lock, so the snapshot never mixes values from before and after a
// notification.
AudioMGMT::State AudioMGMT::GetState() const {
  std::lock_guard<std::mutex> guard(lock_);
  return State{audio_status_,         play_status_,          connection_status_,  connection_user_mute_status_,
               stopped_by_audio_mgmt_, paused_by_audio_mgmt_, stopped_while_paused_};
}

// ---- reading the statuses back ------------------------------------------------

Poco::JSON::Object::Ptr AudioMGMT::ReadAnswerData(const char* function, const std::string& body) {
  // Returns the "data" object of an answer, or null for whatever cannot be used: broken JSON, an
  // empty or non-object answer, a missing "data" or one that is no object. The parser reports
  // errors by throwing, so the catch is part of the normal path.
  try {
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var parsed = parser.parse(body);
    if (!IsTrue(parsed)) {
      PEER_LOG_AS(function, 128) << function << " syntax error";
      return nullptr;
    }
    if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) {
      PEER_LOG_AS(function, 128) << function << " answer is not an object: " << hox::Excerpt(body);
      return nullptr;
    }
    const Poco::JSON::Object::Ptr answer = parsed.extract<Poco::JSON::Object::Ptr>();
    if (!answer->has("data")) {
      PEER_LOG_AS(function, 128) << function << " It must contain {data}";
      return nullptr;
    }
    const Poco::Dynamic::Var data = answer->get("data");
    // Two tests are needed, because a value can have the object type and still hold a null
    // pointer.
    if (data.type() != typeid(Poco::JSON::Object::Ptr) || data.extract<Poco::JSON::Object::Ptr>().isNull()) {
      PEER_LOG_AS(function, 128) << function << " {data} is not an object: " << hox::Excerpt(body);
      return nullptr;
    }
    return data.extract<Poco::JSON::Object::Ptr>();
  } catch (const std::exception& error) {
    PEER_LOG_AS(function, 128) << function << " unusable answer (" << error.what() << "): " << hox::Excerpt(body);
    return nullptr;
  }
}

// The address is chosen by a pointer to member, so that it is read under the lock here and not by
// the caller. body is changed only when a response came back.
bool AudioMGMT::ReadBack(const char* function, std::string AudioMGMT::*path, std::string& body,
                         bool* answered) {
  std::string uri;
  {
    std::lock_guard<std::mutex> guard(lock_);
    uri = this->*path;
  }
  std::unique_ptr<ZIB::HoxServerResponse> response =
      SendHttpRequest(uri, std::string(), hox::RestClient::kGet, answered);
  if (!response) {
    PEER_LOG_AS(function, 128) << function << " failed to SendHttpRequest()";
    return false;
  }
  body = response->getBody();
  return true;
}

int32_t AudioMGMT::UpdateStatus() {
  bool answered = false;
  return ReadSourceStatus(&answered);
}

// Keeps two outcomes apart: answered tells whether the service replied, the return value whether
// the reply could be used. An unreadable reply can thus give -1 with answered true.
int32_t AudioMGMT::ReadSourceStatus(bool* answered) {
  std::string body;
  if (!ReadBack("UpdateStatus", &AudioMGMT::sources_url_, body, answered)) return -1;
  return ApplyStatusAnswer(body);
}

int32_t AudioMGMT::ApplyStatusAnswer(const std::string& body) {
  const Poco::JSON::Object::Ptr data = ReadAnswerData("UpdateStatus", body);
  if (data.isNull()) return -1;
  std::string audio_status;
  std::string play_status;
  const bool has_audio = data->has("audioStatus");
  const bool has_play = data->has("playStatus");
  // Both words are checked before either is stored, so an answer with one bad member changes
  // nothing. A member that is absent is not an error and leaves its status as it was.
  if ((has_audio && !WordOf(data, "audioStatus", audio_status)) ||
      (has_play && !WordOf(data, "playStatus", play_status))) {
    PEER_LOG_AS("UpdateStatus", 128) << "UpdateStatus status is not a word: " << hox::Excerpt(body);
    return -1;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (has_audio) {
    PEER_LOG_AS("UpdateStatus", 128) << "UpdateStatus audioStatus : " << hox::Excerpt(audio_status);
    StoreAudioStatus("SetAudioStatus", audio_status);
  }
  if (has_play) {
    PEER_LOG_AS("UpdateStatus", 128) << "UpdateStatus playStatus : " << hox::Excerpt(play_status);
    StorePlayStatus("SetPlayStatus", play_status);
  }
  return 0;
}

int32_t AudioMGMT::UpdateConnectionStatus() {
  bool answered = false;
  return ReadConnectionStatus(&answered);
}

int32_t AudioMGMT::ReadConnectionStatus(bool* answered) {
  std::string body;
  if (!ReadBack("UpdateConnectionStatus", &AudioMGMT::connections_url_, body, answered)) return -1;
  return ApplyConnectionAnswer(body);
}

int32_t AudioMGMT::ApplyConnectionAnswer(const std::string& body) {
  const Poco::JSON::Object::Ptr data = ReadAnswerData("UpdateConnectionStatus", body);
  if (data.isNull()) return -1;
  // An answer without "status" is accepted as success and keeps the stored connection status.
  if (!data->has("status")) return 0;
  std::string status;
  if (!WordOf(data, "status", status)) {
    PEER_LOG_AS("UpdateConnectionStatus", 128) << "UpdateConnectionStatus status is not a word: "
                                               << hox::Excerpt(body);
    return -1;
  }
  std::lock_guard<std::mutex> guard(lock_);
  PEER_LOG_AS("UpdateConnectionStatus", 128) << "UpdateConnectionStatus status : " << hox::Excerpt(status);
  StoreConnectionStatus("SetConnectionStatus", status);
  return 0;
}

// ---- decisions ----------------------------------------------------------------

void AudioMGMT::Run(const Steps& steps) {
  // Carries out the steps in their order and must be called without lock_: the posts take it, and
  // a callback may call back into this object. A failed connection post becomes a "no" to the page
  // when the step asks for that, since no later notification could be expected to settle the
  // start. The other steps go on after a failure.
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::kPostConnection:
        if (PostToConnectionURL(step.word) == -1 && step.respond_false_on_failure &&
            audio_handle_response_callback_)
          audio_handle_response_callback_(false);
        break;
      case Step::kPostSource:
        PostToSourcesURL(step.word);
        break;
      case Step::kRespond:
        if (audio_handle_response_callback_) audio_handle_response_callback_(step.value);
        break;
      case Step::kAction:
        if (audio_action_callback_) audio_action_callback_(step.word);
        break;
    }
  }
}

AudioMGMT::Steps AudioMGMT::DecideStart() {
  // While the service holds the connection paused, a start gives no verdict. The pause is noted
  // and "stopped" posted; DecideSource later ends the pause with "js_started". The fade-out mark
  // is cleared because this pause has not seen the source muted yet.
  if (connection_status_ == CONNECTION_STATUS_PAUSED) {
    paused_by_audio_mgmt_ = true;
    faded_out_while_paused_ = false;
    return {{Step::kPostConnection, "stopped", false, false}};
  }
  // The source already is faded in or about to be, so the page is told yes without a post.
  if (audio_status_ == AUDIO_STATUS_FADE_IN || audio_status_ == AUDIO_STATUS_READY_TO_FADE)
    return {{Step::kRespond, "", true, false}};
  // Idle and muted is the resting state from which the connection can be requested directly. The
  // verdict follows when a notification reports "readyToFade"; if the post fails the page is told
  // no.
  if (play_status_ == PLAY_STATUS_IDLE && audio_status_ == AUDIO_STATUS_MUTED)
    return {{Step::kPostConnection, "started", false, true}};
  // Other states, such as playing and muted, are first brought back to "idle", so that the request
  // starts from the resting state. The order of the two posts matters.
  return {{Step::kPostSource, "idle", false, false}, {Step::kPostConnection, "started", false, false}};
}

void AudioMGMT::DoAudioMGMTHandleStart() {
  bool source_answered = false;
  bool connection_answered = false;
  // The return values are not needed: an answer that came but could not be used leaves the earlier
  // status in place, and the decision is made on that. Only a missing answer refuses the start.
  ReadSourceStatus(&source_answered);
  ReadConnectionStatus(&connection_answered);
  if (!source_answered || !connection_answered) {
    // An audio management that does not answer in time (or cannot be
    // reached) has not confirmed any status: deciding on the ones kept from
    // before could let the page play without its consent, and asking it for
    // the connection would go unanswered as well. No answer is a definite no.
    PEER_LOG(160) << "DoAudioMGMTHandleStart the audio management did not answer (source "
                  << source_answered << ", connection " << connection_answered << "): not allowed to play";
    if (audio_handle_response_callback_) audio_handle_response_callback_(false);
    return;
  }
  Steps steps;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A new start drops what was noted about an earlier stop or pause. This comes before
    // DecideStart, which sets the pause flag again when the connection is still paused.
    stopped_by_audio_mgmt_ = false;
    paused_by_audio_mgmt_ = false;
    paused_by_page_ = false;
    steps = DecideStart();
  }
  // Runs after the guard's block has ended, so the posts can take the lock.
  Run(steps);
}

// Called with lock_ held, after a notification that carried both the play and the audio status. It
// may change play_status_ and the flags at once, before the matching posts are sent.
AudioMGMT::Steps AudioMGMT::DecideSource() {
  const char* const function = "OnDataMessage";
  // Remembers that the source really went silent during the pause. Without this mark, the fade-in
  // branch below could not tell a real fade-in from the state before the fade-out.
  if (paused_by_audio_mgmt_ && audio_status_ == AUDIO_STATUS_MUTED) faded_out_while_paused_ = true;
  if (play_status_ == PLAY_STATUS_IDLE && audio_status_ == AUDIO_STATUS_MUTED) {
    PEER_LOG_AS(function, 128) << function << " muted idle";
    // Muted and idle is what a pause leads to, so nothing is asked while it holds. If the
    // connection was also stopped meanwhile, the code goes on, since the connection has to be
    // requested anew.
    if (paused_by_audio_mgmt_ && !stopped_while_paused_) return {};
    // The first muted and idle state after a stop is the result of that stop. It uses up the flag
    // without a request, as asking at once would undo the stop; a later one does ask for
    // "started".
    if (stopped_by_audio_mgmt_) {
      stopped_by_audio_mgmt_ = false;
      return {};
    }
    if (paused_by_page_) {
      PEER_LOG_AS(function, 128) << function << " the page paused: nothing asked";
      return {};
    }
    // A failed request is answered with false, the same as in DecideStart.
    return {{Step::kPostConnection, "started", false, true}};
  }
  if (play_status_ == PLAY_STATUS_IDLE && audio_status_ == AUDIO_STATUS_READY_TO_FADE) {
    PEER_LOG_AS(function, 128) << function << " readyToFade idle";
    // A page that paused its element stays idle even though the source is ready. A pause held by
    // the audio management goes first: its end is still reported below.
    if (paused_by_page_ && !paused_by_audio_mgmt_) {
      PEER_LOG_AS(function, 128) << function << " the page paused: stays idle";
      return {};
    }
    // Set before the post goes out, so a repeated "readyToFade" with this status no longer finds
    // the source idle unless the service itself says "idle" again.
    play_status_ = PLAY_STATUS_PLAYING;
    // The end of a pause: the page had been playing, so it gets the action "js_started" and not
    // the verdict that a waiting start would get.
    if (paused_by_audio_mgmt_) {
      stopped_while_paused_ = false;
      paused_by_audio_mgmt_ = false;
      return {{Step::kAction, "js_started", false, false}, {Step::kPostSource, "playing", false, false}};
    }
    return {{Step::kPostSource, "playing", false, false}, {Step::kRespond, "", true, false}};
  }
  // The service has taken "playing" but not faded in yet, so there is nothing to do but wait for
  // the next notification.
  if (play_status_ == PLAY_STATUS_PLAYING && audio_status_ == AUDIO_STATUS_MUTED) {
    PEER_LOG_AS(function, 128) << function << " playing muted";
    return {};
  }
  if (audio_status_ == AUDIO_STATUS_FADE_IN) {
    PEER_LOG_AS(function, 128) << function << " AUDIO_STATUS_FADE_IN";
    if (!paused_by_audio_mgmt_) return {};
    if (!faded_out_while_paused_) {
      // The publication of the peer's own idle post: the audio management
      // has not faded the source out yet, let alone in again.
      PEER_LOG_AS(function, 128) << function << " still faded in since the pause: not a fade-in, the pause holds";
      return {};
    }
    // The source was muted during the pause and is now faded in again, so the service has resumed
    // it. Nothing is posted; the page is only told to go on.
    play_status_ = PLAY_STATUS_PLAYING;
    paused_by_audio_mgmt_ = false;
    return {{Step::kAction, "js_started", false, false}};
  }
  return {};
}

AudioMGMT::Steps AudioMGMT::DecideConnection() {
  if (connection_status_ == CONNECTION_STATUS_PAUSED) {
    // A repeated "paused" must not clear the fade-out mark or send the action again, so it ends
    // here.
    if (paused_by_audio_mgmt_) return {};
    paused_by_audio_mgmt_ = true;
    faded_out_while_paused_ = false;
    play_status_ = PLAY_STATUS_IDLE;
    // "idle" is posted before the page is told to pause. The service may publish that post while
    // the source is still faded in, which is the case DecideSource holds back by
    // faded_out_while_paused_.
    return {{Step::kPostSource, "idle", false, false}, {Step::kAction, "paused", false, false}};
  }
  if (connection_status_ == CONNECTION_STATUS_STOPPED) {
    // A stop during a pause is only noted. The page already stands still, and DecideSource uses
    // the note to request the connection again once the source is muted and idle.
    if (paused_by_audio_mgmt_) {
      stopped_while_paused_ = true;
      return {};
    }
    // Lets DecideSource recognise the muted and idle notification that follows from this stop.
    stopped_by_audio_mgmt_ = true;
    play_status_ = PLAY_STATUS_IDLE;
    return {{Step::kPostSource, "idle", false, false}, {Step::kAction, "stoped", false, false}};
  }
  return {};
}

// Works in three stages: take the message apart, find its element by the event text, then store
// and decide under the lock. The lock is not held while parsing, and the steps run after its last
// release. Messages that cannot be used are logged and dropped.
void AudioMGMT::OnDataMessage(std::string message) {
  std::string sources;
  std::string connections;
  std::string user_mute;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // While Init waits for the subscriptions' first data a message is read
    // even with the gate closed, to note that data's arrival.
    if (!audio_activated_.value_ && !awaiting_first_data_) return;
    sources = sources_url_;
    connections = connections_url_;
    user_mute = connections_user_mute_url_;
  }
  const char* const function = "OnDataMessage";

  // Everything read from the notification is taken apart before anything is
  // changed: a notification that cannot be used changes nothing.
  std::string event;
  Poco::JSON::Object::Ptr data;
  try {
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var parsed = parser.parse(message);
    Poco::JSON::Object::Ptr object;
    if (parsed.type() == typeid(Poco::JSON::Object::Ptr)) object = parsed.extract<Poco::JSON::Object::Ptr>();
    // These stay empty when the message is no object or lacks the member, so the one test below
    // covers missing and wrongly typed members alike.
    Poco::Dynamic::Var event_value;
    Poco::Dynamic::Var data_value;
    if (!object.isNull()) {
      event_value = object->get("event");
      data_value = object->get("data");
    }
    if (object.isNull() || !event_value.isString() || data_value.type() != typeid(Poco::JSON::Object::Ptr) ||
        data_value.extract<Poco::JSON::Object::Ptr>().isNull()) {
      PEER_LOG_AS(function, 128) << function << " unusable notification: " << hox::Excerpt(message);
      return;
    }
    event = event_value.extract<std::string>();
    data = data_value.extract<Poco::JSON::Object::Ptr>();
  } catch (const std::exception& error) {
    PEER_LOG_AS(function, 128) << function << " unusable notification (" << error.what()
                               << "): " << hox::Excerpt(message);
    return;
  }

  enum { kConnection, kSource, kUserMute } kind;
  // The event has to begin with the element's address and may go on after it: for the address
  // "/a/b" both "/a/b" and "/a/b/1" match, "/a" does not. The tests run in this order, so if one
  // address began with another, the one tested first would win.
  if (event.compare(0, connections.size(), connections) == 0) {
    kind = kConnection;
  } else if (event.compare(0, sources.size(), sources) == 0) {
    kind = kSource;
  } else if (event.compare(0, user_mute.size(), user_mute) == 0) {
    kind = kUserMute;
  } else {
    PEER_LOG_AS(function, 128) << function << " Unknown event: " << hox::Excerpt(event);
    return;
  }

  // A source notification has "playStatus" and, beside it, "audioStatus"; the two connection
  // elements have a single "status".
  const char* const first = kind == kSource ? "playStatus" : "status";
  const bool has_first = data->has(first);
  const bool has_audio = kind == kSource && data->has("audioStatus");
  std::string first_word;
  std::string audio_word;
  try {
    if ((has_first && !WordOf(data, first, first_word)) || (has_audio && !WordOf(data, "audioStatus", audio_word))) {
      PEER_LOG_AS(function, 128) << function << " status is not a word: " << hox::Excerpt(message);
      return;
    }
  } catch (const std::exception& error) {
    PEER_LOG_AS(function, 128) << function << " status is not a word (" << error.what()
                               << "): " << hox::Excerpt(message);
    return;
  }

  Steps steps;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const unsigned bit = kind == kSource ? kSourceData : kind == kConnection ? kConnectionData : kUserMuteData;
    // The bit is set even when the message carries no status word, because Init waits for the
    // arrival and not for the content.
    if ((first_data_seen_ & bit) == 0) {
      first_data_seen_ |= bit;
      first_data_.notify_all();
    }
    // Tested again because the message may have been let in just for the bit above, or the gate
    // may have closed during the parsing. Nothing is stored or decided in that case.
    if (!audio_activated_.value_) return;
    switch (kind) {
      case kUserMute:
        // The user's mute is stored for GetState and leads to no steps.
        if (has_first) StoreConnectionUserMuteStatus("SetConnectionUserMuteStatus", first_word);
        return;
      case kSource:
        if (has_first) StorePlayStatus("SetPlayStatus", first_word);
        if (has_audio) StoreAudioStatus("SetAudioStatus", audio_word);
        // One word alone updates its status but decides nothing, since DecideSource judges the
        // pair and would otherwise mix a new value with an old one.
        if (has_first && has_audio) steps = DecideSource();
        break;
      case kConnection:
        if (!has_first) return;
        StoreConnectionStatus("SetConnectionStatus", first_word);
        PEER_LOG_AS(function, 128) << function << " onnection_status_ = " << hox::Excerpt(first_word);
        steps = DecideConnection();
        break;
    }
  }
  // For a source message with one word the list is empty and this does nothing.
  Run(steps);
}

}  // namespace audio_mgmt
