// Writing NDJSON: one compact document per record (an element of a list or
// a row of a data frame), each followed by a line feed. Every record is
// built and serialised in memory that the next record reuses, so memory
// follows the largest record; its line is appended to the body, which is
// copied once into the result. The same records make the members of one
// JSON array (json_write() of a data frame of many rows) and the elements
// of a character vector (json_write_each()).
#include "arena.h"
#include "layout.h"
#include "writer.h"

#include <cstdlib>
#include <cstring>

namespace {

// Records are many and small. Each one's document and text are carved from
// malloc'd blocks reused from one record to the next, instead of costing
// half a dozen mallocs and frees per record. yyjson's frees are no-ops: the
// whole arena is rewound once the record is kept. The blocks are native
// memory held by an owner, so no mark and release of R's transient memory
// (as string conversion does around each copy) can take them away.
constexpr size_t TOV_ARENA_BLOCK = (size_t)1 << 16;
constexpr size_t TOV_ARENA_ALIGN = 16;
// The link to the older block, rounded up to the alignment.
constexpr size_t TOV_ARENA_HEAD =
    (sizeof(tov_block) + TOV_ARENA_ALIGN - 1) & ~(TOV_ARENA_ALIGN - 1);

struct tov_rec_arena {
  SEXP owner;       // holds the chain of blocks, newest first
  tov_block* head;  // the current block
  char* base;       // its memory, after the link
  size_t size;
  size_t used;
};

// `size` rounded up to the alignment; below `size` when that overflows.
size_t tov_arena_round(size_t size) {
  return (size + TOV_ARENA_ALIGN - 1) & ~(TOV_ARENA_ALIGN - 1);
}

void* tov_arena_malloc(void* ctx, size_t size) {
  tov_rec_arena* a = static_cast<tov_rec_arena*>(ctx);
  size_t need = tov_arena_round(size);
  if (need < size) return nullptr;
  if (a->size - a->used < need) {
    // A record larger than the block gets a larger one; the old block stays
    // in the chain until the record is done with it.
    size_t grow = 2 * a->size > need ? 2 * a->size : need;
    if (grow < TOV_ARENA_BLOCK) grow = TOV_ARENA_BLOCK;
    if (grow > SIZE_MAX - TOV_ARENA_HEAD) return nullptr;
    tov_block* b = static_cast<tov_block*>(malloc(TOV_ARENA_HEAD + grow));
    if (!b) return nullptr;
    b->prev = a->head;
    a->head = b;
    tov_owner_hold(a->owner, b);
    a->base = reinterpret_cast<char*>(b) + TOV_ARENA_HEAD;
    a->size = grow;
    a->used = 0;
  }
  void* out = a->base + a->used;
  a->used += need;
  return out;
}

void* tov_arena_realloc(void* ctx, void* ptr, size_t old_size, size_t size) {
  tov_rec_arena* a = static_cast<tov_rec_arena*>(ctx);
  char* p = static_cast<char*>(ptr);
  size_t old_need = tov_arena_round(old_size);
  size_t need = tov_arena_round(size);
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

// Frees the blocks that the last record outgrew and reuses the newest,
// largest one for the next.
void tov_arena_rewind(tov_rec_arena* a) {
  if (a->head) {
    tov_block* old = a->head->prev;
    a->head->prev = nullptr;
    while (old) {
      tov_block* prev = old->prev;
      free(old);
      old = prev;
    }
  }
  a->used = 0;
}

// The body so far: every record's text and line feed, appended to one
// native buffer that grows by doubling and is copied once into the result.
// An owner frees it if the call fails. As R memory it would count towards
// R's next garbage collection, which for a million records meant hundreds
// of megabytes of collections; as R strings the texts would be hashed into
// R's global string table for nothing.
constexpr size_t TOV_BODY_MIN = (size_t)1 << 16;

struct tov_body_buf {
  SEXP owner;
  char* data;
  size_t len;
  size_t cap;
  bool array;  // the members of one JSON array, not NDJSON lines
  tov_out* out;  // a file the body goes to as it grows, or nullptr
};

// A body written to a file is handed on in pieces of this size, so that
// its buffer stays small (and in the cache) however large the file.
constexpr size_t TOV_BODY_PIECE = (size_t)1 << 22;

[[noreturn]] void tov_body_oom(const tov_body_buf* body) {
  if (body->array) tov_oom();
  tov_stop(TOV_WRITE_ERROR, "out of memory growing the NDJSON body");
}

// Appends `text` and the byte `end` after it.
void tov_body_append(tov_body_buf* body, const char* text, size_t len, char end) {
  size_t need = len + 1;
  if (body->cap - body->len < need) {
    size_t cap = body->cap ? body->cap : TOV_BODY_MIN;
    while (cap - body->len < need) {
      if (cap > SIZE_MAX / 2) tov_body_oom(body);
      cap *= 2;
    }
    char* grown = static_cast<char*>(realloc(body->data, cap));
    if (!grown) tov_body_oom(body);
    body->data = grown;
    body->cap = cap;
    tov_owner_hold(body->owner, grown);
    // The rest of a large body is written next: huge pages fault less.
    tov_huge_pages(grown, cap);
  }
  memcpy(body->data + body->len, text, len);
  body->data[body->len + len] = end;
  body->len += need;
  // The last byte stays: an array's last comma becomes its closing bracket.
  if (body->out && body->len >= TOV_BODY_PIECE) {
    tov_out_put(body->out, body->data, body->len - 1);
    body->data[0] = body->data[body->len - 1];
    body->len = 1;
  }
}

// How the records are put together: NDJSON lines, the members of one JSON
// array (the rows of a data frame as json_write() gives them), or one string
// each (the elements of the character vector `each`).
struct tov_records_how {
  bool array;
  int depth;  // of each record
  SEXP each;  // the character vector of json_write_each(), else null
};

// Record i's text as an element of how.each: laid out when the options ask
// for indented text.
void tov_each_set(tov_records_how how, R_xlen_t i, const char* text, size_t len,
                  const tov_opts* opts) {
  long record = (long)(i + 1);
  if (opts->pretty && opts->indent > 0) {
    SEXP laid = tov_layout_result(text, len, opts->indent, false, "JSON", "use json_write_raw()",
                                  TOV_WRITE_ERROR, "out of memory building JSON");
    SET_STRING_ELT(how.each, i, STRING_ELT(laid, 0));
    return;
  }
  if (len > TOV_MAX_STRLEN)
    tov_stop(TOV_WRITE_ERROR, "element %ld is %lu bytes, too long for an R string", record,
             (unsigned long)len);
  SET_STRING_ELT(how.each, i, Rf_mkCharLenCE(text, (int)len, CE_UTF8));
}

// Serialises record i (0-based) onto the body (or into how.each). `plan` is
// null when x is a list of records. Values written as null by `force` are
// added to *forced.
void tov_write_record(SEXP x, const tov_df_plan* plan, R_xlen_t i,
                      const tov_opts* opts, tov_records_how how, tov_body_buf* body,
                      const yyjson_alc* alc, tov_rec_arena* arena,
                      double* forced) {
  long record = (long)(i + 1);
  if (how.each && !plan && VECTOR_ELT(x, i) == R_NilValue) {
    SET_STRING_ELT(how.each, i, NA_STRING);
    return;
  }
  yyjson_mut_doc* doc = yyjson_mut_doc_new(alc);
  if (!doc) tov_stop(TOV_WRITE_ERROR, "out of memory allocating a JSON document");
  tov_wctx ctx;
  tov_wctx_init(&ctx, doc, opts);

  if (!how.array) {
    tov_err_what = how.each ? (plan ? "row" : "element") : "record";
    tov_err_line = (uint32_t)record;
  }
  yyjson_mut_val* root = plan ? tov_df_row(x, plan, i, &ctx, how.depth)
                              : tov_write_value(VECTOR_ELT(x, i), &ctx, how.depth);
  yyjson_mut_doc_set_root(doc, root);
  tov_err_line = 0;
  *forced += ctx.forced;

  size_t len = 0;
  yyjson_write_err err;
  char* text = yyjson_mut_write_opts(doc, 0, alc, &len, &err);
  if (!text) {
    if (how.array || how.each) tov_stop(TOV_WRITE_ERROR, "could not write JSON: %s", err.msg);
    tov_err_field("record", (double)record);
    tov_stop(TOV_WRITE_ERROR, "could not write NDJSON record %ld: %s", record, err.msg);
  }
  if (how.each) {
    tov_each_set(how, i, text, len, opts);
  } else {
    if (len > TOV_MAX_STRLEN && !how.array) {
      tov_err_field("record", (double)record);
      tov_stop(TOV_WRITE_ERROR, "NDJSON record %ld is %lu bytes, too long for an R string",
               record, (unsigned long)len);
    }
    tov_body_append(body, text, len, how.array ? ',' : '\n');
  }
  tov_arena_rewind(arena);
  if (i % 1024 == 0) R_CheckUserInterrupt();
}

}  // namespace

// The records of x: the rows of a data frame (planned in `scratch`, *plan
// set) or the elements of a list; their number.
// `need` begins the message for an x that is neither.
static R_xlen_t records_of(SEXP x, tov_df_plan* plan, SEXP scratch, const tov_opts* opts,
                           const char* need, bool* is_df) {
  // A POSIXlt is stored as a list and would otherwise pass as records.
  if (Rf_inherits(x, "POSIXlt"))
    tov_stop(TOV_UNSUPPORTED,
             "cannot serialize a POSIXlt; convert it with as.POSIXct() first");
  *is_df = Rf_inherits(x, "data.frame");
  if (*is_df) {
    tov_df_check(x, plan, scratch, opts, true);
    return (R_xlen_t)plan->nrow;
  }
  if (TYPEOF(x) != VECSXP)
    tov_stop(TOV_UNSUPPORTED, "%s, not '%s'", need, Rf_type2char(TYPEOF(x)));
  return XLENGTH(x);
}

// Writes the records of x, each on a line of its own.
static SEXP write_lines(SEXP x, const tov_opts* opts) {
  SEXP scratch = Rf_protect(Rf_allocVector(VECSXP, 3));
  tov_df_plan plan;
  bool is_df;
  R_xlen_t n = records_of(x, &plan, scratch, opts, "NDJSON needs a list of records or a data frame",
                          &is_df);
  SEXP out = tov_write_records(x, is_df ? &plan : nullptr, n, opts, false, 1);
  Rf_unprotect(1);
  return out;
}

// The records of x as one string each: NULL elements of a list as NA, the
// names of a list kept.
static SEXP write_each(SEXP x, const tov_opts* opts) {
  SEXP scratch = Rf_protect(Rf_allocVector(VECSXP, 3));
  tov_df_plan plan;
  bool is_df;
  R_xlen_t n = records_of(x, &plan, scratch, opts, "`x` must be a list or a data frame", &is_df);
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, n));
  tov_records_how how = {false, 1, out};
  tov_rec_arena arena = {Rf_protect(tov_owner_blocks()), nullptr, nullptr, 0, 0};
  const yyjson_alc alc = {tov_arena_malloc, tov_arena_realloc, tov_arena_free, &arena};
  tov_zone_enter(opts);
  double forced = 0;
  for (R_xlen_t i = 0; i < n; i++)
    tov_write_record(x, is_df ? &plan : nullptr, i, opts, how, nullptr, &alc, &arena, &forced);
  tov_extptr_release(arena.owner);
  if (!is_df) Rf_setAttrib(out, R_NamesSymbol, Rf_getAttrib(x, R_NamesSymbol));
  tov_warn_forced(forced);
  Rf_unprotect(3);
  return out;
}

SEXP tov_write_records(SEXP x, const tov_df_plan* plan, R_xlen_t n, const tov_opts* opts,
                       bool array, int depth) {
  tov_records_how how = {array, depth, nullptr};
  tov_body_buf body = {Rf_protect(tov_owner_buf()), nullptr, 0, 0, array, nullptr};
  tov_out out;
  if (opts->out_path) {
    tov_out_open(&out, opts);
    body.out = &out;
  }
  Rf_protect(opts->out_path ? out.owner : R_NilValue);
  tov_rec_arena arena = {Rf_protect(tov_owner_blocks()), nullptr, nullptr, 0, 0};
  const yyjson_alc alc = {tov_arena_malloc, tov_arena_realloc, tov_arena_free,
                          &arena};
  tov_zone_enter(opts);
  double forced = 0;
  if (how.array) tov_body_append(&body, "", 0, '[');
  // A file that cannot be written ends the records early.
  for (R_xlen_t i = 0; i < n && !(body.out && out.err); i++)
    tov_write_record(x, plan, i, opts, how, &body, &alc, &arena, &forced);
  if (how.array) {
    // The last record's comma becomes the closing bracket.
    if (n > 0) body.len--;
    tov_body_append(&body, "", 0, ']');
  }
  tov_extptr_release(arena.owner);
  SEXP result;
  if (body.out) {
    tov_out_put(&out, body.data, body.len);
    result = Rf_protect(tov_out_close(&out, how.array));
  } else {
    result = Rf_protect(
        how.array ? tov_text_result(body.data, body.len, opts->raw, "JSON", "use json_write_raw()")
                  : tov_text_result(body.data, body.len, opts->raw, "the NDJSON body",
                                    "use json_write_ndjson_raw()"));
  }
  tov_extptr_release(body.owner);
  tov_warn_forced(forced);
  Rf_unprotect(4);
  return result;
}

static SEXP lines_switches(SEXP x, SEXP auto_unbox, SEXP raw) {
  tov_opts opts;
  opts.auto_unbox = Rf_asLogical(auto_unbox) != 0;
  opts.raw = Rf_asLogical(raw) != 0;
  return write_lines(x, &opts);
}

static SEXP lines_options(SEXP x, SEXP options) {
  tov_opts opts;
  tov_opts_read(&opts, options);
  opts.pretty = false;  // records are always compact
  return write_lines(x, &opts);
}

SEXP tovrel_write_lines(SEXP x, SEXP auto_unbox, SEXP raw) {
  return tov_guarded<lines_switches>(x, auto_unbox, raw);
}

SEXP tovrel_write_ndjson(SEXP x, SEXP options) {
  return tov_guarded<lines_options>(x, options);
}

static SEXP each_options(SEXP x, SEXP options) {
  tov_opts opts;
  tov_opts_read(&opts, options);
  return write_each(x, &opts);
}

SEXP tovrel_write_each(SEXP x, SEXP options) {
  return tov_guarded<each_options>(x, options);
}
