// The log switch by the flag file "/tmp/zolb-conf/.velmora_log_enabled":
// runs in private namespaces with a /tmp of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "trace_capture.h"

#include "test/VelmoraSDKTest.h"
#include "velmora_wrapper.h"

namespace peer {
namespace media {
namespace {

// Walks through four states of the flag file with one fresh wrapper each, and the effect is read
// back from the test SDK's log settings. The first row has a newline in the middle of the path:
// "sdk\n.log\n" must end up as "sdk.log", so line ends are dropped and do not cut the name. An
// empty file still switches the log on, with the callback as output.
TEST(WrapperLogFlagFile, SwitchesTheSdkLog) {
  // The set-up needs a plugin folder that exists. After a failed set-up the constructor does not
  // reach the log switch.
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 1);
  // This variable can switch the log on too, so it has to be gone for the file alone to decide.
  unsetenv("VELMORA_LOG_ENABLED");
  ASSERT_EQ(std::system("mkdir -p /tmp/zolb-conf"), 0);
  const struct {
    const char* content;  // null: no file
    uint32_t kind;        // 0: switched off
    std::string file;
  } cases[] = {
      {"/tmp/zolb-conf/sdk\n.log\n", VELMORA_LOGOUTPUT_FILE, "/tmp/zolb-conf/sdk.log"},
      {"", VELMORA_LOGOUTPUT_CALLBACK, ""},
      {"on\n", VELMORA_LOGOUTPUT_CALLBACK, ""},
      {nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content != nullptr ? c.content : "(no file)");
    velmora_test::Reset();
    // Clears the flag of the round before. The last row depends on it: without the unlink it would
    // still find "on\n" and see the log switched on.
    unlink(VelmoraWrapper::kLogConfigPath);
    if (c.content != nullptr) {
      FILE* flag = std::fopen(VelmoraWrapper::kLogConfigPath, "w");
      ASSERT_NE(flag, nullptr);
      std::fputs(c.content, flag);
      std::fclose(flag);
    }
    VelmoraWrapper wrapper("", false);
    velmora_test::LogSettings settings = velmora_test::CurrentLogSettings();
    // Switched off means that no output was set and the filter reads 7. The kind and the file say
    // nothing here, so the round ends early.
    if (c.kind == 0) {
      EXPECT_FALSE(settings.output_set);
      EXPECT_EQ(settings.filter, 7u);
      continue;
    }
    EXPECT_EQ(settings.kind, c.kind);
    EXPECT_EQ(settings.file, c.file);
  }
}

// Who may have written the flag file decides whether it is read at all: a
// file or directory another user owns or may write, a link, anything but a
// regular file counts as absent (the SDK log stays off, the log file it
// names is not created) and a line says why. Real files, owners and modes;
// this test runs as root, so "another user" is nobody (65534).
TEST(WrapperLogFlagFile, OnlyAFileNobodyElseCouldHaveWrittenIsRead) {
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 1);
  unsetenv("VELMORA_LOG_ENABLED");
  // An ASSERT, because the chown calls further down fail for an ordinary user and those rows would
  // then test a file that still has its old owner.
  ASSERT_EQ(geteuid(), 0u) << "needs root to give files to another user";
  const std::string dir = "/tmp/zolb-conf";
  const std::string flag = VelmoraWrapper::kLogConfigPath;
  const std::string log = "/tmp/flag_file_test_evil.log";
  const uid_t nobody = 65534;
  // The chmod comes after the write because fopen creates files under the umask. With a umask of
  // 022, a wanted 0666 would come out as 0644 and the row would test a good file.
  auto write_file = [](const std::string& path, const std::string& text, mode_t mode) {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fputs(text.c_str(), file);
    std::fclose(file);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  // The name ends in ".log", so a flag that is read shows up as file output with exactly this
  // path.
  const std::string content = log + "\n";
  const struct {
    const char* name;
    std::function<void()> make;  // builds the directory and the flag file
    const char* why;             // null: the file is read
  } cases[] = {
      {"root's 0644 file in root's 0755 directory",
       [&] { write_file(flag, content, 0644); }, nullptr},
      {"root's 0600 file in root's 0700 directory",
       [&] {
         chmod(dir.c_str(), 0700);
         write_file(flag, content, 0600);
       },
       nullptr},
      {"a symbolic link to a good file elsewhere",
       [&] {
         // The target has a good owner and mode, which leaves the link itself as the only ground
         // for refusal.
         write_file("/tmp/flag_file_test_elsewhere", content, 0644);
         ASSERT_EQ(symlink("/tmp/flag_file_test_elsewhere", flag.c_str()), 0);
       },
       "it is a symbolic link"},
      {"mode 0666", [&] { write_file(flag, content, 0666); }, "others may write to it"},
      {"mode 0664", [&] { write_file(flag, content, 0664); }, "others may write to it"},
      {"mode 0646", [&] { write_file(flag, content, 0646); }, "others may write to it"},
      {"owned by another user",
       [&] {
         write_file(flag, content, 0644);
         ASSERT_EQ(chown(flag.c_str(), nobody, nobody), 0);
       },
       "belongs to another user"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(flag.c_str(), 0600), 0); }, "not a regular file"},
      {"a directory", [&] { ASSERT_EQ(mkdir(flag.c_str(), 0700), 0); }, "not a regular file"},
      {"in a 0777 directory",
       [&] {
         // The flag file itself is good here. In a directory that others may write to, they could
         // swap the file for one of their own, so the directory must be checked as well.
         write_file(flag, content, 0644);
         chmod(dir.c_str(), 0777);
       },
       "its directory"},
      {"in a 1777 directory",
       [&] {
         // The sticky bit keeps others from removing root's file, but they may still create names
         // in the directory, and it is expected to be refused too.
         write_file(flag, content, 0644);
         chmod(dir.c_str(), 01777);
       },
       "its directory"},
      {"in a directory of another user",
       [&] {
         write_file(flag, content, 0644);
         ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);
       },
       "its directory"},
      {"in a directory that is a link to a good one",
       [&] {
         // The real directory is built with an exact mode first. The old path must then be
         // removed, since symlink fails when the name already exists.
         std::system("rm -rf /tmp/flag_file_test_real && mkdir -m 0755 /tmp/flag_file_test_real");
         write_file("/tmp/flag_file_test_real/.velmora_log_enabled", content, 0644);
         std::system("rm -rf /tmp/zolb-conf");
         ASSERT_EQ(symlink("/tmp/flag_file_test_real", dir.c_str()), 0);
       },
       "its directory is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows leave links, a FIFO, directories and foreign owners behind, so the whole tree is
    // removed and built again each round.
    std::system("rm -rf /tmp/zolb-conf /tmp/flag_file_test_elsewhere /tmp/flag_file_test_real");
    unlink(log.c_str());
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // mkdir cuts its mode by the umask; the chmod makes it exactly 0755.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    c.make();
    velmora_test::Reset();
    peer_test::TraceCapture trace;
    { VelmoraWrapper wrapper("", false); }
    velmora_test::LogSettings settings = velmora_test::CurrentLogSettings();
    const auto lines = trace.Matching("log flag file");
    if (c.why == nullptr) {
      EXPECT_EQ(settings.kind, static_cast<uint32_t>(VELMORA_LOGOUTPUT_FILE));
      EXPECT_EQ(settings.file, log);
      EXPECT_TRUE(lines.empty());
      continue;
    }
    EXPECT_FALSE(settings.output_set);
    EXPECT_EQ(settings.filter, 7u);
    EXPECT_NE(access(log.c_str(), F_OK), 0) << "the named log file was created";
    // An ASSERT, because the next line reads the first element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find(c.why), std::string::npos) << lines[0].text;
  }
  std::system("rm -rf /tmp/zolb-conf /tmp/flag_file_test_elsewhere /tmp/flag_file_test_real");
  unlink(log.c_str());
}

}  // namespace
}  // namespace media
}  // namespace peer
