// Where a parse error is, for a person: the line, the column and a few
// bytes around the position, found without copying the input (which may
// be a raw vector beyond 2^31 bytes). The lines before the position are
// counted with memchr and the characters of its line up to it in one pass;
// only the window around the position is handed back to R.
#include "reader.h"

#include <cstring>

namespace {

// Bytes either side of the position handed back; the excerpt shows fewer.
constexpr size_t TOV_WINDOW = 40;

inline bool tov_is_cont(unsigned char ch) { return (ch & 0xC0) == 0x80; }

// The characters that start in b[from, to).
double tov_count_chars(const char* b, size_t from, size_t to) {
  size_t n = 0;
  for (size_t i = from; i < to; i++) n += !tov_is_cont((unsigned char)b[i]);
  return (double)n;
}

// x: the input as the readers took it; line: NA for a document, else the
// NDJSON line (from 1) the position is in; byte: the 0-based position in
// the document, or in that line. Returns list(line, column, first, last,
// at, window, window_first), positions 1-based (`last` before a carriage
// return that ends the line), or NULL when the input has no such line.
SEXP error_place(SEXP x, SEXP line_arg, SEXP byte_arg) {
  size_t len = 0;
  const char* b = tov_input_bytes(x, "JSON text", &len);
  double line = Rf_asReal(line_arg), byte = Rf_asReal(byte_arg);
  if (ISNAN(byte) || byte < 0) return R_NilValue;
  bool bom = tov_has_bom(b, len);
  size_t first = 0, at;
  double line_no;
  if (ISNAN(line)) {
    at = byte >= (double)len ? len : (size_t)byte;
    double feeds = 0;
    for (const char* p = b; p < b + at;) {
      const char* lf = static_cast<const char*>(memchr(p, '\n', (size_t)(b + at - p)));
      if (!lf) break;
      feeds++;
      first = (size_t)(lf - b) + 1;
      p = lf + 1;
    }
    line_no = feeds + 1;
    if (line_no == 1 && bom && at >= 3) first = 3;
  } else {
    if (line < 1) return R_NilValue;
    for (double k = 1; k < line; k++) {
      const char* lf = static_cast<const char*>(memchr(b + first, '\n', len - first));
      if (!lf) return R_NilValue;
      first = (size_t)(lf - b) + 1;
    }
    if (line == 1 && bom) first = 3;
    line_no = line;
    at = first + (size_t)byte;
  }
  const char* lf = first < len ? static_cast<const char*>(memchr(b + first, '\n', len - first))
                               : nullptr;
  size_t end = lf ? (size_t)(lf - b) : len;  // one past the line's last byte
  if (end > first && b[end - 1] == '\r') end--;
  double column = tov_count_chars(b, first, at < end ? at + 1 : end) + (at >= end ? 1 : 0);
  size_t from = at - first > TOV_WINDOW ? at - TOV_WINDOW : first;
  size_t to = at + TOV_WINDOW + 1 < end ? at + TOV_WINDOW + 1 : end;
  if (to < from) to = from;

  const char* names[] = {"line", "column", "first", "last", "at", "window", "window_first", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(line_no));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(column));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal((double)first + 1));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal((double)end));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal((double)at + 1));
  SEXP window = Rf_allocVector(RAWSXP, (R_xlen_t)(to - from));
  SET_VECTOR_ELT(out, 5, window);
  if (to > from) memcpy(RAW(window), b + from, to - from);
  SET_VECTOR_ELT(out, 6, Rf_ScalarReal((double)from + 1));
  Rf_unprotect(1);
  return out;
}

}  // namespace

SEXP tovrel_error_place(SEXP x, SEXP line, SEXP byte) {
  return tov_guarded<error_place>(x, line, byte);
}
