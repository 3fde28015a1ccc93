// Relaxed JSON: the yyjson read flags that the `allow` option turns on, and
// the tidying of a document read with them, so that what R (or the
// formatter's output) sees is what strict JSON could have said.
#ifndef TOVREL_RELAX_H
#define TOVREL_RELAX_H

#include "tovrel.h"

// The relaxations, by the names that `allow` takes: a null-terminated
// table of names and the yyjson flags each turns on.
struct tov_relaxation {
  const char* name;
  yyjson_read_flag flags;
};
extern const tov_relaxation tov_relaxations[];

// Where replacement text is allocated: transient R memory for a document
// converted within one call, the NDJSON arena for a chunk's records.
struct tov_tidy_alloc {
  void* (*fn)(void* ctx, size_t size);  // nullptr when memory runs out
  void* ctx;
};

// Whether documents read with the relaxations `allow` can hold values that
// tov_relax_tidy() must change: strings with invalid UTF-8, or numbers in
// a form that strict JSON lacks that stayed raw text.
inline bool tov_relax_untidy(yyjson_read_flag allow) {
  return (allow & (YYJSON_READ_ALLOW_INVALID_UNICODE |
                   YYJSON_READ_ALLOW_EXT_NUMBER |
                   YYJSON_READ_ALLOW_INF_AND_NAN)) != 0;
}

// Tidies every value of `doc`, read with the relaxations `allow`:
// - each invalid UTF-8 sequence in a string or key (the longest start of a
//   valid sequence, or one byte) becomes U+FFFD;
// - a raw number in an extended form (a leading "+", hexadecimal, a bare
//   point) becomes its plain JSON text, or, when `as_text` is false (the
//   readers, which keep only big numbers raw), a double where no plain
//   text keeps it;
// - with `as_text` (the formatter, which keeps every number raw), NaN and
//   infinities become null, as JSON cannot hold them.
// Stops with "tovrel_memory_error" when `alloc` fails.
void tov_relax_tidy(yyjson_doc* doc, yyjson_read_flag allow, bool as_text,
                    const tov_tidy_alloc* alloc);

// Transient R memory, for tov_relax_tidy().
extern const tov_tidy_alloc tov_tidy_r_alloc;

#endif
