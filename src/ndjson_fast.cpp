// Flat NDJSON records into column buffers: the scanner and the columns.
//
// The scanner accepts exactly what yyjson accepts for a line that holds one
// object of scalars (the same whitespace, string, escape, UTF-8, number and
// literal rules, nothing after the object), and gives up on anything else.
// Numbers come out as the general path's element rules make them: integers
// of up to 18 digits and reals of up to 15 digits with a small exponent
// are converted here (exactly, as yyjson converts them), every other
// number by yyjson_read_number, and each is classified by tov_type_rank,
// tov_is_big and tov_is_rounded on the value yyjson would have made.
//
// String values get a number per distinct string (a table during the
// scan), so each is made into a CHARSXP once per chunk, and once per
// stream through the reader's memo of the CHARSXPs made.
#include "ndjson_fast.h"
#include "arena.h"

#include <cfloat>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t TOV_SEEN_SCALAR =
    tov_bit(TOV_K_FALSE) | tov_bit(TOV_K_TRUE) | tov_bit(TOV_K_INT) |
    tov_bit(TOV_K_WIDE) | tov_bit(TOV_K_BIG) | tov_bit(TOV_K_REAL);
constexpr uint32_t TOV_SEEN_WIDE = tov_bit(TOV_K_WIDE) | tov_bit(TOV_K_BIG);

// Cells allowed beyond one per byte of text before the scan gives sparse
// records (a new key in most) to the general path, which checks the budget
// without a buffer per column.
constexpr size_t TOV_SPARE_CELLS = (size_t)1 << 20;
constexpr size_t TOV_FIRST_ROWS = 1024;

// Bytes kept after the last of the text and of the pool of unescaped
// strings, so that strings can be read a word at a time.
constexpr size_t TOV_SLACK = 16;
// The text of a chunk: at most this much grows by doubling, then it takes
// TOV_TEXT_MAPPED bytes at once (beyond the C library's largest threshold
// for mapping memory of its own, 32 MB).
constexpr size_t TOV_TEXT_STEP = (size_t)4 << 20;
constexpr size_t TOV_TEXT_MAPPED = (size_t)64 << 20;

// Numbers longer than this are left to the general path.
constexpr size_t TOV_NUM_MAXLEN = 63;

bool tov_grow(void** ptr, size_t* cap, size_t need, size_t size) {
  if (need <= *cap) return true;
  size_t cap2 = *cap < 64 ? 64 : *cap;
  while (cap2 < need) {
    if (cap2 > SIZE_MAX / 2 / size) return false;
    cap2 *= 2;
  }
  void* out = realloc(*ptr, cap2 * size);
  if (!out) return false;
  *ptr = out;
  *cap = cap2;
  return true;
}

template <typename T>
bool tov_grow_to(T** ptr, size_t* cap, size_t need) {
  void* p = *ptr;
  bool ok = tov_grow(&p, cap, need, sizeof(T));
  *ptr = static_cast<T*>(p);
  return ok;
}

inline const char* tov_skip_line_ws(const char* p, const char* end) {
  // Most records have no whitespace: one test for them.
  if (TOV_LIKELY((unsigned char)*p > ' ')) return p;
  while (p < end && tov_line_ws(*p)) p++;
  return p;
}


// Unescapes the string whose content starts at `from` (p at its first
// backslash) into the escape pool. Returns the byte after the closing quote
// and sets the cell's place, or nullptr. \u0000 is left to the general path,
// which refuses it for R; so are lone surrogates.
const char* tov_str_escaped(tov_fast* f, const char* from, const char* p,
                            uint64_t* place) {
  // The unescaped bytes are at most those up to the closing quote.
  const char* q = tov_str_close(p);
  if (!q) return nullptr;
  size_t most = (size_t)(q - from);
  if (!tov_grow_to(&f->esc, &f->esc_cap, f->esc_len + most + TOV_SLACK)) return nullptr;
  size_t start = f->esc_len;
  char* out = f->esc + start;
  memcpy(out, from, (size_t)(p - from));
  p = tov_unescape(p, q, out + (p - from), &out);
  if (!p) return nullptr;
  size_t len = (size_t)(out - (f->esc + start));
  if (len > TOV_STR_MAXLEN || start > TOV_STR_MAXOFF) return nullptr;
  f->esc_len = start + len;
  memset(f->esc + f->esc_len, 0, TOV_SLACK);  // read, never used
  *place = tov_str_place(start, len, true);
  return p;
}

constexpr size_t TOV_INTERNS_MIN = 4096;
constexpr size_t TOV_INTERNS_MAX = (size_t)1 << 18;

struct tov_str_key {
  uint64_t w0, w1, hash;
};

// The low `len` bytes of a word (all of them from 8 on).
inline uint64_t tov_low_bytes(size_t len) {
  return len >= 8 ? ~(uint64_t)0 : ((uint64_t)1 << (8 * len)) - 1;
}

// The 128-bit product of a and b folded to 64 bits: every bit of either
// factor reaches the high bits of the result.
inline uint64_t tov_mum(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
  __extension__ typedef unsigned __int128 tov_u128;
  tov_u128 r = (tov_u128)a * b;
  return (uint64_t)r ^ (uint64_t)(r >> 64);
#else
  uint64_t a0 = (uint32_t)a, a1 = a >> 32, b0 = (uint32_t)b, b1 = b >> 32;
  uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  uint64_t mid = (p00 >> 32) + (uint32_t)p01 + (uint32_t)p10;
  uint64_t lo = (mid << 32) | (uint32_t)p00;
  uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
  return lo ^ hi;
#endif
}

// The first 16 bytes (fewer in a shorter string, zero-padded) and a hash
// of them, the length and the last 8 bytes, keyed by the reader's seed:
// strings that collide under one key are scattered under another, so the
// table's probe sequences stay short whatever the input.
// Reads whole words: the text and the pool of unescaped strings keep
// TOV_SLACK bytes after their last.
inline tov_str_key tov_key_of(const tov_fast* f, const char* bytes, size_t len) {
  uint64_t w0, w1, tail = 0;
  memcpy(&w0, bytes, 8);
  memcpy(&w1, bytes + 8, 8);
  w0 &= tov_low_bytes(len);
  w1 &= len > 8 ? tov_low_bytes(len - 8) : 0;
  if (len > 16) memcpy(&tail, bytes + len - 8, 8);
  const uint64_t* k = f->str_keys;
  uint64_t h = tov_mum(w0 ^ k[0], w1 ^ k[1]) ^ tov_mum(tail ^ k[2], (uint64_t)len ^ k[3]);
  return tov_str_key{w0, w1, h};
}

// Slots a look-up visits before it gives up. With the keyed hash and the
// table at most three quarters full, a run this long does not happen by
// chance; a string not found so is given a number of its own.
constexpr size_t TOV_PROBES_MAX = 4096;

// The slot of the string, or the empty one where it belongs; nullptr after
// TOV_PROBES_MAX slots. *probes: the slots visited. Strings of up to 16
// bytes, most repeated ones, are compared in the slot, without a look at
// the text where they were met.
inline tov_fast_intern* tov_intern_slot(tov_fast* f, const tov_str_key& k,
                                        const char* bytes, size_t len,
                                        size_t* probes) {
  size_t mask = f->ninterns - 1;
  size_t i = (size_t)(k.hash >> f->intern_shift);
  for (size_t n = 1; n <= TOV_PROBES_MAX; n++, i = (i + 1) & mask) {
    tov_fast_intern* slot = &f->interns[i];
    *probes = n;
    if (!slot->id) return slot;
    if (slot->len == len && slot->w0 == k.w0 && slot->w1 == k.w1 &&
        (len <= 16 ||
         tov_same_bytes(tov_place_bytes(f, f->strs[slot->id - 1]) + 16,
                        bytes + 16, len - 16)))
      return slot;
  }
  return nullptr;
}

// A table of `n` slots holding the strings of the old one.
bool tov_interns_make(tov_fast* f, size_t n) {
  tov_fast_intern* slots =
      static_cast<tov_fast_intern*>(calloc(n, sizeof(tov_fast_intern)));
  if (!slots) return false;
  tov_fast_intern* old = f->interns;
  size_t nold = f->ninterns;
  f->interns = slots;
  f->ninterns = n;
  f->intern_shift = 64 - tov_log2(n);
  for (size_t i = 0; i < nold; i++) {
    if (!old[i].id) continue;
    uint64_t place = f->strs[old[i].id - 1];
    const char* bytes = tov_place_bytes(f, place);
    size_t len = tov_place_len(place);
    size_t probes;
    tov_fast_intern* slot = tov_intern_slot(f, tov_key_of(f, bytes, len), bytes, len, &probes);
    if (slot) *slot = old[i];
    else f->interned--;  // no longer found: met again, it gets a new number
  }
  free(old);
  return true;
}

// The number of the string at `place`: that of the same bytes met before,
// or a new one.
// A string number of its own, not in the table.
inline bool tov_new_str(tov_fast* f, uint64_t place, uint64_t* id) {
  if (f->nstr >= UINT32_MAX - 1 ||
      (f->nstr == f->strs_cap && !tov_grow_to(&f->strs, &f->strs_cap, f->nstr + 1)))
    return false;
  f->strs[f->nstr] = place;
  *id = f->nstr++;
  return true;
}

// A column's first TOV_STRS_TRIAL strings tell whether numbering its
// strings pays: a column of mostly distinct strings (names, times) would
// only fill the table, and its strings are made one by one.
constexpr uint32_t TOV_STRS_TRIAL = 4096;

// Slots a column's look-ups may visit on average, and besides: past them
// its strings are no longer numbered. Keyed hashing keeps the average near
// two; the limit bounds the cost should the keys ever be guessed.
constexpr uint64_t TOV_PROBES_PER_STR = 16;
constexpr uint64_t TOV_PROBES_SPARE = (uint64_t)1 << 16;

inline bool tov_intern(tov_fast* f, tov_fast_col* col, uint64_t place,
                       const char* bytes, size_t len, uint64_t* id) {
  if (col->strs_apart) return tov_new_str(f, place, id);
  if (TOV_UNLIKELY(++col->strs_seen == TOV_STRS_TRIAL))
    col->strs_apart = col->strs_hit < TOV_STRS_TRIAL / 8;
  tov_str_key k = tov_key_of(f, bytes, len);
  size_t probes;
  tov_fast_intern* slot = tov_intern_slot(f, k, bytes, len, &probes);
  col->strs_probes += probes;
  if (TOV_UNLIKELY(!slot || col->strs_probes > TOV_PROBES_PER_STR * col->strs_seen +
                                                   TOV_PROBES_SPARE)) {
    col->strs_apart = true;
    if (!slot) return tov_new_str(f, place, id);
  }
  if (slot->id) {
    col->strs_hit++;
    *id = slot->id - 1;
    return true;
  }
  if (!tov_new_str(f, place, id)) return false;
  // At most three quarters full: the table stays small enough to stay in
  // the cache while the text streams past.
  if (4 * (f->interned + 1) > 3 * f->ninterns) {
    if (f->ninterns >= TOV_INTERNS_MAX) return true;  // full: not kept
    if (!tov_interns_make(f, 2 * f->ninterns)) return false;
    slot = tov_intern_slot(f, k, bytes, len, &probes);
    if (!slot) return true;
  }
  *slot = tov_fast_intern{k.w0, k.w1, (uint32_t)len, (uint32_t)*id + 1};
  f->interned++;
  return true;
}

// A string value from p (at its opening quote); *id set to its number.
inline const char* tov_str_value(tov_fast* f, tov_fast_col* col, const char* p,
                                 uint64_t* id) {
  const char* from = p + 1;
  const char* q = tov_str_run(from);
  if (!q) return nullptr;
  uint64_t place;
  const char* after;
  if (*q == '\\') {
    after = tov_str_escaped(f, from, q, &place);
    if (!after) return nullptr;
  } else {
    size_t off = (size_t)(from - f->text), len = (size_t)(q - from);
    if (len > TOV_STR_MAXLEN || off > TOV_STR_MAXOFF) return nullptr;
    place = tov_str_place(off, len, false);
    after = q + 1;
  }
  if (!tov_intern(f, col, place, tov_place_bytes(f, place), tov_place_len(place), id))
    return nullptr;
  return after;
}

// The kind and double of a number as yyjson reads it into `num`.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((always_inline))
#endif
inline uint8_t tov_num_kind(tov_fast* f, yyjson_val* num, double* value) {
  *value = tov_get_real(num);
  int rank = tov_type_rank(num);
  if (rank == TOV_RANK_INT) return TOV_K_INT;
  if (tov_tag(num) == TOV_TAG_REAL) return TOV_K_REAL;
  if (tov_is_rounded(num)) f->rounded++;
  return tov_is_big(num) ? TOV_K_BIG : TOV_K_WIDE;
}

#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
constexpr bool TOV_EXACT_DOUBLE_MATH = true;
#else
constexpr bool TOV_EXACT_DOUBLE_MATH = false;
#endif

constexpr double tov_pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A number from p, checked to JSON's grammar; *kind and *value set.
const char* tov_number(tov_fast* f, const char* p, uint8_t* kind,
                       double* value) {
  const char* s = p;
  bool neg = *p == '-';
  if (neg) p++;
  const char* digits = p;
  uint64_t u = 0;
  if (*p == '0') {
    p++;
  } else if (*p >= '1' && *p <= '9') {
    do u = u * 10 + (uint64_t)(*p++ - '0');
    while (tov_digit(*p));
  } else {
    return nullptr;
  }
  size_t nd = (size_t)(p - digits);
  bool integer = true;
  // A real's digits go on into u: with at most 15 of them and a decimal
  // exponent within +-22, the digits and the power of ten are exact
  // doubles, so one multiplication or division rounds correctly, as yyjson
  // rounds every number.
  size_t frac = 0;
  if (*p == '.') {
    p++;
    if (!tov_digit(*p)) return nullptr;
    const char* from = p;
    do u = u * 10 + (uint64_t)(*p++ - '0');
    while (tov_digit(*p));
    frac = (size_t)(p - from);
    integer = false;
  }
  int exp = 0;
  bool exp_long = false;
  if (*p == 'e' || *p == 'E') {
    p++;
    bool exp_neg = *p == '-';
    if (*p == '+' || *p == '-') p++;
    if (!tov_digit(*p)) return nullptr;
    const char* from = p;
    do {
      if (p - from < 4) exp = exp * 10 + (*p - '0');
      p++;
    } while (tov_digit(*p));
    exp_long = p - from >= 4;
    if (exp_neg) exp = -exp;
    integer = false;
  }
  yyjson_val num;
  // Not where doubles are computed in a wider format (x87), whose double
  // rounding could differ in the last bit.
  if (TOV_EXACT_DOUBLE_MATH && !integer && nd + frac <= 15 && !exp_long) {
    int e = exp - (int)frac;
    if (e >= -22 && e <= 22) {
      double d = (double)u;
      d = e < 0 ? d / tov_pow10[-e] : d * tov_pow10[e];
      *value = neg ? -d : d;
      *kind = TOV_K_REAL;
      return p;
    }
  }
  if (integer && nd <= 18 && !(neg && u == 0)) {
    if (neg) {
      num.tag = TOV_TAG_SINT;
      num.uni.i64 = -(int64_t)u;
    } else {
      num.tag = TOV_TAG_UINT;
      num.uni.u64 = u;
    }
    *kind = tov_num_kind(f, &num, value);
    return p;
  }
  size_t len = (size_t)(p - s);
  if (len > TOV_NUM_MAXLEN) return nullptr;
  char buf[TOV_NUM_MAXLEN + 1];
  memcpy(buf, s, len);
  buf[len] = '\0';
  // Without YYJSON_READ_BIGNUM_AS_RAW an integer beyond 64 bits comes back
  // as the double that tov_raw_real gives the raw number; a real beyond a
  // double fails, and is left to the general path.
  const char* stop = yyjson_read_number(buf, &num, 0, nullptr, nullptr);
  if (stop != buf + len) return nullptr;
  if (integer && nd > 18 && tov_tag(&num) == TOV_TAG_REAL) {
    *value = num.uni.f64;
    f->rounded++;
    *kind = TOV_K_BIG;
    return p;
  }
  if (!integer && tov_tag(&num) != TOV_TAG_REAL) return nullptr;
  *kind = tov_num_kind(f, &num, value);
  return p;
}

// Checks the value at p as the scanner would read it, converting nothing:
// for a key that col_types leaves out. Returns where it ends, or nullptr
// when the general path must see it (anything the scanner would give up on,
// arrays and objects too).
const char* tov_skip_value(tov_fast* f, const char* p, const char* end) {
  switch (*p) {
    case '"': {
      const char* q = tov_str_run(p + 1);
      if (!q) return nullptr;
      if (*q == '"') return q + 1;
      size_t kept = f->esc_len;
      uint64_t place;
      const char* after = tov_str_escaped(f, p + 1, q, &place);
      f->esc_len = kept;
      return after;
    }
    case 't': return end - p >= 4 && memcmp(p, "true", 4) == 0 ? p + 4 : nullptr;
    case 'f': return end - p >= 5 && memcmp(p, "false", 5) == 0 ? p + 5 : nullptr;
    case 'n': return end - p >= 4 && memcmp(p, "null", 4) == 0 ? p + 4 : nullptr;
    case '[':
    case '{': return nullptr;
    default: {
      // Short integers, with or without a fraction, are JSON (and finite)
      // when their digits are; anything else is read as a number would be,
      // its count of rounded integers kept.
      const char* q = p + (*p == '-');
      const char* digits = q;
      while (tov_digit(*q)) q++;
      size_t nd = (size_t)(q - digits);
      bool plain = nd > 0 && nd <= 18 && (nd == 1 || *digits != '0');
      if (plain && *q == '.' && tov_digit(q[1]))
        for (q += 2; tov_digit(*q);) q++;
      if (plain && *q != '.' && *q != 'e' && *q != 'E') return q;
      int64_t rounded = f->rounded;
      uint8_t kind;
      double value;
      q = tov_number(f, p, &kind, &value);
      f->rounded = rounded;
      return q;
    }
  }
}


inline const char* tov_col_key(const tov_fast* f, const tov_fast_col* col) {
  return f->keys + col->key_off;
}

// The slot of a key in the table: its column's, or the empty one where it
// belongs.
size_t tov_slot_of(const tov_fast* f, const char* key, size_t len) {
  size_t mask = f->nslots - 1;
  size_t h = (size_t)tov_key_hash(f->seed, key, len) & mask;
  for (;;) {
    uint32_t s = f->slots[h];
    if (s == 0) return h;
    const tov_fast_col* col = &f->cols[s - 1];
    if (col->key_len == len && memcmp(tov_col_key(f, col), key, len) == 0)
      return h;
    h = (h + 1) & mask;
  }
}

// Puts the columns into the empty key table.
void tov_slots_fill(tov_fast* f) {
  for (size_t i = 0; i < f->ncol; i++) {
    const tov_fast_col* col = &f->cols[i];
    f->slots[tov_slot_of(f, tov_col_key(f, col), col->key_len)] =
        (uint32_t)(i + 1);
  }
}

bool tov_rehash(tov_fast* f, size_t nslots) {
  uint32_t* slots = static_cast<uint32_t*>(calloc(nslots, sizeof(uint32_t)));
  if (!slots) return false;
  free(f->slots);
  f->slots = slots;
  f->nslots = nslots;
  tov_slots_fill(f);
  return true;
}

// Buffers of rows_cap rows for one more column; false when the columns
// would take more cells than the text suggests dense records need.
bool tov_col_buffers(tov_fast* f, size_t i) {
  if (i < f->ncol_alloc) return true;
  if ((i + 1) * f->rows_cap > f->text_len + TOV_SPARE_CELLS) return false;
  if (!tov_grow_to(&f->cols, &f->cols_cap, i + 1)) return false;
  tov_fast_col* col = &f->cols[i];
  col->kinds = static_cast<uint8_t*>(tov_big_realloc(nullptr, 0, f->rows_cap));
  col->vals = static_cast<uint64_t*>(tov_big_realloc(nullptr, 0, f->rows_cap * sizeof(uint64_t)));
  if (!col->kinds || !col->vals) {
    free(col->kinds);
    free(col->vals);
    return false;
  }
  memset(col->kinds, 0, f->rows_cap);
  f->ncol_alloc = i + 1;
  return true;
}

// A new column for a key (valid, without escapes) first met in this row.
bool tov_add_col(tov_fast* f, size_t slot, const char* key, size_t len,
                 uint32_t* out) {
  if (len > TOV_MAX_STRLEN || f->ncol >= UINT32_MAX - 1) return false;
  size_t i = f->ncol;
  if (!tov_col_buffers(f, i)) return false;
  if (!tov_grow_to(&f->keys, &f->keys_cap, f->keys_len + len + 1)) return false;
  memcpy(f->keys + f->keys_len, key, len);
  tov_fast_col* col = &f->cols[i];
  col->key_off = f->keys_len;
  col->key_len = len;
  col->last = -1;
  col->seen = 0;
  col->strs_seen = 0;
  col->strs_hit = 0;
  col->strs_probes = 0;
  col->strs_apart = false;
  col->unwanted = f->wanted && !tov_fast_is_wanted(f, key, len);
  f->keys_len += len;
  f->ncol = i + 1;
  f->slots[slot] = (uint32_t)(i + 1);
  if (2 * f->ncol > f->nslots && !tov_rehash(f, 2 * f->nslots)) return false;
  *out = (uint32_t)i;
  return true;
}

// Buffers of `cap` rows (more than rows_cap) for every column.
bool tov_rows_alloc(tov_fast* f, size_t cap) {
  for (size_t i = 0; i < f->ncol_alloc; i++) {
    tov_fast_col* col = &f->cols[i];
    uint8_t* kinds = static_cast<uint8_t*>(tov_big_realloc(col->kinds, f->rows_cap, cap));
    if (!kinds) return false;
    col->kinds = kinds;
    memset(kinds + f->rows_cap, 0, cap - f->rows_cap);
    uint64_t* vals = static_cast<uint64_t*>(tov_big_realloc(
        col->vals, f->rows_cap * sizeof(uint64_t), cap * sizeof(uint64_t)));
    if (!vals) return false;
    col->vals = vals;
  }
  f->rows_cap = cap;
  return true;
}

// The same, while the columns take no more cells than the text suggests
// dense records need.
bool tov_rows_grow(tov_fast* f, size_t cap) {
  if (f->ncol_alloc && f->ncol_alloc * cap > f->text_len + TOV_SPARE_CELLS)
    return false;
  return tov_rows_alloc(f, cap);
}

// Room for one more row in every column.
bool tov_row_room(tov_fast* f) {
  if (f->rows < f->rows_cap) return true;
  return tov_rows_grow(f, f->rows_cap ? 2 * f->rows_cap : TOV_FIRST_ROWS);
}

// The column of the key whose opening quote is at *pp: the column that the
// previous record had at this position when the bytes match, else by the
// table (a new column for a new key). Advances *pp past the closing quote.
inline bool tov_key_col(tov_fast* f, const char** pp, const char* end,
                        size_t m, uint32_t* out) {
  const char* p = *pp + 1;
  if (m < f->prev_len) {
    uint32_t c = f->order[m];
    const tov_fast_col* col = &f->cols[c];
    size_t len = col->key_len;
    if ((size_t)(end - p) >= len && p[len] == '"' &&
        tov_same_bytes(p, tov_col_key(f, col), len)) {
      *pp = p + len + 1;
      *out = c;
      return true;
    }
  }
  const char* q = tov_str_run(p);
  if (!q || *q != '"') return false;  // invalid, or escaped
  size_t len = (size_t)(q - p);
  size_t slot = tov_slot_of(f, p, len);
  if (f->slots[slot]) *out = f->slots[slot] - 1;
  else if (!tov_add_col(f, slot, p, len, out)) return false;
  *pp = q + 1;
  return true;
}

}  // namespace

void tov_fast_seed(tov_fast* f, uint64_t seed) {
  f->seed = seed;
  // The state's address varies from run to run as well.
  uint64_t z = seed ^ (uint64_t)(uintptr_t)f;
  for (uint64_t& key : f->str_keys) key = z = tov_mix(z);
}

void tov_fast_free(tov_fast* f) {
  for (size_t i = 0; i < f->ncol_alloc; i++) {
    free(f->cols[i].kinds);
    free(f->cols[i].vals);
  }
  free(f->cols);
  free(f->text);
  free(f->esc);
  free(f->keys);
  free(f->slots);
  free(f->order);
  free(f->strs);
  free(f->interns);
  free(f->memo);
  free(f->wanted);
  memset(f, 0, sizeof *f);
}

void tov_fast_drop_columns(tov_fast* f) {
  for (size_t i = 0; i < f->ncol_alloc; i++) {
    free(f->cols[i].kinds);
    free(f->cols[i].vals);
  }
  f->ncol_alloc = 0;
  f->ncol = 0;
  f->rows = 0;
  f->rows_cap = 0;
  f->prev_len = 0;
  if (f->slots) memset(f->slots, 0, f->nslots * sizeof(uint32_t));
}

void tov_fast_reset(tov_fast* f) {
  // A record cut short may have written one row past the last.
  size_t dirty = f->rows < f->rows_cap ? f->rows + 1 : f->rows_cap;
  for (size_t i = 0; i < f->ncol && i < f->ncol_alloc; i++)
    memset(f->cols[i].kinds, 0, dirty);
  if (f->slots) memset(f->slots, 0, f->nslots * sizeof(uint32_t));
  f->text_len = 0;
  f->esc_len = 0;
  f->keys_len = 0;
  f->ncol = 0;
  f->rows = 0;
  f->prev_len = 0;
  f->rounded = 0;
  if (f->interned) memset(f->interns, 0, f->ninterns * sizeof(tov_fast_intern));
  f->interned = 0;
  f->nstr = 0;
}

bool tov_fast_keep(tov_fast* f, const char* line, size_t len, size_t* at) {
  if (!tov_fast_room(f, len, at)) return false;
  memcpy(f->text + *at, line, len);
  return true;
}

bool tov_fast_room(tov_fast* f, size_t len, size_t* at) {
  if (!tov_fast_room_bare(f, len, at)) return false;
  tov_fast_seal(f, f->text_len);
  return true;
}

void tov_fast_seal(tov_fast* f, size_t end) {
  f->text[end - 1] = '\n';
  memset(f->text + end, 0, TOV_SLACK);  // read, never used
}

void tov_rows_expect(tov_fast* f, size_t rows) {
  // Past the rows of a dense text the columns are sparse: left to growing.
  if (rows <= f->rows_cap || f->ncol_alloc == 0 ||
      rows > (f->text_cap + TOV_SPARE_CELLS) / f->ncol_alloc)
    return;
  tov_rows_alloc(f, rows);
}

void tov_rows_expect_for(tov_fast* f, uint64_t records, size_t scanned, size_t bytes) {
  if (scanned == 0) return;
  double rows = (double)f->rows + (double)records / (double)scanned * (double)bytes * 1.05 + 1024;
  // A state that takes a chunk block by block (its size unknown) grows by
  // half at least: sized for each block alone, it would copy all its rows
  // at every block.
  double cap = (double)f->rows_cap;
  if (f->rows > 0 && rows > cap && rows < 1.5 * cap) rows = 1.5 * cap;
  if (rows < 1e15) tov_rows_expect(f, (size_t)rows);
}

bool tov_fast_reserve(tov_fast* f, size_t more) {
  if (more > SIZE_MAX / 2 - f->text_len - TOV_SLACK) return false;
  size_t cap = f->text_len + more + 1 + TOV_SLACK;
  if (cap <= f->text_cap) return true;
  char* text = static_cast<char*>(realloc(f->text, cap));
  if (!text) return false;
  f->text = text;
  f->text_cap = cap;
  tov_huge_pages(text, cap);
  return true;
}

bool tov_fast_room_bare(tov_fast* f, size_t len, size_t* at) {
  if (len > SIZE_MAX - f->text_len - 1) return false;
  size_t need = f->text_len + len + 1;
  if (need + TOV_SLACK > f->text_cap) {
    size_t cap = f->text_cap < 65536 ? 65536 : f->text_cap;
    while (cap < need + TOV_SLACK)
      cap = cap > SIZE_MAX / 2 ? need + TOV_SLACK : cap * 2;
    // Past a block, a growing text goes straight to a size that the C
    // library maps on its own: growing it then moves no bytes (pages
    // untouched cost no memory). A text that comes in one piece takes just
    // its size, which the C library can give again from memory it reuses.
    if (f->text_len == 0) cap = need + TOV_SLACK > 65536 ? need + TOV_SLACK : 65536;
    else if (cap > TOV_TEXT_STEP && cap < TOV_TEXT_MAPPED) cap = TOV_TEXT_MAPPED;
    char* text = static_cast<char*>(realloc(f->text, cap));
    if (!text) return false;
    f->text = text;
    f->text_cap = cap;
    tov_huge_pages(text, cap);
  }
  *at = f->text_len;
  f->text_len = need;
  return true;
}

namespace {

// Reads the object at p (its opening brace) into row f->rows of the
// columns, up to `end` at most, and counts its members in *members.
// Returns the byte after its closing brace, or nullptr when the chunk needs
// the general path. The row is the caller's to take (tov_take_row).
#if defined(__GNUC__) || defined(__clang__)
__attribute__((always_inline))
#endif
inline const char* tov_fast_object(tov_fast* f, const char* p, const char* end,
                                   size_t* members) {
  f->row_ncol = f->ncol;
  f->row_keys_len = f->keys_len;
  f->row_rounded = f->rounded;
  if (!tov_row_room(f)) return nullptr;
  if (!f->slots && !tov_rehash(f, 64)) return nullptr;
  if (!f->interns && !tov_interns_make(f, TOV_INTERNS_MIN)) return nullptr;
  int64_t row = (int64_t)f->rows;
  if (p == end || *p != '{') return nullptr;
  p = tov_skip_line_ws(p + 1, end);
  size_t m = 0;
  if (p < end && *p == '}') {
    *members = 0;
    return p + 1;
  }
  for (;;) {
    if (p == end || *p != '"') return nullptr;
    if (m >= f->order_cap &&
        !tov_grow_to(&f->order, &f->order_cap, 2 * (m + 1)))
      return nullptr;
    uint32_t c;
    if (!tov_key_col(f, &p, end, m, &c)) return nullptr;
    p = tov_skip_line_ws(p, end);
    if (p == end || *p != ':') return nullptr;
    p = tov_skip_line_ws(p + 1, end);
    if (p == end) return nullptr;
    uint8_t kind = TOV_K_NONE;
    uint64_t val = 0;
    double num = 0;
    // A key that col_types leaves out: its value is checked, not kept.
    bool skip = TOV_UNLIKELY(f->cols[c].unwanted);
    if (skip) p = tov_skip_value(f, p, end);
    else switch (*p) {
      case '"':
        p = tov_str_value(f, &f->cols[c], p, &val);
        kind = TOV_K_STR;
        break;
      case 't':
        if (end - p < 4 || memcmp(p, "true", 4) != 0) return nullptr;
        p += 4;
        kind = TOV_K_TRUE;
        break;
      case 'f':
        if (end - p < 5 || memcmp(p, "false", 5) != 0) return nullptr;
        p += 5;
        kind = TOV_K_FALSE;
        break;
      case 'n':
        if (end - p < 4 || memcmp(p, "null", 4) != 0) return nullptr;
        p += 4;
        kind = TOV_K_NULL;
        break;
      default:
        p = tov_number(f, p, &kind, &num);
        memcpy(&val, &num, sizeof val);
        break;
    }
    if (!p) return nullptr;
    tov_fast_col* col = &f->cols[c];
    if (col->last == row) return nullptr;  // a key twice
    col->last = row;
    col->row_seen = col->seen;
    if (!skip) {
      col->kinds[row] = kind;
      col->vals[row] = val;
      col->seen |= tov_bit(kind);
    }
    // The new order is written over the old only behind the position
    // being compared.
    f->order[m++] = c;
    p = tov_skip_line_ws(p, end);
    if (p == end) return nullptr;
    if (*p == '}') break;
    if (*p != ',') return nullptr;
    p = tov_skip_line_ws(p + 1, end);
  }
  *members = m;
  return p + 1;
}

// Takes the row that tov_fast_object just read, of m members.
inline void tov_take_row(tov_fast* f, size_t m) {
  f->prev_len = m;
  f->rows++;
}

}  // namespace

bool tov_fast_record(tov_fast* f, size_t at, size_t stop, size_t* line_end,
                     size_t* members) {
  const char* end = f->text + stop;  // *end is a carriage return or a line feed
  const char* p = tov_skip_line_ws(f->text + at, end);
  p = tov_fast_object(f, p, end, members);
  if (!p) return false;
  p = tov_skip_line_ws(p, end);
  if (p != end && *p != '\n') return false;
  *line_end = (size_t)(p - f->text);
  tov_take_row(f, *members);
  return true;
}

void tov_fast_unwind(tov_fast* f) {
  int64_t row = (int64_t)f->rows;
  for (size_t i = 0; i < f->ncol && i < f->ncol_alloc; i++) {
    tov_fast_col* col = &f->cols[i];
    if (col->last != row) continue;
    col->kinds[row] = TOV_K_NONE;
    col->last = -1;
    col->seen = col->row_seen;
  }
  f->rounded = f->row_rounded;
  f->prev_len = 0;  // the order may name columns that go now
  if (f->ncol == f->row_ncol) return;
  f->ncol = f->row_ncol;
  f->keys_len = f->row_keys_len;
  // The key table is filled again in place: undoing never fails.
  memset(f->slots, 0, f->nslots * sizeof(uint32_t));
  tov_slots_fill(f);
}

namespace {

// A string value of a record that yyjson read, copied to the pool of
// unescaped strings (its bytes live in the document, not in the text).
bool tov_str_copy(tov_fast* f, tov_fast_col* col, const char* bytes, size_t len,
                  uint64_t* id) {
  size_t start = f->esc_len;
  if (start > TOV_STR_MAXOFF ||
      !tov_grow_to(&f->esc, &f->esc_cap, start + len + TOV_SLACK))
    return false;
  memcpy(f->esc + start, bytes, len);
  f->esc_len = start + len;
  memset(f->esc + f->esc_len, 0, TOV_SLACK);  // read, never used
  uint64_t place = tov_str_place(start, len, true);
  return tov_intern(f, col, place, f->esc + start, len, id);
}

// The kind and cell of a value that yyjson read, as the scanner makes them
// of the same text; TOV_K_VALUE for what it does not keep exactly.
bool tov_value_cell(tov_fast* f, tov_fast_col* col, yyjson_val* val,
                    uint8_t* kind, uint64_t* cell) {
  double num;
  switch (tov_tag(val)) {
    case TOV_TAG_NULL: *kind = TOV_K_NULL; return true;
    case TOV_TAG_FALSE: *kind = TOV_K_FALSE; return true;
    case TOV_TAG_TRUE: *kind = TOV_K_TRUE; return true;
    case TOV_TAG_UINT:
    case TOV_TAG_SINT:
    case TOV_TAG_REAL:
      if (tov_is_big(val)) break;
      *kind = tov_num_kind(f, val, &num);
      memcpy(cell, &num, sizeof num);
      return true;
    case TOV_TAG_STR:
    case TOV_TAG_STR_NOESC: {
      const char* bytes = unsafe_yyjson_get_str(val);
      size_t len = unsafe_yyjson_get_len(val);
      // A NUL is refused by the general way, which names the line.
      if (memchr(bytes, 0, len)) return false;
      if (len > TOV_STR_MAXLEN) break;
      *kind = TOV_K_STR;
      return tov_str_copy(f, col, bytes, len, cell);
    }
    default:
      break;
  }
  *kind = TOV_K_VALUE;
  *cell = (uint64_t)(uintptr_t)val;
  return true;
}

bool tov_record_value(tov_fast* f, yyjson_val* obj, size_t* members) {
  int64_t row = (int64_t)f->rows;
  size_t m = unsafe_yyjson_get_len(obj);
  yyjson_val* key = m ? unsafe_yyjson_get_first(obj) : nullptr;
  for (size_t j = 0; j < m; j++) {
    const char* bytes = unsafe_yyjson_get_str(key);
    size_t len = unsafe_yyjson_get_len(key);
    yyjson_val* val = key + 1;
    key = unsafe_yyjson_get_next(val);
    if (memchr(bytes, 0, len)) return false;
    size_t slot = tov_slot_of(f, bytes, len);
    uint32_t c;
    if (f->slots[slot]) c = f->slots[slot] - 1;
    else if (!tov_add_col(f, slot, bytes, len, &c)) return false;
    tov_fast_col* col = &f->cols[c];
    if (col->last == row) return false;  // a key twice
    col->row_seen = col->seen;
    // A key that col_types leaves out: yyjson has checked its value.
    if (col->unwanted) {
      col->last = row;
      continue;
    }
    uint8_t kind;
    uint64_t cell = 0;
    if (!tov_value_cell(f, col, val, &kind, &cell)) return false;
    col->last = row;
    col->kinds[row] = kind;
    col->vals[row] = cell;
    col->seen |= tov_bit(kind);
  }
  *members = m;
  return true;
}

}  // namespace

bool tov_fast_record_value(tov_fast* f, yyjson_val* obj, size_t* members) {
  if (!tov_row_room(f)) return false;
  if (!f->slots && !tov_rehash(f, 64)) return false;
  if (!f->interns && !tov_interns_make(f, TOV_INTERNS_MIN)) return false;
  f->row_ncol = f->ncol;
  f->row_keys_len = f->keys_len;
  f->row_rounded = f->rounded;
  if (!tov_record_value(f, obj, members)) {
    tov_fast_unwind(f);
    return false;
  }
  f->prev_len = 0;
  f->rows++;
  return true;
}

int tov_fast_element(tov_fast* f, size_t* at, size_t stop) {
  const char* end = f->text + stop;
  const char* p = tov_skip_line_ws(f->text + *at, end);
  size_t members;
  p = tov_fast_object(f, p, end, &members);
  if (!p) return -1;
  p = tov_skip_line_ws(p, end);
  if (p == end || (*p != ',' && *p != ']')) return -1;
  tov_take_row(f, members);
  *at = (size_t)(p + 1 - f->text);
  return *p == ']' ? 1 : 0;
}

// ---- columns ------------------------------------------------------------------

namespace {

// The vector type the general path's scan gives the column.
tov_fast_type tov_col_type(const tov_fast_col* col, const tov_opts* opts) {
  return tov_fast_seen_type(col->seen, opts);
}

// The CHARSXP of the string at `place` in `f`: the memo's (kept by
// `memo`, the reader's state, under its hash keys) when it holds the same
// bytes, else made and kept in the memo (and its pool).
SEXP tov_memo_char(tov_fast* memo, const tov_fast* f, SEXP pool, uint64_t place) {
  const char* bytes = tov_place_bytes(f, place);
  size_t len = tov_place_len(place);
  tov_str_key k = tov_key_of(memo, bytes, len);
  size_t i = (size_t)(k.hash >> (64 - 14));
  static_assert(TOV_MEMO_SLOTS == (size_t)1 << 14, "memo index bits");
  tov_fast_memo* slot = &memo->memo[i];
  if (slot->chars && slot->len == len && slot->w0 == k.w0 && slot->w1 == k.w1 &&
      (len <= 16 || tov_same_bytes(R_CHAR(slot->chars) + 16, bytes + 16, len - 16)))
    return slot->chars;
  SEXP made = tov_mkchar(bytes, len, "a string", place & 1);
  SET_STRING_ELT(pool, (R_xlen_t)i, made);
  *slot = tov_fast_memo{k.w0, k.w1, made, (uint32_t)len};
  return made;
}

SEXP tov_col_vector(tov_fast* f, SEXP* chars, SEXP pool, const tov_fast_col* col,
                    tov_fast_type type) {
  R_xlen_t n = (R_xlen_t)f->rows;
  const uint8_t* kinds = col->kinds;
  const uint64_t* vals = col->vals;
  SEXP out;
  switch (type) {
    case TOV_FT_LGL:
    case TOV_FT_INT:
    case TOV_FT_REAL: {
      void* data;
      out = tov_fast_numbers(type, n, &data);
      tov_fast_fill(type, kinds, vals, (size_t)n, data, NA_INTEGER, NA_REAL);
      return out;
    }
    default: {
      // Each CHARSXP goes into `out` as soon as it is made, so `chars`
      // only holds strings that protected vectors hold. Polled for
      // interrupts block by block.
      out = Rf_protect(Rf_allocVector(STRSXP, n));
      tov_blocks(n, [&](R_xlen_t from, R_xlen_t to) {
        for (R_xlen_t i = from; i < to; i++)
          SET_STRING_ELT(out, i, kinds[i] == TOV_K_STR
                                     ? tov_fast_char(f, chars, pool, col, vals[i])
                                     : NA_STRING);
      });
      Rf_unprotect(1);
      return out;
    }
  }
}

}  // namespace

SEXP tov_fast_numbers(tov_fast_type type, R_xlen_t n, void** data) {
  SEXP out = Rf_allocVector(type == TOV_FT_LGL ? LGLSXP : type == TOV_FT_INT ? INTSXP : REALSXP, n);
  *data = type == TOV_FT_REAL ? static_cast<void*>(REAL(out))
          : type == TOV_FT_INT ? static_cast<void*>(INTEGER(out))
                               : static_cast<void*>(LOGICAL(out));
  return out;
}

bool tov_fast_plan(const tov_fast* f, const tov_opts* opts, int64_t cells_left) {
  if (opts->simplify != TOV_SIMPLIFY_STRICT && opts->simplify != TOV_SIMPLIFY_MIXED)
    return false;
  int64_t n = (int64_t)f->rows;
  if (n == 0) return true;
  int64_t allowance = cells_left > 0 ? cells_left / n : 0;
  if ((int64_t)f->ncol > allowance) return false;
  // A column made by the general rules gets its cells back as yyjson values:
  // integers beyond 2^53 were kept as doubles, which would not be exact.
  for (size_t i = 0; i < f->ncol; i++)
    if (tov_col_type(&f->cols[i], opts) == TOV_FT_NONE &&
        (f->cols[i].seen & tov_bit(TOV_K_BIG)))
      return false;
  return true;
}

bool tov_fast_mixed(const tov_fast* f, const tov_opts* opts) {
  for (size_t i = 0; i < f->ncol; i++)
    if (tov_col_type(&f->cols[i], opts) == TOV_FT_NONE) return true;
  return false;
}

void tov_fast_memo_ready(tov_fast* f) {
  if (!f->memo) {
    f->memo = static_cast<tov_fast_memo*>(calloc(TOV_MEMO_SLOTS, sizeof(tov_fast_memo)));
    if (!f->memo)
      tov_stop(TOV_MEMORY_ERROR, "cannot allocate %.0f bytes to read NDJSON",
               (double)(TOV_MEMO_SLOTS * sizeof(tov_fast_memo)));
  }
}

int64_t tov_fast_find(const tov_fast* f, const char* key, size_t len) {
  if (!f->slots) return -1;
  uint32_t s = f->slots[tov_slot_of(f, key, len)];
  return s ? (int64_t)s - 1 : -1;
}

bool tov_fast_inferable(const tov_fast_col* col, const tov_opts* opts) {
  return tov_col_type(col, opts) != TOV_FT_NONE;
}

SEXP tov_fast_inferred(tov_fast* f, SEXP* chars, SEXP pool, const tov_fast_col* col,
                       const tov_opts* opts) {
  return tov_col_vector(f, chars, pool, col, tov_col_type(col, opts));
}

SEXP tov_fast_char(tov_fast* f, SEXP* chars, SEXP pool, const tov_fast_col* col, uint64_t id) {
  return tov_fast_char_in(f, f, chars, pool, col, id);
}

SEXP tov_fast_char_in(tov_fast* memo, const tov_fast* f, SEXP* chars, SEXP pool,
                      const tov_fast_col* col, uint64_t id) {
  SEXP s = chars[id];
  if (!s) {
    // Strings seldom alike skip the memo, which they would only churn.
    uint64_t place = f->strs[id];
    s = col->strs_apart ? tov_mkchar(tov_place_bytes(f, place), tov_place_len(place),
                                     "a string", place & 1)
                        : tov_memo_char(memo, f, pool, place);
    chars[id] = s;
  }
  return s;
}

tov_fast_type tov_fast_seen_type(uint32_t seen, const tov_opts* opts) {
  if (seen & tov_bit(TOV_K_VALUE)) return TOV_FT_NONE;
  if (seen & tov_bit(TOV_K_STR))
    return seen & TOV_SEEN_SCALAR ? TOV_FT_NONE : TOV_FT_STR;
  if (seen & (TOV_SEEN_WIDE | tov_bit(TOV_K_REAL))) {
    if (seen & TOV_SEEN_WIDE) {
      if (opts->bigint == TOV_BIGINT_STRING && (seen & tov_bit(TOV_K_BIG)))
        return TOV_FT_NONE;
      if (opts->bigint == TOV_BIGINT_INTEGER64 && !(seen & tov_bit(TOV_K_REAL)))
        return TOV_FT_NONE;
    }
    return TOV_FT_REAL;
  }
  if (seen & tov_bit(TOV_K_INT)) return TOV_FT_INT;
  return TOV_FT_LGL;
}

const char* tov_fast_str(const tov_fast* f, uint64_t id, size_t* len) {
  uint64_t place = f->strs[id];
  *len = tov_place_len(place);
  return tov_place_bytes(f, place);
}

SEXP tov_fast_df(tov_fast* f, tov_rctx* c, SEXP pool) {
  tov_fast_memo_ready(f);
  int64_t n = (int64_t)f->rows;
  R_xlen_t ncol = (R_xlen_t)f->ncol;
  c->cells_left -= n * (int64_t)ncol;
  SEXP df = Rf_protect(Rf_allocVector(VECSXP, ncol));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, ncol));
  SEXP* chars = reinterpret_cast<SEXP*>(R_alloc(f->nstr ? f->nstr : 1, sizeof(SEXP)));
  memset(chars, 0, (f->nstr ? f->nstr : 1) * sizeof(SEXP));
  bool frames = false;
  for (R_xlen_t i = 0; i < ncol; i++) {
    const tov_fast_col* col = &f->cols[i];
    tov_fast_type type = tov_col_type(col, c->opts);
    if (type == TOV_FT_NONE) {
      SEXP v = tov_fast_value_column(f, col, c);
      frames = frames || Rf_inherits(v, "data.frame");
      SET_VECTOR_ELT(df, i, v);
    } else {
      SET_VECTOR_ELT(df, i, tov_col_vector(f, chars, pool, col, type));
    }
    SET_STRING_ELT(names, i, tov_mkkey(&c->strings, tov_col_key(f, col), col->key_len));
    R_CheckUserInterrupt();
  }
  df = tov_fast_df_done(f, c, df, names, frames);
  Rf_unprotect(2);
  return df;
}

SEXP tov_fast_df_done(const tov_fast* f, tov_rctx* c, SEXP df, SEXP names, bool frames) {
  int64_t n = (int64_t)f->rows;
  tov_df_attributes(df, names, n);
  if (frames && c->opts->nested == TOV_NESTED_FLATTEN) df = tov_flatten_frames(df, n);
  c->rounded += f->rounded;
  return df;
}

// ---- ranges of lines, and parts scanned apart ---------------------------------

tov_fast_span tov_fast_scan(tov_fast* f, size_t at, size_t stop, uint64_t max_lines) {
  tov_fast_span span = {at, 0, 0, 0, false, 0};
  const char* text = f->text;
  while (at <= stop && span.lines < max_lines) {
    size_t end = at;
    while (end < stop && tov_line_ws(text[end])) end++;
    if (text[end] != '\n') {
      size_t members, ncol = f->ncol;
      if (!tov_fast_record(f, at, stop, &end, &members)) {
        // The line may yet be read by yyjson into the same columns.
        tov_fast_unwind(f);
        span.stuck = true;
        span.ncol = ncol;
        break;
      }
      span.records++;
      span.values += 1 + 2 * members;
    }
    span.lines++;
    at = end + 1;
  }
  span.next = at;
  if (!span.stuck) span.ncol = f->ncol;
  return span;
}

namespace {

// Room in `f` for `rows` more rows and for the columns of `part` (the
// first `ncol` of them) that `f` lacks, so that appending rows of `part`
// cannot fail half-way.
bool tov_append_room(tov_fast* f, const tov_fast* part, size_t rows, size_t ncol) {
  rows += f->rows;
  if (rows > f->rows_cap) {
    size_t cap = f->rows_cap ? f->rows_cap : TOV_FIRST_ROWS;
    while (cap < rows) cap *= 2;
    if (!tov_rows_grow(f, cap)) return false;
  }
  if (!f->slots && !tov_rehash(f, 64)) return false;
  size_t added = 0, key_bytes = 0;
  for (size_t j = 0; j < ncol; j++) {
    const tov_fast_col* col = &part->cols[j];
    if (f->slots[tov_slot_of(f, tov_col_key(part, col), col->key_len)]) continue;
    added++;
    key_bytes += col->key_len;
  }
  if (added == 0) return true;
  size_t cols = f->ncol + added;
  if (cols >= UINT32_MAX - 1) return false;
  for (size_t i = f->ncol; i < cols; i++)
    if (!tov_col_buffers(f, i)) return false;
  if (!tov_grow_to(&f->keys, &f->keys_cap, f->keys_len + key_bytes + 1)) return false;
  size_t nslots = f->nslots;
  while (2 * cols > nslots) nslots *= 2;
  return nslots == f->nslots || tov_rehash(f, nslots);
}

// Room for the strings of `part` (appended by tov_fast_append_strings).
bool tov_strings_room(tov_fast* f, const tov_fast* part) {
  if (part->esc_len &&
      (f->esc_len + part->esc_len > TOV_STR_MAXOFF ||
       !tov_grow_to(&f->esc, &f->esc_cap, f->esc_len + part->esc_len + TOV_SLACK)))
    return false;
  return !part->nstr || (f->nstr + part->nstr < UINT32_MAX - 1 &&
                         tov_grow_to(&f->strs, &f->strs_cap, f->nstr + part->nstr));
}

// Copies the string numbers of `part` after those of `f` (room made);
// returns the number that the first of them gets.
uint64_t tov_copy_strings(tov_fast* f, const tov_fast* part) {
  size_t esc_base = f->esc_len;
  if (part->esc_len) {
    memcpy(f->esc + esc_base, part->esc, part->esc_len);
    f->esc_len += part->esc_len;
    memset(f->esc + f->esc_len, 0, TOV_SLACK);  // read, never used
  }
  uint64_t str_base = f->nstr;
  for (size_t i = 0; i < part->nstr; i++) {
    uint64_t place = part->strs[i];
    f->strs[f->nstr++] = place & 1 ? place + ((uint64_t)esc_base << 25) : place;
  }
  return str_base;
}

// Appends rows [first, first + n) of the first `ncol` columns of `part`
// (room made), its string numbers shifted by `str_base`. `seen`: the
// columns' kinds are those of these rows alone (else they are counted
// from the rows).
void tov_copy_rows(tov_fast* f, const tov_fast* part, size_t first, size_t n, size_t ncol,
                   uint64_t str_base, bool seen) {
  for (size_t j = 0; j < ncol; j++) {
    const tov_fast_col* from = &part->cols[j];
    const char* key = tov_col_key(part, from);
    size_t slot = tov_slot_of(f, key, from->key_len);
    uint32_t c;
    if (f->slots[slot]) {
      c = f->slots[slot] - 1;
    } else {
      tov_add_col(f, slot, key, from->key_len, &c);
      f->cols[c].strs_apart = from->strs_apart;
    }
    tov_fast_col* col = &f->cols[c];
    const uint8_t* kinds = from->kinds + first;
    const uint64_t* vals = from->vals + first;
    memcpy(col->kinds + f->rows, kinds, n);
    uint64_t* to = col->vals + f->rows;
    if (from->seen & tov_bit(TOV_K_STR)) {
      for (size_t i = 0; i < n; i++)
        to[i] = kinds[i] == TOV_K_STR ? vals[i] + str_base : vals[i];
    } else {
      memcpy(to, vals, n * sizeof(uint64_t));
    }
    if (seen) {
      col->seen |= from->seen;
    } else {
      uint32_t bits = 0;
      for (size_t i = 0; i < n; i++) bits |= tov_bit(kinds[i]);
      col->seen |= bits & ~tov_bit(TOV_K_NONE);
    }
  }
  f->rows += n;
  f->prev_len = 0;
}

// Whether `part` holds cells of records that yyjson read: they point into
// documents the part does not own, so it is not appended (the chunk goes
// on the one-thread way). Cells of that kind already in `f` stay where
// they are.
bool tov_has_values(const tov_fast* part, size_t ncol) {
  for (size_t j = 0; j < ncol; j++)
    if (part->cols[j].seen & tov_bit(TOV_K_VALUE)) return true;
  return false;
}

}  // namespace

bool tov_fast_append(tov_fast* f, const tov_fast* part, size_t ncol) {
  size_t n = part->rows;
  if (n == 0) return true;
  if (tov_has_values(part, ncol) || !tov_strings_room(f, part) ||
      !tov_append_room(f, part, n, ncol))
    return false;
  // From here on nothing fails: the strings first, then the columns.
  uint64_t str_base = tov_copy_strings(f, part);
  tov_copy_rows(f, part, 0, n, ncol, str_base, true);
  f->rounded += part->rounded;
  return true;
}

bool tov_fast_append_strings(tov_fast* f, const tov_fast* part, uint64_t* str_base) {
  if (!tov_strings_room(f, part)) return false;
  *str_base = tov_copy_strings(f, part);
  return true;
}

bool tov_fast_append_rows(tov_fast* f, const tov_fast* part, size_t first, size_t n,
                          size_t ncol, uint64_t str_base, int64_t rounded) {
  if (n == 0) return true;
  if (tov_has_values(part, ncol) || !tov_append_room(f, part, n, ncol)) return false;
  tov_copy_rows(f, part, first, n, ncol, str_base, false);
  f->rounded += rounded;
  return true;
}
