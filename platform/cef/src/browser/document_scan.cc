/*
 * Finds tags by text search over the raw document. Title takes what lies between the title tags,
 * while EmbeddedFrames cuts out each iframe's opening tag and has AttributeOf read it. A tag that
 * is never closed gives an empty title or ends the frame scan.
 */
#include "browser/document_scan.h"

#include <algorithm>
#include <cctype>

namespace document_scan {
namespace {

// Position of `needle` in `text` from `from`, letter case ignored.
size_t FindNoCase(const std::string& text, const std::string& needle, size_t from = 0) {
  // `from` is clamped to the size so the start iterator stays in range. The casts are needed
  // because tolower is undefined for negative char values.
  auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(std::min(from, text.size())),
                        text.end(), needle.begin(), needle.end(), [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                        });
  return it == text.end() ? std::string::npos : static_cast<size_t>(it - text.begin());
}

// The value of attribute `name` inside the tag text `tag`, or empty.
std::string AttributeOf(const std::string& tag, const std::string& name) {
  size_t pos = 0;
  while ((pos = FindNoCase(tag, name + "=", pos)) != std::string::npos) {
    // The name must follow white space, so "name=" is not taken from "data-name=". Moving `pos` on
    // keeps the loop from finding the same match again.
    if (pos > 0 && !std::isspace(static_cast<unsigned char>(tag[pos - 1]))) {
      pos += name.size();
      continue;
    }
    size_t value = pos + name.size() + 1;
    if (value >= tag.size()) return std::string();
    char quote = tag[value];
    if (quote == '"' || quote == '\'') {
      size_t end = tag.find(quote, value + 1);
      return end == std::string::npos ? std::string() : tag.substr(value + 1, end - value - 1);
    }
    size_t end = value;
    while (end < tag.size() && !std::isspace(static_cast<unsigned char>(tag[end])) &&
           tag[end] != '>') {
      ++end;
    }
    return tag.substr(value, end - value);
  }
  return std::string();
}

}  // namespace

std::string Title(const std::string& document) {
  size_t open = FindNoCase(document, "<title");
  if (open == std::string::npos) return std::string();
  size_t start = document.find('>', open);
  if (start == std::string::npos) return std::string();
  size_t end = FindNoCase(document, "</title", start);
  if (end == std::string::npos) return std::string();
  std::string title;
  bool space = false;
  for (size_t i = start + 1; i < end; ++i) {
    if (std::isspace(static_cast<unsigned char>(document[i]))) {
      // The space is only noted here and written before the next visible character, which drops
      // runs at both ends: "  A \n B " gives "A B".
      space = !title.empty();
      continue;
    }
    if (space) title += ' ';
    space = false;
    title += document[i];
  }
  return title;
}

std::vector<EmbeddedFrame> EmbeddedFrames(const std::string& document) {
  std::vector<EmbeddedFrame> frames;
  size_t pos = 0;
  while ((pos = FindNoCase(document, "<iframe", pos)) != std::string::npos) {
    size_t end = document.find('>', pos);
    if (end == std::string::npos) break;
    std::string tag = document.substr(pos, end - pos);
    frames.push_back({AttributeOf(tag, "name"), AttributeOf(tag, "src")});
    // Resumes at the ">" so the same tag is not found twice.
    pos = end;
  }
  return frames;
}

}  // namespace document_scan
