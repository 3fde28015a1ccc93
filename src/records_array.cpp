// Arrays of flat records, [{...},{...},...], read by the record scanner of
// NDJSON (ndjson_fast.h) straight into column buffers, without a yyjson
// document. The scanner takes the records of the array one after another,
// each ended by `,` or `]`; the document is kept as one line whose line
// feeds are carriage returns, the same whitespace between values and the
// same refusal within strings. Anything it does not reproduce exactly
// (an array that is not all flat records, invalid JSON, a column that the
// general path would make a list, too many cells) leaves nothing behind:
// the document is then read the general way, which gives the result or the
// error. A large array is scanned on native threads when the options allow
// more than one (records_threads.h).
#include "records_threads.h"

#include <cstdlib>
#include <cstring>

namespace {

// Scans the records of the document kept in f, from text[at] (after the
// opening bracket); false when it is not an array of flat records and
// whitespace up to its end (text[stop]). With more than one thread, parts
// of the array are scanned on them first, and the rest here; the crew then
// holds the records by part (it is live).
bool tov_scan_records(tov_records_state* s, size_t at, size_t stop, int threads) {
  tov_fast* f = &s->fast;
  tov_fast* tail = f;
  size_t kept = 1;
  int state = 0;
  tov_records_split split = threads > 1
                                ? tov_records_threads(&s->crew, f, &at, stop, threads, &tail, &kept)
                                : TOV_SPLIT_NONE;
  if (split == TOV_SPLIT_FAIL) return false;
  if (split != TOV_SPLIT_END) {
    uint64_t records = 0;
    size_t from = at;
    while ((state = tov_fast_element(tail, &at, stop)) == 0) {
      if (++records == TOV_RECORDS_SAMPLE)
        tov_rows_expect_for(tail, records, at - from, stop - from);
      if (records % 4096 == 0) R_CheckUserInterrupt();
    }
  }
  if (state < 0) return false;
  if (kept > 1 && !tov_parts_whole(&s->crew, f, kept)) return false;
  return tov_skip_json_ws(f->text + at, f->text + stop) == f->text + stop;
}

// The records of the scan, in f and in the parts the crew holds.
size_t tov_records_rows(const tov_records_state* s) {
  if (!s->crew.live) return s->fast.rows;
  size_t rows = 0;
  for (size_t i = 0; i < s->crew.nsegs; i++) rows += s->crew.segs[i].rows;
  return rows;
}

// The frame of the scan in columns of the types col_types fixes. A value
// that does not fit, or a column made by the general rules that fails,
// gives nullptr with the context as it was: the general way then tells
// where (the warning's record, the error's place).
struct tov_typed_job {
  tov_fast* f;
  tov_rctx* c;
  SEXP pool;
};

SEXP tov_records_typed_df(tov_fast* f, tov_rctx* c, SEXP pool) {
  tov_typed_job job{f, c, pool};
  tov_rctx before = *c;
  SEXP df = R_tryCatchError(
      [](void* data) {
        return tov_guard([](void* d) {
          tov_typed_job* j = static_cast<tov_typed_job*>(d);
          SEXP out = tov_fast_typed_df(j->f, j->c, j->pool, &j->c->plan);
          return out ? out : R_NilValue;
        }, data);
      },
      &job, [](SEXP, void*) { return R_NilValue; }, nullptr);
  if (df != R_NilValue) return df;
  c->cells_left = before.cells_left;
  c->rounded = before.rounded;
  c->lost = before.lost;
  return nullptr;
}

// The frame of the scan from its parts, when the columns come out as they
// do for NDJSON's parts; else the parts go into f, and the frame comes from
// f. Nullptr when the array goes the general way.
SEXP tov_records_df(tov_records_state* s, tov_rctx* c, const tov_opts* opts, SEXP pool) {
  tov_fast* f = &s->fast;
  if (s->crew.live) {
    SEXP df = tov_parts_df(&s->crew, f, c, pool, R_NilValue, R_NilValue);
    if (df) return df;
    if (!tov_parts_merge(&s->crew, f)) return nullptr;
  }
  if (!c->has_plan)
    return tov_fast_plan(f, opts, c->cells_left) ? tov_fast_df(f, c, pool) : nullptr;
  if (!tov_fast_plan_typed(f, opts, c->cells_left, &c->plan)) return nullptr;
  return tov_records_typed_df(f, c, pool);
}

}  // namespace

void tov_fast_owned_free(void* state) {
  tov_records_state* s = static_cast<tov_records_state*>(state);
  tov_crew_free(&s->crew);  // first: its threads stop
  tov_fast_free(&s->fast);
  free(s);
}

bool tov_records_may(const char* bytes, size_t len, const tov_opts* opts) {
  if (tov_records_open(bytes, len) == nullptr) return false;
  tov_route* r = &tov_route_doc;
  if (r->source == TOV_SOURCE_DOC) r->source = TOV_SOURCE_ARRAY;
  const char* off = tov_route_scanner_off(opts, false, false, len);
  if (off) tov_route_fallback(r, nullptr, off);
  return off == nullptr;
}

SEXP tov_records_array(tov_rctx* c, SEXP* caches, const char* bytes, size_t len,
                       const tov_opts* opts, size_t docs) {
  const char* open = tov_records_open(bytes, len);
  if (!open) return nullptr;
  SEXP owner = Rf_protect(tov_owner_fast());
  tov_records_state* s = static_cast<tov_records_state*>(calloc(1, sizeof(tov_records_state)));
  if (!s) {
    Rf_unprotect(1);
    return nullptr;  // the general path tells of the memory it lacks
  }
  tov_owner_hold(owner, s);
  tov_fast* f = &s->fast;
  tov_fast_seed(f, tov_draw_seed());
  // A prototype names every column: the scanner converts no other key.
  if (opts->col_types != nullptr) {
    tov_plan plan;
    tov_plan_read(opts->col_types, &plan);
    if (!tov_fast_want(f, &plan)) {
      tov_extptr_release(owner);
      Rf_unprotect(1);
      return nullptr;
    }
  }
  bool scanned = tov_records_keep(&s->crew, f, bytes, len, opts->threads);
  if (scanned)
    scanned = tov_scan_records(s, (size_t)(open - bytes), f->text_len - 1, opts->threads);
  SEXP df = nullptr;
  tov_route* r = &tov_route_doc;
  const char* way = opts->col_types != nullptr ? TOV_WAY_TYPED : TOV_WAY_FAST;
  if (scanned) {
    size_t values = tov_records_rows(s) * (1 + 2 * f->ncol);
    Rf_protect(tov_doc_ctx(c, caches, opts, len, values * docs));
    SEXP pool = Rf_protect(Rf_allocVector(STRSXP, (R_xlen_t)TOV_MEMO_SLOTS));
    if (s->crew.live) tov_route_parts(r, (double)s->crew.nsegs, opts->threads);
    df = tov_records_df(s, c, opts, pool);
    if (df && opts->row_names) df = tov_row_names_df(df);
    Rf_unprotect(2);
    if (df) tov_route_way(r, way);
    else tov_route_fallback(r, way, c->has_plan ? "a value that does not fit its column type, "
                                                  "or a column the scanner cannot make"
                                                : "a column the scanner cannot make");
  } else {
    tov_route_fallback(r, way, "not an array of flat records, or not JSON");
  }
  tov_extptr_release(owner);
  Rf_unprotect(1);
  return df;
}
