// The wrapper's process-wide set-up and log switch. Each test runs in a
// process of its own (CTest runs the tests one by one), so each starts with
// the set-up not yet done.
#include <gtest/gtest.h>
#include <test/ilm_host.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test/VelmoraSDKTest.h"
#include "trace_capture.h"
#include "velmora_wrapper.h"

namespace peer {
namespace media {
namespace {

// Gives the tests a known environment: variables inherited from the shell are removed, then the
// plugin folder is pointed at one that exists, so that the set-up succeeds unless a test arranges
// otherwise. No wrapper is built here, because the moment of the first construction is what the
// tests examine.
class WrapperSetUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"VELMORA_PLUGIN_INIT", "VELMORA_OPTION_PLUGIN_AUDIO_DEVICE",
                             "VELMORA_OPTION_FILE_DUMP_FOLDER", "VELMORA_LOG_ENABLED"}) {
      unsetenv(name);
    }
    setenv("VELMORA_PLUGIN_INIT", "/tmp", 1);
  }
};

// The first wrapper is gone before the second is built, which shows that the set-up belongs to the
// process and not to an object. The second passes another CA path and the opposite IVI flag, and
// neither may have an effect.
TEST_F(WrapperSetUpTest, OncePerProcessWithTheOptionsOfTheEnvironment) {
  setenv("VELMORA_OPTION_PLUGIN_AUDIO_DEVICE", "hw:1", 1);
  setenv("VELMORA_OPTION_FILE_DUMP_FOLDER", "/tmp/dumps", 1);
  {
    VelmoraWrapper first("/etc/ssl/ca.pem", false);
    EXPECT_TRUE(VelmoraWrapper::kInitialized);
  }
  VelmoraWrapper second("/other/ca.pem", true);
  EXPECT_EQ(velmora_test::CallCount("VelmoraCreateConfig"), 1);
  EXPECT_EQ(velmora_test::CallCount("InitPlugins"), 1);
  EXPECT_EQ(velmora_test::CallCount("GetOption"), 1);  // the device read back once
  EXPECT_EQ(velmora_test::PluginFolder(), "/tmp");
  // The first two values come from the environment and the last from the constructor's argument.
  // The video option is given by neither: the set-up itself must put it to "0".
  const struct {
    const char* name;
    const char* value;
  } options[] = {{VELMORA_OPTION_PLUGIN_AUDIO_DEVICE, "hw:1"},
                 {VELMORA_OPTION_FILE_DUMP_FOLDER, "/tmp/dumps"},
                 {VELMORA_OPTION_VIDEO_ENABLE, "0"},
                 {VELMORA_OPTION_HTTP_SSL_CA, "/etc/ssl/ca.pem"}};
  for (const auto& option : options) {
    std::string value;
    EXPECT_TRUE(velmora_test::ProcessOption(option.name, &value)) << option.name;
    EXPECT_EQ(value, option.value) << option.name;
  }
  // The IVI flag counts only on the first successful set-up.
  EXPECT_EQ(ilm_hostInitCount(), 0u);
}

TEST_F(WrapperSetUpTest, EmptyCaPathAndNoOptionalEnvironment) {
  VelmoraWrapper wrapper("", true);
  // Starts with a text that cannot be the result, so that an option set to "" can be told from one
  // that was not written.
  std::string value = "unset";
  EXPECT_TRUE(velmora_test::ProcessOption(VELMORA_OPTION_HTTP_SSL_CA, &value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(velmora_test::ProcessOption(VELMORA_OPTION_PLUGIN_AUDIO_DEVICE, nullptr));
  EXPECT_FALSE(velmora_test::ProcessOption(VELMORA_OPTION_FILE_DUMP_FOLDER, nullptr));
  // With no audio device in the environment there is nothing to read back.
  EXPECT_EQ(velmora_test::CallCount("GetOption"), 0);
  EXPECT_EQ(ilm_hostInitCount(), 1u);
}

TEST_F(WrapperSetUpTest, FailingPluginsAreTriedAgainWithANewConfiguration) {
  unsetenv("VELMORA_PLUGIN_INIT");  // the default folder does not exist here
  peer_test::TraceCapture trace;
  {
    // Built with the IVI flag on, so the ILM initialisation is counted although the plugins fail.
    // The count of 1 at the end rests on this.
    VelmoraWrapper first("", true);
    EXPECT_FALSE(VelmoraWrapper::kInitialized);
    EXPECT_EQ(velmora_test::PluginFolder(), "/qvn/app_rw/lib64/velmora");
  }
  EXPECT_EQ(velmora_test::CallCount("SetLogFilter"), 0) << "no log switch after a failed set-up";
  EXPECT_EQ(velmora_test::CallCount("SetOption"), 0);
  EXPECT_EQ(trace.Matching("DAXERR_NOT_FOUND_OBJECT").size(), 1u);
  EXPECT_EQ(trace.Matching("DAXERR_NOT_FOUND_OBJECT")[0].function, "VelmoraWrapper");

  setenv("VELMORA_PLUGIN_INIT", "/tmp", 1);
  VelmoraWrapper second("", false);
  EXPECT_TRUE(VelmoraWrapper::kInitialized);
  EXPECT_EQ(velmora_test::CallCount("VelmoraCreateConfig"), 2);
  // Two configurations were created, so one live object means that the first was given back.
  EXPECT_EQ(velmora_test::LiveObjects(), 1) << "the failed attempt's configuration is released";
  EXPECT_EQ(velmora_test::CallCount("SetLogFilter"), 1);
  EXPECT_EQ(ilm_hostInitCount(), 1u);  // the failed attempt ran it; the second had no flag
}

TEST_F(WrapperSetUpTest, FailingConfigurationAndOptionsAreLogged) {
  peer_test::TraceCapture trace;
  velmora_test::FailNext("VelmoraCreateConfig", DAXERR_OUT_OF_MEMORY);
  { VelmoraWrapper failed("", false); }
  EXPECT_FALSE(VelmoraWrapper::kInitialized);
  // Both refusals are meant for the next construction. They are logged, yet the set-up still
  // counts as done, unlike a failed configuration.
  velmora_test::FailNext("SetOption", DAXERR_BUSY, VELMORA_OPTION_HTTP_SSL_CA);
  velmora_test::FailNext("SetOption", DAXERR_BUSY, VELMORA_OPTION_VIDEO_ENABLE);
  VelmoraWrapper wrapper("/ca.pem", false);
  EXPECT_TRUE(VelmoraWrapper::kInitialized);
  EXPECT_EQ(trace.Matching("DAXERR_OUT_OF_MEMORY").size(), 1u);
  EXPECT_EQ(trace.Matching("DAXERR_BUSY").size(), 1u);
  EXPECT_EQ(trace.Matching("VELMORA_OPTION_HTTP_SSL_CA ERROR !!!").size(), 1u);

  // A log switch that fails is logged by the construction.
  setenv("VELMORA_LOG_ENABLED", "on", 1);
  // The output is set before the filter, so a refused output ends the switch. The filter count
  // stays at the 1 left by the wrapper before, as the first construction failed ahead of the
  // switch.
  velmora_test::FailNext("SetLogOutput", DAXERR_NOT_AVAILABLE);
  VelmoraWrapper switched("", false);
  ASSERT_EQ(trace.Matching("DAXERR_NOT_AVAILABLE").size(), 1u);
  EXPECT_EQ(trace.Matching("DAXERR_NOT_AVAILABLE")[0].function, "VelmoraWrapper");
  EXPECT_EQ(velmora_test::CallCount("SetLogFilter"), 1) << "only the earlier switch's filter";
}

// Constructions on several threads at once set the process up once.
TEST_F(WrapperSetUpTest, ConcurrentConstructionsSetUpOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Even
    // indexes pass the IVI flag and odd ones do not, so both kinds compete to be first.
    threads.emplace_back([i] { VelmoraWrapper wrapper("", i % 2 == 0); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(VelmoraWrapper::kInitialized);
  EXPECT_EQ(velmora_test::CallCount("VelmoraCreateConfig"), 1);
  // The log switch is not part of the one-time set-up: six constructions run it six times.
  EXPECT_EQ(velmora_test::CallCount("SetLogFilter"), 6);
}

// A value ending in ".log" in lower case names a file, and other values select the callback. "log"
// lacks the dot and "SDK.LOG" has the wrong case, so both go to the callback. An empty value still
// switches the log on: it is enough that the variable is set.
TEST_F(WrapperSetUpTest, LogSwitchByTheEnvironment) {
  const struct {
    const char* value;
    bool output_set;
    uint32_t kind;
    uint32_t filter;
  } cases[] = {
      {"/tmp/velmora_sdk_test.log", true, VELMORA_LOGOUTPUT_FILE, 0xFFFFFFFFu},
      {".log", true, VELMORA_LOGOUTPUT_FILE, 0xFFFFFFFFu},
      {"trace", true, VELMORA_LOGOUTPUT_CALLBACK, 0xFFFFFFFFu},
      {"", true, VELMORA_LOGOUTPUT_CALLBACK, 0xFFFFFFFFu},
      {"log", true, VELMORA_LOGOUTPUT_CALLBACK, 0xFFFFFFFFu},
      {"SDK.LOG", true, VELMORA_LOGOUTPUT_CALLBACK, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    velmora_test::Reset();
    setenv("VELMORA_LOG_ENABLED", c.value, 1);
    VelmoraWrapper wrapper("", false);
    velmora_test::LogSettings settings = velmora_test::CurrentLogSettings();
    EXPECT_EQ(settings.output_set, c.output_set);
    EXPECT_TRUE(settings.filter_set);
    EXPECT_EQ(settings.filter, c.filter);
    EXPECT_EQ(settings.kind, c.kind);
    EXPECT_EQ(settings.output_filter, 0xFFFFFFFFu);
    if (c.kind == VELMORA_LOGOUTPUT_FILE) {
      EXPECT_EQ(settings.file, c.value);
      EXPECT_EQ(settings.callback, nullptr);
    } else {
      // The callback gets no context, so it cannot depend on the wrapper that installed it.
      EXPECT_EQ(settings.callback, &VelmoraWrapper::LogCallback);
      EXPECT_EQ(settings.context, nullptr);
    }
  }
  unlink("/tmp/velmora_sdk_test.log");
  // The second row's name is relative, so its file would lie in the working directory.
  unlink(".log");
}

}  // namespace
}  // namespace media
}  // namespace peer
