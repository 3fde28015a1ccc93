// Compact text of a large document written in pieces, with an interrupt
// poll between them, as yyjson_write_opts would write it in one go.
#ifndef TOVREL_WRITE_PIECES_H
#define TOVREL_WRITE_PIECES_H

#include "tovrel.h"

// The text, malloc'd and held by `owner` (an owner of kind buffer), and its
// length in *len; nullptr with *err set when yyjson fails.
char* tov_write_pieces(yyjson_doc* doc, SEXP owner, size_t* len,
                       yyjson_write_err* err);

#endif
