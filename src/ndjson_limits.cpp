// Lines passed over before NDJSON is read.
#include "ndjson_limits.h"

#include <cstring>

size_t tov_pass_lines(tov_line_pass* skip, const char* s, size_t n, uint64_t* lines) {
  size_t p = 0;
  while (skip->left > 0 && p < n) {
    const char* lf = static_cast<const char*>(memchr(s + p, '\n', n - p));
    if (!lf) {
      // The line may go on in the next call, so it stays uncounted until its line feed comes or
      // tov_pass_finish ends it.
      skip->open = true;
      return n;
    }
    p = (size_t)(lf - s) + 1;
    skip->open = false;
    skip->left--;
    // Millions of short lines can go by in one call.
    if (++*lines % 65536 == 0) R_CheckUserInterrupt();
  }
  return p;
}

void tov_pass_finish(tov_line_pass* skip, uint64_t* lines) {
  // With two lines to pass, "a\nb" leaves one left and open, so b counts here; "a\n" leaves none
  // open and adds nothing.
  if (skip->left > 0 && skip->open) {
    skip->left--;
    ++*lines;
  }
  skip->open = false;
}

size_t tov_lines_bytes(const char* s, size_t n, int64_t lines) {
  size_t p = 0;
  // A `lines` of zero or less gives 0 bytes.
  for (int64_t k = 0; k < lines && p < n; k++) {
    const char* lf = static_cast<const char*>(memchr(s + p, '\n', n - p));
    if (!lf) return n;
    p = (size_t)(lf - s) + 1;
  }
  return p;
}
