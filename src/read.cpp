// Reading one JSON document: the .Call routines, the document reader under
// an owner, and the recursive conversion of JSON values into R values.
#include "reader.h"

#include <cmath>
#include <cstring>
#include <ctime>

// A byte order mark is skipped; numbers beyond 64-bit integers or doubles
// stay text, to be read by tov_raw_real instead of refused or rounded.
static const yyjson_read_flag TOV_READ_FLAGS =
    YYJSON_READ_ALLOW_BOM | YYJSON_READ_BIGNUM_AS_RAW;

// ---- reader context -----------------------------------------------------------

static uint64_t tov_seed_count = 0;

// The seed mixes a draw counter, the stack address and the time, so that
// hostile keys cannot be chosen to collide in the data-frame key table.
uint64_t tov_draw_seed(void) {
  uint64_t count = ++tov_seed_count;
  uint64_t now = (uint64_t)(int64_t)time(nullptr);
  volatile char here = 0;
  uint64_t addr = (uint64_t)(uintptr_t)&here;
  return tov_mix((count * 0x9e3779b97f4a7c15ull) ^ addr ^ (now << 21));
}

SEXP tov_rctx_begin(tov_rctx* c, const tov_opts* opts, size_t values) {
  c->opts = opts;
  c->simplify = opts->simplify;
  c->steps = 0;
  c->cells_left = opts->budget;
  c->cell_limit = opts->budget;
  c->key_seed = tov_draw_seed();
  c->rounded = 0;
  c->lost = 0;
  c->record_base = 0;
  return tov_strings_begin(&c->strings, values);
}

void tov_rctx_end(tov_rctx* c) {
  int64_t rounded = c->opts->bigint_warn ? c->rounded : 0;
  if (rounded > 0 || c->lost > 0) tov_warn_numbers(rounded, c->lost);
}

// ---- conversion -------------------------------------------------------------

// An integer beyond R's integers, or a raw number, on its own: as the
// element of a vector that holds only it.
static SEXP tov_wide_scalar(tov_rctx* c, yyjson_val* val) {
  tov_scan scan;
  scan.add_value(val, false);
  if (!scan.wide) return Rf_ScalarReal(tov_get_real(val));
  return tov_wide_vector(c, 1, scan, [val](auto f) { f(0, val); });
}

void tov_check_depth(int depth) {
  if (TOV_UNLIKELY(depth > TOV_MAX_DEPTH))
    tov_stop(TOV_DEPTH_ERROR, "JSON nests deeper than %d levels",
             TOV_MAX_DEPTH);
}

SEXP tov_arr_list(tov_rctx* c, yyjson_val* arr, int depth) {
  R_xlen_t n = arr ? (R_xlen_t)unsafe_yyjson_get_len(arr) : 0;
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  yyjson_val* el = n ? unsafe_yyjson_get_first(arr) : nullptr;
  for (R_xlen_t i = 0; i < n; i++) {
    SET_VECTOR_ELT(out, i, tov_to_r(c, el, depth + 1));
    el = unsafe_yyjson_get_next(el);
  }
  Rf_unprotect(1);
  return out;
}

// An object: a list named by its keys, in document order, duplicates kept.
static SEXP tov_obj_list(tov_rctx* c, yyjson_val* obj, int depth) {
  R_xlen_t n = (R_xlen_t)unsafe_yyjson_get_len(obj);
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, n));
  yyjson_val* key = n ? unsafe_yyjson_get_first(obj) : nullptr;
  for (R_xlen_t i = 0; i < n; i++) {
    yyjson_val* val = key + 1;
    SET_STRING_ELT(names, i,
                   tov_mkkey(&c->strings, unsafe_yyjson_get_str(key),
                             unsafe_yyjson_get_len(key)));
    SET_VECTOR_ELT(out, i, tov_to_r(c, val, depth + 1));
    key = unsafe_yyjson_get_next(val);
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  Rf_unprotect(2);
  return out;
}

SEXP tov_to_r(tov_rctx* c, yyjson_val* val, int depth) {
  tov_step(c);
  if (TOV_UNLIKELY(!val))
    tov_stop(TOV_PARSE_ERROR, "unhandled JSON value type");
  switch (tov_tag(val)) {
    case TOV_TAG_NULL:
      return R_NilValue;
    case TOV_TAG_FALSE:
      return Rf_ScalarLogical(0);
    case TOV_TAG_TRUE:
      return Rf_ScalarLogical(1);
    case TOV_TAG_UINT:
    case TOV_TAG_SINT:
    case TOV_TAG_REAL:
    case TOV_TAG_RAW:
      if (tov_type_rank(val) == TOV_RANK_INT)
        return Rf_ScalarInteger(tov_get_int(val));
      if (tov_tag(val) == TOV_TAG_REAL) return Rf_ScalarReal(val->uni.f64);
      return tov_wide_scalar(c, val);
    case TOV_TAG_STR:
    case TOV_TAG_STR_NOESC:
      return Rf_ScalarString(tov_get_chr(&c->strings, val));
    case TOV_TAG_ARR:
      tov_check_depth(depth);
      if (c->simplify == TOV_SIMPLIFY_NONE) return tov_arr_list(c, val, depth);
      return tov_arr_simplify(c, val, depth);
    case TOV_TAG_OBJ:
      tov_check_depth(depth);
      return tov_obj_list(c, val, depth);
    default:
      tov_stop(TOV_PARSE_ERROR, "unhandled JSON value type");
  }
}

// ---- documents --------------------------------------------------------------

static SEXP tov_parse_doc(const char* bytes, size_t len, const tov_opts* opts) {
  SEXP owner = Rf_protect(tov_owner_doc());
  yyjson_read_err err;
  // Without in-situ reading yyjson copies the input and never writes to it.
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(bytes), len,
                                     TOV_READ_FLAGS, nullptr, &err);
  if (!doc)
    tov_stop(TOV_PARSE_ERROR, "invalid JSON at byte %lu: %s",
             (unsigned long)err.pos, err.msg);
  tov_owner_hold(owner, doc);

  tov_rctx ctx;
  Rf_protect(tov_rctx_begin(&ctx, opts, yyjson_doc_get_val_count(doc)));
  SEXP out = Rf_protect(tov_to_r(&ctx, yyjson_doc_get_root(doc), 1));
  tov_extptr_release(owner);
  tov_rctx_end(&ctx);
  Rf_unprotect(3);
  return out;
}

static SEXP tov_validate(const char* bytes, size_t len) {
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(bytes), len,
                                     TOV_READ_FLAGS, nullptr, nullptr);
  if (!doc) return Rf_ScalarLogical(FALSE);
  yyjson_doc_free(doc);
  return Rf_ScalarLogical(TRUE);
}

// The text of x[1] as UTF-8 and its length, or nullptr when it cannot be
// converted.
static const char* tov_str_arg(SEXP s, size_t* len) {
  const char* text = tov_utf8(s);
  if (text) *len = text == R_CHAR(s) ? (size_t)LENGTH(s) : strlen(text);
  return text;
}

// The text of x[1] as UTF-8 and its length, for the text routines; `what`
// names the input in the NA message ("JSON text", "NDJSON text").
const char* tov_text_arg(SEXP x, const char* what, size_t* len) {
  SEXP s = STRING_ELT(x, 0);
  if (s == NA_STRING) tov_stop(TOV_PARSE_ERROR, "`x` is NA, not %s", what);
  const char* text = tov_str_arg(s, len);
  if (!text)
    tov_stop(TOV_PARSE_ERROR,
             "%s is not valid text in the encoding it declares, so it cannot "
             "be read as UTF-8 JSON; mark it with Encoding() or pass the "
             "bytes as a raw vector",
             "`x`");
  return text;
}

const char* tov_input_bytes(SEXP x, const char* what, size_t* len) {
  if (TYPEOF(x) == RAWSXP) {
    *len = (size_t)XLENGTH(x);
    return reinterpret_cast<const char*>(RAW(x));
  }
  tov_check_x(x, STRSXP);
  SEXP s = STRING_ELT(x, 0);
  if (s != NA_STRING && Rf_getCharCE(s) == CE_BYTES) {
    *len = (size_t)LENGTH(s);
    return R_CHAR(s);
  }
  return tov_text_arg(x, what, len);
}

// ---- .Call routines ---------------------------------------------------------

SEXP tovrel_parse_str(SEXP x, SEXP simplify, SEXP budget) {
  tov_err_line = 0;
  tov_check_x(x, STRSXP);
  size_t len = 0;
  const char* text = tov_text_arg(x, "JSON text", &len);
  tov_opts opts;
  opts.budget = tov_budget_arg(budget);
  opts.simplify = Rf_asInteger(simplify);
  return tov_parse_doc(text, len, &opts);
}

SEXP tovrel_parse_raw(SEXP x, SEXP simplify, SEXP budget) {
  tov_err_line = 0;
  tov_check_x(x, RAWSXP);
  tov_opts opts;
  opts.budget = tov_budget_arg(budget);
  opts.simplify = Rf_asInteger(simplify);
  return tov_parse_doc(reinterpret_cast<const char*>(RAW(x)),
                       (size_t)XLENGTH(x), &opts);
}

SEXP tovrel_read(SEXP x, SEXP options) {
  tov_err_line = 0;
  tov_opts opts;
  tov_opts_read(&opts, options);
  size_t len = 0;
  const char* bytes = tov_input_bytes(x, "JSON text", &len);
  return tov_parse_doc(bytes, len, &opts);
}

SEXP tovrel_validate_str(SEXP x) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) < 1) return Rf_ScalarLogical(FALSE);
  SEXP s = STRING_ELT(x, 0);
  if (s == NA_STRING) return Rf_ScalarLogical(FALSE);
  size_t len = 0;
  const char* text = tov_str_arg(s, &len);
  if (!text) return Rf_ScalarLogical(FALSE);
  return tov_validate(text, len);
}

SEXP tovrel_validate_raw(SEXP x) {
  if (TYPEOF(x) != RAWSXP) return Rf_ScalarLogical(FALSE);
  return tov_validate(reinterpret_cast<const char*>(RAW(x)),
                      (size_t)XLENGTH(x));
}
