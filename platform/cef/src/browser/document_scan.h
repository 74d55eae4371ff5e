// document_scan: what the engine reads out of a fetched document without
// parsing it as a whole: the title and the embedded frames. The document is
// outside input of any size and content; every scan stays inside it.
#ifndef CEF_SRC_BROWSER_DOCUMENT_SCAN_H_
#define CEF_SRC_BROWSER_DOCUMENT_SCAN_H_

#include <string>
#include <vector>

namespace document_scan {

// The text of the first <title> element, runs of white space collapsed to
// one space and trimmed; empty without a complete title element.
std::string Title(const std::string& document);

// One <iframe> element: its "name" and "src" attributes (empty when absent).
struct EmbeddedFrame {
  std::string name;
  std::string src;
};
// The <iframe> elements of `document`, in document order; letter case of
// tags and attribute names is ignored.
std::vector<EmbeddedFrame> EmbeddedFrames(const std::string& document);

}  // namespace document_scan

#endif  // CEF_SRC_BROWSER_DOCUMENT_SCAN_H_
