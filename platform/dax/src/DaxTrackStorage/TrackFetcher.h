// One HTTP request to a remote server, as the fetcher and the proxy VFS
// make them.
#ifndef DAX_TRACK_FETCHER_H
#define DAX_TRACK_FETCHER_H

#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>

#include "DaxTypes.h"

namespace trackstore {

/// 0 for an http or https URL with a host; else 11 and a log line.
VelmoraError CheckRemoteUrl(const std::string& url);
/// The engine's error for an HTTP failure status: 52 for 404, else 38.
VelmoraError MapHttpStatus(int status);

/// A request whose answer is read in pieces. Abort, from any thread, ends a
/// running Send or Read at once.
class RemoteRequest {
 public:
  RemoteRequest();
  ~RemoteRequest();
  /// Sends method (GET with the range first..last, or HEAD) with headers
  /// ("Name: value") and reads the answer's head, every wait at most
  /// timeout_ms: 0 for 200 and 206 (start, end, total, content_type set);
  /// 11 not http(s); 24 time-out; 30 unreachable; 52 404; 38 other
  /// statuses and malformed answers; 14 aborted.
  VelmoraError Send(const std::string& url, const std::string& method, uint64_t first, uint64_t last,
                    const std::vector<std::string>& headers, long timeout_ms);
  /// Reads up to size body bytes: 0 with *got (0 at the end); 24; 30.
  VelmoraError Read(char* buffer, size_t size, size_t* got);
  void Abort();

  int status = 0;
  std::string content_type;
  uint64_t start = 0;  ///< Offset of the first body byte.
  uint64_t end = 0;    ///< Offset after the last body byte, or unknown.
  uint64_t total = 0;  ///< The resource's size, or unknown.

 private:
  std::mutex m_mutex;  // guards m_session's creation, m_aborted and m_connected
  std::unique_ptr<Poco::Net::HTTPClientSession> m_session;
  bool m_aborted = false;
  bool m_connected = false;  // the request went out: Abort may shut the socket down
  Poco::Net::HTTPResponse m_response;
  std::istream* m_body = nullptr;
};

}  // namespace trackstore

#endif  // DAX_TRACK_FETCHER_H
