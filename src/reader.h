// Readers' internal interface: the per-call reader context, the scan that
// types arrays and columns, the typed fills, and the conversion functions.
#ifndef TOVREL_READER_H
#define TOVREL_READER_H

#include "col_types.h"
#include "elements.h"
#include "numbers.h"
#include "opts.h"
#include "route.h"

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
  int64_t rounded;         // integers rounded to doubles
  int64_t lost;            // integers that integer64 cannot hold, read as NA
  int64_t record_base;     // records before the next data frame's first
                           // (NDJSON chunks), for its messages
  const uint64_t* record_lines;  // the line of each of its records (NDJSON),
                                 // for its messages; nullptr: no lines
  const char* record_unit;       // what such a line is called: "line", ...
  tov_strings strings;
  tov_plan plan;           // of the data frames at the top (col_types)
  bool has_plan;           // col_types was given
  tov_type_tally types;    // values that did not fit their column's type
  SEXP shared;             // values shared within the read, or nullptr
                           // until the first (see tov_shared_empty)
  // Scratch of the data frames being made, taken and given back in turn
  // (see tov_scratch in read_df.cpp): a raw vector among the shared values.
  char* scratch;
  size_t scratch_used, scratch_cap;  // cap: the size to make it, until
                                     // it is made
};

// An empty vector of `type` (logical, integer, double, character or list) that
// every empty value of that type in the values made with `c` shares, so
// that a document of many empty arrays makes one. It is marked not
// mutable: R copies it before any change. Each read makes its own, so an
// attribute set by reference on one read's value is not met in the next.
SEXP tov_shared_empty(tov_rctx* c, SEXPTYPE type);
// The names of an object of n keys, each call of next() the CHARSXP of its
// next key: those
// of the object read before it when they are the same keys in the same
// order (records alike share one names vector, marked not mutable), else
// a vector of their own.
template <class Next>
SEXP tov_shared_names(tov_rctx* c, R_xlen_t n, Next next);

// Readies `c` for `opts` and an input of about `values` values; returns the
// R object that holds the string caches, for the caller to protect while it
// uses `c`.
SEXP tov_rctx_begin(tov_rctx* c, const tov_opts* opts, size_t values);
// Ends a call that used `c`: warns of integers it rounded or lost.
void tov_rctx_end(tov_rctx* c);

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

// The one hash of keys, for the data frames' key tables (read_df.cpp) and
// the record scanner's columns (ndjson_fast.cpp): FNV-1a with the seed
// folded in at both ends, finished by SplitMix64 (keys may be chosen to
// collide, so every read draws its seed).
inline uint64_t tov_key_hash(uint64_t seed, const char* key, size_t len) {
  uint64_t x = 0xcbf29ce484222325ull ^ seed;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(key);
  for (size_t i = 0; i < len; i++) x = (x ^ b[i]) * 0x100000001b3ull;
  return tov_mix(x ^ seed);
}

// A fresh seed for the key hash.
uint64_t tov_draw_seed(void);

// What a text is read as, for its yyjson read flags.
enum tov_read_kind {
  TOV_READ_DOC,    // a document, converted to R
  TOV_READ_LINE,   // an NDJSON line
  TOV_READ_FORMAT  // a document to write out again as it was written
};
// The yyjson read flags for reading with `opts` (nullptr: the defaults),
// its relaxations included: the one place that chooses them.
yyjson_read_flag tov_read_flags(const tov_opts* opts, tov_read_kind kind);

// Raises "tovrel_memory_error" when yyjson failed to read `len` bytes for
// want of memory; any other failure is the input's, for the caller to report.
void tov_check_read_memory(const yyjson_read_err* err, size_t len);

// The UTF-8 text of x[1] (a character vector with an element) and its length;
// refuses NA, naming the input as `what`, and text invalid in its encoding.
const char* tov_text_arg(SEXP x, const char* what, size_t* len);

// The text of a CHARSXP (not NA) as UTF-8 and its length: its own bytes, or
// a translation in transient memory; nullptr when it is not valid text in
// the encoding it declares. Text marked as bytes is taken as its bytes.
const char* tov_chars_utf8(SEXP s, size_t* len);

// The bytes of the input of an option routine: a raw vector as it is, a
// string as UTF-8 (a string marked as bytes as its bytes; with `opts`
// allowing invalid UTF-8, a string invalid in its encoding as its bytes).
const char* tov_input_bytes(SEXP x, const char* what, size_t* len,
                            const tov_opts* opts = nullptr);

// ---- elements of a vector as records (read_ndjson.cpp) -----------------------

// The UTF-8 text of element i of x, or nullptr for NA. An element that
// cannot be read raises its error, or with `bad` given sets *bad and gives
// nullptr.
typedef const char* (*tov_element_fn)(SEXP x, R_xlen_t i, size_t* len, bool* bad);
// The n elements of x, each a JSON document, as the rows of one data frame,
// as NDJSON lines of the same text make it with `data_frame`; an NA element
// gives a row of NA. Errors name the element.
SEXP tov_elements_df(SEXP x, R_xlen_t n, const tov_opts* opts,
                     tov_element_fn element);

// ---- conversion (read.cpp) ------------------------------------------------------

struct tov_ptrs;
// Reads a document and converts it, or the values `ptrs` selects from it
// (nullptr: the whole document), with the options in `opts`.
SEXP tov_parse_doc(const char* bytes, size_t len, const tov_opts* opts,
                   const tov_ptrs* ptrs);
// The same with a context that the documents of one call share: the first
// document begins `c`, sized for `docs` documents like it, and stores the R
// object of its string caches in *caches (start with nullptr), which the
// caller protects while it reads more documents with `c`. Keys and strings
// that recur across the documents are then made once. The caller ends `c`
// (tov_rctx_end) once, after the last document.
SEXP tov_read_doc(tov_rctx* c, SEXP* caches, const char* bytes, size_t len,
                  const tov_opts* opts, const tov_ptrs* ptrs, size_t docs);
// The same for a document `doc` of `len` bytes parsed already (by another
// thread); the caller keeps and frees it.
SEXP tov_read_parsed(tov_rctx* c, SEXP* caches, yyjson_doc* doc, size_t len,
                     const tov_opts* opts, const tov_ptrs* ptrs, size_t docs);

// The part of tov_read_doc that readies `c` for a document of `len` bytes
// and about `values` values: begins it with the first document, and gives
// each document its cell budget. Returns *caches, for the caller to protect.
SEXP tov_doc_ctx(tov_rctx* c, SEXP* caches, const tov_opts* opts, size_t len,
                 size_t values);

// ---- arrays of flat records (records_array.cpp) ---------------------------------

// Whether a document may be an array of records that the record scanner of
// NDJSON can read: a large enough one, read with options it reproduces.
bool tov_records_may(const char* bytes, size_t len, const tov_opts* opts);
// The data frame of such a document as tov_read_doc makes it, or nullptr
// (nothing made) when the document is anything the scanner does not
// reproduce exactly, for the general path to read.
SEXP tov_records_array(tov_rctx* c, SEXP* caches, const char* bytes, size_t len,
                       const tov_opts* opts, size_t docs);

SEXP tov_to_r(tov_rctx* c, yyjson_val* val, int depth);
SEXP tov_arr_list(tov_rctx* c, yyjson_val* arr, int depth);
// Gives the empty arrays (logical(0), or list() with `empty_list`) among
// the values of a list (a list column, or an array read as a list) the
// type of the others, as jsonlite does: a data frame of no rows and no
// columns among data frames, an empty vector of the first one's type among
// plain vectors. With `empty_list` a NULL (null, a missing cell) among them
// leaves them as they are, as in jsonlite; else NULLs do not count. Among
// anything else, or alone, they stay as they are.
void tov_type_empties(tov_rctx* c, SEXP list);
// Refuses a container at `depth` beyond the nesting limit.
void tov_check_depth(int depth);

// The values a query of n pointers selects (n > 0): the value at the one
// pointer (NULL where it matches nothing), or a list of the values at each
// pointer named by names(). `at(i)` gives the value at pointer i or
// nullptr.
template <typename At, typename Names>
SEXP tov_query_value(tov_rctx* c, R_xlen_t n, At at, Names names) {
  if (n == 1) {
    yyjson_val* v = at(0);
    return v ? tov_to_r(c, v, 1) : R_NilValue;
  }
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  for (R_xlen_t i = 0; i < n; i++) {
    yyjson_val* v = at(i);
    if (v) SET_VECTOR_ELT(out, i, tov_to_r(c, v, 1));
  }
  Rf_setAttrib(out, R_NamesSymbol, names());
  Rf_unprotect(1);
  return out;
}

// ---- arrays to vectors (simplify.cpp) -------------------------------------------

SEXP tov_arr_simplify(tov_rctx* c, yyjson_val* arr, int depth);
// An array of arrays of equal shape whose scalars share one vector type as
// a matrix (or an array of more dimensions); nullptr for any other array.
SEXP tov_arr_matrix(tov_rctx* c, yyjson_val* arr, int depth);

// The scan that types an array or a data-frame column. Feed it the type rank
// of each present element; it reports when the result must be a list.
struct tov_scan {
  int rank = 0;         // highest rank among booleans and numbers
  bool scalar = false;  // a boolean or number was seen
  bool string = false;  // a string was seen
  // Among the numbers of rank 3 (add_value only):
  bool wide = false;    // an integer beyond R's integers
  bool real = false;    // a number with a fraction or an exponent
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
  // The same for a value, noting what kind of numbers of rank 3 it holds.
  inline bool add_value(yyjson_val* val, bool mixed) {
    int r = tov_type_rank(val);
    if (r == TOV_RANK_REAL) {
      uint8_t tag = tov_tag(val);
      if (tag == TOV_TAG_REAL) real = true;
      else if (tag != TOV_TAG_RAW || tov_raw_is_int(val)) wide = true;
      else real = true;
    }
    return add(r, mixed);
  }
};

// Typed fills shared by arrays (simplify.cpp), data-frame columns
// (read_df.cpp) and matrices (matrix.cpp). The values come from a visitor:
// `each(f)` calls f(i, v) once for every position i of the vector, in any
// order, v being the value or nullptr for a missing cell, which becomes NA.
// The scan has already admitted every value for the type.

// Calls f(from, to) for the blocks [from, to) of 0 to n - 1 in order and
// polls for interrupts between blocks, so that filling a long vector can be
// stopped; the loop within a block stays as tight as a plain one. What the
// blocks fill must be protected: an R handler may run at a poll.
constexpr R_xlen_t TOV_POLL_BLOCK = (R_xlen_t)TOV_INTERRUPT_MASK + 1;

template <typename F>
inline void tov_blocks(R_xlen_t n, F f) {
  for (R_xlen_t from = 0; from < n; from += TOV_POLL_BLOCK) {
    if (from > 0) R_CheckUserInterrupt();
    f(from, n - from > TOV_POLL_BLOCK ? from + TOV_POLL_BLOCK : n);
  }
}

// The visitor of positions 0 to n - 1 in order, value i being get(i).
template <typename Get>
inline auto tov_each_of(R_xlen_t n, Get get) {
  return [n, get](auto f) {
    tov_blocks(n, [&f, &get](R_xlen_t from, R_xlen_t to) {
      for (R_xlen_t i = from; i < to; i++) f(i, get(i));
    });
  };
}

// The element rules as function objects: a fill inlines them, where a
// function pointer would cost a call per element.
constexpr auto tov_lgl_rule = [](yyjson_val* v) { return tov_get_lgl(v); };
constexpr auto tov_int_rule = [](yyjson_val* v) { return tov_get_int(v); };
constexpr auto tov_real_rule = [](yyjson_val* v) { return tov_get_real(v); };

template <typename T, typename Rule, typename Each>
inline void tov_fill_each(T* out, T na, Rule rule, Each each) {
  each([out, na, rule](R_xlen_t i, yyjson_val* v) {
    out[i] = v ? rule(v) : na;
  });
}

template <typename T, typename Rule, typename Get>
inline void tov_fill(T* out, R_xlen_t n, T na, Rule rule, Get get) {
  tov_fill_each(out, na, rule, tov_each_of(n, get));
}

template <typename Each>
SEXP tov_chr_each(tov_rctx* c, R_xlen_t n, Each each) {
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, n));
  each([c, out](R_xlen_t i, yyjson_val* v) {
    SET_STRING_ELT(out, i, v ? tov_get_chr(&c->strings, v) : NA_STRING);
  });
  Rf_unprotect(1);
  return out;
}

template <typename Get>
SEXP tov_fill_chr(tov_rctx* c, R_xlen_t n, Get get) {
  return tov_chr_each(c, n, tov_each_of(n, get));
}

// Strings mixed with booleans and numbers (simplify level 2), and numbers
// that must stay exact (bigint = "string"): numbers as their shortest exact
// text, booleans as "TRUE" and "FALSE".
template <typename Each>
SEXP tov_mixed_text(tov_rctx* c, R_xlen_t n, Each each) {
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, n));
  SEXP true_text = Rf_protect(Rf_mkChar("TRUE"));
  SEXP false_text = Rf_protect(Rf_mkChar("FALSE"));
  each([&](R_xlen_t i, yyjson_val* v) {
    SEXP s = NA_STRING;
    if (v) {
      uint8_t tag = tov_tag(v);
      if (tov_is_number(tag)) s = tov_num_text(v);
      else if (tag == TOV_TAG_TRUE) s = true_text;
      else if (tag == TOV_TAG_FALSE) s = false_text;
      else if (tag != TOV_TAG_NULL) s = tov_get_chr(&c->strings, v);
    }
    SET_STRING_ELT(out, i, s);
  });
  Rf_unprotect(3);
  return out;
}

// Integers, booleans and nulls as bit64's integer64: a double vector that
// holds the 64 bits of each integer.
template <typename Each>
SEXP tov_int64_vector(tov_rctx* c, R_xlen_t n, Each each) {
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
  double* p = REAL(out);
  each([c, p](R_xlen_t i, yyjson_val* v) {
    bool lost = false;
    int64_t bits = v ? tov_get_int64(v, &lost) : TOV_INT64_NA;
    c->lost += lost;
    memcpy(p + i, &bits, sizeof bits);
  });
  Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("integer64"));
  Rf_unprotect(1);
  return out;
}

// Numbers of rank 3 among which are integers beyond R's integers, as
// `bigint` asks: exact text once one of them lies beyond 2^53, integer64
// unless a real is among them, or doubles (counting the integers rounded).
template <typename Each>
SEXP tov_wide_vector(tov_rctx* c, R_xlen_t n, const tov_scan& scan,
                     Each each) {
  int mode = c->opts->bigint;
  if (mode == TOV_BIGINT_STRING) {
    bool big = false;
    each([&big](R_xlen_t, yyjson_val* v) { big = big || (v && tov_is_big(v)); });
    if (big) return tov_mixed_text(c, n, each);
  } else if (mode == TOV_BIGINT_INTEGER64 && !scan.real) {
    return tov_int64_vector(c, n, each);
  }
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
  double* p = REAL(out);
  each([c, p](R_xlen_t i, yyjson_val* v) {
    p[i] = v ? tov_get_real(v) : NA_REAL;
    if (v && tov_is_rounded(v)) c->rounded++;
  });
  Rf_unprotect(1);
  return out;
}

// The vector that a completed scan calls for, n elements long.
template <typename Each>
SEXP tov_scan_each(tov_rctx* c, R_xlen_t n, const tov_scan& scan, Each each) {
  if (scan.string)
    return scan.scalar ? tov_mixed_text(c, n, each) : tov_chr_each(c, n, each);
  SEXP out;
  switch (scan.rank) {
    case TOV_RANK_INT:
      out = Rf_protect(Rf_allocVector(INTSXP, n));
      tov_fill_each(INTEGER(out), NA_INTEGER, tov_int_rule, each);
      Rf_unprotect(1);
      return out;
    case TOV_RANK_REAL:
      if (scan.wide) return tov_wide_vector(c, n, scan, each);
      // Raw numbers take transient memory, and so may run the collector.
      out = Rf_protect(Rf_allocVector(REALSXP, n));
      tov_fill_each(REAL(out), NA_REAL, tov_real_rule, each);
      Rf_unprotect(1);
      return out;
    default:  // booleans, or nulls only
      out = Rf_protect(Rf_allocVector(LGLSXP, n));
      tov_fill_each(LOGICAL(out), NA_LOGICAL, tov_lgl_rule, each);
      Rf_unprotect(1);
      return out;
  }
}

template <typename Get>
SEXP tov_scan_vector(tov_rctx* c, R_xlen_t n, const tov_scan& scan, Get get) {
  return tov_scan_each(c, n, scan, tov_each_of(n, get));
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
// The data frame of records `df`, or (when its column "_row" holds a string
// for every row, no two alike, as the writers write character row names)
// a new one with those as its row names and without the column.
SEXP tov_row_names_df(SEXP df);
// A data frame of no rows and no columns, as data.frame() makes it.
SEXP tov_empty_df(void);
// A column of n cells (nullptr: missing) typed as a data-frame column is:
// a vector with NA where cells are missing or null, a data frame where they
// are objects and `nested` asks for one, else a list. The cells may change.
SEXP tov_cells_column(tov_rctx* c, yyjson_val** cells, int64_t n, int depth);
// A data frame of n rows with its data-frame columns flattened into
// parent.child columns (as `nested = "flatten"` makes them).
SEXP tov_flatten_frames(SEXP df, int64_t n);

// ---- columns of fixed types (col_types.cpp, read_df.cpp) ---------------------------

// Column i of the plan from m cells (nullptr: missing) that lie at rows at[j]
// (or row j when `at` is nullptr) of n rows, by the rules of its type;
// values that do not fit are NA, noted in `bad`.
SEXP tov_typed_column(tov_rctx* c, const tov_plan* plan, R_xlen_t i, yyjson_val** cells,
                      int64_t m, const int64_t* at, int64_t n, int depth, tov_bad* bad);
// k objects at rows at[j] of n rows as a data frame under `plan`.
SEXP tov_plan_frame(tov_rctx* c, yyjson_val** objs, int64_t k, const int64_t* at,
                    int64_t n, int depth, const tov_plan* plan, tov_bad* bad);
// Notes the values of a data frame at the top that did not fit (`bad`) in
// the call's tally, the first place named by `unit` and its number.
void tov_types_note(tov_rctx* c, const tov_bad* bad, const char* unit, double at);

// ---- values shared within a read ---------------------------------------------

// The places of c->shared: the empty vectors by type (logical, integer,
// double, character, list), the names of the last object read, and the
// data frames' scratch.
enum { TOV_SHARED_NAMES = 5, TOV_SHARED_SCRATCH = 6, TOV_SHARED_SLOTS = 7 };

// c->shared, made on first use and held by the caches' pools.
SEXP tov_shared_values(tov_rctx* c);

template <class Next>
SEXP tov_shared_names(tov_rctx* c, R_xlen_t n, Next next) {
  if (n == 0) return tov_shared_empty(c, STRSXP);
  SEXP shared = tov_shared_values(c);
  SEXP last = VECTOR_ELT(shared, TOV_SHARED_NAMES);
  R_xlen_t same = 0;
  SEXP key;
  if (last != R_NilValue && XLENGTH(last) == n) {
    while ((key = next()) == STRING_ELT(last, same))
      if (++same == n) return last;
  } else {
    key = next();
  }
  // `key` is key `same`, the first that differs.
  Rf_protect(key);
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < same; i++) SET_STRING_ELT(names, i, STRING_ELT(last, i));
  SET_STRING_ELT(names, same, key);
  for (R_xlen_t i = same + 1; i < n; i++) SET_STRING_ELT(names, i, next());
  MARK_NOT_MUTABLE(names);
  SET_VECTOR_ELT(shared, TOV_SHARED_NAMES, names);
  Rf_unprotect(2);
  return names;
}

#endif
