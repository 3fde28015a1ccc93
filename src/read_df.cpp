// Arrays of records to data frames: one column per distinct key, in the
// order keys are first met, each typed like an array; every data frame of a
// document draws its cells from one budget.
#include "tovrel.h"

#include <cstring>

uint64_t tov_key_hash(const char* key, size_t len) {
  // FNV-1a with the seed folded in at both ends, finished by SplitMix64.
  uint64_t x = 0xcbf29ce484222325ull ^ tov_key_seed;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(key);
  for (size_t i = 0; i < len; i++) x = (x ^ b[i]) * 0x100000001b3ull;
  return tov_mix(x ^ tov_key_seed);
}

namespace {

struct tov_column {
  const char* key;  // points into the yyjson document
  uint64_t len;
  int64_t last;  // the last record that held this key
};

// Open addressing with linear probing, sized once to stay at most half full.
// A slot holds 0 (empty) or a column number plus one.
struct tov_key_table {
  tov_column* cols;
  uint64_t* slots;
  uint64_t mask;
  int64_t ncol;
  int64_t allowance;  // the most columns the cell budget leaves room for
};

// Sizes the table for the records of `arr`: as many columns as there are
// members at most, and no more than the budget allows.
void tov_table_init(tov_key_table* t, yyjson_val* arr, int64_t n) {
  int64_t members = 0;
  yyjson_val* rec = unsafe_yyjson_get_first(arr);
  for (int64_t r = 0; r < n; r++) {
    members += (int64_t)unsafe_yyjson_get_len(rec);
    rec = unsafe_yyjson_get_next(rec);
  }
  t->allowance = tov_cells_left > 0 ? tov_cells_left / n : 0;
  int64_t expect = members < t->allowance ? members : t->allowance;
  if (expect == 0) expect = 1;
  uint64_t size = 8;
  while (size < 2 * (uint64_t)expect) size <<= 1;
  t->cols = reinterpret_cast<tov_column*>(
      R_alloc((size_t)expect, sizeof(tov_column)));
  t->slots = reinterpret_cast<uint64_t*>(R_alloc(size, sizeof(uint64_t)));
  memset(t->slots, 0, size * sizeof(uint64_t));
  t->mask = size - 1;
  t->ncol = 0;
}

// The slot of `key`, or the empty slot where it belongs. Every probe is a
// conversion step.
inline uint64_t tov_table_probe(const tov_key_table* t, const char* key,
                                size_t len) {
  uint64_t h = tov_key_hash(key, len) & t->mask;
  for (;;) {
    tov_step();
    uint64_t slot = t->slots[h];
    if (slot == 0) return h;
    const tov_column* col = &t->cols[slot - 1];
    if (col->len == len && memcmp(col->key, key, len) == 0) return h;
    h = (h + 1) & t->mask;
  }
}

[[noreturn]] void tov_stop_duplicate(int64_t record, const char* key,
                                     size_t len) {
  size_t shown = tov_utf8_cut(key, len, 64);
  tov_stop(TOV_PARSE_ERROR,
           "record %lld has the key \"%.*s\" twice, and a data frame column "
           "can hold only one value",
           (long long)(record + 1), (int)shown, key);
}

[[noreturn]] void tov_stop_cells(int64_t n, int64_t ncol) {
  tov_stop(TOV_LIMIT_ERROR,
           "a data frame of %lld records x %lld columns needs more than the "
           "%lld cells left of the document's %lld cell limit",
           (long long)n, (long long)ncol, (long long)tov_cells_left,
           (long long)tov_cell_limit);
}

// Finds the columns, in the order their keys are first met, refusing a key
// twice in one record and more columns than the budget allows.
void tov_discover(tov_key_table* t, yyjson_val* arr, int64_t n) {
  yyjson_val* rec = unsafe_yyjson_get_first(arr);
  for (int64_t r = 0; r < n; r++) {
    size_t m = unsafe_yyjson_get_len(rec);
    yyjson_val* key = unsafe_yyjson_get_first(rec);
    for (size_t j = 0; j < m; j++) {
      const char* bytes = unsafe_yyjson_get_str(key);
      size_t len = unsafe_yyjson_get_len(key);
      uint64_t h = tov_table_probe(t, bytes, len);
      uint64_t slot = t->slots[h];
      if (slot == 0) {
        if (t->ncol + 1 > t->allowance) tov_stop_cells(n, t->ncol + 1);
        t->cols[t->ncol] = tov_column{bytes, len, r};
        t->slots[h] = (uint64_t)++t->ncol;
      } else {
        tov_column* col = &t->cols[slot - 1];
        if (col->last == r) tov_stop_duplicate(r, bytes, len);
        col->last = r;
      }
      key = unsafe_yyjson_get_next(key + 1);
    }
    rec = unsafe_yyjson_get_next(rec);
  }
}

// The cell matrix, column-major: cells[c * n + r] is record r's value for
// column c, nullptr where the record lacks the key.
yyjson_val** tov_cells(const tov_key_table* t, yyjson_val* arr, int64_t n) {
  size_t count = (size_t)(n * t->ncol);
  if (count == 0) count = 1;
  yyjson_val** cells =
      reinterpret_cast<yyjson_val**>(R_alloc(count, sizeof(yyjson_val*)));
  memset(cells, 0, count * sizeof(yyjson_val*));
  yyjson_val* rec = unsafe_yyjson_get_first(arr);
  for (int64_t r = 0; r < n; r++) {
    size_t m = unsafe_yyjson_get_len(rec);
    yyjson_val* key = unsafe_yyjson_get_first(rec);
    for (size_t j = 0; j < m; j++) {
      uint64_t h = tov_table_probe(t, unsafe_yyjson_get_str(key),
                                   unsafe_yyjson_get_len(key));
      int64_t c = (int64_t)t->slots[h] - 1;
      cells[c * n + r] = key + 1;
      key = unsafe_yyjson_get_next(key + 1);
    }
    rec = unsafe_yyjson_get_next(rec);
  }
  return cells;
}

// A column that no vector type fits: each present cell converted on its own.
SEXP tov_list_column(yyjson_val** col, int64_t n, int simplify,
                     int64_t budget, int depth) {
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, (R_xlen_t)n));
  for (int64_t r = 0; r < n; r++)
    if (col[r])
      SET_VECTOR_ELT(out, (R_xlen_t)r,
                     tov_to_r(col[r], simplify, budget, depth + 2));
  Rf_unprotect(1);
  return out;
}

SEXP tov_column_vector(yyjson_val** col, int64_t n, int simplify,
                       int64_t budget, int depth) {
  bool mixed = simplify == TOV_SIMPLIFY_MIXED;
  tov_scan scan;
  for (int64_t r = 0; r < n; r++)
    if (col[r] && !scan.add(tov_type_rank(col[r]), mixed))
      return tov_list_column(col, n, simplify, budget, depth);
  return tov_scan_vector((R_xlen_t)n, scan,
                         [col](R_xlen_t i) { return col[i]; });
}

void tov_df_attributes(SEXP df, SEXP names, int64_t n) {
  Rf_setAttrib(df, R_NamesSymbol, names);
  SEXP row_names = Rf_protect(Rf_allocVector(INTSXP, 2));
  INTEGER(row_names)[0] = NA_INTEGER;
  INTEGER(row_names)[1] = -(int)n;
  Rf_setAttrib(df, R_RowNamesSymbol, row_names);
  SEXP klass = Rf_protect(Rf_mkString("data.frame"));
  Rf_setAttrib(df, R_ClassSymbol, klass);
  Rf_unprotect(2);
}

}  // namespace

SEXP tov_arr_df(yyjson_val* arr, int simplify, int64_t budget, int depth) {
  // The columns of a data frame at depth 1000 would hold values at 1001.
  if (depth > TOV_MAX_DEPTH - 1)
    tov_stop(TOV_DEPTH_ERROR, "JSON nests deeper than %d levels",
             TOV_MAX_DEPTH);
  int64_t n = (int64_t)unsafe_yyjson_get_len(arr);
  tov_key_table table;
  tov_table_init(&table, arr, n);
  tov_discover(&table, arr, n);
  tov_cells_left -= n * table.ncol;

  R_xlen_t ncol = (R_xlen_t)table.ncol;
  SEXP df = Rf_protect(Rf_allocVector(VECSXP, ncol));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, ncol));
  yyjson_val** cells = tov_cells(&table, arr, n);
  for (R_xlen_t c = 0; c < ncol; c++) {
    SET_VECTOR_ELT(df, c,
                   tov_column_vector(cells + c * n, n, simplify, budget, depth));
    const tov_column* col = &table.cols[c];
    SET_STRING_ELT(names, c, tov_mkchar(col->key, col->len, "an object key"));
  }
  tov_df_attributes(df, names, n);
  Rf_unprotect(2);
  return df;
}
