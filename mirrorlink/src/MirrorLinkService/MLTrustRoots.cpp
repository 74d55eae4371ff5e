/*
 * Loads two one-line certificate texts from the data folder into globals and hands out references
 * to them. load must run before the getters are useful: until then both texts are empty.
 */
#include "MLTrustRoots.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <unistd.h>

#include "MLLog.h"

namespace {

std::mutex g_mutex;  // guards the two texts while they load
std::string g_ccc;
std::string g_cts;

std::string DataDir() {
  const char* dir = std::getenv("MIRRORLINK_DATA_DIR");
  // A variable that is set but empty counts as unset.
  if (dir != nullptr && *dir != '\0') return dir;
  char path[4096];
  ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
  if (size <= 0) return "data";
  std::string exe(path, static_cast<size_t>(size));
  // "/opt/ml/service" becomes "/opt/ml/data".
  return exe.substr(0, exe.rfind('/') + 1) + "data";
}

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // An empty file fails here like a missing one; an empty first line does not and gives an empty
  // text without a log entry.
  if (!in || !std::getline(in, line)) {
    ML_LOG(ML_LOG_ERROR, "[ML#][Initializer] trust root %s could not be read", path.c_str());
    return std::string();
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

void MLTrustRoots::load() {
  std::string dir = DataDir();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ccc = ReadLine(dir + "/ccc_trust_root.b64");
  g_cts = ReadLine(dir + "/cts_trust_root.b64");
}

const std::string& MLTrustRoots::ccc() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_ccc;
}

const std::string& MLTrustRoots::cts() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_cts;
}
