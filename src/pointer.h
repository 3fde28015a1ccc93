// JSON Pointers (RFC 6901) that users pass as `query`: checked once, before
// any input is read, then resolved by yyjson against each document or line.
#ifndef TOVREL_POINTER_H
#define TOVREL_POINTER_H

#include "tovrel.h"

// The pointers of one call, as UTF-8 text (R_alloc memory or the strings'
// own bytes) with their byte lengths.
struct tov_ptrs {
  R_xlen_t n;
  const char** text;
  size_t* len;
};

// True if the len bytes at ptr are a JSON Pointer: empty, or starting with
// "/", with every "~" followed by "0" or "1".
bool tov_ptr_valid(const char* ptr, size_t len);

// Checks every element of `query`, a character vector, and fills `out`.
// Refuses NA, text invalid in its encoding and malformed pointers with a
// "tovrel_arg_error" that quotes the pointer.
void tov_ptrs_read(tov_ptrs* out, SEXP query);

// The last reference token of a valid pointer, unescaped, as a UTF-8
// CHARSXP; "" for the whole-document pointer "".
SEXP tov_ptr_last_token(const char* ptr, size_t len);

#endif
