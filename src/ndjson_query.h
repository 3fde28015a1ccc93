// A query of top-level keys read by the NDJSON scanner (ndjson_query.cpp).
#ifndef TOVREL_NDJSON_QUERY_H
#define TOVREL_NDJSON_QUERY_H

#include "ndjson_fast.h"

// The keys that the pointers name when each names one key of the record
// ("/name", its escapes decoded), as UTF-8 CHARSXPs; R_NilValue otherwise.
SEXP tov_query_top_keys(char* const* ptrs, const size_t* lens, R_xlen_t n);
// Leaves the values of keys other than `keys` unconverted, only checked.
bool tov_fast_want_keys(tov_fast* f, SEXP keys);
// Whether the queried columns come out as the general path would make them.
bool tov_fast_plan_query(const tov_fast* f, const tov_opts* opts);
// The chunk's data frame: a column per key, named by `names`.
SEXP tov_fast_query_df(tov_fast* f, tov_rctx* c, SEXP pool, SEXP keys, SEXP names);

#endif
