// Which export makes an object of a class asked for by name: the plug-ins'
// own names, never a name derived from the class's.

#include <gtest/gtest.h>

#include "DaxClassFactory.h"
#include "DaxInterfaces.h"
#include "DaxLogEx.h"
#include "FactoryNames.h"

namespace {

TEST(InstanceFactoryTest, EachClassIsMadeByTheExportItsPluginNames) {
  struct Case {
    const char* class_name;
    const char* factory;  // null: CreateInstance makes no such object
  };
  const Case kCases[] = {
      {"DaxVfsIAPDevice", "DaxCreateVfsIAPDevice"},
      {"DaxVfsIAPFolder", "DaxCreateVfsIAP"},
      {"DaxIAPPlaylistSelector", "DaxCreateIAPPlaylistSelector"},
      {"DaxVfsIAPTrack", "DaxCreateVfsIAPTrack"},
      {"DaxNavIAP", "DaxCreateNavIAP"},
      {"VelmoraIAP", "DaxCreateIAP"},
      {"DaxVfsDDPIAPDevice", "DaxCreateVfsDDPIAPDevice"},
      {"DaxVfsDDPIAPTrack", "DaxCreateVfsDDPIAPTrack"},
      {"DaxDataPortIAPNEAPSession", "DaxCreateDataPortIAPNEAPSession"},
      {"DaxVfsMTP", "DaxCreateVfsMTP"},
      {"DaxVfsMTPFile", "DaxCreateVfsMTPFile"},
      {"DaxCloudCache", "DaxCreateCloudCache"},
      {"DaxDLNA", "DaxCreateDLNA"},
      {"DaxCodecWMA", "DaxCreateCodecWMA"},
      {"DaxCodecWMSP", "DaxCreateCodecWMSP"},
      // Device classes come from the device registry only.
      {"DaxIAPDevice", nullptr},
      {"DaxMTPDevice", nullptr},
      {"DaxAppleAuth", nullptr},
      // Names that cutting "Dax" off would once have turned into exports.
      {"DaxIAP", nullptr},
      {"DaxVfsTest", nullptr},
      {"NavIAP", nullptr},
      {"daxnaviap", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    const char* name = c.class_name ? c.class_name : "(null)";
    const char* factory = dax_engine::InstanceFactoryFor(c.class_name);
    if (c.factory) {
      ASSERT_NE(factory, nullptr) << name;
      EXPECT_STREQ(factory, c.factory) << name;
      EXPECT_FALSE(g_class_factory.Devices().IsDeviceFactory(factory)) << name;
    } else {
      EXPECT_EQ(factory, nullptr) << name;
    }
  }
}

// Without a factory, or with none loaded, the request is refused as "not
// mine" before anything is made.
TEST(InstanceFactoryTest, UnmadeClassesAreRefused) {
  DaxLogEx::SetThreshold("Velmora/engine", DaxLogEx::LEVEL_FATAL);
  for (const char* class_name : {"DaxNavIAP", "DaxIAPDevice", "DaxDLNA"}) {
    void* out = nullptr;
    EXPECT_EQ(g_class_factory.CreateInstance(&out, "x://y", class_name, IDaxVfs::iid, DaxClassIO{}, 0),
              DAXERR_NOT_MINE)
        << class_name;
    EXPECT_EQ(out, nullptr) << class_name;
  }
  void* out = nullptr;
  EXPECT_EQ(g_class_factory.CreateInstance(&out, "x://y", nullptr, IDaxVfs::iid, DaxClassIO{}, 0),
            DAXERR_INVALID_ARG);
}

}  // namespace
