// The column types of every record of some inputs (json_col_types()):
// each chunk of records that the array scanner hands on is parsed and its
// values' kinds are gathered per key, without converting any value to R.
// The kinds of a key widen as its values are met; the prototype that
// `col_types` takes is made from them at the end. The gathered kinds live
// in plain C memory owned by an external pointer.
#include "col_types.h"
#include "opts.h"
#include "reader.h"
#include "tovrel.h"

#include <cstdlib>
#include <cstring>

// Where the values of the reader's chunk of NDJSON start (array_stream.cpp).
bool tov_array_starts(SEXP reader, const size_t** starts, size_t* n);

namespace {

// The kinds of values a key has held.
enum : uint32_t {
  K_NULL = 1u << 0,
  K_BOOL = 1u << 1,
  K_INT = 1u << 2,    // an integer that an R integer holds
  K_WIDE = 1u << 3,   // other integers a double holds exactly (up to 2^53)
  K_BIG = 1u << 4,    // integers beyond 2^53 within 64 bits
  K_HUGE = 1u << 5,   // integers beyond 64 bits
  K_REAL = 1u << 6,   // numbers with a fraction or an exponent
  K_STR = 1u << 7,
  K_OBJ = 1u << 8,
  K_ARR = 1u << 9
};
constexpr uint32_t K_NUMBER = K_INT | K_WIDE | K_BIG | K_HUGE | K_REAL;
constexpr uint32_t K_SCALAR = K_BOOL | K_NUMBER | K_STR;

struct tov_tset;

struct tov_tcol {
  char* key;
  size_t len;
  uint32_t kinds;
  tov_tset* sub;  // the keys of the objects it held
};

// Keys in the order first met, found by a hash of open addressing.
struct tov_tset {
  tov_tcol* cols;
  size_t n, cap;
  uint32_t* slots;  // index + 1 of a column, 0 for none
  size_t nslots;
};

struct tov_types {
  tov_tset top;
  uint64_t records;
};

void tov_tset_free(tov_tset* s) {
  for (size_t i = 0; i < s->n; i++) {
    free(s->cols[i].key);
    if (s->cols[i].sub) {
      tov_tset_free(s->cols[i].sub);
      free(s->cols[i].sub);
    }
  }
  free(s->cols);
  free(s->slots);
  memset(s, 0, sizeof *s);
}

uint64_t tov_key_hash(const char* key, size_t len) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < len; i++) h = (h ^ (unsigned char)key[i]) * 1099511628211ull;
  return h ^ (h >> 29);
}

bool tov_tset_rehash(tov_tset* s, size_t nslots) {
  uint32_t* slots = static_cast<uint32_t*>(calloc(nslots, sizeof(uint32_t)));
  if (!slots) return false;
  for (size_t i = 0; i < s->n; i++) {
    size_t h = tov_key_hash(s->cols[i].key, s->cols[i].len) & (nslots - 1);
    while (slots[h]) h = (h + 1) & (nslots - 1);
    slots[h] = (uint32_t)i + 1;
  }
  free(s->slots);
  s->slots = slots;
  s->nslots = nslots;
  return true;
}

// The column of the key, added when new; `hint` is tried first (records
// mostly hold their keys in one order). Nullptr when memory runs out.
tov_tcol* tov_tset_col(tov_tset* s, const char* key, size_t len, size_t* hint) {
  if (*hint < s->n) {
    tov_tcol* c = &s->cols[*hint];
    if (c->len == len && memcmp(c->key, key, len) == 0) {
      (*hint)++;
      return c;
    }
  }
  if (s->nslots) {
    size_t h = tov_key_hash(key, len) & (s->nslots - 1);
    while (s->slots[h]) {
      tov_tcol* c = &s->cols[s->slots[h] - 1];
      if (c->len == len && memcmp(c->key, key, len) == 0) {
        *hint = (size_t)(c - s->cols) + 1;
        return c;
      }
      h = (h + 1) & (s->nslots - 1);
    }
  }
  if (s->n == s->cap) {
    size_t cap = s->cap ? s->cap * 2 : 8;
    tov_tcol* cols = static_cast<tov_tcol*>(realloc(s->cols, cap * sizeof(tov_tcol)));
    if (!cols) return nullptr;
    s->cols = cols;
    s->cap = cap;
  }
  if (2 * (s->n + 1) > s->nslots && !tov_tset_rehash(s, s->nslots ? s->nslots * 2 : 16)) return nullptr;
  tov_tcol* c = &s->cols[s->n];
  c->key = static_cast<char*>(malloc(len ? len : 1));
  if (!c->key) return nullptr;
  memcpy(c->key, key, len);
  c->len = len;
  c->kinds = 0;
  c->sub = nullptr;
  size_t h = tov_key_hash(key, len) & (s->nslots - 1);
  while (s->slots[h]) h = (h + 1) & (s->nslots - 1);
  s->slots[h] = (uint32_t)++s->n;
  *hint = s->n;
  return c;
}

bool tov_raw_is_integer(yyjson_val* v) {
  const char* t = unsafe_yyjson_get_raw(v);
  size_t n = unsafe_yyjson_get_len(v);
  for (size_t i = 0; i < n; i++)
    if (t[i] == '.' || t[i] == 'e' || t[i] == 'E') return false;
  return true;
}

uint32_t tov_kind(yyjson_val* v) {
  switch (tov_tag(v)) {
    case TOV_TAG_NULL: return K_NULL;
    case TOV_TAG_TRUE: case TOV_TAG_FALSE: return K_BOOL;
    case TOV_TAG_UINT: {
      uint64_t u = v->uni.u64;
      return u <= 2147483647u ? K_INT : u <= (1ull << 53) ? K_WIDE : u <= 9223372036854775807ull ? K_BIG : K_HUGE;
    }
    case TOV_TAG_SINT: {
      int64_t i = v->uni.i64;
      if (i >= -2147483647 && i <= 2147483647) return K_INT;
      // -2^63 is integer64's NA: beyond its range.
      return i >= -(1ll << 53) ? K_WIDE : i > INT64_MIN ? K_BIG : K_HUGE;
    }
    case TOV_TAG_RAW: return tov_raw_is_integer(v) ? K_HUGE : K_REAL;
    case TOV_TAG_REAL: return K_REAL;
    case TOV_TAG_STR: case TOV_TAG_STR_NOESC: return K_STR;
    case TOV_TAG_ARR: return K_ARR;
    default: return K_OBJ;
  }
}

enum { FOLD_OK = 0, FOLD_MEMORY = 1, FOLD_DEEP = 2 };

// Gathers the kinds of an object's values. Nothing here may raise an R
// error: the document is freed after.
int tov_fold_object(tov_tset* s, yyjson_val* obj, int depth) {
  if (depth > TOV_MAX_DEPTH) return FOLD_DEEP;
  size_t hint = 0;
  yyjson_obj_iter it = yyjson_obj_iter_with(obj);
  yyjson_val* key;
  while ((key = yyjson_obj_iter_next(&it))) {
    yyjson_val* v = yyjson_obj_iter_get_val(key);
    tov_tcol* c = tov_tset_col(s, unsafe_yyjson_get_str(key), unsafe_yyjson_get_len(key), &hint);
    if (!c) return FOLD_MEMORY;
    uint32_t k = tov_kind(v);
    c->kinds |= k;
    if (k == K_OBJ) {
      if (!c->sub) {
        c->sub = static_cast<tov_tset*>(calloc(1, sizeof(tov_tset)));
        if (!c->sub) return FOLD_MEMORY;
      }
      int got = tov_fold_object(c->sub, v, depth + 1);
      if (got != FOLD_OK) return got;
    }
  }
  return FOLD_OK;
}

void tov_types_finalize(SEXP handle) {
  tov_types* t = static_cast<tov_types*>(R_ExternalPtrAddr(handle));
  if (!t) return;
  tov_tset_free(&t->top);
  free(t);
  R_ClearExternalPtr(handle);
}

tov_types* tov_types_of(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != Rf_install("tovrel_types"))
    tov_stop(TOV_ARG_ERROR, "not a type scan");
  tov_types* t = static_cast<tov_types*>(R_ExternalPtrAddr(handle));
  if (!t) tov_stop(TOV_ARG_ERROR, "the type scan is closed");
  return t;
}

SEXP types_new(void) {
  SEXP handle = Rf_protect(R_MakeExternalPtr(nullptr, Rf_install("tovrel_types"), R_NilValue));
  R_RegisterCFinalizerEx(handle, tov_types_finalize, TRUE);
  tov_types* t = static_cast<tov_types*>(calloc(1, sizeof(tov_types)));
  if (!t) tov_stop(TOV_MEMORY_ERROR, "out of memory for a type scan");
  R_SetExternalPtrAddr(handle, t);
  Rf_unprotect(1);
  return handle;
}

const char* tov_kind_name(yyjson_val* v) {
  switch (tov_kind(v)) {
    case K_NULL: return "null";
    case K_BOOL: return "a boolean";
    case K_STR: return "a string";
    case K_ARR: return "an array";
    default: return "a number";
  }
}

// Gathers the kinds of the records of one chunk: the bytes of an array of
// them, or (sequence) NDJSON values. A value that is not a record is an
// error naming it by its number (`first` is that of the chunk's first).
SEXP types_add(SEXP handle, SEXP chunk, SEXP args) {
  tov_types* t = tov_types_of(handle);
  if (TYPEOF(chunk) != RAWSXP) tov_stop(TOV_ARG_ERROR, "a chunk must be a raw vector");
  bool sequence = Rf_asLogical(VECTOR_ELT(args, 0)) == TRUE;
  double first = Rf_asReal(VECTOR_ELT(args, 1));
  tov_opts opts;
  tov_opts_read(&opts, VECTOR_ELT(args, 2));
  const char* bytes = reinterpret_cast<const char*>(RAW(chunk));
  size_t len = (size_t)XLENGTH(chunk);
  yyjson_read_flag flags = tov_read_flags(&opts, TOV_READ_DOC);
  // NDJSON: each value of the chunk apart, from where the scanner found it
  // to start; an array: the chunk at once.
  const size_t* starts = nullptr;
  size_t nvalues = 1;
  if (sequence && !tov_array_starts(VECTOR_ELT(args, 3), &starts, &nvalues))
    tov_stop(TOV_ARG_ERROR, "the reader holds no NDJSON chunk");
  double n = 0;
  for (size_t i = 0; i < nvalues; i++) {
    size_t at = starts ? starts[i] : 0;
    size_t end = starts && i + 1 < nvalues ? starts[i + 1] : len;
    if (at > end || end > len) tov_stop(TOV_ARG_ERROR, "the chunk does not match its reader");
    yyjson_read_err err;
    yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(bytes + at), end - at, flags, nullptr, &err);
    if (!doc) {
      tov_check_read_memory(&err, end - at);
      tov_err_field("byte", (double)(at + err.pos));
      tov_stop(TOV_PARSE_ERROR, "invalid JSON at byte %.0f: %s", (double)(at + err.pos), err.msg);
    }
    yyjson_val* root = yyjson_doc_get_root(doc);
    int got = FOLD_OK;
    const char* bad = nullptr;
    if (sequence) {
      if (yyjson_is_obj(root)) {
        got = tov_fold_object(&t->top, root, 1);
        n++;
      } else {
        bad = tov_kind_name(root);
      }
    } else {
      size_t j, max;
      yyjson_val* v;
      yyjson_arr_foreach(root, j, max, v) {
        if (!yyjson_is_obj(v)) {
          bad = tov_kind_name(v);
          break;
        }
        n++;
        if ((got = tov_fold_object(&t->top, v, 2)) != FOLD_OK) break;
      }
    }
    yyjson_doc_free(doc);
    if (got == FOLD_MEMORY) tov_stop(TOV_MEMORY_ERROR, "out of memory gathering column types");
    if (got == FOLD_DEEP) tov_stop(TOV_DEPTH_ERROR, "JSON nests deeper than %d levels", TOV_MAX_DEPTH);
    if (bad) {
      t->records += (uint64_t)n;
      tov_stop(TOV_PARSE_ERROR, "value %.0f is %s, not a record (an object)", first + n, bad);
    }
  }
  t->records += (uint64_t)n;
  return Rf_ScalarReal(n);
}

SEXP tov_empty_of(SEXPTYPE type, const char* cls) {
  SEXP out = Rf_protect(Rf_allocVector(type, 0));
  if (cls) Rf_setAttrib(out, R_ClassSymbol, Rf_mkString(cls));
  Rf_unprotect(1);
  return out;
}

SEXP tov_tset_frame(const tov_tset* s, const tov_opts* opts);

// The zero-length column that the kinds of a key give (see
// json_col_types()'s table).
SEXP tov_tcol_proto(const tov_tcol* c, const tov_opts* opts) {
  uint32_t k = c->kinds & ~K_NULL;
  if (k & K_ARR) return tov_empty_of(VECSXP, nullptr);
  if (k & K_OBJ) {
    if ((k & K_SCALAR) || opts->nested == TOV_NESTED_LIST) return tov_empty_of(VECSXP, nullptr);
    return tov_tset_frame(c->sub, opts);
  }
  if (k & K_STR) return tov_empty_of(STRSXP, nullptr);
  if ((k & K_BOOL) && (k & K_NUMBER)) return tov_empty_of(VECSXP, nullptr);
  if (k & K_NUMBER) {
    bool beyond = k & (K_BIG | K_HUGE);
    if (opts->bigint == TOV_BIGINT_STRING && beyond) return tov_empty_of(STRSXP, nullptr);
    if (k & K_REAL) return tov_empty_of(REALSXP, nullptr);
    if (opts->bigint == TOV_BIGINT_INTEGER64 && (k & (K_WIDE | K_BIG | K_HUGE)))
      return tov_empty_of(REALSXP, "integer64");
    if (k & (K_WIDE | K_BIG | K_HUGE)) return tov_empty_of(REALSXP, nullptr);
    return tov_empty_of(INTSXP, nullptr);
  }
  return tov_empty_of(LGLSXP, nullptr);
}

SEXP tov_tset_frame(const tov_tset* s, const tov_opts* opts) {
  R_xlen_t n = s ? (R_xlen_t)s->n : 0;
  SEXP df = Rf_protect(Rf_allocVector(VECSXP, n));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; i++) {
    const tov_tcol* c = &s->cols[i];
    SET_STRING_ELT(names, i, tov_mkchar(c->key, c->len, "an object key"));
    SET_VECTOR_ELT(df, i, tov_tcol_proto(c, opts));
  }
  tov_df_attributes(df, names, 0);
  Rf_unprotect(2);
  return df;
}

SEXP types_frame(SEXP handle, SEXP options) {
  tov_types* t = tov_types_of(handle);
  tov_opts opts;
  tov_opts_read(&opts, options);
  return tov_tset_frame(&t->top, &opts);
}

}  // namespace

SEXP tovrel_types_new(void) { return tov_guard([](void*) { return types_new(); }, nullptr); }
SEXP tovrel_types_add(SEXP handle, SEXP chunk, SEXP args) {
  return tov_guarded<types_add>(handle, chunk, args);
}
SEXP tovrel_types_frame(SEXP handle, SEXP options) {
  return tov_guarded<types_frame>(handle, options);
}
