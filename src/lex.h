// The lexing rules that several scanners share: JSON's whitespace, the
// byte order mark and the carriage return before a line feed. Plain C++,
// no R: native threads use them too.
#ifndef TOVREL_LEX_H
#define TOVREL_LEX_H

#include <cstddef>
#include <cstring>

// JSON's whitespace: space, tab, line feed, carriage return.
inline bool tov_json_ws(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

// Whitespace within an NDJSON line, which a line feed ends.
inline bool tov_line_ws(char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }

// The first byte from p (before end) that is not JSON whitespace, or end.
inline const char* tov_skip_json_ws(const char* p, const char* end) {
  while (p < end && tov_json_ws(*p)) p++;
  return p;
}

// A decimal digit.
inline bool tov_digit(char ch) { return ch >= '0' && ch <= '9'; }

// The UTF-8 byte order mark, which may start an input (and, with
// allow = "bom", every NDJSON line).
constexpr size_t TOV_BOM_LEN = 3;
inline bool tov_has_bom(const char* p, size_t len) {
  return len >= TOV_BOM_LEN && memcmp(p, "\xEF\xBB\xBF", TOV_BOM_LEN) == 0;
}

// Moves *p past a byte order mark at its start, shortening *len.
inline void tov_drop_bom(const char** p, size_t* len) {
  if (!tov_has_bom(*p, *len)) return;
  *p += TOV_BOM_LEN;
  *len -= TOV_BOM_LEN;
}

// A line's length without the carriage return before its line feed
// (Windows line ends read the same).
inline size_t tov_drop_cr(const char* line, size_t len) {
  return len > 0 && line[len - 1] == '\r' ? len - 1 : len;
}

#endif
