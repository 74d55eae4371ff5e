/*
 * Drives the surface control calls against the host-side table that the ilm_host functions fill
 * and reset. Surfaces are created from the host side, then read and moved through the control
 * calls, which need ilm_init first. A new destination rectangle takes effect at the commit, which
 * also writes the scene as JSON to the path in ILM_SCENE_FILE.
 */
#include <gtest/gtest.h>
#include <ilm_control.h>
#include <test/ilm_host.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class IlmTest : public ::testing::Test {
 protected:
  // The table and its counters outlive a single test, so they are reset on both sides of each;
  // otherwise the exact commit counts checked below would include earlier commits.
  void SetUp() override { ilm_hostReset(); }
  void TearDown() override {
    ilm_hostReset();
    unsetenv("ILM_SCENE_FILE");
  }
};

TEST_F(IlmTest, CallsFailBeforeInitAndForUnknownSurfaces) {
  // Creating a surface works before ilm_init. As id 7 exists, the failures that follow come from
  // the missing init and not from an unknown id.
  ASSERT_EQ(ilm_hostCreateSurface(7, 640, 360, 0, 0, 640, 360), ILM_SUCCESS);
  ilmSurfaceProperties properties{};
  EXPECT_EQ(ilm_getPropertiesOfSurface(7, &properties), ILM_FAILED);
  EXPECT_EQ(ilm_surfaceSetDestinationRectangle(7, 1, 2, 3, 4), ILM_FAILED);
  EXPECT_EQ(ilm_commitChanges(), ILM_FAILED);

  ASSERT_EQ(ilm_init(), ILM_SUCCESS);
  EXPECT_EQ(ilm_hostInitCount(), 1u);
  EXPECT_EQ(ilm_getPropertiesOfSurface(8, &properties), ILM_ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(ilm_surfaceSetDestinationRectangle(8, 1, 2, 3, 4), ILM_ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(ilm_getPropertiesOfSurface(7, nullptr), ILM_ERROR_INVALID_ARGUMENTS);
  EXPECT_EQ(ilm_getPropertiesOfSurface(7, &properties), ILM_SUCCESS);
  EXPECT_EQ(properties.sourceWidth, 640u);

  ASSERT_EQ(ilm_destroy(), ILM_SUCCESS);
  EXPECT_EQ(ilm_getPropertiesOfSurface(7, &properties), ILM_FAILED);
}

TEST_F(IlmTest, DestinationIsPendingUntilCommitAndTheSceneIsWritten) {
  char scene_path[] = "/tmp/ilm_scene_XXXXXX";
  // mkstemp replaces the X characters in place and opens the new file; just the name is needed, so
  // the descriptor is closed.
  int fd = mkstemp(scene_path);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("ILM_SCENE_FILE", scene_path, 1);

  ASSERT_EQ(ilm_init(), ILM_SUCCESS);
  ASSERT_EQ(ilm_hostCreateSurface(3, 1920, 720, 100, 50, 800, 480), ILM_SUCCESS);
  ASSERT_EQ(ilm_hostCreateSurface(102, 1280, 720, 0, 0, 1280, 720), ILM_SUCCESS);
  ASSERT_EQ(ilm_surfaceSetDestinationRectangle(102, 110, -30, 640, 360), ILM_SUCCESS);

  ilmSurfaceProperties properties{};
  ASSERT_EQ(ilm_getPropertiesOfSurface(102, &properties), ILM_SUCCESS);
  // Still the x given at creation; 110 shows up only after the commit.
  EXPECT_EQ(properties.destX, 0);
  ASSERT_EQ(ilm_commitChanges(), ILM_SUCCESS);
  ASSERT_EQ(ilm_getPropertiesOfSurface(102, &properties), ILM_SUCCESS);
  // The on-screen rectangle is read as four 32-bit values from byte 32.
  const int32_t* raw = reinterpret_cast<const int32_t*>(reinterpret_cast<const char*>(&properties) + 32);
  EXPECT_EQ(raw[0], 110);
  EXPECT_EQ(raw[1], -30);
  EXPECT_EQ(raw[2], 640);
  EXPECT_EQ(raw[3], 360);

  std::ifstream file(scene_path);
  std::stringstream text;
  text << file.rdbuf();
  // The comparison is exact, so surface order, key order and the final newline all count.
  EXPECT_EQ(text.str(),
            "{\"surfaces\":[{\"id\":3,\"source\":{\"width\":1920,\"height\":720},"
            "\"destination\":{\"x\":100,\"y\":50,\"width\":800,\"height\":480}},"
            "{\"id\":102,\"source\":{\"width\":1280,\"height\":720},"
            "\"destination\":{\"x\":110,\"y\":-30,\"width\":640,\"height\":360}}]}\n");
  EXPECT_EQ(ilm_hostCommitCount(), 1u);

  EXPECT_EQ(ilm_hostRemoveSurface(102), ILM_SUCCESS);
  EXPECT_EQ(ilm_hostRemoveSurface(102), ILM_ERROR_RESOURCE_NOT_FOUND);
  EXPECT_FALSE(ilm_hostHasSurface(102));
  unlink(scene_path);
}

// Producers and the controller work on the table from several threads.
TEST_F(IlmTest, SurfaceTableIsThreadSafe) {
  ASSERT_EQ(ilm_init(), ILM_SUCCESS);
  std::vector<std::thread> threads;
  for (t_ilm_uint t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // The ids of different threads never meet: thread 3 in round 27 uses 3007. What they share
        // is the table itself.
        t_ilm_uint id = t * 1000 + static_cast<t_ilm_uint>(i % 10);
        ilm_hostCreateSurface(id, 10, 10, 0, 0, 10, 10);
        ilm_surfaceSetDestinationRectangle(id, i, i, 5, 5);
        ilm_commitChanges();
        ilmSurfaceProperties properties;
        ilm_getPropertiesOfSurface(id, &properties);
        // Removing in every third round makes the table shrink and grow under the other threads;
        // id 0, removed in round 0, is created again in round 10.
        if (i % 3 == 0) ilm_hostRemoveSurface(id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 threads with 200 commits each make 800, so a lost increment would show.
  EXPECT_EQ(ilm_hostCommitCount(), 800u);
}

}  // namespace
