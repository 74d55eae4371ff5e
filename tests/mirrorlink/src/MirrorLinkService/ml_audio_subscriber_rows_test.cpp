// The audio connection subscriber's rows as one table: for each connection
// and status the state the service is in (requests, streams started, main
// audio blocked, surface, voice command, mixing, earlier messages), the
// message the audio management publishes, and what follows: the core's
// audio calls, the audio client's posts and the status stored.
#include <string>
#include <vector>

#include <hoxc/WsClient.h>
#include <hoxc/WsClientMessage.h>
#include <hoxc/WsEventHandler.h>

#include "MLAudioHoxSrcSubscriber.h"
#include "service_fixture.h"

namespace {

using ml_test::ServiceFixture;

// The identifiers share a long prefix, and navigation, announcement and microphone differ only in
// the last character (b, a, c). A slip there would test one connection against another's
// expectations.
const char kEntertainment[] = "646fda12-f747-5a7c-afc1-d917b9710096";
const char kNavigation[] = "646fda12-f747-5a7c-afc1-d917b971009b";
const char kAnnouncement[] = "646fda12-f747-5a7c-afc1-d917b971009a";
const char kMicInput[] = "646fda12-f747-5a7c-afc1-d917b971009c";
const char kUserMute[] = "646fda12-f747-5a7c-afc1-d917b9710002";
const char kSpeech[] = "646fda12-f747-5a7c-afc1-d917b9710099";

// An unconnected client: the handler is only handed it.
ZIB::WsClient& AnyClient() {
  // Built on the first call and then shared by every publication in these tests.
  static ZIB::WsClient client("::1", 1, ZIB::WsEventHandler<MLAudioHoxSrcSubscriber>(nullptr, nullptr), false,
                              false, "", true);
  return client;
}

// The identifier goes in twice, in the event path and in the data object. Both arguments are
// pasted in without JSON escaping, so a quote or backslash in either would break the message.
ZIB::WsClientMessage Publication(const std::string& id, const std::string& status) {
  return ZIB::WsClientMessage("{\"type\":\"data\",\"event\":\"/audiomanagement/connections/" + id +
                              "?$fields=status\",\"data\":{\"id\":\"" + id + "\",\"status\":\"" + status + "\"}}");
}

// Everything defaults to false, so a scenario sets only what it needs. A request flag lives in the
// manager and a started flag in the core, which lets a stream play without being requested and the
// reverse.
struct Conditions {
  bool mainRequested = false;
  bool altRequested = false;
  bool mainStarted = false;
  bool altStarted = false;
  bool checkStarted = false;  // the core checks the main audio
  bool mainBlocked = false;
  bool surfaceShown = false;
  bool voiceCommand = false;
  bool mixing = false;
};

// One scenario, filled in by position, so the order of the fields matters to the table below. An
// empty calls or posts list is itself an expectation: nothing may happen.
struct Row {
  const char* what;
  const char* connection;
  std::vector<const char*> before;  // statuses of the same connection published first
  const char* status;
  Conditions when;
  std::vector<std::string> calls;  // the core's audio calls ("op" or "op args"; the core's categories:
                                   // 1 main, 2 announcement)
  std::vector<std::string> posts;  // the audio client's lines
  int stored;                      // the connection's status afterwards (user mute: the flag)
};

// The helpers work by position: a test notes how long the call record and the log are, delivers a
// message, and then reads only what was appended.
class AudioSubscriberRowsTest : public ServiceFixture {
 protected:
  // Both branches of each pair are spelled out because the manager and the core outlive a row; a
  // flag left alone would carry over from the row before. The start and stop requests made here go
  // to the same core whose calls are checked, so positions must be taken after this returns.
  void Prepare(const Conditions& c, MLAudioHoxSrcSubscriber& subscriber) {
    manager_->setStatus(1);
    manager_->setIsAudioMainStartRequested(c.mainRequested);
    manager_->setIsAudioAltStartRequested(c.altRequested);
    manager_->setIsAudioMainBlocked(c.mainBlocked);
    manager_->setSurfaceStatus(c.surfaceShown ? 1 : 0);
    if (c.mainStarted) core_->audioMainStart(); else core_->audioMainStop();
    if (c.altStarted) core_->audioAltStart(); else core_->audioAltStop();
    if (c.checkStarted) core_->audioMainCheckStart(); else core_->audioMainCheckStop();
    if (c.voiceCommand) core_->voiceCommandEnableReq(); else core_->voiceCommandDisableReq();
    subscriber.setIsAudioMixing(c.mixing);
  }

  // The core's audio calls after `from` (queries left out), as "op" or
  // "op args".
  std::vector<std::string> AudioCalls(size_t from) {
    std::vector<std::string> calls;
    std::vector<std::string> all = Calls();
    for (size_t i = from; i < all.size(); ++i) {
      const std::string& line = all[i];
      // 6 is the length of the searched key with its opening quote, so start lands on the first
      // letter of the operation name.
      const size_t start = line.find("\"op\":\"") + 6;
      const std::string op = line.substr(start, line.find('"', start) - start);
      // Any operation whose name begins with "is" counts as a query and is dropped, so a row need
      // not list how often state was looked up.
      if (op.compare(0, 2, "is") == 0) continue;
      const size_t args = line.find("\"args\":[");
      // 8 is the length of the searched args prefix. The text runs to the first closing bracket,
      // so an op of audioCategoryBlocking with args [1] becomes "audioCategoryBlocking 1", while
      // empty or absent args leave the bare name.
      std::string text = args == std::string::npos ? "" : line.substr(args + 8, line.find(']', args) - args - 8);
      calls.push_back(text.empty() ? op : op + " " + text);
    }
    return calls;
  }

  std::vector<std::string> ClientLines(size_t from) {
    // Held for the whole scan, because the log must not grow or move its entries while they are
    // read by reference.
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::vector<std::string> lines;
    for (size_t i = from; i < log_.size(); ++i) {
      const std::string& line = log_[i];
      const size_t at = line.find("[ML#][AudioHoxClient] ");
      if (at == std::string::npos) continue;
      // 22 is the length of the client's tag including its trailing space, which leaves only the
      // message text for comparison.
      std::string text = line.substr(at + 22);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      if (text.compare(0, 11, "[exception]") != 0) lines.push_back(text);  // no audio management here
    }
    return lines;
  }

  // Gives the starting position for ClientLines; it takes the lock itself, so the caller must not
  // already hold it.
  size_t LogSize() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_.size();
  }
};

// Translates a connection into the type number the subscriber is asked for. User mute has no such
// number and is read from its flag as 1 or 0. Any other connection, such as speech, gives -1,
// which is what its row expects.
int Stored(MLAudioHoxSrcSubscriber& subscriber, const std::string& connection) {
  if (connection == kEntertainment) return subscriber.getAudioStatus(0);
  if (connection == kNavigation) return subscriber.getAudioStatus(2);
  if (connection == kAnnouncement) return subscriber.getAudioStatus(3);
  if (connection == kMicInput) return subscriber.getAudioStatus(6);
  if (connection == kUserMute) return subscriber.getIsAudioUserMuted() ? 1 : 0;
  return -1;
}

// Stored statuses read 0 for started, 1 for paused and 2 for stopped.
TEST_F(AudioSubscriberRowsTest, EveryConnectionAndStatus) {
  Conditions none;
  Conditions mainRequested;
  mainRequested.mainRequested = true;
  Conditions blocked;
  blocked.mainBlocked = true;
  Conditions alt;
  alt.altRequested = true;
  // Some conditions start as copies of others, so a change to alt, started or checking also
  // changes those built from it: shown, for example, has the main audio started and checked as
  // well as the surface visible.
  Conditions altPlaying = alt;
  altPlaying.altStarted = true;
  Conditions altOnly;
  altOnly.altStarted = true;
  Conditions started;
  started.mainStarted = true;
  Conditions checking = started;
  checking.checkStarted = true;
  Conditions mixing = started;
  mixing.mixing = true;
  Conditions shown = checking;
  shown.surfaceShown = true;
  Conditions voice;
  voice.voiceCommand = true;

  // These must match the client's log text after its tag, character for character.
  const std::string entStop = "SendEntStopToAudio";
  const std::string playing = "SendToPlayStatusToAudio : playing";
  const std::string micBack = "SendConnectionStatus, audioType = 6, isStarted = 0";
  const Row rows[] = {
      {"entertainment started, main requested", kEntertainment, {}, "started", mainRequested, {"audioMainStart"}, {}, 0},
      {"entertainment started, not requested: the check starts", kEntertainment, {}, "started", none,
       {"audioMainCheckStart"}, {}, 0},
      {"entertainment started, not requested, main blocked", kEntertainment, {}, "started", blocked,
       {"audioMainCheckStart", "audioCategoryUnblocking 1"}, {}, 0},
      {"entertainment paused while alternate requested", kEntertainment, {}, "paused", altPlaying, {"audioAltStop"},
       {entStop}, 1},
      {"entertainment paused, not mixing", kEntertainment, {}, "paused", started,
       {"audioCategoryBlocking 1", "audioMainStop"}, {}, 1},
      {"entertainment paused while mixing", kEntertainment, {}, "paused", mixing, {}, {}, 1},
      {"entertainment stopped, surface not shown", kEntertainment, {}, "stopped", checking,
       {"audioCategoryBlocking 1", "audioMainCheckStop", "audioMainStop"}, {}, 2},
      {"entertainment stopped, surface shown", kEntertainment, {"started"}, "stopped", shown, {"audioMainStop"}, {}, 2},
      {"announcement started while alternate requested", kAnnouncement, {}, "started", alt,
       {"audioCategoryUnblocking 2", "audioAnnStart"}, {playing}, 0},
      {"announcement started, nothing requested", kAnnouncement, {}, "started", none, {}, {}, 0},
      {"announcement paused", kAnnouncement, {"started"}, "paused", altPlaying, {}, {}, 1},
      {"announcement stopped", kAnnouncement, {}, "stopped", altOnly, {"audioCategoryBlocking 2", "audioAltStop"}, {},
       2},
      {"announcement stopped while main requested", kAnnouncement, {}, "stopped", mainRequested, {}, {}, 2},
      {"navigation started while alternate requested", kNavigation, {}, "started", alt, {"audioAltStart"}, {playing},
       0},
      {"navigation paused", kNavigation, {"started"}, "paused", altPlaying, {}, {}, 1},
      {"navigation stopped", kNavigation, {}, "stopped", altOnly, {"audioAltStop"}, {}, 2},
      {"navigation stopped while main requested", kNavigation, {}, "stopped", mainRequested, {}, {}, 2},
      {"microphone started without voice command: handed back", kMicInput, {}, "started", none, {}, {micBack}, 0},
      {"microphone started with voice command", kMicInput, {}, "started", voice, {}, {}, 0},
      {"microphone paused after started, voice command on", kMicInput, {"started"}, "paused", voice,
       {"voiceCommandDisableReq"}, {}, 1},
      {"microphone stopped after started, voice command on", kMicInput, {"started"}, "stopped", voice,
       {"voiceCommandDisableReq"}, {}, 2},
      // The disable at most once: only when the status before was started.
      {"microphone stopped after paused", kMicInput, {"paused"}, "stopped", voice, {}, {}, 2},
      {"microphone paused twice", kMicInput, {"paused"}, "paused", voice, {}, {}, 1},
      {"microphone paused after started, voice command off", kMicInput, {"started"}, "paused", none, {}, {}, 1},
      {"user mute started", kUserMute, {}, "started", blocked, {}, {}, 1},
      {"user mute stopped unblocks the main audio", kUserMute, {"started"}, "stopped", blocked,
       {"audioCategoryUnblocking 1"}, {}, 0},
      {"user mute stopped, main not blocked", kUserMute, {"started"}, "stopped", none, {}, {}, 0},
      {"user mute paused changes nothing", kUserMute, {"started"}, "paused", blocked, {}, {}, 1},
      {"speech is not followed", kSpeech, {}, "started", mainRequested, {}, {}, -1},
      {"unknown status text", kEntertainment, {"started"}, "fading", mainRequested, {}, {}, 0},
  };
  for (const Row& row : rows) {
    // Names the row in a failure, since all rows fail at the same few lines.
    SCOPED_TRACE(row.what);
    // A new subscriber per row begins with its connections stopped and mute off, so stored
    // statuses come only from this row's messages.
    MLAudioHoxSrcSubscriber subscriber("::1", 1);
    Prepare(row.when, subscriber);
    for (const char* status : row.before) subscriber.onMessage(AnyClient(), Publication(row.connection, status));
    Prepare(row.when, subscriber);  // what the earlier messages did is not the row's
    // Both positions are taken after the second Prepare, otherwise its own start and stop calls
    // would be counted as the row's.
    const size_t calls = Calls().size();
    const size_t lines = LogSize();
    subscriber.onMessage(AnyClient(), Publication(row.connection, row.status));
    // The whole list is compared, so order counts too: for entertainment paused without mixing,
    // the category must be blocked before the main audio stops.
    EXPECT_EQ(AudioCalls(calls), row.calls);
    EXPECT_EQ(ClientLines(lines), row.posts);
    EXPECT_EQ(Stored(subscriber, row.connection), row.stored);
  }
}

// So that getAudioStatus never lags the audio management, a status that
// comes while the phone's connection is not ready is kept; nothing acts on it.
TEST_F(AudioSubscriberRowsTest, StatusesArrivingWhileNotReadyAreStoredNotActedOn) {
  MLAudioHoxSrcSubscriber subscriber("::1", 1);
  Conditions mainRequested;
  mainRequested.mainRequested = true;
  Prepare(mainRequested, subscriber);
  // Has to follow Prepare, which sets the status to 1. In that state the same started message with
  // main requested leads to audioMainStart, so the empty call list below is due to the status
  // alone.
  manager_->setStatus(3);  // connected, waiting for the application list
  const size_t calls = Calls().size();
  subscriber.onMessage(AnyClient(), Publication(kEntertainment, "started"));
  subscriber.onMessage(AnyClient(), Publication(kUserMute, "started"));
  EXPECT_TRUE(AudioCalls(calls).empty());
  // A new subscriber reports 2 here, so 0 shows that the message was stored.
  EXPECT_EQ(subscriber.getAudioStatus(0), 0);
  EXPECT_TRUE(subscriber.getIsAudioUserMuted());
  EXPECT_EQ(LogCount("ENT_AMP_MIRRORLINK_MEDIA started"), 0);
}

}  // namespace
