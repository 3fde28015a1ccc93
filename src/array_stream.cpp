// The elements of a JSON array read in chunks (R/stream.R): a reader that
// holds the scanner of array_scan.h, fed blocks of the input, handing on
// each chunk as the bytes of an array of its elements for the usual readers
// to parse. The reader belongs to an external pointer whose finalizer frees
// it should the stream stop early.
#include "array_scan.h"
#include "file_blocks.h"
#include "tovrel.h"

#include <cstdlib>

namespace {

void tov_array_finalize(SEXP handle) {
  tov_ascan* s = static_cast<tov_ascan*>(R_ExternalPtrAddr(handle));
  if (!s) return;
  tov_ascan_free(s);
  free(s);
  R_ClearExternalPtr(handle);
}

tov_ascan* tov_array_of(SEXP reader) {
  if (TYPEOF(reader) != EXTPTRSXP || R_ExternalPtrTag(reader) != Rf_install("tovrel_array_reader"))
    tov_stop(TOV_ARG_ERROR, "not an array reader");
  tov_ascan* s = static_cast<tov_ascan*>(R_ExternalPtrAddr(reader));
  if (!s) tov_stop(TOV_ARG_ERROR, "the array reader is closed");
  return s;
}

double tov_count_arg(SEXP args, int i) {
  double v = Rf_asReal(VECTOR_ELT(args, i));
  return ISNAN(v) || v < 0 ? 0 : v;
}

// args: list(tokens, sequence, chunk, skip, limit, comments, single_quotes,
// trailing_commas, automatic, validate); limit 0 reads every element; `automatic`:
// the elements of an array, or else NDJSON's values.
SEXP array_open(SEXP args) {
  if (TYPEOF(args) != VECSXP || XLENGTH(args) != 10) tov_stop(TOV_ARG_ERROR, "bad array reader arguments");
  SEXP tokens = VECTOR_ELT(args, 0);
  if (TYPEOF(tokens) != STRSXP) tov_stop(TOV_ARG_ERROR, "the pointer's tokens must be strings");
  int ntok = (int)XLENGTH(tokens);
  const char** text = reinterpret_cast<const char**>(R_alloc(ntok + 1, sizeof(char*)));
  size_t* lens = reinterpret_cast<size_t*>(R_alloc(ntok + 1, sizeof(size_t)));
  for (int i = 0; i < ntok; i++) {
    text[i] = Rf_translateCharUTF8(STRING_ELT(tokens, i));
    lens[i] = strlen(text[i]);
  }
  SEXP handle = Rf_protect(R_MakeExternalPtr(nullptr, Rf_install("tovrel_array_reader"), R_NilValue));
  R_RegisterCFinalizerEx(handle, tov_array_finalize, TRUE);
  tov_ascan* s = static_cast<tov_ascan*>(calloc(1, sizeof(tov_ascan)));
  if (!s) tov_stop(TOV_MEMORY_ERROR, "out of memory opening an array reader");
  R_SetExternalPtrAddr(handle, s);
  bool ok = tov_ascan_init(s, text, lens, ntok, Rf_asLogical(VECTOR_ELT(args, 1)) == TRUE,
                           (uint64_t)tov_count_arg(args, 2), (uint64_t)tov_count_arg(args, 3),
                           (uint64_t)tov_count_arg(args, 4));
  if (!ok) tov_stop(TOV_MEMORY_ERROR, "out of memory opening an array reader");
  s->comments = Rf_asLogical(VECTOR_ELT(args, 5)) == TRUE;
  s->single_quotes = Rf_asLogical(VECTOR_ELT(args, 6)) == TRUE;
  s->trailing_commas = Rf_asLogical(VECTOR_ELT(args, 7)) == TRUE;
  s->automatic = Rf_asLogical(VECTOR_ELT(args, 8)) == TRUE;
  s->validate = Rf_asLogical(VECTOR_ELT(args, 9)) == TRUE;
  Rf_unprotect(1);
  return handle;
}

SEXP tov_place_list(const tov_ascan_place* at) {
  const char* names[] = {"byte", "line", "column", "before", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal((double)at->byte));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal((double)at->line));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal((double)at->column));
  SEXP before = Rf_allocVector(RAWSXP, at->before_len);
  SET_VECTOR_ELT(out, 3, before);
  if (at->before_len) memcpy(RAW(before), at->before, (size_t)at->before_len);
  Rf_unprotect(1);
  return out;
}

const char* const TOV_FAULTS[] = {"none", "syntax", "outside", "depth", "not_array", "nothing", "memory",
                                  "value"};

// list(status, next, chunk, total, start, fault): `chunk` the bytes of the
// chunk ready (or, for a syntax fault, of the elements up to it), `start`
// the place of its first byte, `fault` what went wrong (with `message`,
// `at`, `after` (the bytes that follow, for an excerpt) and `kind`).
SEXP array_feed(SEXP reader, SEXP block, SEXP from) {
  tov_ascan* s = tov_array_of(reader);
  const char* bytes = nullptr;
  size_t len = 0;
  if (TYPEOF(block) == RAWSXP) {
    bytes = reinterpret_cast<const char*>(RAW(block));
    len = (size_t)XLENGTH(block);
    if (!len) bytes = nullptr;
  } else if (block != R_NilValue) {
    size_t left = 0;
    if (!tov_block_bytes(block, &bytes, &len, &left))
      tov_stop(TOV_ARG_ERROR, "array blocks must be raw vectors or block files");
    if (!len) bytes = nullptr;
  }
  double at = Rf_asReal(from);
  size_t pos = ISNAN(at) || at < 0 ? 0 : (size_t)at;
  if (pos > len) pos = len;
  int status = tov_ascan_feed(s, bytes, len, &pos);
  const char* names[] = {"status", "next", "chunk", "total", "start", "fault", "done", "after", "sequence", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, names));
  const char* statuses[] = {"more", "chunk", "end", "fault"};
  SET_VECTOR_ELT(out, 0, Rf_mkString(statuses[status]));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(bytes && pos < len ? (double)pos : -1));
  if (status == TOV_ASCAN_CHUNK || (status == TOV_ASCAN_FAULT && s->fault == TOV_AFAULT_SYNTAX)) {
    size_t n = 0;
    const char* chunk = tov_ascan_chunk(s, &n);
    SEXP raw = Rf_allocVector(RAWSXP, (R_xlen_t)n);
    SET_VECTOR_ELT(out, 2, raw);
    if (n) memcpy(RAW(raw), chunk, n);
    SET_VECTOR_ELT(out, 4, tov_place_list(&s->start));
  }
  if (status == TOV_ASCAN_FAULT && s->fault == TOV_AFAULT_VALUE) {
    // The value beside the path that is not JSON, from its start.
    SEXP raw = Rf_allocVector(RAWSXP, (R_xlen_t)s->value_len);
    SET_VECTOR_ELT(out, 2, raw);
    if (s->value_len) memcpy(RAW(raw), s->value, s->value_len);
    SET_VECTOR_ELT(out, 4, tov_place_list(&s->value_at));
  }
  if (status == TOV_ASCAN_CHUNK && bytes && !s->sequence) {
    // The input after the chunk, from its separator on, for an excerpt.
    size_t at = pos > 0 ? pos - 1 : 0;
    size_t n = len - at < 40 ? len - at : 40;
    SEXP after = Rf_allocVector(RAWSXP, (R_xlen_t)n);
    SET_VECTOR_ELT(out, 7, after);
    if (n) memcpy(RAW(after), bytes + at, n);
  }
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal((double)s->total));
  SET_VECTOR_ELT(out, 6, Rf_ScalarLogical(s->done));
  SET_VECTOR_ELT(out, 8, Rf_ScalarLogical(s->sequence));
  if (status == TOV_ASCAN_FAULT) {
    const char* fnames[] = {"code", "message", "at", "after", "kind", "shift", ""};
    SEXP fault = Rf_protect(Rf_mkNamed(VECSXP, fnames));
    SET_VECTOR_ELT(fault, 0, Rf_mkString(TOV_FAULTS[s->fault]));
    if (s->message) SET_VECTOR_ELT(fault, 1, Rf_mkString(s->message));
    SET_VECTOR_ELT(fault, 2, tov_place_list(&s->fault_at));
    // The bytes from the fault on, in this block.
    size_t here = bytes ? s->fault_off : len;
    size_t n = here < len ? len - here : 0;
    if (n > 40) n = 40;
    SEXP after = Rf_allocVector(RAWSXP, (R_xlen_t)n);
    SET_VECTOR_ELT(fault, 3, after);
    if (n) memcpy(RAW(after), bytes + here, n);
    if (s->kind) SET_VECTOR_ELT(fault, 4, Rf_mkString(s->kind));
    SET_VECTOR_ELT(fault, 5, Rf_ScalarInteger(s->shift));
    SET_VECTOR_ELT(out, 5, fault);
    Rf_unprotect(1);
  }
  Rf_unprotect(1);
  return out;
}

// The chunk ready as NDJSON, one element per line, for reading its
// elements one by one: the separating commas become line feeds, the line
// ends and comments between tokens spaces; the bytes keep their offsets
// (the brackets around the chunk dropped).
SEXP array_lines(SEXP reader) {
  tov_ascan* s = tov_array_of(reader);
  if (s->sequence || s->len < 2) return Rf_allocVector(RAWSXP, 0);
  const char* in = s->buf + 1;
  size_t n = s->len - 2;
  SEXP out = Rf_protect(Rf_allocVector(RAWSXP, (R_xlen_t)n));
  char* o = reinterpret_cast<char*>(RAW(out));
  memcpy(o, in, n);
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < n; i++) {
    char c = o[i];
    if (quote) {
      if (c == '\\') i++;
      else if (c == quote) quote = 0;
      continue;
    }
    switch (c) {
      case '"': quote = c; break;
      case '\'': if (s->single_quotes) quote = c; break;
      case '[': case '{': depth++; break;
      case ']': case '}': depth--; break;
      case ',': if (depth == 0) o[i] = '\n'; break;
      case '\n': case '\r': o[i] = ' '; break;
      case '/':
        if (s->comments && i + 1 < n && (o[i + 1] == '/' || o[i + 1] == '*')) {
          bool line = o[i + 1] == '/';
          size_t j = i + 2;
          while (j < n && !(line ? o[j] == '\n' : (o[j] == '*' && j + 1 < n && o[j + 1] == '/'))) j++;
          if (!line && j < n) j += 2;
          for (size_t k = i; k < j && k < n; k++) o[k] = ' ';
          i = (j < n ? j : n) - 1;
          if (line && j < n) o[j] = ' ';
        }
        break;
      default: break;
    }
  }
  Rf_unprotect(1);
  return out;
}

}  // namespace

bool tov_array_starts(SEXP reader, const size_t** starts, size_t* n) {
  tov_ascan* s = tov_array_of(reader);
  if (!s->sequence) return false;
  *starts = s->starts;
  *n = (size_t)s->count;
  return true;
}

namespace {

SEXP array_close(SEXP reader) {
  if (TYPEOF(reader) == EXTPTRSXP) tov_array_finalize(reader);
  return R_NilValue;
}

}  // namespace

SEXP tovrel_array_open(SEXP args) { return tov_guarded<array_open>(args); }
SEXP tovrel_array_feed(SEXP reader, SEXP block, SEXP from) {
  return tov_guarded<array_feed>(reader, block, from);
}
SEXP tovrel_array_close(SEXP reader) { return tov_guarded<array_close>(reader); }
SEXP tovrel_array_lines(SEXP reader) { return tov_guarded<array_lines>(reader); }
