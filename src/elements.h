// Element rules of the readers: one JSON value to one element of an R
// vector, and the caches that make repeated keys and string values cheap.
#ifndef TOVREL_ELEMENTS_H
#define TOVREL_ELEMENTS_H

#include "tovrel.h"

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

inline bool tov_is_str(yyjson_val* val) {
  return (tov_tag(val) & YYJSON_TYPE_MASK) == YYJSON_TYPE_STR;
}

inline bool tov_is_number(uint8_t tag) {
  return tag == TOV_TAG_UINT || tag == TOV_TAG_SINT || tag == TOV_TAG_REAL ||
         tag == TOV_TAG_RAW;
}

// Each rule takes only the kinds that the scan admits for its vector type.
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
// names it in the errors for text that R cannot hold. `escaped`: the text
// had escapes in the JSON, so it may hold a NUL (raw control characters are
// invalid JSON, so text without escapes cannot).
SEXP tov_mkchar(const char* bytes, uint64_t len, const char* what,
                bool escaped = true);

// Whether yyjson saw escapes in a string or key.
inline bool tov_escaped(yyjson_val* str) {
  return tov_tag(str) != TOV_TAG_STR_NOESC;
}

// ---- string caches ----------------------------------------------------------

// A document repeats a handful of keys thousands of times, and many string
// values too; R's global string table costs a hash over all the bytes and a
// chain walk for each. Direct-mapped caches of the strings made so far skip
// it for repeats; a hit is only returned for the very bytes it holds, so it
// gives what R's table would have given. Every cached CHARSXP is also kept in
// a pool vector that the reader protects for the call, so nothing a cache
// returns can have been collected. The caches belong to one call: a nested
// call (from an interrupt handler, say) has caches of its own. Each cache
// is made when it is first used, so a document without strings (numbers,
// coordinates) pays nothing for it.
constexpr size_t TOV_KEY_MAXLEN = 64;

struct tov_key_slot {
  SEXP chars;  // nullptr: empty
  const char* bytes;
  uint64_t head;  // the first 8 bytes (fewer in a shorter key), zero-padded
  uint32_t len;
};

struct tov_str_slot {
  uint64_t w0, w1;  // the first 16 bytes (fewer in a shorter string)
  SEXP chars;       // nullptr: empty
  uint32_t len;
};

struct tov_strings {
  SEXP pools;          // holds the pools below and their slots, once made
  tov_key_slot* keys;  // nullptr until the first key
  SEXP key_pool;       // holds every cached key
  size_t key_slots;
  size_t key_mask;
  tov_str_slot* strs;  // nullptr until the first value, and when off
  tov_str_slot* str_parked;  // the slots of a cache turned off
  SEXP str_pool;       // holds every cached value
  size_t str_slots;    // of the value cache, made or to make; 0: off
  int str_shift;       // 64 - log2(str_slots): the hash's top bits index
  uint64_t str_maxlen; // longer values are not cached
  bool str_shared;     // the slots are a shared cache's, never resized
  uint64_t values;     // of the input: what a larger value cache can win
  uint64_t str_seen;   // value lookups so far
  uint32_t str_lookups, str_hits;  // of the current window
};

// Plans the caches for an input of about `values` values and returns an
// R object (for the pools) that the caller protects until it is done with
// them.
SEXP tov_strings_begin(tov_strings* s, size_t values);

// Key and value caches that outlive the calls that use them: an external
// pointer to their slots, their pools in the pointer's protected value. The
// readers take them through the `string_cache` option, so that reading many
// small documents one call at a time makes each repeated key and value once,
// not once per call. Serialized, the pointer arrives empty and is ignored.
SEXP tov_string_cache_new(void);
// Makes `s`, just begun, use the caches `cache` (from tov_string_cache_new)
// instead of caches of its own; the value cache only for an input too small
// to grow its own.
void tov_strings_share(tov_strings* s, SEXP cache);

// tov_mkchar for an object key ("an object key" in its errors).
SEXP tov_mkkey(tov_strings* s, const char* bytes, uint64_t len,
               bool escaped = true);
// tov_mkchar for a string value ("a string" in its errors).
SEXP tov_mkstr(tov_strings* s, const char* bytes, uint64_t len,
               bool escaped = true);

// The same as a character vector of one string (shared by the repeats of
// a cached value).
SEXP tov_mkstr_scalar(tov_strings* s, const char* bytes, uint64_t len,
                      bool escaped);

// A long column of strings of its own (a data-frame column): a value
// cache turned off by the values of another column gets another try.
void tov_strings_retry(tov_strings* s);

inline SEXP tov_get_chr(tov_strings* s, yyjson_val* val) {
  if (tov_tag(val) == TOV_TAG_NULL) return NA_STRING;
  return tov_mkstr(s, val->uni.str, unsafe_yyjson_get_len(val),
                   tov_escaped(val));
}

#endif
