// The record of the requests the simulated services received.
#ifndef HEADUNIT_SIM_REQUEST_LOG_H
#define HEADUNIT_SIM_REQUEST_LOG_H

#include <fstream>
#include <mutex>
#include <string>

namespace sim {

/// Appends one JSON object per request to a file, one per line:
/// {"port":49600,"method":"POST","uri":"/displaymanagement/renderingSurfaces",
///  "body":"<the body exactly as received>","status":201}
/// WebSocket subscribe and unsubscribe messages are recorded as well, with
/// "method" "SUBSCRIBE" or "UNSUBSCRIBE", the message's "event" as "uri", the
/// message text as "body" and the code of the server's answer (200: accepted).
/// A request with a body type carries it as "contentType"; an answer a test
/// ordered in place of the service (FailureControl) carries "injected":
/// "answer" or "close".
/// Each line is flushed at once, so tests can read the file while the
/// simulator runs. Thread-safe.
class RequestLog {
 public:
  /// Opens (creates or truncates) the file; an empty path keeps no log.
  explicit RequestLog(const std::string& path);

  /// What a line may carry beyond the five members.
  struct Extra {
    std::string contentType;  // "" leaves the member out
    std::string injected;     // "" leaves the member out
  };
  void record(unsigned port, const std::string& method, const std::string& uri, const std::string& body, int status,
              const Extra& extra = Extra());
  const std::string& path() const;

 private:
  std::string _path;
  std::mutex _mutex;  // guards _file
  std::ofstream _file;
};

}  // namespace sim

#endif
