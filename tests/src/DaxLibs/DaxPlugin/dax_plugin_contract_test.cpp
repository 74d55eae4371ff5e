// The plug-in contract seen from the engine: the test plug-in is built with
// dax_add_plugin() and loaded with dlopen by the engine's host.

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaxAtomic.h"
#include "DaxClassFactory.h"
#include "DaxInterfaces.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxModuleInfo.h"
#include "DaxPluginHost.h"
#include "IDaxPool.h"

namespace {

using ::testing::MatchesRegex;

// Log lines seen by the capture hook. The mutex is needed because factories are also called from
// several threads at once, and each may log.
struct Captured {
  std::mutex mutex;
  std::vector<std::string> lines;
};

Captured& captured() {
  static Captured c;
  return c;
}

// The hook keeps only the text of the line; the tests search it with LinesWith.
void Capture(void*, int32_t, const char*, const char* line) {
  std::lock_guard<std::mutex> lock(captured().mutex);
  captured().lines.push_back(line);
}

// Binary mode keeps the bytes as they are, so the result can be compared exactly with expanded
// data. A file that cannot be opened gives an empty string.
std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PluginContractTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite: both plug-ins stay loaded and the device class stays registered
  // for the tests that follow, which share s_module.
  static void SetUpTestSuite() {
    ASSERT_EQ(DaxPluginHost::Load(DAX_TEST_PLUGIN_PATH, &s_module), DAX_OK);
    ASSERT_NE(s_module, nullptr);
    ASSERT_EQ(DaxPluginHost::Load(DAX_TEST_FILE_PLUGIN_PATH, nullptr), DAX_OK);
    // The test plug-in's device class, as a real plug-in's is in the
    // engine's table.
    ASSERT_EQ(g_class_factory.Devices().RegisterClass("DaxTestDevice", "DaxCreateVfsTestDevice"), DAX_OK);
  }

  void SetUp() override {
    // If the suite's set-up failed, this fails each test here instead of letting it use a null
    // module.
    ASSERT_NE(s_module, nullptr);
    // The tests count objects by their ctor() and dtor() log lines, so the plug-ins must log at
    // debug level. The engine is held at fatal to keep its own lines out of the capture.
    DaxLogEx::SetThreshold("Velmora/test", DaxLogEx::LEVEL_DEBUG);
    DaxLogEx::SetThreshold("Velmora/engine", DaxLogEx::LEVEL_FATAL);
    DaxLogEx::SetCaptureHook(Capture, nullptr);
    std::lock_guard<std::mutex> lock(captured().mutex);
    // Cleared after the hook is in place, so each test starts from an empty capture.
    captured().lines.clear();
  }

  void TearDown() override { DaxLogEx::SetCaptureHook(nullptr, nullptr); }

  // Lines of the test plug-in that contain text.
  static std::vector<std::string> LinesWith(const std::string& text) {
    // The matches are copied under the lock, so the caller can use the result while other threads
    // go on logging.
    std::lock_guard<std::mutex> lock(captured().mutex);
    std::vector<std::string> found;
    for (const auto& l : captured().lines)
      if (l.find(text) != std::string::npos) found.push_back(l);
    return found;
  }

  static VelmoraError CallVfsFactory(void** out, DaxClassAttributes& attributes) {
    // Calls the plug-in's export directly, without the engine's choice of factories. A missing
    // export gives -1, so the test fails on the code rather than on a null call.
    DaxFactoryFn factory = s_module->FindFactory("DaxCreateVfsTest");
    return factory ? factory(out, attributes) : -1;
  }

  static DaxClassAttributes VfsRequest(const char* url) {
    // Value initialisation leaves flags at 0 and source null, the plain request that the test
    // factory accepts for a daxtest URL. Tests change single fields from there.
    DaxClassAttributes a{};
    a.url = url;
    a.iid = IDaxVfs::iid;
    return a;
  }

  static const DaxPluginModule* s_module;
};

const DaxPluginModule* PluginContractTest::s_module = nullptr;

TEST_F(PluginContractTest, ModuleTableReadsBackInOrder) {
  const char* const kKeys[] = {"Name",     "Version", "Build",           "Platform", "FriendlyName",
                               "Hash",     "ShortHash", "Branch",        "Repository", "CommitsOnBranch",
                               "Date",     "Customer", "Project",        "Project Number", "BuildInfo"};
  // The table ends at the first null key; the host hands it out without a count.
  const DaxModuleInfoEntry* table = s_module->ModuleInfo();
  size_t i = 0;
  for (; table[i].key; ++i) {
    // Stops a table that is too long, or has lost its end mark, before kKeys is read past its last
    // entry.
    ASSERT_LT(i, sizeof kKeys / sizeof kKeys[0]);
    EXPECT_STREQ(table[i].key, kKeys[i]);
    EXPECT_NE(table[i].value, nullptr) << table[i].key;
  }
  EXPECT_EQ(i, 15u);
  EXPECT_EQ(table[i].value, nullptr);

  // ModuleValue gives an untyped pointer. This cast fits the text entries only; BuildInfo holds a
  // binary header and is read in its own test.
  auto text = [&](const char* key) { return std::string(static_cast<const char*>(s_module->ModuleValue(key))); };
  EXPECT_EQ(text("Name"), "DaxTestPlugin");
  EXPECT_EQ(text("Version"), "2020.7.0");
  EXPECT_EQ(text("Build"), "0");
  EXPECT_EQ(text("Platform"), "gcc_linux_wayland_aarch64_QVN_orva3_cloud");
  EXPECT_EQ(text("Customer"), "Quorvane");
  EXPECT_EQ(text("Project"), "ORVA3 Darnholt");
  EXPECT_THAT(text("Hash"), MatchesRegex("[0-9a-f]{40}"));
  EXPECT_EQ(text("ShortHash"), text("Hash").substr(0, 8));
  EXPECT_THAT(text("Date"), MatchesRegex("[A-Z][a-z]{2} [1-9][0-9]? [0-9]{4}"));
  // The pattern ends with the module's own short hash, so the two entries must come from the same
  // build data.
  EXPECT_THAT(text("FriendlyName"), MatchesRegex("[0-9]{4}\\.w[0-9]{2}\\.[0-9]{3}\\.p[0-9]{6}\\." + text("ShortHash")));
  EXPECT_THAT(text("CommitsOnBranch"), MatchesRegex("[0-9]+"));
  EXPECT_THAT(text("Project Number"), MatchesRegex("[0-9]+"));

  // The export hands out the same table every time.
  void* handle = dlopen(DAX_TEST_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD opens nothing new: a null handle would mean that the host no longer has the
  // plug-in loaded.
  ASSERT_NE(handle, nullptr);
  auto info = reinterpret_cast<DaxModuleInfoFn>(dlsym(handle, "DaxModuleInfo"));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info(), table);
  EXPECT_EQ(info(), info());
  // Gives back only the reference taken by the dlopen above; the host's own keeps the plug-in
  // loaded for the other tests.
  dlclose(handle);
}

TEST_F(PluginContractTest, BuildInfoExpandsWithBzip2ToTheSwitchList) {
  const auto* header = static_cast<const DaxBuildInfoHeader*>(s_module->ModuleValue("BuildInfo"));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->version, 1u);
  // Makes sure that the four signature bytes read below belong to the stream.
  ASSERT_GT(header->length, 4u);
  // The compressed stream starts directly behind the header, and length counts the stream alone.
  const char* stream = reinterpret_cast<const char*>(header + 1);
  EXPECT_EQ(std::string(stream, 4), "BZh9");

  // mkstemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/dax_buildinfo_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, stream, header->length), static_cast<ssize_t>(header->length));
  close(fd);
  // Expanding with the bzip2 tool proves that the stream is readable outside the engine. The tool
  // must be installed where the test runs.
  std::string command = std::string("bzip2 -dc ") + path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string expanded;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) expanded.append(buffer, n);
  // pclose waits for the tool and returns its exit status, so damaged data fails here even if some
  // text came out. The file may be removed only after that, since the tool opens it by name.
  EXPECT_EQ(pclose(pipe), 0);
  unlink(path);

  std::string expected = ReadFile(DAX_FEATURE_SWITCHES_PATH);
  EXPECT_EQ(expanded, expected);
  // rfind with position 0 matches only at the start, so a result of 0 means "begins with". The
  // other tests use the same idiom on log lines and URLs.
  EXPECT_EQ(expanded.rfind("ENABLE_OPENMAX\nENABLE_IVI_SHELL\n", 0), 0u);
  // The last 20 characters are the 19 of the switch name and its line end, so nothing may follow
  // the final newline.
  EXPECT_EQ(expanded.substr(expanded.size() - 20), "ENABLE_LINUX_SYSLOG\n");
}

TEST_F(PluginContractTest, FactoriesAreFoundInTheExports) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < s_module->FactoryCount(); ++i) names.push_back(s_module->FactoryName(i));
  // The order in which exports are listed is not part of the contract, so only the set of names is
  // compared.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("DaxCreateVfsTest", "DaxCreateVfsTestFolder",
                                                     "DaxCreateVfsTestDevice"));
}

TEST_F(PluginContractTest, ForeignRequestsAreDeclinedBeforeAnythingIsAllocated) {
  // Any non-null object would do as a source here; a pool is simply easy to create.
  IDaxPool* source = nullptr;
  ASSERT_EQ(DaxCreatePool(&source), DAX_OK);
  struct Case {
    const char* name;
    const char* url;
    const char* iid;
    uint32_t flags;
    bool with_source;
  };
  // Each case departs in one respect from a request that the factory would take, so a decline can
  // be traced to that one respect.
  const Case kCases[] = {
      {"other scheme", "iap://device", IDaxVfs::iid, 0, false},
      {"scheme differs in case", "DAXTEST://device", IDaxVfs::iid, 0, false},
      {"no scheme", "device", IDaxVfs::iid, 0, false},
      {"no URL", nullptr, IDaxVfs::iid, 0, false},
      {"flag 0x200", "daxtest://device", IDaxVfs::iid, 0x200, false},
      {"source present", "daxtest://device", IDaxVfs::iid, 0, true},
      {"other interface", "daxtest://device", IDaxVfsFolder::iid, 0, false},
      {"no interface", "daxtest://device", nullptr, 0, false},
      {"local interface name", "daxtest://device", "IDaxVfsIAPDevice", 0, false},
  };
  for (const Case& c : kCases) {
    DaxClassAttributes a{};
    a.url = c.url;
    a.iid = c.iid;
    a.flags = c.flags;
    a.source = c.with_source ? source : nullptr;
    // A marker that no factory would store. Starting from null would hide a factory that writes
    // null into out although it declines.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CallVfsFactory(&out, a), DAXERR_NOT_MINE) << c.name;
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1)) << c.name;
    // The same request through the engine reaches every VFS factory of both
    // plug-ins, but never the device factory, which would take it.
    EXPECT_EQ(g_class_factory.CreateVfs(&out, c.url, a.source, c.flags, c.iid, DaxClassIO{}, nullptr),
              DAXERR_NOT_MINE)
        << c.name;
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1)) << c.name;
  }
  for (const char* url : {"iap://device", "http://host/a.mp3", "mtp://usb-1-2"}) {
    void* out = nullptr;
    EXPECT_EQ(g_class_factory.CreateVfs(&out, url, nullptr, 0, IDaxVfs::iid, DaxClassIO{}, nullptr),
              DAXERR_NOT_MINE)
        << url;
  }
  // Constructors log a line, so an empty result covers the direct calls and those through the
  // engine alike.
  EXPECT_TRUE(LinesWith("ctor()").empty()) << "a declined request constructed an object";
  EXPECT_TRUE(LinesWith("opening").empty()) << "a device factory was offered a VFS request";
  source->Release();
}

TEST_F(PluginContractTest, NullOutputCreatesGets11AndDestroysTheObject) {
  DaxClassAttributes a = VfsRequest("daxtest://device");
  // With no place for the result the factory still builds the object, asks it for the interface,
  // gets the refusal and must then destroy it. The log lines below show these steps.
  EXPECT_EQ(CallVfsFactory(nullptr, a), DAXERR_INVALID_ARG);
  auto ctors = LinesWith("->ctor()");
  auto dtors = LinesWith("->dtor()");
  // The counts are asserted before the first elements are used, since an empty vector has none.
  ASSERT_EQ(ctors.size(), 1u);
  ASSERT_EQ(dtors.size(), 1u);
  // "[0x<address>]->ctor()": the destroyed object must be the created one.
  const size_t open = ctors[0].find("[0x");
  const size_t close = ctors[0].find("]->ctor", open);
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << ctors[0];
  // Skips the three characters of "[0x" and stops before the bracket. For "[0x7f10]->ctor()" open
  // is 0 and close is 7, so 7 - 0 - 3 = 4 characters, "7f10", are taken.
  const std::string address = ctors[0].substr(open + 3, close - open - 3);
  EXPECT_THAT(address, MatchesRegex("[0-9a-f]+"));
  EXPECT_NE(dtors[0].find("[0x" + address + "]->dtor()"), std::string::npos) << "another object was destroyed";
  EXPECT_EQ(LinesWith("QueryInterface").size(), 1u);
  EXPECT_NE(LinesWith("QueryInterface")[0].find("returned 11"), std::string::npos);
}

TEST_F(PluginContractTest, CreateFailureIsLoggedReturnedAndDestroysTheObject) {
  // The fail parameter makes Create() return that number. 17 must come back unchanged, both from
  // the factory and in the log line.
  DaxClassAttributes a = VfsRequest("daxtest://device?fail=17");
  void* out = nullptr;
  EXPECT_EQ(CallVfsFactory(&out, a), 17);
  // The object is already destroyed at this point, so the caller must not be handed a pointer to
  // it.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(LinesWith("->dtor()").size(), 1u);
  auto errors = LinesWith("DaxCreateVfsTest: pvfs[0x");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("]->Create() returned 17"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[0].rfind("[Velmora/test/plugin] error ", 0), 0u) << errors[0];
}

TEST_F(PluginContractTest, CreatedObjectIsHeldOnlyByTheCaller) {
  DaxClassAttributes a = VfsRequest("daxtest://device");
  void* out = nullptr;
  ASSERT_EQ(CallVfsFactory(&out, a), DAX_OK);
  auto* vfs = static_cast<IDaxVfs*>(out);
  void* unknown = nullptr;
  ASSERT_EQ(vfs->QueryInterface(&unknown, IDaxUnknown::iid), DAX_OK);
  void* again = nullptr;
  ASSERT_EQ(vfs->QueryInterface(&again, IDaxVfs::iid), DAX_OK);
  // Asking an object for an interface that the caller already holds gives the same pointer and one
  // more reference.
  EXPECT_EQ(again, out);
  // Identity, not text: an identifier with the same text is another interface.
  static const char kLookalike[] = "IDaxVfs";
  EXPECT_EQ(vfs->QueryInterface(&again, kLookalike), DAXERR_NOT_MINE);
  // Three references are held: out, unknown and again; the refused lookalike added none. The
  // releases therefore return 2, 1 and 0, and the object goes with the last one. A higher number
  // would mean that the factory kept a reference.
  EXPECT_EQ(static_cast<IDaxUnknown*>(unknown)->Release(), 2);
  EXPECT_EQ(vfs->Release(), 1);
  EXPECT_TRUE(LinesWith("->dtor()").empty());
  EXPECT_EQ(vfs->Release(), 0);
  EXPECT_EQ(LinesWith("->dtor()").size(), 1u);
}

TEST_F(PluginContractTest, ClassFactoryOffersRequestsToTheFactories) {
  DaxClassIO io{};
  void* out = nullptr;
  ASSERT_EQ(g_class_factory.CreateVfs(&out, "daxtest://a", nullptr, 0, IDaxVfs::iid, io, nullptr), DAX_OK);
  static_cast<IDaxUnknown*>(out)->Release();
  out = nullptr;
  // Both plug-ins decline the scheme, so the engine reports the same code as a single factory
  // does, and out stays null.
  EXPECT_EQ(g_class_factory.CreateVfs(&out, "mtp://a", nullptr, 0, IDaxVfs::iid, io, nullptr), DAXERR_NOT_MINE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g_class_factory.CreateInstance(&out, "x", "DaxNoSuchClass", IDaxVfs::iid, io, 0), DAXERR_NOT_MINE);
  const char* taken_by = nullptr;
  DaxClassAttributes a = VfsRequest("daxtest://b");
  // Without a prefix the request is offered to the VFS factories in turn, and taken_by names the
  // export that accepted it.
  ASSERT_EQ(DaxPluginHost::Offer(&out, a, nullptr, &taken_by), DAX_OK);
  EXPECT_STREQ(taken_by, "DaxCreateVfsTest");
  static_cast<IDaxUnknown*>(out)->Release();
}

// A request offered by prefix reaches the VFS factories only: the device
// factory, which takes any request, is never asked, whatever the prefix.
TEST_F(PluginContractTest, OfferByPrefixAsksNoDeviceFactory) {
  struct Case {
    const char* prefix;
    const char* url;
    uint32_t flags;
    const char* taken_by;  // null: nobody takes it (23)
  };
  // DaxCreateVfsTest is also a prefix of the folder and device exports, and DaxCreate of still
  // more, yet the same factory takes the request. The full name of the device export matches only
  // a factory that is never asked, so nobody does.
  const Case kCases[] = {
      {"DaxCreateVfsTest", "daxtest://a", 0, "DaxCreateVfsTest"},
      {"DaxCreate", "daxtest://a", 0, "DaxCreateVfsTest"},
      {"DaxCreateVfsTestDevice", "daxtest://a", 0, nullptr},
      {"DaxCreateVfsTest", "daxtest://a", 0x200, nullptr},
      {"DaxCreate", "iap://a", 0, nullptr},
      {nullptr, "http://a", 0, nullptr},
      {"DaxCreateVfsNone", "daxtest://a", 0, nullptr},
  };
  for (const Case& c : kCases) {
    // A null prefix must not go into std::string, hence the replacement text for the message.
    const std::string name = std::string(c.prefix ? c.prefix : "(null)") + " " + c.url;
    DaxClassAttributes a = VfsRequest(c.url);
    a.flags = c.flags;
    void* out = nullptr;
    const char* taken_by = nullptr;
    VelmoraError err = DaxPluginHost::Offer(&out, a, c.prefix, &taken_by);
    if (c.taken_by) {
      ASSERT_EQ(err, DAX_OK) << name;
      EXPECT_STREQ(taken_by, c.taken_by) << name;
      static_cast<IDaxUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(err, DAXERR_NOT_MINE) << name;
      EXPECT_EQ(out, nullptr) << name;
    }
  }
  EXPECT_THAT(LinesWith("opening"), ::testing::IsEmpty());
  // Only the first two cases name a factory that takes them. The others must be declined before an
  // object is built.
  EXPECT_EQ(LinesWith("->ctor()").size(), 2u) << "only the two requests taken built an object";
}

TEST_F(PluginContractTest, DeviceRegistryKeepsOneDevicePerName) {
  DaxClassDevices& devices = g_class_factory.Devices();
  DaxClassIO io{};
  void* first = nullptr;
  void* second = nullptr;
  void* found = nullptr;
  ASSERT_EQ(devices.Create(&first, "dev0", "DaxTestDevice", IDaxDevice::iid, io, 0, nullptr), DAX_OK);
  // Same name and class again: the registry returns the existing device with a further reference
  // instead of building another.
  ASSERT_EQ(devices.Create(&second, "dev0", "DaxTestDevice", IDaxDevice::iid, io, 0, nullptr), DAX_OK);
  EXPECT_EQ(first, second);
  EXPECT_EQ(LinesWith("->ctor()").size(), 1u);
  ASSERT_EQ(devices.Find(&found, "dev0", "DaxTestDevice", IDaxDevice::iid), DAX_OK);
  EXPECT_EQ(found, first);
  // found still holds the device from the call above. This failing call and the ones below must
  // leave it alone, because its reference is released through it at the end.
  EXPECT_EQ(devices.Find(&found, "dev1", "DaxTestDevice", IDaxDevice::iid), DAXERR_NOT_FOUND);
  EXPECT_EQ(devices.Create(&found, "dev1", "DaxNoSuchDevice", IDaxDevice::iid, io, 0, nullptr), DAXERR_NOT_MINE);

  auto* device = static_cast<IDaxDevice*>(first);
  // Disconnecting takes the device out of the registry but does not destroy it while callers hold
  // references. A second attempt finds nothing to remove.
  EXPECT_EQ(devices.Disconnect(device, nullptr), DAX_OK);
  EXPECT_EQ(devices.Find(&found, "dev0", "DaxTestDevice", IDaxDevice::iid), DAXERR_NOT_FOUND);
  EXPECT_EQ(devices.Disconnect(device, nullptr), DAXERR_NOT_FOUND);
  static_cast<IDaxUnknown*>(second)->Release();
  static_cast<IDaxUnknown*>(found)->Release();  // Find's reference from above
  EXPECT_TRUE(LinesWith("->dtor()").empty());
  // The last reference: first, second and found each held one, all to the same object. A registry
  // that kept its own after Disconnect would prevent the destructor line below.
  device->Release();
  EXPECT_EQ(LinesWith("->dtor()").size(), 1u);
}

// The file text as the folder test plug-in reads it, inside a folder URL.
std::string FolderOverFile(const char* text) {
  DaxString file;
  DaxString folder;
  EXPECT_EQ(file.assign("daxfile://notes"), DAX_OK);
  // The text becomes a parameter of the file URL, and that whole URL becomes a parameter of the
  // folder URL. Line ends and the inner question mark have to survive both steps.
  EXPECT_EQ(file.set_url_parameter("text", text), DAX_OK);
  EXPECT_EQ(folder.assign("daxfolder://box"), DAX_OK);
  EXPECT_EQ(folder.set_url_parameter("file", file.c_str()), DAX_OK);
  // Returned as std::string, which copies the characters before the local DaxString is destroyed.
  return folder.c_str();
}

// One plug-in's folder opens and reads another plug-in's file through the
// engine, and hands it out: the interface tables and identifiers are the
// engine's, so either side can call the other's objects.
TEST_F(PluginContractTest, OnePluginsFolderHandsOutAnotherPluginsFile) {
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  DaxClassIO io{};
  // The folder writes its metadata into this pool, so the pool is released last.
  io.pool = pool;
  void* out = nullptr;
  std::string url = FolderOverFile("one\ntwo\nthree");
  ASSERT_EQ(g_class_factory.CreateVfs(&out, url.c_str(), nullptr, 0, IDaxVfsFolder::iid, io, nullptr), DAX_OK);
  auto* folder = static_cast<IDaxVfsFolder*>(out);
  auto made = LinesWith("->ctor()");
  // Two objects exist after one request: the folder opens its file while it is being created. The
  // order of the lines shows that the folder came first.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].rfind("[Velmora/test/plugin]", 0), 0u) << made[0];
  EXPECT_EQ(made[1].rfind("[Velmora/test/fileplugin]", 0), 0u) << "the file was not made by the file plug-in";

  ASSERT_EQ(folder->CreateMetadata(), DAX_OK);
  uint32_t count = 0;
  EXPECT_EQ(pool->GetUint32(DAXMETANAME_VFS_COUNT, 0, 0, &count), DAX_OK);
  // One entry for each line of the text. The names count from 1, so index 2 is "two".
  EXPECT_EQ(count, 3u);
  DaxString name;
  EXPECT_EQ(pool->GetString(DAXMETANAME_VFS_NAME, 0, 2, &name), DAX_OK);
  EXPECT_STREQ(name.c_str(), "two");

  void* source = nullptr;
  // GetSource hands out a reference of its own, in addition to the one the folder keeps.
  ASSERT_EQ(folder->GetSource(&source, IDaxVfsFile::iid), DAX_OK);
  auto* file = static_cast<IDaxVfsFile*>(source);
  EXPECT_EQ(std::string(file->GetURL()).rfind("daxfile://notes?", 0), 0u) << file->GetURL();
  // 3 + 1 + 3 + 1 + 5 = 13 bytes, counting the two line ends.
  EXPECT_EQ(file->GetSize(), 13u);
  char buffer[8] = {};
  size_t read = 0;
  // Offset 4 skips "one" and its line end, and 3 bytes give "two". Offset 13 equals the size, so
  // the read below is already past the last byte.
  EXPECT_EQ(file->Read(buffer, 4, 3, &read), DAX_OK);
  EXPECT_EQ(std::string(buffer, read), "two");
  EXPECT_EQ(file->Read(buffer, 13, 1, &read), DAXERR_END_OF_FILE);
  void* as_vfs = nullptr;
  ASSERT_EQ(file->QueryInterface(&as_vfs, IDaxVfs::iid), DAX_OK);
  EXPECT_EQ(static_cast<IDaxVfs*>(as_vfs)->GetType(), 1u);
  // The two left are the folder's reference and the one in file.
  EXPECT_EQ(static_cast<IDaxVfs*>(as_vfs)->Release(), 2);
  EXPECT_EQ(file->QueryInterface(&as_vfs, IDaxVfsFolder::iid), DAXERR_NOT_MINE);
  // The folder's cancellation reaches the other plug-in's file.
  EXPECT_EQ(folder->Cancel(), DAX_OK);
  EXPECT_EQ(file->Read(buffer, 0, 1, &read), DAXERR_CANCELLED);
  // Destroying the folder drops its reference to the file, so the release of file after it is the
  // last and returns 0.
  EXPECT_EQ(folder->Release(), 0);
  EXPECT_EQ(file->Release(), 0);
  EXPECT_EQ(LinesWith("->dtor()").size(), 2u);
  pool->Release();
}

TEST_F(PluginContractTest, TaskSourceReachesTheObjectAndCancelsIt) {
  IDaxTaskSource* task = nullptr;
  ASSERT_EQ(DaxCreateTaskSource(&task), DAX_OK);
  std::string file_url = "daxfile://notes?text=abc";
  void* out = nullptr;
  // A live task: the object attaches while it is created and detaches again.
  ASSERT_EQ(g_class_factory.CreateVfsEx(&out, file_url.c_str(), nullptr, nullptr, 0, IDaxVfsFile::iid, DaxClassIO{},
                                        task),
            DAX_OK);
  auto* file = static_cast<IDaxVfsFile*>(out);
  EXPECT_EQ(task->Detach(file), DAXERR_NOT_FOUND) << "the object stayed attached after its creation";

  // Attached objects are cancelled with the task; later creations end with
  // the task's code and leave nothing behind.
  ASSERT_EQ(task->Attach(file), DAX_OK);
  // Cancelling reaches the attached file, whose reads then fail. It stays attached all the same,
  // which is why the Detach below succeeds.
  EXPECT_EQ(DaxCancelTaskSource(task, DAXERR_CANCELLED), DAX_OK);
  char byte = 0;
  EXPECT_EQ(file->Read(&byte, 0, 1, nullptr), DAXERR_CANCELLED);
  EXPECT_EQ(task->GetState(), DAXERR_CANCELLED);
  EXPECT_EQ(task->Detach(file), DAX_OK);
  out = nullptr;
  EXPECT_EQ(g_class_factory.CreateVfs(&out, file_url.c_str(), nullptr, 0, IDaxVfsFile::iid, DaxClassIO{}, task),
            DAXERR_CANCELLED);
  EXPECT_EQ(out, nullptr);
  // The second creation did build an object and then destroyed it again: two constructed, one
  // gone, and the survivor is file.
  EXPECT_EQ(LinesWith("->ctor()").size(), 2u);
  EXPECT_EQ(LinesWith("->dtor()").size(), 1u);

  // Something that is no task source is refused before any factory runs.
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  // The task argument is asked for its interface first. The constructor count stays at 2, so no
  // factory was reached.
  EXPECT_EQ(g_class_factory.CreateVfs(&out, file_url.c_str(), nullptr, 0, IDaxVfsFile::iid, DaxClassIO{}, pool),
            DAXERR_INVALID_ARG);
  EXPECT_EQ(LinesWith("->ctor()").size(), 2u);
  EXPECT_EQ(DaxCancelTaskSource(nullptr, DAXERR_CANCELLED), DAXERR_INVALID_ARG);
  // A task can be cancelled only with an error code; DAX_OK is refused just like a missing task.
  EXPECT_EQ(DaxCancelTaskSource(task, DAX_OK), DAXERR_INVALID_ARG);
  pool->Release();
  EXPECT_EQ(file->Release(), 0);
  task->Release();
}

// Factories keep no state and may be called from any thread; reference
// counts are atomic.
TEST_F(PluginContractTest, FactoriesServeManyThreadsAtOnce) {
  DaxLogEx::SetThreshold("Velmora/test", DaxLogEx::LEVEL_ERROR);  // keep the capture small
  std::vector<std::thread> threads;
  // Threads add to this counter and the main thread checks it once they are done. It is changed
  // through the interlocked calls only, so no failure is lost.
  volatile int32_t failures = 0;
  for (int t = 0; t < 8; ++t) {
    // The lambda uses the test's local variables by reference, so the threads must be joined
    // before the test ends.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        DaxClassAttributes a = VfsRequest("daxtest://device");
        void* out = nullptr;
        if (CallVfsFactory(&out, a) != DAX_OK) {
          DaxInterlockedIncrement(&failures);
          // Nothing was created, so there is nothing to release in this pass.
          continue;
        }
        auto* vfs = static_cast<IDaxUnknown*>(out);
        vfs->AddRef();
        vfs->Release();
        // The count goes from 1 to 2 with AddRef, back to 1, and must end at 0. Anything else
        // means a count was shared or lost between threads.
        if (vfs->Release() != 0) DaxInterlockedIncrement(&failures);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(DaxInterlockedRead(&failures), 0);
  EXPECT_TRUE(LinesWith("error").empty());
}

TEST_F(PluginContractTest, LoadErrors) {
  const DaxPluginModule* again = nullptr;
  EXPECT_EQ(DaxPluginHost::Load(DAX_TEST_PLUGIN_PATH, &again), DAX_OK);
  // Loading the same path again gives the module that is already there, not a second copy.
  EXPECT_EQ(again, s_module);
  EXPECT_EQ(DaxPluginHost::Load("/nonexistent/libDaxNothing.so", nullptr), DAXERR_NOT_FOUND_OBJECT);
  // A text file and a missing file give the same code, since neither can be opened as a library.
  // The next path gives a different one.
  EXPECT_EQ(DaxPluginHost::Load(DAX_FEATURE_SWITCHES_PATH, nullptr), DAXERR_NOT_FOUND_OBJECT);
  EXPECT_EQ(DaxPluginHost::Load(DAX_NOT_A_PLUGIN_PATH, nullptr), DAXERR_CORRUPT);
  EXPECT_EQ(DaxPluginHost::Load(nullptr, nullptr), DAXERR_INVALID_ARG);
}

TEST_F(PluginContractTest, PureVirtualCallWritesItsMessageAndAborts) {
  // In this style the child process starts the test program anew and runs only this test, so it
  // loads the plug-ins itself and does not depend on threads of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DaxClassAttributes a = VfsRequest("daxtest://device?pure=1");
  void* out = nullptr;
  // The call runs in the child process only. Both are checked: that the child dies and that its
  // error output contains the message.
  EXPECT_DEATH(CallVfsFactory(&out, a), "pure virtual method called\n");
}

}  // namespace
