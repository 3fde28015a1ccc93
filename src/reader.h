// Readers' internal interface: the per-call reader context, the scan that
// types arrays and columns, the typed fills, and the conversion functions.
#ifndef TOVREL_READER_H
#define TOVREL_READER_H

#include "elements.h"
#include "opts.h"

// Everything one reading call needs besides the document: its options, its
// string caches and its running state. It lives in the routine's frame and
// is passed down the recursion, so a nested call (an R handler that runs
// during an interrupt poll and reads JSON itself) has a context of its own
// and cannot disturb this one.
struct tov_rctx {
  const tov_opts* opts;
  int simplify;            // opts->simplify, read on every array
  uint32_t steps;          // conversion steps, for interrupt polling
  int64_t cells_left;      // of the cell budget
  int64_t cell_limit;      // the whole budget, for messages
  uint64_t key_seed;       // of the data-frame key hash
  int64_t record_base;     // records before the next data frame's first
                           // (NDJSON chunks), for its messages
  tov_strings strings;
};

// Readies `c` for `opts` and an input of about `values` values; returns the
// R object that holds the string caches, for the caller to protect while it
// uses `c`.
SEXP tov_rctx_begin(tov_rctx* c, const tov_opts* opts, size_t values);

// One conversion step: count it and poll for interrupts every 65536 steps.
inline void tov_step(tov_rctx* c) {
  if (TOV_UNLIKELY((++c->steps & TOV_INTERRUPT_MASK) == 0))
    R_CheckUserInterrupt();
}

// Counts `k` steps at once, polling as often as k single steps would.
inline void tov_steps(tov_rctx* c, uint64_t k) {
  uint64_t before = c->steps;
  c->steps = (uint32_t)(before + k);
  if (((before + k) >> 16) != (before >> 16)) R_CheckUserInterrupt();
}

// SplitMix64's output function, increment included.
constexpr uint64_t tov_mix(uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A fresh seed for the data-frame key hash.
uint64_t tov_draw_seed(void);

// The UTF-8 text of x[1] (a character vector with an element) and its length;
// refuses NA, naming the input as `what`, and text invalid in its encoding.
const char* tov_text_arg(SEXP x, const char* what, size_t* len);

// The bytes of the input of an option routine: a raw vector as it is, a
// string as UTF-8 (a string marked as bytes as its bytes).
const char* tov_input_bytes(SEXP x, const char* what, size_t* len);

// ---- conversion (read.cpp) ------------------------------------------------------

SEXP tov_to_r(tov_rctx* c, yyjson_val* val, int depth);
SEXP tov_arr_list(tov_rctx* c, yyjson_val* arr, int depth);
// Refuses a container at `depth` beyond the nesting limit.
void tov_check_depth(int depth);

// ---- arrays to vectors (simplify.cpp) -------------------------------------------

SEXP tov_arr_simplify(tov_rctx* c, yyjson_val* arr, int depth);

// The scan that types an array or a data-frame column. Feed it the type rank
// of each present element; it reports when the result must be a list.
struct tov_scan {
  int rank = 0;         // highest rank among booleans and numbers
  bool scalar = false;  // a boolean or number was seen
  bool string = false;  // a string was seen
  // False once the values can only form a list.
  inline bool add(int r, bool mixed) {
    if (r == TOV_RANK_NESTED) return false;
    if (r == TOV_RANK_STR) {
      if (scalar && !mixed) return false;
      string = true;
    } else if (r != TOV_RANK_NULL) {
      scalar = true;
      if (r > rank) rank = r;
      if (string && !mixed) return false;
    }
    return true;
  }
};

// Typed fills shared by arrays (simplify.cpp) and data-frame columns
// (read_df.cpp). `get(i)` gives value i, or nullptr for a missing cell, which
// becomes NA. The scan has already admitted every value for the type.
template <typename T, typename Rule, typename Get>
inline void tov_fill(T* out, R_xlen_t n, T na, Rule rule, Get get) {
  for (R_xlen_t i = 0; i < n; i++) {
    yyjson_val* v = get(i);
    out[i] = v ? rule(v) : na;
  }
}

template <typename Get>
SEXP tov_fill_chr(tov_rctx* c, R_xlen_t n, Get get) {
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; i++) {
    yyjson_val* v = get(i);
    if (v) SET_STRING_ELT(out, i, tov_get_chr(&c->strings, v));
    else SET_STRING_ELT(out, i, NA_STRING);
  }
  Rf_unprotect(1);
  return out;
}

// Strings mixed with booleans and numbers (simplify level 2). All numbers
// share one numeric vector, so R formats them alike: as integers unless one
// of them needs a double.
template <typename Get>
SEXP tov_mixed_text(tov_rctx* c, R_xlen_t n, Get get) {
  int rank = TOV_RANK_NULL;
  R_xlen_t count = 0;
  for (R_xlen_t i = 0; i < n; i++) {
    yyjson_val* v = get(i);
    if (!v) continue;
    uint8_t tag = tov_tag(v);
    if (tov_is_number(tag)) {
      int r = tov_type_rank(v);
      if (r > rank) rank = r;
      count++;
    } else if ((tag == TOV_TAG_TRUE || tag == TOV_TAG_FALSE) &&
               rank < TOV_RANK_BOOL) {
      rank = TOV_RANK_BOOL;
    }
  }
  bool real = rank == TOV_RANK_REAL;
  SEXP nums = Rf_protect(Rf_allocVector(real ? REALSXP : INTSXP, count));
  R_xlen_t k = 0;
  for (R_xlen_t i = 0; i < n; i++) {
    yyjson_val* v = get(i);
    if (!v || !tov_is_number(tov_tag(v))) continue;
    if (real) REAL(nums)[k++] = tov_get_real(v);
    else INTEGER(nums)[k++] = tov_get_int(v);
  }
  SEXP text = Rf_protect(Rf_coerceVector(nums, STRSXP));
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, n));
  SEXP true_text = Rf_protect(Rf_mkChar("TRUE"));
  SEXP false_text = Rf_protect(Rf_mkChar("FALSE"));
  k = 0;
  for (R_xlen_t i = 0; i < n; i++) {
    yyjson_val* v = get(i);
    SEXP s = NA_STRING;
    if (v) {
      uint8_t tag = tov_tag(v);
      if (tov_is_number(tag)) s = STRING_ELT(text, k++);
      else if (tag == TOV_TAG_TRUE) s = true_text;
      else if (tag == TOV_TAG_FALSE) s = false_text;
      else if (tag != TOV_TAG_NULL) s = tov_get_chr(&c->strings, v);
    }
    SET_STRING_ELT(out, i, s);
  }
  Rf_unprotect(5);
  return out;
}

// The vector that a completed scan calls for, n elements long.
template <typename Get>
SEXP tov_scan_vector(tov_rctx* c, R_xlen_t n, const tov_scan& scan, Get get) {
  if (scan.string)
    return scan.scalar ? tov_mixed_text(c, n, get) : tov_fill_chr(c, n, get);
  SEXP out;
  switch (scan.rank) {
    case TOV_RANK_INT:
      out = Rf_allocVector(INTSXP, n);
      tov_fill(INTEGER(out), n, NA_INTEGER, tov_get_int, get);
      return out;
    case TOV_RANK_REAL:
      // Raw numbers take transient memory, and so may run the collector.
      out = Rf_protect(Rf_allocVector(REALSXP, n));
      tov_fill(REAL(out), n, NA_REAL, tov_get_real, get);
      Rf_unprotect(1);
      return out;
    default:  // booleans, or nulls only
      out = Rf_allocVector(LGLSXP, n);
      tov_fill(LOGICAL(out), n, NA_LOGICAL, tov_get_lgl, get);
      return out;
  }
}

// ---- records to data frames (read_df.cpp) ----------------------------------------

// An array of objects as a data frame.
SEXP tov_arr_df(tov_rctx* c, yyjson_val* arr, int depth);
// The same for n records given one by one (the roots of NDJSON lines, the
// objects of a column); nullptr stands for a record without keys.
SEXP tov_records_df(tov_rctx* c, yyjson_val* const* records, int64_t n,
                    int depth);
// Sets names, compact row names for n rows and the class of a data frame.
void tov_df_attributes(SEXP df, SEXP names, int64_t n);
// A column of n cells (nullptr: missing) typed as a data-frame column is:
// a vector with NA where cells are missing or null, else a list.
SEXP tov_cells_column(tov_rctx* c, yyjson_val** cells, int64_t n, int depth);

#endif
