// Writing NDJSON: one compact document per record (an element of a list or
// a row of a data frame), each followed by a line feed. Every record is
// built, serialised and freed before the next one, so native memory follows
// the largest record; the lines are joined once at the end.
#include "tovrel.h"

#include <cstring>

namespace {

// The owners of the current record's document and text. They are made once
// per call and hold one record's objects at a time, each released (freed and
// cleared) before the next record begins: an owner costs R two allocations
// and a finalizer, which per record would cost more than writing it.
struct tov_record_owners {
  SEXP doc;
  SEXP buf;
};

// Serialises record i (0-based) into lines[i]; returns its size in the body
// (text plus line feed). `plan` is null when x is a list of records.
uint64_t tov_write_record(SEXP x, const tov_df_plan* plan, R_xlen_t i,
                          int auto_unbox, SEXP lines, tov_record_owners own) {
  long record = (long)(i + 1);
  yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
  if (!doc) tov_stop(TOV_WRITE_ERROR, "out of memory allocating a JSON document");
  tov_owner_hold(own.doc, doc);
  tov_wctx ctx = {doc, auto_unbox, 0};

  tov_err_what = "record";
  tov_err_line = (uint32_t)record;
  yyjson_mut_val* root = plan ? tov_df_row(x, plan, i, &ctx, 1)
                              : tov_write_value(VECTOR_ELT(x, i), &ctx, 1);
  yyjson_mut_doc_set_root(doc, root);
  tov_err_line = 0;

  size_t len = 0;
  yyjson_write_err err;
  char* text = yyjson_mut_write_opts(doc, 0, nullptr, &len, &err);
  if (!text)
    tov_stop(TOV_WRITE_ERROR, "could not write NDJSON record %ld: %s", record,
             err.msg);
  tov_owner_hold(own.buf, text);
  if (len > TOV_MAX_STRLEN)
    tov_stop(TOV_WRITE_ERROR,
             "NDJSON record %ld is %lu bytes, too long for an R string", record,
             (unsigned long)len);
  SET_STRING_ELT(lines, i, Rf_mkCharLenCE(text, (int)len, CE_UTF8));

  tov_extptr_release(own.buf);
  tov_extptr_release(own.doc);
  if (i % 1024 == 0) R_CheckUserInterrupt();
  return (uint64_t)len + 1;
}

// Copies every line and its line feed into dest, which holds `size` bytes.
void tov_join_lines(SEXP lines, char* dest) {
  R_xlen_t n = XLENGTH(lines);
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP line = STRING_ELT(lines, i);
    size_t len = (size_t)LENGTH(line);
    memcpy(dest, R_CHAR(line), len);
    dest[len] = '\n';
    dest += len + 1;
  }
}

SEXP tov_body(SEXP lines, uint64_t size, bool raw) {
  if (raw) {
    SEXP out = Rf_protect(Rf_allocVector(RAWSXP, (R_xlen_t)size));
    if (size > 0) tov_join_lines(lines, reinterpret_cast<char*>(RAW(out)));
    Rf_unprotect(1);
    return out;
  }
  if (size > TOV_MAX_STRLEN)
    tov_stop(TOV_WRITE_ERROR,
             "the NDJSON body is %lu bytes, too long for a single R string; "
             "use json_write_ndjson_raw()",
             (unsigned long)size);
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, 1));
  char* buf = R_alloc(size > 0 ? size : 1, 1);
  tov_join_lines(lines, buf);
  SET_STRING_ELT(out, 0, Rf_mkCharLenCE(buf, (int)size, CE_UTF8));
  Rf_unprotect(1);
  return out;
}

}  // namespace

SEXP tovrel_write_lines(SEXP x, SEXP auto_unbox, SEXP raw) {
  tov_err_line = 0;
  int unbox = Rf_asLogical(auto_unbox) != 0;
  bool as_raw = Rf_asLogical(raw) != 0;
  // A POSIXlt is stored as a list and would otherwise pass as records.
  if (Rf_inherits(x, "POSIXlt"))
    tov_stop(TOV_UNSUPPORTED,
             "cannot serialize a POSIXlt; convert it with as.POSIXct() first");

  bool is_df = Rf_inherits(x, "data.frame");
  SEXP scratch = Rf_protect(Rf_allocVector(VECSXP, 2));
  tov_df_plan plan;
  R_xlen_t n;
  if (is_df) {
    tov_df_check(x, &plan, scratch);
    n = (R_xlen_t)plan.nrow;
  } else {
    if (TYPEOF(x) != VECSXP)
      tov_stop(TOV_UNSUPPORTED,
               "NDJSON needs a list of records or a data frame, not '%s'",
               Rf_type2char(TYPEOF(x)));
    n = XLENGTH(x);
  }

  SEXP lines = Rf_protect(Rf_allocVector(STRSXP, n));
  tov_record_owners own;
  own.doc = Rf_protect(tov_owner_mut_doc());
  own.buf = Rf_protect(tov_owner_buf());
  uint64_t size = 0;
  for (R_xlen_t i = 0; i < n; i++)
    size += tov_write_record(x, is_df ? &plan : nullptr, i, unbox, lines, own);
  SEXP out = Rf_protect(tov_body(lines, size, as_raw));
  Rf_unprotect(5);
  return out;
}
