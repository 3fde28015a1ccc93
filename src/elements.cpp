// Element rules that need more than a load, and the per-call caches of keys
// and string values.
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

// ---- set-up -------------------------------------------------------------------

// The key cache grows with the input up to 1024 slots; the value cache is
// sized to the input too, and small inputs get none: it would not pay.
constexpr size_t TOV_KEY_SLOTS_MIN = 64;
constexpr size_t TOV_KEY_SLOTS_MAX = 1024;
constexpr size_t TOV_STR_SLOTS_MIN = 256;
constexpr size_t TOV_STR_SLOTS_MAX = 4096;
constexpr uint64_t TOV_STR_CACHE_MAXLEN = 4096;
// The value cache is tried on a window of strings at a time and turned off
// for the rest of the input when too few of them repeat; it then costs one
// test per string.
constexpr uint32_t TOV_STR_WINDOW = 4096;
constexpr uint32_t TOV_STR_WINDOW_HITS = TOV_STR_WINDOW / 8;

static size_t tov_slots_for(size_t want, size_t lo, size_t hi) {
  size_t slots = lo;
  while (slots < want && slots < hi) slots *= 2;
  return slots;
}

SEXP tov_strings_begin(tov_strings* s, size_t values) {
  size_t nkeys = tov_slots_for(values / 4, TOV_KEY_SLOTS_MIN,
                               TOV_KEY_SLOTS_MAX);
  size_t nstrs = values < 2 * TOV_STR_SLOTS_MIN
                     ? 0
                     : tov_slots_for(values / 2, TOV_STR_SLOTS_MIN,
                                     TOV_STR_SLOTS_MAX);
  SEXP pools = Rf_protect(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(pools, 0, Rf_allocVector(STRSXP, (R_xlen_t)nkeys));
  SET_VECTOR_ELT(pools, 1, Rf_allocVector(STRSXP, (R_xlen_t)nstrs));
  s->key_pool = VECTOR_ELT(pools, 0);
  s->str_pool = VECTOR_ELT(pools, 1);

  size_t key_bytes = nkeys * sizeof(tov_key_slot);
  size_t str_bytes = nstrs * sizeof(tov_str_slot);
  char* mem = R_alloc(key_bytes + str_bytes, 1);
  memset(mem, 0, key_bytes + str_bytes);
  s->keys = reinterpret_cast<tov_key_slot*>(mem);
  s->key_mask = nkeys - 1;
  s->strs = nstrs ? reinterpret_cast<tov_str_slot*>(mem + key_bytes) : nullptr;
  s->str_mask = nstrs ? nstrs - 1 : 0;
  s->str_lookups = 0;
  s->str_hits = 0;
  Rf_unprotect(1);
  return pools;
}

// The first 8 bytes (fewer in a shorter string), zero-padded.
static inline uint64_t tov_load_word(const char* bytes, size_t len) {
  uint64_t word = 0;
  memcpy(&word, bytes, len < 8 ? len : 8);
  return word;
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

SEXP tov_mkkey(tov_strings* s, const char* bytes, uint64_t len) {
  if (len > TOV_KEY_MAXLEN) return tov_mkchar(bytes, len, "an object key");
  uint64_t head = tov_load_word(bytes, (size_t)len);
  size_t index = tov_key_index(bytes, (size_t)len, head) & s->key_mask;
  tov_key_slot* slot = &s->keys[index];
  if (slot->chars && slot->len == len && slot->head == head &&
      (len <= 8 || tov_same_bytes(slot->bytes + 8, bytes + 8, len - 8)))
    return slot->chars;
  SEXP made = tov_mkchar(bytes, len, "an object key");
  SET_STRING_ELT(s->key_pool, (R_xlen_t)index, made);
  *slot = tov_key_slot{made, R_CHAR(made), head, (uint32_t)len};
  return made;
}

// ---- string values ----------------------------------------------------------------

// The head, the tail and the length: constant work whatever the length. A
// collision only costs a miss, and a hit is confirmed on all the bytes.
static inline uint64_t tov_str_hash(const char* bytes, size_t len,
                                    uint64_t w0, uint64_t w1) {
  uint64_t tail = len > 16 ? tov_load_word(bytes + len - 8, 8) : 0;
  uint64_t h = (w0 * 0x9e3779b97f4a7c15ull) ^ (w1 * 0xc2b2ae3d27d4eb4full) ^
               ((tail ^ len) * 0xbf58476d1ce4e5b9ull);
  return h ^ (h >> 31);
}

SEXP tov_mkstr(tov_strings* s, const char* bytes, uint64_t len) {
  if (!s->strs || len > TOV_STR_CACHE_MAXLEN)
    return tov_mkchar(bytes, len, "a string");
  size_t n = (size_t)len;
  uint64_t w0 = tov_load_word(bytes, n);
  uint64_t w1 = n > 8 ? tov_load_word(bytes + 8, n - 8) : 0;
  size_t index = (size_t)tov_str_hash(bytes, n, w0, w1) & s->str_mask;
  tov_str_slot* slot = &s->strs[index];

  SEXP out;
  if (slot->chars && slot->len == len && slot->w0 == w0 && slot->w1 == w1 &&
      (n <= 16 ||
       tov_same_bytes(R_CHAR(slot->chars) + 16, bytes + 16, n - 16))) {
    s->str_hits++;
    out = slot->chars;
  } else {
    out = tov_mkchar(bytes, len, "a string");
    SET_STRING_ELT(s->str_pool, (R_xlen_t)index, out);
    *slot = tov_str_slot{w0, w1, out, (uint32_t)len};
  }
  if (++s->str_lookups == TOV_STR_WINDOW) {
    if (s->str_hits < TOV_STR_WINDOW_HITS) s->strs = nullptr;
    s->str_lookups = 0;
    s->str_hits = 0;
  }
  return out;
}
