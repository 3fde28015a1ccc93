// Files loaded whole (read_file.cpp), and read and parsed ahead on native
// threads while the main thread makes the R values of those before them, in
// file order (file_threads.cpp).
#ifndef TOVREL_FILE_THREADS_H
#define TOVREL_FILE_THREADS_H

#include "route.h"
#include "tovrel.h"

// A growing read buffer. On R's thread its owner frees it on every way out;
// a native thread's buffer has none (nullptr) and is freed by the thread.
struct tov_filebuf {
  SEXP owner;
  char* data;
  size_t cap;
};

enum tov_load_result {
  TOV_LOAD_OK,
  TOV_LOAD_FALLBACK,  // for the R file layer
  TOV_LOAD_MISSING,
  TOV_LOAD_DIRECTORY,
  TOV_LOAD_TOO_LONG,  // R's own file functions cut such paths
  TOV_LOAD_NOMEM,
  TOV_LOAD_OPEN_FAILED,  // errno says why
  TOV_LOAD_READ_FAILED
};

// Reads the whole file at `path` into `b`: its length in *len, errno in
// *err. A regular file of more than `max_size` bytes is not read (left to
// the R file layer). Makes no R call with a buffer without owner.
tov_load_result tov_file_load(const char* path, tov_filebuf* b, size_t* len, int* err,
                              size_t max_size = SIZE_MAX);

struct tov_file_pool;

// Readies `threads` pool threads (threads.h) to read and parse the files of
// `paths` (a character vector) from file `from` on, ahead, in order, with
// the read flags of `opts`. Returns the pool's owner, to protect, and the
// pool in *pool; or R_NilValue and nullptr when there is nothing to gain or
// threads cannot start: the main thread then reads every file itself.
SEXP tov_file_pool_start(SEXP paths, R_xlen_t from, const tov_opts* opts,
                         tov_file_pool** pool);

// Runs main(data) on R's thread, which takes the files in order
// (tov_file_pool_take), while the pool's threads read ahead; returns when
// both are done. An R error or interrupt out of main() cancels the threads'
// work and waits for it before R unwinds.
void tov_file_pool_run(tov_file_pool* pool, void (*main)(void*), void* data);
// Stops the threads taking more files; what they parsed ahead is freed with
// the pool. For main() of tov_file_pool_run, which then reads the rest.
void tov_file_pool_halt(tov_file_pool* pool);

// The trial of threads for many files (route.h): files read alone, then
// with threads, which are kept only when they read the bytes faster; fewer
// files take threads by their size. Without `trial` the threads start at
// once.
enum tov_trial_step { TOV_TRIAL_GO_ON, TOV_TRIAL_START, TOV_TRIAL_STOP };
struct tov_pool_trial {
  int phase;       // 0: alone, 1: with threads, 2: decided, 3: threads at once
  R_xlen_t until;  // the file that ends the phase
  double began;    // seconds on a steady clock, when the phase began
  size_t bytes;    // of the files read before the phase began
  double alone;    // bytes a second of the files read alone
};
void tov_pool_trial_begin(tov_pool_trial* t, int threads, bool trial);
// What to do before file i of n, with `bytes` of the files before it read.
tov_trial_step tov_pool_trial_step(tov_pool_trial* t, R_xlen_t i, R_xlen_t n, size_t bytes);

// Waits for file i (polling for interrupts), taken in order. True with the
// document, held by `owner` (of a document), and the file's length when a
// thread parsed it; false when the main thread must read the file itself
// (not a plain local file, too big, or any failure, which it then reports
// as it always does).
bool tov_file_pool_take(tov_file_pool* pool, R_xlen_t i, SEXP owner, yyjson_doc** doc,
                        size_t* len);

#endif
