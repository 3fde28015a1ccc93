// Element rules that need more than a load, and the caches of keys and
// string values: a call's own, or kept across calls.
#include "elements.h"

#include <cstring>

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

SEXP tov_mkchar(const char* bytes, uint64_t len, const char* what,
                bool escaped) {
  if (TOV_UNLIKELY(len > TOV_MAX_STRLEN))
    tov_stop(TOV_PARSE_ERROR, "JSON contains %s of %lu bytes, too long for R",
             what, (unsigned long)len);
  if (escaped && TOV_UNLIKELY(memchr(bytes, '\0', len) != nullptr))
    tov_stop(TOV_PARSE_ERROR,
             "JSON contains %s with an embedded NUL (\\u0000), which an R "
             "string cannot hold",
             what);
  return Rf_mkCharLenCE(bytes, (int)len, CE_UTF8);
}

// ---- set-up -------------------------------------------------------------------

// The key cache grows with the input up to 1024 slots. The value cache
// starts sized to the input (small inputs get none: it would not pay) and
// is tried on a window of strings at a time. When fewer than half of a
// window's strings hit, it is made four times larger if the input has
// values enough to fill it many times over (many distinct values that
// still repeat, such as user names); when fewer than an eighth hit and it
// cannot grow, it is turned off, which then costs one test per string, until
// a long column of strings of its own gives it another try.
constexpr size_t TOV_KEY_SLOTS_MIN = 64;
constexpr size_t TOV_KEY_SLOTS_MAX = 1024;
constexpr size_t TOV_STR_SLOTS_MIN = 256;
constexpr size_t TOV_STR_SLOTS_START = 4096;
constexpr size_t TOV_STR_SLOTS_MAX = 65536;
constexpr uint64_t TOV_STR_CACHE_MAXLEN = 4096;
constexpr uint32_t TOV_STR_WINDOW = 4096;
constexpr uint32_t TOV_STR_WINDOW_HITS = TOV_STR_WINDOW / 8;
constexpr uint32_t TOV_STR_WINDOW_GROW = TOV_STR_WINDOW / 2;
// A larger cache needs this many values per slot still to come.
constexpr uint64_t TOV_STR_VALUES_PER_SLOT = 16;

static size_t tov_slots_for(size_t want, size_t lo, size_t hi) {
  size_t slots = lo;
  while (slots < want && slots < hi) slots *= 2;
  return slots;
}

SEXP tov_strings_begin(tov_strings* s, size_t values) {
  // The two pools and their slots, then a place for the reader's own
  // (tov_rctx's shared values).
  s->pools = Rf_allocVector(VECSXP, 5);
  s->keys = nullptr;
  s->key_slots = tov_slots_for(values / 4, TOV_KEY_SLOTS_MIN, TOV_KEY_SLOTS_MAX);
  s->key_mask = s->key_slots - 1;
  s->strs = nullptr;
  s->str_parked = nullptr;
  s->str_slots = values < 2 * TOV_STR_SLOTS_MIN
                     ? 0
                     : tov_slots_for(values / 2, TOV_STR_SLOTS_MIN,
                                     TOV_STR_SLOTS_START);
  s->str_maxlen = TOV_STR_CACHE_MAXLEN;
  s->str_shared = false;
  s->values = values;
  s->str_seen = 0;
  s->str_lookups = 0;
  s->str_hits = 0;
  return s->pools;
}

// Zeroed slots, and in s->pools[which] a pool vector for them (*pool). The
// slots live in s->pools too, not in transient memory, which a caller may
// release between the documents that share the caches.
static void* tov_cache_make(tov_strings* s, int which, size_t slots,
                            size_t slot_size, SEXP* pool) {
  *pool = Rf_allocVector(STRSXP, (R_xlen_t)slots);
  SET_VECTOR_ELT(s->pools, which, *pool);
  SEXP mem = Rf_allocVector(RAWSXP, (R_xlen_t)(slots * slot_size));
  SET_VECTOR_ELT(s->pools, which + 2, mem);
  memset(RAW(mem), 0, slots * slot_size);
  return RAW(mem);
}

// The first 8 bytes (fewer in a shorter string), zero-padded. Fixed-size
// loads: a copy of a variable length goes through memory byte by byte, and
// reading the word back then stalls on every key.
static inline uint64_t tov_load_word(const char* bytes, size_t len) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
  if (len >= 8) {
    uint64_t word;
    memcpy(&word, b, 8);
    return word;
  }
  if (len >= 4) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    uint64_t word = 0;
    memcpy(&word, b, len);
    return word;
#else
    // Two overlapping loads, the second shifted into place; the bytes they
    // share are the same, so the word is the zero-padded bytes.
    uint32_t lo, hi;
    memcpy(&lo, b, 4);
    memcpy(&hi, b + len - 4, 4);
    return (uint64_t)lo | ((uint64_t)hi << (8 * (len - 4)));
#endif
  }
  if (len == 0) return 0;
  return (uint64_t)b[0] | ((uint64_t)b[len / 2] << (8 * (len / 2))) |
         ((uint64_t)b[len - 1] << (8 * (len - 1)));
}

// ---- object keys ----------------------------------------------------------------

// The head, the length and two later bytes: cheap, and enough to tell apart
// the keys of one kind of record. A collision only costs a miss.
static inline size_t tov_key_index(const char* bytes, size_t len,
                                   uint64_t head) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
  uint64_t mid = len ? b[len / 2] : 0, last = len ? b[len - 1] : 0;
  uint64_t h = (head ^ (mid << 48) ^ (last << 40) ^ len) *
               0x9e3779b97f4a7c15ull;
  return (size_t)(h >> 54);  // the top 10 bits
}

SEXP tov_mkkey(tov_strings* s, const char* bytes, uint64_t len, bool escaped) {
  if (len > TOV_KEY_MAXLEN)
    return tov_mkchar(bytes, len, "an object key", escaped);
  if (TOV_UNLIKELY(!s->keys))
    s->keys = static_cast<tov_key_slot*>(tov_cache_make(
        s, 0, s->key_slots, sizeof(tov_key_slot), &s->key_pool));
  uint64_t head = tov_load_word(bytes, (size_t)len);
  size_t index = tov_key_index(bytes, (size_t)len, head) & s->key_mask;
  tov_key_slot* slot = &s->keys[index];
  if (slot->chars && slot->len == len && slot->head == head &&
      (len <= 8 || tov_same_bytes(slot->bytes + 8, bytes + 8, len - 8)))
    return slot->chars;
  SEXP made = tov_mkchar(bytes, len, "an object key", escaped);
  SET_STRING_ELT(s->key_pool, (R_xlen_t)index, made);
  *slot = tov_key_slot{made, R_CHAR(made), head, (uint32_t)len};
  return made;
}

// ---- string values ----------------------------------------------------------------

// The head, the tail and the length: constant work whatever the length. The
// top bits of the products depend on every bit of the words, so they make
// the index. A collision only costs a miss, and a hit is confirmed on all
// the bytes.
static inline uint64_t tov_str_hash(const char* bytes, size_t len,
                                    uint64_t w0, uint64_t w1) {
  uint64_t tail = len > 16 ? tov_load_word(bytes + len - 8, 8) : 0;
  return (w0 * 0x9e3779b97f4a7c15ull) ^ (w1 * 0xc2b2ae3d27d4eb4full) ^
         ((tail ^ len) * 0xbf58476d1ce4e5b9ull);
}

static void tov_str_cache_make(tov_strings* s, size_t slots) {
  s->strs = static_cast<tov_str_slot*>(
      tov_cache_make(s, 1, slots, sizeof(tov_str_slot), &s->str_pool));
  s->str_slots = slots;
  s->str_shift = 64 - tov_log2(slots);
}

// The end of a window: a cache that too few strings hit grows, if the
// values still to come can fill a larger one many times, or is turned off.
static void tov_str_window_end(tov_strings* s) {
  size_t larger = s->str_slots * 4;
  if (s->str_hits < TOV_STR_WINDOW_GROW && !s->str_shared &&
      larger <= TOV_STR_SLOTS_MAX &&
      s->str_seen + TOV_STR_VALUES_PER_SLOT * larger <= s->values) {
    tov_str_cache_make(s, larger);
  } else if (s->str_hits < TOV_STR_WINDOW_HITS) {
    s->str_parked = s->strs;
    s->strs = nullptr;
  }
  s->str_lookups = 0;
  s->str_hits = 0;
}

void tov_strings_retry(tov_strings* s) {
  if (!s->str_parked) return;
  s->strs = s->str_parked;
  s->str_parked = nullptr;
  s->str_lookups = 0;
  s->str_hits = 0;
}

// A string value, as a CHARSXP or (`scalar`) as a fresh character vector
// that holds it: a vector shared by the values that repeat it could be
// changed in place (an attribute set by reference) for all of them.
static SEXP tov_str_cached(tov_strings* s, const char* bytes, uint64_t len,
                           bool escaped, bool scalar) {
  if (len > s->str_maxlen || (!s->strs && (!s->str_slots || s->str_parked))) {
    // too long to cache, or no cache for this input, or turned off
    SEXP chars = tov_mkchar(bytes, len, "a string", escaped);
    return scalar ? Rf_ScalarString(chars) : chars;
  }
  if (TOV_UNLIKELY(!s->strs)) tov_str_cache_make(s, s->str_slots);
  size_t n = (size_t)len;
  uint64_t w0 = tov_load_word(bytes, n);
  uint64_t w1 = n > 8 ? tov_load_word(bytes + 8, n - 8) : 0;
  size_t index = (size_t)(tov_str_hash(bytes, n, w0, w1) >> s->str_shift);
  tov_str_slot* slot = &s->strs[index];

  SEXP out;
  if (slot->chars && slot->len == len && slot->w0 == w0 && slot->w1 == w1 &&
      (n <= 16 ||
       tov_same_bytes(R_CHAR(slot->chars) + 16, bytes + 16, n - 16))) {
    s->str_hits++;
    out = slot->chars;
  } else {
    out = tov_mkchar(bytes, len, "a string", escaped);
    SET_STRING_ELT(s->str_pool, (R_xlen_t)index, out);
    *slot = tov_str_slot{w0, w1, out, (uint32_t)len};
  }
  // The pool holds `out` while the vector is made.
  if (scalar) out = Rf_ScalarString(out);
  s->str_seen++;
  if (++s->str_lookups == TOV_STR_WINDOW) tov_str_window_end(s);
  return out;
}

SEXP tov_mkstr(tov_strings* s, const char* bytes, uint64_t len, bool escaped) {
  return tov_str_cached(s, bytes, len, escaped, false);
}

SEXP tov_mkstr_scalar(tov_strings* s, const char* bytes, uint64_t len,
                      bool escaped) {
  return tov_str_cached(s, bytes, len, escaped, true);
}

// ---- caches kept across calls -----------------------------------------------------

// Sized as a call's caches for an input too small to grow them, and never
// resized: a nested call (an R handler run by an interrupt poll) may use
// them too, since it only ever replaces whole slots. Long values are not
// kept, so that the strings held between calls stay few and short. The
// slots live in an R vector, like a call's.
constexpr size_t TOV_SHARED_STR_SLOTS = TOV_STR_SLOTS_START;
constexpr uint64_t TOV_SHARED_STR_MAXLEN = 1024;

struct tov_shared_slots {
  tov_key_slot keys[TOV_KEY_SLOTS_MAX];
  tov_str_slot strs[TOV_SHARED_STR_SLOTS];
};

SEXP tov_string_cache_new(void) {
  SEXP pools = Rf_protect(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(pools, 0, Rf_allocVector(STRSXP, (R_xlen_t)TOV_KEY_SLOTS_MAX));
  SET_VECTOR_ELT(pools, 1, Rf_allocVector(STRSXP, (R_xlen_t)TOV_SHARED_STR_SLOTS));
  SEXP mem = Rf_allocVector(RAWSXP, (R_xlen_t)sizeof(tov_shared_slots));
  SET_VECTOR_ELT(pools, 2, mem);
  memset(RAW(mem), 0, sizeof(tov_shared_slots));
  SEXP cache = R_MakeExternalPtr(RAW(mem), R_NilValue, pools);
  Rf_unprotect(1);
  return cache;
}

void tov_strings_share(tov_strings* s, SEXP cache) {
  if (TYPEOF(cache) != EXTPTRSXP || !R_ExternalPtrAddr(cache)) return;
  tov_shared_slots* slots = static_cast<tov_shared_slots*>(R_ExternalPtrAddr(cache));
  SEXP pools = R_ExternalPtrProtected(cache);
  s->keys = slots->keys;
  s->key_pool = VECTOR_ELT(pools, 0);
  s->key_slots = TOV_KEY_SLOTS_MAX;
  s->key_mask = TOV_KEY_SLOTS_MAX - 1;
  // A larger input may grow a cache of its own.
  if (s->values >= TOV_STR_VALUES_PER_SLOT * 4 * TOV_SHARED_STR_SLOTS) return;
  s->strs = slots->strs;
  s->str_pool = VECTOR_ELT(pools, 1);
  s->str_slots = TOV_SHARED_STR_SLOTS;
  s->str_shift = 64 - tov_log2(TOV_SHARED_STR_SLOTS);
  s->str_maxlen = TOV_SHARED_STR_MAXLEN;
  s->str_shared = true;
}

SEXP tovrel_string_cache(void) {
  return tov_guard([](void*) { return tov_string_cache_new(); }, nullptr);
}
