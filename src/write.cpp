// R values to JSON: the kinds of R vectors, the value and element writers,
// strings and keys, and the tovrel_write routine.
#include "writer.h"
#include "layout.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

void tov_oom(void) { tov_stop(TOV_WRITE_ERROR, "out of memory building JSON"); }

// The message names the storage type from TYPEOF, not the class, so a classed object is reported
// by what it is stored as.
[[noreturn]] static void stop_unsupported(SEXP v) {
  tov_stop(TOV_UNSUPPORTED, "cannot serialize an R object of type '%s'",
           Rf_type2char(TYPEOF(v)));
}

// A value with no JSON form: null under `force`, else an error.
static yyjson_mut_val* unsupported_value(SEXP v, tov_wctx* c) {
  if (!c->opts->force) stop_unsupported(v);
  // The count feeds the single warning that write_json raises once the text is built, instead of
  // one warning per value.
  c->forced++;
  return tov_need(yyjson_mut_null(c->doc));
}

// Keeps the opts pointer rather than a copy, so the options must outlive the context. The flags
// real_opts and time_opts sum up several options, so that the loops over elements test one bool
// and take the slower formatting path only when an option calls for it.
void tov_wctx_init(tov_wctx* c, yyjson_mut_doc* doc, const tov_opts* opts) {
  c->doc = doc;
  c->auto_unbox = opts->auto_unbox;
  c->interrupts = 0;
  c->opts = opts;
  c->real_opts = opts->digits >= 0 || opts->na == TOV_NA_STRING;
  c->time_opts = opts->time_epoch || opts->time_zone ||
                 opts->na == TOV_NA_STRING;
  c->forced = 0;
}

// Calls the package's own R function warn_forced with the count, and does nothing when nothing was
// forced. The evaluation can leave by a long jump, for instance when R turns warnings into errors,
// so a caller must have released or handed over what it holds, and must protect its result.
void tov_warn_forced(double forced) {
  if (forced <= 0) return;
  SEXP name = Rf_protect(Rf_mkString("tovrel"));
  SEXP ns = Rf_protect(R_FindNamespace(name));
  SEXP call = Rf_protect(
      Rf_lang2(Rf_install("warn_forced"), Rf_ScalarReal(forced)));
  Rf_eval(call, ns);
  Rf_unprotect(3);
}

// ---- NA and numbers as the options ask -------------------------------------

yyjson_mut_val* tov_na_value(tov_wctx* c, double x) {
  // Options other than TOV_NA_STRING all give null here, TOV_NA_OMIT included: leaving a value out
  // is up to the row writer.
  if (c->opts->na != TOV_NA_STRING) return tov_need(yyjson_mut_null(c->doc));
  // R_IsNA has to come first, because R's NA is itself a NaN and ISNAN is true for both. Kinds
  // that are not doubles pass NA_REAL to get "NA".
  const char* name = R_IsNA(x) ? "NA"
                     : ISNAN(x) ? "NaN"
                     : x > 0    ? "Inf"
                                : "-Inf";
  // yyjson_mut_str stores the pointer without copying, which works because these names are string
  // literals. They hold nothing to escape, hence the noesc mark below.
  yyjson_mut_val* val = tov_need(yyjson_mut_str(c->doc, name));
  yyjson_mut_set_str_noesc(val, true);
  return val;
}

void tov_stop_depth(void) {
  tov_stop(TOV_DEPTH_ERROR, "R object nests deeper than %d levels",
           TOV_MAX_DEPTH);
}

// ---- kinds ----------------------------------------------------------------

static int kind_of_type(SEXPTYPE type) {
  // Looks at storage alone, so it serves plain vectors and also objects whose class has no special
  // form. Complex and raw vectors, functions and the like end up unsupported.
  switch (type) {
    case LGLSXP: return TOV_KIND_LGL;
    case INTSXP: return TOV_KIND_INT;
    case REALSXP: return TOV_KIND_REAL;
    case STRSXP: return TOV_KIND_STR;
    case VECSXP: return TOV_KIND_LIST;
    default: return TOV_KIND_UNSUPPORTED;
  }
}

// Decides how v is written, by class first and storage last. *levels is set only for a factor
// written by its labels; in all other cases it stays R_NilValue.
int tov_kind_of(SEXP v, SEXP* levels, const tov_opts* opts) {
  *levels = R_NilValue;
  if (!OBJECT(v)) return kind_of_type(TYPEOF(v));
  if (TYPEOF(v) == STRSXP && Rf_inherits(v, "json")) return TOV_KIND_JSON;
  if (Rf_isFactor(v)) {
    SEXP lv = Rf_getAttrib(v, R_LevelsSymbol);
    // A factor without levels passes: its level count is then 0, so every code is out of range and
    // is written as missing. The test precedes factor_codes, so levels of a wrong type are refused
    // even when only the codes would be written.
    if (lv != R_NilValue && TYPEOF(lv) != STRSXP) {
      tov_stop(TOV_UNSUPPORTED,
               "cannot serialize a factor whose levels are '%s', not character",
               Rf_type2char(TYPEOF(lv)));
    }
    if (opts->factor_codes) return TOV_KIND_INT;
    *levels = lv;
    return TOV_KIND_FACTOR;
  }
  // integer64 keeps the bits of a 64-bit integer inside a double, and elt reads them back as such,
  // so any other storage has to be refused here.
  if (Rf_inherits(v, "integer64")) {
    if (TYPEOF(v) != REALSXP) {
      tov_stop(TOV_UNSUPPORTED, "cannot serialize an integer64 stored as '%s'",
               Rf_type2char(TYPEOF(v)));
    }
    return TOV_KIND_INT64;
  }
  if (Rf_inherits(v, "Date")) return tov_time_kind(v, TOV_KIND_DATE, "Date");
  if (Rf_inherits(v, "POSIXct")) {
    return tov_time_kind(v, TOV_KIND_POSIXCT, "POSIXct");
  }
  // An object of a class not known above is written as the plain vector beneath it.
  return kind_of_type(TYPEOF(v));
}

// One missing or empty name makes the whole set unusable: a list or vector then becomes an array,
// and a data frame is refused. Duplicates are not looked for. With n of 0, an empty character
// vector of names is usable, which is how an empty list with a names attribute becomes {}.
bool tov_names_usable(SEXP names, R_xlen_t n) {
  if (names == R_NilValue || TYPEOF(names) != STRSXP) return false;
  if (XLENGTH(names) != n) return false;
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP s = STRING_ELT(names, i);
    if (s == NA_STRING || CHAR(s)[0] == '\0') return false;
  }
  return true;
}

// ---- strings and keys -------------------------------------------------------

[[noreturn]] static void stop_bytes(void) {
  tov_stop(TOV_WRITE_ERROR,
           "a string is marked \"bytes\", an unknown encoding that cannot be "
           "converted to the UTF-8 JSON requires");
}

// Converts s (not NA) to UTF-8, or stops: the encoding cannot be trusted.
// The result may live in R's transient memory.
const char* tov_write_utf8(SEXP s) {
  cetype_t enc = Rf_getCharCE(s);
  // Text marked as bytes has no known encoding to convert from, so it is refused before any
  // conversion is tried.
  if (enc == CE_BYTES) stop_bytes();
  const char* u = tov_utf8(s);
  if (!u) {
    tov_stop(TOV_WRITE_ERROR,
             "a string is not valid in the encoding it declares (%s), so it "
             "cannot be converted to the UTF-8 JSON requires",
             enc == CE_LATIN1 ? "latin1" : "the native one");
  }
  return u;
}

// Gathers the high bits of all bytes and tests them once at the end: a Latin-1 e-acute, 0xE9,
// lifts the result to 0x80 or more. An empty string counts as ASCII.
static inline bool is_ascii(const char* s, size_t n) {
  unsigned char high = 0;
  for (size_t i = 0; i < n; i++) high |= (unsigned char)s[i];
  return high < 0x80;
}

// Whether the bytes of s are the UTF-8 to write: text marked UTF-8, ASCII,
// and native text in a UTF-8 locale once checked.
static inline bool is_utf8_as_is(cetype_t enc, const char* bytes, size_t len) {
  if (enc == CE_UTF8) return true;
  if (enc == CE_BYTES) return false;
  // Native text that fails the check is not refused here: the caller goes on to tov_write_utf8,
  // which reports it if it cannot be converted.
  if (enc == CE_NATIVE && tov_native_is_utf8()) return tov_utf8_valid(bytes, len);
  return is_ascii(bytes, len);
}

yyjson_mut_val* tov_str_value(tov_wctx* c, SEXP s) {
  // A missing string is null here whatever the na option says; elt tests for NA before calling so
  // that the option is honoured.
  if (s == NA_STRING) return tov_need(yyjson_mut_null(c->doc));
  cetype_t enc = Rf_getCharCE(s);
  const char* bytes = CHAR(s);
  size_t len = (size_t)LENGTH(s);
  // Copied as it is, the common case; else converted, or refused.
  if (is_utf8_as_is(enc, bytes, len)) {
    return tov_need(yyjson_mut_strncpy(c->doc, bytes, len));
  }
  // The conversion may use R's transient memory. yyjson copies the text into the document, so that
  // memory can be given back at once, before tov_need has a chance to stop on a failed copy.
  const void* vmax = vmaxget();
  const char* u = tov_write_utf8(s);
  // The length is measured anew because conversion can change it: a Latin-1 e-acute is one byte in
  // s and two in UTF-8.
  yyjson_mut_val* val = yyjson_mut_strncpy(c->doc, u, strlen(u));
  vmaxset(vmax);
  return tov_need(val);
}

// Copies the bytes into the document, so the caller may reuse its buffer afterwards. No encoding
// is checked here: the bytes must already be UTF-8.
yyjson_mut_val* tov_str_bytes(yyjson_mut_doc* doc, const char* bytes,
                              size_t len) {
  return tov_need(yyjson_mut_strncpy(doc, bytes, len));
}

// The names must have passed tov_names_usable, since an NA name would yield a null value where
// yyjson needs a string key. yyjson appends without searching for the key, so duplicate names give
// duplicate keys.
void tov_key_attach(yyjson_mut_val* obj, SEXP names, R_xlen_t i,
                    yyjson_mut_val* val, tov_wctx* c) {
  SEXP name = STRING_ELT(names, i);
  if (!yyjson_mut_obj_add(obj, tov_str_value(c, name), val)) {
    tov_stop(TOV_WRITE_ERROR, "could not add key '%s' to a JSON object",
             tov_msg_str(name));
  }
}

// ---- elements ---------------------------------------------------------------

void tov_wvec_init(tov_wvec* w, SEXP v, int kind, SEXP levels) {
  // The view borrows v and levels without protecting them, so the caller must keep both reachable
  // for as long as w is used.
  w->v = v;
  w->levels = levels;
  // Without levels this is 0, which makes every factor code count as missing.
  w->nlevels = Rf_xlength(levels);
  w->shape = nullptr;
  w->kind = kind;
  w->int_storage = TYPEOF(v) == INTSXP;
  w->data = nullptr;
  // Strings, lists and JSON text keep a null data pointer: their elements are SEXPs and are
  // fetched through w->v instead.
  switch (kind) {
    case TOV_KIND_LGL: w->data = LOGICAL(v); break;
    case TOV_KIND_INT:
    case TOV_KIND_FACTOR: w->data = INTEGER(v); break;
    case TOV_KIND_REAL:
    case TOV_KIND_INT64: w->data = REAL(v); break;
    case TOV_KIND_DATE:
    case TOV_KIND_POSIXCT:
      // Dates and times may be stored as integers or doubles; int_storage records which, and
      // time_elt relies on it to cast the pointer back.
      w->data = w->int_storage ? (const void*)INTEGER(v) : (const void*)REAL(v);
      break;
    default: break;
  }
}

// 2^63: integral doubles in [-2^63, 2^63) are written as integers.
constexpr double TOV_TWO_63 = 9223372036854775808.0;

// Whole numbers become integers: 3.0 is written as 3, while 2.5 truncates to 2, differs, and stays
// a real. Negative zero compares equal to 0 and is written as 0. The result is null when yyjson
// runs out of memory, so callers wrap it in tov_need.
static inline yyjson_mut_val* real_value(yyjson_mut_doc* doc, double x) {
  if (!std::isfinite(x)) return yyjson_mut_null(doc);
  // In range, truncation is exact, and equal to x only for an integral x.
  if (x >= -TOV_TWO_63 && x < TOV_TWO_63) {
    // The range test must come before this cast, because converting a double outside the range of
    // int64_t is undefined. The upper bound is exclusive since 2^63 itself does not fit.
    int64_t k = (int64_t)x;
    if ((double)k == x) return yyjson_mut_sint(doc, k);
  }
  return yyjson_mut_real(doc, x);
}


// x as the options write it: NA and non-finite values by name when asked;
// rounded to `digits` significant digits, or to `digits` decimal places as
// jsonlite rounds them (trailing zeros dropped): a fixed number of decimals
// for numbers of moderate size, else at most 15 significant digits, enough
// for the integer part and `digits` decimals, so that a tiny number keeps
// its digits instead of becoming 0 and no digits past a double's precision
// are made up. Whole numbers have no decimals to round: they are written as
// real_value writes them.
static yyjson_mut_val* real_digits(tov_wctx* c, double x) {
  if (!std::isfinite(x)) return tov_na_value(c, x);
  int digits = c->opts->digits;
  if (digits < 0 || (!c->opts->digits_signif && x == std::trunc(x)))
    return tov_need(real_value(c->doc, x));
  char buf[64];
  int n;
  double ax = std::fabs(x);
  if (c->opts->digits_signif) {
    n = snprintf(buf, sizeof buf, "%.*g", digits, x);
  } else if (digits < 10 && ax < 2147483647.0 && ax > 1e-5) {
    n = snprintf(buf, sizeof buf, "%.*f", digits, x);
    if (memchr(buf, '.', (size_t)n)) {
      while (buf[n - 1] == '0') n--;
      if (buf[n - 1] == '.') n--;
    }
  } else {
    int signif = (int)std::ceil(std::fmin(15.0, std::fmax(1.0, std::log10(ax)) + digits));
    n = snprintf(buf, sizeof buf, "%.*g", signif, x);
  }
  // A negative number rounded to zero is zero.
  if (n == 2 && buf[0] == '-' && buf[1] == '0')
    return tov_need(yyjson_mut_sint(c->doc, 0));
  return tov_need(yyjson_mut_rawncpy(c->doc, buf, (size_t)n));
}

// Reads a number as a double from either storage. An integer NA must be mapped by hand, or it
// would turn into the ordinary number -2147483648.
static inline double time_elt(const tov_wvec* w, R_xlen_t i) {
  if (w->int_storage) {
    int x = static_cast<const int*>(w->data)[i];
    return x == NA_INTEGER ? NA_REAL : (double)x;
  }
  return static_cast<const double*>(w->data)[i];
}

// Element i of w, whose kind is K. Each kind is its own instance, so typed
// loops over a vector switch on the kind once, not per element.
template <int K>
static inline yyjson_mut_val* elt(const tov_wvec* w, R_xlen_t i, tov_wctx* c,
                                  int depth) {
  yyjson_mut_doc* doc = c->doc;
  if constexpr (K == TOV_KIND_LGL) {
    int x = static_cast<const int*>(w->data)[i];
    // NA_LOGICAL is a nonzero int, so without this test it would be written as true.
    if (TOV_UNLIKELY(x == NA_LOGICAL)) return tov_na_value(c, NA_REAL);
    return tov_need(yyjson_mut_bool(doc, x != 0));
  } else if constexpr (K == TOV_KIND_INT) {
    int x = static_cast<const int*>(w->data)[i];
    if (TOV_UNLIKELY(x == NA_INTEGER)) return tov_na_value(c, NA_REAL);
    return tov_need(yyjson_mut_sint(doc, x));
  } else if constexpr (K == TOV_KIND_REAL) {
    double x = static_cast<const double*>(w->data)[i];
    if (TOV_UNLIKELY(c->real_opts)) return real_digits(c, x);
    return tov_need(real_value(doc, x));
  } else if constexpr (K == TOV_KIND_STR) {
    SEXP s = STRING_ELT(w->v, i);
    if (TOV_UNLIKELY(s == NA_STRING)) return tov_na_value(c, NA_REAL);
    return tov_str_value(c, s);
  } else if constexpr (K == TOV_KIND_FACTOR) {
    int code = static_cast<const int*>(w->data)[i];
    // Codes outside 1 to nlevels are written as missing, which also keeps the lookup below within
    // the levels. Codes count from 1, so code 2 reads levels element 1.
    if (code == NA_INTEGER || code < 1 || code > w->nlevels) {
      return tov_na_value(c, NA_REAL);
    }
    return tov_str_value(c, STRING_ELT(w->levels, code - 1));
  } else if constexpr (K == TOV_KIND_DATE) {
    if (TOV_UNLIKELY(c->time_opts)) return tov_date_special(c, time_elt(w, i));
    return tov_date_value(doc, time_elt(w, i));
  } else if constexpr (K == TOV_KIND_POSIXCT) {
    if (TOV_UNLIKELY(c->time_opts))
      return tov_posixct_special(c, time_elt(w, i));
    return tov_posixct_value(doc, time_elt(w, i), c->opts->time_digits);
  } else if constexpr (K == TOV_KIND_INT64) {
    int64_t bits;
    // Copies the 64 bits unchanged, as converting the double would give an unrelated number. The
    // smallest int64_t is how integer64 marks NA.
    memcpy(&bits, static_cast<const double*>(w->data) + i, sizeof bits);
    if (TOV_UNLIKELY(bits == INT64_MIN)) return tov_na_value(c, NA_REAL);
    return tov_need(yyjson_mut_sint(doc, bits));
  } else if constexpr (K == TOV_KIND_LIST) {
    return tov_write_value(VECTOR_ELT(w->v, i), c, depth + 1);
  } else if constexpr (K == TOV_KIND_JSON) {
    return tov_verbatim_value(w->v, i, c, depth + 1);
  } else if constexpr (K == TOV_KIND_SHAPED) {
    // Passes depth as it is, unlike the list and JSON cases, because tov_shaped_cell adds the
    // level itself.
    return tov_shaped_cell(w, i, c, depth);
  } else {
    (void)doc;
    // Reached for a data frame column of an unsupported type, since tov_write_value turns such a
    // vector away earlier. Under force, each cell written becomes null and adds one to the count.
    return unsupported_value(w->v, c);
  }
}

// Calls f with the kind as a std::integral_constant, so that f can
// instantiate a template on it.
template <typename F>
static inline auto with_kind(int kind, F&& f) {
  // A new kind needs a case here as well as a branch in elt; without it the default treats its
  // elements as unsupported.
  switch (kind) {
    case TOV_KIND_LGL: return f(std::integral_constant<int, TOV_KIND_LGL>());
    case TOV_KIND_INT: return f(std::integral_constant<int, TOV_KIND_INT>());
    case TOV_KIND_REAL: return f(std::integral_constant<int, TOV_KIND_REAL>());
    case TOV_KIND_STR: return f(std::integral_constant<int, TOV_KIND_STR>());
    case TOV_KIND_FACTOR:
      return f(std::integral_constant<int, TOV_KIND_FACTOR>());
    case TOV_KIND_DATE: return f(std::integral_constant<int, TOV_KIND_DATE>());
    case TOV_KIND_POSIXCT:
      return f(std::integral_constant<int, TOV_KIND_POSIXCT>());
    case TOV_KIND_INT64:
      return f(std::integral_constant<int, TOV_KIND_INT64>());
    case TOV_KIND_LIST: return f(std::integral_constant<int, TOV_KIND_LIST>());
    case TOV_KIND_JSON: return f(std::integral_constant<int, TOV_KIND_JSON>());
    case TOV_KIND_SHAPED:
      return f(std::integral_constant<int, TOV_KIND_SHAPED>());
    default:
      return f(std::integral_constant<int, TOV_KIND_UNSUPPORTED>());
  }
}

// Switches on the kind at every call, which suits writing a data frame row, where the kind changes
// from cell to cell. Loops over a single vector use the fill templates and switch once.
yyjson_mut_val* tov_wvec_elt(const tov_wvec* w, R_xlen_t i, tov_wctx* c,
                             int depth) {
  return with_kind(w->kind, [&](auto k) {
    return elt<decltype(k)::value>(w, i, c, depth);
  });
}

// Tells the row writer which cells to leave out when missing values are omitted. Infinite values
// and NaN count as missing along with NA. Lists, JSON text and shaped cells never do, so they keep
// their key.
bool tov_wvec_missing(const tov_wvec* w, R_xlen_t i) {
  switch (w->kind) {
    case TOV_KIND_LGL:
      return static_cast<const int*>(w->data)[i] == NA_LOGICAL;
    case TOV_KIND_INT:
      return static_cast<const int*>(w->data)[i] == NA_INTEGER;
    case TOV_KIND_FACTOR: {
      int code = static_cast<const int*>(w->data)[i];
      return code == NA_INTEGER || code < 1 || code > w->nlevels;
    }
    case TOV_KIND_REAL:
    case TOV_KIND_DATE:
    case TOV_KIND_POSIXCT:
      return !std::isfinite(time_elt(w, i));
    case TOV_KIND_STR: return STRING_ELT(w->v, i) == NA_STRING;
    case TOV_KIND_INT64: {
      int64_t bits;
      memcpy(&bits, static_cast<const double*>(w->data) + i, sizeof bits);
      return bits == INT64_MIN;
    }
    default: return false;
  }
}

// Sets up a view for a single element; for many elements of one vector, call tov_wvec_init once
// and then tov_wvec_elt.
yyjson_mut_val* tov_write_elt(SEXP v, int kind, SEXP levels, R_xlen_t i,
                              tov_wctx* c, int depth) {
  tov_wvec w;
  tov_wvec_init(&w, v, kind, levels);
  return tov_wvec_elt(&w, i, c, depth);
}

// ---- containers -------------------------------------------------------------

template <int K>
static void fill_array(yyjson_mut_val* arr, const tov_wvec* w, R_xlen_t n,
                       tov_wctx* c, int depth) {
  for (R_xlen_t i = 0; i < n; i++) {
    yyjson_mut_arr_append(arr, elt<K>(w, i, c, depth));
    tov_wstep(c);
  }
}

// Needs n names that tov_names_usable has accepted. The value is built before its key is made and
// both are attached.
template <int K>
static void fill_object(yyjson_mut_val* obj, const tov_wvec* w, SEXP names,
                        R_xlen_t n, tov_wctx* c, int depth) {
  for (R_xlen_t i = 0; i < n; i++) {
    tov_key_attach(obj, names, i, elt<K>(w, i, c, depth), c);
    tov_wstep(c);
  }
}

// depth is the level of this container itself, so one standing exactly at TOV_MAX_DEPTH is still
// written. names is read only when object is true. A vector of length 0 gives an empty array or
// object.
static yyjson_mut_val* write_container(const tov_wvec* w, SEXP names,
                                       bool object, tov_wctx* c, int depth) {
  if (depth > TOV_MAX_DEPTH) tov_stop_depth();
  // Fewer levels than the limit can exhaust a small C stack: R's own
  // catchable error comes first.
  R_CheckStack();
  R_xlen_t n = XLENGTH(w->v);
  if (object) {
    yyjson_mut_val* obj = tov_need(yyjson_mut_obj(c->doc));
    with_kind(w->kind, [&](auto k) {
      fill_object<decltype(k)::value>(obj, w, names, n, c, depth);
    });
    return obj;
  }
  yyjson_mut_val* arr = tov_need(yyjson_mut_arr(c->doc));
  with_kind(w->kind, [&](auto k) {
    fill_array<decltype(k)::value>(arr, w, n, c, depth);
  });
  return arr;
}

// Ignores any names the vector has, so the result is an array even for a named column.
yyjson_mut_val* tov_write_array(const tov_wvec* w, tov_wctx* c, int depth) {
  return write_container(w, R_NilValue, false, c, depth);
}

// ---- matrices and arrays ----------------------------------------------------

SEXP tov_dims_check(SEXP v, SEXP dims) {
  // A one-dimensional array is treated as an ordinary vector.
  if (TYPEOF(dims) != INTSXP || XLENGTH(dims) < 2) return R_NilValue;
  // R keeps dim consistent with the length; anything else is written flat.
  double cells = 1;
  const int* d = INTEGER(dims);
  for (R_xlen_t k = 0; k < XLENGTH(dims); k++) {
    if (d[k] == NA_INTEGER || d[k] < 0) return R_NilValue;
    // Multiplied as a double because the product can exceed an int: 70000 by 70000 is 4.9e9. A
    // zero extent is accepted when v is empty, so a 3 by 0 matrix becomes three empty arrays.
    cells *= d[k];
  }
  return cells == (double)XLENGTH(v) ? dims : R_NilValue;
}

template <int K>
static void fill_strided(yyjson_mut_val* arr, const tov_wvec* w, int n,
                         R_xlen_t offset, R_xlen_t stride, tov_wctx* c,
                         int depth) {
  for (int j = 0; j < n; j++) {
    // j * stride is computed as R_xlen_t, so positions in long vectors do not overflow an int.
    yyjson_mut_arr_append(arr, elt<K>(w, offset + j * stride, c, depth));
    tov_wstep(c);
  }
}

// R stores the first dimension contiguously, so each level steps through its own dimension and
// hands the next a larger stride. For a 2 by 3 matrix holding 1 to 6, the top level has stride 1
// and passes on 2: row 0 reads offsets 0, 2, 4 and row 1 reads 1, 3, 5, giving [[1,3,5],[2,4,6]].
// rank must be at least 1.
yyjson_mut_val* tov_write_dims(const tov_wvec* w, const int* dims, int rank,
                               R_xlen_t offset, R_xlen_t stride, tov_wctx* c,
                               int depth) {
  if (depth > TOV_MAX_DEPTH) tov_stop_depth();
  R_CheckStack();
  yyjson_mut_val* arr = tov_need(yyjson_mut_arr(c->doc));
  if (rank == 1) {
    with_kind(w->kind, [&](auto k) {
      fill_strided<decltype(k)::value>(arr, w, dims[0], offset, stride, c,
                                       depth);
    });
    return arr;
  }
  // For extents 2, 3, 4 the strides are 1, 2 and 6, one per level.
  R_xlen_t inner = stride * dims[0];
  for (int j = 0; j < dims[0]; j++) {
    yyjson_mut_arr_append(arr, tov_write_dims(w, dims + 1, rank - 1,
                                              offset + j * stride, inner, c,
                                              depth + 1));
  }
  return arr;
}

// ---- values -----------------------------------------------------------------

yyjson_mut_val* tov_write_value(SEXP v, tov_wctx* c, int depth) {
  // Sorts out the special cases in a fixed order: NULL, POSIXlt, data frames, unsupported types,
  // matrices, then names and unboxing. depth is the level a container made from v would stand at;
  // the root is at 1.
  tov_wstep(c);
  if (v == R_NilValue) return tov_need(yyjson_mut_null(c->doc));
  // Only objects have a class; most values in a list are plain vectors.
  bool as_is = false, scalar = false;
  if (OBJECT(v)) {
    as_is = Rf_inherits(v, "AsIs");
    scalar = Rf_inherits(v, "scalar");  // jsonlite's unbox()
    // A POSIXlt is a list underneath, so it has to be caught before the kind is worked out, or it
    // would be written as a list of its fields.
    if (Rf_inherits(v, "POSIXlt")) {
      tov_stop(TOV_UNSUPPORTED, "cannot serialize a POSIXlt; convert it with "
                                "as.POSIXct() first");
    }
    if (Rf_inherits(v, "data.frame")) return tov_write_df(v, c, depth);
  }

  // The levels, names and dims are attributes of v, so they need no
  // protection of their own while v is written.
  SEXP levels;
  int kind = tov_kind_of(v, &levels, c->opts);
  // Comes before the view is set up, so an unsupported object gives one null under force, however
  // long it is.
  if (kind == TOV_KIND_UNSUPPORTED) return unsupported_value(v, c);
  tov_wvec w;
  tov_wvec_init(&w, v, kind, levels);
  // A matrix keeps its shape, whatever its names or auto_unbox say.
  SEXP dims = tov_dims_of(v);
  if (TOV_UNLIKELY(dims != R_NilValue)) {
    return tov_write_dims(&w, INTEGER(dims), LENGTH(dims), 0, 1, c, depth);
  }
  R_xlen_t n = XLENGTH(v);
  SEXP names = Rf_getAttrib(v, R_NamesSymbol);

  // Lists are never unboxed: a list of length 1 stays an array or an object.
  if (kind == TOV_KIND_LIST) {
    bool object = names != R_NilValue && tov_names_usable(names, n);
    return write_container(&w, names, object, c, depth);
  }
  // The test on n makes an empty named vector an empty array, whereas an empty list with names
  // becomes an empty object.
  if (n > 0 && tov_names_usable(names, n)) {
    return write_container(&w, names, true, c, depth);
  }
  // as_is wins over all three reasons to unbox, so I() keeps a vector of length 1 as an array even
  // under auto_unbox.
  if (n == 1 && !as_is && (c->auto_unbox || scalar || kind == TOV_KIND_JSON)) {
    // A single JSON document is the document itself, as a scalar is; it
    // stands at `depth`, as an element of the level above.
    return tov_wvec_elt(&w, 0, c, depth - 1);
  }
  return write_container(&w, names, false, c, depth);
}

// ---- the routine ------------------------------------------------------------


// A data frame of many rows, written a row at a time: a document of the
// whole frame would take several times the memory of its text.
static SEXP write_df_rows(SEXP x, const tov_opts* opts) {
  SEXP scratch = Rf_protect(Rf_allocVector(VECSXP, 3));
  tov_df_plan plan;
  tov_df_check(x, &plan, scratch, opts, true);
  SEXP out = tov_write_records(x, &plan, (R_xlen_t)plan.nrow, opts, true, 2);
  Rf_unprotect(1);
  return out;
}

// Writes x as one document with the given options.
static SEXP write_json(SEXP x, const tov_opts* opts) {
  if (tov_df_by_rows(x, opts)) return write_df_rows(x, opts);
  SEXP doc_owner = Rf_protect(tov_owner_mut_doc());
  yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
  if (!doc) {
    tov_stop(TOV_WRITE_ERROR, "out of memory allocating a JSON document");
  }
  tov_owner_hold(doc_owner, doc);

  tov_zone_enter(opts);
  tov_wctx ctx;
  tov_wctx_init(&ctx, doc, opts);
  yyjson_mut_doc_set_root(doc, tov_write_value(x, &ctx, 1));

  SEXP buf_owner = Rf_protect(tov_owner_buf());
  yyjson_write_err err;
  size_t len = 0;
  yyjson_write_flag flags =
      opts->pretty && opts->pretty_yyjson ? YYJSON_WRITE_PRETTY_TWO_SPACES : 0;
  char* text = yyjson_mut_write_opts(doc, flags, nullptr, &len, &err);
  if (!text) tov_stop(TOV_WRITE_ERROR, "could not write JSON: %s", err.msg);
  tov_owner_hold(buf_owner, text);
  // The document is done with: its memory can serve the R result.
  tov_extptr_release(doc_owner);

  const char* hint = "use json_write_raw()";
  SEXP out;
  if (opts->pretty && !opts->pretty_yyjson && opts->indent > 0) {
    // Laid out in a vector of its own, which a file takes as its bytes.
    bool raw = opts->raw || opts->out_path;
    out = Rf_protect(tov_layout_result(text, len, opts->indent, raw, "JSON", hint,
                                       TOV_WRITE_ERROR, "out of memory building JSON"));
    if (opts->out_path)
      out = tov_text_out(reinterpret_cast<const char*>(RAW(out)), (size_t)XLENGTH(out), opts,
                         "JSON", hint);
    Rf_unprotect(1);
    Rf_protect(out);
  } else {
    out = Rf_protect(tov_text_out(text, len, opts, "JSON", hint));
  }
  tov_extptr_release(buf_owner);
  tov_warn_forced(ctx.forced);
  Rf_unprotect(3);
  return out;
}

// Sets just the switches given; the remaining options keep whatever tov_opts starts with. An NA
// switch counts as true, since NA_LOGICAL is not zero.
static SEXP write_switches(SEXP x, SEXP pretty, SEXP auto_unbox, SEXP raw) {
  tov_opts opts;
  opts.pretty = Rf_asLogical(pretty) != 0;
  opts.pretty_yyjson = true;
  opts.auto_unbox = Rf_asLogical(auto_unbox) != 0;
  opts.raw = Rf_asLogical(raw) != 0;
  return write_json(x, &opts);
}

// Takes all settings from one R object through tov_opts_read, then follows the same path as
// write_switches.
static SEXP write_options(SEXP x, SEXP options) {
  tov_opts opts;
  tov_opts_read(&opts, options);
  return write_json(x, &opts);
}

SEXP tovrel_write(SEXP x, SEXP pretty, SEXP auto_unbox, SEXP raw) {
  return tov_guarded<write_switches>(x, pretty, auto_unbox, raw);
}

SEXP tovrel_write_json(SEXP x, SEXP options) {
  return tov_guarded<write_options>(x, options);
}
