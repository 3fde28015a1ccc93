// The validating scanner. It walks the bytes once, keeping only a bit per
// open container (object or array), and follows yyjson's reader with
// YYJSON_READ_ALLOW_BOM | YYJSON_READ_BIGNUM_AS_RAW: whitespace is space,
// tab, line feed and carriage return; numbers are checked by their grammar
// only, since every number the grammar admits reads (big ones as raw text);
// strings must be valid UTF-8, without encoded surrogates, and a \u escape
// of a high surrogate must be followed by one of a low surrogate.
//
// Runs of whitespace, string bodies and digits are skipped 16 bytes at a
// time with SSE2 where the input has 16 bytes left, and byte by byte
// elsewhere (and everywhere without SSE2, or under TOV_VALIDATE_SCALAR);
// other characters are checked by the package's UTF-8 rules (utf8.h),
// three-byte ones five, two or one at a time. fuzz/validate.sh compares
// both builds with yyjson.
#include "validate.h"
#include "utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(TOV_VALIDATE_SCALAR)
#include <emmintrin.h>
#define TOV_VALIDATE_SSE2 1
#endif

namespace {

typedef const unsigned char* ptr;

#if defined(__GNUC__) || defined(__clang__)
#define TOV_SCAN_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define TOV_SCAN_UNLIKELY(x) (x)
#endif

// Containers nested deeper than this are left to yyjson.
constexpr size_t TOV_SCAN_DEPTH = 64 * 1024;

inline bool tov_is_space(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline bool tov_is_digit(unsigned char c) { return (unsigned char)(c - '0') < 10; }

#ifdef TOV_VALIDATE_SSE2
inline __m128i tov_load(ptr p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
#endif

// The first byte at or after cur that is not whitespace (or end). Runs of
// spaces and line feeds (a line break and its indentation) are skipped 16
// bytes at a time; tabs and carriage returns one at a time.
inline ptr tov_skip_space(ptr cur, ptr end) {
  // Bytes above the space are never whitespace: the common case.
  if (cur < end && *cur > ' ') return cur;
  for (;;) {
#ifdef TOV_VALIDATE_SSE2
    const __m128i sp = _mm_set1_epi8(' '), lf = _mm_set1_epi8('\n');
    while (end - cur >= 16) {
      __m128i v = tov_load(cur);
      __m128i ws = _mm_or_si128(_mm_cmpeq_epi8(v, sp), _mm_cmpeq_epi8(v, lf));
      unsigned other = (unsigned)_mm_movemask_epi8(ws) ^ 0xFFFFu;
      if (other) {
        cur += __builtin_ctz(other);
        break;
      }
      cur += 16;
    }
#endif
    if (cur == end || *cur > ' ' || !tov_is_space(*cur)) return cur;
    cur++;
  }
}

// tov_skip_space() where a single space is the most common run (after a
// colon), which a look at the next byte settles more cheaply than a block.
inline ptr tov_skip_space1(ptr cur, ptr end) {
  if (cur < end && *cur > ' ') return cur;
  if (end - cur >= 2 && *cur == ' ' && cur[1] > ' ') return cur + 1;
  return tov_skip_space(cur, end);
}

// The first byte at or after cur that is not a digit (or end).
inline ptr tov_skip_digits(ptr cur, ptr end) {
  if (cur < end && !tov_is_digit(*cur)) return cur;
  if (end - cur >= 4) {
    if (!tov_is_digit(cur[1])) return cur + 1;
    if (!tov_is_digit(cur[2])) return cur + 2;
    if (!tov_is_digit(cur[3])) return cur + 3;
    cur += 4;
  }
#ifdef TOV_VALIDATE_SSE2
  const __m128i below = _mm_set1_epi8('0'), above = _mm_set1_epi8('9');
  while (end - cur >= 16) {
    __m128i v = tov_load(cur);
    // Bytes from 0x80 compare as negative, so below '0'.
    __m128i other = _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpgt_epi8(v, above));
    unsigned mask = (unsigned)_mm_movemask_epi8(other);
    if (mask) return cur + __builtin_ctz(mask);
    cur += 16;
  }
#endif
  while (cur < end && tov_is_digit(*cur)) cur++;
  return cur;
}

// A number from cur (a minus sign or a digit): the byte after it, or nullptr
// when its grammar is broken. A leading zero ends the integer part: what
// follows it is then refused by the caller as content after a value.
inline ptr tov_scan_number(ptr cur, ptr end) {
  if (*cur == '-') {
    cur++;
    if (cur == end || !tov_is_digit(*cur)) return nullptr;
  }
  if (*cur++ != '0') cur = tov_skip_digits(cur, end);
  if (cur < end && *cur == '.') {
    ptr digits = ++cur;
    cur = tov_skip_digits(cur, end);
    if (cur == digits) return nullptr;
  }
  if (cur < end && (*cur | 0x20) == 'e') {
    cur++;
    if (cur < end && (*cur == '+' || *cur == '-')) cur++;
    ptr digits = cur;
    cur = tov_skip_digits(cur, end);
    if (cur == digits) return nullptr;
  }
  return cur;
}

// An escape from cur (a backslash): the byte after it, or nullptr. Kept out
// of line: escapes are rare, and inlined it costs the string loop registers.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline))
#endif
ptr tov_scan_escape(ptr cur, ptr end) {
  if (end - cur < 2) return nullptr;
  switch (cur[1]) {
  case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
    return cur + 2;
  case 'u':
    break;
  default:
    return nullptr;
  }
  if (end - cur < 6) return nullptr;
  int32_t hi = tov_hex4(reinterpret_cast<const char*>(cur + 2));  // negative when a digit is not hex
  if (hi < 0) return nullptr;
  if ((hi & 0xF800) != 0xD800) return cur + 6;
  if (hi >= 0xDC00) return nullptr;  // a low surrogate first
  if (end - cur < 12 || cur[6] != '\\' || cur[7] != 'u') return nullptr;
  int32_t lo = tov_hex4(reinterpret_cast<const char*>(cur + 8));
  if (lo < 0 || (lo & 0xFC00) != 0xDC00) return nullptr;
  return cur + 12;
}

inline uint32_t tov_load32(ptr p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// A string from cur (the byte after its opening quote): the byte after its
// closing quote, or nullptr.
inline ptr tov_scan_string(ptr cur, ptr end) {
  for (;;) {
#ifdef TOV_VALIDATE_SSE2
    const __m128i quote = _mm_set1_epi8('"'), bslash = _mm_set1_epi8('\\');
    const __m128i ctrl = _mm_set1_epi8(' ');
    for (;;) {
      if (end - cur < 16) goto bytewise;
      __m128i v = tov_load(cur);
      // Signed: control characters and bytes from 0x80 are below the space.
      __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)),
                                  _mm_cmplt_epi8(v, ctrl));
      unsigned mask = (unsigned)_mm_movemask_epi8(stop);
      if (mask) {
        cur += __builtin_ctz(mask);
        goto special;
      }
      cur += 16;
    }
  bytewise:
#endif
    while (cur < end && *cur >= ' ' && *cur < 0x80 && *cur != '"' && *cur != '\\') cur++;
    if (cur == end) return nullptr;
#ifdef TOV_VALIDATE_SSE2
  special:
#endif
    unsigned char c = *cur;
    if (c == '"') return cur + 1;
    if (c == '\\') {
      cur = tov_scan_escape(cur, end);
    } else if (c >= 0x80) {
      cur = tov_utf8_run(cur, end);
    } else {
      return nullptr;  // a control character
    }
    if (!cur) return nullptr;
  }
}

// Whether the literal `word` (of n bytes, 4 or 5) is at cur.
inline bool tov_match(ptr cur, ptr end, const char* word, size_t n) {
  if ((size_t)(end - cur) < n) return false;
  ptr w = reinterpret_cast<ptr>(word);
  return tov_load32(cur) == tov_load32(w) && (n == 4 || cur[4] == w[4]);
}

// A value other than an object or array at cur (before end): the byte
// after it, or nullptr when it is not one.
inline ptr tov_scan_scalar(ptr cur, ptr end) {
  switch (*cur) {
  case '"':
    return tov_scan_string(cur + 1, end);
  case '-': case '0': case '1': case '2': case '3': case '4':
  case '5': case '6': case '7': case '8': case '9':
    return tov_scan_number(cur, end);
  case 't':
    return tov_match(cur, end, "true", 4) ? cur + 4 : nullptr;
  case 'f':
    return tov_match(cur, end, "false", 5) ? cur + 5 : nullptr;
  case 'n':
    return tov_match(cur, end, "null", 4) ? cur + 4 : nullptr;
  default:
    return nullptr;
  }
}

// Opens a container at depth `depth`: false when the scanner cannot track
// that deep.
inline bool tov_push(uint64_t* open, size_t* depth, bool object) {
  size_t d = *depth;
  if (d == TOV_SCAN_DEPTH) return false;
  uint64_t bit = (uint64_t)1 << (d % 64);
  if (d % 64 == 0) open[d / 64] = 0;
  if (object) open[d / 64] |= bit;
  else open[d / 64] &= ~bit;
  *depth = d + 1;
  return true;
}

// Calls `poll` and sets the next place to call it.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline))
#endif
ptr tov_scan_poll(ptr cur, ptr end, void (*poll)(void)) {
  if (poll) poll();
  return (size_t)(end - cur) > TOV_SCAN_POLL_BYTES ? cur + TOV_SCAN_POLL_BYTES : end;
}

}  // namespace

// The grammar as a state machine. Values in arrays and in objects are read
// by separate copies of the same steps, so that each knows where to go next
// without asking the stack (and each branch learns its own pattern); the
// stack is read only when a container closes.
tov_verdict tov_scan_json(const char* bytes, size_t len, void (*poll)(void)) {
  ptr cur = reinterpret_cast<ptr>(bytes);
  ptr end = cur + len;
  // Checked where a value ends (a comma, a closing bracket): one comparison.
  ptr poll_at = tov_scan_poll(cur, end, nullptr);
  // Bit d of `open` is set when the container at depth d (from 0) is an
  // object; `depth` containers are open.
  uint64_t open[TOV_SCAN_DEPTH / 64];
  size_t depth = 0;

  if (len >= 3 && cur[0] == 0xEF && cur[1] == 0xBB && cur[2] == 0xBF) cur += 3;
  cur = tov_skip_space(cur, end);
  if (cur == end) return TOV_JSON_INVALID;
  if (*cur == '{') goto obj_open;
  if (*cur == '[') goto arr_open;
  cur = tov_scan_scalar(cur, end);
  if (!cur) return TOV_JSON_INVALID;
  goto doc_end;

arr_open:
  if (!tov_push(open, &depth, false)) return TOV_JSON_UNKNOWN;
  cur = tov_skip_space(cur + 1, end);
  if (cur < end && *cur == ']') goto close;
arr_value:
  if (cur == end) return TOV_JSON_INVALID;
  if (*cur == '{') goto obj_open;
  if (*cur == '[') goto arr_open;
  cur = tov_scan_scalar(cur, end);
  if (!cur) return TOV_JSON_INVALID;
arr_next:
  cur = tov_skip_space(cur, end);
  if (cur == end) return TOV_JSON_INVALID;
  if (*cur == ',') {
    if (TOV_SCAN_UNLIKELY(cur >= poll_at)) poll_at = tov_scan_poll(cur, end, poll);
    cur = tov_skip_space(cur + 1, end);
    goto arr_value;
  }
  if (*cur == ']') goto close;
  return TOV_JSON_INVALID;

obj_open:
  if (!tov_push(open, &depth, true)) return TOV_JSON_UNKNOWN;
  cur = tov_skip_space(cur + 1, end);
  if (cur < end && *cur == '}') goto close;
obj_key:
  if (cur == end || *cur != '"') return TOV_JSON_INVALID;
  cur = tov_scan_string(cur + 1, end);
  if (!cur) return TOV_JSON_INVALID;
  cur = tov_skip_space(cur, end);
  if (cur == end || *cur != ':') return TOV_JSON_INVALID;
  cur = tov_skip_space1(cur + 1, end);
  if (cur == end) return TOV_JSON_INVALID;
  if (*cur == '{') goto obj_open;
  if (*cur == '[') goto arr_open;
  cur = tov_scan_scalar(cur, end);
  if (!cur) return TOV_JSON_INVALID;
obj_next:
  cur = tov_skip_space(cur, end);
  if (cur == end) return TOV_JSON_INVALID;
  if (*cur == ',') {
    if (TOV_SCAN_UNLIKELY(cur >= poll_at)) poll_at = tov_scan_poll(cur, end, poll);
    cur = tov_skip_space(cur + 1, end);
    goto obj_key;
  }
  if (*cur == '}') goto close;
  return TOV_JSON_INVALID;

close:  // cur is at the closing bracket, which matches the innermost container
  if (TOV_SCAN_UNLIKELY(cur >= poll_at)) poll_at = tov_scan_poll(cur, end, poll);
  cur++;
  if (--depth == 0) goto doc_end;
  if (open[(depth - 1) / 64] >> ((depth - 1) % 64) & 1) goto obj_next;
  goto arr_next;

doc_end:
  cur = tov_skip_space(cur, end);
  return cur == end ? TOV_JSON_VALID : TOV_JSON_INVALID;
}
