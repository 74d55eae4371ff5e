// The log switch by the flag file "/tmp/zolb-conf/.velmora_log_enabled":
// runs in private namespaces with a /tmp of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test/VelmoraSDKTest.h"
#include "velmora_wrapper.h"

namespace peer {
namespace media {
namespace {

TEST(WrapperLogFlagFile, SwitchesTheSdkLog) {
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 1);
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
    unlink(VelmoraWrapper::kLogConfigPath);
    if (c.content != nullptr) {
      FILE* flag = std::fopen(VelmoraWrapper::kLogConfigPath, "w");
      ASSERT_NE(flag, nullptr);
      std::fputs(c.content, flag);
      std::fclose(flag);
    }
    VelmoraWrapper wrapper("", false);
    velmora_test::LogSettings settings = velmora_test::CurrentLogSettings();
    if (c.kind == 0) {
      EXPECT_FALSE(settings.output_set);
      EXPECT_EQ(settings.filter, 7u);
      continue;
    }
    EXPECT_EQ(settings.kind, c.kind);
    EXPECT_EQ(settings.file, c.file);
  }
}

}  // namespace
}  // namespace media
}  // namespace peer
