// The incremental scanner of array_scan.h. One pass over each block: a
// string is skipped to its closing quote, and the bytes between strings are
// looked at only where they open or close a level, separate elements, or
// lie on the pointer's path. The bytes of the elements are copied into the
// chunk as they are, so that a parser reading the chunk sees what it would
// see in the whole document, and its positions map back to the input by an
// offset (the chunk's start).
#include "array_scan.h"
#include "lex.h"
#include "utf8.h"
#include "validate.h"

#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int TOV_ASCAN_MAX_DEPTH = 1000;  // as the readers' limit

// What comes next at the level the pointer has reached.
enum tov_nav { NAV_VALUE = 0, NAV_AFTER = 1, NAV_KEY = 2, NAV_IN_KEY = 3, NAV_COLON = 4 };

// The parser's words for what it expected (yyjson's messages).
const char* const MSG_CHAR = "unexpected character, expected a JSON value";
const char* const MSG_ARR_END = "unexpected character, expected ',' or ']'";
const char* const MSG_OBJ_KEY = "unexpected character, expected a string key";
const char* const MSG_OBJ_SEP = "unexpected character, expected ':' after key";
const char* const MSG_OBJ_END = "unexpected character, expected ',' or '}'";
const char* const MSG_GARBAGE = "unexpected content after document";
const char* const MSG_NOT_END = "unexpected end of data";

// The bytes that matter inside an element: quotes, brackets, a slash.
struct tov_marks {
  bool of[256];
  constexpr tov_marks() : of() {
    const char* m = "\"'[]{}/";
    for (int i = 0; m[i]; i++) of[(unsigned char)m[i]] = true;
  }
};
constexpr tov_marks TOV_MARKS{};

// The first byte from p on (or end) that is one of the marks: 16 bytes at
// a time where SSE2 is there (every x86-64), else byte by byte. Brackets
// are found by one compare each for [{ and ]}: 0x20 set, both pairs meet.
inline const char* tov_next_mark(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i squote = _mm_set1_epi8('\'');
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i lower = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i folded = _mm_or_si128(v, lower);
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, squote)),
        _mm_or_si128(_mm_cmpeq_epi8(v, slash),
                     _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close))));
    int mask = _mm_movemask_epi8(hit);
    if (mask) return p + __builtin_ctz((unsigned)mask);
    p += 16;
  }
#endif
  while (p < end && !TOV_MARKS.of[(unsigned char)*p]) p++;
  return p;
}

// The first byte from p on (or end) that is `quote` or a backslash.
inline const char* tov_next_quote(const char* p, const char* end, char quote) {
#if defined(__SSE2__)
  const __m128i q = _mm_set1_epi8(quote);
  const __m128i bs = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, q), _mm_cmpeq_epi8(v, bs)));
    if (mask) return p + __builtin_ctz((unsigned)mask);
    p += 16;
  }
#endif
  while (p < end && *p != quote && *p != '\\') p++;
  return p;
}


inline bool tov_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// The characters in [a, b): the bytes that are not UTF-8 continuation
// bytes (10xxxxxx), counted 8 at a time.
uint64_t tov_chars(const char* a, const char* b) {
  uint64_t n = (uint64_t)(b - a);
  uint64_t cont = 0;
  const uint64_t high = 0x8080808080808080ull;
  for (; b - a >= 8; a += 8) {
    uint64_t w;
    memcpy(&w, a, 8);
    cont += (uint64_t)__builtin_popcountll(w & high & ~(w << 1));
  }
  for (; a < b; a++) cont += tov_cont((unsigned char)*a);
  return n - cont;
}

// Moves the place `at` over the bytes [a, b) of the input.
void tov_advance(tov_ascan_place* at, const char* a, const char* b) {
  if (a >= b) return;
  at->byte += (uint64_t)(b - a);
  const char* line = a;
  for (const char* q = a; (q = static_cast<const char*>(memchr(q, '\n', (size_t)(b - q)))); q++) {
    at->line++;
    at->column = 0;
    at->before_len = 0;
    line = q + 1;
  }
  at->column += tov_chars(line, b);
  // The last bytes of the line, cut to start on a character.
  size_t n = (size_t)(b - line);
  if (n >= (size_t)TOV_ASCAN_RING) {
    memcpy(at->before, b - TOV_ASCAN_RING, TOV_ASCAN_RING);
    at->before_len = TOV_ASCAN_RING;
  } else {
    int keep = TOV_ASCAN_RING - (int)n;
    if (at->before_len < keep) keep = at->before_len;
    memmove(at->before, at->before + at->before_len - keep, (size_t)keep);
    memcpy(at->before + keep, line, n);
    at->before_len = keep + (int)n;
  }
  int cut = 0;
  while (cut < at->before_len && at->before_len == TOV_ASCAN_RING && tov_cont((unsigned char)at->before[cut]))
    cut++;
  if (cut) {
    memmove(at->before, at->before + cut, (size_t)(at->before_len - cut));
    at->before_len -= cut;
  }
}

// Appends n bytes to the buffer *buf of *len bytes in *cap, which grows by
// doubling from `first`; false when no memory is left.
bool tov_grow_append(char** buf, size_t* len, size_t* cap, size_t first, const char* bytes, size_t n) {
  if (*len + n > *cap) {
    size_t want = *cap ? *cap : first;
    while (want < *len + n) want *= 2;
    char* grown = static_cast<char*>(realloc(*buf, want));
    if (!grown) return false;
    *buf = grown;
    *cap = want;
  }
  memcpy(*buf + *len, bytes, n);
  *len += n;
  return true;
}

bool tov_append(tov_ascan* s, const char* bytes, size_t n) {
  return tov_grow_append(&s->buf, &s->len, &s->cap, 65536, bytes, n);
}

bool tov_key_append(tov_ascan* s, const char* bytes, size_t n) {
  return tov_grow_append(&s->key, &s->key_len, &s->key_cap, 64, bytes, n);
}

int tov_hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int tov_hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; i++) {
    int h = tov_hex((unsigned char)p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The key read, its escapes undone in place (an escape never grows).
void tov_unescape_key(tov_ascan* s) {
  char* p = s->key;
  char* end = s->key + s->key_len;
  char* out = s->key;
  while (p < end) {
    if (*p != '\\' || p + 1 >= end) {
      *out++ = *p++;
      continue;
    }
    char e = p[1];
    p += 2;
    switch (e) {
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      case 'u': {
        int cp = tov_hex4(p, end);
        if (cp < 0) break;
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
          int lo = tov_hex4(p + 2, end);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            p += 6;
          }
        }
        out += tov_put_utf8(out, (uint32_t)cp);
        break;
      }
      default: *out++ = e; break;  // \" \\ \/ and JSON5's
    }
  }
  s->key_len = (size_t)(out - s->key);
}

// Whether the next value at level `matched` is the one the pointer names.
bool tov_key_wanted(tov_ascan* s) {
  if (s->key_escaped) tov_unescape_key(s);
  int t = s->matched - 1;
  return s->token_lens[t] == s->key_len && memcmp(s->tokens[t], s->key, s->key_len) == 0;
}

bool tov_index_wanted(const tov_ascan* s) {
  int t = s->matched - 1;
  const char* tok = s->tokens[t];
  size_t n = s->token_lens[t];
  if (n == 0 || n > 19 || (n > 1 && tok[0] == '0')) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (tok[i] < '0' || tok[i] > '9') return false;
    v = v * 10 + (uint64_t)(tok[i] - '0');
  }
  return v == s->index;
}

const char* tov_kind_of(unsigned char c) {
  switch (c) {
    case '{': return "an object";
    case '"': case '\'': return "a string";
    case 't': case 'f': return "a boolean";
    case 'n': return "null";
    default: return "a number";
  }
}

// The scan of one block, with the place of its bytes kept up to date at
// the chunks' edges.
struct tov_pass {
  tov_ascan* s;
  const char* bytes;
  const char* end;
  const char* placed;  // `s->at` is the place of this byte
  const char* seg;     // the chunk's bytes from here on are not copied yet (nullptr: none)
  const char* vseg;    // the value's bytes from here on are not kept yet (nullptr: none)
  const char* vend;    // the value beside the path ended here: to check
};

void tov_place_to(tov_pass* ps, const char* p) {
  tov_advance(&ps->s->at, ps->placed, p);
  ps->placed = p;
}

// Keeps the value's bytes up to p; a value too long to keep goes unchecked.
void tov_value_keep(tov_pass* ps, const char* p) {
  tov_ascan* s = ps->s;
  if (!s->value_on || !ps->vseg) return;
  size_t n = (size_t)(p - ps->vseg);
  ps->vseg = p;
  if (s->value_len + n > TOV_ASCAN_VALUE_MAX) {
    s->value_on = false;
    return;
  }
  if (s->value_len + n > s->value_cap) {
    size_t cap = s->value_cap ? s->value_cap : 256;
    while (cap < s->value_len + n) cap *= 2;
    char* grown = static_cast<char*>(realloc(s->value, cap));
    if (!grown) {
      s->value_on = false;
      return;
    }
    s->value = grown;
    s->value_cap = cap;
  }
  memcpy(s->value + s->value_len, p - n, n);
  s->value_len += n;
}

// A value beside the pointer's path begins at p.
void tov_value_begin(tov_pass* ps, const char* p) {
  tov_ascan* s = ps->s;
  if (!s->validate) return;
  tov_place_to(ps, p);
  s->value_at = s->at;
  s->value_on = true;
  s->value_len = 0;
  ps->vseg = p;
}

// The value beside the path that ended at ps->vend, checked: -1 when it is
// JSON (or was too long to keep), else the fault.
int tov_value_check(tov_pass* ps) {
  tov_ascan* s = ps->s;
  const char* end = ps->vend;
  ps->vend = nullptr;
  if (!s->value_on) return -1;
  tov_value_keep(ps, end);
  ps->vseg = nullptr;
  if (!s->value_on) return -1;
  s->value_on = false;
  if (tov_scan_json(s->value, s->value_len) != TOV_JSON_INVALID) return -1;
  s->fault = TOV_AFAULT_VALUE;
  s->fault_at = s->value_at;
  s->fault_off = (size_t)(end - ps->bytes);  // the bytes after it, for the parser and the excerpt
  return TOV_ASCAN_FAULT;
}

int tov_fault(tov_pass* ps, const char* p, int fault, const char* message) {
  tov_ascan* s = ps->s;
  tov_place_to(ps, p);
  s->fault = fault;
  s->message = message;
  s->fault_at = s->at;
  s->fault_off = (size_t)(p - ps->bytes);
  return TOV_ASCAN_FAULT;
}

// Invalid JSON in the elements: the chunk takes the bytes up to and with
// the one at p, so that parsing it stops where the whole document would.
int tov_syntax(tov_pass* ps, const char* p) {
  tov_ascan* s = ps->s;
  const char* stop = p < ps->end ? p + 1 : p;
  if (ps->seg && !tov_append(s, ps->seg, (size_t)(stop - ps->seg)))
    return tov_fault(ps, p, TOV_AFAULT_MEMORY, "no memory for the chunk");
  ps->seg = nullptr;
  // A chunk that starts after a separator shows the parser a value before
  // it, so that `, ]` and `,,` read as they do in the whole array.
  s->shift = 0;
  if (!s->sequence && s->count == 0 && s->total > 0 && s->len >= 1) {
    if (!tov_append(s, "00", 2)) return tov_fault(ps, p, TOV_AFAULT_MEMORY, "no memory for the chunk");
    memmove(s->buf + 3, s->buf + 1, s->len - 3);
    memcpy(s->buf + 1, "0,", 2);
    s->shift = 2;
  }
  return tov_fault(ps, p, TOV_AFAULT_SYNTAX, MSG_NOT_END);
}

// Copies the chunk's bytes up to p.
bool tov_flush(tov_pass* ps, const char* p) {
  bool ok = !ps->seg || tov_append(ps->s, ps->seg, (size_t)(p - ps->seg));
  ps->seg = p;
  return ok;
}

// A new chunk starts at p: nothing of it is copied yet.
void tov_begin_chunk(tov_pass* ps, const char* p) {
  tov_ascan* s = ps->s;
  s->len = 0;
  s->count = 0;
  if (!s->sequence) tov_append(s, "[", 1);  // the buffer holds at least 64 KB
  tov_place_to(ps, p);
  s->start = s->at;
  s->chunk_open = true;
  ps->seg = p;
}

bool tov_push(tov_ascan* s, unsigned char c) {
  if (s->depth >= TOV_ASCAN_MAX_DEPTH) return false;
  s->kinds[++s->depth] = c;
  return true;
}

inline bool tov_closes(const tov_ascan* s, unsigned char c) {
  return s->depth > 0 && s->kinds[s->depth] == (c == ']' ? '[' : '{');
}

// An element of the array ended at the separator at p (`,` or `]`).
// TOV_ASCAN_CHUNK when that makes a chunk, else -1.
int tov_element_end(tov_pass* ps, const char* p, bool last) {
  tov_ascan* s = ps->s;
  s->total++;
  s->count++;
  if (s->total <= s->skip) {
    // Passed over: the chunk starts again after the separator.
    if (!last) {
      tov_begin_chunk(ps, p + 1);
      return -1;
    }
    s->count = 0;
    s->chunk_open = false;
    ps->seg = nullptr;
    return -1;
  }
  bool full = s->count >= s->chunk || (s->limit && s->total >= s->limit);
  if (!full && !last) return -1;
  if (!tov_flush(ps, p)) return tov_fault(ps, p, TOV_AFAULT_MEMORY, "no memory for the chunk");
  ps->seg = nullptr;
  if (s->limit && s->total >= s->limit) s->done = true;
  return TOV_ASCAN_CHUNK;
}

// ---- the byte rules of each phase -----------------------------------------------

// Inside the array (depth >= target). Returns -1 to go on, else a status;
// *next is the byte to go on from.
int tov_inside(tov_pass* ps, const char* p, const char** next) {
  tov_ascan* s = ps->s;
  unsigned char c = (unsigned char)*p;
  *next = p + 1;
  if (s->depth > s->target) {
    switch (c) {
      case '"': s->quote = '"'; break;
      case '\'': if (s->single_quotes) s->quote = '\''; break;
      case '[': case '{':
        if (!tov_push(s, c)) return tov_fault(ps, p, TOV_AFAULT_DEPTH, nullptr);
        break;
      case ']': case '}':
        if (!tov_closes(s, c)) return tov_syntax(ps, p);
        s->depth--;
        break;
      default: break;
    }
    return -1;
  }
  if (tov_json_ws((char)c)) {
    s->in_scalar = false;
    return -1;
  }
  if (s->sequence) {
    if (c == ']' || c == '}' || c == ',' || c == ':') return tov_syntax(ps, p);
    bool begins = c == '"' || c == '[' || c == '{' || (c == '\'' && s->single_quotes) || !s->in_scalar;
    if (begins) {
      if (s->limit && s->total >= s->limit) {
        s->done = true;
        if (!tov_flush(ps, p)) return tov_fault(ps, p, TOV_AFAULT_MEMORY, "no memory for the chunk");
        ps->seg = nullptr;
        *next = p;
        return s->chunk_open && s->count ? TOV_ASCAN_CHUNK : TOV_ASCAN_END;
      }
      if (s->total >= s->skip) {
        if (s->chunk_open && s->count >= s->chunk) {
          if (!tov_flush(ps, p)) return tov_fault(ps, p, TOV_AFAULT_MEMORY, "no memory for the chunk");
          ps->seg = nullptr;
          *next = p;
          return TOV_ASCAN_CHUNK;
        }
        if (!s->chunk_open) tov_begin_chunk(ps, p);
        if (s->count == s->starts_cap) {
          size_t cap = s->starts_cap ? 2 * s->starts_cap : 1024;
          size_t* grown = static_cast<size_t*>(realloc(s->starts, cap * sizeof(size_t)));
          if (!grown) return tov_fault(ps, p, TOV_AFAULT_MEMORY, "no memory for the chunk");
          s->starts = grown;
          s->starts_cap = cap;
        }
        s->starts[s->count] = s->len + (size_t)(p - ps->seg);
        s->count++;
      }
      s->total++;
      s->root_seen = true;
    }
    s->in_scalar = false;
    if (c == '"' || (c == '\'' && s->single_quotes)) s->quote = (char)c;
    else if (c == '[' || c == '{') {
      if (!tov_push(s, c)) return tov_fault(ps, p, TOV_AFAULT_DEPTH, nullptr);
    } else s->in_scalar = true;
    return -1;
  }
  switch (c) {
    case ',':
      if (!s->element) return tov_syntax(ps, p);
      s->element = false;
      s->root_seen = true;  // a separator was met: `]` now needs an element
      {
        int st = tov_element_end(ps, p, false);
        if (st >= 0) {
          *next = p + 1;
          return st;
        }
      }
      return -1;
    case ']': {
      if (!s->element && s->root_seen && !s->trailing_commas) return tov_syntax(ps, p);
      s->depth--;
      // The rest of the document is scanned as the way to the array was.
      s->phase = s->depth == 0 ? 3 : 0;
      s->found = true;
      s->matched = s->depth;
      s->nav = NAV_AFTER;
      s->want = false;
      if (s->element) {
        s->element = false;
        return tov_element_end(ps, p, true);
      }
      if (s->count && s->total > s->skip) {
        if (!tov_flush(ps, p)) return tov_fault(ps, p, TOV_AFAULT_MEMORY, "no memory for the chunk");
        ps->seg = nullptr;
        return TOV_ASCAN_CHUNK;
      }
      ps->seg = nullptr;
      return -1;
    }
    case '}':
      return tov_syntax(ps, p);
    case '"': s->quote = '"'; break;
    case '\'': if (s->single_quotes) s->quote = '\''; break;
    case '[': case '{':
      if (!tov_push(s, c)) return tov_fault(ps, p, TOV_AFAULT_DEPTH, nullptr);
      break;
    default: break;
  }
  s->element = true;
  return -1;
}

// A level on the pointer's path closes: before the array, the pointer
// selects nothing; after it, the scan goes on a level up.
int tov_close_matched(tov_pass* ps, const char* p) {
  tov_ascan* s = ps->s;
  if (!s->found) return tov_fault(ps, p, TOV_AFAULT_NOTHING, nullptr);
  s->depth--;
  s->matched = s->depth;
  s->nav = NAV_AFTER;
  if (s->depth == 0) s->phase = 3;
  return -1;
}

// Before the array, and around it after: follows the pointer, skipping
// values off its path.
int tov_seek(tov_pass* ps, const char* p, const char** next) {
  tov_ascan* s = ps->s;
  unsigned char c = (unsigned char)*p;
  *next = p + 1;
  if (s->depth > s->matched) {  // skipping a value off the path
    switch (c) {
      case '"': s->quote = '"'; break;
      case '\'': if (s->single_quotes) s->quote = '\''; break;
      case '[': case '{':
        if (!tov_push(s, c)) return tov_fault(ps, p, TOV_AFAULT_DEPTH, nullptr);
        break;
      case ']': case '}':
        if (!tov_closes(s, c)) return tov_fault(ps, p, TOV_AFAULT_OUTSIDE, MSG_CHAR);
        if (--s->depth == s->matched) {
          s->nav = NAV_AFTER;
          ps->vend = p + 1;
        }
        break;
      default: break;
    }
    return -1;
  }
  if (s->in_scalar) {
    if (!(tov_json_ws((char)c) || c == ',' || c == ']' || c == '}' || c == ':')) return -1;
    s->in_scalar = false;
    s->nav = NAV_AFTER;
    ps->vend = p;
  }
  if (tov_json_ws((char)c)) return -1;
  bool in_object = s->depth > 0 && s->kinds[s->depth] == '{';
  switch (s->nav) {
    case NAV_VALUE:
      if (s->want && s->depth == s->ntok) {
        if (c != '[' && s->automatic && s->depth == 0) {
          // Not an array: the values of NDJSON, from this one on.
          s->sequence = true;
          s->phase = 1;
          s->target = 0;
          *next = p;
          return -1;
        }
        if (c != '[') {
          if (c == ',' || c == ':' || c == ']' || c == '}')
            return tov_fault(ps, p, TOV_AFAULT_OUTSIDE, MSG_CHAR);
          s->kind = tov_kind_of(c);
          return tov_fault(ps, p, TOV_AFAULT_NOT_ARRAY, nullptr);
        }
        if (!tov_push(s, c)) return tov_fault(ps, p, TOV_AFAULT_DEPTH, nullptr);
        s->phase = 1;
        s->target = s->depth;
        tov_begin_chunk(ps, p + 1);
        return -1;
      }
      if (s->want) {
        if (c != '[' && c != '{') {
          if (c == ',' || c == ':' || c == ']' || c == '}')
            return tov_fault(ps, p, TOV_AFAULT_OUTSIDE, MSG_CHAR);
          return tov_fault(ps, p, TOV_AFAULT_NOTHING, nullptr);
        }
        if (!tov_push(s, c)) return tov_fault(ps, p, TOV_AFAULT_DEPTH, nullptr);
        s->matched = s->depth;
        s->index = 0;
        if (c == '{') {
          s->nav = NAV_KEY;
          s->want = false;
        } else {
          s->nav = NAV_VALUE;
          s->want = tov_index_wanted(s);
        }
        return -1;
      }
      switch (c) {
        case '"':
          tov_value_begin(ps, p);
          s->quote = '"';
          return -1;
        case '\'':
          if (s->single_quotes) {
            s->quote = '\'';
            return -1;
          }
          break;
        case '[': case '{':
          if (!tov_push(s, c)) return tov_fault(ps, p, TOV_AFAULT_DEPTH, nullptr);
          tov_value_begin(ps, p);
          return -1;
        case ']':  // an empty array on the path, or a trailing comma
          if (tov_closes(s, c) && (!s->found || s->trailing_commas)) return tov_close_matched(ps, p);
          return tov_fault(ps, p, TOV_AFAULT_OUTSIDE, MSG_CHAR);
        case ',': case ':': case '}':
          return tov_fault(ps, p, TOV_AFAULT_OUTSIDE, MSG_CHAR);
        default: break;
      }
      tov_value_begin(ps, p);
      s->in_scalar = true;
      return -1;
    case NAV_AFTER:
      if (c == ',') {
        if (in_object) {
          s->nav = NAV_KEY;
        } else {
          s->nav = NAV_VALUE;
          s->index++;
          s->want = !s->found && tov_index_wanted(s);
        }
        return -1;
      }
      if ((c == ']' || c == '}') && tov_closes(s, c)) return tov_close_matched(ps, p);
      return tov_fault(ps, p, TOV_AFAULT_OUTSIDE, in_object ? MSG_OBJ_END : MSG_ARR_END);
    case NAV_KEY:
      if (c == '"' || (c == '\'' && s->single_quotes)) {
        s->quote = (char)c;
        s->nav = NAV_IN_KEY;
        s->key_len = 0;
        s->key_escaped = false;
        return -1;
      }
      if (c == '}' && (!s->found || s->trailing_commas)) return tov_close_matched(ps, p);
      return tov_fault(ps, p, TOV_AFAULT_OUTSIDE, MSG_OBJ_KEY);
    case NAV_COLON:
      if (c != ':') return tov_fault(ps, p, TOV_AFAULT_OUTSIDE, MSG_OBJ_SEP);
      s->nav = NAV_VALUE;
      s->want = !s->found && tov_key_wanted(s);
      return -1;
    default:
      return -1;
  }
}

// After the document: whitespace only.
int tov_after(tov_pass* ps, const char* p, const char** next) {
  *next = p + 1;
  if (tov_json_ws(*p)) return -1;
  return tov_fault(ps, p, TOV_AFAULT_OUTSIDE, MSG_GARBAGE);
}

// The bytes of the string at p up to its closing quote (or the block's
// end); the key on the pointer's path is gathered.
const char* tov_string(tov_pass* ps, const char* p) {
  tov_ascan* s = ps->s;
  const char* end = ps->end;
  char quote = s->quote;
  const char* from = p;
  while (p < end) {
    if (s->escape) {
      s->escape = false;
      p++;
      continue;
    }
    p = tov_next_quote(p, end, quote);
    if (p == end) break;
    if (*p == '\\') {
      s->escape = true;
      s->key_escaped = true;
      p++;
      continue;
    }
    s->quote = 0;
    break;
  }
  bool key = s->phase == 0 && s->depth == s->matched && s->nav == NAV_IN_KEY;
  if (key) tov_key_append(s, from, (size_t)(p - from));
  if (s->quote) return p;
  // The string closed at p.
  if (s->phase == 0 && s->depth == s->matched) {
    if (s->nav == NAV_IN_KEY) {
      s->nav = NAV_COLON;
    } else if (s->nav == NAV_VALUE) {
      s->nav = NAV_AFTER;
      ps->vend = p + 1;
    }
  }
  return p + 1;
}

// A comment, when they are allowed: 1 when p is in one (or starts one).
const char* tov_comment(tov_ascan* s, const char* p, const char* end) {
  while (p < end && s->comment) {
    char c = *p;
    switch (s->comment) {
      case '/':
        if (c == '/') s->comment = 'l';
        else if (c == '*') s->comment = 'b';
        else return p;  // not a comment: the parser will say so
        p++;
        break;
      case 'l':
        if (c == '\n') s->comment = 0;
        p++;
        break;
      case 'b':
        if (c == '*') s->comment = '*';
        p++;
        break;
      case '*':
        s->comment = c == '/' ? 0 : (c == '*' ? '*' : 'b');
        p++;
        break;
    }
  }
  return p;
}

}  // namespace

bool tov_ascan_init(tov_ascan* s, const char* const* tokens, const size_t* lens, int ntok,
                    bool sequence, uint64_t chunk, uint64_t skip, uint64_t limit) {
  s->ntok = ntok;
  if (ntok > 0) {
    s->tokens = static_cast<char**>(calloc((size_t)ntok, sizeof(char*)));
    s->token_lens = static_cast<size_t*>(calloc((size_t)ntok, sizeof(size_t)));
    if (!s->tokens || !s->token_lens) return false;
    for (int i = 0; i < ntok; i++) {
      s->tokens[i] = static_cast<char*>(malloc(lens[i] ? lens[i] : 1));
      if (!s->tokens[i]) return false;
      memcpy(s->tokens[i], tokens[i], lens[i]);
      s->token_lens[i] = lens[i];
    }
  }
  s->sequence = sequence;
  s->chunk = chunk ? chunk : 1;
  s->skip = skip;
  s->limit = limit;
  s->at.line = 1;
  s->start = s->at;
  s->want = true;
  s->buf = static_cast<char*>(malloc(65536));
  if (!s->buf) return false;
  s->cap = 65536;
  if (sequence) {
    s->phase = 1;
    s->target = 0;
  }
  return true;
}

void tov_ascan_free(tov_ascan* s) {
  for (int i = 0; s->tokens && i < s->ntok; i++) free(s->tokens[i]);
  free(s->tokens);
  free(s->token_lens);
  free(s->key);
  free(s->buf);
  free(s->starts);
  s->starts = nullptr;
  free(s->value);
  s->value = nullptr;
  s->tokens = nullptr;
  s->token_lens = nullptr;
  s->key = nullptr;
  s->buf = nullptr;
}

const char* tov_ascan_chunk(tov_ascan* s, size_t* len) {
  // The closing bracket, but not after a fault: the parser must stop there.
  if (!s->sequence && s->fault != TOV_AFAULT_SYNTAX) tov_append(s, "]", 1);
  *len = s->len;
  return s->buf;
}

namespace {

// The end of the input: the last chunk, or the fault of an input cut short.
int tov_ascan_end(tov_pass* ps) {
  tov_ascan* s = ps->s;
  s->ended = true;
  const char* p = ps->placed;
  switch (s->phase) {
    case 1:
      if (!s->sequence) {
        if (!s->chunk_open) tov_begin_chunk(ps, p);
        return tov_syntax(ps, p);
      }
      if (s->quote || s->depth > 0) return tov_syntax(ps, p);
      if (s->chunk_open && s->count) {
        s->chunk_open = false;
        s->done = true;
        return TOV_ASCAN_CHUNK;
      }
      return TOV_ASCAN_END;
    case 3:
      return TOV_ASCAN_END;
    case 0:
      // NDJSON, or an array, that holds nothing at all.
      if (s->automatic && s->depth == 0 && !s->in_scalar) return TOV_ASCAN_END;
      return tov_fault(ps, p, TOV_AFAULT_OUTSIDE, MSG_NOT_END);
    default:
      return tov_fault(ps, p, TOV_AFAULT_OUTSIDE, MSG_NOT_END);
  }
}

}  // namespace

int tov_ascan_feed(tov_ascan* s, const char* bytes, size_t len, size_t* from) {
  if (s->fault) return TOV_ASCAN_FAULT;
  if (s->done) return TOV_ASCAN_END;
  if (!bytes) {
    static const char none = 0;
    tov_pass ps{s, &none, &none, &none, nullptr, nullptr, nullptr};
    return tov_ascan_end(&ps);
  }
  const char* p = bytes + *from;
  const char* end = bytes + len;
  tov_pass ps{s, bytes, end, p, nullptr, s->value_on ? p : nullptr, nullptr};
  // A byte order mark at the start is skipped, as the readers skip it.
  if (s->at.byte == 0 && *from == 0 && tov_has_bom(bytes, len)) {
    p += TOV_BOM_LEN;
    tov_place_to(&ps, p);
    s->at.column = 0;
    s->at.before_len = 0;
  }
  if (s->phase == 1) {
    if (s->chunk_open) ps.seg = p;
    else if (!s->sequence) tov_begin_chunk(&ps, p);
  }
  int status = TOV_ASCAN_MORE;
  while (p < end) {
    if (s->quote) {
      p = tov_string(&ps, p);
      if (ps.vend && (status = tov_value_check(&ps)) >= 0) break;
      status = TOV_ASCAN_MORE;
      continue;
    }
    if (s->comment) {
      const char* q = tov_comment(s, p, end);
      if (q == p) s->comment = 0;  // a lone slash: the parser tells of it
      p = q;
      continue;
    }
    if (*p == '/' && s->comments) {
      s->comment = '/';
      p++;
      continue;
    }
    const char* next;
    int st;
    if (s->phase == 1) {
      if (s->depth > s->target) {
        p = tov_next_mark(p, end);
        if (p == end) break;
      }
      st = tov_inside(&ps, p, &next);
    } else if (s->phase == 0) {
      st = tov_seek(&ps, p, &next);
    } else {
      st = tov_after(&ps, p, &next);
    }
    p = next;
    if (st < 0 && ps.vend) st = tov_value_check(&ps);
    if (st >= 0) {
      status = st;
      break;
    }
  }
  if (status == TOV_ASCAN_MORE) {
    tov_flush(&ps, end);
    tov_value_keep(&ps, end);
  }
  if (status == TOV_ASCAN_CHUNK) s->chunk_open = false;
  if (status != TOV_ASCAN_FAULT) tov_place_to(&ps, p);
  *from = (size_t)(p - bytes);
  return status;
}
