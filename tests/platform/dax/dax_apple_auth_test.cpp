// The Apple authentication component, loaded as the engine loads it and
// made through the device registry: certificate, serial number and
// signatures checked with the openssl program against a certificate and
// key made for the test, and the failures its URL injects.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxInterfaces.h"
#include "DaxPluginHost.h"

namespace {

// Set once by SetUpTestSuite and read by Url and the tests, so no URL may be built before the
// suite has been set up.
std::string g_dir;

// Gives the exit code of the command, or -1 when the shell did not exit normally, for example when
// a signal ended it. The output is thrown away, so the code is all that callers learn.
int Shell(const std::string& command) {
  int status = system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Key, certificate and loaded module are made once for the whole suite and shared by its tests.
// Each test hands its component to Let at the end, so that the registry does not carry it on into
// the next test.
class AppleAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/dax_apple_auth_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    g_dir = dir;
    // Made here, never kept: a 1024-bit key and its self-signed certificate.
    ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=accessory -days 2 -set_serial 0x1A2B3C4D5E"
                  " -keyout " + g_dir + "/key.pem -outform DER -out " + g_dir + "/cert.der"), 0);
    ASSERT_EQ(Shell("openssl x509 -inform DER -in " + g_dir + "/cert.der -pubkey -noout -out " + g_dir + "/pub.pem"),
              0);
    // The module has to be loaded before the first Make, which asks the registry for the class by
    // name.
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_APPLE_AUTH_MODULE, &module), DAX_OK);
  }
  static void TearDownTestSuite() { Shell("rm -rf " + g_dir); }

  // The extra text goes straight behind the key path, so it must be empty or begin with "&".
  static std::string Url(const std::string& extra) {
    return "appleauth://chip?cert=" + g_dir + "/cert.der&key=" + g_dir + "/key.pem" + extra;
  }

  /// The component of url through the registry (owned by the caller).
  static IDaxAppleAuth* Make(const std::string& url) {
    void* out = nullptr;
    VelmoraError err =
        g_class_factory.Devices().Create(&out, url.c_str(), "DaxAppleAuth", IDaxAppleAuth::iid, DaxClassIO{}, 0, nullptr);
    EXPECT_EQ(err, DAX_OK) << url;
    return static_cast<IDaxAppleAuth*>(out);
  }

  // Takes over the caller's reference. The IDaxDevice view holds a reference of its own, which
  // keeps the object valid after auth is released and through Disconnect.
  static void Let(IDaxAppleAuth* auth) {
    IDaxDevice* device = nullptr;
    ASSERT_EQ(auth->QueryInterface(reinterpret_cast<void**>(&device), IDaxDevice::iid), DAX_OK);
    auth->Release();
    g_class_factory.Devices().Disconnect(device, nullptr);
    device->Release();
  }
};

TEST_F(AppleAuthTest, CertificateSerialNumberAndSignatureAsOpensslSeesThem) {
  IDaxAppleAuth* auth = Make(Url(""));
  ASSERT_NE(auth, nullptr);
  // The second Make returns the same pointer with one more reference. The Release below drops that
  // one, and Let drops the first.
  EXPECT_EQ(Make(Url("")), auth) << "one component per URL";
  auth->Release();

  uint8_t certificate[1280];
  uint32_t length = 0;
  ASSERT_EQ(auth->ReadCertificate(certificate, sizeof certificate, &length), DAX_OK);
  EXPECT_EQ(std::vector<uint8_t>(certificate, certificate + length), ReadAll(g_dir + "/cert.der"));

  uint8_t serial[33] = {};
  ASSERT_EQ(auth->ReadSerialNumber(serial, 32, &length), DAX_OK);
  // The serial number comes as hexadecimal text without the 0x given to openssl: five bytes become
  // ten characters.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), length), "1A2B3C4D5E");

  const uint8_t challenge[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0,
                               0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x00, 0x11, 0x22, 0x33, 0x44};
  uint8_t signature[128];
  // The component hashes the challenge itself. Openssl verifies with -sha1 over the raw challenge
  // file, so a signature that took these 20 bytes for a finished digest would not pass.
  ASSERT_EQ(auth->SignChallenge(signature, sizeof signature, &length, challenge, sizeof challenge), DAX_OK);
  // A 1024-bit key gives 1024 / 8 = 128 bytes of signature.
  ASSERT_EQ(length, 128u);
  WriteAll(g_dir + "/challenge.bin", challenge, sizeof challenge);
  WriteAll(g_dir + "/signature.bin", signature, length);
  EXPECT_EQ(Shell("openssl dgst -sha1 -verify " + g_dir + "/pub.pem -signature " + g_dir + "/signature.bin " + g_dir +
                "/challenge.bin"),
            0)
      << "RSASSA-PKCS1-v1_5 over SHA-1";
  // 64 bytes cannot hold the 128-byte signature, which gives 34. A null buffer is an invalid
  // argument instead, even with enough room claimed.
  uint8_t small[64];
  EXPECT_EQ(auth->SignChallenge(small, sizeof small, &length, challenge, sizeof challenge), 34);
  EXPECT_EQ(auth->SignChallenge(nullptr, 128, &length, challenge, sizeof challenge), DAXERR_INVALID_ARG);
  Let(auth);
}

TEST_F(AppleAuthTest, InjectedFailures) {
  struct Case {
    std::string url;
    VelmoraError serial, certificate, signature;
  };
  // A failure code hits all three calls unless error_on names one, while oversized touches the
  // certificate alone. Missing files show up as 55 in the calls and not in creation, since Make
  // expects success for every row.
  const Case kCases[] = {
      {Url("&error=55"), 55, 55, 55},
      {Url("&fail=17"), 17, 17, 17},
      {Url("&fail=17&error_on=signature"), 0, 0, 17},
      {Url("&oversized=1"), 0, 34, 0},
      {"appleauth://chip?cert=/nonexistent/cert.der&key=/nonexistent/key.pem", 55, 55, 55},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    IDaxAppleAuth* auth = Make(c.url);
    ASSERT_NE(auth, nullptr);
    uint8_t buffer[1280];
    uint32_t length = 0;
    EXPECT_EQ(auth->ReadSerialNumber(buffer, 32, &length), c.serial);
    EXPECT_EQ(auth->ReadCertificate(buffer, sizeof buffer, &length), c.certificate);
    if (c.certificate == 34) {
      EXPECT_GT(length, 1280u) << "the size it would need";
    }
    const uint8_t challenge[] = {1, 2, 3};
    // Room for exactly 128 bytes is enough, so a short buffer cannot be mistaken for the injected
    // failure.
    EXPECT_EQ(auth->SignChallenge(buffer, 128, &length, challenge, sizeof challenge), c.signature);
    Let(auth);
  }
}

TEST_F(AppleAuthTest, PartialCertificateGivesTheFirstBytesAndTheWholeSize) {
  const std::vector<uint8_t> file = ReadAll(g_dir + "/cert.der");
  // With 100 bytes or fewer the certificate would fit the small buffer, and the rows with room 100
  // would test nothing.
  ASSERT_GT(file.size(), 100u);
  struct Case {
    const char* extra;
    uint32_t room;
    VelmoraError result;
    size_t written;
  } kCases[] = {
      {"&partial=1", 100, 0, 100},                         // first bytes, whole size
      {"&partial=1", 1280, 0, 0},                          // fits: all of it
      {"", 100, 34, 0},                                    // without the form: 34
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.extra) + " room " + std::to_string(c.room));
    IDaxAppleAuth* auth = Make(Url(c.extra));
    ASSERT_NE(auth, nullptr);
    // The filler 0xEE marks bytes that the component has not touched.
    std::vector<uint8_t> buffer(c.room, 0xEE);
    uint32_t length = 0;
    EXPECT_EQ(auth->ReadCertificate(buffer.data(), c.room, &length), c.result);
    EXPECT_EQ(length, file.size()) << "the whole size is reported";
    // A zero in the table means that the count is worked out here: the whole file after success,
    // nothing after an error. The rows give 100, file.size() and 0.
    size_t written = c.written ? c.written : (c.result ? 0 : file.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + written),
              std::vector<uint8_t>(file.begin(), file.begin() + written));
    // In the first row written equals the room of 100, and buffer[100] would lie outside the
    // vector.
    if (written < c.room) {
      EXPECT_EQ(buffer[written], 0xEE) << "nothing written past what fits";
    }
    Let(auth);
  }
}

TEST_F(AppleAuthTest, DelayedAnswers) {
  IDaxAppleAuth* auth = Make(Url("&delay_ms=150"));
  ASSERT_NE(auth, nullptr);
  uint8_t buffer[1280];
  uint32_t length = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(auth->ReadCertificate(buffer, sizeof buffer, &length), DAX_OK);
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  Let(auth);
}

}  // namespace
