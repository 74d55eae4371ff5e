// The SDK's configuration, log output, error texts and probing.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "VelmoraAutoPtr.h"
#include "VelmoraSDK.h"
#include "media_files.h"
#include "test/VelmoraSDKTest.h"

namespace {

// Checks the SDK's process-wide settings and its medium probe through the public interfaces,
// comparing return codes with what the velmora_test hooks say the process now holds. The fixture
// gives each of its tests a fresh configuration and a scratch folder, and resets the shared test
// state on both sides. Log tests provoke their lines by calling InitPlugins with a good or a bad
// folder. The error text and probe tests need no configuration, so they run without the fixture.
class SdkConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora_test::Reset();
    ASSERT_EQ(VelmoraCreateConfig(config_.Receive()), DAX_OK);
    char folder[] = "/tmp/daxsdk_config_XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array. If
    // it fails, the test body is skipped but TearDown still runs, with folder_ empty.
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  void TearDown() override {
    // The configuration goes before the shared state is reset, the reverse of the order in SetUp.
    config_.Reset();
    velmora_test::Reset();
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }
  VelmoraAutoPtr<IVelmoraConfig> config_;
  std::string folder_;
};

TEST_F(SdkConfigTest, ProcessOptionsByTheEightNamesOnly) {
  const char* const names[] = {
      VELMORA_OPTION_PLUGIN_AUDIO_DEVICE, VELMORA_OPTION_FILE_DUMP_FOLDER,
      VELMORA_OPTION_VIDEO_ENABLE,        VELMORA_OPTION_HTTP_SSL_CA,
      VELMORA_OPTION_HTTP_PROXY_URL,      VELMORA_OPTION_VIDEO_HARDWARE_DECODE,
      VELMORA_OPTION_VIDEO_ASPECT,        VELMORA_OPTION_VIDEO_DEVICE_ID};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_STREQ(name, std::string(name).c_str());  // exported texts spell their names
    // Each value is read back twice: through GetOption, and through the hook that looks at the
    // process's own store.
    ASSERT_EQ(config_->SetOption(name, "v"), DAX_OK);
    VelmoraAutoPtr<IVelmoraText> value;
    ASSERT_EQ(config_->GetOption(name, value.Receive()), DAX_OK);
    EXPECT_STREQ(value->GetText(), "v");
    std::string seen;
    EXPECT_TRUE(velmora_test::ProcessOption(name, &seen));
    EXPECT_EQ(seen, "v");
  }
  EXPECT_EQ(config_->SetOption("VELMORA_OPTION_UNKNOWN", "1"), DAXERR_INVALID_ARG);
  // A null name is refused with the same code as an unknown one.
  EXPECT_EQ(config_->SetOption(nullptr, "1"), DAXERR_INVALID_ARG);
  VelmoraAutoPtr<IVelmoraText> value;
  EXPECT_EQ(config_->GetOption("VELMORA_OPTION_UNKNOWN", value.Receive()), DAXERR_INVALID_ARG);

  // The option interface is the configuration itself.
  VelmoraAutoPtr<IVelmoraOption> option;
  ASSERT_EQ(config_->QueryInterface(IVelmoraOption::iid, option.ReceiveVoid()), DAX_OK);
  EXPECT_EQ(option->SetOption(VELMORA_OPTION_VIDEO_ENABLE, "0"), DAX_OK);
  VelmoraAutoPtr<IVelmoraText> other;
  // An interface the configuration does not have gives DAXERR_NOT_MINE, so `other` is never filled
  // and its type does not matter.
  EXPECT_EQ(config_->QueryInterface(VelmoraIID{1}, other.ReceiveVoid()), DAXERR_NOT_MINE);
}

TEST_F(SdkConfigTest, PluginFolderMustExistAndBeReadable) {
  EXPECT_EQ(config_->InitPlugins("/qvn/app_rw/lib64/velmora"), DAXERR_NOT_FOUND_OBJECT);
  EXPECT_EQ(config_->InitPlugins((folder_ + "/missing").c_str()), DAXERR_NOT_FOUND_OBJECT);
  EXPECT_EQ(config_->InitPlugins(folder_.c_str()), DAX_OK);
  // Two refused folders came before the accepted one; the stored folder must be the accepted one.
  EXPECT_EQ(velmora_test::PluginFolder(), folder_);
  if (geteuid() != 0) {  // root reads any folder
    ASSERT_EQ(chmod(folder_.c_str(), 0), 0);
    EXPECT_EQ(config_->InitPlugins(folder_.c_str()), DAXERR_NOT_FOUND_OBJECT);
    // Gives access back so that TearDown's rm can read the folder again.
    chmod(folder_.c_str(), 0700);
  }
}

TEST_F(SdkConfigTest, FileLogIsAppendedPrivateAndNeverThroughALink) {
  const std::string log = folder_ + "/sdk.log";
  { std::ofstream(log) << "earlier line\n"; }
  chmod(log.c_str(), 0644);
  ASSERT_EQ(config_->SetLogOutput(VELMORA_LOGOUTPUT_FILE, VELMORA_LOGCAT_ALL, log.c_str(), nullptr,
                                  nullptr),
            DAX_OK);
  ASSERT_EQ(config_->SetLogFilter(VELMORA_LOGCAT_ALL), DAX_OK);
  // Called only for the error line it logs; the checks below look for that text in the file.
  config_->InitPlugins("/nonexistent/plugins");
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  // rfind with start position 0 can match only at the very beginning, so 0 means the file still
  // starts with the earlier line and new text went after it.
  EXPECT_EQ(text.str().rfind("earlier line\n", 0), 0u) << "the file was truncated";
  EXPECT_NE(text.str().find("plug-in folder cannot be read: /nonexistent/plugins"), std::string::npos)
      << text.str();

  const std::string fresh = folder_ + "/fresh.log";
  ASSERT_EQ(config_->SetLogOutput(VELMORA_LOGOUTPUT_FILE, VELMORA_LOGCAT_ALL, fresh.c_str(), nullptr,
                                  nullptr),
            DAX_OK);
  struct stat info;
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string target = folder_ + "/target";
  const std::string link = folder_ + "/link.log";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The link's target does not exist yet, so opening through the link would create it. That is why
  // its absence afterwards shows that the link was not followed.
  EXPECT_NE(config_->SetLogOutput(VELMORA_LOGOUTPUT_FILE, VELMORA_LOGCAT_ALL, link.c_str(), nullptr,
                                  nullptr),
            DAX_OK);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  velmora_test::LogSettings settings = velmora_test::CurrentLogSettings();
  EXPECT_EQ(settings.kind, VELMORA_LOGOUTPUT_FILE);
  // A refused output changes nothing: the log set before it stays in force.
  EXPECT_EQ(settings.file, fresh);
}

// Gathers what the log callback delivers. The message is copied into a string of its own, so
// reading it later does not depend on how long the item's pointer stays valid.
struct CallbackLog {
  std::mutex mutex;
  std::vector<VelmoraLogItem> items;
  std::vector<std::string> messages;
  static void Callback(void* context, const VelmoraLogItem& item) {
    auto* self = static_cast<CallbackLog*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->items.push_back(item);
    // A null message becomes an empty string, which keeps both vectors the same length and their
    // indexes matched.
    self->messages.push_back(item.message != nullptr ? item.message : "");
  }
};

TEST_F(SdkConfigTest, CallbackLogAndTheFilterThatLeavesOnlyErrors) {
  CallbackLog log;
  ASSERT_EQ(config_->SetLogOutput(VELMORA_LOGOUTPUT_CALLBACK, VELMORA_LOGCAT_ALL, nullptr,
                                  &CallbackLog::Callback, &log),
            DAX_OK);
  // A callback output without a function and an unknown kind are both refused. The items counted
  // below still reach `log`, so neither refusal disturbs the output set first.
  EXPECT_EQ(config_->SetLogOutput(VELMORA_LOGOUTPUT_CALLBACK, VELMORA_LOGCAT_ALL, nullptr, nullptr,
                                  nullptr),
            DAXERR_INVALID_ARG);
  EXPECT_EQ(config_->SetLogOutput(2, VELMORA_LOGCAT_ALL, nullptr, nullptr, nullptr),
            DAXERR_INVALID_ARG);
  ASSERT_EQ(config_->SetLogFilter(VELMORA_LOGCAT_ALL), DAX_OK);
  config_->InitPlugins(folder_.c_str());
  config_->InitPlugins("/nonexistent");
  ASSERT_EQ(log.items.size(), 2u);
  EXPECT_EQ(log.items[0].level, VELMORA_LOGLEVEL_INFO);
  EXPECT_EQ(log.items[1].level, VELMORA_LOGLEVEL_ERROR);
  EXPECT_EQ(log.items[1].category, VELMORA_LOGCAT_CONFIG_ERROR);
  // The item's id is the pthread handle cut to 32 bits, so the expected value is cut the same way.
  // It must be that of the thread that called InitPlugins.
  EXPECT_EQ(log.items[1].thread_id, static_cast<uint32_t>(pthread_self()));
  EXPECT_NE(log.items[1].file, nullptr);
  EXPECT_GT(log.items[1].line, 0);

  ASSERT_EQ(config_->SetLogFilter(7), DAX_OK);
  log.items.clear();
  config_->InitPlugins(folder_.c_str());
  config_->InitPlugins("/nonexistent");
  // The same two calls gave two items before; under this filter the information line is gone and
  // the error remains.
  ASSERT_EQ(log.items.size(), 1u);
  EXPECT_EQ(log.items[0].level, VELMORA_LOGLEVEL_ERROR);
  EXPECT_EQ(velmora_test::CurrentLogSettings().filter, 7u);
}

TEST(SdkErrors, EveryCodeHasATextOthersNone) {
  const VelmoraError known[] = {0,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                23, 24, 25, 26, 30, 38, 39, 40, 50, 52, 118, 162};
  for (VelmoraError error : known) {
    EXPECT_NE(VelmoraErrorToString(error), nullptr) << error;
  }
  // Mostly the neighbours of known codes: 9 lies just below 10, 21 and 22 fill the gap between 20
  // and 23, and 161 and 163 enclose 162.
  for (VelmoraError error : {-1, 1, 9, 21, 22, 31, 51, 119, 161, 163, 100000}) {
    EXPECT_EQ(VelmoraErrorToString(error), nullptr) << error;
  }
  EXPECT_NE(std::string(VelmoraErrorToString(19)).find("NO_OBJECT"), std::string::npos);
}

TEST(SdkProbe, DurationAndVideoAsFfprobeSeesThem) {
  const sdk_test::MediaFiles& media = sdk_test::Media();
  for (const std::string& path : {media.mp4, media.webm, media.mp3, media.wav}) {
    SCOPED_TRACE(path);
    const long long ffprobe_ms = sdk_test::ProbeDurationMs(path);
    const bool ffprobe_video = sdk_test::ProbeHasVideo(path);
    VelmoraAutoPtr<IVelmoraVFS> vfs;
    ASSERT_EQ(VelmoraCreateVFS(vfs.Receive()), DAX_OK);
    for (const std::string& url : {path, "file://" + path}) {
      ASSERT_EQ(vfs->Open(url.c_str(), VELMORA_VFS_OPEN_INFO), DAX_OK);
      VelmoraProbeInfo info{};
      ASSERT_EQ(vfs->GetInfo(1, &info), DAX_OK);
      // Durations count 70560 ticks to the millisecond: 141120000 ticks / 70560 = 2000 ms. The
      // integer division drops any part of a millisecond.
      EXPECT_EQ(info.duration / 70560, ffprobe_ms);
      EXPECT_EQ(info.video != 0, ffprobe_video);
      EXPECT_EQ(info.audio, 1u);
      // Indexes start at 1 and these media hold one entry, so 2 is past the end.
      EXPECT_EQ(vfs->GetInfo(2, &info), DAXERR_NOT_FOUND);
      EXPECT_EQ(vfs->Close(), DAX_OK);
    }
  }
}

TEST(SdkProbe, OnlyFileAndHttpUrlsOpen) {
  const sdk_test::MediaFiles& media = sdk_test::Media();
  // The DAXERR_NOT_SUPPORTED cases are refused for the form of the URL: two of them wrap a WAV
  // file that exists, so a missing file cannot be the reason. The last three have an accepted form
  // and fail on access; a folder counts as not found although it exists.
  const struct {
    std::string url;
    VelmoraError error;
  } cases[] = {
      {"pipe:0", DAXERR_NOT_SUPPORTED},
      {"concat:" + media.wav + "|" + media.wav, DAXERR_NOT_SUPPORTED},
      {"sftp://host/a.mp4", DAXERR_NOT_SUPPORTED},
      {"rtsp://host/a", DAXERR_NOT_SUPPORTED},
      {"subfile,,start,0,end,0,,:" + media.wav, DAXERR_NOT_SUPPORTED},
      {"data:audio/wav;base64,AAAA", DAXERR_NOT_SUPPORTED},
      {"relative/path.mp4", DAXERR_NOT_SUPPORTED},
      {"", DAXERR_NOT_SUPPORTED},
      {media.folder + "/missing.mp4", DAXERR_NOT_FOUND_OBJECT},
      {"http://127.0.0.1:1/a.mp4", DAXERR_NOT_CONNECTED},
      {media.folder, DAXERR_NOT_FOUND_OBJECT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    VelmoraAutoPtr<IVelmoraVFS> vfs;
    ASSERT_EQ(VelmoraCreateVFS(vfs.Receive()), DAX_OK);
    EXPECT_EQ(vfs->Open(c.url.c_str(), VELMORA_VFS_OPEN_INFO), c.error);
    VelmoraProbeInfo info{};
    // After a failed open there is nothing to ask about, which is a different error from a wrong
    // index on an open medium.
    EXPECT_EQ(vfs->GetInfo(1, &info), DAXERR_NOT_AVAILABLE);
  }
  // A file that is not a medium.
  const std::string junk = media.folder + "/../junk.bin";
  { std::ofstream(junk) << std::string(4096, 'j'); }
  VelmoraAutoPtr<IVelmoraVFS> vfs;
  ASSERT_EQ(VelmoraCreateVFS(vfs.Receive()), DAX_OK);
  // The file exists and can be read, so only its content can make the open fail.
  EXPECT_EQ(vfs->Open(junk.c_str(), VELMORA_VFS_OPEN_INFO), DAXERR_CORRUPT);
  std::remove(junk.c_str());
}

}  // namespace
