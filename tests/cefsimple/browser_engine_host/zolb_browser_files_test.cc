// ZolbBrowser: downloads through the /tmp download links, and the file
// utilities on real files. Needs a /tmp of its own (run through
// tools/testing/in_namespace.sh): the download links have fixed names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine_host_fixture.h"
#include "test_http_server.h"
#include "zolb_browser_ext.h"

namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, because the iterators meet the end at once. A caller
// that must tell "missing" from "empty" has to check existence separately.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is closed when the function returns, so the content is flushed to the file before the
// caller goes on. Existing content is replaced.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// lstat looks at the link itself and not at its target. A dangling link therefore still counts,
// which matters here because the download targets do not exist when their links are made.
bool IsLink(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Gives each test an empty directory below /tmp and a server that offers payload_ at /file.bin.
// The download link lies outside that directory under a fixed name, so TearDown() removes it
// separately.
class ZolbBrowserFilesTest : public EngineHostTest {
 protected:
  void SetUp() override {
    EngineHostTest::SetUp();
    // The program runs with a private /tmp; refuse to touch a shared one.
    ASSERT_TRUE(getenv("HEADUNIT_BUILD_DIR")) << "run through tools/testing/in_namespace.sh";
    // The first test works in /tmp/files-0, the next in /tmp/files-1. Removing the directory first
    // clears what an earlier run may have left under the same number.
    work_ = fs::path("/tmp") / ("files-" + std::to_string(counter_++));
    fs::remove_all(work_);
    fs::create_directories(work_);
    server_.Serve("/file.bin", {200, "application/octet-stream", payload_, {}});
  }
  void TearDown() override {
    EngineHostTest::TearDown();
    fs::remove_all(work_);
    // A link that a test leaves behind, as LinkOfAnotherUserIsNotFollowed does, would make the
    // next symlink() on the fixed name fail. When the link is already gone, unlink just fails and
    // the result is ignored.
    unlink(zolb::DownloadLinkPath(3).c_str());
  }

  // Static because GoogleTest creates a new fixture object for each test; an ordinary member would
  // start at 0 every time.
  static int counter_;
  fs::path work_;
  // 5003 bytes in all. The different ending makes a file that was cut short or only filled with
  // 'x' fail the comparison.
  const std::string payload_ = std::string(5000, 'x') + "end";
  TestHttpServer server_;
};

int ZolbBrowserFilesTest::counter_ = 0;

// The link acts as a message to the browser: it names the place where the file shall go. The
// target does not exist yet, so the link dangles until the download creates the file.
TEST_F(ZolbBrowserFilesTest, DownloadGoesWhereTheLinkPointsAndTheLinkGoes) {
  const std::string link = zolb::DownloadLinkPath(3);
  ASSERT_EQ(link, "/tmp/wedowntemp_3");
  const std::string target = (work_ / "file.bin").string();
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  cef_engine_script::RaiseDownload(browser->GetBrowser(), server_.Url("/file.bin"),
                                   cef_engine_script::DownloadEnd::kComplete);
  EXPECT_EQ(ReadFile(target), payload_);
  EXPECT_FALSE(IsLink(link)) << "the link is removed when the download ends";
  EXPECT_TRUE(logs()->TraceContains("OnDownloadUpdated : path = " + target));
}

// A cancelled download must clean up on both sides: the link is gone and no partial file is left
// at the target.
TEST_F(ZolbBrowserFilesTest, CancelledDownloadRemovesTheLinkToo) {
  const std::string link = zolb::DownloadLinkPath(3);
  const std::string target = (work_ / "cancelled.bin").string();
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  cef_engine_script::RaiseDownload(browser->GetBrowser(), server_.Url("/file.bin"),
                                   cef_engine_script::DownloadEnd::kCancel);
  EXPECT_FALSE(IsLink(link));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(ZolbBrowserFilesTest, WithoutLinkTheEngineChoosesThePlace) {
  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  cef_engine_script::RaiseDownload(browser->GetBrowser(), server_.Url("/file.bin"),
                                   cef_engine_script::DownloadEnd::kComplete);
  EXPECT_EQ(ReadFile((fs::temp_directory_path() / "file.bin").string()), payload_);
  // This file lies outside work_, so TearDown() would not remove it.
  fs::remove(fs::temp_directory_path() / "file.bin");
}

TEST_F(ZolbBrowserFilesTest, LinkOfAnotherUserIsNotFollowed) {
  const std::string link = zolb::DownloadLinkPath(3);
  const std::string target = (work_ / "planted.bin").string();
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // lchown changes the owner of the link itself; chown would follow it to a target that does not
  // exist. The owner is what the refusal is based on, as the log line checked below shows.
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0) << "needs root, as the namespace runner does";

  CefRefPtr<ZolbBrowser> browser = StartBrowser("about:blank");
  cef_engine_script::RaiseDownload(browser->GetBrowser(), server_.Url("/file.bin"),
                                   cef_engine_script::DownloadEnd::kComplete);
  EXPECT_FALSE(fs::exists(target)) << "nothing is written where a foreign link points";
  EXPECT_TRUE(IsLink(link)) << "the download never started, so the link stays";
  EXPECT_TRUE(logs()->LogContains("download refused: link /tmp/wedowntemp_3 belongs to uid 65534"));
}

// The owner decides the status: a link of the running user or of root is followed, one of uid 4242
// is foreign. A plain file and an absent path both count as a missing link. The /data targets need
// not exist, since only the text of the link is read.
TEST_F(ZolbBrowserFilesTest, ReadDownloadLinkCases) {
  const std::string own = (work_ / "own").string();
  const std::string root_owned = (work_ / "root").string();
  const std::string foreign = (work_ / "foreign").string();
  const std::string plain = (work_ / "plain").string();
  ASSERT_EQ(symlink("/data/file.bin", own.c_str()), 0);
  ASSERT_EQ(symlink("/data/root.bin", root_owned.c_str()), 0);
  ASSERT_EQ(lchown(root_owned.c_str(), 0, 0), 0);
  ASSERT_EQ(symlink("/data/foreign.bin", foreign.c_str()), 0);
  ASSERT_EQ(lchown(foreign.c_str(), 4242, 4242), 0);
  WriteFile(plain, "not a link");
  // Longer than the reader returns: of the 1500 characters the first 1023 come back, and the
  // status is still kFollowed. A caller cannot see from the status that the target was cut.
  const std::string long_target(1500, 'a');
  const std::string long_link = (work_ / "long").string();
  ASSERT_EQ(symlink(long_target.c_str(), long_link.c_str()), 0);

  struct Case {
    std::string path;
    zolb::DownloadLinkStatus status;
    std::string target;
  };
  const Case cases[] = {
      {own, zolb::DownloadLinkStatus::kFollowed, "/data/file.bin"},
      {root_owned, zolb::DownloadLinkStatus::kFollowed, "/data/root.bin"},
      {foreign, zolb::DownloadLinkStatus::kForeign, ""},
      {plain, zolb::DownloadLinkStatus::kMissing, ""},
      {(work_ / "absent").string(), zolb::DownloadLinkStatus::kMissing, ""},
      {long_link, zolb::DownloadLinkStatus::kFollowed, std::string(1023, 'a')},
  };
  for (const Case& c : cases) {
    // The old value shows that the output is overwritten in every case, and emptied when the link
    // is foreign or missing.
    std::string target = "stale";
    EXPECT_EQ(zolb::ReadDownloadLink(c.path, &target, nullptr), c.status) << c.path;
    EXPECT_EQ(target, c.target) << c.path;
  }
}

TEST_F(ZolbBrowserFilesTest, FileCopyOfRealFiles) {
  CefRefPtr<ZolbBrowser> browser = new ZolbBrowser("/browser/instances/7");
  std::string content(70000, '\0');
  // The values wrap at 256, so index 37 gives 259 and is stored as 3. The pattern includes zero
  // and newline bytes, which would expose a copy that treats the data as text.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const std::string source = (work_ / "source.bin").string();
  WriteFile(source, content);
  const std::string empty = (work_ / "empty.bin").string();
  WriteFile(empty, "");

  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    bool result;
  };
  // The directory "no-dir" is never created, so the last copy fails at its destination although
  // its source is readable.
  const Case cases[] = {
      {"70000 bytes (three chunks)", source, (work_ / "copy.bin").string(), true},
      {"empty file", empty, (work_ / "copy-empty.bin").string(), true},
      {"missing source", (work_ / "absent").string(), (work_ / "never.bin").string(), false},
      {"unwritable destination", source, (work_ / "no-dir" / "copy.bin").string(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(browser->FileCopy(c.source, c.destination), c.result) << c.name;
    // Contents are compared only for copies that should succeed; ReadFile() gives an empty string
    // for a missing file, so comparing after a failure would prove nothing.
    if (c.result) {
      EXPECT_EQ(ReadFile(c.destination), ReadFile(c.source)) << c.name;
    }
  }
  EXPECT_TRUE(logs()->LogContains("FileCopy, Fail to open source file-> " +
                                  (work_ / "absent").string()));
}

TEST_F(ZolbBrowserFilesTest, FileExistForFilesDirectoriesAndMissingPaths) {
  CefRefPtr<ZolbBrowser> browser = new ZolbBrowser("/browser/instances/7");
  WriteFile((work_ / "f").string(), "x");
  EXPECT_TRUE(browser->FileExist((work_ / "f").string()));
  // A directory counts as existing too, not just a regular file.
  EXPECT_TRUE(browser->FileExist(work_.string()));
  EXPECT_FALSE(browser->FileExist((work_ / "missing").string()));
}

// The tree holds one link to a file and one to a directory, both leading out to "outside". A
// removal that followed them would delete the kept files, so their contents are read again
// afterwards.
TEST_F(ZolbBrowserFilesTest, RemoveDirectoryRemovesLinksAsLinks) {
  CefRefPtr<ZolbBrowser> browser = new ZolbBrowser("/browser/instances/7");
  const fs::path outside = work_ / "outside";
  fs::create_directories(outside / "kept-dir");
  WriteFile((outside / "kept.txt").string(), "keep me");
  WriteFile((outside / "kept-dir" / "inner.txt").string(), "keep me too");

  const fs::path tree = work_ / "tree";
  fs::create_directories(tree / "a" / "b");
  fs::create_directories(tree / "empty");
  WriteFile((tree / "top.txt").string(), "1");
  WriteFile((tree / "a" / "b" / "deep.txt").string(), "2");
  fs::create_symlink(outside / "kept.txt", tree / "a" / "file-link");
  fs::create_directory_symlink(outside / "kept-dir", tree / "dir-link");

  EXPECT_EQ(browser->RemoveDirectory(tree.string()), 0);
  // symlink_status does not follow links, so the check covers the entry at this path itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(ReadFile((outside / "kept.txt").string()), "keep me");
  EXPECT_EQ(ReadFile((outside / "kept-dir" / "inner.txt").string()), "keep me too");

  // A missing directory is an error with -1 and a log line, while an empty one is removed normally
  // and gives 0.
  EXPECT_EQ(browser->RemoveDirectory((work_ / "missing").string()), -1);
  EXPECT_TRUE(logs()->LogContains("Failed to delete directory"));
  fs::create_directories(work_ / "empty-one");
  EXPECT_EQ(browser->RemoveDirectory((work_ / "empty-one").string()), 0);
  EXPECT_FALSE(fs::exists(work_ / "empty-one"));
}

}  // namespace
