// Indented JSON text, laid out the way people read it: objects and arrays
// that hold containers get a line per member, arrays of scalars stay on one
// line ("[1, 2, 3]"), and empty ones are "[]" and "{}". The layout is made
// from compact text in two passes over it, one to measure the result and
// one to write it, so that the result is allocated once at its size.
//
// Each pass is linear: the measuring pass's look-ahead at an array (does it
// hold only scalars?) stops at its first container, so a byte is read by at
// most two look-aheads; the pass notes which arrays go on one line (a bit
// each), so that the writing pass reads every byte once. The depth limit bounds the
// indentation of a line, and so the size of the result.
#include "layout.h"

#include <cstdlib>

namespace {

// Where the layout goes: a buffer, or only a count of its bytes.
// W: whether the bytes are written or only counted; each pass is its own
// instance, so neither tests it byte by byte.
struct tov_sink {
  char* out;  // null while measuring
  size_t len;
};

template <bool W>
inline void put(tov_sink* s, const char* bytes, size_t n) {
  if (W) memcpy(s->out + s->len, bytes, n);
  s->len += n;
}

template <bool W>
inline void put_char(tov_sink* s, char ch) {
  if (W) s->out[s->len] = ch;
  s->len++;
}

template <bool W>
inline void put_line(tov_sink* s, int depth, int indent) {
  size_t width = (size_t)depth * (size_t)indent;
  if (W) {
    s->out[s->len] = '\n';
    memset(s->out + s->len + 1, ' ', width);
  }
  s->len += 1 + width;
}


// The end of the string whose opening quote is at i: one past its closing
// quote, the first quote after an even run of backslashes (memchr finds
// the quotes faster than a loop over every byte of long strings).
inline size_t string_end(const char* t, size_t n, size_t i) {
  for (size_t from = i + 1; from < n;) {
    const void* q = memchr(t + from, '"', n - from);
    if (!q) break;
    size_t at = (size_t)(static_cast<const char*>(q) - t);
    size_t slashes = 0;
    while (at - slashes > i + 1 && t[at - slashes - 1] == '\\') slashes++;
    if (slashes % 2 == 0) return at + 1;
    from = at + 1;
  }
  return n;
}

inline size_t skip_space(const char* t, size_t n, size_t i) {
  while (i < n && tov_json_ws(t[i])) i++;
  return i;
}

// Whether the array opening at i holds scalars only. If so, *close gets its
// ']' and *width the bytes it takes on one line: spaces outside strings
// dropped, a space after each comma.
bool scalars_only(const char* t, size_t n, size_t i, size_t* close, size_t* width) {
  size_t open = i, spaces = 0, commas = 0;
  for (i++; i < n;) {
    char ch = t[i];
    if (ch == '[' || ch == '{') return false;
    if (ch == ']') {
      *close = i;
      *width = i - open + 1 - spaces + commas;
      return true;
    }
    spaces += tov_json_ws(ch);
    commas += ch == ',';
    i = ch == '"' ? string_end(t, n, i) : i + 1;
  }
  return false;
}

// Writes the array of scalars opening at `open` on one line, "[1, 2, 3]";
// returns the position of its ']'.
size_t put_inline(tov_sink* s, const char* t, size_t n, size_t open) {
  put_char<true>(s, '[');
  size_t i = open + 1;
  while (i < n && t[i] != ']') {
    char ch = t[i];
    if (tov_json_ws(ch)) {
      i++;
    } else if (ch == ',') {
      put<true>(s, ", ", 2);
      i++;
    } else if (ch == '"') {
      size_t end = string_end(t, n, i);
      put<true>(s, t + i, end - i);
      i = end;
    } else {
      size_t start = i;
      while (i < n && t[i] != ',' && t[i] != ']' && !tov_json_ws(t[i])) i++;
      put<true>(s, t + start, i - start);
    }
  }
  put_char<true>(s, ']');
  return i;
}

// Which arrays go on one line, a bit per array that is not empty, in the
// order they open: the measuring pass finds out, the writing pass reads.
struct tov_inline_bits {
  uint64_t* bits;
  size_t count;
};

// Bytes of text laid out between interrupt polls.
constexpr size_t TOV_LAYOUT_POLL = (size_t)4 << 20;

// Polls for an interrupt once i has passed *poll_at.
inline void poll_layout(size_t i, size_t* poll_at) {
  if (TOV_UNLIKELY(i >= *poll_at)) {
    R_CheckUserInterrupt();
    *poll_at = i + TOV_LAYOUT_POLL;
  }
}

// Lays out the text into s; false when it nests deeper than the limit.

template <bool W>
bool lay_out(const char* t, size_t n, int indent, tov_sink* s, tov_inline_bits* inl) {
  int depth = 0;
  size_t poll_at = TOV_LAYOUT_POLL;
  inl->count = 0;
  for (size_t i = 0; i < n;) {
    char ch = t[i];
    switch (ch) {
      case ' ': case '\n': case '\r': case '\t':
        i++;
        break;
      case '"': {
        size_t end = string_end(t, n, i);
        put<W>(s, t + i, end - i);
        i = end;
        break;
      }
      case '[':
      case '{': {
        char closer = ch == '[' ? ']' : '}';
        size_t next = skip_space(t, n, i + 1);
        if (next < n && t[next] == closer) {
          put_char<W>(s, ch);
          put_char<W>(s, closer);
          i = next + 1;
          break;
        }
        if (ch == '[') {
          size_t k = inl->count++;
          bool one_line;
          if (W) {
            one_line = (inl->bits[k / 64] >> (k % 64)) & 1u;
            if (one_line) i = put_inline(s, t, n, i) + 1;
          } else {
            size_t close = 0, width = 0;
            one_line = scalars_only(t, n, i, &close, &width);
            if (one_line) {
              inl->bits[k / 64] |= (uint64_t)1 << (k % 64);
              s->len += width;
              i = close + 1;
            }
          }
          if (one_line) {
            // A long array of scalars on one line passes no comma below.
            poll_layout(i, &poll_at);
            break;
          }
        }
        if (++depth > TOV_MAX_DEPTH) return false;
        put_char<W>(s, ch);
        put_line<W>(s, depth, indent);
        i++;
        break;
      }
      case ']':
      case '}':
        put_line<W>(s, --depth, indent);
        put_char<W>(s, ch);
        i++;
        break;
      case ',':
        put_char<W>(s, ',');
        put_line<W>(s, depth, indent);
        poll_layout(++i, &poll_at);
        break;
      case ':':
        put<W>(s, ": ", 2);
        i++;
        break;
      default: {
        size_t start = i;
        while (i < n && t[i] != ',' && t[i] != ']' && t[i] != '}' &&
               t[i] != ':' && !tov_json_ws(t[i]))
          i++;
        put<W>(s, t + start, i - start);
        break;
      }
    }
  }
  return true;
}

}  // namespace

SEXP tov_layout_result(const char* text, size_t len, int indent, bool raw,
                       const char* what, const char* hint,
                       const char* oom_class, const char* oom_msg) {
  // An array that is not empty takes two bytes at least: len / 2 bits do.
  size_t words = len / 128 + 1;
  tov_inline_bits inl = {reinterpret_cast<uint64_t*>(R_alloc(words, sizeof(uint64_t))), 0};
  memset(inl.bits, 0, words * sizeof(uint64_t));
  tov_sink measure = {nullptr, 0};
  if (!lay_out<false>(text, len, indent, &measure, &inl))
    tov_stop(TOV_DEPTH_ERROR,
             "JSON nests deeper than %d levels, too deep to indent; "
             "compact text (pretty = FALSE) has no such limit",
             TOV_MAX_DEPTH);
  if (raw) {
    SEXP out = Rf_protect(Rf_allocVector(RAWSXP, (R_xlen_t)measure.len));
    tov_sink sink = {reinterpret_cast<char*>(RAW(out)), 0};
    lay_out<true>(text, len, indent, &sink, &inl);
    Rf_unprotect(1);
    return out;
  }
  // A string is refused before the layout is made when it would be too long.
  if (measure.len > TOV_MAX_STRLEN)
    return tov_text_result(text, measure.len, false, what, hint, oom_class);
  SEXP owner = Rf_protect(tov_owner_buf());
  char* buf = static_cast<char*>(malloc(measure.len ? measure.len : 1));
  if (!buf) tov_stop(oom_class, "%s", oom_msg);
  tov_owner_hold(owner, buf);
  tov_sink sink = {buf, 0};
  lay_out<true>(text, len, indent, &sink, &inl);
  SEXP out = Rf_protect(tov_text_result(buf, sink.len, false, what, hint, oom_class));
  tov_extptr_release(owner);
  Rf_unprotect(2);
  return out;
}
