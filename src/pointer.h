// JSON Pointers (RFC 6901): the checks and the token unescaping that the
// query options of the readers share. yyjson resolves the pointers.
#ifndef TOVREL_POINTER_H
#define TOVREL_POINTER_H

#include "tovrel.h"

// True for the empty pointer and for "/"-led pointers whose "~" are all
// followed by "0" or "1".
bool tov_ptr_valid(const char* ptr, size_t len);

// Writes the last reference token of a valid pointer, unescaped ("~1" to
// "/", "~0" to "~"), to `out` (room for `len` bytes) and returns its length;
// the empty pointer has the empty token.
size_t tov_ptr_last_token(const char* ptr, size_t len, char* out);

// The pointers of one call as UTF-8 text (R_alloc memory or the strings'
// own bytes) with their byte lengths.
struct tov_ptrs {
  R_xlen_t n;
  const char** text;
  size_t* len;
};

// Checks every element of `query`, a character vector, and fills `out`;
// NA, text invalid in its encoding and malformed pointers are a
// "tovrel_arg_error".
void tov_ptrs_read(tov_ptrs* out, SEXP query);

#endif
