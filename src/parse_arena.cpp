// The parse arena. Fresh memory from malloc costs more than parsing a small
// document into it, so small documents are parsed into one buffer that
// lives across calls, taken by one document at a time.
#include "parse_arena.h"
#include "parse_sliced.h"

#include <cstdlib>

// A document in the arena is never read in slices: an interrupt between
// slices would leave the arena taken.
static_assert(TOV_PARSE_ARENA_MAX < TOV_SLICED_MIN, "the arena serves small documents only");

namespace {
struct tov_parse_arena {
  char* buf = nullptr;  // TOV_PARSE_ARENA_MAX bytes once allocated
  bool taken = false;
};
tov_parse_arena arena;
}  // namespace

// Takes the arena and readies `alc` to allocate `need` bytes from it; false
// when it is taken or the memory cannot be had. No R call.
static bool tov_parse_take(size_t need, yyjson_alc* alc) {
  if (arena.taken || need == 0 || need > TOV_PARSE_ARENA_MAX) return false;
  // Allocated whole at once: pages that no document touches cost nothing.
  if (!arena.buf) {
    arena.buf = static_cast<char*>(malloc(TOV_PARSE_ARENA_MAX));
    if (!arena.buf) return false;
  }
  if (!yyjson_alc_pool_init(alc, arena.buf, need)) return false;
  arena.taken = true;
  return true;
}

static bool tov_in_arena(const void* p) {
  const char* c = static_cast<const char*>(p);
  return arena.buf && c >= arena.buf && c < arena.buf + TOV_PARSE_ARENA_MAX;
}

// Parses with the arena when it is free and large enough. yyjson's bound
// holds for valid documents but not for every invalid one (unclosed arrays
// outgrow it): a pooled parse that runs out of memory is tried again with
// malloc, so that the error is the input's, or a real lack of memory.
static yyjson_doc* tov_parse_pooled(const char* bytes, size_t len,
                                    yyjson_read_flag flags, yyjson_read_err* err) {
  yyjson_alc alc;
  bool pooled = tov_parse_take(yyjson_read_max_memory_usage(len, flags), &alc);
  yyjson_doc* doc = tov_read_json(bytes, len, flags, pooled ? &alc : nullptr, err);
  if (doc || !pooled) return doc;
  arena.taken = false;
  if (err->code != YYJSON_READ_ERROR_MEMORY_ALLOCATION) return nullptr;
  return tov_read_json(bytes, len, flags, nullptr, err);
}

yyjson_doc* tov_parse_into(SEXP owner, const char* bytes, size_t len,
                           yyjson_read_flag flags, yyjson_read_err* err) {
  yyjson_doc* doc = tov_parse_pooled(bytes, len, flags, err);
  if (doc) tov_owner_hold(owner, doc);
  return doc;
}

void tov_parse_free(yyjson_doc* doc) {
  bool pooled = tov_in_arena(doc);
  yyjson_doc_free(doc);
  if (pooled) arena.taken = false;
}

bool tov_parse_valid(const char* bytes, size_t len, yyjson_read_flag flags,
                     yyjson_read_err* err) {
  yyjson_doc* doc = tov_parse_pooled(bytes, len, flags, err);
  if (!doc) return false;
  tov_parse_free(doc);
  return true;
}

void tov_parse_arena_release(void) {
  if (arena.taken) return;  // a document still lives in it
  free(arena.buf);
  arena.buf = nullptr;
}
