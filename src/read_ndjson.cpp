// Reading NDJSON: one JSON document per line. Every line is parsed as a
// document of its own and converted with the document converter; the reader
// state (cell budget, key seed, interrupt counter) serves the whole input,
// so the data frames of all lines draw on one budget.
#include "reader.h"

#include <cstring>

namespace {

// Lines are walked twice (count, then parse) with the same splitting.
struct tov_line {
  const char* start;
  size_t len;  // without the line feed and a carriage return before it
};

// The line that begins at *pos; advances *pos past its line feed. A line
// feed as the last byte ends the last line without starting another.
inline tov_line tov_next_line(const char* bytes, size_t n, size_t* pos) {
  const char* start = bytes + *pos;
  size_t left = n - *pos;
  const char* lf = static_cast<const char*>(memchr(start, '\n', left));
  size_t len = lf ? (size_t)(lf - start) : left;
  *pos += lf ? len + 1 : len;
  if (len > 0 && start[len - 1] == '\r') len--;
  return tov_line{start, len};
}

// Blank: nothing but JSON whitespace (a line feed cannot occur in a line).
inline bool tov_line_blank(tov_line line) {
  for (size_t i = 0; i < line.len; i++) {
    char c = line.start[i];
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

inline size_t tov_skip_bom(const char* bytes, size_t n) {
  return n >= 3 && memcmp(bytes, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
}

R_xlen_t tov_count_records(const char* bytes, size_t n, size_t pos) {
  R_xlen_t count = 0;
  while (pos < n)
    if (!tov_line_blank(tov_next_line(bytes, n, &pos))) count++;
  return count;
}

// Parses and converts one line; its document is held by `owner` and freed
// before returning. One owner serves all lines of a call, holding one
// document at a time: an owner costs R two allocations and a finalizer,
// which per line would cost more than reading a short line.
SEXP tov_read_line(tov_rctx* c, tov_line line, uint32_t line_no,
                   SEXP owner) {
  yyjson_read_err err;
  // Without YYJSON_READ_INSITU the input is only read, never written.
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(line.start), line.len,
                                     YYJSON_READ_BIGNUM_AS_RAW, nullptr, &err);
  if (!doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
    tov_err_what = "line";
    tov_err_line = line_no;
    tov_check_read_memory(&err, line.len);
  }
  if (!doc)
    tov_stop(TOV_PARSE_ERROR,
             "invalid JSON on line %lu at byte %lu of that line: %s",
             (unsigned long)line_no, (unsigned long)err.pos, err.msg);
  tov_owner_hold(owner, doc);
  tov_err_what = "line";
  tov_err_line = line_no;
  SEXP value = Rf_protect(tov_to_r(c, yyjson_doc_get_root(doc), 1));
  tov_err_line = 0;
  tov_extptr_release(owner);
  Rf_unprotect(1);
  return value;
}

SEXP tov_parse_ndjson(const char* bytes, size_t n, const tov_opts* opts) {
  size_t start = tov_skip_bom(bytes, n);
  if (start >= n) return Rf_allocVector(VECSXP, 0);

  SEXP out = Rf_protect(Rf_allocVector(VECSXP, tov_count_records(bytes, n, start)));
  SEXP owner = Rf_protect(tov_owner_doc());
  tov_rctx ctx;
  // About one value in 16 bytes of typical records.
  Rf_protect(tov_rctx_begin(&ctx, opts, (n - start) / 16));
  uint32_t line_no = 0;
  R_xlen_t i = 0;
  for (size_t pos = start; pos < n;) {
    tov_line line = tov_next_line(bytes, n, &pos);
    line_no++;
    if (tov_line_blank(line)) continue;
    SET_VECTOR_ELT(out, i++, tov_read_line(&ctx, line, line_no, owner));
    if (line_no % 1024 == 0) R_CheckUserInterrupt();
  }
  Rf_unprotect(3);
  return out;
}

}  // namespace

static SEXP parse_ndjson_str(SEXP x, SEXP simplify, SEXP budget) {
  tov_check_x(x, STRSXP);
  size_t len = 0;
  const char* text = tov_text_arg(x, "NDJSON text", &len);
  tov_opts opts;
  opts.budget = tov_budget_arg(budget);
  opts.simplify = Rf_asInteger(simplify);
  return tov_parse_ndjson(text, len, &opts);
}

static SEXP parse_ndjson_raw(SEXP x, SEXP simplify, SEXP budget) {
  tov_check_x(x, RAWSXP);
  tov_opts opts;
  opts.budget = tov_budget_arg(budget);
  opts.simplify = Rf_asInteger(simplify);
  return tov_parse_ndjson(reinterpret_cast<const char*>(RAW(x)),
                          (size_t)XLENGTH(x), &opts);
}

static SEXP read_ndjson(SEXP x, SEXP options) {
  tov_opts opts;
  tov_opts_read(&opts, options);
  if (TYPEOF(x) == RAWSXP)
    return tov_parse_ndjson(reinterpret_cast<const char*>(RAW(x)),
                            (size_t)XLENGTH(x), &opts);
  tov_check_x(x, STRSXP);
  size_t len = 0;
  const char* text = tov_text_arg(x, "NDJSON text", &len);
  return tov_parse_ndjson(text, len, &opts);
}

SEXP tovrel_parse_ndjson_str(SEXP x, SEXP simplify, SEXP budget) {
  return tov_guarded<parse_ndjson_str>(x, simplify, budget);
}

SEXP tovrel_parse_ndjson_raw(SEXP x, SEXP simplify, SEXP budget) {
  return tov_guarded<parse_ndjson_raw>(x, simplify, budget);
}

SEXP tovrel_read_ndjson(SEXP x, SEXP options) {
  return tov_guarded<read_ndjson>(x, options);
}
