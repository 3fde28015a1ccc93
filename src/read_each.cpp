// Reading the elements of a vector, each a JSON document: a list of their
// values, or the rows of one data frame as NDJSON lines make them. The
// elements are taken here one after another, with no R code between them.
#include "each_fast.h"
#include "pointer.h"
#include "reader.h"

namespace {

// The UTF-8 text of element i of x (a character vector, or a list of
// strings and raw vectors), or nullptr for NA. Text translated from another
// encoding lives in transient memory. With `bad` given, an element that
// would raise an error sets *bad instead.
const char* tov_element_bytes(SEXP x, R_xlen_t i, size_t* len, bool* bad) {
  SEXP s;
  if (TYPEOF(x) == STRSXP) {
    s = STRING_ELT(x, i);
  } else {
    SEXP e = VECTOR_ELT(x, i);
    if (TYPEOF(e) == RAWSXP) {
      *len = (size_t)XLENGTH(e);
      return reinterpret_cast<const char*>(RAW(e));
    }
    if (TYPEOF(e) != STRSXP || XLENGTH(e) != 1) {
      if (bad) {
        *bad = true;
        return nullptr;
      }
      tov_stop(TOV_ARG_ERROR, "`x[[%.0f]]` must be a single string or a raw vector",
               (double)(i + 1));
    }
    s = STRING_ELT(e, 0);
  }
  if (s == NA_STRING) return nullptr;
  const char* text = tov_chars_utf8(s, len);
  if (!text && bad) *bad = true;
  if (!text && !bad)
    tov_stop(TOV_PARSE_ERROR,
             "`x[[%.0f]]` is not valid text in the encoding it declares, so it "
             "cannot be read as UTF-8 JSON; mark it with Encoding() or pass "
             "the bytes as a raw vector",
             (double)(i + 1));
  return text;
}

// The state of tov_each_list() that reading one element needs.
struct tov_each_job {
  SEXP x, out, failed;
  R_xlen_t i, n;
  const tov_opts* opts;
  const tov_ptrs* ptrs;
  tov_rctx* ctx;
  SEXP* caches;
  bool protected_caches;
};

// Reads element i of the job into its slot of `out`.
SEXP tov_each_one(void* data) {
  tov_each_job* job = static_cast<tov_each_job*>(data);
  R_xlen_t i = job->i;
  size_t len = 0;
  const char* bytes = tov_element_bytes(job->x, i, &len, nullptr);
  tov_err_what = "element";
  tov_err_line = (uint32_t)(i + 1 > UINT32_MAX ? UINT32_MAX : i + 1);
  if (bytes) {
    SEXP value = tov_read_doc(job->ctx, job->caches, bytes, len, job->opts,
                              job->ptrs, (size_t)(job->n - i));
    if (!job->protected_caches) {
      Rf_protect(*job->caches);
      job->protected_caches = true;
    }
    SET_VECTOR_ELT(job->out, i, value);
  }
  tov_err_line = 0;
  return R_NilValue;
}

// With the option `skip`, an element that fails is left NULL: its
// condition is kept in the list `failed`, in the slot of the element.
// Running out of memory still stops the call.
SEXP tov_each_failed(SEXP cond, void* data) {
  tov_each_job* job = static_cast<tov_each_job*>(data);
  tov_err_line = 0;
  if (!Rf_inherits(cond, "tovrel_error") || Rf_inherits(cond, TOV_MEMORY_ERROR)) {
    SEXP call = Rf_protect(Rf_lang2(Rf_install("stop"), cond));
    Rf_eval(call, R_BaseEnv);
    Rf_unprotect(1);
  }
  SET_VECTOR_ELT(job->failed, job->i, cond);
  return R_NilValue;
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
  tov_each_job job{x, out, R_NilValue, 0, n, opts, opts->query ? &ptrs : nullptr,
                   &ctx, &caches, false};
  // Skipping, a failure unwinds the element's frame, where the caches
  // that a first document makes would lose their protection: they are
  // made first, as they are for the fast way.
  tov_route* r = &tov_route_doc;
  tov_route_begin(r, TOV_SOURCE_EACH, -1, opts);
  r->inputs = (double)n;
  const char* off = tov_route_values_off(opts, TYPEOF(x) == STRSXP);
  if (off) tov_route_fallback(r, nullptr, off);
  bool fast = off == nullptr;
  R_xlen_t general = 0;  // elements that the scanner left
  bool native_utf8 = tov_native_is_utf8();
  SEXP last_names = nullptr;  // held by the elements of `out`
  if (opts->skip || fast) {
    caches = Rf_protect(tov_rctx_begin(&ctx, opts, (size_t)n));
    job.protected_caches = true;
  }
  if (opts->skip) job.failed = Rf_allocVector(VECSXP, n);
  Rf_protect(job.failed);
  for (R_xlen_t i = 0; i < n; i++) {
    const void* mark = vmaxget();
    job.i = i;
    SEXP value = fast ? tov_each_fast(&ctx, x, i, native_utf8, &last_names) : nullptr;
    if (!value) general++;
    if (value) {
      if (value != R_NilValue) SET_VECTOR_ELT(out, i, value);
    } else if (opts->skip) {
      R_tryCatchError([](void* data) { return tov_guard(tov_each_one, data); }, &job,
                      tov_each_failed, &job);
    } else {
      tov_each_one(&job);
    }
    vmaxset(mark);
    if ((i + 1) % 1024 == 0) R_CheckUserInterrupt();
  }
  if (caches) tov_rctx_end(&ctx);
  if (fast) {
    r->way = nullptr;  // the elements' own ways, not those of the documents
    tov_route_way(r, general < n ? TOV_WAY_FAST : TOV_WAY_GENERAL);
    if (general > 0 && general < n) {
      char note[80];
      snprintf(note, sizeof note, "%.0f elements the general way", (double)general);
      tov_route_fallback(r, TOV_WAY_FAST, note);
    }
  }
  tov_route_say(r, opts);
  Rf_setAttrib(out, R_NamesSymbol, Rf_getAttrib(x, R_NamesSymbol));
  if (opts->skip) Rf_setAttrib(out, Rf_install("failed"), job.failed);
  Rf_unprotect(2 + (job.protected_caches ? 1 : 0));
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
