// Integers beyond R's integers and the text of numbers.
#include "numbers.h"

#include <cstring>

bool tov_raw_is_int(yyjson_val* val) {
  const char* text = unsafe_yyjson_get_raw(val);
  size_t len = unsafe_yyjson_get_len(val);
  for (size_t i = 0; i < len; i++) {
    char ch = text[i];
    if (ch == '.' || ch == 'e' || ch == 'E') return false;
  }
  return true;
}

SEXP tov_num_text(yyjson_val* val) {
  if (tov_tag(val) == TOV_TAG_RAW)
    return Rf_mkCharLenCE(unsafe_yyjson_get_raw(val),
                          (int)unsafe_yyjson_get_len(val), CE_UTF8);
  // NaN and infinities (read from relaxed JSON) as R writes them.
  if (tov_tag(val) == TOV_TAG_REAL && !R_finite(val->uni.f64))
    return Rf_mkChar(ISNAN(val->uni.f64) ? "NaN" : val->uni.f64 > 0 ? "Inf" : "-Inf");
  char buf[48];
  char* end = yyjson_write_number(val, buf);
  if (!end) return NA_STRING;  // not reached: the numbers left are finite
  size_t len = (size_t)(end - buf);
  // yyjson marks an integral real with ".0"; the integer reads the same.
  if (len > 2 && buf[len - 2] == '.' && buf[len - 1] == '0') len -= 2;
  return Rf_mkCharLenCE(buf, (int)len, CE_UTF8);
}

// Raises the warning of a call that rounded or lost integers, through the
// package's R function, which also gathers the warnings of many reads into
// one.
void tov_warn_numbers(int64_t rounded, int64_t lost) {
  SEXP name = Rf_protect(Rf_mkString("tovrel"));
  SEXP ns = Rf_protect(R_FindNamespace(name));
  SEXP counts = Rf_protect(Rf_allocVector(REALSXP, 2));
  REAL(counts)[0] = (double)rounded;
  REAL(counts)[1] = (double)lost;
  SEXP call = Rf_protect(Rf_lang2(Rf_install("warn_numbers"), counts));
  Rf_eval(call, ns);
  Rf_unprotect(4);
}
