// The web-app manager's command interface: framing of the command text,
// the watchers on real pipes, the dispatchers' validation and closures, and
// the command thread posting to the engine's UI thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "include/cef_app.h"
#include "include/cef_command_line.h"
#include "include/cef_parser.h"
#include "include/test/cef_engine_script.h"
#include "include/wrapper/cef_closure_task.h"
#include "juxifc_dispatcher.h"
#include "juxifc_handler_thread.h"
#include "juxifc_watcher.h"

namespace {

// Parses with the strict RFC rules, so a slip such as a trailing comma in a test's own text is
// reported here. EXPECT is used because an ASSERT cannot return from a function with a result; the
// caller gets null when parsing failed.
CefRefPtr<CefDictionaryValue> Command(const std::string& json) {
  CefRefPtr<CefValue> value = CefParseJSON(json, JSON_PARSER_RFC);
  EXPECT_TRUE(value && value->GetType() == VTYPE_DICTIONARY) << json;
  return value ? value->GetDictionary() : nullptr;
}

// A pipe whose read end a watcher reads.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(0, pipe(fds_)); }
  // Closes the read end too, so declare the Pipe before the watcher that uses its descriptor: the
  // watcher is then destroyed first.
  ~Pipe() {
    CloseWriter();
    close(fds_[0]);
  }
  int reader() const { return fds_[0]; }
  // Blocks while the pipe is full, so text larger than the pipe's capacity needs a reader running
  // on another thread. Up to that size, the bytes are simply left waiting for a later watch().
  void Write(const std::string& text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fds_[1], text.data(), text.size()));
  }
  void CloseWriter() {
    // The -1 set below marks the end as closed, so an explicit call followed by the destructor
    // does not close the number twice, when it might already belong to another file.
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

// A null list and an empty one both give no names. Tests that care about the difference, since
// null means end of input or interruption, check the pointer first.
std::vector<std::string> CommandNames(CefRefPtr<CefListValue> list) {
  std::vector<std::string> names;
  if (!list) return names;
  for (size_t i = 0; i < list->GetSize(); ++i) {
    if (list->GetType(i) != VTYPE_DICTIONARY) {
      // A placeholder keeps a stray value visible in the comparison instead of letting it vanish.
      names.push_back("<not an object>");
      continue;
    }
    names.push_back(list->GetDictionary(i)->GetString("cmd").ToString());
  }
  return names;
}

// Framing -------------------------------------------------------------------------

TEST(JuxIfcCommandFramerTest, CutsTheStreamIntoValues) {
  struct Case {
    const char* name;
    // Each string is one Append on the same framer, so values may be spread over several of them.
    std::vector<std::string> reads;
    std::vector<std::string> values;
  };
  // In the split case the first read gives nothing, the second completes {"cmd":"test"} and leaves
  // {"x" pending, and the third completes it with :1}. Braces count only outside strings, and a
  // backslash keeps the following quote from ending a string. Text between values, such as "junk",
  // is handed out as a value of its own; the framer only cuts and does not judge whether it is
  // JSON.
  const Case cases[] = {
      {"back to back", {R"({"a":1}{"b":2})"}, {R"({"a":1})", R"({"b":2})"}},
      {"blank and line between", {"{\"a\":1} \n{\"b\":2}\n"}, {R"({"a":1})", R"({"b":2})"}},
      {"trailing comma", {R"({"a":1},)"}, {R"({"a":1})"}},
      {"split across reads", {R"({"cmd":"te)", R"(st"}{"x")", R"(:1})"},
       {R"({"cmd":"test"})", R"({"x":1})"}},
      {"}{ inside a string stays", {R"({"s":"a}{b"})"}, {R"({"s":"a}{b"})"}},
      {"escaped quote in a string", {R"({"s":"a\"}{"})"}, {R"({"s":"a\"}{"})"}},
      {"nested objects", {R"({"p":{"q":{}}})"}, {R"({"p":{"q":{}}})"}},
      {"an array is one value", {R"([{"a":1}])"}, {R"([{"a":1}])"}},
      {"text between values", {"junk{\"a\":1}"}, {"junk", R"({"a":1})"}},
      {"unfinished value waits", {R"({"a":)"}, {}},
  };
  for (const Case& c : cases) {
    JuxIfcCommandFramer framer;
    std::vector<std::string> values;
    for (const std::string& read : c.reads) {
      for (const std::string& value : framer.Append(read.data(), read.size())) {
        values.push_back(value);
      }
    }
    EXPECT_EQ(c.values, values) << c.name;
  }
}

TEST(JuxIfcCommandFramerTest, DropsAValueThatNeverEnds) {
  JuxIfcCommandFramer framer;
  const std::string open = "{\"a\":\"";
  framer.Append(open.data(), open.size());
  // Lands inside the string left open above, at three times the bound, so the limit is passed
  // within a single Append.
  const std::string filler(3 * JuxIfcCommandFramer::kMaxValueBytes, 'x');
  std::vector<std::string> values = framer.Append(filler.data(), filler.size());
  // The framer starts afresh: a later whole object comes through, and
  // nothing it holds or hands out grows past the bound.
  const std::string next = "\"}{\"b\":1}";
  for (const std::string& value : framer.Append(next.data(), next.size())) values.push_back(value);
  // Must stop the test when nothing came out, since back() on an empty vector is undefined.
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(R"({"b":1})", values.back());
  for (const std::string& value : values) {
    EXPECT_LE(value.size(), JuxIfcCommandFramer::kMaxValueBytes + 1);
  }
}

// A command whose text grows past the bound is skipped to its own end: no
// text inside it comes out, whatever it looks like, and the commands after
// it come through.
TEST(JuxIfcCommandFramerTest, SkipsTheWholeOfAnOversizedCommand) {
  const size_t bound = JuxIfcCommandFramer::kMaxValueBytes;
  // Appended inside an open string, its bare quotes end and reopen that string. It has ten quotes,
  // an even number, and its braces each follow an even count of them, so they all fall inside
  // strings and the string is open again at its end.
  const std::string close_command = R"({"cmd":"close","params":{"engineId":"1"}})";
  // Here the quotes are escaped, so the surrounding string is never left at all.
  const std::string quoted_close = R"({\"cmd\":\"close\",\"params\":{\"engineId\":\"1\"}})";
  const std::string head = R"({"cmd":"testCommand","params":{"param1":")";
  const std::string after = R"({"cmd":"testCommand","params":{"param1":"after"}})";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> values;
  };
  // The bound is passed by the byte at index `bound` of the value: a
  // backslash there leaves the quote after it escaped.
  const std::string up_to_escape = head + std::string(bound - head.size(), 'a') + "\\";
  // A skipped value still has to be tracked for strings, escapes and nesting, because only that
  // shows where it ends. The nested case has "]" inside a string, which must not close the array.
  // In the last case the string is never closed, so even the command after it belongs to the
  // oversized value and nothing comes out.
  const Case cases[] = {
      {"command inside a string after 64 KiB",
       head + std::string(bound, 'a') + close_command + "\"}}" + after, {after}},
      {"quoted command inside a string after 64 KiB",
       head + std::string(bound, 'a') + quoted_close + "\"}}" + after, {after}},
      {"escaped quote at the bound",
       up_to_escape + "\"" + close_command + "\"}}" + after, {after}},
      {"nested values after the bound",
       R"({"cmd":"testCommand","params":{"param1":[)" + std::string(bound, ' ') +
           R"({"x":["]"]},)" + close_command + "]}}" + after,
       {after}},
      {"value that never closes", head + std::string(2 * bound, 'a') + close_command + after,
       {}},
  };
  for (const Case& c : cases) {
    // One Append with the whole text, then pieces of 2048 bytes, the size of a watcher's read. The
    // result must not depend on where the stream is cut.
    for (size_t read_size : {c.text.size(), static_cast<size_t>(2048)}) {
      JuxIfcCommandFramer framer;
      std::vector<std::string> values;
      for (size_t at = 0; at < c.text.size(); at += read_size) {
        // The last piece is usually shorter than read_size.
        const size_t length = std::min(read_size, c.text.size() - at);
        for (const std::string& value : framer.Append(c.text.data() + at, length)) {
          values.push_back(value);
        }
      }
      EXPECT_EQ(c.values, values) << c.name << ", reads of " << read_size;
      if (c.values.empty()) {
        // An empty result must come from a value still open, not from a framer that lost track and
        // threw its state away.
        EXPECT_TRUE(framer.HasPending()) << c.name;
      }
    }
  }
}

// The command thread's view: a close smuggled inside an oversized test
// command never reaches the dispatchers.
TEST(JuxIfcWatcherStdinTest, AnOversizedCommandLosesOnlyItself) {
  Pipe pipe;
  JuxIfcWatcherStdin watcher(pipe.reader());
  const std::string text = R"({"cmd":"testCommand","params":{"param1":")" +
                           std::string(JuxIfcCommandFramer::kMaxValueBytes, 'a') +
                           R"({"cmd":"close","params":{"engineId":"1"}}"}})" +
                           R"({"cmd":"after","params":{}})";
  // The text is longer than kMaxValueBytes and may not fit in the pipe, so writing it on this
  // thread could block for ever before the first watch().
  std::thread writer([&pipe, &text] { pipe.Write(text); });
  std::vector<std::string> names;
  // Most reads yield an empty list while the oversized command is skipped, so the loop goes on
  // until a name appears. The limit is size / 2048 + 1 calls, enough to take in the text when
  // reads are full.
  for (size_t read = 0; names.empty() && read <= text.size() / 2048; ++read) {
    CefRefPtr<CefListValue> list = watcher.watch();
    if (!list) break;
    for (const std::string& name : CommandNames(list)) names.push_back(name);
  }
  // Joined before the checks, because the thread uses pipe and text by reference.
  writer.join();
  EXPECT_EQ(std::vector<std::string>{"after"}, names);
}

// Watchers ------------------------------------------------------------------------

TEST(JuxIfcWatcherStdinTest, ParsesObjectsOfOneRead) {
  Pipe pipe;
  JuxIfcWatcherStdin watcher(pipe.reader());
  // Both objects are in the pipe before the first watch(), so a single read picks them up
  // together.
  pipe.Write(R"({"cmd":"a","params":{}}{"cmd":"b","params":{}})");
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), CommandNames(watcher.watch()));
}

TEST(JuxIfcWatcherStdinTest, JoinsAnObjectSplitAcrossReads) {
  Pipe pipe;
  JuxIfcWatcherStdin watcher(pipe.reader());
  pipe.Write(R"({"cmd":"a","par)");
  CefRefPtr<CefListValue> first = watcher.watch();
  // An incomplete object gives an empty list, not null: null would tell the caller that the input
  // had ended.
  ASSERT_TRUE(first);
  EXPECT_EQ(0u, first->GetSize());
  pipe.Write(R"(ams":{}})");
  EXPECT_EQ((std::vector<std::string>{"a"}), CommandNames(watcher.watch()));
}

TEST(JuxIfcWatcherStdinTest, AReadThatFillsTheBufferIsBoundedByItsCount) {
  // Exactly one buffer of text: an object whose string fills it up. The
  // bytes behind the buffer must never be taken for part of the command.
  const std::string head = R"({"cmd":"testCommand","params":{"param1":")";
  const std::string tail = R"("}})";
  // Pads param1 so that head, filler and tail come to exactly 2048 bytes, leaving no room in the
  // buffer for a terminating zero.
  const std::string filler(2048 - head.size() - tail.size(), 'p');
  const std::string text = head + filler + tail;
  ASSERT_EQ(2048u, text.size());
  Pipe pipe;
  JuxIfcWatcherStdin watcher(pipe.reader());
  // Written in one go, so that more input is already waiting when the first read fills the buffer;
  // it must be left for the second watch().
  pipe.Write(text + R"({"cmd":"next","params":{}})");
  CefRefPtr<CefListValue> list = watcher.watch();
  ASSERT_TRUE(list);
  ASSERT_EQ(1u, list->GetSize());
  EXPECT_EQ(filler, list->GetDictionary(0)->GetDictionary("params")->GetString("param1").ToString());
  EXPECT_EQ((std::vector<std::string>{"next"}), CommandNames(watcher.watch()));
}

TEST(JuxIfcWatcherStdinTest, InvalidJsonLosesOnlyItself) {
  Pipe pipe;
  JuxIfcWatcherStdin watcher(pipe.reader());
  // The braces of {"cmd": oops} balance, so the framer cuts it out as one value and only the
  // parser refuses it. The neighbours are separate values and are not affected.
  pipe.Write(R"({"cmd":"a","params":{}}{"cmd": oops}{"cmd":"b","params":{}})");
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), CommandNames(watcher.watch()));
}

TEST(JuxIfcWatcherStdinTest, AtEndOfInputWaitsForTheInterruptionWithoutReadingAgain) {
  Pipe pipe;
  JuxIfcWatcherStdin watcher(pipe.reader());
  pipe.CloseWriter();
  EXPECT_FALSE(watcher.watch());  // the end itself
  // launch::async forces a thread of its own; a deferred task would not start until get().
  std::future<CefRefPtr<CefListValue>> waiting =
      std::async(std::launch::async, [&watcher] { return watcher.watch(); });
  // A watcher that read again would return at once, for ever: it must wait.
  EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(200)));
  // Needed before the future goes out of scope as well, since the destructor of a future from
  // std::async waits for its task.
  watcher.interrupt();
  EXPECT_FALSE(waiting.get());
}

TEST(JuxIfcWatcherPipeTest, ReadsTheFifoAndWaitsWhileItIsMissing) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char directory[] = "/tmp/juxifc_fifo_XXXXXX";
  ASSERT_TRUE(mkdtemp(directory));
  const std::string path = std::string(directory) + "/cmd_fifo";

  JuxIfcWatcherPipe watcher(path);
  // No FIFO yet: the watcher waits before its next try rather than spinning,
  // and an interruption ends the wait.
  std::future<CefRefPtr<CefListValue>> missing =
      std::async(std::launch::async, [&watcher] { return watcher.watch(); });
  // May arrive before or after the other thread has begun to wait; watch() has to return null
  // either way. The same watcher is used again below, so an interruption does not end its use.
  watcher.interrupt();
  EXPECT_FALSE(missing.get());

  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  // Opening a FIFO for writing alone blocks until a reader appears; on Linux O_RDWR returns at
  // once. It also keeps a writer present, so the watcher sees no end of input before the text is
  // written.
  const int writer = open(path.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  std::future<CefRefPtr<CefListValue>> reading =
      std::async(std::launch::async, [&watcher] {
        // Calls that return null or an empty list are repeated, up to three in all, so the result
        // does not depend on how far the watcher had got when the text arrived.
        CefRefPtr<CefListValue> list;
        // The first call may still be the one that opens the FIFO.
        for (int i = 0; i < 3 && !(list && list->GetSize()); ++i) list = watcher.watch();
        return list;
      });
  const std::string text = R"({"cmd":"a","params":{}})";
  ASSERT_EQ(static_cast<ssize_t>(text.size()), write(writer, text.data(), text.size()));
  EXPECT_EQ((std::vector<std::string>{"a"}), CommandNames(reading.get()));
  close(writer);
  // The FIFO has to go first, because rmdir only removes an empty directory.
  unlink(path.c_str());
  rmdir(directory);
}

// Dispatchers ---------------------------------------------------------------------

TEST(JuxIfcDispatcherTest, ValidatesEachCommand) {
  struct Case {
    const char* json;
    bool valid;
  };
  // Parameters must be strings, so the number 3 is refused as an engineId where "3" passes. The id
  // is read from its leading digits: "12abc" and " 7" pass, "x7" and the empty text do not, and
  // 99999999999 does not fit an int. webAppId becomes the last part of the data directory's path,
  // so "..", slashes and backslashes are refused.
  const Case cases[] = {
      {R"({"cmd":"launch","params":{"webAppId":"app1","engineId":"3","url":"index.html"}})", true},
      {R"({"cmd":"launch","params":{"webAppId":"app1","url":"index.html","x":"1"}})", false},
      {R"({"cmd":"launch","params":{"webAppId":"app1","engineId":"3"}})", false},
      {R"({"cmd":"launch","params":{"webAppId":"app1","engineId":3,"url":"u"}})", false},
      {R"({"cmd":"launch","params":{"webAppId":"app1","engineId":"abc","url":"u"}})", false},
      {R"({"cmd":"launch","params":{"webAppId":"app1","engineId":"99999999999","url":"u"}})",
       false},
      {R"({"cmd":"launch","params":{"webAppId":"../etc","engineId":"1","url":"u"}})", false},
      {R"({"cmd":"launch","params":{"webAppId":"a/b","engineId":"1","url":"u"}})", false},
      {R"({"cmd":"launch","params":{"webAppId":"a\\b","engineId":"1","url":"u"}})", false},
      {R"({"cmd":"launch","params":{"webAppId":"..","engineId":"1","url":"u"}})", false},
      {R"({"cmd":"launch","params":"not an object"})", false},
      {R"({"cmd":"close","params":{"engineId":"12abc"}})", true},
      {R"({"cmd":"close","params":{"engineId":" 7"}})", true},
      {R"({"cmd":"close","params":{"engineId":"x7"}})", false},
      {R"({"cmd":"close","params":{"engineId":""}})", false},
      {R"({"cmd":"close","params":{}})", false},
      {R"({"cmd":"changeUserDir","params":{"userRoot":"/data/u2"}})", true},
      {R"({"cmd":"changeUserDir","params":{"userRoot":""}})", false},
      {R"({"cmd":"browserInstanceUri","params":{"uri":"/browser/instances/1"}})", true},
      {R"({"cmd":"browserInstanceUri","params":{"uri":""}})", false},
      {R"({"cmd":"testCommand","params":{"param1":"a"}})", true},
      {R"({"cmd":"testCommand","params":{"param2":"b"}})", false},
      {R"({"cmd":"unknown","params":{}})", false},
      {R"({"cmd":"","params":{}})", false},
      {R"({"params":{}})", false},
  };
  JuxIfcDispatcherProxy proxy;
  proxy.addDispatcher(new JuxIfcDispatcherLaunch("launch"));
  proxy.addDispatcher(new JuxIfcDispatcherClose("close"));
  proxy.addDispatcher(new JuxIfcDispatcherChangeUserDir("changeUserDir"));
  // A null listener is enough here, because only validation runs and no closure is built.
  proxy.addDispatcher(new NewInstanceCommandDispatcher(nullptr));
  proxy.addDispatcher(new TestCommandDispatcher(nullptr));
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid, proxy.isValidMessage(Command(c.json))) << c.json;
  }
}

TEST(JuxIfcDispatcherTest, ReadsEngineIdsTheWayStoiDoes) {
  struct Case {
    const char* text;
    bool readable;
    int value;
  };
  // Leading blanks and a sign are accepted and reading stops at the first character that is not a
  // digit, but at least one digit is required: "-" alone fails. The last entries sit at the edges
  // of a 32-bit int: 2147483647 is read, and one more is refused.
  const Case cases[] = {{"12abc", true, 12},  {" 7", true, 7},      {"-3", true, -3},
                        {"+4", true, 4},      {"abc", false, 0},    {"", false, 0},
                        {"-", false, 0},      {"2147483647", true, 2147483647},
                        {"2147483648", false, 0}, {"-2147483649", false, 0}};
  for (const Case& c : cases) {
    int value = 0;
    EXPECT_EQ(c.readable, juxifc::ReadEngineId(c.text, &value)) << '"' << c.text << '"';
    // The value is compared only on success; nothing is required of it after a failed read.
    if (c.readable) {
      EXPECT_EQ(c.value, value) << c.text;
    }
  }
}

// Records what the launch, close and listener closures deliver.
class Recorder : public InstanceUriListener, public TestCommandListener {
 public:
  void OnInstanceUri(const std::string& uri) override { Add("uri " + uri); }
  void OnTestCommand(const std::string& p1, const std::string& p2, const std::string& p3,
                     const std::string& p4) override {
    // The separators keep empty parameters visible: only param1 set to "a" gives "test a|||".
    Add("test " + p1 + "|" + p2 + "|" + p3 + "|" + p4);
  }
  void Add(const std::string& line) {
    // Closures may add lines on the UI thread while the test thread polls Lines(), so both take
    // the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  // Returns a copy made under the lock, which the caller can go through while more lines are being
  // added.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(JuxIfcDispatcherTest, ClosuresCarryTheCommandsValues) {
  Recorder recorder;
  // The handler is static, set on the class and not on one dispatcher, and it captures this test's
  // recorder by reference. It therefore has to be cleared before the recorder goes away.
  JuxIfcDispatcherLaunch::SetHandler([&recorder](CefString url, CefString path, int id) {
    recorder.Add("launch " + url.ToString() + " " + path.ToString() + " " + std::to_string(id));
  });
  JuxIfcDispatcherClose::SetHandler(
      [&recorder](int id) { recorder.Add("close " + std::to_string(id)); });
  {
    JuxIfcDispatcherProxy proxy;
    proxy.addDispatcher(new JuxIfcDispatcherLaunch("launch"));
    proxy.addDispatcher(new JuxIfcDispatcherClose("close"));
    proxy.addDispatcher(new JuxIfcDispatcherChangeUserDir("changeUserDir"));
    proxy.addDispatcher(new NewInstanceCommandDispatcher(&recorder));
    proxy.addDispatcher(new TestCommandDispatcher(&recorder));
    // A second dispatcher under a taken name never runs.
    proxy.addDispatcher(new TestCommandDispatcher(nullptr));
    // A "?" is put between url and args only when args does not begin with one, so "a=1" and
    // "?a=1" give the same address. The url itself is not looked at: "p?x=1" with "a=1" gives
    // "p?x=1?a=1".
    const char* commands[] = {
        R"({"cmd":"launch","params":{"webAppId":"app1","engineId":"3","url":"index.html","args":"a=1"}})",
        R"({"cmd":"launch","params":{"webAppId":"app1","engineId":"3","url":"index.html","args":"?a=1"}})",
        R"({"cmd":"launch","params":{"webAppId":"app1","engineId":"3","url":"p?x=1","args":"a=1"}})",
        R"({"cmd":"changeUserDir","params":{"userRoot":"/data/u2"}})",
        R"({"cmd":"close","params":{"engineId":"12abc"}})",
        R"({"cmd":"browserInstanceUri","params":{"uri":"/browser/instances/9"}})",
        R"({"cmd":"testCommand","params":{"param1":"a"}})",
    };
    for (const char* json : commands) {
      CefRefPtr<CefDictionaryValue> command = Command(json);
      // A closure is asked for only after the command has passed validation, the same order in
      // which the command thread has to work.
      ASSERT_TRUE(proxy.isValidMessage(command)) << json;
      // Run at once, as the UI thread would; the directory change takes
      // effect for closures built after it ran.
      proxy.getDispatcher(command).Run();
    }
    const char* after = R"({"cmd":"launch","params":{"webAppId":"app2","engineId":"4","url":"u"}})";
    proxy.getDispatcher(Command(after)).Run();
    // The directory root outlasts this proxy, so the value the first launches saw is put back for
    // later tests.
    proxy.getDispatcher(Command(R"({"cmd":"changeUserDir","params":{"userRoot":"/qvn/webengine/user_data_dir"}})")).Run();
  }
  // Drops the lambdas that refer to recorder while it still exists.
  JuxIfcDispatcherLaunch::SetHandler(nullptr);
  JuxIfcDispatcherClose::SetHandler(nullptr);
  // changeUserDir leaves no line of its own; its effect shows in the last launch, whose path
  // starts with /data/u2.
  EXPECT_EQ((std::vector<std::string>{
                "launch index.html?a=1 /qvn/webengine/user_data_dir/app1 3",
                "launch index.html?a=1 /qvn/webengine/user_data_dir/app1 3",
                "launch p?x=1?a=1 /qvn/webengine/user_data_dir/app1 3",
                "close 12",
                "uri /browser/instances/9",
                "test a|||",
                "launch u /data/u2/app2 4",
            }),
            recorder.Lines());
}

TEST(JuxIfcDispatcherTest, OneTestClosureDeliversEverythingQueuedBeforeIt) {
  Recorder recorder;
  CefRefPtr<TestCommandDispatcher> dispatcher = new TestCommandDispatcher(&recorder);
  // Building a closure already queues the command's parameters, so both commands are waiting
  // before either closure runs.
  base::Closure first = dispatcher->getDispatcher(
      Command(R"({"cmd":"testCommand","params":{"param1":"1","param4":"d"}})"));
  base::Closure second =
      dispatcher->getDispatcher(Command(R"({"cmd":"testCommand","params":{"param1":"2"}})"));
  first.Run();
  EXPECT_EQ((std::vector<std::string>{"test 1|||d", "test 2|||"}), recorder.Lines());
  // The first run emptied the queue, so this one finds nothing and must not deliver a command
  // twice.
  second.Run();
  EXPECT_EQ(2u, recorder.Lines().size());
}

TEST(JuxIfcDispatcherTest, PendingClosuresKeepTheirDispatcherAfterTheProxyIsGone) {
  Recorder recorder;
  // Declared outside the block so that it outlives the proxy, as a task posted to another thread
  // can.
  base::Closure pending;
  {
    JuxIfcDispatcherProxy proxy;
    proxy.addDispatcher(new NewInstanceCommandDispatcher(&recorder));
    pending = proxy.getDispatcher(
        Command(R"({"cmd":"browserInstanceUri","params":{"uri":"/browser/instances/2"}})"));
  }
  pending.Run();  // the sanitizer build sees a use after free if it were one
  EXPECT_EQ((std::vector<std::string>{"uri /browser/instances/2"}), recorder.Lines());
}

TEST(JuxIfcDispatcherTest, CachePathSwitchReplacesTheCacheDirectory) {
  // Checks the default first, so the later change can only come from the switch.
  EXPECT_EQ("/qvn/webengine/cache", juxifc::GetCacheDir().ToString());
  const char* argv[] = {"test", "--cache-path=/data/cache2"};
  CefInitGlobalCommandLine(2, argv);
  JuxIfcDispatcherProxy proxy;
  proxy.Initialize();
  EXPECT_EQ("/data/cache2", juxifc::GetCacheDir().ToString());
  // Names the default directory explicitly to put it back, since the setting is shared by the
  // whole process.
  const char* plain[] = {"test", "--cache-path=/qvn/webengine/cache"};
  CefInitGlobalCommandLine(2, plain);
  proxy.Initialize();
}

// Command thread ------------------------------------------------------------------

// Records which thread the closures run on.
class ThreadRecorder : public Recorder {
 public:
  void OnTestCommand(const std::string& p1, const std::string& p2, const std::string& p3,
                     const std::string& p4) override {
    Recorder::OnTestCommand(p1, p2, p3, p4);
    // The additional line makes the final comparison fail, so a closure on the wrong thread is
    // noticed without an assertion in the callback.
    if (!CefCurrentlyOn(TID_UI)) Add("not on the UI thread");
  }
};

TEST(JuxIfcHandlerThreadTest, PostsEachValidCommandToTheUIThreadInOrder) {
  // The UI thread must be running before the command thread can post closures to it.
  ASSERT_TRUE(CefInitializeUIThread(true));
  ThreadRecorder recorder;
  Pipe pipe;
  // Dispatchers and watcher are set up before Start, so the thread never runs against a half-made
  // set.
  JuxIfcHandlerThread::SetDefaultDispatchers();
  JuxIfcHandlerThread::SetWatcher(new JuxIfcWatcherStdin(pipe.reader()));
  JuxIfcHandlerThread::AddDispatcher(new TestCommandDispatcher(&recorder));
  JuxIfcHandlerThread::AddDispatcher(new NewInstanceCommandDispatcher(&recorder));
  JuxIfcHandlerThread::Start();

  // Two back to back, one split across writes, invalid ones between, and a
  // string holding "}{".
  pipe.Write(R"({"cmd":"testCommand","params":{"param1":"a"}}{"cmd":"testCommand","params":{"param1":"b}{c"}})");
  // None of these may leave a line: a command nobody handles, one without params, one without
  // param1, and a valid command wrapped in an array, which is a value of another type and is not
  // searched for commands.
  pipe.Write(R"({"cmd":"nobody","params":{}}{"cmd":"testCommand"}{"cmd":"testCommand","params":{"param2":"x"}}[{"cmd":"testCommand","params":{"param1":"in array"}}])");
  pipe.Write(R"({"cmd":"browserInstanceUri","para)");
  // Completes the split command, then puts plain text directly before another object; "not json"
  // is cut out and dropped without harming "z".
  pipe.Write(R"(ms":{"uri":"/browser/instances/1"}}not json{"cmd":"testCommand","params":{"param1":"z"}})");
  pipe.CloseWriter();

  // A test closure delivers every test command queued before it runs, so a
  // test command may overtake the instance command: the order is checked
  // per dispatcher.
  const std::vector<std::string> expected = {"test a|||", "test b}{c|||", "test z|||",
                                             "uri /browser/instances/1"};
  // Polls for at least ten seconds at most, 1000 rounds of 10 ms, and leaves as soon as enough
  // lines are there. Flushing runs the closures posted so far, while the pause gives the command
  // thread time to read more.
  for (int i = 0; i < 1000 && recorder.Lines().size() < expected.size(); ++i) {
    cef_engine_script::FlushUIThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The thread waits at the end of the input, and Stop wakes and joins it.
  JuxIfcHandlerThread::Stop();
  EXPECT_FALSE(JuxIfcHandlerThread::IsRunning());
  // Flushes once more after the join, when no further closures can be posted, so a surplus line
  // would still show up in the comparison.
  cef_engine_script::FlushUIThread();
  std::vector<std::string> lines = recorder.Lines();
  // Moves the test lines to the front and keeps the order within both groups, so the uri line
  // comes last wherever it actually ran.
  std::stable_partition(lines.begin(), lines.end(),
                        [](const std::string& line) { return line.rfind("test ", 0) == 0; });
  EXPECT_EQ(expected, lines);
  // The two dispatchers added above point at recorder, so the default set is restored before it
  // goes out of scope.
  JuxIfcHandlerThread::SetDefaultDispatchers();
  CefShutdownUIThread();
}

}  // namespace

namespace {

// The "threadsafe" style starts the test binary afresh for the child instead of only forking, so
// the child does not inherit a copy of a process that had other threads.
TEST(JuxIfcHandlerThreadDeathTest, AProcessEndingWithoutStopEndsTheThreadCleanly) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // std::exit runs the destructors of static objects while the command thread is still waiting for
  // input. The process has to end with code 0, not by a signal; the empty pattern accepts whatever
  // is written to stderr.
  EXPECT_EXIT(
      {
        static Pipe pipe;  // its writer stays open: the thread waits for input
        JuxIfcHandlerThread::SetDefaultDispatchers();
        JuxIfcHandlerThread::SetWatcher(new JuxIfcWatcherStdin(pipe.reader()));
        JuxIfcHandlerThread::Start();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
