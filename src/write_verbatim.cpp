// Character vectors of class "json": each element is a JSON document that is
// checked once and then written as it is, so documents can be composed from
// pieces without a round trip through R values.
#include "writer.h"

#include <cstring>

// Numbers are kept as their text, so that a copy writes them unchanged and
// a number beyond the range of a double is no error.
static const yyjson_read_flag TOV_VERBATIM_FLAGS = YYJSON_READ_NUMBER_AS_RAW;

static bool has_line_break(const char* s, size_t n) {
  return memchr(s, '\n', n) || memchr(s, '\r', n);
}

// Whether a document's containers, their outermost at `depth`, stay within
// the depth limit. yyjson stores a document's values in one array,
// each container followed by its contents, so one pass with the ends of
// the open containers finds the deepest level.
static bool depth_fits(yyjson_doc* parsed, int depth) {
  yyjson_val* root = yyjson_doc_get_root(parsed);
  if (!yyjson_is_ctn(root)) return true;
  yyjson_val* end = unsafe_yyjson_get_next(root);
  yyjson_val* open[TOV_MAX_DEPTH + 1];
  int level = 0;
  for (yyjson_val* p = root; p < end; p++) {
    while (level > 0 && p >= open[level - 1]) level--;
    if (!yyjson_is_ctn(p)) continue;
    if (depth + level > TOV_MAX_DEPTH) return false;
    open[level++] = unsafe_yyjson_get_next(p);
  }
  return true;
}

yyjson_mut_val* tov_verbatim_value(SEXP v, R_xlen_t i, tov_wctx* c,
                                   int depth) {
  SEXP s = STRING_ELT(v, i);
  if (s == NA_STRING) {
    tov_stop(TOV_WRITE_ERROR,
             "element %ld of a \"json\" vector is NA, not a JSON document",
             (long)(i + 1));
  }
  const void* vmax = vmaxget();
  const char* text = tov_write_utf8(s);
  size_t len = strlen(text);
  // A byte order mark may start a file, not a value inside a document.
  tov_drop_bom(&text, &len);
  yyjson_read_err err;
  yyjson_doc* parsed = yyjson_read_opts(const_cast<char*>(text), len,
                                        TOV_VERBATIM_FLAGS, nullptr, &err);
  if (!parsed) {
    tov_stop(TOV_WRITE_ERROR,
             "element %ld of a \"json\" vector is not one valid JSON "
             "document: %s at byte %lu",
             (long)(i + 1), err.msg, (unsigned long)err.pos);
  }
  if (!depth_fits(parsed, depth)) {
    yyjson_doc_free(parsed);
    tov_stop_depth();
  }
  // The text goes in as it is, unless it would bring its own line breaks
  // into compact output (an NDJSON record must stay on one line) or its
  // own layout into yyjson's indented output: then its values are copied,
  // and the writer lays them out like the rest. The package's own indented
  // layout re-reads the text and ignores the piece's whitespace.
  bool pretty = c->opts->pretty;
  yyjson_mut_val* val;
  if (pretty ? c->opts->pretty_yyjson : has_line_break(text, len)) {
    val = yyjson_val_mut_copy(c->doc, yyjson_doc_get_root(parsed));
  } else {
    val = yyjson_mut_rawncpy(c->doc, text, len);
  }
  yyjson_doc_free(parsed);
  vmaxset(vmax);
  return tov_need(val);
}
