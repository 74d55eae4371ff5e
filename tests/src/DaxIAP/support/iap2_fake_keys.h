#ifndef DAX_IAP_TEST_IAP2_FAKE_KEYS_H
#define DAX_IAP_TEST_IAP2_FAKE_KEYS_H

// What the tests that run the iAP2 stack against the fake Apple device as a
// process share: the accessory's certificate and key made for the run, the
// authentication provider on them (as the device core makes it), polling
// with the fake's own patience and the thread count of the process.

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "DaxClassFactory.h"
#include "DaxInterfaces.h"
#include "IDaxOptions.h"
#include "process_census.h"

namespace dax_iap_test {

/// Polls cond for up to a minute: the fake is a Python process and moves a
/// MiB in its own time, slower still beside sanitized code.
inline bool Iap2FakeWait(const std::function<bool()>& cond) {
  for (int i = 0; i < 60000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cond();
}

/// A directory holding the accessory's certificate and key, made for the
/// run ("" when openssl failed).
inline std::string Iap2FakeMakeKeys() {
  char pattern[] = "/tmp/iap2_fake_keys_XXXXXX";
  if (!mkdtemp(pattern)) return "";
  std::string dir = pattern;
  std::string command = "openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=accessory -days 1 -keyout '" + dir +
                        "/key.pem' -outform DER -out '" + dir + "/cert.der' >/dev/null 2>&1";
  return system(command.c_str()) == 0 ? dir : "";
}

inline void Iap2FakeRemoveKeys(const std::string& dir) {
  std::string command = "rm -rf '" + dir + "'";
  if (!dir.empty() && system(command.c_str()) != 0) {
  }
}

/// The authentication provider as the device core makes it, on the keys in
/// dir; url_extra is appended to its URL ("&error=55").
inline IDaxAppleAuth* Iap2FakeAuth(const std::string& dir, IDaxOptions* options, const std::string& url_extra = "") {
  void* made = nullptr;
  DaxClassIO io = {};
  io.options = options;
  std::string url = "appleauth://chip?cert=" + dir + "/cert.der&key=" + dir + "/key.pem" + url_extra;
  if (g_class_factory.Devices().Create(&made, url.c_str(), "DaxAppleAuth", IDaxAppleAuth::iid, io, 0, nullptr) !=
      DAX_OK)
    return nullptr;
  return static_cast<IDaxAppleAuth*>(made);
}


}  // namespace dax_iap_test

#endif
