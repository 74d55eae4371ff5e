/*
 * Holds the settings of the ara::com runtime: built-in defaults from the constructor, overlaid by
 * the keys a JSON file names. FromFile starts from a default object and replaces values one by
 * one, with Number checking the range of the numeric ones. A fault found on the way reaches the
 * caller as a std::runtime_error that begins with the file's path, so no half-filled object is
 * returned.
 */
#include "ara/com/configuration/configuration.h"

#include <Poco/JSON/Parser.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ara {
namespace com {
namespace configuration {

Configuration::Configuration()
    : ipc_domain_("/tmp/someipd"),
      ipc_port_(42),
      processing_mode_(ProcessingMode::kThreadDriven),
      thread_pools_{{"", 2}, {"Proxy", 1}, {"ProxyMethod", 1}},
      receive_buffer_size_(65536),
      log_level_(ara::log::LogLevel::kWarn),
      connection_timeout_ms_(2000),
      request_timeout_ms_(2000) {}

// The defaults give "/tmp/someipd.42". The daemon joins its own settings the same way in
// DaemonConfig::SocketPath, and both sides must arrive at the same path.
std::string Configuration::GetSomeIpdSocketPath() const { return ipc_domain_ + "." + std::to_string(ipc_port_); }

namespace {

// The fallback serves only a missing key; a value that is present but negative, fractional or too
// large throws. The limit itself is allowed: with a max of 600000, 600000 passes and 600001 is
// refused.
std::uint64_t Number(const Poco::JSON::Object::Ptr& object, const std::string& key, std::uint64_t fallback,
                     std::uint64_t max, const std::string& path) {
  if (!object->has(key)) return fallback;
  Poco::Dynamic::Var value = object->get(key);
  if (!value.isInteger() || value.convert<long long>() < 0 || static_cast<std::uint64_t>(value.convert<long long>()) > max) {
    throw std::runtime_error(path + ": \"" + key + "\" must be a whole number from 0 to " + std::to_string(max));
  }
  return static_cast<std::uint64_t>(value.convert<long long>());
}

}  // namespace

Configuration Configuration::FromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  Configuration configuration;
  try {
    Poco::JSON::Parser parser;
    Poco::JSON::Object::Ptr root = parser.parse(text.str()).extract<Poco::JSON::Object::Ptr>();
    configuration.log_level_ = static_cast<ara::log::LogLevel>(Number(root, "log_level", 3, 6, path));
    configuration.receive_buffer_size_ = Number(root, "receive_buffer_size", configuration.receive_buffer_size_, 1 << 24, path);
    if (root->has("processing_mode")) {
      std::string mode = root->getValue<std::string>("processing_mode");
      if (mode == "thread-driven") {
        configuration.processing_mode_ = ProcessingMode::kThreadDriven;
      } else if (mode == "polling") {
        configuration.processing_mode_ = ProcessingMode::kPolling;
      } else {
        throw std::runtime_error(path + ": \"processing_mode\" is \"thread-driven\" or \"polling\"");
      }
    }
    if (root->has("someipd")) {
      Poco::JSON::Object::Ptr someipd = root->getObject("someipd");
      // getObject gives a null pointer when the value is of another type, such as a string;
      // without this test the next line would dereference it.
      if (someipd.isNull()) throw std::runtime_error(path + ": \"someipd\" must be an object");
      if (someipd->has("ipc_domain")) configuration.ipc_domain_ = someipd->getValue<std::string>("ipc_domain");
      configuration.ipc_port_ = static_cast<std::uint32_t>(Number(someipd, "ipc_port", configuration.ipc_port_, 0xFFFFFFFF, path));
      configuration.connection_timeout_ms_ = static_cast<std::uint32_t>(
          Number(someipd, "connection_timeout_ms", configuration.connection_timeout_ms_, 600000, path));
      configuration.request_timeout_ms_ = static_cast<std::uint32_t>(
          Number(someipd, "request_timeout_ms", configuration.request_timeout_ms_, 600000, path));
    }
    if (root->has("thread_pools")) {
      Poco::JSON::Object::Ptr pools = root->getObject("thread_pools");
      if (pools.isNull()) throw std::runtime_error(path + ": \"thread_pools\" must be an object");
      for (const auto& entry : *pools) {
        // Overlays the default pools instead of replacing them: a file with only "Proxy": 4 leaves
        // "" at 2 and "ProxyMethod" at 1, and a new name adds a pool.
        configuration.thread_pools_[entry.first] = Number(pools, entry.first, 1, 64, path);
      }
    }
  } catch (const Poco::Exception& error) {
    // Only Poco's own exceptions are converted here. The runtime_errors thrown above are not of
    // that type and pass by, so their path is not put in front twice.
    throw std::runtime_error(path + ": " + error.displayText());
  }
  return configuration;
}

}  // namespace configuration
}  // namespace com
}  // namespace ara
