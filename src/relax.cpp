// Relaxed JSON: the names of the relaxations and the tidying of documents
// read with them.
#include "relax.h"

#include <cmath>
#include <cstring>

const tov_relaxation tov_relaxations[] = {
    {"comments", YYJSON_READ_ALLOW_COMMENTS},
    {"trailing_commas", YYJSON_READ_ALLOW_TRAILING_COMMAS},
    {"nan_inf", YYJSON_READ_ALLOW_INF_AND_NAN},
    {"single_quotes", YYJSON_READ_ALLOW_SINGLE_QUOTED_STR},
    {"unquoted_keys", YYJSON_READ_ALLOW_UNQUOTED_KEY},
    // A document's byte order mark is always skipped; this lets every
    // NDJSON line start with one.
    {"bom", YYJSON_READ_ALLOW_BOM},
    {"json5", YYJSON_READ_JSON5},
    {"invalid_unicode", YYJSON_READ_ALLOW_INVALID_UNICODE},
    {nullptr, 0}};

static void* tov_r_alloc(void*, size_t size) { return R_alloc(size, 1); }

const tov_tidy_alloc tov_tidy_r_alloc = {tov_r_alloc, nullptr};

static char* tov_tidy_take(const tov_tidy_alloc* alloc, size_t size) {
  char* out = static_cast<char*>(alloc->fn(alloc->ctx, size));
  if (!out)
    tov_stop(TOV_MEMORY_ERROR, "out of memory tidying relaxed JSON (%.0f bytes)",
             (double)size);
  return out;
}

// ---- strings ------------------------------------------------------------------

// The bytes of the invalid sequence at s (s[0] >= 0x80, not the start of a
// valid sequence): the lead byte and the continuation bytes that could
// still have made a valid sequence with it, or the lone byte.
static size_t tov_bad_len(const unsigned char* s, size_t left) {
  unsigned char b = s[0];
  unsigned char lo = 0x80, hi = 0xBF;
  size_t len;
  if (b >= 0xC2 && b <= 0xDF) len = 2;
  else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t n = 1;
  while (n < len && n < left && s[n] >= lo && s[n] <= hi) {
    n++;
    lo = 0x80;
    hi = 0xBF;
  }
  return n;
}

// The length of the valid sequence at s[i] (0: invalid), within n bytes.
static inline size_t tov_good_len(const char* s, size_t i, size_t n) {
  if ((unsigned char)s[i] < 0x80) return 1;
  // tov_utf8_seq_len stops at the first byte that does not fit, so it
  // reads past the string only where a terminating NUL would stop it;
  // a bounded copy keeps it within the string.
  char buf[4] = {0, 0, 0, 0};
  size_t k = n - i < 4 ? n - i : 4;
  memcpy(buf, s + i, k);
  return (size_t)tov_utf8_seq_len(buf);
}

// The string with U+FFFD for each invalid sequence, or nullptr when it is
// valid UTF-8.
static const char* tov_tidy_utf8(const char* s, size_t n, size_t* out_len,
                                 const tov_tidy_alloc* alloc) {
  size_t i = 0, bad = 0, bad_bytes = 0;
  for (; i < n;) {
    size_t k = tov_good_len(s, i, n);
    if (k) {
      i += k;
      continue;
    }
    size_t b = tov_bad_len(reinterpret_cast<const unsigned char*>(s) + i, n - i);
    bad++;
    bad_bytes += b;
    i += b;
  }
  if (!bad) return nullptr;
  *out_len = n - bad_bytes + 3 * bad;
  char* out = tov_tidy_take(alloc, *out_len + 1);
  size_t o = 0;
  for (i = 0; i < n;) {
    size_t k = tov_good_len(s, i, n);
    if (k) {
      memcpy(out + o, s + i, k);
      o += k;
      i += k;
    } else {
      memcpy(out + o, "\xEF\xBF\xBD", 3);
      o += 3;
      i += tov_bad_len(reinterpret_cast<const unsigned char*>(s) + i, n - i);
    }
  }
  out[o] = '\0';
  return out;
}

// ---- numbers ------------------------------------------------------------------


// Whether s[0, n) is a number as strict JSON writes it.
static bool tov_plain_number(const char* s, size_t n) {
  size_t i = 0;
  if (i < n && s[i] == '-') i++;
  if (i >= n || !tov_digit(s[i])) return false;
  if (s[i] == '0') i++;
  else while (i < n && tov_digit(s[i])) i++;
  if (i < n && s[i] == '.') {
    i++;
    if (i >= n || !tov_digit(s[i])) return false;
    while (i < n && tov_digit(s[i])) i++;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    if (i >= n || !tov_digit(s[i])) return false;
    while (i < n && tov_digit(s[i])) i++;
  }
  return i == n;
}

// A raw number in a form strict JSON lacks: its plain text where there is
// one, else (as_text) the text of the number yyjson reads it as, or null
// for NaN and infinities, else a double.
static void tov_tidy_number(yyjson_val* val, yyjson_read_flag allow,
                            bool as_text, const tov_tidy_alloc* alloc) {
  const char* s = unsafe_yyjson_get_raw(val);
  size_t n = unsafe_yyjson_get_len(val);
  if (tov_plain_number(s, n)) return;
  if (n > 1 && s[0] == '+' && tov_plain_number(s + 1, n - 1)) {
    unsafe_yyjson_set_raw(val, s + 1, n - 1);
    return;
  }
  const void* mark = vmaxget();
  char* text = R_alloc(n + 1, 1);
  memcpy(text, s, n);
  text[n] = '\0';
  yyjson_val num;
  yyjson_read_flag flags = allow & (YYJSON_READ_ALLOW_EXT_NUMBER |
                                    YYJSON_READ_ALLOW_INF_AND_NAN);
  bool read = yyjson_read_number(text, &num, flags | YYJSON_READ_BIGNUM_AS_RAW,
                                 nullptr, nullptr) != nullptr &&
              !unsafe_yyjson_is_raw(&num);
  // Beyond 64 bits (hexadecimal, say): R reads any of these forms.
  if (!read) unsafe_yyjson_set_real(&num, R_strtod(text, nullptr));
  vmaxset(mark);
  if (!as_text) {
    if (unsafe_yyjson_is_real(&num)) unsafe_yyjson_set_real(val, num.uni.f64);
    else *val = num;
    return;
  }
  if (unsafe_yyjson_is_real(&num) && !std::isfinite(num.uni.f64)) {
    unsafe_yyjson_set_null(val);
    return;
  }
  char buf[40];
  char* end = yyjson_write_number(&num, buf);
  size_t len = end ? (size_t)(end - buf) : 0;
  if (!len) {
    unsafe_yyjson_set_null(val);
    return;
  }
  char* out = tov_tidy_take(alloc, len + 1);
  memcpy(out, buf, len);
  out[len] = '\0';
  unsafe_yyjson_set_raw(val, out, len);
}

// ---- documents ----------------------------------------------------------------

void tov_relax_tidy(yyjson_doc* doc, yyjson_read_flag allow, bool as_text,
                    const tov_tidy_alloc* alloc) {
  if (!doc || !tov_relax_untidy(allow)) return;
  bool strings = (allow & YYJSON_READ_ALLOW_INVALID_UNICODE) != 0;
  // A document's values lie in one block, containers before their members.
  yyjson_val* end = doc->root + doc->val_read;
  for (yyjson_val* v = doc->root; v < end; v++) {
    if (strings && unsafe_yyjson_is_str(v)) {
      size_t len = 0;
      const char* fixed = tov_tidy_utf8(unsafe_yyjson_get_str(v),
                                        unsafe_yyjson_get_len(v), &len, alloc);
      if (fixed) {
        yyjson_subtype subtype = unsafe_yyjson_get_subtype(v);
        unsafe_yyjson_set_tag(v, YYJSON_TYPE_STR, subtype, len);
        v->uni.str = fixed;
      }
    } else if (unsafe_yyjson_is_raw(v)) {
      tov_tidy_number(v, allow, as_text, alloc);
    } else if (as_text && unsafe_yyjson_is_real(v) &&
               !std::isfinite(v->uni.f64)) {
      unsafe_yyjson_set_null(v);
    }
  }
}
