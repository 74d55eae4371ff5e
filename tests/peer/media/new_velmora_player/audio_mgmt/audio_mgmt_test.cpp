// audio_mgmt::AudioMGMT with two recording callables in place of the player
// manager, against the simulated audio management.
#include "audio_mgmt/audio_mgmt.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/JSON/Parser.h>

#include "../trace_capture.h"
#include "audio_mgmt_sim.h"

namespace {

using audio_mgmt::AudioMGMT;
using peer_test::AudioMgmtSim;
using peer_test::kConnection;
using peer_test::kSource;
using peer_test::kUserMute;
using peer_test::TraceCapture;
using peer_test::WaitUntil;

// The client under test runs in this process, so the identifier at the end of its posts carries
// this pid.
const std::string kPid = std::to_string(getpid());

// What the player manager would have been told, in order:
// "response:true", "action:paused", ...
class Callables {
 public:
  // The stored lambdas keep a pointer to this object, so it must outlive any call the client can
  // still make. Installing again just replaces both callables.
  void Install(AudioMGMT& client) {
    client.audio_handle_response_callback_ = [this](bool value) {
      Add(std::string("response:") + (value ? "true" : "false"));
    };
    client.audio_action_callback_ = [this](std::string word) { Add("action:" + word); };
  }
  // Swapping under the lock empties the record in the same step, so each call returns only what
  // was added since the last one and nothing recorded meanwhile is lost.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> calls;
    calls.swap(calls_);
    return calls;
  }
  // Set it before the client can call, because it is read without the lock.
  std::function<void()> after_call;  // runs after each recorded call

 private:
  void Add(const std::string& call) {
    {
      // The lock ends with this block. Calls may come from the subscription's delivery thread
      // while the test thread is in Take.
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
    }
    // Runs outside the lock, so the function may call Take itself without a deadlock.
    if (after_call) after_call();
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The environment outlives a test in the same process, so a path or port left behind would steer
// the Init of the next client.
void ClearEnvironment() {
  for (const char* name : {"AUDIO_MGMT_SERVICE_PORT", "AUDIO_MGMT_CONNECTIONS_URL", "AUDIO_MGMT_SOURCES_URL",
                           "AUDIO_MGMT_CONNECTIONS_USER_MUTE_URL"})
    unsetenv(name);
}

// Has to come before Init, which takes the port from the environment.
void UsePort(uint16_t port) { setenv("AUDIO_MGMT_SERVICE_PORT", std::to_string(port).c_str(), 1); }

// The posts the service got since `from` (an index into its log), as
// "conn:<status>" and "src:<playStatus>"; anything else verbatim.
std::vector<std::string> PostsSince(const AudioMgmtSim& sim, std::size_t& from) {
  // A body of {"status": "started", "postIdentifier":"zolb<pid>"} sent to the connection becomes
  // "conn:started": the prefix is cut from the front, then as many characters as the tail has from
  // the end. Other methods, such as the client's GETs, are passed over.
  std::vector<std::string> posts;
  const auto requests = sim.Requests();
  for (std::size_t i = from; i < requests.size(); ++i) {
    const auto& entry = requests[i];
    if (entry->getValue<std::string>("method") != "POST") continue;
    const std::string uri = entry->getValue<std::string>("uri");
    const std::string body = entry->getValue<std::string>("body");
    const std::string conn_prefix = "{\"status\": \"";
    const std::string src_prefix = "{\"playStatus\": \"";
    const std::string tail = "\", \"postIdentifier\":\"zolb" + kPid + "\"}";
    std::string word;
    if (uri == kConnection && body.rfind(conn_prefix, 0) == 0) {
      word = body.substr(conn_prefix.size());
      // The min keeps the unsigned subtraction from wrapping when the rest is shorter than the
      // tail; the word is then empty.
      word = "conn:" + word.substr(0, word.size() - std::min(word.size(), tail.size()));
    } else if (uri == kSource && body.rfind(src_prefix, 0) == 0) {
      word = body.substr(src_prefix.size());
      word = "src:" + word.substr(0, word.size() - std::min(word.size(), tail.size()));
    } else {
      // An unexpected target or body stays readable in the failed comparison instead of being
      // dropped.
      word = uri + " " + body;
    }
    posts.push_back(word);
    // The word above was cut by length alone. This check proves that what was cut really was the
    // identifier of this process, also for posts kept verbatim.
    EXPECT_EQ(body.substr(body.size() - std::min(body.size(), tail.size())), tail) << body;
  }
  // Moves past all entries read, also those that were no posts, so the next call starts with what
  // follows.
  from = requests.size();
  return posts;
}

// The data goes in as raw JSON without quotes, so a test can also pass "[1]" or an object with
// members of the wrong type.
std::string Message(const std::string& event, const std::string& data) {
  return "{\"type\":\"data\",\"event\":\"" + event + "\",\"data\":" + data + "}";
}
// The "#1" stands for the tag that follows the path in an event; the client has to recognise the
// path in front of it.
std::string SourceMessage(const std::string& play, const std::string& audio) {
  return Message(std::string(kSource) + "#1", "{\"playStatus\":\"" + play + "\",\"audioStatus\":\"" + audio + "\"}");
}
std::string ConnectionMessage(const std::string& status) {
  return Message(std::string(kConnection) + "#2", "{\"status\":\"" + status + "\"}");
}

// Cleared on both sides: before, against variables inherited from the shell, and after, because a
// test may set paths or end early at a failed ASSERT. TearDown runs in that case too.
class AudioMgmtTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearEnvironment(); }
  void TearDown() override { ClearEnvironment(); }
};

TEST_F(AudioMgmtTest, NewClientAndStatusWords) {
  CefRefPtr<AudioMGMT> client(new AudioMGMT);
  const AudioMGMT::State fresh = client->GetState();
  EXPECT_EQ(fresh.audio_status, 0);
  EXPECT_EQ(fresh.play_status, 0);
  EXPECT_EQ(fresh.connection_status, 0);
  EXPECT_EQ(fresh.connection_user_mute_status, 0);
  // One check for three flags: the expression is false only if none of them is set.
  EXPECT_FALSE(fresh.stopped_by_audio_mgmt || fresh.paused_by_audio_mgmt || fresh.stopped_while_paused);
  EXPECT_FALSE(client->audio_activated_);

  struct Word {
    const char* word;
    int audio;
    int play;
    int connection;
  };
  // The columns are the results of the three tables, where 0 also answers a word the table does
  // not hold. Matching is exact: "Playing" and " idle" are unknown, and "muted" (play 3) and
  // "mute" (play 4) are different words.
  const Word words[] = {{"muted", 1, 3, 0},  {"readyToFade", 2, 0, 0}, {"fadedIn", 3, 0, 0}, {"idle", 0, 1, 0},
                        {"playing", 0, 2, 0}, {"mute", 0, 4, 0},       {"started", 0, 0, 1}, {"stopped", 0, 0, 2},
                        {"paused", 0, 0, 3},  {"Playing", 0, 0, 0},    {" idle", 0, 0, 0},   {"", 0, 0, 0}};
  for (const Word& w : words) {
    SCOPED_TRACE(w.word);
    EXPECT_EQ(client->ConvertStringToAudioStatus(w.word), w.audio);
    EXPECT_EQ(client->ConvertStringToPlayStatus(w.word), w.play);
    EXPECT_EQ(client->ConvertStringToConnectionStatus(w.word), w.connection);
  }

  TraceCapture capture;
  client->SetPlayStatus(std::string("muted"));
  // An unknown word must leave the status set before it, here muted, and log one line instead of
  // falling back to 0.
  client->SetPlayStatus(std::string("Playing"));
  EXPECT_EQ(client->GetPlayStatus(), audio_mgmt::PLAY_STATUS_MUTED);
  ASSERT_EQ(capture.Matching("It must not happen!").size(), 1u);
  EXPECT_EQ(capture.Matching("It must not happen!")[0].level, 128);
  // A double negative: find must not return npos, so the text has to contain the method's name
  // with the message.
  EXPECT_EQ(capture.Matching("It must not happen!")[0].text.find("SetPlayStatus It must not happen!") ==
                std::string::npos,
            false);
  client->SetConnectionStatus(std::string("started"));
  // The user mute connection shares the status words but has a field of its own, so setting it to
  // paused must leave the other at started.
  client->SetConnectionUserMuteStatus(std::string("paused"));
  EXPECT_EQ(client->GetState().connection_user_mute_status, audio_mgmt::CONNECTION_STATUS_PAUSED);
  EXPECT_EQ(client->GetConnectionStatus(), audio_mgmt::CONNECTION_STATUS_STARTED);
  client->SetAudioStatus(audio_mgmt::AUDIO_STATUS_FADE_IN);
  EXPECT_EQ(client->GetAudioStatus(), audio_mgmt::AUDIO_STATUS_FADE_IN);
}

TEST_F(AudioMgmtTest, StatusAnswers) {
  struct Case {
    const char* name;
    std::string body;
    int result;
    int audio;  // after; the client starts with audio fadedIn, play muted
    int play;
    std::string logged;
  };
  // Every case starts at 3 and 3, so a kept value can be told from one reset to 0. An unknown word
  // still returns 0 and the other member is applied. In "status an object" the playStatus is a
  // valid "idle", yet both fields stay: the answer is judged whole before any of it is stored.
  const std::vector<Case> cases = {
      {"only playStatus", R"({"status":"ok","data":{"playStatus":"playing"}})", 0, 3, 2, "UpdateStatus playStatus : playing"},
      {"both", R"({"status":"ok","data":{"playStatus":"idle","audioStatus":"readyToFade"}})", 0, 2, 1,
       "UpdateStatus audioStatus : readyToFade"},
      {"word not in the table", R"({"status":"ok","data":{"audioStatus":"muted","playStatus":"Playing"}})", 0, 1, 3,
       "SetPlayStatus It must not happen!"},
      {"no data", R"({"status":"ok"})", -1, 3, 3, "UpdateStatus It must contain {data}"},
      {"empty object", "{}", -1, 3, 3, "UpdateStatus syntax error"},
      {"empty list", "[]", -1, 3, 3, "UpdateStatus syntax error"},
      {"a bare value (the parser wants an object or a list)", "false", -1, 3, 3, "UpdateStatus unusable answer"},
      {"true but no object", "[1]", -1, 3, 3, "UpdateStatus answer is not an object: [1]"},
      {"data not an object", R"({"status":"ok","data":"x"})", -1, 3, 3, "UpdateStatus {data} is not an object"},
      {"status an object", R"({"status":"ok","data":{"playStatus":"idle","audioStatus":{"a":1}}})", -1, 3, 3,
       "UpdateStatus status is not a word"},
      {"not JSON", "{\"status\":\x01", -1, 3, 3, "UpdateStatus unusable answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CefRefPtr<AudioMGMT> client(new AudioMGMT);
    // A new client and these two values for each case, so no case sees what the one before stored.
    client->SetAudioStatus(audio_mgmt::AUDIO_STATUS_FADE_IN);
    client->SetPlayStatus(audio_mgmt::PLAY_STATUS_MUTED);
    TraceCapture capture;
    EXPECT_EQ(client->ApplyStatusAnswer(c.body), c.result);
    EXPECT_EQ(client->GetAudioStatus(), c.audio);
    EXPECT_EQ(client->GetPlayStatus(), c.play);
    EXPECT_EQ(capture.Matching(c.logged).size(), 1u) << c.logged;
  }

  // The connection's answer, and the GETs through the service.
  CefRefPtr<AudioMGMT> client(new AudioMGMT);
  EXPECT_EQ(client->ApplyConnectionAnswer(R"({"status":"ok","data":{"status":"paused"}})"), 0);
  EXPECT_EQ(client->GetConnectionStatus(), audio_mgmt::CONNECTION_STATUS_PAUSED);
  // An empty data object is a usable answer: the result is 0 and the paused set by the line before
  // remains.
  EXPECT_EQ(client->ApplyConnectionAnswer(R"({"status":"ok","data":{}})"), 0);
  EXPECT_EQ(client->GetConnectionStatus(), audio_mgmt::CONNECTION_STATUS_PAUSED);

  AudioMgmtSim sim;
  UsePort(sim.port());
  // Fatal, because the GETs below need the REST client that Init sets up.
  ASSERT_EQ(client->Init(), 0);
  EXPECT_EQ(client->UpdateStatus(), 0);
  EXPECT_EQ(client->UpdateConnectionStatus(), 0);
  // These are the statuses the simulated service starts with. The connection stood at paused from
  // the answers above, so stopped must have come from the service.
  EXPECT_EQ(client->GetAudioStatus(), audio_mgmt::AUDIO_STATUS_MUTED);
  EXPECT_EQ(client->GetPlayStatus(), audio_mgmt::PLAY_STATUS_IDLE);
  EXPECT_EQ(client->GetConnectionStatus(), audio_mgmt::CONNECTION_STATUS_STOPPED);
  // Ordered for one request only, the GET that the next UpdateStatus makes.
  sim.OrderFailure("GET", kSource, 503, "");
  TraceCapture capture;
  EXPECT_EQ(client->UpdateStatus(), -1);
  EXPECT_EQ(capture.Matching("UpdateStatus failed to SendHttpRequest()").size(), 1u);
  client = nullptr;  // its connections close before the service stops
}

// A client whose posts reach the service but which follows nothing: its
// subscriptions failed because the service was not up yet, which leaves the
// REST client in place. The tests then hand it notifications themselves.
struct Unsubscribed {
  // The order makes the fixture. The port has to be known before anything listens on it, Init has
  // to fail at its subscriptions, and only then does the service start, so that later posts and
  // GETs find it there.
  Unsubscribed() {
    const uint16_t port = peer_test::FreePort();
    UsePort(port);
    client = new AudioMGMT;
    callables.Install(*client);
    // Kept in a member for the test to check, as a constructor cannot return a result.
    init_result = client->Init();
    sim = std::make_unique<AudioMgmtSim>(port);
  }
  // The service goes last, once the client has closed its connections.
  std::unique_ptr<AudioMgmtSim> sim;
  CefRefPtr<AudioMGMT> client;
  Callables callables;
  int init_result;
  // Passed to PostsSince, which moves it on, so each check sees only the posts made since the one
  // before.
  std::size_t seen = 0;  // log entries already looked at
};

// Wraps the data in the envelope of a successful answer; the argument is raw JSON.
std::string Answer(const std::string& data) { return R"({"status":"ok","data":)" + data + "}"; }

TEST_F(AudioMgmtTest, HandleStartRules) {
  struct Case {
    const char* name;
    std::string source;      // GET answer of the source; "" for a failed GET
    std::string connection;  // GET answer of the connection; "" for a failed GET
    bool connection_post_fails;
    std::vector<std::string> posts;
    std::vector<std::string> calls;
    bool paused_after;
  };
  // The number in a name is the rule that decides. Rule 1 comes before rule 2: a paused connection
  // wins over a source already faded in. Rules 2 and 3 grant at once without a post. Rule 4 asks
  // for the connection and reports false if that is refused. Rule 5 first posts idle, then asks,
  // and does not report a refusal. With both GETs failed the statuses stay 0 and rule 5 takes
  // over.
  const std::vector<Case> cases = {
      {"1: connection paused while faded in", R"({"playStatus":"playing","audioStatus":"fadedIn"})",
       R"({"status":"paused"})", false, {"conn:stopped"}, {}, true},
      {"2: faded in", R"({"playStatus":"playing","audioStatus":"fadedIn"})", R"({"status":"started"})", false,
       {}, {"response:true"}, false},
      {"3: ready to fade", R"({"playStatus":"idle","audioStatus":"readyToFade"})", R"({"status":"stopped"})", false,
       {}, {"response:true"}, false},
      {"4: idle and muted", R"({"playStatus":"idle","audioStatus":"muted"})", R"({"status":"stopped"})", false,
       {"conn:started"}, {}, false},
      {"4: the connection refused", R"({"playStatus":"idle","audioStatus":"muted"})", R"({"status":"stopped"})",
       true, {"conn:started"}, {"response:false"}, false},
      {"5: playing and muted", R"({"playStatus":"playing","audioStatus":"muted"})", R"({"status":"started"})", false,
       {"src:idle", "conn:started"}, {}, false},
      {"5: both GETs fail, nothing known", "", "", false, {"src:idle", "conn:started"}, {}, false},
      {"5: refused post not reported", "", "", true, {"src:idle", "conn:started"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unsubscribed fixture;
    EXPECT_EQ(fixture.init_result, -1);
    // Opened by hand, since nothing else in this fixture does it.
    fixture.client->audio_activated_ = true;
    // The two GETs fail in different ways, this one by its HTTP status and the connection's by a
    // body that is no JSON under status 200.
    if (c.source.empty()) fixture.sim->OrderFailure("GET", kSource, 503, "");
    else fixture.sim->OrderFailure("GET", kSource, 200, Answer(c.source));
    if (c.connection.empty()) fixture.sim->OrderFailure("GET", kConnection, 200, "not json");
    else fixture.sim->OrderFailure("GET", kConnection, 200, Answer(c.connection));
    // One refused post is enough, as a start makes at most one post to the connection.
    if (c.connection_post_fails) fixture.sim->OrderFailure("POST", kConnection, 503, "");
    fixture.client->DoAudioMGMTHandleStart();
    // Read without waiting, so the posts must be finished when DoAudioMGMTHandleStart returns. A
    // refused post is logged too, which is why "conn:started" is expected in the refused cases as
    // well.
    EXPECT_EQ(PostsSince(*fixture.sim, fixture.seen), c.posts);
    EXPECT_EQ(fixture.callables.Take(), c.calls);
    const AudioMGMT::State state = fixture.client->GetState();
    EXPECT_EQ(state.paused_by_audio_mgmt, c.paused_after);
    EXPECT_EQ(fixture.client->IsPausedByAudioMGMT(), c.paused_after);
    EXPECT_FALSE(state.stopped_by_audio_mgmt);
  }
}

// One notification of a sequence and what must follow from it.
struct Step {
  // The defaults let a step end after its flags; then no log text is checked and the post is not
  // refused.
  Step(std::string message_text, std::vector<std::string> posts_made, std::vector<std::string> calls_made,
       std::string flags_after, std::string logged_text = "", bool post_fails = false)
      : message(std::move(message_text)),
        posts(std::move(posts_made)),
        calls(std::move(calls_made)),
        flags(std::move(flags_after)),
        logged(std::move(logged_text)),
        connection_post_fails(post_fails) {}
  std::string message;
  std::vector<std::string> posts;
  std::vector<std::string> calls;
  std::string flags;   // "", or the set flags among "stopped", "paused", "while" (in that order)
  std::string logged;  // a text logged for it ("" to check nothing)
  bool connection_post_fails;
};

// Joins the names of the set flags in a fixed order, so paused and stopped_while_paused together
// give "paused,while" and one string compares all three.
std::string Flags(const AudioMGMT::State& state) {
  std::string flags;
  auto add = [&flags](bool set, const char* name) {
    if (!set) return;
    if (!flags.empty()) flags += ",";
    flags += name;
  };
  add(state.stopped_by_audio_mgmt, "stopped");
  add(state.paused_by_audio_mgmt, "paused");
  add(state.stopped_while_paused, "while");
  return flags;
}

// The steps share one client, so flags and statuses carry over and a step only makes sense after
// those before it.
void RunSequence(Unsubscribed& fixture, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.message);
    // The refusal has to be ordered before the message, because the post is made while the message
    // is handled.
    if (step.connection_post_fails) fixture.sim->OrderFailure("POST", kConnection, 503, "");
    // A new capture for each step, so that the count of one below refers to this message alone.
    TraceCapture capture;
    // Called directly on this thread: posts and calls are complete when it returns, and no wait is
    // needed before the checks.
    fixture.client->OnDataMessage(step.message);
    EXPECT_EQ(PostsSince(*fixture.sim, fixture.seen), step.posts);
    EXPECT_EQ(fixture.callables.Take(), step.calls);
    EXPECT_EQ(Flags(fixture.client->GetState()), step.flags);
    if (!step.logged.empty()) {
      EXPECT_EQ(capture.Matching(step.logged).size(), 1u) << step.logged;
    }
  }
}

TEST_F(AudioMgmtTest, SourceNotifications) {
  const std::string idle_muted = SourceMessage("idle", "muted");
  struct Sequence {
    const char* name;
    std::vector<Step> steps;
  };
  // S1 is idle and muted, S2 idle and readyToFade, S3 playing and muted, S4 playing and fadedIn,
  // S5 another pair. After a stop, the first idle and muted only clears the stopped flag and the
  // second asks for the connection; while paused, neither happens. S2 posts playing and answers
  // "response:true", or "action:js_started" if it ends a pause. A message with one member stores
  // it but decides nothing.
  const std::vector<Sequence> sequences = {
      {"S1 asks for the connection",
       {{idle_muted, {"conn:started"}, {}, "", "OnDataMessage muted idle"}}},
      {"S1 refused: the manager hears false",
       {{idle_muted, {"conn:started"}, {"response:false"}, "", "failed to send audio-mgmt", true}}},
      {"S1 consumes the stop, the next asks",
       {{ConnectionMessage("stopped"), {"src:idle"}, {"action:stoped"}, "stopped", "onnection_status_ = stopped"},
        {idle_muted, {}, {}, "", "muted idle"},
        {idle_muted, {"conn:started"}, {}, ""}}},
      {"S1 waits while paused",
       {{ConnectionMessage("paused"), {"src:idle"}, {"action:paused"}, "paused"},
        {idle_muted, {}, {}, "paused", "muted idle"}}},
      {"S2 grants",
       {{SourceMessage("idle", "readyToFade"), {"src:playing"}, {"response:true"}, "", "readyToFade idle"}}},
      {"S2 ends a pause",
       {{ConnectionMessage("paused"), {"src:idle"}, {"action:paused"}, "paused"},
        {SourceMessage("idle", "readyToFade"), {"src:playing"}, {"action:js_started"}, "", "readyToFade idle"}}},
      {"S2 after a stop grants and keeps the stop",
       {{ConnectionMessage("stopped"), {"src:idle"}, {"action:stoped"}, "stopped"},
        {SourceMessage("idle", "readyToFade"), {"src:playing"}, {"response:true"}, "stopped"}}},
      {"S3", {{SourceMessage("playing", "muted"), {}, {}, "", "playing muted"}}},
      {"S4 without a pause", {{SourceMessage("playing", "fadedIn"), {}, {}, "", "AUDIO_STATUS_FADE_IN"}}},
      {"S4 ends a pause without posting, once faded out and in again",
       {{ConnectionMessage("paused"), {"src:idle"}, {"action:paused"}, "paused"},
        // The echo of the peer's own idle post: still faded in, no fade-in.
        {SourceMessage("idle", "fadedIn"), {}, {}, "paused", "not a fade-in, the pause holds"},
        {idle_muted, {}, {}, "paused", "muted idle"},
        {SourceMessage("playing", "fadedIn"), {}, {"action:js_started"}, "", "AUDIO_STATUS_FADE_IN"}}},
      {"S5", {{SourceMessage("mute", "readyToFade"), {}, {}, ""}}},
      {"only one member: no decision",
       {{Message(kSource, R"({"playStatus":"idle"})"), {}, {}, ""},
        {Message(kSource, R"({"audioStatus":"muted"})"), {}, {}, ""}}},
      {"a word not in the table keeps the field and decides on it",
       {{SourceMessage("idle", "muted"), {"conn:started"}, {}, ""},
        {SourceMessage("Idle", "muted"), {"conn:started"}, {}, "", "SetPlayStatus It must not happen!"}}},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    // A new client for each sequence, since flags left by one would change the decisions of the
    // next.
    Unsubscribed fixture;
    fixture.client->audio_activated_ = true;
    RunSequence(fixture, sequence.steps);
  }
}

TEST_F(AudioMgmtTest, ConnectionNotifications) {
  struct Sequence {
    const char* name;
    std::vector<Step> steps;
  };
  // C1 is paused, C2 stopped during a pause, C3 started. C2 makes no post and no call but sets the
  // "while" flag. That flag changes the next idle and muted: it now asks for the connection, where
  // a plain pause would wait. The readyToFade after it clears both flags. An event must begin with
  // a known path, so "/x" in front of the source's path makes it unknown.
  const std::vector<Sequence> sequences = {
      {"C1 pauses",
       {{ConnectionMessage("paused"), {"src:idle"}, {"action:paused"}, "paused", "onnection_status_ = paused"}}},
      {"C1 twice: the second only logs",
       {{ConnectionMessage("paused"), {"src:idle"}, {"action:paused"}, "paused"},
        {ConnectionMessage("paused"), {}, {}, "paused", "OnDataMessage onnection_status_ = paused"}}},
      {"C2 while paused, then idle and muted asks for the connection",
       {{ConnectionMessage("paused"), {"src:idle"}, {"action:paused"}, "paused"},
        {ConnectionMessage("stopped"), {}, {}, "paused,while"},
        {SourceMessage("idle", "muted"), {"conn:started"}, {}, "paused,while"},
        {SourceMessage("idle", "readyToFade"), {"src:playing"}, {"action:js_started"}, ""}}},
      {"C3", {{ConnectionMessage("started"), {}, {}, ""}, {Message(kConnection, "{}"), {}, {}, ""}}},
      {"user mute: its own status only",
       {{Message(kUserMute, R"({"status":"paused"})"), {}, {}, ""}}},
      {"events with a tag and a later path",
       {{Message(std::string(kConnection) + "#17", R"({"status":"paused"})"), {"src:idle"}, {"action:paused"},
         "paused"},
        {Message(std::string("/x") + kSource, R"({"playStatus":"idle","audioStatus":"readyToFade"})"), {}, {},
         "paused", "OnDataMessage Unknown event: /x/api"}}},
      {"unusable notifications change nothing",
       {{"not json", {}, {}, "", "OnDataMessage unusable notification"},
        {"[1,2]", {}, {}, "", "unusable notification: [1,2]"},
        {R"({"type":"data","event":"/x"})", {}, {}, "", "unusable notification"},
        {R"({"type":"data","data":{"status":"paused"}})", {}, {}, "", "unusable notification"},
        {Message(kConnection, "[1]"), {}, {}, "", "unusable notification"},
        {R"({"type":"data","event":7,"data":{"status":"paused"}})", {}, {}, "", "unusable notification"},
        {Message(kConnection, R"({"status":{"a":"paused"}})"), {}, {}, "", "status is not a word"},
        {Message(kSource, R"({"playStatus":"idle","audioStatus":["muted"]})"), {}, {}, "", "status is not a word"}}},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    Unsubscribed fixture;
    fixture.client->audio_activated_ = true;
    RunSequence(fixture, sequence.steps);
    // The extra checks hang on the name of the sequence; if it is renamed above without a change
    // here, they are skipped without a failure.
    if (std::string(sequence.name) == "user mute: its own status only") {
      EXPECT_EQ(fixture.client->GetState().connection_user_mute_status, audio_mgmt::CONNECTION_STATUS_PAUSED);
      EXPECT_EQ(fixture.client->GetConnectionStatus(), 0);
    }
    if (std::string(sequence.name) == "unusable notifications change nothing") {
      const AudioMGMT::State state = fixture.client->GetState();
      // No status is negative, so a sum of 0 means all three are 0. This includes the "idle" that
      // came along with the unusable audioStatus.
      EXPECT_EQ(state.connection_status + state.play_status + state.audio_status, 0);
    }
  }
}

TEST_F(AudioMgmtTest, GateAndEmptyConnectionsPath) {
  {
    // Nothing opens audio_activated_ here, so messages must be dropped before any work is done on
    // them.
    Unsubscribed fixture;  // the gate stays closed
    TraceCapture capture;
    fixture.client->OnDataMessage(ConnectionMessage("paused"));
    fixture.client->OnDataMessage("not json");
    // Even "not json" logs nothing, so the gate is checked before the text is parsed.
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_TRUE(PostsSince(*fixture.sim, fixture.seen).empty());
    EXPECT_EQ(fixture.client->GetConnectionStatus(), 0);
  }
  // Set before the fixture, whose constructor runs Init. TearDown removes it again.
  setenv("AUDIO_MGMT_CONNECTIONS_URL", "", 1);
  Unsubscribed fixture;
  fixture.client->audio_activated_ = true;
  // Every notification is a connection event now, also the source's.
  fixture.client->OnDataMessage(Message(kSource, R"({"status":"paused","playStatus":"idle","audioStatus":"muted"})"));
  EXPECT_EQ(fixture.client->GetConnectionStatus(), audio_mgmt::CONNECTION_STATUS_PAUSED);
  EXPECT_EQ(fixture.callables.Take(), std::vector<std::string>{"action:paused"});
  // The message also carried "muted", which would give 1; the connection branch took the message
  // and left the source's fields alone.
  EXPECT_EQ(fixture.client->GetAudioStatus(), 0);
}

// Returns once the port's subscription client has delivered everything that
// reached it before: it delivers in order on one thread, so the first data
// of a new subscription comes after them. The probe follows a URI nobody
// else does, since unsubscribing it ends every subscription of the client
// to that URI.
void DeliveredSoFar(uint16_t port) {
  // Declared before the probe: a delivery may still reach the handler until
  // the probe's destructor has ended the subscription.
  std::atomic<bool> delivered{false};
  auto probe = hox::Message::Create(port);
  // Set before Subscribe, so the first data cannot arrive while no handler is there.
  probe->message_handler_ = [&delivered](std::string) { delivered = true; };
  probe->Subscribe("/api/v1/audiomanagement/sources");
  // A failed ASSERT here returns from this helper only; the calling test is marked failed but goes
  // on.
  ASSERT_TRUE(WaitUntil([&] { return delivered.load(); }));
}

TEST_F(AudioMgmtTest, InitAgainEndsTheOldSubscriptionsFirst) {
  AudioMgmtSim sim;
  UsePort(sim.port());
  CefRefPtr<AudioMGMT> client(new AudioMGMT);
  Callables callables;
  callables.Install(*client);
  ASSERT_EQ(client->Init(), 0);
  ASSERT_EQ(client->Init(), 0);
  const std::vector<std::string> expected = {kSource, kConnection, kUserMute};
  // Tags are removed because the two rounds of subscriptions need not carry the same ones; only
  // the paths and their order count.
  auto untagged = [](std::vector<std::string> events) {
    for (std::string& event : events) event = event.substr(0, event.find('#'));
    return events;
  };
  const auto requests = sim.Requests();
  std::vector<std::string> order;
  for (const auto& entry : requests) {
    const std::string method = entry->getValue<std::string>("method");
    if (method == "SUBSCRIBE" || method == "UNSUBSCRIBE") order.push_back(method);
  }
  // The three old subscriptions must all end before the first new one begins. The order matters
  // because unsubscribing a URI ends every subscription of the client to it, so a late UNSUBSCRIBE
  // would take the new one along.
  EXPECT_EQ(order, (std::vector<std::string>{"SUBSCRIBE", "SUBSCRIBE", "SUBSCRIBE", "UNSUBSCRIBE", "UNSUBSCRIBE",
                                             "UNSUBSCRIBE", "SUBSCRIBE", "SUBSCRIBE", "SUBSCRIBE"}));
  EXPECT_EQ(untagged(sim.Uris("UNSUBSCRIBE")), expected);
  EXPECT_EQ(untagged(sim.Uris("SUBSCRIBE")),
            (std::vector<std::string>{kSource, kConnection, kUserMute, kSource, kConnection, kUserMute}));

  DeliveredSoFar(sim.port());  // the first data of the subscriptions, with the gate closed
  client->audio_activated_ = true;
  // Sent as an outside party, so the pause can reach the client only through its renewed
  // subscription.
  sim.Call("POST", kConnection, R"({"status":"paused"})");
  ASSERT_TRUE(WaitUntil([&] { return client->IsPausedByAudioMGMT(); }));
  // The paused flag can be seen before the handler is done. Once the probe's data has come, the
  // handler has returned, and its post and call are complete for the checks below.
  DeliveredSoFar(sim.port());
  EXPECT_EQ(sim.Bodies("POST", kSource),
            std::vector<std::string>{"{\"playStatus\": \"idle\", \"postIdentifier\":\"zolb" + kPid + "\"}"});
  EXPECT_EQ(callables.Take(), std::vector<std::string>{"action:paused"});
}

// A grant right after Init, as a page that plays at once makes it: the
// subscriptions' first data (the service's current state, the connection
// "stopped") is no news, so nothing stops the page while the negotiation
// goes on; a bound of the wait keeps Init from hanging on a service that
// sends no first data.
TEST_F(AudioMgmtTest, GrantRightAfterInitMeetsTheFirstDataAsState) {
  // The outcome depends on how the first data and the start fall together in time, so it is tried
  // several times, each with a new service and client.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    AudioMgmtSim sim;
    UsePort(sim.port());
    CefRefPtr<AudioMGMT> client(new AudioMGMT);
    Callables callables;
    callables.Install(*client);
    ASSERT_EQ(client->Init(), 0);
    client->audio_activated_ = true;
    // The service starts idle and muted, so this only asks for the connection. The grant follows
    // from a later notification, hence the wait below.
    client->DoAudioMGMTHandleStart();
    std::vector<std::string> calls;
    ASSERT_TRUE(WaitUntil([&] {
      // Take empties the record, so the calls are gathered over all the polls; otherwise an
      // earlier unwanted call would be lost.
      for (const std::string& call : callables.Take()) calls.push_back(call);
      return !calls.empty() && calls.back() == "response:true";
    }));
    // Lets a late delivery finish, so that a stop arriving after the grant would still be in the
    // list compared below.
    DeliveredSoFar(sim.port());
    for (const std::string& call : callables.Take()) calls.push_back(call);
    EXPECT_EQ(calls, std::vector<std::string>{"response:true"});
    std::size_t seen = 0;
    const std::vector<std::string> posts = PostsSince(sim, seen);
    EXPECT_EQ(std::count(posts.begin(), posts.end(), "src:idle"), 0);
    EXPECT_EQ(client->GetState().stopped_by_audio_mgmt, false);
    // Released before the callables, which are declared after it and would otherwise be destroyed
    // first while its lambdas still point to them.
    client = nullptr;
  }

  // Subscriptions the service answers with no data: Init goes on after the
  // bound and says so.
  AudioMgmtSim sim;
  UsePort(sim.port());
  // A path for which the service sends no first data, so one of the three subscriptions stays
  // silent. Init must still return 0.
  setenv("AUDIO_MGMT_CONNECTIONS_USER_MUTE_URL", "/api/v1/audiomanagement/nothing", 1);
  TraceCapture capture;
  CefRefPtr<AudioMGMT> client(new AudioMGMT);
  ASSERT_EQ(client->Init(), 0);
  const auto lines = capture.Matching("Init no first data from the audio management within 1000 ms");
  ASSERT_EQ(lines.size(), 1u);
  // The line names what is missing: 1 for the two that delivered, 0 for the user mute.
  EXPECT_NE(lines[0].text.find("(source 1, connection 1, user mute 0)"), std::string::npos) << lines[0].text;
  client = nullptr;
}

TEST_F(AudioMgmtTest, ReleasedWhileTheServicePublishes) {
  AudioMgmtSim sim;
  UsePort(sim.port());
  std::atomic<bool> released{false};
  std::atomic<int> late_calls{0};
  std::atomic<int> calls{0};
  Callables callables;
  // Set before the client exists, so no delivery can read it while it is being assigned.
  callables.after_call = [&] {
    ++calls;
    if (released) ++late_calls;
  };
  CefRefPtr<AudioMGMT> client(new AudioMGMT);
  callables.Install(*client);
  ASSERT_EQ(client->Init(), 0);
  client->audio_activated_ = true;

  // Outside changes that each call for a decision: the connection paused
  // and started again, the source made ready to fade.
  std::atomic<bool> stop{false};
  std::thread publisher;
  // Joined on every way out, so that a failed wait reports itself instead
  // of ending the program with the thread still running.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      // The loop ends only on this flag, so it must be set before the join, which would otherwise
      // wait forever. As the joiner is declared after the service and the client, the thread has
      // ended before either is destroyed.
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, publisher};
  publisher = std::thread([&] {
    const std::string changes[] = {R"({"status":"paused"})", R"({"status":"started"})"};
    // Even rounds pause the connection and odd ones start it, each followed by a source ready to
    // fade, so decisions keep coming.
    for (int i = 0; !stop; ++i) {
      // An exception leaving the thread's function would end the whole program; a failed exchange
      // is just followed by the next round.
      try {
        sim.Call("POST", kConnection, changes[i % 2]);
        sim.Call("POST", kSource, R"({"playStatus":"idle","audioStatus":"readyToFade"})");
      } catch (const std::exception&) {
      }
    }
  });
  // Makes sure that deliveries are in full flow when the client goes; without it the release could
  // happen before the first one.
  ASSERT_TRUE(WaitUntil([&] { return calls > 10; }));
  client = nullptr;  // the last reference
  // Set only after the release has returned: a call that was still running during it is allowed, a
  // later one is not.
  released = true;
  const int at_release = calls;
  // Publications go on; none may reach the released client.
  const std::size_t logged = sim.Requests().size();
  // Forty further log entries show that the service kept working after the release, so the silence
  // of the callables means something.
  ASSERT_TRUE(WaitUntil([&] { return sim.Requests().size() > logged + 40; }));
  stop = true;
  // Joined before the comparison, so that nothing is being published any more. The joiner then
  // finds the thread not joinable and leaves it.
  publisher.join();
  EXPECT_EQ(late_calls, 0);
  EXPECT_EQ(calls, at_release);
}

TEST_F(AudioMgmtTest, CallablesMayCallTheClientAgain) {
  Unsubscribed fixture;
  fixture.client->audio_activated_ = true;
  std::vector<int> seen_play;
  CefRefPtr<AudioMGMT> client = fixture.client;
  // Replaces the recording callable, so this action is checked here and not through
  // fixture.callables.
  client->audio_action_callback_ = [&](std::string word) {
    // As the player manager does on "paused": pause the players, whose
    // bridges read the statuses back and post.
    seen_play.push_back(client->GetPlayStatus());
    EXPECT_EQ(word, "paused");
    // The flag must be set before the call is made, because the callee decides by it.
    EXPECT_TRUE(client->IsPausedByAudioMGMT());
    // Enters the client again from within its own notification. If it held a plain mutex during
    // the call, the test would hang here.
    client->UpdateStatus();
    client->PostToSourcesURL("muted");
  };
  client->OnDataMessage(ConnectionMessage("paused"));
  // The play status was 0 before the message, so idle seen inside the call shows that the client
  // stored it first.
  EXPECT_EQ(seen_play, std::vector<int>{audio_mgmt::PLAY_STATUS_IDLE});
  // The client's own idle post comes before the callee's "muted", so the callee has the last word
  // at the service.
  EXPECT_EQ(PostsSince(*fixture.sim, fixture.seen), (std::vector<std::string>{"src:idle", "src:muted"}));
}

}  // namespace
