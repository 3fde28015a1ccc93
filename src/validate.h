// A validating scanner: tells whether bytes are one JSON document, as yyjson
// reads it with a byte order mark allowed and big numbers kept as raw text,
// without building the document. Plain C++, no R: fuzz/validate.cpp checks
// it against yyjson itself.
#ifndef TOVREL_VALIDATE_H
#define TOVREL_VALIDATE_H

#include <cstddef>

enum tov_verdict {
  TOV_JSON_INVALID = 0,
  TOV_JSON_VALID = 1,
  // Nested deeper than the scanner tracks: only a full parse can tell.
  TOV_JSON_UNKNOWN = 2
};

// Only TOV_JSON_VALID is final: callers that must explain a refusal, or that
// get TOV_JSON_UNKNOWN, ask yyjson. `poll`, when given, is called about
// every TOV_SCAN_POLL_BYTES bytes (between values), and may leave by a
// long jump: the scanner holds nothing that needs undoing.
constexpr size_t TOV_SCAN_POLL_BYTES = (size_t)4 << 20;
tov_verdict tov_scan_json(const char* bytes, size_t len, void (*poll)(void) = nullptr);

#endif
