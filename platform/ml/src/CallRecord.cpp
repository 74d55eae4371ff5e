/*
 * Appends calls to a JSON-lines file. The Json functions turn single values into JSON text, and
 * Add joins such texts into one line without quoting or checking them, so arguments must already
 * be valid JSON. A mutex keeps lines whole when several threads add.
 */
#include "CallRecord.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>

namespace ml_stand_in {

std::string JsonText(const char* text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  // Unsigned, so UTF-8 bytes from 0x80 up don't compare as negative and pass through unescaped.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    switch (*p) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (*p < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", *p);
          out += escaped;
        } else {
          out += static_cast<char>(*p);
        }
    }
  }
  return out + "\"";
}

std::string JsonInt(long long value) { return std::to_string(value); }

std::string JsonBool(bool value) { return value ? "true" : "false"; }

std::string JsonDouble(double value) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(value)) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

void MakeParentFolders(const std::string& path) {
  // Starting at 1 skips the root slash: "/a/b/c" makes "/a", then "/a/b". An existing folder just
  // makes mkdir fail, which is ignored.
  for (std::string::size_type at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0755);
  }
}

CallRecord::CallRecord() {
  const char* path = std::getenv("ML_CORE_RECORD");
  std::string file = (path != nullptr && *path != '\0') ? path : "/tmp/ml_core/calls.jsonl";
  MakeParentFolders(file);
  m_file = std::fopen(file.c_str(), "a");
  if (m_file == nullptr) std::fprintf(stderr, "libml: cannot open the call record %s\n", file.c_str());
}

CallRecord::~CallRecord() {
  if (m_file != nullptr) std::fclose(m_file);
}

void CallRecord::Add(const std::string& op, std::initializer_list<std::string> args) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Monotonic time: 2 s and 345678901 ns give 2345, useful for intervals, not dates.
  long long ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  std::string line = "{\"op\":" + JsonText(op.c_str()) + ",\"args\":[";
  bool first = true;
  for (const std::string& arg : args) {
    if (!first) line += ",";
    line += arg;
    first = false;
  }
  line += "],\"ms\":" + std::to_string(ms) + "}\n";
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file == nullptr) return;
  std::fputs(line.c_str(), m_file);
  // Flushed per line, so readers see each call at once.
  std::fflush(m_file);
}

}  // namespace ml_stand_in
