// Blocks of NDJSON lines scanned on native threads (ndjson_threads.h).
#include "ndjson_threads.h"
#include "reader.h"

#include <cstdlib>
#include <cstring>

namespace {

// Lines between two looks at whether the batch was cancelled.
constexpr uint64_t TOV_CANCEL_LINES = 8192;

struct tov_scan_job {
  tov_pool* pool;
  const char* src;       // the lines' bytes to copy to the text first, or none
  size_t base;           // where src[0] goes in the text
  tov_fast** states;     // the state of each part
  const size_t* starts;  // each part's first byte; starts[k] is stop + 1
  tov_fast_span* spans;
  size_t nparts;
};

// Copies the bytes of part i to the text; the last part seals it after its
// line feed. All parts are copied before any is scanned: a scan reads a
// few bytes past its part's last.
void tov_copy_part(void* data, size_t i) {
  tov_scan_job* job = static_cast<tov_scan_job*>(data);
  size_t at = job->starts[i], end = job->starts[i + 1];
  tov_fast* f = job->states[0];
  memcpy(f->text + at, job->src + (at - job->base), end - at);
  if (i + 1 == job->nparts) tov_fast_seal(f, end);
}

// Scans part i into its state, looking between steps whether to stop.
void tov_scan_part(void* data, size_t i) {
  tov_scan_job* job = static_cast<tov_scan_job*>(data);
  tov_fast* f = job->states[i];
  size_t at = job->starts[i], stop = job->starts[i + 1] - 1;
  tov_fast_span total = {at, 0, 0, 0, false, f->ncol};
  bool sized = false;
  while (at <= stop && !tov_pool_cancelled(job->pool)) {
    tov_fast_span span = tov_fast_scan(f, at, stop, TOV_CANCEL_LINES);
    if (!sized && !span.stuck) {
      sized = true;
      tov_rows_expect_for(f, span.records, span.next - at, stop + 1 - at);
    }
    total.lines += span.lines;
    total.records += span.records;
    total.values += span.values;
    total.ncol = span.ncol;
    at = span.next;
    if (span.stuck) {
      total.stuck = true;
      break;
    }
  }
  total.next = at;
  job->spans[i] = total;
}

// The byte after the line feed that ends the `lines`-th line from bytes[at]
// (len when the lines in bytes[0, len), which ends with a line feed, are
// fewer).
size_t tov_after_lines(const char* bytes, size_t at, size_t len, uint64_t lines) {
  while (lines-- > 0 && at < len) {
    const char* lf = static_cast<const char*>(memchr(bytes + at, '\n', len - at));
    at = (size_t)(lf - bytes) + 1;
  }
  return at;
}

// The first byte of each of `k` parts of about equal bytes of the `bytes`
// bytes of lines that start at text[at] (`lines`, which are there or will
// be), each part ending at a line feed; starts[k] is at + bytes.
size_t* tov_part_starts(const char* lines, size_t at, size_t bytes, size_t k) {
  size_t* starts = reinterpret_cast<size_t*>(R_alloc(k + 1, sizeof(size_t)));
  starts[0] = at;
  starts[k] = at + bytes;
  for (size_t i = 1; i < k; i++) {
    size_t from = bytes / k * i;
    if (at + from < starts[i - 1]) from = starts[i - 1] - at;
    starts[i] = at + tov_after_lines(lines, from, bytes, 1);
  }
  return starts;
}

}  // namespace

bool tov_crew_pool(tov_fast_crew* crew, int threads) {
  if (!crew->pool || tov_pool_size(crew->pool) < tov_threads_cap(threads)) {
    tov_pool_free(crew->pool);
    crew->pool = tov_pool_new(threads);
  }
  return crew->pool != nullptr;
}

namespace {

// The pool and `k` part states at least, new ones empty and seeded.
bool tov_crew_parts(tov_fast_crew* crew, int k, int threads) {
  if (!tov_crew_pool(crew, threads)) return false;
  if (crew->nparts >= k) return true;
  void* grown = realloc(crew->parts, (size_t)k * sizeof(tov_fast));
  if (!grown) return false;
  crew->parts = static_cast<tov_fast*>(grown);
  memset(crew->parts + crew->nparts, 0, (size_t)(k - crew->nparts) * sizeof(tov_fast));
  for (int i = crew->nparts; i < k; i++) tov_fast_seed(&crew->parts[i], tov_draw_seed());
  crew->nparts = k;
  return true;
}

}  // namespace

bool tov_crew_ready(tov_fast_crew* crew, const tov_fast* f, int k, int threads) {
  if (!tov_crew_parts(crew, k, threads)) return false;
  for (int i = 0; i < k; i++) {
    tov_fast* part = &crew->parts[i];
    tov_fast_reset(part);
    // Keys left out are left out in every part, or their values would count.
    if (!tov_fast_want_as(part, f)) return false;
    part->text = f->text;
    part->text_len = f->text_len;
    part->text_cap = f->text_cap;
  }
  return true;
}

void tov_crew_free(tov_fast_crew* crew) {
  tov_pool_free(crew->pool);
  for (int i = 0; i < crew->nparts; i++) {
    crew->parts[i].text = nullptr;  // the reader's
    tov_fast_free(&crew->parts[i]);
  }
  free(crew->parts);
  free(crew->segs);
  memset(crew, 0, sizeof *crew);
}

// ---- parts kept for the chunk -----------------------------------------------------

namespace {

// A state reads the reader's text as it is now (its buffer may have moved).
inline void tov_borrow_text(tov_fast* part, const tov_fast* f) {
  part->text = f->text;
  part->text_len = f->text_len;
  part->text_cap = f->text_cap;
}

// Every part reads the text as it is now. A part that a block did not
// need (a short block gets fewer parts) still holds rows of earlier
// blocks, whose strings lie in the text: its pointer must follow the
// buffer wherever growing it moved it.
void tov_borrow_all(tov_fast_crew* crew, const tov_fast* f) {
  for (int i = 0; i < crew->nparts; i++) tov_borrow_text(&crew->parts[i], f);
}

// The state of segment state number `state`.
inline tov_fast* tov_seg_state(tov_fast_crew* crew, tov_fast* f, int state) {
  return state == 0 ? f : &crew->parts[state - 1];
}

bool tov_segs_room(tov_fast_crew* crew, size_t more) {
  if (crew->nsegs + more <= crew->segs_cap) return true;
  size_t cap = crew->segs_cap < 64 ? 64 : crew->segs_cap;
  while (cap < crew->nsegs + more) cap *= 2;
  void* grown = realloc(crew->segs, cap * sizeof(tov_fast_seg));
  if (!grown) return false;
  crew->segs = static_cast<tov_fast_seg*>(grown);
  crew->segs_cap = cap;
  return true;
}

// Adds `rows` rows of state `state` from its row `first` (room made): the
// last segment grows when they follow its rows.
void tov_segs_add(tov_fast_crew* crew, int state, size_t first, size_t rows, size_t ncol,
                  int64_t rounded) {
  if (crew->nsegs > 0) {
    tov_fast_seg* last = &crew->segs[crew->nsegs - 1];
    if (last->state == state && last->first + last->rows == first) {
      last->rows += rows;
      last->ncol = ncol;
      last->rounded += rounded;
      return;
    }
  }
  crew->segs[crew->nsegs++] = tov_fast_seg{state, first, rows, ncol, rounded};
}

// The pool, `k` part states, and the crew live: a crew going live starts
// its parts afresh (keys left out as in f), after the rows of f.
bool tov_parts_ready(tov_fast_crew* crew, tov_fast* f, int k, int threads) {
  int had = crew->nparts;
  if (!tov_crew_parts(crew, k, threads)) return false;
  if (!tov_segs_room(crew, (size_t)k + 1)) return false;
  if (!crew->live) {
    for (int i = 0; i < crew->nparts; i++) {
      tov_fast_reset(&crew->parts[i]);
      if (!tov_fast_want_as(&crew->parts[i], f)) return false;
    }
    crew->nsegs = 0;
    if (f->rows > 0) tov_segs_add(crew, 0, 0, f->rows, f->ncol, f->rounded);
    crew->live = true;
  } else {
    for (int i = had; i < k; i++)
      if (!tov_fast_want_as(&crew->parts[i], f)) return false;
  }
  return true;
}

}  // namespace

bool tov_parts_scan(tov_fast_crew* crew, tov_fast* f, const char* src, size_t at, size_t stop,
                    uint64_t max_lines, int threads, tov_fast_span* span) {
  const char* lines = src ? src : f->text + at;
  size_t bytes = stop + 1 - at;
  if (max_lines != UINT64_MAX) {
    bytes = tov_after_lines(lines, 0, bytes, max_lines);
    stop = at + bytes - 1;
  }
  size_t k = bytes / TOV_PART_MIN_BYTES;
  if (k > (size_t)threads) k = (size_t)threads;
  // Once live, the chunk's rows stay in the parts whatever the block.
  if (k < 1) k = 1;
  if ((!crew->live && k < 2) || !tov_parts_ready(crew, f, (int)k, threads)) return false;
  size_t* starts = tov_part_starts(lines, at, bytes, k);
  tov_fast** states = reinterpret_cast<tov_fast**>(R_alloc(k, sizeof(tov_fast*)));
  tov_fast_span* spans = reinterpret_cast<tov_fast_span*>(R_alloc(k, sizeof(tov_fast_span)));
  size_t* rows = reinterpret_cast<size_t*>(R_alloc(k, sizeof(size_t)));
  int64_t* rounded = reinterpret_cast<int64_t*>(R_alloc(k, sizeof(int64_t)));
  tov_borrow_all(crew, f);
  for (size_t i = 0; i < k; i++) {
    states[i] = &crew->parts[i];
    rows[i] = states[i]->rows;
    rounded[i] = states[i]->rounded;
  }
  tov_scan_job job{crew->pool, src, at, states, starts, spans, k};
  if (src) tov_pool_run(crew->pool, k, tov_copy_part, &job);
  tov_pool_run(crew->pool, k, tov_scan_part, &job);
  // The parts in order, up to the first that is stuck.
  *span = tov_fast_span{at, 0, 0, 0, false, 0};
  for (size_t i = 0; i < k && !span->stuck; i++) {
    if (starts[i] == starts[i + 1]) continue;  // an empty part
    const tov_fast_span& part = spans[i];
    if (part.records > 0)
      tov_segs_add(crew, (int)i + 1, rows[i], part.records, part.ncol,
                   states[i]->rounded - rounded[i]);
    span->lines += part.lines;
    span->records += part.records;
    span->values += part.values;
    span->next = part.next;
    span->stuck = part.stuck;
  }
  return true;
}

tov_fast* tov_parts_tail(tov_fast_crew* crew, tov_fast* f, int64_t* rounded) {
  if (!tov_segs_room(crew, 1)) return nullptr;
  tov_fast* tail = crew->nsegs ? tov_seg_state(crew, f, crew->segs[crew->nsegs - 1].state) : f;
  tov_borrow_all(crew, f);
  *rounded = tail->rounded;
  return tail;
}

void tov_parts_took(tov_fast_crew* crew, tov_fast* f, int64_t rounded) {
  int state = crew->nsegs ? crew->segs[crew->nsegs - 1].state : 0;
  tov_fast* tail = tov_seg_state(crew, f, state);
  tov_segs_add(crew, state, tail->rows - 1, 1, tail->ncol, tail->rounded - rounded);
}

bool tov_parts_whole(tov_fast_crew* crew, tov_fast* f, size_t k) {
  if (!tov_segs_room(crew, k)) return false;
  crew->nsegs = 0;
  for (size_t s = 0; s < k; s++) {
    tov_fast* st = tov_seg_state(crew, f, (int)s);
    if (st->rows > 0) tov_segs_add(crew, (int)s, 0, st->rows, st->ncol, st->rounded);
  }
  crew->live = true;
  return true;
}

bool tov_parts_merge(tov_fast_crew* crew, tov_fast* f) {
  if (!crew->live) return true;
  tov_borrow_all(crew, f);
  size_t nsegs = crew->nsegs;
  tov_parts_end(crew);
  // The string numbers of each part, once, then the rows in order (the
  // reader's own, first, are there).
  size_t nstates = (size_t)crew->nparts + 1;
  uint64_t* str_base = reinterpret_cast<uint64_t*>(R_alloc(nstates, sizeof(uint64_t)));
  bool* copied = reinterpret_cast<bool*>(R_alloc(nstates, sizeof(bool)));
  memset(copied, 0, nstates * sizeof(bool));
  for (size_t i = 0; i < nsegs; i++) {
    const tov_fast_seg& seg = crew->segs[i];
    if (seg.state == 0) continue;
    const tov_fast* part = &crew->parts[seg.state - 1];
    if (!copied[seg.state]) {
      if (!tov_fast_append_strings(f, part, &str_base[seg.state])) return false;
      copied[seg.state] = true;
    }
    if (!tov_fast_append_rows(f, part, seg.first, seg.rows, seg.ncol, str_base[seg.state],
                              seg.rounded))
      return false;
  }
  return true;
}

// ---- the data frame of the parts ---------------------------------------------------

namespace {

// The number columns of a frame, filled by segment on the threads.
struct tov_fill_job {
  const tov_fast_seg* segs;
  const size_t* seg_at;          // each segment's first row in the frame
  tov_fast* const* states;       // by state number
  size_t nnum;                   // number columns
  const tov_fast_type* types;    // of each
  void* const* outs;             // the data of each
  int32_t* const* cols;          // by state number: the column of each, or -1
  int na_int;
  double na_real;
};

void tov_fill_seg(void* data, size_t i) {
  const tov_fill_job* job = static_cast<const tov_fill_job*>(data);
  const tov_fast_seg& seg = job->segs[i];
  const tov_fast* f = job->states[seg.state];
  size_t n = seg.rows, at = job->seg_at[i];
  for (size_t u = 0; u < job->nnum; u++) {
    int32_t c = job->cols[seg.state][u];
    tov_fast_type type = job->types[u];
    size_t size = type == TOV_FT_REAL ? sizeof(double) : sizeof(int);
    void* out = static_cast<char*>(job->outs[u]) + at * size;
    if (c >= 0) {
      tov_fast_fill(type, f->cols[c].kinds + seg.first, f->cols[c].vals + seg.first, n, out,
                    job->na_int, job->na_real);
    } else if (type == TOV_FT_REAL) {
      for (size_t r = 0; r < n; r++) static_cast<double*>(out)[r] = job->na_real;
    } else {
      for (size_t r = 0; r < n; r++) static_cast<int*>(out)[r] = job->na_int;
    }
  }
}

// The string columns of a frame, made on the main thread.
struct tov_strs_job {
  const tov_fast_seg* segs;
  const size_t* seg_at;
  tov_fast* const* states;
  size_t nsegs, nstates, nu, rows;
  const tov_fast_type* types;
  int32_t* const* cols;  // by state number: the column of each, or -1
  SEXP df, pool;
};

// Each string is made once per state (and found in the memo of the
// strings made before). Polls for interrupts every TOV_POLL_BLOCK rows: an
// interrupt cancels the threads' fill and waits for it (tov_pool_run_beside).
void tov_fill_strings(void* data) {
  const tov_strs_job* job = static_cast<const tov_strs_job*>(data);
  tov_fast* f = job->states[0];
  SEXP** chars = reinterpret_cast<SEXP**>(R_alloc(job->nstates, sizeof(SEXP*)));
  memset(chars, 0, job->nstates * sizeof(SEXP*));
  for (size_t u = 0; u < job->nu; u++) {
    if (job->types[u] != TOV_FT_STR) continue;
    SEXP out = Rf_allocVector(STRSXP, (R_xlen_t)job->rows);
    SET_VECTOR_ELT(job->df, (R_xlen_t)u, out);
    for (size_t i = 0; i < job->nsegs; i++) {
      const tov_fast_seg& seg = job->segs[i];
      tov_fast* st = job->states[seg.state];
      R_xlen_t at = (R_xlen_t)job->seg_at[i];
      int32_t col = job->cols[seg.state][u];
      if (col >= 0 && !chars[seg.state]) {
        size_t nstr = st->nstr ? st->nstr : 1;
        chars[seg.state] = reinterpret_cast<SEXP*>(R_alloc(nstr, sizeof(SEXP)));
        memset(chars[seg.state], 0, nstr * sizeof(SEXP));
      }
      const tov_fast_col* fcol = col >= 0 ? &st->cols[col] : nullptr;
      tov_blocks((R_xlen_t)seg.rows, [&](R_xlen_t from, R_xlen_t to) {
        for (R_xlen_t r = from; r < to; r++) {
          size_t row = seg.first + (size_t)r;
          SET_STRING_ELT(out, at + r,
                         fcol && fcol->kinds[row] == TOV_K_STR
                             ? tov_fast_char_in(f, st, chars[seg.state], job->pool, fcol,
                                                fcol->vals[row])
                             : NA_STRING);
        }
      });
      R_CheckUserInterrupt();
    }
  }
}

}  // namespace

SEXP tov_parts_df(tov_fast_crew* crew, tov_fast* f, tov_rctx* c, SEXP pool, SEXP keys,
                  SEXP names) {
  const tov_opts* opts = c->opts;
  bool query = keys != R_NilValue;
  if (!crew->live || c->has_plan || (f->wanted && !query) ||
      (opts->simplify != TOV_SIMPLIFY_STRICT && opts->simplify != TOV_SIMPLIFY_MIXED))
    return nullptr;
  tov_borrow_all(crew, f);
  size_t nstates = (size_t)crew->nparts + 1, nsegs = crew->nsegs;
  const tov_fast_seg* segs = crew->segs;
  tov_fast** states = reinterpret_cast<tov_fast**>(R_alloc(nstates, sizeof(tov_fast*)));
  states[0] = f;
  for (size_t s = 1; s < nstates; s++) states[s] = &crew->parts[s - 1];
  size_t* seg_at = reinterpret_cast<size_t*>(R_alloc(nsegs + 1, sizeof(size_t)));
  size_t n = 0;
  for (size_t i = 0; i < nsegs; i++) {
    seg_at[i] = n;
    n += segs[i].rows;
  }
  if (n == 0) return nullptr;
  // The columns in the order one scan meets them: each segment's state's
  // columns new in it, when no state before holds them. A query's are its
  // keys in its order, -1 for a key that no record holds.
  size_t cap = query ? (size_t)XLENGTH(keys) : 0;
  for (size_t s = 0; s < nstates && !query; s++) cap += states[s]->ncol;
  int* key_state = reinterpret_cast<int*>(R_alloc(cap + 1, sizeof(int)));
  size_t* key_col = reinterpret_cast<size_t*>(R_alloc(cap + 1, sizeof(size_t)));
  size_t* done = reinterpret_cast<size_t*>(R_alloc(nstates, sizeof(size_t)));
  memset(done, 0, nstates * sizeof(size_t));
  size_t nu = 0;
  for (size_t i = 0; i < nsegs; i++) {
    int s = segs[i].state;
    const tov_fast* st = states[s];
    for (size_t j = done[s]; j < segs[i].ncol && !query; j++) {
      const tov_fast_col* col = &st->cols[j];
      const char* key = st->keys + col->key_off;
      bool known = false;
      for (size_t t = 0; t < nstates && !known; t++) {
        if (t == (size_t)s || done[t] == 0) continue;
        int64_t at = tov_fast_find(states[t], key, col->key_len);
        known = at >= 0 && (size_t)at < done[t];
      }
      if (known) continue;
      key_state[nu] = s;
      key_col[nu++] = j;
    }
    if (segs[i].ncol > done[s]) done[s] = segs[i].ncol;
  }
  for (; nu < cap && query; nu++) {
    SEXP key = STRING_ELT(keys, (R_xlen_t)nu);
    key_state[nu] = -1;
    for (size_t s = 0; s < nstates && key_state[nu] < 0; s++) {
      int64_t at = done[s] ? tov_fast_find(states[s], R_CHAR(key), (size_t)LENGTH(key)) : -1;
      if (at < 0 || (size_t)at >= done[s]) continue;
      key_state[nu] = (int)s;
      key_col[nu] = (size_t)at;
    }
  }
  // Each state's column of each, and the types.
  int32_t** cols = reinterpret_cast<int32_t**>(R_alloc(nstates, sizeof(int32_t*)));
  tov_fast_type* types = reinterpret_cast<tov_fast_type*>(R_alloc(nu + 1, sizeof(tov_fast_type)));
  uint32_t* seen = reinterpret_cast<uint32_t*>(R_alloc(nu + 1, sizeof(uint32_t)));
  memset(seen, 0, (nu + 1) * sizeof(uint32_t));
  for (size_t s = 0; s < nstates; s++) {
    cols[s] = nullptr;
    if (done[s] == 0) continue;
    cols[s] = reinterpret_cast<int32_t*>(R_alloc(nu + 1, sizeof(int32_t)));
    for (size_t u = 0; u < nu; u++) {
      cols[s][u] = -1;
      if (key_state[u] < 0) continue;
      const tov_fast* kst = states[key_state[u]];
      const tov_fast_col* kcol = &kst->cols[key_col[u]];
      int64_t at = tov_fast_find(states[s], kst->keys + kcol->key_off, kcol->key_len);
      cols[s][u] = at >= 0 && (size_t)at < done[s] ? (int32_t)at : -1;
      if (cols[s][u] < 0) continue;
      const tov_fast_col* col = &states[s]->cols[at];
      if (col->unwanted) return nullptr;
      seen[u] |= col->seen;
    }
  }
  for (size_t u = 0; u < nu; u++) {
    if (key_state[u] < 0) {
      types[u] = TOV_FT_NONE;  // made as the general way makes no values
      continue;
    }
    types[u] = tov_fast_seen_type(seen[u], opts);
    if (types[u] == TOV_FT_NONE) return nullptr;
  }
  // A query's columns are not counted against the cells, as on one thread.
  int64_t allowance = c->cells_left > 0 ? c->cells_left / (int64_t)n : 0;
  if (!query && (int64_t)nu > allowance) return nullptr;

  // The columns, their numbers written by the threads.
  tov_fast_memo_ready(f);
  if (!query) c->cells_left -= (int64_t)n * (int64_t)nu;
  SEXP df = Rf_protect(Rf_allocVector(VECSXP, (R_xlen_t)nu));
  names = Rf_protect(query ? Rf_duplicate(names) : Rf_allocVector(STRSXP, (R_xlen_t)nu));
  yyjson_val** none = nullptr;
  size_t nnum = 0;
  tov_fast_type* num_types = reinterpret_cast<tov_fast_type*>(R_alloc(nu + 1, sizeof(tov_fast_type)));
  void** outs = reinterpret_cast<void**>(R_alloc(nu + 1, sizeof(void*)));
  int32_t** num_cols = reinterpret_cast<int32_t**>(R_alloc(nstates, sizeof(int32_t*)));
  for (size_t s = 0; s < nstates; s++)
    num_cols[s] = cols[s] ? reinterpret_cast<int32_t*>(R_alloc(nu + 1, sizeof(int32_t))) : nullptr;
  for (size_t u = 0; u < nu; u++) {
    if (key_state[u] < 0) {
      if (!none) {
        none = reinterpret_cast<yyjson_val**>(R_alloc(n, sizeof(yyjson_val*)));
        memset(none, 0, n * sizeof(yyjson_val*));
      }
      SET_VECTOR_ELT(df, (R_xlen_t)u, tov_cells_column(c, none, (int64_t)n, 1));
      continue;
    }
    const tov_fast* kst = states[key_state[u]];
    const tov_fast_col* kcol = &kst->cols[key_col[u]];
    if (!query)
      SET_STRING_ELT(names, (R_xlen_t)u,
                     tov_mkkey(&c->strings, kst->keys + kcol->key_off, kcol->key_len));
    if (types[u] == TOV_FT_STR) continue;  // made beside the threads
    SET_VECTOR_ELT(df, (R_xlen_t)u, tov_fast_numbers(types[u], (R_xlen_t)n, &outs[nnum]));
    num_types[nnum] = types[u];
    for (size_t s = 0; s < nstates; s++)
      if (cols[s]) num_cols[s][nnum] = cols[s][u];
    nnum++;
  }
  // The strings here, while the threads write the numbers.
  tov_fill_job job{segs, seg_at, states, nnum, num_types, outs, num_cols, NA_INTEGER, NA_REAL};
  tov_strs_job strs{segs, seg_at, states, nsegs, nstates, nu, n, types, cols, df, pool};
  tov_pool_run_beside(crew->pool, nnum > 0 ? nsegs : 0, tov_fill_seg, &job, tov_fill_strings,
                      &strs);
  int64_t rounded = 0;
  for (size_t i = 0; i < nsegs; i++) rounded += segs[i].rounded;
  tov_df_attributes(df, names, (int64_t)n);
  c->rounded += rounded;
  Rf_unprotect(2);
  return df;
}
