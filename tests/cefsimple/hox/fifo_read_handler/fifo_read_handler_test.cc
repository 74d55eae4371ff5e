/*
 * Checks how text read from a named pipe is cut into messages at "-END-", and how the pipe itself
 * is created, read and guarded. The first tests feed MsgParse directly, without pipe or thread,
 * and compare the delivered messages and the pending rest. The pipe tests work in a fresh
 * temporary directory and go through Init, the setting of the callback, Start and Stop in that
 * order. Received carries messages from the handler's callback to the waiting test.
 */
#include "hox/fifo_read_handler.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Collects the messages a handler delivers; safe to read from the test thread.
class Received {
 public:
  void Add(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
  }
  // Waits (generously) until `count` messages arrived.
  bool WaitFor(std::size_t count) {
    // The condition is tested before sleeping, so messages that came before the call count too.
    // The answer is false if fewer than `count` are there after ten seconds.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return messages_.size() >= count; });
  }
  // Returns a copy, so the test can index it without holding the lock while more messages arrive.
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};

TEST(FifoReadHandlerTest, CutsReadsIntoMessages) {
  const std::string a = R"({"data":{"id":"a","pageTitle":"A"}})";
  const std::string b = R"({"data":{"id":"b","scrollPositionY":"120"}})";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> messages;
    // What the handler must still hold after the last read: text behind the last end marker, or
    // all of it if no marker came.
    std::string pending;
  };
  // Reads are joined before the marker is sought: "-EN" followed by "D-" still ends a message. A
  // torn start is recognised by a later message start: the first 20 characters of a,
  // {"data":{"id":"a","p, followed by the whole of b give b alone, while the same 20 characters
  // followed by the rest of a give a. In the last case the quotes of the inner "data" are escaped,
  // so it does not count as a start.
  const Case cases[] = {
      {"one message", {a + "-END-"}, {a}, ""},
      {"two messages in one read", {a + "-END-" + b + "-END-"}, {a, b}, ""},
      {"message split across reads", {a.substr(0, 10), a.substr(10) + "-END-"}, {a}, ""},
      {"end marker split across reads", {a + "-EN", "D-" + b + "-END-"}, {a, b}, ""},
      {"missing -END- waits for more", {a}, {}, a},
      {"rest behind the last -END- is kept", {a + "-END-" + b.substr(0, 7)}, {a}, b.substr(0, 7)},
      {"empty message", {"-END-"}, {}, ""},
      {"two -END- in a row", {a + "-END--END-" + b + "-END-"}, {a, b}, ""},
      {"no data marker", {R"({"x":{"id":"a"}})" "-END-"}, {}, ""},
      {"no closing braces", {R"({"data":"x")" "-END-"}, {}, ""},
      // A writer that died in mid-message: its torn start is joined to the
      // next writer's whole message, which is still read.
      {"torn then whole", {a.substr(0, 20), b + "-END-"}, {b}, ""},
      {"torn then whole in one read", {a.substr(0, 20) + b + "-END-"}, {b}, ""},
      {"two torn starts then whole", {a.substr(0, 12) + a.substr(0, 25) + b + "-END-"}, {b}, ""},
      {"whole split in two", {a.substr(0, 20), a.substr(20) + "-END-" + b + "-END-"}, {a, b}, ""},
      {"torn alone waits", {a.substr(0, 20)}, {}, a.substr(0, 20)},
      {"garbage between two whole", {a + "-END-garbage" + b + "-END-"}, {a, b}, ""},
      {"message start inside a text is kept",
       {R"({"data":{"id":"a","pageTitle":"{\"data\":x"}})" "-END-"},
       {R"({"data":{"id":"a","pageTitle":"{\"data\":x"}})"}, ""},
  };
  for (const Case& c : cases) {
    // A new handler for each case, so no pending text leaks from one into the next.
    fifo::FifoReadHandler handler;
    std::vector<std::string> messages;
    handler.on_data_changed_ = [&messages](const std::string& key, const std::string& message) {
      EXPECT_TRUE(key.empty());
      messages.push_back(message);
    };
    for (const std::string& read : c.reads) handler.MsgParse(read);
    EXPECT_EQ(c.messages, messages) << c.name;
    EXPECT_EQ(c.pending, handler.pending()) << c.name;
  }
}

TEST(FifoReadHandlerTest, UnframedOutputIsBounded) {
  fifo::FifoReadHandler handler;
  int calls = 0;
  handler.on_data_changed_ = [&calls](const std::string&, const std::string&) { ++calls; };
  const std::string chunk(1000, 'x');
  // The loop ends when more than kMaxPendingBytes have been fed without an end marker, so the
  // handler must have dropped something by then for the check inside to hold.
  for (std::size_t sent = 0; sent <= fifo::FifoReadHandler::kMaxPendingBytes; sent += chunk.size()) {
    handler.MsgParse(chunk);
    ASSERT_LE(handler.pending().size(), fifo::FifoReadHandler::kMaxPendingBytes);
  }
  // After the drop a framed message is read normally again.
  handler.MsgParse("-END-{\"data\":{\"id\":\"a\"}}-END-");
  // The leading "-END-" closes whatever is left of the x characters, which yields no message; the
  // one call belongs to the framed text behind it.
  EXPECT_EQ(1, calls);
}

class FifoPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/fifo_read_handler_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    // Just the name is set here; each test decides what, if anything, lies at the path before
    // Init.
    path_ = dir_ + "/fifo_io";
  }
  void TearDown() override {
    unlink(path_.c_str());
    // rmdir removes empty directories only, so the pipe goes first, and a test that puts other
    // entries here has to remove them itself.
    rmdir(dir_.c_str());
  }

  void Write(const std::string& text) {
    // With O_NONBLOCK the open fails at once when nobody has the pipe open for reading, instead of
    // blocking the test for good. The handler must therefore have been initialised before.
    const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    // Each call is a writer that comes and goes, so the handler has to keep reading after the last
    // writer has closed.
    close(fd);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(FifoPipeTest, DeliversWhatWritersSendAndStops) {
  // Declared outside the block so that it outlives the handler whose callback refers to it.
  Received received;
  {
    fifo::FifoReadHandler handler;
    ASSERT_EQ(0, handler.Init(path_));
    // Set before Start, so no message can be read while there is no callback.
    handler.on_data_changed_ = [&received](const std::string&, const std::string& message) {
      received.Add(message);
    };
    ASSERT_EQ(0, handler.Start());

    const std::string first = R"({"data":{"id":"1"}})";
    const std::string second = R"({"data":{"id":"2","pageTitle":")" + std::string(1500, 't') + "\"}}";
    Write(first + "-END-");
    // Longer than one read: arrives in pieces and is joined again.
    Write(second + "-END-");
    ASSERT_TRUE(received.WaitFor(2));
    EXPECT_EQ(first, received.Messages()[0]);
    EXPECT_EQ(second, received.Messages()[1]);

    EXPECT_EQ(0, handler.Stop());
    // Stop also clears the callback, so nothing can be delivered through it afterwards.
    EXPECT_FALSE(handler.on_data_changed_);
    // The pipe stays until the handler goes.
    struct stat st;
    EXPECT_EQ(0, stat(path_.c_str(), &st));
  }
  // Counted after the handler is destroyed: neither stopping nor destruction may deliver a message
  // twice or make up another.
  EXPECT_EQ(2u, received.Messages().size());
}

TEST_F(FifoPipeTest, PipeIsWritableByOwnerAndGroupOnly) {
  // Under this mask a pipe created with mode 0660 would end up as 0600, so the 0660 expected below
  // shows that the mask has no influence.
  const mode_t old_mask = umask(0077);  // the handler must not depend on it
  fifo::FifoReadHandler handler;
  ASSERT_EQ(0, handler.Init(path_));
  // The mask belongs to the whole process, so it is put back as soon as Init is done.
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(0, lstat(path_.c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The mask 07777 cuts off the file type and keeps the permission and special bits.
  EXPECT_EQ(0660u, st.st_mode & 07777);
}

TEST_F(FifoPipeTest, ReplacesAnOldPipe) {
  ASSERT_EQ(0, mkfifo(path_.c_str(), 0666));
  fifo::FifoReadHandler handler;
  EXPECT_EQ(0, handler.Init(path_));
  EXPECT_TRUE(handler.is_open());
  struct stat st;
  ASSERT_EQ(0, lstat(path_.c_str(), &st));
  // The old pipe was made with 0666 less the umask, so the exact 0660 shows that its permissions
  // were not carried over.
  EXPECT_EQ(0660u, st.st_mode & 07777);
}

TEST_F(FifoPipeTest, RefusesWhatIsNoPipe) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path, const std::string& dir);
  };
  const Case cases[] = {
      {"regular file",
       [](const std::string& path, const std::string&) { std::ofstream(path) << "keep me"; }},
      {"symbolic link",
       [](const std::string& path, const std::string& dir) {
         const std::string target = dir + "/target";
         std::ofstream(target) << "keep me";
         ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
       }},
      {"directory",
       [](const std::string& path, const std::string&) { ASSERT_EQ(0, mkdir(path.c_str(), 0700)); }},
  };
  for (const Case& c : cases) {
    c.make(path_, dir_);
    struct stat before;
    // lstat looks at the entry itself. For the symbolic link that is the link and not its target,
    // so a replaced link would show.
    ASSERT_EQ(0, lstat(path_.c_str(), &before)) << c.name;
    {
      // The handler is destroyed before the second lstat, so the comparison also covers a
      // destructor that would remove what it did not create.
      fifo::FifoReadHandler handler;
      EXPECT_EQ(-1, handler.Init(path_)) << c.name;
      EXPECT_FALSE(handler.is_open()) << c.name;
      EXPECT_EQ(0, handler.Start()) << c.name;  // reads nothing, stops cleanly
    }
    struct stat after;
    ASSERT_EQ(0, lstat(path_.c_str(), &after)) << c.name;
    // The inode number identifies the entry: a file deleted and created anew under the same name
    // would normally show another one.
    EXPECT_EQ(before.st_ino, after.st_ino) << c.name << " was replaced";
    EXPECT_EQ(before.st_mode, after.st_mode) << c.name;
    // unlink does not remove directories, so that case needs rmdir. The path must be free again
    // for the next case.
    if (S_ISDIR(after.st_mode)) {
      rmdir(path_.c_str());
    } else {
      unlink(path_.c_str());
    }
    // Exists in the symbolic link case alone; in the others the call fails without effect. Left
    // behind, the file would keep TearDown from removing the directory.
    unlink((dir_ + "/target").c_str());
  }
}

}  // namespace
