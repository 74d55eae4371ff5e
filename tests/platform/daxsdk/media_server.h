// An HTTP server of one medium on a loopback port, as unkind as a test needs
// it: it sends at a given rate, drips one byte at a time, or drops the
// connection after part of the body. It counts the GETs it answered.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace sdk_test {

struct ServingRules {
  // Bytes per second (0: as fast as the socket takes them).
  size_t bytes_per_second = 0;
  // When above 0: one byte each `drip_ms`, whatever the rate.
  int drip_ms = 0;
  // Every answer's connection closes at this offset of the body (the full
  // length was announced); npos: the whole body.
  size_t close_after = std::string::npos;
};

class MediaServer {
 public:
  // Serves `body` with `content_type` at http://127.0.0.1:<port>/media.
  MediaServer(std::string body, std::string content_type, ServingRules rules);
  // Stops answering; connections under way are cut.
  ~MediaServer();

  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  std::string url() const;
  int gets() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The whole content of a file.
std::string ReadFile(const std::string& path);

}  // namespace sdk_test
