// NDJSON records read the fast way into columns of fixed types (col_types):
// the values are taken as the scanner kept them, by the rules of
// col_types.h. A value that does not fit its column sends the chunk the
// general way, which finds its place for the warning.
#include "ndjson_fast.h"

#include <cstdlib>
#include <cstring>

bool tov_fast_want(tov_fast* f, const tov_plan* plan) {
  free(f->wanted);
  f->wanted = nullptr;
  f->wanted_len = 0;
  if (!plan->full) return true;
  size_t total = 1;
  for (R_xlen_t i = 0; i < plan->n; i++) total += (size_t)LENGTH(STRING_ELT(plan->names, i)) + 1;
  f->wanted = static_cast<char*>(malloc(total));
  if (!f->wanted) return false;
  for (R_xlen_t i = 0; i < plan->n; i++) {
    SEXP name = STRING_ELT(plan->names, i);
    size_t len = (size_t)LENGTH(name);
    memcpy(f->wanted + f->wanted_len, R_CHAR(name), len + 1);
    f->wanted_len += len + 1;
  }
  return true;
}

bool tov_fast_want_as(tov_fast* to, const tov_fast* from) {
  free(to->wanted);
  to->wanted = nullptr;
  to->wanted_len = 0;
  if (!from->wanted) return true;
  to->wanted = static_cast<char*>(malloc(from->wanted_len + 1));
  if (!to->wanted) return false;
  memcpy(to->wanted, from->wanted, from->wanted_len + 1);
  to->wanted_len = from->wanted_len;
  return true;
}

bool tov_fast_is_wanted(const tov_fast* f, const char* key, size_t len) {
  if (!f->wanted) return true;
  for (size_t at = 0; at < f->wanted_len;) {
    const char* name = f->wanted + at;
    size_t n = strlen(name);
    if (n == len && memcmp(name, key, len) == 0) return true;
    at += n + 1;
  }
  return false;
}

namespace {

// The kinds of values that a column of each type takes the fast way.
constexpr uint32_t TOV_FITS_NULL = tov_bit(TOV_K_NULL);
constexpr uint32_t TOV_FITS_STR = TOV_FITS_NULL | tov_bit(TOV_K_STR);
// Numbers the scanner holds exactly (integers beyond 2^53 go the general way).
constexpr uint32_t TOV_FITS_EXACT_NUM = tov_bit(TOV_K_INT) | tov_bit(TOV_K_WIDE) | tov_bit(TOV_K_REAL);

uint32_t tov_fits(const tov_plan* plan, R_xlen_t p) {
  switch (plan->types[p]) {
    case TOV_CT_LOGICAL: return TOV_FITS_NULL | tov_bit(TOV_K_FALSE) | tov_bit(TOV_K_TRUE);
    case TOV_CT_INTEGER: return TOV_FITS_NULL | tov_bit(TOV_K_INT);
    case TOV_CT_DOUBLE:
      return TOV_FITS_NULL | tov_bit(TOV_K_INT) | tov_bit(TOV_K_WIDE) | tov_bit(TOV_K_BIG) |
             tov_bit(TOV_K_REAL);
    case TOV_CT_INTEGER64: return TOV_FITS_NULL | tov_bit(TOV_K_INT) | tov_bit(TOV_K_WIDE);
    case TOV_CT_CHARACTER: return TOV_FITS_STR;
    case TOV_CT_DATE:
    case TOV_CT_POSIXCT: return TOV_FITS_STR | TOV_FITS_EXACT_NUM;
    // A factor by name takes its levels from the strings: the general way.
    case TOV_CT_FACTOR:
      return VECTOR_ELT(plan->extra, p) == R_NilValue ? TOV_FITS_NULL : TOV_FITS_STR;
    default: return TOV_FITS_NULL;  // lists, JSON text and data frames: the general way
  }
}

// Whether the typed fill takes every value of `col` for column p.
inline bool tov_fast_fits(const tov_fast_col* col, const tov_plan* plan, R_xlen_t p) {
  return (col->seen & ~tov_fits(plan, p)) == 0;
}

inline double tov_val_real(uint64_t val) {
  double d;
  memcpy(&d, &val, sizeof d);
  return d;
}

// Column p of the plan from the scanner's column `col` (nullptr: no record
// holds the key), or nullptr when a value does not fit after all.
SEXP tov_fast_typed_column(tov_fast* f, SEXP* chars, SEXP pool, const tov_fast_col* col,
                           const tov_plan* plan, R_xlen_t p) {
  R_xlen_t n = (R_xlen_t)f->rows;
  int type = plan->types[p];
  // Columns without a value (or of the types that take none the fast way)
  // are all NA; the others are filled in one pass, NA included.
  if (!col || tov_fits(plan, p) == TOV_FITS_NULL) return tov_ctype_na(plan, p, n);
  const uint8_t* kinds = col->kinds;
  const uint64_t* vals = col->vals;
  SEXP out = Rf_protect(Rf_allocVector(tov_ctype_sexptype(type), n));
  tov_ctype_attributes(out, plan, p);
  tov_levels levels{nullptr, nullptr, 0};
  if (type == TOV_CT_FACTOR) tov_levels_init(&levels, VECTOR_ELT(plan->extra, p));
  tov_time_rule time = tov_plan_time(plan, p);
  tov_walls walls;
  for (R_xlen_t r = 0; r < n; r++) {
    if (r > 0 && (r & TOV_INTERRUPT_MASK) == 0) R_CheckUserInterrupt();  // `out` is protected
    uint8_t kind = kinds[r];
    bool na = kind == TOV_K_NONE || kind == TOV_K_NULL;
    switch (type) {
      case TOV_CT_LOGICAL:
        LOGICAL(out)[r] = na ? NA_LOGICAL : kind == TOV_K_TRUE;
        continue;
      case TOV_CT_INTEGER:
        INTEGER(out)[r] = na ? NA_INTEGER : (int)tov_val_real(vals[r]);
        continue;
      case TOV_CT_DOUBLE:
        REAL(out)[r] = na ? NA_REAL : tov_val_real(vals[r]);
        continue;
      case TOV_CT_INTEGER64: {
        int64_t w = na ? TOV_INT64_NA : (int64_t)tov_val_real(vals[r]);
        memcpy(REAL(out) + r, &w, sizeof w);
        continue;
      }
      case TOV_CT_CHARACTER:
        SET_STRING_ELT(out, r, na ? NA_STRING : tov_fast_char(f, chars, pool, col, vals[r]));
        continue;
      default:
        break;
    }
    if (na) {
      if (type == TOV_CT_FACTOR) INTEGER(out)[r] = NA_INTEGER;
      else REAL(out)[r] = NA_REAL;
      continue;
    }
    switch (type) {
      case TOV_CT_DATE:
      case TOV_CT_POSIXCT: {
        double x;
        bool wall = false, fits;
        if (kind == TOV_K_STR) {
          size_t len;
          const char* s = tov_fast_str(f, vals[r], &len);
          fits = tov_time_of_text(&time, s, len, &x, &wall);
        } else {
          fits = tov_time_of_number(&time, tov_val_real(vals[r]), &x);
        }
        if (!fits) {
          Rf_unprotect(1);
          return nullptr;
        }
        REAL(out)[r] = x;
        if (wall) tov_walls_note(&walls, r, n);
        break;
      }
      case TOV_CT_FACTOR: {
        int code = tov_level_code(&levels, tov_fast_char(f, chars, pool, col, vals[r]));
        if (code == 0) {
          Rf_unprotect(1);
          return nullptr;
        }
        INTEGER(out)[r] = code;
        break;
      }
    }
  }
  tov_walls_done(&walls, out, &time);
  Rf_unprotect(1);
  return out;
}

// Column p of the plan (col nullptr: no record holds the key): filled from
// the scanner's values when they fit, else by the general rules of its type
// from the cells; nullptr when a value does not fit after all.
SEXP tov_fast_planned(tov_fast* f, tov_rctx* c, SEXP* chars, SEXP pool,
                      const tov_fast_col* col, const tov_plan* plan, R_xlen_t p) {
  if (!col || tov_fast_fits(col, plan, p)) return tov_fast_typed_column(f, chars, pool, col, plan, p);
  tov_bad bad;
  SEXP value = tov_fast_value_typed(f, col, c, plan, p, &bad);
  return bad.count > 0 ? nullptr : value;
}

}  // namespace

bool tov_fast_plan_typed(const tov_fast* f, const tov_opts* opts, int64_t cells_left,
                         const tov_plan* plan) {
  if (opts->simplify != TOV_SIMPLIFY_STRICT && opts->simplify != TOV_SIMPLIFY_MIXED)
    return false;
  int64_t n = (int64_t)f->rows;
  int64_t allowance = cells_left > 0 ? cells_left / (n > 0 ? n : 1) : 0;
  if (n > 0 && (int64_t)f->ncol > allowance) return false;
  // Columns that the typed fill or the scanner's vectors do not fit are
  // made by the general rules from their cells, which are exact unless they
  // hold integers beyond 2^53.
  for (size_t i = 0; i < f->ncol; i++) {
    const tov_fast_col* col = &f->cols[i];
    if (col->unwanted) continue;
    R_xlen_t p = tov_plan_find(plan, f->keys + col->key_off, col->key_len);
    bool general = p >= 0 ? !tov_fast_fits(col, plan, p)
                          : !plan->full && !tov_fast_inferable(col, opts);
    if (general && (col->seen & tov_bit(TOV_K_BIG))) return false;
  }
  return true;
}

SEXP tov_fast_typed_df(tov_fast* f, tov_rctx* c, SEXP pool, const tov_plan* plan) {
  tov_fast_memo_ready(f);
  int64_t n = (int64_t)f->rows;
  // Before the columns, as the data frames nested in them count from it.
  c->cells_left -= n * (int64_t)f->ncol;
  SEXP* chars = reinterpret_cast<SEXP*>(R_alloc(f->nstr ? f->nstr : 1, sizeof(SEXP)));
  memset(chars, 0, (f->nstr ? f->nstr : 1) * sizeof(SEXP));
  // The columns met that the plan names, and those it leaves to inference.
  R_xlen_t met = 0;
  for (size_t i = 0; i < f->ncol; i++) met += !f->cols[i].unwanted;
  R_xlen_t* col_of = reinterpret_cast<R_xlen_t*>(R_alloc(plan->n ? (size_t)plan->n : 1, sizeof(R_xlen_t)));
  R_xlen_t absent = 0;
  for (R_xlen_t p = 0; p < plan->n; p++) {
    SEXP name = STRING_ELT(plan->names, p);
    col_of[p] = (R_xlen_t)tov_fast_find(f, R_CHAR(name), (size_t)LENGTH(name));
    absent += col_of[p] < 0;
  }
  R_xlen_t ncol = plan->full ? plan->n : met + absent;
  SEXP df = Rf_protect(Rf_allocVector(VECSXP, ncol));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, ncol));
  R_xlen_t k = 0;
  bool frames = false;  // an inferred column became a data frame
  if (!plan->full) {
    for (size_t i = 0; i < f->ncol; i++) {
      const tov_fast_col* col = &f->cols[i];
      const char* key = f->keys + col->key_off;
      R_xlen_t p = tov_plan_find(plan, key, col->key_len);
      SEXP value;
      if (p >= 0) {
        value = tov_fast_planned(f, c, chars, pool, col, plan, p);
      } else if (tov_fast_inferable(col, c->opts)) {
        value = tov_fast_inferred(f, chars, pool, col, c->opts);
      } else {
        value = tov_fast_value_column(f, col, c);
        frames = frames || Rf_inherits(value, "data.frame");
      }
      if (!value) {
        Rf_unprotect(2);
        return nullptr;
      }
      SET_VECTOR_ELT(df, k, value);
      SET_STRING_ELT(names, k++, tov_mkkey(&c->strings, key, col->key_len));
      R_CheckUserInterrupt();
    }
  }
  for (R_xlen_t p = 0; p < plan->n; p++) {
    if (!plan->full && col_of[p] >= 0) continue;
    const tov_fast_col* col = col_of[p] >= 0 ? &f->cols[col_of[p]] : nullptr;
    SEXP value = tov_fast_planned(f, c, chars, pool, col, plan, p);
    if (!value) {
      Rf_unprotect(2);
      return nullptr;
    }
    SET_VECTOR_ELT(df, k, value);
    SET_STRING_ELT(names, k++, STRING_ELT(plan->names, p));
    R_CheckUserInterrupt();
  }
  // As the general way, which flattens only when an inferred column is a
  // data frame.
  df = tov_fast_df_done(f, c, df, names, frames);
  Rf_unprotect(2);
  return df;
}
