// Reading the options list that the R functions pass to the option routines.
#include "opts.h"
#include "relax.h"

#include <cstring>

int64_t tov_budget_arg(SEXP budget) {
  double cells = Rf_asReal(budget);
  if (ISNAN(cells) || cells <= 0) return 0;
  if (cells >= TOV_MAX_XLEN) return (int64_t)TOV_MAX_XLEN;
  return (int64_t)cells;
}

static int tov_opt_int(SEXP value, int lo, int hi, const char* name) {
  int v = Rf_asInteger(value);
  if (v == NA_INTEGER || v < lo || v > hi)
    tov_stop(TOV_ARG_ERROR, "option `%s` must be a whole number from %d to %d",
             name, lo, hi);
  return v;
}

static bool tov_opt_flag(SEXP value) { return Rf_asLogical(value) != 0; }

// The yyjson flags of the relaxations that `names` lists.
static yyjson_read_flag tov_opt_allow(SEXP names) {
  if (TYPEOF(names) != STRSXP)
    tov_stop(TOV_ARG_ERROR, "option `allow` must be a character vector");
  yyjson_read_flag flags = 0;
  for (R_xlen_t i = 0; i < XLENGTH(names); i++) {
    SEXP s = STRING_ELT(names, i);
    const tov_relaxation* r = tov_relaxations;
    while (r->name && (s == NA_STRING || strcmp(R_CHAR(s), r->name))) r++;
    if (!r->name)
      tov_stop(TOV_ARG_ERROR, "option `allow`: unknown relaxation '%s'",
               s == NA_STRING ? "NA" : tov_msg_str(s));
    flags |= r->flags;
  }
  return flags;
}

// The options by their place in TOV_OPTIONS, and their names.
enum tov_opt_id {
#define TOV_OPT_ID(name, field, type, def, kind, lo, hi, doc) TOV_OPTID_##name,
  TOV_OPTIONS(TOV_OPT_ID)
#undef TOV_OPT_ID
  TOV_NOPTIONS
};
static const char* const tov_opt_names[] = {
#define TOV_OPT_NAME(name, field, type, def, kind, lo, hi, doc) #name,
    TOV_OPTIONS(TOV_OPT_NAME)
#undef TOV_OPT_NAME
};

static int tov_opt_index(const char* name) {
  for (int i = 0; i < TOV_NOPTIONS; i++)
    if (!strcmp(name, tov_opt_names[i])) return i;
  return -1;
}

// The value of an option of `kind`, as the field's type takes it.
template <class T>
static void tov_opt_set(T* field, tov_opt_kind kind, SEXP v, int lo, int hi,
                        const char* name) {
  switch (kind) {
    case TOV_OPT_FLAG: *field = (T)tov_opt_flag(v); break;
    case TOV_OPT_INT: *field = (T)tov_opt_int(v, lo, hi, name); break;
    case TOV_OPT_CELLS: *field = (T)tov_budget_arg(v); break;
    case TOV_OPT_NMAX: {
      double n = Rf_asReal(v);
      *field = (T)(ISNAN(n) || n < 0 || n >= 9e18 ? -1 : (int64_t)n);
      break;
    }
    case TOV_OPT_LINES: {
      double n = Rf_asReal(v);
      *field = (T)(ISNAN(n) || n <= 0 ? 0 : n >= 9e18 ? UINT64_MAX : (uint64_t)n);
      break;
    }
    case TOV_OPT_RELAX: *field = (T)tov_opt_allow(v); break;
    case TOV_OPT_SESSION: *field = (T)tov_session_changed(v); break;
    default: break;  // the R objects: tov_opt_object()
  }
}

static void tov_opt_set(SEXP* field, tov_opt_kind kind, SEXP v, int, int, const char* name) {
  switch (kind) {
    case TOV_OPT_STRINGS:
      if (v != R_NilValue && TYPEOF(v) != STRSXP)
        tov_stop(TOV_ARG_ERROR, "option `%s` must be a character vector", name);
      break;
    case TOV_OPT_STRING:
      if (v != R_NilValue && (TYPEOF(v) != STRSXP || XLENGTH(v) != 1 ||
                              STRING_ELT(v, 0) == NA_STRING))
        tov_stop(TOV_ARG_ERROR, "option `%s` must be one string", name);
      break;
    case TOV_OPT_EXTPTR: if (TYPEOF(v) != EXTPTRSXP) v = R_NilValue; break;
    case TOV_OPT_FUNCTION: if (!Rf_isFunction(v)) v = R_NilValue; break;
    default: break;
  }
  *field = v == R_NilValue ? nullptr : v;
}

void tov_opts_read(tov_opts* opts, SEXP list) {
  if (TYPEOF(list) != VECSXP)
    tov_stop(TOV_ARG_ERROR, "the options must be a named list, not '%s'",
             Rf_type2char(TYPEOF(list)));
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  R_xlen_t n = XLENGTH(list);
  if (n > 0 && TYPEOF(names) != STRSXP)
    tov_stop(TOV_ARG_ERROR, "the options must be a named list");
  for (R_xlen_t i = 0; i < n; i++) {
    const char* name = R_CHAR(STRING_ELT(names, i));
    SEXP v = VECTOR_ELT(list, i);
    switch (tov_opt_index(name)) {
#define TOV_OPT_CASE(opt, field, type, def, kind, lo, hi, doc)  \
  case TOV_OPTID_##opt:                                          \
    tov_opt_set(&opts->field, TOV_OPT_##kind, v, lo, hi, #opt);  \
    break;
      TOV_OPTIONS(TOV_OPT_CASE)
#undef TOV_OPT_CASE
      default:
        tov_stop(TOV_ARG_ERROR, "unknown option `%s`", tov_msg_text(name, strlen(name), 80));
    }
  }
}

// ---- the readers' options in one step ---------------------------------------

// identical()'s defaults, as R_compute_identical's flags.
constexpr int TOV_IDENTICAL = 16;

// The position of `x` among `choices`, when it is one of them, or the whole
// vector (a signature's default: its first); -1 for anything else, which
// the R checks then see.
static int tov_choice_at(SEXP x, SEXP choices) {
  if (TYPEOF(x) != STRSXP || Rf_isObject(x)) return -1;
  R_xlen_t n = XLENGTH(x);
  if (n == XLENGTH(choices) && n > 1)
    return R_compute_identical(x, choices, TOV_IDENTICAL) ? 0 : -1;
  if (n != 1) return -1;
  SEXP s = STRING_ELT(x, 0);
  if (s == NA_STRING || Rf_getCharCE(s) == CE_BYTES) return -1;
  for (R_xlen_t i = 0; i < XLENGTH(choices); i++)
    if (!strcmp(R_CHAR(s), R_CHAR(STRING_ELT(choices, i)))) return (int)i;
  return -1;
}

static bool tov_plain_flag(SEXP x) {
  return TYPEOF(x) == LGLSXP && XLENGTH(x) == 1 && !Rf_isObject(x) &&
         LOGICAL(x)[0] != NA_LOGICAL;
}

// max_cells as the R check takes it: one number, not NA, at least 0.
static bool tov_plain_cells(SEXP x, double* cells) {
  if ((TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) || XLENGTH(x) != 1 || Rf_isObject(x))
    return false;
  if (TYPEOF(x) == INTSXP) {
    if (INTEGER(x)[0] == NA_INTEGER) return false;
    *cells = (double)INTEGER(x)[0];
  } else if (TYPEOF(x) == REALSXP) {
    *cells = REAL(x)[0];
    if (ISNAN(*cells)) return false;
  } else {
    return false;
  }
  return *cells >= 0;
}

// threads as the R check takes them: a whole number from 1 to 1024; 0 for
// anything else.
static int tov_plain_threads(SEXP x) {
  if ((TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) || XLENGTH(x) != 1 || Rf_isObject(x))
    return 0;
  double n = TYPEOF(x) == REALSXP ? REAL(x)[0]
             : INTEGER(x)[0] == NA_INTEGER ? 0 : (double)INTEGER(x)[0];
  return n >= 1 && n <= 1024 && n == (double)(int)n ? (int)n : 0;
}

// `args`: list(simplify, max_cells, bigint, matrix, nested, bigint_warn,
// allow, on_error, threads) as a reader got them; `choices`: list of the choices of
// simplify, bigint, nested and on_error. Returns the options list that the
// R checks would make of them, or NULL when one of them needs those checks
// (to be refused, "integer64", which needs the bit64 package, or anything
// but no relaxations and "stop", which the R checks code).
static SEXP read_options(SEXP args, SEXP choices) {
  if (TYPEOF(args) != VECSXP || XLENGTH(args) != 9 ||
      TYPEOF(choices) != VECSXP || XLENGTH(choices) != 4)
    return R_NilValue;
  SEXP allow = VECTOR_ELT(args, 6);  // NULL: not given
  if ((allow != R_NilValue &&
       (TYPEOF(allow) != STRSXP || XLENGTH(allow) != 0 || Rf_isObject(allow))) ||
      tov_choice_at(VECTOR_ELT(args, 7), VECTOR_ELT(choices, 3)) != 0)
    return R_NilValue;
  static const int simplify_code[] = {TOV_SIMPLIFY_STRICT, TOV_SIMPLIFY_NONE,
                                      TOV_SIMPLIFY_MIXED};
  int simplify = tov_choice_at(VECTOR_ELT(args, 0), VECTOR_ELT(choices, 0));
  int bigint = tov_choice_at(VECTOR_ELT(args, 2), VECTOR_ELT(choices, 1));
  int nested = tov_choice_at(VECTOR_ELT(args, 4), VECTOR_ELT(choices, 2));
  double cells = 0;
  if (simplify < 0 || simplify > 2 || bigint < 0 ||
      bigint == TOV_BIGINT_INTEGER64 || nested < 0 ||
      !tov_plain_cells(VECTOR_ELT(args, 1), &cells) ||
      !tov_plain_flag(VECTOR_ELT(args, 3)))
    return R_NilValue;
  int threads = tov_plain_threads(VECTOR_ELT(args, 8));
  if (threads < 1) return R_NilValue;
  const char* names[] = {"simplify", "max_cells", "bigint", "bigint_warn",
                         "matrix", "nested", "threads", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(simplify_code[simplify]));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(cells));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(bigint));
  SET_VECTOR_ELT(out, 3, VECTOR_ELT(args, 5));
  SET_VECTOR_ELT(out, 4, VECTOR_ELT(args, 3));
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(nested));
  SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(threads));
  Rf_unprotect(1);
  return out;
}

SEXP tovrel_read_options(SEXP args, SEXP choices) {
  return tov_guarded<read_options>(args, choices);
}

// ---- the readers' defaults for the session ----------------------------------

constexpr R_xlen_t TOV_MAX_SESSION_OPTIONS = 32;

// Whether an R option's name starts "tovrel.": one of the package's, known
// or not.
static bool tov_package_option(SEXP tag) {
  if (TYPEOF(tag) != SYMSXP) return false;
  const char* name = R_CHAR(PRINTNAME(tag));
  return name[0] == 't' && !strncmp(name, "tovrel.", 7);
}

// The shape of R's options as last walked: their count and last cell. A
// new option is appended and one set to NULL removed, so a shape that has
// not changed has no option it did not have.
struct tov_options_shape {
  R_xlen_t count = -1;
  SEXP last = nullptr;
};

static SEXP tov_options_list(void) {
  static SEXP options_sym = nullptr;
  if (!options_sym) options_sym = Rf_install(".Options");
  SEXP options = Rf_findVarInFrame(R_BaseEnv, options_sym);
  return TYPEOF(options) == LISTSXP ? options : R_NilValue;
}

// Calls visit(i, value) for each R option that is set and named by element
// i of `symbols` (a list of symbols); returns the shape of the options.
// The options are walked once, the symbols compared from a local array:
// every read looks them up.
template <class Visit>
static tov_options_shape tov_each_option(SEXP symbols, Visit visit) {
  if (TYPEOF(symbols) != VECSXP || XLENGTH(symbols) > TOV_MAX_SESSION_OPTIONS)
    tov_stop(TOV_ARG_ERROR, "the session options must be a list of at most %d symbols",
             (int)TOV_MAX_SESSION_OPTIONS);
  SEXP wanted[TOV_MAX_SESSION_OPTIONS];
  R_xlen_t n = XLENGTH(symbols);
  // A bit per wanted symbol's address: most of R's options are passed over
  // with one test, as this runs at every call of the plain file reader.
  uint64_t bits = 0;
  for (R_xlen_t i = 0; i < n; i++) {
    wanted[i] = VECTOR_ELT(symbols, i);
    bits |= (uint64_t)1 << (((uintptr_t)wanted[i] >> 4) & 63);
  }
  tov_options_shape shape;
  shape.count = 0;
  for (SEXP cell = tov_options_list(); cell != R_NilValue; cell = CDR(cell)) {
    shape.count++;
    shape.last = cell;
    SEXP tag = TAG(cell);
    if (!((bits >> (((uintptr_t)tag >> 4) & 63)) & 1)) continue;
    R_xlen_t at = 0;
    while (at < n && wanted[at] != tag) at++;
    if (at < n && CAR(cell) != R_NilValue) visit(at, CAR(cell));
  }
  return shape;
}

// The tovrel.* options set that are not among `symbols`: their count, and
// their names in `names` when given (a character vector that long). The
// options' names are looked at only when their shape changed since the
// last count (for the same symbols: R's thread alone calls this).
static R_xlen_t tov_unknown_options(SEXP symbols, tov_options_shape shape,
                                    SEXP names = R_NilValue) {
  static tov_options_shape counted;
  static SEXP counted_for = nullptr;
  static R_xlen_t count = 0;
  if (names == R_NilValue && shape.count == counted.count && shape.last == counted.last &&
      symbols == counted_for)
    return count;
  R_xlen_t n = XLENGTH(symbols), found = 0;
  for (SEXP cell = tov_options_list(); cell != R_NilValue; cell = CDR(cell)) {
    SEXP tag = TAG(cell);
    if (CAR(cell) == R_NilValue || !tov_package_option(tag)) continue;
    R_xlen_t at = 0;
    while (at < n && VECTOR_ELT(symbols, at) != tag) at++;
    if (at < n) continue;
    if (names != R_NilValue && found < XLENGTH(names)) SET_STRING_ELT(names, found, PRINTNAME(tag));
    found++;
  }
  counted = shape;
  counted_for = symbols;
  count = found;
  return count;
}

// The count of unknown tovrel.* options that `known` (a list of values made
// by option_values()) was made with.
static R_xlen_t tov_unknown_count(SEXP known) {
  if (TYPEOF(known) != VECSXP) return 0;
  SEXP names = Rf_getAttrib(known, Rf_install("unknown"));
  return TYPEOF(names) == STRSXP ? XLENGTH(names) : 0;
}

bool tov_session_changed(SEXP session) {
  if (TYPEOF(session) != VECSXP || XLENGTH(session) != 2) return true;
  SEXP symbols = VECTOR_ELT(session, 0);
  SEXP known = VECTOR_ELT(session, 1);
  bool changed = false;
  R_xlen_t found = 0;
  tov_options_shape shape = tov_each_option(symbols, [&](R_xlen_t at, SEXP value) {
    found++;
    if (TYPEOF(known) != VECSXP || at >= XLENGTH(known) || VECTOR_ELT(known, at) != value)
      changed = true;
  });
  R_xlen_t set = 0;
  if (TYPEOF(known) == VECSXP)
    for (R_xlen_t i = 0; i < XLENGTH(known); i++) set += VECTOR_ELT(known, i) != R_NilValue;
  return changed || found != set ||
         tov_unknown_options(symbols, shape) != tov_unknown_count(known);
}

// The values of the options, a list with NULL for those unset, or NULL
// when none is set (nothing is allocated then). The names of unknown
// tovrel.* options are its attribute "unknown".
static SEXP option_values(SEXP symbols) {
  SEXP out = R_NilValue;
  int nprot = 0;
  auto ready = [&]() {
    if (out != R_NilValue) return;
    out = Rf_protect(Rf_allocVector(VECSXP, XLENGTH(symbols)));
    nprot = 1;
  };
  tov_options_shape shape = tov_each_option(symbols, [&](R_xlen_t at, SEXP value) {
    ready();
    SET_VECTOR_ELT(out, at, value);
  });
  R_xlen_t unknown = tov_unknown_options(symbols, shape);
  if (unknown > 0) {
    ready();
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, unknown));
    tov_unknown_options(symbols, shape, names);
    Rf_setAttrib(out, Rf_install("unknown"), names);
    Rf_unprotect(1);
  }
  Rf_unprotect(nprot);
  return out;
}

SEXP tovrel_option_values(SEXP symbols) {
  return tov_guarded<option_values>(symbols);
}
