// What R's file functions do not tell: the kind of a file (R's file.info()
// knows directories but not FIFOs or devices), its owner set back after a
// replacement, and bytes read in pieces copied into one vector.
#include "tovrel.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// 0 missing, 1 regular file, 2 directory, 3 FIFO, 4 character device,
// 5 anything else.
int kind_of(mode_t mode) {
  if (S_ISREG(mode)) return 1;
  if (S_ISDIR(mode)) return 2;
#ifdef S_ISFIFO
  if (S_ISFIFO(mode)) return 3;
#endif
#ifdef S_ISCHR
  if (S_ISCHR(mode)) return 4;
#endif
  return 5;
}

// The path as given: the R side has expanded "~" already, and
// R_ExpandFileName() would cut a long path short.
const char* path_arg(SEXP path) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING) {
    Rf_error("tovrel: `path` must be a string");
  }
  return Rf_translateChar(STRING_ELT(path, 0));
}

}  // namespace

// The kind, permission bits, owner, group and size of the file at `path`
// (symbolic links followed), as c(kind, mode, uid, gid, size); kind 0 when
// there is none, or when it cannot be looked at: then the attribute "error"
// says why, unless the file is simply missing.
static SEXP file_info(SEXP path) {
  struct stat st;
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, 5));
  double* v = REAL(out);
  if (stat(path_arg(path), &st) != 0) {
    int err = errno;
    v[0] = 0; v[1] = v[2] = v[3] = v[4] = NA_REAL;
    if (err != ENOENT && err != ENOTDIR) {
      Rf_setAttrib(out, Rf_install("error"), Rf_mkString(strerror(err)));
    }
  } else {
    v[0] = kind_of(st.st_mode);
    v[1] = (double)(st.st_mode & 07777);
    v[2] = (double)st.st_uid;
    v[3] = (double)st.st_gid;
    v[4] = (double)st.st_size;
  }
  Rf_unprotect(1);
  return out;
}

// Gives the file at `path` an owner and group; FALSE when the process may
// not (only root may give a file away).
static SEXP file_owner(SEXP path, SEXP uid, SEXP gid) {
#ifdef _WIN32
  (void)path; (void)uid; (void)gid;
  return Rf_ScalarLogical(FALSE);
#else
  return Rf_ScalarLogical(
      chown(path_arg(path), (uid_t)Rf_asReal(uid), (gid_t)Rf_asReal(gid)) == 0);
#endif
}

// Copies the bytes of `src` into `dest` from the 0-based `offset` on.
// `dest` must be a vector that only the caller holds: it is changed in place.
static SEXP fill_raw(SEXP dest, SEXP offset, SEXP src) {
  if (TYPEOF(dest) != RAWSXP || TYPEOF(src) != RAWSXP) Rf_error("tovrel: raw vectors needed");
  double at = Rf_asReal(offset);
  if (!(at >= 0) || at + (double)XLENGTH(src) > (double)XLENGTH(dest)) {
    Rf_error("tovrel: bytes out of range");
  }
  if (XLENGTH(src)) memcpy(RAW(dest) + (R_xlen_t)at, RAW(src), (size_t)XLENGTH(src));
  return R_NilValue;
}

SEXP tovrel_file_info(SEXP path) { return tov_guarded<file_info>(path); }
SEXP tovrel_file_owner(SEXP path, SEXP uid, SEXP gid) {
  return tov_guarded<file_owner>(path, uid, gid);
}
SEXP tovrel_fill_raw(SEXP dest, SEXP offset, SEXP src) {
  return tov_guarded<fill_raw>(dest, offset, src);
}
