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

struct tov_opts {
  // reading
  int simplify = TOV_SIMPLIFY_STRICT;
  int64_t budget = (int64_t)TOV_MAX_DF_CELLS;  // data-frame cells
  bool budget_scales = false;  // at least the input's (chunk's) byte count
  int bigint = TOV_BIGINT_DOUBLE;
  bool bigint_warn = false;  // warn when integers were rounded to doubles
  bool matrix = false;       // arrays of equal arrays to matrices
  int nested = TOV_NESTED_LIST;
  bool data_frame = false;   // NDJSON lines as the rows of one data frame
  SEXP query = nullptr;      // JSON Pointers (a character vector), or none
  bool general = false;      // no fast ways: the tests' reference results
  SEXP string_cache = nullptr;  // kept across calls (tov_string_cache_new)
  SEXP on_error = nullptr;   // an R function for tov_on_error(), or none
  yyjson_read_flag allow = 0;  // relaxations of JSON (relax.h), as yyjson flags
  bool skip = false;         // leave out what does not read (lines, files)
  // The R options the readers take their defaults from differ from those
  // these options were made with (see tov_session_changed()).
  bool session_changed = false;
  SEXP col_types = nullptr;  // the columns' types as the user fixed them, or none
  int64_t n_max = -1;        // NDJSON records to read at most; -1: all
  uint64_t skip_lines = 0;   // NDJSON lines to pass over before reading
  int threads = 1;           // native threads a reader may use
  // Threads read many files only once a trial shows that they pay; the
  // tests turn the trial off, to have threads from the first file.
  bool pool_trial = true;
  // writing
  bool pretty = false;
  // yyjson's own indented layout (a line for every element), which the
  // original write routine keeps; else arrays of scalars stay on one line.
  bool pretty_yyjson = false;
  int indent = 2;
  bool auto_unbox = false;
  bool raw = false;          // a raw vector instead of a string
  int time_digits = 0;       // digits of a second's fraction in POSIXct
  int dataframe = TOV_DF_ROWS;
  int na = TOV_NA_NULL;
  int digits = -1;           // decimal places of doubles; -1: shortest exact
  bool digits_signif = false;  // `digits` counts significant digits instead
  bool factor_codes = false;   // factors as their integer codes
  int rownames = -1;         // 1 always, 0 never, -1 when they are names
  bool time_epoch = false;   // times as numbers: ms (POSIXct), days (Date)
  SEXP time_zone = nullptr;  // a zone name, or none for UTC
  bool force = false;        // what has no JSON form as null, with a warning
  SEXP out_path = nullptr;   // a file to write the text to, with a newline,
                             // instead of returning it (tov_text_out)
};

// Fills `opts` from a named list; names it does not hold keep their
// defaults, and unknown names are ignored. The R functions check the values;
// this only refuses what would be unsafe to use.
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
