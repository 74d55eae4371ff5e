#ifndef IAP_HOST_HOST_BLOCK_H
#define IAP_HOST_HOST_BLOCK_H

// A line and the indented lines under it (a listing, a pool's dump),
// printed as one piece: no line of another thread (an event, another
// device's dump) lands among them, so that a reader of the output knows the
// block ends at the next line that is not indented.

#include <string>
#include <utility>

#include "DaxDumpMetapool.h"
#include "host_print.h"

class HostBlock : public IDaxTextStream {
 public:
  /// heading: the block's first line, its newline included.
  explicit HostBlock(std::string heading) : m_text(std::move(heading)) {}
  /// One line under the heading, indented by two spaces.
  void WriteLine(const char* line) override {
    m_text += "  ";
    m_text += line;
    m_text += '\n';
  }
  /// Whole lines as they stand, newlines included.
  void Append(const std::string& lines) { m_text += lines; }
  void Print() const { HostPrint("%s", m_text.c_str()); }

 private:
  std::string m_text;
};

#endif  // IAP_HOST_HOST_BLOCK_H
