// Reformatting JSON without converting it to R: the text is read into a
// yyjson document that keeps every number as the text it was written as,
// and written out again, compact or laid out with indentation.
#include "parse_sliced.h"
#include "reader.h"
#include "layout.h"
#include "relax.h"
#include "write_pieces.h"

#include <cstdlib>

// Numbers stay text (tov_read_flags), so that `1.0`, `1e400` and 20-digit
// integers come out exactly as they went in. A byte order mark is skipped,
// as the readers do. Relaxed input comes out as strict JSON (relax.h).

// ---- result -----------------------------------------------------------------

// Formatted text as the R result, raw or a string like the input.
static SEXP tov_format_result(const char* text, size_t len, bool raw) {
  return tov_text_result(text, len, raw, "formatted JSON",
                         "pass the input as a raw vector", TOV_MEMORY_ERROR);
}

static SEXP tov_format(const char* bytes, size_t len, int indent, bool raw,
                       const tov_opts* opts) {
  SEXP doc_owner = Rf_protect(tov_owner_doc());
  yyjson_read_err rerr;
  yyjson_doc* doc = tov_read_json(bytes, len, tov_read_flags(opts, TOV_READ_FORMAT),
                                  nullptr, &rerr);
  if (!doc) tov_check_read_memory(&rerr, len);
  if (!doc) {
    tov_err_field("byte", (double)rerr.pos);
    tov_stop(TOV_PARSE_ERROR, "invalid JSON at byte %lu: %s",
             (unsigned long)rerr.pos, rerr.msg);
  }
  tov_owner_hold(doc_owner, doc);
  tov_relax_tidy(doc, opts->allow, true, &tov_tidy_r_alloc);

  SEXP buf_owner = Rf_protect(tov_owner_buf());
  yyjson_write_err werr;
  size_t text_len = 0;
  // Large documents are written in pieces, polling for interrupts.
  char* text = tov_write_pieces(doc, buf_owner, &text_len, &werr);
  if (!text && werr.code == YYJSON_WRITE_ERROR_MEMORY_ALLOCATION)
    tov_stop(TOV_MEMORY_ERROR, "out of memory formatting JSON");
  if (!text) tov_stop(TOV_WRITE_ERROR, "could not write JSON: %s", werr.msg);
  // The document is done with: its memory can serve the R result.
  tov_extptr_release(doc_owner);

  SEXP out = Rf_protect(
      indent > 0 ? tov_layout_result(text, text_len, indent, raw,
                                     "formatted JSON",
                                     "pass the input as a raw vector",
                                     TOV_MEMORY_ERROR,
                                     "out of memory formatting JSON")
                 : tov_format_result(text, text_len, raw));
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
