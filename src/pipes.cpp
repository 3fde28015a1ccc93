// FIFOs and character devices, opened so that waiting for the other end
// heeds interrupts. A FIFO's open() blocks until a writer (or a reader)
// comes, and its read() until bytes come: here both are done without
// blocking, polling a tenth of a second at a time and checking for an
// interrupt in between. The descriptor belongs to an external pointer whose
// finalizer closes it, so an interrupt or an error leaves nothing open.
#include "tovrel.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const int tov_poll_ms = 100;

int* tov_pipe_fd(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != Rf_install("tovrel_pipe"))
    tov_stop(TOV_ARG_ERROR, "not a pipe handle");
  return static_cast<int*>(R_ExternalPtrAddr(handle));
}

void tov_pipe_finalize(SEXP handle) {
  int* fd = static_cast<int*>(R_ExternalPtrAddr(handle));
  if (!fd) return;
#ifndef _WIN32
  if (*fd >= 0) close(*fd);
#endif
  free(fd);
  R_ClearExternalPtr(handle);
}

// A handle holding no descriptor yet; its finalizer closes the one it gets.
SEXP tov_pipe_handle(void) {
  SEXP handle = Rf_protect(R_MakeExternalPtr(nullptr, Rf_install("tovrel_pipe"), R_NilValue));
  R_RegisterCFinalizerEx(handle, tov_pipe_finalize, TRUE);
  int* fd = static_cast<int*>(malloc(sizeof(int)));
  if (!fd) tov_stop(TOV_MEMORY_ERROR, "out of memory opening a file");
  *fd = -1;
  R_SetExternalPtrAddr(handle, fd);
  Rf_unprotect(1);
  return handle;
}

const char* tov_path(SEXP path) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
    tov_stop(TOV_ARG_ERROR, "`path` must be a string");
  return Rf_translateChar(STRING_ELT(path, 0));
}

#ifndef _WIN32

// Opens `path` for reading without waiting for a writer: the handle, or the
// text of the system's error.
SEXP pipe_open(SEXP path) {
  const char* p = tov_path(path);
  SEXP handle = Rf_protect(tov_pipe_handle());
  int* fd = tov_pipe_fd(handle);
  *fd = open(p, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  SEXP out = *fd >= 0 ? handle : Rf_mkString(strerror(errno));
  Rf_unprotect(1);
  return out;
}

// Opens the FIFO at `path` for writing once a reader has it open, waiting
// for one as long as it takes: the handle, whose descriptor must stay open
// until the caller has opened the FIFO itself (the reader would otherwise
// see the end of its input), or the text of the system's error.
SEXP fifo_wait_reader(SEXP path) {
  const char* p = tov_path(path);
  SEXP handle = Rf_protect(tov_pipe_handle());
  int* fd = tov_pipe_fd(handle);
  SEXP out = handle;
  // With no reader, a non-blocking open fails with ENXIO.
  while ((*fd = open(p, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (errno != ENXIO && errno != EINTR) {
      out = Rf_mkString(strerror(errno));
      break;
    }
    poll(nullptr, 0, tov_poll_ms);
    R_CheckUserInterrupt();
  }
  Rf_unprotect(1);
  return out;
}

// The next bytes, at most `n`: once some have come, what is there; raw(0)
// at the end (every writer gone), or the text of the system's error.
SEXP pipe_read(SEXP handle, SEXP n) {
  int* fd = tov_pipe_fd(handle);
  if (!fd || *fd < 0) tov_stop(TOV_ARG_ERROR, "the pipe is closed");
  double want = Rf_asReal(n);
  if (!(want >= 1 && want <= (double)(1 << 30))) tov_stop(TOV_ARG_ERROR, "a read of 1 byte to 1 GB is needed");
  char* buf = R_alloc((size_t)want, 1);
  for (;;) {
    // A FIFO whose writer has not come yet polls as empty (not as ended).
    struct pollfd pfd = {*fd, POLLIN, 0};
    int ready = poll(&pfd, 1, tov_poll_ms);
    if (ready < 0 && errno != EINTR) return Rf_mkString(strerror(errno));
    if (ready > 0) {
      ssize_t got = read(*fd, buf, (size_t)want);
      if (got >= 0) {
        SEXP out = Rf_allocVector(RAWSXP, got);
        if (got) memcpy(RAW(out), buf, (size_t)got);
        return out;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return Rf_mkString(strerror(errno));
    }
    R_CheckUserInterrupt();
  }
}

#else

SEXP pipe_open(SEXP path) {
  (void)tov_path(path);
  return Rf_mkString("not supported on this platform");
}
SEXP fifo_wait_reader(SEXP path) { return pipe_open(path); }
SEXP pipe_read(SEXP, SEXP) { return Rf_mkString("not supported on this platform"); }

#endif

SEXP pipe_close(SEXP handle) {
  (void)tov_pipe_fd(handle);
  tov_pipe_finalize(handle);
  return R_NilValue;
}

}  // namespace

SEXP tovrel_pipe_open(SEXP path) { return tov_guarded<pipe_open>(path); }
SEXP tovrel_fifo_wait_reader(SEXP path) { return tov_guarded<fifo_wait_reader>(path); }
SEXP tovrel_pipe_read(SEXP handle, SEXP n) { return tov_guarded<pipe_read>(handle, n); }
SEXP tovrel_pipe_close(SEXP handle) { return tov_guarded<pipe_close>(handle); }
