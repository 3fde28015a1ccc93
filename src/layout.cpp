// Indented JSON text, laid out the way people read it: objects and arrays
// that hold containers get a line per member, arrays of scalars stay on one
// line ("[1, 2, 3]"), and empty ones are "[]" and "{}". The layout is made
// from compact text in two passes over it, one to measure the result and
// one to write it, so that the result is allocated once at its size.
//
// Each pass is linear: an array's look-ahead (does it hold only scalars?)
// stops at its first container, so a byte is read by at most two
// look-aheads and once more to be written. The depth limit bounds the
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

inline bool is_space(char ch) {
  return ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t';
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
  while (i < n && is_space(t[i])) i++;
  return i;
}

// Whether the array opening at i holds scalars only; *close gets its ']'.
bool scalars_only(const char* t, size_t n, size_t i, size_t* close) {
  for (i++; i < n;) {
    char ch = t[i];
    if (ch == '[' || ch == '{') return false;
    if (ch == ']') {
      *close = i;
      return true;
    }
    i = ch == '"' ? string_end(t, n, i) : i + 1;
  }
  return false;
}

// The array of scalars from `open` to `close` on one line: "[1, 2, 3]".
template <bool W>
void put_inline(tov_sink* s, const char* t, size_t open, size_t close) {
  put_char<W>(s, '[');
  for (size_t i = open + 1; i < close;) {
    char ch = t[i];
    if (is_space(ch)) {
      i++;
    } else if (ch == ',') {
      put<W>(s, ", ", 2);
      i++;
    } else if (ch == '"') {
      size_t end = string_end(t, close, i);
      put<W>(s, t + i, end - i);
      i = end;
    } else {
      size_t start = i;
      while (i < close && t[i] != ',' && !is_space(t[i])) i++;
      put<W>(s, t + start, i - start);
    }
  }
  put_char<W>(s, ']');
}

// Lays out the text into s; false when it nests deeper than the limit.
// Bytes of text laid out between interrupt polls.
constexpr size_t TOV_LAYOUT_POLL = (size_t)4 << 20;

template <bool W>
bool lay_out(const char* t, size_t n, int indent, tov_sink* s) {
  int depth = 0;
  size_t poll_at = TOV_LAYOUT_POLL;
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
        size_t close = 0;
        if (next < n && t[next] == closer) {
          put_char<W>(s, ch);
          put_char<W>(s, closer);
          i = next + 1;
        } else if (ch == '[' && scalars_only(t, n, i, &close)) {
          put_inline<W>(s, t, i, close);
          i = close + 1;
        } else {
          if (++depth > TOV_MAX_DEPTH) return false;
          put_char<W>(s, ch);
          put_line<W>(s, depth, indent);
          i++;
        }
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
        if (TOV_UNLIKELY(++i >= poll_at)) {
          R_CheckUserInterrupt();
          poll_at = i + TOV_LAYOUT_POLL;
        }
        break;
      case ':':
        put<W>(s, ": ", 2);
        i++;
        break;
      default: {
        size_t start = i;
        while (i < n && t[i] != ',' && t[i] != ']' && t[i] != '}' &&
               t[i] != ':' && !is_space(t[i]))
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
  tov_sink measure = {nullptr, 0};
  if (!lay_out<false>(text, len, indent, &measure))
    tov_stop(TOV_DEPTH_ERROR,
             "JSON nests deeper than %d levels, too deep to indent; "
             "compact text (pretty = FALSE) has no such limit",
             TOV_MAX_DEPTH);
  if (raw) {
    SEXP out = Rf_protect(Rf_allocVector(RAWSXP, (R_xlen_t)measure.len));
    tov_sink sink = {reinterpret_cast<char*>(RAW(out)), 0};
    lay_out<true>(text, len, indent, &sink);
    Rf_unprotect(1);
    return out;
  }
  // A string is refused before the layout is made when it would be too long.
  if (measure.len > TOV_MAX_STRLEN)
    return tov_text_result(text, measure.len, false, what, hint);
  SEXP owner = Rf_protect(tov_owner_buf());
  char* buf = static_cast<char*>(malloc(measure.len ? measure.len : 1));
  if (!buf) tov_stop(oom_class, "%s", oom_msg);
  tov_owner_hold(owner, buf);
  tov_sink sink = {buf, 0};
  lay_out<true>(text, len, indent, &sink);
  SEXP out = Rf_protect(tov_text_result(buf, sink.len, false, what, hint));
  tov_extptr_release(owner);
  Rf_unprotect(2);
  return out;
}
