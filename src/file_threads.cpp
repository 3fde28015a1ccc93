// Many files read on the pool's threads (threads.h): each thread takes the
// next file in order, reads it whole and parses it with yyjson, while the
// main thread makes the R values of the files before it, in file order
// (tov_pool_run_beside). The threads
// never touch R: the paths are translated before they start, and whatever
// goes wrong with a file (not a plain local file, too big, unreadable,
// invalid) leaves that file to the main thread, which reads and reports it
// as it does without threads, so results and errors are the same.
//
// The pool lives in an owner: however the call ends (an error, an
// interrupt), the batch is cancelled and waited for, and the owner's release
// joins the threads and frees the documents not yet taken.
#include "file_threads.h"

#include "parse_sliced.h"
#include "reader.h"
#include "threads.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

// TOV_POOL_AHEAD files of TOV_POOL_AHEAD_BYTES are parsed ahead of the main
// thread at most; the trial of TOV_POOL_PROBE and TOV_POOL_TRIAL files says
// whether threads pay (route.h).

enum tov_slot_state { TOV_SLOT_PENDING = 0, TOV_SLOT_PARSED, TOV_SLOT_MAIN };

struct tov_file_slot {
  const char* path;  // native, expanded; nullptr: for the main thread
  yyjson_doc* doc;
  size_t len;
  tov_slot_state state;
};

}  // namespace

struct tov_file_pool {
  std::mutex mu;
  std::condition_variable ready;  // a file was parsed, or the main thread took one
  tov_pool* threads = nullptr;    // whose tasks are the readers below
  int nworkers = 0;
  tov_file_slot* slots = nullptr;
  char* names = nullptr;  // the paths' bytes
  R_xlen_t n = 0;
  R_xlen_t next = 0;   // the next file a thread takes
  R_xlen_t taken = 0;  // files the main thread has taken
  size_t ahead_bytes = 0;
  yyjson_read_flag flags = 0;
  bool records = false;  // arrays of records are R's thread's, to scan
  bool stop = false;
};

namespace {

// The document of the file at `path`, or nullptr for the main thread.
yyjson_doc* tov_file_pool_parse(const char* path, yyjson_read_flag flags, bool records,
                                tov_filebuf* buf, size_t* len) {
  // Big documents are the main thread's, which reads them in slices that
  // poll for interrupts.
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || (size_t)st.st_size >= TOV_SLICED_MIN)
    return nullptr;
  int err = 0;
  if (tov_file_load(path, buf, len, &err) != TOV_LOAD_OK || *len >= TOV_SLICED_MIN) return nullptr;
  // An array of records is scanned, not parsed: R's thread reads it again.
  if (records && *len >= TOV_RECORDS_MIN_BYTES && tov_records_open(buf->data, *len)) return nullptr;
  yyjson_read_err rerr;
  return yyjson_read_opts(buf->data, *len, flags, nullptr, &rerr);
}

// Whether a thread may take file `pool->next`: there is one, and room ahead
// of the main thread. Under the lock.
bool tov_file_pool_room(const tov_file_pool* pool) {
  return pool->next < pool->taken + TOV_POOL_AHEAD && pool->ahead_bytes < TOV_POOL_AHEAD_BYTES;
}

// One task of the pool: reads files in turn until none is left, or the
// batch is cancelled (the main thread left by an error or an interrupt),
// which it looks at while it waits for room. No R call, allocation or error
// in here.
void tov_file_pool_task(void* data, size_t) {
  tov_file_pool* pool = static_cast<tov_file_pool*>(data);
  tov_filebuf buf = {nullptr, nullptr, 0};
  for (;;) {
    R_xlen_t i = -1;
    {
      std::unique_lock<std::mutex> lock(pool->mu);
      while (!pool->stop && pool->next < pool->n && !tov_file_pool_room(pool) &&
             !tov_pool_cancelled(pool->threads))
        pool->ready.wait_for(lock, std::chrono::milliseconds(10));
      if (!pool->stop && pool->next < pool->n && !tov_pool_cancelled(pool->threads))
        i = pool->next++;
    }
    if (i < 0) break;
    tov_file_slot* slot = &pool->slots[i];
    size_t len = 0;
    yyjson_doc* doc =
        slot->path ? tov_file_pool_parse(slot->path, pool->flags, pool->records, &buf, &len)
                   : nullptr;
    {
      std::lock_guard<std::mutex> lock(pool->mu);
      slot->doc = doc;
      slot->len = len;
      slot->state = doc ? TOV_SLOT_PARSED : TOV_SLOT_MAIN;
      if (doc) pool->ahead_bytes += len;
    }
    pool->ready.notify_all();
  }
  free(buf.data);
}

// Whether file i is ready within `ms` milliseconds. A file no thread has
// taken yet the main thread takes for itself rather than wait. No R call.
bool tov_file_pool_wait(tov_file_pool* pool, R_xlen_t i, int ms) {
  std::unique_lock<std::mutex> lock(pool->mu);
  if (pool->next <= i) {
    pool->next = i + 1;
    pool->slots[i].state = TOV_SLOT_MAIN;
    return true;
  }
  return pool->ready.wait_for(lock, std::chrono::milliseconds(ms), [pool, i] {
    return pool->slots[i].state != TOV_SLOT_PENDING;
  });
}

// A pool for n files, its slots cleared; nullptr when memory runs out. No
// exception gets out.
tov_file_pool* tov_file_pool_new(R_xlen_t n, size_t names_len) {
  tov_file_pool* pool = new (std::nothrow) tov_file_pool();
  if (!pool) return nullptr;
  pool->slots = static_cast<tov_file_slot*>(calloc((size_t)n, sizeof(tov_file_slot)));
  pool->names = static_cast<char*>(malloc(names_len ? names_len : 1));
  pool->n = n;
  if (pool->slots && pool->names) return pool;
  tov_file_pool_free(pool);
  return nullptr;
}

}  // namespace

void tov_file_pool_free(void* data) {
  tov_file_pool* pool = static_cast<tov_file_pool*>(data);
  if (!pool) return;
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    pool->stop = true;
  }
  pool->ready.notify_all();
  tov_pool_free(pool->threads);  // joins them
  if (pool->slots) {
    for (R_xlen_t i = 0; i < pool->n; i++) yyjson_doc_free(pool->slots[i].doc);
  }
  free(pool->slots);
  free(pool->names);
  delete pool;
}

static double tov_seconds(void) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void tov_pool_trial_begin(tov_pool_trial* t, int threads, bool trial) {
  t->phase = threads < 2 ? 2 : trial ? 0 : 3;
  t->until = TOV_POOL_PROBE;
  t->began = tov_seconds();
  t->bytes = 0;
  t->alone = 0;
}

tov_trial_step tov_pool_trial_step(tov_pool_trial* t, R_xlen_t i, R_xlen_t n, size_t bytes) {
  if (t->phase == 3) {
    t->phase = 2;
    return TOV_TRIAL_START;
  }
  if (t->phase == 0 && n - TOV_POOL_PROBE < 4 * TOV_POOL_TRIAL) {
    // Too few files for a trial: their size decides.
    if (i > 0 && i <= TOV_POOL_PROBE && bytes / (size_t)i >= TOV_POOL_MIN_FILE) {
      t->phase = 2;
      return TOV_TRIAL_START;
    }
    if (i >= TOV_POOL_PROBE) t->phase = 2;
    return TOV_TRIAL_GO_ON;
  }
  if (t->phase == 2 || i != t->until) return TOV_TRIAL_GO_ON;
  double now = tov_seconds();
  double took = now - t->began > 1e-9 ? now - t->began : 1e-9;
  double rate = (double)(bytes - t->bytes) / took;
  if (t->phase == 0 && n - i >= 4 * TOV_POOL_TRIAL) {
    *t = tov_pool_trial{1, i + TOV_POOL_TRIAL, now, bytes, rate};
    return TOV_TRIAL_START;
  }
  // A gain within the noise of a busy machine is none.
  bool slower = t->phase == 1 && rate < TOV_POOL_GAIN * t->alone;
  t->phase = 2;
  return slower ? TOV_TRIAL_STOP : TOV_TRIAL_GO_ON;
}

SEXP tov_file_pool_start(SEXP paths, R_xlen_t from, const tov_opts* opts,
                         tov_file_pool** out) {
  *out = nullptr;
  R_xlen_t n = XLENGTH(paths);
  if (opts->threads < 2 || n - from < 2) return R_NilValue;
  // The paths as the threads open them, translated and expanded here.
  const char** native = (const char**)R_alloc((size_t)n, sizeof(char*));
  size_t names_len = 0;
  for (R_xlen_t i = 0; i < from; i++) native[i] = nullptr;
  for (R_xlen_t i = from; i < n; i++) {
    SEXP s = STRING_ELT(paths, i);
    native[i] = nullptr;
    if (s == NA_STRING || Rf_getCharCE(s) == CE_BYTES) continue;  // the main thread's
    const char* path = Rf_translateChar(s);
    if (strlen(path) > 4000) continue;  // refused by the main thread
    path = R_ExpandFileName(path);
    size_t k = strlen(path) + 1;
    char* copy = R_alloc(k, 1);
    memcpy(copy, path, k);
    native[i] = copy;
    names_len += k;
  }
  SEXP owner = Rf_protect(tov_owner_file_pool());
  tov_file_pool* pool = tov_file_pool_new(n, names_len);
  if (!pool) {
    Rf_unprotect(1);
    return R_NilValue;
  }
  tov_owner_hold(owner, pool);
  char* at = pool->names;
  for (R_xlen_t i = 0; i < n; i++) {
    if (!native[i]) continue;
    size_t k = strlen(native[i]) + 1;
    memcpy(at, native[i], k);
    pool->slots[i].path = at;
    at += k;
  }
  pool->next = pool->taken = from;
  pool->flags = tov_read_flags(opts, TOV_READ_DOC);
  pool->records = tov_route_file_scanner(opts);
  // `threads` pool threads, as for NDJSON and arrays: R's thread makes the
  // values meanwhile.
  int nworkers = opts->threads;
  if (nworkers > n - from) nworkers = (int)(n - from);
  pool->threads = tov_pool_new(nworkers);
  // Tasks that wait for the main thread must run beside it, on threads.
  pool->nworkers = pool->threads ? tov_pool_ready(pool->threads) : 0;
  if (pool->nworkers == 0) {
    tov_extptr_release(owner);
    Rf_unprotect(1);
    return R_NilValue;
  }
  *out = pool;
  Rf_unprotect(1);
  return owner;
}

bool tov_file_pool_take(tov_file_pool* pool, R_xlen_t i, SEXP owner, yyjson_doc** doc,
                        size_t* len) {
  while (!tov_file_pool_wait(pool, i, 20)) R_CheckUserInterrupt();
  tov_file_slot* slot = &pool->slots[i];
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    *doc = slot->doc;
    *len = slot->len;
    slot->doc = nullptr;
    if (*doc) pool->ahead_bytes -= slot->len;
    pool->taken = i + 1;
  }
  pool->ready.notify_all();
  if (*doc) tov_owner_hold(owner, *doc);
  return *doc != nullptr;
}

void tov_file_pool_run(tov_file_pool* pool, void (*main)(void*), void* data) {
  tov_pool_run_beside(pool->threads, (size_t)pool->nworkers, tov_file_pool_task, pool, main,
                      data);
}

void tov_file_pool_halt(tov_file_pool* pool) {
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    pool->stop = true;
  }
  pool->ready.notify_all();
}
