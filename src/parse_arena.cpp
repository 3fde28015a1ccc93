// The parse arena. Fresh pages from malloc cost more than parsing into
// them, so documents are parsed into one buffer that lives across calls.
// It is taken by one document at a time: `holder` is the owner of the
// document in it (or a validator's mark), and only that owner gives it back.
#include "parse_arena.h"

#include <cstdlib>

namespace {
struct tov_parse_arena {
  void* buf = nullptr;  // TOV_PARSE_ARENA_MAX bytes once allocated
  const void* holder = nullptr;  // nullptr: free
};
tov_parse_arena arena;
const char tov_validator_mark = 0;
}  // namespace

// Takes the arena for `holder` and readies `alc` to allocate `need` bytes
// from it; false when it is taken or the memory cannot be had. No R call.
static bool tov_parse_take(const void* holder, size_t need, yyjson_alc* alc) {
  if (arena.holder || need > TOV_PARSE_ARENA_MAX) return false;
  // Allocated whole at once: pages that no document touches cost nothing.
  if (!arena.buf) {
    arena.buf = malloc(TOV_PARSE_ARENA_MAX);
    if (!arena.buf) return false;
  }
  if (!yyjson_alc_pool_init(alc, arena.buf, need)) return false;
  arena.holder = holder;
  return true;
}

static void tov_parse_give(const void* holder) {
  if (arena.holder == holder) arena.holder = nullptr;
}

static void tov_parse_finalizer(SEXP owner) {
  yyjson_doc* doc = static_cast<yyjson_doc*>(R_ExternalPtrAddr(owner));
  if (!doc) return;
  R_ClearExternalPtr(owner);
  yyjson_doc_free(doc);
  tov_parse_give(owner);
}

SEXP tov_parse_owner(void) {
  SEXP owner = Rf_protect(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(owner, tov_parse_finalizer, TRUE);
  Rf_unprotect(1);
  return owner;
}

yyjson_doc* tov_parse_into(SEXP owner, const char* bytes, size_t len,
                           yyjson_read_flag flags, yyjson_read_err* err) {
  yyjson_alc alc;
  size_t need = yyjson_read_max_memory_usage(len, flags);
  bool pooled = need > 0 && tov_parse_take(owner, need, &alc);
  // Without in-situ reading yyjson copies the input and never writes to it.
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(bytes), len, flags,
                                     pooled ? &alc : nullptr, err);
  if (doc) R_SetExternalPtrAddr(owner, doc);
  else if (pooled) tov_parse_give(owner);
  return doc;
}

void tov_parse_release(SEXP owner) { tov_parse_finalizer(owner); }

bool tov_parse_valid(const char* bytes, size_t len, yyjson_read_flag flags) {
  yyjson_alc alc;
  size_t need = yyjson_read_max_memory_usage(len, flags);
  bool pooled = need > 0 && tov_parse_take(&tov_validator_mark, need, &alc);
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(bytes), len, flags,
                                     pooled ? &alc : nullptr, nullptr);
  if (doc) yyjson_doc_free(doc);
  if (pooled) tov_parse_give(&tov_validator_mark);
  return doc != nullptr;
}
