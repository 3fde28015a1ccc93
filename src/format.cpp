// Reformatting JSON without converting it to R: the text is read into a
// yyjson document that keeps every number as the text it was written as,
// and written out again, compact or indented.
#include "reader.h"
#include "relax.h"

#include <cstdlib>

// Numbers stay text (tov_read_flags), so that `1.0`, `1e400` and 20-digit
// integers come out exactly as they went in. A byte order mark is skipped,
// as the readers do. Relaxed input comes out as strict JSON (relax.h).

// ---- indentation ------------------------------------------------------------

// yyjson indents by two or four spaces. Other widths are made from its
// two-space layout: JSON strings cannot hold a raw line feed, so every line
// of that layout starts with exactly two spaces per level and nothing else
// does.

static inline size_t tov_lead_spaces(const char* s, const char* end) {
  const char* p = s;
  while (p < end && *p == ' ') p++;
  return (size_t)(p - s);
}

// The levels of indentation summed over all lines.
static size_t tov_indent_levels(const char* text, size_t len) {
  const char* end = text + len;
  size_t levels = 0;
  for (const char* line = text; line < end;) {
    levels += tov_lead_spaces(line, end) / 2;
    const char* lf = static_cast<const char*>(memchr(line, '\n', end - line));
    if (!lf) break;
    line = lf + 1;
  }
  return levels;
}

// Copies the two-space layout into `out` with `indent` spaces per level.
static void tov_reindent(const char* text, size_t len, int indent, char* out) {
  const char* end = text + len;
  for (const char* line = text; line < end;) {
    size_t lead = tov_lead_spaces(line, end);
    size_t width = lead / 2 * (size_t)indent;
    memset(out, ' ', width);
    out += width;
    const char* body = line + lead;
    const char* lf = static_cast<const char*>(memchr(body, '\n', end - body));
    const char* next = lf ? lf + 1 : end;
    memcpy(out, body, (size_t)(next - body));
    out += next - body;
    line = next;
  }
}

// ---- result -----------------------------------------------------------------

// Formatted text as the R result, raw or a string like the input.
static SEXP tov_format_result(const char* text, size_t len, bool raw) {
  return tov_text_result(text, len, raw, "formatted JSON",
                         "pass the input as a raw vector");
}

// The two-space text laid out with `indent` spaces per level, as a raw
// vector or a UTF-8 string. A string is made from a native copy, so that R
// holds only the result.
static SEXP tov_reindent_result(const char* text, size_t len, int indent,
                                bool raw) {
  size_t levels = tov_indent_levels(text, len);
  size_t out_len = len - 2 * levels + (size_t)indent * levels;
  if (raw) {
    SEXP out = Rf_protect(Rf_allocVector(RAWSXP, (R_xlen_t)out_len));
    tov_reindent(text, len, indent, reinterpret_cast<char*>(RAW(out)));
    Rf_unprotect(1);
    return out;
  }
  SEXP owner = Rf_protect(tov_owner_buf());
  char* buf = static_cast<char*>(malloc(out_len ? out_len : 1));
  if (!buf) tov_stop(TOV_MEMORY_ERROR, "out of memory formatting JSON");
  tov_owner_hold(owner, buf);
  tov_reindent(text, len, indent, buf);
  SEXP out = Rf_protect(tov_format_result(buf, out_len, false));
  tov_extptr_release(owner);
  Rf_unprotect(2);
  return out;
}

static SEXP tov_format_result(const char* text, size_t len, int indent,
                              bool raw) {
  if (indent != 0 && indent != 2 && indent != 4)
    return tov_reindent_result(text, len, indent, raw);
  return tov_format_result(text, len, raw);
}

static yyjson_write_flag tov_format_flags(int indent) {
  switch (indent) {
    case 0: return YYJSON_WRITE_NOFLAG;
    case 4: return YYJSON_WRITE_PRETTY;
    default: return YYJSON_WRITE_PRETTY_TWO_SPACES;
  }
}

static SEXP tov_format(const char* bytes, size_t len, int indent, bool raw,
                       const tov_opts* opts) {
  SEXP doc_owner = Rf_protect(tov_owner_doc());
  yyjson_read_err rerr;
  // Without in-situ reading yyjson copies the input and never writes to it.
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(bytes), len,
                                     tov_read_flags(opts, TOV_READ_FORMAT),
                                     nullptr, &rerr);
  if (!doc) tov_check_read_memory(&rerr, len);
  if (!doc)
    tov_stop(TOV_PARSE_ERROR, "invalid JSON at byte %lu: %s",
             (unsigned long)rerr.pos, rerr.msg);
  tov_owner_hold(doc_owner, doc);
  tov_relax_tidy(doc, opts->allow, true, &tov_tidy_r_alloc);

  SEXP buf_owner = Rf_protect(tov_owner_buf());
  yyjson_write_err werr;
  size_t text_len = 0;
  char* text = yyjson_write_opts(doc, tov_format_flags(indent), nullptr,
                                 &text_len, &werr);
  if (!text && werr.code == YYJSON_WRITE_ERROR_MEMORY_ALLOCATION)
    tov_stop(TOV_MEMORY_ERROR, "out of memory formatting JSON");
  if (!text) tov_stop(TOV_WRITE_ERROR, "could not write JSON: %s", werr.msg);
  tov_owner_hold(buf_owner, text);
  // The document is done with: its memory can serve the R result.
  tov_extptr_release(doc_owner);

  SEXP out = Rf_protect(tov_format_result(text, text_len, indent, raw));
  tov_extptr_release(buf_owner);
  Rf_unprotect(3);
  return out;
}

// ---- .Call routine ----------------------------------------------------------



// tovrel_format(x, options): x is JSON text (a string) or its UTF-8 bytes (a
// raw vector), and the result is of the same type. The options `pretty` and
// `indent` choose the layout: compact text without `pretty` or with an
// indent of 0, else `indent` spaces per level.
static SEXP format(SEXP x, SEXP options) {
  tov_opts opts;
  tov_opts_read(&opts, options);
  size_t len = 0;
  const char* bytes = tov_input_bytes(x, "JSON text", &len, &opts);
  int indent = opts.pretty ? opts.indent : 0;
  return tov_format(bytes, len, indent, TYPEOF(x) == RAWSXP, &opts);
}

SEXP tovrel_format(SEXP x, SEXP options) { return tov_guarded<format>(x, options); }
