// Data frames as arrays of row objects: the check that validates a data
// frame once and plans its columns, and the row writer. A matrix column
// gives each row an array, a data-frame column a nested object.
#include "writer.h"

#include <cstring>

// Every column must be a vector before any is looked at further.
static void check_vectors(SEXP df, SEXP names, R_xlen_t ncol) {
  for (R_xlen_t j = 0; j < ncol; j++) {
    SEXP col = VECTOR_ELT(df, j);
    if (!Rf_isVector(col)) {
      tov_stop(TOV_UNSUPPORTED, "column '%s' is a '%s', not a vector",
               tov_msg_str(STRING_ELT(names, j)), Rf_type2char(TYPEOF(col)));
    }
  }
}

// The rows of a column: a matrix has as many as its first extent, a data
// frame as many as its check counts, any other vector one per element.
static int64_t column_rows(SEXP col, SEXP dims, const tov_df_plan* frame) {
  if (frame) return frame->nrow;
  if (dims != R_NilValue) return INTEGER(dims)[0];
  return (int64_t)XLENGTH(col);
}

// A data-frame column is checked as the frame it is; its names and levels
// stay protected in the element of the levels list that it would not use.
static tov_df_plan* plan_frame(tov_df_plan* p, SEXP col, R_xlen_t j,
                               const tov_opts* opts) {
  R_CheckStack();  // frames in frames are checked before any depth is known
  SEXP scratch = Rf_allocVector(VECSXP, 3);
  SET_VECTOR_ELT(p->levels, j, scratch);
  tov_df_plan* frame = (tov_df_plan*)R_alloc(1, sizeof(tov_df_plan));
  // The rows of a data-frame column are its parent's: one "_row" is enough.
  tov_df_check(col, frame, scratch, opts, false);
  return frame;
}

static void plan_column(tov_df_plan* p, SEXP df, R_xlen_t j,
                        const tov_opts* opts) {
  SEXP col = VECTOR_ELT(df, j);
  SEXP name = STRING_ELT(p->names, j);
  if (Rf_inherits(col, "POSIXlt")) {
    tov_stop(TOV_UNSUPPORTED,
             "cannot serialize a POSIXlt; convert it with as.POSIXct() first");
  }
  tov_df_shape* shape = &p->shapes[j];
  shape->frame = Rf_inherits(col, "data.frame") ? plan_frame(p, col, j, opts)
                                                : nullptr;
  shape->dims = shape->frame ? R_NilValue : tov_dims_of(col);
  shape->nrow = p->nrow;
  int64_t rows = column_rows(col, shape->dims, shape->frame);
  if (rows != p->nrow) {
    tov_stop(TOV_UNSUPPORTED, "column '%s' has %ld rows, expected %ld",
             tov_msg_str(name), (long)rows, (long)p->nrow);
  }
  p->keys[j] = nullptr;
  p->key_lens[j] = 0;
  SEXP levels = R_NilValue;
  int kind = shape->frame ? TOV_KIND_LIST : tov_kind_of(col, &levels, opts);
  if (!shape->frame) SET_VECTOR_ELT(p->levels, j, levels);
  tov_wvec_init(&p->cols[j], col, kind, levels);
  p->kinds[j] = kind;
  // The rows of a shaped column are written by a kind of their own, which
  // hands the elements back to the column's kind.
  if (shape->frame || shape->dims != R_NilValue) {
    shape->kind = kind;
    p->kinds[j] = p->cols[j].kind = TOV_KIND_SHAPED;
    p->cols[j].shape = shape;
  }
}

// The rows of the first column, before the columns are planned.
static int64_t first_column_rows(SEXP col) {
  if (Rf_inherits(col, "data.frame")) {
    if (TYPEOF(col) == VECSXP && XLENGTH(col) > 0) {
      return first_column_rows(VECTOR_ELT(col, 0));
    }
    return Rf_xlength(Rf_getAttrib(col, R_RowNamesSymbol));
  }
  return column_rows(col, tov_dims_of(col), nullptr);
}

// The row names to write as "_row", or R_NilValue: character ones unless
// the option says never, automatic (integer) ones only when it says always.
static SEXP plan_rownames(SEXP df, const tov_df_plan* plan,
                          const tov_opts* opts) {
  if (opts->rownames == 0) return R_NilValue;
  SEXP rn = Rf_getAttrib(df, R_RowNamesSymbol);
  bool named = TYPEOF(rn) == STRSXP;
  if (!named && (opts->rownames < 0 || TYPEOF(rn) != INTSXP)) return R_NilValue;
  return Rf_xlength(rn) == plan->nrow ? rn : R_NilValue;
}

// The plan's per-column arrays, carved from one block (each R_alloc is an R
// vector, and data frames nested in lists are many and small), the more
// aligned first.
static void plan_arrays(tov_df_plan* plan, size_t ncol) {
  size_t per_col = sizeof(tov_df_shape) + sizeof(tov_wvec) +
                   sizeof(const char*) + sizeof(size_t) + sizeof(int) +
                   sizeof(bool);
  char* block = R_alloc(ncol, per_col);
  plan->shapes = reinterpret_cast<tov_df_shape*>(block);
  block += ncol * sizeof(tov_df_shape);
  plan->cols = reinterpret_cast<tov_wvec*>(block);
  block += ncol * sizeof(tov_wvec);
  plan->keys = reinterpret_cast<const char**>(block);
  block += ncol * sizeof(const char*);
  plan->key_lens = reinterpret_cast<size_t*>(block);
  block += ncol * sizeof(size_t);
  plan->kinds = reinterpret_cast<int*>(block);
  block += ncol * sizeof(int);
  plan->key_noesc = reinterpret_cast<bool*>(block);
}

void tov_df_check(SEXP df, tov_df_plan* plan, SEXP scratch,
                  const tov_opts* opts, bool rownames) {
  plan->has_rownames = false;
  plan->row_col = -1;
  if (TYPEOF(df) != VECSXP) {
    tov_stop(TOV_UNSUPPORTED,
             "cannot serialize a data frame stored as '%s', not a list of "
             "columns",
             Rf_type2char(TYPEOF(df)));
  }
  R_xlen_t ncol = XLENGTH(df);
  SEXP names = Rf_getAttrib(df, R_NamesSymbol);
  SET_VECTOR_ELT(scratch, 0, names);
  plan->ncol = ncol;
  plan->names = names;
  if (ncol == 0) {
    plan->nrow = Rf_xlength(Rf_getAttrib(df, R_RowNamesSymbol));
    plan->levels = Rf_allocVector(VECSXP, 0);
    SET_VECTOR_ELT(scratch, 1, plan->levels);
    plan->kinds = nullptr;
    plan->shapes = nullptr;
    plan->cols = nullptr;
    plan->keys = nullptr;
    plan->key_lens = nullptr;
    plan->key_noesc = nullptr;
    return;
  }
  if (!tov_names_usable(names, ncol)) {
    tov_stop(TOV_UNSUPPORTED, "data frame columns must all be named");
  }
  check_vectors(df, names, ncol);
  plan->nrow = first_column_rows(VECTOR_ELT(df, 0));
  plan_arrays(plan, (size_t)ncol);
  plan->levels = Rf_allocVector(VECSXP, ncol);
  SET_VECTOR_ELT(scratch, 1, plan->levels);
  for (R_xlen_t j = 0; j < ncol; j++) plan_column(plan, df, j, opts);
  if (!rownames) return;
  SEXP rn = plan_rownames(df, plan, opts);
  if (rn == R_NilValue) return;
  SET_VECTOR_ELT(scratch, 2, rn);
  tov_wvec_init(&plan->rownames, rn,
                TYPEOF(rn) == STRSXP ? TOV_KIND_STR : TOV_KIND_INT, R_NilValue);
  plan->has_rownames = true;
  for (R_xlen_t j = 0; j < ncol && plan->row_col < 0; j++) {
    SEXP name = STRING_ELT(names, j);
    if (name != NA_STRING && !strcmp(R_CHAR(name), "_row")) plan->row_col = j;
  }
}

// Marks a key whose name needs converting to UTF-8: made anew for each row.
static const char key_converted[] = "";

// Printable ASCII without quote or backslash: what yyjson writes unescaped.
static bool needs_no_escape(const char* s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    char ch = s[i];
    if (ch < ' ' || ch > '~' || ch == '"' || ch == '\\') return false;
  }
  return true;
}

// Looks at the name of column j once: a name that is already UTF-8 (or
// ASCII) is used in place, since its bytes live as long as the names.
static void prepare_key(const tov_df_plan* p, R_xlen_t j) {
  SEXP name = STRING_ELT(p->names, j);
  const void* vmax = vmaxget();
  bool own = tov_write_utf8(name) == CHAR(name);
  vmaxset(vmax);
  p->keys[j] = own ? CHAR(name) : key_converted;
  p->key_lens[j] = (size_t)LENGTH(name);
  p->key_noesc[j] = own && needs_no_escape(CHAR(name), p->key_lens[j]);
}

// A fresh key for column j; rows share the name's bytes instead of each
// copying them into the document.
static yyjson_mut_val* column_key(const tov_df_plan* p, R_xlen_t j,
                                  tov_wctx* c) {
  if (TOV_UNLIKELY(!p->keys[j])) prepare_key(p, j);
  const char* key = p->keys[j];
  if (TOV_UNLIKELY(key == key_converted)) {
    return tov_str_value(c, STRING_ELT(p->names, j));
  }
  yyjson_mut_val* val =
      tov_need(yyjson_mut_strn(c->doc, key, p->key_lens[j]));
  // Spares yyjson's writer the scan for characters to escape.
  if (p->key_noesc[j]) yyjson_mut_set_str_noesc(val, true);
  return val;
}

yyjson_mut_val* tov_shaped_cell(const tov_wvec* w, R_xlen_t row, tov_wctx* c,
                                int depth) {
  const tov_df_shape* shape = w->shape;
  if (depth + 1 > TOV_MAX_DEPTH) tov_stop_depth();
  if (shape->frame) return tov_df_row(w->v, shape->frame, row, c, depth + 1);
  tov_wvec elements = *w;
  elements.kind = shape->kind;
  elements.shape = nullptr;
  return tov_write_dims(&elements, INTEGER(shape->dims) + 1,
                        LENGTH(shape->dims) - 1, row, (R_xlen_t)shape->nrow,
                        c, depth + 1);
}

static const char row_key[] = "_row";

static void add_member(yyjson_mut_val* obj, yyjson_mut_val* key,
                       yyjson_mut_val* val, const char* name) {
  if (!yyjson_mut_obj_add(obj, key, val))
    tov_stop(TOV_WRITE_ERROR, "could not add key '%s' to a JSON object", name);
}

static yyjson_mut_val* rownames_key(tov_wctx* c) {
  yyjson_mut_val* key = tov_need(yyjson_mut_strn(c->doc, row_key, 4));
  yyjson_mut_set_str_noesc(key, true);
  return key;
}

// A row as an object, a key per column (leaving out missing values when the
// options say so), then its row name.
static yyjson_mut_val* row_object(const tov_df_plan* plan, R_xlen_t row,
                                  tov_wctx* c, int depth) {
  yyjson_mut_val* obj = tov_need(yyjson_mut_obj(c->doc));
  bool omit = c->opts->na == TOV_NA_OMIT;
  for (int64_t j = 0; j < plan->ncol; j++) {
    if (TOV_UNLIKELY(omit) && tov_wvec_missing(&plan->cols[j], row)) continue;
    if (TOV_UNLIKELY(j == plan->row_col)) continue;
    yyjson_mut_val* val = tov_wvec_elt(&plan->cols[j], row, c, depth);
    if (!yyjson_mut_obj_add(obj, column_key(plan, j, c), val)) {
      tov_stop(TOV_WRITE_ERROR, "could not add key '%s' to a JSON object",
               tov_msg_str(STRING_ELT(plan->names, j)));
    }
  }
  if (plan->has_rownames) {
    add_member(obj, rownames_key(c),
               tov_wvec_elt(&plan->rownames, row, c, depth), row_key);
  }
  return obj;
}

// A row as an array of its values, then its row name.
static yyjson_mut_val* row_values(const tov_df_plan* plan, R_xlen_t row,
                                  tov_wctx* c, int depth) {
  yyjson_mut_val* arr = tov_need(yyjson_mut_arr(c->doc));
  for (int64_t j = 0; j < plan->ncol; j++)
    yyjson_mut_arr_append(arr, tov_wvec_elt(&plan->cols[j], row, c, depth));
  if (plan->has_rownames)
    yyjson_mut_arr_append(arr, tov_wvec_elt(&plan->rownames, row, c, depth));
  return arr;
}

yyjson_mut_val* tov_df_row(SEXP df, const tov_df_plan* plan, R_xlen_t row,
                           tov_wctx* c, int depth) {
  (void)df;  // the plan holds the columns
  if (TOV_UNLIKELY(c->opts->dataframe == TOV_DF_VALUES))
    return row_values(plan, row, c, depth);
  return row_object(plan, row, c, depth);
}

// A column of a data frame written by columns: an array of its values, an
// array of rows for a matrix, an object of columns for a data frame.
static yyjson_mut_val* df_columns(const tov_df_plan* plan, tov_wctx* c,
                                  int depth);

static yyjson_mut_val* column_array(const tov_wvec* w, tov_wctx* c,
                                    int depth) {
  const tov_df_shape* shape = w->shape;
  if (!shape) return tov_write_array(w, c, depth);
  if (shape->frame) return df_columns(shape->frame, c, depth);
  tov_wvec elements = *w;
  elements.kind = shape->kind;
  elements.shape = nullptr;
  return tov_write_dims(&elements, INTEGER(shape->dims),
                        LENGTH(shape->dims), 0, 1, c, depth);
}

static yyjson_mut_val* df_columns(const tov_df_plan* plan, tov_wctx* c,
                                  int depth) {
  if (depth > TOV_MAX_DEPTH) tov_stop_depth();
  R_CheckStack();
  yyjson_mut_val* obj = tov_need(yyjson_mut_obj(c->doc));
  for (int64_t j = 0; j < plan->ncol; j++) {
    if (j == plan->row_col) continue;
    yyjson_mut_val* val = column_array(&plan->cols[j], c, depth + 1);
    if (!yyjson_mut_obj_add(obj, column_key(plan, j, c), val)) {
      tov_stop(TOV_WRITE_ERROR, "could not add key '%s' to a JSON object",
               tov_msg_str(STRING_ELT(plan->names, j)));
    }
  }
  if (plan->has_rownames) {
    add_member(obj, rownames_key(c),
               tov_write_array(&plan->rownames, c, depth + 1), row_key);
  }
  return obj;
}

bool tov_df_by_rows(SEXP x, const tov_opts* opts) {
  // Pretty text is laid out by the whole document; a single "scalar" row is
  // the row itself. Up to some 2^16 cells one document is as quick (it
  // costs no document per row); beyond, its memory grows costly to touch
  // (24,000 rows of iris took 35 ms as one document, 8 ms row by row).
  constexpr double TOV_CELLS_APART = 65536;
  if (!OBJECT(x) || !Rf_inherits(x, "data.frame") || opts->pretty ||
      opts->dataframe == TOV_DF_COLUMNS || Rf_inherits(x, "scalar") ||
      TYPEOF(x) != VECSXP || XLENGTH(x) == 0)
    return false;
  return (double)Rf_xlength(VECTOR_ELT(x, 0)) * (double)XLENGTH(x) >= TOV_CELLS_APART;
}

yyjson_mut_val* tov_write_df(SEXP df, tov_wctx* c, int depth) {
  SEXP scratch = Rf_protect(Rf_allocVector(VECSXP, 3));
  tov_df_plan plan;
  tov_df_check(df, &plan, scratch, c->opts, true);
  if (c->opts->dataframe == TOV_DF_COLUMNS) {
    yyjson_mut_val* obj = df_columns(&plan, c, depth);
    Rf_unprotect(1);
    return obj;
  }
  // jsonlite's unbox() of a one-row data frame: the row itself.
  if (plan.nrow == 1 && OBJECT(df) && Rf_inherits(df, "scalar")) {
    if (depth > TOV_MAX_DEPTH) tov_stop_depth();
    yyjson_mut_val* row = tov_df_row(df, &plan, 0, c, depth);
    Rf_unprotect(1);
    return row;
  }
  if (depth + (plan.nrow > 0 ? 1 : 0) > TOV_MAX_DEPTH) {
    tov_stop(TOV_DEPTH_ERROR, "R object nests deeper than %d levels",
             TOV_MAX_DEPTH);
  }
  R_CheckStack();
  yyjson_mut_val* arr = tov_need(yyjson_mut_arr(c->doc));
  for (R_xlen_t r = 0; r < plan.nrow; r++) {
    yyjson_mut_arr_append(arr, tov_df_row(df, &plan, r, c, depth + 1));
    tov_wstep(c);
  }
  Rf_unprotect(1);
  return arr;
}
