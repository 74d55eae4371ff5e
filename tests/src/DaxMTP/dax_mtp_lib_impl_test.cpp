// The PTP transaction engine against the fake MTP device as a process:
// opening, the session, every operation wrapper against the fake's
// storage, refusals that send nothing, the vendor UUID request, the data
// phase of whole packets, the class cancel request and closing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxMTPLibImpl.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "IDaxPool.h"
#include "fake_mtp_process.h"
#include "process_census.h"
#include "log_capture.h"

namespace {

using dax_iap_test::LogCapture;

const std::string kMusic = std::string(HEADUNIT_SOURCE_DIR) + "/tests/src/DaxMTP/data/music";
const std::string kTree = std::string(HEADUNIT_SOURCE_DIR) + "/tests/src/DaxMTP/data/library_tree.json";
constexpr uint32_t kTimeout = 5000;
constexpr uint32_t kStorage = 0x00010001;
// Handles of the fake's walk of the music folder (sorted, breadth first).
constexpr uint32_t kAlbum = 1, kEmpty = 2, kNotes = 3, kFirstSong = 4, kSecondSong = 5;

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

DaxMTPDevAttrs Attributes(uint16_t vid = 0x1D6B, uint32_t flags = 0) {
  DaxMTPDevAttrs a = {};
  a.idVendor = vid;
  a.idProduct = 0x0104;
  a.flags = flags;
  return a;
}

class MtpLibImplTest : public testing::Test {
 protected:
  void Start(std::vector<std::string> options = {}) {
    if (std::find(options.begin(), options.end(), "--tree") == options.end())
      options.insert(options.end(), {"--storage", "Internal storage=" + kMusic});
    m_fake.reset(new FakeMtpProcess(options));
    ASSERT_TRUE(m_fake->Ready());
    ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_USB_DEVICE_DIR, m_fake->UsbDir().c_str()), DAX_OK);
  }
  void Open(const DaxMTPDevAttrs& attributes = Attributes(), const char* uuid = nullptr) {
    ASSERT_EQ(m_lib.CreateMTPDevice("mtp://1-2", attributes, uuid), DAX_OK);
    ASSERT_EQ(m_lib.OpenMTPDevice(uuid, kTimeout), DAX_OK);
    // Transactions of an earlier handle may still be reported before it.
    std::string line;
    do {
      line = m_fake->WaitEvent("transaction");
    } while (!line.empty() && m_fake->Field(line, "operation") != std::to_string(0x1002));
    ASSERT_FALSE(line.empty());
  }
  void TearDown() override {
    m_lib.CloseMTPDevice();
    m_lib.DestroyMTPDevice();
  }
  std::string NextTransaction() { return m_fake->WaitEvent("transaction", 3000); }

  std::unique_ptr<FakeMtpProcess> m_fake;
  DaxMTPLibImpl m_lib;
};

TEST_F(MtpLibImplTest, EveryWrapperAgainstTheFakesStorage) {
  Start();
  Open();
  uint16_t vid = 0;
  DaxString product, maker, serial;
  ASSERT_EQ(m_lib.GetUSBAttrs(&vid, nullptr, &product, &maker, &serial), DAX_OK);
  EXPECT_EQ(vid, 0x1D6B);
  EXPECT_STREQ(product.c_str(), "Fake MTP Player");
  EXPECT_STREQ(serial.c_str(), "0123456789ABCDEF");

  DaxMTPDeviceInfo info;
  ASSERT_EQ(m_lib.GetDeviceInfo(kTimeout, &info), DAX_OK);
  EXPECT_STREQ(info.manufacturer.c_str(), "Velmora Test");
  EXPECT_STREQ(info.model.c_str(), "Fake MTP Player");
  EXPECT_EQ(m_fake->Field(NextTransaction(), "id"), "1") << "the first request after OpenSession carries 1";

  DaxMTPIdArray storages;
  ASSERT_EQ(m_lib.GetStorageIDs(kTimeout, &storages), DAX_OK);
  ASSERT_EQ(storages.length(), 1u);
  EXPECT_EQ(storages[0], kStorage);
  DaxMTPStorageInfo storage;
  ASSERT_EQ(m_lib.GetStorageInfo(kTimeout, kStorage, &storage), DAX_OK);
  EXPECT_STREQ(storage.storageDescription.c_str(), "Internal storage");
  EXPECT_EQ(storage.storageId, kStorage);

  DaxMTPIdArray root;
  ASSERT_EQ(m_lib.GetObjectHandles(kTimeout, kStorage, 0, 0xFFFFFFFF, &root), DAX_OK);
  ASSERT_EQ(root.length(), 3u);
  uint32_t count = 0;
  ASSERT_EQ(m_lib.GetNumObjects(kTimeout, kStorage, 0, kAlbum, &count), DAX_OK);
  EXPECT_EQ(count, 2u);

  DaxMTPObjectInfo album, song;
  ASSERT_EQ(m_lib.GetObjectInfo(kTimeout, kAlbum, &album), DAX_OK);
  EXPECT_STREQ(album.filename.c_str(), "Album");
  EXPECT_EQ(album.objectFormat, 0x3001);
  ASSERT_EQ(m_lib.GetObjectInfo(kTimeout, kFirstSong, &song), DAX_OK);
  EXPECT_STREQ(song.filename.c_str(), "01 First Song.mp3");
  EXPECT_EQ(song.objectCompressedSize, 3000u);
  EXPECT_EQ(song.parentObject, kAlbum);
  EXPECT_NE(DaxMTPHelper::DateTimeToSeconds(song.modificationDate.c_str()), 0u);

  std::vector<uint8_t> file = FileBytes(kMusic + "/Album/01 First Song.mp3");
  std::vector<uint8_t> page(1000 + 8, 0xEE);
  uint32_t received = 0;
  ASSERT_EQ(m_lib.GetPartialObject(kTimeout, kFirstSong, 100, 1000, page.data(), &received), DAX_OK);
  EXPECT_EQ(received, 1000u);
  EXPECT_TRUE(std::equal(page.begin(), page.begin() + 1000, file.begin() + 100));
  EXPECT_EQ(page[1000], 0xEE);
  ASSERT_EQ(m_lib.GetPartialObject(kTimeout, kFirstSong, 2500, 1000, page.data(), &received), DAX_OK);
  EXPECT_EQ(received, 500u) << "the rest of the file";
  // 500 bytes of payload make a data container of exactly one packet: the
  // fake's zero-length packet is skipped before the response.
  ASSERT_EQ(m_lib.GetPartialObject(kTimeout, kFirstSong, 0, 500, page.data(), &received), DAX_OK);
  EXPECT_EQ(received, 500u);
  EXPECT_FALSE(m_fake->WaitEvent("zlp").empty());

  DaxMTPPropValueRecord name;
  ASSERT_EQ(m_lib.GetObjectPropValue(kTimeout, kNotes, 0xDC07, &name), DAX_OK);
  EXPECT_STREQ(name.value.str.c_str(), "notes.txt");
  DaxMTPPropValueRecord size;
  ASSERT_EQ(m_lib.GetObjectPropValue(kTimeout, kSecondSong, 0xDC04, &size), DAX_OK);
  EXPECT_EQ(size.value.value.u64(), 16896u);
  DaxMTPPropValueRecord friendly;
  ASSERT_EQ(m_lib.GetDevicePropValue(kTimeout, 0xD402, &friendly), DAX_OK);
  EXPECT_STREQ(friendly.value.str.c_str(), "Fake MTP Player");

  DaxMTPObjectPropList list;
  ASSERT_EQ(m_lib.GetObjectPropList(kTimeout, kSecondSong, 0, 0xFFFFFFFF, 0, 0, &list), DAX_OK);
  EXPECT_STREQ(list.filename.c_str(), "02 Second Song.mp3");
  EXPECT_EQ(list.objectSize, 16896u);
  EXPECT_EQ(list.parentObject, kAlbum);
  EXPECT_EQ(list.objectFormat, 0x3009);

  DaxMTPCodeArray supported;
  ASSERT_EQ(m_lib.GetObjectPropsSupported(kTimeout, 0x3009, &supported), DAX_OK);
  EXPECT_GE(supported.length(), 8u);
  DaxMTPObjectPropDesc desc;
  ASSERT_EQ(m_lib.GetObjectPropDesc(kTimeout, 0xDC04, 0x3009, &desc), DAX_OK);
  EXPECT_EQ(desc.dataType, DAX_PTP_DTC_UINT64);
  DaxMTPIdArray references;
  references.append(7);
  ASSERT_EQ(m_lib.GetObjectReferences(kTimeout, kFirstSong, &references), DAX_OK);
  EXPECT_EQ(references.length(), 0u);

  const uint8_t kVendorData[15] = {0};
  EXPECT_EQ(m_lib.SendVendorPacket(kTimeout, 0x9503, nullptr, 0, kVendorData, sizeof kVendorData), DAX_OK);

  // The device's refusals map to errors.
  DaxArray<uint8_t> thumb;
  EXPECT_EQ(m_lib.GetThumb(kTimeout, kFirstSong, &thumb), DAXERR_UNEXPECTED) << "no thumbnail: another device code";
  DaxMTPObjectInfo none;
  EXPECT_EQ(m_lib.GetObjectInfo(kTimeout, 999, &none), DAXERR_NOT_FOUND_OBJECT);
  EXPECT_EQ(m_lib.GetStorageInfo(kTimeout, 0x00020001, &storage), DAXERR_NOT_FOUND_OBJECT);
  EXPECT_STREQ(storage.storageDescription.c_str(), "Internal storage") << "a failed read leaves the record";
}

// Refusals before anything is sent: nothing reaches the fake's record.
TEST_F(MtpLibImplTest, RefusalsSendNothing) {
  Start();
  Open();
  m_fake->TakeEvents("transaction");
  DaxMTPPropValueRecord v;
  EXPECT_EQ(m_lib.GetObjectPropValue(kTimeout, kNotes, 0xDC03, &v), DAXERR_INVALID_ARG);
  EXPECT_EQ(m_lib.GetDevicePropValue(kTimeout, 0xD403, &v), DAXERR_INVALID_ARG);
  const uint32_t six[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(m_lib.SendVendorPacket(kTimeout, 0x9503, six, 6, nullptr, 0), DAXERR_INVALID_ARG);
  // The next transaction is the first the fake sees.
  DaxMTPIdArray storages;
  ASSERT_EQ(m_lib.GetStorageIDs(kTimeout, &storages), DAX_OK);
  std::string t = NextTransaction();
  EXPECT_EQ(m_fake->Field(t, "operation"), std::to_string(0x1004));
  EXPECT_EQ(m_fake->Field(t, "id"), "1");
  EXPECT_TRUE(m_fake->TakeEvents("transaction").empty());
}

TEST_F(MtpLibImplTest, CloseSendsCloseSessionThenShutsDown) {
  Start();
  Open();
  m_fake->TakeEvents("usb_op");
  EXPECT_EQ(m_lib.CloseMTPDevice(), DAX_OK);
  EXPECT_EQ(m_fake->Field(NextTransaction(), "operation"), std::to_string(0x1003));
  std::vector<std::string> ops;
  for (int i = 0; i < 5; ++i) ops.push_back(m_fake->Field(m_fake->WaitEvent("usb_op", 3000), "op"));
  EXPECT_EQ(ops, (std::vector<std::string>{"stop", "reset_endpoint", "reset_endpoint", "reset_endpoint", "release"}));
}

TEST_F(MtpLibImplTest, NoDeviceAndNoHandle) {
  Start();
  ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_USB_DEVICE_DIR, "/nonexistent"), DAX_OK);
  EXPECT_EQ(m_lib.CreateMTPDevice("mtp://1-2", Attributes(), nullptr), DAXERR_UNEXPECTED);
  EXPECT_EQ(m_lib.OpenMTPDevice(nullptr, kTimeout), DAXERR_NOT_CONNECTED);
  DaxMTPIdArray ids;
  EXPECT_EQ(m_lib.GetStorageIDs(kTimeout, &ids), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(m_lib.CloseSession(kTimeout), DAX_PTP_RC_GENERAL_ERROR);
}

TEST_F(MtpLibImplTest, CreatedTwiceIsRefused) {
  Start();
  Open();
  EXPECT_EQ(m_lib.CreateMTPDevice("mtp://1-2", Attributes(), nullptr), DAXERR_NOT_AVAILABLE);
}

// The vendor UUID request goes to Samsung devices given a UUID argument.
TEST_F(MtpLibImplTest, SamsungUuidRequest) {
  ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_SYSTEM_UUID, "0123456789abcdef0123456789ABCDEF"), DAX_OK);
  const struct {
    const char* argument;
    const char* sent;  // "" for nothing sent
    const char* line;
  } kCases[] = {
      {"__seed__", "{01234567-89AB-CDEF-0123-456789ABCDEF}", nullptr},
      {"abc", "{abc}", nullptr},
      {"{abc}", "{abc}", nullptr},
      {"{abc", "{abc}", nullptr},
      {"", "", "Invalid empty UUID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.argument);
    LogCapture log;
    Start({"--vid", "0x04E8"});
    ASSERT_EQ(m_lib.CreateMTPDevice("mtp://1-2", Attributes(0x04E8), c.argument), DAX_OK);
    std::string request = m_fake->WaitEvent("vendor_request", *c.sent ? 3000 : 300);
    EXPECT_EQ(m_fake->Field(request, "data"), c.sent);
    if (*c.sent) {
      // Setup 40 A3 0000 0000 <length>.
      std::string setup;
      for (const std::string& l : m_fake->TakeEvents("control"))
        if (m_fake->Field(l, "request") == "163")
          setup = m_fake->Field(l, "request_type") + " " + m_fake->Field(l, "value") + " " +
                  m_fake->Field(l, "index") + " " + m_fake->Field(l, "length");
      EXPECT_EQ(setup, "64 0 0 " + std::to_string(strlen(c.sent)));
    }
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1u);
    }
    for (const auto& l : log.Matching("UUID: {")) EXPECT_EQ(l.level, DaxLogEx::LEVEL_DEBUG);
    m_lib.DestroyMTPDevice();
  }
  // An all-zero system UUID: nothing sent.
  ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_SYSTEM_UUID, "00000000-0000-0000-0000-000000000000"),
            DAX_OK);
  LogCapture log;
  Start({"--vid", "0x04E8"});
  ASSERT_EQ(m_lib.CreateMTPDevice("mtp://1-2", Attributes(0x04E8), "__seed__"), DAX_OK);
  EXPECT_EQ(m_fake->WaitEvent("vendor_request", 300), "");
  EXPECT_EQ(log.Count("Failed to generate UUID"), 1u);
  m_lib.DestroyMTPDevice();
  // Another vendor: nothing.
  Start();
  ASSERT_EQ(m_lib.CreateMTPDevice("mtp://1-2", Attributes(), "abc"), DAX_OK);
  EXPECT_EQ(m_fake->WaitEvent("vendor_request", 300), "");
}

// The class cancel request reaches an MTP interface that is not the first:
// the transaction it names ends, and the next one is not answered "busy".
TEST_F(MtpLibImplTest, CancelRequestReachesTheClaimedInterface) {
  Start({"--interface", "1"});
  Open();
  DaxMTPIdArray ids;
  ASSERT_EQ(m_lib.GetStorageIDs(kTimeout, &ids), DAX_OK);
  ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4101, \"busy\": true}"));
  DaxMTPStorageInfo info;
  EXPECT_EQ(m_lib.GetStorageInfo(300, kStorage, &info), DAXERR_TIMEOUT);
  EXPECT_EQ(m_lib.CancelReq(kTimeout), DAX_OK);
  std::string cancel = m_fake->WaitEvent("cancel", 3000);
  EXPECT_EQ(m_fake->Field(cancel, "index"), "1");
  EXPECT_EQ(m_fake->Field(cancel, "tid"), "2");
  EXPECT_EQ(m_fake->Field(cancel, "code"), std::to_string(0x4001));
  EXPECT_EQ(m_lib.GetStorageIDs(kTimeout, &ids), DAX_OK) << "not 26: the device ended the cancelled transaction";
  EXPECT_EQ(m_fake->WaitEvent("cancel_refused", 0), "");
}

TEST_F(MtpLibImplTest, EventsCarryTheSession) {
  Start();
  Open();
  ASSERT_TRUE(m_fake->Command("event 0x4002 7"));
  DaxMTPEvent e = {};
  ASSERT_EQ(m_lib.ReadEvent(kTimeout, &e), DAX_OK);
  EXPECT_EQ(e.code, 0x4002);
  EXPECT_EQ(e.sessionId, 1u);
  EXPECT_EQ(e.params[0], 7u);
  EXPECT_EQ(m_lib.ReadEvent(100, &e), DAXERR_TIMEOUT) << "the idle time-out";
  // Containers of 24, 12 and 7 bytes.
  ASSERT_TRUE(m_fake->Command("event 0x4002 1 2 3"));
  ASSERT_EQ(m_lib.ReadEvent(kTimeout, &e), DAX_OK);
  EXPECT_EQ(e.params[2], 3u);
  ASSERT_TRUE(m_fake->Command("event 0x400C"));
  ASSERT_EQ(m_lib.ReadEvent(kTimeout, &e), DAX_OK);
  EXPECT_EQ(e.code, 0x400C);
  EXPECT_EQ(e.params[0] | e.params[1] | e.params[2], 0u);
  ASSERT_TRUE(m_fake->Command("event-bytes 07000000040002"));
  EXPECT_EQ(m_lib.ReadEvent(kTimeout, &e), 200);
  ASSERT_TRUE(m_fake->Command("unplug"));
  EXPECT_EQ(m_lib.ReadEvent(kTimeout, &e), DAXERR_NOT_CONNECTED);
}

// The configuration the engine chooses and what it does to get it.
TEST_F(MtpLibImplTest, ConfigurationChoice) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    uint8_t configuration;
    const char* events;  // the USB requests, in order
  } kCases[] = {
      {"several compatible: the active one", {"--layout", "two-mtp", "--active", "2"}, 2, "claim 0"},
      {"active one not MTP: set the MTP one", {"--layout", "storage-then-mtp", "--active", "1"}, 2, "set 2; claim 0"},
      {"busy: kernel driver detached, set again",
       {"--layout", "storage-then-mtp", "--active", "1", "--kernel-driver", "0"},
       2,
       "set 2; kernel_driver_active 0; detach_kernel_driver 0; set 2; claim 0"},
      {"claim busy: detached, claimed again",
       {"--kernel-driver", "0"},
       1,
       "claim 0; kernel_driver_active 0; detach_kernel_driver 0; claim 0"},
      {"alternate setting", {"--alt-setting"}, 1, "claim 0; set_alt 0 1"},
      {"vendor class named MTP", {"--class-ff"}, 1, "claim 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Start(c.options);
    ASSERT_EQ(m_lib.CreateMTPDevice("mtp://1-2", Attributes(), nullptr), DAX_OK);
    EXPECT_EQ(m_lib.Handle()->config.configValue, c.configuration);
    // The configuration and interface requests in the order the fake saw them.
    std::vector<std::pair<double, std::string>> seen;
    for (const std::string& l : m_fake->TakeEvents("control"))
      if (m_fake->Field(l, "request") == "9" && m_fake->Field(l, "request_type") == "0")
        seen.push_back({std::stod(m_fake->Field(l, "t")), "set " + m_fake->Field(l, "value")});
    for (const std::string& l : m_fake->TakeEvents("usb_op")) {
      std::string op = m_fake->Field(l, "op");
      if (op == "set_alt")
        op += " " + m_fake->Field(l, "a") + " " + m_fake->Field(l, "b");
      else
        op += " " + m_fake->Field(l, "a");
      seen.push_back({std::stod(m_fake->Field(l, "t")), op});
    }
    std::sort(seen.begin(), seen.end());
    std::string events;
    for (const auto& e : seen) events += (events.empty() ? "" : "; ") + e.second;
    EXPECT_EQ(events, c.events);
    ASSERT_EQ(m_lib.OpenMTPDevice(nullptr, kTimeout), DAX_OK);
    m_lib.DestroyMTPDevice();
  }
}

// A refused first OpenSession rebuilds the handle and tries once more.
TEST_F(MtpLibImplTest, RefusedOpenSessionRebuildsOnce) {
  for (uint32_t flags : {0u, 0x10u}) {
    SCOPED_TRACE(flags);
    Start();
    ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4098, \"occurrence\": 1, \"response\": 8194}"));
    ASSERT_EQ(m_lib.CreateMTPDevice("mtp://1-2", Attributes(0x1D6B, flags), nullptr), DAX_OK);
    m_fake->TakeEvents("usb_op");
    EXPECT_EQ(m_lib.OpenMTPDevice(nullptr, kTimeout), DAX_OK);
    EXPECT_EQ(m_fake->Field(NextTransaction(), "response"), std::to_string(0x2002));
    EXPECT_EQ(m_fake->Field(NextTransaction(), "response"), std::to_string(0x2001));
    std::string ops;
    for (std::string l; !(l = m_fake->WaitEvent("usb_op", 0)).empty();) ops += m_fake->Field(l, "op") + " ";
    EXPECT_EQ(ops.find("reset_device") != std::string::npos, flags == 0x10) << ops;
    m_lib.DestroyMTPDevice();
  }
  // "Session already open" counts as open: no second attempt.
  Start();
  ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4098, \"occurrence\": 1, \"response\": 8222}"));
  ASSERT_EQ(m_lib.CreateMTPDevice("mtp://1-2", Attributes(), nullptr), DAX_OK);
  EXPECT_EQ(m_lib.OpenMTPDevice(nullptr, kTimeout), DAX_OK);
  EXPECT_EQ(m_fake->Field(NextTransaction(), "response"), std::to_string(0x201E));
  DaxMTPIdArray storages;
  EXPECT_EQ(m_lib.GetStorageIDs(kTimeout, &storages), DAX_OK);
  std::string next = NextTransaction();
  EXPECT_EQ(m_fake->Field(next, "operation"), std::to_string(0x1004)) << "no second OpenSession";
  EXPECT_EQ(m_fake->Field(next, "id"), "1");
  m_lib.DestroyMTPDevice();
  // Refused twice: the second refusal is the answer.
  Start();
  ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4098, \"response\": 8217}"));
  ASSERT_EQ(m_lib.CreateMTPDevice("mtp://1-2", Attributes(), nullptr), DAX_OK);
  EXPECT_EQ(m_lib.OpenMTPDevice(nullptr, kTimeout), DAXERR_BUSY);
}

// The device's answers, by rule, through GetStorageInfo.
TEST_F(MtpLibImplTest, ResponsesMapToErrors) {
  const struct {
    const char* rule;
    VelmoraError error;
  } kCases[] = {
      {"{\"response\": 8195}", 201},                      // session not open
      {"{\"wrong_id\": true}", 200},                      // invalid transaction id
      {"{\"response\": 8200}", DAXERR_NOT_FOUND_OBJECT},  // invalid storage id
      {"{\"response\": 8217}", DAXERR_BUSY},
      {"{\"response\": 8197}", DAXERR_UNEXPECTED},  // operation not supported
      {"{\"data_instead_of_response\": 3}", 200},
      {"{\"data_instead_of_response\": 2}", DAX_OK},
      {"{\"zlps\": 20}", 200},
      {"{\"zlps\": 3}", DAX_OK},
      {"{\"protocol_errors\": 1}", DAX_OK},
      {"{\"protocol_errors\": 2}", 200},
      {"{\"no_answer\": true}", DAXERR_TIMEOUT},
  };
  Start();
  Open();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    std::string rule(c.rule);
    rule.insert(1, "\"operation\": 4101, \"occurrence\": 0, ");
    ASSERT_TRUE(m_fake->Command("rule " + rule));
    DaxMTPStorageInfo info;
    EXPECT_EQ(m_lib.GetStorageInfo(c.error == DAXERR_TIMEOUT ? 300 : kTimeout, kStorage, &info), c.error);
    // The next transaction of the session runs on (the rule is replaced).
    ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4101}"));
    m_lib.CloseMTPDevice();
    m_lib.DestroyMTPDevice();
    Open();
  }
}

TEST_F(MtpLibImplTest, DataPhaseAnswers) {
  Start();
  Open();
  // OK in place of data: success with nothing.
  ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4100, \"ok_instead_of_data\": true}"));
  DaxMTPIdArray ids;
  ids.append(9);
  EXPECT_EQ(m_lib.GetStorageIDs(kTimeout, &ids), DAX_OK);
  EXPECT_EQ(ids.length(), 0u);
  // An ObjectInfo answered OK without its dataset is no object.
  ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4104, \"ok_instead_of_data\": true}"));
  DaxMTPObjectInfo info;
  EXPECT_EQ(m_lib.GetObjectInfo(kTimeout, kNotes, &info), DAXERR_CORRUPT);
  // GetStorageInfo answered OK without data: 0, the record untouched.
  ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4101, \"ok_instead_of_data\": true}"));
  DaxMTPStorageInfo storage;
  storage.storageDescription.assign("kept");
  storage.maxCapacity = 7;
  EXPECT_EQ(m_lib.GetStorageInfo(kTimeout, kStorage, &storage), DAX_OK);
  EXPECT_STREQ(storage.storageDescription.c_str(), "kept");
  EXPECT_EQ(storage.maxCapacity, 7u);
  ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4097, \"ok_instead_of_data\": true}"));
  DaxMTPDeviceInfo device;
  EXPECT_EQ(m_lib.GetDeviceInfo(kTimeout, &device), DAXERR_CORRUPT);
  // More bytes than asked do not fit the caller's buffer.
  ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4123, \"extra_bytes\": 10}"));
  std::vector<uint8_t> page(100);
  uint32_t received = 0;
  EXPECT_EQ(m_lib.GetPartialObject(kTimeout, kFirstSong, 0, 100, page.data(), &received), 200);
  // The rest of the failed data phase was read away: the handle goes on.
  ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4123}"));
  std::vector<uint8_t> file = FileBytes(kMusic + "/Album/01 First Song.mp3");
  ASSERT_EQ(m_lib.GetPartialObject(kTimeout, kFirstSong, 0, 100, page.data(), &received), DAX_OK);
  ASSERT_EQ(received, 100u);
  EXPECT_TRUE(std::equal(page.begin(), page.end(), file.begin()));
  // Unplugged during a data phase: 30 from then on.
  ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4123, \"unplug_after\": 100}"));
  page.resize(1000);
  EXPECT_EQ(m_lib.GetPartialObject(kTimeout, kFirstSong, 0, 1000, page.data(), &received), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(m_lib.GetStorageIDs(kTimeout, &ids), DAXERR_NOT_CONNECTED);
}

// A transport whose data phase reports a cancelled transfer.
class CancellingTransport : public DaxMTPUsbTransport {
 public:
  uint16_t GetData(const DaxPTPContainer&, IDaxMTPDataOutput*, uint32_t) override { return DAX_PTP_RC_CANCELLED; }
};
class CancellingLibImpl : public DaxMTPLibImpl {
 protected:
  DaxMTPUsbTransport* NewTransport() override { return new CancellingTransport; }
};

TEST_F(MtpLibImplTest, CancelledDataPhaseSendsTheClassCancel) {
  Start();
  CancellingLibImpl lib;
  ASSERT_EQ(lib.CreateMTPDevice("mtp://1-2", Attributes(), nullptr), DAX_OK);
  ASSERT_EQ(lib.OpenMTPDevice(nullptr, kTimeout), DAX_OK);
  DaxMTPIdArray ids;
  EXPECT_EQ(lib.GetStorageIDs(kTimeout, &ids), DAXERR_CANCELLED);
  EXPECT_EQ(m_fake->Field(m_fake->WaitEvent("cancel", 3000), "tid"), "1");
  // Source and sink together are refused before anything is sent.
  DaxMTPMemoryInput source(nullptr, 0);
  DaxMTPMemoryBuffer sink;
  DaxPTPContainer request = {};
  request.code = 0x1004;
  EXPECT_EQ(lib.ExecutePTPTransaction(&request, &source, &sink, kTimeout), DAX_PTP_RC_INVALID_ARG);
}

// Devices come and go: nothing of a cycle stays behind.
TEST_F(MtpLibImplTest, HundredCyclesLeaveNoDescriptors) {
  Start();
  int before = -1;
  int threadsBefore = -1;
  for (int i = 0; i < 100; ++i) {
    DaxMTPLibImpl lib;
    ASSERT_EQ(lib.CreateMTPDevice("mtp://1-2", Attributes(), nullptr), DAX_OK);
    ASSERT_EQ(lib.OpenMTPDevice(nullptr, kTimeout), DAX_OK);
    ASSERT_EQ(lib.CloseMTPDevice(), DAX_OK);
    ASSERT_EQ(lib.DestroyMTPDevice(), DAX_OK);
    if (i == 0) {
      before = CensusOpenDescriptors();
      threadsBefore = CensusThreads();
    }
    m_fake->Discard();
  }
  EXPECT_EQ(CensusOpenDescriptors(), before);
  EXPECT_LE(CensusThreadsSettledTo(threadsBefore), threadsBefore);
}

}  // namespace

namespace {

// The fake's seeded content: byte i of seed s.
uint8_t SeededByte(uint64_t i, uint32_t seed) {
  return static_cast<uint8_t>((static_cast<uint32_t>((i % 65536) + seed) * 2654435761u) >> 24);
}

bool IsSeeded(const uint8_t* data, uint32_t n, uint64_t offset, uint32_t seed) {
  for (uint32_t i = 0; i < n; ++i)
    if (data[i] != SeededByte(offset + i, seed)) return false;
  return true;
}

// Handles of library_tree.json, breadth first from 1.
constexpr uint32_t kTreeMusic = 1, kTreeMany = 3, kTreeReadme = 4, kTreeBlue = 5, kTreeSoWhat = 6,
                   kTreeFavourites = 7, kTreeLongDrive = 8, kTreeFirstTrack = 9;
constexpr uint32_t kTreeCard = 0x00020001;

// The device of a JSON tree: formats, a playlist with references, a hidden
// object, PUOIDs, tags, a thumbnail, a file above 4 GiB, a synthetic
// folder and a storage named only by its volume label.
TEST_F(MtpLibImplTest, TreeDeviceThroughEveryWrapper) {
  Start({"--tree", kTree});
  Open();
  DaxMTPIdArray storages;
  ASSERT_EQ(m_lib.GetStorageIDs(kTimeout, &storages), DAX_OK);
  ASSERT_EQ(storages.length(), 2u);
  EXPECT_EQ(storages[1], kTreeCard);
  DaxMTPStorageInfo card;
  ASSERT_EQ(m_lib.GetStorageInfo(kTimeout, kTreeCard, &card), DAX_OK);
  EXPECT_STREQ(card.storageDescription.c_str(), "");
  EXPECT_STREQ(card.volumeLabel.c_str(), "SD card");
  EXPECT_EQ(card.maxCapacity, 32ull << 30);
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  ASSERT_EQ(DaxMTPHelper::CreateMetadataOfStorage(card, false, 0, pool), DAX_OK);
  DaxString text;
  ASSERT_EQ(pool->GetString(DAXMETANAME_VFS_NAME, 0, 0, &text), DAX_OK);
  EXPECT_STREQ(text.c_str(), "20001") << "no description, a label: named by its id";

  // A synthetic folder of 300 files with seeded content.
  uint32_t count = 0;
  ASSERT_EQ(m_lib.GetNumObjects(kTimeout, kStorage, 0, kTreeMany, &count), DAX_OK);
  EXPECT_EQ(count, 300u);
  DaxMTPObjectInfo track;
  ASSERT_EQ(m_lib.GetObjectInfo(kTimeout, kTreeFirstTrack, &track), DAX_OK);
  EXPECT_STREQ(track.filename.c_str(), "track0001.mp3");
  EXPECT_EQ(track.objectFormat, 0x3009);
  std::vector<uint8_t> page(8192);
  uint32_t received = 0;
  ASSERT_EQ(m_lib.GetPartialObject(kTimeout, kTreeFirstTrack, 0, 8192, page.data(), &received), DAX_OK);
  EXPECT_EQ(received, track.objectCompressedSize);
  EXPECT_TRUE(IsSeeded(page.data(), received, 0, 5 * 100003 + 1));
  ASSERT_EQ(m_lib.GetPartialObject(kTimeout, kTreeReadme, 0, 100, page.data(), &received), DAX_OK);
  EXPECT_EQ(std::string(page.begin(), page.begin() + received), "A tree of the fake MTP device.\n");

  // Above 4 GiB: 0xFFFFFFFF in ObjectInfo, the size in ObjectSize, pages
  // up to the 32-bit offset's end read without the file ever existing.
  DaxMTPObjectInfo movie;
  ASSERT_EQ(m_lib.GetObjectInfo(kTimeout, kTreeLongDrive, &movie), DAX_OK);
  EXPECT_EQ(movie.objectCompressedSize, 0xFFFFFFFFu);
  EXPECT_EQ(movie.objectFormat, 0xB982);
  DaxMTPPropValueRecord size;
  ASSERT_EQ(m_lib.GetObjectPropValue(kTimeout, kTreeLongDrive, 0xDC04, &size), DAX_OK);
  EXPECT_EQ(size.value.value.u64(), 5ull << 30);
  ASSERT_EQ(m_lib.GetPartialObject(kTimeout, kTreeLongDrive, 0xFFFFE000u, 8192, page.data(), &received), DAX_OK);
  EXPECT_EQ(received, 8192u);
  EXPECT_TRUE(IsSeeded(page.data(), received, 0xFFFFE000u, 13));

  // A playlist and its references.
  DaxMTPObjectInfo favourites;
  ASSERT_EQ(m_lib.GetObjectInfo(kTimeout, kTreeFavourites, &favourites), DAX_OK);
  EXPECT_EQ(favourites.objectFormat, 0xBA05);
  EXPECT_EQ(favourites.parentObject, kTreeMusic);
  EXPECT_EQ(DaxMTPHelper::ItemTypeOfFormat(favourites.objectFormat, true), 1);
  DaxMTPIdArray references;
  ASSERT_EQ(m_lib.GetObjectReferences(kTimeout, kTreeFavourites, &references), DAX_OK);
  ASSERT_EQ(references.length(), 2u);
  EXPECT_EQ(references[0], kTreeSoWhat);
  EXPECT_EQ(references[1], kTreeBlue);

  // Hidden, and no thumbnail.
  DaxMTPObjectPropList soWhat;
  ASSERT_EQ(m_lib.GetObjectPropList(kTimeout, kTreeSoWhat, 0, 0xFFFFFFFF, 0, 0, &soWhat), DAX_OK);
  EXPECT_EQ(soWhat.hidden, 1u);
  EXPECT_EQ(soWhat.objectFormat, 0xB906);
  DaxArray<uint8_t> thumb;
  EXPECT_EQ(m_lib.GetThumb(kTimeout, kTreeSoWhat, &thumb), DAXERR_UNEXPECTED);

  // A thumbnail, stated in ObjectInfo and read whole.
  DaxMTPObjectInfo blue;
  ASSERT_EQ(m_lib.GetObjectInfo(kTimeout, kTreeBlue, &blue), DAX_OK);
  EXPECT_EQ(blue.thumbFormat, 0x3801);
  EXPECT_EQ(blue.thumbCompressedSize, 12u);
  EXPECT_EQ(blue.thumbPixWidth, 2u);
  EXPECT_EQ(blue.thumbPixHeight, 1u);
  ASSERT_EQ(m_lib.GetThumb(kTimeout, kTreeBlue, &thumb), DAX_OK);
  const uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0xFF, 0xD9};
  ASSERT_EQ(thumb.length(), sizeof kJpeg);
  EXPECT_TRUE(std::equal(kJpeg, kJpeg + sizeof kJpeg, &thumb[0]));

  // Tags and the PUOID, through the metadata builder into a pool.
  DaxMTPObjectPropList tagged;
  ASSERT_EQ(m_lib.GetObjectPropList(kTimeout, kTreeBlue, 0, 0xFFFFFFFF, 0, 0, &tagged), DAX_OK);
  ASSERT_TRUE(tagged.hasPuoid);
  EXPECT_EQ(tagged.puoid[0], 0x01);
  EXPECT_EQ(tagged.puoid[15], 0x10);
  ASSERT_EQ(DaxMTPHelper::CreateMetadataOfPropList("1-2", "/Music", tagged, true, false, false, 1, pool), DAX_OK);
  const struct {
    const char* key;
    const char* value;
  } kTags[] = {
      {DAXMETANAME_VFS_NAME, "Blue in Green.mp3"},
      {DAXMETANAME_TITLE, "Blue in Green"},
      {DAXMETANAME_ARTIST, "Miles Davis"},
      {DAXMETANAME_ALBUM, "Kind of Blue"},
      {DAXMETANAME_ALBUM_ARTIST, "Miles Davis Sextet"},
      {DAXMETANAME_COMPOSER, "Bill Evans"},
      {DAXMETANAME_GENRE, "Jazz"},
      {DAXMETANAME_DATE, "19590817T000000"},
      {DAXMETANAME_VFS_UUID, "0102030405060708090A0B0C0D0E0F10"},
  };
  for (const auto& t : kTags) {
    SCOPED_TRACE(t.key);
    ASSERT_EQ(pool->GetString(t.key, 0, 1, &text), DAX_OK);
    EXPECT_STREQ(text.c_str(), t.value);
  }
  uint32_t value = 0;
  ASSERT_EQ(pool->GetUint32(DAXMETANAME_DURATION, 0, 1, &value), DAX_OK);
  EXPECT_EQ(value, 337000u);
  ASSERT_EQ(pool->GetUint32(DAXMETANAME_VFS_TIME, 0, 1, &value), DAX_OK);
  EXPECT_EQ(value, 1580515199u);
  ASSERT_EQ(pool->GetUint32(DAXMETANAME_VFS_TYPE, 0, 1, &value), DAX_OK);
  EXPECT_EQ(value, 0x38B400A1u);
  pool->Release();
}

// What a device leaves out of its offer is neither announced nor answered,
// and the session runs on.
TEST_F(MtpLibImplTest, OperationsEventsAndPropertiesLeftOut) {
  Start({"--without-op", "0x9805", "--without-event", "0x4004", "--without-prop", "0xDC09", "--without-prop",
         "0xD402"});
  Open();
  DaxMTPDeviceInfo info;
  ASSERT_EQ(m_lib.GetDeviceInfo(kTimeout, &info), DAX_OK);
  auto has = [](const DaxMTPCodeArray& codes, uint16_t code) {
    for (uint32_t i = 0; i < codes.length(); ++i)
      if (codes[i] == code) return true;
    return false;
  };
  EXPECT_FALSE(has(info.operationsSupported, 0x9805));
  EXPECT_TRUE(has(info.operationsSupported, 0x9803));
  EXPECT_FALSE(has(info.eventsSupported, 0x4004));
  EXPECT_TRUE(has(info.eventsSupported, 0x4002));
  EXPECT_EQ(info.devicePropertiesSupported.length(), 0u);

  DaxMTPObjectPropList list;
  EXPECT_EQ(m_lib.GetObjectPropList(kTimeout, kNotes, 0, 0xFFFFFFFF, 0, 0, &list), DAXERR_UNEXPECTED);
  DaxMTPCodeArray supported;
  ASSERT_EQ(m_lib.GetObjectPropsSupported(kTimeout, 0x3009, &supported), DAX_OK);
  EXPECT_FALSE(has(supported, 0xDC09));
  EXPECT_TRUE(has(supported, 0xDC07));
  DaxMTPPropValueRecord v;
  EXPECT_EQ(m_lib.GetObjectPropValue(kTimeout, kNotes, 0xDC09, &v), DAXERR_UNEXPECTED);
  EXPECT_EQ(m_lib.GetDevicePropValue(kTimeout, 0xD402, &v), DAXERR_UNEXPECTED);
  // Refusals keep the transaction ids in step.
  ASSERT_EQ(m_lib.GetObjectPropValue(kTimeout, kNotes, 0xDC07, &v), DAX_OK);
  EXPECT_STREQ(v.value.str.c_str(), "notes.txt");
}

}  // namespace

namespace {

// Containers that lie about their length and a stalled endpoint, by the
// fake's rules, through GetStorageInfo; a new handle starts clean after
// each.
TEST_F(MtpLibImplTest, MalformedContainersAndStallsByRule) {
  const struct {
    const char* rule;
    uint32_t timeout;
    VelmoraError error;
  } kCases[] = {
      // The first packet holds more than the length field declares.
      {"{\"length_field\": -4}", kTimeout, 200},
      // It declares more than it holds: the response is read as the rest
      // of the data, then no response comes.
      {"{\"length_field\": 8}", 300, 200},
      // A header declaring more than follows, then silence.
      {"{\"declare_more\": 1000}", 300, DAXERR_TIMEOUT},
      // A stalled bulk-IN endpoint.
      {"{\"stall\": true}", kTimeout, 200},
  };
  Start();
  Open();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    std::string rule(c.rule);
    rule.insert(1, "\"operation\": 4101, ");
    ASSERT_TRUE(m_fake->Command("rule " + rule));
    DaxMTPStorageInfo info;
    EXPECT_EQ(m_lib.GetStorageInfo(c.timeout, kStorage, &info), c.error);
    ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4101}"));
    m_lib.CloseMTPDevice();
    m_lib.DestroyMTPDevice();
    Open();
    ASSERT_EQ(m_lib.GetStorageInfo(kTimeout, kStorage, &info), DAX_OK);
    EXPECT_STREQ(info.storageDescription.c_str(), "Internal storage");
  }
}

// The record of the fake: every container either way with its fields, and
// Shutdown's order after a stall that the transaction's recovery has
// cleared: the status of IN and OUT, then the halts of all three
// endpoints; with flag 0x20 only stop and the resets.
TEST_F(MtpLibImplTest, RecordShowsContainersAndShutdownAfterAStall) {
  char pattern[] = "/tmp/mtp_record_XXXXXX";
  int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string record = pattern;
  auto lines = [&] {
    std::ifstream in(record);
    std::vector<std::string> out;
    // The fake writes whole lines; a last line without its end is not yet one.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(all.substr(start, end - start));
    return out;
  };
  for (uint32_t flags : {0u, 0x20u}) {
    SCOPED_TRACE(flags);
    Start({"--record", record});
    Open(Attributes(0x1D6B, flags));
    m_fake->TakeEvents("transaction");
    ASSERT_TRUE(m_fake->Command("event 0x4004 7"));
    DaxMTPEvent e = {};
    ASSERT_EQ(m_lib.ReadEvent(kTimeout, &e), DAX_OK);
    ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4101, \"stall\": true}"));
    DaxMTPStorageInfo info;
    EXPECT_EQ(m_lib.GetStorageInfo(kTimeout, kStorage, &info), 200);
    DaxMTPIdArray ids;
    EXPECT_EQ(m_lib.GetStorageIDs(kTimeout, &ids), DAX_OK) << "the recovery cleared the halt";
    size_t before = lines().size();
    EXPECT_EQ(m_lib.CloseMTPDevice(), DAX_OK);
    // The fake records a request before it reports it: once the last one
    // is reported (the release, or with 0x20 the reset of IN), the record
    // holds the whole shutdown.
    for (std::string l; !(l = m_fake->WaitEvent("usb_op")).empty();) {
      std::string op = m_fake->Field(l, "op");
      if (flags == 0 && op == "release") break;
      if (flags != 0 && op == "reset_endpoint" && m_fake->Field(l, "a") == "129") break;
    }
    std::vector<std::string> all = lines();
    std::string shutdown;
    for (size_t i = before; i < all.size(); ++i) {
      const std::string& l = all[i];
      std::string kind = FakeMtpProcess::Field(l, "kind");
      if (kind == "op") {
        std::string name = FakeMtpProcess::Field(l, "op");
        shutdown += name == "reset_endpoint" ? "reset " + FakeMtpProcess::Field(l, "a") + "; " : name + "; ";
      } else if (kind == "control" && FakeMtpProcess::Field(l, "request") == "0") {
        shutdown += "status " + FakeMtpProcess::Field(l, "index") + "; ";
      } else if (kind == "clear_halt") {
        shutdown += "clear " + FakeMtpProcess::Field(l, "endpoint") + "; ";
      }
    }
    // The recovery cleared the stall: Shutdown finds no endpoint halted.
    if (flags == 0) {
      EXPECT_EQ(shutdown,
                "stop; reset 2; reset 131; reset 129; status 129; status 2; clear 129; clear 2; clear 131; release; ");
    } else {
      EXPECT_EQ(shutdown, "stop; reset 2; reset 131; reset 129; ");
    }
    // Containers both ways carry their fields.
    bool command = false, response = false, event = false, stall = false;
    for (const std::string& l : all) {
      if (FakeMtpProcess::Field(l, "kind") == "stall") stall = true;
      if (FakeMtpProcess::Field(l, "kind") != "container") continue;
      EXPECT_NE(FakeMtpProcess::Field(l, "t"), "");
      EXPECT_EQ(FakeMtpProcess::Field(l, "length"), FakeMtpProcess::Field(l, "bytes")) << l;
      std::string type = FakeMtpProcess::Field(l, "type");
      if (type == "1" && FakeMtpProcess::Field(l, "code") == std::to_string(0x1005)) {
        command = true;
        EXPECT_NE(l.find("\"parameters\": [65537]"), std::string::npos) << l;
        EXPECT_EQ(FakeMtpProcess::Field(l, "direction"), "out");
      }
      if (type == "3" && FakeMtpProcess::Field(l, "code") == std::to_string(0x2001)) response = true;
      if (type == "4") {
        event = true;
        EXPECT_EQ(FakeMtpProcess::Field(l, "code"), std::to_string(0x4004));
        EXPECT_NE(l.find("\"parameters\": [7]"), std::string::npos) << l;
      }
    }
    EXPECT_TRUE(command && response && event && stall);
    m_lib.DestroyMTPDevice();
    m_fake.reset();
    std::ofstream(record, std::ios::trunc);
  }
  unlink(record.c_str());
}

// A data header declaring 0x7FFFFFF0 bytes, then silence: the data phase
// ends in a time-out, having grown its sink only by what arrived and one
// chunk, at both packet sizes.
TEST_F(MtpLibImplTest, DataHeaderDeclaringTwoGiBThenSilence) {
  for (const char* mps : {"64", "512"}) {
    SCOPED_TRACE(mps);
    Start({"--mps", mps});
    Open();
    // 1012 bytes of payload: a container of whole packets at either size.
    ASSERT_TRUE(m_fake->Command("rule {\"operation\": 4123, \"declare_more\": " + std::to_string(0x7FFFFFF0 - 1012) +
                                "}"));
    DaxPTPContainer request = {};
    request.code = 0x101B;
    request.params[0] = kSecondSong;
    request.params[1] = 0;
    request.params[2] = 1012;
    request.paramCount = 3;
    DaxMTPMemoryBuffer sink;
    EXPECT_EQ(m_lib.ExecutePTPTransaction(&request, nullptr, &sink, 300), DAX_PTP_RC_TIMEOUT);
    EXPECT_LE(sink.Capacity(), 1024u + 2 * 16384u);
    m_lib.CloseMTPDevice();
    m_lib.DestroyMTPDevice();
  }
}

}  // namespace
