// The processes of json_read_files(workers = ) (R/workers.R): stopping and
// waiting for them natively, so that none is left behind as a zombie, and
// with nothing to load (short of memory, R may not load a namespace).
#include "tovrel.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <csignal>
#include <cerrno>
#include <ctime>
#include <unistd.h>
#endif

namespace {

// Waits for the process `pid` (a child of this one), ended or killed, up to
// about 5 s; whether it is gone. One another waiter took first is gone too.
bool tov_reap_one(int pid) {
#ifndef _WIN32
  struct timespec tick = {0, 1000000};  // 1 ms
  for (int i = 0; i < 5000; i++) {
    int status = 0;
    pid_t got = waitpid((pid_t)pid, &status, WNOHANG);
    if (got == (pid_t)pid || (got < 0 && errno != EINTR)) return true;
    if (got == 0) nanosleep(&tick, nullptr);
  }
  return false;
#else
  (void)pid;
  return true;
#endif
}

}  // namespace

// Kills the processes `pids` (to_kill TRUE), or waits for them (FALSE): the
// number of those killed or gone.
SEXP tovrel_processes(SEXP pids, SEXP to_kill) {
  if (TYPEOF(pids) != INTSXP) tov_stop(TOV_ARG_ERROR, "`pids` must be integer");
  R_xlen_t n = XLENGTH(pids);
  int done = 0;
  bool killing = Rf_asLogical(to_kill) == TRUE;
  for (R_xlen_t i = 0; i < n; i++) {
    int pid = INTEGER(pids)[i];
    if (pid <= 0) continue;
#ifndef _WIN32
    if (killing) {
      done += kill((pid_t)pid, SIGKILL) == 0;
      continue;
    }
#endif
    done += tov_reap_one(pid);
  }
  return Rf_ScalarInteger(done);
}

SEXP tovrel_exit_child(void) {
#ifndef _WIN32
  // At once, with no clean-up of R's, whose temporary folder is the
  // parent's; the parent reaps it as it reaps a child it stopped.
  kill(getpid(), SIGKILL);
#endif
  return R_NilValue;
}
