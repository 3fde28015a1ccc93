// NDJSON records that are flat objects of scalars, read straight into typed
// column buffers without a document per line.
//
// The reader keeps the text of the chunk's lines while it scans them, so
// that when a line (or the chunk as a whole) holds anything the scanner does
// not reproduce exactly (invalid JSON, a nested value, an escaped or
// repeated key, a type mix that a list column or text would resolve, more
// columns than the budget allows) the chunk can be read again by the general
// path, which then gives the result or the error. The scan itself never
// calls R and raises nothing: it only says whether it could go on. Memory
// is malloc'd and belongs to the NDJSON reader, whose owner frees it.
#ifndef TOVREL_NDJSON_FAST_H
#define TOVREL_NDJSON_FAST_H

#include "reader.h"

struct tov_fast_col {
  uint8_t* kinds;     // per row: what the cell holds (0: no key)
  uint64_t* vals;     // per row: a number's double, or a string's number
  size_t key_off;     // in the key pool
  size_t key_len;
  int64_t last;       // the last row that held the key
  uint32_t seen;      // a bit for each kind met
  uint32_t strs_seen, strs_hit;  // string values numbered, and found again
  uint64_t strs_probes;  // slots of the string table its look-ups visited
  bool strs_apart;    // its strings are too seldom alike to be numbered, or
                      // too costly to find in the table
  uint32_t row_seen;  // `seen` before the record being read, to undo it
  bool unwanted;      // a key that col_types leaves out: values checked only
};

// A slot of the table that gives repeated string values one number, so
// that each distinct string is made into a CHARSXP once. The table stops
// taking new strings at its largest size, three quarters full; a string it lacks then
// gets a number of its own, which only costs a second CHARSXP of the same
// text.
struct tov_fast_intern {
  uint64_t w0, w1;  // the first 16 bytes (fewer in a shorter string)
  uint32_t len;
  uint32_t id;    // the string's number plus one; 0: empty
};

// A slot of the reader's memo of CHARSXPs made, which the chunks of a
// stream share: a string value is made once for all of them.
struct tov_fast_memo {
  uint64_t w0, w1;  // the first 16 bytes (fewer in a shorter string)
  SEXP chars;       // nullptr: empty
  uint32_t len;
};

// Slots of the memo, and the length of the STRSXP that keeps its strings.
constexpr size_t TOV_MEMO_SLOTS = 16384;

// The states of a block's parts lie side by side, each written on its own
// thread at every record and string: a cache line of padding at both ends
// keeps two states off one line, which the threads would otherwise pass
// back and forth (it made two threads slower than one).
constexpr size_t TOV_CACHE_LINE = 64;

struct tov_fast {
  char pad_head[TOV_CACHE_LINE];
  char* text;  // the chunk's lines as given, each followed by a line feed
  size_t text_len, text_cap;
  char* esc;   // strings that had escapes, unescaped
  size_t esc_len, esc_cap;
  char* keys;  // the columns' keys
  size_t keys_len, keys_cap;
  tov_fast_col* cols;
  size_t ncol;         // columns of the chunk
  size_t ncol_alloc;   // columns with buffers of rows_cap rows
  size_t cols_cap;
  size_t rows, rows_cap;
  uint32_t* slots;     // key table: a column number plus one, 0 empty
  size_t nslots;
  uint32_t* order;     // the columns of the previous record, then this one's
  size_t order_cap, prev_len;
  uint64_t* strs;      // the place of each numbered string
  size_t nstr, strs_cap;
  tov_fast_intern* interns;
  size_t ninterns;     // a power of two
  size_t interned;     // strings in the table
  int intern_shift;    // 64 - log2(ninterns)
  tov_fast_memo* memo;  // TOV_MEMO_SLOTS slots, made at the first use
  int64_t rounded;     // integers that doubles will round
  uint64_t seed;       // of the key table's hash
  uint64_t str_keys[4];  // of the string hash, made from the seed at the
                         // first record; the memo keeps them for the reader
  // Before the record being read, to undo it when it cannot be taken.
  size_t row_ncol, row_keys_len;
  int64_t row_rounded;
  // The keys that a prototype (col_types) names, each followed by a NUL;
  // nullptr: every key is read.
  char* wanted;
  size_t wanted_len;
  char pad_tail[TOV_CACHE_LINE];
};

// What a cell holds. The general path's column scan only depends on which
// of these a column met.
enum : uint8_t {
  TOV_K_NONE = 0,   // the record lacks the key
  TOV_K_NULL = 1,
  TOV_K_FALSE = 2,
  TOV_K_TRUE = 3,
  TOV_K_INT = 4,    // a number that fits an R integer
  TOV_K_WIDE = 5,   // an integer beyond R's integers, within +-2^53
  TOV_K_BIG = 6,    // an integer beyond +-2^53 (or 64 bits)
  TOV_K_REAL = 7,   // a number with a fraction or an exponent
  TOV_K_STR = 8,
  TOV_K_VALUE = 9   // any other value, read by yyjson: vals holds its address
};

constexpr uint32_t tov_bit(uint8_t kind) { return 1u << kind; }

// A string's place in a cell: its offset (39 bits), its length (24 bits)
// and whether it lies in the pool of unescaped strings (1 bit).
constexpr size_t TOV_STR_MAXLEN = ((size_t)1 << 24) - 1;
constexpr size_t TOV_STR_MAXOFF = ((size_t)1 << 39) - 1;

inline uint64_t tov_str_place(size_t off, size_t len, bool escaped) {
  return ((uint64_t)off << 25) | ((uint64_t)len << 1) | (escaped ? 1u : 0u);
}

inline const char* tov_place_bytes(const tov_fast* f, uint64_t place) {
  return (place & 1 ? f->esc : f->text) + (place >> 25);
}

inline size_t tov_place_len(uint64_t place) {
  return (size_t)((place >> 1) & TOV_STR_MAXLEN);
}

// Keys the hashes of a reader's tables with `seed` (drawn per reader), so
// that no input can be chosen to make their look-ups collide.
void tov_fast_seed(tov_fast* f, uint64_t seed);
void tov_fast_free(tov_fast* f);
// Forgets the chunk, keeping the memory for the next one.
void tov_fast_reset(tov_fast* f);
// Frees the column buffers (the chunk goes the general way).
void tov_fast_drop_columns(tov_fast* f);

// Appends a line (line feed cut off) to the chunk's text; sets *at to where
// it starts. False when memory is short.
bool tov_fast_keep(tov_fast* f, const char* line, size_t len, size_t* at);
// The same, but the `len` bytes at text[*at] are left for the caller to
// fill.
bool tov_fast_room(tov_fast* f, size_t len, size_t* at);
// The same, but no byte of the room is written: the caller fills it and
// seals it (tov_fast_seal), so that its pages are first touched where it
// is filled (on the threads that copy the lines, say).
bool tov_fast_room_bare(tov_fast* f, size_t len, size_t* at);
// Room in every column for `rows` rows, made at once when a reader can
// tell how many the chunk will hold; a hint only: nothing changes when
// memory is short, or when so many rows would be sparse for the text.
void tov_rows_expect(tov_fast* f, size_t rows);
// The same for a stretch of `bytes` bytes, of which the first `scanned`
// gave `records` records (an NDJSON part on a thread sizes its columns so
// once: doubling them would copy them and fault in fresh pages); a state
// that holds rows already grows by half at least.
void tov_rows_expect_for(tov_fast* f, uint64_t records, size_t scanned, size_t bytes);
// Room in the text for `more` bytes beyond those it holds, made at once
// (when it lacks it): false, and nothing changed, when memory is short.
bool tov_fast_reserve(tov_fast* f, size_t more);
// Ends the text at text[end]: a line feed before it, and after it the
// bytes that word-at-a-time reads may take.
void tov_fast_seal(tov_fast* f, size_t end);

// Reads the record of the line at text[at] (not blank, its byte order mark
// cut off) into the columns, counting its members in *members. The line
// ends at a line feed or at text[stop] (which is a carriage return or a
// line feed), whichever comes first; *line_end is set to where. False when
// the chunk needs the general path.
bool tov_fast_record(tov_fast* f, size_t at, size_t stop, size_t* line_end,
                     size_t* members);

// Undoes what tov_fast_record (or tov_fast_scan, before it stops at a
// line) wrote of a record it could not take. Touches no R.
void tov_fast_unwind(tov_fast* f);

// Takes a record that yyjson read (an object) as the next row: scalars go
// into the columns as the scanner puts them, other values (and numbers the
// scanner would not keep exactly) as cells of kind TOV_K_VALUE that point
// into the document, which must live as long as the chunk. False (nothing
// taken) for a key twice or a key holding a NUL, which the general path
// reports, or when memory is short.
bool tov_fast_record_value(tov_fast* f, yyjson_val* obj, size_t* members);

// Reads the record at text[*at] (whitespace before it allowed) that is an
// element of an array of records: the object, whitespace, then `,` or `]`,
// all before text[stop]. Returns 0 after a `,`, 1 after the `]`, with *at
// past it; -1 when the chunk needs the general path. A caller that keeps a
// document whose line feeds are carriage returns in its copy scans it as
// one line: both are whitespace between values and refused within strings.
int tov_fast_element(tov_fast* f, size_t* at, size_t stop);

// Makes text of `len` bytes one line for the scanner: its line feeds become
// carriage returns, which are whitespace between values as line feeds are,
// and refused within strings as line feeds are.
inline void tov_fast_one_line(char* text, size_t len) {
  for (char* p = text; (p = static_cast<char*>(memchr(p, '\n', len - (size_t)(p - text))));)
    *p++ = '\r';
}

// What tov_fast_scan did: where it stopped, the lines it took (blank ones
// included), their records and the JSON values in them, and whether it
// stopped at a line the scanner cannot take (`stuck`; the columns before
// that line's record are the first `ncol`, and what the scan wrote of that
// record is undone).
struct tov_fast_span {
  size_t next;
  uint64_t lines, records, values;
  bool stuck;
  size_t ncol;
};

// Scans the whole lines from text[at] to the line feed at text[stop]
// (included), at most `max_lines` of them, into the columns. Not for the
// input's first line (which may start with a byte order mark). Touches no
// R: a native thread may run it on a state of its own.
tov_fast_span tov_fast_scan(tov_fast* f, size_t at, size_t stop, uint64_t max_lines);

// Appends the first `ncol` columns of the records of `part`, scanned from
// the same text as `f` (its `text` borrowed from `f`), after those of `f`:
// f then holds what one scan of both ranges would have made. False when
// memory (or the scanner's cell allowance) is short, or when `part` holds
// cells of records that yyjson read (TOV_K_VALUE); `f` is then unusable
// until the chunk goes the general way.
bool tov_fast_append(tov_fast* f, const tov_fast* part, size_t ncol);

// The same in steps, for rows of `part` that go after those of `f` in
// ranges: first its strings (once), whose numbers then start at
// *str_base in `f`; then each range, rows [first, first + n) of its first
// `ncol` columns, whose integers rounded are `rounded`. False as for
// tov_fast_append; a range not appended leaves `f` holding the ranges
// before it.
bool tov_fast_append_strings(tov_fast* f, const tov_fast* part, uint64_t* str_base);
bool tov_fast_append_rows(tov_fast* f, const tov_fast* part, size_t first, size_t n,
                          size_t ncol, uint64_t str_base, int64_t rounded);

// The vector type of a column: TOV_FT_NONE where the general path would
// make a list column or text of numbers (not reproduced by the scanner),
// or what `bigint` makes of integers beyond 2^53 other than doubles.
enum tov_fast_type { TOV_FT_LGL, TOV_FT_INT, TOV_FT_REAL, TOV_FT_STR, TOV_FT_NONE };

// The type of a column whose cells met the kinds of `seen` (tov_bit).
tov_fast_type tov_fast_seen_type(uint32_t seen, const tov_opts* opts);

// A cell as a double: NA for a missing value, 0 and 1 for false and true.
inline double tov_fast_cell_real(uint8_t kind, uint64_t val, double na) {
  switch (kind) {
    case TOV_K_NONE:
    case TOV_K_NULL: return na;
    case TOV_K_FALSE: return 0.0;
    case TOV_K_TRUE: return 1.0;
    default: {
      double d;
      memcpy(&d, &val, sizeof d);
      return d;
    }
  }
}

// Fills out[0, n) from n cells of a number column of `type` (TOV_FT_LGL
// and TOV_FT_INT: ints; TOV_FT_REAL: doubles), NA where a cell is missing
// or null. R's NA values come as arguments, read on R's thread: a native
// thread may run this.
inline void tov_fast_fill(tov_fast_type type, const uint8_t* kinds, const uint64_t* vals,
                          size_t n, void* out, int na_int, double na_real) {
  if (type == TOV_FT_REAL) {
    double* p = static_cast<double*>(out);
    for (size_t r = 0; r < n; r++) p[r] = tov_fast_cell_real(kinds[r], vals[r], na_real);
    return;
  }
  int* p = static_cast<int*>(out);
  if (type == TOV_FT_LGL) {
    for (size_t r = 0; r < n; r++)
      p[r] = kinds[r] == TOV_K_TRUE ? 1 : kinds[r] == TOV_K_FALSE ? 0 : na_int;
    return;
  }
  for (size_t r = 0; r < n; r++) {
    double d = tov_fast_cell_real(kinds[r], vals[r], na_real);
    p[r] = d != d ? na_int : (int)d;
  }
}

// A vector of n rows for a number column of `type`, and its data in *data.
SEXP tov_fast_numbers(tov_fast_type type, R_xlen_t n, void** data);

// Whether the chunk's columns come out as the general path would make them
// under `opts`, and within `cells_left` cells. Columns that no vector type
// of the scanner's fits are made by the general path's column rules from
// their cells (tov_fast_value_column), when the cells keep their values
// exactly.
bool tov_fast_plan(const tov_fast* f, const tov_opts* opts, int64_t cells_left);

// The chunk's data frame (after tov_fast_plan said yes). `pool`: a STRSXP
// of TOV_MEMO_SLOTS that keeps the memo's strings, held by the reader.
SEXP tov_fast_df(tov_fast* f, tov_rctx* c, SEXP pool);

// Finishes the chunk's data frame `df` (names, row names, class), with its
// data-frame columns flattened where `frames` and `nested` ask for it.
SEXP tov_fast_df_done(const tov_fast* f, tov_rctx* c, SEXP df, SEXP names, bool frames);

// Whether a column of the chunk goes by the general path's column rules.
bool tov_fast_mixed(const tov_fast* f, const tov_opts* opts);

// ---- cells made back into yyjson values (ndjson_cells.cpp) --------------

// A column's cells as yyjson values (nullptr: missing), in R_alloc scratch;
// not for a column that met TOV_K_BIG, whose doubles are not exact.
yyjson_val** tov_fast_cells(const tov_fast* f, const tov_fast_col* col);
// A column by the general path's rules, from its cells.
SEXP tov_fast_value_column(const tov_fast* f, const tov_fast_col* col,
                           tov_rctx* c);
// Column p of the plan by the general path's rules of its type, from the
// cells; values that do not fit are noted in `bad`.
SEXP tov_fast_value_typed(const tov_fast* f, const tov_fast_col* col, tov_rctx* c,
                          const tov_plan* plan, R_xlen_t p, tov_bad* bad);

// ---- columns of fixed types (ndjson_typed.cpp) ----------------------------------

// Leaves the values of keys that `plan` (a prototype) does not name
// unconverted: they are only checked to be JSON. Copies the names.
bool tov_fast_want(tov_fast* f, const tov_plan* plan);
// The same keys as `from` wants (for the parts that threads scan).
bool tov_fast_want_as(tov_fast* to, const tov_fast* from);
// Whether a prototype wanted a key (or no prototype was given).
bool tov_fast_is_wanted(const tov_fast* f, const char* key, size_t len);
// Whether the chunk's columns can be made under `plan` the fast way: every
// value fits its column (a value that does not goes the general way, which
// tells where it was).
bool tov_fast_plan_typed(const tov_fast* f, const tov_opts* opts, int64_t cells_left,
                         const tov_plan* plan);
// The chunk's data frame under the plan, or nullptr when a value turns out
// not to fit (a date that does not parse, a string not among the levels).
SEXP tov_fast_typed_df(tov_fast* f, tov_rctx* c, SEXP pool, const tov_plan* plan);

// For the typed columns: the column of a key, or -1; whether a column's
// type can be inferred the fast way; an inferred column; the string with
// number id as a CHARSXP; its bytes.
int64_t tov_fast_find(const tov_fast* f, const char* key, size_t len);
bool tov_fast_inferable(const tov_fast_col* col, const tov_opts* opts);
SEXP tov_fast_inferred(tov_fast* f, SEXP* chars, SEXP pool, const tov_fast_col* col,
                       const tov_opts* opts);
SEXP tov_fast_char(tov_fast* f, SEXP* chars, SEXP pool, const tov_fast_col* col, uint64_t id);
// The same for a string of `f` whose CHARSXP the memo of `memo` (the
// reader's state) may hold.
SEXP tov_fast_char_in(tov_fast* memo, const tov_fast* f, SEXP* chars, SEXP pool,
                      const tov_fast_col* col, uint64_t id);
const char* tov_fast_str(const tov_fast* f, uint64_t id, size_t* len);
// The memo of CHARSXPs made, ready.
void tov_fast_memo_ready(tov_fast* f);

#endif
