// A small pool of native threads for work that never touches R: tasks over
// plain memory, numbered 0 to n - 1. The main thread hands a batch of
// tasks to the pool and waits for it, polling R for interrupts; an
// interrupt (or an error raised by the poll, such as a time limit) cancels
// the tasks not begun and waits for those running before R unwinds, so no
// thread is left working on memory that the unwinding frees.
//
// The pool is plain native memory: whoever makes it frees it (from an
// owner's finalizer, say), which stops and joins its threads.
#ifndef TOVREL_THREADS_H
#define TOVREL_THREADS_H

#include <cstddef>

struct tov_pool;

// One task. Runs on a pool thread: no R API call, no R allocation, no R
// error, no C++ exception out of it. A long task polls tov_pool_cancelled.
typedef void (*tov_task_fn)(void* data, size_t task);

// A pool of up to `threads` threads, fewer when this process may use fewer
// processors (tov_threads_cap), or nullptr when memory is short. They start
// as batches need them: never more than a batch has tasks. How the work is
// cut into tasks is the caller's, so the tasks, and the result, are the
// same on any machine.
tov_pool* tov_pool_new(int threads);

// Stops and joins the threads and frees the pool; nullptr is ignored.
void tov_pool_free(tov_pool* pool);

// The threads of the pool.
int tov_pool_size(const tov_pool* pool);

// Starts the threads of the pool not running yet; the number running. Tasks
// that wait for the main thread (tov_pool_run_beside) need at least one:
// without threads the tasks run first, on the main thread.
int tov_pool_ready(tov_pool* pool);

// Runs task(data, i) for every i in [0, n) and returns when all are done;
// the main thread waits and polls for interrupts about fifty times a second.
// Tasks run here, one after another, when no thread could be started.
void tov_pool_run(tov_pool* pool, size_t n, tov_task_fn task, void* data);

// The same, while the main thread runs main(main_data), which may call R
// (the tasks must not touch what it touches); returns when both are done.
// An R error or interrupt out of main() cancels the tasks not begun and
// waits for those running before R unwinds.
void tov_pool_run_beside(tov_pool* pool, size_t n, tov_task_fn task, void* data,
                         void (*main)(void*), void* main_data);

// Whether the batch running was cancelled (by an interrupt).
bool tov_pool_cancelled(const tov_pool* pool);

// The processors this process may run on: those of its affinity mask, or
// fewer when its control group's CPU quota (cgroup v2 cpu.max, v1 CFS
// quota) allows fewer, rounded up; at least 1.
int tov_cpus_available();

// The threads that `threads` (a reader's option) may start: no more than
// the processors available.
int tov_threads_cap(int threads);

#endif
