// Reading the options list that the R functions pass to the option routines.
#include "opts.h"

#include <cstring>

int64_t tov_budget_arg(SEXP budget) {
  double cells = Rf_asReal(budget);
  if (ISNAN(cells) || cells <= 0) return 0;
  if (cells >= TOV_MAX_XLEN) return (int64_t)TOV_MAX_XLEN;
  return (int64_t)cells;
}

static int tov_opt_int(SEXP value, int lo, int hi, const char* name) {
  int v = Rf_asInteger(value);
  if (v == NA_INTEGER || v < lo || v > hi)
    tov_stop(TOV_ARG_ERROR, "option `%s` must be a whole number from %d to %d",
             name, lo, hi);
  return v;
}

static bool tov_opt_flag(SEXP value) { return Rf_asLogical(value) != 0; }

void tov_opts_read(tov_opts* opts, SEXP list) {
  if (TYPEOF(list) != VECSXP)
    tov_stop(TOV_ARG_ERROR, "the options must be a named list, not '%s'",
             Rf_type2char(TYPEOF(list)));
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  R_xlen_t n = XLENGTH(list);
  if (n > 0 && TYPEOF(names) != STRSXP)
    tov_stop(TOV_ARG_ERROR, "the options must be a named list");
  for (R_xlen_t i = 0; i < n; i++) {
    const char* name = R_CHAR(STRING_ELT(names, i));
    SEXP v = VECTOR_ELT(list, i);
    if (!strcmp(name, "simplify")) opts->simplify = tov_opt_int(v, 0, 2, name);
    else if (!strcmp(name, "max_cells")) opts->budget = tov_budget_arg(v);
    else if (!strcmp(name, "max_cells_scale")) opts->budget_scales = tov_opt_flag(v);
    else if (!strcmp(name, "bigint")) opts->bigint = tov_opt_int(v, 0, 2, name);
    else if (!strcmp(name, "bigint_warn")) opts->bigint_warn = tov_opt_flag(v);
    else if (!strcmp(name, "matrix")) opts->matrix = tov_opt_flag(v);
    else if (!strcmp(name, "nested")) opts->nested = tov_opt_int(v, 0, 2, name);
    else if (!strcmp(name, "data_frame")) opts->data_frame = tov_opt_flag(v);
    else if (!strcmp(name, "query")) {
      if (v != R_NilValue && TYPEOF(v) != STRSXP)
        tov_stop(TOV_ARG_ERROR, "option `query` must be a character vector");
      opts->query = v == R_NilValue ? nullptr : v;
    } else if (!strcmp(name, "pretty")) opts->pretty = tov_opt_flag(v);
    else if (!strcmp(name, "indent")) opts->indent = tov_opt_int(v, 0, 16, name);
    else if (!strcmp(name, "auto_unbox")) opts->auto_unbox = tov_opt_flag(v);
    else if (!strcmp(name, "raw")) opts->raw = tov_opt_flag(v);
    else if (!strcmp(name, "time_digits"))
      opts->time_digits = tov_opt_int(v, 0, 6, name);
  }
}
