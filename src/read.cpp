#include "tovrel.h"
SEXP tovrel_parse_str(SEXP, SEXP, SEXP) { tov_stop(TOV_PARSE_ERROR, "not built yet"); }
SEXP tovrel_parse_raw(SEXP, SEXP, SEXP) { tov_stop(TOV_PARSE_ERROR, "not built yet"); }
SEXP tovrel_validate_str(SEXP) { return Rf_ScalarLogical(FALSE); }
SEXP tovrel_validate_raw(SEXP) { return Rf_ScalarLogical(FALSE); }
