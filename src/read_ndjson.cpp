// Reading NDJSON: one JSON document per line.
//
// One reader serves a whole input and a stream alike: bytes are fed to it
// in blocks, it splits them into lines (keeping an unfinished last line for
// the next block), parses each non-blank line and hands back a chunk's
// value when `chunk_lines` lines are done (a whole input is one chunk).
// As a list, each line is converted as soon as it is parsed, so one line's
// document is alive at a time. As a data frame, the documents of the chunk
// live in an arena until the chunk's records become one data frame by the
// rules of an array of records. The budget and the key seed serve a chunk.
//
// Records that are flat objects of scalars, the common case, take a faster
// way (ndjson_fast.h): each line is scanned straight into column buffers,
// and the chunk's text is kept instead of documents. A line or a chunk that
// the scan does not reproduce exactly sends the chunk back to the way
// above: its lines are taken again from the kept text.
//
// The elements of a character vector can be the lines instead
// (tov_elements_df): each element is one record whatever its line feeds,
// and NA a record without keys. Elements that read as lines take the fast
// way as lines do, NA as the line {}; with threads, in blocks of lines
// scanned as the lines of a block of NDJSON are.
#include "arena.h"
#include "ndjson_fast.h"
#include "ndjson_query.h"
#include "ndjson_threads.h"
#include "parse_sliced.h"
#include "pointer.h"
#include "file_blocks.h"
#include "ndjson_limits.h"
#include "reader.h"
#include "records_threads.h"
#include "relax.h"

#include <cstdlib>
#include <cstring>

struct tov_ndjson {
  tov_opts opts;
  uint64_t chunk_lines;  // lines per chunk; 0: the whole input is one
  tov_arena arena;       // documents of the chunk's records
  yyjson_alc alc;        // yyjson's allocator drawing on the arena

  // The query: its pointers as UTF-8 (copies), nptr 0 when there is none.
  R_xlen_t nptr;
  char** ptrs;
  size_t* ptr_lens;

  // The chunk's records (data frames) and the line of each.
  yyjson_val** roots;
  uint64_t* record_lines;
  size_t n, cap;
  // Values of the chunk's lines made so far (lists); the list is held by
  // the owner.
  R_xlen_t nvalues;

  // The line that the last block left unfinished.
  char* partial;
  size_t partial_len, partial_cap;
  bool has_partial;
  bool failed;  // the buffer holds a line that failed to parse

  bool elements;            // the lines are the elements of a vector
  const char* unit;         // what a line is called in messages: "line", or
                            // "element"
  uint64_t lines;           // lines done, blank ones included
  uint64_t chunk_start;     // lines before the chunk
  int64_t records_before;   // records (non-blank lines) before the chunk
  int64_t cells_used;       // of the chunk's cell budget
  uint64_t seed;            // the chunk's key seed
  size_t chunk_values;      // JSON values in the chunk's records
  uint64_t chunk_bytes;     // bytes of the chunk's lines
  uint32_t steps;           // for interrupt polling across calls
  yyjson_read_flag flags;   // yyjson's, for every line (tov_read_flags)
  tov_tidy_alloc tidy_alc;  // the arena, for tidying relaxed lines

  // Lines left out (on_error = "skip") since the chunk began, nskipped of
  // them: the line number, 0-based byte within the line and yyjson's
  // message (a static string) of the first TOV_SKIPPED_KEPT.
  uint64_t* skipped_lines;
  uint64_t* skipped_bytes;
  const char** skipped_msgs;
  size_t nskipped, skipped_cap;
  int64_t rounded, lost;    // integers that data frames rounded or lost,
                            // not yet warned of

  tov_fast fast;    // the chunk's records, while the fast way reads them
  size_t expect_bytes;  // the bytes of a chunk that is the whole input, if known
  bool rows_expected;   // its columns are sized by them
  bool fast_ok;     // the options let records take the fast way
  bool fast_on;     // the chunk's records are taking it
  bool fast_stuck;  // the scan on this thread stopped at the next line, which
                    // the scanner would fail on again from the same state
  int fast_misses;  // chunks sent back to the general way
  size_t fast_values;  // the chunk's records that yyjson read for the fast way
  double fast_chunks;  // chunks read the fast way
  tov_type_tally types;  // values that did not fit col_types, not yet warned of
  tov_line_pass pass;  // lines still to pass over before reading (`skip`)
  bool done;           // `n_max` records are in: nothing more is read
  tov_fast_crew crew;  // the threads that scan blocks, and their parts
  bool threads_off;    // the chunk's blocks are scanned on this thread
  double threaded;     // blocks scanned on threads (for the tests)
  double parts_frames;  // chunks made from the threads' parts (for the tests)
  tov_route route;      // the ways its chunks took, for `verbose`
};

// The way the chunk's frame is made while its records take the scanner.
static const char* tov_ndjson_way(const tov_ndjson* st, const tov_rctx* c) {
  if (st->nptr > 0) return TOV_WAY_QUERY;
  if (c->has_plan) return TOV_WAY_TYPED;
  return st->fast_values > 0 ? TOV_WAY_CELLS : TOV_WAY_FAST;
}

// The R objects the reader keeps: the query, the chunk's value list, the
// query's column names and the strings of the fast way's memo, in the
// owner's protected list; the plan of col_types and the keys of a query that
// the fast way reads.
enum { TOV_HOLD_QUERY = 0, TOV_HOLD_VALUES = 1, TOV_HOLD_NAMES = 2, TOV_HOLD_MEMO = 3,
       TOV_HOLD_TYPES = 4, TOV_HOLD_KEYS = 5 };

void tov_ndjson_free(void* ptr) {
  tov_ndjson* st = static_cast<tov_ndjson*>(ptr);
  tov_arena_free(&st->arena);
  for (R_xlen_t i = 0; i < st->nptr; i++) free(st->ptrs[i]);
  free(st->ptrs);
  free(st->ptr_lens);
  free(st->roots);
  free(st->record_lines);
  free(st->partial);
  free(st->skipped_lines);
  free(st->skipped_bytes);
  free(st->skipped_msgs);
  tov_crew_free(&st->crew);  // first: its threads stop
  tov_fast_free(&st->fast);
  free(st);
}

namespace {

[[noreturn]] void tov_stop_memory(size_t bytes) {
  tov_stop(TOV_MEMORY_ERROR, "cannot allocate %.0f bytes to read NDJSON",
           (double)bytes);
}

void* tov_xrealloc(void* ptr, size_t count, size_t size) {
  if (count > SIZE_MAX / size) tov_stop_memory(SIZE_MAX);
  void* out = realloc(ptr, count * size);
  if (!out) tov_stop_memory(count * size);
  return out;
}

tov_ndjson* tov_state(SEXP owner) {
  if (TYPEOF(owner) != EXTPTRSXP || TYPEOF(R_ExternalPtrTag(owner)) != INTSXP ||
      INTEGER(R_ExternalPtrTag(owner))[0] != TOV_OWN_NDJSON)
    tov_stop(TOV_ARG_ERROR, "not an NDJSON reader");
  tov_ndjson* st = static_cast<tov_ndjson*>(R_ExternalPtrAddr(owner));
  if (!st) tov_stop(TOV_ARG_ERROR, "the NDJSON reader is closed");
  return st;
}

SEXP tov_held(SEXP owner, int what) {
  return VECTOR_ELT(R_ExternalPtrProtected(owner), what);
}

// ---- query ----------------------------------------------------------------

// Copies the pointers after checking them all, and names the columns they
// make: by the vector's names, else by each pointer's last token.
void tov_query_init(tov_ndjson* st, SEXP owner, SEXP query) {
  R_xlen_t k = XLENGTH(query);
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP s = STRING_ELT(query, i);
    const char* p = s == NA_STRING ? nullptr : Rf_translateCharUTF8(s);
    if (!p || !tov_ptr_valid(p, strlen(p)))
      tov_stop(TOV_ARG_ERROR,
               "`query` must hold JSON Pointers (empty, or \"/\" before each "
               "token, with \"~\" only in \"~0\" and \"~1\"); element %.0f is "
               "not one",
               (double)(i + 1));
  }
  SET_VECTOR_ELT(R_ExternalPtrProtected(owner), TOV_HOLD_QUERY, query);
  st->ptrs = static_cast<char**>(calloc((size_t)k + 1, sizeof(char*)));
  st->ptr_lens = static_cast<size_t*>(calloc((size_t)k + 1, sizeof(size_t)));
  if (!st->ptrs || !st->ptr_lens) tov_stop_memory((size_t)k * 16);
  SEXP given = Rf_getAttrib(query, R_NamesSymbol);
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, k));
  for (R_xlen_t i = 0; i < k; i++) {
    const char* p = Rf_translateCharUTF8(STRING_ELT(query, i));
    size_t len = strlen(p);
    st->ptrs[i] = static_cast<char*>(malloc(len + 1));
    if (!st->ptrs[i]) tov_stop_memory(len + 1);
    memcpy(st->ptrs[i], p, len + 1);
    st->ptr_lens[i] = len;
    st->nptr = i + 1;
    if (given != R_NilValue && STRING_ELT(given, i) != NA_STRING &&
        LENGTH(STRING_ELT(given, i)) > 0) {
      SET_STRING_ELT(names, i, STRING_ELT(given, i));
    } else {
      char* token = R_alloc(len + 1, 1);
      size_t tlen = tov_ptr_last_token(p, len, token);
      SET_STRING_ELT(names, i, Rf_mkCharLenCE(token, (int)tlen, CE_UTF8));
    }
  }
  SET_VECTOR_ELT(R_ExternalPtrProtected(owner), TOV_HOLD_NAMES, names);
  Rf_unprotect(1);
}

inline yyjson_val* tov_query_get(const tov_ndjson* st, yyjson_val* root,
                                 R_xlen_t i) {
  return yyjson_ptr_getx(root, st->ptrs[i], st->ptr_lens[i], nullptr);
}

// The value of one line in a list: the whole document, the value at the
// one pointer (NULL where it matches nothing), or a named list of the
// values at each pointer.
SEXP tov_line_value(tov_rctx* c, const tov_ndjson* st, SEXP owner,
                    yyjson_val* root) {
  if (st->nptr == 0) return tov_to_r(c, root, 1);
  return tov_query_value(
      c, st->nptr, [st, root](R_xlen_t i) { return tov_query_get(st, root, i); },
      [owner] { return tov_held(owner, TOV_HOLD_NAMES); });
}

// ---- chunk state ------------------------------------------------------------

// The chunk's cell budget: dense records cannot take more cells than their
// bytes, so a budget that scales lets them through whatever their size,
// while sparse records (a new key in each) still meet a limit.
int64_t tov_chunk_budget(const tov_ndjson* st) {
  int64_t budget = st->opts.budget;
  if (st->opts.budget_scales && budget > 0 && st->chunk_bytes > (uint64_t)budget)
    budget = st->chunk_bytes > (uint64_t)TOV_MAX_XLEN ? (int64_t)TOV_MAX_XLEN
                                                      : (int64_t)st->chunk_bytes;
  return budget;
}

// The cell budget's view of the chunk for a converter context.
void tov_chunk_ctx(const tov_ndjson* st, tov_rctx* c) {
  c->cell_limit = tov_chunk_budget(st);
  c->cells_left = c->cell_limit - st->cells_used;
  c->key_seed = st->seed;
  c->steps = st->steps;
}

void tov_chunk_ctx_done(tov_ndjson* st, const tov_rctx* c) {
  st->cells_used = c->cell_limit - c->cells_left;
  st->steps = c->steps;
}

// Before a call that converted lines with `c` ends: the integers that the
// data frames it made (with contexts of their own) rounded or lost go to
// `c`, for tov_rctx_end to warn of all at once.
void tov_ndjson_ctx_take(tov_ndjson* st, tov_rctx* c) {
  c->rounded += st->rounded;
  c->lost += st->lost;
  st->rounded = 0;
  st->lost = 0;
  tov_tally_add(&c->types, &st->types);
  st->types = tov_type_tally();
}

void tov_chunk_reset(tov_ndjson* st, SEXP owner) {
  tov_arena_reset(&st->arena);
  tov_fast_reset(&st->fast);
  tov_parts_end(&st->crew);
  st->fast_on = st->fast_ok && st->fast_misses < TOV_FAST_MISSES;
  if (st->fast_ok && !st->fast_on)
    tov_route_fallback(&st->route, nullptr, "the fast way was given up after 4 chunks");
  st->fast_values = 0;
  st->fast_stuck = false;
  st->threads_off = false;
  st->records_before += st->opts.data_frame ? (int64_t)st->n : st->nvalues;
  st->n = 0;
  st->nvalues = 0;
  SET_VECTOR_ELT(R_ExternalPtrProtected(owner), TOV_HOLD_VALUES, R_NilValue);
  st->chunk_start = st->lines;
  st->cells_used = 0;
  st->chunk_values = 0;
  st->chunk_bytes = 0;
  st->seed = tov_draw_seed();
}

// Room for `want` more records or values of the chunk.
void tov_chunk_reserve(tov_ndjson* st, SEXP owner, size_t want) {
  if (st->opts.data_frame) {
    if (st->n + want <= st->cap) return;
    size_t cap = st->cap < 16 ? 16 : st->cap;
    while (cap < st->n + want) cap *= 2;
    st->roots = static_cast<yyjson_val**>(
        tov_xrealloc(st->roots, cap, sizeof(yyjson_val*)));
    st->record_lines = static_cast<uint64_t*>(
        tov_xrealloc(st->record_lines, cap, sizeof(uint64_t)));
    st->cap = cap;
    return;
  }
  SEXP values = tov_held(owner, TOV_HOLD_VALUES);
  R_xlen_t have = values == R_NilValue ? 0 : XLENGTH(values);
  R_xlen_t need = st->nvalues + (R_xlen_t)want;
  if (need <= have) return;
  R_xlen_t len = have < 16 ? 16 : have;
  while (len < need) len *= 2;
  SEXP grown = Rf_protect(Rf_allocVector(VECSXP, len));
  for (R_xlen_t i = 0; i < st->nvalues; i++)
    SET_VECTOR_ELT(grown, i, VECTOR_ELT(values, i));
  SET_VECTOR_ELT(R_ExternalPtrProtected(owner), TOV_HOLD_VALUES, grown);
  Rf_unprotect(1);
}

// ---- lines ------------------------------------------------------------------

// Blank: nothing but JSON whitespace (a line feed cannot occur in a line).
inline bool tov_blank(const char* s, size_t len) {
  for (size_t i = 0; i < len; i++)
    if (s[i] != ' ' && s[i] != '\t' && s[i] != '\r') return false;
  return true;
}

inline uint32_t tov_line_context(uint64_t line_no) {
  return line_no > UINT32_MAX ? UINT32_MAX : (uint32_t)line_no;
}

void tov_partial_append(tov_ndjson* st, const char* bytes, size_t len) {
  size_t need = st->partial_len + len;
  if (need < st->partial_len) tov_stop_memory(SIZE_MAX);
  if (need > st->partial_cap) {
    size_t cap = st->partial_cap < 4096 ? 4096 : st->partial_cap;
    while (cap < need) cap = cap > SIZE_MAX / 2 ? need : cap * 2;
    st->partial = static_cast<char*>(tov_xrealloc(st->partial, cap, 1));
    st->partial_cap = cap;
  }
  memcpy(st->partial + st->partial_len, bytes, len);
  st->partial_len = need;
  st->has_partial = true;
}

// Keeps the bytes of a line that failed to parse in the buffer of the
// unfinished line (the input is not read on after an error), so the error
// can show an excerpt of it when the input is gone.
void tov_keep_failed(tov_ndjson* st, const char* line, size_t len) {
  if (line < st->partial || line >= st->partial + st->partial_cap) {
    st->partial_len = 0;
    tov_partial_append(st, line, len);
  } else {
    memmove(st->partial, line, len);
    st->partial_len = len;
  }
  st->has_partial = false;
  st->failed = true;
}

// The lines left out whose places a chunk keeps (the R layer keeps as many
// for a stream); the others are only counted, so that a skip costs a
// count and memory stays bounded whatever the share of bad lines.
constexpr size_t TOV_SKIPPED_KEPT = 1000;

// Notes a line left out: its number, the byte where it failed and why.
void tov_note_skipped(tov_ndjson* st, uint64_t pos, const char* msg) {
  if (st->nskipped >= TOV_SKIPPED_KEPT) {
    st->nskipped++;
    return;
  }
  if (st->nskipped == st->skipped_cap) {
    size_t cap = st->skipped_cap < 8 ? 8 : st->skipped_cap * 2;
    st->skipped_lines = static_cast<uint64_t*>(
        tov_xrealloc(st->skipped_lines, cap, sizeof(uint64_t)));
    st->skipped_bytes = static_cast<uint64_t*>(
        tov_xrealloc(st->skipped_bytes, cap, sizeof(uint64_t)));
    st->skipped_msgs = static_cast<const char**>(
        tov_xrealloc(st->skipped_msgs, cap, sizeof(const char*)));
    st->skipped_cap = cap;
  }
  st->skipped_lines[st->nskipped] = st->lines;
  st->skipped_bytes[st->nskipped] = pos;
  st->skipped_msgs[st->nskipped++] = msg;
}

// Parses one line (its line feed already cut off) into the arena; nullptr
// for a line left out as on_error = "skip" asks.
yyjson_doc* tov_parse_line(tov_ndjson* st, const char* line, size_t len) {
  yyjson_read_err err;
  tov_arena_mark mark = tov_arena_place(&st->arena);
  yyjson_doc* doc = tov_read_json(line, len, st->flags, &st->alc, &err);
  if (!doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
    tov_err_what = "line";
    tov_err_line = tov_line_context(st->lines);
    tov_check_read_memory(&err, len);
  }
  if (!doc && st->opts.skip) {
    tov_note_skipped(st, err.pos, err.msg);
    tov_arena_back(&st->arena, mark);  // what the failed parse took
    return nullptr;
  }
  if (!doc) {
    tov_keep_failed(st, line, len);
    tov_err_field("line", (double)st->lines);
    tov_err_field("byte", (double)err.pos);
    tov_stop(TOV_PARSE_ERROR,
             "invalid JSON on line %lu at byte %lu of that line: %s",
             (unsigned long)st->lines, (unsigned long)err.pos, err.msg);
  }
  return doc;
}

// ---- the fast way -------------------------------------------------------------

// Takes a line the fast way: false (nothing counted) when the chunk must go
// the general way.
// While the threads' parts hold the chunk's rows, the line goes to the
// state of the last of them.
bool tov_fast_take(tov_ndjson* st, const char* line, size_t len) {
  size_t at;
  tov_fast* f = &st->fast;
  if (!tov_fast_keep(f, line, len, &at)) return false;
  tov_fast* into = f;
  int64_t rounded = 0;
  if (st->crew.live && !(into = tov_parts_tail(&st->crew, f, &rounded))) {
    f->text_len = at;
    return false;
  }
  uint64_t line_no = st->lines + 1;
  size_t from = at, n = tov_drop_cr(line, len);
  if (line_no == 1 && tov_has_bom(line, n)) {
    from += TOV_BOM_LEN;
    n -= TOV_BOM_LEN;
  }
  if (!tov_blank(f->text + from, n)) {
    size_t members, end;
    if (!tov_fast_record(into, from, from + n, &end, &members)) {
      f->text_len = at;
      tov_fast_unwind(into);
      return false;
    }
    if (st->crew.live) tov_parts_took(&st->crew, f, rounded);
    st->n++;
    st->chunk_values += 1 + 2 * members;
  }
  st->lines = line_no;
  st->chunk_bytes += len + 1;
  if (line_no % 1024 == 0) R_CheckUserInterrupt();
  return true;
}

inline bool tov_chunk_full(const tov_ndjson* st);
inline int64_t tov_records_in(const tov_ndjson* st);

// Counts the lines of a span taken the fast way.
void tov_fast_count(tov_ndjson* st, const tov_fast_span& span, size_t from) {
  st->n += span.records;
  st->chunk_values += span.values;
  st->lines += span.lines;
  st->chunk_bytes += span.next - from;
}

// The lines the chunk still takes; UINT64_MAX when it takes all.
inline uint64_t tov_chunk_room(const tov_ndjson* st) {
  return st->chunk_lines ? st->chunk_lines - (st->lines - st->chunk_start) : UINT64_MAX;
}

void tov_fast_miss(tov_ndjson* st, SEXP owner, tov_rctx* c, const char* why);

// Ends the chunk's rows in the threads' parts: they go into the reader's
// state, or when memory is short the chunk goes the general way. Whether
// the chunk still takes the fast way.
bool tov_parts_done(tov_ndjson* st, SEXP owner, tov_rctx* c) {
  if (st->crew.live) tov_route_parts(&st->route, (double)st->crew.nsegs, st->opts.threads);
  if (!tov_parts_merge(&st->crew, &st->fast))
    tov_fast_miss(st, owner, c, "out of memory for the threads' parts");
  return st->fast_on;
}

// Sizes the columns once for the rows the whole input should hold, judged
// from the bytes per row of the first `scanned` bytes: growing them by
// doubling copies them, and touches fresh memory, several times over.
void tov_expect_rows(tov_ndjson* st, size_t scanned) {
  st->rows_expected = true;
  double rows = (double)st->fast.rows / (double)scanned * (double)st->expect_bytes;
  rows = rows * 1.05 + 1024;
  if (rows < 1e15) tov_rows_expect(&st->fast, (size_t)rows);
}

// The same for the states of the threads' parts, each of which keeps about
// its share of the rows (the reader's own keeps those before the threads
// began): sized here, on R's thread, between two blocks.
void tov_expect_part_rows(tov_ndjson* st, size_t scanned) {
  tov_fast_crew* crew = &st->crew;
  size_t rows = st->fast.rows;
  for (int k = 0; k < crew->nparts; k++) rows += crew->parts[k].rows;
  if (rows < 4096) return;
  st->rows_expected = true;
  double share = (double)rows / (double)scanned * (double)st->expect_bytes /
                 (double)crew->nparts * 1.1 + 1024;
  if (share >= 1e15) return;
  for (int k = 0; k < crew->nparts; k++) tov_rows_expect(&crew->parts[k], (size_t)share);
}

// The windows in which tov_fast_block copies lines on this thread: the
// first is small, each next one twice the last, up to the largest.
constexpr size_t TOV_WINDOW_LEAST = 256;
constexpr size_t TOV_WINDOW_MOST = (size_t)1 << 20;

double tov_copied;  // bytes tov_copy_window copied (tovrel_ndjson_copied)

// Copies the next window of whole lines of s[*copied, total) (total: a
// line feed's place) to the text from text[base + *copied], sealed; the
// window ends at the last line feed within `window` bytes (at the first
// beyond, for a longer line), and within the lines that could hold the
// records still wanted. Returns the place in the text of its last line feed.
size_t tov_copy_window(tov_ndjson* st, const char* s, size_t total, size_t base,
                       size_t* copied, size_t window) {
  size_t from = *copied, end = total;
  if (total - from > window) {
    end = from + window;
    while (end > from && s[end] != '\n') end--;
    if (end == from)
      end = (size_t)(static_cast<const char*>(memchr(s + from + window, '\n',
                                                     total + 1 - from - window)) - s);
  }
  if (st->opts.n_max >= 0) {
    size_t lines = tov_lines_bytes(s + from, end - from, st->opts.n_max - tov_records_in(st));
    if (lines > 0 && from + lines <= end) end = from + lines - 1;
  }
  memcpy(st->fast.text + base + from, s + from, end - from);
  tov_copied += (double)(end - from);
  tov_fast_seal(&st->fast, base + end + 1);
  *copied = end + 1;
  return base + end;
}

// Takes the whole lines of s[0, n) the fast way, kept in one copy, until
// the chunk is full or a line the fast way cannot take (which is left for
// tov_take_line, like the unfinished last line). Returns the bytes taken.
// Not for the input's first line, which may start with a byte order mark.
// Large blocks are scanned on threads while they may, into parts that keep
// the chunk's rows (a part that cannot be taken ends them, and keeps the
// rest of the chunk on this thread). On this thread the lines are copied
// a window at a time (tov_copy_window), so that a scan that stops early
// copies little more than it took: the time of an input whose lines the
// scanner often leaves to yyjson stays linear in its length.
size_t tov_fast_block(tov_ndjson* st, SEXP owner, tov_rctx* c, const char* s, size_t n) {
  if (st->opts.n_max >= 0 && tov_records_in(st) >= st->opts.n_max) return 0;
  bool threads = st->opts.threads > 1 && !st->threads_off;
  // No more lines are copied than could hold the records still wanted.
  if (threads && st->opts.n_max >= 0)
    n = tov_lines_bytes(s, n, st->opts.n_max - tov_records_in(st));
  const char* last = s + n;
  while (last > s && last[-1] != '\n') last--;
  if (last == s) return 0;
  last--;
  size_t base;
  tov_fast* f = &st->fast;
  // The room is first touched where the lines are copied.
  if (!tov_fast_room_bare(f, (size_t)(last - s), &base)) return 0;
  size_t stop = f->text_len - 1;  // the last line feed
  size_t at = base;
  tov_fast_span span{};
  // The threads copy the lines as well.
  bool threaded = threads && tov_parts_scan(&st->crew, f, s, at, stop, tov_chunk_room(st),
                                            st->opts.threads, &span);
  if (threaded) {
    tov_fast_count(st, span, at);
    at = span.next;
    st->threaded++;
    if (!st->rows_expected && st->expect_bytes && !span.stuck) tov_expect_part_rows(st, at);
    f->text_len = at;  // the lines not taken are taken again from s
    if (span.stuck) {
      st->threads_off = true;
      tov_parts_done(st, owner, c);
    }
    return at - base;
  }
  if (st->crew.live) {
    // Memory was short for the threads: the rest of the chunk goes on here.
    f->text_len = base;
    st->threads_off = true;
    if (!tov_parts_done(st, owner, c) || !tov_fast_room_bare(f, (size_t)(last - s), &base))
      return 0;
    at = base;
  }
  size_t copied = 0, window = TOV_WINDOW_LEAST, ends = 0;  // ends: the last line feed copied
  while (at <= stop) {
    if (at == base + copied) {
      ends = tov_copy_window(st, s, (size_t)(last - s), base, &copied, window);
      if (window < TOV_WINDOW_MOST) window *= 2;
    }
    // Up to the next poll for interrupts, or to the chunk's end.
    uint64_t step = 1024 - st->lines % 1024, room = tov_chunk_room(st);
    span = tov_fast_scan(f, at, ends, step < room ? step : room);
    tov_fast_count(st, span, at);
    at = span.next;
    if (span.stuck) break;
    if (st->lines % 1024 == 0) {
      // An interrupt leaves the text holding only the lines taken.
      size_t kept = f->text_len;
      f->text_len = at;
      R_CheckUserInterrupt();
      f->text_len = kept;
    }
    if (tov_chunk_full(st)) break;
    if (!st->rows_expected && st->expect_bytes && f->rows >= 4096) tov_expect_rows(st, at);
  }
  f->text_len = at;  // the lines not taken are taken again from s
  st->fast_stuck = span.stuck;
  return at - base;
}

void tov_take_line(tov_ndjson* st, SEXP owner, tov_rctx* c, const char* line,
                   size_t len);
void tov_take_element(tov_ndjson* st, SEXP owner, const char* bytes,
                      size_t len);

[[noreturn]] void tov_stop_not_object(uint64_t line_no) {
  tov_err_field("line", (double)line_no);
  tov_stop(TOV_PARSE_ERROR,
           "line %lu: not a JSON object; with `data_frame = TRUE` every "
           "non-blank line must hold one (`data_frame = FALSE` reads lines of any JSON)",
           (unsigned long)line_no);
}

// A line the fast way could not take: when it is not JSON, or not an
// object, the general way would stop at it too, since every line before it
// is a record: its error is raised now, without taking the chunk's lines
// again.
void tov_fast_check_line(tov_ndjson* st, const char* line, size_t len) {
  uint64_t line_no = st->lines + 1;
  len = tov_drop_cr(line, len);
  if (line_no == 1) tov_drop_bom(&line, &len);
  if (tov_blank(line, len)) return;
  yyjson_read_err err;
  // Freed before anything that can raise an error.
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(line), len, st->flags,
                                     nullptr, &err);
  if (doc) {
    bool object = yyjson_is_obj(yyjson_doc_get_root(doc));
    yyjson_doc_free(doc);
    if (!object) {
      st->lines = line_no;
      tov_stop_not_object(line_no);
    }
    return;
  }
  if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return;  // the general way tells
  st->lines = line_no;
  tov_keep_failed(st, line, len);
  tov_err_field("line", (double)line_no);
  tov_err_field("byte", (double)err.pos);
  tov_stop(TOV_PARSE_ERROR, "invalid JSON on line %lu at byte %lu of that line: %s",
           (unsigned long)line_no, (unsigned long)err.pos, err.msg);
}

// Records of which yyjson read more than this share stop the fast way: the
// general way then reads the chunk at less cost.
constexpr size_t TOV_FAST_VALUES_FREE = 64;

// Takes a line that the scanner could not as a record that yyjson reads:
// its row goes into the columns, and what the scanner does not hold (a
// nested value, ...) points into its document, kept in the arena. A line
// left out (on_error = "skip") is noted as the general way notes it. False
// when the chunk must go the general way (which also raises the errors).
bool tov_fast_take_value(tov_ndjson* st, const char* line, size_t len) {
  // A query's columns are made from plain cells, and a line that is not an
  // object still gives a row under a query.
  if (st->elements || st->nptr > 0 || (st->fast_values > TOV_FAST_VALUES_FREE &&
                       st->fast_values * 8 > st->n))
    return false;
  tov_fast* f = &st->fast;
  size_t at;
  if (!tov_fast_keep(f, line, len, &at)) return false;
  uint64_t line_no = st->lines + 1;
  size_t n = tov_drop_cr(line, len);
  const char* text = line;
  if (line_no == 1) tov_drop_bom(&text, &n);
  yyjson_read_err err;
  tov_arena_mark mark = tov_arena_place(&st->arena);
  yyjson_doc* doc = tov_read_json(text, n, st->flags, &st->alc, &err);
  yyjson_val* root = doc ? yyjson_doc_get_root(doc) : nullptr;
  bool skipped = !root || !yyjson_is_obj(root);
  size_t members = 0;
  if (skipped ? !st->opts.skip ||
                    (!doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION)
              : !tov_fast_record_value(f, root, &members)) {
    f->text_len = at;
    return false;
  }
  st->lines = line_no;
  st->chunk_bytes += len + 1;
  if (skipped) {
    tov_note_skipped(st, doc ? 0 : err.pos, doc ? "not a JSON object" : err.msg);
    tov_arena_back(&st->arena, mark);
  } else {
    tov_arena_trim(&st->arena, doc, tov_doc_used(doc));
    st->n++;
    st->fast_values++;
    st->chunk_values += yyjson_doc_get_val_count(doc);
  }
  if (line_no % 1024 == 0) R_CheckUserInterrupt();
  return true;
}

// Sends the chunk the general way, for the reason `why`: the lines taken so
// far are taken again from the kept text. The column buffers are let go
// first.
void tov_fast_miss(tov_ndjson* st, SEXP owner, tov_rctx* c, const char* why) {
  tov_route_fallback(&st->route, tov_ndjson_way(st, c), why);
  tov_parts_end(&st->crew);
  tov_fast_drop_columns(&st->fast);
  tov_arena_reset(&st->arena);  // the documents of tov_fast_take_value
  st->fast_on = false;
  st->fast_misses++;
  st->lines = st->chunk_start;
  st->n = 0;
  st->nskipped = 0;
  st->chunk_values = 0;
  st->chunk_bytes = 0;
  const char* text = st->fast.text;
  size_t len = st->fast.text_len;
  for (size_t pos = 0; pos < len;) {
    const char* lf = static_cast<const char*>(memchr(text + pos, '\n', len - pos));
    size_t n = (size_t)(lf - (text + pos));
    if (st->elements) tov_take_element(st, owner, text + pos, n);
    else tov_take_line(st, owner, c, text + pos, n);
    pos += n + 1;
  }
}

void tov_take_line(tov_ndjson* st, SEXP owner, tov_rctx* c, const char* line,
                   size_t len) {
  bool stuck = st->fast_stuck;
  st->fast_stuck = false;
  if (st->fast_on) {
    if (!stuck && tov_fast_take(st, line, len)) return;
    if (tov_parts_done(st, owner, c) && tov_fast_take_value(st, line, len)) return;
    if (st->fast_on) {
      // A bad line raises its error at once, unless bad lines are skipped.
      if (st->opts.data_frame && st->nptr == 0 && !st->opts.skip)
        tov_fast_check_line(st, line, len);
      tov_fast_miss(st, owner, c, "a line the scanner cannot take");
    }
  }
  uint64_t line_no = ++st->lines;
  st->chunk_bytes += len + 1;
  len = tov_drop_cr(line, len);
  if (line_no == 1) tov_drop_bom(&line, &len);
  yyjson_doc* doc = tov_blank(line, len) ? nullptr : tov_parse_line(st, line, len);
  if (doc) {
    yyjson_val* root = yyjson_doc_get_root(doc);
    if (st->opts.data_frame) tov_arena_trim(&st->arena, doc, tov_doc_used(doc));
    // After the trim, which only the newest allocation can take.
    tov_relax_tidy(doc, st->opts.allow, false, &st->tidy_alc);
    if (st->opts.data_frame && st->nptr == 0 && !yyjson_is_obj(root)) {
      if (!st->opts.skip) tov_stop_not_object(line_no);
      tov_note_skipped(st, 0, "not a JSON object");
      doc = nullptr;
    }
  }
  if (doc) {
    yyjson_val* root = yyjson_doc_get_root(doc);
    if (!st->opts.data_frame || st->n == st->cap)
      tov_chunk_reserve(st, owner, 1);
    if (st->opts.data_frame) {
      st->roots[st->n] = root;
      st->record_lines[st->n++] = line_no;
      st->chunk_values += yyjson_doc_get_val_count(doc);
    } else {
      tov_chunk_ctx(st, c);
      tov_err_what = "line";
      tov_err_line = tov_line_context(line_no);
      SEXP value = tov_line_value(c, st, owner, root);
      tov_err_line = 0;
      SET_VECTOR_ELT(tov_held(owner, TOV_HOLD_VALUES), st->nvalues++, value);
      tov_chunk_ctx_done(st, c);
      tov_arena_reset(&st->arena);
    }
  }
  if (line_no % 1024 == 0) R_CheckUserInterrupt();
}

// The records (or values) of the whole input so far.
inline int64_t tov_records_in(const tov_ndjson* st) {
  return st->records_before + (st->opts.data_frame ? (int64_t)st->n : st->nvalues);
}

// `n_max` records are in: the chunk ends at the last of them.
inline bool tov_records_done(const tov_ndjson* st) {
  return st->opts.n_max >= 0 && tov_records_in(st) >= st->opts.n_max;
}

inline bool tov_chunk_full(const tov_ndjson* st) {
  return (st->chunk_lines && st->lines - st->chunk_start >= st->chunk_lines) ||
         tov_records_done(st);
}

// ---- chunk values -------------------------------------------------------------

// One column per pointer, typed like an array of the values it matches.
SEXP tov_query_df(tov_rctx* c, const tov_ndjson* st, SEXP owner) {
  int64_t n = (int64_t)st->n;
  SEXP df = Rf_protect(Rf_allocVector(VECSXP, st->nptr));
  yyjson_val** cells =
      reinterpret_cast<yyjson_val**>(R_alloc(n ? (size_t)n : 1, sizeof(yyjson_val*)));
  SEXP given = tov_held(owner, TOV_HOLD_NAMES);
  tov_bad bad;
  for (R_xlen_t j = 0; j < st->nptr; j++) {
    for (int64_t r = 0; r < n; r++) cells[r] = tov_query_get(st, st->roots[r], j);
    tov_steps(c, (uint64_t)n);
    // A column that col_types names takes its type.
    SEXP name = STRING_ELT(given, j);
    R_xlen_t p = c->has_plan ? tov_plan_find(&c->plan, R_CHAR(name), (size_t)LENGTH(name)) : -1;
    SET_VECTOR_ELT(df, j, p >= 0 ? tov_typed_column(c, &c->plan, p, cells, n, nullptr, n, 1, &bad)
                                 : tov_cells_column(c, cells, n, 1));
  }
  if (bad.count > 0)
    tov_types_note(c, &bad, st->unit, (double)st->record_lines[bad.row]);
  SEXP names = Rf_protect(Rf_duplicate(given));
  tov_df_attributes(df, names, n);
  if (c->opts->nested == TOV_NESTED_FLATTEN) df = tov_flatten_frames(df, n);
  Rf_protect(df);
  if (n == 0) Rf_setAttrib(df, R_RowNamesSymbol, Rf_allocVector(INTSXP, 0));
  Rf_unprotect(3);
  return df;
}

struct tov_df_job {
  tov_ndjson* st;
  tov_rctx* c;
  SEXP owner;
};

SEXP tov_df_body(void* data) {
  tov_df_job* job = static_cast<tov_df_job*>(data);
  if (job->st->nptr > 0) return tov_query_df(job->c, job->st, job->owner);
  job->c->record_base = job->st->records_before;
  job->c->record_lines = job->st->record_lines;
  job->c->record_unit = job->st->unit;
  return tov_records_df(job->c, job->st->roots, (int64_t)job->st->n, 1);
}

// A data frame of the chunk failed on a value: each line is converted on its
// own, as a list, so that the error names the line at fault. A failure no
// line shows alone (a key twice in one record) is raised as it was.
SEXP tov_df_failed(SEXP cond, void* data) {
  Rf_protect(cond);
  if (Rf_inherits(cond, TOV_PARSE_ERROR) || Rf_inherits(cond, TOV_DEPTH_ERROR)) {
    tov_df_job* job = static_cast<tov_df_job*>(data);
    const tov_ndjson* st = job->st;
    tov_rctx ctx;
    Rf_protect(tov_rctx_begin(&ctx, &st->opts, st->n));
    ctx.cells_left = ctx.cell_limit = (int64_t)TOV_MAX_XLEN;
    tov_err_what = st->unit;
    for (size_t r = 0; r < st->n; r++) {
      if (!st->roots[r]) continue;  // an NA element
      tov_err_line = tov_line_context(st->record_lines[r]);
      tov_line_value(&ctx, st, job->owner, st->roots[r]);
    }
    tov_err_line = 0;
    Rf_unprotect(1);
  }
  SEXP call = Rf_protect(Rf_lang2(Rf_install("stop"), cond));
  Rf_eval(call, R_BaseEnv);
  Rf_unprotect(2);
  return R_NilValue;
}

SEXP tov_fast_body(void* data) {
  tov_df_job* job = static_cast<tov_df_job*>(data);
  tov_fast* f = &job->st->fast;
  tov_rctx* c = job->c;
  SEXP pool = tov_held(job->owner, TOV_HOLD_MEMO);
  if (job->st->nptr > 0) {
    SEXP df = tov_fast_query_df(f, c, pool, tov_held(job->owner, TOV_HOLD_KEYS),
                                tov_held(job->owner, TOV_HOLD_NAMES));
    return df ? df : R_NilValue;
  }
  if (!c->has_plan) return tov_fast_df(f, c, pool);
  SEXP df = tov_fast_typed_df(f, c, pool, &c->plan);
  return df ? df : R_NilValue;
}

// The chunk's data frame the fast way. Columns made by the general rules
// can fail where a general read reports the failure in its own terms (the
// line at fault), and a value may not fit its column of col_types: then
// R_NilValue, the context as it was, and the chunk goes the general way.
// The STRSXP that keeps the strings of the fast way's memo.
SEXP tov_memo_pool(SEXP owner) {
  SEXP pool = tov_held(owner, TOV_HOLD_MEMO);
  if (pool == R_NilValue) {
    pool = Rf_allocVector(STRSXP, (R_xlen_t)TOV_MEMO_SLOTS);
    SET_VECTOR_ELT(R_ExternalPtrProtected(owner), TOV_HOLD_MEMO, pool);
  }
  return pool;
}

SEXP tov_fast_chunk_df(tov_ndjson* st, SEXP owner, tov_rctx* c) {
  tov_memo_pool(owner);
  tov_df_job job{st, c, owner};
  if (!c->has_plan && !tov_fast_mixed(&st->fast, &st->opts)) return tov_fast_body(&job);
  tov_rctx before = *c;
  SEXP df = R_tryCatchError(
      [](void* data) { return tov_guard(tov_fast_body, data); }, &job,
      [](SEXP, void*) { return R_NilValue; }, nullptr);
  if (df == R_NilValue) {
    c->cells_left = before.cells_left;
    c->scratch_used = before.scratch_used;
    c->rounded = before.rounded;
    c->lost = before.lost;
  }
  return df;
}

SEXP tov_chunk_df(tov_ndjson* st, SEXP owner) {
  // Without records, a prototype still gives its columns.
  tov_plan plan;
  bool prototype = tov_plan_read(st->opts.col_types, &plan) && plan.full;
  if (st->n == 0 && st->nptr == 0 && !prototype) return tov_empty_df();
  // The string caches are sized for the values of the chunk.
  tov_rctx ctx;
  Rf_protect(tov_rctx_begin(&ctx, &st->opts, st->chunk_values));
  tov_chunk_ctx(st, &ctx);
  SEXP df = R_NilValue;
  // Rows in the threads' parts: the frame is made from them when it can
  // be, else they go into the reader's state.
  if (st->fast_on && st->crew.live) {
    SEXP keys = tov_held(owner, TOV_HOLD_KEYS);
    SEXP made = st->nptr == 0 || keys != R_NilValue
                    ? tov_parts_df(&st->crew, &st->fast, &ctx, tov_memo_pool(owner), keys,
                                   tov_held(owner, TOV_HOLD_NAMES))
                    : nullptr;
    if (made) {
      df = made;
      st->fast_chunks++;
      st->parts_frames++;
      tov_route_parts(&st->route, (double)st->crew.nsegs, st->opts.threads);
      tov_route_way(&st->route, tov_ndjson_way(st, &ctx));
    } else {
      tov_parts_done(st, owner, &ctx);
    }
  }
  if (df == R_NilValue && st->fast_on &&
      !(st->nptr > 0 ? tov_fast_plan_query(&st->fast, &st->opts)
        : ctx.has_plan ? tov_fast_plan_typed(&st->fast, &st->opts, ctx.cells_left, &ctx.plan)
                       : tov_fast_plan(&st->fast, &st->opts, ctx.cells_left)))
    tov_fast_miss(st, owner, &ctx, "a column the scanner cannot make");
  if (df == R_NilValue && st->fast_on) {
    const char* way = tov_ndjson_way(st, &ctx);
    df = tov_fast_chunk_df(st, owner, &ctx);
    // A value that does not fit its column: the general way tells where.
    if (df == R_NilValue) {
      tov_fast_miss(st, owner, &ctx, ctx.has_plan ? "a value that does not fit its column type"
                                                  : "a column the general rules refuse");
    } else {
      st->fast_chunks++;
      tov_route_way(&st->route, way);
    }
  }
  if (df != R_NilValue) {
    Rf_protect(df);
  } else {
    tov_route_way(&st->route, TOV_WAY_GENERAL);
    tov_df_job job{st, &ctx, owner};
    // The body runs in a frame of its own: an error there ends only the
    // body, so only the body's native memory may go with it.
    df = Rf_protect(R_tryCatchError(
        [](void* data) { return tov_guard(tov_df_body, data); }, &job,
        tov_df_failed, &job));
  }
  if (st->opts.row_names && st->nptr == 0) df = Rf_protect(tov_row_names_df(df));
  else Rf_protect(df);
  tov_chunk_ctx_done(st, &ctx);
  st->rounded += ctx.rounded;
  st->lost += ctx.lost;
  tov_tally_add(&st->types, &ctx.types);
  Rf_unprotect(3);
  return df;
}

// The lines of the chunk left out, as data.frame(line, byte, message) of
// the first TOV_SKIPPED_KEPT, with their count in its attribute "count".
SEXP tov_skipped_df(const tov_ndjson* st) {
  R_xlen_t n = (R_xlen_t)(st->nskipped < TOV_SKIPPED_KEPT ? st->nskipped : TOV_SKIPPED_KEPT);
  SEXP df = Rf_protect(Rf_allocVector(VECSXP, 3));
  SEXP lines = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(df, 0, lines);
  SEXP bytes = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(df, 1, bytes);
  SEXP msgs = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(df, 2, msgs);
  for (R_xlen_t i = 0; i < n; i++) {
    REAL(lines)[i] = (double)st->skipped_lines[i];
    REAL(bytes)[i] = (double)st->skipped_bytes[i];
    SET_STRING_ELT(msgs, i, Rf_mkCharCE(st->skipped_msgs[i], CE_UTF8));
  }
  const char* names[] = {st->unit, "byte", "message"};
  SEXP nm = Rf_protect(Rf_allocVector(STRSXP, 3));
  for (int i = 0; i < 3; i++) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  tov_df_attributes(df, nm, (int64_t)n);
  Rf_setAttrib(df, Rf_install("count"), Rf_protect(Rf_ScalarReal((double)st->nskipped)));
  Rf_unprotect(3);
  return df;
}

// The value of the chunk; the reader is then ready for the next chunk.
// Lines left out are listed in its attribute "skipped".
SEXP tov_chunk_value(tov_ndjson* st, SEXP owner) {
  if (tov_records_done(st)) st->done = true;
  SEXP out;
  if (st->opts.data_frame) {
    out = Rf_protect(tov_chunk_df(st, owner));
  } else {
    SEXP values = tov_held(owner, TOV_HOLD_VALUES);
    if (values == R_NilValue) out = Rf_protect(Rf_allocVector(VECSXP, 0));
    else if (XLENGTH(values) == st->nvalues) out = Rf_protect(values);
    else out = Rf_protect(Rf_lengthgets(values, st->nvalues));
  }
  if (st->nskipped > 0) {
    Rf_setAttrib(out, Rf_install("skipped"), Rf_protect(tov_skipped_df(st)));
    Rf_unprotect(1);
    st->nskipped = 0;
  }
  tov_chunk_reset(st, owner);
  Rf_unprotect(1);
  return out;
}

// ---- the reader -----------------------------------------------------------------

// A reader for `opts` (copied) in chunks of `chunk_lines` lines (0: one
// chunk). Returns its owner, unprotected.
SEXP tov_ndjson_open(const tov_opts* opts, uint64_t chunk_lines) {
  SEXP owner = Rf_protect(tov_owner_ndjson(6));
  tov_ndjson* st = static_cast<tov_ndjson*>(calloc(1, sizeof(tov_ndjson)));
  if (!st) tov_stop_memory(sizeof(tov_ndjson));
  st->arena = tov_arena();
  st->alc = tov_arena_alc(&st->arena);
  tov_owner_hold(owner, st);
  st->opts = *opts;
  st->opts.query = nullptr;
  st->chunk_lines = chunk_lines;
  st->pass = tov_line_pass{opts->pass_lines, false};
  st->unit = "line";
  st->seed = tov_draw_seed();
  tov_fast_seed(&st->fast, st->seed);
  st->flags = tov_read_flags(opts, TOV_READ_LINE);
  st->tidy_alc = {[](void* arena, size_t size) {
                    return tov_arena_alloc(static_cast<tov_arena*>(arena), size);
                  }, &st->arena};
  if (opts->query != nullptr) tov_query_init(st, owner, opts->query);
  // A query of top-level keys (without col_types) is read the fast way too.
  SEXP keys = st->nptr > 0 && opts->col_types == nullptr
                  ? tov_query_top_keys(st->ptrs, st->ptr_lens, st->nptr)
                  : R_NilValue;
  SET_VECTOR_ELT(R_ExternalPtrProtected(owner), TOV_HOLD_KEYS, keys);
  if (keys != R_NilValue && !tov_fast_want_keys(&st->fast, keys))
    tov_stop_memory((size_t)XLENGTH(keys));
  tov_route_begin(&st->route, "NDJSON lines", 0, opts);
  const char* off = tov_route_scanner_off(opts, true, keys != R_NilValue, 0);
  st->fast_ok = off == nullptr;
  st->fast_on = st->fast_ok;
  if (off && opts->data_frame) tov_route_fallback(&st->route, nullptr, off);
  // The plan's names are kept for the warning of the stream's last chunk.
  if (opts->col_types != nullptr) {
    SET_VECTOR_ELT(R_ExternalPtrProtected(owner), TOV_HOLD_TYPES, opts->col_types);
    tov_plan plan;
    tov_plan_read(opts->col_types, &plan);
    if (!tov_fast_want(&st->fast, &plan)) tov_stop_memory(XLENGTH(plan.names));
  }
  Rf_unprotect(1);
  return owner;
}

// Passes over the lines of s[0, n) that `skip` leaves out; returns the
// bytes used.
size_t tov_pass_through(tov_ndjson* st, const char* s, size_t n) {
  size_t used = tov_pass_lines(&st->pass, s, n, &st->lines);
  st->chunk_start = st->lines;  // the first chunk begins after them
  return used;
}

// Takes the lines of bytes[*pos, len) until a chunk is done; returns the
// chunk's value and sets *pos after its last line, or returns nullptr with
// the block used up (an unfinished last line kept for the next block).
SEXP tov_ndjson_feed(SEXP owner, tov_rctx* c, const char* bytes, size_t len,
                     size_t* pos) {
  tov_ndjson* st = tov_state(owner);
  if (st->done) {
    *pos = len;
    return nullptr;
  }
  if (tov_records_done(st)) return tov_chunk_value(st, owner);  // n_max = 0
  size_t p = *pos;
  if (st->pass.left > 0) p += tov_pass_through(st, bytes + p, len - p);
  while (p < len) {
    if (st->fast_on && !st->has_partial && st->lines > 0) {
      p += tov_fast_block(st, owner, c, bytes + p, len - p);
      if (tov_chunk_full(st)) {
        *pos = p;
        return tov_chunk_value(st, owner);
      }
      if (p == len) break;
    }
    const char* start = bytes + p;
    const char* lf = static_cast<const char*>(memchr(start, '\n', len - p));
    if (!lf) {
      tov_partial_append(st, start, len - p);
      p = len;
      break;
    }
    size_t n = (size_t)(lf - start);
    p += n + 1;
    if (st->has_partial) {
      tov_partial_append(st, start, n);
      size_t whole = st->partial_len;
      st->has_partial = false;
      st->partial_len = 0;
      tov_take_line(st, owner, c, st->partial, whole);
    } else {
      tov_take_line(st, owner, c, start, n);
    }
    if (tov_chunk_full(st)) {
      *pos = p;
      return tov_chunk_value(st, owner);
    }
  }
  *pos = p;
  return nullptr;
}

// The end of the input: the unfinished line is the last line, and the
// value of the last chunk is returned (empty when it has no lines).
SEXP tov_ndjson_finish(SEXP owner, tov_rctx* c) {
  tov_ndjson* st = tov_state(owner);
  tov_pass_finish(&st->pass, &st->lines);
  if (st->has_partial && !st->done) {
    size_t len = st->partial_len;
    st->has_partial = false;
    st->partial_len = 0;
    tov_take_line(st, owner, c, st->partial, len);
  }
  return tov_chunk_value(st, owner);
}

// ---- the elements of a vector ----------------------------------------------------

// Whether an element reads as the same NDJSON line: no line feed, not blank,
// no byte order mark (which only the first line may have).
bool tov_line_like(const char* bytes, size_t len) {
  return !tov_blank(bytes, len) && memchr(bytes, '\n', len) == nullptr &&
         !tov_has_bom(bytes, len);
}

// An element's text as one line: itself, or a copy in transient memory
// whose line feeds are carriage returns (tov_fast_one_line).
const char* tov_element_line(const char* bytes, size_t len) {
  if (!memchr(bytes, '\n', len)) return bytes;
  char* line = R_alloc(len, 1);
  memcpy(line, bytes, len);
  tov_fast_one_line(line, len);
  return line;
}

// Takes an element as the record of a line: all of its text is one
// document, which may begin with a byte order mark, as a document may; NA
// (nullptr) is a record without keys.
void tov_take_element(tov_ndjson* st, SEXP owner, const char* bytes,
                      size_t len) {
  uint64_t no = ++st->lines;
  st->chunk_bytes += len + 1;
  if (st->n == st->cap) tov_chunk_reserve(st, owner, 1);
  yyjson_val* root = nullptr;
  // An element that does not read, skipped, is a record without keys, as
  // NA is: its row stays, all NA.
  if (bytes) {
    yyjson_read_err err;
    yyjson_doc* doc = tov_read_json(bytes, len, st->flags, &st->alc, &err);
    tov_err_what = st->unit;
    tov_err_line = tov_line_context(no);
    if (!doc) tov_check_read_memory(&err, len);
    if (!doc && !st->opts.skip) {
      tov_err_field("byte", (double)err.pos);
      tov_stop(TOV_PARSE_ERROR, "invalid JSON at byte %lu: %s",
               (unsigned long)err.pos, err.msg);
    }
    if (!doc) tov_note_skipped(st, err.pos, err.msg);
    root = doc ? yyjson_doc_get_root(doc) : nullptr;
    if (root && st->nptr == 0 && !yyjson_is_obj(root)) {
      if (!st->opts.skip)
        tov_stop(TOV_PARSE_ERROR,
                 "not a JSON object; with `data_frame = TRUE` every element must "
                 "hold one, or be NA");
      tov_note_skipped(st, 0, "not a JSON object");
      root = nullptr;
    }
    tov_err_line = 0;
    if (doc) {
      tov_arena_trim(&st->arena, doc, tov_doc_used(doc));
      // After the trim, which only the newest allocation can take.
      tov_relax_tidy(doc, st->opts.allow, false, &st->tidy_alc);
      st->chunk_values += yyjson_doc_get_val_count(doc);
    }
  }
  st->roots[st->n] = root;
  st->record_lines[st->n++] = no;
  if (no % 1024 == 0) R_CheckUserInterrupt();
}

// The non-blank lines of bytes[0, n), counted up to `most` (-1: all).
R_xlen_t tov_count_records(const char* bytes, size_t n, int64_t most) {
  R_xlen_t count = 0;
  for (size_t pos = 0; pos < n && count != most;) {
    const char* start = bytes + pos;
    const char* lf = static_cast<const char*>(memchr(start, '\n', n - pos));
    size_t len = lf ? (size_t)(lf - start) : n - pos;
    pos += lf ? len + 1 : len;
    if (!tov_blank(start, len)) count++;
  }
  return count;
}

// A whole input in memory, as one chunk.
// An input read whole as one chunk takes its text in one piece, sized by
// the input, rather than growing it block by block: every doubling copies
// the text and touches fresh pages. Only a hint: nothing is lost when the
// memory cannot be had, or when the file has grown since.
static void tov_ndjson_expect(tov_ndjson* st, size_t bytes) {
  if (st->chunk_lines != 0 || !st->fast_ok || st->opts.n_max >= 0) return;
  st->expect_bytes = st->fast.text_len + bytes;
  tov_fast_reserve(&st->fast, bytes);
}

SEXP tov_parse_ndjson(const char* bytes, size_t n, const tov_opts* opts) {
  SEXP owner = Rf_protect(tov_ndjson_open(opts, 0));
  tov_ndjson* st = tov_state(owner);
  size_t pos = tov_pass_through(st, bytes, n);
  tov_ndjson_expect(st, n - pos);
  // A list is made at its final length; records only need a table of
  // pointers, which grows at less cost than a pass to count them.
  if (!opts->data_frame)
    tov_chunk_reserve(st, owner, (size_t)tov_count_records(bytes + pos, n - pos, opts->n_max));
  // Lists are converted line by line, with caches for about one value in
  // 16 bytes of typical records; records are converted by the chunk.
  tov_rctx ctx;
  Rf_protect(tov_rctx_begin(&ctx, opts, opts->data_frame ? 0 : (n - pos) / 16));
  // A value before the end: `n_max` records are in.
  SEXP out = tov_ndjson_feed(owner, &ctx, bytes, n, &pos);
  out = Rf_protect(out ? out : tov_ndjson_finish(owner, &ctx));
  tov_ndjson_ctx_take(tov_state(owner), &ctx);
  st->route.bytes = (double)n;
  tov_route_say(&st->route, opts);
  tov_extptr_release(owner);
  tov_rctx_end(&ctx);
  Rf_unprotect(3);
  return out;
}

// Takes elements from i (not the first) as one block of NDJSON lines, which
// tov_fast_block scans on threads: those that read as lines, up to the
// first that does not, or that cannot be read (its error is raised when
// it is taken on its own, in its turn), or that the fast way cannot take.
// Returns the elements taken, maybe none.
R_xlen_t tov_elements_block(tov_ndjson* st, SEXP owner, tov_rctx* c, SEXP x, R_xlen_t i,
                            R_xlen_t n, tov_element_fn element) {
  const void* mark = vmaxget();
  R_xlen_t most = n - i < TOV_BLOCK_ELEMENTS ? n - i : TOV_BLOCK_ELEMENTS;
  const char** lines = reinterpret_cast<const char**>(R_alloc((size_t)most, sizeof(char*)));
  size_t* lens = reinterpret_cast<size_t*>(R_alloc((size_t)most, sizeof(size_t)));
  R_xlen_t m = 0;
  size_t bytes = 0;
  for (; m < most && bytes < TOV_BLOCK_BYTES; m++) {
    size_t len = 0;
    bool bad = false;
    const char* text = element(x, i + m, &len, &bad);
    if (bad) break;
    if (!text) {
      text = "{}";  // NA: a record without keys
      len = 2;
    }
    if (!tov_line_like(text, len)) break;
    lines[m] = text;
    lens[m] = len;
    bytes += len + 1;
  }
  uint64_t before = st->lines;
  if (m > 1) {
    char* block = R_alloc(bytes, 1);
    char* to = block;
    for (R_xlen_t j = 0; j < m; j++) {
      memcpy(to, lines[j], lens[j]);
      to[lens[j]] = '\n';
      to += lens[j] + 1;
    }
    double threaded = st->threaded;
    tov_fast_block(st, owner, c, block, bytes);
    tov_threads_used[TOV_USED_BLOCKS] += st->threaded - threaded;
  }
  vmaxset(mark);
  return (R_xlen_t)(st->lines - before);
}

}  // namespace

SEXP tov_elements_df(SEXP x, R_xlen_t n, const tov_opts* opts,
                     tov_element_fn element) {
  tov_opts df_opts = *opts;
  df_opts.data_frame = true;
  SEXP owner = Rf_protect(tov_ndjson_open(&df_opts, 0));
  tov_ndjson* st = tov_state(owner);
  st->elements = true;
  st->unit = "element";
  st->route.source = "elements as rows";
  st->route.inputs = (double)n;
  st->route.bytes = -1;
  st->flags = tov_read_flags(&df_opts, TOV_READ_DOC);
  tov_chunk_reserve(st, owner, (size_t)n);
  tov_rctx ctx;
  Rf_protect(tov_rctx_begin(&ctx, &df_opts, 0));
  for (R_xlen_t i = 0; i < n; i++) {
    // With threads, the elements after the first that read as lines are
    // scanned in blocks; the element that ends a block is taken below.
    if (st->fast_on && i > 0 && st->opts.threads > 1 && !st->threads_off) {
      i += tov_elements_block(st, owner, &ctx, x, i, n, element);
      if (i == n) break;
    }
    const void* mark = vmaxget();
    size_t len = 0;
    const char* bytes = element(x, i, &len, nullptr);
    if (st->fast_on) {
      // Taken as a line of NDJSON text, NA as {}: a record without keys.
      const char* line = bytes ? tov_element_line(bytes, len) : "{}";
      size_t line_len = bytes ? len : 2;
      if (tov_line_like(line, line_len) && tov_fast_take(st, line, line_len)) {
        vmaxset(mark);
        continue;
      }
      tov_fast_miss(st, owner, &ctx, "an element the scanner cannot take");
    }
    tov_take_element(st, owner, bytes, len);
    vmaxset(mark);
  }
  SEXP out = Rf_protect(tov_chunk_value(st, owner));
  tov_ndjson_ctx_take(st, &ctx);
  tov_route_say(&st->route, opts);
  tov_extptr_release(owner);
  tov_rctx_end(&ctx);
  Rf_unprotect(3);
  return out;
}

// ---- .Call routines ---------------------------------------------------------

static SEXP parse_ndjson_str(SEXP x, SEXP simplify, SEXP budget) {
  tov_check_x(x, STRSXP);
  size_t len = 0;
  const char* text = tov_text_arg(x, "NDJSON text", &len);
  tov_opts opts;
  opts.budget = tov_budget_arg(budget);
  opts.simplify = Rf_asInteger(simplify);
  return tov_parse_ndjson(text, len, &opts);
}

static SEXP parse_ndjson_raw(SEXP x, SEXP simplify, SEXP budget) {
  tov_check_x(x, RAWSXP);
  tov_opts opts;
  opts.budget = tov_budget_arg(budget);
  opts.simplify = Rf_asInteger(simplify);
  return tov_parse_ndjson(reinterpret_cast<const char*>(RAW(x)),
                          (size_t)XLENGTH(x), &opts);
}

static SEXP read_ndjson(SEXP x, SEXP options) {
  tov_opts opts;
  tov_opts_read(&opts, options);
  size_t len = 0;
  const char* bytes = tov_input_bytes(x, "NDJSON text", &len, &opts);
  return tov_parse_ndjson(bytes, len, &opts);
}

// The reader outlives the call: it is handed back to R for the next blocks.
static SEXP ndjson_open(SEXP options, SEXP chunk_lines) {
  tov_opts opts;
  tov_opts_read(&opts, options);
  double lines = Rf_asReal(chunk_lines);
  if (ISNAN(lines) || lines < 1)
    tov_stop(TOV_ARG_ERROR, "`chunk_lines` must be a whole number of at least 1");
  SEXP reader = tov_ndjson_open(&opts, lines >= 1.8e19 ? 0 : (uint64_t)lines);
  tov_owner_keep(reader);
  return reader;
}

// Feeds bytes of `block` from the 0-based position `from` (NULL: the input
// has ended). Returns list(value, next, lines, fast, done, records, threaded,
// parts): the value of a chunk done (or NULL); where to feed from again, or
// -1 when the block is used up; the lines done so far; the chunks read the
// fast way so far (for the tests); whether `n_max` records are in, so that
// no more blocks need be read; the records so far; the blocks scanned on
// threads so far, and the chunks made from the threads' parts so far
// (both for the tests).
static SEXP ndjson_feed(SEXP reader, SEXP block, SEXP from) {
  tov_ndjson* st = tov_state(reader);
  const char* names[] = {"value", "next", "lines", "fast", "done", "records", "threaded",
                         "parts", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, names));
  tov_rctx ctx;
  const char* bytes = nullptr;
  size_t len = 0;
  if (TYPEOF(block) == RAWSXP) {
    bytes = reinterpret_cast<const char*>(RAW(block));
    len = (size_t)XLENGTH(block);
  } else if (block != R_NilValue) {
    size_t left = 0;
    if (!tov_block_bytes(block, &bytes, &len, &left))
      tov_stop(TOV_ARG_ERROR, "NDJSON blocks must be raw vectors or block files");
    tov_ndjson_expect(st, len + left);
  }
  Rf_protect(tov_rctx_begin(&ctx, &st->opts, st->opts.data_frame ? 0 : len / 16));
  double next = -1;
  if (block == R_NilValue) {
    SET_VECTOR_ELT(out, 0, tov_ndjson_finish(reader, &ctx));
  } else {
    double at = Rf_asReal(from);
    size_t pos = ISNAN(at) || at < 0 ? 0 : (size_t)at;
    if (pos > len) pos = len;
    if (pos == 0) st->route.bytes += (double)len;  // a block is fed from 0 first
    SEXP value = tov_ndjson_feed(reader, &ctx, bytes, len, &pos);
    if (value) {
      SET_VECTOR_ELT(out, 0, value);
      if (pos < len) next = (double)pos;
    }
  }
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(next));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal((double)st->lines));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(st->fast_chunks));
  SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(st->done));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal((double)tov_records_in(st)));
  SET_VECTOR_ELT(out, 6, Rf_ScalarReal(st->threaded));
  SET_VECTOR_ELT(out, 7, Rf_ScalarReal(st->parts_frames));
  tov_ndjson_ctx_take(st, &ctx);
  // The input has ended, or n_max records are in: the read says its way.
  if (block == R_NilValue || st->done) {
    tov_route_say(&st->route, &st->opts);
    st->route.source = nullptr;  // once
  }
  tov_rctx_end(&ctx);
  Rf_unprotect(2);
  return out;
}

static SEXP ndjson_failed_line(SEXP reader) {
  tov_ndjson* st = tov_state(reader);
  if (!st->failed) return R_NilValue;
  SEXP out = Rf_allocVector(RAWSXP, (R_xlen_t)st->partial_len);
  if (st->partial_len) memcpy(RAW(out), st->partial, st->partial_len);
  return out;
}

static SEXP ndjson_close(SEXP reader) {
  if (TYPEOF(reader) == EXTPTRSXP) tov_extptr_release(reader);
  return R_NilValue;
}

SEXP tovrel_parse_ndjson_str(SEXP x, SEXP simplify, SEXP budget) {
  return tov_guarded<parse_ndjson_str>(x, simplify, budget);
}

SEXP tovrel_parse_ndjson_raw(SEXP x, SEXP simplify, SEXP budget) {
  return tov_guarded<parse_ndjson_raw>(x, simplify, budget);
}

SEXP tovrel_read_ndjson(SEXP x, SEXP options) {
  return tov_guarded<read_ndjson>(x, options);
}

SEXP tovrel_ndjson_open(SEXP options, SEXP chunk_lines) {
  return tov_guarded<ndjson_open>(options, chunk_lines);
}

SEXP tovrel_ndjson_feed(SEXP reader, SEXP block, SEXP from) {
  return tov_guarded<ndjson_feed>(reader, block, from);
}

SEXP tovrel_ndjson_failed_line(SEXP reader) {
  return tov_guarded<ndjson_failed_line>(reader);
}

SEXP tovrel_ndjson_close(SEXP reader) { return tov_guarded<ndjson_close>(reader); }

SEXP tovrel_ndjson_copied(void) { return Rf_ScalarReal(tov_copied); }
