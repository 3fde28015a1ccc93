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

#include <cstdio>
#include <cstring>

#ifdef __linux__
#include <sched.h>
#endif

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

// Starts threads for a batch of n tasks, up to one a task (the main thread
// only waits); those that cannot start are done without.
void tov_pool_start(tov_pool* p, size_t n) {
  int want = n < (size_t)p->size ? (int)n : p->size;
  if (p->started >= want) return;
  if (!p->threads) {
    p->threads = new (std::nothrow) std::thread[(size_t)p->size];
    if (!p->threads) {
      p->size = 0;
      return;
    }
  }
  try {
    while (p->started < want) {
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
  if (p) p->size = threads < 1 ? 1 : tov_threads_cap(threads);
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
  tov_pool_start(p, (size_t)p->size);
  return p->started;
}

bool tov_pool_cancelled(const tov_pool* p) {
  return p->cancel.load(std::memory_order_relaxed);
}

void tov_pool_run(tov_pool* p, size_t n, tov_task_fn task, void* data) {
  if (n == 0) return;
  tov_pool_start(p, n);
  if (p->started == 0) {
    for (size_t i = 0; i < n; i++) task(data, i);
    return;
  }
  SEXP cont = Rf_protect(R_MakeUnwindCont());  // before the batch, as above
  tov_pool_begin(p, n, task, data);
  R_UnwindProtect(tov_pool_wait, p, tov_pool_wait_end, p, cont);
  Rf_unprotect(1);
}

void tov_pool_run_beside(tov_pool* p, size_t n, tov_task_fn task, void* data,
                         void (*main)(void*), void* main_data) {
  if (n > 0) tov_pool_start(p, n);
  if (n == 0 || p->started == 0) {
    for (size_t i = 0; i < n; i++) task(data, i);
    main(main_data);
    return;
  }
  // The continuation is made before the batch begins: its allocation may
  // fail with an R error, which must not leave the threads running.
  SEXP cont = Rf_protect(R_MakeUnwindCont());
  tov_pool_begin(p, n, task, data);
  tov_pool_beside b{p, main, main_data};
  R_UnwindProtect(tov_pool_beside_body, &b, tov_pool_wait_end, p, cont);
  Rf_unprotect(1);
}

// ---- processors available ----------------------------------------------------

namespace {

// The first line of a file, in `buf`; false when it cannot be read.
bool tov_first_line(const char* path, char* buf, int size) {
  FILE* f = fopen(path, "r");
  if (!f) return false;
  bool ok = fgets(buf, size, f) != nullptr;
  fclose(f);
  return ok;
}

// The processors a quota of `quota` microseconds a `period` allows,
// rounded up; 0 for no quota.
int tov_quota_cpus(double quota, double period) {
  if (!(quota > 0) || !(period > 0)) return 0;
  double cpus = quota / period;
  if (cpus >= 1024) return 1024;
  int whole = (int)cpus;
  return whole + (cpus > whole ? 1 : 0);
}

// The fewer of two limits, 0 meaning none.
int tov_fewer(int a, int b) { return a == 0 ? b : b == 0 ? a : (a < b ? a : b); }

// The least quota of the group folder `dir` (from the hierarchy's `root`)
// and of its parents: cgroup v2's cpu.max ("max 100000" for none, else
// "<quota> <period>"), or v1's cpu.cfs_quota_us (-1 for none) and
// cpu.cfs_period_us; 0 for none. `dir` is cut back to each parent in turn.
int tov_cgroup_quota(const char* root, char* dir, bool v2) {
  int cpus = 0;
  char path[4400], line[128];
  for (;;) {
    double quota = 0, period = 0;
    if (v2) {
      snprintf(path, sizeof path, "%s%s/cpu.max", root, dir);
      if (tov_first_line(path, line, sizeof line) && strncmp(line, "max", 3) != 0 &&
          sscanf(line, "%lf %lf", &quota, &period) == 2)
        cpus = tov_fewer(cpus, tov_quota_cpus(quota, period));
    } else {
      snprintf(path, sizeof path, "%s%s/cpu.cfs_quota_us", root, dir);
      if (tov_first_line(path, line, sizeof line) && sscanf(line, "%lf", &quota) == 1) {
        snprintf(path, sizeof path, "%s%s/cpu.cfs_period_us", root, dir);
        if (tov_first_line(path, line, sizeof line) && sscanf(line, "%lf", &period) == 1)
          cpus = tov_fewer(cpus, tov_quota_cpus(quota, period));
      }
    }
    char* slash = strrchr(dir, '/');
    if (!slash) break;
    *slash = '\0';  // the parent; "" is the root
  }
  return cpus;
}

// The processors the CPU quota of the process's control group allows; 0
// for none. The group is read from /proc/self/cgroup: "0::/path" in v2, a
// line whose controllers include "cpu" in v1.
int tov_cgroup_cpus() {
  FILE* f = fopen("/proc/self/cgroup", "r");
  if (!f) return 0;
  int cpus = 0;
  char line[4096], dir[4096], copy[4096], list[300], root[300];
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\n")] = '\0';
    char* first = strchr(line, ':');
    char* second = first ? strchr(first + 1, ':') : nullptr;
    if (!second) continue;
    *second = '\0';
    const char* controllers = first + 1;
    snprintf(dir, sizeof dir, "%s", strcmp(second + 1, "/") == 0 ? "" : second + 1);
    if (strcmp(line, "0") == 0 && controllers[0] == '\0') {
      cpus = tov_fewer(cpus, tov_cgroup_quota("/sys/fs/cgroup", dir, true));
      continue;
    }
    snprintf(list, sizeof list, ",%s,", controllers);
    if (!strstr(list, ",cpu,")) continue;
    snprintf(root, sizeof root, "/sys/fs/cgroup/%s", controllers);
    memcpy(copy, dir, sizeof copy);
    int here = tov_cgroup_quota(root, copy, false);
    // Mounted as "cpu" alone, or (in a container) with the group's own
    // folder as the root.
    if (here == 0) here = tov_cgroup_quota("/sys/fs/cgroup/cpu", dir, false);
    cpus = tov_fewer(cpus, here);
  }
  fclose(f);
  return cpus;
}

// The processors of the affinity mask; 0 when it cannot be read.
int tov_affinity_cpus() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
  return 0;
}

}  // namespace

int tov_cpus_available() {
  // The quota is read once (from files); the mask, which a call to
  // sched_setaffinity may change, every time.
  static int quota = -1;
  if (quota < 0) quota = tov_cgroup_cpus();
  int cpus = tov_affinity_cpus();
  if (cpus == 0) cpus = (int)std::thread::hardware_concurrency();
  cpus = tov_fewer(cpus, quota);
  return cpus < 1 ? 1 : cpus;
}

int tov_threads_cap(int threads) {
  if (threads <= 1) return threads;
  int cpus = tov_cpus_available();
  return threads < cpus ? threads : cpus;
}

SEXP tovrel_cpus(void) { return Rf_ScalarInteger(tov_cpus_available()); }
