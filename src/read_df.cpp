// Arrays of records to data frames: one column per distinct key, in the
// order keys are first met, each typed like an array; every data frame of a
// document draws its cells from one budget.
#include "reader.h"

#include <cstring>

namespace {

struct tov_column {
  const char* key;  // points into the yyjson document
  uint64_t len;
  int64_t last;   // the last record that held this key
  tov_scan scan;  // the column's type so far
  bool list;      // no vector type fits the column
};

// Open addressing with linear probing, sized once to stay at most half full.
// A slot holds 0 (empty) or a column number plus one.
struct tov_key_table {
  tov_rctx* c;
  tov_column* cols;
  uint64_t* slots;
  uint64_t mask;
  int64_t ncol;
  int64_t cap;        // of cols; the table grows when they are all taken
  int64_t allowance;  // the most columns the cell budget leaves room for
  uint32_t* member_col;  // the column of each member, in document order
  int64_t members;       // members of all the records
  uint64_t probes;       // probes made while finding the columns
  int64_t record_base;   // records before the first, in messages
  const uint64_t* record_lines;  // the line of each record, or nullptr
  const char* record_unit;       // what a line is called
  const int64_t* rows;   // the row of each record, or nullptr: record r is row r
  int64_t nrow;          // rows of the data frame
};

// Scratch of small data frames (the common case inside documents) lives on
// the stack; larger ones take a stretch of the read's scratch, which
// tov_df_of gives back when the data frame is made (a data frame in a cell
// takes the stretch after its parent's), and the largest transient memory.
// Hundreds of records in small data frames (a page of tweets, each with a
// user) then allocate one R vector for their scratch, sized by the values
// the read expects (8 bytes for each), within these bounds.
constexpr size_t TOV_SMALL_SCRATCH = 768;
constexpr size_t TOV_READ_SCRATCH_MIN = (size_t)4 << 10;
constexpr size_t TOV_READ_SCRATCH_MAX = (size_t)64 << 10;

void* tov_scratch(tov_rctx* c, size_t bytes, void* local) {
  if (bytes <= TOV_SMALL_SCRATCH) return local;
  bytes = (bytes + 15) & ~(size_t)15;
  if (!c->scratch) {
    size_t cap = c->scratch_cap;  // the hint of tov_doc_ctx until made
    cap = cap < TOV_READ_SCRATCH_MIN ? TOV_READ_SCRATCH_MIN
          : cap > TOV_READ_SCRATCH_MAX ? TOV_READ_SCRATCH_MAX : cap;
    SEXP shared = tov_shared_values(c);
    SEXP mem = Rf_allocVector(RAWSXP, (R_xlen_t)cap);
    SET_VECTOR_ELT(shared, TOV_SHARED_SCRATCH, mem);
    c->scratch = reinterpret_cast<char*>(RAW(mem));
    c->scratch_cap = cap;
  }
  if (c->scratch_cap - c->scratch_used >= bytes) {
    void* at = c->scratch + c->scratch_used;
    c->scratch_used += bytes;
    return at;
  }
  return R_alloc(bytes, 1);
}

// Records come from an array of objects, or one by one from a table of
// pointers (where nullptr is a record without keys). A cursor is passed by
// value to each pass over the records, so each pass starts at the first.
struct tov_array_cursor {
  yyjson_val* rec;
  explicit tov_array_cursor(yyjson_val* arr)
      : rec(unsafe_yyjson_get_len(arr) ? unsafe_yyjson_get_first(arr)
                                       : nullptr) {}
  yyjson_val* take() {
    yyjson_val* r = rec;
    rec = unsafe_yyjson_get_next(rec);
    return r;
  }
};

struct tov_table_cursor {
  yyjson_val* const* recs;
  yyjson_val* take() { return *recs++; }
};

inline size_t tov_members(yyjson_val* rec) {
  return rec ? unsafe_yyjson_get_len(rec) : 0;
}

// The members of the records, and the most that one record has.
template <typename Cursor>
int64_t tov_count_members(Cursor cur, int64_t n, int64_t* most) {
  int64_t members = 0;
  *most = 0;
  for (int64_t r = 0; r < n; r++) {
    int64_t m = (int64_t)tov_members(cur.take());
    members += m;
    if (m > *most) *most = m;
  }
  return members;
}

// The slots of a table of `cap` columns, at most half full.
inline uint64_t tov_table_size(int64_t cap) {
  uint64_t size = 8;
  while (size < 2 * (uint64_t)cap) size <<= 1;
  return size;
}

// Sizes the table for n records. There are as many columns as members at
// most, and no more than the budget allows, but alike records have about
// as many as one of them has members: the table starts with room for
// twice that (small data frames then keep it on the stack) and grows.
template <typename Cursor>
void tov_table_init(tov_key_table* t, tov_rctx* c, Cursor cur, int64_t n,
                    int64_t nrow, void* local) {
  int64_t most = 0;
  int64_t members = tov_count_members(cur, n, &most);
  t->members = members;
  t->c = c;
  t->nrow = nrow;
  t->allowance = c->cells_left > 0 ? c->cells_left / (nrow > 0 ? nrow : 1) : 0;
  int64_t expect = members < t->allowance ? members : t->allowance;
  if (expect > 2 * most + 4) expect = 2 * most + 4;
  if (expect == 0) expect = 1;
  uint64_t size = tov_table_size(expect);

  size_t col_bytes = (size_t)expect * sizeof(tov_column);
  size_t slot_bytes = size * sizeof(uint64_t);
  size_t member_bytes = (size_t)members * sizeof(uint32_t);
  char* mem = static_cast<char*>(
      tov_scratch(c, slot_bytes + col_bytes + member_bytes, local));
  t->slots = reinterpret_cast<uint64_t*>(mem);
  t->cols = reinterpret_cast<tov_column*>(mem + slot_bytes);
  t->member_col =
      reinterpret_cast<uint32_t*>(mem + slot_bytes + col_bytes);
  memset(t->slots, 0, slot_bytes);
  t->mask = size - 1;
  t->ncol = 0;
  t->cap = expect;
  t->probes = 0;
}

// Twice the room for columns, in transient memory, the columns kept and
// their keys placed again.
void tov_table_grow(tov_key_table* t) {
  int64_t cap = 2 * t->cap;
  uint64_t size = tov_table_size(cap);
  char* mem = R_alloc(size * sizeof(uint64_t) + (size_t)cap * sizeof(tov_column), 1);
  uint64_t* slots = reinterpret_cast<uint64_t*>(mem);
  tov_column* cols = reinterpret_cast<tov_column*>(mem + size * sizeof(uint64_t));
  memset(slots, 0, size * sizeof(uint64_t));
  memcpy(cols, t->cols, (size_t)t->ncol * sizeof(tov_column));
  uint64_t mask = size - 1;
  for (int64_t i = 0; i < t->ncol; i++) {
    uint64_t h = tov_key_hash(t->c->key_seed, cols[i].key, cols[i].len) & mask;
    while (slots[h] != 0) h = (h + 1) & mask;
    slots[h] = (uint64_t)(i + 1);
  }
  t->slots = slots;
  t->cols = cols;
  t->mask = mask;
  t->cap = cap;
}

// The slot of `key`, or the empty slot where it belongs. Every probe is a
// conversion step.
inline uint64_t tov_table_probe(tov_key_table* t, const char* key,
                                size_t len) {
  uint64_t h = tov_key_hash(t->c->key_seed, key, len) & t->mask;
  for (;;) {
    tov_step(t->c);
    t->probes++;
    uint64_t slot = t->slots[h];
    if (slot == 0) return h;
    const tov_column* col = &t->cols[slot - 1];
    if (col->len == len && tov_same_bytes(col->key, key, len)) return h;
    h = (h + 1) & t->mask;
  }
}

[[noreturn]] void tov_stop_duplicate(const tov_key_table* t, int64_t record,
                                     const char* key, size_t len) {
  if (t->record_lines) {
    uint64_t line = t->record_lines[record];
    tov_err_what = t->record_unit;
    tov_err_line = line > UINT32_MAX ? UINT32_MAX : (uint32_t)line;
  }
  int64_t number = t->record_base + (t->rows ? t->rows[record] : record) + 1;
  tov_err_field("record", (double)number);
  tov_stop(TOV_PARSE_ERROR,
           "record %lld has the key \"%s\" twice, and a data frame column "
           "can hold only one value",
           (long long)number, tov_msg_text(key, len, 64));
}

[[noreturn]] void tov_stop_cells(const tov_rctx* c, int64_t n, int64_t ncol) {
  tov_stop(TOV_LIMIT_ERROR,
           "a data frame of %lld records x %lld columns needs more than the "
           "%lld cells left of the document's %lld cell limit",
           (long long)n, (long long)ncol, (long long)c->cells_left,
           (long long)c->cell_limit);
}

inline bool tov_same_key(const tov_column* col, const char* key, size_t len) {
  return col->len == len && tov_same_bytes(col->key, key, len);
}

// The column of a key met in record r, found by probing the table; a key
// not met before becomes a new column (*added), if the budget allows.
uint32_t tov_find_or_add(tov_key_table* t, const char* key, size_t len,
                         int64_t r, bool* added) {
  uint64_t h = tov_table_probe(t, key, len);
  uint64_t slot = t->slots[h];
  *added = slot == 0;
  if (slot != 0) return (uint32_t)(slot - 1);
  if (t->ncol + 1 > t->allowance) tov_stop_cells(t->c, t->nrow, t->ncol + 1);
  if (t->ncol == t->cap) {
    tov_table_grow(t);
    h = tov_table_probe(t, key, len);
  }
  t->cols[t->ncol] = tov_column{key, len, r, tov_scan(), false};
  t->slots[h] = (uint64_t)++t->ncol;
  return (uint32_t)(t->ncol - 1);
}

// Finds the columns, in the order their keys are first met, refusing a key
// twice in one record and more columns than the budget allows. Notes the
// column of every member for the cell pass. Records mostly list their keys
// in one order, so the column that the previous record had at the same
// position is tried before the key is hashed; a match is the column the
// table would give, and counts as one probe.
template <typename Cursor>
void tov_discover(tov_key_table* t, Cursor cursor, int64_t n) {
  uint32_t* member_col = t->member_col;
  const uint32_t* prev = member_col;  // the previous record's columns
  size_t prev_m = 0;
  for (int64_t r = 0; r < n; r++) {
    yyjson_val* rec = cursor.take();
    size_t m = tov_members(rec);
    uint32_t* cur = member_col;
    yyjson_val* key = m ? unsafe_yyjson_get_first(rec) : nullptr;
    for (size_t j = 0; j < m; j++) {
      const char* bytes = unsafe_yyjson_get_str(key);
      size_t len = unsafe_yyjson_get_len(key);
      uint32_t c;
      bool added = false;
      if (j < prev_m && tov_same_key(&t->cols[prev[j]], bytes, len)) {
        tov_step(t->c);
        t->probes++;
        c = prev[j];
      } else {
        c = tov_find_or_add(t, bytes, len, r, &added);
      }
      if (!added) {
        tov_column* col = &t->cols[c];
        if (col->last == r) tov_stop_duplicate(t, r, bytes, len);
        col->last = r;
      }
      *member_col++ = c;
      key = unsafe_yyjson_get_next(key + 1);
    }
    prev = cur;
    prev_m = m;
  }
}

// Visits every member of the records as put(column, record, value), in
// document order, scanning each column's type on the way; the outcome of
// the scan does not depend on the order in which it sees the cells.
template <typename Cursor, typename Put>
void tov_walk_cells(tov_key_table* t, Cursor cursor, int64_t n, bool mixed,
                    Put put) {
  const uint32_t* member_col = t->member_col;
  for (int64_t r = 0; r < n; r++) {
    if ((r & 1023) == 1023) R_CheckUserInterrupt();
    yyjson_val* rec = cursor.take();
    size_t m = tov_members(rec);
    yyjson_val* key = m ? unsafe_yyjson_get_first(rec) : nullptr;
    for (size_t j = 0; j < m; j++) {
      uint32_t c = *member_col++;
      yyjson_val* val = key + 1;
      put(c, r, val);
      tov_column* col = &t->cols[c];
      if (!col->list && !col->scan.add_value(val, mixed))
        col->list = true;
      key = unsafe_yyjson_get_next(val);
    }
  }
  // The lookups of the cell pass repeat the probes of discovery.
  tov_steps(t->c, t->probes);
}

// Fills the cell matrix, column-major: cells[c * n + r] is record r's value
// for column c, nullptr where the record lacks the key.
template <typename Cursor>
void tov_fill_cells(tov_key_table* t, Cursor cursor, int64_t n,
                    yyjson_val** cells, bool mixed) {
  tov_walk_cells(t, cursor, n, mixed, [cells, n](uint32_t c, int64_t r, yyjson_val* val) {
    cells[(int64_t)c * n + r] = val;
  });
}

// The cells of sparse records (few of the columns in each), by column:
// column c's cells are vals[start[c] .. start[c + 1]), at records at[...],
// rising. A dense matrix of them would cost 8 bytes for every record and
// column, most of them empty.
struct tov_sparse_cells {
  int64_t* start;
  yyjson_val** vals;
  int64_t* at;
};

// Whether the cells of n records and ncol columns, `members` of them held,
// are better kept by column: fewer than a quarter held, and more than a
// little scratch.
inline bool tov_cells_sparse(int64_t members, int64_t n, int64_t ncol) {
  return n * ncol > 4096 && members < n * ncol / 4;
}

// tov_fill_cells for sparse records.
template <typename Cursor>
tov_sparse_cells tov_fill_sparse(tov_key_table* t, Cursor cursor, int64_t n,
                                 int64_t members, bool mixed) {
  int64_t ncol = t->ncol;
  tov_sparse_cells sp;
  sp.start = reinterpret_cast<int64_t*>(R_alloc((size_t)ncol + 1, sizeof(int64_t)));
  sp.vals = reinterpret_cast<yyjson_val**>(
      R_alloc(members ? (size_t)members : 1, sizeof(yyjson_val*)));
  sp.at = reinterpret_cast<int64_t*>(R_alloc(members ? (size_t)members : 1, sizeof(int64_t)));
  int64_t* fill = reinterpret_cast<int64_t*>(R_alloc((size_t)ncol + 1, sizeof(int64_t)));
  memset(fill, 0, ((size_t)ncol + 1) * sizeof(int64_t));
  for (int64_t k = 0; k < members; k++) fill[t->member_col[k] + 1]++;
  for (int64_t c = 0; c < ncol; c++) fill[c + 1] += fill[c];
  memcpy(sp.start, fill, ((size_t)ncol + 1) * sizeof(int64_t));
  tov_walk_cells(t, cursor, n, mixed, [&sp, fill](uint32_t c, int64_t r, yyjson_val* val) {
    int64_t pos = fill[c]++;
    sp.vals[pos] = val;
    sp.at[pos] = r;
  });
  return sp;
}

// The cells of column i, m of them (one per record), from the dense matrix
// or, for sparse records, spread over `cells` (m long, empty between
// columns) until close(i) empties it again.
struct tov_cell_columns {
  yyjson_val** cells;
  const tov_sparse_cells* sp;  // nullptr: `cells` is the dense matrix
  int64_t m;
  yyjson_val** open(int64_t i) {
    if (!sp) return cells + i * m;
    for (int64_t k = sp->start[i]; k < sp->start[i + 1]; k++) cells[sp->at[k]] = sp->vals[k];
    return cells;
  }
  void close(int64_t i) {
    if (!sp) return;
    for (int64_t k = sp->start[i]; k < sp->start[i + 1]; k++) cells[sp->at[k]] = nullptr;
  }
};

// Where the cells of a column lie among the rows of its data frame: cell j
// is row at[j] (rising) of n rows, or row j when `at` is nullptr, a cell
// for every row. Objects that only some of many records hold make data
// frames of many rows out of few cells; scratch is then spent on the cells
// there are, not on every row.
struct tov_rows {
  const int64_t* at;
  int64_t n;
  int64_t row(int64_t j) const { return at ? at[j] : j; }
};

template <typename Cursor>
SEXP tov_df_of(tov_rctx* c, Cursor records, int64_t m, tov_rows rows,
               int depth, const tov_plan* plan = nullptr, tov_bad* bad = nullptr);

// A column that no vector type fits: each present cell converted on its
// own. Empty arrays among them take their neighbours' type.
SEXP tov_list_column(tov_rctx* c, yyjson_val** col, int64_t m, tov_rows rows,
                     int depth) {
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, (R_xlen_t)rows.n));
  bool empty = false;
  for (int64_t j = 0; j < m; j++) {
    if (!col[j]) continue;
    empty = empty || (tov_tag(col[j]) == TOV_TAG_ARR &&
                      unsafe_yyjson_get_len(col[j]) == 0);
    SET_VECTOR_ELT(out, (R_xlen_t)rows.row(j), tov_to_r(c, col[j], depth + 2));
  }
  if (empty) tov_type_empties(c, out);
  Rf_unprotect(1);
  return out;
}

// The cells of one column lie far apart in the document, one record apart;
// fetching a few records ahead hides most of that latency.
constexpr int64_t TOV_PREFETCH = 8;

// Columns of at least this many rows give a value cache turned off by
// another column another try: a trial window of strings then pays.
constexpr int64_t TOV_STR_RETRY_ROWS = 4096;

// The visitor of the rows of a column whose m cells lie at rows.at: a row
// without a cell is missing.
inline auto tov_each_row(yyjson_val** cells, int64_t m, tov_rows rows) {
  return [cells, m, rows](auto f) {
    int64_t j = 0;
    for (int64_t r = 0; r < rows.n; r++) {
      if (j < m && rows.at[j] == r) f((R_xlen_t)r, cells[j++]);
      else f((R_xlen_t)r, nullptr);
    }
  };
}

SEXP tov_column_vector(tov_rctx* c, const tov_column* col, yyjson_val** cells,
                       int64_t m, tov_rows rows, int depth) {
  if (col->list) return tov_list_column(c, cells, m, rows, depth);
  int64_t n = rows.n;
  // The strings of one column are alike, those of another may not be.
  if (col->scan.string && n >= TOV_STR_RETRY_ROWS)
    tov_strings_retry(&c->strings);
  if (rows.at)
    return tov_scan_each(c, (R_xlen_t)n, col->scan, tov_each_row(cells, m, rows));
  if (col->scan.string) {
    // The bytes of a string lie apart from its value: fetched too, once
    // the value fetched ahead has arrived.
    return tov_scan_vector(c, (R_xlen_t)n, col->scan, [cells, n](R_xlen_t i) {
#if defined(__GNUC__) || defined(__clang__)
      if (i + 2 * TOV_PREFETCH < n && cells[i + 2 * TOV_PREFETCH])
        __builtin_prefetch(cells[i + 2 * TOV_PREFETCH]);
      yyjson_val* ahead = i + TOV_PREFETCH < n ? cells[i + TOV_PREFETCH] : nullptr;
      if (ahead && tov_is_str(ahead)) __builtin_prefetch(ahead->uni.str);
#endif
      return cells[i];
    });
  }
  return tov_scan_vector(c, (R_xlen_t)n, col->scan, [cells, n](R_xlen_t i) {
#if defined(__GNUC__) || defined(__clang__)
    if (i + TOV_PREFETCH < n && cells[i + TOV_PREFETCH])
      __builtin_prefetch(cells[i + TOV_PREFETCH]);
#endif
    return cells[i];
  });
}

// Whether a column that no vector type fits holds objects, and nulls or
// missing cells at most besides: then it can be a data frame of its own.
bool tov_object_column(yyjson_val* const* col, int64_t n) {
  bool any = false;
  for (int64_t r = 0; r < n; r++) {
    if (!col[r]) continue;
    uint8_t tag = tov_tag(col[r]);
    if (tag == TOV_TAG_OBJ) any = true;
    else if (tag != TOV_TAG_NULL) return false;
  }
  return any;
}

// The objects of a column as a data frame with a row per row of the column;
// a row without the object, or with null, gives NA in every column. When
// some rows lack it, the objects are gathered with the rows they lie at.
SEXP tov_object_df(tov_rctx* c, yyjson_val** col, int64_t m, tov_rows rows,
                   int depth) {
  int64_t k = 0;
  for (int64_t j = 0; j < m; j++) k += col[j] && tov_tag(col[j]) == TOV_TAG_OBJ;
  // The objects lie at depth + 2, where a column's values are.
  if (k == rows.n)
    return tov_df_of(c, tov_table_cursor{col}, k, tov_rows{nullptr, k}, depth + 1);
  yyjson_val** objects =
      reinterpret_cast<yyjson_val**>(R_alloc((size_t)k, sizeof(yyjson_val*)));
  int64_t* at = reinterpret_cast<int64_t*>(R_alloc((size_t)k, sizeof(int64_t)));
  int64_t i = 0;
  for (int64_t j = 0; j < m; j++) {
    if (!col[j] || tov_tag(col[j]) != TOV_TAG_OBJ) continue;
    objects[i] = col[j];
    at[i++] = rows.row(j);
  }
  return tov_df_of(c, tov_table_cursor{objects}, k, tov_rows{at, rows.n},
                   depth + 1);
}

// A column typed by its cells, as without a plan: a data frame where it
// holds objects and `nested` asks for one (*frames set), else a vector or
// a list.
SEXP tov_inferred_column(tov_rctx* c, const tov_column* col, yyjson_val** cells,
                         int64_t m, tov_rows rows, int depth, bool* frames) {
  if (col->list && c->opts->nested != TOV_NESTED_LIST && tov_object_column(cells, m)) {
    *frames = true;
    return tov_object_df(c, cells, m, rows, depth);
  }
  return tov_column_vector(c, col, cells, m, rows, depth);
}

// The columns of a data frame under a plan, as a data frame: a full plan's
// columns in its order, keys it does not name left out unconverted; else
// the columns met, those the plan names typed, then the plan's columns
// that no record holds.
SEXP tov_plan_columns(tov_rctx* c, const tov_key_table* t, tov_cell_columns* cols,
                      tov_rows rows, int depth, const tov_plan* plan,
                      tov_bad* bad, bool* frames) {
  int64_t m = cols->m;
  R_xlen_t met = (R_xlen_t)t->ncol, n = (R_xlen_t)rows.n;
  R_xlen_t* column_of = reinterpret_cast<R_xlen_t*>(
      R_alloc(plan->n ? (size_t)plan->n : 1, sizeof(R_xlen_t)));
  R_xlen_t* planned = reinterpret_cast<R_xlen_t*>(R_alloc(met ? (size_t)met : 1, sizeof(R_xlen_t)));
  for (R_xlen_t p = 0; p < plan->n; p++) column_of[p] = -1;
  R_xlen_t absent = plan->n;
  for (R_xlen_t i = 0; i < met; i++) {
    planned[i] = tov_plan_find(plan, t->cols[i].key, t->cols[i].len);
    if (planned[i] >= 0 && column_of[planned[i]] < 0) {
      column_of[planned[i]] = i;
      absent--;
    }
  }
  R_xlen_t ncol = plan->full ? plan->n : met + absent;
  SEXP df = Rf_protect(Rf_allocVector(VECSXP, ncol));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, ncol));
  R_xlen_t k = 0;
  if (!plan->full) {
    for (R_xlen_t i = 0; i < met; i++, k++) {
      const tov_column* col = &t->cols[i];
      yyjson_val** cells = cols->open(i);
      SEXP value = planned[i] >= 0
          ? tov_typed_column(c, plan, planned[i], cells, m, rows.at, n, depth, bad)
          : tov_inferred_column(c, col, cells, m, rows, depth, frames);
      cols->close(i);
      SET_VECTOR_ELT(df, k, value);
      SET_STRING_ELT(names, k, tov_mkkey(&c->strings, col->key, col->len));
    }
  }
  for (R_xlen_t p = 0; p < plan->n; p++) {
    R_xlen_t i = column_of[p];
    if (!plan->full && i >= 0) continue;
    SEXP value = i >= 0
        ? tov_typed_column(c, plan, p, cols->open(i), m, rows.at, n, depth, bad)
        : tov_ctype_na(plan, p, n);
    if (i >= 0) cols->close(i);
    SET_VECTOR_ELT(df, k, value);
    SET_STRING_ELT(names, k++, STRING_ELT(plan->names, p));
  }
  tov_df_attributes(df, names, rows.n);
  Rf_unprotect(2);
  return df;
}

// "parent.child", the name of a flattened column.
SEXP tov_dotted_name(SEXP parent, SEXP child) {
  size_t a = (size_t)LENGTH(parent), b = (size_t)LENGTH(child);
  char* buf = R_alloc(a + b + 1, 1);
  memcpy(buf, R_CHAR(parent), a);
  buf[a] = '.';
  memcpy(buf + a + 1, R_CHAR(child), b);
  return tov_mkchar(buf, a + b + 1, "an object key");
}

// Columns are the reader's own: only a data-frame column has this class.
inline bool tov_is_frame(SEXP col) {
  return TYPEOF(col) == VECSXP && Rf_inherits(col, "data.frame");
}

// The data frame with each data-frame column replaced by its columns,
// named parent.child, after the other columns (the order of
// jsonlite::flatten). The data-frame columns are already flat.
SEXP tov_flatten(SEXP df, SEXP names, int64_t n) {
  R_xlen_t ncol = XLENGTH(df), total = 0;
  for (R_xlen_t i = 0; i < ncol; i++) {
    SEXP col = VECTOR_ELT(df, i);
    total += tov_is_frame(col) ? XLENGTH(col) : 1;
  }
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, total));
  SEXP out_names = Rf_protect(Rf_allocVector(STRSXP, total));
  R_xlen_t k = 0;
  for (R_xlen_t i = 0; i < ncol; i++) {
    SEXP col = VECTOR_ELT(df, i);
    if (tov_is_frame(col)) continue;
    SET_VECTOR_ELT(out, k, col);
    SET_STRING_ELT(out_names, k++, STRING_ELT(names, i));
  }
  for (R_xlen_t i = 0; i < ncol; i++) {
    SEXP col = VECTOR_ELT(df, i);
    if (!tov_is_frame(col)) continue;
    SEXP inner = Rf_getAttrib(col, R_NamesSymbol);
    for (R_xlen_t j = 0; j < XLENGTH(col); j++) {
      SET_VECTOR_ELT(out, k, VECTOR_ELT(col, j));
      SET_STRING_ELT(out_names, k++,
                     tov_dotted_name(STRING_ELT(names, i), STRING_ELT(inner, j)));
    }
  }
  tov_df_attributes(out, out_names, n);
  Rf_unprotect(2);
  return out;
}

// A data frame of rows.n rows from m records (m == rows.n unless rows.at
// places them).
template <typename Cursor>
SEXP tov_df_of(tov_rctx* c, Cursor records, int64_t m, tov_rows rows,
               int depth, const tov_plan* plan, tov_bad* bad) {
  // The columns of a data frame at depth 1000 would hold values at 1001.
  if (depth > TOV_MAX_DEPTH - 1)
    tov_stop(TOV_DEPTH_ERROR, "JSON nests deeper than %d levels",
             TOV_MAX_DEPTH);
  R_CheckStack();
  // The scratch of this data frame (and of those in its columns) is done
  // with once it is made.
  const void* scratch_mark = vmaxget();
  size_t scratch_at = c->scratch_used;
  int64_t n = rows.n;
  alignas(8) char table_local[TOV_SMALL_SCRATCH];
  tov_key_table table;
  tov_table_init(&table, c, records, m, n, table_local);
  table.rows = rows.at;
  // Only the data frame it was set for counts from the base, not the data
  // frames nested in its cells.
  table.record_base = c->record_base;
  table.record_lines = c->record_lines;
  table.record_unit = c->record_unit;
  c->record_base = 0;
  c->record_lines = nullptr;
  tov_discover(&table, records, m);
  c->cells_left -= n * table.ncol;

  R_xlen_t ncol = (R_xlen_t)table.ncol;
  SEXP df = Rf_protect(Rf_allocVector(VECSXP, ncol));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, ncol));
  bool mixed = c->simplify == TOV_SIMPLIFY_MIXED;
  bool sparse = tov_cells_sparse(table.members, m, table.ncol);
  size_t count = sparse ? (size_t)m : (size_t)(m * table.ncol);
  if (count == 0) count = 1;
  alignas(8) char cells_local[TOV_SMALL_SCRATCH];
  // Dense: the cell matrix. Sparse: one column's cells, filled in turn.
  yyjson_val** cells = static_cast<yyjson_val**>(
      tov_scratch(c, count * sizeof(yyjson_val*), cells_local));
  memset(cells, 0, count * sizeof(yyjson_val*));
  tov_sparse_cells sp{nullptr, nullptr, nullptr};
  if (sparse) sp = tov_fill_sparse(&table, records, m, table.members, mixed);
  else tov_fill_cells(&table, records, m, cells, mixed);

  bool frames = false;  // a column became a data frame
  tov_cell_columns cols{cells, sparse ? &sp : nullptr, m};
  if (plan) {
    df = tov_plan_columns(c, &table, &cols, rows, depth, plan, bad, &frames);
    names = Rf_getAttrib(df, R_NamesSymbol);
  } else {
    for (R_xlen_t i = 0; i < ncol; i++) {
      const tov_column* col = &table.cols[i];
      SET_VECTOR_ELT(df, i, tov_inferred_column(c, col, cols.open(i), m, rows, depth, &frames));
      cols.close(i);
      SET_STRING_ELT(names, i, tov_mkkey(&c->strings, col->key, col->len));
    }
    tov_df_attributes(df, names, n);
  }
  Rf_protect(df);
  if (frames && c->opts->nested == TOV_NESTED_FLATTEN) df = tov_flatten(df, names, n);
  if (plan == &c->plan && bad->count > 0) {
    // The data frame at the top: its rows are its records.
    if (table.record_lines)
      tov_types_note(c, bad, table.record_unit, (double)table.record_lines[bad->row]);
    else
      tov_types_note(c, bad, "record", (double)(table.record_base + bad->row + 1));
  }
  vmaxset(scratch_mark);
  c->scratch_used = scratch_at;
  Rf_unprotect(3);
  return df;
}

}  // namespace

void tov_df_attributes(SEXP df, SEXP names, int64_t n) {
  Rf_setAttrib(df, R_NamesSymbol, names);
  SEXP row_names = Rf_protect(Rf_allocVector(INTSXP, 2));
  INTEGER(row_names)[0] = NA_INTEGER;
  INTEGER(row_names)[1] = -(int)n;
  Rf_setAttrib(df, R_RowNamesSymbol, row_names);
  // A class vector of its own: one shared by every result could be changed
  // in place (an attribute set by reference) for all of them.
  Rf_setAttrib(df, R_ClassSymbol, Rf_protect(Rf_mkString("data.frame")));
  Rf_unprotect(2);
}

SEXP tov_empty_df(void) {
  SEXP df = Rf_protect(Rf_allocVector(VECSXP, 0));
  Rf_setAttrib(df, R_NamesSymbol, Rf_allocVector(STRSXP, 0));
  Rf_setAttrib(df, R_RowNamesSymbol, Rf_allocVector(INTSXP, 0));
  Rf_setAttrib(df, R_ClassSymbol, Rf_protect(Rf_mkString("data.frame")));
  Rf_unprotect(2);
  return df;
}

SEXP tov_cells_column(tov_rctx* c, yyjson_val** cells, int64_t n, int depth) {
  tov_column col = tov_column{nullptr, 0, -1, tov_scan(), false};
  bool mixed = c->simplify == TOV_SIMPLIFY_MIXED;
  for (int64_t r = 0; r < n && !col.list; r++)
    if (cells[r] && !col.scan.add_value(cells[r], mixed)) col.list = true;
  tov_rows rows{nullptr, n};
  if (col.list && c->opts->nested != TOV_NESTED_LIST && tov_object_column(cells, n))
    return tov_object_df(c, cells, n, rows, depth);
  return tov_column_vector(c, &col, cells, n, rows, depth);
}

SEXP tov_flatten_frames(SEXP df, int64_t n) {
  for (R_xlen_t i = 0; i < XLENGTH(df); i++)
    if (tov_is_frame(VECTOR_ELT(df, i)))
      return tov_flatten(df, Rf_getAttrib(df, R_NamesSymbol), n);
  return df;
}

// The plan of `col_types` is for the data frames at the top of a value.
SEXP tov_arr_df(tov_rctx* c, yyjson_val* arr, int depth) {
  int64_t n = (int64_t)unsafe_yyjson_get_len(arr);
  tov_bad bad;
  const tov_plan* plan = c->has_plan && depth == 1 ? &c->plan : nullptr;
  SEXP df = tov_df_of(c, tov_array_cursor(arr), n, tov_rows{nullptr, n}, depth, plan, &bad);
  return c->opts->row_names ? tov_row_names_df(df) : df;
}

// Rare (a "_row" column of strings without NA), so R's own check will do.
static bool tov_any_duplicated(SEXP x) {
  SEXP call = Rf_protect(Rf_lang2(Rf_install("anyDuplicated"), x));
  bool dup = Rf_asInteger(Rf_eval(call, R_BaseEnv)) != 0;
  Rf_unprotect(1);
  return dup;
}

SEXP tov_row_names_df(SEXP df) {
  if (TYPEOF(df) != VECSXP || !Rf_inherits(df, "data.frame")) return df;
  SEXP names = Rf_getAttrib(df, R_NamesSymbol);
  R_xlen_t k = XLENGTH(df), at = 0;
  while (at < k && strcmp(R_CHAR(STRING_ELT(names, at)), "_row")) at++;
  if (at == k) return df;
  SEXP rn = VECTOR_ELT(df, at);
  R_xlen_t n = TYPEOF(rn) == STRSXP && !Rf_isObject(rn) ? XLENGTH(rn) : 0;
  if (n == 0) return df;
  for (R_xlen_t i = 0; i < n; i++)
    if (STRING_ELT(rn, i) == NA_STRING) return df;
  Rf_protect(df);
  if (tov_any_duplicated(rn)) {
    Rf_unprotect(1);
    return df;
  }
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, k - 1));
  SEXP out_names = Rf_protect(Rf_allocVector(STRSXP, k - 1));
  for (R_xlen_t i = 0, j = 0; i < k; i++) {
    if (i == at) continue;
    SET_VECTOR_ELT(out, j, VECTOR_ELT(df, i));
    SET_STRING_ELT(out_names, j++, STRING_ELT(names, i));
  }
  Rf_setAttrib(out, R_NamesSymbol, out_names);
  Rf_setAttrib(out, R_RowNamesSymbol, rn);
  Rf_setAttrib(out, R_ClassSymbol, Rf_protect(Rf_duplicate(Rf_getAttrib(df, R_ClassSymbol))));
  Rf_unprotect(4);
  return out;
}

SEXP tov_records_df(tov_rctx* c, yyjson_val* const* records, int64_t n,
                    int depth) {
  tov_bad bad;
  const tov_plan* plan = c->has_plan && depth == 1 ? &c->plan : nullptr;
  return tov_df_of(c, tov_table_cursor{records}, n, tov_rows{nullptr, n}, depth, plan, &bad);
}

SEXP tov_plan_frame(tov_rctx* c, yyjson_val** objs, int64_t k, const int64_t* at,
                    int64_t n, int depth, const tov_plan* plan, tov_bad* bad) {
  return tov_df_of(c, tov_table_cursor{objs}, k, tov_rows{k == n ? nullptr : at, n},
                   depth, plan, bad);
}

void tov_types_note(tov_rctx* c, const tov_bad* bad, const char* unit, double at) {
  tov_type_tally one;
  one.count = bad->count;
  one.unit = unit;
  one.at = at;
  one.col = bad->col;
  tov_tally_add(&c->types, &one);
}
