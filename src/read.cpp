// Reading one JSON document: the .Call routines, the document reader under
// an owner, and the recursive conversion of JSON values into R values.
#include "tovrel.h"

#include <cmath>
#include <cstring>
#include <ctime>

uint32_t tov_interrupt_count = 0;
int64_t tov_cells_left = 0;
int64_t tov_cell_limit = 0;
uint64_t tov_key_seed = 0;
uint64_t tov_seed_count = 0;

// A byte order mark is skipped; numbers beyond 64-bit integers or doubles
// stay text, to be read by tov_raw_real instead of refused or rounded.
static const yyjson_read_flag TOV_READ_FLAGS =
    YYJSON_READ_ALLOW_BOM | YYJSON_READ_BIGNUM_AS_RAW;

// ---- reader state -----------------------------------------------------------

// The seed mixes a draw counter, the stack address and the time, so that
// hostile keys cannot be chosen to collide in the data-frame key table.
void tov_reseed(void) {
  uint64_t count = ++tov_seed_count;
  uint64_t now = (uint64_t)(int64_t)time(nullptr);
  volatile char here = 0;
  uint64_t addr = (uint64_t)(uintptr_t)&here;
  tov_key_seed =
      tov_mix((count * 0x9e3779b97f4a7c15ull) ^ addr ^ (now << 21));
}

// Negative, NA and NaN budgets mean no data frames: the budget arithmetic
// needs a count of cells, and the R functions refuse them anyway.
int64_t tov_budget_arg(SEXP budget) {
  double cells = Rf_asReal(budget);
  if (ISNAN(cells) || cells <= 0) return 0;
  if (cells >= TOV_MAX_XLEN) return (int64_t)TOV_MAX_XLEN;
  return (int64_t)cells;
}

// ---- element rules ----------------------------------------------------------

double tov_raw_real(yyjson_val* val) {
  const void* mark = vmaxget();
  size_t len = unsafe_yyjson_get_len(val);
  char* text = R_alloc(len + 1, 1);
  memcpy(text, unsafe_yyjson_get_raw(val), len);
  text[len] = '\0';
  yyjson_val num;
  yyjson_read_err err;
  double out;
  if (yyjson_read_number(text, &num, 0, nullptr, &err)) {
    switch (tov_tag(&num)) {
      case TOV_TAG_UINT: out = (double)num.uni.u64; break;
      case TOV_TAG_SINT: out = (double)num.uni.i64; break;
      default: out = num.uni.f64; break;
    }
  } else {
    out = R_strtod(text, nullptr);  // overflow: +-Inf
  }
  vmaxset(mark);
  return out;
}

SEXP tov_mkchar(const char* bytes, uint64_t len, const char* what) {
  if (TOV_UNLIKELY(len > TOV_MAX_STRLEN))
    tov_stop(TOV_PARSE_ERROR, "JSON contains %s of %lu bytes, too long for R",
             what, (unsigned long)len);
  if (TOV_UNLIKELY(memchr(bytes, '\0', len) != nullptr))
    tov_stop(TOV_PARSE_ERROR,
             "JSON contains %s with an embedded NUL (\\u0000), which an R "
             "string cannot hold",
             what);
  return Rf_mkCharLenCE(bytes, (int)len, CE_UTF8);
}

// ---- object keys ------------------------------------------------------------

// A document repeats a handful of keys thousands of times, and R's global
// string table costs a hash over all the bytes and a chain walk for each.
// A direct-mapped cache of the keys made so far, keyed by their bytes, skips
// it for repeats; a hit is only returned for the very bytes it holds, so it
// gives what R's table would have given. The cache holds no reference of
// its own: every key it returns is stored at once in the names of the value
// under construction, which keeps the key alive until the call ends, so the
// cache is valid for one call only. Each document (each NDJSON input) starts
// a new generation, and entries of older ones are never looked at.
constexpr size_t TOV_KEY_CACHE_SLOTS = 1024;
constexpr size_t TOV_KEY_CACHE_MAXLEN = 64;

namespace {
struct tov_key_slot {
  SEXP chars;
  const char* bytes;
  uint64_t head;  // the first 8 bytes (fewer in a shorter key), zero-padded
  uint32_t len;
  uint32_t generation;
};
tov_key_slot tov_keys[TOV_KEY_CACHE_SLOTS];
uint32_t tov_key_generation = 1;  // slots of generation 0 were never filled
}  // namespace

// Starts a new generation of a cache's slots. When the counter wraps, slots
// of the new number may still be filled, so they are all cleared.
template <typename Slot, size_t N>
static void tov_next_generation(uint32_t* generation, Slot (&slots)[N]) {
  if (++*generation == 0) {
    memset(slots, 0, sizeof slots);
    *generation = 1;
  }
}

void tov_keys_forget(void) {
  tov_next_generation(&tov_key_generation, tov_keys);
}

// The first 8 bytes (fewer in a shorter string), zero-padded.
static inline uint64_t tov_load_word(const char* bytes, size_t len) {
  uint64_t word = 0;
  memcpy(&word, bytes, len < 8 ? len : 8);
  return word;
}

// The head, the length and two later bytes: cheap, and enough to tell apart
// the keys of one kind of record. A collision only costs a miss.
static inline size_t tov_key_index(const char* bytes, size_t len,
                                   uint64_t head) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
  uint64_t mid = len ? b[len / 2] : 0, last = len ? b[len - 1] : 0;
  uint64_t h = (head ^ (mid << 48) ^ (last << 40) ^ len) *
               0x9e3779b97f4a7c15ull;
  return (size_t)(h >> 54);  // the top 10 bits: 1024 slots
}

SEXP tov_mkkey(const char* bytes, uint64_t len) {
  if (len > TOV_KEY_CACHE_MAXLEN)
    return tov_mkchar(bytes, len, "an object key");
  uint64_t head = tov_load_word(bytes, (size_t)len);
  tov_key_slot* slot = &tov_keys[tov_key_index(bytes, (size_t)len, head)];
  if (slot->generation == tov_key_generation && slot->len == len &&
      slot->head == head &&
      (len <= 8 || tov_same_bytes(slot->bytes + 8, bytes + 8, len - 8)))
    return slot->chars;
  SEXP made = tov_mkchar(bytes, len, "an object key");
  *slot = tov_key_slot{made, R_CHAR(made), head, (uint32_t)len,
                       tov_key_generation};
  return made;
}

// ---- string values ----------------------------------------------------------

// Documents repeat string values too: a language code, a status, the same
// user in many records. A direct-mapped cache of the values made so far,
// sized to the document, spares repeats R's global string table. Unlike a
// key, a value may end in a vector that is dropped later, so the cache keeps
// its CHARSXPs alive in a vector of its own (the pool), which the reader
// protects for the document. The cache is tried on a window of strings at a
// time and turned off for the rest of the document when too few of them
// repeat; it then costs one test per string.
constexpr size_t TOV_STR_SLOTS_MIN = 256;
constexpr size_t TOV_STR_SLOTS_MAX = 4096;
constexpr uint64_t TOV_STR_CACHE_MAXLEN = 4096;
constexpr uint32_t TOV_STR_WINDOW = 4096;
constexpr uint32_t TOV_STR_WINDOW_HITS = TOV_STR_WINDOW / 8;

namespace {
struct tov_str_slot {
  uint64_t w0, w1;  // the first 16 bytes (fewer in a shorter string)
  SEXP chars;
  uint32_t len;
  uint32_t generation;
};
tov_str_slot tov_strs[TOV_STR_SLOTS_MAX];
uint32_t tov_str_generation = 1;  // slots of generation 0 were never filled
SEXP tov_str_pool = nullptr;      // nullptr: the cache is off
size_t tov_str_mask = 0;
uint32_t tov_str_lookups = 0, tov_str_hits = 0;
}  // namespace

SEXP tov_strs_begin(size_t values) {
  tov_str_pool = nullptr;
  if (values < 2 * TOV_STR_SLOTS_MIN) return R_NilValue;
  size_t slots = TOV_STR_SLOTS_MIN;
  while (slots < values / 2 && slots < TOV_STR_SLOTS_MAX) slots *= 2;
  SEXP pool = Rf_allocVector(STRSXP, (R_xlen_t)slots);
  tov_next_generation(&tov_str_generation, tov_strs);
  tov_str_pool = pool;
  tov_str_mask = slots - 1;
  tov_str_lookups = 0;
  tov_str_hits = 0;
  return pool;
}

void tov_strs_end(void) { tov_str_pool = nullptr; }

// The head, the tail and the length: constant work whatever the length. A
// collision only costs a miss, and a hit is confirmed on all the bytes.
static inline uint64_t tov_str_hash(const char* bytes, size_t len,
                                    uint64_t w0, uint64_t w1) {
  uint64_t tail = len > 16 ? tov_load_word(bytes + len - 8, 8) : 0;
  uint64_t h = (w0 * 0x9e3779b97f4a7c15ull) ^ (w1 * 0xc2b2ae3d27d4eb4full) ^
               ((tail ^ len) * 0xbf58476d1ce4e5b9ull);
  return h ^ (h >> 31);
}

SEXP tov_mkstr(const char* bytes, uint64_t len) {
  if (!tov_str_pool || len > TOV_STR_CACHE_MAXLEN)
    return tov_mkchar(bytes, len, "a string");
  size_t n = (size_t)len;
  uint64_t w0 = tov_load_word(bytes, n);
  uint64_t w1 = n > 8 ? tov_load_word(bytes + 8, n - 8) : 0;
  size_t index = (size_t)tov_str_hash(bytes, n, w0, w1) & tov_str_mask;
  tov_str_slot* slot = &tov_strs[index];

  SEXP out;
  if (slot->generation == tov_str_generation && slot->len == len &&
      slot->w0 == w0 && slot->w1 == w1 &&
      (n <= 16 ||
       tov_same_bytes(R_CHAR(slot->chars) + 16, bytes + 16, n - 16))) {
    tov_str_hits++;
    out = slot->chars;
  } else {
    out = tov_mkchar(bytes, len, "a string");
    SET_STRING_ELT(tov_str_pool, (R_xlen_t)index, out);
    *slot = tov_str_slot{w0, w1, out, (uint32_t)len, tov_str_generation};
  }
  if (++tov_str_lookups == TOV_STR_WINDOW) {
    if (tov_str_hits < TOV_STR_WINDOW_HITS) tov_str_pool = nullptr;
    tov_str_lookups = 0;
    tov_str_hits = 0;
  }
  return out;
}

// ---- conversion -------------------------------------------------------------

static inline void tov_check_depth(int depth) {
  if (TOV_UNLIKELY(depth > TOV_MAX_DEPTH))
    tov_stop(TOV_DEPTH_ERROR, "JSON nests deeper than %d levels",
             TOV_MAX_DEPTH);
}

SEXP tov_arr_list(yyjson_val* arr, int simplify, int64_t budget, int depth) {
  R_xlen_t n = arr ? (R_xlen_t)unsafe_yyjson_get_len(arr) : 0;
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  yyjson_val* el = n ? unsafe_yyjson_get_first(arr) : nullptr;
  for (R_xlen_t i = 0; i < n; i++) {
    SET_VECTOR_ELT(out, i, tov_to_r(el, simplify, budget, depth + 1));
    el = unsafe_yyjson_get_next(el);
  }
  Rf_unprotect(1);
  return out;
}

// An object: a list named by its keys, in document order, duplicates kept.
static SEXP tov_obj_list(yyjson_val* obj, int simplify, int64_t budget,
                         int depth) {
  R_xlen_t n = (R_xlen_t)unsafe_yyjson_get_len(obj);
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, n));
  yyjson_val* key = n ? unsafe_yyjson_get_first(obj) : nullptr;
  for (R_xlen_t i = 0; i < n; i++) {
    yyjson_val* val = key + 1;
    SET_STRING_ELT(names, i,
                   tov_mkkey(unsafe_yyjson_get_str(key),
                             unsafe_yyjson_get_len(key)));
    SET_VECTOR_ELT(out, i, tov_to_r(val, simplify, budget, depth + 1));
    key = unsafe_yyjson_get_next(val);
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  Rf_unprotect(2);
  return out;
}

SEXP tov_to_r(yyjson_val* val, int simplify, int64_t budget, int depth) {
  tov_step();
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
      return Rf_ScalarReal(tov_get_real(val));
    case TOV_TAG_STR:
    case TOV_TAG_STR_NOESC:
      return Rf_ScalarString(tov_get_chr(val));
    case TOV_TAG_ARR:
      tov_check_depth(depth);
      if (simplify == TOV_SIMPLIFY_NONE)
        return tov_arr_list(val, simplify, budget, depth);
      return tov_arr_simplify(val, simplify, budget, depth);
    case TOV_TAG_OBJ:
      tov_check_depth(depth);
      return tov_obj_list(val, simplify, budget, depth);
    default:
      tov_stop(TOV_PARSE_ERROR, "unhandled JSON value type");
  }
}

// ---- documents --------------------------------------------------------------

static SEXP tov_parse_doc(const char* bytes, size_t len, int simplify,
                          int64_t budget) {
  SEXP owner = Rf_protect(tov_owner_doc());
  yyjson_read_err err;
  // Without in-situ reading yyjson copies the input and never writes to it.
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(bytes), len,
                                     TOV_READ_FLAGS, nullptr, &err);
  if (!doc)
    tov_stop(TOV_PARSE_ERROR, "invalid JSON at byte %lu: %s",
             (unsigned long)err.pos, err.msg);
  tov_owner_hold(owner, doc);

  tov_interrupt_count = 0;
  tov_reseed();
  tov_keys_forget();
  Rf_protect(tov_strs_begin(yyjson_doc_get_val_count(doc)));
  tov_cells_left = budget;
  tov_cell_limit = budget;

  SEXP out =
      Rf_protect(tov_to_r(yyjson_doc_get_root(doc), simplify, budget, 1));
  tov_strs_end();
  tov_extptr_release(owner);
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

// ---- .Call routines ---------------------------------------------------------

SEXP tovrel_parse_str(SEXP x, SEXP simplify, SEXP budget) {
  tov_err_line = 0;
  tov_check_x(x, STRSXP);
  size_t len = 0;
  const char* text = tov_text_arg(x, "JSON text", &len);
  int64_t cells = tov_budget_arg(budget);
  return tov_parse_doc(text, len, Rf_asInteger(simplify), cells);
}

SEXP tovrel_parse_raw(SEXP x, SEXP simplify, SEXP budget) {
  tov_err_line = 0;
  tov_check_x(x, RAWSXP);
  int64_t cells = tov_budget_arg(budget);
  return tov_parse_doc(reinterpret_cast<const char*>(RAW(x)),
                       (size_t)XLENGTH(x), Rf_asInteger(simplify), cells);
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
