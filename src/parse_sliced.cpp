// Large documents read with yyjson's incremental reader: it is fed the
// input a slice longer each time and keeps its state in between, so R can
// be polled for interrupts between slices. Its results are yyjson's own;
// where it differs from a read in one go (a byte order mark, what follows
// the document, the wording of some string errors) the difference is
// mended here, and where it cannot read as asked (flags for relaxed JSON, a
// root that is not an array or object) the input is read in one go.
#include "parse_sliced.h"
#include "arena.h"

#include <cstdlib>

namespace {

// The flags the incremental reader honours as a read in one go does; a byte
// order mark it refuses, so it is skipped here.
constexpr yyjson_read_flag TOV_SLICED_FLAGS =
    YYJSON_READ_ALLOW_BOM | YYJSON_READ_BIGNUM_AS_RAW | YYJSON_READ_NUMBER_AS_RAW;

size_t tov_skip_ws_at(const char* bytes, size_t at, size_t len) {
  return (size_t)(tov_skip_json_ws(bytes + at, bytes + len) - bytes);
}

// The bytes of a byte order mark to skip at the start, or 0.
size_t tov_bom_len(const char* bytes, size_t len, yyjson_read_flag flags) {
  return (flags & YYJSON_READ_ALLOW_BOM) && tov_has_bom(bytes, len) ? TOV_BOM_LEN : 0;
}

// Whether the input is read in slices: large, with flags the incremental
// reader honours, and an array or object at the root (it words the errors
// of other roots differently).
bool tov_sliced_fits(const char* bytes, size_t len, yyjson_read_flag flags,
                     size_t skip) {
  if (len < TOV_SLICED_MIN || (flags & ~TOV_SLICED_FLAGS) != 0) return false;
  size_t at = tov_skip_ws_at(bytes, skip, len);
  return at < len && (bytes[at] == '[' || bytes[at] == '{');
}

// The incremental reader checks what follows the document only when it
// arrives in the slice that closes it: anything but white space after the
// document is refused here as a read in one go refuses it.
bool tov_check_tail(const char* bytes, size_t len, size_t from,
                    yyjson_read_err* err) {
  size_t at = tov_skip_ws_at(bytes, from, len);
  if (at == len) return true;
  err->code = YYJSON_READ_ERROR_UNEXPECTED_CONTENT;
  err->msg = "unexpected content after document";
  err->pos = at;
  return false;
}

// Some errors inside a string are worded differently by the incremental
// reader (its string scanner is not the one of a read in one go). The
// string is read again on its own, from its opening quote to a little past
// the error, for the wording a read in one go gives; the error stays as it
// was unless that read fails at the same place in the same way.
void tov_string_error_words(const char* bytes, size_t len,
                            yyjson_read_flag flags, yyjson_read_err* err) {
  if (err->code != YYJSON_READ_ERROR_INVALID_STRING || err->pos >= len) return;
  // The opening quote: the nearest quote before the error that no odd run
  // of backslashes escapes.
  size_t quote = 0, before = err->pos;
  for (;;) {
    while (before > 0 && bytes[before - 1] != '"') before--;
    if (before == 0) return;
    quote = before - 1;
    size_t slashes = 0;
    while (quote > slashes && bytes[quote - 1 - slashes] == '\\') slashes++;
    if (slashes % 2 == 0) break;
    before = quote;
  }
  size_t end = err->pos + 64 < len ? err->pos + 64 : len;
  yyjson_read_err again;
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(bytes + quote),
                                     end - quote, flags & ~YYJSON_READ_ALLOW_BOM,
                                     nullptr, &again);
  if (doc) {
    yyjson_doc_free(doc);
    return;
  }
  if (again.code == err->code && again.pos + quote == err->pos) err->msg = again.msg;
}

// yyjson's allocator, asking for huge pages for large blocks: the input's
// copy and the values of a large document are faulted in far less often.
void* tov_sliced_malloc(void*, size_t size) {
  void* p = malloc(size);
  if (p) tov_huge_pages(p, size);
  return p;
}
void* tov_sliced_realloc(void*, void* ptr, size_t, size_t size) {
  void* p = realloc(ptr, size);
  if (p) tov_huge_pages(p, size);
  return p;
}
void tov_sliced_free(void*, void* ptr) { free(ptr); }
const yyjson_alc tov_big_alc = {tov_sliced_malloc, tov_sliced_realloc, tov_sliced_free,
                                nullptr};

// The input copied into a buffer from `alc` that yyjson reads in place
// (padded as it needs), a slice at a time with polls in between: copying
// hundreds of megabytes into fresh memory takes seconds on a busy machine.
// Held by `owner` until the document takes it; nullptr when memory runs
// out.
char* tov_copy_input(SEXP owner, const char* text, size_t n,
                     const yyjson_alc* alc, size_t slice) {
  char* buf = static_cast<char*>(alc->malloc(alc->ctx, n + YYJSON_PADDING_SIZE));
  if (!buf) return nullptr;
  tov_owner_hold(owner, buf);
  for (size_t at = 0; at < n; at += slice) {
    if (at > 0) R_CheckUserInterrupt();
    memcpy(buf + at, text + at, n - at > slice ? slice : n - at);
  }
  memset(buf + n, 0, YYJSON_PADDING_SIZE);
  return buf;
}

yyjson_doc* tov_read_sliced(const char* bytes, size_t len, size_t skip,
                            yyjson_read_flag flags, yyjson_read_err* err,
                            size_t slice) {
  err->code = YYJSON_READ_ERROR_MEMORY_ALLOCATION;
  err->msg = "failed to allocate memory";
  err->pos = 0;
  // The copy is the document's once it is read; until then its owner
  // frees it.
  SEXP buf_owner = Rf_protect(tov_owner_buf());
  const yyjson_alc* alc = &tov_big_alc;
  const char* text = bytes + skip;
  size_t n = len - skip;
  char* buf = tov_copy_input(buf_owner, text, n, alc, slice);
  if (!buf) {
    Rf_unprotect(1);
    return nullptr;
  }
  SEXP owner = Rf_protect(tov_owner_incr());
  yyjson_incr_state* state = yyjson_incr_new(
      buf, n, (flags & ~YYJSON_READ_ALLOW_BOM) | YYJSON_READ_INSITU, alc);
  if (!state) {
    Rf_unprotect(2);
    return nullptr;
  }
  tov_owner_hold(owner, state);
  yyjson_doc* doc = nullptr;
  size_t fed = 0;
  for (;;) {
    fed = n - fed > slice ? fed + slice : n;
    doc = yyjson_incr_read(state, fed, err);
    if (doc || err->code != YYJSON_READ_ERROR_MORE || fed == n) break;
    R_CheckUserInterrupt();
  }
  tov_extptr_release(owner);
  // Read in place, the document's strings lie in the copy: it frees the
  // copy with itself, as a document read from a copy of its own does.
  if (doc && !doc->str_pool) {
    doc->str_pool = buf;
    R_ClearExternalPtr(buf_owner);
  }
  if (doc && !tov_check_tail(text, n, yyjson_doc_get_read_size(doc), err)) {
    yyjson_doc_free(doc);
    doc = nullptr;
  } else if (!doc) {
    tov_string_error_words(text, n, flags, err);
  }
  tov_extptr_release(buf_owner);
  Rf_unprotect(2);
  if (!doc) err->pos += skip;
  return doc;
}

}  // namespace

yyjson_doc* tov_read_json(const char* bytes, size_t len, yyjson_read_flag flags,
                          const yyjson_alc* alc, yyjson_read_err* err) {
  size_t skip = tov_bom_len(bytes, len, flags);
  // Documents in a caller's allocator (an arena) are read in one go: the
  // incremental reader does not keep to it when memory runs out.
  if (alc || !tov_sliced_fits(bytes, len, flags, skip))
    return yyjson_read_opts(const_cast<char*>(bytes), len, flags, alc, err);
  yyjson_doc* doc = tov_read_sliced(bytes, len, skip, flags, err, TOV_SLICE);
  // Asked for more at the end, it has nothing to say a read in one go
  // would not; that read says it.
  if (!doc && err->code == YYJSON_READ_ERROR_MORE)
    return yyjson_read_opts(const_cast<char*>(bytes), len, flags, alc, err);
  return doc;
}
