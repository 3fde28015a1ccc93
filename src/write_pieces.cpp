// Writing a document in pieces. yyjson writes a document in one call that
// nothing can interrupt; here a container of many values is written a run
// of its members at a time: the run's values are copied behind a made-up
// container header (a value's text depends only on its subtree, whose
// offsets are relative and whose strings are pointers), written by yyjson,
// and its brackets dropped. Members too large for a run are written the
// same way one level down. Between pieces the interrupt is polled.
#include "write_pieces.h"

#include "arena.h"

#include <cstdlib>
#include <cstring>

namespace {

// Values in a piece: a few milliseconds of writing.
constexpr size_t TOV_PIECE_VALS = (size_t)1 << 18;
// Levels split into pieces; deeper containers are written whole.
constexpr int TOV_PIECE_DEPTH = 32;

struct tov_pieces {
  char* buf;
  size_t len, cap;
  SEXP owner;
  yyjson_val* scratch;  // room for a header and 2 * TOV_PIECE_VALS values
  yyjson_write_err* err;
};

inline size_t tov_subtree(yyjson_val* v) {
  return yyjson_is_ctn(v) ? (size_t)(unsafe_yyjson_get_next(v) - v) : 1;
}

bool tov_put(tov_pieces* w, const char* s, size_t n) {
  if (w->len + n > w->cap) {
    size_t cap = w->cap < 65536 ? 65536 : w->cap;
    while (cap < w->len + n) cap *= 2;
    char* grown = static_cast<char*>(realloc(w->buf, cap));
    if (!grown) {
      w->err->code = YYJSON_WRITE_ERROR_MEMORY_ALLOCATION;
      w->err->msg = "memory allocation failed";
      return false;
    }
    w->buf = grown;
    w->cap = cap;
    tov_owner_hold(w->owner, grown);
    tov_huge_pages(grown, cap);
  }
  memcpy(w->buf + w->len, s, n);
  w->len += n;
  return true;
}

// Writes v, dropping `trim` bytes at each end (a made-up container's
// brackets).
bool tov_put_value(tov_pieces* w, yyjson_val* v, size_t trim) {
  size_t n = 0;
  char* text = yyjson_val_write_opts(v, YYJSON_WRITE_NOFLAG, nullptr, &n, w->err);
  if (!text) return false;
  bool ok = tov_put(w, text + trim, n - 2 * trim);
  free(text);
  return ok;
}

// Writes the `count` members that start at `first` (values, or key-value
// pairs when `object`), spanning `vals` values, without their brackets.
bool tov_put_run(tov_pieces* w, yyjson_val* first, size_t count, size_t vals,
                 bool object) {
  if (count == 0) return true;
  yyjson_val* head = w->scratch;
  memcpy(head + 1, first, vals * sizeof(yyjson_val));
  head->tag = (uint64_t)(object ? YYJSON_TYPE_OBJ : YYJSON_TYPE_ARR) |
              ((uint64_t)count << YYJSON_TAG_BIT);
  head->uni.ofs = (vals + 1) * sizeof(yyjson_val);
  bool ok = tov_put_value(w, head, 1);
  R_CheckUserInterrupt();
  return ok;
}

bool tov_put_pieces(tov_pieces* w, yyjson_val* v, int depth) {
  if (tov_subtree(v) <= TOV_PIECE_VALS || depth >= TOV_PIECE_DEPTH)
    return tov_put_value(w, v, 0);
  bool object = yyjson_is_obj(v);
  size_t step = object ? 2 : 1;  // values a member starts with (its key)
  if (!tov_put(w, object ? "{" : "[", 1)) return false;
  yyjson_val* member = unsafe_yyjson_get_first(v);
  yyjson_val* run = member;
  size_t run_count = 0, run_vals = 0, members = unsafe_yyjson_get_len(v);
  bool any = false;  // text written in this container
  for (size_t i = 0; i < members; i++) {
    yyjson_val* val = member + (step - 1);
    size_t vals = (step - 1) + tov_subtree(val);
    yyjson_val* next = member + vals;
    if (tov_subtree(val) > TOV_PIECE_VALS) {
      // A large member: the run before it, its key, then it in pieces.
      if (run_count) {
        if (any && !tov_put(w, ",", 1)) return false;
        if (!tov_put_run(w, run, run_count, run_vals, object)) return false;
        any = true;
      }
      if (any && !tov_put(w, ",", 1)) return false;
      if (object && (!tov_put_value(w, member, 0) || !tov_put(w, ":", 1)))
        return false;
      if (!tov_put_pieces(w, val, depth + 1)) return false;
      any = true;
      run = next;
      run_count = run_vals = 0;
    } else {
      run_count++;
      run_vals += vals;
      if (run_vals >= TOV_PIECE_VALS) {
        if (any && !tov_put(w, ",", 1)) return false;
        if (!tov_put_run(w, run, run_count, run_vals, object)) return false;
        any = true;
        run = next;
        run_count = run_vals = 0;
      }
    }
    member = next;
  }
  if (run_count) {
    if (any && !tov_put(w, ",", 1)) return false;
    if (!tov_put_run(w, run, run_count, run_vals, object)) return false;
  }
  return tov_put(w, object ? "}" : "]", 1);
}

}  // namespace

char* tov_write_pieces(yyjson_doc* doc, SEXP owner, size_t* len,
                       yyjson_write_err* err) {
  yyjson_val* root = yyjson_doc_get_root(doc);
  if (!root || tov_subtree(root) <= TOV_PIECE_VALS) {
    char* text = yyjson_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, len, err);
    if (text) tov_owner_hold(owner, text);
    return text;
  }
  const void* mark = vmaxget();
  tov_pieces w{nullptr, 0, 0, owner,
               reinterpret_cast<yyjson_val*>(
                   R_alloc(2 * TOV_PIECE_VALS + 1, sizeof(yyjson_val))),
               err};
  // NUL-terminated, as yyjson's text is.
  bool ok = tov_put_pieces(&w, root, 0) && tov_put(&w, "", 1);
  vmaxset(mark);
  if (!ok) return nullptr;  // the owner frees what was written
  *len = w.len - 1;
  return w.buf;
}
