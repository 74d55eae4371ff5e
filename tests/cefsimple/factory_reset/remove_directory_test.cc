// Emptying the web engine's user storage: what goes, what stays, and that no
// symbolic link leads the removal out of the storage.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "hox/service/browser/factoryreset_listener.h"

namespace {

// Runs hox::RemoveDirectory on real directory trees and checks what is left on disk afterwards.
// The fixture makes a fresh root under /tmp for a test and deletes it at the end; a test fills
// storage_, puts link targets in outside_, and calls the function with depth 0, -1 or 1. Presence
// is checked with lstat, which does not follow links, so a dangling link still counts as present;
// with stat it would look removed when it was not.
bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// The stream's destructor flushes and closes the file on return, so the text is on disk before a
// test starts removing.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
}

// A file that cannot be opened reads as an empty string, so comparing the result with the written
// text also fails when the file has been deleted.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A fresh scratch directory with a "storage" and an "outside" below it.
class RemoveDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/remove_directory_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    storage_ = root_ + "/storage";
    outside_ = root_ + "/outside";
    ASSERT_EQ(mkdir(storage_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0700), 0);
  }
  void TearDown() override {
    // rm needs write permission on a directory to delete its entries. When a test has already
    // removed storage_, this call fails and its result is ignored.
    chmod(storage_.c_str(), 0700);
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  std::string root_;
  std::string storage_;
  std::string outside_;
};

TEST_F(RemoveDirectoryTest, DepthZeroEmptiesTheTreeAndKeepsTheDirectory) {
  ASSERT_EQ(mkdir((storage_ + "/Local Storage").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((storage_ + "/Local Storage/leveldb").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((storage_ + "/empty").c_str(), 0700), 0);
  WriteFile(storage_ + "/Cookies", "c");
  WriteFile(storage_ + "/Local Storage/leveldb/000003.log", "x");
  // A FIFO is neither a regular file nor a directory. It has to be unlinked without being opened,
  // since a blocking open for reading would wait for a writer.
  ASSERT_EQ(mkfifo((storage_ + "/pipe").c_str(), 0600), 0);

  EXPECT_EQ(hox::RemoveDirectory(storage_, 0), 0);

  EXPECT_TRUE(Exists(storage_));
  // A directory can be removed once it is empty, so the absence of "/Local Storage" also proves
  // that leveldb and its log file are gone.
  for (const char* gone : {"/Cookies", "/Local Storage", "/empty", "/pipe"}) {
    EXPECT_FALSE(Exists(storage_ + gone)) << gone;
  }
}

TEST_F(RemoveDirectoryTest, LinksAreRemovedAsLinksAndTheirTargetsStay) {
  ASSERT_EQ(mkdir((outside_ + "/profile").c_str(), 0700), 0);
  WriteFile(outside_ + "/profile/keep.txt", "keep");
  WriteFile(outside_ + "/file.txt", "file");
  ASSERT_EQ(mkdir((storage_ + "/sub").c_str(), 0700), 0);
  // A link to a directory outside, one to a file outside, one deeper down,
  // and one that points nowhere.
  ASSERT_EQ(symlink((outside_ + "/profile").c_str(), (storage_ + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((outside_ + "/file.txt").c_str(), (storage_ + "/filelink").c_str()), 0);
  // This link leads to the parent of the other targets: a removal that followed it would take both
  // profile and file.txt.
  ASSERT_EQ(symlink(outside_.c_str(), (storage_ + "/sub/up").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (storage_ + "/dangling").c_str()), 0);

  EXPECT_EQ(hox::RemoveDirectory(storage_, 0), 0);

  for (const char* gone : {"/dirlink", "/filelink", "/sub", "/dangling"}) {
    EXPECT_FALSE(Exists(storage_ + gone)) << gone;
  }
  EXPECT_EQ(ReadFile(outside_ + "/profile/keep.txt"), "keep");
  EXPECT_EQ(ReadFile(outside_ + "/file.txt"), "file");
  EXPECT_TRUE(Exists(outside_ + "/profile"));
}

// Links found inside the storage are not followed, but the path handed in is: the content behind
// it goes, while the link and the directory it points to stay.
TEST_F(RemoveDirectoryTest, TheStoragePathItselfMayBeALink) {
  WriteFile(storage_ + "/Cookies", "c");
  const std::string link = root_ + "/storage_link";
  ASSERT_EQ(symlink(storage_.c_str(), link.c_str()), 0);

  EXPECT_EQ(hox::RemoveDirectory(link, 0), 0);

  EXPECT_FALSE(Exists(storage_ + "/Cookies"));
  EXPECT_TRUE(Exists(storage_));
  EXPECT_TRUE(Exists(link));
}

// With -1 the starting directory is removed along with its content, whereas 0 keeps it.
TEST_F(RemoveDirectoryTest, NegativeDepthRemovesTheDirectoryToo) {
  ASSERT_EQ(mkdir((storage_ + "/sub").c_str(), 0700), 0);
  WriteFile(storage_ + "/sub/f", "f");

  EXPECT_EQ(hox::RemoveDirectory(storage_, -1), 0);

  EXPECT_FALSE(Exists(storage_));
}

// Depth 1 spares the direct entries of storage_, so "top" and "sub" stay, and removal starts one
// level further down, where "sub/below" goes.
TEST_F(RemoveDirectoryTest, PositiveDepthOnlyDescends) {
  ASSERT_EQ(mkdir((storage_ + "/sub").c_str(), 0700), 0);
  WriteFile(storage_ + "/top", "t");
  WriteFile(storage_ + "/sub/below", "b");

  EXPECT_EQ(hox::RemoveDirectory(storage_, 1), 0);

  EXPECT_TRUE(Exists(storage_ + "/top"));
  EXPECT_TRUE(Exists(storage_ + "/sub"));
  EXPECT_FALSE(Exists(storage_ + "/sub/below"));
}

TEST_F(RemoveDirectoryTest, FailuresAreReported) {
  EXPECT_NE(hox::RemoveDirectory(root_ + "/no_such_directory", 0), 0);
  WriteFile(root_ + "/plain_file", "x");
  // A path that exists but is no directory is an error too, and the file must survive the attempt.
  EXPECT_NE(hox::RemoveDirectory(root_ + "/plain_file", 0), 0);
  EXPECT_TRUE(Exists(root_ + "/plain_file"));

  // An entry that cannot be removed fails the whole; the others still go.
  // (root may remove anything, so the test makes its point only as a user.)
  if (geteuid() != 0) {
    // Mode 0500 lets the directory be listed and entered but not changed, so "f" cannot be
    // unlinked and "locked" never becomes empty.
    ASSERT_EQ(mkdir((storage_ + "/locked").c_str(), 0700), 0);
    WriteFile(storage_ + "/locked/f", "f");
    WriteFile(storage_ + "/other", "o");
    ASSERT_EQ(chmod((storage_ + "/locked").c_str(), 0500), 0);
    EXPECT_NE(hox::RemoveDirectory(storage_, 0), 0);
    EXPECT_FALSE(Exists(storage_ + "/other"));
    // TearDown restores the mode of storage_ alone, so without this line its rm could not delete
    // "locked/f".
    chmod((storage_ + "/locked").c_str(), 0700);
  }
}

}  // namespace
