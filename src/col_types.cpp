// Column types fixed by the user: the plan, the rules for dates and times,
// and the typed columns of the general way of making data frames.
#include "col_types.h"
#include "numbers.h"
#include "reader.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// ---- the plan ---------------------------------------------------------------------

bool tov_plan_read(SEXP given, tov_plan* plan) {
  *plan = tov_plan();
  // The plan was reset just above, so a caller that gets false holds nothing left over from an
  // earlier plan.
  if (!given || given == R_NilValue) return false;
  // A plan lists, in order, the column names, their type codes, an extra per column, the `full`
  // flag and optionally the `seen` marks. Names, codes and extras run in parallel: one index
  // serves all three from here on, so their lengths must agree.
  if (TYPEOF(given) != VECSXP || XLENGTH(given) < 4 || XLENGTH(given) > 5 ||
      TYPEOF(VECTOR_ELT(given, 0)) != STRSXP || TYPEOF(VECTOR_ELT(given, 1)) != INTSXP ||
      TYPEOF(VECTOR_ELT(given, 2)) != VECSXP ||
      XLENGTH(VECTOR_ELT(given, 1)) != XLENGTH(VECTOR_ELT(given, 0)) ||
      XLENGTH(VECTOR_ELT(given, 2)) != XLENGTH(VECTOR_ELT(given, 0)))
    tov_stop(TOV_ARG_ERROR, "option `col_types` must be a plan made by the R functions");
  plan->names = VECTOR_ELT(given, 0);
  plan->n = XLENGTH(plan->names);
  // This points into the R vector's own data. The plan copies nothing, so `given` must stay
  // protected for as long as the plan is in use.
  plan->types = INTEGER(VECTOR_ELT(given, 1));
  if (XLENGTH(given) == 5) {
    SEXP seen = VECTOR_ELT(given, 4);
    if (TYPEOF(seen) != LGLSXP || XLENGTH(seen) != plan->n)
      tov_stop(TOV_ARG_ERROR, "option `col_types` must be a plan made by the R functions");
    // tov_plan_find() writes TRUE here for each column whose key it meets, so the marks appear in
    // the very vector the caller passed in. Without a fifth element nothing is marked.
    plan->seen = LOGICAL(seen);
  }
  plan->extra = VECTOR_ELT(given, 2);
  plan->full = Rf_asLogical(VECTOR_ELT(given, 3)) == TRUE;
  for (R_xlen_t i = 0; i < plan->n; i++) {
    // Codes are checked as one range, so a new type's code has to lie between these two constants.
    // The nested plan of a frame column is not looked at here, but when tov_plan_sub() reads it.
    if (plan->types[i] < TOV_CT_LOGICAL || plan->types[i] > TOV_CT_FRAME)
      tov_stop(TOV_ARG_ERROR, "option `col_types`: unknown type code %d", plan->types[i]);
    SEXP extra = VECTOR_ELT(plan->extra, i);
    // A time column's extra: list(tzone, epoch code).
    if (plan->types[i] == TOV_CT_POSIXCT &&
        (TYPEOF(extra) != VECSXP || XLENGTH(extra) != 2 ||
         TYPEOF(VECTOR_ELT(extra, 0)) != STRSXP || XLENGTH(VECTOR_ELT(extra, 0)) != 1 ||
         TYPEOF(VECTOR_ELT(extra, 1)) != INTSXP || XLENGTH(VECTOR_ELT(extra, 1)) != 1))
      tov_stop(TOV_ARG_ERROR, "option `col_types` must be a plan made by the R functions");
  }
  return true;
}

// The extra of a frame column is itself a plan, checked each time it is read here, so a malformed
// one raises its R error at this point. The result borrows from the outer plan's R objects.
tov_plan tov_plan_sub(const tov_plan* plan, R_xlen_t i) {
  tov_plan sub;
  tov_plan_read(VECTOR_ELT(plan->extra, i), &sub);
  return sub;
}

// Looks through the names in order, comparing lengths and then bytes, so of two equal names the
// first is taken. Gives -1 for a key that is not in the plan.
R_xlen_t tov_plan_find(const tov_plan* plan, const char* key, size_t len) {
  for (R_xlen_t i = 0; i < plan->n; i++) {
    SEXP name = STRING_ELT(plan->names, i);
    if ((size_t)LENGTH(name) == len && memcmp(R_CHAR(name), key, len) == 0) {
      if (plan->seen) plan->seen[i] = TRUE;
      return i;
    }
  }
  return -1;
}

// Adds up counts but keeps the place of the first tally that holds anything, so tallies must be
// merged in input order. With 2 misfits first seen at 5 in `to` and 3 first seen at 9 in `from`,
// the result is 5 misfits at 5.
void tov_tally_add(tov_type_tally* to, const tov_type_tally* from) {
  if (from->count == 0) return;
  if (to->count == 0) {
    to->unit = from->unit;
    to->at = from->at;
    to->col = from->col;
  }
  to->count += from->count;
}

// Hands the tally to the package's R function warn_types(). R code runs here, and a warning turned
// into an error leaves by a long jump, so no plain C memory should be waiting to be freed by the
// caller.
void tov_tally_warn(const tov_type_tally* tally) {
  if (tally->count == 0) return;
  SEXP name = Rf_protect(Rf_mkString("tovrel"));
  SEXP ns = Rf_protect(R_FindNamespace(name));
  SEXP unit = Rf_protect(Rf_mkString(tally->unit ? tally->unit : "record"));
  SEXP col = Rf_protect(Rf_ScalarString(tally->col ? tally->col : NA_STRING));
  SEXP call = Rf_protect(Rf_lang5(Rf_install("warn_types"), Rf_ScalarReal((double)tally->count),
                                  unit, Rf_ScalarReal(tally->at), col));
  Rf_eval(call, ns);
  Rf_unprotect(5);
}

// ---- dates and times -------------------------------------------------------------

namespace {

bool tov_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// n digits at s as a number; false unless they are all digits.
bool tov_digits(const char* s, int n, int* out) {
  // With the two or four digits asked for here the sum cannot overflow. The caller makes sure that
  // n bytes can be read.
  int v = 0;
  for (int i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// YYYY-MM-DD at the start of s (at least 10 bytes).
bool tov_date_part(const char* s, int64_t* days) {
  int y, m, d;
  if (!tov_digits(s, 4, &y) || s[4] != '-' || !tov_digits(s + 5, 2, &m) || s[7] != '-' ||
      !tov_digits(s + 8, 2, &d))
    return false;
  static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // The leap day is added as 0 or 1: February 2024 has 28 + 1 days, February 2023 has 28, so
  // 2023-02-29 is refused.
  int most = month_days[m - 1] + (m == 2 && tov_leap(y));
  if (d > most) return false;
  *days = tov_days_from_civil(y, m, d);
  return true;
}

}  // namespace

// The text must be the date and nothing else: a date followed by a time does not fit a Date
// column.
bool tov_parse_date(const char* s, size_t len, double* days) {
  int64_t d;
  if (len != 10 || !tov_date_part(s, &d)) return false;
  *days = (double)d;
  return true;
}

// Reads a date, optionally with a time and a zone, into seconds since 1970. Without a zone the
// result is TOV_TIME_WALL and the seconds are those the clock time would have in UTC;
// tov_walls_done() later replaces them where the column's zone is another. `secs` is not set for a
// bad text.
tov_time_kind tov_parse_time(const char* s, size_t len, double* secs) {
  int64_t days;
  int hh = 0, mm = 0, ss = 0;
  if (len < 10 || !tov_date_part(s, &days)) return TOV_TIME_BAD;
  if (len == 10) {
    *secs = (double)days * 86400.0;
    return TOV_TIME_WALL;
  }
  // The shortest time is hours and minutes, as in "2024-05-01T12:30", which is 16 bytes. Once this
  // holds, the fixed offsets up to 15 can be read without further checks.
  if (len < 16 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return TOV_TIME_BAD;
  if (!tov_digits(s + 11, 2, &hh) || s[13] != ':' || !tov_digits(s + 14, 2, &mm))
    return TOV_TIME_BAD;
  size_t p = 16;
  double frac = 0;
  if (p < len && s[p] == ':') {
    if (p + 3 > len || !tov_digits(s + p + 1, 2, &ss)) return TOV_TIME_BAD;
    p += 3;
    if (p < len && (s[p] == '.' || s[p] == ',')) {
      // Each digit counts a tenth of the one before: ".25" gives 2 * 0.1 + 5 * 0.01. `from` marks
      // the first digit's place, so that a separator with no digit after it is refused.
      size_t from = ++p;
      double scale = 0.1;
      while (p < len && s[p] >= '0' && s[p] <= '9') {
        frac += (s[p] - '0') * scale;
        scale /= 10;
        p++;
      }
      if (p == from) return TOV_TIME_BAD;
    }
  }
  // 24:00:00 is the end of a day; a leap second is not an instant R has.
  if (hh > 24 || mm > 59 || ss > 59 || (hh == 24 && (mm || ss || frac > 0))) return TOV_TIME_BAD;
  tov_time_kind kind = TOV_TIME_UTC;
  int offset = 0;
  if (p == len) {
    kind = TOV_TIME_WALL;
  } else if ((s[p] == 'Z' || s[p] == 'z') && p + 1 == len) {
    p++;
  } else if (s[p] == '+' || s[p] == '-') {
    int sign = s[p] == '-' ? -1 : 1, oh, om = 0;
    size_t rest = len - p - 1;
    const char* z = s + p + 1;
    // These branches are empty because their conditions already store the hours and minutes. They
    // accept +02, +0230 and +02:30; the first leaves `om` at 0.
    if (rest == 2 && tov_digits(z, 2, &oh)) {
    } else if (rest == 4 && tov_digits(z, 2, &oh) && tov_digits(z + 2, 2, &om)) {
    } else if (rest == 5 && tov_digits(z, 2, &oh) && z[2] == ':' && tov_digits(z + 3, 2, &om)) {
    } else {
      return TOV_TIME_BAD;
    }
    if (oh > 23 || om > 59) return TOV_TIME_BAD;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return TOV_TIME_BAD;
  }
  // A zone ahead of UTC reaches the same clock time earlier, so its offset is subtracted:
  // 1970-01-02T01:00+02:00 gives 86400 + 3600 - 7200 = 82800. An hour of 24 needs no special case,
  // as its 86400 seconds lead to the next midnight.
  double whole = (double)days * 86400.0 + hh * 3600.0 + mm * 60.0 + ss - offset;
  *secs = whole + frac;
  return kind;
}

// ---- the rules of Date and POSIXct columns --------------------------------------

tov_time_rule tov_plan_time(const tov_plan* plan, R_xlen_t i) {
  tov_time_rule rule;
  rule.type = plan->types[i];
  // The extra has the shape read below only for POSIXct columns, so other types must leave before
  // it is touched.
  if (rule.type != TOV_CT_POSIXCT) return rule;
  SEXP extra = VECTOR_ELT(plan->extra, i);
  rule.tz = VECTOR_ELT(extra, 0);
  rule.epoch = Rf_asInteger(VECTOR_ELT(extra, 1));
  const char* tz = R_CHAR(STRING_ELT(rule.tz, 0));
  // Under these names clock times are already right as parsed, which spares the column the call to
  // R in tov_walls_done().
  rule.utc = strcmp(tz, "UTC") == 0 || strcmp(tz, "GMT") == 0 || strcmp(tz, "Etc/UTC") == 0;
  return rule;
}

// `wall` tells the caller to note the row, because `x` is then provisional until tov_walls_done()
// has run. On false, `x` may be unset and must not be read.
bool tov_time_of_text(const tov_time_rule* rule, const char* s, size_t len, double* x, bool* wall) {
  *wall = false;
  if (rule->type == TOV_CT_DATE) return tov_parse_date(s, len, x);
  tov_time_kind kind = tov_parse_time(s, len, x);
  *wall = kind == TOV_TIME_WALL && !rule->utc;
  return kind != TOV_TIME_BAD;
}

// Times within 1e8 days (some 270000 years) of 1970: beyond them a number
// is surely no time, and R's calendar functions give up.
constexpr double TOV_MAX_DAYS = 1e8;

bool tov_time_of_number(const tov_time_rule* rule, double d, double* x) {
  if (rule->type == TOV_CT_DATE) {
    *x = d;  // days since 1970-01-01
    // The comparison is false for NaN too, so that is refused along with numbers out of range.
    return std::fabs(d) < TOV_MAX_DAYS;
  }
  // When the unit is left open, the size decides: 1700000000 is taken as seconds, while
  // 1700000000000 is at least 1e11 and is divided by 1000 to the same instant.
  bool ms = rule->epoch == TOV_EPOCH_MS || (rule->epoch == TOV_EPOCH_AUTO && std::fabs(d) >= 1e11);
  *x = ms ? d / 1000.0 : d;
  return std::fabs(*x) < TOV_MAX_DAYS * 86400.0;
}

// Converts all of a column's noted clock times in one call to R instead of one call per cell.
// `rows` says where each came from and where its result goes back. The caller keeps `col`
// protected, since R code runs in between.
void tov_walls_done(const tov_walls* w, SEXP col, const tov_time_rule* rule) {
  if (w->n == 0) return;
  SEXP wall = Rf_protect(Rf_allocVector(REALSXP, w->n));
  double* out = REAL(col);
  for (R_xlen_t k = 0; k < w->n; k++) REAL(wall)[k] = out[w->rows[k]];
  SEXP name = Rf_protect(Rf_mkString("tovrel"));
  SEXP ns = Rf_protect(R_FindNamespace(name));
  SEXP call = Rf_protect(Rf_lang3(Rf_install("wall_times"), wall, rule->tz));
  SEXP got = Rf_protect(Rf_eval(call, ns));
  // wall_times() gives a double per time (NA where the zone has none).
  for (R_xlen_t k = 0; k < w->n; k++) out[w->rows[k]] = REAL(got)[k];
  Rf_unprotect(5);
}

// ---- attributes ---------------------------------------------------------------------

SEXPTYPE tov_ctype_sexptype(int type) {
  // integer64 columns share the double type because their 64-bit integers are kept as the bits of
  // doubles; such cells must be copied bytewise, not assigned. List and frame columns fall to the
  // default.
  switch (type) {
    case TOV_CT_LOGICAL: return LGLSXP;
    case TOV_CT_INTEGER:
    case TOV_CT_FACTOR: return INTSXP;
    case TOV_CT_DOUBLE:
    case TOV_CT_INTEGER64:
    case TOV_CT_DATE:
    case TOV_CT_POSIXCT: return REALSXP;
    case TOV_CT_CHARACTER:
    case TOV_CT_JSON: return STRSXP;
    default: return VECSXP;
  }
}

void tov_ctype_attributes(SEXP col, const tov_plan* plan, R_xlen_t i) {
  // What the extra holds depends on the type: a list starting with the time zone for POSIXct, the
  // levels for a factor.
  SEXP extra = VECTOR_ELT(plan->extra, i);
  switch (plan->types[i]) {
    case TOV_CT_INTEGER64:
      Rf_setAttrib(col, R_ClassSymbol, Rf_mkString("integer64"));
      break;
    case TOV_CT_DATE:
      Rf_setAttrib(col, R_ClassSymbol, Rf_mkString("Date"));
      break;
    case TOV_CT_POSIXCT: {
      SEXP cls = Rf_protect(Rf_allocVector(STRSXP, 2));
      SET_STRING_ELT(cls, 0, Rf_mkChar("POSIXct"));
      SET_STRING_ELT(cls, 1, Rf_mkChar("POSIXt"));
      Rf_setAttrib(col, R_ClassSymbol, cls);
      Rf_setAttrib(col, Rf_install("tzone"), VECTOR_ELT(extra, 0));
      Rf_unprotect(1);
      break;
    }
    case TOV_CT_FACTOR:
      Rf_setAttrib(col, R_LevelsSymbol, extra);
      Rf_setAttrib(col, R_ClassSymbol, Rf_mkString("factor"));
      break;
    case TOV_CT_JSON:
      Rf_setAttrib(col, R_ClassSymbol, Rf_mkString("json"));
      break;
    default:
      break;
  }
}

// Builds a hash from level to code keyed by the address of the CHARSXP, not its text. This works
// because R keeps one cached object per string and encoding. The table holds bare addresses, so
// `levels` must stay protected while it is used.
void tov_levels_init(tov_levels* lv, SEXP levels) {
  R_xlen_t n = TYPEOF(levels) == STRSXP ? XLENGTH(levels) : 0;
  // The size is a power of two at least twice the number of levels, so that `mask` can replace a
  // remainder and a free slot is there to end each probe. Five levels give 16 slots and a mask of
  // 15.
  size_t size = 8;
  while (size < 2 * (size_t)n) size <<= 1;
  lv->slots = reinterpret_cast<SEXP*>(R_alloc(size, sizeof(SEXP)));
  lv->codes = reinterpret_cast<int*>(R_alloc(size, sizeof(int)));
  lv->mask = size - 1;
  for (size_t k = 0; k < size; k++) lv->slots[k] = nullptr;
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP s = STRING_ELT(levels, i);
    // The lowest bits of an address hardly vary, because objects are aligned, so they are shifted
    // out before masking.
    size_t h = ((uintptr_t)s >> 4) & lv->mask;
    while (lv->slots[h] && lv->slots[h] != s) h = (h + 1) & lv->mask;
    if (lv->slots[h]) continue;  // a level twice: the first counts
    lv->slots[h] = s;
    lv->codes[h] = (int)i + 1;
  }
}

// Gives the level's code counted from 1, as R's factors count, or 0 for a string that is no level.
int tov_level_code(const tov_levels* lv, SEXP s) {
  size_t h = ((uintptr_t)s >> 4) & lv->mask;
  while (lv->slots[h]) {
    if (lv->slots[h] == s) return lv->codes[h];
    h = (h + 1) & lv->mask;
  }
  return 0;
}

// Makes a column of n rows, all missing, with its attributes set. tov_typed_column() starts from
// it and writes just the values that fit, so absent, null and unfit cells need no handling of
// their own.
SEXP tov_ctype_na(const tov_plan* plan, R_xlen_t i, R_xlen_t n) {
  int type = plan->types[i];
  if (type == TOV_CT_FRAME) {
    // A frame column is missing as a data frame of n rows whose columns are made missing in turn,
    // to whatever depth the plan nests.
    tov_plan sub = tov_plan_sub(plan, i);
    SEXP df = Rf_protect(Rf_allocVector(VECSXP, sub.n));
    for (R_xlen_t j = 0; j < sub.n; j++) SET_VECTOR_ELT(df, j, tov_ctype_na(&sub, j, n));
    tov_df_attributes(df, Rf_duplicate(sub.names), n);
    Rf_unprotect(1);
    return df;
  }
  SEXP out = Rf_protect(Rf_allocVector(tov_ctype_sexptype(type), n));
  switch (TYPEOF(out)) {
    case LGLSXP: for (R_xlen_t r = 0; r < n; r++) LOGICAL(out)[r] = NA_LOGICAL; break;
    case INTSXP: for (R_xlen_t r = 0; r < n; r++) INTEGER(out)[r] = NA_INTEGER; break;
    case REALSXP:
      if (type == TOV_CT_INTEGER64) {
        // The missing value of integer64 is a bit pattern. Assigning it to a double would convert
        // the number, so its bytes are copied.
        int64_t na = TOV_INT64_NA;
        for (R_xlen_t r = 0; r < n; r++) memcpy(REAL(out) + r, &na, sizeof na);
      } else {
        for (R_xlen_t r = 0; r < n; r++) REAL(out)[r] = NA_REAL;
      }
      break;
    case STRSXP: for (R_xlen_t r = 0; r < n; r++) SET_STRING_ELT(out, r, NA_STRING); break;
    default: break;  // a list of NULLs
  }
  tov_ctype_attributes(out, plan, i);
  Rf_unprotect(1);
  return out;
}

// ---- typed columns of the general way ---------------------------------------------

namespace {

// An integral number within +-most, as an int64; false for anything else
// (so -most - 1, R's NA of the type, is left out). Integers are compared as
// integers: near 2^63 a double cannot tell them apart.
bool tov_whole_number(yyjson_val* v, int64_t most, int64_t* out) {
  // With `most` at 2147483647, the values 2147483647, -2147483647 and 3.0 pass, while 2147483648,
  // -2147483648 and 3.5 do not. Numbers kept as raw text fall to the default and are refused.
  switch (tov_tag(v)) {
    case TOV_TAG_UINT:
      if (v->uni.u64 > (uint64_t)most) return false;
      *out = (int64_t)v->uni.u64;
      return true;
    case TOV_TAG_SINT:
      if (v->uni.i64 < -most) return false;
      *out = v->uni.i64;
      return true;
    case TOV_TAG_REAL: {
      // (double)most + 1 is 2^31 or 2^63: exact, and beyond every value.
      double d = v->uni.f64;
      // Written as a negated test so that NaN fails as well. The range has to be settled before
      // the cast below, which is undefined for a double that does not fit.
      if (!(std::fabs(d) < (double)most + 1.0) || d != std::floor(d)) return false;
      *out = (int64_t)d;
      return true;
    }
    default:
      return false;
  }
}

// A JSON value's minified text as a CHARSXP, numbers as yyjson writes them.
SEXP tov_json_text(yyjson_val* v) {
  size_t len = 0;
  char* text = yyjson_val_write(v, 0, &len);
  if (!text) tov_stop(TOV_MEMORY_ERROR, "cannot allocate the JSON text of a value");
  // No R call may fail while yyjson's buffer is held.
  char* copy = len ? R_alloc(len, 1) : nullptr;
  if (len) memcpy(copy, text, len);
  free(text);
  return tov_mkchar(copy, len, "a string");
}

// A factor by the type's name alone: its levels are the strings read,
// sorted, as factor() makes them.
SEXP tov_factor_of_values(tov_rctx* c, SEXP name, yyjson_val** cells, int64_t m,
                          const int64_t* at, int64_t n, tov_bad* bad) {
  // Rows start as NA and stay so for absent, null and unfit cells; factor() then leaves NA out of
  // the levels.
  SEXP text = Rf_protect(Rf_allocVector(STRSXP, (R_xlen_t)n));
  for (R_xlen_t r = 0; r < (R_xlen_t)n; r++) SET_STRING_ELT(text, r, NA_STRING);
  for (int64_t j = 0; j < m; j++) {
    yyjson_val* v = cells[j];
    if (!v || tov_tag(v) == TOV_TAG_NULL) continue;
    int64_t row = at ? at[j] : j;
    if (tov_is_str(v)) SET_STRING_ELT(text, (R_xlen_t)row, tov_get_chr(&c->strings, v));
    else tov_bad_note(bad, row, name);
  }
  SEXP call = Rf_protect(Rf_lang2(Rf_install("factor"), text));
  // Evaluated in base, so a function named factor in the user's workspace is not picked up.
  SEXP out = Rf_eval(call, R_BaseEnv);
  Rf_unprotect(2);
  return out;
}

}  // namespace

// Makes column i of the plan from m cells. Cell j goes to row at[j], or to row j when `at` is
// null, and the column has n rows whatever m is. A value that does not fit is noted in `bad` and
// stays missing; it does not stop the read.
SEXP tov_typed_column(tov_rctx* c, const tov_plan* plan, R_xlen_t i, yyjson_val** cells,
                      int64_t m, const int64_t* at, int64_t n, int depth, tov_bad* bad) {
  int type = plan->types[i];
  SEXP name = STRING_ELT(plan->names, i);
  if (type == TOV_CT_FRAME) {
    // The objects, at their rows; anything else but null does not fit.
    yyjson_val** objs = reinterpret_cast<yyjson_val**>(R_alloc(m ? (size_t)m : 1, sizeof(yyjson_val*)));
    int64_t* rows = reinterpret_cast<int64_t*>(R_alloc(m ? (size_t)m : 1, sizeof(int64_t)));
    // Objects are packed together while `rows` keeps where they belong. The cells {object, null,
    // 5, object} without `at` give k = 2 and rows 0 and 3, with row 2 noted as bad.
    int64_t k = 0;
    for (int64_t j = 0; j < m; j++) {
      yyjson_val* v = cells[j];
      int64_t row = at ? at[j] : j;
      if (!v || tov_tag(v) == TOV_TAG_NULL) continue;
      if (tov_tag(v) != TOV_TAG_OBJ) {
        tov_bad_note(bad, row, name);
        continue;
      }
      objs[k] = v;
      rows[k++] = row;
    }
    tov_plan sub = tov_plan_sub(plan, i);
    return tov_plan_frame(c, objs, k, rows, n, depth + 1, &sub, bad);
  }
  // A factor without given levels must leave here, since its levels are known only once all its
  // strings have been read.
  if (type == TOV_CT_FACTOR && VECTOR_ELT(plan->extra, i) == R_NilValue)
    return tov_factor_of_values(c, name, cells, m, at, n, bad);
  SEXP out = Rf_protect(tov_ctype_na(plan, i, (R_xlen_t)n));
  tov_levels levels{nullptr, nullptr, 0};
  if (type == TOV_CT_FACTOR) tov_levels_init(&levels, VECTOR_ELT(plan->extra, i));
  tov_time_rule time = tov_plan_time(plan, i);
  tov_walls walls;
  bool empties = false;
  for (int64_t j = 0; j < m; j++) {
    yyjson_val* v = cells[j];
    if (!v) continue;
    uint8_t tag = tov_tag(v);
    R_xlen_t row = (R_xlen_t)(at ? at[j] : j);
    if (tag == TOV_TAG_NULL) continue;
    // List and JSON columns take any value and leave this as it is; the other types decide it
    // themselves.
    bool fits = true;
    switch (type) {
      case TOV_CT_LOGICAL:
        fits = tag == TOV_TAG_TRUE || tag == TOV_TAG_FALSE;
        if (fits) LOGICAL(out)[row] = tag == TOV_TAG_TRUE;
        break;
      case TOV_CT_INTEGER: {
        int64_t w;
        fits = tov_whole_number(v, INT32_MAX, &w);
        if (fits) INTEGER(out)[row] = (int)w;
        break;
      }
      case TOV_CT_DOUBLE:
        fits = tov_is_number(tag);
        if (fits) {
          REAL(out)[row] = tov_get_real(v);
          if (tov_is_rounded(v)) c->rounded++;
        }
        break;
      case TOV_CT_CHARACTER:
        // Booleans as simplify = "mixed" writes them among strings.
        if (tov_is_str(v)) SET_STRING_ELT(out, row, tov_get_chr(&c->strings, v));
        else if (tag == TOV_TAG_TRUE || tag == TOV_TAG_FALSE)
          SET_STRING_ELT(out, row, Rf_mkChar(tag == TOV_TAG_TRUE ? "TRUE" : "FALSE"));
        else if ((fits = tov_is_number(tag))) SET_STRING_ELT(out, row, tov_num_text(v));
        break;
      case TOV_CT_INTEGER64: {
        int64_t w;
        fits = tov_whole_number(v, INT64_MAX, &w);
        if (fits) memcpy(REAL(out) + row, &w, sizeof w);
        break;
      }
      case TOV_CT_DATE:
      case TOV_CT_POSIXCT: {
        double x;
        bool wall = false;
        // `x` is set only when the value fits, which is why it is read under `fits` below. Numbers
        // never count as clock times, so `wall` stays false for them.
        if (tov_is_str(v)) fits = tov_time_of_text(&time, v->uni.str, unsafe_yyjson_get_len(v), &x, &wall);
        else fits = tov_is_number(tag) && tov_time_of_number(&time, tov_get_real(v), &x);
        if (fits) REAL(out)[row] = x;
        if (wall) tov_walls_note(&walls, row, (R_xlen_t)n);
        break;
      }
      case TOV_CT_FACTOR: {
        // The string goes through tov_get_chr() first because levels are matched by CHARSXP
        // address. Anything but a string gets 0, the same as an unknown level.
        int code = tov_is_str(v) ? tov_level_code(&levels, tov_get_chr(&c->strings, v)) : 0;
        fits = code > 0;
        if (fits) INTEGER(out)[row] = code;
        break;
      }
      case TOV_CT_LIST:
        empties = empties || (tag == TOV_TAG_ARR && unsafe_yyjson_get_len(v) == 0);
        SET_VECTOR_ELT(out, row, tov_to_r(c, v, depth + 2));
        break;
      case TOV_CT_JSON:
        SET_STRING_ELT(out, row, tov_json_text(v));
        break;
    }
    if (!fits) tov_bad_note(bad, row, name);
  }
  if (empties) tov_type_empties(c, out);
  // This has to follow the loop, when all clock times are noted and their provisional seconds
  // stand in `out`, and to come before the unprotect, as it runs R code.
  tov_walls_done(&walls, out, &time);
  Rf_unprotect(1);
  return out;
}
