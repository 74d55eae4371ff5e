// Making the device object: the engine factory's convention, Create's
// checks, and an engine without the authentication component (this
// program loads no module, so the registry cannot make one).

#include <gtest/gtest.h>

#include "DaxIAPDevice.h"
#include "DaxOptionNames.h"
#include "log_capture.h"

namespace {

using dax_iap_test::LogCapture;

// Holds one options object for the length of a test and releases it at scope end. The constructor
// reports a failure with EXPECT, because gtest's ASSERT macros return from the enclosing function
// and cannot be used in a constructor.
struct Options {
  Options() { EXPECT_EQ(DaxCreateOptions(&options), DAX_OK); }
  ~Options() { options->Release(); }
  IDaxOptions* options = nullptr;
};

TEST(DeviceCreateTest, CreateChecksItsAttributesAndNeedsTheAuthenticationComponent) {
  LogCapture log;
  Options o;
  // Each row gets further into Create than the row before: both URL rows stop at the URL check,
  // the third at the options check, and the last passes both and fails on the component. There the
  // log carries the inner code 23 while the caller gets 146, so code and log line are checked
  // separately.
  struct Case {
    const char* name;
    const char* url;
    bool with_options;
    VelmoraError expected;
    const char* line;
  } cases[] = {
      {"empty URL", "", true, DAXERR_INVALID_ARG, "->Create: url.empty() -> 11"},
      {"no URL", nullptr, true, DAXERR_INVALID_ARG, "->Create: url.empty() -> 11"},
      {"no options", "usb://1-1", false, DAXERR_OUT_OF_MEMORY, "->Create: options.empty() -> 12"},
      {"no authentication component", "usb://1-1", true, 146,
       "->Create: g_class_factory.CreateDevice(IDaxAppleAuth) returned 23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    DaxClassAttributes attrs{};
    attrs.iid = IDaxIAPDevice::iid;
    attrs.url = c.url;
    attrs.io.options = c.with_options ? o.options : nullptr;
    void* out = nullptr;
    EXPECT_EQ(DaxCreateIAPDevice(&out, attrs), c.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(log.Count(c.line), 1u);
    // The factory logs its closing line once on failure too.
    EXPECT_EQ(log.Count("DaxCreateIAPDevice(): pdevice["), 1u);
  }
  DaxClassAttributes attrs{};
  EXPECT_EQ(DaxCreateIAPDevice(nullptr, attrs), DAXERR_INVALID_ARG);
}

TEST(DeviceCreateTest, ASecondCreateIsRefusedAndQueryInterfaceComparesIdentifiersByAddress) {
  LogCapture log;
  Options o;
  DaxIAPDevice* device = new DaxIAPDevice;
  // This reference is dropped by the last Release; in between, each successful QueryInterface adds
  // one that the test gives back.
  device->AddRef();
  DaxClassAttributes attrs{};
  attrs.url = "usb://1-1";
  attrs.io.options = o.options;
  EXPECT_EQ(device->Create(attrs), 146) << "no authentication module in this program";
  // The first Create failed after making the mutex and left it in place, so a retry on the same
  // object stops earlier, with 13 instead of 146.
  EXPECT_EQ(device->Create(attrs), DAXERR_NOT_AVAILABLE) << "the detect mutex exists";
  EXPECT_EQ(log.Count("->Create: detect mutex.Create() returned 13"), 1u);

  void* out = nullptr;
  // A local array has its own address, so equal text here cannot be mistaken for the same
  // identifier.
  char copy[] = "IDaxIAPDevice";
  EXPECT_EQ(device->QueryInterface(&out, copy), DAXERR_NOT_MINE) << "same text, other object";
  EXPECT_EQ(device->QueryInterface(nullptr, IDaxIAPDevice::iid), DAXERR_INVALID_ARG);
  ASSERT_EQ(device->QueryInterface(&out, IDaxIAPDevice::iid), DAX_OK);
  EXPECT_EQ(out, static_cast<IDaxIAPDevice*>(device));
  static_cast<IDaxIAPDevice*>(out)->Release();
  ASSERT_EQ(device->QueryInterface(&out, IDaxDeviceClass::iid), DAX_OK) << "the base's interfaces";
  static_cast<IDaxDeviceClass*>(out)->Release();

  EXPECT_EQ(device->Delete(), DAX_OK);
  // Delete may be repeated: the second call returns DAX_OK and logs a line. It does not free the
  // object, which lives until Release.
  EXPECT_EQ(device->Delete(), DAX_OK);
  EXPECT_EQ(log.Count("->Delete() redundant"), 1u);
  device->Release();
}

}  // namespace
