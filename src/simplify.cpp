// Arrays at simplify levels other than 0: one scan over the element ranks
// decides between a typed vector, a data frame and a plain list.
#include "reader.h"

static bool tov_all_objects(yyjson_val* arr, size_t n) {
  yyjson_val* el = unsafe_yyjson_get_first(arr);
  for (size_t i = 0; i < n; i++) {
    if (tov_tag(el) != TOV_TAG_OBJ) return false;
    el = unsafe_yyjson_get_next(el);
  }
  return true;
}

// Arrays whose elements all share one scalar tag (most arrays in practice)
// skip the rank scan and fill from the payload directly. Gives nullptr for
// any other array.
static SEXP tov_uniform_vector(tov_rctx* c, yyjson_val* first, size_t n) {
  uint8_t tag = tov_tag(first);
  if (tag == TOV_TAG_ARR || tag == TOV_TAG_OBJ || tag == TOV_TAG_RAW)
    return nullptr;
  for (size_t i = 1; i < n; i++)
    if (tov_tag(first + i) != tag) return nullptr;

  SEXP out;
  R_xlen_t len = (R_xlen_t)n;
  switch (tag) {
    case TOV_TAG_REAL: {
      tov_steps(c, n);
      out = Rf_protect(Rf_allocVector(REALSXP, len));
      double* p = REAL(out);
      tov_blocks(len, [p, first](R_xlen_t from, R_xlen_t to) {
        for (R_xlen_t i = from; i < to; i++) p[i] = first[i].uni.f64;
      });
      Rf_unprotect(1);
      return out;
    }
    case TOV_TAG_UINT: {
      uint64_t high = 0;
      for (size_t i = 0; i < n; i++) high |= first[i].uni.u64;
      // Integers that a double may round, or that `bigint` wants kept, go
      // the way of the scan.
      if (high > 2147483647u && (high >= TOV_EXACT_LIMIT ||
                                 c->opts->bigint != TOV_BIGINT_DOUBLE))
        return nullptr;
      tov_steps(c, n);
      if (high <= 2147483647u) {
        out = Rf_protect(Rf_allocVector(INTSXP, len));
        int* p = INTEGER(out);
        tov_blocks(len, [p, first](R_xlen_t from, R_xlen_t to) {
          for (R_xlen_t i = from; i < to; i++) p[i] = (int)first[i].uni.u64;
        });
      } else {
        out = Rf_protect(Rf_allocVector(REALSXP, len));
        double* p = REAL(out);
        tov_blocks(len, [p, first](R_xlen_t from, R_xlen_t to) {
          for (R_xlen_t i = from; i < to; i++) p[i] = (double)first[i].uni.u64;
        });
      }
      Rf_unprotect(1);
      return out;
    }
    case TOV_TAG_STR:
    case TOV_TAG_STR_NOESC:
      tov_steps(c, n);
      return tov_fill_chr(c, len, [first](R_xlen_t i) { return first + i; });
    case TOV_TAG_NULL:
    case TOV_TAG_FALSE:
    case TOV_TAG_TRUE:
      tov_steps(c, n);
      out = Rf_protect(Rf_allocVector(LGLSXP, len));
      tov_fill(LOGICAL(out), len, NA_LOGICAL, tov_lgl_rule,
               [first](R_xlen_t i) { return first + i; });
      Rf_unprotect(1);
      return out;
    default:  // negative integers: ranks may differ, so scan
      return nullptr;
  }
}

SEXP tov_arr_simplify(tov_rctx* c, yyjson_val* arr, int depth) {
  size_t n = unsafe_yyjson_get_len(arr);
  if (n == 0) {
    // No records, but a prototype gives the columns of the data frame.
    if (depth == 1 && c->has_plan && c->plan.full && c->opts->budget != 0)
      return tov_arr_df(c, arr, depth);
    return tov_shared_empty(c, c->opts->empty_list ? VECSXP : LGLSXP);
  }
  yyjson_val* first = unsafe_yyjson_get_first(arr);
  // Until the scan meets a container every element is a scalar, and scalars
  // lie side by side: element i is first + i.
  SEXP uniform = tov_uniform_vector(c, first, n);
  if (uniform) return uniform;
  if (c->opts->budget != 0 && tov_all_objects(arr, n))
    return tov_arr_df(c, arr, depth);
  if (tov_tag(first) == TOV_TAG_ARR && c->opts->matrix) {
    SEXP matrix = tov_arr_matrix(c, arr, depth);
    return matrix ? matrix : tov_arr_list(c, arr, depth);
  }
  bool mixed = c->simplify == TOV_SIMPLIFY_MIXED;
  tov_scan scan;
  for (size_t i = 0; i < n; i++) {
    if (!scan.add_value(first + i, mixed))
      return tov_arr_list(c, arr, depth);
  }
  tov_steps(c, n);
  return tov_scan_vector(c, (R_xlen_t)n, scan,
                         [first](R_xlen_t i) { return first + i; });
}
