// ml_phone's data services as a user runs them (python3 tools/ml_phone/
// ml_phone.py as a process), against the core stand-in in this process:
// what the GPS, location and media listeners receive, cover-art bytes
// included, and item files it refuses before anything reaches the core.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <ml/MlCore.h>

namespace {

// Runs ml_phone as a child process and checks what arrives at listeners registered with an MlCore
// in this process. The fixture gives each test a fresh directory, whose paths reach the child
// through the environment. Callbacks are turned into text and stored in Listeners under a mutex,
// so the test thread can read them while the core delivers. A test runs its commands, waits until
// enough events have been noted and then compares the whole list in order.
class Listeners : public MlEventListener,
                  public MlGpsDataServiceListener,
                  public MlLocationDataServiceListener,
                  public MlMediaDataServiceListener {
 public:
  // The GPS and location callbacks have the same names, so each service gets an object of its own
  // that puts the service's name before the event.
  struct Gps : MlGpsDataServiceListener {
    explicit Gps(Listeners* owner) : owner(owner) {}
    void serviceStarted() override { owner->Note("gps serviceStarted"); }
    void serviceStopped() override { owner->Note("gps serviceStopped"); }
    // Not owned: this object is a member of the Listeners it points to, so the pointer stays valid
    // for its whole life.
    Listeners* owner;
  };
  struct Location : MlLocationDataServiceListener {
    explicit Location(Listeners* owner) : owner(owner) {}
    void serviceStarted() override { owner->Note("location serviceStarted"); }
    void serviceStopped() override { owner->Note("location serviceStopped"); }
    Listeners* owner;
  };

  void mediaCurrentMedia(MlMediaMediaItem* item) override {
    // A null pointer shows as (null) without quotes and an empty text as a pair of quotes, so the
    // two stay distinct in the event.
    auto text = [](const char* value) { return value == nullptr ? std::string("(null)") : "\"" + std::string(value) + "\""; };
    // Tells four cases apart: no cover at all, a coverArt without bytes ("marker"), the bytes
    // themselves, and a length given with no bytes behind it.
    std::string cover = item->coverArt == nullptr ? "none" : "marker";
    if (item->coverArtData != nullptr) cover.assign(reinterpret_cast<const char*>(item->coverArtData), item->coverArtLength);
    else if (item->coverArtLength != 0) cover = "length without bytes";
    Note("media " + std::to_string(item->number) + " " + text(item->title) + " " + text(item->artist) + " " +
         text(item->album) + " " + text(item->composer) + " " + text(item->genre));
    std::lock_guard<std::mutex> lock(mutex_);
    covers_.push_back(cover);
  }

  // Waits for the total number of events since the fixture was set up, not for new ones, so events
  // that came before the call count. Gives false after 10 seconds.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> covers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return covers_;
  }
  void Note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }

  Gps gps{this};
  Location location{this};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::string> covers_;
};

class MlPhoneTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir_template[] = "/tmp/ml_phone_test.XXXXXX";
    dir_ = mkdtemp(dir_template);
    // Both variables are set before the core is made and before a command runs; std::system passes
    // them on, so the child sees the same paths.
    setenv("ML_CORE_RECORD", (dir_ + "/calls.jsonl").c_str(), 1);
    setenv("ML_CORE_CONTROL", (dir_ + "/control.sock").c_str(), 1);
    core_.reset(new MlCore(&listeners_));
    core_->getGpsDataService(&listeners_.gps);
    core_->getLocationDataService(&listeners_.location);
    core_->getMediaDataService(&listeners_);
    core_->coreStart();
  }
  void TearDown() override {
    // The core goes first, while the listeners it was given pointers to still exist and before its
    // directory is removed.
    core_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }
  // ml_phone with `arguments`; its exit status.
  int MlPhone(const std::string& arguments) {
    const int status = std::system((std::string(ML_PHONE_PYTHON " " ML_PHONE_SCRIPT " ") + arguments + " 2>" + dir_ +
                                    "/stderr")
                                       .c_str());
    // std::system returns a wait status, not the exit code, so the code has to be unpacked; -1
    // stands for a shell that did not exit normally and matches no expected value.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before ml_phone is started on it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Holds the last run only, as each run's redirection overwrites the file.
  std::string Stderr() {
    std::ifstream in(dir_ + "/stderr");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string dir_;
  Listeners listeners_;
  std::unique_ptr<MlCore> core_;
};

TEST_F(MlPhoneTest, GpsAndLocationStartAndStop) {
  // Each command has ended before the next starts, which is what fixes the order of the events
  // expected below.
  for (const char* command : {"gps start", "location start", "gps stop", "location stop"}) EXPECT_EQ(MlPhone(command), 0);
  ASSERT_TRUE(listeners_.WaitFor(4));
  EXPECT_EQ(listeners_.events(), (std::vector<std::string>{"gps serviceStarted", "location serviceStarted",
                                                           "gps serviceStopped", "location serviceStopped"}));
  EXPECT_EQ(MlPhone("gps pause"), 2);
}

TEST_F(MlPhoneTest, MediaItemsReachTheListenerWithTheirCoverArt) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // 7 is odd, so i * 7 modulo 256 takes each of the 256 values once in every 256 steps; 3000 steps
  // go round more than eleven times.
  for (int i = 0; i < 3000; ++i) png += static_cast<char>(i * 7);  // every byte value, NULs included
  Write("cover.png", png);
  // The events show that a missing text and a JSON null both arrive as null pointers, and that a
  // missing number arrives as 0.
  struct Case {
    const char* item;
    std::string event;
    std::string cover;
  } cases[] = {
      {R"({"number":3,"title":"Song","artist":"Band","album":"LP","composer":"Writer","genre":"Pop","coverArt":"cover.png"})",
       R"(media 3 "Song" "Band" "LP" "Writer" "Pop")", png},
      {R"({"title":"Only a title","artist":null,"coverArt":""})", R"(media 0 "Only a title" (null) (null) (null) (null))",
       "marker"},
      {R"({"number":-2147483648,"title":"Grüße"})", R"(media -2147483648 "Grüße" (null) (null) (null) (null))", "none"},
      {"{}", "media 0 (null) (null) (null) (null) (null)", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(MlPhone("media " + Write("item.json", c.item)), 0) << c.item << Stderr();
  ASSERT_TRUE(listeners_.WaitFor(4));
  std::vector<std::string> events = listeners_.events();
  std::vector<std::string> covers = listeners_.covers();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i], cases[i].event);
    EXPECT_EQ(covers[i], cases[i].cover) << cases[i].item;
  }
}

TEST_F(MlPhoneTest, UnusableItemFilesAreRefusedBeforeTheCore) {
  // 716,801 bytes, one more than 700 KiB, for the item below that names big.png.
  Write("big.png", std::string(700 * 1024 + 1, 'x'));
  // 2147483648 is one past the largest 32-bit signed number, while the smallest is accepted in the
  // test above. true has a case of its own because Python counts a bool as an int.
  const char* refused[] = {
      "not json",
      "[1,2]",
      R"({"title":"T","rating":5})",
      R"({"number":2147483648})",
      R"({"number":"3"})",
      R"({"number":true})",
      R"({"title":7})",
      R"({"coverArt":"missing.png"})",
      R"({"coverArt":"big.png"})",
      R"({"coverArt":true})",
  };
  for (const char* item : refused) {
    // An uncaught Python exception would end with 1, so 2 together with the script's own prefix on
    // stderr shows a deliberate refusal.
    EXPECT_EQ(MlPhone("media " + Write("item.json", item)), 2) << item;
    EXPECT_NE(Stderr().find("ml_phone: "), std::string::npos) << item;
  }
  EXPECT_EQ(MlPhone("media " + dir_ + "/no_such_item.json"), 2);
  // Nothing reached the core: the next event is the first.
  EXPECT_EQ(MlPhone("gps start"), 0);
  ASSERT_TRUE(listeners_.WaitFor(1));
  EXPECT_EQ(listeners_.events(), (std::vector<std::string>{"gps serviceStarted"}));
}

}  // namespace
