// The scripted phone of the core library: control socket, call record,
// events on the core's own thread, streams that the is-started queries
// report truly, scripted results.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <ml/MlCore.h>

namespace {

// Both listener interfaces write into one vector, so the relative order of core events and
// notification events can be compared in a single list.
class Recorder : public MlEventListener, public MlNotificationServiceListner {
 public:
  void mlConnected() override { Note("mlConnected"); }
  void mlConnectFailed(int code) override { Note("mlConnectFailed " + std::to_string(code)); }
  void launchAppAck(const char* id, int reason) override {
    Note(std::string("launchAppAck ") + (id ? id : "(null)") + " " + std::to_string(reason));
  }
  void deviceLocked(bool locked) override { Note(std::string("deviceLocked ") + (locked ? "1" : "0")); }
  void audioContextUpdated(MlAudioContext* context) override {
    // The categories are turned into text inside the callback, so nothing of the context is needed
    // after it returns.
    std::string text = "audioContextUpdated";
    for (int i = 0; i < context->count; ++i) text += " " + std::to_string(context->entries[i].appCategory);
    Note(text);
  }
  void activeNotiEvent(char* id) override { Note(std::string("activeNotiEvent ") + (id ? id : "(null)")); }

  // count is the total since construction, not the number of new events. The predicate is checked
  // under the lock before sleeping, so events that came before the call count as well. Returns
  // false if the total is not reached within 30 seconds.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= count; });
  }
  // Returns a copy made under the lock, because the core's thread may append while the test
  // compares.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::thread::id thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_;
  }

 private:
  // thread_ is overwritten with every event, so thread() gives the thread of the latest one.
  void Note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    thread_ = std::this_thread::get_id();
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::thread::id thread_;
};

class MlCoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array and not a
    // string literal.
    char dir_template[] = "/tmp/ml_core_test.XXXXXX";
    dir_ = mkdtemp(dir_template);
    // Both paths are set before the core is constructed, so whichever step of it reads them finds
    // this test's own directory.
    setenv("ML_CORE_RECORD", (dir_ + "/calls.jsonl").c_str(), 1);
    setenv("ML_CORE_CONTROL", (dir_ + "/control.sock").c_str(), 1);
    core_.reset(new MlCore(&listener_));
    noti_ = core_->getNotificationService(&listener_);
    core_->coreStart();
    // There is one connection attempt and no retry, so the core has to be listening by the time
    // coreStart returns.
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path is a small fixed array, which is why the directory name is short: 24 characters
    // plus 13 for /control.sock make 37.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/control.sock", dir_.c_str());
    ASSERT_EQ(connect(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  }
  void TearDown() override {
    close(fd_);
    // The core goes before the directory that holds its socket and record, and while listener_,
    // whose address it was given, still exists.
    core_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }
  // Sends one request and blocks until its answer is complete. Reading byte by byte stops exactly
  // at the newline, so nothing of a later answer is swallowed. The newline is not returned, and a
  // closed connection gives whatever arrived so far, possibly an empty string.
  std::string Control(const std::string& line) {
    std::string text = line + "\n";
    EXPECT_EQ(send(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    std::string answer;
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }
  // Reads the file afresh on each call while the core is still running, so a call is visible here
  // once the core has written it out. A file that cannot be opened gives an empty vector.
  std::vector<std::string> RecordLines() {
    std::ifstream in(dir_ + "/calls.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string dir_;
  Recorder listener_;
  std::unique_ptr<MlCore> core_;
  MlNotificationService* noti_ = nullptr;
  int fd_ = -1;
};

TEST_F(MlCoreTest, EventsArriveOnTheCoresThread) {
  EXPECT_EQ(Control(R"({"event":"mlConnected","args":[]})"), R"({"ok":true})");
  EXPECT_EQ(Control(R"({"event":"mlConnectFailed","args":[1001]})"), R"({"ok":true})");
  EXPECT_EQ(Control(R"({"event":"launchAppAck","args":["0x6699",815]})"), R"({"ok":true})");
  EXPECT_EQ(Control(R"({"event":"launchAppAck","args":[null,0]})"), R"({"ok":true})");
  EXPECT_EQ(Control(R"({"event":"deviceLocked","args":[true]})"), R"({"ok":true})");
  // The list mixes a bare number with an object; both must end up as entries of the same context,
  // in the order given.
  EXPECT_EQ(Control(R"({"event":"audioContextUpdated","args":[[327680,{"appId":"0x1","category":524289}]]})"),
            R"({"ok":true})");
  // The service key sends this event to the notification listener; the lines without it go to the
  // core listener.
  EXPECT_EQ(Control(R"({"service":"notification","event":"activeNotiEvent","args":["0x10"]})"), R"({"ok":true})");
  // An ok answer does not show that the callback has run, so the test waits for all seven events
  // before comparing.
  ASSERT_TRUE(listener_.WaitFor(7));
  EXPECT_EQ(listener_.events(),
            (std::vector<std::string>{"mlConnected", "mlConnectFailed 1001", "launchAppAck 0x6699 815",
                                      "launchAppAck (null) 0", "deviceLocked 1",
                                      "audioContextUpdated 327680 524289", "activeNotiEvent 0x10"}));
  EXPECT_NE(listener_.thread(), std::this_thread::get_id());
}

TEST_F(MlCoreTest, BadControlLinesAreAnsweredWithAnError) {
  // The lines cover text that is not JSON, JSON that is not an object, an unknown event, a phone
  // value of the wrong type, an unknown service and an unknown key.
  for (const char* line : {"not json", "[1,2]", R"({"event":"noSuchEvent"})", R"({"phone":3})",
                           R"({"service":"gps","event":"serviceStarted"})", R"({"other":1})"}) {
    std::string answer = Control(line);
    // Position 0 makes this a prefix check; the wording of the error is left open.
    EXPECT_EQ(answer.find(R"({"ok":false,"error":)"), 0u) << line << " -> " << answer;
  }
  // The same connection must still work after six errors, and args may be left out for an event
  // that takes none.
  EXPECT_EQ(Control(R"({"event":"mlConnected"})"), R"({"ok":true})");
}

TEST_F(MlCoreTest, PhoneStateFillsTheRecords) {
  // The adjacent literals join into one line without a break, which matters because a newline ends
  // a request.
  EXPECT_EQ(Control(R"({"phone":{"friendlyName":"Pixel","btAddress":"001A7DDA7113",)"
                    R"("apps":[{"id":"0x1A00","name":"Maps","icon":"/icons/0x1A2B.png","certFlags":2,)"
                    R"("category":65542,"resourceStatus":2,"runStatus":1}],)"
                    R"("notifications":[{"id":"0x10","title":"T","body":"B","appId":"0x1A00",)"
                    R"("actions":[{"id":"0x1","name":"Reply","launch":1}]}]}})"),
            R"({"ok":true})");
  MlDeviceInfo info;
  core_->getDeviceInfo(&info);
  EXPECT_STREQ(info.friendlyName, "Pixel");
  EXPECT_STREQ(info.btAddr, "001A7DDA7113");
  auto list = std::make_unique<MlUserApplist>();
  core_->getUserApplist(list.get());
  ASSERT_EQ(list->count, 1);
  EXPECT_STREQ(list->appInfo[0].appId, "0x1A00");
  EXPECT_STREQ(list->appInfo[0].iconPath, "/icons/0x1A2B.png");
  EXPECT_EQ(list->appInfo[0].certFlags, 2u);
  // 65542 in the JSON is 65536 + 6, hence 0x10006.
  EXPECT_EQ(list->appInfo[0].appCategory, 0x10006);
  EXPECT_EQ(list->appInfo[0].resourceStatus, 2);
  auto noti = std::make_unique<MlUserNotiInfo>();
  EXPECT_EQ(core_->getNotiInfo("0x10", noti.get()), 0);
  ASSERT_EQ(noti->actionCount, 1);
  ASSERT_NE(noti->actions, nullptr);
  EXPECT_STREQ(noti->actions[0].actionName, "Reply");
  // The record still holds the data of the successful call. A lookup that fails must clear the
  // actions pointer, so the caller is not left with the previous notification's actions.
  EXPECT_EQ(core_->getNotiInfo("0x99", noti.get()), -1);
  EXPECT_EQ(noti->actions, nullptr);
}

TEST_F(MlCoreTest, StreamsReportTheirStateAndResultsCanBeScripted) {
  EXPECT_FALSE(core_->isAudioMainStarted());
  EXPECT_EQ(core_->audioMainStart(), 0);
  EXPECT_TRUE(core_->isAudioMainStarted());
  core_->audioMainStop();
  EXPECT_FALSE(core_->isAudioMainStarted());
  core_->audioAnnStart();
  core_->audioAltStart();
  core_->audioAltStop();  // ends the announcement too
  EXPECT_FALSE(core_->isAudioAnnStarted());
  EXPECT_FALSE(core_->isAudioAltStarted());
  // Results are scripted by method name, several in one line; 16777216 is 0x1000000.
  EXPECT_EQ(Control(R"({"result":{"audioAttach":-1,"showReq":16777216}})"), R"({"ok":true})");
  EXPECT_EQ(core_->audioAttach(), -1);
  EXPECT_EQ(core_->showReq("0x1"), 0x1000000);
  // A null takes the scripted value away, and audioAttach answers 0 instead of -1.
  EXPECT_EQ(Control(R"({"result":{"audioAttach":null}})"), R"({"ok":true})");
  EXPECT_EQ(core_->audioAttach(), 0);
}

TEST_F(MlCoreTest, EveryCallIsRecorded) {
  // The two setConfig calls differ in value type: the record must show 800 as a number and the
  // client id as a quoted string.
  core_->setConfig("vnc/pixelWidth", 800);
  core_->setConfig("upnp/clientId", "DRNA-KVR-12:34:56:78:9A");
  MlTouch touch = {};
  touch.count = 2;
  touch.touches[0] = {10, 20, 0, 1};
  touch.touches[1] = {30, 40, 1, 0};
  core_->touchEvent(&touch);
  // Calls on the notification service share the record file and are told apart by the prefix in
  // op.
  noti_->invokeAction("0x10", "0x00");
  // A null key must be recorded as JSON null, and the quote in the value must be escaped, or the
  // line would not parse.
  core_->setConfig(nullptr, "quote\"d");
  std::vector<std::string> lines = RecordLines();
  std::vector<std::string> expected = {
      R"({"op":"setConfig","args":["vnc/pixelWidth",800],"ms":)",
      R"({"op":"setConfig","args":["upnp/clientId","DRNA-KVR-12:34:56:78:9A"],"ms":)",
      R"({"op":"touchEvent","args":[2,[[10,20,0,1],[30,40,1,0]]],"ms":)",
      R"({"op":"notification.invokeAction","args":["0x10","0x00"],"ms":)",
      R"({"op":"setConfig","args":[null,"quote\"d"],"ms":)",
  };
  // The core may have recorded calls before these, such as those of SetUp, so the last five lines
  // are compared. Fewer than five would put the start of the range before begin(), hence the fatal
  // check.
  ASSERT_GE(lines.size(), expected.size());
  std::vector<std::string> tail(lines.end() - expected.size(), lines.end());
  // The expected texts stop at the ms key because its value differs from run to run.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(tail[i].find(expected[i]), 0u) << tail[i];
}

}  // namespace
