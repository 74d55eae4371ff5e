#ifndef DAX_APPLE_AUTH_H
#define DAX_APPLE_AUTH_H

#include <openssl/evp.h>

#include <mutex>
#include <string>
#include <vector>

#include "DaxDeviceClass.h"
#include "DaxInterfaces.h"

/// The engine's Apple authentication component, standing in for the
/// authentication chip: a certificate and a 1024-bit RSA key read from files
/// that its URL names, the certificate's serial number, and challenge
/// signatures (RSASSA-PKCS1-v1_5 over SHA-1, 128 bytes). A device of the
/// registry (class "DaxAppleAuth"), shared by every device that asks for the
/// same URL.
///
/// URL: "appleauth://<name>?cert=<file>&key=<file>" (certificate DER or PEM,
/// private key PEM), and to inject failures: "error=55" (the chip cannot be
/// accessed), "fail=<code>" (any other error), "delay_ms=<n>" (each answer
/// comes late), "oversized=1" (the certificate is reported larger than 1280
/// bytes), "partial=1" (a certificate larger than the room given answers
/// 0 with the first room bytes and the whole size),
/// "error_on=serial|certificate|signature" (limits error and fail to one
/// operation). Files that cannot be read make every operation answer 55.
///
/// Thread-safe: the operations only read what Create loaded.
class DaxAppleAuth final : public DaxDeviceClass, public IDaxAppleAuth {
 public:
  DAX_UNKNOWN_FORWARD(DaxDeviceClass)

  DaxAppleAuth() = default;
  const char* GetClassName() override { return "DaxAppleAuth"; }
  /// Reads the URL's settings, the certificate and the key: 0 or 12 (a file
  /// that cannot be read is no failure here).
  VelmoraError Create(DaxClassAttributes& attributes) override;

  VelmoraError ReadSerialNumber(uint8_t* buffer, uint32_t capacity, uint32_t* length) override;
  VelmoraError ReadCertificate(uint8_t* buffer, uint32_t capacity, uint32_t* length) override;
  VelmoraError SignChallenge(uint8_t* signature, uint32_t capacity, uint32_t* length, const uint8_t* challenge,
                             uint32_t challenge_length) override;

 protected:
  ~DaxAppleAuth() override;

 private:
  /// The injected outcome of operation (after the delay), or 0.
  VelmoraError Injected(const char* operation);

  std::string m_serial;              // hexadecimal, upper case
  std::vector<uint8_t> m_certificate;  // DER
  EVP_PKEY* m_key = nullptr;
  VelmoraError m_error = 0;          // error=55 or fail=<code>
  std::string m_error_on;            // empty: every operation
  uint32_t m_delay_ms = 0;
  bool m_oversized = false;
  bool m_partial = false;
};

#endif  // DAX_APPLE_AUTH_H
