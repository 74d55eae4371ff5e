/*
 * Checks reference counting, interface lookup and the handling of creation attributes in the
 * engine's base classes, using small subclasses made for the tests, and then options, interface
 * identifiers and the audio codec base. Objects live on the heap and go away with their last
 * Release, so the tests pair each AddRef and each successful QueryInterface with a Release and
 * compare the counts returned. The codec part forms a chain: Initialize stores the format and
 * opens the codec, Decode passes the bytes to the sink, and the sink's answer travels back to the
 * caller.
 */
#include <string.h>

#include <gtest/gtest.h>

#include "DaxAtomic.h"
#include "DaxAudioCodec.h"
#include "DaxClass.h"
#include "DaxDeviceClass.h"
#include "DaxInterfaces.h"

namespace {

// Shared by the destructors of both test classes. A test that reads it sets it to zero first,
// because objects of other tests count here too.
int g_destroyed = 0;

// ClassFlags is made public here so that a test can read back the flags given to Create.
class CountedDaxObject : public DaxClass {
 public:
  ~CountedDaxObject() override { ++g_destroyed; }
  using DaxClass::ClassFlags;
};

class Device : public DaxDeviceClass {
 public:
  ~Device() override { ++g_destroyed; }
  const char* GetClassName() override { return "DaxTestDevice"; }
};

TEST(DaxUnknownTest, CountingAndQueryInterface) {
  g_destroyed = 0;
  // A new object starts with a count of zero, so the first AddRef gives 1.
  auto* object = new CountedDaxObject;
  EXPECT_EQ(object->AddRef(), 1);
  EXPECT_EQ(object->AddRef(), 2);
  void* out = nullptr;
  struct Case {
    const char* name;
    void** out;
    const char* iid;
    VelmoraError expected;
  };
  // Identifiers are compared by address, not by text: this array spells the same name but is
  // another object, and is refused.
  static const char kSameText[] = "IDaxUnknown";
  const Case kCases[] = {
      {"IDaxUnknown", &out, IDaxUnknown::iid, DAX_OK},
      {"same text, other object", &out, kSameText, DAXERR_NOT_MINE},
      {"unknown interface", &out, IDaxVfs::iid, DAXERR_NOT_MINE},
      {"null interface", &out, nullptr, DAXERR_NOT_MINE},
      {"null output", nullptr, IDaxUnknown::iid, DAXERR_INVALID_ARG},
  };
  for (const Case& c : kCases) EXPECT_EQ(object->QueryInterface(c.out, c.iid), c.expected) << c.name;
  // The rows that fail after the first one leave the output as it was, so it still points at the
  // object.
  EXPECT_EQ(out, static_cast<IDaxUnknown*>(object));
  // Two AddRef calls and the one successful query make 3; refused queries add nothing.
  EXPECT_EQ(DaxInterlockedRead(object->ReferenceCounter()), 3);
  EXPECT_EQ(object->Release(), 2);
  EXPECT_EQ(object->Release(), 1);
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(object->Release(), 0);
  EXPECT_EQ(g_destroyed, 1);
}

TEST(DaxClassTest, CreateKeepsTheContextAndHandsItOn) {
  IDaxPool* pool = nullptr;
  IDaxOptions* options = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
  auto* object = new CountedDaxObject;
  object->AddRef();
  DaxClassAttributes attributes{};
  attributes.flags = 0x4018;
  attributes.io.pool = pool;
  attributes.io.options = options;
  ASSERT_EQ(object->Create(attributes), DAX_OK);
  EXPECT_EQ(object->ClassFlags(), 0x4018u);
  DaxClassIO io{};
  // The pointers put into io carry no reference of their own. The pool therefore counts 3 below:
  // one from its creation, one held by the object and one from the AddRef that reads the count.
  ASSERT_EQ(object->InheritClassAttributes(io), DAX_OK);
  EXPECT_EQ(io.pool, pool);
  EXPECT_EQ(io.options, options);
  EXPECT_EQ(io.events, nullptr);
  // The object holds its own references until it goes.
  EXPECT_EQ(pool->AddRef(), 3);
  pool->Release();
  // The object has to go first. Its references are dropped with it, which is why the test's own
  // Release calls then reach 0.
  object->Release();
  EXPECT_EQ(pool->Release(), 0);
  EXPECT_EQ(options->Release(), 0);
}

TEST(DaxDeviceClassTest, DeviceViewAndMatch) {
  g_destroyed = 0;
  auto* device = new Device;
  device->AddRef();
  DaxClassAttributes attributes{};
  attributes.url = "usb-1";
  ASSERT_EQ(device->Create(attributes), DAX_OK);
  EXPECT_TRUE(device->IsMatch("usb-1"));
  EXPECT_FALSE(device->IsMatch("usb-2"));
  EXPECT_FALSE(device->IsMatch(nullptr));
  EXPECT_EQ(device->IsDeviceObject(), 1);
  EXPECT_EQ(device->KeepAliveDurationMS(), DAX_KEEP_ALIVE_UNLIMITED) << "kept until disconnected";
  void* view = nullptr;
  ASSERT_EQ(device->QueryInterface(&view, IDaxDevice::iid), DAX_OK);
  auto* idevice = static_cast<IDaxDevice*>(view);
  void* unknown = nullptr;
  // Every table acts on the whole object.
  ASSERT_EQ(idevice->QueryInterface(&unknown, IDaxUnknown::iid), DAX_OK);
  // Asking through the device view still gives the IDaxUnknown that lies under DaxUnknown, so one
  // object has one identity whichever view is asked.
  EXPECT_EQ(unknown, static_cast<IDaxUnknown*>(static_cast<DaxUnknown*>(device)));
  // The count stood at 3: the AddRef and two queries. Either view lowers the same counter.
  EXPECT_EQ(idevice->Release(), 2);
  EXPECT_EQ(static_cast<IDaxUnknown*>(unknown)->Release(), 1);
  // Delete does not use up the reference; the Release after it is still needed to reach 0.
  EXPECT_EQ(device->Delete(), DAX_OK);
  EXPECT_EQ(device->Release(), 0);
  EXPECT_EQ(g_destroyed, 1);
}

TEST(DaxOptionsTest, SetGetAndRemove) {
  IDaxOptions* options = nullptr;
  ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
  DaxString value;
  EXPECT_EQ(options->GetOption("T_CLOUD_SQLITE_SYNCHRONOUS", &value), DAXERR_NOT_FOUND);
  // The second argument is the fallback: 2 comes back while the option is missing, and 1 once the
  // text "1" is stored.
  EXPECT_EQ(options->GetOptionInt("T_CLOUD_SQLITE_SYNCHRONOUS", 2), 2);
  ASSERT_EQ(options->SetOption("T_CLOUD_SQLITE_SYNCHRONOUS", "1"), DAX_OK);
  ASSERT_EQ(options->GetOption("T_CLOUD_SQLITE_SYNCHRONOUS", &value), DAX_OK);
  EXPECT_STREQ(value.c_str(), "1");
  EXPECT_EQ(options->GetOptionInt("T_CLOUD_SQLITE_SYNCHRONOUS", 2), 1);
  // A null value removes the option, whereas a null name is an invalid argument.
  ASSERT_EQ(options->SetOption("T_CLOUD_SQLITE_SYNCHRONOUS", nullptr), DAX_OK);
  EXPECT_EQ(options->GetOption("T_CLOUD_SQLITE_SYNCHRONOUS", &value), DAXERR_NOT_FOUND);
  EXPECT_EQ(options->SetOption(nullptr, "x"), DAXERR_INVALID_ARG);
  EXPECT_EQ(options->Release(), 0);
}

// EXPECT_EQ on these pointers compares addresses. That matters because QueryInterface accepts only
// the identifier object itself, so a lookup by name must return that very pointer.
TEST(DaxInterfaceIdTest, PublishedIdentifiersByName) {
  EXPECT_EQ(DaxFindInterfaceId("IDaxVfs"), IDaxVfs::iid);
  EXPECT_EQ(DaxFindInterfaceId("IDaxVfsIAPDevice"), DaxPluginInterfaceIds::IDaxVfsIAPDevice);
  EXPECT_EQ(DaxFindInterfaceId("IDaxAppleAuth"), IDaxAppleAuth::iid);
  // The iAP device interface is the plug-in's; the engine publishes its identifier.
  EXPECT_EQ(DaxFindInterfaceId("IDaxIAPDevice"), DaxPluginInterfaceIds::IDaxIAPDevice);
  EXPECT_EQ(DaxFindInterfaceId("IDaxIAP1Device"), nullptr) << "unpublished interfaces are not found";
  EXPECT_EQ(DaxFindInterfaceId(nullptr), nullptr);
  EXPECT_STREQ(IDaxNav::iid, "IDaxNav");
}

}  // namespace

namespace {

// Remembers what the last delivery carried and adds up the bytes. Its return value is set by the
// test through refuse, to show that a refusal gets back to the caller of Decode.
class PcmSink : public DaxAudioCodecCallback {
 public:
  VelmoraError DeliverPCM(const void* data, uint64_t bytes, const VelmoraMediaType* type, int64_t timestamp,
                          uint32_t valid) override {
    delivered += bytes;
    last_rate = type ? type->sample_rate : 0;
    last_timestamp = timestamp;
    last_valid = valid;
    (void)data;
    return refuse;
  }
  uint64_t delivered = 0;
  uint32_t last_rate = 0;
  int64_t last_timestamp = 0;
  uint32_t last_valid = 0;
  VelmoraError refuse = DAX_OK;
};

// A codec that passes its input through as PCM.
class PassThroughCodec : public DaxAudioCodec {
 public:
  VelmoraError CreateCodec() override {
    // Counted before the format is checked, so a refused format counts as an attempt too.
    ++created;
    if (m_format_kind != DAX_FORMAT_BLOCK_WAVE || m_format_length < 8) return DAXERR_WRONG_SOURCE;
    // The rate occupies bytes 4 to 7, hence the minimum length of 8. In the test 44 AC 00 00 is
    // read as 0xAC44 = 44100 on a little-endian machine.
    memcpy(&rate, m_format + 4, 4);
    return DAX_OK;
  }
  VelmoraError Flush() override { return ++resets, DAX_OK; }
  VelmoraError Discontinuity() override { return ++resets, DAX_OK; }
  // Relies on Initialize having set the callback and, through CreateCodec, the rate.
  VelmoraError Decode(const void* data, uint64_t length, int64_t timestamp, uint32_t valid) override {
    VelmoraMediaType type;
    MediaTypeInit(&type);
    type.sample_rate = rate;
    return m_callback->DeliverPCM(data, length, &type, timestamp, valid);
  }
  VelmoraError Stop() override { return DAX_OK; }
  using DaxAudioCodec::m_block_align;
  int created = 0;
  int resets = 0;
  uint32_t rate = 0;
};

TEST(DaxAudioCodecTest, InitializeStoresTheFormatAndOpensTheCodec) {
  auto* codec = new PassThroughCodec;
  codec->AddRef();
  void* view = nullptr;
  ASSERT_EQ(codec->QueryInterface(&view, IDaxAudioCodec::iid), DAX_OK);
  auto* audio = static_cast<IDaxAudioCodec*>(view);

  PcmSink sink;
  const uint8_t wave[18] = {0x61, 0x01, 2, 0, 0x44, 0xAC, 0, 0};  // tag 0x161, 2 channels, 44100 Hz
  EXPECT_EQ(audio->Initialize(nullptr, DAX_FORMAT_BLOCK_WAVE, wave, sizeof wave, 4096), DAXERR_INVALID_ARG);
  EXPECT_EQ(audio->Initialize(&sink, 1, wave, sizeof wave, 4096), DAXERR_WRONG_SOURCE) << "CreateCodec's result";
  ASSERT_EQ(audio->Initialize(&sink, DAX_FORMAT_BLOCK_WAVE, wave, sizeof wave, 4096), DAX_OK);
  // Three Initialize calls but two openings: the null callback is refused before CreateCodec is
  // reached.
  EXPECT_EQ(codec->created, 2);
  EXPECT_EQ(codec->rate, 44100u);
  EXPECT_EQ(codec->m_block_align, 4096u);
  EXPECT_EQ(audio->SetPrimaryConfig("cfg", 3), DAX_OK);

  const char pcm[8] = {};
  ASSERT_EQ(audio->Decode(pcm, sizeof pcm, 70560, 1), DAX_OK);
  EXPECT_EQ(sink.delivered, 8u);
  EXPECT_EQ(sink.last_rate, 44100u);
  EXPECT_EQ(sink.last_timestamp, 70560);
  sink.refuse = DAXERR_CANCELLED;
  EXPECT_EQ(audio->Decode(pcm, sizeof pcm, 0, 0), DAXERR_CANCELLED);

  EXPECT_EQ(audio->Corruption(), DAX_OK);
  EXPECT_EQ(audio->Gap(1000), DAX_OK);
  // Corruption and Gap together lead to a single reset, not one each.
  EXPECT_EQ(codec->resets, 1);
  EXPECT_EQ(audio->Release(), 1);
  EXPECT_EQ(codec->Release(), 0);
}

}  // namespace
