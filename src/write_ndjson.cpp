// Writing NDJSON: one compact document per record (an element of a list or
// a row of a data frame), each followed by a line feed. Every record is
// built and serialised in memory that the next record reuses, so memory
// follows the largest record; the lines are joined once at the end.
#include "tovrel.h"

#include <cstring>

namespace {

// Records are many and small. Each one's document and text are carved from
// blocks of R's transient memory, reused from one record to the next,
// instead of costing half a dozen mallocs and frees per record. yyjson's
// frees are no-ops: the whole arena is rewound once the record is kept.
// R releases the blocks when the call returns or fails, so the document and
// its text need no owner.
constexpr size_t TOV_ARENA_BLOCK = (size_t)1 << 16;
constexpr size_t TOV_ARENA_ALIGN = 16;

struct tov_arena {
  char* base;
  size_t size;
  size_t used;
};

void* tov_arena_malloc(void* ctx, size_t size) {
  tov_arena* a = static_cast<tov_arena*>(ctx);
  size_t need = (size + TOV_ARENA_ALIGN - 1) & ~(TOV_ARENA_ALIGN - 1);
  if (need < size) return nullptr;
  if (a->size - a->used < need) {
    // A record larger than the block gets a larger one; the old block is
    // left to R until the call ends.
    size_t grow = 2 * a->size > need ? 2 * a->size : need;
    a->base = R_alloc(grow, 1);
    a->size = grow;
    a->used = 0;
  }
  void* out = a->base + a->used;
  a->used += need;
  return out;
}

void* tov_arena_realloc(void* ctx, void* ptr, size_t old_size, size_t size) {
  tov_arena* a = static_cast<tov_arena*>(ctx);
  char* p = static_cast<char*>(ptr);
  size_t old_need = (old_size + TOV_ARENA_ALIGN - 1) & ~(TOV_ARENA_ALIGN - 1);
  size_t need = (size + TOV_ARENA_ALIGN - 1) & ~(TOV_ARENA_ALIGN - 1);
  // The newest allocation grows in place while the block has room.
  if (p && p + old_need == a->base + a->used && need >= size &&
      need - old_need <= a->size - a->used) {
    a->used += need - old_need;
    return ptr;
  }
  void* out = tov_arena_malloc(ctx, size);
  if (out && p) memcpy(out, p, old_size < size ? old_size : size);
  return out;
}

void tov_arena_free(void*, void*) {}

// The part of the current block that the next record may reuse.
void tov_arena_rewind(tov_arena* a) { a->used = 0; }

// The texts of the records written so far, until they are joined into the
// body. They are copied into blocks of R's transient memory, filled one
// after the other: as R strings they would be hashed into R's global string
// table, which costs more than the copy and fills the table with strings
// that are dropped at once, and a block per record would cost R an
// allocation per record.
constexpr size_t TOV_LINES_BLOCK = 1 << 20;

struct tov_record_lines {
  const char** text;
  size_t* len;
  char* block;  // the free part of the current block
  size_t left;  // its size
};

void tov_keep_line(tov_record_lines* lines, R_xlen_t i, const char* text,
                   size_t len) {
  if (!lines->block || len > lines->left) {
    size_t size = len > TOV_LINES_BLOCK ? len : TOV_LINES_BLOCK;
    lines->block = R_alloc(size, 1);
    lines->left = size;
  }
  memcpy(lines->block, text, len);
  lines->text[i] = lines->block;
  lines->len[i] = len;
  lines->block += len;
  lines->left -= len;
}

// Serialises record i (0-based) into lines; returns its size in the body
// (text plus line feed). `plan` is null when x is a list of records.
uint64_t tov_write_record(SEXP x, const tov_df_plan* plan, R_xlen_t i,
                          int auto_unbox, tov_record_lines* lines,
                          const yyjson_alc* alc, tov_arena* arena) {
  long record = (long)(i + 1);
  yyjson_mut_doc* doc = yyjson_mut_doc_new(alc);
  if (!doc) tov_stop(TOV_WRITE_ERROR, "out of memory allocating a JSON document");
  tov_wctx ctx = {doc, auto_unbox, 0};

  tov_err_what = "record";
  tov_err_line = (uint32_t)record;
  yyjson_mut_val* root = plan ? tov_df_row(x, plan, i, &ctx, 1)
                              : tov_write_value(VECTOR_ELT(x, i), &ctx, 1);
  yyjson_mut_doc_set_root(doc, root);
  tov_err_line = 0;

  size_t len = 0;
  yyjson_write_err err;
  char* text = yyjson_mut_write_opts(doc, 0, alc, &len, &err);
  if (!text)
    tov_stop(TOV_WRITE_ERROR, "could not write NDJSON record %ld: %s", record,
             err.msg);
  if (len > TOV_MAX_STRLEN)
    tov_stop(TOV_WRITE_ERROR,
             "NDJSON record %ld is %lu bytes, too long for an R string", record,
             (unsigned long)len);
  tov_keep_line(lines, i, text, len);
  tov_arena_rewind(arena);
  if (i % 1024 == 0) R_CheckUserInterrupt();
  return (uint64_t)len + 1;
}

// Copies the n lines, each followed by a line feed, into dest, which holds
// `size` bytes.
void tov_join_lines(tov_record_lines lines, R_xlen_t n, char* dest) {
  for (R_xlen_t i = 0; i < n; i++) {
    memcpy(dest, lines.text[i], lines.len[i]);
    dest[lines.len[i]] = '\n';
    dest += lines.len[i] + 1;
  }
}

SEXP tov_body(tov_record_lines lines, R_xlen_t n, uint64_t size, bool raw) {
  if (raw) {
    SEXP out = Rf_protect(Rf_allocVector(RAWSXP, (R_xlen_t)size));
    if (size > 0) tov_join_lines(lines, n, reinterpret_cast<char*>(RAW(out)));
    Rf_unprotect(1);
    return out;
  }
  if (size > TOV_MAX_STRLEN)
    tov_stop(TOV_WRITE_ERROR,
             "the NDJSON body is %lu bytes, too long for a single R string; "
             "use json_write_ndjson_raw()",
             (unsigned long)size);
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, 1));
  char* buf = R_alloc(size > 0 ? size : 1, 1);
  tov_join_lines(lines, n, buf);
  SET_STRING_ELT(out, 0, Rf_mkCharLenCE(buf, (int)size, CE_UTF8));
  Rf_unprotect(1);
  return out;
}

}  // namespace

SEXP tovrel_write_lines(SEXP x, SEXP auto_unbox, SEXP raw) {
  tov_err_line = 0;
  int unbox = Rf_asLogical(auto_unbox) != 0;
  bool as_raw = Rf_asLogical(raw) != 0;
  // A POSIXlt is stored as a list and would otherwise pass as records.
  if (Rf_inherits(x, "POSIXlt"))
    tov_stop(TOV_UNSUPPORTED,
             "cannot serialize a POSIXlt; convert it with as.POSIXct() first");

  bool is_df = Rf_inherits(x, "data.frame");
  SEXP scratch = Rf_protect(Rf_allocVector(VECSXP, 2));
  tov_df_plan plan;
  R_xlen_t n;
  if (is_df) {
    tov_df_check(x, &plan, scratch);
    n = (R_xlen_t)plan.nrow;
  } else {
    if (TYPEOF(x) != VECSXP)
      tov_stop(TOV_UNSUPPORTED,
               "NDJSON needs a list of records or a data frame, not '%s'",
               Rf_type2char(TYPEOF(x)));
    n = XLENGTH(x);
  }

  tov_record_lines lines;
  size_t slots = n > 0 ? (size_t)n : 1;
  lines.text = (const char**)R_alloc(slots, sizeof(const char*));
  lines.len = (size_t*)R_alloc(slots, sizeof(size_t));
  lines.block = nullptr;
  lines.left = 0;
  tov_arena arena = {R_alloc(TOV_ARENA_BLOCK, 1), TOV_ARENA_BLOCK, 0};
  const yyjson_alc alc = {tov_arena_malloc, tov_arena_realloc, tov_arena_free,
                          &arena};
  uint64_t size = 0;
  for (R_xlen_t i = 0; i < n; i++)
    size += tov_write_record(x, is_df ? &plan : nullptr, i, unbox, &lines,
                             &alc, &arena);
  SEXP out = Rf_protect(tov_body(lines, n, size, as_raw));
  Rf_unprotect(2);
  return out;
}
