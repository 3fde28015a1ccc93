// Internal interface of tovrel's native code: shared types, module-wide
// state and the helpers that more than one source file uses.
//
// Everything here runs inside a .Call on R's main thread. R raises errors
// with a longjmp that skips native frames, so no object with a non-trivial
// destructor may be alive in a frame that an R error can cross: native
// memory is held by owners (external pointers with finalizers) and scratch
// comes from R_alloc.
#ifndef TOVREL_H
#define TOVREL_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <yyjson.h>

#if defined(__GNUC__) || defined(__clang__)
#define TOV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define TOV_LIKELY(x) __builtin_expect(!!(x), 1)
#define TOV_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define TOV_PRINTF(fmt, args)
#define TOV_LIKELY(x) (x)
#define TOV_UNLIKELY(x) (x)
#endif

// ---- limits ---------------------------------------------------------------

constexpr int TOV_MAX_DEPTH = 1000;              // reader and writer alike
constexpr double TOV_MAX_DF_CELLS = 5e7;         // reported default budget
constexpr double TOV_MAX_XLEN = 4503599627370496.0;  // 2^52
constexpr uint64_t TOV_MAX_STRLEN = 2147483647u;     // longest R string
constexpr uint32_t TOV_INTERRUPT_MASK = 0xFFFFu;     // poll every 65536 steps

// ---- .Call routines -----------------------------------------------------

extern "C" {
SEXP tovrel_parse_str(SEXP x, SEXP simplify, SEXP budget);
SEXP tovrel_parse_raw(SEXP x, SEXP simplify, SEXP budget);
SEXP tovrel_validate_str(SEXP x);
SEXP tovrel_validate_raw(SEXP x);
SEXP tovrel_write(SEXP x, SEXP pretty, SEXP auto_unbox, SEXP raw);
SEXP tovrel_parse_ndjson_str(SEXP x, SEXP simplify, SEXP budget);
SEXP tovrel_parse_ndjson_raw(SEXP x, SEXP simplify, SEXP budget);
SEXP tovrel_write_lines(SEXP x, SEXP auto_unbox, SEXP raw);
SEXP tovrel_build_info(void);
SEXP tovrel_format(SEXP x, SEXP pretty, SEXP indent);
}

// ---- frame: conditions and owners (frame.cpp) ---------------------------

// The specific condition classes; each is followed by "tovrel_error",
// "error" and "condition".
#define TOV_PARSE_ERROR "tovrel_parse_error"
#define TOV_DEPTH_ERROR "tovrel_depth_error"
#define TOV_LIMIT_ERROR "tovrel_limit_error"
#define TOV_UNSUPPORTED "tovrel_unsupported_type"
#define TOV_WRITE_ERROR "tovrel_write_error"

// Raises a classed R condition with a printf-style message (at most 511
// bytes, never ending inside a UTF-8 character). While tov_err_line is not 0
// the message starts with "<tov_err_what> <tov_err_line>: ", once.
[[noreturn]] void tov_stop(const char* cls, const char* fmt, ...)
    TOV_PRINTF(2, 3);

// Refuses an `x` that a routine cannot read: the text routines need a
// character vector with an element, the byte routines a raw vector.
void tov_check_x(SEXP x, SEXPTYPE type);

// Error context: the word ("line" or "record") and the 1-based number of the
// NDJSON line or record being processed; 0 means no context.
extern const char* tov_err_what;
extern uint32_t tov_err_line;

// Values that every reader result may share, made once at load: R copies
// them before any change, as it does any value that is referenced twice.
extern SEXP tov_empty_lgl;  // logical(0), what an empty array becomes
extern SEXP tov_df_class;   // "data.frame"

// Owners: external pointers that free the native object they hold when
// released or collected. Create and protect the owner before the object
// exists, hold the object at once, release explicitly on success.
enum tov_owner_kind { TOV_OWN_DOC = 0, TOV_OWN_MUT_DOC = 1, TOV_OWN_BUF = 2 };
SEXP tov_owner_doc(void);
SEXP tov_owner_mut_doc(void);
SEXP tov_owner_buf(void);
void tov_owner_hold(SEXP owner, void* ptr);
void tov_extptr_release(SEXP x);

// ---- text: encodings and message-safe strings (text.cpp) ----------------

// Length (1-4) of the well-formed UTF-8 sequence at s, or 0.
int tov_utf8_seq_len(const char* s);
// The string as NUL-terminated UTF-8 (its own bytes or R_alloc memory), or
// nullptr when it is not valid in the encoding it declares.
const char* tov_utf8(SEXP s);
// The string as well-formed UTF-8 for an error message; never null.
const char* tov_msg_str(SEXP s);
// A cut position <= min(len, limit) that does not split a UTF-8 character.
size_t tov_utf8_cut(const char* s, size_t len, size_t limit);

// ---- read: documents and values (read.cpp) ------------------------------

// Per-call reader state, set at the start of each document (once per call
// for NDJSON).
extern uint32_t tov_interrupt_count;
extern int64_t tov_cells_left;
extern int64_t tov_cell_limit;
extern uint64_t tov_key_seed;
extern uint64_t tov_seed_count;

// One conversion step: count it and poll for interrupts every 65536 steps.
inline void tov_step(void) {
  if (TOV_UNLIKELY((++tov_interrupt_count & TOV_INTERRUPT_MASK) == 0))
    R_CheckUserInterrupt();
}

// SplitMix64's output function, increment included.
constexpr uint64_t tov_mix(uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void tov_reseed(void);
// The UTF-8 text of x[1] (a character vector with an element) and its length;
// refuses NA, naming the input as `what`, and text invalid in its encoding.
const char* tov_text_arg(SEXP x, const char* what, size_t* len);
// The cell budget argument: truncated toward zero, at most 2^52.
int64_t tov_budget_arg(SEXP budget);
// Simplify level: 0 lists only, 2 lenient (mixed text), anything else strict.
constexpr int TOV_SIMPLIFY_NONE = 0;
constexpr int TOV_SIMPLIFY_MIXED = 2;

SEXP tov_to_r(yyjson_val* val, int simplify, int64_t budget, int depth);
SEXP tov_arr_list(yyjson_val* arr, int simplify, int64_t budget, int depth);

// Type and subtype of a value (yyjson's low tag byte), for switching on the
// kind of a value in one step.
constexpr uint8_t TOV_TAG_RAW = YYJSON_TYPE_RAW;
constexpr uint8_t TOV_TAG_NULL = YYJSON_TYPE_NULL;
constexpr uint8_t TOV_TAG_FALSE = YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_FALSE;
constexpr uint8_t TOV_TAG_TRUE = YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_TRUE;
constexpr uint8_t TOV_TAG_UINT = YYJSON_TYPE_NUM | YYJSON_SUBTYPE_UINT;
constexpr uint8_t TOV_TAG_SINT = YYJSON_TYPE_NUM | YYJSON_SUBTYPE_SINT;
constexpr uint8_t TOV_TAG_REAL = YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL;
constexpr uint8_t TOV_TAG_STR = YYJSON_TYPE_STR | YYJSON_SUBTYPE_NONE;
constexpr uint8_t TOV_TAG_STR_NOESC = YYJSON_TYPE_STR | YYJSON_SUBTYPE_NOESC;
constexpr uint8_t TOV_TAG_ARR = YYJSON_TYPE_ARR | YYJSON_SUBTYPE_NONE;
constexpr uint8_t TOV_TAG_OBJ = YYJSON_TYPE_OBJ | YYJSON_SUBTYPE_NONE;

inline uint8_t tov_tag(yyjson_val* val) {
  return (uint8_t)(val->tag & YYJSON_TAG_MASK);
}

// Type rank: null 0, bool 1, number that fits an R integer 2, other number
// 3, string 4, array/object/absent 5.
enum tov_rank {
  TOV_RANK_NULL = 0,
  TOV_RANK_BOOL = 1,
  TOV_RANK_INT = 2,
  TOV_RANK_REAL = 3,
  TOV_RANK_STR = 4,
  TOV_RANK_NESTED = 5
};

// -2147483648 is R's NA_integer_, so an R integer holds one value less than
// an int32.
inline int tov_type_rank(yyjson_val* val) {
  if (!val) return TOV_RANK_NESTED;
  switch (tov_tag(val)) {
    case TOV_TAG_NULL:
      return TOV_RANK_NULL;
    case TOV_TAG_FALSE:
    case TOV_TAG_TRUE:
      return TOV_RANK_BOOL;
    case TOV_TAG_UINT:
      return val->uni.u64 <= 2147483647u ? TOV_RANK_INT : TOV_RANK_REAL;
    case TOV_TAG_SINT:
      return val->uni.i64 >= -2147483647 && val->uni.i64 <= 2147483647
                 ? TOV_RANK_INT
                 : TOV_RANK_REAL;
    case TOV_TAG_REAL:
    case TOV_TAG_RAW:
      return TOV_RANK_REAL;
    case TOV_TAG_STR:
    case TOV_TAG_STR_NOESC:
      return TOV_RANK_STR;
    default:
      return TOV_RANK_NESTED;
  }
}

inline bool tov_is_number(uint8_t tag) {
  return tag == TOV_TAG_UINT || tag == TOV_TAG_SINT || tag == TOV_TAG_REAL ||
         tag == TOV_TAG_RAW;
}

// Element rules: one value to one element of an R vector. Each takes only
// the kinds that the scan admits for its vector type.
inline int tov_get_lgl(yyjson_val* val) {
  switch (tov_tag(val)) {
    case TOV_TAG_FALSE: return 0;
    case TOV_TAG_TRUE: return 1;
    default: return NA_LOGICAL;
  }
}

inline int tov_get_int(yyjson_val* val) {
  switch (tov_tag(val)) {
    case TOV_TAG_NULL: return NA_INTEGER;
    case TOV_TAG_FALSE: return 0;
    case TOV_TAG_TRUE: return 1;
    default: return (int)val->uni.i64;  // rank 2: fits
  }
}

// A number that yyjson kept as text because it does not fit 64 bits or a
// double: the nearest double, or +-Inf.
double tov_raw_real(yyjson_val* val);

inline double tov_get_real(yyjson_val* val) {
  switch (tov_tag(val)) {
    case TOV_TAG_NULL: return NA_REAL;
    case TOV_TAG_FALSE: return 0.0;
    case TOV_TAG_TRUE: return 1.0;
    case TOV_TAG_UINT: return (double)val->uni.u64;
    case TOV_TAG_SINT: return (double)val->uni.i64;
    case TOV_TAG_RAW: return tov_raw_real(val);
    default: return val->uni.f64;
  }
}

// Whether the first and the last sizeof(W) bytes of two strings of `len`
// bytes (len >= sizeof(W); the two words overlap in shorter ones) are equal.
template <typename W>
inline bool tov_ends_equal(const char* a, const char* b, size_t len) {
  W a0, b0, a1, b1;
  memcpy(&a0, a, sizeof(W));
  memcpy(&b0, b, sizeof(W));
  memcpy(&a1, a + len - sizeof(W), sizeof(W));
  memcpy(&b1, b + len - sizeof(W), sizeof(W));
  return a0 == b0 && a1 == b1;
}

// Whether two byte strings of `len` bytes are equal. Short strings, most
// keys and values, are compared in a few word loads instead of a call.
inline bool tov_same_bytes(const char* a, const char* b, size_t len) {
  if (len >= 8)
    return tov_ends_equal<uint64_t>(a, b, len) &&
           (len <= 16 || memcmp(a + 8, b + 8, len - 16) == 0);
  if (len >= 4) return tov_ends_equal<uint32_t>(a, b, len);
  for (size_t i = 0; i < len; i++)
    if (a[i] != b[i]) return false;
  return true;
}

// A CHARSXP in UTF-8 from JSON text; `what` ("a string", "an object key")
// names it in the errors for text that R cannot hold.
SEXP tov_mkchar(const char* bytes, uint64_t len, const char* what);
// tov_mkchar for an object key ("an object key" in its errors), through a
// cache of the keys made since the last tov_keys_forget(). The caller must
// store the key in the value under construction at once. Call
// tov_keys_forget() before converting a document (an NDJSON input).
SEXP tov_mkkey(const char* bytes, uint64_t len);
void tov_keys_forget(void);

// tov_mkchar for a string value ("a string" in its errors), through a cache
// of the values made since tov_strs_begin(). tov_strs_begin() gives the
// cache's pool, which the caller protects until it calls tov_strs_end();
// `values` is about how many values the input holds (a small input gets no
// cache). Call both around every conversion of a document (an NDJSON input).
SEXP tov_mkstr(const char* bytes, uint64_t len);
SEXP tov_strs_begin(size_t values);
void tov_strs_end(void);

inline SEXP tov_get_chr(yyjson_val* val) {
  if (tov_tag(val) == TOV_TAG_NULL) return NA_STRING;
  return tov_mkstr(val->uni.str, unsafe_yyjson_get_len(val));
}

// ---- simplify: arrays to vectors (simplify.cpp) --------------------------

SEXP tov_arr_simplify(yyjson_val* arr, int simplify, int64_t budget,
                      int depth);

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
SEXP tov_fill_chr(R_xlen_t n, Get get) {
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; i++) {
    yyjson_val* v = get(i);
    if (v) SET_STRING_ELT(out, i, tov_get_chr(v));
    else SET_STRING_ELT(out, i, NA_STRING);
  }
  Rf_unprotect(1);
  return out;
}

// Strings mixed with booleans and numbers (simplify level 2). All numbers
// share one numeric vector, so R formats them alike: as integers unless one
// of them needs a double.
template <typename Get>
SEXP tov_mixed_text(R_xlen_t n, Get get) {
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
      else if (tag != TOV_TAG_NULL) s = tov_get_chr(v);
    }
    SET_STRING_ELT(out, i, s);
  }
  Rf_unprotect(5);
  return out;
}

// The vector that a completed scan calls for, n elements long.
template <typename Get>
SEXP tov_scan_vector(R_xlen_t n, const tov_scan& scan, Get get) {
  if (scan.string)
    return scan.scalar ? tov_mixed_text(n, get) : tov_fill_chr(n, get);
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

// ---- read_df: records to data frames (read_df.cpp) ------------------------

SEXP tov_arr_df(yyjson_val* arr, int simplify, int64_t budget, int depth);
uint64_t tov_key_hash(const char* key, size_t len);

// ---- write: values to JSON (write.cpp) ------------------------------------

enum tov_kind {
  TOV_KIND_LGL = 0,
  TOV_KIND_INT = 1,
  TOV_KIND_REAL = 2,
  TOV_KIND_STR = 3,
  TOV_KIND_FACTOR = 4,
  TOV_KIND_DATE = 5,
  TOV_KIND_POSIXCT = 6,
  TOV_KIND_INT64 = 7,
  TOV_KIND_LIST = 8,
  TOV_KIND_UNSUPPORTED = 9
};

struct tov_wctx {
  yyjson_mut_doc* doc;
  int auto_unbox;
  uint32_t interrupts;
};

inline void tov_wstep(tov_wctx* c) {
  if (TOV_UNLIKELY((++c->interrupts & TOV_INTERRUPT_MASK) == 0))
    R_CheckUserInterrupt();
}

// Raises "out of memory building JSON"; tov_need passes p through or calls
// it when yyjson could not allocate.
[[noreturn]] void tov_oom(void);
template <typename T>
inline T* tov_need(T* p) {
  if (TOV_UNLIKELY(!p)) tov_oom();
  return p;
}

yyjson_mut_val* tov_write_value(SEXP v, tov_wctx* c, int depth);
yyjson_mut_val* tov_write_elt(SEXP v, int kind, SEXP levels, R_xlen_t i,
                              tov_wctx* c, int depth);
// Kind of a vector; *levels gets a factor's levels (R_NilValue otherwise).
int tov_kind_of(SEXP v, SEXP* levels);
bool tov_names_usable(SEXP names, R_xlen_t n);
// The string s (not NA) as UTF-8, or an error for a string marked as bytes
// or not valid in its declared encoding. The text may be transient memory.
const char* tov_write_utf8(SEXP s);
yyjson_mut_val* tov_str_value(tov_wctx* c, SEXP s);
yyjson_mut_val* tov_str_bytes(yyjson_mut_doc* doc, const char* bytes,
                              size_t len);
void tov_key_attach(yyjson_mut_val* obj, SEXP names, R_xlen_t i,
                    yyjson_mut_val* val, tov_wctx* c);
// Element i of an integer or double vector as a double (NA kept).
inline double tov_num_elt(SEXP v, R_xlen_t i) {
  if (TYPEOF(v) == INTSXP) {
    int x = INTEGER(v)[i];
    return x == NA_INTEGER ? NA_REAL : (double)x;
  }
  return REAL(v)[i];
}

// A classified vector ready for element access. The storage pointer is taken
// once, so element loops make no R API call for logical and numeric kinds.
struct tov_wvec {
  SEXP v;
  SEXP levels;       // a factor's levels, R_NilValue otherwise
  const void* data;  // storage of the logical and numeric kinds, else null
  R_xlen_t nlevels;  // length of levels
  int kind;
  bool int_storage;  // a Date or POSIXct stored as integer
};
void tov_wvec_init(tov_wvec* w, SEXP v, int kind, SEXP levels);
// The element writer on a prepared vector.
yyjson_mut_val* tov_wvec_elt(const tov_wvec* w, R_xlen_t i, tov_wctx* c,
                             int depth);

// ---- write_time: Date and POSIXct (write_time.cpp) ------------------------

// Storage check of a Date or POSIXct vector: kind, TOV_KIND_LGL for an
// all-NA logical vector, or an error.
int tov_time_kind(SEXP v, int kind, const char* cls);
yyjson_mut_val* tov_write_date(SEXP v, R_xlen_t i, tov_wctx* c);
yyjson_mut_val* tov_write_posixct(SEXP v, R_xlen_t i, tov_wctx* c);
// The same from the element read as a double (days or seconds).
yyjson_mut_val* tov_date_value(yyjson_mut_doc* doc, double days);
yyjson_mut_val* tov_posixct_value(yyjson_mut_doc* doc, double secs);
void tov_civil_from_days(int64_t z, int* year, int* month, int* day);

// ---- write_df: data frames as records (write_df.cpp) ----------------------

struct tov_df_plan {
  int64_t ncol;
  int64_t nrow;
  SEXP names;
  int* kinds;   // R_alloc'd, one per column
  SEXP levels;  // list, one element per column
  // Per column, R_alloc'd: the prepared column, and the key's bytes when
  // the name needs no conversion (looked at on first use, then shared by
  // every row; the names outlive every document), with whether they need
  // escaping.
  tov_wvec* cols;
  const char** keys;
  size_t* key_lens;
  bool* key_noesc;
};

// Validates a data frame and fills its column plan; names and levels are
// stored in the protected two-element list `scratch`.
void tov_df_check(SEXP df, tov_df_plan* plan, SEXP scratch);
yyjson_mut_val* tov_df_row(SEXP df, const tov_df_plan* plan, R_xlen_t row,
                           tov_wctx* c, int depth);
yyjson_mut_val* tov_write_df(SEXP df, tov_wctx* c, int depth);

#endif
