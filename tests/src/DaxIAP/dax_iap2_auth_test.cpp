// The engine's authentication answers against a scripted Apple device and
// a scripted authentication provider: what the device receives, and what
// the start-up waits report.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "DaxInterfaces.h"
#include "eventually.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

// Checks the engine's answers to a device's authentication requests by scripting both of its
// neighbours. A test sets the provider's bytes, errors and counts, creates the engine through the
// rig, sends control messages as the device, then waits and compares what the device received. The
// provider is asked from the engine's side, so its answers have to be set before the request goes
// out. Waiting comes before comparing, since replies may arrive after the send returns.
Bytes AuthTestText(const std::string& text) { return Bytes(text.begin(), text.end()); }

/// An authentication provider whose answers the test sets.
class ScriptedAuth : public IDaxAppleAuth {
 public:
  // The count is a constant because the provider is a plain member of the rig, which no reference
  // count frees.
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }

  VelmoraError ReadSerialNumber(uint8_t* buffer, uint32_t capacity, uint32_t* length) override {
    return Answer(serial_error, serial, serial_count, buffer, capacity, length);
  }
  VelmoraError ReadCertificate(uint8_t* buffer, uint32_t capacity, uint32_t* length) override {
    return Answer(certificate_error, certificate, certificate_count, buffer, capacity, length);
  }
  VelmoraError SignChallenge(uint8_t* signature_out, uint32_t capacity, uint32_t* length, const uint8_t* challenge,
                             uint32_t challenge_length) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Copied, as the bytes belong to the caller, and recorded before the answer is formed, so a
      // challenge counts even when signature_error makes the call fail.
      challenges.push_back(Bytes(challenge, challenge + challenge_length));
    }
    return Answer(signature_error, signature, signature_count, signature_out, capacity, length);
  }
  std::vector<Bytes> Challenges() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return challenges;
  }

  Bytes serial = AuthTestText("0A1b");
  Bytes certificate = Bytes(300, 0xC3);
  Bytes signature = Bytes(128, 0x5E);
  VelmoraError serial_error = DAX_OK, certificate_error = DAX_OK, signature_error = DAX_OK;
  /// Counts to report instead of the bytes' number (0: the number).
  uint32_t serial_count = 0, certificate_count = 0, signature_count = 0;

 private:
  // Forms the answer of the three calls above. The copy is bounded by capacity while the reported
  // length is not: a signature of 128 bytes with signature_count 129 writes at most 128 bytes,
  // reports 129 and still returns DAX_OK, which lets a test play a provider that claims too much.
  static VelmoraError Answer(VelmoraError error, const Bytes& bytes, uint32_t count, uint8_t* out, uint32_t capacity,
                             uint32_t* length) {
    if (error) return error;
    // Writes only what fits, whatever it claims.
    size_t n = bytes.size() < capacity ? bytes.size() : capacity;
    std::copy(bytes.begin(), bytes.begin() + n, out);
    *length = count ? count : static_cast<uint32_t>(bytes.size());
    return DAX_OK;
  }
  std::mutex m_mutex;
  std::vector<Bytes> challenges;
};

struct AuthRig : Iap2EngineRig {
  explicit AuthRig(bool control_v2 = false) {
    // The record gets its pointer here, ahead of Create, which the tests call themselves once they
    // have adjusted auth.
    record.auth = &auth;
    open.carplay = control_v2 ? 1 : 0;
  }
  ScriptedAuth auth;
};

const Bytes kAuthTestChallenge(32, 0x11);

TEST(Iap2AuthTest, CertificateAndSignedChallengeReachTheDevice) {
  AuthRig rig;
  ASSERT_EQ(rig.Create(), DAX_OK);
  rig.device.SendData(1, Iap2ControlMessage(0xAA00));
  rig.device.SendData(1, Iap2ControlMessage(0xAA02, {{0, kAuthTestChallenge}}));
  rig.device.SendData(1, Iap2ControlMessage(0xAA05));
  rig.device.SendData(1, Iap2ControlMessage(0x1D02));
  EXPECT_EQ(rig.engine.WaitAuthentication(), DAX_OK);
  ASSERT_TRUE(rig.WaitControl(2));
  // Comparing the whole list also checks the order of the replies, and that 0xAA05 and 0x1D02 have
  // drawn none by this point.
  EXPECT_EQ(rig.Control(), (std::vector<Bytes>{Iap2ControlMessage(0xAA01, {{0, rig.auth.certificate}}),
                                               Iap2ControlMessage(0xAA03, {{0, rig.auth.signature}})}));
  EXPECT_EQ(rig.auth.Challenges(), std::vector<Bytes>{kAuthTestChallenge});
}

TEST(Iap2AuthTest, SerialNumberRequests) {
  LogCapture log;
  // Two characters become one byte: '0','A','1','b' gives 0x0A 0x1B. A character that is no hex
  // digit counts as 0, so 'z','9' gives 0x09. A NUL as the second of a pair stops the conversion,
  // so '1','2','3',0 leaves just 0x12, while as the first of a pair it reads as 0.
  const struct {
    const char* name;
    bool control_v2;
    Bytes serial;
    VelmoraError serial_error;
    bool asked_twice;
    Bytes sent;
    size_t warnings;
  } kCases[] = {
      {"hex text to bytes", true, {'0', 'A', '1', 'b'}, DAX_OK, false, Iap2ControlMessage(0xAA06, {{0, {0x0A, 0x1B}}}), 0},
      {"control version 1: warned, still sent", false, {'0', 'A', '1', 'b'}, DAX_OK, false,
       Iap2ControlMessage(0xAA06, {{0, {0x0A, 0x1B}}}), 1},
      {"odd count: the last digit alone is dropped", true, {'0', 'A', '1'}, DAX_OK, false,
       Iap2ControlMessage(0xAA06, {{0, {0x0A}}}), 0},
      {"other characters read as 0", true, {'z', '9', 0, '1'}, DAX_OK, false,
       Iap2ControlMessage(0xAA06, {{0, {0x09, 0x01}}}), 0},
      {"a NUL in second place ends", true, {'1', '2', '3', 0, '4', '5'}, DAX_OK, false,
       Iap2ControlMessage(0xAA06, {{0, {0x12}}}), 0},
      {"empty text: empty parameter", true, {0, 0}, DAX_OK, false, Iap2ControlMessage(0xAA06, {{0, {}}}), 0},
      {"unreadable: the certificate instead", true, {}, DAXERR_NOT_IMPLEMENTED, false,
       Iap2ControlMessage(0xAA01, {{0, Bytes(300, 0xC3)}}), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    AuthRig rig(c.control_v2);
    rig.auth.serial = c.serial;
    rig.auth.serial_error = c.serial_error;
    ASSERT_EQ(rig.Create(), DAX_OK);
    // An empty parameter 0 turns the request into one for the serial number; without it 0xAA00
    // asks for the certificate.
    rig.device.SendData(1, Iap2ControlMessage(0xAA00, {{0, {}}}));
    ASSERT_TRUE(rig.WaitControl(1));
    EXPECT_EQ(rig.Control(), std::vector<Bytes>{c.sent});
    EXPECT_EQ(log.Count("Unexpected request for RequestAuthenticationCertificateSerialNumber"), c.warnings);
  }
}

TEST(Iap2AuthTest, ProviderFailuresEndTheStartUpWithNothingSent) {
  LogCapture log;
  // The provider's 55 is recorded as 146, another error such as 16 passes unchanged, and a count
  // above capacity is recorded as 34.
  const struct {
    const char* name;
    uint16_t request;
    VelmoraError certificate_error, signature_error;
    uint32_t certificate_count, signature_count;
    VelmoraError recorded;
    const char* line;
  } kCases[] = {
      {"certificate: chip not accessible", 0xAA00, 55, 0, 0, 0, 146, "Error accessing certificate: 55"},
      {"certificate: other error", 0xAA00, 16, 0, 0, 0, 16, "Error getting certificate: 16"},
      {"certificate: count above capacity", 0xAA00, 0, 0, 1281, 0, 34, "reported 1281 bytes of certificate"},
      {"challenge: chip not accessible", 0xAA02, 0, 55, 0, 0, 146, "Error accessing challenge response: 55"},
      {"challenge: other error", 0xAA02, 0, 16, 0, 0, 16, "OnRequestAuthenticationChallengeResponse()"},
      {"challenge: count above capacity", 0xAA02, 0, 0, 0, 129, 34, "reported 129 bytes of challenge response"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    AuthRig rig;
    rig.auth.certificate_error = c.certificate_error;
    rig.auth.signature_error = c.signature_error;
    rig.auth.certificate_count = c.certificate_count;
    rig.auth.signature_count = c.signature_count;
    ASSERT_EQ(rig.Create(), DAX_OK);
    if (c.request == 0xAA00) rig.device.SendData(1, Iap2ControlMessage(0xAA00));
    else rig.device.SendData(1, Iap2ControlMessage(0xAA02, {{0, kAuthTestChallenge}}));
    // The wait returns the recorded error and has to come first: before it, an empty list of sent
    // messages would prove nothing.
    EXPECT_EQ(rig.engine.WaitIdentification(), c.recorded);
    EXPECT_TRUE(rig.Control().empty());
    EXPECT_EQ(log.Count(c.line), 1u);
  }
  {
    // A count above capacity is an error line, at level 4.
    auto lines = log.Matching("reported 129 bytes");
    // The log still holds the lines of the last row, as Clear runs at the start of a row, so this
    // check needs the 129 row to stay last.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, DaxLogEx::LEVEL_ERROR);
  }
  // A challenge without its parameter 0: nothing asked, sent or recorded.
  AuthRig rig;
  ASSERT_EQ(rig.Create(), DAX_OK);
  rig.device.SendData(1, Iap2ControlMessage(0xAA02, {{1, kAuthTestChallenge}}));
  // Gives the wait something to end on after the challenge has gone out, so the empty lists below
  // are read once the start-up is through.
  rig.device.SendData(1, Iap2ControlMessage(0x1D02));
  EXPECT_EQ(rig.engine.WaitIdentification(), DAX_OK);
  EXPECT_TRUE(rig.auth.Challenges().empty());
  EXPECT_TRUE(rig.Control().empty());
}

}  // namespace
}  // namespace dax_iap_test
