// One log record of the media peer. A record is
//   [<microseconds since the process's first record>][<pid hex>][<thread hex>]<text>
// and goes to the platform trace with the browser process's trace ids, once,
// when the message object is destroyed. There is no level gate here: the
// trace library filters.
#ifndef PEER_MEDIA_NEW_VELMORA_PLAYER_LOG_MESSAGE_H_
#define PEER_MEDIA_NEW_VELMORA_PLAYER_LOG_MESSAGE_H_

#include <sstream>
#include <string>

namespace base {
namespace logging {

class LogMessage {
 public:
  // Trace ids of the browser process the peer is loaded into.
  static constexpr int kTraceId = 0xA00;
  static constexpr int kTraceSubId = 0x300;

  // Writes the prefix; `thread_id` only goes into the prefix.
  LogMessage(int level, const std::string& file, const std::string& function,
             unsigned int thread_id, int line);
  // Hands the record to qd_log_print; never throws.
  ~LogMessage();

  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  // Where the caller writes its text, right behind the prefix.
  std::ostringstream& stream() { return stream_; }

 private:
  std::ostringstream stream_;
  int level_;
  std::string file_;
  std::string function_;
  int line_;
};

// The calling thread's pthread_self(), cut to its low 32 bits.
unsigned int CurrentThreadId();

}  // namespace logging
}  // namespace base

// One record at `level` from the enclosing function: PEER_LOG(128) << "start";
#define PEER_LOG(level)                                                                 \
  ::base::logging::LogMessage((level), __FILE__, __func__,                              \
                              ::base::logging::CurrentThreadId(), __LINE__)             \
      .stream()

// The same for a helper that logs on behalf of the operation `function`.
#define PEER_LOG_AS(function, level)                                                    \
  ::base::logging::LogMessage((level), __FILE__, (function),                            \
                              ::base::logging::CurrentThreadId(), __LINE__)             \
      .stream()

#endif  // PEER_MEDIA_NEW_VELMORA_PLAYER_LOG_MESSAGE_H_
