// Blocks of NDJSON lines scanned on native threads (ndjson_threads.h).
#include "ndjson_threads.h"
#include "reader.h"

#include <cstdlib>
#include <cstring>

namespace {

// Each part has at least this many bytes of lines, so that a small block
// (or a small input) does not pay for waking threads.
constexpr size_t TOV_PART_MIN_BYTES = (size_t)1 << 17;

// Lines between two looks at whether the batch was cancelled.
constexpr uint64_t TOV_CANCEL_LINES = 8192;

struct tov_scan_job {
  tov_pool* pool;
  const char* src;       // the lines' bytes to copy to the text first, or none
  size_t base;           // where src[0] goes in the text
  tov_fast** states;     // the state of each part
  const size_t* starts;  // each part's first byte; starts[k] is stop + 1
  tov_fast_span* spans;
};

// Copies the bytes of part i to the text. All parts are copied before any
// is scanned: a scan reads a few bytes past its part's last.
void tov_copy_part(void* data, size_t i) {
  tov_scan_job* job = static_cast<tov_scan_job*>(data);
  size_t at = job->starts[i];
  memcpy(job->states[0]->text + at, job->src + (at - job->base), job->starts[i + 1] - at);
}

// Scans part i into its state, looking between steps whether to stop.
void tov_scan_part(void* data, size_t i) {
  tov_scan_job* job = static_cast<tov_scan_job*>(data);
  tov_fast* f = job->states[i];
  size_t at = job->starts[i], stop = job->starts[i + 1] - 1;
  tov_fast_span total = {at, 0, 0, 0, false, f->ncol};
  while (at <= stop && !tov_pool_cancelled(job->pool)) {
    tov_fast_span span = tov_fast_scan(f, at, stop, TOV_CANCEL_LINES);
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

}  // namespace

bool tov_crew_ready(tov_fast_crew* crew, const tov_fast* f, int k, int threads) {
  if (!crew->pool || tov_pool_size(crew->pool) < threads) {
    tov_pool_free(crew->pool);
    crew->pool = tov_pool_new(threads);
    if (!crew->pool) return false;
  }
  if (crew->nparts < k) {
    void* grown = realloc(crew->parts, (size_t)k * sizeof(tov_fast));
    if (!grown) return false;
    crew->parts = static_cast<tov_fast*>(grown);
    memset(crew->parts + crew->nparts, 0, (size_t)(k - crew->nparts) * sizeof(tov_fast));
    for (int i = crew->nparts; i < k; i++) tov_fast_seed(&crew->parts[i], tov_draw_seed());
    crew->nparts = k;
  }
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
  memset(crew, 0, sizeof *crew);
}

bool tov_fast_scan_threads(tov_fast_crew* crew, tov_fast* f, const char* src, size_t at,
                           size_t stop, uint64_t max_lines, int threads, tov_fast_span* span) {
  // The lines as they are or will be in the text, from 0.
  const char* lines = src ? src : f->text + at;
  size_t bytes = stop + 1 - at;
  if (max_lines != UINT64_MAX) {
    bytes = tov_after_lines(lines, 0, bytes, max_lines);
    stop = at + bytes - 1;
  }
  size_t k = bytes / TOV_PART_MIN_BYTES;
  if (k > (size_t)threads) k = (size_t)threads;
  if (k < 2 || !tov_crew_ready(crew, f, (int)k - 1, threads)) return false;
  size_t* starts = reinterpret_cast<size_t*>(R_alloc(k + 1, sizeof(size_t)));
  tov_fast** states = reinterpret_cast<tov_fast**>(R_alloc(k, sizeof(tov_fast*)));
  tov_fast_span* spans = reinterpret_cast<tov_fast_span*>(R_alloc(k, sizeof(tov_fast_span)));
  // Parts of about equal bytes, each ending at a line feed.
  starts[0] = at;
  starts[k] = stop + 1;
  for (size_t i = 1; i < k; i++) {
    size_t from = bytes / k * i;
    if (at + from < starts[i - 1]) from = starts[i - 1] - at;
    starts[i] = at + tov_after_lines(lines, from, bytes, 1);
  }
  states[0] = f;
  for (size_t i = 1; i < k; i++) states[i] = &crew->parts[i - 1];
  tov_scan_job job{crew->pool, src, at, states, starts, spans};
  if (src) tov_pool_run(crew->pool, k, tov_copy_part, &job);
  tov_pool_run(crew->pool, k, tov_scan_part, &job);
  // The parts in order, up to the first that is stuck.
  *span = spans[0];
  for (size_t i = 1; i < k && !span->stuck; i++) {
    if (starts[i] == starts[i + 1]) continue;  // an empty part
    if (!tov_fast_append(f, states[i], spans[i].ncol)) {
      span->stuck = true;
      break;
    }
    span->lines += spans[i].lines;
    span->records += spans[i].records;
    span->values += spans[i].values;
    span->next = spans[i].next;
    span->stuck = spans[i].stuck;
  }
  return true;
}
