// A query of top-level keys ("/user", "/ms") of NDJSON records read the fast
// way: the scanner keeps only the queried keys and checks the others without
// converting them, as it does for the keys a col_types prototype leaves out.
// The columns come in the query's order and under its names. Whatever the
// scanner gives up on sends the chunk the general query way, as for a
// whole read.
#include "ndjson_query.h"
#include "pointer.h"

#include <cstring>

SEXP tov_query_top_keys(char* const* ptrs, const size_t* lens, R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; i++)
    if (lens[i] == 0 || memchr(ptrs[i] + 1, '/', lens[i] - 1)) return R_NilValue;
  SEXP keys = Rf_protect(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; i++) {
    char* token = R_alloc(lens[i] + 1, 1);
    size_t len = tov_ptr_last_token(ptrs[i], lens[i], token);
    SET_STRING_ELT(keys, i, Rf_mkCharLenCE(token, (int)len, CE_UTF8));
  }
  Rf_unprotect(1);
  return keys;
}

bool tov_fast_want_keys(tov_fast* f, SEXP keys) {
  tov_plan plan;
  plan.n = XLENGTH(keys);
  plan.names = keys;
  plan.full = true;
  return tov_fast_want(f, &plan);
}

bool tov_fast_plan_query(const tov_fast* f, const tov_opts* opts) {
  for (size_t i = 0; i < f->ncol; i++)
    if (!f->cols[i].unwanted && !tov_fast_inferable(&f->cols[i], opts)) return false;
  return true;
}

SEXP tov_fast_query_df(tov_fast* f, tov_rctx* c, SEXP pool, SEXP keys, SEXP names) {
  tov_fast_memo_ready(f);
  int64_t n = (int64_t)f->rows;
  R_xlen_t k = XLENGTH(keys);
  SEXP* chars = reinterpret_cast<SEXP*>(R_alloc(f->nstr ? f->nstr : 1, sizeof(SEXP)));
  memset(chars, 0, (f->nstr ? f->nstr : 1) * sizeof(SEXP));
  // A key no record holds: the column the general way makes of no values.
  yyjson_val** none =
      reinterpret_cast<yyjson_val**>(R_alloc(n ? (size_t)n : 1, sizeof(yyjson_val*)));
  memset(none, 0, (n ? (size_t)n : 1) * sizeof(yyjson_val*));
  SEXP df = Rf_protect(Rf_allocVector(VECSXP, k));
  for (R_xlen_t j = 0; j < k; j++) {
    SEXP key = STRING_ELT(keys, j);
    int64_t i = tov_fast_find(f, R_CHAR(key), (size_t)LENGTH(key));
    SET_VECTOR_ELT(df, j, i >= 0 ? tov_fast_inferred(f, chars, pool, &f->cols[i], c->opts)
                                 : tov_cells_column(c, none, n, 1));
    R_CheckUserInterrupt();
  }
  tov_df_attributes(df, Rf_protect(Rf_duplicate(names)), n);
  if (n == 0) Rf_setAttrib(df, R_RowNamesSymbol, Rf_allocVector(INTSXP, 0));
  c->rounded += f->rounded;
  Rf_unprotect(2);
  return df;
}
