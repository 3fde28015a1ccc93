// Indented JSON text, shared by the writer and the formatter.
#ifndef TOVREL_LAYOUT_H
#define TOVREL_LAYOUT_H

#include "tovrel.h"

// Compact JSON text (whitespace between tokens is dropped) laid out with
// `indent` spaces per level: objects and arrays holding containers get a
// line per member, arrays of scalars stay on one line ("[1, 2, 3]"). The
// size is measured first, so the result is made in one allocation: a raw
// vector, or a UTF-8 string (`what` and `hint` as tov_text_result takes
// them; memory exhausted is an error of `oom_class` saying `oom_msg`). Text
// nesting deeper than the depth limit is refused, so the indentation, and
// the output, stay bounded.
SEXP tov_layout_result(const char* text, size_t len, int indent, bool raw,
                       const char* what, const char* hint,
                       const char* oom_class, const char* oom_msg);

#endif
