// Reading one JSON document: the .Call routines, the document reader under
// an owner, and the recursive conversion of JSON values into R values.
#include "reader.h"
#include "parse_arena.h"
#include "pointer.h"
#include "relax.h"
#include "validate.h"

#include <cmath>
#include <cstring>
#include <ctime>

// A byte order mark is skipped; numbers beyond 64-bit integers or doubles
// stay text, to be read by tov_raw_real instead of refused or rounded.
static const yyjson_read_flag TOV_READ_FLAGS =
    YYJSON_READ_ALLOW_BOM | YYJSON_READ_BIGNUM_AS_RAW;

yyjson_read_flag tov_read_flags(const tov_opts* opts, tov_read_kind kind) {
  yyjson_read_flag flags = TOV_READ_FLAGS;
  // A byte order mark is skipped only at the start of an NDJSON input
  // (by the line splitter), unless the options allow one on every line.
  if (kind == TOV_READ_LINE) flags = YYJSON_READ_BIGNUM_AS_RAW;
  // The formatter keeps every number's text as it was written.
  if (kind == TOV_READ_FORMAT)
    flags = YYJSON_READ_ALLOW_BOM | YYJSON_READ_NUMBER_AS_RAW;
  return flags | (opts ? opts->allow : 0);
}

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
  c->record_lines = nullptr;
  c->record_unit = "line";
  c->has_plan = tov_plan_read(opts->col_types, &c->plan);
  c->types = tov_type_tally();
  c->shared = nullptr;
  c->scratch = nullptr;
  c->scratch_used = c->scratch_cap = 0;
  SEXP pools = tov_strings_begin(&c->strings, values);
  if (opts->string_cache) tov_strings_share(&c->strings, opts->string_cache);
  return pools;
}

void tov_rctx_end(tov_rctx* c) {
  int64_t rounded = c->opts->bigint_warn ? c->rounded : 0;
  if (rounded > 0 || c->lost > 0) tov_warn_numbers(rounded, c->lost);
  tov_tally_warn(&c->types);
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

// Called from deep R code, or under a small stack, fewer levels than the
// depth limit can exhaust the C stack: R's own catchable error comes first.
// Checked where the reader recurses (lists, objects, data frames), not for
// arrays that become vectors, which are most arrays (coordinates).
SEXP tov_arr_list(tov_rctx* c, yyjson_val* arr, int depth) {
  R_CheckStack();
  R_xlen_t n = arr ? (R_xlen_t)unsafe_yyjson_get_len(arr) : 0;
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  yyjson_val* el = n ? unsafe_yyjson_get_first(arr) : nullptr;
  bool empty = false;
  for (R_xlen_t i = 0; i < n; i++) {
    empty = empty || (tov_tag(el) == TOV_TAG_ARR && unsafe_yyjson_get_len(el) == 0);
    SET_VECTOR_ELT(out, i, tov_to_r(c, el, depth + 1));
    el = unsafe_yyjson_get_next(el);
  }
  if (empty && c->simplify != TOV_SIMPLIFY_NONE) tov_type_empties(c, out);
  Rf_unprotect(1);
  return out;
}

// A vector without class or dimensions, as an array of scalars makes it.
static bool tov_plain_vector(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP: case INTSXP: case REALSXP: case STRSXP: break;
    default: return false;
  }
  return Rf_getAttrib(x, R_ClassSymbol) == R_NilValue &&
         Rf_getAttrib(x, R_DimSymbol) == R_NilValue;
}

// Only an empty array reads as a logical vector of length 0, or (option
// empty_list) as a list of length 0 without names, which no other value
// gives: an object has names, a data frame a class.
static bool tov_is_empty_array(SEXP x) {
  return (TYPEOF(x) == LGLSXP && XLENGTH(x) == 0) ||
         (TYPEOF(x) == VECSXP && XLENGTH(x) == 0 && !Rf_isObject(x) &&
          Rf_getAttrib(x, R_NamesSymbol) == R_NilValue);
}

SEXP tov_shared_values(tov_rctx* c) {
  if (!c->shared) {
    c->shared = Rf_allocVector(VECSXP, TOV_SHARED_SLOTS);
    SET_VECTOR_ELT(c->strings.pools, 4, c->shared);
  }
  return c->shared;
}

SEXP tov_shared_empty(tov_rctx* c, SEXPTYPE type) {
  int at = type == LGLSXP ? 0 : type == INTSXP ? 1 : type == REALSXP ? 2 : type == STRSXP ? 3
           : type == VECSXP ? 4 : -1;
  if (at < 0) return Rf_allocVector(type, 0);
  SEXP shared = tov_shared_values(c);
  SEXP empty = VECTOR_ELT(shared, at);
  if (empty == R_NilValue) {
    empty = Rf_allocVector(type, 0);
    MARK_NOT_MUTABLE(empty);
    SET_VECTOR_ELT(shared, at, empty);
  }
  return empty;
}

void tov_type_empties(tov_rctx* c, SEXP list) {
  const tov_opts* opts = c->opts;
  R_xlen_t n = XLENGTH(list);
  bool frames = true, vectors = true, any = false;
  SEXPTYPE type = LGLSXP;
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP x = VECTOR_ELT(list, i);
    // As jsonlite reads them (empty_list), a NULL among them leaves them
    // list(); else NULLs do not count.
    if (x == R_NilValue && opts->empty_list) return;
    if (x == R_NilValue || tov_is_empty_array(x)) continue;
    if (!any) type = TYPEOF(x);
    any = true;
    frames = frames && TYPEOF(x) == VECSXP && Rf_inherits(x, "data.frame");
    vectors = vectors && tov_plain_vector(x);
    if (!frames && !vectors) return;
  }
  if (!any) return;
  // A data frame of its own for each: a data frame's value may be changed
  // in place (R/frames.R gives it its class).
  for (R_xlen_t i = 0; i < n; i++)
    if (tov_is_empty_array(VECTOR_ELT(list, i)))
      SET_VECTOR_ELT(list, i, frames ? tov_empty_df() : tov_shared_empty(c, type));
}

// An object: a list named by its keys, in document order, duplicates kept.
static SEXP tov_obj_list(tov_rctx* c, yyjson_val* obj, int depth) {
  R_CheckStack();
  R_xlen_t n = (R_xlen_t)unsafe_yyjson_get_len(obj);
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  yyjson_val* first = n ? unsafe_yyjson_get_first(obj) : nullptr;
  yyjson_val* key = first;
  SEXP names = Rf_protect(tov_shared_names(c, n, [c, &key] {
    SEXP name = tov_mkkey(&c->strings, unsafe_yyjson_get_str(key),
                          unsafe_yyjson_get_len(key), tov_escaped(key));
    key = unsafe_yyjson_get_next(key + 1);
    return name;
  }));
  key = first;
  for (R_xlen_t i = 0; i < n; i++) {
    yyjson_val* val = key + 1;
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
      return tov_mkstr_scalar(&c->strings, val->uni.str,
                              unsafe_yyjson_get_len(val), tov_escaped(val));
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

void tov_check_read_memory(const yyjson_read_err* err, size_t len) {
  if (TOV_UNLIKELY(err->code == YYJSON_READ_ERROR_MEMORY_ALLOCATION))
    tov_stop(TOV_MEMORY_ERROR,
             "out of memory reading %lu bytes of JSON: yyjson could not "
             "allocate the document",
             (unsigned long)len);
}

// The value at each pointer; nullptr where a pointer matches nothing.
static yyjson_val* tov_doc_at(yyjson_doc* doc, const tov_ptrs* ptrs,
                              R_xlen_t i) {
  return yyjson_doc_ptr_getx(doc, ptrs->text[i], ptrs->len[i], nullptr);
}

// The names of a query's values: its names where given, else the pointers.
static SEXP tov_query_names(SEXP query) {
  SEXP given = Rf_getAttrib(query, R_NamesSymbol);
  if (given == R_NilValue) return query;
  R_xlen_t n = XLENGTH(query);
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP s = STRING_ELT(given, i);
    bool named = s != NA_STRING && LENGTH(s) > 0;
    SET_STRING_ELT(names, i, named ? s : STRING_ELT(query, i));
  }
  Rf_unprotect(1);
  return names;
}

// The R value of a document, or of the values its query selects: one
// pointer gives its value, several a list named by tov_query_names(). A
// pointer that matches nothing gives NULL.
static SEXP tov_doc_to_r(tov_rctx* c, yyjson_doc* doc, const tov_ptrs* ptrs) {
  if (!ptrs) return tov_to_r(c, yyjson_doc_get_root(doc), 1);
  return tov_query_value(
      c, ptrs->n, [doc, ptrs](R_xlen_t i) { return tov_doc_at(doc, ptrs, i); },
      [c] { return tov_query_names(c->opts->query); });
}

// The cell budget of one document: with `max_cells_scale` (a budget left
// at its default) at least the document's byte count, as for NDJSON chunks.
static int64_t tov_doc_budget(const tov_opts* opts, size_t len) {
  int64_t budget = opts->budget;
  if (opts->budget_scales && budget > 0 && len > (uint64_t)budget)
    budget = len > (uint64_t)TOV_MAX_XLEN ? (int64_t)TOV_MAX_XLEN : (int64_t)len;
  return budget;
}

SEXP tov_doc_ctx(tov_rctx* c, SEXP* caches, const tov_opts* opts, size_t len,
                 size_t values) {
  if (*caches == nullptr) {
    *caches = tov_rctx_begin(c, opts, values);
  } else {
    // The steps go on counting, so that many small documents poll too.
    c->key_seed = tov_draw_seed();
  }
  c->cells_left = c->cell_limit = tov_doc_budget(opts, len);
  // No data frame is being made: what a failed document left taken is free.
  // Until the scratch is made, its size holds what it should be.
  c->scratch_used = 0;
  if (!c->scratch) c->scratch_cap = values < SIZE_MAX / 8 ? values * 8 : SIZE_MAX;
  return *caches;
}

SEXP tov_read_doc(tov_rctx* c, SEXP* caches, const char* bytes, size_t len,
                  const tov_opts* opts, const tov_ptrs* ptrs, size_t docs) {
  if (!ptrs && tov_records_may(bytes, len, opts)) {
    SEXP df = tov_records_array(c, caches, bytes, len, opts, docs);
    if (df) return df;
  }
  tov_route_way(&tov_route_doc, TOV_WAY_GENERAL);
  SEXP owner = Rf_protect(tov_owner_parsed());
  yyjson_read_err err;
  yyjson_doc* doc = tov_parse_into(owner, bytes, len,
                                   tov_read_flags(opts, TOV_READ_DOC), &err);
  if (!doc) tov_check_read_memory(&err, len);
  if (!doc) {
    tov_err_field("byte", (double)err.pos);
    tov_stop(TOV_PARSE_ERROR, "invalid JSON at byte %lu: %s",
             (unsigned long)err.pos, err.msg);
  }
  SEXP out = Rf_protect(tov_read_parsed(c, caches, doc, len, opts, ptrs, docs));
  tov_extptr_release(owner);
  Rf_unprotect(2);
  return out;
}

SEXP tov_read_parsed(tov_rctx* c, SEXP* caches, yyjson_doc* doc, size_t len,
                     const tov_opts* opts, const tov_ptrs* ptrs, size_t docs) {
  tov_relax_tidy(doc, opts->allow, false, &tov_tidy_r_alloc);
  Rf_protect(tov_doc_ctx(c, caches, opts, len, yyjson_doc_get_val_count(doc) * docs));
  SEXP out = tov_doc_to_r(c, doc, ptrs);
  Rf_unprotect(1);
  return out;
}

SEXP tov_parse_doc(const char* bytes, size_t len, const tov_opts* opts,
                   const tov_ptrs* ptrs) {
  tov_rctx ctx;
  SEXP caches = nullptr;
  SEXP out = Rf_protect(tov_read_doc(&ctx, &caches, bytes, len, opts, ptrs, 1));
  tov_rctx_end(&ctx);
  Rf_unprotect(1);
  return out;
}

// Whether the input is mostly numbers with fractions, judged on its start.
static bool tov_fraction_heavy(const char* bytes, size_t len) {
  size_t n = len < 4096 ? len : 4096, dots = 0;
  for (size_t i = 0; i < n; i++) dots += bytes[i] == '.';
  return dots * 64 > n;
}

// The scanner's "valid" is final; anything else is decided by yyjson, which
// also tells a lack of memory from invalid JSON. A validator need not convert
// numbers, only check their grammar (every number the grammar admits reads,
// big ones as raw text). Taking numbers as raw text skips the conversion of
// fractions, but reads integers more slowly than converting them, so it is
// used where fractions abound.
static SEXP tov_validate_parse(const char* bytes, size_t len,
                               const tov_opts* opts = nullptr) {
  yyjson_read_flag flags = tov_read_flags(opts, TOV_READ_DOC);
  if (tov_fraction_heavy(bytes, len)) flags |= YYJSON_READ_NUMBER_AS_RAW;
  yyjson_read_err err;
  bool valid = tov_parse_valid(bytes, len, flags, &err);
  // Running out of memory says nothing about the JSON.
  if (!valid) tov_check_read_memory(&err, len);
  return Rf_ScalarLogical(valid);
}

static void tov_poll_interrupt(void) { R_CheckUserInterrupt(); }

// The relaxations of `opts` only widen the grammar, so what the scanner
// finds valid stays valid under them.
static SEXP tov_validate(const char* bytes, size_t len,
                         const tov_opts* opts = nullptr) {
  if (tov_scan_json(bytes, len, tov_poll_interrupt) == TOV_JSON_VALID)
    return Rf_ScalarLogical(TRUE);
  return tov_validate_parse(bytes, len, opts);
}

// The text of x[1] as UTF-8 and its length, or nullptr when it cannot be
// converted. Text marked as bytes is read as its bytes: R would refuse to
// translate it, and JSON is UTF-8 bytes anyway.
const char* tov_chars_utf8(SEXP s, size_t* len) {
  if (Rf_getCharCE(s) == CE_BYTES) {
    *len = (size_t)LENGTH(s);
    return R_CHAR(s);
  }
  const char* text = tov_utf8(s);
  if (text) *len = text == R_CHAR(s) ? (size_t)LENGTH(s) : strlen(text);
  return text;
}

// The text of x[1] as UTF-8 and its length, for the text routines; `what`
// names the input in the NA message ("JSON text", "NDJSON text").
const char* tov_text_arg(SEXP x, const char* what, size_t* len) {
  SEXP s = STRING_ELT(x, 0);
  if (s == NA_STRING) tov_stop(TOV_PARSE_ERROR, "`x` is NA, not %s", what);
  const char* text = tov_chars_utf8(s, len);
  if (!text)
    tov_stop(TOV_PARSE_ERROR,
             "%s is not valid text in the encoding it declares, so it cannot "
             "be read as UTF-8 JSON; mark it with Encoding() or pass the "
             "bytes as a raw vector",
             "`x`");
  return text;
}

// The bytes of the input of an option routine: a raw vector as it is, a
// string as UTF-8. Where `opts` allows invalid UTF-8, a string that is not
// valid in its declared encoding is taken as its bytes, to be mended as the
// strings of a document are.
const char* tov_input_bytes(SEXP x, const char* what, size_t* len,
                            const tov_opts* opts) {
  if (TYPEOF(x) == RAWSXP) {
    *len = (size_t)XLENGTH(x);
    return reinterpret_cast<const char*>(RAW(x));
  }
  tov_check_x(x, STRSXP);
  SEXP s = STRING_ELT(x, 0);
  if (opts && (opts->allow & YYJSON_READ_ALLOW_INVALID_UNICODE) &&
      s != NA_STRING) {
    const char* text = tov_chars_utf8(s, len);
    if (text) return text;
    *len = (size_t)LENGTH(s);
    return R_CHAR(s);
  }
  return tov_text_arg(x, what, len);
}

// ---- .Call routines ---------------------------------------------------------

static SEXP parse_str(SEXP x, SEXP simplify, SEXP budget) {
  tov_check_x(x, STRSXP);
  size_t len = 0;
  const char* text = tov_text_arg(x, "JSON text", &len);
  tov_opts opts;
  opts.budget = tov_budget_arg(budget);
  opts.simplify = Rf_asInteger(simplify);
  return tov_parse_doc(text, len, &opts, nullptr);
}

static SEXP parse_raw(SEXP x, SEXP simplify, SEXP budget) {
  tov_check_x(x, RAWSXP);
  tov_opts opts;
  opts.budget = tov_budget_arg(budget);
  opts.simplify = Rf_asInteger(simplify);
  return tov_parse_doc(reinterpret_cast<const char*>(RAW(x)),
                       (size_t)XLENGTH(x), &opts, nullptr);
}

// Input that json_read() passes on as it is: a raw vector, or one string
// that is not NA and not declared as bytes.
static bool tov_plain_text(SEXP x) {
  if (TYPEOF(x) == RAWSXP) return true;
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1) return false;
  SEXP s = STRING_ELT(x, 0);
  return s != NA_STRING && Rf_getCharCE(s) != CE_BYTES;
}

// With the option `on_error` (json_read() given x alone), that function
// raises the errors, given x; other input, and any input once the
// session's reader options have changed, is given back as an environment,
// for the R layer to read.
static SEXP read_options(SEXP x, SEXP options) {
  tov_opts opts;
  tov_opts_read(&opts, options);
  if (opts.on_error) {
    if (opts.session_changed || !tov_plain_text(x)) return R_EmptyEnv;
    tov_on_error(opts.on_error, x);
  }
  tov_ptrs ptrs;
  if (opts.query) tov_ptrs_read(&ptrs, opts.query);
  size_t len = 0;
  const char* bytes = tov_input_bytes(x, "JSON text", &len, &opts);
  tov_route_begin(&tov_route_doc, TOV_SOURCE_DOC, (double)len, &opts);
  SEXP out = tov_parse_doc(bytes, len, &opts, opts.query ? &ptrs : nullptr);
  tov_route_say(&tov_route_doc, &opts);
  return out;
}

// json_validate() with options: x is a string (NA, or text invalid in its
// encoding, is not JSON) or a raw vector.
static SEXP validate_options(SEXP x, SEXP options) {
  tov_opts opts;
  tov_opts_read(&opts, options);
  if (TYPEOF(x) == RAWSXP)
    return tov_validate(reinterpret_cast<const char*>(RAW(x)),
                        (size_t)XLENGTH(x), &opts);
  if (TYPEOF(x) != STRSXP || XLENGTH(x) < 1) return Rf_ScalarLogical(FALSE);
  if (STRING_ELT(x, 0) == NA_STRING) return Rf_ScalarLogical(FALSE);
  size_t len = 0;
  const char* text = nullptr;
  if (opts.allow & YYJSON_READ_ALLOW_INVALID_UNICODE) {
    text = tov_input_bytes(x, "JSON text", &len, &opts);
  } else {
    text = tov_chars_utf8(STRING_ELT(x, 0), &len);
    if (!text) return Rf_ScalarLogical(FALSE);
  }
  return tov_validate(text, len, &opts);
}

static SEXP validate_str(SEXP x) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) < 1) return Rf_ScalarLogical(FALSE);
  SEXP s = STRING_ELT(x, 0);
  if (s == NA_STRING) return Rf_ScalarLogical(FALSE);
  // Native text in a UTF-8 locale goes to the scanner as it is: what the
  // scanner finds valid is well-formed UTF-8 (it checks every string, and
  // all else must be ASCII), so only the rest needs the encoding checked.
  if (Rf_getCharCE(s) == CE_NATIVE && tov_native_is_utf8()) {
    const char* bytes = R_CHAR(s);
    size_t n = (size_t)LENGTH(s);
    if (tov_scan_json(bytes, n, tov_poll_interrupt) == TOV_JSON_VALID)
      return Rf_ScalarLogical(TRUE);
    if (!tov_utf8_valid(bytes, n)) return Rf_ScalarLogical(FALSE);
    return tov_validate_parse(bytes, n);
  }
  size_t len = 0;
  const char* text = tov_chars_utf8(s, &len);
  if (!text) return Rf_ScalarLogical(FALSE);
  return tov_validate(text, len);
}

static SEXP validate_raw(SEXP x) {
  if (TYPEOF(x) != RAWSXP) return Rf_ScalarLogical(FALSE);
  return tov_validate(reinterpret_cast<const char*>(RAW(x)),
                      (size_t)XLENGTH(x));
}

SEXP tovrel_parse_str(SEXP x, SEXP simplify, SEXP budget) {
  return tov_guarded<parse_str>(x, simplify, budget);
}

SEXP tovrel_parse_raw(SEXP x, SEXP simplify, SEXP budget) {
  return tov_guarded<parse_raw>(x, simplify, budget);
}

SEXP tovrel_read(SEXP x, SEXP options) { return tov_guarded<read_options>(x, options); }

SEXP tovrel_validate_str(SEXP x) { return tov_guarded<validate_str>(x); }

SEXP tovrel_validate(SEXP x, SEXP options) {
  return tov_guarded<validate_options>(x, options);
}

SEXP tovrel_validate_raw(SEXP x) { return tov_guarded<validate_raw>(x); }
