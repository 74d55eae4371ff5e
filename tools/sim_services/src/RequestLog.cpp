/*
 * Writes each recorded request as a single JSON line; with an empty path no file is opened and
 * record() returns at once.
 */
#include "RequestLog.h"

#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/Path.h>

#include <sstream>
#include <stdexcept>

namespace sim {

RequestLog::RequestLog(const std::string& path) : _path(path) {
  if (_path.empty()) return;
  Poco::Path parent = Poco::Path(_path).parent();
  // A bare file name has an empty parent path, for which there is no directory to create.
  if (!parent.toString().empty()) Poco::File(parent).createDirectories();
  _file.open(_path, std::ios::out | std::ios::trunc);
  if (!_file) throw std::runtime_error("cannot write the request log " + _path);
}

void RequestLog::record(unsigned port, const std::string& method, const std::string& uri, const std::string& body,
                        int status, const Extra& extra) {
  if (_path.empty()) return;
  Poco::JSON::Object line;
  line.set("port", port);
  line.set("method", method);
  line.set("uri", uri);
  line.set("body", body);
  line.set("status", status);
  if (!extra.contentType.empty()) line.set("contentType", extra.contentType);
  if (!extra.injected.empty()) line.set("injected", extra.injected);
  // The line is built before locking, so threads wait for each other only during the write, and
  // whole lines cannot mix.
  std::ostringstream text;
  line.stringify(text);
  std::lock_guard<std::mutex> lock(_mutex);
  _file << text.str() << '\n';
  _file.flush();
}

const std::string& RequestLog::path() const { return _path; }

}  // namespace sim
