// The class of the data frames the readers return, as the option
// `tovrel.data_frame` asks: set in place on the value a reader just made
// (no column is copied), by one walk over its lists.
#include "tovrel.h"

#include <cstring>

namespace {

// A data frame as the readers make them: of class "data.frame" alone.
bool tov_plain_frame(SEXP x) {
  if (TYPEOF(x) != VECSXP) return false;
  SEXP klass = Rf_getAttrib(x, R_ClassSymbol);
  return TYPEOF(klass) == STRSXP && XLENGTH(klass) == 1 &&
         !strcmp(R_CHAR(STRING_ELT(klass, 0)), "data.frame");
}

void tov_set_class(SEXP df, SEXP klass) {
  // A class vector of its own for each, as a data frame made anew has.
  Rf_setAttrib(df, R_ClassSymbol, Rf_protect(Rf_duplicate(klass)));
  Rf_unprotect(1);
}

// Every data frame within x, those in columns and list cells too, takes the
// class `klass`.
void tov_class_all(SEXP x, SEXP klass) {
  if (TYPEOF(x) != VECSXP) return;
  bool frame = tov_plain_frame(x);
  if (!frame && Rf_isObject(x)) return;
  R_CheckStack();
  if (frame) tov_set_class(x, klass);
  for (R_xlen_t i = 0, n = XLENGTH(x); i < n; i++) tov_class_all(VECTOR_ELT(x, i), klass);
}

// The data frames reached through plain lists take the class `klass` and
// are then replaced by alloc(frame); those within data frames stay as
// they are.
SEXP tov_class_top(SEXP x, SEXP klass, SEXP alloc) {
  if (TYPEOF(x) != VECSXP) return x;
  if (tov_plain_frame(x)) {
    tov_set_class(x, klass);
    SEXP call = Rf_protect(Rf_lang2(alloc, x));
    SEXP out = Rf_eval(call, R_BaseEnv);
    Rf_unprotect(1);
    return out;
  }
  if (Rf_isObject(x)) return x;
  R_CheckStack();
  for (R_xlen_t i = 0, n = XLENGTH(x); i < n; i++) {
    SEXP elt = VECTOR_ELT(x, i);
    SEXP out = tov_class_top(elt, klass, alloc);
    if (out != elt) SET_VECTOR_ELT(x, i, out);
  }
  return x;
}

SEXP frame_class(SEXP x, SEXP klass, SEXP alloc) {
  if (TYPEOF(klass) != STRSXP || XLENGTH(klass) == 0)
    tov_stop(TOV_ARG_ERROR, "a data frame class must be a character vector");
  if (alloc == R_NilValue) {
    tov_class_all(x, klass);
    return x;
  }
  if (!Rf_isFunction(alloc))
    tov_stop(TOV_ARG_ERROR, "`alloc` must be a function or NULL");
  return tov_class_top(x, klass, alloc);
}

}  // namespace

SEXP tovrel_frame_class(SEXP x, SEXP klass, SEXP alloc) {
  return tov_guarded<frame_class>(x, klass, alloc);
}
