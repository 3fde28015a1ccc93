// The options of one call, shared by every reader and writer routine. The
// original routines fill the fields their arguments name and leave the rest
// at their defaults; the option routines read them all from a named list.
#ifndef TOVREL_OPTS_H
#define TOVREL_OPTS_H

#include "tovrel.h"

// Simplify level: 0 lists only, 2 lenient (mixed text), anything else strict.
constexpr int TOV_SIMPLIFY_NONE = 0;
constexpr int TOV_SIMPLIFY_STRICT = 1;
constexpr int TOV_SIMPLIFY_MIXED = 2;

// What an integer that a double cannot hold exactly becomes.
enum tov_bigint_mode {
  TOV_BIGINT_DOUBLE = 0,     // the nearest double
  TOV_BIGINT_STRING = 1,     // its exact decimal text
  TOV_BIGINT_INTEGER64 = 2   // bit64::integer64
};

// What an object inside records becomes.
enum tov_nested_mode {
  TOV_NESTED_LIST = 0,     // a list column of named lists
  TOV_NESTED_DF = 1,       // a data-frame column
  TOV_NESTED_FLATTEN = 2   // columns of the parent, named parent.child
};

// How a data frame is written.
enum tov_df_mode {
  TOV_DF_ROWS = 0,     // an array of row objects
  TOV_DF_COLUMNS = 1,  // an object of column arrays
  TOV_DF_VALUES = 2    // an array of row arrays
};

// What a missing or non-finite value becomes.
enum tov_na_mode {
  TOV_NA_NULL = 0,
  TOV_NA_STRING = 1,  // "NA", "NaN", "Inf", "-Inf"
  TOV_NA_OMIT = 2     // left out of records, null elsewhere
};

// The options of one call, one line each: X(name, field, C type, default,
// kind, lo, hi, doc). `name` is the option's name in the list that R passes
// to .Call, `field` the member of tov_opts that holds it; `kind` says how
// the list's value is read (tov_opt_kind), `lo` and `hi` bound a whole
// number. A name that is not in the table is refused. This is the one
// declaration of the options: the struct, the reader and the list of
// names all come from it.
#define TOV_OPTIONS(X)                                                          \
  /* reading */                                                                 \
  X(simplify, simplify, int, TOV_SIMPLIFY_STRICT, INT, 0, 2,                    \
    "arrays to vectors: 0 lists only, 1 strict, 2 strings mixed with scalars")  \
  X(max_cells, budget, int64_t, (int64_t)TOV_MAX_DF_CELLS, CELLS, 0, 0,         \
    "data-frame cells a read may make; 0, negative or NA: no data frames")      \
  X(max_cells_scale, budget_scales, bool, false, FLAG, 0, 0,                    \
    "the cell budget is at least the input's (chunk's) byte count")             \
  X(bigint, bigint, int, TOV_BIGINT_DOUBLE, INT, 0, 2,                          \
    "integers a double cannot hold: tov_bigint_mode")                           \
  X(bigint_warn, bigint_warn, bool, false, FLAG, 0, 0,                          \
    "warn when integers were rounded to doubles")                               \
  X(matrix, matrix, bool, false, FLAG, 0, 0,                                    \
    "arrays of equal arrays to matrices")                                       \
  X(nested, nested, int, TOV_NESTED_LIST, INT, 0, 2,                            \
    "objects inside records: tov_nested_mode")                                  \
  X(data_frame, data_frame, bool, false, FLAG, 0, 0,                            \
    "NDJSON lines (elements) as the rows of one data frame")                    \
  X(query, query, SEXP, nullptr, STRINGS, 0, 0,                                 \
    "JSON Pointers to read (a character vector), or NULL for whole values")     \
  X(general, general, bool, false, FLAG, 0, 0,                                  \
    "no fast ways: the router takes the general way (the tests' reference)")    \
  X(verbose, verbose, bool, false, FLAG, 0, 0,                                  \
    "say on stderr which way the read went (tov_route_say)")                    \
  X(string_cache, string_cache, SEXP, nullptr, EXTPTR, 0, 0,                    \
    "a string cache kept across calls (tovrel_string_cache), or none")          \
  X(on_error, on_error, SEXP, nullptr, FUNCTION, 0, 0,                          \
    "an R function for tov_on_error(), or none")                                \
  X(allow, allow, yyjson_read_flag, 0, RELAX, 0, 0,                             \
    "relaxations of JSON by name (relax.h), kept as yyjson flags")              \
  X(skip, skip, bool, false, FLAG, 0, 0,                                        \
    "on_error = \"skip\": leave out the lines, elements or files that fail")   \
  X(session, session_changed, bool, false, SESSION, 0, 0,                       \
    "list(symbols, values): true when those R options changed since")          \
  X(col_types, col_types, SEXP, nullptr, ANY, 0, 0,                             \
    "the columns' types as the user fixed them (col_types.h), or NULL")         \
  X(n_max, n_max, int64_t, -1, NMAX, 0, 0,                                      \
    "NDJSON records to read at most; -1 (Inf, NA): all")                        \
  X(pass_lines, pass_lines, uint64_t, 0, LINES, 0, 0,                           \
    "NDJSON lines to pass over before reading (the readers' `skip` argument)")                                 \
  X(threads, threads, int, 1, INT, 1, 1024,                                     \
    "pool threads a read may use, R's own among them (1: R's thread alone)")    \
  X(pool_trial, pool_trial, bool, true, FLAG, 0, 0,                             \
    "files on threads once a trial shows they pay; FALSE: from the first file") \
  X(frames, frames, SEXP, nullptr, ANY, 0, 0,                                   \
    "the class of the data frames made (R applies it: output_frames())")        \
  X(empty_list, empty_list, bool, false, FLAG, 0, 0,                            \
    "an empty array no neighbour types as list() (jsonlite's), not logical(0)")  \
  X(row_names, row_names, bool, false, FLAG, 0, 0,                              \
    "a \"_row\" column of distinct strings as the row names (jsonlite's)")      \
  /* writing */                                                                 \
  X(pretty, pretty, bool, false, FLAG, 0, 0, "indented output")                 \
  X(indent, indent, int, 2, INT, 0, 16, "spaces per level of pretty output")    \
  X(auto_unbox, auto_unbox, bool, false, FLAG, 0, 0,                            \
    "length-one vectors as scalars")                                            \
  X(raw, raw, bool, false, FLAG, 0, 0, "a raw vector instead of a string")      \
  X(time_digits, time_digits, int, 0, INT, 0, 6,                                \
    "digits of a second's fraction in POSIXct")                                 \
  X(dataframe, dataframe, int, TOV_DF_ROWS, INT, 0, 2,                          \
    "how a data frame is written: tov_df_mode")                                 \
  X(na, na, int, TOV_NA_NULL, INT, 0, 2,                                        \
    "what a missing or non-finite value becomes: tov_na_mode")                  \
  X(digits, digits, int, -1, INT, -1, 17,                                       \
    "decimal places of doubles; -1: shortest exact")                            \
  X(digits_signif, digits_signif, bool, false, FLAG, 0, 0,                      \
    "`digits` counts significant digits instead")                               \
  X(factor_codes, factor_codes, bool, false, FLAG, 0, 0,                        \
    "factors as their integer codes")                                           \
  X(rownames, rownames, int, -1, INT, -1, 1,                                    \
    "row names: 1 always, 0 never, -1 when they are names")                     \
  X(time_epoch, time_epoch, bool, false, FLAG, 0, 0,                            \
    "times as numbers: ms (POSIXct), days (Date)")                              \
  X(time_zone, time_zone, SEXP, nullptr, STRING, 0, 0,                          \
    "a time zone name (one string), or NULL for UTC")                           \
  X(force, force, bool, false, FLAG, 0, 0,                                      \
    "what has no JSON form as null, with a warning")                            \
  X(out_path, out_path, SEXP, nullptr, STRING, 0, 0,                            \
    "a file the text goes to, with a newline, instead of R (tov_text_out)")

// How tov_opts_read() takes an option's value from the list.
enum tov_opt_kind {
  TOV_OPT_FLAG,      // TRUE or FALSE (NA is TRUE)
  TOV_OPT_INT,       // a whole number from lo to hi
  TOV_OPT_CELLS,     // a cell budget: tov_budget_arg()
  TOV_OPT_NMAX,      // a count; NA, negative or beyond 9e18: no limit (-1)
  TOV_OPT_LINES,     // a count; NA or negative: 0
  TOV_OPT_STRINGS,   // a character vector, or NULL
  TOV_OPT_STRING,    // one string, or NULL
  TOV_OPT_EXTPTR,    // an external pointer (anything else: none)
  TOV_OPT_FUNCTION,  // an R function (anything else: none)
  TOV_OPT_RELAX,     // names of relaxations, as yyjson flags
  TOV_OPT_SESSION,   // R options to compare: tov_session_changed()
  TOV_OPT_ANY        // any R object; NULL: none
};

struct tov_opts {
#define TOV_OPT_FIELD(name, field, type, def, kind, lo, hi, doc) type field = def;
  TOV_OPTIONS(TOV_OPT_FIELD)
#undef TOV_OPT_FIELD
  // Not options of the list: what the original routines' arguments set.
  // yyjson's own indented layout (a line for every element), which the
  // original write routine keeps; else arrays of scalars stay on one line.
  bool pretty_yyjson = false;
};

// Fills `opts` from a named list; names it does not hold keep their
// defaults, and a name that is not an option (TOV_OPTIONS) is refused. The
// R functions check the values; this only refuses what would be unsafe to
// use.
void tov_opts_read(tov_opts* opts, SEXP list);

// `session`: list(symbols, values), the symbols of the R options that set
// the readers' defaults and their values (NULL where unset; NULL for none)
// when options were made from them. Whether any of them is now set to
// another object, set or unset.
bool tov_session_changed(SEXP session);

// The cell budget argument: truncated toward zero, at most 2^52; negative,
// NA and NaN budgets mean no data frames.
int64_t tov_budget_arg(SEXP budget);

#endif
