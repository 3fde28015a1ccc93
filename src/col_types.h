// Column types fixed by the user (`col_types`): the plan that the R side
// makes of them, and the rules that turn a JSON value into an element of a
// column of a given type. Both ways of making data frames (the general one
// and the NDJSON scanner's) take their rules from here.
#ifndef TOVREL_COL_TYPES_H
#define TOVREL_COL_TYPES_H

#include "tovrel.h"

// The types a column can be given, in the order of their codes in
// R/col_types.R.
enum tov_ctype : int {
  TOV_CT_LOGICAL = 0,
  TOV_CT_INTEGER = 1,
  TOV_CT_DOUBLE = 2,
  TOV_CT_CHARACTER = 3,
  TOV_CT_INTEGER64 = 4,
  TOV_CT_DATE = 5,
  TOV_CT_POSIXCT = 6,
  TOV_CT_FACTOR = 7,
  TOV_CT_LIST = 8,
  TOV_CT_JSON = 9,
  TOV_CT_FRAME = 10  // a data-frame column: the objects under a plan of their own
};

// The plan of one data frame, read from the list that R's check makes:
// list(names, types, extra, full). `extra` holds per column the levels of a
// factor, the time zone of a POSIXct, the plan of a data-frame column, or
// NULL. `full`: the plan names every column (a prototype); other keys are
// left out. The R objects stay protected by the options they came from.
struct tov_plan {
  R_xlen_t n = 0;
  SEXP names = nullptr;  // UTF-8 CHARSXPs
  const int* types = nullptr;
  SEXP extra = nullptr;
  bool full = false;
  // Set for each column that a key matched (tov_plan_find), so that the R
  // functions can tell of names that matched none; nullptr: not kept.
  int* seen = nullptr;
};

// Reads a plan; false (and an empty plan) for NULL.
bool tov_plan_read(SEXP given, tov_plan* plan);
// The nested plan of column i (a data-frame column).
tov_plan tov_plan_sub(const tov_plan* plan, R_xlen_t i);
// The column of the plan named by the UTF-8 bytes key (noted as seen), or -1.
R_xlen_t tov_plan_find(const tov_plan* plan, const char* key, size_t len);

// Values that did not fit their column, and the first of them: its row in
// the data frame being made and its column's name.
struct tov_bad {
  int64_t count = 0;
  int64_t row = -1;
  SEXP col = nullptr;
};

inline void tov_bad_note(tov_bad* bad, int64_t row, SEXP col) {
  if (bad->count++ == 0 || row < bad->row) {
    bad->row = row;
    bad->col = col;
  }
}

// The same for a whole call: the first place as a unit ("line", "record",
// "element") and its number.
struct tov_type_tally {
  int64_t count = 0;
  const char* unit = nullptr;
  double at = 0;
  SEXP col = nullptr;
};

void tov_tally_add(tov_type_tally* to, const tov_type_tally* from);
// Raises the call's one "tovrel_type_warning", if any value did not fit.
void tov_tally_warn(const tov_type_tally* tally);

// ---- the rules ------------------------------------------------------------------

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar
// (write_time.cpp).
int64_t tov_days_from_civil(int64_t y, int m, int d);

// How a Date or POSIXct column reads its values. A POSIXct column's plan
// extra is list(tzone, epoch): its time zone and the unit of numbers.
enum tov_epoch : int {
  TOV_EPOCH_AUTO = 0,  // seconds below 1e11 in magnitude, milliseconds from there on
  TOV_EPOCH_S = 1,     // seconds since 1970-01-01T00:00:00Z
  TOV_EPOCH_MS = 2     // milliseconds since then
};
struct tov_time_rule {
  int type = TOV_CT_DATE;
  SEXP tz = nullptr;    // the column's tzone (a character scalar)
  bool utc = true;      // tz is UTC: a wall time is its instant
  int epoch = TOV_EPOCH_AUTO;
};
tov_time_rule tov_plan_time(const tov_plan* plan, R_xlen_t i);

// An ISO 8601 date (YYYY-MM-DD) as days since 1970-01-01; false for
// anything else.
bool tov_parse_date(const char* s, size_t len, double* days);
// What tov_parse_time found.
enum tov_time_kind : int {
  TOV_TIME_BAD = 0,   // not a time
  TOV_TIME_UTC = 1,   // an instant: Z or an offset
  TOV_TIME_WALL = 2   // no zone: seconds as if the wall clock were UTC
};
// An ISO 8601 date and time (T or a space between them), with Z, an offset
// or no zone, and any fraction of a second, as seconds since 1970-01-01;
// a date alone is its midnight, a wall time.
tov_time_kind tov_parse_time(const char* s, size_t len, double* secs);

// The value of a string (wall: a wall time left to tov_walls_done) and of a
// number in a Date or POSIXct column; false when it does not fit.
bool tov_time_of_text(const tov_time_rule* rule, const char* s, size_t len, double* x, bool* wall);
bool tov_time_of_number(const tov_time_rule* rule, double d, double* x);

// The rows of a POSIXct column that hold wall times, made instants in the
// column's zone once it is filled (R/col_types.R: a time in the gap of a
// change to summer time takes the offset before it, a time that comes twice
// is its first).
struct tov_walls {
  R_xlen_t* rows = nullptr;
  R_xlen_t n = 0;
};
inline void tov_walls_note(tov_walls* w, R_xlen_t row, R_xlen_t nrow) {
  if (!w->rows) w->rows = reinterpret_cast<R_xlen_t*>(R_alloc((size_t)nrow, sizeof(R_xlen_t)));
  w->rows[w->n++] = row;
}
void tov_walls_done(const tov_walls* w, SEXP col, const tov_time_rule* rule);

// Sets the classes and attributes of a column of type `type` (plan column
// i) on the vector `col`.
void tov_ctype_attributes(SEXP col, const tov_plan* plan, R_xlen_t i);

// The R vector type of a column of this type.
SEXPTYPE tov_ctype_sexptype(int type);

// Finding a factor's level by its CHARSXP: levels are UTF-8, as strings
// read from JSON are, so an equal string is the same CHARSXP.
struct tov_levels {
  SEXP* slots;
  int* codes;
  size_t mask;
};
void tov_levels_init(tov_levels* lv, SEXP levels);
// The 1-based code of the string, or 0.
int tov_level_code(const tov_levels* lv, SEXP s);

// A vector of n NA elements of type `type` (plan column i), attributes
// set: the column of a key that no record holds.
SEXP tov_ctype_na(const tov_plan* plan, R_xlen_t i, R_xlen_t n);

#endif
