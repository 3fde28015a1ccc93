// The elements of a character vector read without a document each
// (each_fast.cpp), for json_read_each()'s list of values.
#ifndef TOVREL_EACH_FAST_H
#define TOVREL_EACH_FAST_H

#include "reader.h"

// Whether the elements may take it is the router's to say
// (tov_route_values_off).

// The value of element i of x (a character vector) as tov_read_doc makes
// it with `c` (begun), NULL for NA; nullptr when the element is left to
// the general path. `native_utf8`: native text is UTF-8. *last_names
// (start with nullptr) is the names of the last object made, which the
// next object with the same keys shares; the caller keeps the objects
// protected. Transient memory it takes is the caller's to release.
SEXP tov_each_fast(tov_rctx* c, SEXP x, R_xlen_t i, bool native_utf8,
                   SEXP* last_names);

#endif
