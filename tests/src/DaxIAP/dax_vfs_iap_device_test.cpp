// The device view ("iapdevice"): which requests its factory takes, the slot
// order of its interface, every device operation forwarded unchanged to the
// device the engine's registry holds for its name (a recording device of
// class "DaxIAPDevice"), the open that waits for its completion, and the
// device's life with and without the lifecycle flag.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxVfsIAPDevice.h"
#include "allocation_counter.h"
#include "factory_declines.h"
#include "log_capture.h"
#include "recording_iap_device.h"

// Drives device views against a scripted recording device and compares the call texts that device
// logged. The fixture makes views through View(), which notes each device name, and TearDown uses
// the noted names to disconnect what is still registered. The script is one object shared by the
// tests: SetUp resets it, a test sets its answers, acts on the view and then reads Calls(). The
// forwarding test is generated from the DAX_VFS_IAP_DEVICE_OPERATIONS list, with sampled arguments
// that are both passed to the view and formatted as the expected text. A test releases its views
// before it ends, because TearDown expects no living device.
extern "C" VelmoraError DaxCreateVfsIAPDevice(void** out, DaxClassAttributes& attributes);

namespace {

using dax_iap_test::CountingWindow;
using dax_iap_test::FormatCall;
using dax_iap_test::LogCapture;
using dax_iap_test::RecordedCall;
using dax_iap_test::RecordingIAPDevice;
using dax_iap_test::RecordingIAPDeviceScript;

RecordingIAPDeviceScript& ViewScript() { return RecordingIAPDeviceScript::Get(); }

/// The vtable slot a pointer to a virtual member function names (Itanium
/// C++ ABI: the pointer holds 1 + the slot's byte offset).
template <class F>
size_t ViewSlotOf(F member) {
  // The two words are the function part and the adjustment of this. A pointer to member of another
  // size would make the copy of the first word below meaningless.
  static_assert(sizeof(F) == 2 * sizeof(uintptr_t), "a pointer to member function");
  uintptr_t raw = 0;
  std::memcpy(&raw, &member, sizeof raw);
  // With 8-byte pointers, slot 5 lies at byte offset 40, so raw is 41 and (41 - 1) / 8 gives 5
  // again.
  return (raw - 1) / sizeof(void*);
}

// Leaves the engine's registry without the devices its tests caused to be made. A test that calls
// the factory itself has to add the device name to names_.
class VfsIAPDeviceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(RecordingIAPDevice::Install(), DAX_OK); }
  void SetUp() override { ViewScript().Reset(); }
  void TearDown() override {
    // Every test leaves the registry as it found it.
    for (const std::string& name : names_) {
      void* device = nullptr;
      // Find hands out a reference of its own, so the device stays valid after Disconnect until
      // the Release at the end of this block. A name that is no longer registered, as after a
      // lifecycle view, is skipped.
      if (g_class_factory.Devices().Find(&device, name.c_str(), "DaxIAPDevice", IDaxIAPDevice::iid) == DAX_OK) {
        void* registered = nullptr;
        // Disconnect takes the IDaxDevice interface, while Find was asked for IDaxIAPDevice. This
        // second reference is released separately.
        static_cast<IDaxIAPDevice*>(device)->QueryInterface(&registered, IDaxDevice::iid);
        g_class_factory.Devices().Disconnect(static_cast<IDaxDevice*>(registered), nullptr);
        static_cast<IDaxDevice*>(registered)->Release();
        static_cast<IDaxIAPDevice*>(device)->Release();
      }
    }
    // Checked after the loop, when the references of the registry and of this function are gone. A
    // view or a Find result that a test forgot to release shows up here.
    EXPECT_EQ(ViewScript().alive, 0) << "every recording device is gone";
  }

  /// A view of url (null on failure, *err its result).
  IDaxVfsIAPDevice* View(const char* url, uint32_t flags = 0, VelmoraError* err = nullptr) {
    // Value initialisation leaves the fields not set below at zero, so the request has no source
    // object and no parameter text.
    DaxClassAttributes attributes{};
    attributes.url = url;
    attributes.iid = IDaxVfsIAPDevice::iid;
    attributes.flags = flags;
    void* out = nullptr;
    VelmoraError result = DaxCreateVfsIAPDevice(&out, attributes);
    if (err) *err = result;
    DaxString name;
    if (url && name.assign(url) == DAX_OK && name.remove_url_parameters() == DAX_OK &&
        name.remove_protocol() == DAX_OK)
      names_.push_back(name.c_str());
    return static_cast<IDaxVfsIAPDevice*>(out);
  }

  // May hold a name twice, as when two views share one device; the second round of TearDown then
  // finds nothing to disconnect.
  std::vector<std::string> names_;
};

// The rows vary one property of a request at a time: flags, source object, URL, interface or
// scheme.
TEST_F(VfsIAPDeviceTest, TheFactoryDeclinesOtherRequestsBeforeAllocating) {
  dax_iap_test::ExpectFactoryDeclines(
      &DaxCreateVfsIAPDevice,
      {
          {"flag 0x200", "iapdevice://phone", IDaxVfsIAPDevice::iid, 0x200, false, false},
          {"a source object", "iapdevice://phone", IDaxVfsIAPDevice::iid, 0, true, false},
          {"no URL", nullptr, IDaxVfsIAPDevice::iid, 0, false, false},
          {"no interface", "iapdevice://phone", nullptr, 0, false, false},
          {"a folder interface", "iapdevice://phone", IDaxVfsFolder::iid, 0, false, false},
          {"scheme in other case", "IAPDEVICE://phone", IDaxVfsIAPDevice::iid, 0, false, true},
          {"another scheme", "iap://phone?pid=0", IDaxVfs::iid, 0, false, true},
      });
  EXPECT_TRUE(ViewScript().Calls().empty()) << "the registry was never asked";

  // Both interfaces are served; a null output pointer makes and destroys.
  for (const char* iid : {IDaxVfs::iid, IDaxVfsIAPDevice::iid}) {
    DaxClassAttributes attributes{};
    attributes.url = "iapdevice://phone";
    attributes.iid = iid;
    void* out = nullptr;
    ASSERT_EQ(DaxCreateVfsIAPDevice(&out, attributes), DAX_OK) << iid;
    // The cast to IDaxVfs fits both interface ids because one table serves both. A result of 0
    // shows that the caller held the sole reference.
    EXPECT_EQ(static_cast<IDaxVfs*>(out)->Release(), 0);
  }
  // These views were made without View(), so the name is noted by hand. Without it the device
  // "phone" would stay registered and TearDown would count it as alive.
  names_.push_back("phone");
  // Capturing starts after the two served views, so the counts below concern the request with the
  // null output pointer alone.
  LogCapture log;
  DaxClassAttributes attributes{};
  attributes.url = "iapdevice://phone";
  attributes.iid = IDaxVfsIAPDevice::iid;
  EXPECT_EQ(DaxCreateVfsIAPDevice(nullptr, attributes), DAXERR_INVALID_ARG);
  EXPECT_EQ(log.Count("->ctor()"), log.Count("->dtor()")) << "the object was destroyed again";
}

// Pins the table layout that callers of the interface are bound to. A virtual method inserted or
// moved in the interface or its bases shifts the slots after it and fails here.
TEST(VfsIAPDeviceSlots, TheInterfaceKeepsItsSlotOrder) {
  EXPECT_EQ(ViewSlotOf(&IDaxVfsIAPDevice::GetURL), 5u);
  EXPECT_EQ(ViewSlotOf(&IDaxVfsIAPDevice::GetType), 8u);
  EXPECT_EQ(ViewSlotOf(&IDaxVfsIAPDevice::Close), 11u);
  EXPECT_EQ(ViewSlotOf(&IDaxVfsIAPDevice::Cancel), 13u);
  EXPECT_EQ(ViewSlotOf(&IDaxVfsIAPDevice::GetSource), 15u);
  EXPECT_EQ(ViewSlotOf(&IDaxVfsIAPDevice::OpenIAP), 16u);
  EXPECT_EQ(ViewSlotOf(&IDaxVfsIAPDevice::CloseIAP), 17u);
// The operation list carries the slot number of each entry, so this expands to one check per
// operation, with the operation's name as the failure text.
#define CHECK_SLOT(slot, name, params, args) EXPECT_EQ(ViewSlotOf(&IDaxVfsIAPDevice::name), size_t{slot}) << #name;
  DAX_VFS_IAP_DEVICE_OPERATIONS(CHECK_SLOT)
#undef CHECK_SLOT
}

// ---- every forwarder --------------------------------------------------

const char* const kViewSampleTexts[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india"};

/// A value of type T distinct for each argument position i.
template <class T>
T ViewSample(size_t i) {
  // The order of the branches matters: const char* is also a pointer and bool is also integral, so
  // both are picked out before the general cases. For integers, position 0 gives 0x7A5C3E1F11,
  // which a uint16_t keeps as 0x1F11, and position 1 gives 0xF4B87C3E22, kept as 0x3E22.
  if constexpr (std::is_same<T, const char*>::value) {
    // The nine texts repeat from position 9 on, which gets "alpha" again.
    return kViewSampleTexts[i % 9];
  } else if constexpr (std::is_same<T, bool>::value) {
    // Neighbouring positions get opposite values, so two adjacent flags passed in the wrong order
    // are noticed.
    return i % 2 == 0;
  } else if constexpr (std::is_integral<T>::value) {
    // Wide values keep their high bits where the type has them.
    return static_cast<T>(0x7A5C3E1F00ull * (i + 1) + 0x11 * (i + 1));
  } else if constexpr (std::is_pointer<T>::value) {
    // Static, so the same type and position give the same address on every call; the table of
    // rebuilt calls in the test below relies on that. Offsets start at 4 and stay inside the
    // buffer up to position 14, which gives 60.
    static char storage[64];
    return reinterpret_cast<T>(storage + 4 * (i + 1));
  } else {
    return T();  // shared references: empty
  }
}

// Outcome of one forwarded call; the test compares call with expected as plain text.
struct ViewForwarded {
  VelmoraError result;
  std::string call;      ///< what the device received
  std::string expected;  ///< the view's own arguments, in its order
};

template <class... A, size_t... I>
ViewForwarded ViewRunWithSamples(IDaxVfsIAPDevice* view, const char* name, VelmoraError (IDaxVfsIAPDevice::*op)(A...),
                         std::index_sequence<I...>) {
  // Decayed types make the tuple own its values, also for reference parameters. The call and the
  // expected text are then built from the same objects.
  std::tuple<std::decay_t<A>...> values{ViewSample<std::decay_t<A>>(I)...};
  // The log also holds earlier calls, such as the device's Create, so only what is added after
  // this mark counts.
  size_t mark = ViewScript().Calls().size();
  ViewForwarded out;
  out.result = (view->*op)(std::get<I>(values)...);
  std::vector<std::string> calls = ViewScript().Calls();
  // Exactly one new call is accepted. None or two give "<0 calls>" or "<2 calls>", which matches
  // no expected text and tells the reader what happened.
  out.call = calls.size() == mark + 1 ? calls.back() : "<" + std::to_string(calls.size() - mark) + " calls>";
  out.expected = FormatCall(name, std::get<I>(values)...);
  return out;
}
// Supplies the argument numbers: an operation with three parameters runs with I = 0, 1, 2.
template <class... A>
ViewForwarded ViewRunOperation(IDaxVfsIAPDevice* view, const char* name, VelmoraError (IDaxVfsIAPDevice::*op)(A...)) {
  return ViewRunWithSamples(view, name, op, std::index_sequence_for<A...>());
}

TEST_F(VfsIAPDeviceTest, EveryOperationReachesTheDeviceUnchanged) {
  IDaxVfsIAPDevice* view = View("iapdevice://phone?transport=wifi");
  ASSERT_NE(view, nullptr);
  // Each operation's answer is its slot number plus 100, to see it returned.
#define ANSWER(slot, name, params, args) ViewScript().answers[#name] = 100 + slot;
  // Gives each operation its own result, so a forwarder that reaches a neighbouring operation is
  // caught by the number as well as by the name.
  DAX_VFS_IAP_DEVICE_OPERATIONS(ANSWER)
#undef ANSWER
  // The view's arguments reach the device as they are, except where the
  // device takes a record built of them or an argument the view has not.
  const std::map<std::string, std::string> rebuilt = {
      {"AcceptEAPSession", FormatCall("AcceptEAPSession", ViewSample<uint16_t>(0), ViewSample<const IDaxIAPEAPAnnounce*>(1),
                                      static_cast<void*>(nullptr))},
      {"RemoveEAPSession", FormatCall("RemoveEAPSession", ViewSample<uint16_t>(0), ViewSample<const IDaxIAPEAPAnnounce*>(1),
                                      static_cast<void*>(nullptr))},
  };
  // Guards the generated rows: an operation added to or lost from the list changes the count, so
  // 71 has to be updated together with the list.
  size_t rows = 0;
// The two names left out get a record on the device side, so their logged text differs in form
// from the view's argument list. They are checked with fixed values further down.
#define ROW(slot, name, params, args)                                                     \
  if (strcmp(#name, "StartMediaLibraryUpdates") && strcmp(#name, "SendPlayMediaLibraryCommand")) { \
    SCOPED_TRACE(#name);                                                                  \
    ViewForwarded f = ViewRunOperation(view, #name, &IDaxVfsIAPDevice::name);                     \
    EXPECT_EQ(f.result, 100 + slot);                                                      \
    auto special = rebuilt.find(#name);                                                   \
    EXPECT_EQ(f.call, special != rebuilt.end() ? special->second : f.expected);           \
    ++rows;                                                                               \
  }
  DAX_VFS_IAP_DEVICE_OPERATIONS(ROW)
#undef ROW
  EXPECT_EQ(rows, 71u) << "every operation but the two below";

  // The two operations whose values the device takes as one record.
  size_t mark = ViewScript().Calls().size();
  // Two values need more than 32 bits, so a narrowing on the way would show: 0x1FFFFFFFF must
  // arrive as 8589934591 and 0x2 << 40 as 2199023255552.
  EXPECT_EQ(view->StartMediaLibraryUpdates("LIB-1", "rev-7", 0x1FFFFFFFFull, 0x3F, 0x2ull << 40), 133);
  EXPECT_EQ(view->StartMediaLibraryUpdates("LIB-2", nullptr, 1, 2, 0), 133);
  const uint64_t uids[] = {11, 12, 0xFFFFFFFFFFFFFFFFull};
  // Each bool says whether the number after it is set, and the record logs the pair as flag:value.
  // Here true, 2 becomes 1:2, false, 0 becomes 0:0 and true, 77 becomes 1:77; the 3 is the length
  // of uids.
  EXPECT_EQ(view->SendPlayMediaLibraryCommand("LIB-1", 4, true, 2, false, 0, true, 77, 3, uids), 138);
  // A count of 0 goes with a null list and must arrive as an empty one.
  EXPECT_EQ(view->SendPlayMediaLibraryCommand("LIB-1", 1, false, 0, true, 5, false, 0, 0, nullptr), 138);
  std::vector<std::string> calls = ViewScript().Calls();
  // An assertion rather than an expectation, since the lines below index up to mark + 3.
  ASSERT_EQ(calls.size(), mark + 4);
  EXPECT_EQ(calls[mark], "StartMediaLibraryUpdates(LIB-1, {rev-7, 8589934591, 63, 2199023255552})");
  EXPECT_EQ(calls[mark + 1], "StartMediaLibraryUpdates(LIB-2, {null, 1, 2, 0})");
  EXPECT_EQ(calls[mark + 2], "SendPlayMediaLibraryCommand(LIB-1, {4, 1:2, 0:0, 1:77, [11 12 18446744073709551615]})");
  EXPECT_EQ(calls[mark + 3], "SendPlayMediaLibraryCommand(LIB-1, {1, 0:0, 1:5, 0:0, []})");
  EXPECT_EQ(view->Release(), 0);
}

TEST_F(VfsIAPDeviceTest, BaseSlotsAnswerAsADeviceView) {
  LogCapture log;
  IDaxVfsIAPDevice* view = View("iapdevice://phone?transport=wifi");
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(view->GetURL(), "iapdevice://phone?transport=wifi");
  EXPECT_EQ(view->GetContentType(), nullptr);
  EXPECT_EQ(view->GetCaps(), 0u);
  EXPECT_EQ(view->GetType(), 0x34A5066Au) << "iAP2 over Wi-Fi, as the device writes it";
  ViewScript().type = 0x30A4066A;
  // The device now writes a type and still reports an error; the view is expected to hand on the
  // written value.
  ViewScript().answers["GetType"] = DAXERR_NOT_AVAILABLE;
  EXPECT_EQ(view->GetType(), 0x30A4066Au) << "the device's own result is not looked at";
  VelmoraVfsStats stats{};
  void* out = nullptr;
  EXPECT_EQ(view->GetStats(&stats), DAXERR_NOT_IMPLEMENTED);
  EXPECT_EQ(view->OpenParent(&out, IDaxVfs::iid), DAXERR_NOT_IMPLEMENTED);
  EXPECT_EQ(view->Close(), DAXERR_NOT_IMPLEMENTED);
  EXPECT_EQ(view->WakeDevice(), DAXERR_NOT_IMPLEMENTED);
  EXPECT_EQ(view->GetSource(&out, IDaxIAPDevice::iid), DAXERR_NOT_MINE);
  // The pointer is still null after both OpenParent and GetSource, so a refused request hands out
  // no object.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(view->Cancel(), DAXERR_NOT_APPLICABLE);
  EXPECT_EQ(view->Enable(), DAXERR_NOT_APPLICABLE);
  EXPECT_EQ(log.Count("->Cancel: not applicable for an IAP device. Use Close() instead!"), 1u);
  EXPECT_EQ(log.Count("->Enable: not applicable for an IAP device. Create instead!"), 1u);
  void* vfs = nullptr;
  ASSERT_EQ(view->QueryInterface(&vfs, IDaxVfs::iid), DAX_OK);
  EXPECT_EQ(vfs, static_cast<void*>(view)) << "one table for both interfaces";
  EXPECT_EQ(view->QueryInterface(nullptr, IDaxVfs::iid), DAXERR_INVALID_ARG);
  // Gives back the reference QueryInterface added; otherwise the last Release would not return 0.
  static_cast<IDaxVfs*>(vfs)->Release();
  EXPECT_EQ(view->Release(), 0);
}

// Covers both halves of an open: what the device returns at once from its OpenIAP, and the result
// it delivers later through the completion object.
TEST_F(VfsIAPDeviceTest, OpenWaitsForTheCompletionThenFiresTheCallbacks) {
  IDaxVfsIAPDevice* view = View("iapdevice://phone");
  ASSERT_NE(view, nullptr);
  DaxIAPOpenParameters params;
  params.carplay = 1;

  // The recording device keeps the completion in pending_open instead of answering it, so the test
  // decides when the open ends.
  ViewScript().complete_open = false;
  // OpenIAP blocks its caller, so it needs a thread of its own while this one plays the device.
  std::future<VelmoraError> opened = std::async(std::launch::async, [&] { return view->OpenIAP(params); });
  ASSERT_TRUE(ViewScript().WaitFor("OpenIAP("));
  EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "waits for the device";
  DaxIAPOpenCompletion* completion = nullptr;
  {
    // The field is written on the opening thread, so it is read under the script's mutex.
    std::lock_guard<std::mutex> lock(ViewScript().mutex);
    completion = ViewScript().pending_open;
  }
  ASSERT_NE(completion, nullptr);
  completion->SetResult(DAX_OK);
  EXPECT_EQ(opened.get(), DAX_OK);
  // OpenIAP fires the callbacks before it returns, so the entry is already in the log once get()
  // has delivered the result.
  EXPECT_EQ(ViewScript().Calls().back(), "FireCallbacks(options=000100)");

  struct Case {
    const char* name;
    // start is the device's immediate return, result what the completion reports, and expected
    // what the view must return.
    VelmoraError start, result, expected;
    bool fires;
  } cases[] = {
      {"opened", DAX_OK, DAX_OK, DAX_OK, true},
      {"a refused start returns at once", DAXERR_NOT_CONNECTED, DAX_OK, DAXERR_NOT_CONNECTED, false},
      {"a failed open", DAX_OK, DAXERR_TIMEOUT, DAXERR_TIMEOUT, false},
      {"opened again after a failure", DAX_OK, DAX_OK, DAX_OK, true},
  };
  for (const Case& c : cases) {
    // Clears the log and the script between cases while the view keeps its device, so no Create
    // appears in the expected calls.
    ViewScript().Reset();
    ViewScript().open_start = c.start;
    ViewScript().open_result = c.result;
    EXPECT_EQ(view->OpenIAP(params), c.expected) << c.name;
    std::vector<std::string> expected = {"OpenIAP(options=000100)"};
    if (c.fires) expected.push_back("FireCallbacks(options=000100)");
    EXPECT_EQ(ViewScript().Calls(), expected) << c.name;
  }
  ViewScript().answers["CloseIAP"] = DAXERR_NOT_CONNECTED;
  EXPECT_EQ(view->CloseIAP(params), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(view->Release(), 0);
}

TEST_F(VfsIAPDeviceTest, AViewWithoutDeviceOpensNothing) {
  // Constructed but never created: what a view is after a failed Create.
  DaxVfsIAPDevice* bare = new DaxVfsIAPDevice;
  // A new object starts without a reference; this one is the caller's, and the Release at the end
  // returns 0 and destroys the object.
  bare->AddRef();
  IDaxVfsIAPDevice* view = bare;
  DaxIAPOpenParameters params;
  EXPECT_EQ(view->OpenIAP(params), DAXERR_NOT_AVAILABLE);
  // Without a device there is nothing to close, so closing succeeds where opening and forwarding
  // report DAXERR_NOT_AVAILABLE.
  EXPECT_EQ(view->CloseIAP(params), DAX_OK);
  EXPECT_EQ(view->StopVoiceOver(), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(view->GetType(), 0u);
  EXPECT_STREQ(view->GetURL(), "");
  EXPECT_TRUE(ViewScript().Calls().empty());
  EXPECT_EQ(view->Release(), 0);
}

TEST_F(VfsIAPDeviceTest, TheDeviceNameChoosesTheRegistryDevice) {
  // Counted relative to the start, so devices already in the registry do not disturb the check.
  uint32_t before = g_class_factory.Devices().Count();
  IDaxVfsIAPDevice* a = View("iapdevice://wifi://phone?transport=wifi");
  IDaxVfsIAPDevice* b = View("iapdevice://wifi://phone?reopen=1&x=2");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(g_class_factory.Devices().Count(), before + 1) << "one device for both views";
  EXPECT_EQ(ViewScript().created, 1);
  EXPECT_EQ(ViewScript().Calls()[0], "Create(wifi://phone, 0)");
  EXPECT_EQ(a->Release(), 0);
  EXPECT_EQ(b->Release(), 0);

  VelmoraError err = DAX_OK;
  // Both URLs leave an empty device name, one with and one without parameters.
  for (const char* url : {"iapdevice://?x=1", "iapdevice://"}) {
    EXPECT_EQ(View(url, 0, &err), nullptr) << url;
    EXPECT_EQ(err, DAXERR_INVALID_ARG) << url;
  }
  EXPECT_EQ(ViewScript().created, 1) << "the registry was not asked";
}

TEST_F(VfsIAPDeviceTest, OnlyTheLifecycleViewDisconnectsTheDevice) {
  // The order matters: the round with flags 0 leaves the device registered, and the round with
  // 0x4000 finds it again. That is why the second log has no Create.
  for (uint32_t flags : {0u, 0x4000u}) {
    SCOPED_TRACE(flags);
    ViewScript().Reset();
    IDaxVfsIAPDevice* view = View("iapdevice://usb-1-2", flags);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->Release(), 0);
    void* found = nullptr;
    VelmoraError err = g_class_factory.Devices().Find(&found, "usb-1-2", "DaxIAPDevice", IDaxIAPDevice::iid);
    if (flags) {
      EXPECT_EQ(err, DAXERR_NOT_FOUND);
      // The device the first view left registered, found again and let go.
      EXPECT_EQ(ViewScript().Calls(), (std::vector<std::string>{"Delete()", "Destroyed()"}));
    } else {
      EXPECT_EQ(err, DAX_OK) << "kept for the next view of the name";
      EXPECT_EQ(ViewScript().Calls(), std::vector<std::string>{"Create(usb-1-2, 0)"});
      // Returns the reference from Find, so that TearDown's Disconnect can end the device.
      static_cast<IDaxIAPDevice*>(found)->Release();
    }
  }
}

TEST_F(VfsIAPDeviceTest, ForwardersRaceTheLastRelease) {
  IDaxVfsIAPDevice* view = View("iapdevice://phone");
  ASSERT_NE(view, nullptr);
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Taken before the thread starts, so each thread owns its reference and the view cannot vanish
    // while a thread is still running.
    view->AddRef();
    threads.emplace_back([view, t, &go] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(view->StartVoiceOver(), DAX_OK);
        EXPECT_EQ(view->GetType(), 0x34A5066Au);
        EXPECT_EQ(view->SetMediaLibraryStatus(static_cast<uint32_t>(t)), DAX_OK);
      }
      view->Release();  // one of them is the last
    });
  }
  // The threads still wait for go and hold four references, so this Release cannot be the last
  // one.
  EXPECT_GT(view->Release(), 0);
  go = 1;
  for (std::thread& t : threads) t.join();
  // One Create plus 4 threads times 200 rounds times 3 calls makes 2401; a lost or doubled call
  // changes the sum.
  EXPECT_EQ(ViewScript().Calls().size(), 1u + 4 * 200 * 3);
}

}  // namespace
