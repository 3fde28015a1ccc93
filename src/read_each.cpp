// Reading the elements of a vector, each a JSON document: a list of their
// values, or the rows of one data frame as NDJSON lines make them. The
// elements are taken here one after another, with no R code between them.
#include "pointer.h"
#include "reader.h"

namespace {

// The UTF-8 text of element i of x (a character vector, or a list of
// strings and raw vectors), or nullptr for NA. Text translated from another
// encoding lives in transient memory.
const char* tov_element_bytes(SEXP x, R_xlen_t i, size_t* len) {
  SEXP s;
  if (TYPEOF(x) == STRSXP) {
    s = STRING_ELT(x, i);
  } else {
    SEXP e = VECTOR_ELT(x, i);
    if (TYPEOF(e) == RAWSXP) {
      *len = (size_t)XLENGTH(e);
      return reinterpret_cast<const char*>(RAW(e));
    }
    if (TYPEOF(e) != STRSXP || XLENGTH(e) != 1)
      tov_stop(TOV_ARG_ERROR, "`x[[%.0f]]` must be a single string or a raw vector",
               (double)(i + 1));
    s = STRING_ELT(e, 0);
  }
  if (s == NA_STRING) return nullptr;
  const char* text = tov_chars_utf8(s, len);
  if (!text)
    tov_stop(TOV_PARSE_ERROR,
             "`x[[%.0f]]` is not valid text in the encoding it declares, so it "
             "cannot be read as UTF-8 JSON; mark it with Encoding() or pass "
             "the bytes as a raw vector",
             (double)(i + 1));
  return text;
}

// A list of the elements' values, named as x is; NA gives NULL. The
// documents share one reading context, so keys and strings that recur
// across them are made once, and each has a cell budget of its own.
SEXP tov_each_list(SEXP x, R_xlen_t n, const tov_opts* opts) {
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  tov_ptrs ptrs;
  if (opts->query) tov_ptrs_read(&ptrs, opts->query);
  tov_rctx ctx;
  SEXP caches = nullptr;
  for (R_xlen_t i = 0; i < n; i++) {
    const void* mark = vmaxget();
    size_t len = 0;
    const char* bytes = tov_element_bytes(x, i, &len);
    tov_err_what = "element";
    tov_err_line = (uint32_t)(i + 1 > UINT32_MAX ? UINT32_MAX : i + 1);
    if (bytes) {
      bool first = caches == nullptr;
      SEXP value = tov_read_doc(&ctx, &caches, bytes, len, opts,
                                opts->query ? &ptrs : nullptr, (size_t)(n - i));
      if (first) Rf_protect(caches);
      SET_VECTOR_ELT(out, i, value);
    }
    tov_err_line = 0;
    vmaxset(mark);
    if ((i + 1) % 1024 == 0) R_CheckUserInterrupt();
  }
  if (caches) {
    tov_rctx_end(&ctx);
    Rf_unprotect(1);
  }
  Rf_setAttrib(out, R_NamesSymbol, Rf_getAttrib(x, R_NamesSymbol));
  Rf_unprotect(1);
  return out;
}

SEXP read_each(SEXP x, SEXP options) {
  tov_opts opts;
  tov_opts_read(&opts, options);
  if (TYPEOF(x) != STRSXP && TYPEOF(x) != VECSXP)
    tov_stop(TOV_ARG_ERROR,
             "`x` must be a character vector or a list of strings and raw "
             "vectors, not '%s'",
             Rf_type2char(TYPEOF(x)));
  R_xlen_t n = XLENGTH(x);
  if (opts.data_frame) return tov_elements_df(x, n, &opts, tov_element_bytes);
  return tov_each_list(x, n, &opts);
}

}  // namespace

SEXP tovrel_read_each(SEXP x, SEXP options) {
  return tov_guarded<read_each>(x, options);
}
