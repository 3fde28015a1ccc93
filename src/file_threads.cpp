// Many files read on native threads: each thread takes the next file in
// order, reads it whole and parses it with yyjson, while the main thread
// makes the R values of the files before it, in file order. The threads
// never touch R: the paths are translated before they start, and whatever
// goes wrong with a file (not a plain local file, too big, unreadable,
// invalid) leaves that file to the main thread, which reads and reports it
// as it does without threads, so results and errors are the same.
//
// The pool lives in an owner: however the call ends (an error, an
// interrupt), the owner's release stops and joins the threads and frees the
// documents not yet taken.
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
#include <thread>

namespace {

// Files parsed ahead of the main thread, at most, and their bytes.
constexpr R_xlen_t TOV_POOL_AHEAD = 64;
constexpr size_t TOV_POOL_AHEAD_BYTES = (size_t)64 << 20;
// The mean size of a file from which threads pay (see tov_file_pool_pays).
constexpr size_t TOV_POOL_MIN_FILE = 8192;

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
  std::thread* workers = nullptr;
  int nworkers = 0;
  tov_file_slot* slots = nullptr;
  char* names = nullptr;  // the paths' bytes
  R_xlen_t n = 0;
  R_xlen_t next = 0;   // the next file a thread takes
  R_xlen_t taken = 0;  // files the main thread has taken
  size_t ahead_bytes = 0;
  yyjson_read_flag flags = 0;
  bool stop = false;
};

namespace {

// The document of the file at `path`, or nullptr for the main thread.
yyjson_doc* tov_pool_parse(const char* path, yyjson_read_flag flags, tov_filebuf* buf,
                           size_t* len) {
  // Big documents are the main thread's, which reads them in slices that
  // poll for interrupts.
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || (size_t)st.st_size >= TOV_SLICED_MIN)
    return nullptr;
  int err = 0;
  if (tov_file_load(path, buf, len, &err) != TOV_LOAD_OK || *len >= TOV_SLICED_MIN) return nullptr;
  yyjson_read_err rerr;
  return yyjson_read_opts(buf->data, *len, flags, nullptr, &rerr);
}

// A thread's work: no R call, allocation or error in here.
void tov_pool_work(tov_file_pool* pool) {
  tov_filebuf buf = {nullptr, nullptr, 0};
  for (;;) {
    R_xlen_t i;
    {
      std::unique_lock<std::mutex> lock(pool->mu);
      pool->ready.wait(lock, [pool] {
        return pool->stop || pool->next >= pool->n ||
               (pool->next < pool->taken + TOV_POOL_AHEAD &&
                pool->ahead_bytes < TOV_POOL_AHEAD_BYTES);
      });
      if (pool->stop || pool->next >= pool->n) break;
      i = pool->next++;
    }
    tov_file_slot* slot = &pool->slots[i];
    size_t len = 0;
    yyjson_doc* doc = slot->path ? tov_pool_parse(slot->path, pool->flags, &buf, &len) : nullptr;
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

// Stops the threads and waits for them. No R call.
void tov_pool_stop(tov_file_pool* pool) {
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    pool->stop = true;
  }
  pool->ready.notify_all();
  for (int k = 0; k < pool->nworkers; k++) {
    if (pool->workers[k].joinable()) pool->workers[k].join();
  }
}

// Starts the threads; false when not one could start (those that did are
// stopped). No R call; no exception gets out.
bool tov_pool_launch(tov_file_pool* pool, int nworkers) {
  try {
    pool->workers = new std::thread[nworkers];
    for (; pool->nworkers < nworkers; pool->nworkers++) {
      pool->workers[pool->nworkers] = std::thread(tov_pool_work, pool);
    }
  } catch (...) {
    // Fewer threads than asked still share the work.
  }
  if (pool->nworkers > 0) return true;
  tov_pool_stop(pool);
  return false;
}

// Whether file i is ready within `ms` milliseconds. A file no thread has
// taken yet the main thread takes for itself rather than wait. No R call.
bool tov_pool_wait(tov_file_pool* pool, R_xlen_t i, int ms) {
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
tov_file_pool* tov_pool_new(R_xlen_t n, size_t names_len) {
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
  if (pool->workers) tov_pool_stop(pool);
  delete[] pool->workers;
  if (pool->slots) {
    for (R_xlen_t i = 0; i < pool->n; i++) yyjson_doc_free(pool->slots[i].doc);
  }
  free(pool->slots);
  free(pool->names);
  delete pool;
}

bool tov_file_pool_pays(R_xlen_t files, size_t bytes) {
  return files > 0 && bytes / (size_t)files >= TOV_POOL_MIN_FILE;
}

SEXP tov_file_pool_start(SEXP paths, R_xlen_t from, const tov_opts* opts,
                         tov_file_pool** out) {
  *out = nullptr;
  R_xlen_t n = XLENGTH(paths);
  // The main thread reads files too: one thread fewer than may run.
  int threads = tov_threads_cap(opts->threads);
  if (threads < 2 || n - from < 2) return R_NilValue;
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
  tov_file_pool* pool = tov_pool_new(n, names_len);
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
  int nworkers = threads - 1;
  if (nworkers > n - from) nworkers = (int)(n - from);
  if (!tov_pool_launch(pool, nworkers)) {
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
  while (!tov_pool_wait(pool, i, 20)) R_CheckUserInterrupt();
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
