#include "tovrel.h"
SEXP tovrel_parse_ndjson_str(SEXP, SEXP, SEXP) { tov_stop(TOV_PARSE_ERROR, "not built yet"); }
SEXP tovrel_parse_ndjson_raw(SEXP, SEXP, SEXP) { tov_stop(TOV_PARSE_ERROR, "not built yet"); }
