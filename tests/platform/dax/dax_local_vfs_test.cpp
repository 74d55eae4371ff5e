// Local folders through the class factory, and the callback registry.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxMetaNames.h"
#include "IDaxCallbackRegistry.h"
#include "IDaxPool.h"

namespace {

// Gives each test a fresh directory holding the file b.db, the folder empty and the folder sub
// with a file inside. The tests rely on exactly these three top-level entries.
class LocalFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/dax_local_vfs.XXXXXX";
    dir_ = mkdtemp(templ);
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/empty").c_str(), 0755), 0);
    Touch(dir_ + "/b.db");
    Touch(dir_ + "/sub/inner");
  }
  // The quotes keep the path one word for the shell. The whole tree goes, including whatever the
  // test added.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  static void Touch(const std::string& path) { close(open(path.c_str(), O_CREAT | O_WRONLY, 0644)); }

  // Returns the folder, which the caller must release, or null with the reason in err. Without a
  // pool the folder still opens, but it has nowhere to list its entries.
  IDaxVfsFolderExtended* Open(const std::string& path, VelmoraError* err, IDaxPool* pool = nullptr) {
    // Null from the start, so a failed creation that leaves it alone returns null.
    void* out = nullptr;
    DaxClassIO io{};
    io.pool = pool;
    *err = g_class_factory.CreateVfs(&out, path.c_str(), nullptr, 0x2018, IDaxVfsFolderExtended::iid, io, nullptr);
    return static_cast<IDaxVfsFolderExtended*>(out);
  }
  std::string dir_;
};

TEST_F(LocalFolderTest, ListsItsEntriesIntoAMetapool) {
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  VelmoraError err;
  IDaxVfsFolderExtended* folder = Open(dir_ + "/", &err, pool);
  ASSERT_EQ(err, DAX_OK);
  EXPECT_STREQ(folder->GetURL(), dir_.c_str()) << "trailing separators are dropped";
  ASSERT_EQ(folder->CreateMetadata(), DAX_OK);
  uint32_t index = 0, count = 0, total = 0;
  ASSERT_EQ(pool->GetUint32(DAXMETANAME_VFS_INDEX, 0, 0, &index), DAX_OK);
  ASSERT_EQ(pool->GetUint32(DAXMETANAME_VFS_COUNT, 0, 0, &count), DAX_OK);
  ASSERT_EQ(pool->GetUint32(DAXMETANAME_VFS_TOTAL, 0, 0, &total), DAX_OK);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(total, 3u);
  // The entries are expected in name order, although SetUp makes them in another. Type 1 is a file
  // and 2 a folder.
  const struct {
    const char* name;
    uint32_t type;
  } expected[] = {{"b.db", 1}, {"empty", 2}, {"sub", 2}};
  // The counts sit at index 0 and the entries start at 1, so row i is read at i + 1.
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    DaxString name, path;
    uint32_t type = 0;
    ASSERT_EQ(pool->GetString(DAXMETANAME_VFS_NAME, 0, i + 1, &name), DAX_OK);
    ASSERT_EQ(pool->GetUint32(DAXMETANAME_VFS_TYPE, 0, i + 1, &type), DAX_OK);
    ASSERT_EQ(pool->GetString(DAXMETANAME_VFS_PATH, 0, i + 1, &path), DAX_OK);
    EXPECT_STREQ(name.c_str(), expected[i].name);
    EXPECT_EQ(type, expected[i].type);
    EXPECT_EQ(std::string(path.c_str()), dir_ + "/" + expected[i].name);
  }
  folder->Release();
  pool->Release();
}

TEST_F(LocalFolderTest, DeletesCreatesAndRenamesOnlyItsOwnEntries) {
  VelmoraError err;
  IDaxVfsFolderExtended* folder = Open(dir_, &err);
  ASSERT_EQ(err, DAX_OK);
  // The order matters: the second b.db is missing because the first call deleted it. A folder with
  // contents is busy and an empty one goes. Names that are empty or lead out of the folder are
  // refused as arguments.
  const struct {
    const char* name;
    VelmoraError result;
  } deletions[] = {
      {"b.db", DAX_OK},           {"b.db", DAXERR_NOT_FOUND}, {"sub", DAXERR_BUSY}, {"empty", DAX_OK},
      {"../x", DAXERR_INVALID_ARG}, {"..", DAXERR_INVALID_ARG}, {"", DAXERR_INVALID_ARG},
  };
  for (const auto& d : deletions) EXPECT_EQ(folder->DeleteEntry(d.name), d.result) << d.name;
  // The refused deletion of sub must not have removed what lies inside it.
  EXPECT_EQ(access((dir_ + "/sub/inner").c_str(), F_OK), 0);
  EXPECT_EQ(folder->CreateFolder("new"), DAX_OK);
  EXPECT_EQ(folder->CreateFolder("new"), DAXERR_BUSY);
  EXPECT_EQ(folder->RenameEntry("new", "renamed"), DAX_OK);
  struct stat st;
  EXPECT_EQ(stat((dir_ + "/renamed").c_str(), &st), 0);
  EXPECT_EQ(folder->CreateMetadata(), DAXERR_INVALID_ARG) << "created without a metapool";
  folder->Release();

  EXPECT_EQ(Open(dir_ + "/missing", &err), nullptr);
  EXPECT_EQ(err, DAXERR_NOT_FOUND_OBJECT);
  EXPECT_EQ(Open(dir_ + "/sub/inner", &err), nullptr);
  EXPECT_EQ(err, DAXERR_NOT_FOUND_OBJECT) << "a file is no folder";
  void* out = nullptr;
  // The path is an existing folder, but it is asked for through the file interface, so the factory
  // declines it.
  EXPECT_EQ(g_class_factory.CreateVfs(&out, dir_.c_str(), nullptr, 0x18, IDaxVfsFile::iid, DaxClassIO{}, nullptr),
            DAXERR_NOT_MINE);
}

// The registry hands back a plain pointer, so the tests need only this object's address.
struct Provider {
  int calls = 0;
};

TEST(DaxCallbackRegistryTest, RegistrationsLookUpAndUnregisterOnRelease) {
  IDaxCallbackRegistry* registry = nullptr;
  ASSERT_EQ(IDaxCallbackRegistry::Create(&registry), DAX_OK);
  DaxString id, iid;
  ASSERT_EQ(id.assign(DaxCallbackRegistryIds::DaxTrackStorageProvider), DAX_OK);
  ASSERT_EQ(iid.assign("IDaxTrackStorageProviderCallback"), DAX_OK);
  Provider provider, other;
  IDaxUnknown* registration = nullptr;
  ASSERT_EQ(registry->Register(id, iid, &provider, &registration), DAX_OK);
  IDaxUnknown* second = nullptr;
  // An id and interface pair holds one provider at a time, so a second is turned away while the
  // first is registered.
  EXPECT_EQ(registry->Register(id, iid, &other, &second), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(registry->Register(id, DaxString(), &other, &second), DAXERR_INVALID_ARG);
  void* found = nullptr;
  ASSERT_EQ(registry->Lookup("DaxTrackStorageProvider", "IDaxTrackStorageProviderCallback", &found), DAX_OK);
  EXPECT_EQ(found, &provider);
  // The id alone is not enough; the interface name must match too.
  EXPECT_EQ(registry->Lookup("DaxTrackStorageProvider", "IDaxOther", &found), DAXERR_NOT_FOUND);

  // The registration keeps the registry: its release after the registry's
  // last other user still unregisters safely.
  registry->AddRef();
  // Together with the AddRef before it this leaves the count unchanged, so the test's own
  // reference still covers the lookups below.
  registry->Release();
  registration->Release();
  EXPECT_EQ(registry->Lookup("DaxTrackStorageProvider", "IDaxTrackStorageProviderCallback", &found),
            DAXERR_NOT_FOUND);
  // Releasing the registration freed the pair, so another provider can take it.
  ASSERT_EQ(registry->Register(id, iid, &other, &registration), DAX_OK);
  // This time the test's reference goes first, and the registration must keep the registry alive
  // until its own release.
  registry->Release();
  registration->Release();
}

TEST(DaxCallbackRegistryTest, RegisterLookUpAndReleaseOnManyThreads) {
  IDaxCallbackRegistry* registry = nullptr;
  ASSERT_EQ(IDaxCallbackRegistry::Create(&registry), DAX_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([registry, t] {
      DaxString id, iid;
      // Each thread has its own id, id0 to id3, so the threads share the registry but never
      // compete for a pair.
      id.format("id%d", t);
      iid.assign("iid");
      Provider p;
      for (int i = 0; i < 2000; ++i) {
        IDaxUnknown* registration = nullptr;
        ASSERT_EQ(registry->Register(id, iid, &p, &registration), DAX_OK);
        void* found = nullptr;
        ASSERT_EQ(registry->Lookup(id.c_str(), "iid", &found), DAX_OK);
        ASSERT_EQ(found, &p);
        // Must happen in every round: while it is held, the next Register of the same pair would
        // be refused.
        registration->Release();
      }
    });
  }
  // The threads use the registry without a reference of their own, so all must end before it is
  // released.
  for (auto& t : threads) t.join();
  registry->Release();
}

}  // namespace
