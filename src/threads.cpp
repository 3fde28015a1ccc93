// The pool of native threads (threads.h).
//
// The threads wait on a condition variable for a batch and take its tasks
// by number. While a batch runs, the main thread waits in slices of 20
// ms, and between slices calls R_CheckUserInterrupt, which may leave by a
// long jump: the wait runs under R_UnwindProtect, whose clean-up cancels
// the batch and waits for the tasks running before the jump goes on. No
// lock or other object with a destructor is alive in a frame the jump
// crosses: each slice of the wait holds its lock in a function of its own.
#include "threads.h"
#include "tovrel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

struct tov_pool {
  std::mutex mu;
  std::condition_variable work;  // a batch, or the end, for the threads
  std::condition_variable done;  // the batch is done, for the main thread
  std::thread* threads = nullptr;
  int size = 0;      // threads asked for
  int started = 0;   // threads running
  bool quit = false;
  std::atomic<bool> cancel{false};
  // The batch: its tasks, the next to begin and those ended (or cancelled).
  tov_task_fn task = nullptr;
  void* data = nullptr;
  size_t n = 0, next = 0, ended = 0;
};

namespace {

void tov_pool_worker(tov_pool* p) {
  std::unique_lock<std::mutex> lock(p->mu);
  for (;;) {
    p->work.wait(lock, [p] { return p->quit || p->next < p->n; });
    if (p->quit) return;
    size_t i = p->next++;
    tov_task_fn task = p->task;
    void* data = p->data;
    lock.unlock();
    if (!p->cancel.load(std::memory_order_relaxed)) {
      try {
        task(data, i);
      } catch (...) {
        // Tasks raise nothing; should one, its work is simply not done.
      }
    }
    lock.lock();
    if (++p->ended == p->n) p->done.notify_all();
  }
}

// Starts the threads not running yet; those that cannot start are done
// without.
void tov_pool_start(tov_pool* p) {
  if (p->started == p->size) return;
  if (!p->threads) {
    p->threads = new (std::nothrow) std::thread[(size_t)p->size];
    if (!p->threads) {
      p->size = 0;
      return;
    }
  }
  try {
    while (p->started < p->size) {
      p->threads[p->started] = std::thread(tov_pool_worker, p);
      p->started++;
    }
  } catch (...) {
    p->size = p->started;
  }
}

void tov_pool_begin(tov_pool* p, size_t n, tov_task_fn task, void* data) {
  std::lock_guard<std::mutex> lock(p->mu);
  p->task = task;
  p->data = data;
  p->n = n;
  p->next = 0;
  p->ended = 0;
  p->cancel.store(false);
  p->work.notify_all();
}

// Waits up to 20 ms for the batch; whether it is done. (A poll costs
// microseconds; an interrupt waits for the slice.)
bool tov_pool_wait_slice(tov_pool* p) {
  std::unique_lock<std::mutex> lock(p->mu);
  return p->done.wait_for(lock, std::chrono::milliseconds(20),
                          [p] { return p->ended == p->n; });
}

// Cancels the tasks not begun and waits for those running.
void tov_pool_cancel(tov_pool* p) {
  std::unique_lock<std::mutex> lock(p->mu);
  p->cancel.store(true);
  p->ended += p->n - p->next;
  p->next = p->n;
  p->done.wait(lock, [p] { return p->ended == p->n; });
}

SEXP tov_pool_wait(void* data) {
  tov_pool* p = static_cast<tov_pool*>(data);
  while (!tov_pool_wait_slice(p)) R_CheckUserInterrupt();
  return R_NilValue;
}

void tov_pool_wait_end(void* data, Rboolean jump) {
  if (jump) tov_pool_cancel(static_cast<tov_pool*>(data));
}

struct tov_pool_beside {
  tov_pool* p;
  void (*main)(void*);
  void* data;
};

SEXP tov_pool_beside_body(void* data) {
  tov_pool_beside* b = static_cast<tov_pool_beside*>(data);
  b->main(b->data);
  return tov_pool_wait(b->p);
}

}  // namespace

tov_pool* tov_pool_new(int threads) {
  tov_pool* p = new (std::nothrow) tov_pool;
  if (p) p->size = threads < 1 ? 1 : threads;
  return p;
}

void tov_pool_free(tov_pool* p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> lock(p->mu);
    p->quit = true;
    p->work.notify_all();
  }
  for (int i = 0; i < p->started; i++) p->threads[i].join();
  delete[] p->threads;
  delete p;
}

int tov_pool_size(const tov_pool* p) { return p ? p->size : 0; }

int tov_pool_ready(tov_pool* p) {
  tov_pool_start(p);
  return p->started;
}

bool tov_pool_cancelled(const tov_pool* p) {
  return p->cancel.load(std::memory_order_relaxed);
}

void tov_pool_run(tov_pool* p, size_t n, tov_task_fn task, void* data) {
  if (n == 0) return;
  tov_pool_start(p);
  if (p->started == 0) {
    for (size_t i = 0; i < n; i++) task(data, i);
    return;
  }
  tov_pool_begin(p, n, task, data);
  SEXP cont = Rf_protect(R_MakeUnwindCont());
  R_UnwindProtect(tov_pool_wait, p, tov_pool_wait_end, p, cont);
  Rf_unprotect(1);
}

void tov_pool_run_beside(tov_pool* p, size_t n, tov_task_fn task, void* data,
                         void (*main)(void*), void* main_data) {
  if (n > 0) tov_pool_start(p);
  if (n == 0 || p->started == 0) {
    for (size_t i = 0; i < n; i++) task(data, i);
    main(main_data);
    return;
  }
  tov_pool_begin(p, n, task, data);
  tov_pool_beside b{p, main, main_data};
  SEXP cont = Rf_protect(R_MakeUnwindCont());
  R_UnwindProtect(tov_pool_beside_body, &b, tov_pool_wait_end, p, cont);
  Rf_unprotect(1);
}
