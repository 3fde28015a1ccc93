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

// Whether threads would pay for files like the `files` first ones, which
// hold `bytes`: a small file is read in less time than handing it to a
// thread takes (a wake-up, and memory touched afresh by the thread).
bool tov_file_pool_pays(R_xlen_t files, size_t bytes);

// Files read on the main thread before tov_file_pool_pays decides:
// TOV_POOL_PROBE (route.h).

// Waits for file i (polling for interrupts), taken in order. True with the
// document, held by `owner` (of a document), and the file's length when a
// thread parsed it; false when the main thread must read the file itself
// (not a plain local file, too big, or any failure, which it then reports
// as it always does).
bool tov_file_pool_take(tov_file_pool* pool, R_xlen_t i, SEXP owner, yyjson_doc** doc,
                        size_t* len);

#endif
