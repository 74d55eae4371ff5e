// The PTP transaction engine against the fake MTP device as a process:
// opening, the session, every operation wrapper against the fake's
// storage, refusals that send nothing, the vendor UUID request, the data
// phase of whole packets, the class cancel request and closing.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxMTPLibImpl.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "fake_mtp_process.h"
#include "log_capture.h"

namespace {

using dax_iap_test::LogCapture;

const std::string kMusic = std::string(HEADUNIT_SOURCE_DIR) + "/tests/src/DaxMTP/data/music";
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
    options.insert(options.end(), {"--storage", "Internal storage=" + kMusic});
    m_fake.reset(new FakeMtpProcess(options));
    ASSERT_TRUE(m_fake->Ready());
    ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_USB_DEVICE_DIR, m_fake->UsbDir().c_str()), DAX_OK);
  }
  void Open(const DaxMTPDevAttrs& attributes = Attributes(), const char* uuid = nullptr) {
    ASSERT_EQ(m_lib.CreateMTPDevice("mtp://1-2", attributes, uuid), DAX_OK);
    ASSERT_EQ(m_lib.OpenMTPDevice(uuid, kTimeout), DAX_OK);
    ASSERT_EQ(m_fake->Field(m_fake->WaitEvent("transaction"), "operation"), std::to_string(0x1002));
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
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1u);
    }
    for (const auto& l : log.Matching("UUID: {")) EXPECT_EQ(l.level, DaxLogEx::LEVEL_DEBUG);
    m_lib.DestroyMTPDevice();
  }
  // An all-zero system UUID: nothing sent.
  ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_SYSTEM_UUID, "00000000-0000-0000-0000-000000000000"), DAX_OK);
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

// The class cancel request reaches an MTP interface that is not the first.
TEST_F(MtpLibImplTest, CancelRequestReachesTheClaimedInterface) {
  Start({"--interface", "1"});
  Open();
  DaxMTPIdArray ids;
  ASSERT_EQ(m_lib.GetStorageIDs(kTimeout, &ids), DAX_OK);
  EXPECT_EQ(m_lib.CancelReq(kTimeout), DAX_OK);
  std::string cancel = m_fake->WaitEvent("cancel", 3000);
  EXPECT_EQ(m_fake->Field(cancel, "index"), "1");
  EXPECT_EQ(m_fake->Field(cancel, "tid"), "1");
  EXPECT_EQ(m_fake->Field(cancel, "code"), std::to_string(0x4001));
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
  ASSERT_TRUE(m_fake->Command("unplug"));
  EXPECT_EQ(m_lib.ReadEvent(kTimeout, &e), DAXERR_NOT_CONNECTED);
}

}  // namespace
