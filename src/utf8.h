// What well-formed UTF-8 is, for every part of the package that checks it:
// no overlong forms, no encoded surrogates (ED A0..BF), nothing above
// U+10FFFF. Plain C++, no R: native threads and the standalone build of the
// validating scanner (fuzz/validate.cpp) use it too.
#ifndef TOVREL_UTF8_H
#define TOVREL_UTF8_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(TOV_VALIDATE_SCALAR)
#include <emmintrin.h>
#define TOV_UTF8_SSE2 1
#endif

// Per lead byte of a UTF-8 sequence: its length (0 when the byte cannot
// lead) and the range of its second byte. The second byte is where the
// rules bite; every later byte is a plain continuation byte (80..BF).
struct tov_utf8_lead_table {
  unsigned char len[256], lo[256], hi[256];
  constexpr tov_utf8_lead_table() : len(), lo(), hi() {
    for (int c = 0xC2; c <= 0xF4; c++) {
      len[c] = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      lo[c] = 0x80;
      hi[c] = 0xBF;
    }
    lo[0xE0] = 0xA0;  // E0 80..9F would be overlong
    hi[0xED] = 0x9F;  // ED A0..BF would be surrogates
    lo[0xF0] = 0x90;  // F0 80..8F would be overlong
    hi[0xF4] = 0x8F;  // F4 90.. would be above U+10FFFF
  }
};
constexpr tov_utf8_lead_table tov_utf8_lead;

inline bool tov_utf8_is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length (1-4) of the well-formed UTF-8 sequence at s, or 0. Reads past the
// lead byte only while the bytes fit, so a NUL-terminated string is safe.
inline int tov_utf8_seq_len(const char* str) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(str);
  unsigned c = s[0];
  if (c < 0x80) return 1;
  int len = tov_utf8_lead.len[c];
  if (len == 0 || s[1] < tov_utf8_lead.lo[c] || s[1] > tov_utf8_lead.hi[c]) return 0;
  for (int i = 2; i < len; i++)
    if (!tov_utf8_is_cont(s[i])) return 0;
  return len;
}

// A run of non-ASCII characters from cur (a byte from 0x80) up to the next
// ASCII byte or end: the byte after the run, or nullptr when a sequence in
// it is not well-formed. Three-byte sequences (most characters of Asian
// scripts) are checked five, two or one at a time by their bit pattern;
// the rest by the lead table.
inline const unsigned char* tov_utf8_run(const unsigned char* cur,
                                         const unsigned char* end) {
  do {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Lead 1110xxxx, then two 10xxxxxx, minus the overlong forms (E0 with a
    // second byte below A0) and the surrogates (ED from A0).
#ifdef TOV_UTF8_SSE2
    if (end - cur >= 16) {  // five at a time
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur));
      const __m128i shape_bits = _mm_setr_epi8(
          '\xF0', '\xC0', '\xC0', '\xF0', '\xC0', '\xC0', '\xF0', '\xC0',
          '\xC0', '\xF0', '\xC0', '\xC0', '\xF0', '\xC0', '\xC0', 0);
      const __m128i shape = _mm_setr_epi8(
          '\xE0', '\x80', '\x80', '\xE0', '\x80', '\x80', '\xE0', '\x80',
          '\x80', '\xE0', '\x80', '\x80', '\xE0', '\x80', '\x80', 0);
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, shape_bits), shape)) == 0xFFFF) {
        // At each lead: its low bits with bit 5 of the next byte; 0 is
        // overlong, 0x2D a surrogate.
        const __m128i pick = _mm_setr_epi8(
            0x0F, 0x20, 0, 0x0F, 0x20, 0, 0x0F, 0x20, 0, 0x0F, 0x20, 0, 0x0F, 0x20, 0, 0);
        __m128i x = _mm_and_si128(v, pick);
        __m128i y = _mm_or_si128(x, _mm_srli_si128(x, 1));
        __m128i bad = _mm_or_si128(_mm_cmpeq_epi8(y, _mm_setzero_si128()),
                                   _mm_cmpeq_epi8(y, _mm_set1_epi8(0x2D)));
        if (_mm_movemask_epi8(bad) & 0x1249) return nullptr;  // bytes 0, 3, 6, 9, 12
        cur += 15;
        continue;
      }
    }
#endif
    if (end - cur >= 8) {  // two at a time
      uint64_t v2;
      memcpy(&v2, cur, 8);
      if ((v2 & 0xC0C0F0C0C0F0u) == 0x8080E08080E0u) {
        uint32_t a = (uint32_t)(v2 & 0x200Fu), b = (uint32_t)(v2 >> 24 & 0x200Fu);
        if (a == 0 || a == 0x200Du || b == 0 || b == 0x200Du) return nullptr;
        cur += 6;
        continue;
      }
    }
    if (end - cur >= 4) {
      uint32_t v;
      memcpy(&v, cur, 4);
      if ((v & 0x00C0C0F0u) == 0x008080E0u) {
        uint32_t bits = v & 0x0000200Fu;
        if (bits == 0 || bits == 0x0000200Du) return nullptr;
        cur += 3;
        continue;
      }
    }
#endif
    unsigned c = cur[0];
    ptrdiff_t len = tov_utf8_lead.len[c];
    if (len == 0 || end - cur < len) return nullptr;
    if (cur[1] < tov_utf8_lead.lo[c] || cur[1] > tov_utf8_lead.hi[c]) return nullptr;
    if (len >= 3 && !tov_utf8_is_cont(cur[2])) return nullptr;
    if (len == 4 && !tov_utf8_is_cont(cur[3])) return nullptr;
    cur += len;
  } while (cur < end && *cur >= 0x80);
  return cur;
}

// ---- JSON strings -----------------------------------------------------------

// Per byte: the value of a hex digit, or TOV_NOT_HEX.
constexpr unsigned char TOV_NOT_HEX = 0x10;
struct tov_hex_digits_table {
  unsigned char val[256];
  constexpr tov_hex_digits_table() : val() {
    for (int i = 0; i < 256; i++) val[i] = TOV_NOT_HEX;
    for (int i = 0; i < 10; i++) val['0' + i] = (unsigned char)i;
    for (int i = 0; i < 6; i++) {
      val['a' + i] = (unsigned char)(10 + i);
      val['A' + i] = (unsigned char)(10 + i);
    }
  }
};
constexpr tov_hex_digits_table tov_hex_digits;

// The value of the four hex digits of a \u escape at str (with 4 bytes
// there), or -1.
inline int32_t tov_hex4(const char* str) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(str);
  uint32_t a = tov_hex_digits.val[p[0]], b = tov_hex_digits.val[p[1]];
  uint32_t c = tov_hex_digits.val[p[2]], d = tov_hex_digits.val[p[3]];
  if ((a | b | c | d) & TOV_NOT_HEX) return -1;
  return (int32_t)(a << 12 | b << 8 | c << 4 | d);
}

// Bytes a string runs over without a closer look: printable ASCII other
// than the quote and the backslash.
struct tov_plain_table {
  bool plain[256];
  constexpr tov_plain_table() : plain() {
    for (int i = 0x20; i < 0x80; i++) plain[i] = i != '"' && i != '\\';
  }
};
constexpr tov_plain_table tov_plain{};

// Runs over the plain bytes and well-formed UTF-8 of a string's content
// from p; stops at a quote or a backslash, or gives nullptr at anything
// JSON refuses there. The text must end in a byte that stops the run (a
// control character, a NUL), which is refused.
inline const char* tov_str_run(const char* p) {
  for (;;) {
    while (tov_plain.plain[(unsigned char)*p]) p++;
    unsigned char ch = (unsigned char)*p;
    if (ch == '"' || ch == '\\') return p;
    if (ch < 0x80) return nullptr;  // a control character
    int seq = tov_utf8_seq_len(p);
    if (seq == 0) return nullptr;
    p += seq;
  }
}

// Writes code point cp as UTF-8 at out; returns the bytes written.
inline size_t tov_put_utf8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    out[0] = (char)cp;
    return 1;
  }
  if (cp < 0x800) {
    out[0] = (char)(0xC0 | (cp >> 6));
    out[1] = (char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = (char)(0xE0 | (cp >> 12));
    out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = (char)(0xF0 | (cp >> 18));
  out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
  out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
  out[3] = (char)(0x80 | (cp & 0x3F));
  return 4;
}

// The closing quote of a string whose content runs on from p, found by
// its escapes alone; nullptr at a control character, which JSON refuses.
inline const char* tov_str_close(const char* p) {
  while (*p != '"') {
    if ((unsigned char)*p < 0x20) return nullptr;
    if (*p == '\\') {
      if ((unsigned char)p[1] < 0x20) return nullptr;
      p++;
    }
    p++;
  }
  return p;
}

// Unescapes a string's content from p (a backslash or its closing quote q,
// as tov_str_close found it) into out, which has room for q - p bytes.
// Returns the byte after the closing quote with *out_end after the last
// byte written, or nullptr at anything JSON refuses, and at \u0000 and lone
// surrogates, which an R string cannot hold.
inline const char* tov_unescape(const char* p, const char* q, char* out,
                                char** out_end) {
  for (;;) {
    // p is at a backslash or the closing quote
    if (*p == '"') break;
    char esc = p[1];
    p += 2;
    switch (esc) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '/': *out++ = '/'; break;
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      case 'u': {
        if (q - p < 4) return nullptr;
        int32_t cp = tov_hex4(p);
        if (cp <= 0) return nullptr;  // not hex, or NUL
        p += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (q - p < 6 || p[0] != '\\' || p[1] != 'u') return nullptr;
          int32_t lo = tov_hex4(p + 2);
          if (lo < 0xDC00 || lo > 0xDFFF) return nullptr;
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        out += tov_put_utf8(out, (uint32_t)cp);
        break;
      }
      default:
        return nullptr;
    }
    const char* run = tov_str_run(p);
    if (!run) return nullptr;
    memcpy(out, p, (size_t)(run - p));
    out += run - p;
    p = run;
  }
  *out_end = out;
  return p + 1;
}

// Whether n bytes are well-formed UTF-8. ASCII, the bulk of most text, is
// passed eight bytes at a time.
inline bool tov_utf8_valid(const char* str, size_t n) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(str);
  const unsigned char* end = s + n;
  const uint64_t high = 0x8080808080808080ull;
  for (;;) {
    while (end - s >= 8) {
      uint64_t w;
      memcpy(&w, s, 8);
      if (w & high) break;
      s += 8;
    }
    while (s < end && *s < 0x80) s++;
    if (s == end) return true;
    s = tov_utf8_run(s, end);
    if (!s) return false;
  }
}

#endif
