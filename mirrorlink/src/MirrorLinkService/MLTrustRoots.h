// The two MirrorLink trust-root certificates handed to the core, each the
// base64 text of its DER encoding on one line, read at start from the
// service's data folder: MIRRORLINK_DATA_DIR, else "data" beside the
// program. The files shipped are marked placeholders (docs/guides/mirrorlink.md,
// "MirrorLink trust roots").
#pragma once

#include <string>

class MLTrustRoots {
 public:
  // Reads both files; a missing file leaves its text empty (logged).
  static void load();
  // The standards body's trust root (client certificate type 0).
  static const std::string& ccc();
  // The conformance-test trust root (type 1).
  static const std::string& cts();
};
