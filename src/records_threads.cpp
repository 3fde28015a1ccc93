// Arrays of flat records scanned on native threads (records_threads.h).
#include "records_threads.h"

#include <cstring>

namespace {

// Records between two looks at whether the batch was cancelled.
constexpr uint64_t TOV_RECORDS_CANCEL = 4096;

struct tov_records_job {
  tov_pool* pool;
  tov_fast** states;     // the state of each part
  const size_t* starts;  // each part's first byte; starts[k] is stop
  size_t stop;
  size_t* ends;          // where each part's scan ended
  int* results;          // the last tov_fast_element() result of each
};

// Scans the records of part i until one ends at or past the next part's
// start (a part may read past its end: the guess of the next start may be
// wrong), the array ends, or the scanner gives up.
void tov_records_part(void* data, size_t i) {
  tov_records_job* job = static_cast<tov_records_job*>(data);
  tov_fast* f = job->states[i];
  size_t at = job->starts[i], limit = job->starts[i + 1];
  int state = 0;
  uint64_t records = 0;
  size_t from = at;
  while (at < limit) {
    state = tov_fast_element(f, &at, job->stop);
    if (state != 0) break;
    if (++records == TOV_RECORDS_SAMPLE) tov_rows_expect_for(f, records, at - from, limit - from);
    if (records % TOV_RECORDS_CANCEL == 0 && tov_pool_cancelled(job->pool)) break;
  }
  job->ends[i] = at;
  job->results[i] = state;
}

struct tov_copy_job {
  char* text;
  const char* bytes;
  size_t len, nparts;
};

// Copies part i of the document, its line feeds made carriage returns.
void tov_copy_records(void* data, size_t i) {
  const tov_copy_job* job = static_cast<const tov_copy_job*>(data);
  size_t from = job->len / job->nparts * i;
  size_t to = i + 1 == job->nparts ? job->len : job->len / job->nparts * (i + 1);
  memcpy(job->text + from, job->bytes + from, to - from);
  tov_fast_one_line(job->text + from, to - from);
}

// The first byte after text[from] that may begin a record: after a `}`,
// whitespace, a `,` and whitespace before a `{`, the byte after the comma
// (where a scan that took the record before it stops). `stop` when there
// is none.
size_t tov_guess_start(const char* text, size_t from, size_t stop) {
  const char* end = text + stop;
  const char* p = text + from;
  while (p < end && (p = static_cast<const char*>(memchr(p, '}', (size_t)(end - p))))) {
    const char* q = p + 1;
    while (q < end && tov_json_ws(*q)) q++;
    if (q < end && *q == ',') {
      const char* comma = q;
      q++;
      while (q < end && tov_json_ws(*q)) q++;
      if (q < end && *q == '{') return (size_t)(comma + 1 - text);
    }
    p++;
  }
  return stop;
}

}  // namespace

double tov_threads_used[3];

bool tov_records_keep(tov_fast_crew* crew, tov_fast* f, const char* bytes, size_t len,
                      int threads) {
  size_t at;
  if (threads < 2 || len < TOV_RECORDS_COPY_BYTES) {
    if (!tov_fast_keep(f, bytes, len, &at)) return false;
    tov_fast_one_line(f->text + at, len);
    return true;
  }
  if (!tov_crew_pool(crew, threads) || !tov_fast_room_bare(f, len, &at)) return false;
  tov_copy_job job{f->text + at, bytes, len, (size_t)threads};
  tov_pool_run(crew->pool, job.nparts, tov_copy_records, &job);
  tov_fast_seal(f, f->text_len);
  return true;
}

tov_records_split tov_records_threads(tov_fast_crew* crew, tov_fast* f, size_t* at,
                                      size_t stop, int threads, tov_fast** tail, size_t* kept) {
  *tail = f;
  *kept = 1;
  size_t from = *at, bytes = stop - from;
  size_t k = bytes / TOV_RECORDS_PART_BYTES;
  if (k > (size_t)threads) k = (size_t)threads;
  if (k < 2) return TOV_SPLIT_NONE;
  size_t* starts = reinterpret_cast<size_t*>(R_alloc(k + 1, sizeof(size_t)));
  starts[0] = from;
  size_t parts = 1;
  for (size_t i = 1; i < k; i++) {
    size_t cut = from + bytes / k * i;
    if (cut < starts[parts - 1]) cut = starts[parts - 1];
    size_t start = tov_guess_start(f->text, cut, stop);
    if (start >= stop) break;
    starts[parts++] = start;
  }
  starts[parts] = stop;
  if (parts < 2 || !tov_crew_ready(crew, f, (int)parts - 1, threads)) return TOV_SPLIT_NONE;
  tov_fast** states = reinterpret_cast<tov_fast**>(R_alloc(parts, sizeof(tov_fast*)));
  size_t* ends = reinterpret_cast<size_t*>(R_alloc(parts, sizeof(size_t)));
  int* results = reinterpret_cast<int*>(R_alloc(parts, sizeof(int)));
  states[0] = f;
  for (size_t i = 1; i < parts; i++) states[i] = &crew->parts[i - 1];
  tov_records_job job{crew->pool, states, starts, stop, ends, results};
  tov_pool_run(crew->pool, parts, tov_records_part, &job);
  // The parts in order while each began where the one before it ended.
  for (size_t i = 0; i < parts; i++) {
    if (i > 0 && (results[i - 1] != 0 || ends[i - 1] != starts[i])) {
      tov_threads_used[TOV_USED_REFUSED] += (double)(parts - i);
      break;
    }
    // The scanner cannot take a record of the array.
    if (results[i] < 0) return TOV_SPLIT_FAIL;
    if (i > 0) tov_threads_used[TOV_USED_PARTS]++;
    *tail = states[i];
    *kept = i + 1;
    *at = ends[i];
    if (results[i] == 1) return TOV_SPLIT_END;
  }
  return TOV_SPLIT_MORE;
}

SEXP tovrel_threads_used(void) {
  SEXP out = Rf_allocVector(REALSXP, 3);
  memcpy(REAL(out), tov_threads_used, sizeof tov_threads_used);
  return out;
}
