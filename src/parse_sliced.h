// Reading a large document a slice at a time, so that a long parse can be
// interrupted.
#ifndef TOVREL_PARSE_SLICED_H
#define TOVREL_PARSE_SLICED_H

#include "route.h"  // TOV_SLICED_MIN, TOV_SLICE

// Inputs from TOV_SLICED_MIN bytes are read in slices of TOV_SLICE bytes,
// with a poll for interrupts (and time limits) between slices; smaller ones
// in one go, which costs them nothing. A slice takes well under a second to
// parse even for the slowest text (strings full of escapes).

// Reads the document as yyjson_read_opts(bytes, len, flags, alc, err) does,
// with the same result, error code, position and message; inputs of at
// least TOV_SLICED_MIN bytes are read in slices when the flags allow it and
// `alc` is nullptr (yyjson's own allocator).
// The reader's state belongs to an owner, so an interrupt between slices
// frees it. nullptr (with `err` set) when the input is not JSON or memory
// runs out. Every reader of whole documents reads through here.
yyjson_doc* tov_read_json(const char* bytes, size_t len, yyjson_read_flag flags,
                          const yyjson_alc* alc, yyjson_read_err* err);

#endif
