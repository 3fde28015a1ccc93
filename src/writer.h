// Writers' internal interface: kinds of R values, the write context, the
// value and element writers, dates and times, and data-frame column plans.
#ifndef TOVREL_WRITER_H
#define TOVREL_WRITER_H

#include "tovrel.h"
#include "opts.h"

#include <cstdio>

// ---- values to JSON (write.cpp) -------------------------------------------

enum tov_kind {
  TOV_KIND_LGL = 0,
  TOV_KIND_INT = 1,
  TOV_KIND_REAL = 2,
  TOV_KIND_STR = 3,
  TOV_KIND_FACTOR = 4,
  TOV_KIND_DATE = 5,
  TOV_KIND_POSIXCT = 6,
  TOV_KIND_INT64 = 7,
  TOV_KIND_LIST = 8,
  TOV_KIND_UNSUPPORTED = 9,
  TOV_KIND_JSON = 10,   // character of class "json": documents inserted as such
  TOV_KIND_SHAPED = 11  // matrix or data-frame column: an array or object a row
};

struct tov_wctx {
  yyjson_mut_doc* doc;
  int auto_unbox;
  uint32_t interrupts;
  const tov_opts* opts;  // the call's options (time digits and the like)
  // Whether doubles, or dates and times, are written other than the plain
  // way (digits, NA as strings; epoch numbers, a time zone): one test per
  // element, so the plain way stays as fast as it was.
  bool real_opts;
  bool time_opts;
  double forced;  // values written as null by `force`
};
void tov_wctx_init(tov_wctx* c, yyjson_mut_doc* doc, const tov_opts* opts);
// The text a writer made, as tov_text_result() gives it; or, with the
// option `out_path`, written to that file with a newline, straight from the
// native buffer: then the bytes written (a number), or why the file could
// not be written (a string: the system's reason).
SEXP tov_text_out(const char* text, size_t len, const tov_opts* opts, const char* what,
                  const char* hint, const char* oom_class = TOV_WRITE_ERROR);
// The file of the option `out_path` written in pieces: opened (its owner,
// which closes it on any way out, for the caller to protect), given text,
// and closed (with a newline, or none after NDJSON lines), giving what
// tov_text_out() gives. A failure
// is kept in `err` and ends the writing.
struct tov_out {
  SEXP owner;
  FILE* file;
  double bytes;
  int err;  // errno of the first failure, or 0
};
void tov_out_open(tov_out* out, const tov_opts* opts);
void tov_out_put(tov_out* out, const char* text, size_t len);
SEXP tov_out_close(tov_out* out, bool newline);
// Raises the one warning of a call that wrote `forced` values as null.
void tov_warn_forced(double forced);

// What an NA (or NaN, Inf, -Inf: x as a double) becomes: null, or its name
// as a string when the option asks for it.
yyjson_mut_val* tov_na_value(tov_wctx* c, double x);

inline void tov_wstep(tov_wctx* c) {
  if (TOV_UNLIKELY((++c->interrupts & TOV_INTERRUPT_MASK) == 0))
    R_CheckUserInterrupt();
}

// Raises "out of memory building JSON"; tov_need passes p through or calls
// it when yyjson could not allocate.
[[noreturn]] void tov_oom(void);
template <typename T>
inline T* tov_need(T* p) {
  if (TOV_UNLIKELY(!p)) tov_oom();
  return p;
}

yyjson_mut_val* tov_write_value(SEXP v, tov_wctx* c, int depth);
yyjson_mut_val* tov_write_elt(SEXP v, int kind, SEXP levels, R_xlen_t i,
                              tov_wctx* c, int depth);
// Kind of a vector; *levels gets a factor's levels (R_NilValue otherwise).
// A factor is an integer vector when the options ask for its codes.
int tov_kind_of(SEXP v, SEXP* levels, const tov_opts* opts);

bool tov_names_usable(SEXP names, R_xlen_t n);
// The string s (not NA) as UTF-8, or an error for a string marked as bytes
// or not valid in its declared encoding. The text may be transient memory.
const char* tov_write_utf8(SEXP s);
yyjson_mut_val* tov_str_value(tov_wctx* c, SEXP s);
yyjson_mut_val* tov_str_bytes(yyjson_mut_doc* doc, const char* bytes,
                              size_t len);
void tov_key_attach(yyjson_mut_val* obj, SEXP names, R_xlen_t i,
                    yyjson_mut_val* val, tov_wctx* c);
// Element i of an integer or double vector as a double (NA kept).
inline double tov_num_elt(SEXP v, R_xlen_t i) {
  if (TYPEOF(v) == INTSXP) {
    int x = INTEGER(v)[i];
    return x == NA_INTEGER ? NA_REAL : (double)x;
  }
  return REAL(v)[i];
}

struct tov_df_shape;

// A classified vector ready for element access. The storage pointer is taken
// once, so element loops make no R API call for logical and numeric kinds.
struct tov_wvec {
  SEXP v;
  SEXP levels;       // a factor's levels, R_NilValue otherwise
  const void* data;  // storage of the logical and numeric kinds, else null
  R_xlen_t nlevels;  // length of levels
  const tov_df_shape* shape;  // how a shaped column's rows are written
  int kind;
  bool int_storage;  // a Date or POSIXct stored as integer
};
void tov_wvec_init(tov_wvec* w, SEXP v, int kind, SEXP levels);
// The element writer on a prepared vector.
yyjson_mut_val* tov_wvec_elt(const tov_wvec* w, R_xlen_t i, tov_wctx* c,
                             int depth);
// Element i of w is NA (or NaN, Inf, -Inf): what `na = "omit"` leaves out.
bool tov_wvec_missing(const tov_wvec* w, R_xlen_t i);
// Every element of w as an array at `depth`, names and length aside.
yyjson_mut_val* tov_write_array(const tov_wvec* w, tov_wctx* c, int depth);

// The dim attribute of v when v is a matrix or an array of more dimensions
// (two or more extents that multiply to its length), else R_NilValue. The
// test is made for every value written, so its common answer is inline.
SEXP tov_dims_check(SEXP v, SEXP dims);
inline SEXP tov_dims_of(SEXP v) {
  SEXP dims = Rf_getAttrib(v, R_DimSymbol);
  return TOV_LIKELY(dims == R_NilValue) ? dims : tov_dims_check(v, dims);
}
// Nested arrays of the elements of w over the extents dims[0..rank-1], the
// first outermost: element (i0, i1, ...) is w[offset + i0 * stride +
// i1 * stride * dims[0] + ...]. A whole matrix is (offset 0, stride 1), so
// it is an array of its rows; row r of an n-row matrix column is the rest of
// the extents at (offset r, stride n). The outermost array is at `depth`.
yyjson_mut_val* tov_write_dims(const tov_wvec* w, const int* dims, int rank,
                               R_xlen_t offset, R_xlen_t stride, tov_wctx* c,
                               int depth);
[[noreturn]] void tov_stop_depth(void);

// ---- write_verbatim: character vectors of class "json" -------------------

// Element i of a "json" vector, at `depth`: its document, checked and
// inserted as it is (copied value by value when compact output would get
// the text's own line breaks). Its levels count towards the depth limit.
yyjson_mut_val* tov_verbatim_value(SEXP v, R_xlen_t i, tov_wctx* c,
                                   int depth);

// ---- write_time: Date and POSIXct (write_time.cpp) ------------------------

// Storage check of a Date or POSIXct vector: kind, TOV_KIND_LGL for an
// all-NA logical vector, or an error.
int tov_time_kind(SEXP v, int kind, const char* cls);
// A date or time the options write otherwise: an epoch number or a time
// in a zone (x in days or seconds, NA included).
yyjson_mut_val* tov_date_special(tov_wctx* c, double days);
yyjson_mut_val* tov_posixct_special(tov_wctx* c, double secs);
// Makes the zone of the options the one local times are taken in, until the
// routine ends (R's own zone is put back then, however it ends).
void tov_zone_enter(const tov_opts* opts);
// The same from the element read as a double (days or seconds).
yyjson_mut_val* tov_date_value(yyjson_mut_doc* doc, double days);
// `digits` (0 to 6) of the fraction of a second: 0 drops it (the floor of
// secs), more round to that many digits, zeros kept.
yyjson_mut_val* tov_posixct_value(yyjson_mut_doc* doc, double secs,
                                  int digits);
void tov_civil_from_days(int64_t z, int* year, int* month, int* day);

// ---- write_df: data frames as records (write_df.cpp) ----------------------

struct tov_df_plan;

// How the cells of a shaped column are written.
struct tov_df_shape {
  SEXP dims;           // a matrix column's dim attribute, else R_NilValue
  tov_df_plan* frame;  // a data-frame column's plan, else null
  int64_t nrow;
  int kind;            // the kind of a matrix column's elements
};

// Row `row` of a shaped column: an array (of arrays for more dimensions)
// for a matrix, an object for a data frame, one level below the row's
// object at `depth`.
yyjson_mut_val* tov_shaped_cell(const tov_wvec* w, R_xlen_t row, tov_wctx* c,
                                int depth);

struct tov_df_plan {
  int64_t ncol;
  int64_t nrow;
  SEXP names;
  int* kinds;   // R_alloc'd, one per column
  SEXP levels;  // list, one element per column
  // Per column, R_alloc'd: how the cells of a shaped column (a matrix
  // column, one array per row, or a data-frame column, one object per row)
  // are written; the prepared column; and the key's bytes when the name
  // needs no conversion (looked at on first use, then shared by every row;
  // the names outlive every document), with whether they need escaping.
  tov_df_shape* shapes;
  tov_wvec* cols;
  const char** keys;
  size_t* key_lens;
  bool* key_noesc;
  tov_wvec rownames;  // written as "_row" when has_rownames
  bool has_rownames;
  // A column named "_row" that the row names take the place of, as
  // jsonlite writes them (a key twice would not read back), or -1.
  int64_t row_col;
};

// Validates a data frame and fills its column plan; names, levels and row
// names are stored in the protected three-element list `scratch`. The row
// names are planned when `rownames` is true and the options write them.
void tov_df_check(SEXP df, tov_df_plan* plan, SEXP scratch,
                  const tov_opts* opts, bool rownames);
// Row `row` as the options write it: an object or an array of values.
yyjson_mut_val* tov_df_row(SEXP df, const tov_df_plan* plan, R_xlen_t row,
                           tov_wctx* c, int depth);
yyjson_mut_val* tov_write_df(SEXP df, tov_wctx* c, int depth);
// Whether json_write() may give data frame x its rows one at a time
// (tov_write_records) rather than build it as one document.
bool tov_df_by_rows(SEXP x, const tov_opts* opts);

// The rows of a planned data frame (`plan`), or the n elements of a list,
// each built and written in memory that the next reuses: NDJSON lines, or
// (`array`) the members of one JSON array, the text json_write() gives a
// data frame of rows. `depth`: each record's.
SEXP tov_write_records(SEXP x, const tov_df_plan* plan, R_xlen_t n, const tov_opts* opts,
                       bool array, int depth);

#endif
