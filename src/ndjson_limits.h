// How far an NDJSON reader reads: the lines it passes over first (`skip`)
// and the records it stops after (`n_max`).
#ifndef TOVREL_NDJSON_LIMITS_H
#define TOVREL_NDJSON_LIMITS_H

#include "tovrel.h"

// Lines still to pass over, and whether bytes of one of them have been met
// without its line feed yet.
struct tov_line_pass {
  uint64_t left;
  bool open;
};

// Passes over lines of s[0, n) without looking into them: only their line
// feeds are found. Returns the bytes used (those of s when lines are still
// left to pass over) and adds the lines ended to *lines.
size_t tov_pass_lines(tov_line_pass* skip, const char* s, size_t n, uint64_t* lines);

// The bytes of the first `lines` lines of s[0, n), their line feeds
// included (n when it holds fewer).
size_t tov_lines_bytes(const char* s, size_t n, int64_t lines);

// At the end of the input: a line passed over that no line feed ended still
// counts as a line.
void tov_pass_finish(tov_line_pass* skip, uint64_t* lines);

#endif
