#include "DaxAppleAuth.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <new>

#include "DaxLogEx.h"
#include "DaxModuleInfo.h"
#include "DaxString.h"

#define DAX_AUTH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const DaxLogEx::Description kAppleAuthLogDescription = {"Velmora/engine/appleauth", "DaxAppleAuth", 0};
const DaxLogEx::Logger s_appleAuthLog(kAppleAuthLogDescription);

/// The chip cannot be accessed.
constexpr VelmoraError kNotAccessible = 55;
/// The size the certificate claims with "oversized=1": more than the 1280
/// bytes the protocols give it.
constexpr uint32_t kOversizedCertificate = 1536;

std::vector<uint8_t> ReadFile(const char* path) {
  std::vector<uint8_t> bytes;
  FILE* f = path && *path ? fopen(path, "rb") : nullptr;
  if (!f) return bytes;
  uint8_t buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(f);
  return bytes;
}

/// The certificate from DER or PEM bytes, or null.
X509* ParseCertificate(const std::vector<uint8_t>& bytes) {
  const unsigned char* p = bytes.data();
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  if (certificate) return certificate;
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (bio) {
    certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  return certificate;
}

}  // namespace

DaxAppleAuth::~DaxAppleAuth() {
  DaxDeviceClass::Delete();
  EVP_PKEY_free(m_key);
}

VelmoraError DaxAppleAuth::Create(DaxClassAttributes& attributes) {
  VelmoraError err = DaxDeviceClass::Create(attributes);
  if (err) return err;
  const DaxString& url = DeviceUrl();
  DaxString value;
  if (url.get_url_parameter("error", &value) == DAX_OK) m_error = kNotAccessible;
  if (url.get_url_parameter("fail", &value) == DAX_OK) m_error = value.atoi();
  if (url.get_url_parameter("error_on", &value) == DAX_OK) m_error_on = value.c_str();
  if (url.get_url_parameter("delay_ms", &value) == DAX_OK) m_delay_ms = value.atou32();
  if (url.get_url_parameter("oversized", &value) == DAX_OK) m_oversized = value.atoi() != 0;
  if (url.get_url_parameter("partial", &value) == DAX_OK) m_partial = value.atoi() != 0;

  DaxString cert_path, key_path;
  url.get_url_parameter("cert", &cert_path);
  url.get_url_parameter("key", &key_path);
  std::vector<uint8_t> cert_bytes = ReadFile(cert_path.c_str());
  X509* certificate = cert_bytes.empty() ? nullptr : ParseCertificate(cert_bytes);
  if (certificate) {
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    if (length > 0) m_certificate.assign(der, der + length);
    OPENSSL_free(der);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(certificate), nullptr);
    char* hex = serial ? BN_bn2hex(serial) : nullptr;
    if (hex) m_serial = hex;
    OPENSSL_free(hex);
    BN_free(serial);
    X509_free(certificate);
  }
  std::vector<uint8_t> key_bytes = ReadFile(key_path.c_str());
  if (!key_bytes.empty()) {
    BIO* bio = BIO_new_mem_buf(key_bytes.data(), static_cast<int>(key_bytes.size()));
    if (bio) {
      m_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
    }
    OPENSSL_cleanse(key_bytes.data(), key_bytes.size());
  }
  // Paths only: the key itself never reaches a log line.
  DAXLOG(s_appleAuthLog, DaxLogEx::LEVEL_INFO, "[0x%p]->Create: certificate %s (%zu bytes), key %s%s",
         static_cast<void*>(this), cert_path.c_str(), m_certificate.size(), key_path.c_str(),
         m_key ? "" : " not readable");
  return DAX_OK;
}

VelmoraError DaxAppleAuth::Injected(const char* operation) {
  if (m_delay_ms) {
    struct timespec wait = {static_cast<time_t>(m_delay_ms / 1000), static_cast<long>(m_delay_ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0) {
    }
  }
  if (m_error && (m_error_on.empty() || m_error_on == operation)) return m_error;
  return DAX_OK;
}

VelmoraError DaxAppleAuth::ReadSerialNumber(uint8_t* buffer, uint32_t capacity, uint32_t* length) {
  if (!buffer || !length) return DAXERR_INVALID_ARG;
  *length = 0;
  VelmoraError err = Injected("serial");
  if (err) return err;
  if (m_serial.empty()) return kNotAccessible;
  if (m_serial.size() > capacity) return 34;
  memcpy(buffer, m_serial.data(), m_serial.size());
  if (m_serial.size() < capacity) buffer[m_serial.size()] = 0;
  *length = static_cast<uint32_t>(m_serial.size());
  return DAX_OK;
}

VelmoraError DaxAppleAuth::ReadCertificate(uint8_t* buffer, uint32_t capacity, uint32_t* length) {
  if (!buffer || !length) return DAXERR_INVALID_ARG;
  *length = 0;
  VelmoraError err = Injected("certificate");
  if (err) return err;
  if (m_certificate.empty()) return kNotAccessible;
  uint32_t size = m_oversized ? kOversizedCertificate : static_cast<uint32_t>(m_certificate.size());
  if (size > capacity) {
    *length = size;
    if (!m_partial) return 34;
    // The provider form some chips' drivers have: the first capacity bytes
    // and the whole size, so that the caller can ask again with room.
    memcpy(buffer, m_certificate.data(), capacity < m_certificate.size() ? capacity : m_certificate.size());
    return DAX_OK;
  }
  memcpy(buffer, m_certificate.data(), size);
  *length = size;
  return DAX_OK;
}

VelmoraError DaxAppleAuth::SignChallenge(uint8_t* signature, uint32_t capacity, uint32_t* length,
                                         const uint8_t* challenge, uint32_t challenge_length) {
  if (!signature || !length || (!challenge && challenge_length)) return DAXERR_INVALID_ARG;
  *length = 0;
  VelmoraError err = Injected("signature");
  if (err) return err;
  if (!m_key) return kNotAccessible;
  if (static_cast<uint32_t>(EVP_PKEY_get_size(m_key)) > capacity) return 34;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) return DAXERR_OUT_OF_MEMORY;
  static const uint8_t kEmpty[1] = {0};
  size_t produced = capacity;
  // RSA keys sign with PKCS #1 v1.5 padding unless told otherwise.
  bool ok = EVP_DigestSignInit(context, nullptr, EVP_sha1(), nullptr, m_key) == 1 &&
            EVP_DigestSign(context, signature, &produced, challenge ? challenge : kEmpty, challenge_length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) {
    DAXLOG(s_appleAuthLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->SignChallenge: signing failed", static_cast<void*>(this));
    return kNotAccessible;
  }
  *length = static_cast<uint32_t>(produced);
  return DAX_OK;
}

VelmoraError DaxAppleAuth::QueryInterface(void** out, const char* iid) {
  if (iid == IDaxAppleAuth::iid) {
    if (!out) return DAXERR_INVALID_ARG;
    AddRef();
    *out = static_cast<IDaxAppleAuth*>(this);
    return DAX_OK;
  }
  return DaxDeviceClass::QueryInterface(out, iid);
}

namespace {

const DaxModuleInfoEntry kModuleInfo[] = {
    {"Name", "DaxAppleAuth"},
    {"Version", "1.0.0"},
    {nullptr, nullptr},
};

}  // namespace

DAX_AUTH_EXPORT const DaxModuleInfoEntry* DaxModuleInfo() { return kModuleInfo; }

/// The registry's factory of class "DaxAppleAuth".
DAX_AUTH_EXPORT VelmoraError DaxCreateAppleAuth(void** out, DaxClassAttributes& attributes) {
  if (!out) return DAXERR_INVALID_ARG;
  DaxAppleAuth* auth = new (std::nothrow) DaxAppleAuth;
  if (!auth) return DAXERR_OUT_OF_MEMORY;
  auth->AddRef();
  VelmoraError err = auth->Create(attributes);
  if (err == DAX_OK) err = auth->QueryInterface(out, attributes.iid);
  auth->Release();
  return err;
}

#undef DAX_AUTH_EXPORT
