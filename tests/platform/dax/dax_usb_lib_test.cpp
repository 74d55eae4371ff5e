// The engine's USB library against the fake MTP device as a process, at
// both packet sizes: descriptors, USB's packet rules on bulk reads, the
// interrupt endpoint running beside bulk traffic, cancel, stop, unplug and
// time-outs; and the scripted library hook.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "IDaxUSBLib.h"
#include "fake_mtp_process.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A loaded machine (sanitizers, parallel tests) may wake a waiter late; only
// a wait that never ends is a fault, so the upper bounds are that generous.
constexpr long long kUsbLibFaultBoundMs = 5000;

// A time-out never ends the wait early (one millisecond of clock rounding).
void ExpectTimedOutAfter(long long waitedMs, unsigned timeoutMs) {
  EXPECT_GE(waitedMs, static_cast<long long>(timeoutMs) - 1);
  EXPECT_LT(waitedMs, timeoutMs + kUsbLibFaultBoundMs);
}

std::string Hex(size_t n, uint8_t fill) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[fill >> 4]);
    out.push_back(kDigits[fill & 15]);
  }
  return out;
}

// One fake device at a packet size, opened through the library.
class UsbLibAtPacketSize : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    m_fake.reset(new FakeMtpProcess({"--mps", std::to_string(GetParam())}));
    ASSERT_TRUE(m_fake->Ready());
    ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_USB_DEVICE_DIR, m_fake->UsbDir().c_str()), DAX_OK);
    ASSERT_EQ(g_class_factory.CreateUSBLib(&m_lib), DAX_OK);
    ASSERT_EQ(m_lib->OpenDescHandle("1-2", &m_desc), 0);
    ASSERT_EQ(m_lib->OpenDevice(m_desc, &m_dev), 0);
  }
  void TearDown() override {
    if (m_dev) m_lib->CloseDevice(m_dev);
    if (m_desc) m_lib->CloseDescHandle(m_desc);
    if (m_lib) m_lib->Destroy();
    m_fake.reset();
  }
  int Mps() const { return GetParam(); }
  int Read(int n, unsigned timeout = 2000) {
    m_buffer.assign(static_cast<size_t>(n) + 1, 0);
    return m_lib->BulkRead(m_dev, 0x81, m_buffer.data(), n, timeout);
  }

  std::unique_ptr<FakeMtpProcess> m_fake;
  IDaxUSBLib* m_lib = nullptr;
  DaxUSBDescHandle* m_desc = nullptr;
  DaxUSBDevice* m_dev = nullptr;
  std::vector<uint8_t> m_buffer;
};

TEST_P(UsbLibAtPacketSize, DescriptorsComeFromTheDevice) {
  DaxUSBRawDevice* raw = nullptr;
  ASSERT_EQ(m_lib->GetRawDevice(m_desc, &raw), 0);
  EXPECT_EQ(raw->device.idVendor, 0x1D6B);
  EXPECT_EQ(raw->device.idProduct, 0x0104);
  ASSERT_EQ(raw->configCount, 1u);
  const DaxUSBConfigDescriptor& c = raw->configs[0];
  EXPECT_EQ(c.bConfigurationValue, 1);
  ASSERT_EQ(c.settingCount, 1u);
  const DaxUSBInterfaceDescriptor& s = c.settings[0];
  EXPECT_EQ(s.bInterfaceClass, 6);
  EXPECT_EQ(s.bInterfaceSubClass, 1);
  EXPECT_EQ(s.bInterfaceProtocol, 1);
  ASSERT_EQ(s.bNumEndpoints, 3);
  EXPECT_EQ(s.endpoints[0].bEndpointAddress, 0x81);
  EXPECT_EQ(s.endpoints[0].wMaxPacketSize, Mps());
  EXPECT_EQ(s.endpoints[1].bEndpointAddress, 0x02);
  EXPECT_EQ(s.endpoints[2].bmAttributes, 3);
  m_lib->FreeRawDevice(raw);

  DaxUSBDeviceDescriptor* d = nullptr;
  ASSERT_EQ(m_lib->GetDeviceDescriptor(m_dev, &d), 0);
  char text[64];
  EXPECT_EQ(m_lib->GetStringDescriptorAscii(m_dev, d->iManufacturer, text, sizeof text), 12);
  EXPECT_STREQ(text, "Velmora Test");
  EXPECT_GT(m_lib->GetStringDescriptorAscii(m_dev, d->iSerialNumber, text, sizeof text), 0);
  EXPECT_STREQ(text, "0123456789ABCDEF");
  EXPECT_EQ(m_lib->GetStringDescriptorAscii(m_dev, 9, text, sizeof text), DAX_USB_ERROR_PIPE);
  m_lib->FreeDeviceDescriptor(d);
  int active = -1;
  EXPECT_EQ(m_lib->GetConfiguration(m_dev, &active), 0);
  EXPECT_EQ(active, 1);
}

TEST_P(UsbLibAtPacketSize, BulkReadsFollowThePacketRules) {
  const int m = Mps();
  const int tail = m / 5 + 1;  // a short packet: 100 at 512, 13 at 64
  // A full packet then a short one: the short one ends the read.
  ASSERT_TRUE(m_fake->Command("packets 0x81 " + Hex(m, 1) + " " + Hex(tail, 2)));
  EXPECT_EQ(Read(2 * m), m + tail);
  EXPECT_EQ(m_buffer[m], 2);
  // A full packet and a zero-length packet: the read ends, the packet is consumed.
  ASSERT_TRUE(m_fake->Command("packets 0x81 " + Hex(m, 3) + " - " + Hex(1, 4)));
  EXPECT_EQ(Read(4 * m), m);
  EXPECT_EQ(Read(4 * m), 1) << "the zero-length packet was consumed by the read it ended";
  EXPECT_EQ(m_buffer[0], 4);
  // More than asked: the read ends full, the rest comes next.
  const int extra = m * 88 / 512 + 1;
  ASSERT_TRUE(m_fake->Command("packets 0x81 " + Hex(m, 5) + " " + Hex(extra, 6)));
  EXPECT_EQ(Read(m), m);
  EXPECT_EQ(Read(m), extra);
  // A zero-length read against data, and a packet larger than the room left.
  ASSERT_TRUE(m_fake->Command("packets 0x81 " + Hex(8, 7) + " " + Hex(m, 8)));
  EXPECT_EQ(Read(0), DAX_USB_ERROR_OVERFLOW);
  EXPECT_EQ(Read(m / 2), DAX_USB_ERROR_OVERFLOW);
  // A stall and an injected protocol error end the read they reach.
  ASSERT_TRUE(m_fake->Command("stall 0x81"));
  EXPECT_EQ(Read(m), DAX_USB_ERROR_PIPE);
  ASSERT_TRUE(m_fake->Command("fault 0x81 -14"));
  EXPECT_EQ(Read(m), DAX_USB_ERROR_PROTOCOL);
}

// Never before the time-out; how late is printed, not asserted (a loaded
// machine may run the thread late): docs/mtp-transport.md has the figures.
TEST_P(UsbLibAtPacketSize, TimeOutsKeepTheirTime) {
  for (unsigned timeout : {100u, 200u}) {
    Clock::time_point start = Clock::now();
    EXPECT_EQ(Read(Mps(), timeout), DAX_USB_ERROR_TIMEOUT);
    long long bulk = MsSince(start);
    ExpectTimedOutAfter(bulk, timeout);
    uint8_t event[24];
    start = Clock::now();
    EXPECT_EQ(m_lib->InterruptRead(m_dev, 0x83, event, sizeof event, timeout), DAX_USB_ERROR_TIMEOUT);
    long long interrupt = MsSince(start);
    ExpectTimedOutAfter(interrupt, timeout);
    printf("time-out %u ms: bulk read ended after %lld ms, interrupt read after %lld ms\n", timeout, bulk, interrupt);
  }
}

// An interrupt read waits for ever beside 1 MiB each way on bulk; cancel
// ends only the bulk waits, stop ends everything (within 50 ms: its waits
// look at the stop every 10 ms; the time is printed, not asserted, and
// docs/mtp-transport.md has the figures).
TEST_P(UsbLibAtPacketSize, InterruptReadRunsBesideBulkUntilStopped) {
  std::atomic<int> interruptResult{1};
  std::atomic<long long> interruptEndedAt{0};
  Clock::time_point start = Clock::now();
  std::thread events([&] {
    uint8_t event[24];
    interruptResult = m_lib->InterruptRead(m_dev, 0x83, event, sizeof event, 0x7FFFFFFF);
    interruptEndedAt = MsSince(start);
  });
  const int kMiB = 1 << 20;
  std::vector<uint8_t> out(kMiB, 0);
  std::thread writer([&] { EXPECT_EQ(m_lib->BulkWrite(m_dev, 0x02, out.data(), kMiB, 20000), kMiB); });
  m_fake->Send("flood 0x81 " + std::to_string(kMiB));
  int total = 0;
  std::vector<uint8_t> in(65536);
  while (total < kMiB) {
    int r = m_lib->BulkRead(m_dev, 0x81, in.data(), static_cast<int>(in.size()), 5000);
    ASSERT_GT(r, 0);
    total += r;
  }
  writer.join();
  EXPECT_EQ(total, kMiB);
  EXPECT_FALSE(m_fake->WaitEvent("done").empty());
  EXPECT_EQ(interruptResult.load(), 1) << "the interrupt read still waits";

  // Cancel ends a waiting bulk read, not the interrupt read.
  std::atomic<int> bulkResult{1};
  std::thread reader([&] { bulkResult = Read(Mps(), 0); });
  // A cancel only ends reads already waiting: cancel until the read has
  // begun and ended (a loaded machine may start the thread late).
  while (bulkResult.load() == 1) {
    EXPECT_EQ(m_lib->CancelTransfers(m_dev), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reader.join();
  EXPECT_EQ(bulkResult.load(), DAX_USB_ERROR_CANCELLED);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(interruptResult.load(), 1);

  long long stopAt = MsSince(start);
  m_lib->Stop(m_dev);
  events.join();
  EXPECT_EQ(interruptResult.load(), DAX_USB_ERROR_CANCELLED);
  long long latency = interruptEndedAt.load() - stopAt;
  EXPECT_LT(latency, kUsbLibFaultBoundMs) << "stop leaves the endless interrupt read waiting";
  printf("stop ended the waiting interrupt read after %lld ms\n", latency);
  EXPECT_EQ(Read(Mps(), 1000), DAX_USB_ERROR_CANCELLED) << "later transfers end too";
  EXPECT_EQ(m_fake->Field(m_fake->WaitEvent("usb_op"), "op"), "stop");
}

TEST_P(UsbLibAtPacketSize, UnplugAnswersNoDeviceToEveryCall) {
  std::atomic<int> interruptResult{1};
  std::thread events([&] {
    uint8_t event[24];
    interruptResult = m_lib->InterruptRead(m_dev, 0x83, event, sizeof event, 0x7FFFFFFF);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(m_fake->Command("unplug"));
  events.join();
  EXPECT_EQ(interruptResult.load(), DAX_USB_ERROR_NO_DEVICE);
  EXPECT_EQ(Read(Mps()), DAX_USB_ERROR_NO_DEVICE);
  uint8_t byte = 0;
  EXPECT_EQ(m_lib->BulkWrite(m_dev, 0x02, &byte, 1, 1000), DAX_USB_ERROR_NO_DEVICE);
  EXPECT_EQ(m_lib->ControlTransfer(m_dev, 0x80, 0, 0, 0, &byte, 1, 1000), DAX_USB_ERROR_NO_DEVICE);
  DaxUSBDescHandle* again = nullptr;
  EXPECT_EQ(m_lib->OpenDescHandle("1-2", &again), DAX_USB_ERROR_NO_DEVICE);
}

// Teardown racing use: a bulk reader, a bulk writer, an interrupt reader
// and a control caller keep calling while another thread cancels, stops
// (or not) and closes the device. Every call under way ends, the close
// returns once they have left, and every later call with the closed device
// answers -4 without touching it (ThreadSanitizer and AddressSanitizer
// watch the frees).
TEST_P(UsbLibAtPacketSize, CloseAndStopRaceTransfersUnderWay) {
  for (bool stopFirst : {true, false}) {
    SCOPED_TRACE(stopFirst ? "stop, then close" : "close alone");
    if (!m_dev) {
      ASSERT_EQ(m_lib->OpenDevice(m_desc, &m_dev), 0);
    }
    DaxUSBDevice* dev = m_dev;
    std::atomic<bool> closed{false};
    std::atomic<bool> done{false};
    // Per worker: bytes or calls that succeeded, and what the calls begun
    // after the close answered (those under way at the close may end
    // either way).
    struct Worker {
      std::atomic<long long> progress{0};
      std::atomic<int> refusedAfterClose{0};
      std::atomic<int> wrongAfterClose{0};
    } workers[4];
    auto account = [&](Worker& w, bool begunAfterClose, int r) {
      if (r >= 0) w.progress += r > 0 ? r : 1;
      if (begunAfterClose) {
        if (r == DAX_USB_ERROR_NO_DEVICE)
          ++w.refusedAfterClose;
        else
          ++w.wrongAfterClose;
      }
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      std::vector<uint8_t> in(65536);
      while (!done.load()) {
        bool after = closed.load();
        account(workers[0], after, m_lib->BulkRead(dev, 0x81, in.data(), static_cast<int>(in.size()), 0));
      }
    });
    threads.emplace_back([&] {
      std::vector<uint8_t> out(64 * 1024, 0);
      while (!done.load()) {
        bool after = closed.load();
        account(workers[1], after, m_lib->BulkWrite(dev, 0x02, out.data(), static_cast<int>(out.size()), 0));
      }
    });
    threads.emplace_back([&] {
      uint8_t event[24];
      while (!done.load()) {
        bool after = closed.load();
        account(workers[2], after, m_lib->InterruptRead(dev, 0x83, event, sizeof event, 0x7FFFFFFF));
      }
    });
    threads.emplace_back([&] {
      int value = 0;
      while (!done.load()) {
        bool after = closed.load();
        account(workers[3], after, m_lib->GetConfiguration(dev, &value));
      }
    });
    // Traffic on every pipe until each worker has moved something.
    auto busy = [&] {
      for (Worker& w : workers)
        if (w.progress.load() == 0) return false;
      return true;
    };
    Clock::time_point start = Clock::now();
    while (!busy() && MsSince(start) < 60000) {
      // No ASSERT while the workers run: the close below ends them either way.
      if (workers[0].progress.load() == 0) {
        EXPECT_TRUE(m_fake->Command("flood 0x81 65536"));
      }
      if (workers[2].progress.load() == 0) {
        EXPECT_TRUE(m_fake->Command("event 0x4002 1"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(busy()) << "progress of the bulk reader, writer, interrupt reader, control caller: "
                        << workers[0].progress << " " << workers[1].progress << " " << workers[2].progress << " "
                        << workers[3].progress;
    m_fake->Send("flood 0x81 4194304");
    EXPECT_EQ(m_lib->CancelTransfers(dev), 0);
    if (stopFirst) m_lib->Stop(dev);
    m_lib->CloseDevice(dev);
    m_dev = nullptr;
    closed = true;
    // Each worker's next call is refused; then they all leave.
    start = Clock::now();
    auto allRefused = [&] {
      for (Worker& w : workers)
        if (w.refusedAfterClose.load() == 0) return false;
      return true;
    };
    while (!allRefused() && MsSince(start) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done = true;
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(allRefused()) << "refused after the close: " << workers[0].refusedAfterClose << " "
                              << workers[1].refusedAfterClose << " " << workers[2].refusedAfterClose << " "
                              << workers[3].refusedAfterClose;
    for (Worker& w : workers) EXPECT_EQ(w.wrongAfterClose.load(), 0) << "worker " << (&w - workers);
    // A second close of the same device is harmless.
    m_lib->CloseDevice(dev);
    uint8_t byte = 0;
    EXPECT_EQ(m_lib->BulkWrite(dev, 0x02, &byte, 1, 100), DAX_USB_ERROR_NO_DEVICE);
    m_fake->Discard();
  }
}

INSTANTIATE_TEST_SUITE_P(PacketSizes, UsbLibAtPacketSize, testing::Values(64, 512));

TEST(DaxUSBLibTest, RefusesPathsOutsideTheDeviceFolder) {
  IDaxUSBLib* lib = nullptr;
  ASSERT_EQ(g_class_factory.CreateUSBLib(&lib), DAX_OK);
  DaxUSBDescHandle* h = nullptr;
  for (const char* path : {"../1-2", "1-2/x", "", "a b"})
    EXPECT_EQ(lib->OpenDescHandle(path, &h), DAX_USB_ERROR_INVALID_PARAM) << path;
  EXPECT_EQ(lib->OpenDescHandle(nullptr, &h), DAX_USB_ERROR_INVALID_PARAM);
  lib->Destroy();
}

TEST(DaxUSBLibTest, CreateHookIsAskedFirst) {
  struct Hooked {
    int calls = 0;
    VelmoraError answer = DAXERR_NOT_MINE;
  } hooked;
  DaxUSBLibFactory::SetCreateHook(
      [](void* context, IDaxUSBLib** out) -> VelmoraError {
        Hooked* h = static_cast<Hooked*>(context);
        ++h->calls;
        (void)out;
        return h->answer;
      },
      &hooked);
  IDaxUSBLib* lib = nullptr;
  EXPECT_EQ(g_class_factory.CreateUSBLib(&lib), DAX_OK) << "23 leaves the request to the stand-in";
  ASSERT_NE(lib, nullptr);
  lib->Destroy();
  hooked.answer = DAXERR_OUT_OF_MEMORY;
  EXPECT_EQ(g_class_factory.CreateUSBLib(&lib), DAXERR_OUT_OF_MEMORY);
  EXPECT_EQ(hooked.calls, 2);
  DaxUSBLibFactory::SetCreateHook(nullptr, nullptr);
  EXPECT_EQ(g_class_factory.CreateUSBLib(nullptr), DAXERR_INVALID_ARG);
}

}  // namespace
