// The boundary with R: the routine table, build information, classed
// conditions and the owners that free native memory on every way out.
#include "tovrel.h"
#include "parse_arena.h"

#include <R_ext/Rdynload.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* tov_err_what = "line";
uint32_t tov_err_line = 0;

// The fields that the next condition of tov_stop takes besides its message.
constexpr int TOV_MAX_ERR_FIELDS = 4;
static const char* tov_err_field_names[TOV_MAX_ERR_FIELDS];
static double tov_err_field_values[TOV_MAX_ERR_FIELDS];
static int tov_err_nfields = 0;

void tov_err_field(const char* name, double value) {
  if (tov_err_nfields == TOV_MAX_ERR_FIELDS) return;
  tov_err_field_names[tov_err_nfields] = name;
  tov_err_field_values[tov_err_nfields++] = value;
}

// ---- routine frames ---------------------------------------------------------

// One per routine call in progress, innermost on top. A routine can be
// entered again while it runs (an R handler called from an interrupt poll
// may read JSON itself), so each call keeps its owners and the error context
// of the call around it here, not in module-wide variables.
struct tov_frame {
  tov_frame* outer;
  SEXP anchor;  // protected; its CAR lists the owners, newest first
  const char* err_what;
  uint32_t err_line;
  SEXP (*body)(void*);
  void* data;
  SEXP on_error;  // raises this call's errors in place of stop(), or nullptr
  SEXP on_error_arg;
};

static tov_frame* tov_frame_top = nullptr;

static void tov_owner_finalizer(SEXP owner);

// The owners are listed in the anchor, which keeps every one of them from
// the collector until the frame ends.
static void tov_frame_release(tov_frame* f) {
  if (!f->anchor) return;
  for (SEXP cell = CAR(f->anchor); cell != R_NilValue; cell = CDR(cell))
    tov_owner_finalizer(CAR(cell));
}

static SEXP tov_frame_run(void* data) {
  tov_frame* f = static_cast<tov_frame*>(data);
  f->anchor = Rf_protect(Rf_cons(R_NilValue, R_NilValue));
  tov_frame_top = f;
  SEXP out = f->body(f->data);
  Rf_unprotect(1);
  return out;
}

// Runs on the way out, before R goes on unwinding to the caller's handler;
// it allocates nothing, so the unprotected anchor and result stay intact.
static void tov_frame_end(void* data, Rboolean) {
  tov_frame* f = static_cast<tov_frame*>(data);
  tov_frame_release(f);
  tov_frame_top = f->outer;
  tov_err_what = f->err_what;
  tov_err_line = f->err_line;
  tov_native_forget();
}

SEXP tov_guard(SEXP (*body)(void*), void* data) {
  tov_frame f = {tov_frame_top, nullptr, tov_err_what, tov_err_line, body,
                 data, nullptr, nullptr};
  tov_err_line = 0;
  tov_native_forget();
  return R_UnwindProtect(tov_frame_run, &f, tov_frame_end, &f, nullptr);
}

// ---- conditions -----------------------------------------------------------

void tov_on_error(SEXP fn, SEXP arg) {
  if (!tov_frame_top) return;
  tov_frame_top->on_error = fn;
  tov_frame_top->on_error_arg = arg;
}

void tov_stop(const char* cls, const char* fmt, ...) {
  char buf[512];
  size_t used = 0;
  if (tov_err_line != 0) {
    int n = snprintf(buf, sizeof buf, "%s %lu: ", tov_err_what,
                     (unsigned long)tov_err_line);
    used = n < 0 ? 0 : (size_t)n;
    if (used > sizeof buf - 1) used = sizeof buf - 1;
    // The field of the context, unless the error gives its own: a file by
    // its place among the paths (R names it by its path in `file`).
    const char* what = strcmp(tov_err_what, "file") == 0 ? "file_index" : tov_err_what;
    bool given = false;
    for (int i = 0; i < tov_err_nfields; i++) given = given || !strcmp(tov_err_field_names[i], what);
    if (!given) tov_err_field(what, (double)tov_err_line);
    tov_err_line = 0;
  }
  int nfields = tov_err_nfields;
  tov_err_nfields = 0;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf + used, sizeof buf - used, fmt, ap);
  va_end(ap);
  if (n > 0 && used + (size_t)n > 511) buf[tov_utf8_cut(buf, 511, 511)] = '\0';
  // The call ends here: its native memory goes back before any handler of
  // the condition runs. The message no longer needs it.
  tov_frame* f = tov_frame_top;
  if (f) tov_frame_release(f);

  const char* names[2 + TOV_MAX_ERR_FIELDS + 1] = {"message", "call"};
  for (int i = 0; i < nfields; i++) names[2 + i] = tov_err_field_names[i];
  names[2 + nfields] = "";
  SEXP cond = Rf_protect(Rf_mkNamed(VECSXP, names));
  SEXP msg = Rf_protect(Rf_mkCharCE(buf, CE_UTF8));
  SET_VECTOR_ELT(cond, 0, Rf_ScalarString(msg));
  SET_VECTOR_ELT(cond, 1, R_NilValue);
  for (int i = 0; i < nfields; i++)
    SET_VECTOR_ELT(cond, 2 + i, Rf_ScalarReal(tov_err_field_values[i]));

  SEXP klass = Rf_protect(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(klass, 0, Rf_mkChar(cls));
  SET_STRING_ELT(klass, 1, Rf_mkChar("tovrel_error"));
  SET_STRING_ELT(klass, 2, Rf_mkChar("error"));
  SET_STRING_ELT(klass, 3, Rf_mkChar("condition"));
  Rf_setAttrib(cond, R_ClassSymbol, klass);

  SEXP call = Rf_protect(f && f->on_error
                             ? Rf_lang3(f->on_error, cond, f->on_error_arg)
                             : Rf_lang2(Rf_install("stop"), cond));
  Rf_eval(call, R_BaseEnv);
  Rf_unprotect(4);
  Rf_error("tovrel: stop() returned");
}

void tov_check_x(SEXP x, SEXPTYPE type) {
  if (type == STRSXP && TYPEOF(x) == STRSXP && XLENGTH(x) >= 1) return;
  if (type == RAWSXP && TYPEOF(x) == RAWSXP) return;
  tov_stop(TOV_PARSE_ERROR, "`x` must be %s, not '%s' of length %.0f",
           type == STRSXP ? "a character vector with at least one element"
                          : "a raw vector",
           Rf_type2char(TYPEOF(x)), (double)Rf_xlength(x));
}

// ---- owners ---------------------------------------------------------------

static void tov_owner_finalizer(SEXP owner) {
  void* ptr = R_ExternalPtrAddr(owner);
  if (!ptr) return;
  R_ClearExternalPtr(owner);
  switch (INTEGER(R_ExternalPtrTag(owner))[0]) {
    case TOV_OWN_DOC:
      yyjson_doc_free(static_cast<yyjson_doc*>(ptr));
      break;
    case TOV_OWN_MUT_DOC:
      yyjson_mut_doc_free(static_cast<yyjson_mut_doc*>(ptr));
      break;
    case TOV_OWN_BUF:
      free(ptr);
      break;
    case TOV_OWN_CODEC:
      tov_codec_free(ptr);
      break;
    case TOV_OWN_BLOCKS:
      for (tov_block* b = static_cast<tov_block*>(ptr); b;) {
        tov_block* prev = b->prev;
        free(b);
        b = prev;
      }
      break;
    case TOV_OWN_NDJSON:
      tov_ndjson_free(ptr);
      break;
    case TOV_OWN_PARSED:
      tov_parse_free(static_cast<yyjson_doc*>(ptr));
      break;
    case TOV_OWN_FILE_POOL:
      tov_file_pool_free(ptr);
      break;
    case TOV_OWN_FAST:
      tov_fast_owned_free(ptr);
      break;
    case TOV_OWN_INCR:
      yyjson_incr_free(static_cast<yyjson_incr_state*>(ptr));
      break;
    case TOV_OWN_ZONE:
      tov_zone_restore(ptr);
      break;
    case TOV_OWN_FILE:
      fclose(static_cast<FILE*>(ptr));
      break;
    default:
      break;
  }
}

static SEXP tov_owner_new(int kind, SEXP held = R_NilValue) {
  tov_frame* f = tov_frame_top;
  SEXP tag = Rf_protect(Rf_ScalarInteger(kind));
  SEXP owner = Rf_protect(R_MakeExternalPtr(nullptr, tag, held));
  // The frame releases its owners however it ends; only an owner that
  // outlives it (made outside one, or kept) needs the collector's finalizer,
  // which costs a weak reference that every collection scans.
  if (f) SETCAR(f->anchor, Rf_cons(owner, CAR(f->anchor)));
  else R_RegisterCFinalizerEx(owner, tov_owner_finalizer, TRUE);
  Rf_unprotect(2);
  return owner;
}

SEXP tov_owner_doc(void) { return tov_owner_new(TOV_OWN_DOC); }
SEXP tov_owner_mut_doc(void) { return tov_owner_new(TOV_OWN_MUT_DOC); }
SEXP tov_owner_buf(void) { return tov_owner_new(TOV_OWN_BUF); }
SEXP tov_owner_zone(void) { return tov_owner_new(TOV_OWN_ZONE); }
SEXP tov_owner_codec(void) { return tov_owner_new(TOV_OWN_CODEC); }
SEXP tov_owner_blocks(void) { return tov_owner_new(TOV_OWN_BLOCKS); }
SEXP tov_owner_parsed(void) { return tov_owner_new(TOV_OWN_PARSED); }
SEXP tov_owner_incr(void) { return tov_owner_new(TOV_OWN_INCR); }
SEXP tov_owner_file_pool(void) { return tov_owner_new(TOV_OWN_FILE_POOL); }
SEXP tov_owner_fast(void) { return tov_owner_new(TOV_OWN_FAST); }
SEXP tov_owner_file(void) { return tov_owner_new(TOV_OWN_FILE); }

SEXP tov_owner_ndjson(R_xlen_t hold) {
  SEXP held = Rf_protect(Rf_allocVector(VECSXP, hold));
  SEXP owner = tov_owner_new(TOV_OWN_NDJSON, held);
  Rf_unprotect(1);
  return owner;
}

void tov_owner_keep(SEXP owner) {
  tov_frame* f = tov_frame_top;
  if (!f) return;
  R_RegisterCFinalizerEx(owner, tov_owner_finalizer, TRUE);
  SEXP prev = f->anchor;
  for (SEXP cell = CAR(prev); cell != R_NilValue; cell = CDR(cell)) {
    if (CAR(cell) == owner) {
      if (prev == f->anchor) SETCAR(prev, CDR(cell));
      else SETCDR(prev, CDR(cell));
      return;
    }
    prev = cell;
  }
}

void tov_owner_hold(SEXP owner, void* ptr) { R_SetExternalPtrAddr(owner, ptr); }

void tov_extptr_release(SEXP x) {
  if (TYPEOF(x) == EXTPTRSXP) tov_owner_finalizer(x);
}

// ---- build information ----------------------------------------------------

SEXP tovrel_build_info(void) {
  const char* names[] = {"yyjson", "max_depth", "max_df_cells", "max_xlen", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_mkString(YYJSON_VERSION_STRING));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(TOV_MAX_DEPTH));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(TOV_MAX_DF_CELLS));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(TOV_MAX_XLEN));
  Rf_unprotect(1);
  return out;
}

// How yyjson is linked: "source" when configure compiled a yyjson source tree
// into the package (YYJSON_SRC), "system" for a library found at install.
SEXP tovrel_build_link(void) {
#ifdef TOV_YYJSON_SOURCE
  return Rf_mkString("source");
#else
  return Rf_mkString("system");
#endif
}

// ---- registration ---------------------------------------------------------

// void (*)(void) converts to any function type without a warning.
#define TOV_CALL(name, n) {#name, (DL_FUNC)(void (*)(void))(&name), n}

static const R_CallMethodDef tov_routines[] = {
    TOV_CALL(tovrel_parse_str, 3),
    TOV_CALL(tovrel_parse_raw, 3),
    TOV_CALL(tovrel_validate_str, 1),
    TOV_CALL(tovrel_validate_raw, 1),
    TOV_CALL(tovrel_write, 4),
    TOV_CALL(tovrel_parse_ndjson_str, 3),
    TOV_CALL(tovrel_parse_ndjson_raw, 3),
    TOV_CALL(tovrel_write_lines, 3),
    TOV_CALL(tovrel_build_info, 0),
    TOV_CALL(tovrel_build_link, 0),
    TOV_CALL(tovrel_codec_new, 2),
    TOV_CALL(tovrel_inflate, 3),
    TOV_CALL(tovrel_deflate, 3),
    TOV_CALL(tovrel_file_info, 1),
    TOV_CALL(tovrel_file_owner, 3),
    TOV_CALL(tovrel_fill_raw, 3),
    TOV_CALL(tovrel_block_file_open, 2),
    TOV_CALL(tovrel_block_file_read, 1),
    TOV_CALL(tovrel_block_file_close, 1),
    TOV_CALL(tovrel_read, 2),
    TOV_CALL(tovrel_read_ndjson, 2),
    TOV_CALL(tovrel_write_json, 2),
    TOV_CALL(tovrel_write_each, 2),
    TOV_CALL(tovrel_write_ndjson, 2),
    TOV_CALL(tovrel_format, 2),
    TOV_CALL(tovrel_validate, 2),
    TOV_CALL(tovrel_ndjson_open, 2),
    TOV_CALL(tovrel_ndjson_feed, 3),
    TOV_CALL(tovrel_ndjson_close, 1),
    TOV_CALL(tovrel_ndjson_failed_line, 1),
    TOV_CALL(tovrel_ndjson_copied, 0),
    TOV_CALL(tovrel_array_open, 1),
    TOV_CALL(tovrel_array_feed, 3),
    TOV_CALL(tovrel_array_close, 1),
    TOV_CALL(tovrel_array_lines, 1),
    TOV_CALL(tovrel_types_new, 0),
    TOV_CALL(tovrel_types_add, 3),
    TOV_CALL(tovrel_types_frame, 2),
    TOV_CALL(tovrel_error_place, 3),
    TOV_CALL(tovrel_read_options, 2),
    TOV_CALL(tovrel_option_values, 1),
    TOV_CALL(tovrel_read_files, 2),
    TOV_CALL(tovrel_file_failed_bytes, 0),
    TOV_CALL(tovrel_pipe_open, 1),
    TOV_CALL(tovrel_fifo_wait_reader, 1),
    TOV_CALL(tovrel_pipe_read, 2),
    TOV_CALL(tovrel_pipe_close, 1),
    TOV_CALL(tovrel_url_open, 3),
    TOV_CALL(tovrel_url_read, 2),
    TOV_CALL(tovrel_url_close, 1),
    TOV_CALL(tovrel_string_cache, 0),
    TOV_CALL(tovrel_read_each, 2),
    TOV_CALL(tovrel_frame_class, 3),
    TOV_CALL(tovrel_threads_used, 0),
    TOV_CALL(tovrel_cpus, 0),
    TOV_CALL(tovrel_processes, 2),
    TOV_CALL(tovrel_exit_child, 0),
    {nullptr, nullptr, 0}};

extern "C" void R_init_tovrel(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, tov_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}

extern "C" void R_unload_tovrel(DllInfo*) { tov_parse_arena_release(); }
