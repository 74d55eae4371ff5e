// The engine's device registry with a scripted device class built into the
// test and a monotonic clock the test moves: factories by class, keep-alive
// after the last user, disconnection, and that no device is deleted twice.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxDeviceClass.h"
#include "DaxLogEx.h"

namespace {

std::atomic<uint64_t> g_now{1000};
uint64_t TestClock() { return g_now.load(); }

std::atomic<int> g_constructed{0};
std::atomic<int> g_deletes{0};
std::atomic<int> g_destroyed{0};
std::atomic<int> g_wrong_deletes{0};  // devices destroyed after 0 or 2+ Deletes

// A device whose keep-alive time and Create result come from its URL
// ("keepalive", "fail"); it counts its Deletes (the registry deletes a
// device it made once; one it refused, never).
class ScriptedDevice : public DaxDeviceClass {
 public:
  ScriptedDevice() { ++g_constructed; }
  ~ScriptedDevice() override {
    if (m_deletes.load() > 1) ++g_wrong_deletes;
    ++g_destroyed;
  }
  const char* GetClassName() override { return "DaxScriptedDevice"; }
  uint32_t KeepAliveDurationMS() override { return m_keep_alive; }
  VelmoraError Create(DaxClassAttributes& attributes) override {
    VelmoraError err = DaxDeviceClass::Create(attributes);
    if (err) return err;
    uint32_t fail = 0;
    if (DeviceUrl().get_url_parameter_uint("fail", &fail) == DAX_OK) return static_cast<VelmoraError>(fail);
    uint32_t keep = 0;
    if (DeviceUrl().get_url_parameter_uint("keepalive", &keep) == DAX_OK) m_keep_alive = keep;
    return DAX_OK;
  }
  VelmoraError Delete() override {
    ++m_deletes;
    ++g_deletes;
    return DaxDeviceClass::Delete();
  }

 private:
  uint32_t m_keep_alive = DAX_KEEP_ALIVE_UNLIMITED;
  std::atomic<int> m_deletes{0};
};

VelmoraError CreateScripted(void** out, DaxClassAttributes& attributes) {
  auto* device = new ScriptedDevice;
  device->AddRef();
  VelmoraError err = device->Create(attributes);
  if (!err) err = device->QueryInterface(out, attributes.iid);
  device->Release();
  return err;
}

class DeviceRegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DaxLogEx::SetThreshold("Velmora/engine", DaxLogEx::LEVEL_FATAL);
    ASSERT_EQ(Devices().RegisterBuiltIn("DaxScriptedDevice", CreateScripted), DAX_OK);
    Devices().SetClock(TestClock);
  }
  static void TearDownTestSuite() { Devices().SetClock(nullptr); }

  void SetUp() override {
    g_constructed = g_deletes = g_destroyed = g_wrong_deletes = 0;
  }
  void TearDown() override { EXPECT_EQ(g_wrong_deletes.load(), 0) << "a device was deleted twice"; }

  static DaxClassDevices& Devices() { return g_class_factory.Devices(); }

  static IDaxDevice* Create(const char* name) {
    void* out = nullptr;
    EXPECT_EQ(Devices().Create(&out, name, "DaxScriptedDevice", IDaxDevice::iid, DaxClassIO{}, 0, nullptr), DAX_OK)
        << name;
    return static_cast<IDaxDevice*>(out);
  }

  static bool Registered(const char* name) {
    void* out = nullptr;
    if (Devices().Find(&out, name, "DaxScriptedDevice", IDaxDevice::iid) != DAX_OK) return false;
    static_cast<IDaxUnknown*>(out)->Release();
    return true;
  }

  static void Advance(uint64_t ms) {
    g_now += ms;
    Devices().ExpireIdle();
  }
};

TEST_F(DeviceRegistryTest, EachDeviceClassIsMadeByTheFactoryItsPluginNames) {
  struct Case {
    const char* device_class;
    const char* factory;
  };
  const Case kCases[] = {
      {"DaxIAPDevice", "DaxCreateIAPDevice"},
      {"DaxMTPDevice", "DaxCreateVfsMTPDevice"},
      {"DaxAppleAuth", "DaxCreateAppleAuth"},
      {"DaxTrackStorage", "DaxCreateTrackStorage"},
      {"DaxVfsMTPDevice", nullptr},
      {"MTPDevice", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    const char* factory = Devices().FactoryFor(c.device_class);
    if (c.factory) {
      ASSERT_NE(factory, nullptr) << c.device_class;
      EXPECT_STREQ(factory, c.factory) << c.device_class;
      EXPECT_TRUE(Devices().IsDeviceFactory(c.factory)) << c.factory;
    } else {
      EXPECT_EQ(factory, nullptr) << (c.device_class ? c.device_class : "(null)");
    }
  }
  // The VFS factories of the same plug-ins are no device factories.
  EXPECT_FALSE(Devices().IsDeviceFactory("DaxCreateVfsMTP"));
  EXPECT_FALSE(Devices().IsDeviceFactory("DaxCreateVfsIAPDevice"));
  // A class keeps its factory.
  EXPECT_EQ(Devices().RegisterClass("DaxMTPDevice", "DaxCreateMTPDevice"), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(Devices().RegisterClass("DaxMTPDevice", "DaxCreateVfsMTPDevice"), DAX_OK);
  EXPECT_STREQ(Devices().FactoryFor("DaxMTPDevice"), "DaxCreateVfsMTPDevice");
  // No plug-in is loaded here: the class is known, its factory is not found.
  void* out = nullptr;
  EXPECT_EQ(Devices().Create(&out, "usb-1-2", "DaxMTPDevice", IDaxDevice::iid, DaxClassIO{}, 0, nullptr),
            DAXERR_NOT_MINE);
  EXPECT_EQ(out, nullptr);
}

// One device per row: created, its only user lets it go, the clock moves on.
TEST_F(DeviceRegistryTest, IdleDeviceLivesForItsKeepAliveTime) {
  struct Case {
    const char* name;
    uint64_t elapsed;  // ms after the last user let it go
    bool registered;
  };
  const Case kCases[] = {
      {"keep-0?keepalive=0", 0, false},
      {"keep-1000-a?keepalive=1000", 0, true},
      {"keep-1000-b?keepalive=1000", 999, true},
      {"keep-1000-c?keepalive=1000", 1000, false},
      {"keep-1000-d?keepalive=1000", 50000, false},
      {"unlimited", 1000000000, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    g_deletes = 0;
    IDaxDevice* device = Create(c.name);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Release(), 1) << "the registry holds one reference";
    Advance(c.elapsed);
    EXPECT_EQ(g_deletes.load(), c.registered ? 0 : 1);
    EXPECT_EQ(Registered(c.name), c.registered);
    if (c.registered) {
      // Out of the way of the next rows' clock.
      IDaxDevice* again = Create(c.name);
      EXPECT_EQ(again, device);
      EXPECT_EQ(Devices().Disconnect(again, nullptr), DAX_OK);
      again->Release();
    }
  }
  EXPECT_EQ(g_destroyed.load(), g_constructed.load());
}

TEST_F(DeviceRegistryTest, ReconnectionWithinTheKeepAliveTimeFindsTheSameDevice) {
  const char* name = "reconnect?keepalive=1000";
  IDaxDevice* first = Create(name);
  first->Release();
  Advance(600);
  IDaxDevice* again = Create(name);
  EXPECT_EQ(again, first);
  EXPECT_EQ(g_constructed.load(), 1);
  // In use, the device does not expire however long it is used.
  Advance(5000);
  EXPECT_TRUE(Registered(name));
  // Its keep-alive time starts again when the user lets it go (a Find is a
  // user too, so the clock alone tells here).
  again->Release();
  Advance(900);
  EXPECT_EQ(g_deletes.load(), 0);
  Advance(100);
  EXPECT_EQ(g_deletes.load(), 1);
  EXPECT_EQ(g_destroyed.load(), 1);
  EXPECT_FALSE(Registered(name));
  // After it expired, a new device is made.
  IDaxDevice* fresh = Create(name);
  EXPECT_EQ(g_constructed.load(), 2);
  EXPECT_EQ(Devices().Disconnect(fresh, nullptr), DAX_OK);
  fresh->Release();
}

TEST_F(DeviceRegistryTest, DisconnectionDeletesOnceAndLeavesTheObjectToItsUsers) {
  const char* name = "disconnect?keepalive=0";
  IDaxDevice* device = Create(name);
  void* lifetime = nullptr;
  ASSERT_EQ(device->QueryInterface(&lifetime, IDaxDeviceClass::iid), DAX_OK);
  static_cast<IDaxDeviceClass*>(lifetime)->Release();

  EXPECT_EQ(Devices().Disconnect(device, nullptr), DAX_OK);
  EXPECT_EQ(g_deletes.load(), 1);
  EXPECT_EQ(g_destroyed.load(), 0) << "its user still holds it";
  EXPECT_FALSE(Registered(name));
  // A stale device: a second disconnection, an expiry or the user's last
  // release delete nothing more.
  EXPECT_EQ(Devices().Disconnect(device, nullptr), DAXERR_NOT_FOUND);
  Advance(10000);
  EXPECT_EQ(device->Release(), 0);
  EXPECT_EQ(g_deletes.load(), 1);
  EXPECT_EQ(g_destroyed.load(), 1);
  // The name is free for a new device.
  IDaxDevice* next = Create(name);
  EXPECT_EQ(g_constructed.load(), 2);
  // Its last user lets it go: keep-alive 0 deletes it at once, and a
  // disconnection that comes later finds nothing.
  IDaxDevice* held = next;
  held->AddRef();
  next->Release();
  EXPECT_TRUE(Registered(name));
  held->Release();
  EXPECT_FALSE(Registered(name));
  EXPECT_EQ(g_deletes.load(), 2);
  EXPECT_EQ(g_destroyed.load(), 2);
}

std::atomic<size_t> g_error_lines{0};
void CountErrors(void*, int32_t level, const char*, const char*) {
  if (level >= DaxLogEx::LEVEL_ERROR) ++g_error_lines;
}
size_t ErrorLines() { return g_error_lines.load(); }

TEST_F(DeviceRegistryTest, BadRequestsGetTheirErrorAndChangeNothing) {
  g_error_lines = 0;
  DaxLogEx::SetThreshold("Velmora/engine/devices", DaxLogEx::LEVEL_ERROR);
  DaxLogEx::SetCaptureHook(CountErrors, nullptr);
  struct Restore {
    ~Restore() {
      DaxLogEx::SetCaptureHook(nullptr, nullptr);
      DaxLogEx::SetThreshold("Velmora/engine", DaxLogEx::LEVEL_FATAL);
    }
  } restore;
  uint32_t before = Devices().Count();
  void* out = nullptr;
  struct Case {
    const char* what;
    void** out;
    const char* name;
    const char* device_class;
    const char* iid;
    VelmoraError expected;
  };
  const Case kCases[] = {
      {"null output", nullptr, "bad-1", "DaxScriptedDevice", IDaxDevice::iid, DAXERR_INVALID_ARG},
      {"null name", &out, nullptr, "DaxScriptedDevice", IDaxDevice::iid, DAXERR_INVALID_ARG},
      {"null class", &out, "bad-1", nullptr, IDaxDevice::iid, DAXERR_INVALID_ARG},
      {"null interface", &out, "bad-1", "DaxScriptedDevice", nullptr, DAXERR_INVALID_ARG},
      {"unknown class", &out, "bad-1", "DaxNoSuchDevice", IDaxDevice::iid, DAXERR_NOT_MINE},
      {"interface the device lacks", &out, "bad-1", "DaxScriptedDevice", IDaxVfs::iid, DAXERR_NOT_MINE},
      {"interface named by a copy", &out, "bad-1", "DaxScriptedDevice", "IDaxDevice", DAXERR_NOT_MINE},
      {"device Create fails", &out, "bad-2?fail=30", "DaxScriptedDevice", IDaxDevice::iid, 30},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Devices().Create(c.out, c.name, c.device_class, c.iid, DaxClassIO{}, 0, nullptr), c.expected)
        << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
    EXPECT_EQ(Devices().Count(), before) << c.what;
  }
  EXPECT_EQ(g_destroyed.load(), g_constructed.load()) << "a refused device stayed alive";
  EXPECT_EQ(ErrorLines(), sizeof kCases / sizeof kCases[0]) << "every refusal is logged";

  // A registered device asked for an interface it lacks.
  IDaxDevice* device = Create("bad-3");
  size_t before_lines = ErrorLines();
  EXPECT_EQ(Devices().Create(&out, "bad-3", "DaxScriptedDevice", IDaxVfs::iid, DaxClassIO{}, 0, nullptr),
            DAXERR_NOT_MINE);
  EXPECT_EQ(Devices().Find(&out, "bad-3", "DaxScriptedDevice", IDaxVfs::iid), DAXERR_NOT_MINE);
  EXPECT_EQ(ErrorLines(), before_lines + 2);
  EXPECT_EQ(Devices().Disconnect(device, nullptr), DAX_OK);
  device->Release();
  EXPECT_EQ(Devices().Find(nullptr, "x", "DaxScriptedDevice", IDaxDevice::iid), DAXERR_INVALID_ARG);
  EXPECT_EQ(Devices().Find(&out, "never-made", "DaxScriptedDevice", IDaxDevice::iid), DAXERR_NOT_FOUND);
  EXPECT_EQ(Devices().Disconnect(nullptr, nullptr), DAXERR_INVALID_ARG);
  // A device the registry never held (made by its factory directly).
  DaxClassAttributes attributes{};
  attributes.url = "outside";
  attributes.iid = IDaxDevice::iid;
  ASSERT_EQ(CreateScripted(&out, attributes), DAX_OK);
  auto* outside = static_cast<IDaxDevice*>(out);
  EXPECT_EQ(Devices().Disconnect(outside, nullptr), DAXERR_NOT_FOUND);
  void* lifetime = nullptr;
  ASSERT_EQ(outside->QueryInterface(&lifetime, IDaxDeviceClass::iid), DAX_OK);
  static_cast<IDaxDeviceClass*>(lifetime)->Delete();  // its owner ends it
  static_cast<IDaxDeviceClass*>(lifetime)->Release();
  EXPECT_EQ(outside->Release(), 0);
}

// On the real clock nobody needs to call the registry: its own thread
// deletes a device once its keep-alive time has passed.
TEST_F(DeviceRegistryTest, ExpiredDevicesGoWithoutFurtherCalls) {
  Devices().SetClock(nullptr);
  IDaxDevice* device = Create("real-clock?keepalive=30");
  auto start = std::chrono::steady_clock::now();
  device->Release();
  // A bound only a fault reaches: a loaded machine may be slow to run the
  // registry's thread.
  while (g_destroyed.load() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto waited = std::chrono::steady_clock::now() - start;
  Devices().SetClock(TestClock);
  EXPECT_EQ(g_deletes.load(), 1);
  EXPECT_EQ(g_destroyed.load(), 1);
  // The registry's clock counts whole milliseconds, so the 30 ms can end up
  // to one millisecond early on the nanosecond clock of the test.
  EXPECT_GE(waited, std::chrono::milliseconds(29));
}

// On an installed clock too, the registry's own thread deletes a device once
// the clock has passed its keep-alive time; nobody calls ExpireIdle.
TEST_F(DeviceRegistryTest, MovingTheInstalledClockWakesTheRegistrysThread) {
  // A minute on the installed clock passes at once, not in a real minute.
  IDaxDevice* device = Create("moved-clock?keepalive=60000");
  device->Release();
  g_now += 59999;
  Devices().ClockMoved();
  g_now += 1;
  Devices().ClockMoved();
  auto start = std::chrono::steady_clock::now();
  while (g_destroyed.load() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(g_deletes.load(), 1);
  EXPECT_EQ(g_destroyed.load(), 1);
}

// A request without options gets the engine's options object, with the
// settings of the options file.
TEST_F(DeviceRegistryTest, DevicesGetTheEnginesOptions) {
  char path[] = "/tmp/dax_options_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char kText[] = "# test\niap.usb_power = 4\n";
  ASSERT_EQ(write(fd, kText, sizeof kText - 1), static_cast<ssize_t>(sizeof kText - 1));
  close(fd);
  ASSERT_EQ(g_class_factory.LoadOptions(path), DAX_OK);
  unlink(path);
  EXPECT_EQ(g_class_factory.LoadOptions(path), DAXERR_NOT_FOUND_OBJECT);

  IDaxDevice* device = Create("with-options");
  void* lifetime = nullptr;
  ASSERT_EQ(device->QueryInterface(&lifetime, IDaxDeviceClass::iid), DAX_OK);
  auto* object = static_cast<ScriptedDevice*>(static_cast<IDaxDeviceClass*>(lifetime));
  DaxClassIO io{};
  ASSERT_EQ(object->InheritClassAttributes(io), DAX_OK);
  EXPECT_EQ(io.options, g_class_factory.Options());
  ASSERT_NE(io.options, nullptr);
  EXPECT_EQ(io.options->GetOptionInt("iap.usb_power", 0), 4);
  object->Release();
  EXPECT_EQ(Devices().Disconnect(device, nullptr), DAX_OK);
  device->Release();
}

// Users come and go on many threads while others disconnect: every device
// is deleted exactly once.
TEST_F(DeviceRegistryTest, ConcurrentUsersAndDisconnectionsDeleteEachDeviceOnce) {
  const char* kNames[] = {"busy-0?keepalive=0", "busy-1?keepalive=0", "busy-2?keepalive=5"};
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 6; ++t) {
    users.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        void* out = nullptr;
        const char* name = kNames[(t + i) % 3];
        if (Devices().Create(&out, name, "DaxScriptedDevice", IDaxDevice::iid, DaxClassIO{}, 0, nullptr) != DAX_OK)
          continue;
        auto* device = static_cast<IDaxDevice*>(out);
        if (i % 7 == 0) Devices().Disconnect(device, nullptr);
        device->Release();
      }
    });
  }
  std::thread clock([&] {
    while (!stop) {
      Advance(1);
      std::this_thread::yield();
    }
  });
  for (auto& u : users) u.join();
  stop = true;
  clock.join();
  for (const char* name : kNames) {
    void* out = nullptr;
    if (Devices().Find(&out, name, "DaxScriptedDevice", IDaxDevice::iid) == DAX_OK) {
      Devices().Disconnect(static_cast<IDaxDevice*>(out), nullptr);
      static_cast<IDaxUnknown*>(out)->Release();
    }
  }
  EXPECT_GT(g_constructed.load(), 0);
  EXPECT_EQ(g_destroyed.load(), g_constructed.load());
  EXPECT_EQ(g_deletes.load(), g_constructed.load());
}

}  // namespace
