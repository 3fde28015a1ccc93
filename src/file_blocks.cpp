// A plain file read a block at a time into one buffer that every block
// reuses. Reading through an R connection makes a fresh raw vector for each
// block, and the page faults of fresh memory cost more than the read. The
// file and the buffer belong to an external pointer, whose finalizer closes
// and frees them should its caller never get to.
#include "file_blocks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct tov_block_file {
  FILE* file;
  char* buf;
  size_t cap;
  size_t len;   // bytes of the last block
  size_t left;  // bytes after it, by the size the file had when opened
};

void tov_block_file_close(tov_block_file* bf) {
  if (bf->file) fclose(bf->file);
  bf->file = nullptr;
  free(bf->buf);
  bf->buf = nullptr;
}

void tov_block_file_finalize(SEXP handle) {
  tov_block_file* bf = static_cast<tov_block_file*>(R_ExternalPtrAddr(handle));
  if (!bf) return;
  tov_block_file_close(bf);
  free(bf);
  R_ClearExternalPtr(handle);
}

tov_block_file* tov_block_file_of(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != Rf_install("tovrel_block_file"))
    tov_stop(TOV_ARG_ERROR, "not a block file");
  tov_block_file* bf = static_cast<tov_block_file*>(R_ExternalPtrAddr(handle));
  if (!bf || !bf->file) tov_stop(TOV_ARG_ERROR, "the block file is closed");
  return bf;
}

// The regular, uncompressed file at `path` opened for reading, or nullptr
// for anything else (missing, a folder, a FIFO, compressed, unreadable),
// which the R file layer then opens and reports on. No R call while the
// file is open.
FILE* tov_open_plain(const char* path, size_t* size) {
  // Looked at before opening, since opening a FIFO waits for a writer.
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  *size = (size_t)st.st_size;
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  char head[6];
  size_t got = fread(head, 1, sizeof head, f);
  if (ferror(f) || tov_is_compressed(head, got) || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return nullptr;
  }
  // Blocks are read straight into the buffer, not through stdio's.
  setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

SEXP block_file_open(SEXP path, SEXP size) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
    tov_stop(TOV_ARG_ERROR, "`path` must be a string");
  double cap = Rf_asReal(size);
  if (!(cap >= 1 && cap <= 1 << 30)) tov_stop(TOV_ARG_ERROR, "a block size of 1 byte to 1 GB is needed");
  const char* native = Rf_translateChar(STRING_ELT(path, 0));
  SEXP handle = Rf_protect(R_MakeExternalPtr(nullptr, Rf_install("tovrel_block_file"), R_NilValue));
  R_RegisterCFinalizerEx(handle, tov_block_file_finalize, TRUE);
  tov_block_file* bf = static_cast<tov_block_file*>(calloc(1, sizeof(tov_block_file)));
  if (!bf) tov_stop(TOV_MEMORY_ERROR, "out of memory opening a file");
  R_SetExternalPtrAddr(handle, bf);
  bf->buf = static_cast<char*>(malloc((size_t)cap));
  if (!bf->buf) tov_stop(TOV_MEMORY_ERROR, "out of memory for a block of %.0f bytes", cap);
  bf->cap = (size_t)cap;
  bf->file = tov_open_plain(native, &bf->left);
  Rf_unprotect(1);
  if (!bf->file) {
    tov_block_file_finalize(handle);
    return R_NilValue;
  }
  return handle;
}

// Reads the next block: its size (0 at the end), or the text of the
// system's error.
SEXP block_file_read(SEXP handle) {
  tov_block_file* bf = tov_block_file_of(handle);
  bf->len = fread(bf->buf, 1, bf->cap, bf->file);
  bf->left = bf->left > bf->len ? bf->left - bf->len : 0;
  if (ferror(bf->file)) {
    int err = errno;
    bf->len = 0;
    return Rf_mkString(strerror(err));
  }
  return Rf_ScalarReal((double)bf->len);
}

SEXP block_file_close(SEXP handle) {
  tov_block_file_finalize(handle);
  return R_NilValue;
}

}  // namespace

bool tov_block_bytes(SEXP block, const char** bytes, size_t* len, size_t* left) {
  if (TYPEOF(block) != EXTPTRSXP) return false;
  tov_block_file* bf = tov_block_file_of(block);
  *bytes = bf->buf;
  *len = bf->len;
  *left = bf->left;
  return true;
}

SEXP tovrel_block_file_open(SEXP path, SEXP size) {
  return tov_guarded<block_file_open>(path, size);
}
SEXP tovrel_block_file_read(SEXP handle) { return tov_guarded<block_file_read>(handle); }
SEXP tovrel_block_file_close(SEXP handle) { return tov_guarded<block_file_close>(handle); }
