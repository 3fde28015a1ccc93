#include "tovrel.h"
SEXP tovrel_write(SEXP, SEXP, SEXP, SEXP) { tov_stop(TOV_WRITE_ERROR, "not built yet"); }
