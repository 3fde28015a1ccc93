// Reading JSON files without R connections. Each plain local file is read
// with stdio into one buffer that all files of the call share, then parsed
// like a raw vector. Compressed files, and paths that are not regular files
// (FIFOs, devices), are left to the R file layer: their elements stay NULL
// and their positions are listed in the "fallback" attribute.
#include "arena.h"
#include "file_threads.h"
#include "pointer.h"
#include "reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Grows the buffer to at least `need` bytes; false when memory runs out.
// Makes no R call but for the owner's (none on a native thread), so it may
// run while a file is open.
static bool tov_filebuf_reserve(tov_filebuf* b, size_t need) {
  if (need <= b->cap) return true;
  size_t cap = b->cap ? b->cap : 4096;
  while (cap < need) cap = cap > SIZE_MAX / 2 ? need : cap * 2;
  char* data = static_cast<char*>(realloc(b->data, cap));
  if (!data) return false;
  b->data = data;
  b->cap = cap;
  // Fresh pages cost a fault each, and the whole file is about to be
  // written: a large buffer takes huge pages, a fault per 2 MB.
  tov_huge_pages(data, cap);
  if (b->owner) tov_owner_hold(b->owner, data);
  return true;
}

// Reads the whole file at `path` into the buffer. No R call happens while
// the file is open, so an R error can never leave it open.
tov_load_result tov_file_load(const char* path, tov_filebuf* b,
                                     size_t* len, int* err, size_t max_size) {
  // Looked at before opening, since opening a FIFO waits for a writer.
  struct stat st;
  if (stat(path, &st) != 0) {
    *err = errno;
    if (errno == ENOENT || errno == ENOTDIR) return TOV_LOAD_MISSING;
    return TOV_LOAD_OPEN_FAILED;
  }
  if (S_ISDIR(st.st_mode)) return TOV_LOAD_DIRECTORY;
  if (!S_ISREG(st.st_mode) || (uint64_t)st.st_size > max_size) return TOV_LOAD_FALLBACK;
  FILE* f = fopen(path, "rb");
  if (!f) {
    *err = errno;
    return TOV_LOAD_OPEN_FAILED;
  }
  // Reads go straight into the buffer: stdio's own would cost an
  // allocation and a stat per file.
  setvbuf(f, nullptr, _IONBF, 0);
  tov_load_result res = TOV_LOAD_OK;
  size_t want = (size_t)st.st_size + 1;
  if (!tov_filebuf_reserve(b, want)) res = TOV_LOAD_NOMEM;
  // One read normally; a file that grew since fstat() takes more.
  size_t used = 0;
  while (res == TOV_LOAD_OK) {
    used += fread(b->data + used, 1, b->cap - used, f);
    if (ferror(f)) res = TOV_LOAD_READ_FAILED;
    else if (used < b->cap) break;
    else if (!tov_filebuf_reserve(b, want = b->cap + 1)) res = TOV_LOAD_NOMEM;
  }
  *err = errno;
  fclose(f);
  // Out of memory, the size is what could not be had.
  *len = res == TOV_LOAD_NOMEM ? want - 1 : used;
  if (res == TOV_LOAD_OK && tov_is_compressed(b->data, used))
    res = TOV_LOAD_FALLBACK;
  return res;
}

// An http://, https:// or ftp:// URL, which the R layer opens.
static bool tov_is_url(const char* path) {
  return strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0 ||
         strncmp(path, "ftp://", 6) == 0;
}

// A path for a message: at most 200 bytes, cut on a character boundary,
// control characters escaped.
static const char* tov_path_shown(const char* path) {
  size_t n = strlen(path);
  const char* shown = tov_msg_text(path, n, 200);
  if (n <= 200) return shown;
  size_t m = strlen(shown);
  char* out = R_alloc(m + 4, 1);
  memcpy(out, shown, m);
  memcpy(out + m, "...", 4);
  return out;
}

[[noreturn]] static void tov_load_fail(tov_load_result res, const char* path,
                                       size_t size, int err) {
  const char* shown = tov_path_shown(path);
  switch (res) {
    case TOV_LOAD_MISSING:
      tov_stop(TOV_ARG_ERROR, "cannot open '%s': no such file", shown);
    case TOV_LOAD_DIRECTORY:
      tov_stop(TOV_ARG_ERROR, "'%s' is a folder, not a file", shown);
    case TOV_LOAD_TOO_LONG:
      tov_stop(TOV_ARG_ERROR, "cannot open '%s': the path is too long", shown);
    case TOV_LOAD_NOMEM:
      tov_stop(TOV_MEMORY_ERROR, "cannot read '%s': not enough memory for its %.0f bytes",
               shown, (double)size);
    case TOV_LOAD_OPEN_FAILED:
      tov_stop(TOV_READ_ERROR, "cannot open '%s': %s", shown, strerror(err));
    default:
      tov_stop(TOV_READ_ERROR, "cannot read '%s': %s", shown, strerror(err));
  }
}

// A single path, not NA or empty: what json_read_file() reads here.
static bool tov_plain_path(SEXP x) {
  return TYPEOF(x) == STRSXP && XLENGTH(x) == 1 &&
         STRING_ELT(x, 0) != NA_STRING && LENGTH(STRING_ELT(x, 0)) > 0;
}

// json_read_file() leaves files of more than TOV_ONE_FILE_MAX bytes to the
// way that also turns R's own failures to allocate into classed errors; for
// small files that costs more than the read.

// The value of one input left to the R file layer.
static SEXP tov_all_fallback(void) {
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 1));
  SEXP at = Rf_protect(Rf_ScalarInteger(1));
  Rf_setAttrib(out, Rf_install("fallback"), at);
  Rf_unprotect(2);
  return out;
}

// The bytes of the file being parsed, while it is parsed: a parse error's
// handler takes its excerpt from them (through tovrel_file_failed_bytes),
// since opening the file again could block (a FIFO), take bytes meant for
// another reader, or find other contents.
static struct {
  const char* data;
  size_t len;
} tov_parsing = {nullptr, 0};

// One file's document read into out[i], in a frame of its own: an error
// releases that frame's memory, not the outer frame's file buffer, so the
// bytes stay readable while the error's handlers run.
struct tov_file_doc {
  tov_rctx* ctx;
  SEXP* caches;
  PROTECT_INDEX at_caches;
  const tov_opts* opts;
  const tov_ptrs* ptrs;
  SEXP paths;
  SEXP out;
  R_xlen_t i;
  size_t len;
  yyjson_doc* parsed;  // parsed already by a thread, or nullptr
};

static SEXP tov_file_doc_body(void* data) {
  tov_file_doc* d = static_cast<tov_file_doc*>(data);
  if (d->opts->on_error) tov_on_error(d->opts->on_error, d->paths);
  tov_err_what = "file";
  tov_err_line = (uint32_t)(d->i + 1);
  R_xlen_t n = XLENGTH(d->out);
  size_t docs = n < 8 ? n : 8;
  SET_VECTOR_ELT(d->out, d->i,
                 d->parsed ? tov_read_parsed(d->ctx, d->caches, d->parsed, d->len, d->opts,
                                             d->ptrs, docs)
                           : tov_read_doc(d->ctx, d->caches, tov_parsing.data, d->len, d->opts,
                                          d->ptrs, docs));
  R_Reprotect(*d->caches, d->at_caches);
  return R_NilValue;
}

static SEXP tov_file_doc_run(void* data) { return tov_guard(tov_file_doc_body, data); }

static void tov_file_doc_done(void*, Rboolean) { tov_parsing = {nullptr, 0}; }

// A copy of the bytes of the file being parsed, or NULL between parses.
static SEXP file_failed_bytes(void) {
  if (!tov_parsing.data) return R_NilValue;
  SEXP out = Rf_allocVector(RAWSXP, (R_xlen_t)tov_parsing.len);
  if (tov_parsing.len) memcpy(RAW(out), tov_parsing.data, tov_parsing.len);
  return out;
}

// The state of read_files() that reading one file needs.
struct tov_files_job {
  SEXP paths, out, fallback, failed;
  R_xlen_t i, nfallback;
  tov_filebuf* buf;
  const tov_opts* opts;
  const tov_ptrs* ptrs;
  tov_rctx* ctx;
  SEXP* caches;
  PROTECT_INDEX at_caches;
  tov_file_pool* pool;  // threads reading ahead, or nullptr
  size_t max_size;      // larger files go to the R file layer
  size_t all_bytes;     // of the files read, on threads too
  tov_pool_trial* trial;  // whether the threads pay, found as they read
};

// Makes the R value of file i of the job from the document a thread parsed;
// false when the main thread must read the file.
static bool tov_read_pooled_file(tov_files_job* job) {
  SEXP owner = Rf_protect(tov_owner_doc());
  yyjson_doc* doc;
  size_t len;
  if (!tov_file_pool_take(job->pool, job->i, owner, &doc, &len)) {
    Rf_unprotect(1);
    return false;
  }
  tov_err_what = "file";
  tov_err_line = (uint32_t)(job->i + 1);
  job->all_bytes += len;
  tov_file_doc one = {job->ctx, job->caches, job->at_caches, job->opts, job->ptrs,
                      job->paths, job->out, job->i, len, doc};
  tov_file_doc_run(&one);
  tov_extptr_release(owner);
  Rf_unprotect(1);
  tov_err_line = 0;
  tov_err_what = "line";
  return true;
}

// Reads file i of the job into its element of `out`, or notes it for the R
// file layer.
static SEXP tov_read_one_file(void* data) {
  tov_files_job* job = static_cast<tov_files_job*>(data);
  if (job->pool && tov_read_pooled_file(job)) return R_NilValue;
  R_xlen_t i = job->i;
  SEXP s = STRING_ELT(job->paths, i);
  if (s == NA_STRING) tov_stop(TOV_ARG_ERROR, "a path is NA");
  tov_err_what = "file";
  tov_err_line = (uint32_t)(i + 1);
  if (Rf_getCharCE(s) == CE_BYTES)
    tov_stop(TOV_ARG_ERROR,
             "the path is marked as bytes (`Encoding()` \"bytes\"), which cannot be made "
             "into a file name; mark it \"UTF-8\", \"latin1\" or \"unknown\"");
  const char* native = Rf_translateChar(s);
  if (strlen(native) > 4000) tov_load_fail(TOV_LOAD_TOO_LONG, native, 0, 0);
  const char* path = R_ExpandFileName(native);
  size_t len = 0;
  int err = 0;
  tov_load_result res = tov_is_url(path) ? TOV_LOAD_FALLBACK
                                         : tov_file_load(path, job->buf, &len, &err, job->max_size);
  if (res == TOV_LOAD_FALLBACK) {
    INTEGER(job->fallback)[job->nfallback++] = (int)(i + 1);
  } else {
    if (res != TOV_LOAD_OK) tov_load_fail(res, path, len, err);
    job->all_bytes += len;
    tov_file_doc doc = {job->ctx, job->caches, job->at_caches, job->opts, job->ptrs,
                        job->paths, job->out, i, len, nullptr};
    tov_parsing = {job->buf->data, len};
    R_UnwindProtect(tov_file_doc_run, &doc, tov_file_doc_done, nullptr, nullptr);
  }
  tov_err_line = 0;
  tov_err_what = "line";
  return R_NilValue;
}

// With the option `skip`, a file that fails is left out: its condition is
// kept in the list `failed`, in the slot of the file.
static SEXP tov_file_failed(SEXP cond, void* data) {
  tov_files_job* job = static_cast<tov_files_job*>(data);
  tov_err_line = 0;
  tov_err_what = "line";
  if (!Rf_inherits(cond, "tovrel_error") || Rf_inherits(cond, TOV_MEMORY_ERROR)) {
    SEXP call = Rf_protect(Rf_lang2(Rf_install("stop"), cond));
    Rf_eval(call, R_BaseEnv);
    Rf_unprotect(1);
  }
  SET_VECTOR_ELT(job->failed, job->i, cond);
  return R_NilValue;
}

// Reads file i of the job on R's thread into its element of `out`.
static void tov_files_take(tov_files_job* job, R_xlen_t i) {
  // Many small files take long too, so every file polls.
  R_CheckUserInterrupt();
  // Transient memory is released after each file, but not the caches'
  // slots, which the first document takes.
  const void* vmax = vmaxget();
  bool begun = *job->caches != nullptr;
  job->i = i;
  if (job->opts->skip) {
    R_tryCatchError([](void* data) { return tov_guard(tov_read_one_file, data); }, job,
                    tov_file_failed, job);
  } else {
    tov_read_one_file(job);
  }
  if (begun) vmaxset(vmax);
}

// The files from job->i on, while the pool's threads read ahead. In a
// routine frame of its own: an error frees only this frame's memory before
// it is signalled, and the pool lives on until its threads have stopped.
static SEXP tov_files_rest_body(void* data) {
  tov_files_job* job = static_cast<tov_files_job*>(data);
  if (job->opts->on_error) tov_on_error(job->opts->on_error, job->paths);
  for (R_xlen_t i = job->i, n = XLENGTH(job->paths); i < n; i++) {
    if (job->pool && tov_pool_trial_step(job->trial, i, n, job->all_bytes) == TOV_TRIAL_STOP) {
      // The threads read no faster: the rest is read here alone.
      tov_file_pool_halt(job->pool);
      job->pool = nullptr;
      tov_route_fallback(&tov_route_doc, nullptr, "threads read the first files no faster");
    }
    tov_files_take(job, i);
  }
  return R_NilValue;
}

static void tov_files_rest(void* data) { tov_guard(tov_files_rest_body, data); }

// Reads every file of `paths` (a character vector of paths) with the
// options in `options`. While file i is read, errors start with
// "file <i>: " so that the R layer can name the file. With the option
// `on_error` (json_read_file() on a path), that function raises them, given
// the paths, and anything but a single path is left to the R file layer, as
// is every path once the session's reader options have changed.
static SEXP read_files(SEXP paths, SEXP options) {
  tov_opts opts;
  tov_opts_read(&opts, options);
  if (opts.on_error && (opts.session_changed || !tov_plain_path(paths)))
    return tov_all_fallback();
  if (TYPEOF(paths) != STRSXP)
    tov_stop(TOV_ARG_ERROR, "the paths must be a character vector");
  tov_ptrs ptrs;
  if (opts.query) tov_ptrs_read(&ptrs, opts.query);
  if (opts.on_error) tov_on_error(opts.on_error, paths);

  R_xlen_t n = XLENGTH(paths);
  tov_route* r = &tov_route_doc;
  tov_route_begin(r, n == 1 ? TOV_SOURCE_FILE : TOV_SOURCE_FILES, -1, &opts);
  r->inputs = (double)n;
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  tov_filebuf buf = {Rf_protect(tov_owner_buf()), nullptr, 0};
  SEXP fallback = Rf_protect(Rf_allocVector(INTSXP, n));
  tov_rctx ctx;
  SEXP caches = nullptr;
  tov_files_job job;
  job.paths = paths;
  job.out = out;
  job.fallback = fallback;
  job.nfallback = 0;
  job.buf = &buf;
  job.max_size = opts.on_error ? TOV_ONE_FILE_MAX : SIZE_MAX;
  job.all_bytes = 0;
  job.pool = nullptr;
  job.opts = &opts;
  job.ptrs = opts.query ? &ptrs : nullptr;
  job.ctx = &ctx;
  job.caches = &caches;
  R_ProtectWithIndex(R_NilValue, &job.at_caches);
  // Skipping, a failure unwinds the file's frame, where the caches that a
  // first document makes would lose their protection: they are made first.
  job.failed = R_NilValue;
  if (opts.skip) {
    caches = tov_rctx_begin(&ctx, &opts, 0);
    R_Reprotect(caches, job.at_caches);
    job.failed = Rf_allocVector(VECSXP, n);
  }
  Rf_protect(job.failed);
  // Threads read and parse ahead, once a trial shows that they pay; the
  // values are made here, in order.
  PROTECT_INDEX at_pool;
  SEXP pool = R_NilValue;
  R_ProtectWithIndex(pool, &at_pool);
  tov_pool_trial trial;
  tov_pool_trial_begin(&trial, opts.threads, opts.pool_trial);
  job.trial = &trial;
  for (R_xlen_t i = 0; i < n; i++) {
    if (tov_pool_trial_step(&trial, i, n, job.all_bytes) == TOV_TRIAL_START) {
      pool = tov_file_pool_start(paths, i, &opts, &job.pool);
      R_Reprotect(pool, at_pool);
      if (job.pool) {
        // The rest on R's thread, the pool's threads reading ahead, until
        // the trial finds that they do not pay (tov_files_rest_body).
        tov_route_parts(r, (double)(n - i), opts.threads);
        job.i = i;
        tov_file_pool_run(job.pool, tov_files_rest, &job);
        break;
      }
    }
    tov_files_take(&job, i);
  }
  if (pool != R_NilValue) tov_extptr_release(pool);
  tov_extptr_release(buf.owner);
  if (caches) tov_rctx_end(&ctx);
  if (job.nfallback > 0) {
    SEXP at = Rf_protect(Rf_allocVector(INTSXP, job.nfallback));
    memcpy(INTEGER(at), INTEGER(fallback), job.nfallback * sizeof(int));
    Rf_setAttrib(out, Rf_install("fallback"), at);
    Rf_unprotect(1);
  }
  if (opts.skip) Rf_setAttrib(out, Rf_install("failed"), job.failed);
  if (job.nfallback > 0) {
    char note[80];
    snprintf(note, sizeof note, "%.0f left to the R file layer", (double)job.nfallback);
    tov_route_fallback(r, nullptr, note);
  }
  tov_route_say(r, &opts);
  Rf_unprotect(6);
  return out;
}

SEXP tovrel_read_files(SEXP paths, SEXP options) {
  return tov_guarded<read_files>(paths, options);
}
SEXP tovrel_file_failed_bytes(void) { return file_failed_bytes(); }
